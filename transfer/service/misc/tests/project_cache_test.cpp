/*
 * Checks the workspace cache against a real Redis server: the round trip of a record, its expiry
 * and the entries that must be refused. Each test works on a workspace id of its own and deletes
 * the key afterwards.
 */
#include "transfer/service/misc/project_cache.h"

#include <gtest/gtest.h>

#include "utils/testing/test_env.h"

namespace tarni::transfer::misc {
namespace {

class ProjectCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = utils::cache::NewRedisPool(tarni::testing::RequireRedisUrl());
    ASSERT_TRUE(pool.ok()) << pool.error().message;
    pool_ = (*pool);
    id_ = tarni::testing::UniqueName("ws");
  }
  void TearDown() override {
    // `pool_` is still null when connecting failed in `SetUp`, and TearDown runs even then.
    if (pool_) (void)pool_->Do({"DEL", ProjectCacheKey(id_)});
  }
  long long Ttl() {
    auto r = pool_->Do({"TTL", ProjectCacheKey(id_)});
    EXPECT_TRUE(r.ok());
    return r->integer;
  }
  std::shared_ptr<utils::cache::RedisPool> pool_;
  std::string id_;
};

TEST_F(ProjectCacheTest, StoredRecordReadsBackAndExpiresIn300Seconds) {
  msg::Project p;
  p.id = id_;
  p.name = "Design";
  p.creater = {"u1", "Ann", ""};
  p.allow_pkg_level_expiration = true;
  ASSERT_TRUE(SetProjectCache(*pool_, p).ok());
  long long ttl = Ttl();
  // TTL counts down in whole seconds, so ten seconds are allowed for a slow run. Redis answers a
  // missing key or one without expiry with a negative number, which fails here too.
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);
  auto r = GetProjectCache(*pool_, id_, false);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->name, "Design");
  EXPECT_EQ(r->creater.name, "Ann");
  EXPECT_TRUE(r->allow_pkg_level_expiration);
}

TEST_F(ProjectCacheTest, ReadWithRefreshRenewsTheExpiry) {
  msg::Project p;
  p.id = id_;
  ASSERT_TRUE(SetProjectCache(*pool_, p).ok());
  // As if 200 s had passed.
  ASSERT_TRUE(pool_->Do({"EXPIRE", ProjectCacheKey(id_), "100"}).ok());
  ASSERT_TRUE(GetProjectCache(*pool_, id_, false).ok());
  EXPECT_LE(Ttl(), 100);  // a plain read leaves the expiry alone
  ASSERT_TRUE(GetProjectCache(*pool_, id_, true).ok());
  EXPECT_GT(Ttl(), 290);
}

TEST_F(ProjectCacheTest, MissingAndUndecodableEntriesAreErrors) {
  // No test step has stored the key yet, so this is the missing entry.
  EXPECT_FALSE(GetProjectCache(*pool_, id_, true).ok());
  ASSERT_TRUE(pool_->Do({"SET", ProjectCacheKey(id_), "{not json", "EX", "60"}).ok());
  EXPECT_FALSE(GetProjectCache(*pool_, id_, false).ok());
  // Well-formed JSON this time, but with a number where the id must be a string.
  ASSERT_TRUE(pool_->Do({"SET", ProjectCacheKey(id_), R"({"id":5})", "EX", "60"}).ok());
  EXPECT_FALSE(GetProjectCache(*pool_, id_, false).ok());
}

}  // namespace
}  // namespace tarni::transfer::misc
