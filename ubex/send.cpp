#define UBEX_UNIT "send"
// Send path: the paced sender loop, ack processing and the client's ack
// thread.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "ubex/tail_offers.h"
#include "ubex/udp_io.h"
#include "ubex/v2_impl.h"
#include "ubex/ulog.h"

namespace tarni::ubex {

namespace {

// Blocks handed to one send call: packets of one channel, back to back in a
// buffer with a stride of header + block size.
struct SendRunBuf {
  explicit SendRunBuf(int blockSize)
      : stride(kHeaderLen + blockSize),
        maxPackets(std::max(1, std::min(kMaxRunPackets, kMaxRunBytes / (kHeaderLen + blockSize)))),
        buf(size_t(stride) * size_t(maxPackets)) {}
  static constexpr int kMaxRunPackets = 64;
  static constexpr int kMaxRunBytes = 65000;  // one offloaded send stays below 64 KiB
  int stride;
  int maxPackets;
  std::vector<uint8_t> buf;
  uint32_t blocks[kMaxRunPackets];
  int lens[kMaxRunPackets];
  int count = 0;
};

// Reads and enciphers the payloads of the run's blocks in place; UBEX_ERR_STORAGE when
// a block cannot be read or enciphered.
int FillPayloads(Session* s, SendRunBuf& run) {
  for (int k = 0; k < run.count; ++k) {
    uint8_t* payload = run.buf.data() + size_t(k) * size_t(run.stride) + kHeaderLen;
    const int len = run.lens[k];
    if (IOBufferReadAt(s->ioBuffer, int64_t(run.blocks[k]) * s->blockSize, payload, len) != len) return UBEX_ERR_STORAGE;
    if (s->encryptType != 0) {
      if (!s->encCipher) s->encCipher = PayloadCipher::Create(s->encryptType, s->key, false);
      if (!s->encCipher || s->encCipher->Apply(payload, len, payload) != len) return UBEX_ERR_STORAGE;
    }
  }
  return 0;
}

// Sends the run's packets on channel ch: waits until the socket takes data
// (100 ms at most: nothing is sent in this pass otherwise), numbers the
// packets, sends them in as few calls as the sizes allow and counts them.
int SendRunPackets(Session* s, int ch, SendRunBuf& run) {
  if (ch < 0) {
    UBEX_LOG(1, "Can not get a channel \n");
    return UBEX_ERR_PEER_RESET;
  }
  Channel& c = s->channels[ch];
  const int fd = s->passive ? s->sock : s->interfaces[ch].sock;
  pollfd p{fd, POLLOUT, 0};
  const int pr = ::poll(&p, 1, 100);
  if (pr == 0) return 0;
  if (pr < 0) return errno == EINTR ? 0 : -1;
  const uint32_t now = s->Now();
  const uint16_t lastAckNo = s->lastAckNo.load(std::memory_order_relaxed);
  const uint32_t lastAckTime = s->lastAckTime.load(std::memory_order_relaxed);
  // The header names the rate the channel is paced at: its send rate, or
  // the session's cap when that is lower. A receiver that read the uncapped
  // rate there would take a capped sender for a path that does not carry
  // what was sent.
  const uint32_t rate =
      PacingRate(c.sendRate.load(std::memory_order_relaxed), s->maxRate.load(std::memory_order_relaxed));
  uint64_t bytes = 0;
  for (int k = 0; k < run.count; ++k) {
    const uint16_t chanSeq = c.chanSeq++;
    const uint16_t sessSeq = s->sessSeq.fetch_add(1, std::memory_order_relaxed);
    BuildDataHeader(run.buf.data() + size_t(k) * size_t(run.stride), ch, sessSeq, chanSeq, lastAckNo, now,
                    lastAckTime, s->sessId, run.blocks[k], static_cast<uint16_t>(run.lens[k]), rate,
                    s->encryptType != 0);
    bytes += uint64_t(run.lens[k]);
  }
  if (!s->passive) s->interfaces[ch].bytesSent += bytes;
  const sockaddr_in* to = s->passive ? &c.peer : nullptr;
  // Runs of full packets with at most one shorter packet at their end.
  int k = 0;
  while (k < run.count) {
    int n = 1;
    while (k + n < run.count && run.lens[k + n] == run.lens[k]) ++n;
    if (k + n < run.count && run.lens[k + n] < run.lens[k]) ++n;  // a shorter one may close it
    const int r = SendRun(fd, to, run.buf.data() + size_t(k) * size_t(run.stride), kHeaderLen + run.lens[k], n,
                          kHeaderLen + run.lens[k + n - 1], &s->sendOffload);
    if (r < 0 && errno != EAGAIN && errno != ENOBUFS && errno != ECONNREFUSED) {
      if (!s->passive) s->interfaces[ch].status.store(kChanBroken);
      UBEX_LOG(1, "Sess: 0x%x, Send pack error: %s\n", s->sessId, std::strerror(errno));
    }
    k += n;
  }
  c.packets.fetch_add(uint32_t(run.count), std::memory_order_relaxed);
  const uint32_t after = s->Now();
  if (after - c.secStart >= 1000) {
    c.bitrate.store(c.secBytes * 8, std::memory_order_relaxed);
    c.secBytes = 0;
    c.secStart = after;
  }
  c.secBytes += bytes;
  s->trafficBytes.fetch_add(int64_t(bytes), std::memory_order_relaxed);
  s->dataPacketsSent.fetch_add(uint64_t(run.count), std::memory_order_relaxed);
  return 0;
}

// Once every block has been offered, the bitmap offers the blocks it still
// lacks acks for over and over, and those are mostly blocks in flight or
// already received whose ack has not come yet (acks leave every 200-300 ms):
// at several Gbit/s that repeated a good part of a second's worth of data at
// the end of every transfer. The tail therefore goes in sweeps: a sweep runs
// until the bitmap's offers wrap around, and the next one starts only when an
// ack has arrived that was built after the sweep's last packet reached the
// receiver (on a long path: an ack period after it; should acks be lost,
// after half a second). An ack shows the sweep only once the receiver has
// read the sweep's last datagram (the highest channel sequence it reports
// has reached it): a receiver that was not scheduled for a while still holds
// the sweep unread in its socket, and its ack then shows those blocks
// missing although they arrived. Should that datagram be lost, an ack that
// comes an ack period later counts without it.
struct TailGate {
  uint32_t lastBlock = 0;
  bool tail = false;       // the file's last block has been offered
  bool sweeping = false;
  bool off = false;        // a long round trip: the tail is not gated
  int64_t prev = -1;       // previous block of the running sweep, -1 before its first
  uint32_t sweepEnd = 0;   // ms, when the last sweep (or the first pass) ended
  bool hasPending = false;  // first block of the next sweep, already taken
  uint32_t pending = 0;
  bool sentAny = false;     // lastChannel and lastSeq name the last datagram sent
  int lastChannel = 0;
  uint16_t lastSeq = 0;

