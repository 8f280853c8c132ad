#define UBEX_UNIT "listen"
// Server listener: reads every datagram of a listening socket, routes data,
// acks and close packets to their connection and answers handshakes.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ubex/udp_io.h"
#include "ubex/v2_impl.h"
#include "ubex/ulog.h"

namespace tarni::ubex {

namespace {

Session* FindSession(std::vector<Session*>& list, uint32_t id) {
  for (Session* s : list)
    if (s->sessId == id) return s;
  return nullptr;
}

bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void SendTo(int sock, const void* p, size_t n, const sockaddr_in& to) {
  (void)::sendto(sock, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void ReleaseChild(Session* c) {
  c->parent = nullptr;  // never on the parent's lists
  _ubex_close(c);
}

// Data packet for an accepted child (listLock held by the caller, so the
// child cannot be freed meanwhile): true when its payload is to be
// processed (its header in *h), false when it was answered here.
bool AdmitData(Session* c, const uint8_t* d, int len, const sockaddr_in& from, PacketHeader* h) {
  ReadHeader(d, static_cast<size_t>(len), h);
  // Data belongs only to a connection that receives (an upload child).
  if (c->method != 1) return false;
  int st = c->state.load();
  if (st == kStHandshake || st == kStNew) c->state.compare_exchange_strong(st, kStTransfer);
  const int hi = h->HighChannel();
  const int lo = h->LowChannel();
  const int inUse = c->chanCount.load();
  const bool chanOk = hi < inUse && lo < inUse && c->channels[hi].status.load() == kChanActive &&
                      c->channels[lo].status.load() == kChanActive &&
                      SameAddr(c->channels[lo].peer, from);
  // A connection whose data could not be stored answers with reset acks:
  // its sender must not take it for a completed upload.
  if (!chanOk || c->storeFailed.load()) {
    UBEX_LOG(3, "RST: 0x%x , 0x%x , state : %d:%d\n", c->sessId, h->sessId, c->state.load(),
             hi < kMaxChannels ? c->channels[hi].status.load() : -1);
    uint8_t pkt[kRstAckLen];
    GenerateRstAck(c, pkt);
    c->ackSeq.fetch_add(1);
    SendTo(c->sock, pkt, sizeof pkt, from);
    return false;
  }
  if (c->finished.load()) {
    SendAckCycleImmediate(c, from, true);
    return false;
  }
  if (c->state.load() == kStEnding) {
    SendAckCycleImmediate(c, from, false);
    return false;
  }
  return true;
}

// The data packets of one connection taken from a receive batch, processed
// together: the connection is looked up once per run of its packets, and
// the listener's list lock is held from the run's first packet until its
// packets are processed (the connection cannot be freed meanwhile). The
// payloads lie in the receive batch's buffers: the run ends before the
// next read.
class DataRun {
 public:
  explicit DataRun(Session* parent) : parent_(parent), lk_(parent->listLock, std::defer_lock) {}
  void Add(uint8_t* d, int len, const sockaddr_in& from, std::chrono::steady_clock::time_point arrival) {
    if (!lk_.owns_lock()) lk_.lock();
    const uint32_t id = HeaderSessId(d);
    if (!looked_ || id != id_) {
      Flush();
      child_ = FindSession(parent_->acceptedList, id);
      id_ = id;
      looked_ = true;
      if (child_) now_ = child_->NowAt(arrival);
    }
    if (!child_) return;
    // A connection that no longer takes data answers each packet by its
    // state: what was gathered before is processed first, so that each is
    // answered by the state the ones before it left, in their order.
    if (n_ > 0 && (child_->storeFailed.load() || child_->finished.load() || child_->state.load() == kStEnding)) Flush();
    DataPacket& p = pk_[n_];
    if (!AdmitData(child_, d, len, from, &p.h)) return;
    p.payload = d + kHeaderLen;
    p.len = len - kHeaderLen;
    if (++n_ == kProcessBatch) Flush();
  }
  // Processes what is gathered and lets the list go.
  void End() {
    Flush();
    looked_ = false;
    child_ = nullptr;
    if (lk_.owns_lock()) lk_.unlock();
  }

 private:
  void Flush() {
    if (n_ > 0) UbexProcessPackets(child_, pk_, n_, now_);
    n_ = 0;
  }
  Session* parent_;
  std::unique_lock<std::recursive_mutex> lk_;
  Session* child_ = nullptr;
  uint32_t id_ = 0;
  bool looked_ = false;
  uint32_t now_ = 0;
  int n_ = 0;
  DataPacket pk_[kProcessBatch];
};

void HandleAck(Session* parent, const uint8_t* d, int len, const sockaddr_in& from) {
  std::lock_guard<std::recursive_mutex> g(parent->listLock);
  Session* c = FindSession(parent->acceptedList, HeaderSessId(d));
  if (!c) return;
  // Acks belong only to a connection that sends (a download child), and
  // only from an address one of its channels shook hands from.
  if (c->method != 0) return;
  bool known = false;
  const int inUse = c->chanCount.load();
  for (int i = 0; i < inUse; ++i)
    if (c->channels[i].status.load() == kChanActive && SameAddr(c->channels[i].peer, from)) known = true;
  if (!known) return;
  (void)ProcessUbexAck(c, d, len);
  if (c->finished.load()) {
    uint8_t pkt[kHeaderLen];
    BuildClose(pkt, c->sessId);
    for (int i = 0; i < inUse; ++i) SendTo(parent->sock, pkt, sizeof pkt, c->channels[i].peer);
  }
}

void HandleClose(Session* parent, const uint8_t* d, const sockaddr_in& from) {
  UBEX_LOG(4, "===CONNECTION CLOSED\n");
  std::lock_guard<std::recursive_mutex> g(parent->listLock);
  const uint32_t id = HeaderSessId(d);
  Session* c = FindSession(parent->acceptedList, id);
  if (!c) {
    UBEX_LOG(3, "Close a waiting session  0x%x\n", id);
    return;
  }
  bool known = false;
  for (int i = 0; i < c->chanCount.load(); ++i)
    if (SameAddr(c->channels[i].peer, from)) known = true;
  if (!known) return;
  UBEX_LOG(3, "[%s] Close session 0x%x : parent: 0x%x\n", c->fileName, c->sessId, parent->sessId);
  c->state.store(kStEnding);
  c->error.store(UBEX_ERR_STOPPED);
}

void HandleHandshake(Session* parent, uint8_t* d, int len, const sockaddr_in& from) {
  const uint32_t id = HeaderSessId(d);
  uint8_t answer[kHeaderLen + kHsAnswerBodyCap];
  std::unique_lock<std::recursive_mutex> lk(parent->listLock);
  Session* c = FindSession(parent->acceptedList, id);
  if (!c) c = FindSession(parent->backlogList, id);
  UBEX_LOG(3, "Recv Handshake, sessid: 0x%x, sess: %p\n", id, static_cast<void*>(c));
  int rc;
  bool created = false;
  if (c) {
    rc = UbexProcHandshake(c, d, len, from);
  } else {
    const size_t count = parent->acceptedList.size() + parent->backlogList.size();
    if (static_cast<int>(count) >= parent->backlog) {
      lk.unlock();
      if (len > kHeaderLen + 2) {
        d[kHeaderLen + 2] = 4;
        SendTo(parent->sock, d, static_cast<size_t>(len), from);
      }
      return;
    }
    lk.unlock();
    c = CreateSession(1);
    if (!c) return;
    c->sessId = id;
    c->sock = parent->sock;
    c->sockRef = parent->sockRef;
    c->parent = parent;
    c->storage = parent->storage;
    c->encryptType = parent->encryptType;
    c->blockSize = parent->blockSize;
    c->maxRate.store(parent->maxRate.load());
    c->curRate.store(parent->curRate.load());  // a get starts at the listener's rate
    c->notifier = parent->notifier;
    c->notifierData = parent->notifierData;
    c->authorize = parent->authorize;
    c->ioBlocks = parent->ioBlocks;
    c->backlogBytes = parent->backlogBytes;
    c->state.store(kStHandshake);
    created = true;
    UBEX_LOG(3, "Create new session: 0x%p[0x%x], parent: 0x%p [0x%x], Proc handshake...\n",
             static_cast<void*>(c), c->sessId, static_cast<void*>(parent), parent->sessId);
    rc = UbexProcHandshake(c, d, len, from);
    UBEX_LOG(3, "ProcHandshake return %d\n", rc);
    lk.lock();
    if (rc == 0) {
      parent->backlogList.push_back(c);
      UBEX_LOG(3, "Add sess 0x%p [0x%x] to 0x%p [0x%x] backlog list\n", static_cast<void*>(c),
               c->sessId, static_cast<void*>(parent), parent->sessId);
      parent->acceptSem.release();
    }
  }
  std::memcpy(answer, d, kHeaderLen);
  int body = GenerateHandshake(c, answer + kHeaderLen, kHsAnswerBodyCap, LocalErrToRemote(rc));
  if (lk.owns_lock()) lk.unlock();
  if (body > 0) SendTo(parent->sock, answer, static_cast<size_t>(kHeaderLen + body), from);
  if (created && rc != 0) ReleaseChild(c);
}

}  // namespace

namespace {

// How long the listener waits for an upload's file before it answers: a
// storage that fails at once (no such folder, no room for the name) is
// refused in the answer; a slow creation goes on behind the answer, and a
// later failure ends the connection with reset acks.
constexpr int kStorageAnswerWaitMs = 50;

void PrepareStorage(Session* s) {
  int state = -1;
  if (!s->storage.Create || s->storage.Create(s->fileName, s->fileSize, 0, s->storage.pPrivData) >= 0) {
    IOBuffer* io = CreateIOBuffer(s->fileName, kIOModeWrite, RecvStagingBytes(s), &s->storage, s->fileSize);
    if (io) {
      IOBufferSetValidData(io, s->resumeValidBytes);
      IOBufferSetBacklogLimit(io, s->backlogBytes);
      s->ioBuffer.store(io, std::memory_order_release);
      state = 1;
    }
  }
  if (state < 0) UBEX_LOG(1, "[%s] The file cannot be created or opened\n", s->fileName);
  std::lock_guard<std::mutex> g(s->storageLock);
  s->storageState.store(state);
  s->storageCond.notify_all();
}

// Starts the creation of an upload's file; UBEX_ERR_STORAGE when it failed
// within the answer's wait.
int StartStorage(Session* s) {
  try {
    s->storageThread = std::thread(PrepareStorage, s);
  } catch (...) {
    UBEX_LOG(1, "Create storage thread failed \n");
    return UBEX_ERR_RESOURCE;
  }
  std::unique_lock<std::mutex> lk(s->storageLock);
  s->storageCond.wait_for(lk, std::chrono::milliseconds(kStorageAnswerWaitMs),
                          [&] { return s->storageState.load() != 0; });
  return s->storageState.load() < 0 ? UBEX_ERR_STORAGE : 0;
}

}  // namespace

int UbexProcHandshake(Session* s, const uint8_t* d, int len, const sockaddr_in& from) {
  if (len <= kHeaderLen) {
    UBEX_LOG(1, "Invalid packet length : %d\n", len);
    return UBEX_ERR_MALFORMED;
  }
  const int ch = d[3] >> 4;
  if (s->channels[ch].status.load() == kChanActive) {
    UBEX_LOG(3, "sessid: 0x%x, channel: %d  state QUIL_RCV_ACTIVE \n", s->sessId, ch);
    return 0;
  }
  static thread_local ParsedHandshake hs;
  int rc = ParseHandshake(d + kHeaderLen, len - kHeaderLen, &hs);
  if (rc != 0) {
    UBEX_LOG(1, "Parse handshake error: %d \n", rc);
    return rc;
  }
  if (s->fileSize < 1 && s->chanCount.load() == 0) {
    // A name that would be cut, or that names no plain storage object (or
    // whose resume file could not be named), is refused, never shortened.
    if (!TransferNameOk(hs.name, static_cast<size_t>(hs.nameLen))) {
      UBEX_LOG(1, "Refused transfer name of %d bytes\n", hs.nameLen);
      return UBEX_ERR_MALFORMED;
    }
    s->method = hs.method;
    const int n = hs.nameLen;
    std::memcpy(s->fileName, hs.name, static_cast<size_t>(n));
    s->fileName[n] = 0;
    s->fileSize = hs.fileSize;
    s->blockSize = hs.blockSize;
  } else if (hs.method != s->method || std::strncmp(hs.name, s->fileName, 255) != 0) {
    return UBEX_ERR_MALFORMED;  // another channel must join the same transfer
  }
  if (s->method == 1 && !FileSizeFits(s->fileSize, s->blockSize)) return UBEX_ERR_MALFORMED;
  if (hs.authLen > 0) {
    std::memcpy(s->authData, hs.auth, static_cast<size_t>(hs.authLen));
    s->authLen = hs.authLen;
  }
  if (s->authorize) {
    UBEX_LOG(4, "Authorize connecting request [CB addr: %p], size : %d \n",
             reinterpret_cast<void*>(s->authorize), s->authLen);
    UbexHandleRec tmp;
    ubex_backend_init(&tmp);
    ubex_backend_set(&tmp, s, UBEX_BACKEND_UDP);
    if (s->authorize(&tmp, s->authLen ? s->authData : nullptr, s->authLen) != 0) return UBEX_ERR_AUTH;
  }
  if (s->method == 0 && !s->procThreadOn) {
    if (!s->storage.Stat) return UBEX_ERR_INVALID;
    int64_t size = 0;
    if (s->storage.Stat(s->fileName, 0, &size, s->storage.pPrivData) < 0 || size < 1) return UBEX_ERR_UNSUPPORTED;
    if (!FileSizeFits(size, s->blockSize)) return UBEX_ERR_UNSUPPORTED;
    s->fileSize = size;
    if (!s->bitmap) {
      int64_t off = hs.hasResume ? hs.resumeOffset : 0;
      // A resume offset must name a block boundary inside the file; bits that
      // describe blocks from any other offset say nothing about this file, so
      // they are not laid over the bitmap (laid at block 0 they would mark
      // blocks the client lacks as held, and those would never be sent).
      bool useBits = hs.hasResume && hs.resumeLen > 0;
      if (off < 0 || off >= size || off % s->blockSize != 0) {
        off = 0;
        useBits = false;
      }
      s->bitmap = CreateBitmapList(size, off, static_cast<uint32_t>(s->blockSize), 0);
      if (!s->bitmap) return UBEX_ERR_RESOURCE;
      if (useBits)
        (void)BitmapListUpdateInfo(s->bitmap, hs.resumeBits, hs.resumeLen,
                                   static_cast<uint32_t>(off / s->blockSize));
    }
  }
  // Activate the channel, pinned to the handshake's address (the receive
  // timer may be measuring the other channels meanwhile).
  Channel& c = s->channels[ch];
  {
    std::lock_guard<std::mutex> g(s->recvLock);
    c.peer = from;
    c.winLen = 1000;
    c.lastArrival = s->Now();
    c.arrivalSeen = true;
    c.lastSendTime = 0;
  }
  c.status.store(kChanActive);
  if (ch + 1 > s->chanCount.load()) s->chanCount.store(ch + 1);
  (void)ubex_generate_encrypt_key(s->encryptType, s->fileName, s->key, s->iv);
  UBEX_LOG(3, "[0x%x] %s %s ; size = %lld \n", s->sessId, s->method ? "Put" : "Get", s->fileName,
           (long long)s->fileSize);
  if (s->method == 0 && !s->procThreadOn) {
    try {
      s->procThread = std::thread(RunProcThread, s, SendFileRoutine);
    } catch (...) {
      UBEX_LOG(1, "Create SendFileRoutine failed \n");
      return UBEX_ERR_RESOURCE;
    }
    s->procThreadOn = true;
    UBEX_LOG(3, "Create SendFileRoutine.\n");
  } else if (s->method == 1 && !s->procThreadOn) {
    // The resume file is small and its bits go into the answer: it is read
    // here. Creating the file (a preallocation may take long) and opening it
    // run on a thread of their own.
    BitmapList* bm = LoadRBMFileFor(&s->storage, s->fileName, s->fileSize,
                                    static_cast<uint32_t>(s->blockSize));
    if (bm) {
      s->bitmap = bm;
      s->resumeValidBytes = bm->validBytes;
    } else {
      s->bitmap = CreateBitmapList(s->fileSize, 0, static_cast<uint32_t>(s->blockSize), 0);
      if (!s->bitmap) return UBEX_ERR_RESOURCE;
    }
    const int prep = StartStorage(s);
    if (prep != 0) return prep;
    s->state.store(kStNew);
    try {
      s->procThread = std::thread(RunProcThread, s, RecvTimer);
    } catch (...) {
      UBEX_LOG(1, "Create RecvTimer failed \n");
      return UBEX_ERR_RESOURCE;
    }
    s->procThreadOn = true;
    UBEX_LOG(3, "Create RecvTimer.\n");
  }
  return 0;
}

// Routes one datagram that arrived on the listening socket.
void RouteDatagram(Session* s, uint8_t* buf, int len, const sockaddr_in& from,
                   std::chrono::steady_clock::time_point arrival) {
  if (len < kHeaderLen) return;  // shorter than any packet
  if (!IsVersion2(buf, static_cast<size_t>(len))) {
    UBEX_LOG(3, "Invalid packet \n");
    return;
  }
  switch (PacketKind(buf)) {
    case kPktData: {
      std::lock_guard<std::recursive_mutex> g(s->listLock);
      Session* c = FindSession(s->acceptedList, HeaderSessId(buf));
      PacketHeader h;
      if (c && AdmitData(c, buf, len, from, &h))
        UbexProcessPacket(c, h, buf + kHeaderLen, len - kHeaderLen, c->NowAt(arrival));
      break;
    }
    case kPktHandshake: HandleHandshake(s, buf, len, from); break;
    case kPktAck:
      if (len >= kRstAckLen) HandleAck(s, buf, len, from);
      break;
    case kPktClose: HandleClose(s, buf, from); break;
    default: break;
  }
}

void ListenRoutine(Session* s) {
  // Datagrams are read several at a time and cut at the size a single read
  // of a packet buffer would take.
  RecvBatch batch(kMaxDatagram);
  auto run = std::make_unique<DataRun>(s);  // some 50 kB of packet records: on the heap
  EnableRecvOffload(s->sock);
  while (s->state.load() != kStEnding) {
    pollfd p{s->sock, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      s->error.store(UBEX_ERR_SOCKET);
      UBEX_LOG(1, "Listen fd select err: %s\n", std::strerror(errno));
      return;
    }
    if (r == 0) continue;
    // Drain what is queued before polling again.
    for (int burst = 0; burst < 16 && s->state.load() != kStEnding; ++burst) {
      const int n = batch.Recv(s->sock);
      if (n < 0) {
        s->error.store(UBEX_ERR_SOCKET);
        UBEX_LOG(1, "Listen fd recv err: %s\n", std::strerror(errno));
        return;
      }
      if (n == 0) break;
      // The datagrams of one read were all queued when it returned: one
      // clock reading stamps them all (a reading per datagram cost 6 % of
      // the receiving thread at 1.5 million datagrams a second).
      const auto arrival = std::chrono::steady_clock::now();
      // Data goes to its connection a run at a time; any other packet ends
      // the run before it is handled, so everything keeps its order.
      for (int m = 0; m < n; ++m)
        batch.ForEach(m, [&](uint8_t* d, int len, const sockaddr_in& from) {
          if (len >= kHeaderLen && IsVersion2(d, static_cast<size_t>(len)) && PacketKind(d) == kPktData) {
            run->Add(d, len, from, arrival);
            return;
          }
          run->End();
          RouteDatagram(s, d, len, from, arrival);
        });
      run->End();
      if (n < RecvBatch::kMsgs) break;
    }
  }
}

}  // namespace tarni::ubex
