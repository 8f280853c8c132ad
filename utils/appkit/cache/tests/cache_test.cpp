/*
 * Runs the cache helpers against a live Redis server and checks their results both through the
 * helpers and through raw commands on the pool. The AppCache fixture opens the process-wide pool
 * on database 5, gives each test its own key prefix and shortens the lock pauses; its teardown
 * deletes whatever matches the prefix and closes the pool. AppCacheNoInit needs to run before any
 * Init in the process, which gtest's definition order gives unless tests are shuffled. The lock
 * tests are timed, so their bounds depend on the pauses set in the fixture.
 */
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
  // Generates the JSON conversions that DoSet and DoGet need. Reading demands both fields, so a
  // value without them throws and is reported as a decode failure.
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(Session, user, level)
};

// host:port of the test server; the helpers get their database separately.
std::string BaseUrl() {
  // Only host and port are kept: a database or password in the configured URL is dropped, and a
  // test can append its own "/0".
  auto u = utils::cache::ParseRedisUrl(testing::RequireRedisUrl());
  return "redis://" + u->host + ":" + std::to_string(u->port);
}

using utils::ErrorKind;

// The value of a boolean answer that must not fail.
bool Yes(const Result<bool>& r) {
  // An error is recorded as a test failure here, so EXPECT_FALSE(Yes(...)) cannot pass merely
  // because the command failed.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().ToString());
  return r.ok() && *r;
}

template <class T>
bool Fails(const Result<T>& r, ErrorKind k) {
  return !r.ok() && r.error().kind == k;
}
bool Fails(const Status& s, ErrorKind k) { return !s.ok() && s.error().kind == k; }

class AppCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Init(BaseUrl(), 10, 240, 5, "").ok());
    ASSERT_TRUE(Ping().ok());
    p_ = testing::UniqueName("appkit");
    // Retry pause first, then heart interval: 100 ms and 200 ms instead of the default 500 and
    // 1000.
    SetLockTiming({100ms, 200ms});
  }
  void TearDown() override {
    auto keys = DoKeys(p_ + "*");
    if (keys.ok())
      for (auto& k : *keys) EXPECT_TRUE(DoDel(k).ok());
    Close();
  }
  // Redis answers -1 for a key without expiry and -2 for an absent key.
  long long Ttl(const std::string& k) { return Get()->Do({"TTL", k})->integer; }
  std::string p_;
};

TEST(AppCacheNoInit, EverythingFailsBeforeInit) {
  EXPECT_FALSE(Get());
  EXPECT_TRUE(Fails(DoSet("k", Session{"a", 1}, 10), ErrorKind::kUnavailable));
  EXPECT_TRUE(Fails(DoGet<Session>("k"), ErrorKind::kUnavailable));
  EXPECT_TRUE(Fails(DoDel("k"), ErrorKind::kUnavailable));
  EXPECT_TRUE(Fails(DoStrGet("k"), ErrorKind::kUnavailable));
  // With no pool the single attempt ends in an error, which is returned in place of kLockBusy.
  EXPECT_TRUE(Fails(LockStart("k", 10, 1), ErrorKind::kUnavailable));
  EXPECT_TRUE(Fails(Ping(), ErrorKind::kUnavailable));
}

TEST_F(AppCache, SetGetInSelectedDatabase) {
  ASSERT_TRUE(DoSet(p_ + "s", Session{"alice", 3}, 300).ok());
  auto s = DoGet<Session>(p_ + "s");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->user, "alice");
  EXPECT_EQ(s->level, 3);
  EXPECT_GT(Ttl(p_ + "s"), 290);
  // nlohmann::json sorts object keys, so level comes before user although Session declares them
  // the other way round.
  EXPECT_EQ(Get()->Do({"GET", p_ + "s"})->str, "{\"level\":3,\"user\":\"alice\"}");
  // Database 5, not 0.
  auto p0 = *utils::cache::NewRedisPool(BaseUrl() + "/0");
  EXPECT_TRUE(p0->Do({"GET", p_ + "s"})->IsNil());
  EXPECT_TRUE(Fails(DoGet<Session>(p_ + "missing"), ErrorKind::kNotFound));
}

