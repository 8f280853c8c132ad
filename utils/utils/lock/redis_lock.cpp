#include "utils/utils/lock/redis_lock.h"

#include <sys/random.h>

#include <optional>
#include <random>
#include <thread>

#include "utils/utils/log/log.h"

namespace tarni::utils::lock {


namespace {

const cache::Script kRelease(
    "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
    "  return redis.call('DEL', KEYS[1])\n"
    "end\n"
    "return 0\n");

const cache::Script kExtend(
    "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
    "  return redis.call('PEXPIRE', KEYS[1], ARGV[2])\n"
    "end\n"
    "return 0\n");

std::string Base64(const unsigned char* p, size_t n) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = p[i] << 16;
    if (i + 1 < n) v |= p[i + 1] << 8;
    if (i + 2 < n) v |= p[i + 2];
    out.push_back(k[(v >> 18) & 63]);
    out.push_back(k[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? k[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? k[v & 63] : '=');
  }
  return out;
}

}  // namespace

std::string RandomLockValue() {
  unsigned char buf[32];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof buf) {
    // The kernel source failed: fall back to the library's random device.
    std::random_device rd;
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  return Base64(buf, sizeof buf);
}

RedisLock::RedisLock(std::shared_ptr<cache::RedisPool> pool, std::string key, MutexOptions opts)
    : pool_(std::move(pool)), key_(std::move(key)), opts_(opts) {}

std::unique_ptr<RedisLock> NewRedisLock(const std::shared_ptr<RedisMutexFactory>& factory, const std::string& key) {
  if (!factory || !factory->pool()) return nullptr;
  return std::make_unique<RedisLock>(factory->pool(), key, factory->options());
}

Status RedisLock::Release(const std::string& value, bool* deleted) {
  auto r = kRelease.Run(*pool_, {key_}, {value});
  if (deleted) *deleted = r.ok() && r->integer == 1;
  return r.status();
}

bool RedisLock::PlainReleaseSafe(std::chrono::steady_clock::time_point until,
                                 std::chrono::milliseconds margin) {
  return until.time_since_epoch().count() != 0 && std::chrono::steady_clock::now() + margin < until;
}

std::chrono::milliseconds RedisLock::Drift() const {
  return std::chrono::milliseconds(static_cast<long long>(opts_.expiry.count() * opts_.drift_factor)) +
         std::chrono::milliseconds(2);
}

Status RedisLock::Extend() {
  using Clock = std::chrono::steady_clock;
  if (value_.empty()) return Error::Invalid("lock: not locked");
  const auto start = Clock::now();
  auto r = kExtend.Run(*pool_, {key_}, {value_, std::to_string(opts_.expiry.count())});
  if (!r.ok()) return r.status();
  if (r->integer != 1) {
    // Someone else may hold the key now: its release must compare.
    SetValidUntil({});
    TLOG_ERROR << "lock " << key_ << ": lost before its renewal";
    return Error::Make(ErrorKind::kLockLost, "lock: lock lost before its renewal");
  }
  const auto elapsed = Clock::now() - start;
  // Valid from the moment the renewal was sent, as for Lock; an answer too
  // late to be of use leaves the earlier moment.
  if (elapsed < opts_.expiry - Drift()) {
    const auto until = start + opts_.expiry - Drift();
    if (until > valid_until()) SetValidUntil(until);
  }
  return {};
}

bool RedisLock::Attempted(const std::string& value, const cache::Result<cache::Reply>& r,
                          std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point answered,
                          std::optional<Error>* last) {
  const auto expiry = opts_.expiry;
  const auto drift = Drift();
  if (r.ok() && r->IsOk()) {
    if (answered - start < expiry - drift) {
      value_ = value;
      SetValidUntil(start + expiry - drift);
      return true;
    }
    // Set too late to be of use; a failed release leaves a key that expires
    // by itself.
    if (Status st = Release(value, nullptr); !st.ok()) {
      TLOG_DEBUG << "lock " << key_ << ": release of a late attempt failed: " << st.error().ToString();
    }
    return false;
  }
  if (!r.ok()) {
    *last = r.error();
    // The reply was lost: it may have been set. A failed release leaves a
    // key that expires by itself.
    if (Status st = Release(value, nullptr); !st.ok()) {
      TLOG_DEBUG << "lock " << key_ << ": release after a lost reply failed: " << st.error().ToString();
    }
  }
  return false;
}

Status RedisLock::Attempts(const std::string& value, int first, std::optional<Error> last) {
  using Clock = std::chrono::steady_clock;
  const std::string px = std::to_string(opts_.expiry.count());
  const int tries = opts_.tries > 0 ? opts_.tries : 1;
  for (int i = first; i < tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(opts_.retry_delay);
    auto start = Clock::now();
    auto r = pool_->Do({"SET", key_, value, "NX", "PX", px});
    if (Attempted(value, r, start, Clock::now(), &last)) return {};
    if (!r.ok() && opts_.stop_on_store_error) return *last;
  }
  if (last) return *last;
  return Error::Make(ErrorKind::kLockBusy, "lock: failed to acquire lock");
}

Status RedisLock::Lock() { return Attempts(RandomLockValue(), 0, std::nullopt); }

void RedisLock::LockIn(cache::RedisBatch& batch) {
  auto p = std::make_shared<Pending>();
  p->value = RandomLockValue();
  pending_ = p;
  batch.AddChosen(
      [p, cmd = cache::RedisPool::ArgVec{"SET", key_, p->value, "NX", "PX", std::to_string(opts_.expiry.count())}] {
        p->sent = std::chrono::steady_clock::now();
        return cmd;
      },
      [p](cache::Result<cache::Reply> r) {
        p->answered = std::chrono::steady_clock::now();
        p->reply = std::move(r);
      });
}

bool RedisLock::LockedIn() {
  auto& p = pending_;
  if (!p) return false;
  if (!p->settled) {
    p->settled = true;
    if (!p->reply) {
      p->reply = cache::Result<cache::Reply>(Error::Internal("lock: the batch of the lock's attempt did not run"));
      p->answered = std::chrono::steady_clock::now();
    }
    if (p->sent == std::chrono::steady_clock::time_point{}) {
      // The attempt was never written out (the batch got no connection, or
      // never ran): nothing can have been set, so nothing is released; the
      // error is kept for LockRest.
      p->last = p->reply->ok() ? Error::Internal("lock: the lock's attempt was not sent") : p->reply->error();
      p->taken = false;
    } else {
      p->taken = Attempted(p->value, *p->reply, p->sent, p->answered, &p->last);
    }
  }
  return p->taken;
}

Status RedisLock::LockRest(bool* retried) {
  if (retried) *retried = true;
  if (!pending_) return Lock();
  const bool taken = LockedIn();
  auto p = std::move(pending_);
  if (taken) {
    if (retried) *retried = false;
    return {};
  }
  if (p->last && opts_.stop_on_store_error) {
    if (retried) *retried = false;
    return *p->last;
  }
  return Attempts(p->value, 1, std::move(p->last));
}

Status RedisLock::Unlock() {
  Status st = Error::Internal("lock: release not run");
  cache::RedisBatch batch;
  UnlockIn(batch, [&st](Status s) { st = std::move(s); });
  batch.Run(*pool_);
  return st;
}

void RedisLock::UnlockIn(cache::RedisBatch& batch, std::function<void(Status)> done) {
  if (value_.empty()) {
    done(Error::Invalid("lock: not locked"));
    return;
  }
  // Both forms are made ready now; which one goes out is decided with the
  // connection in hand, right before the write (and again before a re-send
  // on a new connection): the borrow may wait for a free connection or dial
  // a new one, and a DEL sent too late could meet another holder's key.
  // Without the script's digest (the load failed), the checked form carries
  // the script's source.
  auto sha = kRelease.ShaCommand(*pool_, {key_}, {value_});
  const bool by_sha = sha.ok();
  cache::RedisPool::ArgVec checked = by_sha ? std::move(*sha) : kRelease.EvalCommand({key_}, {value_});
  auto sent = std::make_shared<ReleaseKind>(ReleaseKind::kNone);
  last_release_ = ReleaseKind::kNone;
  batch.AddChosen(
      [this, sent, until = valid_until(), margin = opts_.plain_release_margin,
       plain = cache::RedisPool::ArgVec{"DEL", key_}, checked = std::move(checked)] {
        *sent = PlainReleaseSafe(until, margin) ? ReleaseKind::kPlain : ReleaseKind::kChecked;
        last_release_ = *sent;
        return *sent == ReleaseKind::kPlain ? plain : checked;
      },
      [this, sent, by_sha, value = value_, done = std::move(done)](cache::Result<cache::Reply> r) {
        // A release that finds its script forgotten runs it again on its
        // own: the lock is then given back a little later, which is harmless.
        if (*sent == ReleaseKind::kChecked && by_sha && kRelease.Forgotten(r)) {
          bool deleted = false;
          Status st = Release(value, &deleted);
          done(Released(st, deleted));
          return;
        }
        done(Released(r.status(), r.ok() && r->integer == 1));
      });
  // Given back from here on: a renewal or release of this holder fails.
  value_.clear();
  SetValidUntil({});
}

Status RedisLock::Released(const Status& st, bool deleted) const {
  if (!st.ok()) {
    TLOG_ERROR << "lock " << key_ << ": release failed: " << st.error().ToString();
    return st;
  }
  if (!deleted) {
    TLOG_WARNING << "lock " << key_ << ": the lock had expired before its release; the work it guarded was not exclusive";
    return Error::Make(ErrorKind::kLockLost, "lock: lock lost before release");
  }
  return {};
}

}  // namespace tarni::utils::lock
