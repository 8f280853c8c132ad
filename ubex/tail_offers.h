// When the sender offers a block again at the end of a transfer. Once every
// block has been offered, the blocks still missing from the receiver's
// bitmap are mostly on their way or waiting for the next ack; a block is
// offered again only once an ack has come that was built after the block
// should have reached the receiver (its ack is overdue), or, should acks be
// lost, a while after that. Offer times are kept for the blocks near the end
// of the file (those sent within about a second before the last one) and for
// each earlier block from its first offer at the tail on: an earlier block
// still missing then was lost long before, and without a time of its own it
// counted as offered at the window's start, so it was due again on every
// pass of the bitmap until its ack came (on a 200 ms path three to four
// times: 5 % of a 150 MB transfer repeated for nothing).
//
// A block is offered again at once, too, when an ack shows it lost: the
// receiver had read a later packet of the channel that carried the block's
// last offer while the ack's bitmap still lacked it. That takes neither the
// round trip (on a full queue the measured one is the queue's, hundreds of
// milliseconds after it drained) nor a margin, and it repeats nothing in
// flight. A block that an ack shows still on its way (the receiver had not
// read so far though more was sent after it: a queue longer than the round
// trip measured) waits past the time its ack was due, until the fallback.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace tarni::ubex {

// What an ack says of one channel, kept by the ack thread for the sender
// loop in one 64-bit word: the highest channel sequence the receiver had read
// and the blocks below which the bitmap the sender holds is that of the same
// ack (an ack's bitmap comes in parts, one datagram each, and a part may be
// lost), with the ack's number (15 bits) to join its parts.
struct AckReadView {
  bool seen = false;
  uint16_t high = 0;
  uint16_t ackNo = 0;
  uint32_t coveredEnd = 0;

