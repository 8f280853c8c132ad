#define UBEX_UNIT "v2_impl"
// Core session of the UDP back end and its operations table.
#include "ubex/v2_impl.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "ubex/encryption.h"
#include "ubex/storage.h"
#include "ubex/udp_io.h"
#include "ubex/ulog.h"

namespace tarni::ubex {

SharedSocket::~SharedSocket() {
  if (fd >= 0) ::close(fd);
}

uint32_t Session::Now() const { return NowAt(std::chrono::steady_clock::now()); }

uint32_t Session::NowAt(std::chrono::steady_clock::time_point t) const {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - startTime).count());
}

bool FileSizeFits(int64_t fileSize, int blockSize) {
  if (fileSize < 0 || blockSize < 1) return false;
  if (fileSize == 0) return true;
  // Block numbers travel as 32 bits and the bitmap counts blocks in 32-bit
  // signed fields: keep the count below 2^31 - 8 (whole bitmap bytes).
  const int64_t blocks = (fileSize - 1) / blockSize + 1;
  return blocks <= 0x7FFFFFF0LL;
}

bool TransferNameOk(const char* name, size_t len) {
  if (!name || len == 0 || len > kMaxTransferName || std::memchr(name, 0, len)) return false;
  char buf[kMaxTransferName + 1];
  std::memcpy(buf, name, len);
  buf[len] = 0;
  return ubex_storage_name_ok(buf, 0) != 0;
}

Session* CreateSession(int passive) {
  Session* s = new (std::nothrow) Session();
  if (!s) return nullptr;
  do {
    s->sessId = random_uint();
  } while (s->sessId == 0);
  UBEX_LOG(3, "Create session id: 0x%x\n", s->sessId);
  s->passive = passive;
  ubex_default_key_iv(s->key, s->iv);
  s->startTime = std::chrono::steady_clock::now();
  return s;
}

int SessionEndWithEvent(Session* s, int event) {
  std::lock_guard<std::mutex> g(s->endLock);
  if (s->endEvent.load() != 0) {
    UBEX_LOG(2, "session(%p) event has been set to %d already\n", static_cast<void*>(s),
              s->endEvent.load());
    return UBEX_ERR_STATE;
  }
  s->endEvent.store(event);
  s->endCond.notify_all();
  return 0;
}

void RunProcThread(Session* s, int (*body)(Session*)) {
  (void)body(s);
  std::lock_guard<std::mutex> g(s->endLock);
  s->procDone.store(true);
  s->endCond.notify_all();
}

void AppendAckRec(AckRing* r, uint16_t no, uint32_t time) {
  if (r->first < 0) {
    r->first = r->pos = 0;
    r->oldest = r->newest = no;
    r->nums[0] = no;
    r->times[0] = time;
    return;
  }
  r->pos = (r->pos + 1) % 128;
  if (r->pos == r->first) {
    r->first = (r->first + 1) % 128;
    r->oldest = r->nums[r->first];
  }
  r->newest = no;
  r->nums[r->pos] = no;
  r->times[r->pos] = time;
}

int GetAckSendTime(const AckRing* r, uint16_t no, uint32_t* time) {
  if (r->first < 0) return UBEX_ERR_UNSUPPORTED;
  const int off = seqnoOffset(no, r->oldest);
  if (off < 0) return UBEX_ERR_INVALID;
  const int idx = (r->first + off) % 128;
  if (r->nums[idx] == no && off < 128) {
    *time = r->times[idx];
    return 0;
  }
  return UBEX_ERR_UNSUPPORTED;
}

int GenerateRstAck(Session* s, uint8_t* buf) {
  const uint32_t now = s->Now();
  const uint16_t no = s->ackSeq.load();
  BuildRstAck(buf, no, now, s->sessId, s->encryptType != 0);
  std::lock_guard<std::mutex> g(s->ackRingLock);
  AppendAckRec(&s->ackRing, no, now);
  return kRstAckLen;
}

