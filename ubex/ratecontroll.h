// Pacing and bandwidth estimation of the core UDP back end.
//
// Pacing: each channel earns block tokens at its send rate (capped by the
// session's maximum rate); a token thread refills all channels every
// millisecond and the sender loop takes one token per packet.
//
// Bandwidth estimation: the receiving side pushes one sample per channel and
// measurement window into the channel's estimator and asks it for the rate
// the sender shall use. The estimator ramps up (converging), probes around
// the ceiling (tuning) and holds it with slow probes (balancing).
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace tarni::ubex {

struct Session;

// ---- token pacing -----------------------------------------------------------

struct Channel;

// The effective pacing rate of a channel: its send rate, lowered to maxRate
// when that is positive and smaller.
uint32_t PacingRate(uint32_t sendRate, int64_t maxRate);

// One refill step: the whole block tokens that elapsedUs at rate bytes per
// second add to *credit (bytes x 1000000 already earned towards the next
// token). What does not make a whole token stays in *credit, so the earned
// rate is exact whatever the rate and the step; elapsed time is taken at most
// kMaxRefillStepUs at once (a stalled thread does not earn a flood).
constexpr uint64_t kMaxRefillStepUs = 1000000;
uint32_t TokensEarned(uint64_t elapsedUs, uint32_t rate, int blockSize, uint64_t* credit);

// Refills one channel at nowUs of the pacing clock (microseconds): earns its
// tokens at its pacing rate since its last refill; returns the tokens earned.
// A channel that is not active or has no rate earns nothing and keeps no
// credit. The channel holds at most TokenBacklogCap tokens: a sender that
// spent none for a while (the tail's wait for an ack, a full socket, a
// slow read) sends on at its rate instead of bursting the whole pause's
// tokens at once, which a queue of 20 ms at the bottleneck dropped (a
// quarter of what the tail sent on a 100 Mbit/s link).
uint32_t RefillChannel(Channel& c, int64_t nowUs, int64_t maxRate, int blockSize);
// The most tokens a channel holds at rate (B/s): kTokenBacklogMs of it, at
// least kMinTokenBacklog (two of the sender's runs, so a channel's run is
// never cut short by the cap).
constexpr uint32_t kTokenBacklogMs = 10;
constexpr int32_t kMinTokenBacklog = 128;
int32_t TokenBacklogCap(uint32_t rate, int blockSize);

// Body of the token thread of a sending session; returns when state is 4.
int TokenBucketGenerator(Session* s);
// Returns the lowest channel holding a token after taking one; blocks while
// none has one; -1 once the session's state is 4.
int WaitForToken(Session* s);

// Saturating conversion of a 64-bit count to a 32-bit unsigned rate.
inline uint32_t SatU32(int64_t v) {
  if (v <= 0) return 0;
  if (v > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}
inline int32_t SatI32(int64_t v) {
  if (v > 0x7FFFFFFFLL) return 0x7FFFFFFF;
  if (v < -0x7FFFFFFFLL - 1) return -0x7FFFFFFF - 1;
  return static_cast<int32_t>(v);
}

// ---- bandwidth estimation ---------------------------------------------------

struct StatSample {
  uint32_t time = 0;       // ms, end of the window
  int64_t sendRate = 0;    // B/s offered by the sender (loss-corrected)
  int64_t recvRate = 0;    // B/s received
  int32_t loss = 0;        // per mille
  uint32_t senderRate = 0; // rate announced in the sender's data headers
  uint32_t rtt = 0;        // ms, the channel's round trip at the window's end; 0 unknown
  bool used = false;
};

enum BweState { kBweConverging = 0, kBweTuning = 1, kBweBalancing = 2 };

class Bwe {
 public:
  static constexpr int kMaxSamples = 64;

  Bwe() = default;
  void Reset();
  int PushStatSample(const StatSample& s);
  int EstimateBandwidth();
  // Loss per mille above which a window ran into a full path: once the ramp
  // is over, the estimate after such a window is at most the best rate the
  // path delivered (max rxr).
  static constexpr int kFullPathLoss = 30;
  // The path's own loss per mille: the mean loss of the held windows whose
  // announced and offered rates stayed below nine tenths of max rxr, with
  // the round trip as before and at most kMaxPathLoss lost (loss at rates
  // below the ceiling is no full queue: a lossy link drops its share at
  // every rate). Where those windows were sent at rates a tenth or more
  // apart, the lower of the means at the lower and the upper rates (a
  // shared link's loss grows with the rate). Without such a window held it
  // is the last one found, 0 at first.
  // The most a window may lose to count for the path's own loss.
  static constexpr int kMaxPathLoss = 250;
  int pathLoss() const { return pathLoss_; }
  // The most the ack's 32-bit rate field asks of the sender (B/s, 34 Gbit/s).
  // The estimate stays in 64 bits but never goes above it: the ramp's steps
  // beyond it never reached the sender, and the cuts after a lossy window
  // (a halving at most) taken from such a value left the rate on the wire
  // at the saturated one.
  static constexpr int64_t kMaxAskRate = 0xFFFFFFFFLL;

  int state() const { return state_; }
  int64_t estimate() const { return estimate_; }
  int sampleCount() const { return count_; }
  int64_t maxRecvRate() const { return maxRxr_; }
  uint32_t minRtt() const { return minRtt_; }
  const StatSample& sample(int i) const { return samples_[i]; }
  // For tests: start from a given state.
  void ForceState(int state, int64_t estimate, int subStep = 0) {
    state_ = state;
    estimate_ = estimate;
    subStep_ = subStep;
  }
  int subStep() const { return subStep_; }
  uint32_t hold() const { return hold_; }
  // The receiver's storage takes at most rate B/s (0: no bound known). An
  // estimate more than 1/kStorageMargin above it comes down to it at once,
  // so the rate asked never runs ahead of what is stored and the next step
  // starts from there; while held so, the estimate climbs back with the
  // storage's rate (by more than 1/kStorageMargin at a time, the same margin
  // both ways, so a jittering reading is followed, not its lowest) up to
  // where it stood before, or, in the ramp, to its latest step. A cut of the
  // estimator's own after a window that lost beyond the path's own loss (the
  // path failed at the storage's rate) lowers what it climbs back to; a cut
  // after a window without such loss (its rate was the storage's, not a
  // probe of the path) leaves the hold as it was.
  static constexpr int64_t kStorageMargin = 64;
  void FollowStorage(int64_t rate);
  bool storageHeld() const { return held_; }

 private:
  void StateConverging();
  void StateTuning();
  void StateBalancing();
  void CapAtDelivered();
  int64_t CeilingFound();
  void UpdatePathLoss();
  // A window's loss beyond the path's own, per mille.
  int ExcessLoss(const StatSample& s) const { return std::max(0, s.loss - pathLoss_); }
  // What a window's receive rate was offered at the path's own loss: the
  // rate the path carries, its random losses included.
  int64_t Carried(const StatSample& s) const;
  const StatSample& Newest() const { return samples_[count_ - 1]; }

  std::mutex lock_;
  int state_ = kBweConverging;
  int count_ = 0;
  StatSample samples_[kMaxSamples];
  StatSample sorted_[kMaxSamples];
  int64_t maxRxr_ = 0;
  uint32_t minRtt_ = 0;  // shortest known round trip of the samples, 0 none yet
  int64_t estimate_ = 0;
  bool descending_ = false;
  int readyCounter_ = 0;
  uint32_t tuningTime_ = 0;
  uint32_t balancingTime_ = 0;
  uint32_t hold_ = 10000;
  int subStep_ = 0;
  int64_t refEstimate_ = 0;
  int refLoss_ = 0;
  int pathLoss_ = 0;
  bool lossyBefore_ = false;  // the window before, after the ramp, lost beyond the path's own
  // What the ramp's descent settles on after a window that lost at a full
  // queue: the best rate delivered, or less where the window delivered less
  // (a receiver that fell behind the sender); 0 before such a window.
  int64_t descentCap_ = 0;
  int64_t DescentCap() const { return descentCap_ > 0 ? std::min(descentCap_, maxRxr_) : maxRxr_; }
  bool held_ = false;       // the estimate was lowered to the storage's rate
  int64_t heldFrom_ = 0;    // what it climbs back to while held
};

// The rate (B/s) a receiver asks for so that its write-behind backlog stays
// near an eighth of its limit: the storage's own speed (storeRate, measured
// inside its write calls), less what the backlog holds above that eighth,
// as it will stand kStorageLookMs on at its present growth (trend, B/s),
// drained over kStorageDrainMs; never above the storage's speed nor below a
// quarter of it, and never below kMinStorageAskRate: a reading of a few
// bytes a second (a write call that took seconds) would leave a sender with
// no packets to send and the storage no blocks to be measured again. 0 when
// no speed is known (nothing stored yet).
constexpr int64_t kMinStorageAskRate = 1 << 20;
constexpr int64_t kStorageLookMs = 40;
constexpr int64_t kStorageDrainMs = 100;
int64_t StorageAskRate(int64_t storeRate, int64_t queued, int64_t limit, int64_t trend);

using SampleCompare = int (*)(const StatSample&, const StatSample&);
int SSCompareSendrate(const StatSample& a, const StatSample& b);
int SSCompareRecvrate(const StatSample& a, const StatSample& b);
int SSCompareLossratio(const StatSample& a, const StatSample& b);
// Sorts descending by the comparator's key (rates compare in 64 bits).
void StatSampleSort(StatSample* s, int count, SampleCompare cmp);

// Converging: the sender announced a rate more than a fifth above the one
// of the window before, and what arrived, with the window's losses added
// back, is below nine tenths of it, while the window lost packets or its
// round trip grew (by 20 ms and a quarter over the shortest seen). A window
// restarts whenever the announced rate changes, so the whole window ran at
// that rate: what did not arrive was dropped or waits in a queue, so the
// path is full. A queue in front of the bottleneck hides the excess from the
// loss-corrected send rates (they are what arrived), which is all the
// delta-loss rule looks at. A sender that merely could not keep up (its CPU)
// shows neither loss nor a queue and is left to the four-times rule. When
// what arrived is below 60 % of the announced rate, a rise of more than
// kQueueRiseWellUnderMs (and a quarter of the shortest round trip) is taken
// for the queue: on a short path a full socket buffer or queue adds a few
// milliseconds, not twenty, and doubling once more sends the next window at
// four times what the path delivered.
constexpr uint32_t kQueueRiseWellUnderMs = 5;
bool CeilingAfterRise(const StatSample& prev, const StatSample& newest, uint32_t minRtt);

// A ramp window that lost more than Bwe::kFullPathLoss beyond the path's own
// loss while its round trip grew by kFullQueueRiseMs (and a quarter of the
// shortest) or more: the queue in front of the link is full and drops. A
// random loss leaves the round trip as it was, give or take its jitter (a
// 50 ms path with 5 % loss showed a window 7 ms up and 8 % lost).
constexpr uint32_t kFullQueueRiseMs = 2;
bool FullQueueLoss(const StatSample& newest, uint32_t minRtt, int pathLoss);

// A ramp step that the path dropped: the sender announced a rate more than a
// fifth above the one of the window before, the window lost more than
// Bwe::kFullPathLoss beyond the path's own loss (at least the window
// before's, up to Bwe::kMaxPathLoss), and what arrived, with only the path's
// own loss added back, is below kStepDroppedShare of the announced rate. Behind a queue shallower than a quarter of the round trip (20 ms on a
// 100 ms path) the round trip hardly grows when the queue fills, so
// FullQueueLoss does not see it, and the loss-corrected send rate that
// CeilingAfterRise compares is near the announced one, the drops being
// counted; doubling once more sent the next window at two and a half times
// the link and lost most of it. A random loss within the path's own, or a
// burst of a few per cent over it, leaves what arrived above the share.
constexpr double kStepDroppedShare = 0.85;
bool StepDropped(const StatSample& prev, const StatSample& newest, int pathLoss);

// A ramp window whose step the path already fails to carry (CeilingAfterRise
// or StepDropped, partial holding the window so far) ends early, once it has
// run kEarlyWindowMs (the receive timer's first look) and holds
// kEarlyWindowPackets packets: at twice a link's rate the rest of a full
// window would only fill the queue in front of the link and then be dropped
// (half of what is sent). On a path of 50 ms and more a ramp window lasts
// 200 ms or longer; on a shorter one it ends at the first look anyway.
constexpr uint32_t kEarlyWindowMs = 100;
constexpr uint32_t kEarlyWindowPackets = 256;
bool StepNotCarriedSoFar(const StatSample& prev, const StatSample& partial, uint32_t minRtt, int pathLoss);

// After the ramp, a window that runs a probe a tenth above the estimate
// (tuning's or balancing's step up) ends early once it has run
// kProbeEarlyMs, holds kEarlyWindowPackets packets and has lost more than
// Bwe::kFullPathLoss beyond the path's own loss (partial holding the window
// so far): behind a queue of 20 ms the probe's excess is dropped from the
// moment the queue is full, and the rest of a one-second window sent a tenth
// of the link into the drops. The step back is the one the whole window
// would have brought (the estimator's missed probe), a window sooner. Only
// the window of the probe ends early: lossy windows in general run their
// length (ended early, a receiver on real files halved its rate every
// 200 ms).
constexpr uint32_t kProbeEarlyMs = 300;
bool ProbeMissedSoFar(const Bwe& b, const StatSample& partial);

// A ramp window that is clean: the sender announced its rate, at least 95 %
// of it arrived, nothing was lost and the round trip is within
// kQueueRiseWellUnderMs (and a quarter) of the shortest one seen.
bool RampWindowClean(const StatSample& newest, uint32_t minRtt);

// The ramp's step after a window that ran at rate (B/s): four after a clean
// window as long as the step ends at most at kFourStepMaxRate (1 Gbit/s),
// two otherwise. From the default start (42 Mbit/s) a 10 Gbit/s path is
// reached two windows sooner, and a 100 Mbit/s one is met at the same
// 168 Mbit/s as with doubling; on a path below 1 Gbit/s that lies between
// two steps the one window above it can be up to four times the path. Above
// 1 Gbit/s the steps stay doubles: a receiver on real files drops much of a
// window sent at four times what it takes. On a path whose shortest round
// trip is above kFourStepMaxRttMs the steps stay doubles too: there a window
// lasts four round trips and its new rate reaches the sender half a round
// trip and up to an ack cycle later, so a step of four past a 100 Mbit/s
// link (63 to 252 Mbit/s from a first window that lost a packet) sent a
// fifth of a second at two and a half times the link into a 20 ms queue (3 %
// of a 150 MB transfer dropped); what the doubles cost is a window or two of
// the ramp.
constexpr int64_t kFourStepMaxRate = 125000000;
constexpr uint32_t kFourStepMaxRttMs = 20;
int64_t RampStep(const StatSample& newest, uint32_t minRtt, int64_t rate);

// After a step up: what arrived in the window, with its losses added back,
// is below 95 % of the rate the sender announced (a step of a tenth above a
// full path arrives as 91 %). The path did not carry the step; a queue in
// front of the bottleneck took it without loss.
bool StepNotCarried(const StatSample& newest);

// The rate for the window after the ramp found its ceiling. The excess of
// the ramp's last window waits in a queue on the path; at the best receive
// rate that queue would stay full for the rest of the transfer (a long round
// trip, repeats of blocks whose acks come late, drops at every burst). The
// queue shows as the round trip above the shortest one seen: that many
// milliseconds at max rxr are queued, so one window (about a second) runs
// that much below max rxr, at least at half of it. Without a longer round
// trip (a sender held by its own cap or its CPU, no queue) it is max rxr.
int64_t DrainAfterCeiling(int64_t maxRxr, const StatSample& newest, uint32_t minRtt);

// The receiver's windows while the ramp runs: on a path whose round trip is
// known a window ends after kRampWindowRtts round trips, at least
// kRampWindowMinMs, once it holds kRampWindowPackets packets (enough to show
// a loss); the rest of the time, and with the round trip unknown, a window
// lasts its whole length. The receive timer looks every 100 ms, so a window
// that started just after a look ends at the next one. Each window's rate is
// the new one from its first packet (a window restarts when the rate in the
// headers changes), and its queue shows in the one-way delay of its packets,
// so a few round trips suffice; from the default start (42 Mbit/s) a
// 10 Gbit/s path on loopback is reached after six windows of about 100 ms.
constexpr uint32_t kRampWindowRtts = 4;
// A put's receiver looks at its rate windows every kRecvTimerMs and at the
// rate that follows its storage (StorageAskRate) every kRecvStorageTickMs; a
// get's receiver looks at both after every read of its sockets.
constexpr int kRecvTimerMs = 100;
constexpr int kRecvStorageTickMs = 20;
constexpr uint32_t kRampWindowMinMs = 80;
constexpr uint32_t kRampWindowPackets = 256;
// The length in ms of a ramp window on a path with round trip rtt (ms); 0
// when the round trip is not known (the window runs its whole length).
uint32_t RampWindowLen(uint32_t rtt);
// On a path whose round trip is at most this, the ramp's new rate goes out
// with an ack at once rather than with the next one of the cycle (up to
// 200 ms later, two windows): the blocks in flight that such an ack shows
// missing are a few milliseconds' worth, and the sender's tail waits for
// their acks on a path this short.
constexpr uint32_t kRampAckAtOnceRttMs = kRampWindowMinMs / kRampWindowRtts;

// The round trip of a window as its packets saw it: the channel's last
// measured round trip, or, when more, the shortest one plus the rise of the
// one-way delay (arrival time less the sender's time in the header, which
// differ by the two clocks' constant offset) of the window's last packet
// over the lowest one seen. An ack's echo measures the round trip once per
// ack (every 200 ms), so a window shorter than that would see the queue it
// builds only in the next window; the one-way delay shows it in every
// packet. owdRise is 0 when no delay was seen.
uint32_t WindowRtt(uint32_t rtt, uint32_t minRtt, uint32_t owdRise);

// The one-way delay of a channel's data packets in ms (arrival time less the
// sender's time in the header): the lowest of the last 5 to 10 s, and the
// lowest of the last 20 to 40 ms, in two slots of kSlotMs. The recent lowest
// is a standing queue: a receiver that was not scheduled for a few
// milliseconds reads a burst late, which raises single delays but not the
// slot's lowest. The base is aged (two slots of kBaseSlotMs) because the two
// clocks drift apart: a receiver's clock 50 ppm fast adds 3 ms a minute to
// every delay, and a base that never rose would read that as a queue.
struct OneWayDelay {
  static constexpr uint32_t kSlotMs = 20;
  static constexpr uint32_t kBaseSlotMs = 5000;
  void Note(uint32_t now, uint32_t sendTime);
  // How far the recent lowest delay is above the base; 0 before any packet.
  uint32_t Rise() const;
  // The lowest delay of the current slot and of the one before (delays
  // compared as 32-bit differences).
  struct SlotMin {
    void Start(uint32_t now, uint32_t d);
    void Note(uint32_t now, uint32_t d, uint32_t slotMs);
    uint32_t Low() const;
    uint32_t start = 0;  // ms, start of the current slot
    uint32_t cur = 0;    // lowest delay of the current slot
    uint32_t prev = 0;   // lowest delay of the slot before
  };
  bool seen = false;
  SlotMin recent;      // slots of kSlotMs
  SlotMin baseSlots;   // slots of kBaseSlotMs
  uint32_t base = 0;   // lowest delay of the last 5-10 s
};

// Loss per mille of a window; 0 when nothing was counted.
int LossPermille(uint32_t lost, uint32_t packets);
// The sender's offered rate from the received rate and the loss; guards the
// division at 1000 per mille (everything lost) by returning the received
// rate times 1000 (the most the formula can express with one packet seen).
int64_t LossCorrectedRate(int64_t recvRate, int permille);

}  // namespace tarni::ubex
