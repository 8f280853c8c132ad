// libFuzzer target: one received datagram routed as the listener and the
// client's loops route it: header, then the handshake or ack body by kind.
// Every read must stay within the datagram.
#include <cstring>
#include <vector>

#include "ubex/message.h"

using namespace tarni::ubex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the datagram's length, so that any overread is caught.
  std::vector<uint8_t> d(data, data + size);
  if (size > size_t(kMaxDatagram)) return 0;  // the readers take at most this much
  if (d.size() < size_t(kHeaderLen) || !IsVersion2(d.data(), d.size())) return 0;
  PacketHeader h;
  if (!ReadHeader(d.data(), d.size(), &h)) return 0;
  if (h.HighChannel() >= kMaxChannels || h.LowChannel() >= kMaxChannels) __builtin_trap();
  static ParsedHandshake hs;
  static ParsedAck ack;
  switch (PacketKind(d.data())) {
    case kPktHandshake:
      if (ParseHandshake(d.data() + kHeaderLen, int(d.size()) - kHeaderLen, &hs) == 0) {
        if (hs.blockSize < 1 || hs.blockSize > kMaxBlockSize) __builtin_trap();
      }
      break;
    case kPktAck:
      if (ParseAck(d.data(), int(d.size()), &ack) == 0 && ack.bitsLen > 0) {
        if (ack.bits < d.data() || ack.bits + ack.bitsLen > d.data() + d.size()) __builtin_trap();
      }
      break;
    default: break;
  }
  return 0;
}
