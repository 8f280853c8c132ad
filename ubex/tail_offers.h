// When the sender offers a block again at the end of a transfer. Once every
// block has been offered, the blocks still missing from the receiver's
// bitmap are mostly on their way or waiting for the next ack; a block is
// offered again only once an ack has come that was built after the block
// should have reached the receiver (its ack is overdue), or, should acks be
// lost, a while after that. Offer times are kept only for the blocks near
// the end of the file: those sent within about a second before the last one.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace tarni::ubex {

class TailOffers {
 public:
  static constexpr uint32_t kMarginMs = 10;
  static constexpr uint32_t kFallbackMs = 500;
  // How long before the last block the times start to be kept: the time
  // a block may still be waiting for its ack, and more.
  static constexpr uint32_t kWindowMs = 1000;
  static constexpr uint32_t kMinWindowBlocks = 4096;
  static constexpr uint32_t kMaxWindowBlocks = 1u << 22;

  // Blocks to keep times for at this rate (bytes per second) and round trip.
  static uint32_t WindowBlocks(uint64_t rateBytes, uint32_t rttMs, uint32_t blockSize) {
    if (blockSize == 0) return kMinWindowBlocks;
    const uint64_t n = rateBytes * (uint64_t(rttMs) + kWindowMs) / 1000 / blockSize;
    return uint32_t(std::clamp<uint64_t>(n, kMinWindowBlocks, kMaxWindowBlocks));
  }

  bool Started() const { return started_; }

  // Keeps times for the blocks from first to last from now on; every block
  // counts as offered now until it is offered again (the blocks below first
  // were offered before).
  void Start(uint32_t first, uint32_t last, uint32_t now) {
    started_ = true;
    base_ = first;
    start_ = now;
    times_.assign(last >= first ? size_t(last - first) + 1 : 0, now);
  }

  void Offered(uint32_t block, uint32_t now) {
    if (started_ && block >= base_ && block - base_ < times_.size()) times_[block - base_] = now;
  }

  // Whether a block still missing may be offered again: an ack that arrived
  // at lastAck was built after the block's last offer had reached the
  // receiver, or acks have not told for a long time.
  bool Due(uint32_t block, uint32_t lastAck, uint32_t now, uint32_t rttMs) const {
    if (!started_) return true;
    const uint32_t t = TimeOf(block);
    const uint32_t wait = rttMs + kMarginMs + rttMs / 8;
    return int32_t(lastAck - t) >= int32_t(wait) || int32_t(now - t) >= int32_t(wait + kFallbackMs);
  }

 private:
  uint32_t TimeOf(uint32_t block) const {
    if (block >= base_ && block - base_ < times_.size()) return times_[block - base_];
    return start_;
  }

  bool started_ = false;
  uint32_t base_ = 0;
  uint32_t start_ = 0;
  std::vector<uint32_t> times_;
};

}  // namespace tarni::ubex
