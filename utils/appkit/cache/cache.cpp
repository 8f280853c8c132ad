/*
 * Runs Redis commands through one process-wide pool and turns the replies into JSON, texts,
 * numbers or an error. Init puts the pool in place and Close takes it away; outside that span a
 * command ends with the "redis: no pool" error. Plain commands go through Run, which logs a
 * failure with the caller's location, and JSON values pass through Encode and Decode. The lock
 * calls share a random token: LockStart stores it under the key, and LockHeart and LockEnd act
 * only while the key still holds it.
 */
#include "utils/appkit/cache/cache.h"

#include <execinfo.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "utils/utils/lock/redis_lock.h"
#include "utils/utils/log/log.h"

namespace tarni::appkit::cache {

namespace ucache = utils::cache;

namespace {

// Guards the g_pool pointer only; commands run outside it on a shared reference, so a slow one
// does not hold up the others.
std::mutex g_mu;
std::shared_ptr<RedisPool> g_pool;
std::mutex g_timing_mu;
LockTiming g_timing;

LockTiming Timing() {
  std::lock_guard lk(g_timing_mu);
  return g_timing;
}

const char* ShortFile(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}

// Compare and renew run as one script because Redis lets no other command in between. With a
// separate GET and EXPIRE the lock could run out and be taken in the gap, and the new holder's key
// would be renewed. The answer is 1 only when the token matched and the expiry was set.
const ucache::Script kExpireIfHolder(
    "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
    "  return redis.call('EXPIRE', KEYS[1], ARGV[2])\n"
    "end\n"
    "return 0\n");

// The same comparison before a delete, so that a late holder cannot remove the lock of the one who
// came after it.
const ucache::Script kDelIfHolder(
    "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
    "  return redis.call('DEL', KEYS[1])\n"
    "end\n"
    "return 0\n");

Error NoPool() { return Error::Make(ErrorKind::kUnavailable, "redis: no pool"); }

// Runs one command on the pool; a failure is logged and returned.
Result<ucache::Reply> Run(RedisPool::Args args, std::source_location loc) {
  auto pool = Get(loc);
  if (!pool) return NoPool();
  auto r = pool->Do(args);
  if (!r.ok()) LogErr(r.error().message, loc);
  return r;
}

Result<nlohmann::json> Decode(const ucache::Reply& r, std::source_location loc) {
  if (r.IsNil()) return Error::NotFound("redis: no such key");  // absent: no log line
  // With exceptions turned off a bad text comes back as a discarded value. A stored JSON null is a
  // valid value and differs from an absent key.
  auto j = nlohmann::json::parse(r.str, nullptr, false);
  if (j.is_discarded()) {
    LogErr("decode: invalid JSON value", loc);
    return Error::Make(ErrorKind::kProtocol, "decode: invalid JSON value");
  }
  return j;
}

// dump() throws on a string that is not valid UTF-8; the exception becomes an error here, before
// anything is sent.
Result<std::string> Encode(const nlohmann::json& value, std::source_location loc) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    LogErr(std::string("encode: ") + e.what(), loc);
    return Error::Invalid(std::string("encode: ") + e.what());
  }
}

}  // namespace

void LogErr(const std::string& what, std::source_location loc) {
  void* frames[32];
  int n = backtrace(frames, 32);
  std::string trace;
  if (char** syms = backtrace_symbols(frames, n)) {
    // Frame 0 is this function itself, so the trace starts at its caller.
    for (int i = 1; i < n; ++i) {
      trace += "\n\t";
      trace += syms[i];
    }
    // The array and its texts are one allocation, freed together. When it could not be made, the
    // line is logged without a trace.
    std::free(syms);
  }
  ::tarni::utils::log::Std().Output(::tarni::utils::log::kCritical, {ShortFile(loc.file_name()), static_cast<int>(loc.line())},
                                    what + " -- " + ShortFile(loc.file_name()) + ":" + std::to_string(loc.line()) + trace);
}