int GenerateHandshake(Session* s, uint8_t* out, int cap, int errByte) {
  HandshakeFields f;
  f.method = s->method;
  f.errByte = errByte;
  f.fileSize = s->fileSize;
  f.blockSize = s->blockSize;
  f.name = s->fileName;
  f.nameLen = std::strlen(s->fileName);
  f.auth = s->authData;
  f.authLen = s->authLen;
  uint8_t bits[kHsResumeMaxBytes];
  const bool receiverSide = (s->passive && s->method == 1) || (!s->passive && s->method == 0);
  if (receiverSide && s->bitmap) {
    int len = kHsResumeMaxBytes;
    int64_t off = 0;
    if (BitmapListGetFirstNode(s->bitmap, bits, &len, &off) == 0) {
      f.hasResume = true;
      f.resumeOffset = off;
      f.resumeBits = bits;
      f.resumeLen = len;
    }
  }
  return BuildHandshakeBody(out, cap, f);
}

void UbexFin(Session* s) {
  if (!s->passive) {
    uint8_t pkt[kHeaderLen];
    BuildClose(pkt, s->sessId);
    for (int i = 0; i < s->ifCount; ++i)
      if (s->interfaces[i].sock >= 0) (void)::send(s->interfaces[i].sock, pkt, sizeof pkt, MSG_DONTWAIT);
    UBEX_LOG(3, "Ubex fin :%s\n", s->fileName);
    return;
  }
  if (s->sock < 0) return;
  const int n = std::min(s->chanCount.load(), kMaxChannels);
  for (int i = 0; i < n; ++i) {
    if (s->channels[i].status.load() == 0) continue;
    uint8_t pkt[kRstAckLen];
    GenerateRstAck(s, pkt);
    (void)::sendto(s->sock, pkt, sizeof pkt, MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&s->channels[i].peer), sizeof(sockaddr_in));
  }
}

// ---- operations --------------------------------------------------------------

static void* _ubex_open(int passive) {
  UBEX_LOG(3, "UBEX Version %d.%d.%d\n", 3, 0, 18);
  return CreateSession(passive);
}

static void RemoveFrom(std::vector<Session*>& v, Session* s) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == s) {
      v.erase(v.begin() + static_cast<long>(i));
      return;
    }
}

int _ubex_close(void* impl) {
  Session* s = static_cast<Session*>(impl);
  if (!s) return UBEX_ERR_NO_HANDLE;
  s->state.store(kStEnding);
  UBEX_LOG(3, "Enter ubex_close for [%s], [%p:0x%x:%d]\n", s->fileName, impl, s->sessId, s->passive);
  UBEX_LOG(4, "Step 1 : %d\n", int(s->procThreadOn));
  if (s->procThreadOn && s->procThread.joinable()) {
    s->procThread.join();
    UBEX_LOG(4, "Session processing routine exited.\n");
  }
  // An upload's storage thread ends by itself (it creates and opens the file).
  if (s->storageThread.joinable()) s->storageThread.join();
  UBEX_LOG(4, "Step 2 : %d\n", int(s->listenThreadOn));
  if (s->listenThreadOn && s->listenThread.joinable()) s->listenThread.join();
  UBEX_LOG(4, "Step 3 : %d\n", int(s->tokenThreadOn));
  if (s->tokenThreadOn && s->tokenThread.joinable()) s->tokenThread.join();
  UbexFin(s);
  UBEX_LOG(4, "Step 4 : %d\n", int(s->ackThreadOn));
  if (s->ackThreadOn && s->ackThread.joinable()) s->ackThread.join();
  UBEX_LOG(4, "Step 5 \n");
  UBEX_LOG(4, "Step 51 \n");
  {
    std::lock_guard<std::recursive_mutex> g(s->listLock);
    // Each waiting child is taken off the list before it is closed, so its
    // own close finds nothing left to unlink.
    while (!s->backlogList.empty()) {
      Session* c = s->backlogList.front();
      s->backlogList.erase(s->backlogList.begin());
      _ubex_close(c);
    }
    // Children already accepted belong to the caller; they must be closed
    // first. Any left over lose their parent link so they never touch us.
    for (Session* c : s->acceptedList) c->parent = nullptr;
    s->acceptedList.clear();
  }
  UBEX_LOG(4, "Step 6 \n");
  if (s->parent) {
    UBEX_LOG(4, "Step 61 \n");
    std::lock_guard<std::recursive_mutex> g(s->parent->listLock);
    RemoveFrom(s->parent->acceptedList, s);
    RemoveFrom(s->parent->backlogList, s);
  }
  // Unlinked, so the listener no longer hands this session a datagram. The
  // socket closes when its last user lets it go: children still open keep
  // sending on it (their acks and closing reset acks), and a closed
  // descriptor number may meanwhile name another file of the process.
  s->sockRef.reset();
  s->sock = -1;
  UBEX_LOG(4, "Step 7 \n");
  for (int i = 0; i < s->ifCount; ++i)
    if (s->interfaces[i].sock >= 0) {
      ::close(s->interfaces[i].sock);
      s->interfaces[i].sock = -1;
    }
  UBEX_LOG(4, "Step 8 0x%p\n", static_cast<void*>(s->bitmap));
  if (s->bitmap) {
    DestroyBitmapList(s->bitmap);
    s->bitmap = nullptr;
  }
  UBEX_LOG(4, "Step 9 0x%p\n", static_cast<void*>(s->ioBuffer));
  if (IOBuffer* io = s->ioBuffer.exchange(nullptr)) DestroyIOBuffer(io);
  UBEX_LOG(4, "Step 10 \n");
  UBEX_LOG(3, "Leave ubex_close for [%s], [%p:0x%x:%d]\n", s->fileName, impl, s->sessId, s->passive);
  delete s->encCipher;
  delete s->decCipher;
  delete s;
  return 0;
}

