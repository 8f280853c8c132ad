#pragma once
// A fresh platform database per test (deploy/sql/platform.sql applied to an
// empty database on the test MariaDB) and the process Redis pool on the test
// Redis. Ids are fresh object ids, so tests share Redis safely in parallel.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "manager/models/store.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"
#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"

namespace tarni::manager::testing {

using tarni::testing::ApplyScript;

// The value of a look-up that must have run: a failed store fails the test.
template <class T>
T Ok(utils::Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().ToString());
  if (!r.ok()) return T{};
  return std::move(*r);
}

class MdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once = [] {
      auto st = appkit::cache::Init(tarni::testing::RequireRedisUrl(), 20, 240, 0, "");
      EXPECT_TRUE(st.ok());
      appkit::cache::SetLockTiming({std::chrono::milliseconds(50), std::chrono::milliseconds(100)});
      return true;
    }();
    (void)once;
  }
  void SetUp() override {
    tdb_ = std::make_unique<tarni::testing::TempDatabase>("mysql", "tmd");
    ASSERT_TRUE(tdb_->shared());
    ApplyScript(tdb_->db(), TARNI_PLATFORM_SQL);
    if (HasFatalFailure()) return;
    store_ = std::make_unique<Store>(tdb_->shared());
  }
  void TearDown() override {
    store_.reset();
    tdb_.reset();
  }
  void Sql(const std::string& sql, const utils::db::Args& args = {}) {
    auto r = tdb_->db().Exec(sql, args);
    ASSERT_TRUE(r.ok()) << r.error().message << ": " << sql;
  }
  int64_t Int(const std::string& sql, const utils::db::Args& args = {}) {
    auto r = tdb_->db().QueryInt64(sql, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : -1;
  }
  long long Ttl(const std::string& key) {
    auto r = appkit::cache::Get()->Do({"TTL", key});
    return r.ok() ? r->integer : -100;
  }
  static std::string NewId() { return appkit::GetMongoObjectId(); }

  Store& md() { return *store_; }
  std::unique_ptr<tarni::testing::TempDatabase> tdb_;
  std::unique_ptr<Store> store_;
};

}  // namespace tarni::manager::testing