Status Init(const std::string& url, int max_idle, int idle_timeout_s, int db, const std::string& password) {
  ucache::RedisPoolOptions o;
  o.max_idle = max_idle;
  o.idle_timeout = std::chrono::seconds(idle_timeout_s);
  o.test_on_borrow_after = std::chrono::seconds(60);
  o.ping_on_dial = false;
  if (!password.empty()) o.password = password;
  o.db = db;
  auto p = RedisPool::Create(url, o);
  if (!p.ok()) {
    TLOG_CRITICAL << "redis pool " << ucache::MaskRedisUrl(url) << ": " << p.error().message;
    return p.error();
  }
  // The new pool is published only once it exists, so a failed Init leaves the former one in use.
  // Callers already holding the former pool keep it until they are done.
  std::lock_guard lk(g_mu);
  g_pool = std::move(*p);
  return {};
}

// The returned reference keeps the pool object alive for the caller even if Close or Init replaces
// it meanwhile.
std::shared_ptr<RedisPool> Get(std::source_location loc) {
  {
    std::lock_guard lk(g_mu);
    if (g_pool) return g_pool;
  }
  ::tarni::utils::log::Std().Output(::tarni::utils::log::kCritical,
                                    {ShortFile(loc.file_name()), static_cast<int>(loc.line())},
                                    "Please set cache pool first!");
  return nullptr;
}

Status Ping() {
  auto pool = Get();
  if (!pool) return NoPool();
  return pool->Ping();
}

void Close() {
  TLOG_INFO << "[redis pool close]";
  std::shared_ptr<RedisPool> p;
  {
    std::lock_guard lk(g_mu);
    // Swapped out under the lock and closed after it: later Get calls find no pool, and a second
    // Close has nothing to close.
    p.swap(g_pool);
  }
  if (p) p->Close();
}

Status DoSetJson(const std::string& key, const nlohmann::json& value, long long seconds, std::source_location loc) {
  auto text = Encode(value, loc);
  if (!text.ok()) return text.error();
  return Run({"SETEX", key, std::to_string(seconds), *text}, loc).status();
}

Result<nlohmann::json> DoGetJson(const std::string& key, std::source_location loc) {
  auto r = Run({"GET", key}, loc);
  if (!r.ok()) return r.error();
  return Decode(*r, loc);
}

Status DoHSetJson(const std::string& key, const std::string& field, const nlohmann::json& value, long long seconds,
                  std::source_location loc) {
  auto text = Encode(value, loc);
  if (!text.ok()) return text.error();
  auto pool = Get(loc);
  if (!pool) return NoPool();
  // The expiry belongs to the whole hash, so writing one field restarts the lifetime of its other
  // fields too.
  auto r = pool->Pipeline({{"HSET", key, field, *text}, {"EXPIRE", key, std::to_string(seconds)}});
  if (!r.ok()) {
    LogErr(r.error().message, loc);
    return r.error();
  }
  return {};
}

Result<nlohmann::json> DoHGetJson(const std::string& key, const std::string& field, std::source_location loc) {
  auto r = Run({"HGET", key, field}, loc);
  if (!r.ok()) return r.error();
  return Decode(*r, loc);
}

// The count of removed keys is dropped, so deleting an absent key succeeds as well.
Status DoDel(const std::string& key, std::source_location loc) {
  return Run({"DEL", key}, loc).status();
}

Result<bool> DoExpire(const std::string& key, long long seconds, std::source_location loc) {
  auto r = Run({"EXPIRE", key, std::to_string(seconds)}, loc);
  if (!r.ok()) return r.error();
  // Redis answers 0 for an absent key, which gives false rather than an error.
  return r->integer == 1;
}

// The random value is not handed out, so LockEnd cannot release this key; it goes by expiry or
// DoDel. An existing key gives false.
Result<bool> DoSetNx(const std::string& key, long long seconds, std::source_location loc) {
  auto r = Run({"SET", key, utils::lock::RandomLockValue(), "NX", "EX", std::to_string(seconds)}, loc);
  if (!r.ok()) return r.error();
  return r->IsOk();
}

Status DoHDel(const std::string& key, const std::string& field, std::source_location loc) {
  return Run({"HDEL", key, field}, loc).status();
}

namespace {
// Moves the texts out of the reply, which is spent afterwards.
std::vector<std::string> Texts(ucache::Reply& r) {
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (auto& e : r.elements) out.push_back(std::move(e.str));
  return out;
}
}  // namespace

Result<std::vector<std::string>> DoHkeys(const std::string& key, std::source_location loc) {
  auto r = Run({"HKEYS", key}, loc);
  if (!r.ok()) return r.error();
  return Texts(*r);
}

