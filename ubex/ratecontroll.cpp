#define UBEX_UNIT "ratecontroll"
// Token arithmetic of the pacing and the bandwidth estimator of one channel.
#include <algorithm>
#include <cstring>

#include "ubex/ratecontroll.h"
#include "ubex/ulog.h"

namespace tarni::ubex {

namespace {
int Sign64(int64_t d) { return d > 0 ? 1 : (d < 0 ? -1 : 0); }

void SortR(StatSample* s, int low, int high, SampleCompare cmp) {
  while (low < high) {
    const StatSample pivot = s[high];
    int i = low;
    for (int j = low; j < high; ++j) {
      if (cmp(s[j], pivot) > 0) {
        if (i != j) std::swap(s[i], s[j]);
        ++i;
      }
    }
    std::swap(s[i], s[high]);
    // Recurse into the smaller side to bound the stack.
    if (i - low < high - i) {
      SortR(s, low, i - 1, cmp);
      low = i + 1;
    } else {
      SortR(s, i + 1, high, cmp);
      high = i - 1;
    }
  }
}
}  // namespace

uint32_t PacingRate(uint32_t sendRate, int64_t maxRate) {
  if (maxRate > 0 && maxRate < int64_t(sendRate)) return static_cast<uint32_t>(maxRate);
  return sendRate;
}

uint32_t TokensEarned(uint64_t elapsedUs, uint32_t rate, int blockSize, uint64_t* credit) {
  if (rate == 0 || blockSize <= 0) return 0;
  const uint64_t perToken = uint64_t(blockSize) * 1000000u;
  if (elapsedUs > kMaxRefillStepUs) elapsedUs = kMaxRefillStepUs;
  // At most 1e6 us x 4.3e9 B/s + one token's credit: far below 2^64.
  const uint64_t total = *credit + elapsedUs * rate;
  const uint64_t n = total / perToken;
  *credit = total - n * perToken;
  return n > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(n);
}

int SSCompareSendrate(const StatSample& a, const StatSample& b) {
  return Sign64(a.sendRate - b.sendRate);
}
int SSCompareRecvrate(const StatSample& a, const StatSample& b) {
  return Sign64(a.recvRate - b.recvRate);
}
int SSCompareLossratio(const StatSample& a, const StatSample& b) {
  return Sign64(int64_t(a.loss) - int64_t(b.loss));
}

void StatSampleSort(StatSample* s, int count, SampleCompare cmp) {
  if (count > 1) SortR(s, 0, count - 1, cmp);
}

int LossPermille(uint32_t lost, uint32_t packets) {
  const uint64_t sum = uint64_t(lost) + packets;
  if (sum == 0) return 0;
  return static_cast<int>(uint64_t(lost) * 1000 / sum);
}

int64_t LossCorrectedRate(int64_t recvRate, int permille) {
  if (permille < 0) permille = 0;
  if (permille >= 1000) return recvRate * 1000;
  return recvRate * 1000 / (1000 - permille);
}

void Bwe::Reset() {
  std::lock_guard<std::mutex> g(lock_);
  state_ = kBweConverging;
  count_ = 0;
  for (auto& s : samples_) s = StatSample{};
  maxRxr_ = 0;
  minRtt_ = 0;
  estimate_ = 0;
  held_ = false;
  heldFrom_ = 0;
  descending_ = false;
  readyCounter_ = 0;
  tuningTime_ = balancingTime_ = 0;
  hold_ = 10000;
  subStep_ = 0;
  refEstimate_ = 0;
  refLoss_ = 0;
  pathLoss_ = 0;
  lossyBefore_ = false;
  descentCap_ = 0;
}

int Bwe::PushStatSample(const StatSample& in) {
  std::lock_guard<std::mutex> g(lock_);
  StatSample s = in;
  s.used = true;
  if (count_ < kMaxSamples) {
    samples_[count_++] = s;
  } else {
    std::memmove(&samples_[0], &samples_[1], sizeof(StatSample) * (kMaxSamples - 1));
    samples_[kMaxSamples - 1] = s;
  }
  if (s.recvRate > maxRxr_) maxRxr_ = s.recvRate;
  if (s.rtt != 0 && (minRtt_ == 0 || s.rtt < minRtt_)) minRtt_ = s.rtt;
  return 0;
}

void Bwe::UpdatePathLoss() {
  // The held windows that may show the path's own loss, with what was sent.
  int64_t sent[kMaxSamples];
  int idx[kMaxSamples];
  int n = 0;
  int64_t low = 0, high = 0;
  for (int i = 0; i < count_; ++i) {
    const StatSample& s = samples_[i];
    // Sent well below the best rate delivered (the rate the sender announced,
    // and what arrived with the window's losses added back): no queue of the
    // path overflowed.
    const int64_t r = std::max<int64_t>(s.sendRate, s.senderRate);
    if (s.recvRate <= 0 || r * 10 > maxRxr_ * 9) continue;
    // Nor did a queue grow (where the round trip is known), and the loss is
    // one a link may have at random: a path that drops a quarter of what it
    // is sent below its best rate has lost that rate (a receiver short of
    // CPU), which is the full-path rule's case.
    if (s.loss > kMaxPathLoss) continue;
    if (minRtt_ != 0 && s.rtt > minRtt_ + std::max<uint32_t>(kQueueRiseWellUnderMs, minRtt_ / 4)) continue;
    sent[n] = r;
    idx[n++] = i;
    low = n == 1 ? r : std::min(low, r);
    high = std::max(high, r);
  }
  if (n == 0) return;
  // A link's random loss is the same at every rate; a link now shared, behind
  // a queue too shallow for the round trip to grow, drops more the more it is
  // sent, below the best rate as well, and taking that for the path's own
  // would hide it and raise the rate taken as carried, which keeps such
  // windows coming. Where the windows were sent at rates a tenth or more
  // apart, the path's own loss is the one seen at both: the lower of the
  // mean losses at the lower and at the upper rates.
  int64_t sum[2] = {0, 0};
  int cnt[2] = {0, 0};
  const bool apart = high * 10 >= low * 11;
  for (int k = 0; k < n; ++k) {
    const int upper = apart && sent[k] * 2 > low + high ? 1 : 0;
    sum[upper] += samples_[idx[k]].loss;
    ++cnt[upper];
  }
  pathLoss_ = int(sum[0] / cnt[0]);
  if (apart) pathLoss_ = std::min(pathLoss_, int(sum[1] / cnt[1]));
}

int64_t Bwe::Carried(const StatSample& s) const { return LossCorrectedRate(s.recvRate, pathLoss_); }

int Bwe::EstimateBandwidth() {
  std::lock_guard<std::mutex> g(lock_);
  if (count_ == 0) return 0;
  const int64_t before = estimate_;
  UpdatePathLoss();
  switch (state_) {
    case kBweConverging: StateConverging(); break;
    case kBweTuning: StateTuning(); break;
    default: StateBalancing(); break;
  }
  if (state_ != kBweConverging) CapAtDelivered();
  else lossyBefore_ = false;
  if (estimate_ > kMaxAskRate) estimate_ = kMaxAskRate;
  // While held the sender ran at the storage's rate, and a window that
  // carried less than it announced (the rate the storage asked moved within
  // the window) is no verdict of the path: the estimate stays held and
  // climbs back to where it stood once the storage takes more. Only a
  // window that lost beyond the path's own loss shows the path failing at
  // that rate: then what it climbs back to is the estimator's cut.
  if (held_ && estimate_ < before && ExcessLoss(Newest()) > 3) {
    heldFrom_ = std::min(heldFrom_, estimate_);
    if (estimate_ >= heldFrom_) held_ = false;
  }
  return 0;
}

void Bwe::FollowStorage(int64_t rate) {
  std::lock_guard<std::mutex> g(lock_);
  if (rate <= 0) return;
  rate = std::min(rate, kMaxAskRate);
  if (estimate_ > rate + rate / kStorageMargin) {
    // In the ramp the estimate's latest step is what it climbs back to; after
    // it, the estimate the path was found to carry.
    if (!held_ || state_ == kBweConverging) heldFrom_ = std::max(held_ ? heldFrom_ : 0, estimate_);
    held_ = true;
    estimate_ = rate;
  } else if (held_ && rate > estimate_ + estimate_ / kStorageMargin) {
    estimate_ = std::min(rate, heldFrom_);
    if (estimate_ >= heldFrom_) held_ = false;
  }
}

int64_t StorageAskRate(int64_t storeRate, int64_t queued, int64_t limit, int64_t trend) {
  if (storeRate <= 0 || limit <= 0) return 0;
  const int64_t ahead = queued + std::max<int64_t>(0, trend) * kStorageLookMs / 1000;
  const int64_t over = ahead - limit / 8;
  const int64_t ask = storeRate - (over > 0 ? over * 1000 / kStorageDrainMs : 0);
  return std::clamp(ask, std::max(storeRate / 4, kMinStorageAskRate), std::max(storeRate, kMinStorageAskRate));
}

// A window that lost more than a few per cent while the estimate is above
// the best rate the path has delivered in any window (max rxr) asks for
// more than the path carries. Behind a shallow queue the round trip hardly
// grows, so the drops are all there is to see, and the steps above can keep
// such a rate: tuning adds the window's loss back onto the estimate, and
// balancing keeps a loss no higher than the one it started with (which,
// taken from the ramp's overshoot, was a fifth of every window). The
// estimate comes down to max rxr; neither the reference to return to nor
// the loss taken for normal stays above that. Losses below max rxr (a
// bursty or lossy path) are left to the steps: what one window delivered
// there is no ceiling, and taking it each time would wind the rate down.
//
// On a randomly lossy link every window loses the link's share, at any rate:
// that loss (the path's own, seen in windows below the ceiling) is no sign
// of a full path, and what such a link delivers at best is its rate less
// that share. Only the loss beyond the path's own counts here, and the
// ceiling is max rxr offered at the path's own loss: capping a 5 % link at
// what it delivered would send at 95 % of the link and deliver 90 %.
void Bwe::CapAtDelivered() {
  const StatSample& nw = Newest();
  const bool lossyBefore = lossyBefore_;
  lossyBefore_ = ExcessLoss(nw) > kFullPathLoss;
  if (!lossyBefore_ || maxRxr_ <= 0) return;
  int64_t ceiling = LossCorrectedRate(maxRxr_, pathLoss_);
  // Two such windows in a row after the ramp: the path no longer carries
  // its best rate (a receiver short of CPU, a link now shared), and waiting
  // for tuning's or balancing's next step would keep the loss going for
  // seconds; the ceiling is what the path carries now, at most a halving
  // per window. A window in which the sender offered less than half the
  // rate it announced (the end of a transfer, where only the blocks still
  // missing go out) says nothing of what the path carries.
  const bool offered = nw.senderRate == 0 || nw.sendRate * 2 >= int64_t(nw.senderRate);
  if (lossyBefore && offered) ceiling = std::min(ceiling, std::max(Carried(nw), estimate_ / 2));
  // A lossy window with the round trip grown (FullQueueLoss): the queue in
  // front of what takes the packets is full and drops, here a receiving
  // thread that fell behind its socket queue as much as a link; the rate
  // comes down to what arrived at once. Holding the best rate delivered for
  // a window more lost a quarter to two thirds of it.
  // Not below a quarter of the estimate in one window: one in which the
  // receiver stalled (a storage hiccup) carries next to nothing, and the
  // climb back from there would take many windows.
  if (offered && FullQueueLoss(nw, minRtt_, pathLoss_))
    ceiling = std::min(ceiling, std::max(Carried(nw), estimate_ / 4));
  if (estimate_ <= ceiling) return;
  UBEX_LOG(3, "Window lost %d per mille (path %d): ebw %lld down to %lld\n", nw.loss, pathLoss_,
           (long long)estimate_, (long long)ceiling);
  estimate_ = ceiling;
  if (refEstimate_ > estimate_) refEstimate_ = estimate_;
  if (refLoss_ > kFullPathLoss) refLoss_ = kFullPathLoss;
}

bool FullQueueLoss(const StatSample& newest, uint32_t minRtt, int pathLoss) {
  if (newest.loss - pathLoss <= Bwe::kFullPathLoss || minRtt == 0 || newest.rtt == 0) return false;
  return newest.rtt >= minRtt + std::max<uint32_t>(kFullQueueRiseMs, minRtt / 4);
}

uint32_t RampWindowLen(uint32_t rtt) {
  if (rtt == 0) return 0;
  return std::max(kRampWindowMinMs, kRampWindowRtts * rtt);
}

uint32_t WindowRtt(uint32_t rtt, uint32_t minRtt, uint32_t owdRise) {
  if (rtt == 0 || owdRise == 0) return rtt;
  const uint32_t base = minRtt != 0 ? minRtt : rtt;
  return std::max(rtt, base + owdRise);
}

namespace {
uint32_t Lower(uint32_t a, uint32_t b) { return int32_t(a - b) < 0 ? a : b; }
}  // namespace

void OneWayDelay::SlotMin::Start(uint32_t now, uint32_t d) {
  start = now;
  cur = prev = d;
}

void OneWayDelay::SlotMin::Note(uint32_t now, uint32_t d, uint32_t slotMs) {
  if (now - start >= slotMs) {
    // A slot without packets in between leaves nothing recent to keep.
    prev = now - start >= 2 * slotMs ? d : cur;
    cur = d;
    start = now;
  } else {
    cur = Lower(d, cur);
  }
}

uint32_t OneWayDelay::SlotMin::Low() const { return Lower(cur, prev); }

void OneWayDelay::Note(uint32_t now, uint32_t sendTime) {
  const uint32_t d = now - sendTime;
  if (!seen) {
    seen = true;
    recent.Start(now, d);
    baseSlots.Start(now, d);
    base = d;
    return;
  }
  baseSlots.Note(now, d, kBaseSlotMs);
  base = baseSlots.Low();
  recent.Note(now, d, kSlotMs);
}

uint32_t OneWayDelay::Rise() const {
  if (!seen) return 0;
  const int32_t r = int32_t(recent.Low() - base);
  return r > 0 ? uint32_t(r) : 0;
}

bool CeilingAfterRise(const StatSample& prev, const StatSample& newest, uint32_t minRtt) {
  if (prev.senderRate == 0 || newest.sendRate <= 0) return false;
  const uint32_t rise = minRtt != 0 && newest.rtt > minRtt ? newest.rtt - minRtt : 0;
  // Well under the rate asked (below 60 %) a smaller rise is a queue too: a
  // sender short of CPU sends less but leaves the round trip as it was,
  // while behind a full queue what did not arrive waits in it.
  const bool wellUnder = static_cast<double>(newest.sendRate) < 0.6 * static_cast<double>(newest.senderRate);
  const bool queued = rise > std::max<uint32_t>(20, minRtt / 4) ||
                      (wellUnder && rise > std::max<uint32_t>(kQueueRiseWellUnderMs, minRtt / 4));
  if (newest.loss <= 3 && !queued) return false;
  if (static_cast<double>(newest.senderRate) <= 1.2 * static_cast<double>(prev.senderRate)) return false;
  return static_cast<double>(newest.sendRate) < 0.9 * static_cast<double>(newest.senderRate);
}

bool StepDropped(const StatSample& prev, const StatSample& newest, int pathLoss) {
  if (prev.senderRate == 0 || newest.senderRate == 0 || newest.recvRate <= 0) return false;
  // The window before ran a step lower and was carried (or the ramp would
  // have ended): its loss is the path's own at least, which the estimator
  // has not learnt yet while the second window runs.
  const int own = std::max(pathLoss, std::min(prev.loss, Bwe::kMaxPathLoss));
  if (newest.loss - own <= Bwe::kFullPathLoss) return false;
  if (static_cast<double>(newest.senderRate) <= 1.2 * static_cast<double>(prev.senderRate)) return false;
  const double carried = static_cast<double>(LossCorrectedRate(newest.recvRate, own));
  return carried < kStepDroppedShare * static_cast<double>(newest.senderRate);
}

bool StepNotCarriedSoFar(const StatSample& prev, const StatSample& partial, uint32_t minRtt, int pathLoss) {
  return CeilingAfterRise(prev, partial, minRtt) || StepDropped(prev, partial, pathLoss);
}

bool ProbeMissedSoFar(const Bwe& b, const StatSample& partial) {
  if (b.state() == kBweConverging || b.subStep() != 1) return false;
  return partial.loss - b.pathLoss() > Bwe::kFullPathLoss;
}

bool RampWindowClean(const StatSample& newest, uint32_t minRtt) {
  if (newest.senderRate == 0 || newest.sendRate <= 0 || newest.loss != 0) return false;
  if (minRtt == 0 || newest.rtt == 0 || newest.rtt > minRtt + std::max<uint32_t>(kQueueRiseWellUnderMs, minRtt / 4))
    return false;
  return static_cast<double>(newest.recvRate) >= 0.95 * static_cast<double>(newest.senderRate);
}

int64_t RampStep(const StatSample& newest, uint32_t minRtt, int64_t rate) {
  return RampWindowClean(newest, minRtt) && minRtt <= kFourStepMaxRttMs && rate <= kFourStepMaxRate / 4 ? 4 : 2;
}

bool StepNotCarried(const StatSample& newest) {
  return newest.senderRate > 0 && newest.sendRate > 0 &&
         static_cast<double>(newest.sendRate) < 0.95 * static_cast<double>(newest.senderRate);
}

int64_t DrainAfterCeiling(int64_t maxRxr, const StatSample& newest, uint32_t minRtt) {
  if (newest.rtt == 0 || minRtt == 0 || newest.rtt <= minRtt) return maxRxr;
  const int64_t queued = int64_t(newest.rtt - minRtt) * (maxRxr / 1000);
  return std::max(maxRxr / 2, maxRxr - queued);
}

// The ramp found its ceiling in the newest window: the descent starts from
// the best rate delivered, and a window drains the queue. Where the newest
// window lost at a full queue (FullQueueLoss) and delivered less than that
// (a receiver that fell behind a sender held at its own top rate while the
// ramp asked for more), it starts from what that window delivered.
int64_t Bwe::CeilingFound() {
  descending_ = true;
  const bool dropped = count_ >= 2 && StepDropped(samples_[count_ - 2], Newest(), pathLoss_);
  if (dropped || FullQueueLoss(Newest(), minRtt_, pathLoss_)) descentCap_ = std::min(maxRxr_, Carried(Newest()));
  return DrainAfterCeiling(DescentCap(), Newest(), minRtt_);
}

void Bwe::StateConverging() {
  const int n = count_;
  if (n == 1) {
    const StatSample& s = samples_[0];
    if (s.loss == 0) {
      estimate_ = s.recvRate * RampStep(s, minRtt_, s.recvRate);
    } else if (s.loss <= 50) {
      estimate_ = s.recvRate * 3 / 2;
    } else if (s.loss <= 600) {
      estimate_ = s.recvRate * 5 / 4;
    } else {
      estimate_ = s.recvRate;
      descending_ = true;
    }
    UBEX_LOG(3, "one sample, ebw: %lld \n", (long long)estimate_);
    return;
  }
  std::memcpy(sorted_, samples_, sizeof(StatSample) * n);
  if (descending_) {
    if (FullQueueLoss(Newest(), minRtt_, pathLoss_)) descentCap_ = std::min(DescentCap(), Carried(Newest()));
    const int64_t cap = DescentCap();
    estimate_ = cap;
    StatSampleSort(sorted_, n, SSCompareSendrate);
    if (sorted_[n - 1].sendRate <= (cap / 100) * 110) {
      StatSampleSort(sorted_, n, SSCompareLossratio);
      const int minLoss = sorted_[n - 1].loss;
      estimate_ = minLoss <= 300 ? cap * (minLoss + 1000) / 1000 : cap;
      state_ = kBweTuning;
      tuningTime_ = Newest().time;
      UBEX_LOG(3, "Stop descend converging 1, turn to next stage. ebw: %lld, Max rxr: %lld , min lr %d\n",
                (long long)estimate_, (long long)maxRxr_, minLoss);
    }
    return;
  }
  StatSampleSort(sorted_, n, SSCompareSendrate);
  const StatSample& s0 = sorted_[0];
  const StatSample& s1 = sorted_[1];
  const StatSample& sl = sorted_[n - 1];
  if (s0.sendRate > 0 && s1.sendRate > 0 &&
      static_cast<double>(s0.sendRate) / static_cast<double>(s1.sendRate) > 1.2) {
    const int64_t dsend = s0.sendRate - s1.sendRate;
    const int64_t deltaLoss = 1000 - (s0.recvRate - s1.recvRate) * 1000 / dsend;
    if (deltaLoss > 500 && int64_t(sl.loss) * 5 / 4 < deltaLoss) {
      estimate_ = CeilingFound();
      UBEX_LOG(3, "Stop converging 2, delta lr: %d, ebw: %lld, max rxr: %lld, min lr: %d\n",
                (int)deltaLoss, (long long)estimate_, (long long)maxRxr_, sl.loss);
      // The ceiling is found: the step ends at (or, to drain the queue, a
      // window below) the best receive rate. Going on to the doubling below
      // would send the next window at twice the ceiling, and the path would
      // drop most of it.
      return;
    }
  }
  if (CeilingAfterRise(samples_[n - 2], samples_[n - 1], minRtt_)) {
    estimate_ = CeilingFound();
    UBEX_LOG(3, "Stop converging 4, sbr %u -> %u, rxr %lld -> %lld, ebw: %lld, loss: %d\n",
              samples_[n - 2].senderRate, samples_[n - 1].senderRate, (long long)samples_[n - 2].recvRate,
              (long long)samples_[n - 1].recvRate, (long long)estimate_, samples_[n - 1].loss);
    return;
  }
  if (StepDropped(samples_[n - 2], samples_[n - 1], pathLoss_)) {
    estimate_ = CeilingFound();
    UBEX_LOG(3, "Stop converging 6, sbr %u -> %u, rxr %lld, loss %d (path %d), ebw: %lld\n",
             samples_[n - 2].senderRate, samples_[n - 1].senderRate, (long long)samples_[n - 1].recvRate,
             samples_[n - 1].loss, pathLoss_, (long long)estimate_);
    return;
  }
  if (FullQueueLoss(Newest(), minRtt_, pathLoss_)) {
    // Drops at a queue that has just filled: what arrived with the losses
    // added back is near the announced rate (the drops are counted), so the
    // rules above do not see it; doubling once more would lose half a window.
    estimate_ = CeilingFound();
    UBEX_LOG(3, "Stop converging 5, loss %d (path %d), rtt %u (min %u), ebw: %lld\n", Newest().loss, pathLoss_,
             Newest().rtt, minRtt_, (long long)estimate_);
    return;
  }
  UBEX_LOG(3, "sbr %u, %lld \n", s0.senderRate, (long long)s0.sendRate);
  // At the most the ack can ask for, the ramp has no step left: it waits
  // for the sender's rate as it does at four times what was sent.
  if ((s0.sendRate <= 0 || estimate_ / s0.sendRate < 4) && estimate_ < kMaxAskRate) {
    // A clean window (everything arrived, no queue) steps by four, any other
    // by two, at most up to the most the ack can ask for.
    const int64_t factor = RampStep(Newest(), minRtt_, estimate_);
    estimate_ = estimate_ >= kMaxAskRate / factor ? kMaxAskRate : estimate_ * factor;
    readyCounter_ = 0;
    UBEX_LOG(3, "Converging..., ebw: %lld (x%d)\n", (long long)estimate_, int(factor));
  } else if (readyCounter_ <= 3) {
    UBEX_LOG(3, "Ready to STAGE_BALANCING, ebw: %lld, counter: %d \n", (long long)estimate_,
              readyCounter_);
    ++readyCounter_;
  } else {
    readyCounter_ = 0;
    StatSampleSort(sorted_, n, SSCompareLossratio);
    const int minLoss = sorted_[n - 1].loss;
    state_ = kBweBalancing;
    tuningTime_ = balancingTime_ = Newest().time;
    estimate_ = maxRxr_ * (minLoss + 1000) / 1000;
    refEstimate_ = estimate_;
    refLoss_ = std::max(0, minLoss - pathLoss_);
    subStep_ = 0;
    UBEX_LOG(3, "Stop converging 3, ebw: %lld, max rxr: %lld, min lr: %d\n", (long long)estimate_,
              (long long)maxRxr_, minLoss);
  }
}

void Bwe::StateTuning() {
  if (count_ < 2) return;
  const StatSample& nw = Newest();
  // A step up that meets loss, or that the path did not carry, is taken back
  // at the first window that shows it: waiting out the 3 s would send a
  // tenth above the ceiling for all that time, into drops or a growing queue.
  const bool missed = subStep_ == 1 && (ExcessLoss(nw) > 3 || StepNotCarried(nw));
  if (uint32_t(nw.time - tuningTime_) < 3000 && !(missed && nw.time != tuningTime_)) return;
  // Loss beyond the path's own: a lossy link loses its share at any rate.
  const int loss = ExcessLoss(nw);
  const int64_t send = nw.sendRate;
  switch (subStep_) {
    case 0:
      if (loss <= 3) {
        estimate_ = static_cast<int64_t>(static_cast<double>(estimate_) * 1.1);
        subStep_ = 1;
        UBEX_LOG(3, "Tuning up 1, ebw: %lld \n", (long long)estimate_);
      } else {
        if (send == 0) {
          estimate_ /= 2;
        } else if (send < 0 || estimate_ / send < 3) {
          estimate_ = Carried(nw);
        } else {
          estimate_ /= 2;
        }
        subStep_ = 2;
        UBEX_LOG(3, "Tuning down, ebw: %lld \n", (long long)estimate_);
      }
      break;
    case 2:
      if (loss <= 50) {
        if (estimate_ > 6400049) estimate_ -= 128000;
        else if (estimate_ > 64000) estimate_ -= 32000;
      } else {
        estimate_ = estimate_ * (loss + 1000) / 1000;
      }
      refEstimate_ = estimate_;
      refLoss_ = loss;
      balancingTime_ = nw.time;
      subStep_ = 0;
      state_ = kBweBalancing;
      UBEX_LOG(3, "Stop tuning 1, ebw: %lld\n", (long long)estimate_);
      break;
    default:  // 1
      if (!missed && (send <= 0 || static_cast<double>(estimate_) / static_cast<double>(send) <= 1.2)) {
        estimate_ = static_cast<int64_t>(static_cast<double>(estimate_) * 1.1);
        UBEX_LOG(3, "Tuning up 2, ebw: %lld \n", (long long)estimate_);
      } else if (!missed) {
        state_ = kBweBalancing;
        if (static_cast<double>(estimate_) / static_cast<double>(send) <= 1.5) estimate_ = Carried(nw);
        else estimate_ = estimate_ * 2 / 3;
        refEstimate_ = estimate_;
        refLoss_ = 3;
        balancingTime_ = nw.time;
        subStep_ = 0;
        UBEX_LOG(3, "Tuning NONE, ebw: %lld \n", (long long)estimate_);
      } else {
        estimate_ = static_cast<int64_t>(static_cast<double>(estimate_) * 0.9);
        state_ = kBweBalancing;
        refEstimate_ = estimate_;
        refLoss_ = 3;
        balancingTime_ = nw.time;
        subStep_ = 0;
        UBEX_LOG(3, "Stop tuning 2, ebw: %lld\n", (long long)estimate_);
      }
      break;
  }
  tuningTime_ = nw.time;
}

void Bwe::StateBalancing() {
  if (count_ < 2) return;
  const StatSample& nw = Newest();
  // As in tuning: a probe up that meets loss or is not carried ends at the
  // first window that shows it, not after its hold.
  const bool missed = subStep_ == 1 && (ExcessLoss(nw) > 3 || StepNotCarried(nw));
  if (uint32_t(nw.time - balancingTime_) < hold_ && !(missed && nw.time != balancingTime_)) return;
  // Loss beyond the path's own: a lossy link loses its share at any rate.
  const int loss = ExcessLoss(nw);
  const int64_t send = nw.sendRate;
  switch (subStep_) {
    case 0:
      if (loss <= 600 && (loss <= refLoss_ * 6 / 5 || loss <= 50)) {
        if (loss <= 2) {
          estimate_ = static_cast<int64_t>(static_cast<double>(estimate_) * 1.1);
          subStep_ = 1;
          hold_ = 3000;
          UBEX_LOG(3, "2 Tuning up %lld \n", (long long)estimate_);
        } else {
          UBEX_LOG(3, "Keep current bw %lld \n", (long long)estimate_);
        }
      } else {
        estimate_ = Carried(nw);
        subStep_ = 2;
        hold_ = 20000;
        UBEX_LOG(3, "1 Tuning down %lld \n", (long long)estimate_);
      }
      break;
    case 2:
      if (loss <= 2 || loss <= refLoss_) {
        estimate_ = refEstimate_;
        subStep_ = 0;
        hold_ = 10000;
        UBEX_LOG(3, "3 Tuning down %lld \n", (long long)estimate_);
      }
      break;
    default:  // 1, after a step up
      if (send == 0) {
        estimate_ /= 2;
        subStep_ = 2;
        hold_ = 3000;
        UBEX_LOG(3, "Send rate abnormal %lld \n", (long long)estimate_);
      } else if (send < 0 || estimate_ / send < 3) {
        if (missed || (send > 0 && static_cast<double>(estimate_) / static_cast<double>(send) > 1.2)) {
          // A step up that met loss is taken back to what the path carried
          // (the receive rate): the loss-corrected send rate is what the
          // sender offered, and holding that for the long hold below kept
          // the loss going for minutes.
          if (missed) estimate_ = Carried(nw);
          else if (send <= 0 || static_cast<double>(estimate_) / static_cast<double>(send) <= 1.5) estimate_ = send;
          else estimate_ = estimate_ * 2 / 3;
          if (estimate_ > 6400049) estimate_ -= 128000;
          else if (estimate_ > 64000) estimate_ -= 32000;
          if (estimate_ > refEstimate_) refEstimate_ = estimate_;
          subStep_ = 0;
          hold_ = 300000;
          UBEX_LOG(3, "4 Tuning up %lld \n", (long long)estimate_);
        } else {
          estimate_ = static_cast<int64_t>(static_cast<double>(estimate_) * 1.1);
          UBEX_LOG(3, "5 Tuning up %lld \n", (long long)estimate_);
        }
      } else {
        estimate_ /= 2;
        subStep_ = 2;
        hold_ = 3000;
        UBEX_LOG(3, "Send slow, Tuning down %lld \n", (long long)estimate_);
      }
      break;
  }
  balancingTime_ = nw.time;
}

}  // namespace tarni::ubex