static int _ubex_setCallbacks(void* impl, const StorageOps* ops) {
  Session* s = static_cast<Session*>(impl);
  if (!s || !ops) return UBEX_ERR_INVALID;
  s->storage = *ops;
  return 0;
}

static int NewClientSocket(Session* s) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetSocketBuffers(fd, s->rcvBufSize, s->sndBufSize);
  return fd;
}

static int AddIf(Session* s, const char* dev, bool withPort, uint16_t port) {
  if (!s || !dev) return UBEX_ERR_INVALID;
  if (s->ifCount >= kMaxInterfaces) return UBEX_ERR_RESOURCE;
  int fd = NewClientSocket(s);
  if (fd < 0) return UBEX_ERR_BIND_DEVICE;
  char name[IFNAMSIZ] = {};
  std::strncpy(name, dev, IFNAMSIZ - 1);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
    ::close(fd);
    return UBEX_ERR_BIND_DEVICE;
  }
  if (withPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return UBEX_ERR_BIND_DEVICE;
    }
  }
  Interface& itf = s->interfaces[s->ifCount];
  std::strncpy(itf.name, dev, sizeof itf.name - 1);
  itf.sock = fd;
  itf.status.store(1);
  itf.bytesSent = 0;
  itf.estBw = 0;
  ++s->ifCount;
  return 0;
}

static int _ubex_addInterface(void* impl, const char* dev) {
  return AddIf(static_cast<Session*>(impl), dev, false, 0);
}
static int _ubex_addInterface2(void* impl, const char* dev, uint16_t port) {
  return AddIf(static_cast<Session*>(impl), dev, true, port);
}

