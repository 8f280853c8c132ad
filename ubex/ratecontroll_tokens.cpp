#define UBEX_UNIT "ratecontroll"
// Token thread and token wait of the UDP sender.
#include "ubex/ratecontroll.h"

#include <algorithm>
#include <thread>

#include "ubex/v2_impl.h"
#include "ubex/ulog.h"

namespace tarni::ubex {

namespace {
int64_t PacingClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

uint32_t RefillChannel(Channel& c, int64_t nowUs, int64_t maxRate, int blockSize) {
  const uint32_t sendRate = c.sendRate.load(std::memory_order_relaxed);
  const int64_t el = nowUs - c.lastRefillUs;
  c.lastRefillUs = nowUs;
  if (c.status.load(std::memory_order_relaxed) != kChanActive || sendRate == 0) {
    c.refillCredit = 0;
    return 0;
  }
  const uint32_t rate = PacingRate(sendRate, maxRate);
  const uint32_t n = TokensEarned(el < 0 ? 0 : uint64_t(el), rate, blockSize, &c.refillCredit);
  if (n == 0) return 0;
  // Only this thread adds tokens; the sender takes them. A backlog above the
  // cap (the sender took none for a while) is left as it is, not cut: what
  // the sender takes meanwhile must not turn the counter negative. One
  // refill always adds what it earned: when this thread itself was late (a
  // loaded host), a sender that kept taking tokens would otherwise lose the
  // rate of the wait.
  const int32_t cur = c.tokens.load(std::memory_order_relaxed);
  const int64_t cap = TokenBacklogCap(rate, blockSize);
  const int64_t next = std::min<int64_t>(int64_t(cur) + n, std::max<int64_t>({int64_t(cur), cap, int64_t(n)}));
  if (next > cur) c.tokens.fetch_add(static_cast<int32_t>(next - cur), std::memory_order_relaxed);
  return n;
}

int32_t TokenBacklogCap(uint32_t rate, int blockSize) {
  if (blockSize <= 0) return kMinTokenBacklog;
  const uint64_t n = uint64_t(rate) * kTokenBacklogMs / 1000 / uint64_t(blockSize);
  return int32_t(std::clamp<uint64_t>(n, uint64_t(kMinTokenBacklog), 0x3FFFFFFFu));
}

int TokenBucketGenerator(Session* s) {
  const int blockSize = s->blockSize;
  int64_t now = PacingClockUs();
  for (int i = 0; i < kMaxChannels; ++i) {
    s->channels[i].lastRefillUs = now;
    s->channels[i].refillCredit = 0;
  }
  while (s->state.load(std::memory_order_relaxed) != kStEnding) {
    now = PacingClockUs();
    const int count = std::min(s->chanCount.load(std::memory_order_relaxed), kMaxChannels);
    const int64_t maxRate = s->maxRate.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      const uint32_t n = RefillChannel(s->channels[i], now, maxRate, blockSize);
      if (n > 0)
        UBEX_LOG(4, "[%d] Generate %d tokens, send rate %d \n", i, int(n),
                 int(PacingRate(s->channels[i].sendRate.load(std::memory_order_relaxed), maxRate)));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
  return 0;
}

int WaitForToken(Session* s) {
  for (;;) {
    if (s->state.load(std::memory_order_relaxed) == kStEnding) return -1;
    const int count = std::min(s->chanCount.load(std::memory_order_relaxed), kMaxChannels);
    for (int i = 0; i < count; ++i) {
      if (s->channels[i].tokens.load(std::memory_order_relaxed) > 0) {
        s->channels[i].tokens.fetch_sub(1, std::memory_order_relaxed);
        return i;
      }
    }
    if (s->finished.load(std::memory_order_relaxed)) return -2;
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
}

}  // namespace tarni::ubex
