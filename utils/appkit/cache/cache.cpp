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

const ucache::Script kExpireIfHolder(
    "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
    "  return redis.call('EXPIRE', KEYS[1], ARGV[2])\n"
    "end\n"
    "return 0\n");

const ucache::Script kDelIfHolder(
    "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
    "  return redis.call('DEL', KEYS[1])\n"
    "end\n"
    "return 0\n");

// Runs one command on the pool; a failure is logged and gives nullopt.
std::optional<ucache::Reply> Run(RedisPool::Args args, std::source_location loc) {
  auto pool = Get(loc);
  if (!pool) return std::nullopt;
  auto r = pool->Do(args);
  if (r.err) {
    LogErr(r.err.message(), loc);
    return std::nullopt;
  }
  return std::move(r.value);
}

std::optional<nlohmann::json> Decode(const ucache::Reply& r, std::source_location loc) {
  if (r.IsNil()) return std::nullopt;  // absent: no log line
  auto j = nlohmann::json::parse(r.str, nullptr, false);
  if (j.is_discarded()) {
    LogErr("decode: invalid JSON value", loc);
    return std::nullopt;
  }
  return j;
}

std::optional<std::string> Encode(const nlohmann::json& value, std::source_location loc) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    LogErr(std::string("encode: ") + e.what(), loc);
    return std::nullopt;
  }
}

}  // namespace

void LogErr(const std::string& what, std::source_location loc) {
  void* frames[32];
  int n = backtrace(frames, 32);
  std::string trace;
  if (char** syms = backtrace_symbols(frames, n)) {
    for (int i = 1; i < n; ++i) {
      trace += "\n\t";
      trace += syms[i];
    }
    std::free(syms);
  }
  ::tarni::utils::log::Std().Output(::tarni::utils::log::kCritical, {ShortFile(loc.file_name()), static_cast<int>(loc.line())},
                                    what + " -- " + ShortFile(loc.file_name()) + ":" + std::to_string(loc.line()) + trace);
}

bool Init(const std::string& url, int max_idle, int idle_timeout_s, int db, const std::string& password) {
  ucache::RedisPoolOptions o;
  o.max_idle = max_idle;
  o.idle_timeout = std::chrono::seconds(idle_timeout_s);
  o.test_on_borrow_after = std::chrono::seconds(60);
  o.ping_on_dial = false;
  if (!password.empty()) o.password = password;
  o.db = db;
  auto p = RedisPool::Create(url, o);
  if (p.err) {
    TLOG_CRITICAL << "redis pool " << ucache::MaskRedisUrl(url) << ": " << p.err.message();
    return false;
  }
  std::lock_guard lk(g_mu);
  g_pool = std::move(p.value);
  return true;
}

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

Error Ping() {
  auto pool = Get();
  if (!pool) return Error("redis: no pool");
  return pool->Ping();
}

void Close() {
  TLOG_INFO << "[redis pool close]";
  std::shared_ptr<RedisPool> p;
  {
    std::lock_guard lk(g_mu);
    p.swap(g_pool);
  }
  if (p) p->Close();
}

bool DoSetJson(const std::string& key, const nlohmann::json& value, long long seconds, std::source_location loc) {
  auto text = Encode(value, loc);
  if (!text) return false;
  return Run({"SETEX", key, std::to_string(seconds), *text}, loc).has_value();
}

std::optional<nlohmann::json> DoGetJson(const std::string& key, std::source_location loc) {
  auto r = Run({"GET", key}, loc);
  if (!r) return std::nullopt;
  return Decode(*r, loc);
}

bool DoHSetJson(const std::string& key, const std::string& field, const nlohmann::json& value, long long seconds,
                std::source_location loc) {
  auto text = Encode(value, loc);
  if (!text) return false;
  auto pool = Get(loc);
  if (!pool) return false;
  auto r = pool->Pipeline({{"HSET", key, field, *text}, {"EXPIRE", key, std::to_string(seconds)}});
  if (r.err) {
    LogErr(r.err.message(), loc);
    return false;
  }
  return true;
}

