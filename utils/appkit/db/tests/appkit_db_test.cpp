// Row helpers against the MariaDB server of the test services.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "utils/appkit/db/db.h"
#include "utils/testing/test_env.h"
#include "utils/utils/log/log.h"

namespace adb = tarni::appkit::db;
namespace udb = tarni::utils::db;
namespace tlog = tarni::utils::log;
using tarni::testing::RequireMysql;
using tarni::testing::UniqueName;

namespace {

// Keeps every log line written while a test runs.
class Capture : public tlog::Muxer {
 public:
  std::string Output(int, const tlog::Location&, std::string_view text) override {
    // Log lines can arrive from several threads, as when a query runs under std::async, so writing
    // and reading both take the lock.
    std::lock_guard<std::mutex> lk(mu_);
    all_ += std::string(text) + "\n";
    return "";
  }
  std::string all() {
    std::lock_guard<std::mutex> lk(mu_);
    return all_;
  }
 private:
  std::mutex mu_;
  std::string all_;
};

// Gives each test its own uniquely named table and a capture of the log, so tests sharing the
// server do not see each other's rows.
class AppkitDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = RequireMysql();
    capture_ = std::make_shared<Capture>();
    // Registered before OpenDB so that the lines logged while opening are captured as well.
    tlog::Std().AddMuxer(capture_);
    auto h = adb::OpenDB(env_.Dsn(), 60, 4, 2);
    ASSERT_TRUE(h.ok()) << h.error().message;
    h_ = *h;
    table_ = UniqueName("h4kv");
    ASSERT_TRUE(adb::DoExec(h_, "CREATE TABLE `" + table_ +
                                    "` (k VARCHAR(64) PRIMARY KEY, v VARCHAR(255) NULL, n BIGINT NULL)").ok());
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the handle may still be null. The table is
    // dropped first because that needs the open handle.
    if (h_) {
      adb::DoExec(h_, "DROP TABLE IF EXISTS `" + table_ + "`").ok();
      adb::CloseDB(h_);
    }
  }
  tarni::testing::MysqlEnv env_;
  std::shared_ptr<Capture> capture_;
  adb::Handle h_;
  std::string table_;
};

TEST(AppkitDbSqlColon, ListsAndPrints) {
  struct Case {
    int n;
    const char* want;
  };
  for (const Case& c : {Case{1, "?"}, Case{3, "?,?,?"}, Case{0, ""}, Case{-1, ""}}) {
    ::testing::internal::CaptureStdout();
    std::string got = adb::SqlColon(c.n);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(out, std::string("SqlColon:") + c.want + "\n");
  }
}

TEST_F(AppkitDbTest, QueryGivesTextRowsWithNullAsEmpty) {
  // The number is one beyond 2^53 in magnitude, which a double cannot hold; a detour through
  // floating point would return a text ending in 992.
  ASSERT_TRUE(adb::DoExec(h_, "INSERT INTO `" + table_ + "` (k, v, n) VALUES (?,?,?)", "a", nullptr,
                          int64_t{-9007199254740993}).ok());
  ASSERT_TRUE(adb::DoExec(h_, "INSERT INTO `" + table_ + "` (k, v, n) VALUES (?,?,?)", "b", "it's \"b\"", nullptr).ok());
  auto rows = adb::DoQuery(h_, "SELECT k, v, n FROM `" + table_ + "` WHERE k IN (" + adb::SqlColon(2) + ") ORDER BY k",
                           "a", "b");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, (adb::TextRows{{"a", "", "-9007199254740993"}, {"b", "it's \"b\"", ""}}));
  auto none = adb::DoQuery(h_, "SELECT k FROM `" + table_ + "` WHERE k=?", "nope");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // An update that matches nothing still succeeds.
  EXPECT_TRUE(adb::DoExec(h_, "UPDATE `" + table_ + "` SET v='x' WHERE k=?", "nope").ok());
}

