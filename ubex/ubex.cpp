// Handle interface, back-end registry and log of the Ubex library.
#include "ubex/ubex.h"

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <new>

#include "ubex/encryption.h"
#define UBEX_UNIT "ubex"
#include "ubex/ulog.h"

namespace tarni::ubex {

std::atomic<int> g_LogLevel{1};
std::atomic<FILE*> g_fpLog{nullptr};

namespace {
// Prefix and message are two writes; one lock keeps lines of different
// threads from interleaving.
std::mutex& LogMutex() {
  // A function-local static is built on first use and C++ makes that construction thread-safe, so
  // a line logged during another unit's static initialisation still finds a working mutex.
  static std::mutex m;
  return m;
}

// Static storage starts out zeroed, and a null entry means that no back end has registered for
// that type.
std::atomic<const UbexOps*> backend_impls[UBEX_BACKEND_COUNT];
}  // namespace

// The level is not looked at here, because LogOn has already filtered the call. The stream is read
// and written under one lock that ubex_setLogFile also takes, so once that function returns, no
// line is still going to the previous stream.
void LogWrite(int level, const char* func, const char* unit, int line, const char* fmt, ...) {
  (void)level;
  timeval tv;
  gettimeofday(&tv, nullptr);
  int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  std::lock_guard<std::mutex> g(LogMutex());
  FILE* set = g_fpLog.load(std::memory_order_relaxed);
  FILE* fp = set ? set : stderr;
  // The second number is the low 32 bits of the first: 1700000000000 ms prints as 3487918080. It
  // wraps about every 49.7 days.
  std::fprintf(fp, "[%ld][%u][%s, %s:%d]  ", static_cast<long>(ms), static_cast<uint32_t>(ms), func,
               unit, line);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(fp, fmt, ap);
  va_end(ap);
  // Only a stream set by the program is flushed after each line; stderr is unbuffered by default.
  if (set) std::fflush(set);
}

}  // namespace tarni::ubex

using namespace tarni::ubex;

