#define UBEX_UNIT "recv"
// Receive path: accounting of data packets, block writes through the I/O
// buffer, per-channel measurement windows, acks and the end of a transfer.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ubex/udp_io.h"
#include "ubex/v2_impl.h"
#include "ubex/ulog.h"

namespace tarni::ubex {

namespace {

constexpr int kMaxAckPackets = 128;
constexpr uint32_t kDrainRate = 64 * 1024;  // B/s asked for while the file is stored

// Expected payload length of a block; -1 when the block is outside the file.
int ExpectedLen(const Session* s, uint32_t block) {
  const int64_t off = int64_t(block) * s->blockSize;
  if (off >= s->fileSize) return -1;
  return static_cast<int>(std::min<int64_t>(s->blockSize, s->fileSize - off));
}

// Stores the blocks of a batch that the bitmap lacks, in order, and marks
// them held once stored; ok[k] says which packets passed the statistics.
void WritePacketsToFile(Session* s, const DataPacket* pk, int n, const uint8_t* ok) {
  // Until an upload's file is open, blocks are neither written nor held:
  // the sender repeats them.
  IOBuffer* io = s->ioBuffer.load(std::memory_order_acquire);
  uint32_t blocks[kProcessBatch] = {};  // cleared: only the first m are read, which gcc cannot see
  uint8_t missing[kProcessBatch];
  int64_t traffic = 0;
  int m = 0;
  for (int k = 0; k < n; ++k)
    if (ok[k]) blocks[m++] = pk[k].h.blockNo;
  if (!s->bitmap || !io || BitmapListCheckBits(s->bitmap, blocks, m, missing) == 0) {
    for (int k = 0; k < n; ++k)
      if (ok[k]) traffic += pk[k].len;
    s->trafficBytes.fetch_add(traffic, std::memory_order_relaxed);
    return;
  }
  // The pieces to store: the payloads as they lie in the receive buffers,
  // or deciphered into a buffer of the batch's own.
  static thread_local std::vector<uint8_t> plain;
  IOPiece pieces[kProcessBatch];
  int np = 0;
  int64_t stored = 0;
  m = 0;
  for (int k = 0; k < n; ++k) {
    if (!ok[k]) continue;
    traffic += pk[k].len;
    if (!missing[m++]) continue;
    pieces[np++] = {int64_t(pk[k].h.blockNo) * s->blockSize, pk[k].payload, pk[k].len};
  }
  if (s->storage.WriteAt) {
    if (s->encryptType != 0) {
      if (!s->decCipher) s->decCipher = PayloadCipher::Create(s->encryptType, s->key, true);
      if (plain.size() < size_t(np) * kMaxBlockSize) plain.resize(size_t(np) * kMaxBlockSize);
      for (int k = 0; k < np; ++k) {
        uint8_t* out = plain.data() + size_t(k) * kMaxBlockSize;
        if (!s->decCipher || s->decCipher->Apply(pieces[k].data, pieces[k].len, out) != pieces[k].len) {
          s->error.store(UBEX_ERR_RESOURCE);
          s->state.store(kStEnding);
          np = k;  // what came before is stored
          break;
        }
        pieces[k].data = out;
      }
    }
    int rc = 0;
    const int done = IOBufferWriteBatch(io, pieces, np, &rc);
    if (done < np) {
      UBEX_LOG(1, "sess[0x%X] filename: %s, IOBufferWriteAt error: %d, errno: %d\n", s->sessId,
               s->fileName, rc, errno);
      s->state.store(kStEnding);
      s->error.store(rc == UBEX_ERR_IOBUF_WRITE ? UBEX_ERR_STORAGE : UBEX_ERR_RESOURCE);
    }
    // The stored blocks are held; the missing list is cut to them.
    int left = done;
    for (int k = 0; k < m; ++k)
      if (missing[k] && left-- <= 0) missing[k] = 0;
    (void)BitmapListSetBits(s->bitmap, blocks, m, missing);
    np = done;
  }
  for (int k = 0; k < np; ++k) stored += pieces[k].len;
  s->payloadBytes.fetch_add(stored, std::memory_order_relaxed);
  s->trafficBytes.fetch_add(traffic, std::memory_order_relaxed);
}

// Builds the packets of one ack cycle into out (maxCount packet buffers of
// kPktBufSize bytes); returns their count, each packet's length in lens.
int GenerateUbexAck(Session* s, bool endFlag, uint8_t* out, int* lens, int maxCount) {
  // The channels' numbers first, then the bitmap: every block up to a
  // reported number is then in the bitmap read after it (ackedHigh moves
  // only once a batch's blocks are stored).
  ChannelReport reports[kMaxChannels];
  int nrep = 0;
  const int inUse = s->chanCount.load();
  {
    std::lock_guard<std::mutex> g(s->recvLock);
    for (int i = 0; i < inUse; ++i) {
      Channel& c = s->channels[i];
      if (c.status.load() != kChanActive) continue;
      ChannelReport& r = reports[nrep++];
      r.channel = i;
      r.rtt = static_cast<uint16_t>(c.rtt);
      r.jitter = static_cast<uint16_t>(c.jitter);
      r.highSeq = c.ackedHigh;
      r.packets = c.lastWinPackets;
      r.lost = c.lastWinLoss;
      r.bitrate = SatU32(int64_t(std::min<uint64_t>(c.smoothRate, 0xFFFFFFFFu)));
      // While the last blocks are being stored the sender only needs to
      // keep the connection alive.
      uint32_t rate = s->draining ? kDrainRate : c.askRate;
      // A client that receives asks for its own starting rate until its
      // estimator has measured a window (the sender starts from its own).
      if (!s->draining && rate == 0 && !s->passive && c.bwe.sampleCount() == 0)
        rate = SatU32(s->curRate.load());
      const int64_t mx = s->maxRate.load();
      if (mx > 0 && (rate == 0 || int64_t(rate) > mx)) rate = SatU32(mx);
      r.rate = rate;
    }
  }
  uint8_t* bits = nullptr;
  uint32_t bitOffset = 0;
  int nbits = 0;
  uint32_t firstMissing = s->bitmap ? BitmapListGetFirstBitIndex(s->bitmap) : 0;
  if (!endFlag && s->bitmap) nbits = BitmapListGetValidBitmap(s->bitmap, &bits, &bitOffset);
  const int split = s->ackSplit > 0 ? s->ackSplit : 800;
  int count = (nbits <= 0 || endFlag) ? 1 : (nbits - 1) / split + 1;
  if (count > maxCount) count = maxCount;
  const uint32_t now = s->Now();
  const uint16_t no = s->ackSeq.load();
  for (int k = 0; k < count; ++k) {
    const int from = k * split;
    const int n = nbits > 0 && !endFlag ? std::min(split, nbits - from) : 0;
    lens[k] = BuildAck(out + size_t(k) * kPktBufSize, kPktBufSize, no, now, s->sessId,
                       s->encryptType != 0, reports, nrep, endFlag, firstMissing,
                       bitOffset + uint32_t(8 * split) * uint32_t(k), n > 0 ? bits + from : nullptr, n);
  }
  delete[] bits;
  return count;
}

void SendAckPackets(Session* s, int count, const int* lens) {
  if (!s->passive) {
    for (int i = 0; i < s->ifCount; ++i) {
      Interface& itf = s->interfaces[i];
      if (itf.status.load() != 4) continue;
      for (int k = 0; k < count; ++k) {
        if (lens[k] <= 0) continue;
        if (::send(itf.sock, &s->ackBufs[size_t(k) * kPktBufSize], size_t(lens[k]), 0) < 0 &&
            errno != EAGAIN && errno != EINTR) {
          itf.status.store(kChanBroken);
          s->error.store(UBEX_ERR_PEER_RESET);
          UBEX_LOG(1, "Send ack error , broken pipe\n");
          break;
        }
      }
    }
    return;
  }
  if (!s->sockRef) return;
  const int inUse = s->chanCount.load();
  for (int i = 0; i < inUse; ++i) {
    Channel& c = s->channels[i];
    if (c.status.load() != kChanActive) continue;
    std::lock_guard<std::mutex> g(s->sockRef->sendLock);
    for (int k = 0; k < count; ++k) {
      if (lens[k] <= 0) continue;
      if (::sendto(s->sock, &s->ackBufs[size_t(k) * kPktBufSize], size_t(lens[k]), 0,
                   reinterpret_cast<const sockaddr*>(&c.peer), sizeof c.peer) < 0 &&
          errno != EAGAIN && errno != EINTR) {
        c.status.store(kChanBroken);
        s->error.store(UBEX_ERR_PEER_RESET);
        UBEX_LOG(1, "Send Ack error: %s\n", std::strerror(errno));
        break;
      }
    }
  }
}

// Sends a reset ack to every peer of the session: its data was not stored.
void SendResetToPeers(Session* s) {
  uint8_t pkt[kRstAckLen];
  if (!s->passive) {
    GenerateRstAck(s, pkt);
    s->ackSeq.fetch_add(1);
    for (int i = 0; i < s->ifCount; ++i)
      if (s->interfaces[i].status.load() == 4) (void)::send(s->interfaces[i].sock, pkt, sizeof pkt, 0);
    return;
  }
  if (!s->sockRef) return;
  const int inUse = s->chanCount.load();
  for (int i = 0; i < inUse; ++i) {
    if (s->channels[i].status.load() != kChanActive) continue;
    GenerateRstAck(s, pkt);
    s->ackSeq.fetch_add(1);
    std::lock_guard<std::mutex> g(s->sockRef->sendLock);
    (void)::sendto(s->sock, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&s->channels[i].peer),
                   sizeof(sockaddr_in));
  }
}

// Takes back the blocks the storage did not keep: the bitmap (and so the
// statistics and the resume file) then counts only stored data.
void ForgetUnwritten(Session* s, IOBuffer* io) {
  if (!s->bitmap || s->blockSize < 1) return;
  IOBufferUnwritten(io, [&](int64_t off, int64_t len) {
    const uint64_t first = uint64_t(off) / uint64_t(s->blockSize);
    const uint64_t end = len >= INT64_MAX - off ? UINT64_MAX : uint64_t(off + len - 1) / uint64_t(s->blockSize);
    BitmapListClearBlocks(s->bitmap, first, end);
  });
}

// The end of an ack cycle of a receiver that holds every block: the end
// flag may go out only once the data is written and the file closed. The
// staged data goes to the writer, and the file is closed once nothing is
// pending (the timer keeps acking meanwhile, asking for a trickle). 1 when
// stored, 0 while draining, -1 when storing failed.
int StoreReceivedFile(Session* s) {
  IOBuffer* io = s->ioBuffer.load(std::memory_order_acquire);
  // A resume file may already hold every block while the upload's file is
  // still being opened: wait for it.
  if (!io) return s->storageState.load() == 0 ? 0 : -1;
  if (!s->draining) {
    s->draining = true;
    IOBufferFlush(io);
    UBEX_LOG(3, "%s every block received, storing\n", s->fileName);
  }
  if (IOBufferPendingBytes(io) > 0) return 0;
  if (IOBufferFinish(io) != 0) {
    ForgetUnwritten(s, io);
    return -1;
  }
  s->draining = false;
  return 1;
}

// Ends a receiving session. The file is complete only when every block is
// held and stored, the file closed; otherwise the blocks the storage did
// not keep are taken back, the resume file records what is stored, and a
// peer that may think it finished gets reset acks.
int FinishReceive(Session* s) {
  if (s->storageThread.joinable()) s->storageThread.join();
  IOBuffer* io = s->ioBuffer.load(std::memory_order_acquire);
  int ioErr = 0;
  if (io) {
    ioErr = IOBufferFinish(io);
    if (ioErr != 0) ForgetUnwritten(s, io);
  } else if (s->storage.WriteAt && s->method == 1 && s->passive) {
    ioErr = UBEX_ERR_STORAGE;  // the upload's file never opened
  }
  const bool complete = s->bitmap && BitmapListCheckCompleted(s->bitmap) && ioErr == 0;
  if (complete) {
    s->finished.store(true);
    DeleteRBMFile(&s->storage, s->fileName);
    SessionEndWithEvent(s, EVT_COMPLETE);
    return 0;
  }
  s->finished.store(false);
  if (ioErr != 0 || s->storeFailed.load()) {
    s->storeFailed.store(true);
    s->error.store(UBEX_ERR_STORAGE);
  }
  if (s->error.load() == 0) s->error.store(UBEX_ERR_STOPPED);
  // The resume file holds only stored blocks; none is written when the
  // file could not be made at all.
  const bool fileMade = io || !s->storage.WriteAt;
  if (s->bitmap && fileMade) SaveRBMFile(s->bitmap, &s->storage, s->fileName);
  if (s->storeFailed.load()) {
    // One last ack tells the sender what is stored, then the reset.
    if (s->bitmap) {
      int lens[kMaxAckPackets];
      if (s->ackBufs.size() < size_t(kMaxAckPackets) * kPktBufSize)
        s->ackBufs.assign(size_t(kMaxAckPackets) * kPktBufSize, 0);
      const int n = GenerateUbexAck(s, false, s->ackBufs.data(), lens, kMaxAckPackets);
      SendAckPackets(s, n, lens);
    }
    SendResetToPeers(s);
  }
  SessionEndWithEvent(s, EVT_INTERRUPT);
  return s->error.load();
}

}  // namespace

