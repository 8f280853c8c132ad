#define UBEX_UNIT "ratecontroll"
// Token thread and token wait of the UDP sender.
#include "ubex/ratecontroll.h"

#include <thread>

#include "ubex/v2_impl.h"
#include "ubex/ulog.h"

namespace tarni::ubex {

int TokenBucketGenerator(Session* s) {
  const int blockSize = s->blockSize;
  auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < kMaxChannels; ++i) {
    s->channels[i].lastRefill = now;
    s->channels[i].refillRemainder = 0;
  }
  while (s->state.load(std::memory_order_relaxed) != kStEnding) {
    now = std::chrono::steady_clock::now();
    const int count = std::min(s->chanCount.load(std::memory_order_relaxed), kMaxChannels);
    for (int i = 0; i < count; ++i) {
      Channel& c = s->channels[i];
      const uint32_t sendRate = c.sendRate.load(std::memory_order_relaxed);
      if (c.status.load(std::memory_order_relaxed) != kChanActive || sendRate == 0) {
        c.lastRefill = now;
        continue;
      }
      const uint32_t rate = PacingRate(sendRate, s->maxRate.load(std::memory_order_relaxed));
      const uint32_t interval = TokenInterval(rate, blockSize);
      const int64_t el = std::chrono::duration_cast<std::chrono::microseconds>(now - c.lastRefill).count();
      const uint32_t elapsed = el < 0 ? 0 : (el > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(el));
      const uint32_t n = TokensEarned(elapsed, &c.refillRemainder, interval);
      if (n > 0) {
        UBEX_LOG(4, "[%d] Generate %d tokens, send rate %d \n", i, int(n), int(rate));
        // Tokens are not capped, but the counter itself must not overflow.
        int32_t cur = c.tokens.load(std::memory_order_relaxed);
        int64_t next = int64_t(cur) + n;
        if (next > 0x3FFFFFFF) next = 0x3FFFFFFF;
        c.tokens.fetch_add(static_cast<int32_t>(next - cur), std::memory_order_relaxed);
        c.lastRefill = now;
      }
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
