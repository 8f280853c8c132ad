#include <gtest/gtest.h>

#include <atomic>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "utils/testing/test_env.h"
#include "utils/utils/cache/lru_cache.h"

namespace tarni::utils::cache {
namespace {

using namespace std::chrono_literals;

class LruTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testing::RequireRedisUrl();
    pool_ = (*NewRedisPool(url_));
    ASSERT_TRUE(pool_);
    name_ = testing::UniqueName("lru");
    map_ = NewRedisMap(pool_, name_);
  }
  void TearDown() override {
    if (map_) map_->ClearAll();
  }
  bool InHash(const std::string& key) { return pool_->Do({"HEXISTS", name_, key})->integer == 1; }
  long long HashLen() { return pool_->Do({"HLEN", name_})->integer; }

  std::string url_;
  std::shared_ptr<RedisPool> pool_;
  std::string name_;
  std::shared_ptr<RedisMap> map_;
};

TEST_F(LruTest, MapGetPutDel) {
  auto miss = map_->Get("nope");
  EXPECT_EQ(miss.error().kind, ErrorKind::kNotFound);
  ASSERT_TRUE(map_->Put("k", nlohmann::json{{"id", 7}, {"name", "x"}}).ok());
  auto got = map_->Get("k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(nlohmann::json::parse((*got))["id"], 7);
  // A value that cannot be encoded is an error and writes nothing.
  Status e = map_->Put("bad", nlohmann::json(std::string("\xff\xfe")));
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(InHash("bad"));
  EXPECT_TRUE(map_->IsExist("k").value_or(false));
  ASSERT_TRUE(map_->Del("k").ok());
  EXPECT_FALSE(map_->IsExist("k").value_or(true));
  EXPECT_EQ(NewRedisMap(nullptr, "x"), nullptr);
}

TEST_F(LruTest, RedisCacheOperations) {
  auto rc = NewRedisCache(pool_, name_);
  EXPECT_FALSE(rc->Get("missing").ok());  // a missing field is a decoding error
  ASSERT_TRUE(rc->Put("row", nlohmann::json{{"a", 1}}).ok());
  EXPECT_EQ(nlohmann::json::parse((*rc->Get("row")))["a"], 1);
  EXPECT_TRUE(rc->IsExist("row").value_or(false));
  ASSERT_TRUE(rc->Incr("n", 10).ok());
  ASSERT_TRUE(rc->Decr("n", 3).ok());
  EXPECT_EQ(pool_->Do({"HGET", name_, "n"})->str, "7");
  EXPECT_FALSE(rc->Incr("row", 1).ok());  // not a number: the Redis error is returned
  ASSERT_TRUE(rc->Del("row").ok());
  EXPECT_FALSE(rc->IsExist("row").value_or(true));
  ASSERT_TRUE(rc->ClearAll().ok());
  EXPECT_EQ(HashLen(), 0);
  auto dflt = NewRedisCache(pool_, "");
  EXPECT_FALSE(dflt->IsExist(testing::UniqueName("f")).value_or(true));
}

TEST_F(LruTest, SizeLimitDropsOnlyTheLocalIndex) {
  LRUCache c(map_, 2, 1h, 0ms);
  ASSERT_TRUE(c.Put("a", 1).ok());
  ASSERT_TRUE(c.Put("b", 2).ok());
  ASSERT_TRUE(c.Put("c", 3).ok());
  EXPECT_FALSE(c.IsIndexed("a"));
  EXPECT_TRUE(c.IsIndexed("b"));
  EXPECT_TRUE(c.IsIndexed("c"));
  // Another instance may still use "a": it stays in the shared hash.
  EXPECT_TRUE(InHash("a"));
  EXPECT_EQ(c.Get("a").value_or(""), "1");
  EXPECT_TRUE(c.IsIndexed("a"));
}

TEST_F(LruTest, RewriteKeepsPlaceInList) {
  LRUCache c(map_, 2, 1h, 0ms);
  c.Put("a", 1);
  c.Put("b", 2);
  c.Put("a", 10);  // refreshed, not moved
  c.Put("c", 3);
  EXPECT_FALSE(c.IsIndexed("a"));
  EXPECT_TRUE(c.IsIndexed("b"));
  EXPECT_EQ(c.Get("a").value_or(""), "10");
}

TEST_F(LruTest, ForeignWriteIsReadAndIndexed) {
  LRUCache c(map_, 0, 1h, 0ms);
  ASSERT_TRUE(pool_->Do({"HSET", name_, "x", "{\"v\":1}"}).ok());
  EXPECT_EQ(c.Get("x").value_or(""), "{\"v\":1}");
  EXPECT_TRUE(c.IsIndexed("x"));
  EXPECT_FALSE(c.Get("absent").has_value());
  EXPECT_FALSE(c.IsIndexed("absent"));
}

TEST_F(LruTest, StaleEntryIsDeletedOnRead) {
  LRUCache c(map_, 0, 1500ms, 0ms);
  c.Put("s", 1);
  EXPECT_TRUE(c.Get("s").has_value());
  std::this_thread::sleep_for(1800ms);
  EXPECT_FALSE(c.Get("s").has_value());
  EXPECT_FALSE(InHash("s"));
  EXPECT_FALSE(c.IsIndexed("s"));
}

TEST_F(LruTest, SweepRemovesAtMost21) {
  LRUCache c(map_, 0, 200ms, 0ms);
  for (int i = 0; i < 30; ++i) c.Put("k" + std::to_string(i), i);
  std::this_thread::sleep_for(400ms);
  c.GC();
  EXPECT_EQ(c.IndexSize(), 9u);
  EXPECT_EQ(HashLen(), 9);
  c.GC();
  EXPECT_EQ(c.IndexSize(), 0u);
  EXPECT_EQ(HashLen(), 0);
}

TEST_F(LruTest, FreshEntryAtFrontStopsSweep) {
  // The refreshed entry stays fresh for the rest of the test however slowly
  // it runs; the other is stale by then.
  LRUCache c(map_, 0, 1500ms, 0ms);
  c.Put("front", 1);
  c.Put("behind", 2);
  std::this_thread::sleep_for(1800ms);
  c.Put("front", 3);  // refreshed in place, still first in the list
  c.GC();
  // The walk of the local index stops at the fresh entry ...
  EXPECT_TRUE(c.IsIndexed("behind"));
  EXPECT_TRUE(InHash("front"));
  // ... while the shared stamps still find the stale one, and a read agrees.
  EXPECT_FALSE(InHash("behind"));
  EXPECT_FALSE(c.Get("behind").has_value());
  EXPECT_FALSE(c.IsIndexed("behind"));
}

TEST_F(LruTest, SweepThreadRunsOnItsInterval) {
  auto c = NewLRUCache2(map_, 0, 100ms, 50ms);
  c->Put("t", 1);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (InHash("t") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(InHash("t"));
  EXPECT_FALSE(c->IsIndexed("t"));
}

TEST_F(LruTest, NoSweepWithoutInterval) {
  LRUCache none(map_, 0, 100ms, 0ms);
  EXPECT_FALSE(none.SweepRunning());
  LRUCache negative(map_, 0, 100ms, -5ms);
  EXPECT_FALSE(negative.SweepRunning());
  LRUCache swept(map_, 0, 100ms, 1h);
  EXPECT_TRUE(swept.SweepRunning());
}

// The index's idle times come from the injected clock: an entry idle here
// past the limit leaves the index at a sweep, while the shared store keeps it
// as long as its shared stamp is fresh (another user may still use it).
TEST_F(LruTest, InjectedClockDrivesTheLocalIndex) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  LRUCache c(map_, 0, 1h, 0ms, [now] { return LRUCache::Clock::time_point(std::chrono::seconds(now->load())); });
  ASSERT_TRUE(c.Put("a", 1).ok());
  ASSERT_TRUE(c.Put("b", 2).ok());
  c.GC();
  EXPECT_EQ(c.IndexSize(), 2u);  // not idle yet by the injected clock
  *now += 1800;
  ASSERT_TRUE(c.Get("b").has_value());  // b is used again at 30 min
  *now += 3600 + 1;                    // a idle 90 min, b 60 min + 1 s
  c.GC();
  EXPECT_FALSE(c.IsIndexed("a"));
  EXPECT_FALSE(c.IsIndexed("b"));
  EXPECT_TRUE(InHash("a"));  // the shared stamps (server time) are fresh
  EXPECT_TRUE(InHash("b"));
  ASSERT_TRUE(c.Put("c", 3).ok());
  *now += 3599;
  c.GC();
  EXPECT_TRUE(c.IsIndexed("c"));  // 1 s short of the limit
}

TEST_F(LruTest, SweepFindsStaleEntriesNoIndexHolds) {
  {
    LRUCache writer(map_, 0, 200ms, 0ms);
    writer.Put("orphan", 1);
  }  // that index is gone
  std::this_thread::sleep_for(400ms);
  LRUCache c(map_, 0, 200ms, 0ms);
  c.GC();
  EXPECT_FALSE(InHash("orphan"));
}

// Runs `fn` in a child process with its own pool and cache over the same
// hash; returns the child's pid. The child writes one byte to `ready` once it
// has started its work.
template <class Fn>
pid_t Spawn(int ready_fd, Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = fn(ready_fd);
    _exit(rc);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(LruTest, TwoProcessesEntryKeptFreshByOneSurvivesTheOther) {
  // The other process reads every 100 ms: it keeps the entry fresh unless it
  // is held up for most of this time-out.
  const auto expired = 2000ms;
  LRUCache mine(map_, 0, expired, 0ms);
  ASSERT_TRUE(mine.Put("shared", nlohmann::json{{"n", 1}}).ok());
  ASSERT_TRUE(mine.Put("mine_only", 2).ok());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string url = url_, name = name_;
  pid_t child = Spawn(fds[1], [&](int ready) {
    auto pool = (*NewRedisPool(url));
    if (!pool) return 2;
    LRUCache other(NewRedisMap(pool, name), 0, expired, 0ms);
    bool signalled = false;
    auto end = std::chrono::steady_clock::now() + 3 * expired;
    while (std::chrono::steady_clock::now() < end) {
      if (!other.Get("shared")) return 3;  // the entry must stay while we use it
      if (!signalled) {
        char b = 1;
        if (write(ready, &b, 1) != 1) return 4;
        signalled = true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  });
  ASSERT_GT(child, 0);
  close(fds[1]);
  char b = 0;
  ASSERT_EQ(read(fds[0], &b, 1), 1);
  close(fds[0]);

  // This process leaves both entries idle past their time-out.
  std::this_thread::sleep_for(expired + 300ms);
  mine.GC();
  // The entry the other process keeps using survives this sweep and a read.
  EXPECT_TRUE(InHash("shared"));
  EXPECT_FALSE(mine.IsIndexed("shared"));
  // The one nobody used is gone.
  EXPECT_FALSE(InHash("mine_only"));
  EXPECT_TRUE(mine.Get("shared").has_value());
  EXPECT_EQ(WaitChild(child), 0);

  // Once nobody uses it, it goes.
  std::this_thread::sleep_for(expired + 300ms);
  EXPECT_FALSE(mine.Get("shared").has_value());
  EXPECT_FALSE(InHash("shared"));
}

TEST_F(LruTest, TwoProcessesSweepsOfTheOtherRemoveStale) {
  // The child writes entries and exits; this process never indexed them but
  // its sweep finds them stale through the shared stamps.
  std::string url = url_, name = name_;
  pid_t child = Spawn(-1, [&](int) {
    auto pool = (*NewRedisPool(url));
    if (!pool) return 2;
    LRUCache other(NewRedisMap(pool, name), 0, 200ms, 0ms);
    for (int i = 0; i < 5; ++i)
      if (!other.Put("c" + std::to_string(i), i).ok()) return 3;
    return 0;
  });
  ASSERT_EQ(WaitChild(child), 0);
  EXPECT_EQ(HashLen(), 5);
  LRUCache mine(map_, 0, 200ms, 0ms);
  std::this_thread::sleep_for(400ms);
  mine.GC();
  EXPECT_EQ(HashLen(), 0);
}

TEST_F(LruTest, HashNamesStayAndStampsLiveBeside) {
  LRUCache c(map_, 0, 1h, 0ms);
  ASSERT_TRUE(c.Put("task1", nlohmann::json{{"state", 2}}).ok());
  // Other programs read the values from the hash itself, as plain JSON.
  EXPECT_EQ(pool_->Do({"HGET", name_, "task1"})->str, "{\"state\":2}");
  EXPECT_EQ(map_->stamps_name(), name_ + ":lastuse");
  EXPECT_EQ(pool_->Do({"HEXISTS", name_ + ":lastuse", "task1"})->integer, 1);
  EXPECT_EQ(HashLen(), 1);  // the stamp is not a field of the value hash
}

// A store over the real map whose shared read, once armed, stops after its
// Redis exchange until the test lets it go.
class GatedStore : public CacheStore {
 public:
  explicit GatedStore(std::shared_ptr<RedisMap> m) : m_(std::move(m)) {}
  Status Del(const std::string& k) override { return m_->Del(k); }
  Result<std::string> Get(const std::string& k) override { return m_->Get(k); }
  Status Put(const std::string& k, const nlohmann::json& v) override { return m_->Put(k, v); }
  Result<std::string> GetShared(const std::string& k, std::chrono::milliseconds idle) override {
    auto r = m_->GetShared(k, idle);
    std::unique_lock lk(mu_);
    if (armed_) {
      armed_ = false;
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    }
    return r;
  }
  Status PutShared(const std::string& k, const nlohmann::json& v) override { return m_->PutShared(k, v); }
  Result<bool> DelIfIdle(const std::string& k, std::chrono::milliseconds idle) override {
    return m_->DelIfIdle(k, idle);
  }
  Result<int> SweepIdle(std::chrono::milliseconds idle, int limit) override { return m_->SweepIdle(idle, limit); }

  void Arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  void WaitReached() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reached_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<RedisMap> m_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, reached_ = false, released_ = false;
};

TEST_F(LruTest, StoreExchangeDoesNotBlockOtherUsersAndAMissKeepsANewerWrite) {
  auto store = std::make_shared<GatedStore>(map_);
  LRUCache c(store, 0, 1h, 0ms);
  ASSERT_TRUE(c.Put("other", 1).ok());
  store->Arm();
  std::optional<std::string> missed = std::string("unset");
  std::thread reader([&] { missed = c.Get("k"); });  // finds nothing, then stops
  store->WaitReached();
  // While that read is between its answer and its index update, other users
  // go on: a write and a read of the cache complete.
  auto others = std::async(std::launch::async, [&] {
    bool ok = c.Put("k", 5).ok();
    return ok && c.Get("other").value_or("") == "1";
  });
  bool done = others.wait_for(20s) == std::future_status::ready;
  store->Release();
  EXPECT_TRUE(done) << "the cache stayed locked during another user's store exchange";
  EXPECT_TRUE(others.get());
  reader.join();
  EXPECT_FALSE(missed.has_value());
  // The miss was older than the write: the written entry stays indexed.
  EXPECT_TRUE(c.IsIndexed("k"));
  EXPECT_EQ(c.Get("k").value_or(""), "5");
}

TEST_F(LruTest, ConcurrentUseKeepsTheIndexWhole) {
  LRUCache c(map_, 20, 1h, 0ms);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        std::string k = "k" + std::to_string((i * 7 + t) % 40);
        switch ((i + t) % 4) {
          case 0: c.Put(k, i); break;
          case 1: c.Get(k); break;
          case 2: c.Del(k); break;
          default: c.GC(); break;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_LE(c.IndexSize(), 20u);
  // Every key written now reads back and is indexed.
  for (int i = 0; i < 40; ++i) {
    std::string k = "k" + std::to_string(i);
    ASSERT_TRUE(c.Put(k, i).ok());
    EXPECT_EQ(c.Get(k).value_or(""), std::to_string(i));
  }
  EXPECT_EQ(c.IndexSize(), 20u);
}

// One batch over the cache and plain commands: one round trip, each command
// with its own outcome, run and answered in the order added; a read whose
// script the server forgot is run again and still answers.
TEST_F(LruTest, BatchRunsInOrderWithOwnOutcomes) {
  auto cache = NewLRUCache2(map_, 100, 1h, 0ms);
  ASSERT_TRUE(cache->Put("k", nlohmann::json{{"v", 1}}).ok());
  for (int round = 0; round < 4; ++round) {
    const bool flush = round % 2 == 1, two_steps = round >= 2;
    SCOPED_TRACE(std::string(flush ? "script forgotten" : "script known") + (two_steps ? ", send then wait" : ""));
    if (flush) ASSERT_TRUE(pool_->Do({"SCRIPT", "FLUSH"}).ok());
    std::vector<int> order;
    std::optional<std::string> got;
    std::optional<Result<Reply>> wrong, after;
    Status put = Error::Internal("not called");
    RedisBatch b;
    cache->GetIn(b, "k", [&](std::optional<std::string> v) { order.push_back(0), got = std::move(v); });
    b.Add({"LPOP", name_}, [&](Result<Reply> r) { order.push_back(1), wrong = std::move(r); });  // a hash: refused
    cache->PutIn(b, "k2", nlohmann::json{{"v", 2}}, [&](Status st) { order.push_back(2), put = std::move(st); });
    b.Add({"HGET", name_, "k2"}, [&](Result<Reply> r) { order.push_back(3), after = std::move(r); });
    EXPECT_EQ(b.size(), 4u);
    if (two_steps) {
      b.Send(*pool_);
      EXPECT_TRUE(b.empty());
      EXPECT_TRUE(order.empty());  // no handler before the replies are read
      ASSERT_TRUE(pool_->Do({"PING"}).ok());  // other work meanwhile
      b.Wait();
    } else {
      b.Run(*pool_);
    }
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(nlohmann::json::parse(*got)["v"], 1);
    ASSERT_TRUE(wrong.has_value());
    ASSERT_FALSE(wrong->ok());
    EXPECT_EQ(wrong->error().kind, ErrorKind::kStatement);
    EXPECT_TRUE(put.ok()) << put.error().message;
    ASSERT_TRUE(after.has_value() && after->ok());
    EXPECT_EQ(nlohmann::json::parse((*after)->str)["v"], 2);  // the write ran before the later read
    EXPECT_TRUE(cache->IsIndexed("k2"));
    ASSERT_TRUE(cache->Del("k2").ok());
  }
  // A value that cannot be encoded is answered at once and adds nothing.
  RedisBatch b;
  Status bad;
  cache->PutIn(b, "bad", nlohmann::json(std::string("\xff")), [&](Status st) { bad = std::move(st); });
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(b.empty());
}

TEST_F(LruTest, ExplicitDelRemovesEverywhere) {
  LRUCache c(map_, 0, 1h, 0ms);
  c.Put("d", 1);
  ASSERT_TRUE(c.Del("d").ok());
  EXPECT_FALSE(InHash("d"));
  EXPECT_FALSE(c.IsIndexed("d"));
}

}  // namespace
}  // namespace tarni::utils::cache
