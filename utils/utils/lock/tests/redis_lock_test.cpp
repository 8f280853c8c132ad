#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "utils/testing/private_servers.h"
#include "utils/testing/test_env.h"
#include "utils/utils/lock/redis_lock.h"

namespace tarni::utils::lock {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<cache::RedisPool> Pool() {
  auto p = cache::NewRedisPool(testing::RequireRedisUrl());
  EXPECT_TRUE(p.ok()) << p.error().message;
  return (*p);
}

MutexOptions Fast(int tries, std::chrono::milliseconds delay, std::chrono::milliseconds expiry) {
  MutexOptions o;
  o.tries = tries;
  o.retry_delay = delay;
  o.expiry = expiry;
  return o;
}

// Child process: takes the lock, tells the parent, holds it for `hold`, and
// unlocks when `unlock` is set. Exit status 0 on success.
pid_t SpawnHolder(const std::string& key, std::chrono::milliseconds hold, bool unlock, MutexOptions o, int* ready_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::string url = testing::RequireRedisUrl();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto made = cache::NewRedisPool(url);
    if (!made.ok()) _exit(2);
    auto pool = *made;
    RedisLock l(pool, key, o);
    if (!l.Lock().ok()) _exit(3);
    char b = 1;
    if (write(fds[1], &b, 1) != 1) _exit(4);
    std::this_thread::sleep_for(hold);
    if (unlock && !l.Unlock().ok()) _exit(5);
    _exit(0);
  }
  close(fds[1]);
  *ready_fd = fds[0];
  return pid;
}

void WaitReady(int fd) {
  char b = 0;
  ASSERT_EQ(read(fd, &b, 1), 1);
  close(fd);
}

int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(RedisLock, SecondProcessWaitsForTheFirst) {
  std::string key = testing::UniqueName("lock_wait");
  int fd = -1;
  // Held 3 s by the other process: a waiter that did not wait would get it
  // long before, even with this process slowed down between the two steps.
  pid_t child = SpawnHolder(key, 3000ms, true, Fast(32, 500ms, 8000ms), &fd);
  ASSERT_GT(child, 0);
  WaitReady(fd);
  RedisLock l(Pool(), key, Fast(64, 100ms, 8000ms));
  auto t0 = Clock::now();
  ASSERT_TRUE(l.Lock().ok());
  EXPECT_GE(Clock::now() - t0, 1500ms);
  EXPECT_TRUE(l.Unlock().ok());
  EXPECT_EQ(WaitChild(child), 0);
}

TEST(RedisLock, GivesUpAfterItsAttempts) {
  std::string key = testing::UniqueName("lock_giveup");
  int fd = -1;
  // Held far longer than the attempts take, on a loaded machine too.
  pid_t child = SpawnHolder(key, 5000ms, true, Fast(32, 500ms, 8000ms), &fd);
  ASSERT_GT(child, 0);
  WaitReady(fd);
  RedisLock l(Pool(), key, Fast(4, 100ms, 8000ms));
  auto t0 = Clock::now();
  EXPECT_EQ(l.Lock().error().kind, ErrorKind::kLockBusy);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 280ms);  // three pauses
  EXPECT_LT(took, 4000ms);  // gave up, did not wait for the holder
  EXPECT_EQ(l.Unlock().error().kind, ErrorKind::kInvalidArgument);
  EXPECT_EQ(WaitChild(child), 0);  // the holder's release still works
}

TEST(RedisLock, LostLockIsReported) {
  auto pool = Pool();
  std::string key = testing::UniqueName("lock_lost");
  RedisLock l(pool, key, Fast(1, 10ms, 300ms));
  ASSERT_TRUE(l.Lock().ok());
  std::this_thread::sleep_for(500ms);  // expired
  // Another process takes it over; our release must not delete its lock.
  int fd = -1;
  pid_t child = SpawnHolder(key, 3000ms, true, Fast(5, 50ms, 8000ms), &fd);
  ASSERT_GT(child, 0);
  WaitReady(fd);
  EXPECT_EQ(l.Unlock().error().kind, ErrorKind::kLockLost);
  EXPECT_EQ(pool->Do({"EXISTS", key})->integer, 1);
  EXPECT_EQ(WaitChild(child), 0);  // its own unlock succeeded
  // Expired and not taken: also reported.
  RedisLock l2(pool, key, Fast(1, 10ms, 200ms));
  ASSERT_TRUE(l2.Lock().ok());
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(l2.Unlock().error().kind, ErrorKind::kLockLost);
}

