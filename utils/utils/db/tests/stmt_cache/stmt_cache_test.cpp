// Prepared statements kept per MySQL connection, against the MariaDB server
// of the test services: what is reused, what is evicted, and that a killed or
// broken connection never hands out a statement of its old session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "utils/testing/test_env.h"
#include "utils/utils/db/db.h"
#include "utils/utils/db/internal.h"

namespace db = tarni::utils::db;
using db::ErrorKind;
using tarni::testing::RequireMysql;
using tarni::testing::UniqueName;

namespace {

class StmtCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = RequireMysql();
    auto admin = db::Database::Open("mysql", env_.Dsn(), {.max_open = 2, .quiet = true});
    ASSERT_TRUE(admin.ok()) << admin.error().message;
    admin_ = std::move(*admin);
    name_ = UniqueName("stc");
    ASSERT_TRUE(admin_->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4").ok());
  }
  void TearDown() override {
    if (admin_) admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`").ok();
  }
  std::unique_ptr<db::Database> Open(int cache = 64, int max_open = 0) {
    db::Options o{.max_open = max_open, .quiet = true};
    o.statement_cache = cache;
    auto d = db::Database::Open("mysql",
                                env_.user + ":" + env_.password + "@tcp(" + env_.host + ":" +
                                    std::to_string(env_.port) + ")/" + name_ + "?charset=utf8mb4",
                                o);
    EXPECT_TRUE(d.ok()) << d.error().message;
    return d.ok() ? std::move(d.value()) : nullptr;
  }
  // The session's prepare and close counters. The reading statement is kept
  // prepared itself, so after its first use it adds nothing to them.
  struct Counters {
    int64_t prepares = 0, closes = 0;
  };
  static Counters Read(db::Executor& x) {
    Counters c;
    auto rows = x.Query(
        "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
        "WHERE VARIABLE_NAME IN ('COM_STMT_PREPARE','COM_STMT_CLOSE')");
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    if (!rows.ok()) return c;
    for (const db::Row& r : *rows) {
      (r.Str(0) == "COM_STMT_PREPARE" ? c.prepares : c.closes) = r.Int64(1);
    }
    return c;
  }
  static Counters Baseline(db::Executor& x) {
    Read(x);
    return Read(x);
  }
  // Kills a session and waits until the server has ended it.
  void Kill(int64_t id) {
    ASSERT_TRUE(admin_->Exec("KILL CONNECTION " + std::to_string(id)).ok());
    for (int i = 0; i < 500; ++i) {
      auto n = admin_->QueryInt64("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=?", {id});
      ASSERT_TRUE(n.ok());
      if (*n == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "session " << id << " still there";
  }

  tarni::testing::MysqlEnv env_;
  std::unique_ptr<db::Database> admin_;
  std::string name_;
};

TEST_F(StmtCacheTest, RepeatedStatementsArePreparedOnceAndGiveFreshResults) {
  auto d = Open();
  ASSERT_TRUE(d->Exec("CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(300) NOT NULL, "
                      "n INT NOT NULL DEFAULT 0, UNIQUE KEY uq (name))")
                  .ok());
  auto lease = d->Acquire();
  ASSERT_TRUE(lease.ok());
  db::Executor& x = lease->exec();
  Counters before = Baseline(x);
  const std::string ins = "INSERT INTO t (name, n) VALUES (?, ?)";
  const std::string sel = "SELECT id, name, n FROM t WHERE n >= ? ORDER BY id";
  for (int i = 1; i <= 5; ++i) {
    // Names grow longer than the first result's buffers were.
    auto r = x.Exec(ins, {std::string(static_cast<size_t>(i) * 50, static_cast<char>('a' + i)), i});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->affected_rows, 1u);
    EXPECT_EQ(r->last_insert_id, i);
    auto rows = x.Query(sel, {6 - i});
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    // Rows with n in [6 - i, i].
    ASSERT_EQ(static_cast<int>(rows->size()), std::max(0, 2 * i - 5)) << i;
  }
  // Every row back, the longest name whole.
  auto all = x.Query(sel, {0});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[4].Str("name"), std::string(250, 'f'));
  auto none = x.Query(sel, {100});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  Counters after = Read(x);
  EXPECT_EQ(after.prepares - before.prepares, 2);
  EXPECT_EQ(after.closes - before.closes, 0);
}

TEST_F(StmtCacheTest, LeastRecentlyUsedStatementsAreClosedBeyondTheBound) {
  struct Case {
    const char* what;
    int cache;
    std::vector<int> sequence;  // statement numbers, run in order
    int64_t prepares, closes;
  };
  const Case cases[] = {
      {"all fit", 3, {1, 2, 3, 1, 2, 3}, 3, 0},
      {"oldest goes", 3, {1, 2, 3, 4, 1}, 5, 2},
      {"a reused statement is kept", 3, {1, 2, 3, 1, 4, 1, 3}, 4, 1},
      {"bound of one", 1, {1, 1, 2, 1}, 3, 2},
      {"no cache", 0, {1, 1, 1}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bound plus one: the counter reading is a cached statement too.
    auto d = Open(c.cache == 0 ? 0 : c.cache + 1);
    auto lease = d->Acquire();
    ASSERT_TRUE(lease.ok());
    db::Executor& x = lease->exec();
    Counters before = Baseline(x);
    for (int n : c.sequence) {
      auto v = x.QueryInt64("SELECT ? + " + std::to_string(n), {1000});
      ASSERT_TRUE(v.ok()) << v.error().message;
      EXPECT_EQ(*v, 1000 + n);
      if (c.cache > 0) Read(x);  // keeps the reading the most recently used
    }
    Counters after = Read(x);
    // Uncached, the last reading counts its own prepare and the one before it its close.
    int64_t reading = c.cache == 0 ? 1 : 0;
    EXPECT_EQ(after.prepares - before.prepares - reading, c.prepares);
    EXPECT_EQ(after.closes - before.closes - reading, c.closes);
  }
}

TEST_F(StmtCacheTest, StatementErrorsKeepTheirKindsOnAKeptStatement) {
  auto d = Open();
  ASSERT_TRUE(d->Exec("CREATE TABLE t (id BIGINT PRIMARY KEY, name VARCHAR(20) NOT NULL)").ok());
  auto lease = d->Acquire();
  ASSERT_TRUE(lease.ok());
  db::Executor& x = lease->exec();
  const std::string ins = "INSERT INTO t (id, name) VALUES (?, ?)";
  ASSERT_TRUE(x.Exec(ins, {1, "a"}).ok());
  struct Case {
    const char* what;
    db::Args args;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"duplicate key", {1, "b"}, ErrorKind::kDuplicate},
      {"NULL into NOT NULL", {2, db::Value()}, ErrorKind::kStatement},
      {"too few arguments", {3}, ErrorKind::kInvalidArgument},
      {"duplicate again", {1, "c"}, ErrorKind::kDuplicate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = x.Exec(ins, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    // The statement stays usable after its error.
    auto ok = x.Exec(ins, {static_cast<int64_t>(10 + (&c - cases)), "z"});
    EXPECT_TRUE(ok.ok()) << ok.error().message;
  }
  // A statement the server refuses to prepare fails alike every time.
  for (int i = 0; i < 2; ++i) {
    auto r = x.Query("SELECT * FROM missing_table WHERE id = ?", {1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::kStatement);
    EXPECT_EQ(r.error().code, 1146);
  }
  auto n = x.QueryInt64("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5);
}

TEST_F(StmtCacheTest, KeptStatementSeesSchemaChanges) {
  auto d = Open();
  ASSERT_TRUE(d->Exec("CREATE TABLE t (id BIGINT PRIMARY KEY)").ok());
  ASSERT_TRUE(d->Exec("INSERT INTO t (id) VALUES (?)", {7}).ok());
  auto lease = d->Acquire();
  ASSERT_TRUE(lease.ok());
  db::Executor& x = lease->exec();
  auto first = x.Query("SELECT * FROM t");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ((*first)[0].size(), 1u);
  ASSERT_TRUE(x.Exec("ALTER TABLE t ADD COLUMN label VARCHAR(40) NOT NULL DEFAULT 'new label'").ok());
  auto second = x.Query("SELECT * FROM t");
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_EQ((*second)[0].size(), 2u);
  EXPECT_EQ((*second)[0].Str("label"), "new label");
  // Same shape, another name and type.
  ASSERT_TRUE(x.Exec("ALTER TABLE t CHANGE COLUMN label title VARCHAR(60) NOT NULL").ok());
  ASSERT_TRUE(x.Exec("ALTER TABLE t MODIFY COLUMN id VARCHAR(20) NOT NULL").ok());
  auto renamed = x.Query("SELECT * FROM t");
  ASSERT_TRUE(renamed.ok()) << renamed.error().message;
  ASSERT_EQ((*renamed)[0].size(), 2u);
  EXPECT_EQ((*renamed)[0].Str("title"), "new label");
  EXPECT_TRUE((*renamed)[0].at("label").is_null());
  EXPECT_EQ((*renamed)[0].at("id").type(), db::Value::Type::kText);
  EXPECT_EQ((*renamed)[0].Str("id"), "7");
  ASSERT_TRUE(x.Exec("ALTER TABLE t DROP COLUMN title, MODIFY COLUMN id BIGINT NOT NULL").ok());
  auto third = x.Query("SELECT * FROM t");
  ASSERT_TRUE(third.ok()) << third.error().message;
  ASSERT_EQ((*third)[0].size(), 1u);
  EXPECT_EQ((*third)[0].Int64("id"), 7);
}

TEST_F(StmtCacheTest, KilledIdleConnectionIsReplacedAndStatementsPreparedAgain) {
  auto d = Open(64, 1);
  const std::string sel = "SELECT CONNECTION_ID() + ? - ?";
  auto id = d->QueryInt64(sel, {5, 5});
  ASSERT_TRUE(id.ok());
  Kill(*id);
  // The pooled connection is dead: the call runs on a new one, which
  // prepares the statement for its own session.
  auto again = d->QueryInt64(sel, {5, 5});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_NE(*again, *id);
  EXPECT_EQ(d->Stats().open, 1);
  auto third = d->QueryInt64(sel, {6, 5});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, *again + 1);
}

TEST_F(StmtCacheTest, BrokenConnectionNeverReusesItsStatements) {
  auto d = Open(64, 1);
  ASSERT_TRUE(d->Exec("CREATE TABLE t (id BIGINT PRIMARY KEY)").ok());
  const std::string sel = "SELECT COUNT(*) FROM t WHERE id > ?";
  {
    auto lease = d->Acquire();
    ASSERT_TRUE(lease.ok());
    db::Executor& x = lease->exec();
    auto id = x.QueryInt64("SELECT CONNECTION_ID()");
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(x.QueryInt64(sel, {0}).ok());
    Kill(*id);
    auto lost = x.QueryInt64(sel, {0});
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().kind, ErrorKind::kConnectionLost) << lost.error().message;
    auto still = x.QueryInt64(sel, {0});
    ASSERT_FALSE(still.ok());
    EXPECT_EQ(still.error().kind, ErrorKind::kConnectionLost);
  }
  // The broken connection left the pool with its statements.
  EXPECT_EQ(d->Stats().open, 0);
  ASSERT_TRUE(d->Exec("INSERT INTO t (id) VALUES (?)", {3}).ok());
  auto n = d->QueryInt64(sel, {0});
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, 1);
}

TEST_F(StmtCacheTest, TransactionsOverKeptStatements) {
  auto d = Open(64, 1);
  ASSERT_TRUE(d->Exec("CREATE TABLE t (id BIGINT PRIMARY KEY) ENGINE=InnoDB").ok());
  const std::string ins = "INSERT INTO t (id) VALUES (?)";
  ASSERT_TRUE(d->Exec(ins, {1}).ok());
  {
    auto tx = d->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ins, {2}).ok());
    ASSERT_TRUE(tx->Rollback().ok());
  }
  ASSERT_TRUE(d->InTransaction([&](db::Tx& tx) { return tx.Exec(ins, {3}).status(); }).ok());
  auto n = d->QueryInt64("SELECT COUNT(*) FROM t WHERE id IN (?, ?, ?)", {1, 2, 3});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
}

TEST_F(StmtCacheTest, ConnectionsOfManyThreadsKeepTheirOwnStatements) {
  auto d = Open(4, 4);
  ASSERT_TRUE(d->Exec("CREATE TABLE t (id BIGINT PRIMARY KEY, v BIGINT NOT NULL)").ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        int64_t id = t * 1000 + i;
        // More distinct texts than the bound, so eviction runs alongside.
        std::string sel = "SELECT v FROM t WHERE id = ? AND " + std::to_string(i % 6) + " >= 0";
        if (!d->Exec("INSERT INTO t (id, v) VALUES (?, ?)", {id, id * 2}).ok()) ++failures;
        auto v = d->QueryInt64(sel, {id});
        if (!v.ok() || *v != id * 2) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The session ends after the idle check has passed and before the kept
// statement is sent (a KILL from a second connection inside that window):
// the call runs once more on a fresh connection, and a write lands once.
TEST_F(StmtCacheTest, SessionKilledBetweenIdleCheckAndSendIsRetriedOnAFreshConnection) {
  auto d = Open(64, 1);
  ASSERT_TRUE(d->Exec("CREATE TABLE t (id BIGINT PRIMARY KEY, v BIGINT NOT NULL) ENGINE=InnoDB").ok());
  struct Case {
    const char* what;
    std::string sql;
    db::Args args;
  };
  const Case cases[] = {
      {"write", "INSERT INTO t (id, v) VALUES (?, ?)", {int64_t(0), int64_t(1)}},
      {"update", "UPDATE t SET v = v + ? WHERE id = ?", {int64_t(10), int64_t(1)}},
      {"read", "SELECT COUNT(*) FROM t WHERE v >= ?", {int64_t(0)}},
  };
  int64_t next_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db::Args args = c.args;
    if (std::string(c.what) == "write") args[0] = next_id++;
    // First use: prepared and kept on the pooled connection.
    ASSERT_TRUE(d->Exec(c.sql, args).ok());
    if (std::string(c.what) == "write") args[0] = next_id++;
    auto id = d->QueryInt64("SELECT CONNECTION_ID()");
    ASSERT_TRUE(id.ok());
    int calls = 0;
    // Once: the kill's own reads run kept statements as well.
    db::detail::SetKeptStatementHook([&] {
      db::detail::SetKeptStatementHook(nullptr);
      ++calls;
      Kill(*id);
    });
    auto r = d->Exec(c.sql, args);
    db::detail::SetKeptStatementHook(nullptr);
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto now = d->QueryInt64("SELECT CONNECTION_ID()");
    ASSERT_TRUE(now.ok());
    EXPECT_NE(*now, *id);
  }
  // Two inserts, each once; the update applied once after its first run.
  auto rows = d->Query("SELECT id, v FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Int64(1), 21);
  EXPECT_EQ((*rows)[1].Int64(1), 1);
}

// Inside a transaction nothing is sent again: the lost session's work is
// gone with it, and the caller hears of it.
TEST_F(StmtCacheTest, SessionKilledInsideATransactionIsReported) {
  auto d = Open(64, 1);
  ASSERT_TRUE(d->Exec("CREATE TABLE t (id BIGINT PRIMARY KEY) ENGINE=InnoDB").ok());
  const std::string ins = "INSERT INTO t (id) VALUES (?)";
  ASSERT_TRUE(d->Exec(ins, {1}).ok());
  auto id = d->QueryInt64("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.ok());
  auto st = d->InTransaction([&](db::Tx& tx) {
    if (auto r = tx.Exec(ins, {2}); !r.ok()) return r.status();
    db::detail::SetKeptStatementHook([&] {
      db::detail::SetKeptStatementHook(nullptr);
      Kill(*id);
    });
    auto r = tx.Exec(ins, {3});
    db::detail::SetKeptStatementHook(nullptr);
    return r.status();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::kConnectionLost) << st.error().message;
  auto n = d->QueryInt64("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, 1);
}

// A write the server had received when its session died may have run: it
// is reported, never sent again.
TEST_F(StmtCacheTest, WriteKilledWhileRunningIsNotSentAgain) {
  auto d = Open(64, 1);
  ASSERT_TRUE(d->Exec("CREATE TABLE t (id BIGINT PRIMARY KEY, v BIGINT NOT NULL) ENGINE=InnoDB").ok());
  ASSERT_TRUE(d->Exec("INSERT INTO t (id, v) VALUES (1, 0)").ok());
  const std::string upd = "UPDATE t SET v = v + 1 + SLEEP(?) WHERE id = 1";
  ASSERT_TRUE(d->Exec(upd, {0}).ok());
  auto id = d->QueryInt64("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.ok());
  std::thread killer([&] {
    // Once the update sleeps on the server, its session is killed.
    for (int i = 0; i < 4000; ++i) {
      auto n = admin_->QueryInt64(
          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=? AND INFO LIKE 'UPDATE t SET v%'", {*id});
      if (n.ok() && *n == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Kill(*id);
  });
  auto r = d->Exec(upd, {30});
  killer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kConnectionLost) << r.error().message;
  auto v = d->QueryInt64("SELECT v FROM t WHERE id = 1");
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(*v, 1);
}

}  // namespace
