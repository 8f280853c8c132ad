/*
 * Implements the environment shared by the managers: counted Redis calls, error conversion, and a
 * Redis lock that can be taken, renewed and given back. A lock is taken either directly or inside
 * a batch, where TakeIn is followed by running the batch, then TakenIn, then TakeRest if that
 * failed. The flag held_ ties these steps together, since release, renewal and validity checks go
 * by it. LockHeart calls Extend from its own thread and reads that flag without a mutex, which is
 * why it must be gone before the lock is released.
 */
#include "transfer/service/core/tasks/env.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <algorithm>

#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

int64_t CoreEnv::Now() const {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<cache::Reply> CoreEnv::Redis(std::initializer_list<std::string_view> args) const {
  CountRedis();
  return redis->Do(args);
}

Result<cache::Reply> CoreEnv::Redis(const std::vector<std::string>& args) const {
  CountRedis();
  return redis->Do(args);
}

void CoreEnv::Redis(cache::RedisBatch& batch) const {
  if (batch.empty()) return;
  CountRedis();
  batch.Run(*redis);
}

void CoreEnv::RedisSend(cache::RedisBatch& batch) const {
  // The round trip is counted here, when it is sent. An empty batch sends and counts nothing.
  if (batch.empty()) return;
  CountRedis();
  batch.Send(*redis);
}

std::unique_ptr<utils::lock::RedisLock> CoreEnv::NewLock(std::string_view name) const {
  return utils::lock::NewRedisLock(locks, Key(name));
}

Error FromModel(const models::Error& e) {
  if (models::IsNotExist(e)) return cache::ModelNotExistError();
  // The model reports in the common form already: database errors and its
  // refusals (code = the service code) pass as they are.
  Error out = e;
  if (out.message.empty()) out.message = "database error";
  return out;
}

Status JoinErrors(const Status& first, const Status& second) {
  // If both failed with messages a and b, the result reads a, a line break, b. The second error's
  // kind and code are dropped.
  if (first.ok()) return second;
  if (second.ok()) return first;
  Error e = first.error();
  e.message += "\n" + second.error().message;
  return e;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring pass uses up the first argument list, so the writing pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One extra byte holds the terminating null that vsnprintf writes. A text of 5 characters gets
    // 6 bytes and is cut back to 5.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

namespace {
bool locks_ok(const CoreEnv& env) { return env.locks && env.locks->pool(); }
}  // namespace

Status HeldLock::Take() {
  if (!lock_) return Error::Invalid("lock: no lock factory");
  env_.CountRedis();
  Status st = lock_->Lock();
  held_ = st.ok();
  return st;
}

void HeldLock::TakeIn(cache::RedisBatch& batch) {
  if (lock_) lock_->LockIn(batch);
}

bool HeldLock::TakenIn() {
  // Until this runs after the batch, held_ stays false and Release would return without unlocking.
  if (lock_ && !held_) held_ = lock_->LockedIn();
  return held_;
}

Status HeldLock::TakeRest() {
  if (!lock_) return Error::Invalid("lock: no lock factory");
  if (held_) return {};
  bool retried = false;
  Status st = lock_->LockRest(&retried);
  if (retried) env_.CountRedis();
  held_ = st.ok();
  return st;
}

Status HeldLock::TakeBefore(std::chrono::steady_clock::time_point limit) {
  if (!lock_ || !locks_ok(env_)) return Error::Invalid("lock: no lock factory");
  const auto& base = env_.locks->options();
  // Attempt k (from 0) starts k retry delays from now and may take up to one
  // expiry to be answered; only attempts that end before the limit are made.
  const auto left = limit - std::chrono::steady_clock::now();
  // At least one millisecond, so that the division below cannot be by zero.
  const auto per_try = std::max(base.retry_delay, std::chrono::milliseconds(1));
  if (left < std::chrono::milliseconds(1)) return Error::Make(ErrorKind::kLockBusy, "lock: failed to acquire lock");
  int tries = 1 + static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() / per_try.count());
  if (tries > base.tries) tries = base.tries;
  utils::lock::MutexOptions opts = base;
  opts.tries = tries;
  lock_ = std::make_unique<utils::lock::RedisLock>(env_.locks->pool(), env_.Key(name_), opts);
  return Take();
}

std::chrono::steady_clock::time_point HeldLock::valid_until() const {
  return held_ ? lock_->valid_until() : std::chrono::steady_clock::time_point{};
}

bool HeldLock::ValidFor(std::chrono::milliseconds margin) const {
  return held_ && lock_->valid_until() - std::chrono::steady_clock::now() > margin;
}

Status HeldLock::Release() {
  if (!held_) return {};
  // Cleared before unlocking, so the destructor does not try again after an explicit release, even
  // one that failed.
  held_ = false;
  env_.CountRedis();
  Status st = lock_->Unlock();
  if (!st.ok()) TLOGF_ERROR("lock %s released late: %s", lock_->key().c_str(), st.error().message.c_str());
  return st;
}

void HeldLock::ReleaseIn(cache::RedisBatch& batch) {
  if (!held_) return;
  held_ = false;
  // The callback keeps its own copy of the key because it runs with the batch, when this object
  // may no longer exist.
  lock_->UnlockIn(batch, [key = lock_->key()](Status st) {
    if (!st.ok()) TLOGF_ERROR("lock %s released late: %s", key.c_str(), st.error().message.c_str());
  });
}

Status HeldLock::Extend() {
  if (!held_ || !lock_) return Error::Invalid("lock: not locked");
  env_.CountRedis();
  return lock_->Extend();
}

LockHeart::LockHeart(HeldLock& lock, std::chrono::milliseconds every) : lock_(lock) {
  if (!lock_.held()) {
    // Without a held lock no thread starts, and work that checks lost() stops at once.
    lost_ = true;
    return;
  }
  const auto period = std::max(every, std::chrono::milliseconds(1));
  thread_ = std::thread([this, period] {
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, period, [this] { return stop_; })) {
      // The mutex is free during the round trip, so the destructor can set stop_ meanwhile.
      lk.unlock();
      Status st = lock_.Extend();
      lk.lock();
      if (st.ok()) continue;
      // A failed round trip is tried again at the next beat while the lock
      // is still certainly valid; a lock that belongs to another holder, or
      // whose validity ran out, is lost.
      const bool lost = st.error().Is(ErrorKind::kLockLost) || !lock_.ValidFor(std::chrono::milliseconds(0));
      TLOGF_ERROR("lock %s not renewed: %s%s", lock_.key().c_str(), st.error().ToString().c_str(),
                  lost ? "; the work under it stops" : "; tried again");
      if (lost) {
        lost_ = true;
        return;
      }
    }
  });
}

LockHeart::~LockHeart() {
  {
    // Setting the flag under the mutex keeps the thread from missing the wake-up between its check
    // and its wait.
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Waits out a renewal in progress. There is no thread to join if the constructor returned early.
  if (thread_.joinable()) thread_.join();
}

const std::string& HeldLock::key() const {
  static const std::string kNone;
  return lock_ ? lock_->key() : kNone;
}

}  // namespace tarni::transfer::core
