#include "transfer/service/core/tasks/env.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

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

std::unique_ptr<utils::lock::RedisLock> CoreEnv::NewLock(std::string_view name) const {
  return utils::lock::NewRedisLock(locks, Key(name));
}

Error FromModel(const models::Error& e) {
  if (models::IsNotExist(e)) return cache::ErrModelNotExist;
  return Error(e.message.empty() ? "database error" : e.message);
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

Error HeldLock::Take() {
  if (!lock_) return Error("lock: no lock factory");
  env_.CountRedis();
  Error e = lock_->Lock();
  held_ = e.ok();
  return e;
}

bool HeldLock::ValidFor(std::chrono::milliseconds margin) const {
  return held_ && lock_->valid_until() - std::chrono::steady_clock::now() > margin;
}

Error HeldLock::Release() {
  if (!held_) return {};
  held_ = false;
  env_.CountRedis();
  Error e = lock_->Unlock();
  if (e) TLOGF_ERROR("lock %s released late: %s", lock_->key().c_str(), e.message().c_str());
  return e;
}

const std::string& HeldLock::key() const {
  static const std::string kNone;
  return lock_ ? lock_->key() : kNone;
}

}  // namespace tarni::transfer::core