  static constexpr uint32_t kMarginMs = 10;
  static constexpr uint32_t kMaxWaitMs = 250;
  static constexpr uint32_t kGateMaxRttMs = 40;
  static constexpr uint32_t kFallbackMs = 500;
  static constexpr uint32_t kAckPeriodMs = 250;

  void Sent(int channel, uint16_t seq) {
    sentAny = true;
    lastChannel = channel;
    lastSeq = seq;
  }
  // Whether the acks say the receiver has read the last datagram sent.
  bool LastRead(const Session* s) const {
    if (!sentAny) return true;
    const uint32_t v = s->channels[lastChannel].ackedSeq.load(std::memory_order_acquire);
    return (v & Channel::kAckedSeqSeen) != 0 && seqnoCompare(uint16_t(v), lastSeq) >= 0;
  }

  // True when no block may be taken now (between two sweeps). While the
  // round trip is longer than kGateMaxRttMs the gate stays open:
  // there a sweep per ack would repair each loss a round trip late, and the
  // blocks repeated while acks are on their way cost little at such rates.
  bool Closed(uint32_t now, uint32_t lastAck, uint32_t rtt, const Session* s) {
    off = rtt > kGateMaxRttMs;
    if (!tail || sweeping || off) return false;
    // On a long or queued path the wait is bounded by about one ack period:
    // a sweep per ack repeats some blocks still in flight, but repairs
    // losses without waiting a whole round trip per sweep.
    const uint32_t wait = std::min(rtt, kMaxWaitMs) + kMarginMs;
    const int32_t since = int32_t(lastAck - sweepEnd);
    const bool acked = since >= int32_t(wait) && (since >= int32_t(wait + kAckPeriodMs) || LastRead(s));
    if (acked || now - sweepEnd >= kFallbackMs) {
      sweeping = true;
      prev = -1;
      return false;
    }
    return true;
  }
  // Called with each block offered; false when the block opens the next
  // sweep (it is kept as pending and not sent now).
  bool Admit(uint32_t block, uint32_t now) {
    if (!tail) {
      if (block == lastBlock) {
        tail = true;
        sweepEnd = now;
      }
      return true;
    }
    if (!sweeping || off) return true;
    if (prev >= 0 && int64_t(block) <= prev) {
      sweeping = false;
      sweepEnd = now;
      pending = block;
      hasPending = true;
      return false;
    }
    prev = block;
    return true;
  }
  // True between two sweeps: the run being built stops.
  bool Holding() const { return tail && !sweeping && !off; }
  bool TakePending(uint32_t* block) {
    if (!hasPending) return false;
    hasPending = false;
    *block = pending;
    prev = pending;
    return true;
  }
};

uint32_t SessionRtt(Session* s) {
  int rtt = 0;
  const int n = std::min(s->chanCount.load(std::memory_order_relaxed), kMaxChannels);
  for (int i = 0; i < n; ++i) rtt = std::max({rtt, s->channels[i].rttS.load(std::memory_order_relaxed), s->channels[i].baseRtt});
  return uint32_t(rtt);
}

}  // namespace

int SendFileRoutine(Session* s) {
  const int bs = s->blockSize;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int count = std::min(s->chanCount.load(), kMaxChannels);
  for (int i = 0; i < count; ++i) s->channels[i].sendRate.store(SatU32(s->curRate.load()));
  if (s->fileSize <= 0) {
    s->error.store(UBEX_ERR_STORAGE);
    SessionEndWithEvent(s, EVT_INTERRUPT);
    UBEX_LOG(1, "File size less than 0, Filename: %s, size: %ld\n", s->fileName, long(s->fileSize));
    return UBEX_ERR_STORAGE;
  }
  // Read-ahead: three areas of 32 x ioBlocks blocks each by default.
  int64_t ioSize = int64_t(bs) * 96 * std::max(1, s->ioBlocks);
  if (ioSize > (int64_t(1) << 30)) ioSize = int64_t(1) << 30;
  s->ioBuffer = CreateIOBuffer(s->fileName, kIOModeRead, int(ioSize), &s->storage, s->fileSize);
  if (!s->ioBuffer) {
    s->error.store(UBEX_ERR_STORAGE);
    UBEX_LOG(3, "%s EVT_INTERRUPT , 0x%x, %d\n", s->fileName, s->sessId, int(s->finished.load()));
    SessionEndWithEvent(s, EVT_INTERRUPT);
    return UBEX_ERR_STORAGE;
  }
  try {
    s->tokenThread = std::thread(TokenBucketGenerator, s);
  } catch (...) {
    UBEX_LOG(1, "Create token bucket generator failed \n");
    return UBEX_ERR_RESOURCE;
  }
  s->tokenThreadOn = true;
  SendRunBuf run(bs);
  TailGate gate;
  gate.lastBlock = uint32_t((s->fileSize - 1) / bs);
  TailOffers offers;
  // Blocks sent in about a second at the fastest channel's rate.
  auto offersWindow = [&](uint32_t rtt) {
    uint64_t rate = 0;
    for (int i = 0; i < count; ++i) rate = std::max<uint64_t>(rate, s->channels[i].sendRate.load(std::memory_order_relaxed));
    return TailOffers::WindowBlocks(rate, rtt, uint32_t(bs));
  };
  // Blocks one run may pass over at the tail before it yields.
  constexpr int kMaxSkipsPerRun = 4096;
  // Packets sent per channel (the tail's offers are numbered with them) and
  // the acks' views of the channels, read once per run at the tail.
  uint32_t sentCount[kMaxChannels] = {};
  AckReadView views[kMaxChannels];
  // The tail's cost, for the log: from the last block's first offer on.
  uint32_t tailStart = 0;
  uint64_t tailPackets = 0, tailShown = 0;
  // The bitmap reads its clock for every block it hands out; it gets the
  // time of the run instead (one clock reading per run of up to 64 blocks;
  // its times are milliseconds, and only this loop asks it for blocks).
  s->runClock.store(s->Now(), std::memory_order_relaxed);
  if (s->bitmap) s->bitmap->clock = [s] { return s->runClock.load(std::memory_order_relaxed); };
  int result = 0;
  for (;;) {
    if (s->state.load() == kStEnding) break;
    if (s->finished.load()) break;
    if (s->Now() - s->lastAckTime.load() > 4999) {
      s->state.store(kStEnding);
      result = UBEX_ERR_TIMEOUT;
      UBEX_LOG(2, "Keep alive timeout, connection interrupt [%s]\n", s->fileName);
      break;
    }
    if (gate.Closed(s->Now(), s->lastAckTime.load(std::memory_order_relaxed), SessionRtt(s), s)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const int ch = WaitForToken(s);
    if (ch == -2) break;  // finished while waiting
    if (ch < 0 || s->state.load() == kStEnding) {
      result = UBEX_ERR_STOPPED;
      break;
    }
    // Further tokens that the channel holds now go into the same run, as
    // the next turns of this loop would spend them on the same channel.
    int tokens = 1;
    Channel& c = s->channels[ch];
    while (tokens < run.maxPackets && c.tokens.load(std::memory_order_relaxed) > 0) {
      c.tokens.fetch_sub(1, std::memory_order_relaxed);
      ++tokens;
    }
    run.count = 0;
    const uint32_t takeTime = s->Now();
    s->runClock.store(takeTime, std::memory_order_relaxed);
    const uint32_t rtt = SessionRtt(s);
    const uint32_t ackTime = s->lastBitmapAckTime.load(std::memory_order_acquire);
    if (gate.tail) {
      for (int i = 0; i < count; ++i)
        views[i] = AckReadView::Unpack(s->channels[i].ackReadView.load(std::memory_order_acquire));
      offers.Prune(takeTime, rtt);
    }
    int skipped = 0;
    for (int t = 0; t < tokens;) {
      uint32_t block;
      // Offers before the tail (the last block's first one among them)
      // always go out.
      bool beforeTail = false;
      if (!gate.TakePending(&block)) {
        if (gate.Holding()) break;  // the sweep ended within this run
        block = BitmapListNextBlock(s->bitmap);
        beforeTail = !gate.tail;
        if (!gate.Admit(block, takeTime)) break;
      }
      if (!offers.Started() && uint64_t(block) + offersWindow(rtt) >= gate.lastBlock) {
        offers.Start(block, gate.lastBlock, takeTime);
      }
      // At the tail a block still missing goes out again once an ack shows
      // it lost or its ack is overdue; the others are most likely on their
      // way.
      if (!beforeTail && gate.tail) {
        // An ack that shows the block lost sends it again at once; one that
        // shows it still on its way (on a queue longer than the round trip
        // measured) holds it past the time its ack was due.
        const TailOffers::Shown shown = offers.AckShows(block, views, sentCount, count);
        const bool due = shown == TailOffers::Shown::kLost ||
                         (shown == TailOffers::Shown::kUnknown && offers.Due(block, ackTime, takeTime, rtt)) ||
                         offers.Stale(block, takeTime, rtt);
        if (!due) {
          if (++skipped >= kMaxSkipsPerRun) break;
          continue;
        }
        ++tailPackets;
        if (shown == TailOffers::Shown::kLost) ++tailShown;
      }
      if (beforeTail && gate.tail) {
        tailStart = takeTime;
        UBEX_LOG(3, "%s: the last block's first offer, %lld bytes sent\n", s->fileName,
                 (long long)s->trafficBytes.load(std::memory_order_relaxed));
      }
      offers.Offered(block, takeTime);
      ++t;
      int len = bs;
      if ((int64_t(block) + 1) * bs >= s->fileSize) {
        const int64_t l = s->fileSize - int64_t(block) * bs;
        if (l <= 0) continue;  // the token is spent
        len = int(l);
      }
      run.blocks[run.count] = block;
      run.lens[run.count++] = len;
    }
    if (run.count == 0) {
      // Every block still missing waits for its ack: look again shortly.
      if (skipped > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    int rc = FillPayloads(s, run);
    if (rc == 0) {
      const uint16_t seq0 = c.chanSeq;
      rc = SendRunPackets(s, ch, run);
      gate.Sent(ch, uint16_t(c.chanSeq - 1));
      if (uint16_t(c.chanSeq - seq0) == uint16_t(run.count)) {
        for (int k = 0; k < run.count; ++k) offers.Numbered(run.blocks[k], ch, uint16_t(seq0 + k), sentCount[ch] + k);
        sentCount[ch] += uint32_t(run.count);
      }
      if (rc != 0) {
        UBEX_LOG(1, "Sess: 0x%x, Send data err: %d \n", s->sessId, rc);
        if (!s->passive && ch >= 0) s->interfaces[ch].status.store(kChanBroken);
      }
    }
    if (rc != 0) {
      result = UBEX_ERR_PEER_RESET;
      UBEX_LOG(1, "Send block err : %s\n", std::strerror(errno));
      break;
    }
  }
  if (gate.tail)
    UBEX_LOG(3, "%s: tail %u ms, %llu packets repeated in it (%llu shown lost by an ack), %lld bytes sent\n",
             s->fileName, s->Now() - tailStart, (unsigned long long)tailPackets, (unsigned long long)tailShown,
             (long long)s->trafficBytes.load(std::memory_order_relaxed));
  if (s->finished.load()) result = 0;
  else if (result == 0) result = UBEX_ERR_STOPPED;
  if (result == UBEX_ERR_STOPPED && s->error.load() != 0) result = s->error.load();
  s->error.store(result);
  if (result == 0) {
    SessionEndWithEvent(s, EVT_COMPLETE);
    UBEX_LOG(3, "%s EVT_COMPLETE , 0x%x, %d\n", s->fileName, s->sessId, 1);
  } else {
    SessionEndWithEvent(s, EVT_INTERRUPT);
    UBEX_LOG(3, "%s EVT_INTERRUPT , 0x%x, %d\n", s->fileName, s->sessId, int(s->finished.load()));
  }
  s->state.store(kStEnding);
  return result;
}

int ProcessUbexAck(Session* s, const uint8_t* d, int len) {
  static thread_local ParsedAck a;
  if (ParseAck(d, len, &a) != 0) return UBEX_ERR_INVALID;
  UBEX_LOG(4, "Proc Ack no: %d ,len : %d\n", a.ackNo, len);
  if (seqnoCompare(a.ackNo, s->lastAckNo.load()) < 0 && s->lastAckTime.load() != 0) return UBEX_ERR_OLD_ACK;
  const uint32_t now = s->Now();
  s->lastAckTime.store(now == 0 ? 1 : now);
  UBEX_LOG(4, "Ack recv time %u \n", now);
  if (a.reset) {
    UBEX_LOG(3, " [0x%p]===CONNECTION RST \n", static_cast<void*>(s));
    return UBEX_ERR_PEER_RESET;
  }
  const int inUse = s->passive ? s->chanCount.load() : s->ifCount;
  for (int i = 0; i < a.reportCount; ++i) {
    const ChannelReport& r = a.reports[i];
    if (r.channel >= inUse || r.channel >= kMaxChannels) continue;  // not a channel in use
    Channel& c = s->channels[r.channel];
    c.ackedSeq.store(Channel::kAckedSeqSeen | r.highSeq, std::memory_order_release);
    if (r.rate != 0 && r.rate != c.sendRate.load()) {
      c.tokens.store(0);
      c.sendRate.store(r.rate);
    }
    const int rtt = static_cast<int16_t>(r.rtt);
    if (rtt > 0) {
      c.rttS.store(rtt);
      if (c.baseRtt > 0 && rtt > 2000 && rtt > 4 * c.baseRtt)
        c.sendRate.store(uint32_t(uint64_t(c.sendRate.load()) * 9 / 10));
      if (s->bitmap) BitmapUpdateRTMO(s->bitmap, rtt);
    }
    c.jitterS.store(static_cast<int16_t>(r.jitter));
    c.packets.store(r.packets);
    c.lost.store(r.lost);
    c.bitrate.store(r.bitrate);
    const int loss = LossPermille(r.lost, r.packets);
    // The interface's estimated bandwidth, derived from the report for the
    // log line only.
    uint32_t est = r.bitrate / 8;
    if (loss >= 1 && loss <= 5) est = SatU32(int64_t(est) * 3 / 2);
    else if (loss == 0) est = SatU32(int64_t(est) * 2);
    if (c.rttS.load() > 500 || c.jitterS.load() > 1000) est /= 2;
    s->interfaces[r.channel].estBw = est;
    if (uint64_t(r.packets) + r.lost > 0)
      UBEX_LOG(4, "[%d] %d, %d,  br %d, est bw %d, loss rate %d%%\n", r.channel, c.rttS.load(), c.jitterS.load(),
               int(r.bitrate), int(SatU32(int64_t(est) * 8)), loss / 10);
    else
      UBEX_LOG(4, "[%d] %d, %d,  br %d, est bw %d, loss rate 0\n", r.channel, c.rttS.load(), c.jitterS.load(),
               int(r.bitrate), int(SatU32(int64_t(est) * 8)));
  }
  if (a.hasBitmap && s->bitmap) {
    BitmapListUpdateFirstIndex(s->bitmap, a.firstMissing);
    if (a.bitsLen > 0) BitmapListUpdateInfo(s->bitmap, a.bits, a.bitsLen, a.bitOffset);
    // After the bitmap: the sender loop that reads a view finds the bitmap
    // at least as new.
    const uint32_t partEnd = a.bitsLen > 0 ? a.bitOffset + 8 * uint32_t(a.bitsLen) : a.firstMissing;
    const uint32_t partStart = a.bitsLen > 0 ? a.bitOffset : a.firstMissing;
    for (int i = 0; i < a.reportCount; ++i) {
      const ChannelReport& r = a.reports[i];
      if (r.channel >= inUse || r.channel >= kMaxChannels) continue;
      std::atomic<uint64_t>& v = s->channels[r.channel].ackReadView;
      const AckReadView old = AckReadView::Unpack(v.load(std::memory_order_relaxed));
      v.store(AckReadView::AfterPart(old, a.ackNo, r.highSeq, a.firstMissing, partStart, partEnd).Pack(),
              std::memory_order_release);
    }
    s->lastBitmapAckTime.store(now == 0 ? 1 : now, std::memory_order_release);
    UBEX_LOG(4, "Proc ack : bitmap off: %d  length: %d\n", int(a.bitOffset), a.bitsLen);
    if (a.endFlag) {
      s->finished.store(true);
      s->state.store(kStEnding);
      UBEX_LOG(3, "%s finished \n", s->fileName);
    }
  }
  s->lastAckNo.store(a.ackNo);
  return 0;
}

void UbexAckRoutine(Session* s) {
  alignas(8) uint8_t buf[kMaxAckDatagram];
  pollfd fds[kMaxInterfaces];
  int idx[kMaxInterfaces];
  while (s->state.load() != kStEnding) {
    int nf = 0;
    for (int i = 0; i < s->ifCount; ++i)
      if (s->interfaces[i].status.load() == 4) {
        fds[nf] = {s->interfaces[i].sock, POLLIN, 0};
        idx[nf++] = i;
      }
    int r = ::poll(fds, nfds_t(nf), 100);
    if (r < 0) {
      if (errno != EINTR) UBEX_LOG(1, "Ack  select error: %s\n", std::strerror(errno));
      continue;
    }
    for (int k = 0; r > 0 && k < nf; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLERR))) continue;
      for (int burst = 0; burst < 64; ++burst) {
        ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          UBEX_LOG(1, "Session 0x%x Recv ack error: %s\n", s->sessId, std::strerror(errno));
          if (errno != ECONNREFUSED) s->interfaces[idx[k]].status.store(kChanBroken);
          break;
        }
        if (n < kRstAckLen) continue;  // shorter than any ack
        if (IsVersion2(buf, size_t(n)) && PacketKind(buf) == kPktHandshake) continue;
        if (HeaderSessId(buf) != s->sessId) continue;
        const int rc = ProcessUbexAck(s, buf, int(n));
        Interface& itf = s->interfaces[idx[k]];
        if (itf.estBw == 0) itf.estBw = 10528;
        if (rc != UBEX_ERR_INVALID) itf.lastAckTime.store(s->Now());
        if (rc == UBEX_ERR_PEER_RESET) {
          s->state.store(kStEnding);
          UBEX_LOG(1, "[%s][0x%x] close...\n", s->fileName, s->sessId);
          break;
        }
      }
    }
  }
}

int UbexSendFile(Session* s) {
  try {
    s->ackThread = std::thread(UbexAckRoutine, s);
  } catch (...) {
    UBEX_LOG(1, "Create ubex_ackRoutine failed, ret = %d \n", -1);
    return UBEX_ERR_RESOURCE;
  }
  s->ackThreadOn = true;
  return SendFileRoutine(s);
}

}  // namespace tarni::ubex
