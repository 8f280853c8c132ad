#include "utils/appkit/cache/cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "utils/testing/test_env.h"

namespace tarni::appkit::cache {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Session {
  std::string user;
  int level = 0;
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(Session, user, level)
};

// host:port of the test server; the helpers get their database separately.
std::string BaseUrl() {
  auto u = utils::cache::ParseRedisUrl(testing::RequireRedisUrl());
  return "redis://" + u.value.host + ":" + std::to_string(u.value.port);
}

class AppCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Init(BaseUrl(), 10, 240, 5, ""));
    ASSERT_FALSE(Ping());
    p_ = testing::UniqueName("appkit");
    SetLockTiming({100ms, 200ms});
  }
  void TearDown() override {
    auto [ok, keys] = DoKeys(p_ + "*");
    for (auto& k : keys) DoDel(k);
    Close();
  }
  long long Ttl(const std::string& k) { return Get()->Do({"TTL", k}).value.integer; }
  std::string p_;
};

TEST(AppCacheNoInit, EverythingFailsBeforeInit) {
  Session s;
  EXPECT_FALSE(Get());
  EXPECT_FALSE(DoSet("k", Session{"a", 1}, 10));
  EXPECT_FALSE(DoGet("k", s));
  EXPECT_FALSE(DoDel("k"));
  EXPECT_FALSE(DoStrGet("k").first);
  EXPECT_FALSE(LockStart("k", 10, 1));
  EXPECT_TRUE(Ping());
}

TEST_F(AppCache, SetGetInSelectedDatabase) {
  ASSERT_TRUE(DoSet(p_ + "s", Session{"alice", 3}, 300));
  Session s;
  ASSERT_TRUE(DoGet(p_ + "s", s));
  EXPECT_EQ(s.user, "alice");
  EXPECT_EQ(s.level, 3);
  EXPECT_GT(Ttl(p_ + "s"), 290);
  EXPECT_EQ(Get()->Do({"GET", p_ + "s"}).value.str, "{\"level\":3,\"user\":\"alice\"}");
  // Database 5, not 0.
  auto p0 = utils::cache::NewRedisPool(BaseUrl() + "/0").value;
  EXPECT_TRUE(p0->Do({"GET", p_ + "s"}).value.IsNil());
  EXPECT_FALSE(DoGet(p_ + "missing", s));
}

TEST_F(AppCache, EncodeAndDecodeFailures) {
  // Not valid UTF-8: nothing is stored and the answer is false.
  EXPECT_FALSE(DoSet(p_ + "bad", std::string("\xff\xfe"), 60));
  EXPECT_FALSE(DoStrGet(p_ + "bad").first);
  ASSERT_TRUE(DoStrSet(p_ + "txt", "not json", 60));
  Session s;
  EXPECT_FALSE(DoGet(p_ + "txt", s));
  ASSERT_TRUE(DoStrSet(p_ + "empty", "", 60));
  EXPECT_FALSE(DoGet(p_ + "empty", s));
  ASSERT_TRUE(DoSet(p_ + "num", 5, 60));
  EXPECT_FALSE(DoGet(p_ + "num", s));  // wrong shape
}

TEST_F(AppCache, DelExpireSetNx) {
  EXPECT_TRUE(DoDel(p_ + "none"));
  EXPECT_FALSE(DoExpire(p_ + "none", 10));
  EXPECT_TRUE(DoSetNx(p_ + "nx", 30));
  EXPECT_FALSE(DoSetNx(p_ + "nx", 30));
  auto ttl = Ttl(p_ + "nx");
  EXPECT_GT(ttl, 0);  // set with its expiry in one command
  EXPECT_LE(ttl, 30);
  EXPECT_TRUE(DoExpire(p_ + "nx", 100));
  EXPECT_GT(Ttl(p_ + "nx"), 30);
}

TEST_F(AppCache, HashHelpers) {
  ASSERT_TRUE(DoHSet(p_ + "h", "f1", Session{"a", 1}, 100));
  ASSERT_TRUE(DoHSet(p_ + "h", "f2", Session{"b", 2}, 200));
  EXPECT_GT(Ttl(p_ + "h"), 100);  // renewed by the second write
  Session s;
  ASSERT_TRUE(DoHGet(p_ + "h", "f2", s));
  EXPECT_EQ(s.user, "b");
  EXPECT_FALSE(DoHGet(p_ + "h", "nope", s));
  EXPECT_EQ(DoHLen(p_ + "h"), 2);
  auto keys = DoHkeys(p_ + "h");
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_TRUE(DoHDel(p_ + "h", "f1"));
  EXPECT_EQ(DoHLen(p_ + "h"), 1);
  DoStrSet(p_ + "str", "x", 60);
  EXPECT_EQ(DoHLen(p_ + "str"), 0);  // wrong type: logged, zero
  EXPECT_TRUE(DoHkeys(p_ + "str").empty());
}