extern "C" {

int ubex_backend_register(UBEX_BACKEND_TYPE type, const UbexOps* ops) {
  if (!ops || type >= UBEX_BACKEND_COUNT) return -1;
  const UbexOps* expected = nullptr;
  // The exchange succeeds only while the slot is null, so of two threads registering the same type
  // one wins and the other gets -2. Registering the same table twice also gives -2.
  if (!backend_impls[type].compare_exchange_strong(expected, ops)) return -2;
  return 0;
}

const UbexOps* ubex_backend_ops(UBEX_BACKEND_TYPE type) {
  if (type >= UBEX_BACKEND_COUNT) return nullptr;
  // The acquire load pairs with the exchange in ubex_backend_register, so a thread that sees the
  // pointer also sees the table contents written before registration.
  return backend_impls[type].load(std::memory_order_acquire);
}

void ubex_backend_init(UbexHandleRec* rec) {
  if (rec) *rec = UbexHandleRec{};
}

int ubex_backend_set(UbexHandleRec* rec, void* impl, UBEX_BACKEND_TYPE type) {
  if (!rec || type >= UBEX_BACKEND_COUNT) return UBEX_ERR_INVALID;
  rec->impl = impl;
  rec->type = type;
  // This may store null when nothing is registered for the type, and the function still returns 0.
  // Operations on such a handle then end in UBEX_ERR_NO_HANDLE.
  rec->ops = ubex_backend_ops(type);
  return 0;
}

int ubex_get_backend(UbexHandle h) {
  if (!h) return UBEX_ERR_INVALID;
  return static_cast<int>(h->type);
}

// Until a hook has filled the registry, ubex_open finds no table and returns null, which is why
// this has to run first.
void ubex_global_init(void) {
#ifdef UBEX_HAVE_UDP_BACKEND
  v2_backend_init();
#endif
#ifdef UBEX_HAVE_WS_BACKEND
  ws_backend_init();
#endif
  EVPOSSL_Init();
}

void ubex_getVersion(int* major, int* minor, int* patch) {
  if (major) *major = UBEX_VERSION_MAJOR;
  if (minor) *minor = UBEX_VERSION_MINOR;
  if (patch) *patch = UBEX_VERSION_PATCH;
}

const char* ubex_getVersionText(void) { return UBEX_VERSION_TEXT; }

void ubex_setLogLevel(int level) {
  if (level < 0 || level > 4) return;
  g_LogLevel.store(level, std::memory_order_relaxed);
}

int ubex_getLogLevel(void) { return g_LogLevel.load(std::memory_order_relaxed); }

void ubex_setLogFile(FILE* fp) {
  std::lock_guard<std::mutex> g(LogMutex());
  g_fpLog.store(fp, std::memory_order_relaxed);
}

UbexHandle ubex_open(int passive, UBEX_BACKEND_TYPE type) {
  if (type >= UBEX_BACKEND_COUNT) {
    UBEX_LOG(kLogError, "Invalid backend type %d\n", static_cast<int>(type));
    return nullptr;
  }
  const UbexOps* ops = ubex_backend_ops(type);
  if (!ops) {
    UBEX_LOG(kLogError, "Unsupport backend type %d\n", static_cast<int>(type));
    return nullptr;
  }
  auto* h = new (std::nothrow) UbexHandleRec{};
  if (!h) {
    UBEX_LOG(kLogError, "out of memory\n");
    return nullptr;
  }
  h->type = type;
  h->ops = ops;
  // A missing open slot and an open that returns null are treated alike: the record is deleted and
  // the caller gets null.
  h->impl = ops->open ? ops->open(passive) : nullptr;
  if (!h->impl) {
    UBEX_LOG(kLogError, "ubex open failed\n");
    delete h;
    return nullptr;
  }
  return h;
}

// The back end closes first because its result decides who owns the record. After a nonzero result
// h stays valid and still belongs to the caller; after 0 it must not be used again.
int ubex_close(UbexHandle h) {
  if (!h || !h->ops || !h->ops->close) return UBEX_ERR_NO_HANDLE;
  int r = h->ops->close(h->impl);
  if (r == 0) delete h;
  return r;
}

// The macro contains the return statements, so it ends the function that uses it. __VA_OPT__ drops
// the comma for slots that take nothing but impl: UBEX_CALL(h, wait) calls wait(h->impl). The
// argument h is evaluated several times and should be a plain variable.
#define UBEX_CALL(h, slot, ...)                                            \
  do {                                                                     \
    if (!(h) || !(h)->ops || !(h)->ops->slot) return UBEX_ERR_NO_HANDLE;   \
    return (h)->ops->slot((h)->impl __VA_OPT__(, ) __VA_ARGS__);           \
  } while (0)

int ubex_setCallbacks(UbexHandle h, const StorageOps* s) { UBEX_CALL(h, setCallbacks, s); }
int ubex_addInterface(UbexHandle h, const char* dev) { UBEX_CALL(h, addInterface, dev); }
int ubex_addInterface2(UbexHandle h, const char* dev, uint16_t port) {
  UBEX_CALL(h, addInterface2, dev, port);
}
int ubex_bind(UbexHandle h, const char* addr, uint16_t port) { UBEX_CALL(h, bind, addr, port); }
int ubex_listen(UbexHandle h, int backlog) { UBEX_CALL(h, listen, backlog); }
int ubex_putFile(UbexHandle h, const char* host, uint16_t port, const char* name, int64_t offset,
                 int64_t size) {
  UBEX_CALL(h, putFile, host, port, name, offset, size);
}
int ubex_getFile(UbexHandle h, const char* host, uint16_t port, const char* name) {
  UBEX_CALL(h, getFile, host, port, name);
}
int ubex_setOpt(UbexHandle h, int opt, const void* val, int len) {
  UBEX_CALL(h, setOpt, opt, val, len);
}
int ubex_getOpt(UbexHandle h, int opt, void* val, int len) { UBEX_CALL(h, getOpt, opt, val, len); }
// The length tells the back end which form it gets: 3000000000 is passed as 8 bytes, 1000000 as 4.
// Values below INT32_MIN are raised to it before the cast.
int ubex_setRateOpt(UbexHandle h, int opt, int64_t bits) {
  if (bits > INT32_MAX) return ubex_setOpt(h, opt, &bits, int(sizeof bits));
  const int32_t v = static_cast<int32_t>(bits < INT32_MIN ? INT32_MIN : bits);
  return ubex_setOpt(h, opt, &v, int(sizeof v));
}
int ubex_stopPutFile(UbexHandle h) { UBEX_CALL(h, stopFile); }
int ubex_stopGetFile(UbexHandle h) { UBEX_CALL(h, stopFile); }
int ubex_getName(UbexHandle h, char* buf, int len) { UBEX_CALL(h, getName, buf, len); }
int ubex_getLastError(UbexHandle h) { UBEX_CALL(h, getLastError); }
int ubex_wait(UbexHandle h) { UBEX_CALL(h, wait); }
int ubex_registNotifier(UbexHandle h, UbexNotifyFn fn, void* user) {
  UBEX_CALL(h, registNotifier, fn, user);
}

// Null covers a bad handle, no connection from the back end and lack of memory alike. The new
// handle takes the listener's type, and its table comes from the registry.
UbexHandle ubex_accept(UbexHandle h, int timeout_us) {
  if (!h || !h->ops || !h->ops->accept) return nullptr;
  void* conn = h->ops->accept(h->impl, timeout_us);
  if (!conn) return nullptr;
  auto* c = new (std::nothrow) UbexHandleRec{};
  if (!c) {
    UBEX_LOG(kLogError, "out of memory\n");
    // Nothing else refers to the accepted connection yet, so it is closed here or it would leak.
    if (h->ops->close) h->ops->close(conn);
    return nullptr;
  }
  ubex_backend_init(c);
  ubex_backend_set(c, conn, h->type);
  return c;
}

}  // extern "C"