std::optional<nlohmann::json> DoHGetJson(const std::string& key, const std::string& field, std::source_location loc) {
  auto r = Run({"HGET", key, field}, loc);
  if (!r) return std::nullopt;
  return Decode(*r, loc);
}

bool DoDel(const std::string& key, std::source_location loc) {
  return Run({"DEL", key}, loc).has_value();
}

bool DoExpire(const std::string& key, long long seconds, std::source_location loc) {
  auto r = Run({"EXPIRE", key, std::to_string(seconds)}, loc);
  return r && r->integer == 1;
}

bool DoSetNx(const std::string& key, long long seconds, std::source_location loc) {
  auto r = Run({"SET", key, utils::lock::RandomLockValue(), "NX", "EX", std::to_string(seconds)}, loc);
  return r && r->IsOk();
}

bool DoHDel(const std::string& key, const std::string& field, std::source_location loc) {
  return Run({"HDEL", key, field}, loc).has_value();
}

std::vector<std::string> DoHkeys(const std::string& key, std::source_location loc) {
  std::vector<std::string> out;
  auto r = Run({"HKEYS", key}, loc);
  if (!r) return out;
  for (auto& e : r->elements) out.push_back(std::move(e.str));
  return out;
}

long long DoHLen(const std::string& key, std::source_location loc) {
  auto r = Run({"HLEN", key}, loc);
  return r ? r->integer : 0;
}

bool DoStrSet(const std::string& key, const std::string& text, long long seconds, std::source_location loc) {
  if (seconds != 0) return Run({"SETEX", key, std::to_string(seconds), text}, loc).has_value();
  return Run({"SET", key, text}, loc).has_value();
}

std::pair<bool, std::string> DoStrGet(const std::string& key, std::source_location loc) {
  auto r = Run({"GET", key}, loc);
  if (!r || r->IsNil()) return {false, {}};
  return {true, std::move(r->str)};
}

std::pair<bool, std::vector<std::string>> DoKeys(const std::string& pattern, std::source_location loc) {
  auto r = Run({"KEYS", pattern}, loc);
  if (!r) return {false, {}};
  std::vector<std::string> keys;
  for (auto& e : r->elements) keys.push_back(std::move(e.str));
  return {true, std::move(keys)};
}

void SetLockTiming(LockTiming t) {
  std::lock_guard lk(g_timing_mu);
  g_timing = t;
}

LockToken LockStart(const std::string& key, long long seconds, int tries, std::source_location loc) {
  auto pause = Timing().retry_pause;
  for (int i = 0; i < tries; ++i) {
    std::string value = utils::lock::RandomLockValue();
    auto r = Run({"SET", key, value, "NX", "EX", std::to_string(seconds)}, loc);
    if (r && r->IsOk()) return LockToken{std::move(value)};
    std::this_thread::sleep_for(pause);
  }
  return {};
}

void LockHeart(const std::string& key, const LockToken& token, long long seconds, double max_seconds,
               std::source_location loc) {
  if (!token) return;
  auto interval = Timing().heart_interval;
  auto whole_now = [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); };
  const auto start = whole_now();
  for (;;) {
    auto pool = Get(loc);
    if (!pool) return;
    auto r = kExpireIfHolder.Run(*pool, {key}, {token.value, std::to_string(seconds)});
    if (r.err) {
      LogErr(r.err.message(), loc);
      return;
    }
    if (r.value.integer != 1) return;  // ended, expired or taken over
    std::this_thread::sleep_for(interval);
    double passed = std::chrono::duration<double>(whole_now() - start).count();
    if (passed > max_seconds) return;
  }
}

bool LockEnd(const std::string& key, const LockToken& token, std::source_location loc) {
  if (!token) return false;
  auto pool = Get(loc);
  if (!pool) return false;
  auto r = kDelIfHolder.Run(*pool, {key}, {token.value});
  if (r.err) {
    LogErr(r.err.message(), loc);
    return false;
  }
  if (r.value.integer != 1) {
    TLOG_WARNING << "lock " << key << ": lost before its end (expired or held by another)";
    return false;
  }
  return true;
}

}  // namespace tarni::appkit::cache
