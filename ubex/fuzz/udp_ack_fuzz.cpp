// libFuzzer target: an ack datagram through the parser; what parsed is built
// again and parses to the same reports and bitmap.
#include <cstring>
#include <vector>

#include "ubex/message.h"

using namespace tarni::ubex;

// A trap marks a broken rule, while returning 0 just ends the input. The first parse is
// bounds-checked before its counts and pointers are handed to BuildAck.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(kMaxAckDatagram)) return 0;
  std::vector<uint8_t> d(data, data + size);
  // Static, so both outlive the call while a.bits points into d, which does not: each is reset
  // before its parse.
  static ParsedAck a, b;
  a = ParsedAck{};
  if (ParseAck(d.data(), int(d.size()), &a) != 0) return 0;
  if (a.reportCount < 0 || a.reportCount > kMaxChannels) __builtin_trap();
  for (int i = 0; i < a.reportCount; ++i)
    if (a.reports[i].channel < 0 || a.reports[i].channel > 255) __builtin_trap();
  if (a.bitsLen < 0 || (a.bitsLen > 0 && (a.bits < d.data() || a.bits + a.bitsLen > d.data() + d.size())))
    __builtin_trap();
  // Resets, acks without a bitmap and bitmaps over 800 bytes stop here, with only the bounds
  // checks above applied.
  if (a.reset || !a.hasBitmap || a.bitsLen > 800) return 0;
  std::vector<uint8_t> out(kPktBufSize);
  // With endFlag set no bitmap is passed, so the bitmap comparison at the end is skipped too. The
  // constants 1 and 2 are not compared afterwards.
  const int n = BuildAck(out.data(), int(out.size()), a.ackNo, 1, 2, false, a.reports, a.reportCount,
                         a.endFlag, a.firstMissing, a.bitOffset, a.endFlag ? nullptr : a.bits,
                         a.endFlag ? 0 : a.bitsLen);
  if (n < kRstAckLen || n > int(out.size())) __builtin_trap();
  b = ParsedAck{};
  if (ParseAck(out.data(), n, &b) != 0) __builtin_trap();
  if (b.ackNo != a.ackNo || b.reportCount != a.reportCount || b.endFlag != a.endFlag) __builtin_trap();
  if (b.firstMissing != a.firstMissing || b.bitOffset != a.bitOffset) __builtin_trap();
  for (int i = 0; i < a.reportCount; ++i)
    if (b.reports[i].channel != a.reports[i].channel || b.reports[i].rate != a.reports[i].rate ||
        b.reports[i].packets != a.reports[i].packets)
      __builtin_trap();
  if (!a.endFlag && (b.bitsLen != a.bitsLen ||
                     (a.bitsLen > 0 && std::memcmp(a.bits, b.bits, size_t(a.bitsLen)) != 0)))
    __builtin_trap();
  return 0;
}