// Extend renews a held lock for another expiry and moves its validity on;
// a lock that lapsed and was taken by another holder is not renewed.
TEST(RedisLock, ExtendRenewsOnlyTheHoldersLock) {
  auto pool = Pool();
  std::string key = testing::UniqueName("lock_extend");
  RedisLock l(pool, key, Fast(1, 10ms, 6000ms));
  EXPECT_EQ(l.Extend().error().kind, ErrorKind::kInvalidArgument);
  ASSERT_TRUE(l.Lock().ok());
  const auto first = l.valid_until();
  ASSERT_TRUE(pool->Do({"PEXPIRE", key, "1500"}).ok());  // well short of its expiry
  ASSERT_TRUE(l.Extend().ok());
  EXPECT_GT(pool->Do({"PTTL", key})->integer, 3000);
  EXPECT_GE(l.valid_until(), first);
  ASSERT_TRUE(pool->Do({"SET", key, "another holder"}).ok());
  EXPECT_EQ(l.Extend().error().kind, ErrorKind::kLockLost);
  EXPECT_EQ(pool->Do({"GET", key})->str, "another holder");
  EXPECT_EQ(pool->Do({"PTTL", key})->integer, -1);  // its key untouched
  EXPECT_EQ(l.Unlock().error().kind, ErrorKind::kLockLost);
  EXPECT_EQ(l.last_release(), ReleaseKind::kChecked);  // a lock seen lost is released by comparing
  EXPECT_EQ(pool->Do({"GET", key})->str, "another holder");
  (void)pool->Do({"DEL", key});
}

// The release is a plain DEL only while more than the margin is left of the
// lock's certain life; otherwise it compares the value first, so that a lock
// whose life ran out and went to another holder stays with that holder,
// however small the margin. Unlock and UnlockIn alike.
TEST(RedisLock, PlainReleaseOnlyWellInsideTheLocksLife) {
  auto pool = Pool();
  struct Case {
    const char* name;
    std::chrono::milliseconds expiry, margin;
    bool lapse;  // the lock's life runs out and another holder takes the key
    ReleaseKind want;
  };
  const Case cases[] = {
      {"fresh lock: DEL", 8000ms, 3000ms, false, ReleaseKind::kPlain},
      {"margin beyond the life left: script", 8000ms, 8000ms, false, ReleaseKind::kChecked},
      {"life over, another holder: script", 200ms, 0ms, true, ReleaseKind::kChecked},
  };
  for (const auto& c : cases) {
    for (bool in_batch : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_batch ? ", in a batch" : ""));
      const std::string key = testing::UniqueName("lock_plain");
      MutexOptions o = Fast(1, 1ms, c.expiry);
      o.plain_release_margin = c.margin;
      RedisLock l(pool, key, o);
      EXPECT_EQ(l.last_release(), ReleaseKind::kNone);
      ASSERT_TRUE(l.Lock().ok());
      if (c.lapse) {
        // Until the key expired in Redis and the certain life is over here.
        while (pool->Do({"EXISTS", key})->integer != 0 || Clock::now() < l.valid_until())
          std::this_thread::sleep_for(10ms);
        RedisLock other(pool, key, Fast(1, 1ms, 8000ms));
        ASSERT_TRUE(other.Lock().ok());
      }
      const std::string other_value = c.lapse ? pool->Do({"GET", key})->str : "";
      Status st = Error::Internal("not called");
      if (in_batch) {
        cache::RedisBatch b;
        l.UnlockIn(b, [&](Status s) { st = std::move(s); });
        b.Run(*pool);
      } else {
        st = l.Unlock();
      }
      EXPECT_EQ(l.last_release(), c.want);
      if (c.lapse) {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind, ErrorKind::kLockLost);
        EXPECT_EQ(pool->Do({"GET", key})->str, other_value);  // the other holder keeps it
      } else {
        EXPECT_TRUE(st.ok()) << st.error().message;
        EXPECT_EQ(pool->Do({"EXISTS", key})->integer, 0);
      }
      EXPECT_EQ(l.valid_until(), Clock::time_point{});  // released: no longer valid
      (void)pool->Do({"DEL", key});
    }
  }
}

