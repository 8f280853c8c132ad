#pragma once
// What the managers of the transfer core share: the database store, the
// Redis pool, the lock factory, the prefix of every Redis key they use (empty
// in production; tests give each run a prefix of its own so that runs do not
// meet in the shared server) and the clock.
//
//   core::CoreEnv env;
//   env.store = &store;
//   env.redis = pool;
//   env.locks = std::make_shared<lock::RedisMutexFactory>(pool);
//   core::TaskManage tasks(env);
//
// Every Redis command and SQL statement that the managers send goes through
// the counters when they are given (benchmarks read them).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/models/store.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/lock/redis_lock.h"

namespace tarni::transfer::core {

namespace cache = tarni::utils::cache;
using Error = utils::Error;
using ErrorKind = utils::ErrorKind;
using Status = utils::Status;
template <class T>
using Result = utils::Result<T>;

// Round trips sent by the managers.
struct Counters {
  std::atomic<uint64_t> redis{0};
  std::atomic<uint64_t> sql{0};
};

struct CoreEnv {
  models::Store* store = nullptr;
  std::shared_ptr<cache::RedisPool> redis;
  std::shared_ptr<utils::lock::RedisMutexFactory> locks;
  std::string key_prefix;
  std::function<int64_t()> clock;        // Unix seconds; empty: the system clock
  std::shared_ptr<Counters> counters;    // optional

  // The Redis key `name` with the prefix in front.
  std::string Key(std::string_view name) const { return key_prefix + std::string(name); }
  int64_t Now() const;
  void CountRedis(uint64_t n = 1) const {
    if (counters) counters->redis.fetch_add(n, std::memory_order_relaxed);
  }
  void CountSql(uint64_t n = 1) const {
    if (counters) counters->sql.fetch_add(n, std::memory_order_relaxed);
  }
  // One counted command.
  Result<cache::Reply> Redis(std::initializer_list<std::string_view> args) const;
  Result<cache::Reply> Redis(const std::vector<std::string>& args) const;
  // The batch's commands in one counted round trip (none when empty).
  void Redis(cache::RedisBatch& batch) const;
  // The first half of that round trip: the commands are written out, and
  // batch.Wait() reads the replies, so that work done between the two
  // overlaps the round trip.
  void RedisSend(cache::RedisBatch& batch) const;
  // A lock on the prefixed key `name`.
  std::unique_ptr<utils::lock::RedisLock> NewLock(std::string_view name) const;
};

// The error of a data-model failure: kNotFound ("model not existed") for a
// missing row, the database's own error, or kInvalidArgument carrying the
// model's service code.
Error FromModel(const models::Error& e);
inline Status FromModel(const models::Status& s) { return s.ok() ? Status() : Status(FromModel(s.error())); }
// A record that does not exist (a missing row or an absent cache entry).
inline bool IsNotExist(const Error& e) { return e.Is(ErrorKind::kNotFound); }
inline bool IsNotExist(const Status& s) { return !s.ok() && IsNotExist(s.error()); }

// Both failures in one: the first one's kind and code, the messages joined
// by a line break; either may be ok.
Status JoinErrors(const Status& first, const Status& second);

// printf-style text.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A held lock: taken by Take, given back by the destructor (or Release).
// Release reports a lock that was lost before it was given back.
class HeldLock {
 public:
  HeldLock(const CoreEnv& env, std::string_view name) : env_(env), name_(name), lock_(env.NewLock(name)) {}
  ~HeldLock() { (void)Release(); }  // a late release is logged by Release
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  Status Take();
  // Like Take, but gives up before `limit` (steady clock): no attempt is
  // made that could not end by then. kLockBusy when no attempt fits.
  Status TakeBefore(std::chrono::steady_clock::time_point limit);
  // Take's first attempt as a command of `batch` (after the commands added
  // before it). Once the batch has run, TakenIn tells whether it took the
  // lock (held from then on), and TakeRest makes Take's further attempts
  // when it did not.
  void TakeIn(cache::RedisBatch& batch);
  bool TakenIn();
  Status TakeRest();
  // The moment until which the held lock is certainly valid.
  std::chrono::steady_clock::time_point valid_until() const;
  // True while at least `margin` of the lock's life is left.
  bool ValidFor(std::chrono::milliseconds margin) const;
  Status Release();
  // Release as a command of `batch`; a late release is logged when the
  // batch has run.
  void ReleaseIn(cache::RedisBatch& batch);
  // Renews the held lock for another expiry; kLockLost once it belongs to
  // another holder. Safe on another thread while the lock is held.
  Status Extend();
  bool held() const { return held_; }
  const std::string& key() const;

 private:
  const CoreEnv& env_;
  std::string name_;
  std::unique_ptr<utils::lock::RedisLock> lock_;
  bool held_ = false;
};

// Keeps a held lock alive for work that can outlast its expiry: renews it
// every `every` on its own thread until destroyed. Once a renewal finds the
// lock gone, lost() is true and the work must stop writing. Destroy the heart
// before the lock is released.
//
//   HeldLock lk(env, name);
//   if (Error e = lk.Take()) return e;
//   LockHeart heart(lk, std::chrono::milliseconds(2000));
//   ... if (heart.lost()) return error ...
class LockHeart {
 public:
  LockHeart(HeldLock& lock, std::chrono::milliseconds every);
  ~LockHeart();
  LockHeart(const LockHeart&) = delete;
  LockHeart& operator=(const LockHeart&) = delete;
  bool lost() const { return lost_.load(); }

 private:
  HeldLock& lock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

}  // namespace tarni::transfer::core