// Building a JSON string from bad UTF-8 does not throw; serialising it does. The first case
// therefore gets past ToJson and has to be refused in DoSetJson.
TEST_F(AppCache, EncodeAndDecodeFailures) {
  // Not valid UTF-8: nothing is stored and the answer is false.
  EXPECT_TRUE(Fails(DoSet(p_ + "bad", std::string("\xff\xfe"), 60), ErrorKind::kInvalidArgument));
  EXPECT_TRUE(Fails(DoStrGet(p_ + "bad"), ErrorKind::kNotFound));
  ASSERT_TRUE(DoStrSet(p_ + "txt", "not json", 60).ok());
  EXPECT_TRUE(Fails(DoGet<Session>(p_ + "txt"), ErrorKind::kProtocol));
  ASSERT_TRUE(DoStrSet(p_ + "empty", "", 60).ok());
  // A key holding empty text exists, so it is a decode failure and not kNotFound.
  EXPECT_TRUE(Fails(DoGet<Session>(p_ + "empty"), ErrorKind::kProtocol));
  ASSERT_TRUE(DoSet(p_ + "num", 5, 60).ok());
  // The text 5 parses as JSON; the failure comes later, when FromJson converts a number to
  // Session.
  EXPECT_TRUE(Fails(DoGet<Session>(p_ + "num"), ErrorKind::kProtocol));  // wrong shape
}

TEST_F(AppCache, DelExpireSetNx) {
  EXPECT_TRUE(DoDel(p_ + "none").ok());
  EXPECT_FALSE(Yes(DoExpire(p_ + "none", 10)));
  EXPECT_TRUE(Yes(DoSetNx(p_ + "nx", 30)));
  EXPECT_FALSE(Yes(DoSetNx(p_ + "nx", 30)));
  auto ttl = Ttl(p_ + "nx");
  EXPECT_GT(ttl, 0);  // set with its expiry in one command
  EXPECT_LE(ttl, 30);
  EXPECT_TRUE(Yes(DoExpire(p_ + "nx", 100)));
  // The key had at most 30 s left, so a larger value can only come from DoExpire.
  EXPECT_GT(Ttl(p_ + "nx"), 30);
}

TEST_F(AppCache, HashHelpers) {
  ASSERT_TRUE(DoHSet(p_ + "h", "f1", Session{"a", 1}, 100).ok());
  ASSERT_TRUE(DoHSet(p_ + "h", "f2", Session{"b", 2}, 200).ok());
  EXPECT_GT(Ttl(p_ + "h"), 100);  // renewed by the second write
  auto s = DoHGet<Session>(p_ + "h", "f2");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->user, "b");
  EXPECT_TRUE(Fails(DoHGet<Session>(p_ + "h", "nope"), ErrorKind::kNotFound));
  // The fallback -1 is no possible length, so an error cannot look like a count.
  EXPECT_EQ(DoHLen(p_ + "h").value_or(-1), 2);
  auto keys = DoHkeys(p_ + "h");
  ASSERT_TRUE(keys.ok());
  // HKEYS promises no order.
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_TRUE(DoHDel(p_ + "h", "f1").ok());
  EXPECT_EQ(DoHLen(p_ + "h").value_or(-1), 1);
  ASSERT_TRUE(DoStrSet(p_ + "str", "x", 60).ok());
  EXPECT_TRUE(Fails(DoHLen(p_ + "str"), ErrorKind::kStatement));  // wrong type: logged, refused
  EXPECT_TRUE(Fails(DoHkeys(p_ + "str"), ErrorKind::kStatement));
}

TEST_F(AppCache, StrAndKeys) {
  ASSERT_TRUE(DoStrSet(p_ + "forever", "v", 0).ok());
  EXPECT_EQ(Ttl(p_ + "forever"), -1);
  ASSERT_TRUE(DoStrSet(p_ + "timed", "w", 50).ok());
  EXPECT_GT(Ttl(p_ + "timed"), 0);
  EXPECT_EQ(DoStrGet(p_ + "timed").value_or(""), "w");
  EXPECT_TRUE(Fails(DoStrGet(p_ + "gone"), ErrorKind::kNotFound));
  auto keys = DoKeys(p_ + "*");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->size(), 2u);
}