  uint64_t Pack() const {
    return (seen ? uint64_t(1) << 63 : 0) | uint64_t(ackNo & 0x7FFF) << 48 | uint64_t(high) << 32 | coveredEnd;
  }
  static AckReadView Unpack(uint64_t v) {
    AckReadView r;
    r.seen = (v >> 63) != 0;
    r.ackNo = uint16_t((v >> 48) & 0x7FFF);
    r.high = uint16_t(v >> 32);
    r.coveredEnd = uint32_t(v);
    return r;
  }
  // The view after one part of an ack's bitmap, [partStart, partEnd), taken
  // in, with firstMissing (every block below it arrived) and the channel's
  // highest sequence read. A part that continues the parts of the same ack
  // taken before extends what they covered; the first part of an ack starts
  // at or below firstMissing; after a lost part only what firstMissing says
  // is covered.
  static AckReadView AfterPart(const AckReadView& old, uint16_t ackNo, uint16_t high, uint32_t firstMissing,
                               uint32_t partStart, uint32_t partEnd) {
    AckReadView r;
    r.seen = true;
    r.ackNo = ackNo & 0x7FFF;
    r.high = high;
    const bool sameAck = old.seen && old.ackNo == r.ackNo && old.high == high;
    if (sameAck && partStart <= old.coveredEnd) r.coveredEnd = std::max(old.coveredEnd, partEnd);
    else if (partStart <= firstMissing) r.coveredEnd = std::max(partEnd, firstMissing);
    else r.coveredEnd = firstMissing;
    return r;
  }
};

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
    const size_t n = last >= first ? size_t(last - first) + 1 : 0;
    times_.assign(n, now);
    sent_.assign(n, Sent{});
    early_.clear();
    pruneAt_ = kMinPruneEntries;
  }

  void Offered(uint32_t block, uint32_t now) {
    if (!started_) return;
    if (block >= base_) {
      if (block - base_ < times_.size()) times_[block - base_] = now;
    } else {
      early_[block].time = now;
    }
  }

  // The block's last offer went out on channel ch as the channel's packet
  // seq, its count-th packet (the sender's own count, which does not wrap
  // within a transfer's tail).
  void Numbered(uint32_t block, int ch, uint16_t seq, uint32_t count) {
    if (!started_ || ch < 0 || ch >= 255) return;
    if (block >= base_) {
      if (block - base_ < sent_.size()) sent_[block - base_] = Sent{count, seq, uint8_t(ch)};
    } else if (auto it = early_.find(block); it != early_.end()) {
      it->second.sent = Sent{count, seq, uint8_t(ch)};
    }
  }

  // Drops the entries of early blocks whose last offer is older than the
  // fallback (Stale at this round trip): such a block is due again whatever
  // its entry says, as one without an entry is (it counts from the start,
  // earlier still), so the map keeps only the blocks offered within about a
  // round trip and half a second, not every block a long lossy transfer
  // lost. Looks only once the map has doubled since the last look.
  static constexpr size_t kMinPruneEntries = 65536;
  void Prune(uint32_t now, uint32_t rttMs) {
    if (early_.size() < pruneAt_) return;
    const int32_t horizon = int32_t(rttMs + kMarginMs + rttMs / 8 + kFallbackMs);
    for (auto it = early_.begin(); it != early_.end();) {
      if (int32_t(now - it->second.time) >= horizon) it = early_.erase(it);
      else ++it;
    }
    pruneAt_ = std::max(kMinPruneEntries, 2 * early_.size());
  }
  size_t EarlyEntries() const { return early_.size(); }

  // What the acks show of a block still missing from the sender's bitmap.
  // kLost: the receiver had read a later packet of the channel than the
  // block's last offer, and the bitmap the sender holds for the block is
  // that ack's. kInFlight: that ack's receiver had not read so far although
  // the channel sent more after it (had the later packets arrived, they
  // would have been read): the block waits in a queue on the path, however
  // long ago it went out. kUnknown: neither (not numbered, not covered, or
  // the block's packet is the channel's last). views and sentCount are per
  // channel (chans of them): the acks' views and the packets sent so far.
  // The sequence numbers compare on the 16-bit circle only while the
  // channel has sent fewer than half of it since the offer.
  enum class Shown { kUnknown, kLost, kInFlight };
  Shown AckShows(uint32_t block, const AckReadView* views, const uint32_t* sentCount, int chans) const {
    const Sent* kept = SentOf(block);
    if (!kept) return Shown::kUnknown;
    const Sent& t = *kept;
    if (t.ch >= chans) return Shown::kUnknown;
    const AckReadView& v = views[t.ch];
    const uint32_t since = sentCount[t.ch] - t.count;
    if (!v.seen || block >= v.coveredEnd || since >= 0x8000u) return Shown::kUnknown;
    if (int16_t(uint16_t(v.high - t.seq)) > 0) return Shown::kLost;
    return since > 1 ? Shown::kInFlight : Shown::kUnknown;
  }

  // Whether acks have not told of the block for long (they may be lost):
  // the fallback of Due, which holds for a block in flight too.
  bool Stale(uint32_t block, uint32_t now, uint32_t rttMs) const {
    if (!started_) return true;
    return int32_t(now - TimeOf(block)) >= int32_t(rttMs + kMarginMs + rttMs / 8 + kFallbackMs);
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
  struct Sent {
    uint32_t count = 0;
    uint16_t seq = 0;
    uint8_t ch = 255;  // 255: not numbered
  };
  // A block below the kept ones, offered at the tail.
  struct Early {
    uint32_t time = 0;
    Sent sent;
  };

  uint32_t TimeOf(uint32_t block) const {
    if (block >= base_) return block - base_ < times_.size() ? times_[block - base_] : start_;
    const auto it = early_.find(block);
    return it != early_.end() ? it->second.time : start_;
  }
  const Sent* SentOf(uint32_t block) const {
    if (!started_) return nullptr;
    if (block >= base_) return block - base_ < sent_.size() ? &sent_[block - base_] : nullptr;
    const auto it = early_.find(block);
    return it != early_.end() ? &it->second.sent : nullptr;
  }

  bool started_ = false;
  uint32_t base_ = 0;
  uint32_t start_ = 0;
  std::vector<uint32_t> times_;
  std::vector<Sent> sent_;
  // At most one entry per block still missing at the tail (Prune).
  std::unordered_map<uint32_t, Early> early_;
  size_t pruneAt_ = kMinPruneEntries;
};

}  // namespace tarni::ubex