// The release's form is chosen when its batch goes out, not when it is
// added: a batch built while much of the lock's life is left, sent only
// after that life ran out and another holder took the key, compares the
// value and leaves the other holder's key alone.
TEST(RedisLock, ReleaseFormIsChosenWhenTheBatchGoesOut) {
  auto pool = Pool();
  const std::string key = testing::UniqueName("lock_late");
  MutexOptions o = Fast(1, 1ms, 300ms);
  o.plain_release_margin = 0ms;  // a DEL would be chosen at any time inside its life
  RedisLock l(pool, key, o);
  ASSERT_TRUE(l.Lock().ok());
  const auto until = l.valid_until();
  ASSERT_GT(until, Clock::now());  // well inside its life when added
  cache::RedisBatch b;
  Status st = Error::Internal("not called");
  l.UnlockIn(b, [&](Status s) { st = std::move(s); });
  EXPECT_EQ(l.last_release(), ReleaseKind::kNone);  // not chosen yet
  // Until the key expired in Redis and the certain life is over here.
  while (pool->Do({"EXISTS", key})->integer != 0 || Clock::now() < until) std::this_thread::sleep_for(10ms);
  RedisLock other(pool, key, Fast(1, 1ms, 8000ms));
  ASSERT_TRUE(other.Lock().ok());
  const std::string other_value = pool->Do({"GET", key})->str;
  b.Run(*pool);
  EXPECT_EQ(l.last_release(), ReleaseKind::kChecked);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::kLockLost);
  EXPECT_EQ(pool->Do({"GET", key})->str, other_value);  // the other holder keeps it
  EXPECT_TRUE(other.Unlock().ok());
  EXPECT_EQ(other.last_release(), ReleaseKind::kPlain);
  EXPECT_EQ(pool->Do({"EXISTS", key})->integer, 0);
}

TEST(RedisLock, ValueIsRandomAndSetWithExpiry) {
  auto pool = Pool();
  std::string key = testing::UniqueName("lock_val");
  RedisLock l(pool, key, Fast(1, 10ms, 8000ms));
  ASSERT_TRUE(l.Lock().ok());
  auto v = pool->Do({"GET", key})->str;
  EXPECT_EQ(v.size(), 44u);  // 32 bytes in base64
  auto ttl = pool->Do({"PTTL", key})->integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 8000);
  EXPECT_NE(RandomLockValue(), RandomLockValue());
  EXPECT_TRUE(l.Unlock().ok());
  EXPECT_EQ(pool->Do({"EXISTS", key})->integer, 0);
}

TEST(RedisLock, ThreadsOfOneProcessExcludeEachOther) {
  auto pool = Pool();
  auto factory = std::make_shared<RedisMutexFactory>(pool, Fast(200, 5ms, 8000ms));
  std::string key = testing::UniqueName("lock_threads");
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto l = NewRedisLock(factory, key);
        if (!l->Lock().ok()) continue;
        int now = ++inside;
        int prev = max_inside.load();
        while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(2ms);
        --inside;
        if (l->Unlock().ok()) ++done;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(done.load(), 30);
  EXPECT_EQ(NewRedisLock(nullptr, key), nullptr);
}

TEST(RedisLock, RedisDownIsAnError) {
  auto p = *cache::NewRedisPool("redis://127.0.0.1:1/0");
  RedisLock l(p, "k", Fast(2, 10ms, 8000ms));
  Status e = l.Lock();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, ErrorKind::kConnect);  // not "busy": the server is down
}

// Redis stops under a waiting Lock and comes back while it would still be
// trying: a request path (stop_on_store_error) gets the failure at once and
// leaves no key behind; a background lock goes on and takes it once Redis is
// back.
TEST(RedisLock, AStoreFailureEndsTheWaitOnlyWhenAsked) {
  struct Case {
    bool stop_on_store_error;
    bool want_ok;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.stop_on_store_error ? "request path" : "background");
    tarni::testing::PrivateRedis redis;
    auto pool = *cache::NewRedisPool(redis.Url());
    MutexOptions o = Fast(2000, 25ms, 8000ms);  // up to 50 s of retries
    o.stop_on_store_error = c.stop_on_store_error;
    RedisLock holder(pool, "k", o);
    ASSERT_TRUE(holder.Lock().ok());
    redis.Stop();  // the held key goes with the server (no persistence)
    std::optional<Status> got;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      RedisLock l(pool, "k", o);
      got = l.Lock();
      done = true;
    });
    if (c.stop_on_store_error) {
      // Ends on its first attempt, with Redis still down (20 s is far more
      // than one refused connection takes; the 2000 tries would take 50 s).
      const auto until = Clock::now() + 20s;
      while (!done && Clock::now() < until) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(done.load()) << "still trying while Redis was down";
    } else {
      std::this_thread::sleep_for(300ms);  // still trying, however late it began
    }
    redis.Start();
    waiter.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ok(), c.want_ok) << (got->ok() ? "" : got->error().ToString());
    if (!c.want_ok) {
      EXPECT_NE(got->error().kind, ErrorKind::kLockBusy);
    }
    auto exists = pool->Do({"EXISTS", "k"});
    ASSERT_TRUE(exists.ok());
    EXPECT_EQ(exists->integer, c.want_ok ? 1 : 0);
  }
}