Result<long long> DoHLen(const std::string& key, std::source_location loc) {
  auto r = Run({"HLEN", key}, loc);
  if (!r.ok()) return r.error();
  return r->integer;
}

Status DoStrSet(const std::string& key, const std::string& text, long long seconds, std::source_location loc) {
  // Zero means no expiry: a plain SET also clears one the key had before. A negative number still
  // goes to SETEX, which Redis refuses.
  if (seconds != 0) return Run({"SETEX", key, std::to_string(seconds), text}, loc).status();
  return Run({"SET", key, text}, loc).status();
}

Result<std::string> DoStrGet(const std::string& key, std::source_location loc) {
  auto r = Run({"GET", key}, loc);
  if (!r.ok()) return r.error();
  if (r->IsNil()) return Error::NotFound("redis: no such key");
  return std::move(r->str);
}

Result<std::vector<std::string>> DoKeys(const std::string& pattern, std::source_location loc) {
  auto r = Run({"KEYS", pattern}, loc);
  if (!r.ok()) return r.error();
  return Texts(*r);
}

void SetLockTiming(LockTiming t) {
  std::lock_guard lk(g_timing_mu);
  g_timing = t;
}

// Tries up to `tries` times with a pause after each failure, the last included: 3 failed tries
// take three pauses. With `tries` at 0 or below nothing is sent and the answer is kLockBusy.
Result<LockToken> LockStart(const std::string& key, long long seconds, int tries, std::source_location loc) {
  auto pause = Timing().retry_pause;
  std::optional<Error> last;
  for (int i = 0; i < tries; ++i) {
    std::string value = utils::lock::RandomLockValue();
    auto r = Run({"SET", key, value, "NX", "EX", std::to_string(seconds)}, loc);
    if (r.ok() && r->IsOk()) return LockToken{std::move(value)};
    // An error outweighs a busy key: if try 1 fails with an error and tries 2 and 3 find the key
    // held, the caller gets that error.
    if (!r.ok()) last = r.error();
    std::this_thread::sleep_for(pause);
  }
  if (last) return *last;
  return Error::Make(ErrorKind::kLockBusy, "lock " + key + ": held by another");
}

// Blocks while renewing the lock, until the time is up (success), the lock is lost or a command
// fails. Success leaves the lock held for its remaining expiry, so LockEnd is still due. `seconds`
// must exceed the heartbeat interval, or the key runs out between two renewals.
Status LockHeart(const std::string& key, const LockToken& token, long long seconds, double max_seconds,
                 std::source_location loc) {
  if (token.value.empty()) return Error::Invalid("lock " + key + ": no token");
  auto interval = Timing().heart_interval;
  auto whole_now = [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); };
  const auto start = whole_now();
  for (;;) {
    // Fetched anew each round, so a Close during the wait ends the loop with an error.
    auto pool = Get(loc);
    if (!pool) return NoPool();
    auto r = kExpireIfHolder.Run(*pool, {key}, {token.value, std::to_string(seconds)});
    if (!r.ok()) {
      LogErr(r.error().message, loc);
      return r.error();
    }
    // Ended, expired or taken over.
    if (r->integer != 1) return Error::Make(ErrorKind::kLockLost, "lock " + key + ": lost before its end");
    std::this_thread::sleep_for(interval);
    double passed = std::chrono::duration<double>(whole_now() - start).count();
    // Both times are cut to whole seconds and the limit must be exceeded: with a limit of 10, a
    // start at 100.9 counts as 100 and the loop ends at the first check from 111.0 on.
    if (passed > max_seconds) return {};
  }
}

Status LockEnd(const std::string& key, const LockToken& token, std::source_location loc) {
  if (token.value.empty()) return Error::Invalid("lock " + key + ": no token");
  auto pool = Get(loc);
  if (!pool) return NoPool();
  auto r = kDelIfHolder.Run(*pool, {key}, {token.value});
  if (!r.ok()) {
    LogErr(r.error().message, loc);
    return r.error();
  }
  // Zero means the key is gone or holds another token; nothing was deleted, and the caller learns
  // that its work may have overlapped with another holder's.
  if (r->integer != 1) {
    TLOG_WARNING << "lock " << key << ": lost before its end (expired or held by another)";
    return Error::Make(ErrorKind::kLockLost, "lock " + key + ": lost before its end (expired or held by another)");
  }
  return {};
}

}  // namespace tarni::appkit::cache
