#include "ubex/ws_bucket.h"

#include <cstring>

namespace tarni::ubex::ws {

void token_bucket_init(token_bucket* bucket) {
  if (bucket != nullptr) std::memset(bucket, 0, sizeof(*bucket));
}

void token_bucket_deinit(token_bucket*) {}

int token_bucket_set_bitrate(token_bucket* bucket, int64_t bitrate) {
  if (bucket == nullptr) return -1;
  bucket->bitrate = bitrate;
  bucket->burst = static_cast<uint64_t>(bitrate) * 5 / 8;
  // Messages leave whole, so the bucket must be able to hold the largest
  // one; below about 105 kbit/s five seconds' worth would not, and the
  // transfer would stall for good.
  if (bitrate > 0 && bucket->burst < kLargestMessage) bucket->burst = kLargestMessage;
  return 0;
}

int token_bucket_update(token_bucket* bucket, uint32_t now_ms) {
  if (bucket == nullptr) return -1;
  if (bucket->bitrate != 0 && bucket->last_update != 0 &&
      static_cast<int32_t>(now_ms - bucket->last_update) > 0 && bucket->tokens < bucket->burst) {
    int64_t elapsed = static_cast<uint32_t>(now_ms - bucket->last_update);
    bucket->tokens += static_cast<uint64_t>(bucket->bitrate * elapsed / 8000);
  }
  bucket->last_update = now_ms;
  return 0;
}

int64_t token_bucket_consume(token_bucket* bucket, int64_t bytes) {
  if (bucket == nullptr || bytes < 1) return -1;
  if (bucket->bitrate == 0) return bytes;
  if (static_cast<uint64_t>(bytes) > bucket->tokens) return 0;
  bucket->tokens -= static_cast<uint64_t>(bytes);
  return bytes;
}

int64_t token_bucket_can_consume(const token_bucket* bucket, int64_t bytes) {
  if (bucket == nullptr || bytes < 1) return -1;
  if (bucket->bitrate == 0 || static_cast<uint64_t>(bytes) <= bucket->tokens) return bytes;
  return 0;
}

}  // namespace tarni::ubex::ws