int SendAckCycleImmediate(Session* s, const sockaddr_in& to, bool endFlag) {
  // Runs on the listener thread beside the receive timer: a buffer of its own.
  alignas(8) uint8_t p[kPktBufSize];
  int lens[1];
  int n = GenerateUbexAck(s, endFlag, p, lens, 1);
  if (n < 1 || lens[0] <= 0) return -1;
  if (s->passive) {
    (void)::sendto(s->sock, p, size_t(lens[0]), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::lock_guard<std::mutex> g(s->ackRingLock);
    AppendAckRec(&s->ackRing, s->ackSeq.load(), s->Now());
    s->ackSeq.fetch_add(1);
  } else {
    for (int i = 0; i < s->ifCount; ++i)
      if (s->interfaces[i].status.load() == 4) (void)::send(s->interfaces[i].sock, p, size_t(lens[0]), 0);
  }
  return 0;
}

void UbexProcessPacket(Session* s, const PacketHeader& h, const uint8_t* payload, int len,
                       uint32_t now) {
  const DataPacket p{h, payload, len};
  UbexProcessPackets(s, &p, 1, now);
}

void UbexProcessPackets(Session* s, const DataPacket* pk, int n, uint32_t now) {
  if (n > kProcessBatch) n = kProcessBatch;
  uint8_t ok[kProcessBatch];
  int good = 0;
  // Only a payload of exactly the block's length is data of this file.
  for (int k = 0; k < n; ++k) {
    const int want = ExpectedLen(s, pk[k].h.blockNo);
    ok[k] = want >= 0 && pk[k].len == want;
    good += ok[k];
  }
  if (good == 0) return;
  {
    std::lock_guard<std::mutex> g(s->recvLock);
    bool anyEcho = false;
    for (int k = 0; k < n; ++k) {
      if (!ok[k]) continue;
      const PacketHeader& h = pk[k].h;
      const int len = pk[k].len;
      const int hi = h.HighChannel();
      const int lo = h.LowChannel();
      Channel& L = s->channels[lo];
      Channel& H = s->channels[hi];
      NoteDeclaredRate(L, h.chanRate, now);
      L.winPackets++;
      L.winBytes += uint64_t(len);
      int64_t dv = 0;
      if (H.arrivalSeen)
        dv = (int64_t(H.lastSendTime) - int64_t(h.sendTime)) + (int64_t(now) - int64_t(H.lastArrival));
      if (h.b1 & 0x80) anyEcho = true;
      H.lastArrival = now;
      H.arrivalSeen = true;
      H.lastSendTime = h.sendTime;
      L.owd.Note(now, h.sendTime);
      L.winJitterSum += uint64_t(dv < 0 ? -dv : dv);
      // The channel's number: the run it skipped is lost.
      const uint32_t adv = SeqAdvance(H.highSeq, H.highSeen ? H.highSendTime : h.sendTime, h.chanSeq, h.sendTime);
      if (adv > 1) {
        H.winLoss += adv - 1;
        s->lostPackets.fetch_add(int(adv - 1), std::memory_order_relaxed);
      } else if (adv == 0 && H.highSeen && SeqLate(H.highSeq, h.chanSeq)) {
        // A packet of the run counted lost when a later one came first: the
        // path reordered it (a link emulator's queue put the last of a
        // burst first, and a quarter of every window read as lost, so the
        // estimator took a path at its rate for one dropping at a full
        // queue). What arrives is no loss.
        // Only a loss the window still holds is taken back (one counted in
        // a window already evaluated stays), and the session's count with it.
        if (H.winLoss > 0) {
          --H.winLoss;
          if (s->lostPackets.load(std::memory_order_relaxed) > 0) s->lostPackets.fetch_sub(1, std::memory_order_relaxed);
        }
      }
      if (adv > 0 || !H.highSeen) {
        if (adv > 0) H.highSeq = h.chanSeq;
        H.highSendTime = h.sendTime;
        H.highSeen = true;
      }
      // The session's number, unwrapped: how many packets the sender sent.
      const int64_t high = s->peerSeqHigh.load(std::memory_order_relaxed);
      if (high < 0) {
        s->peerSeqHigh.store(h.sessSeq, std::memory_order_relaxed);
        s->peerSeqTime = h.sendTime;
      } else if (const uint32_t step = SeqAdvance(uint16_t(high), s->peerSeqTime, h.sessSeq, h.sendTime)) {
        s->peerSeqHigh.store(high + step, std::memory_order_relaxed);
        s->peerSeqTime = h.sendTime;
      }
    }
    s->lastRecvTime.store(now);
    if (anyEcho) {
      // Latest first: a channel takes the round trip of its last echo the
      // ring still knows, as one packet after another would leave it (the
      // whole batch arrived at now).
      bool done[kMaxChannels] = {};
      std::lock_guard<std::mutex> rg(s->ackRingLock);
      for (int k = n - 1; k >= 0; --k) {
        const PacketHeader& h = pk[k].h;
        if (!ok[k] || !(h.b1 & 0x80) || done[h.HighChannel()]) continue;
        uint32_t t;
        if (GetAckSendTime(&s->ackRing, h.ackEcho, &t) == 0) {
          s->channels[h.HighChannel()].rtt = now - t;
          done[h.HighChannel()] = true;
        }
      }
    }
  }
  WritePacketsToFile(s, pk, n, ok);
  // The batch is stored: acks may now report its channels' numbers.
  std::lock_guard<std::mutex> g(s->recvLock);
  for (int k = 0; k < n; ++k) {
    if (!ok[k]) continue;
    Channel& H = s->channels[pk[k].h.HighChannel()];
    H.ackedHigh = H.highSeq;
  }
}

bool SeqLate(uint16_t high, uint16_t seq) {
  const uint16_t back = uint16_t(high - seq);
  return back != 0 && back <= kSeqLateWindow;
}

// The sender numbers its packets in the order it sends them and stamps
// each with its millisecond clock. A packet stamped later than the highest
// is ahead by its distance on the 16-bit circle, however long the run lost
// before it, unless it lies less than kLateWindow behind with a stamp at
// most kLateMs later (a late packet of a sender whose threads read the
// clock and take numbers in turn; a lost run of 61,440 packets or more
// takes longer than kLateMs to send below 12 Gbit/s a channel, so with a
// stamp later than that the distance is the run); one
// stamped earlier is late; one of the same millisecond is ahead when it is
// less than half the circle forward (no sender puts 32,768 packets on the
// wire within a millisecond). The number repeats every 65,536 packets: a
// run of n and one of n + 65,536 lost packets leave the same number and the
// stamp bounds the run only by the sender's rate, which it may fall short
// of, so a run of 65,536 or more counts as its remainder (at least 1 for a
// later stamp on the same number: a duplicate carries the same stamp).
uint32_t SeqAdvance(uint16_t high, uint32_t highTime, uint16_t seq, uint32_t sendTime) {
  constexpr uint32_t kLateWindow = kSeqLateWindow;
  // Long enough for a sender thread held between its number and its stamp
  // on a loaded host; a lost run of 61,440 packets of 992 bytes in 40 ms
  // would be 12 Gbit/s on one channel, and such a run is only counted up
  // to 40 ms later, not missed.
  constexpr int32_t kLateMs = 40;
  const uint32_t fwd = uint16_t(seq - high);
  const int32_t dt = int32_t(sendTime - highTime);
  if (dt < 0) return 0;
  if (dt == 0) return fwd != 0 && fwd < 0x8000 ? fwd : 0;
  if (fwd == 0) return 0x10000;
  return fwd > 0x10000 - kLateWindow && dt <= kLateMs ? 0 : fwd;
}

// The storage's speed and the backlog are atomics, read at every look of the
// timer (a get's receiver looks after every read of its sockets); only a
// backlog at half its limit takes the buffer's lock, for the write speed.
DiskBacklog ReadDiskBacklog(IOBuffer* io) {
  DiskBacklog d;
  if (!io) return d;
  const IOStorageView v = IOBufferStorage(io);
  d.storeRate = v.storeRate;
  d.queued = v.queued;
  d.limit = v.limit;
  d.trend = v.trend;
  d.full = v.limit > 0 && v.queued >= v.limit / 2;
  if (d.full) d.writeSpeed = IOBufferGetWriteSpeed(io);
  return d;
}

bool NoteDeclaredRate(Channel& c, uint32_t rate, uint32_t now) {
  if (rate == c.declaredRate) return false;
  c.declaredRate = rate;
  if (c.winOpen && c.storageAskHigh != 0 && rate >= c.storageAskLow && rate <= c.storageAskHigh) {
    // Above an eighth of its backlog the storage moves the rate at every
    // look; restarting the window each time would leave it never ending.
    c.winStorageMoved = true;
    return false;
  }
  // The window restarts whole: the losses and the jitter counted since the
  // last evaluation belong to the packets of the old rate dropped here, not
  // to the new window (whose first look may end it on its loss alone).
  c.winStart = now;
  c.winOpen = true;
  c.winPackets = 0;
  c.winBytes = 0;
  c.winLoss = 0;
  c.winJitterSum = 0;
  c.winStorageMoved = false;
  return true;
}

namespace {

// The sample of a channel's window as it stands at now; *bits gets its
// receive rate in bits per second.
StatSample WindowSample(const Channel& c, uint32_t now, uint64_t* bits = nullptr) {
  const uint32_t el = now - c.winStart;
  // Rates stay in 64 bits here: a 32-bit bit rate saturates at 4.29 Gbit/s.
  const uint64_t winRate = el ? c.winBytes * 8000 / el : 0;
  if (bits) *bits = winRate;
  const int permille = LossPermille(c.winLoss, c.winPackets);
  StatSample smp;
  smp.time = now;
  smp.recvRate = int64_t(winRate / 8);
  smp.sendRate = LossCorrectedRate(smp.recvRate, permille);
  smp.loss = permille;
  // A window the storage moved the rate in ran at no one announced rate.
  smp.senderRate = c.winStorageMoved ? 0 : c.declaredRate;
  smp.rtt = WindowRtt(c.rtt, c.bwe.minRtt(), c.owd.Rise());
  return smp;
}

// The round trip the ramp's windows are measured in: the shortest known.
uint32_t RampRtt(const Channel& c) { return c.bwe.minRtt() != 0 ? std::min(c.bwe.minRtt(), c.rtt) : c.rtt; }

// After the ramp, the window of a probe up that the path drops ends early
// (ProbeMissedSoFar).
bool ProbeNotCarried(const Channel& c, uint32_t now) {
  if (c.bwe.state() == kBweConverging || c.bwe.sampleCount() == 0) return false;
  if (now - c.winStart < kProbeEarlyMs || c.winPackets < kEarlyWindowPackets) return false;
  return ProbeMissedSoFar(c.bwe, WindowSample(c, now));
}

// A window of the ramp whose step the path already fails to carry ends
// early (StepNotCarriedSoFar).
bool RiseNotCarried(const Channel& c, uint32_t now) {
  if (c.bwe.state() != kBweConverging || c.bwe.sampleCount() == 0) return false;
  if (now - c.winStart < kEarlyWindowMs || c.winPackets < kEarlyWindowPackets) return false;
  const StatSample& prev = c.bwe.sample(c.bwe.sampleCount() - 1);
  return StepNotCarriedSoFar(prev, WindowSample(c, now), c.bwe.minRtt(), c.bwe.pathLoss());
}

// The ramp's windows are shorter than a second where the round trip allows
// (RampWindowLen): each step of the ramp waits for a window.
bool RampWindowDone(const Channel& c, uint32_t now) {
  if (c.bwe.state() != kBweConverging || c.winPackets < kRampWindowPackets) return false;
  const uint32_t len = RampWindowLen(RampRtt(c));
  return len != 0 && len < c.winLen && now - c.winStart >= len;
}

}  // namespace

namespace {

// What the storage takes (StorageAskRate), shared among a session's open
// channels (they all feed the one file) as their estimates stood when the
// storage was read: a channel without an estimate yet takes an equal share,
// the others the rest in proportion to their estimates. The storage and the
// backlog are read once for all channels.
struct StorageShares {
  DiskBacklog store;
  int64_t ask = 0;
  int64_t share[kMaxChannels] = {};
};

bool WindowOpen(const Channel& c) { return c.winLen != 0 && c.winOpen; }

// recvLock held. disk null reads the session's I/O buffer.
void ReadStorageShares(Session* s, const DiskBacklog* disk, StorageShares* sh) {
  if (disk) sh->store = *disk;
  else sh->store = ReadDiskBacklog(s->ioBuffer.load(std::memory_order_acquire));
  const DiskBacklog& d = sh->store;
  sh->ask = StorageAskRate(d.storeRate, d.queued, d.limit, d.trend);
  if (sh->ask <= 0) return;
  int open = 0, withEst = 0;
  int64_t estSum = 0;
  for (const Channel& c : s->channels) {
    if (!WindowOpen(c)) continue;
    ++open;
    if (c.bwe.estimate() > 0) {
      ++withEst;
      estSum += c.bwe.estimate();
    }
  }
  if (open == 0) return;
  const double rest = static_cast<double>(sh->ask) * withEst / open;
  for (int i = 0; i < kMaxChannels; ++i) {
    const Channel& c = s->channels[i];
    if (!WindowOpen(c)) continue;
    const int64_t e = c.bwe.estimate();
    sh->share[i] = e > 0 ? std::max<int64_t>(1, int64_t(rest * static_cast<double>(e) / static_cast<double>(estSum)))
                         : sh->ask / open;
  }
}

// A backlog at half its limit caps the rate at the disk's measured write
// speed; the storage's rate never asks above that cap. 0: no cap.
uint32_t SlowDiskCap(const DiskBacklog& d) { return d.full && d.writeSpeed > 0 ? uint32_t(d.writeSpeed) : 0; }

// Between windows the ask follows the storage: a sender faster than what is
// stored fills the backlog in tens of milliseconds, long before a window
// ends (a second after the ramp). A change of more than 1/16 goes out with
// an ack at once. The rates asked so are noted, so that their arrival in
// the headers does not restart the window. recvLock held.
void FollowStorageBetweenWindows(Session* s, Channel& c, int i, uint32_t now, int64_t share,
                                 const DiskBacklog& store) {
  const int64_t before = c.bwe.estimate();
  c.bwe.FollowStorage(share);
  const int64_t after = c.bwe.estimate();
  if (after == before || c.bwe.sampleCount() == 0) return;
  uint32_t ask = after < before ? std::min(c.askRate, SatU32(after)) : SatU32(after);
  if (const uint32_t cap = SlowDiskCap(store)) ask = std::min(ask, cap);
  const uint32_t old = c.askRate;
  if (ask == old) return;
  c.askRate = ask;
  c.storageAskLow = c.storageAskHigh == 0 ? ask : std::min(c.storageAskLow, ask);
  c.storageAskHigh = std::max(c.storageAskHigh, ask);
  if (ask < old - old / 16 || ask > old + old / 16) s->nextAckTime = now;
  UBEX_LOG(3, "[%d] storage %lld B/s (queued %lld, trend %lld B/s): ask %u\n", i, (long long)store.storeRate,
           (long long)store.queued, (long long)store.trend, ask);
}

}  // namespace

void FollowStorageRate(Session* s, uint32_t now, const DiskBacklog* disk) {
  std::lock_guard<std::mutex> g(s->recvLock);
  StorageShares sh;
  ReadStorageShares(s, disk, &sh);
  for (int i = 0; i < kMaxChannels; ++i) {
    Channel& c = s->channels[i];
    if (!WindowOpen(c)) continue;
    FollowStorageBetweenWindows(s, c, i, now, sh.share[i], sh.store);
  }
}

void EvaluateRateWindows(Session* s, uint32_t now, const DiskBacklog* disk) {
  std::lock_guard<std::mutex> g(s->recvLock);
  StorageShares sh;
  ReadStorageShares(s, disk, &sh);
  const DiskBacklog& d = sh.store;
  for (int i = 0; i < kMaxChannels; ++i) {
    Channel& c = s->channels[i];
    if (!WindowOpen(c)) continue;
    const bool rampDone = RampWindowDone(c, now);
    if (uint32_t(c.winStart + c.winLen) > now && !rampDone && !RiseNotCarried(c, now) &&
        !ProbeNotCarried(c, now)) {
      FollowStorageBetweenWindows(s, c, i, now, sh.share[i], d);
      continue;
    }
    uint64_t winRate = 0;
    const StatSample smp = WindowSample(c, now, &winRate);
    if (winRate == 0) c.smoothRate = 0;
    else if (c.smoothRate == 0) c.smoothRate = winRate;
    else c.smoothRate = c.smoothRate * 2 / 5 + winRate * 3 / 5;
    UBEX_LOG(4, "time : %d , %d\n", now, c.winStart);
    c.lastWinPackets = c.winPackets;
    c.lastWinLoss = c.winLoss;
    if (c.winPackets) c.jitter = static_cast<uint32_t>(c.winJitterSum / c.winPackets);
    const int permille = smp.loss;
    c.winPackets = 0;
    c.winBytes = 0;
    c.winLoss = 0;
    c.winJitterSum = 0;
    c.winStart = now;
    c.winStorageMoved = false;
    c.storageAskLow = c.storageAskHigh = 0;
    const bool inRamp = c.bwe.state() == kBweConverging;
    c.bwe.PushStatSample(smp);
    c.bwe.EstimateBandwidth();
    // The estimate never runs ahead of what the storage takes: the ramp
    // steps on from there and the estimate climbs back with the storage.
    const uint32_t oldAsk = c.askRate;
    c.bwe.FollowStorage(sh.share[i]);
    // The ack's rate field is 32-bit bytes per second: clamped only there.
    const uint32_t est = SatU32(c.bwe.estimate());
    // A backlog at half its limit caps the rate at the disk's measured write
    // speed, during the ramp as well: a receiver whose storage falls behind
    // waits for room while its socket queue overflows.
    if (const uint32_t cap = SlowDiskCap(d)) {
      if (cap < est) {
        c.askRate = cap;
        UBEX_LOG(2, "IO speed too slow : %d Bps\n", d.writeSpeed);
        if (s->notifier) {
          int32_t sp = d.writeSpeed;
          s->notifier(s, EVT_SLOW_DISK, &sp, s->notifierData);
        }
      }
    } else {
      // On a short path a ramp window's new rate goes out at once. So does
      // a cut of the ramp on any path at a put's receiving end (the server):
      // until the sender has it, it sends above what the path carries and
      // the queue drops the excess, and a put's sender keeps its repeats
      // for the tail, so the extra ack repeats nothing in flight. A get's
      // sender repeats what an ack shows missing during the transfer: there
      // an extra ack on a long path sent the blocks in flight again.
      if (rampDone && est != c.askRate && RampRtt(c) <= kRampAckAtOnceRttMs) s->nextAckTime = now;
      if (inRamp && s->passive && !c.bwe.storageHeld() && est < c.askRate) s->nextAckTime = now;
      c.askRate = est;
    }
    // A cut for the storage goes out at once.
    if (c.bwe.storageHeld() && c.askRate < oldAsk - oldAsk / 16) s->nextAckTime = now;
    UBEX_LOG(3,
             "sessid: 0x%x, file: %s, [%d]rtt : %d; jitter: %d; twPack: %d; twLoss: %d; twBitrate: %llu , "
             "currentSendRate: %u, ebw: %lld, Sbr: %u, loss: %d%%\n ",
             s->sessId, s->fileName, i, c.rtt, c.jitter, c.lastWinPackets, c.lastWinLoss,
             (unsigned long long)winRate, c.askRate, (long long)c.bwe.estimate(), c.declaredRate,
             permille / 10);
  }
}

namespace {
// The receiver's timer: the rate windows (or, between two looks at them, only
// the rate that follows the storage), the receive time-out and the ack cycle.
void CheckTimers(Session* s, bool windows) {
  const uint32_t now = s->Now();
  if (windows) EvaluateRateWindows(s, now, nullptr);
  else FollowStorageRate(s, now, nullptr);
  const uint32_t last = s->lastRecvTime.load();
  if (last < now && now - last > 5000) {
    if (s->state.exchange(kStEnding) != kStEnding || s->error.load() == 0) s->error.store(UBEX_ERR_TIMEOUT);
    UBEX_LOG(2, "Receive timeout, connection interupt [%s]\n", s->fileName);
  }
  if (s->state.load() == kStTransfer && int32_t(s->nextAckTime - now) <= 0) {
    if (!s->finished.load() && s->bitmap && BitmapListCheckCompleted(s->bitmap)) {
      const int stored = StoreReceivedFile(s);
      if (stored > 0) {
        s->finished.store(true);
        UBEX_LOG(3, "%s receive finished , 0x%x, %d\n", s->fileName, s->sessId, 1);
      } else if (stored < 0) {
        UBEX_LOG(1, "%s could not be stored\n", s->fileName);
        s->storeFailed.store(true);
        s->error.store(UBEX_ERR_STORAGE);
        s->state.store(kStEnding);
        return;
      }
    }
    // Staged data waits at most one ack cycle for more to join it, so the
    // stored count (the statistics) follows a slow sender too.
    IOBufferFlush(s->ioBuffer);
    int lens[kMaxAckPackets];
    if (s->ackBufs.size() < size_t(kMaxAckPackets) * kPktBufSize)
      s->ackBufs.assign(size_t(kMaxAckPackets) * kPktBufSize, 0);  // once per session
    const int n = GenerateUbexAck(s, s->finished.load(), s->ackBufs.data(), lens, kMaxAckPackets);
    SendAckPackets(s, n, lens);
    {
      std::lock_guard<std::mutex> g(s->ackRingLock);
      AppendAckRec(&s->ackRing, s->ackSeq.load(), now);
    }
    s->ackSeq.fetch_add(1);
    s->nextAckTime = now + 200;
  }
}
}  // namespace

void UbexCheckTimers(Session* s) { CheckTimers(s, true); }

int RecvTimer(Session* s) {
  UBEX_LOG(4, "Enter timer [%d]\n", 4);
  for (uint32_t tick = 1; s->state.load() != kStEnding; ++tick) {
    // The storage every kRecvStorageTickMs: the rate that follows it must
    // reach the sender well before a faster one fills the write-behind
    // backlog (64 MiB in 50 ms at 10 Gbit/s beyond what is stored); the
    // windows every kRecvTimerMs, as their lengths are reckoned.
    std::this_thread::sleep_for(std::chrono::milliseconds(kRecvStorageTickMs));
    if (s->storageState.load() < 0) {
      // The file could not be created or opened after the answer went out.
      s->storeFailed.store(true);
      s->error.store(UBEX_ERR_STORAGE);
      s->state.store(kStEnding);
      break;
    }
    CheckTimers(s, tick % (kRecvTimerMs / kRecvStorageTickMs) == 0);
  }
  UBEX_LOG(4, "Exit timer %s \n", s->fileName);
  // A stop or a close packet after the last block: the file is still whole
  // once its data is stored.
  const int rc = FinishReceive(s);
  if (rc == 0) UBEX_LOG(3, "[%s] EVT_COMPLETE, sessid: 0x%x, 0x%x\n", s->fileName, s->sessId, 1);
  else UBEX_LOG(3, "[%s] EVT_INTERRUPT, sessid: 0x%x, 0x%x\n", s->fileName, s->sessId, 0);
  UBEX_LOG(4, "After event handler \n");
  s->timerSem.release();
  return 0;
}

int UbexRecvFile(Session* s) {
  if (s->fileSize < 1 || s->blockSize < 1) return UBEX_ERR_INVALID;
  // Datagrams are read several at a time, each cut at the size a single
  // read of a packet buffer would take.
  RecvBatch batch(kMaxDatagram);
  // The data packets of one read, processed together before the next read
  // (their payloads lie in the batch's buffers).
  std::vector<DataPacket> pk(kProcessBatch);
  int npk = 0;
  uint32_t now = 0;
  auto flush = [&] {
    if (npk > 0) UbexProcessPackets(s, pk.data(), npk, now);
    npk = 0;
  };
  for (int i = 0; i < s->ifCount; ++i)
    if (s->interfaces[i].status.load() == 4) EnableRecvOffload(s->interfaces[i].sock);
  pollfd fds[kMaxInterfaces];
  while (s->state.load() != kStEnding) {
    int nf = 0;
    for (int i = 0; i < s->ifCount; ++i)
      if (s->interfaces[i].status.load() == 4) {
        fds[nf++] = {s->interfaces[i].sock, POLLIN, 0};
      }
    int r = ::poll(fds, nfds_t(nf), 100);
    if (r < 0 && errno != EINTR) {
      s->error.store(UBEX_ERR_SOCKET);
      break;
    }
    bool fail = false;
    bool closed = false;
    for (int k = 0; r > 0 && k < nf && !fail && !closed; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLERR))) continue;
      for (int burst = 0; burst < 16 && !closed; ++burst) {
        const int nm = batch.Recv(fds[k].fd);
        if (nm < 0) {
          if (errno == ECONNREFUSED) break;  // an earlier send met a closed port
          s->error.store(UBEX_ERR_SOCKET);
          fail = true;
          break;
        }
        if (nm == 0) break;
        now = s->Now();  // one reading for the whole read, as on the listener
        for (int m = 0; m < nm && !closed; ++m)
          batch.ForEach(m, [&](uint8_t* d, int len, const sockaddr_in& from) {
            if (closed || len < kHeaderLen) return;
            if (!IsVersion2(d, size_t(len))) {
              UBEX_LOG(3, "Invalid packet \n");
              return;
            }
            const int kind = PacketKind(d);
            const uint32_t id = HeaderSessId(d);
            if (kind == kPktData) {
              if (id != s->sessId) {
                uint8_t pkt[kRstAckLen];
                GenerateRstAck(s, pkt);
                UBEX_LOG(3, "send RST resp , 0x%x, 0x%x, state : %d\n", s->sessId, id, s->state.load());
                s->ackSeq.fetch_add(1);
                (void)::send(fds[k].fd, pkt, sizeof pkt, 0);
                return;
              }
              DataPacket& p = pk[size_t(npk)];
              ReadHeader(d, size_t(len), &p.h);
              if (p.h.LowChannel() >= s->ifCount || p.h.HighChannel() >= s->ifCount) return;
              int st = kStNew;
              s->state.compare_exchange_strong(st, kStTransfer);
              if (s->finished.load()) {
                SendAckCycleImmediate(s, from, true);
                return;
              }
              p.payload = d + kHeaderLen;
              p.len = len - kHeaderLen;
              if (++npk == kProcessBatch) flush();
            } else if (kind == kPktClose && id == s->sessId) {
              flush();  // what came before the close is kept
              s->state.store(kStEnding);
              s->error.store(UBEX_ERR_PEER_RESET);
              UBEX_LOG(3, "===CONNECTION CLOSED\n");
              closed = true;
            }
          });
        flush();
        if (nm < RecvBatch::kMsgs) break;
      }
    }
    if (fail) break;
    if (s->fileSize > 0) UbexCheckTimers(s);
    if (s->finished.load()) {
      // The end flag has gone out with the file stored: nothing is left to
      // wait for. Sent once more against a single loss.
      SendAckCycleImmediate(s, sockaddr_in{}, true);
      break;
    }
  }
  s->state.store(kStEnding);
  const int rc = FinishReceive(s);
  if (rc == 0) UBEX_LOG(3, "%s EVT_COMPLETE , 0x%x, %d\n", s->fileName, s->sessId, 1);
  else UBEX_LOG(3, "%s EVT_INTERRUPT , 0x%x, %d\n", s->fileName, s->sessId, 0);
  return rc;
}

}  // namespace tarni::ubex
