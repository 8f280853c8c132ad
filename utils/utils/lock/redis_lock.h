#pragma once
// A named lock shared by every process that uses one Redis.
//
//   auto factory = std::make_shared<RedisMutexFactory>(pool);   // once per program
//   auto l = NewRedisLock(factory, "tarni:lock:task:" + id);    // once per use
//   if (Status st = l->Lock(); !st.ok()) { ... skip or go on ... }
//   ... work (under 8 s) ...
//   if (Status st = l->Unlock(); !st.ok()) { ... the lock expired and the work was not exclusive ... }
//
// A lock is SET key <random value> NX PX <expiry>. Extend renews it for
// another expiry while it still holds this holder's value (a holder whose
// work can outlast the expiry renews it, or works in slices). Unlock
// deletes the key only while it still holds this holder's value, and reports
// when it did not (the lock had expired, and maybe someone else holds it).
// While much of the lock's certain life is left (see plain_release_margin),
// nobody else can hold the key yet, and Unlock sends a plain DEL instead of
// the compare-and-delete script.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/utils/cache/redis.h"

namespace tarni::utils::lock {

using utils::Error;
using utils::ErrorKind;
using utils::Status;

class Locker {
 public:
  virtual ~Locker() = default;
  virtual Status Lock() = 0;
  virtual Status Unlock() = 0;
};

// Outcomes by kind: every attempt found the lock taken (kLockBusy, "lock:
// failed to acquire lock"); the key had expired or belonged to another holder
// at release (kLockLost, "lock: lock lost before release"); Unlock without a
// held lock (kInvalidArgument, "lock: not locked"); Redis failures keep
// their own kinds.

struct MutexOptions {
  int tries = 32;                                 // attempts of one Lock
  std::chrono::milliseconds retry_delay{500};     // pause between attempts
  std::chrono::milliseconds expiry{8000};         // life of a held lock
  double drift_factor = 0.01;                     // clock drift allowance of the expiry
  // A request path that answers its caller sets this: a Redis failure ends
  // Lock at once with that failure, instead of trying again until Redis is
  // back (the caller has been answered by then, and the work would still be
  // done behind its back).
  bool stop_on_store_error = false;
  // A release sent while more than this is left of the lock's certain life
  // (its expiry from the sending of the SET or of the last renewal, less the
  // drift allowance) is a plain DEL: the key can only hold this holder's
  // value until it expires, and the DEL would have to wait this long between
  // its sending and its execution (network, a busy server, the commands
  // before it in a batch) to meet another holder's key. The writes made
  // under a lock rely on the same bound: they too count as exclusive only
  // when they land within its life. Closer to the end, and for any lock whose
  // loss was seen, the release compares the value first (a script).
  std::chrono::milliseconds plain_release_margin{3000};
};

// How the last release of a lock went out.
enum class ReleaseKind {
  kNone,     // not released yet
  kPlain,    // DEL: well inside the lock's certain life
  kChecked,  // compare-and-delete script
};

// Makes the mutexes of one program, over its one pool.
class RedisMutexFactory {
 public:
  explicit RedisMutexFactory(std::shared_ptr<cache::RedisPool> pool, MutexOptions opts = {})
      : pool_(std::move(pool)), opts_(opts) {}
  const std::shared_ptr<cache::RedisPool>& pool() const { return pool_; }
  const MutexOptions& options() const { return opts_; }