TEST_F(AppCache, StrAndKeys) {
  ASSERT_TRUE(DoStrSet(p_ + "forever", "v", 0));
  EXPECT_EQ(Ttl(p_ + "forever"), -1);
  ASSERT_TRUE(DoStrSet(p_ + "timed", "w", 50));
  EXPECT_GT(Ttl(p_ + "timed"), 0);
  EXPECT_EQ(DoStrGet(p_ + "timed"), (std::pair<bool, std::string>{true, "w"}));
  EXPECT_EQ(DoStrGet(p_ + "gone"), (std::pair<bool, std::string>{false, ""}));
  auto [ok, keys] = DoKeys(p_ + "*");
  EXPECT_TRUE(ok);
  EXPECT_EQ(keys.size(), 2u);
}

TEST(AppCacheInit, UnreachableAndBadSettings) {
  ASSERT_TRUE(Init("redis://127.0.0.1:1", 10, 240, 0, ""));
  EXPECT_FALSE(DoStrSet("k", "v", 0));
  EXPECT_TRUE(Ping());
  // A database the server lacks fails the dial (no silent fall-back to 0).
  ASSERT_TRUE(Init(BaseUrl(), 10, 240, 999, ""));
  Error e = Ping();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("SELECT"), std::string::npos);
  // A refused AUTH fails the dial too.
  ASSERT_TRUE(Init(BaseUrl(), 10, 240, 0, "not-the-password"));
  EXPECT_TRUE(Ping());
  EXPECT_FALSE(Init("http://nothing", 1, 1, 0, ""));
  Close();
}

TEST_F(AppCache, LockStartGivesUpOnAHeldKey) {
  auto held = LockStart(p_ + "lk", 30, 1);
  ASSERT_TRUE(held);
  auto t0 = Clock::now();
  EXPECT_FALSE(LockStart(p_ + "lk", 30, 3));
  EXPECT_GE(Clock::now() - t0, 280ms);  // a pause after each of the 3 tries
  EXPECT_FALSE(LockStart(p_ + "lk2", 30, 0));
  // Another holder's token cannot end the lock.
  LockToken other{"someone-else"};
  EXPECT_FALSE(LockEnd(p_ + "lk", other));
  EXPECT_FALSE(DoSetNx(p_ + "lk", 30));
  EXPECT_TRUE(LockEnd(p_ + "lk", held));
  EXPECT_FALSE(LockEnd(p_ + "lk", held));  // already gone
  EXPECT_TRUE(LockStart(p_ + "lk", 30, 1));
}

TEST_F(AppCache, LockHeartKeepsTheLockUntilItsMaximum) {
  auto tok = LockStart(p_ + "hb", 1, 1);
  ASSERT_TRUE(tok);
  auto t0 = Clock::now();
  std::thread heart([&] { LockHeart(p_ + "hb", tok, 1, 2); });
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(Get()->Do({"EXISTS", p_ + "hb"}).value.integer, 1);  // outlived its 1 s expiry
  heart.join();
  auto stopped = Clock::now() - t0;
  EXPECT_GE(stopped, 1900ms);
  EXPECT_LT(stopped, 5s);
  // Without renewals the key runs out.
  auto deadline = Clock::now() + 5s;
  while (Get()->Do({"EXISTS", p_ + "hb"}).value.integer == 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Get()->Do({"EXISTS", p_ + "hb"}).value.integer, 0);
}

TEST_F(AppCache, LockHeartStopsAtLockEndAndNeverRenewsAnotherHolder) {
  auto tok = LockStart(p_ + "hb2", 5, 1);
  ASSERT_TRUE(tok);
  std::thread heart([&] { LockHeart(p_ + "hb2", tok, 5, 100); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(LockEnd(p_ + "hb2", tok));
  auto t0 = Clock::now();
  // Someone else takes the key; the old heart-beat must not extend it.
  auto mine = LockStart(p_ + "hb2", 3, 1);
  ASSERT_TRUE(mine);
  heart.join();
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_LE(Ttl(p_ + "hb2"), 3);
}

}  // namespace
}  // namespace tarni::appkit::cache