TEST(AppCacheInit, UnreachableAndBadSettings) {
  // Init dials nothing, so it succeeds even for an unreachable port; the first command reports the
  // failure.
  ASSERT_TRUE(Init("redis://127.0.0.1:1", 10, 240, 0, "").ok());
  EXPECT_TRUE(Fails(DoStrSet("k", "v", 0), ErrorKind::kConnect));
  EXPECT_TRUE(Fails(Ping(), ErrorKind::kConnect));
  // A database the server lacks fails the dial (no silent fall-back to 0).
  ASSERT_TRUE(Init(BaseUrl(), 10, 240, 999, "").ok());
  Status st = Ping();
  ASSERT_TRUE(Fails(st, ErrorKind::kConnect));
  EXPECT_NE(st.error().message.find("SELECT"), std::string::npos);
  // A refused AUTH fails the dial too.
  ASSERT_TRUE(Init(BaseUrl(), 10, 240, 0, "not-the-password").ok());
  EXPECT_TRUE(Fails(Ping(), ErrorKind::kConnect));
  EXPECT_TRUE(Fails(Init("http://nothing", 1, 1, 0, ""), ErrorKind::kInvalidArgument));
  Close();
}

TEST_F(AppCache, LockStartGivesUpOnAHeldKey) {
  auto held = LockStart(p_ + "lk", 30, 1);
  ASSERT_TRUE(held.ok());
  auto t0 = Clock::now();
  EXPECT_TRUE(Fails(LockStart(p_ + "lk", 30, 3), ErrorKind::kLockBusy));
  // Three pauses of 100 ms make 300 ms; the bound leaves 20 ms of tolerance.
  EXPECT_GE(Clock::now() - t0, 280ms);  // a pause after each of the 3 tries
  // This key is free, yet zero tries still give kLockBusy.
  EXPECT_TRUE(Fails(LockStart(p_ + "lk2", 30, 0), ErrorKind::kLockBusy));
  // Another holder's token cannot end the lock.
  LockToken other{"someone-else"};
  EXPECT_TRUE(Fails(LockEnd(p_ + "lk", other), ErrorKind::kLockLost));
  // The refused set shows that the foreign token left the key in place.
  EXPECT_FALSE(Yes(DoSetNx(p_ + "lk", 30)));
  EXPECT_TRUE(LockEnd(p_ + "lk", *held).ok());
  EXPECT_TRUE(Fails(LockEnd(p_ + "lk", *held), ErrorKind::kLockLost));  // already gone
  EXPECT_TRUE(LockStart(p_ + "lk", 30, 1).ok());
}

TEST_F(AppCache, LockHeartKeepsTheLockUntilItsMaximum) {
  auto tok = LockStart(p_ + "hb", 1, 1);
  ASSERT_TRUE(tok.ok());
  auto t0 = Clock::now();
  Status beat;
  // The thread writes beat, so it may be read only after join.
  std::thread heart([&] { beat = LockHeart(p_ + "hb", *tok, 1, 2); });
  // 1.6 s lies past the 1 s expiry but before the 2 s maximum, so only renewals can explain a
  // living key.
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(Get()->Do({"EXISTS", p_ + "hb"})->integer, 1);  // outlived its 1 s expiry
  heart.join();
  EXPECT_TRUE(beat.ok());  // ended by its maximum
  auto stopped = Clock::now() - t0;
  EXPECT_GE(stopped, 1900ms);
  // The maximum is counted in whole clock seconds and must be exceeded: a start at 10.9 or at 10.0
  // ends from 13.0 on, after 2.1 s or 3 s, hence the wide window.
  EXPECT_LT(stopped, 5s);
  // Without renewals the key runs out.
  auto deadline = Clock::now() + 5s;
  // The deadline keeps a key that never expires from hanging the test; the check after the loop
  // decides.
  while (Get()->Do({"EXISTS", p_ + "hb"})->integer == 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Get()->Do({"EXISTS", p_ + "hb"})->integer, 0);
}

TEST_F(AppCache, LockHeartStopsAtLockEndAndNeverRenewsAnotherHolder) {
  auto tok = LockStart(p_ + "hb2", 5, 1);
  ASSERT_TRUE(tok.ok());
  Status beat;
  // A maximum of 100 s cannot be reached here, so the heart-beat can only end by losing the lock.
  std::thread heart([&] { beat = LockHeart(p_ + "hb2", *tok, 5, 100); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(LockEnd(p_ + "hb2", *tok).ok());
  auto t0 = Clock::now();
  // Someone else takes the key; the old heart-beat must not extend it.
  auto mine = LockStart(p_ + "hb2", 3, 1);
  ASSERT_TRUE(mine.ok());
  heart.join();
  EXPECT_TRUE(Fails(beat, ErrorKind::kLockLost));  // it tells why it stopped
  EXPECT_LT(Clock::now() - t0, 3s);
  // A renewal by the old heart-beat would have raised the expiry to 5 s.
  EXPECT_LE(Ttl(p_ + "hb2"), 3);
}

}  // namespace
}  // namespace tarni::appkit::cache