 private:
  std::shared_ptr<cache::RedisPool> pool_;
  MutexOptions opts_;
};

class RedisLock : public Locker {
 public:
  RedisLock(std::shared_ptr<cache::RedisPool> pool, std::string key, MutexOptions opts);
  // Up to `tries` attempts, `retry_delay` apart (none before the first). An
  // attempt succeeds when Redis set the key and answered within the expiry
  // less the drift allowance; a late or unanswered attempt releases what it
  // may have set. After the last attempt: kLockBusy, or the last Redis error;
  // with `stop_on_store_error`, the first Redis error.
  Status Lock() override;
  // Lock's first attempt as a command of a batch shared with other modules,
  // after the commands added before it. The lock's life counts from the
  // batch's write (the moment is taken with the connection in hand, and
  // again before a re-send). Once the batch has run, LockedIn tells whether
  // that attempt took the lock, and LockRest goes on as Lock would.
  void LockIn(cache::RedisBatch& batch);
  // The outcome of LockIn's attempt once its batch has run: true when it
  // took the lock (in time); a lost or late reply releases what it may have
  // set, and an attempt that was never written out (no connection) releases
  // nothing. Makes no further attempt.
  bool LockedIn();
  // After LockIn's batch has run: ok when its attempt took the lock; else
  // Lock's further attempts, the first one `retry_delay` later, as Lock goes
  // on after a first attempt (with `stop_on_store_error`, a Redis error of
  // that attempt ends it at once). `retried` (when given) tells whether it
  // made further attempts. Without LockIn, Lock.
  Status LockRest(bool* retried = nullptr);
  // Deletes the key: a plain DEL while well inside the lock's certain life,
  // else compare-and-delete; kLockLost (also logged) when the key was gone or
  // no longer held this holder's value.
  Status Unlock() override;
  // Unlock as a command of a batch shared with other modules: the handler
  // gets what Unlock would return once the batch has run. The lock counts as
  // given back from this call on; the choice between DEL and the script is
  // made when the batch is written out, by the lock's life left then.
  void UnlockIn(cache::RedisBatch& batch, std::function<void(Status)> done);
  // Renews the held lock for one more expiry (compare-and-PEXPIRE);
  // kLockLost when the key no longer holds this holder's value,
  // kInvalidArgument without a held lock. May run on another thread than the
  // holder's while the lock is held (between Lock and Unlock).
  Status Extend();
  const std::string& key() const { return key_; }
  // How the last Unlock or UnlockIn released the key (kNone until its
  // command went out, and when it could not be sent).
  ReleaseKind last_release() const { return last_release_; }
  // The moment (steady clock) until which the held lock is certainly valid.
  std::chrono::steady_clock::time_point valid_until() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(valid_until_.load(std::memory_order_acquire)));
  }

 private:
  // Lock's attempts with `value` from the `first`-th on, `last` the error
  // of the ones before.
  Status Attempts(const std::string& value, int first, std::optional<Error> last);
  // Takes the outcome of one attempt with `value` sent at `start`: true when
  // it took the lock; a lost or late reply releases what it may have set,
  // and a Redis error goes to `last`.
  bool Attempted(const std::string& value, const cache::Result<cache::Reply>& r,
                 std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point answered,
                 std::optional<Error>* last);
  // Compare-and-delete of `value`.
  Status Release(const std::string& value, bool* deleted);
  // True while a plain DEL sent now cannot meet another holder's key: more
  // than `margin` is left of a certain life lasting until `until`.
  static bool PlainReleaseSafe(std::chrono::steady_clock::time_point until, std::chrono::milliseconds margin);
  // The outcome of a release: logged when it failed or came too late.
  Status Released(const Status& st, bool deleted) const;
  void SetValidUntil(std::chrono::steady_clock::time_point t) {
    valid_until_.store(t.time_since_epoch().count(), std::memory_order_release);
  }
  std::chrono::milliseconds Drift() const;

  std::shared_ptr<cache::RedisPool> pool_;
  std::string key_;
  MutexOptions opts_;
  std::string value_;  // this holder's value while locked
  // LockIn's attempt: its value, when it was written and answered, and the
  // reply (none until the batch has run).
  struct Pending {
    std::string value;
    std::chrono::steady_clock::time_point sent{}, answered{};
    std::optional<cache::Result<cache::Reply>> reply;
    bool settled = false, taken = false;
    std::optional<Error> last;  // the attempt's Redis error
  };
  std::shared_ptr<Pending> pending_;
  std::atomic<std::chrono::steady_clock::rep> valid_until_{0};
  ReleaseKind last_release_ = ReleaseKind::kNone;
};

// A lock for `key` with the factory's settings; null without a factory or pool.
std::unique_ptr<RedisLock> NewRedisLock(const std::shared_ptr<RedisMutexFactory>& factory, const std::string& key);

// 32 random bytes from the system's random source, in base64.
std::string RandomLockValue();

}  // namespace tarni::utils::lock
