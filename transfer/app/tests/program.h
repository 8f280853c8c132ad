/*
 * Gives the transfer tests a throwaway database, a complete start profile and a handle on the real
 * binary. A test makes a TestDb and a Program, feeds the DSN and the program's port to
 * BaseProfile, changes the entries it cares about, writes the profile and starts the program. Rows
 * that start-up reads must go in through TestDb before Start. The database is new for each TestDb,
 * but Redis is shared, so keys there can outlive a test.
 */
#pragma once
// Runs the transfer binary with a temporary TARNI_ROOT, a fresh database
// (with the manager's tables) and the test Redis.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/models/store.h"
#include "transfer/models/tables.h"
#include "utils/testing/program.h"
#include "utils/testing/sql_script.h"
#include "utils/testing/test_env.h"
#include "utils/utils/db/db.h"

extern char** environ;

namespace tarni::transfer::app::testing {

namespace db = utils::db;

using tarni::testing::FreePort;
using tarni::testing::Profile;
inline std::string ReadFile(const std::string& path) { return tarni::testing::ReadWholeFile(path); }

// One database with the platform schema script applied.
class TestDb {
 public:
  // Opens two connections: admin_ creates and later drops the database, db_ works inside it.
  // Failures are EXPECTs because gtest's ASSERT macros cannot be used in a constructor.
  TestDb() {
    auto env = tarni::testing::RequireMysql();
    name_ = tarni::testing::UniqueName("tapp");
    auto admin = db::Database::Open("mysql", env.Dsn());
    EXPECT_TRUE(admin.ok());
    admin_ = std::move(*admin);
    EXPECT_TRUE(admin_->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4").ok());
    // Has the form user:password@tcp(host:port)/name?parseTime=true; the same string goes into the
    // program's profile as its db source.
    dsn_ = env.user + ":" + env.password + "@tcp(" + env.host + ":" + std::to_string(env.port) + ")/" + name_ +
           "?parseTime=true";
    auto d = db::Database::Open("mysql", dsn_);
    EXPECT_TRUE(d.ok());
    db_ = std::shared_ptr<db::Database>(std::move(*d));
    auto st = tarni::testing::ApplySqlScript(*db_, TARNI_MODELS_FIXTURE_SQL);
    EXPECT_TRUE(st.ok()) << st.error().message;
  }
  ~TestDb() {
    // Gives up this object's hold on the database before admin_ drops it; a caller still keeping
    // shared() keeps that handle alive.
    db_.reset();
    (void)admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  }
  // A failed statement is a fatal failure, but it ends just this helper: the calling test runs on.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = db_->Exec(sql, args);
    ASSERT_TRUE(r.ok()) << r.error().message << ": " << sql;
  }
  const std::string& dsn() const { return dsn_; }
  db::Database& db() { return *db_; }
  std::shared_ptr<db::Database> shared() { return db_; }

 private:
  std::unique_ptr<db::Database> admin_;
  std::shared_ptr<db::Database> db_;
  std::string name_, dsn_;
};

// A profile that starts once server_config has a row. Manager calls and the reindex job are off,
// so tests that need them switch them on; service_key is what callers of the private routes must
// send.
inline Profile BaseProfile(const std::string& dsn, const std::string& redis_url, int port) {
  return Profile{
      {"log", {{"level", "7"}}},
      {"log.syslog", {{"enable", "false"}}},
      {"global",
       {{"mode", "express"},
        {"zone_auth", "true"},
        {"pkg_expires_check_interval", "300"},
        {"pkg_delete_expires_check_interval", "1800"},
        {"task_expires_check_interval", "60"}}},
      {"redis", {{"url", redis_url}}},
      {"db", {{"driver", "mysql"}, {"source", dsn}, {"utc", "true"}}},
      {"rpc", {{"use_manage_rpc", "false"}, {"manage_url", ""}, {"service_key", "test-service-key"}}},
      {"api", {{"addr", "127.0.0.1:" + std::to_string(port)}}},
      {"cron.reindex_archived_files", {{"enabled", "false"}}},
  };
}

// The transfer binary as a test peer (utils/testing/program.h).
class Program : public tarni::testing::ProgramRunner {
 public:
  Program() : ProgramRunner(TARNI_TRANSFER_BIN, "tarni3/transfer") {}
};

}  // namespace tarni::transfer::app::testing
