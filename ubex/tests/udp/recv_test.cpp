// Delay variation of the receive path, driven packet by packet on a session
// that holds no bitmap (so the payloads are only counted).
#include <gtest/gtest.h>

#include <vector>

#include "ubex/message.h"
#include "ubex/v2_impl.h"

namespace {

using namespace tarni::ubex;

struct Receiver {
  Receiver() : s(CreateSession(1)) {
    s->method = 1;
    s->blockSize = 992;
    s->fileSize = 992 * 8;
  }
  ~Receiver() { _ubex_close(s); }
  void Arrive(uint16_t seq, uint32_t sendTime, uint32_t now) {
    PacketHeader h;
    h.channels = 0x00;
    h.chanSeq = seq;
    h.sessSeq = seq;
    h.sendTime = sendTime;
    h.sessId = s->sessId;
    h.blockNo = seq;
    h.payloadLen = 992;
    h.chanRate = 1000000;
    std::vector<uint8_t> payload(992, 0x5A);
    UbexProcessPacket(s, h, payload.data(), int(payload.size()), now);
  }
  Session* s;
};

// A first packet that arrives at session ms 0 is a real previous arrival:
// the next packet's delay variation is measured from it.
TEST(UbexChannels, ArrivalAtMillisecondZeroIsAPreviousArrival) {
  Receiver r;
  r.Arrive(0, 100, 0);
  EXPECT_EQ(r.s->channels[0].winJitterSum, 0u);
  // (100 - 105) + (10 - 0) = 5
  r.Arrive(1, 105, 10);
  EXPECT_EQ(r.s->channels[0].winJitterSum, 5u);
}

// The very first packet on a channel with no earlier arrival has no delay
// variation, whatever its times.
TEST(UbexChannels, FirstArrivalHasNoDelayVariation) {
  Receiver r;
  r.Arrive(0, 100, 37);
  EXPECT_EQ(r.s->channels[0].winJitterSum, 0u);
  // (100 - 103) + (45 - 37) = 5
  r.Arrive(1, 103, 45);
  EXPECT_EQ(r.s->channels[0].winJitterSum, 5u);
}

}  // namespace
