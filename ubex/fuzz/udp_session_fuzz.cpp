// libFuzzer target: a listening endpoint and its connections driven by a
// sequence of datagrams from several source addresses (handshakes, data,
// acks, closes and raw datagrams in any order), with accepts, stops and
// closes of the accepted connections between them. Each input runs on a
// fresh endpoint bound to a loopback port; answers go to loopback addresses
// only. The storage is in memory and files are small, so every input ends
// quickly and holds little memory.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ubex/message.h"
#include "ubex/ubex.h"
#include "ubex/v2_impl.h"

using namespace tarni::ubex;

namespace {

constexpr int64_t kGetSize = 40000;    // every name but "rbm" names exists with this size
constexpr int64_t kMaxPutSize = 200000;

int MCreate(const char*, int64_t, int, void*) { return 0; }
int MDelete(const char*, int, void*) { return 0; }
int MStat(const char* name, int, int64_t* size, void*) {
  if (!name || !size || std::strstr(name, ".rbm")) return -1;
  *size = kGetSize;
  return 0;
}
char g_file;
void* MOpen(const char* name, int, void*) { return name && std::strstr(name, ".rbm") ? nullptr : &g_file; }
int MClose(void*, void*) { return 0; }
int64_t MRead(void*, void* buf, int64_t len, void*) {
  std::memset(buf, 0x5A, size_t(len));
  return len;
}
int64_t MWrite(void*, const void*, int64_t len, void*) { return len; }
int MSeek(void*, int64_t, int, void*) { return 0; }
int64_t MReadAt(void*, int64_t off, void* buf, int64_t len, void*) {
  if (off < 0 || off >= kMaxPutSize) return 0;
  std::memset(buf, int(off & 0xFF), size_t(len));
  return len;
}
int64_t MWriteAt(void*, int64_t, const void*, int64_t len, void*) { return len; }
StorageOps g_storage{MCreate, MDelete, MStat, MOpen, MClose, MRead, MWrite, MSeek, MReadAt, MWriteAt, nullptr};

struct Reader {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
  uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
};

const uint32_t kIds[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
const char* const kNames[3] = {"seg-a", "seg-b", "a-much-longer-segment-name-0001"};
const int kBlocks[4] = {992, 980, 1316, 7};

// Data payloads run from 0 to kDataPayloadSpan - 1 bytes, past any block
// size and past what one read of the listening socket takes, so that the
// endpoint's length checks are reached.
constexpr int kDataPayloadSpan = 1400;
// The datagram buffer holds the longest datagram any step builds: a data
// datagram with the longest payload, a raw one of kMaxDatagram bytes, a
// handshake request with a full body.
constexpr int kPktCap =
    std::max({kHeaderLen + kDataPayloadSpan - 1, kMaxDatagram, kHeaderLen + kHsRequestBodyCap});

sockaddr_in Source(uint8_t k) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001u + (k & 3));  // 127.0.0.1 .. 127.0.0.4
  a.sin_port = htons(uint16_t(40000 + ((k >> 2) & 3)));
  return a;
}

