#pragma once
// A fresh platform database per test (deploy/sql/platform.sql applied to an
// empty database on the test MariaDB) and the process Redis pool on database
// 7 of the test Redis, as the consoles use it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"
#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"

namespace tarni::admin::testing {

using tarni::testing::ApplyScript;

inline constexpr int kRedisDb = 7;

class DbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitCache(); }
  // The process Redis pool on the test server (again after a test moved it).
  static void InitCache() {
    EXPECT_TRUE(appkit::cache::Init(tarni::testing::RequireRedisUrl(), 20, 240, kRedisDb, "").ok());
  }
  void SetUp() override {
    tdb_ = std::make_unique<tarni::testing::TempDatabase>("mysql", "tadm");
    ASSERT_TRUE(tdb_->shared());
    ApplyScript(tdb_->db(), TARNI_PLATFORM_SQL);
  }
  void TearDown() override { tdb_.reset(); }
  std::shared_ptr<utils::db::Database> shared() { return tdb_->shared(); }
  void Sql(const std::string& sql, const utils::db::Args& args = {}) {
    auto r = tdb_->db().Exec(sql, args);
    ASSERT_TRUE(r.ok()) << r.error().message << ": " << sql;
  }
  int64_t Int(const std::string& sql, const utils::db::Args& args = {}) {
    auto r = tdb_->db().QueryInt64(sql, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : -1;
  }
  std::string Str(const std::string& sql, const utils::db::Args& args = {}) {
    auto r = tdb_->db().QueryRow(sql, args);
    EXPECT_TRUE(r.ok() && *r) << sql;
    return r.ok() && *r ? (*r)->Str(0) : "";
  }
  // redis-cli against the test server, database 7; its standard output.
  static std::string RedisCli(const std::string& args) {
    std::string url = tarni::testing::RequireRedisUrl();  // redis://host:port
    auto hp = url.substr(url.find("//") + 2);
    auto colon = hp.find(':');
    std::string cmd = "redis-cli -h " + hp.substr(0, colon) + " -p " + hp.substr(colon + 1, hp.find('/', colon) - colon - 1) +
                      " -n " + std::to_string(kRedisDb) + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  static std::string NewId() { return appkit::GetMongoObjectId(); }

  std::unique_ptr<tarni::testing::TempDatabase> tdb_;
};

}  // namespace tarni::admin::testing
