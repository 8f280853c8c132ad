#pragma once
// One process-wide Redis pool and one-call value helpers: JSON values, plain
// texts, hash fields, key lists, and a simple lock (a key set only if absent,
// with an expiry kept alive by a heart-beat).
//
//   if (auto st = appkit::cache::Init("redis://127.0.0.1:6379", 100, 240, 9, password); !st.ok()) ...
//   appkit::cache::DoSet("session:" + id, session, 3600);
//   auto s = appkit::cache::DoGet<Session>("session:" + id);
//   if (s.ok()) use(*s); else if (s.error().Is(utils::ErrorKind::kNotFound)) ...
//
//   if (auto lk = appkit::cache::LockStart("job:42", 10, 3); lk.ok()) {
//     std::thread heart([&] { (void)appkit::cache::LockHeart("job:42", *lk, 10, 600); });
//     ... work ...
//     (void)appkit::cache::LockEnd("job:42", *lk);
//     heart.join();
//   }
//
// Redis errors are logged at critical level with the caller's location and a
// stack trace and returned in the common status form; the helpers never
// throw. An absent key is kNotFound and is not logged.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "utils/utils/cache/redis.h"

namespace tarni::appkit::cache {

using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;
using utils::cache::RedisPool;

// Sets the pool: at most `max_idle` idle connections, closed after
// `idle_timeout_s` seconds idle; each new connection sends AUTH when
// `password` is not empty (else the URL's password, if any) and SELECT `db`;
// a failure of either fails the dial. A connection idle for 60 s or more is
// checked with PING when borrowed. Nothing is dialled yet. kInvalidArgument
// (logged) when the URL does not parse.
Status Init(const std::string& url, int max_idle, int idle_timeout_s, int db, const std::string& password);
// The pool; before Init logs "Please set cache pool first!" and gives null.
std::shared_ptr<RedisPool> Get(std::source_location loc = std::source_location::current());
Status Ping();
// Logs "[redis pool close]" and closes the pool.
void Close();

// Logs a failed operation: critical level, "<error> -- <file>:<line>" and a
// stack trace.
void LogErr(const std::string& what, std::source_location loc);

Status DoSetJson(const std::string& key, const nlohmann::json& value, long long seconds,
                 std::source_location loc = std::source_location::current());
// The decoded value; kNotFound (not logged) when absent, kProtocol (logged)
// when it is no JSON.
Result<nlohmann::json> DoGetJson(const std::string& key, std::source_location loc = std::source_location::current());
Status DoHSetJson(const std::string& key, const std::string& field, const nlohmann::json& value, long long seconds,
                  std::source_location loc = std::source_location::current());
Result<nlohmann::json> DoHGetJson(const std::string& key, const std::string& field,
                                  std::source_location loc = std::source_location::current());

namespace internal {
template <class T>
Result<nlohmann::json> ToJson(const T& value, std::source_location loc) {
  try {
    return nlohmann::json(value);
  } catch (const std::exception& e) {
    LogErr(std::string("encode: ") + e.what(), loc);
    return Error::Invalid(std::string("encode: ") + e.what());
  }
}
template <class T>
Result<T> FromJson(Result<nlohmann::json> j, std::source_location loc) {
  if (!j.ok()) return j.error();
  try {
    return j->template get<T>();
  } catch (const std::exception& e) {
    LogErr(std::string("decode: ") + e.what(), loc);
    return Error::Make(ErrorKind::kProtocol, std::string("decode: ") + e.what());
  }
}
}  // namespace internal

// SETEX key seconds <JSON>. A value that cannot be encoded is an error
// (logged) and nothing is stored.
template <class T>
Status DoSet(const std::string& key, const T& value, long long seconds,
             std::source_location loc = std::source_location::current()) {
  auto j = internal::ToJson(value, loc);
  if (!j.ok()) return j.error();
  return DoSetJson(key, *j, seconds, loc);
}

// GET key, decoded as T; kNotFound when absent (no log), kProtocol when
// undecodable (logged).
template <class T>
Result<T> DoGet(const std::string& key, std::source_location loc = std::source_location::current()) {
  return internal::FromJson<T>(DoGetJson(key, loc), loc);
}

// HSET key field <JSON>, then EXPIRE key seconds; ok when both succeed.
template <class T>
Status DoHSet(const std::string& key, const std::string& field, const T& value, long long seconds,
              std::source_location loc = std::source_location::current()) {
  auto j = internal::ToJson(value, loc);
  if (!j.ok()) return j.error();
  return DoHSetJson(key, field, *j, seconds, loc);
}

template <class T>
Result<T> DoHGet(const std::string& key, const std::string& field,
                 std::source_location loc = std::source_location::current()) {
  return internal::FromJson<T>(DoHGetJson(key, field, loc), loc);
}

// DEL key: ok when Redis reported no error (also for an absent key).
Status DoDel(const std::string& key, std::source_location loc = std::source_location::current());
// EXPIRE key seconds: true only when the key exists.
Result<bool> DoExpire(const std::string& key, long long seconds,
                      std::source_location loc = std::source_location::current());
// SET key <unique value> NX EX seconds, one command, so the key never stays
// without expiry; true when this call set it.
Result<bool> DoSetNx(const std::string& key, long long seconds,
                     std::source_location loc = std::source_location::current());
Status DoHDel(const std::string& key, const std::string& field,
              std::source_location loc = std::source_location::current());
Result<std::vector<std::string>> DoHkeys(const std::string& key,
                                         std::source_location loc = std::source_location::current());
Result<long long> DoHLen(const std::string& key, std::source_location loc = std::source_location::current());
// SETEX when seconds is not 0, else SET.
Status DoStrSet(const std::string& key, const std::string& text, long long seconds,
                std::source_location loc = std::source_location::current());
// The text; kNotFound (not logged) when absent.
Result<std::string> DoStrGet(const std::string& key, std::source_location loc = std::source_location::current());
Result<std::vector<std::string>> DoKeys(const std::string& pattern,
                                        std::source_location loc = std::source_location::current());

// The holder's proof of a simple lock: its unique value.
struct LockToken {
  std::string value;
};

// Pause between LockStart attempts and between heart-beats.
struct LockTiming {
  std::chrono::milliseconds retry_pause{500};
  std::chrono::milliseconds heart_interval{1000};
};
void SetLockTiming(LockTiming t);

// Up to `tries` attempts of SET key <unique value> NX EX seconds, a pause
// after every failed one (the last too). kLockBusy when none succeeded (or
// tries <= 0), or the last Redis error.
Result<LockToken> LockStart(const std::string& key, long long seconds, int tries,
                            std::source_location loc = std::source_location::current());
// Renews the expiry while the key still holds `token`: at once, then after
// every heart interval. Blocks: run it on a thread of its own. Returns ok
// when more than `max_seconds` passed since the start (counted in whole
// seconds of the UTC clock), kLockLost when a renewal found the key ended or
// taken over, or the Redis error that stopped it (logged).
Status LockHeart(const std::string& key, const LockToken& token, long long seconds, double max_seconds,
                 std::source_location loc = std::source_location::current());
// Deletes the key only while it holds `token`; kLockLost (logged) when the
// lock had been lost, or the Redis error (logged).
Status LockEnd(const std::string& key, const LockToken& token,
               std::source_location loc = std::source_location::current());

}  // namespace tarni::appkit::cache
