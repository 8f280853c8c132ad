#!/usr/bin/python3
"""An independent websocket peer for the server: drives handshakes and data
with a websocket implementation of its own and checks the answers.
Usage: ws_peer.py PORT PATH_OF_SERVER_FILE_g-1"""
import asyncio
import struct
import sys

import websockets


def tlv(t, v):
    return struct.pack('>HH', t, len(v)) + v + b'\0' * ((-len(v)) % 4)


def handshake(method, name, size, mtu=1024, req_id=0):
    body = tlv(1, struct.pack('>I', method))
    if name is not None:
        body += tlv(2, name)
    body += tlv(3, struct.pack('>Q', size))
    if mtu:
        body += tlv(10, struct.pack('>I', mtu))
    return b'Z\x01\x01\x00' + struct.pack('<BBHi8x', 1, 0, req_id, 0) + body


def parse_tlvs(b):
    out = {}
    while b:
        t, n = struct.unpack('>HH', b[:4])
        out[t] = b[4:4 + n]
        b = b[4 + ((n + 3) & ~3):]
    return out


async def expect_closed(ws, what):
    try:
        msg = await asyncio.wait_for(ws.recv(), 10)
    except websockets.ConnectionClosed:
        return
    raise AssertionError('%s: got a message %r instead of a close' % (what, msg[:16]))


async def refused(url, msg, what):
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        await ws.send(msg)
        await expect_closed(ws, what)


async def main(port, g_path):
    url = 'ws://127.0.0.1:%d/' % port
    # Data before any handshake is refused and the connection closed.
    await refused(url, b'Z\x01\x03\x00' + b'x' * 1000, 'early data')
    # A handshake that breaks a TLV rule, a name the storage refuses, an
    # adjust request before the handshake: closed without a response.
    await refused(url, handshake(2, b'q-1', 10), 'method 2')
    await refused(url, handshake(1, b'../q-1', 10), 'bad name')
    await refused(url, handshake(1, b'q-1', 10, mtu=0), 'mtu 0')
    await refused(url, b'Z\x01\x01\x00' + struct.pack('<BBHi8x', 3, 0, 0, 1000), 'early adjust')

    # A put, its handshake sent in fragments.
    data = bytes((ord('a') + i % 26) for i in range(70000))
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        hs = handshake(1, b'p-1', len(data), req_id=7)
        await ws.send([hs[:10], hs[10:30], hs[30:]])
        rsp = await asyncio.wait_for(ws.recv(), 10)
        assert rsp[:4] == b'Z\x01\x02\x00', rsp[:4]
        kind, _, rid, code = struct.unpack('<BBHh', rsp[4:10])
        assert (kind, rid, code) == (1, 7, 0), (kind, rid, code)
        t = parse_tlvs(rsp[10:])
        assert struct.unpack('>I', t[1])[0] == 0, t
        assert struct.unpack('>Q', t[3])[0] == len(data), t
        # The first data message in fragments too (its header split), the
        # second whole.
        await ws.send([b'Z\x01', b'\x03\x00' + data[:1000], data[1000:65472]])
        await ws.send(b'Z\x01\x03\x00' + data[65472:])
        await expect_closed(ws, 'put end')

    # A get of a file the server holds.
    want = open(g_path, 'rb').read()
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        await ws.send(handshake(0, b'g-1', 0))
        rsp = await asyncio.wait_for(ws.recv(), 10)
        kind, _, rid, code = struct.unpack('<BBHh', rsp[4:10])
        assert (kind, code) == (1, 0), (kind, code)
        t = parse_tlvs(rsp[10:])
        assert struct.unpack('>I', t[1])[0] == 1, t
        assert struct.unpack('>Q', t[3])[0] == len(want), t
        got = b''
        while len(got) < len(want):
            m = await asyncio.wait_for(ws.recv(), 10)
            assert m[:4] == b'Z\x01\x03\x00', m[:4]
            got += m[4:]
        assert got == want, 'content differs'
    return 0


if __name__ == '__main__':
    sys.exit(asyncio.run(main(int(sys.argv[1]), sys.argv[2])))
