#pragma once
// A fresh database for one test, on the test MariaDB (a database of its own,
// dropped at the end) or on SQLite (a file in a temporary folder), so tests
// of either engine run in parallel. Header-only: the test links tarni_db.
//
//   tarni::testing::TempDatabase d("mysql");   // or "sqlite3"
//   d.db().Exec(...);  prog profile: driver = d.driver(), source = d.source()
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "utils/testing/sql_script.h"
#include "utils/testing/test_env.h"
#include "utils/utils/db/db.h"

namespace tarni::testing {

// Runs the schema script at `path` on `d`; a failure fails the test (callers
// check HasFatalFailure() before going on).
inline void ApplyScript(tarni::utils::db::Database& d, const std::string& path) {
  auto st = ApplySqlScript(d, path);
  ASSERT_TRUE(st.ok()) << st.error().message;
}

class TempDatabase {
 public:
  explicit TempDatabase(std::string driver, const std::string& prefix = "tdb")
      : TempDatabase(std::move(driver), prefix, std::nullopt) {}
  // A fresh MariaDB database on the server `on` (a test's own server)
  // instead of the shared one.
  TempDatabase(const std::string& prefix, const MysqlEnv& on) : TempDatabase("mysql", prefix, on) {}
  TempDatabase(std::string driver, const std::string& prefix, std::optional<MysqlEnv> on)
      : driver_(std::move(driver)) {
    namespace db = tarni::utils::db;
    if (driver_ == "mysql") {
      auto env = on ? *on : RequireMysql();
      name_ = UniqueName(prefix);
      auto admin = db::Database::Open("mysql", env.Dsn());
      EXPECT_TRUE(admin.ok()) << (admin.ok() ? "" : admin.error().message);
      if (!admin.ok()) return;
      admin_ = std::move(*admin);
      auto made = admin_->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
      EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
      source_ = env.user + ":" + env.password + "@tcp(" + env.host + ":" + std::to_string(env.port) + ")/" + name_;
    } else {
      dir_ = std::make_unique<TempDir>();
      source_ = dir_->path() + "/test.db";
    }
    auto d = db::Database::Open(driver_, source_, db::Options{.utc = true});
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message);
    if (d.ok()) db_ = std::shared_ptr<db::Database>(std::move(*d));
  }
  ~TempDatabase() {
    db_.reset();
    if (admin_) (void)admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& driver() const { return driver_; }
  const std::string& source() const { return source_; }
  tarni::utils::db::Database& db() { return *db_; }
  std::shared_ptr<tarni::utils::db::Database> shared() { return db_; }

 private:
  std::string driver_, name_, source_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<tarni::utils::db::Database> admin_;
  std::shared_ptr<tarni::utils::db::Database> db_;
};

}  // namespace tarni::testing