// Lock's first attempt as a command of a batch: after the batch's earlier
// commands, the lock held from there when it was free, its life counted
// from the batch's write; a lock held elsewhere is taken by LockRest's
// further attempts once the other holder gives it back (the first of them a
// retry delay after the batch), or not at all within the attempts; a Redis
// that is down is LockRest's error at once on a request path, after the
// attempts otherwise.
TEST(RedisLock, FirstAttemptInABatch) {
  enum class Other { kNone, kFreedLater, kKept, kRedisDown };
  struct Case {
    const char* name;
    Other other;
    bool stop_on_store_error;
    bool want_ok;
    bool want_retried;
  };
  const Case cases[] = {
      {"free", Other::kNone, false, true, false},
      {"held, given back later", Other::kFreedLater, false, true, true},
      {"held throughout", Other::kKept, false, false, true},
      {"Redis down, request path", Other::kRedisDown, true, false, false},
      {"Redis down, background", Other::kRedisDown, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = c.other == Other::kRedisDown ? *cache::NewRedisPool("redis://127.0.0.1:1/0") : Pool();
    const std::string key = testing::UniqueName("lock:first");
    MutexOptions o = Fast(c.other == Other::kKept ? 3 : 40, 50ms, 8000ms);
    o.stop_on_store_error = c.stop_on_store_error;
    std::unique_ptr<RedisLock> other;
    if (c.other == Other::kFreedLater || c.other == Other::kKept) {
      other = std::make_unique<RedisLock>(pool, key, o);
      ASSERT_TRUE(other->Lock().ok());
    }
    RedisLock l(pool, key, o);
    cache::RedisBatch b;
    std::optional<cache::Result<cache::Reply>> before;
    b.Add({"EXISTS", key}, [&](cache::Result<cache::Reply> r) { before = std::move(r); });
    l.LockIn(b);
    const auto written = Clock::now();
    b.Run(*pool);
    const auto ran = Clock::now();
    EXPECT_EQ(l.LockedIn(), c.other == Other::kNone);
    if (c.other == Other::kNone) {
      ASSERT_TRUE(before.has_value() && before->ok());
      EXPECT_EQ((*before)->integer, 0);  // the earlier command ran before the lock was set
      EXPECT_GE(l.valid_until(), written + o.expiry - 100ms);
      EXPECT_LE(l.valid_until(), ran + o.expiry);
    }
    std::thread freer;
    if (c.other == Other::kFreedLater)
      freer = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(other->Unlock().ok());
      });
    bool retried = !c.want_retried;
    const auto t0 = Clock::now();
    Status st = l.LockRest(&retried);
    const auto took = Clock::now() - t0;
    if (freer.joinable()) freer.join();
    EXPECT_EQ(st.ok(), c.want_ok) << (st.ok() ? "" : st.error().ToString());
    EXPECT_EQ(retried, c.want_retried);
    if (c.want_retried) EXPECT_GE(took, o.retry_delay);  // no second attempt at once
    if (c.other == Other::kKept) EXPECT_TRUE(st.error().Is(ErrorKind::kLockBusy));
    if (c.other == Other::kRedisDown) EXPECT_TRUE(st.error().Is(ErrorKind::kConnect)) << st.error().ToString();
    if (st.ok()) {
      EXPECT_GT(pool->Do({"PTTL", key})->integer, 0);
      EXPECT_TRUE(l.Unlock().ok());
      EXPECT_EQ(pool->Do({"EXISTS", key})->integer, 0);
    }
    if (other && c.other == Other::kKept) EXPECT_TRUE(other->Unlock().ok());  // the other holder kept it
  }
}