TEST_F(AppkitDbTest, BatchRollsBackAtTheFirstFailingStatement) {
  const std::string ins = "INSERT INTO `" + table_ + "` (k, v) VALUES (?,?)";
  ASSERT_TRUE(adb::DoExec(h_, ins, "kept", "0").ok());
  // Two statements succeed before the third fails, so the rollback has real changes to undo: a new
  // row and an update of "kept".
  udb::Status s = adb::DoExecBatch(
      h_,
      {ins, "UPDATE `" + table_ + "` SET v=? WHERE k=?", "INSERT INTO no_such_table_h4 VALUES (?)",
       ins /* would fail as a duplicate, but never runs */},
      {{"first", "1"}, {"changed", "kept"}, {1}, {"kept", "dup"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, 1146);  // the third statement's error: the fourth did not run
  auto rows = adb::DoQuery(h_, "SELECT k, v FROM `" + table_ + "` ORDER BY k");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (adb::TextRows{{"kept", "0"}}));  // first insert and the update undone
  EXPECT_NE(capture_->all().find("[sql]:INSERT INTO no_such_table_h4"), std::string::npos);

  EXPECT_TRUE(adb::DoExecBatch(h_, {ins, ins}, {{"x", "1"}, {"y", "2"}}).ok());
  // The three rows are "kept" and the two inserted by this batch; nothing of the failed one
  // remains.
  EXPECT_EQ(adb::DoQuery(h_, "SELECT COUNT(*) FROM `" + table_ + "`")->at(0).at(0), "3");
  EXPECT_TRUE(adb::DoExecBatch(h_, {}, {}).ok());
  EXPECT_FALSE(adb::DoExecBatch(h_, {ins}, {}).ok());  // one argument list per statement
}

// A result stream that breaks off after some rows is an error, never a
// shorter list of rows reported as success.
TEST_F(AppkitDbTest, QueryBrokenMidStreamReturnsTheError) {
  // With a pool of one connection, the identifier read here belongs to the connection that will
  // run the long query.
  auto one = adb::OpenDB(env_.Dsn(), 0, 1, 1);
  ASSERT_TRUE(one.ok());
  auto id_rows = adb::DoQuery(*one, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(id_rows.ok());
  const std::string id = id_rows->at(0).at(0);
  // The query takes about 20 seconds, 0.2 for each of 100 rows, so it runs on another thread while
  // this one finds and kills it. The future is declared after the handle, so on an early return it
  // is destroyed first and waits for the query while the handle still exists.
  auto fut = std::async(std::launch::async,
                        [&] { return adb::DoQuery(*one, "SELECT seq, SLEEP(0.2) FROM seq_1_to_100"); });
  bool running = false;
  for (int i = 0; i < 400 && !running; ++i) {
    // At 0.2 seconds a row, more than 700 ms means about three rows have been produced, so the
    // kill lands in mid-result. The ID condition keeps this polling query, whose own text contains
    // SLEEP, from matching itself.
    auto n = adb::DoQuery(h_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=? AND "
                              "INFO LIKE '%SLEEP%' AND TIME_MS > 700", id);
    ASSERT_TRUE(n.ok());
    running = n->at(0).at(0) == "1";
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(running);
  // Sent through the fixture's handle, since the other pool's only connection is busy. The
  // identifier was read as text and is converted so that it binds as a number.
  ASSERT_TRUE(adb::DoExec(h_, "KILL CONNECTION ?", std::stoll(id)).ok());
  auto r = fut.get();
  ASSERT_FALSE(r.ok()) << r->size() << " rows returned as success";
  EXPECT_EQ(r.error().kind, udb::ErrorKind::kConnectionLost);
  adb::CloseDB(*one);
}

TEST_F(AppkitDbTest, LogsCarryNoPasswordsAndNoArguments) {
  const std::string secret_arg = "arg-value-7f3a9";
  // These calls send the secret as a bound argument through all three helpers, including
  // statements that must fail, so error messages are covered as well as traces. Their results do
  // not matter here.
  adb::DoQuery(h_, "SELECT * FROM `" + table_ + "` WHERE k=? AND nonexistent_col=1", secret_arg).ok();
  adb::DoExec(h_, "INSERT INTO `" + table_ + "` (k) VALUES (?)", secret_arg).ok();
  adb::DoExecBatch(h_, {"INSERT INTO nowhere_h4 VALUES (?)"}, {{secret_arg}}).ok();
  // The port is not a number, so opening fails and the source is logged, which must not show its
  // password.
  auto bad = adb::OpenDB("u:pw-5ecret@tcp(h:notaport)/d", 0, 0, 0);
  EXPECT_FALSE(bad.ok());
  auto other = adb::OpenDB(env_.user + ":" + env_.password + "@tcp(" + env_.host + ":" + std::to_string(env_.port) +
                               ")/" + env_.database, 0, 1, 1);
  ASSERT_TRUE(other.ok());
  adb::CloseDB(*other);
  std::string logs = capture_->all();
  // The expected lines are looked for first: with an empty capture the absence checks below would
  // pass without proving anything.
  EXPECT_NE(logs.find("[db opened]"), std::string::npos);
  EXPECT_NE(logs.find("[db closed] mysql"), std::string::npos);
  EXPECT_NE(logs.find("[sql]: SELECT"), std::string::npos);
  EXPECT_EQ(logs.find(secret_arg), std::string::npos) << logs;
  EXPECT_EQ(logs.find("pw-5ecret"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(env_.password), std::string::npos) << logs;
}

}  // namespace
