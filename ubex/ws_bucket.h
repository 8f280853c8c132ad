// Byte bucket that paces the sending side of a websocket transfer. It has no
// lock of its own: its users hold the transfer's bucket lock.
#pragma once

#include <cstdint>

namespace tarni::ubex::ws {

// The longest message a connection writes (header and 65,536 bytes); the
// burst is never below it.
inline constexpr uint64_t kLargestMessage = 65540;

struct token_bucket {
  int64_t bitrate;       // bits per second, 0 = unlimited
  uint32_t last_update;  // ms, 0 = never updated
  uint64_t tokens;       // bytes that may be written now
  uint64_t burst;        // five seconds' worth of bytes at the bit rate
};

void token_bucket_init(token_bucket* bucket);
void token_bucket_deinit(token_bucket* bucket);
int token_bucket_set_bitrate(token_bucket* bucket, int64_t bitrate);
int token_bucket_update(token_bucket* bucket, uint32_t now_ms);
int64_t token_bucket_consume(token_bucket* bucket, int64_t bytes);
int64_t token_bucket_can_consume(const token_bucket* bucket, int64_t bytes);

}  // namespace tarni::ubex::ws