// Connections the server has accepted so far.
long long ConnectionsReceived(cache::RedisPool& admin) {
  auto info = admin.Do({"INFO", "stats"});
  EXPECT_TRUE(info.ok());
  if (!info.ok()) return -1;
  const std::string field = "total_connections_received:";
  const auto at = info->str.find(field);
  EXPECT_NE(at, std::string::npos);
  return at == std::string::npos ? -1 : std::stoll(info->str.substr(at + field.size()));
}

// A batch's lock attempt that was never written out, because the batch got
// no connection (the server refuses this pool's logins) or never ran: it
// cannot have set the key, so LockedIn sends no release (no further
// connection is tried), and on a request path LockRest returns the batch's
// error at once instead of busy.
TEST(RedisLock, AnAttemptNeverSentIsNotReleased) {
  tarni::testing::PrivateRedis redis;
  {
    auto setup = *cache::NewRedisPool(redis.Url());
    ASSERT_TRUE(setup->Do({"CONFIG", "SET", "requirepass", "lock-test"}).ok());
  }
  const std::string url = "redis://127.0.0.1:" + std::to_string(redis.port()) + "/0";
  auto admin = *cache::NewRedisPool("redis://:lock-test@127.0.0.1:" + std::to_string(redis.port()) + "/0");
  auto refused = *cache::NewRedisPool(url);  // its logins fail: no password
  struct Case {
    const char* name;
    bool run;  // the batch is run (and gets no connection)
  };
  for (const Case c : {Case{"no connection", true}, Case{"batch never run", false}}) {
    SCOPED_TRACE(c.name);
    MutexOptions o = Fast(3, 10ms, 8000ms);
    o.stop_on_store_error = true;
    RedisLock l(refused, "k", o);
    Status rest;
    long long before = 0;
    {
      cache::RedisBatch b;
      l.LockIn(b);
      if (c.run) b.Run(*refused);
      before = ConnectionsReceived(*admin);
      EXPECT_FALSE(l.LockedIn());
      EXPECT_EQ(ConnectionsReceived(*admin), before) << "a release was tried for an attempt never sent";
      rest = l.LockRest();
    }
    EXPECT_EQ(ConnectionsReceived(*admin), before);
    ASSERT_FALSE(rest.ok());
    EXPECT_FALSE(rest.error().Is(ErrorKind::kLockBusy)) << rest.error().ToString();
    EXPECT_EQ(admin->Do({"EXISTS", "k"})->integer, 0);
  }
}

// The release as a command of a batch: after the batch's earlier commands,
// with Unlock's outcome, also when the server forgot the release script; a
// lock that expired and went to another holder is reported lost and the
// other holder keeps it.
TEST(RedisLock, ReleaseInABatch) {
  auto pool = Pool();
  const std::string key = testing::UniqueName("lock:batch");
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "script forgotten" : "script known");
    RedisLock l(pool, key, Fast(1, 1ms, 5000ms));
    ASSERT_TRUE(l.Lock().ok());
    if (flush) ASSERT_TRUE(pool->Do({"SCRIPT", "FLUSH"}).ok());
    cache::RedisBatch b;
    std::optional<cache::Result<cache::Reply>> before;
    Status st = Error::Internal("not called");
    b.Add({"EXISTS", key}, [&](cache::Result<cache::Reply> r) { before = std::move(r); });
    l.UnlockIn(b, [&](Status s) { st = std::move(s); });
    b.Run(*pool);
    ASSERT_TRUE(before.has_value() && before->ok());
    EXPECT_EQ((*before)->integer, 1);  // still held when the earlier command ran
    EXPECT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(pool->Do({"EXISTS", key})->integer, 0);
  }
  RedisLock l(pool, key, Fast(1, 1ms, 50ms));
  ASSERT_TRUE(l.Lock().ok());
  ASSERT_TRUE(pool->Do({"SET", key, "other"}).ok());  // as if it lapsed and another took it
  cache::RedisBatch b;
  Status st;
  l.UnlockIn(b, [&](Status s) { st = std::move(s); });
  b.Run(*pool);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::kLockLost);
  EXPECT_EQ(pool->Do({"GET", key})->str, "other");
  Status again;
  cache::RedisBatch b2;
  l.UnlockIn(b2, [&](Status s) { again = std::move(s); });
  EXPECT_TRUE(b2.empty());
  EXPECT_EQ(again.error().kind, ErrorKind::kInvalidArgument);
  (void)pool->Do({"DEL", key});
}

}  // namespace
}  // namespace tarni::utils::lock
