// The receiver's count of what the sender sent and of what was lost, from
// the 16-bit packet numbers and the sender's stamps, across long lost runs.
#include <gtest/gtest.h>

#include <vector>

#include "ubex/message.h"
#include "ubex/v2_impl.h"

namespace {

using namespace tarni::ubex;

// A receiving session without a bitmap: packets are only counted.
struct Receiver {
  Receiver() : s(CreateSession(1)) {
    s->method = 1;
    s->blockSize = 992;
    s->fileSize = 992 * 8;
  }
  ~Receiver() { _ubex_close(s); }
  void Arrive(uint32_t number, uint32_t sendTime) {
    PacketHeader h;
    h.channels = 0x00;
    h.chanSeq = uint16_t(number);
    h.sessSeq = uint16_t(number);
    h.sendTime = sendTime;
    h.sessId = s->sessId;
    h.blockNo = 0;
    h.payloadLen = 992;
    h.chanRate = 1000000;
    std::vector<uint8_t> payload(992, 0x5A);
    UbexProcessPacket(s, h, payload.data(), int(payload.size()), sendTime);
  }
  int64_t sent() const { return s->peerSeqHigh.load() + 1; }
  int lost() const { return s->lostPackets.load(); }
  Session* s;
};

// Packets numbered 0.., arrivals given as (number sent, sender's ms): the
// count of packets sent and lost after the last arrival.
TEST(UbexSeqUnwrap, LongLostRunsCountWhole) {
  struct Arrival {
    uint32_t number;
    uint32_t ms;
  };
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    int64_t sent;
    int lost;
  };
  const Case cases[] = {
      {"in order", {{0, 1}, {1, 1}, {2, 2}}, 3, 0},
      {"short run lost", {{0, 1}, {1, 1}, {12, 2}}, 13, 10},
      // A packet that arrives after a later one was counted lost, and is
      // no loss once it comes.
      {"late packet", {{0, 1}, {2, 2}, {1, 1}, {3, 3}}, 4, 0},
      {"late packet stamped later than the highest", {{0, 1}, {5, 2}, {4, 3}, {6, 3}}, 7, 3},
      {"a burst's last packet first, the rest after it", {{0, 1}, {10, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2},
                                                          {5, 2}, {6, 2}, {7, 2}, {8, 2}, {9, 2}, {11, 3}}, 12, 0},
      {"reordered and one lost", {{0, 1}, {4, 2}, {1, 2}, {3, 2}, {5, 3}}, 6, 1},
      {"a duplicate of the highest is neither", {{0, 1}, {1, 1}, {1, 1}, {2, 2}}, 3, 0},
      {"half the circle lost", {{0, 1}, {1, 1}, {1 + 32768, 40}}, 32770, 32767},
      {"40,000 lost", {{0, 1}, {40001, 60}, {40002, 60}}, 40003, 40000},
      {"60,000 lost across the wrap", {{0, 1}, {30000, 40}, {90001, 120}}, 90002, 89999},
      {"a second run after the first", {{0, 1}, {50001, 80}, {100002, 160}}, 100003, 100000},
      // A run of 61,440 to 65,535 lost ends 4096 or fewer numbers short of
      // the circle: the later stamp tells it from a late packet.
      {"62,000 lost", {{0, 1}, {1, 1}, {62002, 90}, {62003, 90}, {62004, 91}}, 62005, 62000},
      {"65,535 lost", {{0, 1}, {65536, 95}, {65537, 95}}, 65538, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver r;
    for (const Arrival& a : c.arrivals) r.Arrive(a.number, a.ms);
    EXPECT_EQ(r.sent(), c.sent);
    EXPECT_EQ(r.lost(), c.lost);
  }
}

// What the stamps decide on their own, against the number's distance.
TEST(UbexSeqUnwrap, AdvanceFromTheStamps) {
  struct Case {
    const char* what;
    uint16_t high;
    uint32_t highTime;
    uint16_t seq;
    uint32_t sendTime;
    uint32_t want;
  };
  const Case cases[] = {
      {"next, same ms", 10, 5, 11, 5, 1},
      {"duplicate", 10, 5, 10, 5, 0},
      {"behind, same ms", 10, 5, 9, 5, 0},
      {"stamped earlier", 10, 5, 40000, 4, 0},
      {"more than half ahead, later", 10, 5, 40010, 9, 40000},
      {"more than half ahead, same ms", 10, 5, 40010, 5, 0},
      {"just behind, later stamp", 10, 5, 9, 6, 0},
      {"just behind, stamped 40 ms later", 10, 5, 9, 45, 0},
      {"just behind, stamped 41 ms later", 10, 5, 9, 46, 65535},
      {"4095 behind, stamped 1 ms later", 10, 5, uint16_t(10 - 4095), 6, 0},
      {"4095 behind, stamped much later", 10, 5, uint16_t(10 - 4095), 90, 61441},
      {"same number, later stamp", 10, 5, 10, 90, 65536},
      {"across the wrap", 65530, 5, 4, 6, 10},
      {"stamps across the clock's wrap", 10, 0xFFFFFFF0u, 20010, 0x10u, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SeqAdvance(c.high, c.highTime, c.seq, c.sendTime), c.want);
  }
}

}  // namespace
