#pragma once
// One process-wide Redis pool and one-call value helpers: JSON values, plain
// texts, hash fields, key lists, and a simple lock (a key set only if absent,
// with an expiry kept alive by a heart-beat).
//
//   appkit::cache::Init("redis://127.0.0.1:6379", 100, 240, 9, password);
//   if (appkit::cache::Ping()) ... stop ...
//   appkit::cache::DoSet("session:" + id, session, 3600);
//   Session s; if (appkit::cache::DoGet("session:" + id, s)) ...
//
//   if (auto lk = appkit::cache::LockStart("job:42", 10, 3)) {
//     std::thread heart([&] { appkit::cache::LockHeart("job:42", lk, 10, 600); });
//     ... work ...
//     appkit::cache::LockEnd("job:42", lk);
//     heart.join();
//   }
//
// Redis errors are logged at critical level with the caller's location and a
// stack trace; the helpers then answer false, empty or zero and never throw.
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

using utils::cache::Error;
using utils::cache::RedisPool;

// Sets the pool: at most `max_idle` idle connections, closed after
// `idle_timeout_s` seconds idle; each new connection sends AUTH when
// `password` is not empty (else the URL's password, if any) and SELECT `db`;
// a failure of either fails the dial. A connection idle for 60 s or more is
// checked with PING when borrowed. Nothing is dialled yet. False (logged)
// when the URL does not parse.
bool Init(const std::string& url, int max_idle, int idle_timeout_s, int db, const std::string& password);
// The pool; before Init logs "Please set cache pool first!" and gives null.
std::shared_ptr<RedisPool> Get(std::source_location loc = std::source_location::current());
Error Ping();
// Logs "[redis pool close]" and closes the pool.
void Close();

// Logs a failed operation: critical level, "<error> -- <file>:<line>" and a
// stack trace.
void LogErr(const std::string& what, std::source_location loc);

bool DoSetJson(const std::string& key, const nlohmann::json& value, long long seconds,
               std::source_location loc = std::source_location::current());
std::optional<nlohmann::json> DoGetJson(const std::string& key,
                                        std::source_location loc = std::source_location::current());
bool DoHSetJson(const std::string& key, const std::string& field, const nlohmann::json& value, long long seconds,
                std::source_location loc = std::source_location::current());
std::optional<nlohmann::json> DoHGetJson(const std::string& key, const std::string& field,
                                         std::source_location loc = std::source_location::current());

// SETEX key seconds <JSON>. A value that cannot be encoded is an error
// (logged, false) and nothing is stored.
template <class T>
bool DoSet(const std::string& key, const T& value, long long seconds,
           std::source_location loc = std::source_location::current()) {
  nlohmann::json j;
  try {
    j = value;
  } catch (const std::exception& e) {
    LogErr(std::string("encode: ") + e.what(), loc);
    return false;
  }
  return DoSetJson(key, j, seconds, loc);
}

// GET key, decoded into `out`; false when absent (no log) or undecodable (logged).
template <class T>
bool DoGet(const std::string& key, T& out, std::source_location loc = std::source_location::current()) {
  auto j = DoGetJson(key, loc);
  if (!j) return false;
  try {
    out = j->template get<T>();
  } catch (const std::exception& e) {
    LogErr(std::string("decode: ") + e.what(), loc);
    return false;
  }
  return true;
}

// HSET key field <JSON>, then EXPIRE key seconds; true when both succeed.
template <class T>
bool DoHSet(const std::string& key, const std::string& field, const T& value, long long seconds,
            std::source_location loc = std::source_location::current()) {
  nlohmann::json j;
  try {
    j = value;
  } catch (const std::exception& e) {
    LogErr(std::string("encode: ") + e.what(), loc);
    return false;
  }
  return DoHSetJson(key, field, j, seconds, loc);
}

template <class T>
bool DoHGet(const std::string& key, const std::string& field, T& out,
            std::source_location loc = std::source_location::current()) {
  auto j = DoHGetJson(key, field, loc);
  if (!j) return false;
  try {
    out = j->template get<T>();
  } catch (const std::exception& e) {
    LogErr(std::string("decode: ") + e.what(), loc);
    return false;
  }
  return true;
}

// DEL key: true when Redis reported no error (also for an absent key).
bool DoDel(const std::string& key, std::source_location loc = std::source_location::current());
// EXPIRE key seconds: true only when the key exists.
bool DoExpire(const std::string& key, long long seconds, std::source_location loc = std::source_location::current());
// SET key <unique value> NX EX seconds, one command, so the key never stays
// without expiry; true when this call set it.
bool DoSetNx(const std::string& key, long long seconds, std::source_location loc = std::source_location::current());
bool DoHDel(const std::string& key, const std::string& field, std::source_location loc = std::source_location::current());
std::vector<std::string> DoHkeys(const std::string& key, std::source_location loc = std::source_location::current());
long long DoHLen(const std::string& key, std::source_location loc = std::source_location::current());
// SETEX when seconds is not 0, else SET.
bool DoStrSet(const std::string& key, const std::string& text, long long seconds,
              std::source_location loc = std::source_location::current());
std::pair<bool, std::string> DoStrGet(const std::string& key, std::source_location loc = std::source_location::current());
std::pair<bool, std::vector<std::string>> DoKeys(const std::string& pattern,
                                                 std::source_location loc = std::source_location::current());

// The holder's proof of a simple lock: its unique value. Tests true when held.
struct LockToken {
  std::string value;
  explicit operator bool() const { return !value.empty(); }
};

// Pause between LockStart attempts and between heart-beats.
struct LockTiming {
  std::chrono::milliseconds retry_pause{500};
  std::chrono::milliseconds heart_interval{1000};
};
void SetLockTiming(LockTiming t);

// Up to `tries` attempts of SET key <unique value> NX EX seconds, a pause
// after every failed one (the last too); an empty token when none succeeded
// or tries <= 0.
LockToken LockStart(const std::string& key, long long seconds, int tries,
                    std::source_location loc = std::source_location::current());
// Renews the expiry while the key still holds `token`: at once, then after
// every heart interval; returns when a renewal fails (the lock ended or was
// lost) or when more than `max_seconds` passed since the start (counted in
// whole seconds of the UTC clock). Blocks: run it on a thread of its own.
void LockHeart(const std::string& key, const LockToken& token, long long seconds, double max_seconds,
               std::source_location loc = std::source_location::current());
// Deletes the key only while it holds `token`; false (logged) when the lock
// had been lost or on a Redis error.
bool LockEnd(const std::string& key, const LockToken& token,
             std::source_location loc = std::source_location::current());

}  // namespace tarni::appkit::cache