void ClampHandshakeSize(uint8_t* d, int len) {
  // A handshake may announce any size; the endpoint would honour a huge one
  // (its bitmap grows with it), so sizes are kept small here.
  if (len < kHeaderLen + 16 || PacketKind(d) != kPktHandshake) return;
  uint8_t* f = d + kHeaderLen + 4;
  int64_t size = 0;
  for (int i = 0; i < 8; ++i) size = (size << 8) | f[i];
  if (size > kMaxPutSize || size < -1) {
    size = (size & 0xFFFF) + 1;
    for (int i = 7; i >= 0; --i) {
      f[i] = uint8_t(size & 0xFF);
      size >>= 8;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ubex_global_init();
  ubex_setLogLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  UbexHandle lh = ubex_open(1, UBEX_BACKEND_UDP);
  if (!lh) return 0;
  ubex_setCallbacks(lh, &g_storage);
  if (ubex_bind(lh, "127.0.0.1", 0) != 0 || ubex_listen(lh, 3) != 0) {
    ubex_close(lh);
    return 0;
  }
  Session* ls = static_cast<Session*>(lh->impl);
  std::vector<UbexHandle> children;
  Reader r{data, size};
  alignas(8) uint8_t pkt[kPktCap];
  for (int step = 0; step < 64 && !r.empty(); ++step) {
    const uint8_t op = r.u8();
    const uint8_t src = r.u8();
    const uint32_t id = kIds[(op >> 4) & 3];
    int len = 0;
    switch (op & 7) {
      case 0: {  // handshake request
        const uint8_t flags = r.u8();
        HandshakeFields f;
        f.method = flags & 1;
        f.fileSize = (flags & 2) ? int64_t(r.u16()) * 3 + 1 : kGetSize;
        f.blockSize = kBlocks[(flags >> 2) & 3];
        f.name = kNames[(flags >> 4) % 3];
        f.nameLen = std::strlen(f.name);
        uint8_t extra[64];
        const int ex = r.u8() % 48;
        for (int i = 0; i < ex; ++i) extra[i] = r.u8();
        if (flags & 0x40) {
          f.auth = extra;
          f.authLen = ex ? ex : 1;
        }
        if (flags & 0x80) {
          f.hasResume = true;
          f.resumeOffset = int64_t(r.u16()) * f.blockSize;
          f.resumeBits = extra;
          f.resumeLen = ex;
        }
        BuildHandshakeHeader(pkt, id);
        SetHandshakeChannel(pkt, r.u8() & 15, uint16_t(1 + (r.u8() & 3)));
        const int body = BuildHandshakeBody(pkt + kHeaderLen, kHsRequestBodyCap, f);
        if (body > 0) len = kHeaderLen + body;
        break;
      }
      case 1: {  // data
        const uint8_t chans = r.u8();
        const uint16_t seq = r.u16();
        const uint32_t block = r.u16() % 220;
        const int plen = (r.u8() & 1) ? 992 : int(r.u16() % kDataPayloadSpan);
        BuildDataHeader(pkt, 0, seq, seq, r.u16(), r.u32(), 0, id, block, uint16_t(plen), r.u32(), false);
        pkt[3] = chans;
        pkt[1] |= r.u8() & 0x90;
        std::memset(pkt + kHeaderLen, 0xA5, size_t(plen));
        len = kHeaderLen + plen;
        break;
      }
      case 2: {  // ack
        const uint8_t flags = r.u8();
        if (flags & 1) {
          len = BuildRstAck(pkt, r.u16(), r.u32(), id, false);
          break;
        }
        ChannelReport rep[4];
        const int nrep = (flags >> 1) & 3;
        for (int i = 0; i < nrep; ++i) {
          rep[i].channel = r.u8() & 15;
          rep[i].rtt = r.u16();
          rep[i].jitter = r.u16();
          rep[i].packets = r.u16();
          rep[i].lost = r.u16();
          rep[i].bitrate = r.u32();
          rep[i].rate = r.u32();
        }
        uint8_t bits[64];
        const int nb = r.u8() % 64;
        for (int i = 0; i < nb; ++i) bits[i] = r.u8();
        len = BuildAck(pkt, sizeof pkt, r.u16(), r.u32(), id, false, rep, nrep, (flags & 8) != 0, r.u32(),
                       r.u32(), nb ? bits : nullptr, nb);
        break;
      }
      case 3:  // close
        len = BuildClose(pkt, id);
        break;
      case 4: {  // raw datagram, version 2 so that it reaches the routing
        len = r.u8() + 32 * (r.u8() & 7);
        if (len > kMaxDatagram) len = kMaxDatagram;
        for (int i = 0; i < len; ++i) pkt[i] = r.u8();
        if (len > 0) pkt[0] = uint8_t(0x80 | (pkt[0] & 0x3F));
        if (len >= kHeaderLen && (r.u8() & 1)) std::memcpy(pkt + 16, &id, 4);
        ClampHandshakeSize(pkt, len);
        break;
      }
      case 5: {  // accept what waits
        UbexHandle c = ubex_accept(lh, 0);
        if (c) children.push_back(c);
        break;
      }
      case 6:  // stop or close an accepted connection
        if (!children.empty()) {
          const size_t k = src % children.size();
          if (op & 8) {
            ubex_stopPutFile(children[k]);
          } else {
            ubex_close(children[k]);
            children.erase(children.begin() + long(k));
          }
        }
        break;
      default: {  // run the receive timers of the accepted connections once
        for (UbexHandle c : children) {
          Session* cs = static_cast<Session*>(c->impl);
          if (cs && cs->method == 1) UbexCheckTimers(cs);
        }
        break;
      }
    }
    if (len >= kHeaderLen) {
      const sockaddr_in from = Source(src);
      RouteDatagram(ls, pkt, len, from);
    }
  }
  for (UbexHandle c : children) ubex_close(c);
  ubex_close(lh);
  return 0;
}
