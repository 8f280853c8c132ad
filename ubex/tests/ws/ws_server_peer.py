#!/usr/bin/python3
"""An independent websocket server for the client: on its one connection it
pings, answers the client's get handshake in fragments, sends the file in
whole and fragmented messages and waits for the client's close.
Prints "port N" once listening and "closed CODE" at the end.
Usage: ws_server_peer.py SIZE"""
import asyncio
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import websockets

from ws_peer import parse_tlvs, tlv


async def main(size):
    data = bytes((i * 7) % 251 for i in range(size))
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        try:
            pong = await ws.ping(b'ub')
            await asyncio.wait_for(pong, 5)
            req = await asyncio.wait_for(ws.recv(), 5)
            assert req[:4] == b'Z\x01\x01\x00', req[:4]
            kind, _, rid, _ = struct.unpack('<BBHi', req[4:12])
            assert kind == 1, kind
            t = parse_tlvs(req[20:])
            assert struct.unpack('>I', t[1])[0] == 0, t
            rsp = (b'Z\x01\x02\x00' + struct.pack('<BBHh', 1, 0, rid, 0) +
                   tlv(1, struct.pack('>I', 1)) + tlv(3, struct.pack('>Q', size)))
            await ws.send([rsp[:3], rsp[3:11], rsp[11:]])
            head = b'Z\x01\x03\x00'
            await ws.send(head + data[:65472])
            await ws.send([head + data[65472:70000], data[70000:100000]])
            await ws.ping(b'again')
            await ws.send(head + data[100000:])
            await asyncio.wait_for(ws.wait_closed(), 10)
            done.set_result(ws.close_code)
        except Exception as e:  # reported by the exit status
            done.set_exception(e)

    async with websockets.serve(handler, '127.0.0.1', 0, max_size=None, ping_interval=None) as server:
        print('port %d' % server.sockets[0].getsockname()[1], flush=True)
        code = await asyncio.wait_for(done, 30)
    print('closed %s' % code, flush=True)
    return 0 if code == 1000 else 1


if __name__ == '__main__':
    sys.exit(asyncio.run(main(int(sys.argv[1]))))