static int _ubex_bind(void* impl, const char* addr, uint16_t port) {
  Session* s = static_cast<Session*>(impl);
  if (!s) return UBEX_ERR_INVALID;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (!addr || inet_pton(AF_INET, addr, &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_ANY);
  int rc;
  if (s->passive) {
    if (s->state.load() == kStListening) return UBEX_ERR_STATE;  // the listener reads this socket
    s->sockRef.reset();
    s->sock = -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return UBEX_ERR_BIND;
    s->sockRef = std::make_shared<SharedSocket>(fd);
    s->sock = fd;
    SetSocketBuffers(s->sock, s->rcvBufSize, s->sndBufSize);
    rc = ::bind(s->sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    if (s->ifCount >= kMaxInterfaces) return UBEX_ERR_RESOURCE;
    int fd = NewClientSocket(s);
    timeval tv{5, 0};
    int r1 = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    UBEX_LOG(3, "set SOL_SNDTIMEO %d\n", r1);
    int r2 = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    UBEX_LOG(3, "set SOL_RCVTIMEO %d\n", r2);
    rc = fd < 0 ? -1 : ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    Interface& itf = s->interfaces[s->ifCount];
    itf.sock = fd;
    itf.status.store(1);
    itf.bytesSent = 0;
    ++s->ifCount;
  }
  UBEX_LOG(3, "ubex_bind %s:%d, flags: %d, ret: %d\n", addr ? addr : "", port, s->passive, rc);
  return rc != 0 ? UBEX_ERR_BIND : 0;
}

int V2BindClient(Session* s, const char* addr, uint16_t port) { return _ubex_bind(s, addr, port); }

static int _ubex_listen(void* impl, int backlog) {
  Session* s = static_cast<Session*>(impl);
  if (!s) return UBEX_ERR_INVALID;
  if (s->state.load() == kStListening) return UBEX_ERR_STATE;
  if (s->sock < 0) return UBEX_ERR_BIND;
  s->backlog = backlog;
  s->state.store(kStListening);
  try {
    s->listenThread = std::thread(ListenRoutine, s);
  } catch (...) {
    UBEX_LOG(1, "Create ListenRoutine failed \n");
    s->state.store(kStNew);
    return UBEX_ERR_RESOURCE;
  }
  s->listenThreadOn = true;
  UBEX_LOG(3, "Create ListenRoutine.\n");
  return 0;
}

static void* _ubex_accept(void* impl, int timeoutUs) {
  Session* s = static_cast<Session*>(impl);
  if (!s) return nullptr;
  if (s->state.load() != kStListening) {
    UBEX_LOG(3, "ubex_accept: %p/0x%x error return 1\n", impl, s->sessId);
    return nullptr;
  }
  (void)s->acceptSem.try_acquire_for(std::chrono::microseconds(timeoutUs < 0 ? 0 : timeoutUs));
  std::lock_guard<std::recursive_mutex> g(s->listLock);
  if (s->state.load() != kStListening) {
    UBEX_LOG(3, "ubex_accept: %p/0x%x error return 2\n", impl, s->sessId);
    return nullptr;
  }
  if (s->backlogList.empty()) {
    UBEX_LOG(3, "ubex_accept: %p/0x%x error return 3\n", impl, s->sessId);
    return nullptr;
  }
  Session* c = s->backlogList.front();
  s->backlogList.erase(s->backlogList.begin());
  s->acceptedList.push_back(c);
  UBEX_LOG(3, "ubex_accept: listen handle: %p/0x%x, child: %p/0x%x\n", impl, s->sessId,
            static_cast<void*>(c), c->sessId);
  return c;
}

static int _ubex_putFile(void* impl, const char* host, uint16_t port, const char* name,
                         int64_t offset, int64_t size) {
  (void)offset;
  Session* s = static_cast<Session*>(impl);
  if (!s || !name || !TransferNameOk(name, std::strlen(name))) return UBEX_ERR_INVALID;
  if (size <= 0) {
    if (!s->storage.Open || !s->storage.Stat) return UBEX_ERR_UNSUPPORTED;
    void* h = s->storage.Open(name, 0, s->storage.pPrivData);
    if (!h) return UBEX_ERR_UNSUPPORTED;
    if (s->storage.Close) s->storage.Close(h, s->storage.pPrivData);
    int64_t sz = 0;
    if (s->storage.Stat(name, 0, &sz, s->storage.pPrivData) < 0) return UBEX_ERR_UNSUPPORTED;
    size = sz;
  }
  if (size <= 0 || s->blockSize <= 0 || s->blockSize > kMaxBlockSize || !FileSizeFits(size, s->blockSize)) {
    UBEX_LOG(1, "Invalid file size %lld or block size %d\n", (long long)size, s->blockSize);
    return UBEX_ERR_INVALID;
  }
  int rc = UbexConnect2(s, 1, host, port, name, size, s->blockSize);
  UBEX_LOG(3, "ubex_putFile connect to %s:%d, sessid: 0x%x, name: %s, size: %d, ret: %d\n",
            host ? host : "", port, s->sessId, name, int(size), rc);
  if (rc != 0) {
    s->error.store(rc);
    return rc;
  }
  return UbexSendFile(s);
}

int RecvStagingBytes(const Session* s) {
  constexpr int64_t kMinStaging = 1 << 20;
  const int64_t blocks = int64_t(std::max(1, s->ioBlocks)) * std::max(1, s->blockSize);
  return int(std::min<int64_t>(std::max(blocks, kMinStaging), 0x7FFFFFFE) + 1);
}

// Opens the write-behind buffer of a get's local file.
static bool OpenReceiveBuffer(Session* s, const char* name) {
  IOBuffer* io = CreateIOBuffer(name, kIOModeWrite, RecvStagingBytes(s), &s->storage, 0);
  if (!io) return false;
  IOBufferSetBacklogLimit(io, s->backlogBytes);
  s->ioBuffer.store(io, std::memory_order_release);
  return true;
}

int MakeGetFileAnew(Session* s) {
  // Starting over (no block held from a resume file): a longer local file
  // is made anew at the file's size, so no stale tail outlives the get.
  // Nothing has been written yet, so the buffer is simply opened again.
  int64_t local = 0;
  const char* name = s->fileName;
  if (!s->bitmap || BitmapListGetCount(s->bitmap) != 0 || !s->storage.Stat || !s->storage.Delete ||
      s->storage.Stat(name, 0, &local, s->storage.pPrivData) != 0 || local <= s->fileSize)
    return 0;
  DestroyIOBuffer(s->ioBuffer.exchange(nullptr));
  if (s->storage.Delete(name, 0, s->storage.pPrivData) != 0 ||
      (s->storage.Create && s->storage.Create(name, s->fileSize, 0, s->storage.pPrivData) < 0) ||
      !OpenReceiveBuffer(s, name)) {
    UBEX_LOG(1, "Cannot make %s anew at %lld bytes\n", name, (long long)s->fileSize);
    return UBEX_ERR_STORAGE;
  }
  return 0;
}

static int _ubex_getFile(void* impl, const char* host, uint16_t port, const char* name) {
  Session* s = static_cast<Session*>(impl);
  if (!s || !name || !TransferNameOk(name, std::strlen(name))) return UBEX_ERR_INVALID;
  if (s->blockSize <= 0 || s->blockSize > kMaxBlockSize) return UBEX_ERR_INVALID;
  // The local file is made before the handshake (its resume file is read
  // there); one this get made is removed again when the get never started,
  // so a refused get leaves nothing behind. Only a file this call made
  // itself goes, and only while still empty: a file that was there (even
  // one the storage could not look at) or that another get of the same
  // name made meanwhile stays.
  int made = 0;
  if (s->storage.Create &&
      (made = s->storage.Create(name, s->fileSize, UBEX_IO_CREATE_NEW, s->storage.pPrivData)) < 0)
    return UBEX_ERR_STORAGE;
  auto dropMade = [&] {
    int64_t size = -1;
    if (made == 1 && s->storage.Delete && s->storage.Stat &&
        s->storage.Stat(name, 0, &size, s->storage.pPrivData) == 0 && size == 0)
      (void)s->storage.Delete(name, 0, s->storage.pPrivData);
  };
  if (!OpenReceiveBuffer(s, name)) {
    dropMade();
    return UBEX_ERR_STORAGE;
  }
  int rc = UbexConnect2(s, 0, host, port, name, 0, s->blockSize);
  if (rc != 0) {
    DestroyIOBuffer(s->ioBuffer.exchange(nullptr));
    dropMade();
    s->error.store(rc);
    return rc;
  }
  return UbexRecvFile(s);
}

static int _ubex_setOpt(void* impl, int opt, const void* val, int len) {
  (void)len;
  Session* s = static_cast<Session*>(impl);
  if (!s) return UBEX_ERR_INVALID;
  if (opt == 9) {
    s->authorize = reinterpret_cast<UbexAuthorizeFn>(const_cast<void*>(val));
    return 0;
  }
  if (opt == 10) return 0;
  if (!val) return UBEX_ERR_INVALID;
  int32_t v;
  std::memcpy(&v, val, sizeof v);
  // Options 0 and 1 are 32-bit bit rates; with a length of 8 the value is a
  // 64-bit bit rate (above 2.15 Gbit/s).
  int64_t bits = v;
  if ((opt == 0 || opt == 1) && len == 8) std::memcpy(&bits, val, sizeof bits);
  switch (opt) {
    case 0: {
      const int64_t r = bits / 8;
      if (r <= 0) return UBEX_ERR_INVALID;
      UBEX_LOG(4, "Set max bitrate %lld \n", (long long)r);
      s->maxRate.store(r);
      s->curRate.store(r);
      return 0;
    }
    case 1: {
      const int64_t r = bits / 8;
      if (r <= 0) return UBEX_ERR_INVALID;
      s->curRate.store(r);
      return 0;
    }
    case 5: s->blockSize = v; return 0;
    case 6:
      if (v < 0 || v > 5) return UBEX_ERR_NO_HANDLE;
      s->encryptType = v;
      return 0;
    case 7: s->blockSize = v == 1052 ? 980 : (v == 1024 ? 992 : 1316); return 0;
    case 8: {
      int32_t l;
      std::memcpy(&l, static_cast<const uint8_t*>(val) + 128, sizeof l);
      if (l < 1 || l > 128) return UBEX_ERR_INVALID;
      s->authLen = l;
      std::memcpy(s->authData, val, static_cast<size_t>(l));
      return 0;
    }
    case 11:
      if (v < 0) return UBEX_ERR_INVALID;
      s->ioBlocks = v;
      return 0;
    case UBEX_OPT_WRITE_BACKLOG:
      if (v < 1) return UBEX_ERR_INVALID;
      s->backlogBytes = v;
      return 0;
    default: return UBEX_ERR_UNSUPPORTED;
  }
}

static int _ubex_getOpt(void* impl, int opt, void* out, int len) {
  Session* s = static_cast<Session*>(impl);
  if (!s || !out) return UBEX_ERR_INVALID;
  if (opt == 5) {
    int32_t v = s->blockSize;
    std::memcpy(out, &v, sizeof v);
    return 0;
  }
  if (opt == UBEX_OPT_CLIENT_PUTS) {
    // The method is the client's, on both sides: 1 put, 0 get.
    if (len < static_cast<int>(sizeof(int32_t))) return UBEX_ERR_INVALID;
    int32_t v = s->method == 1 ? 1 : 0;
    std::memcpy(out, &v, sizeof v);
    return 0;
  }
  if (opt == UBEX_OPT_FILE_SIZE) {
    if (len < static_cast<int>(sizeof(int64_t))) return UBEX_ERR_INVALID;
    int64_t v = s->fileSize;
    std::memcpy(out, &v, sizeof v);
    return 0;
  }
  if (opt != 4) return UBEX_ERR_UNSUPPORTED;
  UbexStat* st = static_cast<UbexStat*>(out);
  std::memset(st, 0, sizeof *st);
  // A client's size, bitmap and interfaces change until its connect has
  // settled them (a child's are settled before accept returns it).
  const bool settled = s->passive || s->connected.load(std::memory_order_acquire);
  const int n = settled ? std::min(s->passive ? s->chanCount.load() : s->ifCount, kMaxChannels) : 0;
  // The receiving side (an upload's connection, a client's get) reports
  // the rate it receives at; the sending side the rate it sends at.
  const bool receiving = settled && (s->passive ? s->method == 1 : s->method == 0);
  uint64_t br = 0;
  if (receiving) {
    std::lock_guard<std::mutex> g(s->recvLock);
    for (int i = 0; i < n; ++i) br += s->channels[i].smoothRate;
  } else {
    for (int i = 0; i < n; ++i) br += s->channels[i].bitrate.load(std::memory_order_relaxed);
  }
  st->bitrate = SatI32(static_cast<int64_t>(br));
  st->state = s->state.load();
  if (settled) {
    int64_t done;
    if (s->finished.load()) {
      done = s->fileSize;
    } else {
      done = s->bitmap ? int64_t(BitmapListGetCount(s->bitmap)) * s->blockSize : 0;
      done = std::min<int64_t>(done, s->fileSize);
      // A receiver counts stored bytes: what waits in the write-behind
      // buffer is not in the file yet.
      if (receiving) done = std::max<int64_t>(0, done - IOBufferPendingBytes(s->ioBuffer));
      // A sender counts what the receiver acknowledged as received; only the
      // end flag confirms that the whole file is stored, so until it comes
      // (or when the transfer ends without it) the whole file is not claimed.
      else if (s->fileSize > 0) done = std::min<int64_t>(done, s->fileSize - 1);
    }
    st->totalBytes = std::min<int64_t>(done, s->fileSize);
  }
  st->totalTraffic = s->trafficBytes.load();
  st->totalPayload = s->payloadBytes.load();
  // Data packets the sender put on the wire: the sender counts its own; a
  // receiver reads them from the sender's numbering (the last ones may not
  // have arrived). Each carries one block.
  st->totalPack = receiving ? s->peerSeqHigh.load(std::memory_order_relaxed) + 1
                            : int64_t(s->dataPacketsSent.load(std::memory_order_relaxed));
  st->totalLost = uint32_t(std::max(0, s->lostPackets.load(std::memory_order_relaxed)));
  return 0;
}

static int _ubex_stopFile(void* impl) {
  Session* s = static_cast<Session*>(impl);
  if (!s) return UBEX_ERR_INVALID;
  s->error.store(UBEX_ERR_STOPPED);
  UBEX_LOG(3, "Stop upload/download file\n");
  s->state.store(kStEnding);
  return 0;
}

static int _ubex_getName(void* impl, char* buf, int len) {
  Session* s = static_cast<Session*>(impl);
  if (!s || !buf || len <= 0) return UBEX_ERR_INVALID;
  std::strncpy(buf, s->fileName, static_cast<size_t>(len) - 1);
  buf[len - 1] = 0;
  return 0;
}

static int _ubex_getLastError(void* impl) {
  Session* s = static_cast<Session*>(impl);
  return s ? s->error.load() : UBEX_ERR_NO_HANDLE;
}

static int _ubex_wait(void* impl) {
  Session* s = static_cast<Session*>(impl);
  if (!s) return UBEX_ERR_NO_HANDLE;
  std::unique_lock<std::mutex> lk(s->endLock);
  // A child's processing thread delivers the end itself once the queued
  // writes have reached the storage: state 4 alone does not end the wait
  // while it runs, or a transfer would be reported complete before a late
  // write failure.
  auto pending = [&] { return s->procThreadOn && !s->procDone.load(); };
  while (s->endEvent.load() == 0 && (s->state.load() != kStEnding || pending()))
    s->endCond.wait_for(lk, std::chrono::milliseconds(100));
  if (s->endEvent.load() == 0) s->endEvent.store(s->finished.load() ? 1 : 2);
  return s->endEvent.load();
}

static int _ubex_registNotifier(void* impl, UbexNotifyFn fn, void* data) {
  Session* s = static_cast<Session*>(impl);
  if (!s) return UBEX_ERR_INVALID;
  s->notifier = fn;
  s->notifierData = data;
  return 0;
}

}  // namespace tarni::ubex

extern "C" void v2_backend_init(void) {
  using namespace tarni::ubex;
  static const UbexOps ops = {_ubex_open, _ubex_close, _ubex_setCallbacks, _ubex_addInterface,
                              _ubex_addInterface2, _ubex_bind, _ubex_listen, _ubex_accept,
                              _ubex_putFile, _ubex_getFile, _ubex_setOpt, _ubex_getOpt,
                              _ubex_stopFile, _ubex_getName, _ubex_getLastError, _ubex_wait,
                              _ubex_registNotifier};
  ubex_backend_register(UBEX_BACKEND_UDP, &ops);
}
