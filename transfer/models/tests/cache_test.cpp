/*
 * Checks when a package read may be answered from Redis and when the cached entry must be gone,
 * against a live Redis server and a fresh database. SetUp attaches one RowCache to the store, so
 * the model functions use it without being told, while the tests also query the cache directly to
 * see whether an entry exists. Statements sent through Sql() go past the models and leave entries
 * in place, which is how a cached answer is told apart from a fresh one.
 */
#include <gtest/gtest.h>

#include "transfer/models/job.h"
#include "transfer/models/tests/fixture.h"
#include "utils/utils/cache/redis.h"

namespace tarni::transfer::models {
namespace {

class RowCacheTest : public testing::DbTest {
 protected:
  void SetUp() override {
    testing::DbTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // code below would go on and dereference a store that was not created.
    if (HasFatalFailure()) return;
    auto pool = utils::cache::NewRedisPool(tarni::testing::RequireRedisUrl());
    ASSERT_TRUE(pool.ok()) << pool.error().message;
    pool_ = (*pool);
    cache_ = InitRedisCache(pool_, 100);
    CacheTables(store(), cache_);
  }
  void TearDown() override {
    if (pool_) {
      // The database is dropped after the test, but the Redis hash is shared and outlives it, so
      // the fields named "package:<id>" are removed by hand. pool_ is null when SetUp stopped
      // early.
      for (const auto& id : ids_) (void)pool_->Do({"HDEL", "xormRedis", "package:" + id});
    }
    testing::DbTest::TearDown();
  }
  std::string Id() {
    ids_.push_back(tarni::testing::UniqueName("pk"));
    return ids_.back();
  }
  std::shared_ptr<utils::cache::RedisPool> pool_;
  std::shared_ptr<RowCache> cache_;
  std::vector<std::string> ids_;
};

TEST_F(RowCacheTest, ReadsComeFromTheCacheAndWritesDropTheEntry) {
  std::string id = Id();
  Package p;
  p.id = id;
  p.title = "t\xc3\xadtulo \xe6\x97\xa5";  // text beyond ASCII survives the cache
  p.size = 1ull << 50;
  ASSERT_TRUE(p.Insert(store(), store().db()).ok());
  ASSERT_TRUE(GetPackage(store(), id).ok());
  ASSERT_TRUE(cache_->Get("package", id).has_value());
  // A change behind the model's back is not seen while the entry lives.
  Sql("UPDATE package SET title='changed' WHERE id=?", {id});
  auto cached = GetPackage(store(), id);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->title, "t\xc3\xadtulo \xe6\x97\xa5");
  EXPECT_EQ(cached->size, 1ull << 50);
  EXPECT_TRUE(cached->create_at.has_value());
  EXPECT_EQ(cached->create_at, p.create_at);
  // A write through the model drops the entry.
  ASSERT_TRUE(p.SaveSize(store(), 5).ok());
  EXPECT_FALSE(cache_->Get("package", id).has_value());
  auto fresh = GetPackage(store(), id);
  // p still holds the old title, so reading "changed" here shows that SaveSize writes the size
  // without putting its stale title back.
  EXPECT_EQ(fresh->title, "changed");
  EXPECT_EQ(fresh->size, 5u);
}

TEST_F(RowCacheTest, ATransactionDropsWhatWasCachedBeforeItsCommit) {
  std::string id = Id();
  Package p;
  p.id = id;
  p.title = "t";
  ASSERT_TRUE(p.Insert(store(), store().db()).ok());
  auto st = store().InTransaction([&](db::Tx& tx) -> Status {
    if (auto s = PackageSoftDelete(store(), tx, id, "u"); !s.ok()) return s;
    // A reader outside the transaction still sees the old row and caches it.
    EXPECT_TRUE(GetPackage(store(), id).ok());
    EXPECT_TRUE(cache_->Get("package", id).has_value());
    return {};
  });
  ASSERT_TRUE(st.ok());
  // The entry cached inside the callback must not outlive the commit. If the drop took place just
  // once, when PackageSoftDelete ran, this read would still return the deleted package.
  EXPECT_TRUE(IsNotExist(GetPackage(store(), id).error()));
  // The soft-deleted listing never uses the cache.
  auto rows = GetPackagesSoftDeleted(store());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
}

TEST_F(RowCacheTest, ARolledBackTransactionKeepsTheRowAndReportsTheError) {
  std::string id = Id();
  Package p;
  p.id = id;
  p.title = "t";
  ASSERT_TRUE(p.Insert(store(), store().db()).ok());
  // An error returned from the callback rolls the transaction back and reaches the caller
  // unchanged, although PackageDelete itself had succeeded.
  auto st = store().InTransaction([&](db::Tx& tx) -> Status {
    if (auto s = PackageDelete(store(), tx, id); !s.ok()) return s;
    return Error::Invalid("stop here");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "stop here");
  EXPECT_TRUE(GetPackage(store(), id).ok());
}

TEST_F(RowCacheTest, TheServerConfigurationIsReadFromTheDatabaseEvenWithACache) {
  // The manager writes server_config without dropping cached rows: a changed
  // code name must be seen at once.
  Sql("INSERT INTO server_config (tarni_manager_code, max_upload_bps) VALUES ('tm-one', 10)");
  auto first = GetServerConfig(store());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->tarni_manager_code, "tm-one");
  Sql("UPDATE server_config SET tarni_manager_code='tm-two', max_upload_bps=20");
  auto second = GetServerConfig(store());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->tarni_manager_code, "tm-two");
  EXPECT_EQ(second->max_upload_bps, 20);
}

}  // namespace
}  // namespace tarni::transfer::models
