// The database layer against the MariaDB server of the test services. Each
// test works in a database of its own, dropped at the end.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "utils/testing/test_env.h"
#include "utils/utils/db/db.h"

namespace db = tarni::utils::db;
using tarni::testing::RequireMysql;
using tarni::testing::UniqueName;

namespace {

// The program side of the local-time test runs in a fixed zone 8 hours east
// of UTC, chosen before main while the process is single-threaded.
[[maybe_unused]] const bool kZoneSet = [] {
  // POSIX TZ offsets count westwards, so "-8" means 8 hours east: local time is UTC plus 8. The
  // final 1 replaces a TZ already set in the environment.
  setenv("TZ", "XYZ-8", 1);
  // Makes the C library take up the new TZ value.
  tzset();
  return true;
}();

// Keeps two kinds of handle apart: admin_ creates and drops the test's database and kills
// connections, while handles from Open work inside that database. A test can therefore break or
// exhaust its own pool without blocking the fixture.
class MysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = RequireMysql();
    auto admin = db::Database::Open("mysql", env_.Dsn(), {.max_open = 4});
    ASSERT_TRUE(admin.ok()) << admin.error().message;
    admin_ = std::move(*admin);
    name_ = UniqueName("h4db");
    auto r = admin_->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  void TearDown() override {
    // admin_ is null when SetUp stopped before it was assigned. The result of the drop is
    // deliberately not checked, so cleanup cannot fail a test.
    if (admin_) admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`").ok();
  }
  std::string Dsn() const {
    return env_.user + ":" + env_.password + "@tcp(" + env_.host + ":" + std::to_string(env_.port) + ")/" + name_ +
           "?charset=utf8mb4&parseTime=true&loc=Local";
  }
  // Each call makes a separate pool on the same database, which lets a test compare handles with
  // different options. It uses EXPECT because ASSERT needs a function returning void; on failure
  // the caller gets null.
  std::unique_ptr<db::Database> Open(db::Options o = {}) {
    auto d = db::Database::Open("mysql", Dsn(), o);
    EXPECT_TRUE(d.ok()) << d.error().message;
    return d.ok() ? std::move(d.value()) : nullptr;
  }
  // The server's id for the connection behind x. It tells whether a call reused a connection and
  // names the target for KILL.
  static int64_t ConnId(db::Executor& x) {
    auto id = x.QueryInt64("SELECT CONNECTION_ID()");
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : -1;
  }

  tarni::testing::MysqlEnv env_;
  std::unique_ptr<db::Database> admin_;
  std::string name_;
};

// Built once and shared. The static keeps the address valid for tests that pass &Items() to
// SyncTables.
const db::Table& Items() {
  static const db::Table t = db::Table("items")
                                 .Col("id", "BIGINT", db::kPrimaryKey | db::kAutoIncrement)
                                 .Col("name", "VARCHAR(255)", db::kNotNull)
                                 .Col("big", "BIGINT")
                                 .Col("ubig", "BIGINT UNSIGNED")
                                 .Col("ratio", "DOUBLE")
                                 .Col("body", "LONGTEXT")
                                 .Col("at", "DATETIME")
                                 .Col("flag", "TINYINT(1)")
                                 .Col("n", "INT", db::kNotNull, db::Default(0))
                                 .Unique("UQE_items_name", {"name"});
  return t;
}

TEST_F(MysqlTest, ValuesRoundTripExactly) {
  auto d = Open();
  ASSERT_TRUE(d->SyncTable(Items()).ok());
  // Quotes, a backslash, a comment marker and multi-byte UTF-8 in one value: it comes back
  // unchanged only if no part of it is taken as SQL.
  const std::string tricky = "O'Brien \"x\" \\' OR 1=1; DROP TABLE items; -- \xe4\xb8\xad\xe6\x96\x87";
  // Longer than the 65,535 bytes a TEXT column holds, which is why body is LONGTEXT.
  const std::string body(300000, 'b');
  auto ins = d->Exec("INSERT INTO items (name, big, ubig, ratio, body, flag) VALUES (?,?,?,?,?,?)",
                     {tricky, INT64_MIN, UINT64_MAX, 0.1, body, true});
  ASSERT_TRUE(ins.ok()) << ins.error().message;
  EXPECT_EQ(ins->affected_rows, 1u);
  // The table is new in this test's own database, so its ids start at 1.
  EXPECT_EQ(ins->last_insert_id, 1);
  ins = d->Exec("INSERT INTO items (name, big, ubig, ratio) VALUES (?,?,?,?)", {"max", INT64_MAX, 0, 1e300});
  ASSERT_TRUE(ins.ok());
  EXPECT_EQ(ins->last_insert_id, 2);

  auto rows = d->Query("SELECT * FROM items ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  const db::Row& a = (*rows)[0];
  EXPECT_EQ(a.Str("name"), tricky);
  EXPECT_EQ(a.Int64("big"), INT64_MIN);
  EXPECT_EQ(a.UInt64("ubig"), UINT64_MAX);
  EXPECT_EQ(a.Str("ubig"), "18446744073709551615");
  EXPECT_EQ(a.Double("ratio"), 0.1);
  // The text form has to be the short "0.1", not the longer expansion of the nearest double.
  EXPECT_EQ(a.Str("ratio"), "0.1");
  EXPECT_EQ(a.Str("body"), body);
  EXPECT_TRUE(a.Bool("flag"));
  EXPECT_TRUE(a.IsNull("at"));
  // Str gives "" for NULL, so only IsNull tells NULL from an empty string.
  EXPECT_EQ(a.Str("at"), "");
  // The insert left n out, so the declared default applies.
  EXPECT_EQ(a.Int64("n"), 0);
  const db::Row& b = (*rows)[1];
  EXPECT_EQ(b.Int64("big"), INT64_MAX);
  EXPECT_EQ(b.Str("big"), "9223372036854775807");
  EXPECT_EQ(b.Double("ratio"), 1e300);
  EXPECT_TRUE(b.IsNull("body"));

  EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items WHERE name=?", {tricky}), 1);
  auto upd = d->Exec("UPDATE items SET n=n+1 WHERE id IN (" + db::Placeholders(3) + ")", {1, 2, 99});
  ASSERT_TRUE(upd.ok());
  // Ids 1 and 2 exist and 99 does not. Both rows really change, from 0 to 1, which matters because
  // MySQL by default counts changed rows, not matched ones.
  EXPECT_EQ(upd->affected_rows, 2u);
}

TEST_F(MysqlTest, ErrorsAreClear) {
  auto d = Open();
  ASSERT_TRUE(d->SyncTable(Items()).ok());
  ASSERT_TRUE(d->Exec("INSERT INTO items (name) VALUES (?)", {"a"}).ok());
  auto dup = d->Exec("INSERT INTO items (name) VALUES (?)", {"a"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind, db::ErrorKind::kDuplicate);
  // 1062 is the server's number for a duplicate entry; the kind is the same one SQLite reports for
  // unique violations.
  EXPECT_EQ(dup.error().code, 1062);
  // Two placeholders, one argument: the mismatch has to surface as an invalid argument, not as a
  // server error.
  auto wrong = d->Query("SELECT * FROM items WHERE name=? AND id=?", {"a"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, db::ErrorKind::kInvalidArgument);
  auto syntax = d->Query("SELEC nonsense");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().kind, db::ErrorKind::kStatement);
  auto none = d->Query("SELECT * FROM items WHERE name=?", {"zzz"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The pool survived the statement errors.
  EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items"), 1);

  auto refused = db::Database::Open("mysql", env_.user + ":wrong-pw@tcp(" + env_.host + ":" +
                                                 std::to_string(env_.port) + ")/" + name_);
  ASSERT_TRUE(refused.ok());  // no connection is made at open
  auto q = (*refused)->Query("SELECT 1");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().kind, db::ErrorKind::kConnect);
  // Neither the error text nor the printable source may contain the password, since both can end
  // up in logs.
  EXPECT_EQ(q.error().message.find("wrong-pw"), std::string::npos);
  EXPECT_EQ((*refused)->masked_source().find("wrong-pw"), std::string::npos);
}

TEST_F(MysqlTest, DatetimeUtcVersusLocal) {
  const db::TimePoint t{std::chrono::seconds(1700000000)};  // 2023-11-14 22:13:20 UTC
  // Two handles on one database that differ only in how they turn a time point into DATETIME text.
  // The column stores no zone, so a value has to be read back with the setting it was written
  // with.
  auto u = Open({.utc = true});
  auto l = Open({.utc = false});
  ASSERT_TRUE(u->SyncTable(Items()).ok());
  ASSERT_TRUE(u->Exec("INSERT INTO items (name, at) VALUES (?,?)", {"utc", t}).ok());
  ASSERT_TRUE(l->Exec("INSERT INTO items (name, at) VALUES (?,?)", {"local", t}).ok());
  auto ur = u->QueryRow("SELECT at FROM items WHERE name=?", {"utc"});
  auto lr = l->QueryRow("SELECT at FROM items WHERE name=?", {"local"});
  ASSERT_TRUE(ur.ok() && ur->has_value() && lr.ok() && lr->has_value());
  EXPECT_EQ((*ur)->Str("at"), "2023-11-14 22:13:20");
  // 22:13:20 plus 8 hours is 30:13:20, that is 06:13:20 on the next day.
  EXPECT_EQ((*lr)->Str("at"), "2023-11-15 06:13:20");
  EXPECT_EQ((*ur)->Time("at"), t);
  // The stored texts differ, yet both handles arrive at the same instant because each reverses its
  // own conversion.
  EXPECT_EQ((*lr)->Time("at"), t);
  // The UTC handle's session agrees on the database side too.
  auto now = u->QueryRow("SELECT UTC_TIMESTAMP() = NOW()");
  ASSERT_TRUE(now.ok() && now->has_value());
  // NOW() follows the session's time zone, so it equals UTC_TIMESTAMP() only when the session runs
  // in UTC.
  EXPECT_EQ((*now)->Int64(size_t{0}), 1);
  // A calendar value is stored as given, whatever the zone.
  ASSERT_TRUE(l->Exec("UPDATE items SET at=? WHERE name=?", {db::CivilTime{2024, 2, 29, 23, 59, 58}, "local"}).ok());
  // 29 February in a leap year, close to midnight: a zone shift of 8 hours would change the date
  // as well as the hour.
  EXPECT_EQ((*l->QueryRow("SELECT at FROM items WHERE name='local'"))->Str("at"), "2024-02-29 23:59:58");
}

// Takes the Executor interface, so the same operation works on a plain handle and inside a
// transaction. It never commits; that stays with whoever began the transaction.
db::Status AddItem(db::Executor& x, const std::string& name) {
  return x.Exec("INSERT INTO items (name) VALUES (?)", {name}).status();
}

TEST_F(MysqlTest, OperationGivenATransactionDoesNotCommitIt) {
  // More than one connection is needed: the open transaction holds one while the handle queries
  // through another.
  auto d = Open({.max_open = 4});
  ASSERT_TRUE(d->SyncTable(Items()).ok());
  {
    auto tx = d->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message;
    ASSERT_TRUE(AddItem(*tx, "pending").ok());
    // The transaction sees its own uncommitted row.
    EXPECT_EQ(*tx->QueryInt64("SELECT COUNT(*) FROM items"), 1);
    // Another connection does not see it: nothing was committed.
    EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items"), 0);
  }  // unfinished: rolled back
  EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items"), 0);

  // The first insert succeeds and the second statement fails. The returned error makes
  // InTransaction roll back, so "one" must be gone as well.
  db::Status failed = d->InTransaction([](db::Tx& tx) -> db::Status {
    if (auto s = AddItem(tx, "one"); !s.ok()) return s;
    return tx.Exec("INSERT INTO no_such_table VALUES (1)").status();
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items"), 0);
  // The counterpart: an OK status from the callback commits, and the row is then visible outside
  // the transaction.
  ASSERT_TRUE(d->InTransaction([](db::Tx& tx) { return AddItem(tx, "two"); }).ok());
  EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items WHERE name='two'"), 1);
}

// Renders columns and indexes as text lines so that two states of a table can be compared as a
// whole. The ORDER BY clauses make the lines come in a fixed order, and IFNULL shows a NULL
// default as '-' instead of the "" that Str would give.
std::vector<std::string> Describe(db::Executor& x, const std::string& table) {
  auto rows = x.Query(
      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT,'-'), COLUMN_KEY FROM "
      "information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME=? ORDER BY ORDINAL_POSITION",
      {table});
  std::vector<std::string> out;
  for (const db::Row& r : *rows) out.push_back(r.Str(0) + " " + r.Str(1) + " " + r.Str(2) + " " + r.Str(3) + " " + r.Str(4));
  auto idx = x.Query(
      "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() "
      "AND TABLE_NAME=? ORDER BY INDEX_NAME, SEQ_IN_INDEX",
      {table});
  for (const db::Row& r : *idx) out.push_back("index " + r.Str(0) + " " + r.Str(1) + " " + r.Str(2));
  return out;
}

TEST_F(MysqlTest, SchemaSyncIsAddOnlyAndIdempotent) {
  auto d = Open();
  db::Table job = db::Table("package_job")
                      .Col("id", "VARCHAR(24)", db::kPrimaryKey)
                      .Col("package_id", "VARCHAR(24)", db::kNotNull)
                      .Col("operation", "INT", db::kNotNull)
                      .Col("user_id", "VARCHAR(24)", db::kNotNull)
                      .Col("state", "INT", db::kNotNull, db::Default(0))
                      .Col("is_read", "TINYINT(1)")
                      .Col("start_at", "DATETIME")
                      .Unique("UQE_package_job_pkgjob", {"package_id", "operation", "user_id"})
                      .Index("IDX_package_job_pkgjob2", {"operation", "user_id"});
  // Empty database.
  auto first = d->SyncTables({&job, &Items()});
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Changes are listed in the order they were made: tables as passed in, each followed by its
  // indexes in declaration order.
  EXPECT_EQ(first->changes,
            (std::vector<std::string>{"create table package_job", "add index UQE_package_job_pkgjob",
                                      "add index IDX_package_job_pkgjob2", "create table items",
                                      "add index UQE_items_name"}));
  auto shape = Describe(*d, "package_job");
  auto again = d->SyncTables({&job, &Items()});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->changes.empty());
  // An empty report alone would not show that the table is unchanged, so its shape is compared
  // too.
  EXPECT_EQ(Describe(*d, "package_job"), shape);
  // The unique key works.
  ASSERT_TRUE(d->Exec("INSERT INTO package_job (id, package_id, operation, user_id) VALUES ('j1','p',1,'u')").ok());
  // The id is new and only the three indexed columns repeat, so the rejection comes from the
  // unique index and not from the primary key.
  auto dup = d->Exec("INSERT INTO package_job (id, package_id, operation, user_id) VALUES ('j2','p',1,'u')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind, db::ErrorKind::kDuplicate);

  // A table of an older release: a column and an index missing, an extra
  // column the description no longer has, and a row.
  ASSERT_TRUE(d->Exec("CREATE TABLE file_job (id VARCHAR(24) NOT NULL, file_id VARCHAR(24) NOT NULL, "
                      "legacy VARCHAR(10), PRIMARY KEY (id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4").ok());
  ASSERT_TRUE(d->Exec("INSERT INTO file_job (id, file_id, legacy) VALUES ('f1','x','keep')").ok());
  db::Table fj = db::Table("file_job")
                     .Col("id", "VARCHAR(24)", db::kPrimaryKey)
                     .Col("file_id", "VARCHAR(24)", db::kNotNull)
                     .Col("finished_size", "BIGINT", db::kNotNull, db::Default(0))
                     .Col("segs_state_bitmap", "VARCHAR(255)")
                     .Index("IDX_file_job_file_id", {"file_id"});
  auto sync = d->SyncTable(fj);
  ASSERT_TRUE(sync.ok()) << sync.error().message;
  // Only the missing parts appear. file_id exists already and is skipped, and the extra column
  // legacy is neither dropped nor reported.
  EXPECT_EQ(sync->changes,
            (std::vector<std::string>{"add column file_job.finished_size", "add column file_job.segs_state_bitmap",
                                      "add index IDX_file_job_file_id"}));
  auto fj_shape = Describe(*d, "file_job");
  auto second = d->SyncTable(fj);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->changes.empty());
  EXPECT_EQ(Describe(*d, "file_job"), fj_shape);
  auto row = d->QueryRow("SELECT legacy, finished_size, segs_state_bitmap FROM file_job");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Str("legacy"), "keep");
  // The row is older than the column: adding a NOT NULL column gives existing rows its default,
  // while the nullable one below reads as NULL.
  EXPECT_EQ((*row)->Int64("finished_size"), 0);
  EXPECT_TRUE((*row)->IsNull("segs_state_bitmap"));
}

TEST_F(MysqlTest, BrokenConnectionMidQueryIsAnError) {
  // With a single connection, the id read here is also the one the slow query will run on.
  auto d = Open({.max_open = 1, .max_idle = 1});
  int64_t id = 0;
  {
    // The inner scope returns the lease. If it were still held, the query below would wait for the
    // only connection.
    auto lease = d->Acquire();
    ASSERT_TRUE(lease.ok());
    id = ConnId(lease->exec());
  }
  // A result that the server produces slowly, row after row.
  auto fut = std::async(std::launch::async, [&] { return d->Query("SELECT seq, SLEEP(0.2) FROM seq_1_to_100"); });
  // Wait (bounded) until the query has run for a while, then kill its connection.
  bool seen = false;
  // At most 400 sleeps of 25 ms, so about 10 seconds plus the time of the checks. The 700 ms
  // threshold corresponds to roughly three rows, so the kill lands in the middle of the result.
  for (int i = 0; i < 400 && !seen; ++i) {
    auto n = admin_->QueryInt64(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=? AND INFO LIKE '%SLEEP%' AND TIME_MS > 700",
        {id});
    ASSERT_TRUE(n.ok()) << n.error().message;
    seen = *n == 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // If this fails, leaving the test still waits for the query: the destructor of a future from
  // std::async blocks. fut is declared after d, so the handle outlives the thread that uses it.
  ASSERT_TRUE(seen);
  ASSERT_TRUE(admin_->Exec("KILL CONNECTION ?", {id}).ok());
  auto r = fut.get();
  // Rows received before the break must not be returned as if they were the whole result.
  ASSERT_FALSE(r.ok()) << "got " << r->size() << " rows as success after the connection was killed";
  EXPECT_EQ(r.error().kind, db::ErrorKind::kConnectionLost) << r.error().message;
  // The broken connection is dropped and the next call gets a fresh one.
  auto next = d->QueryInt64("SELECT CONNECTION_ID()");
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_NE(*next, id);
  // The broken connection no longer counts as open; otherwise, with max_open at 1, no replacement
  // could have been made.
  EXPECT_EQ(d->Stats().open, 1);
}

// The server may close a connection while it sits idle in the pool
// (wait_timeout, restarts, KILL): the next call still succeeds, on a fresh
// connection, since nothing had reached the server.
TEST_F(MysqlTest, IdleConnectionClosedByTheServerIsReplaced) {
  auto d = Open({.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(d->SyncTable(Items()).ok());
  // Round 0 meets the dead connection in a single Exec, round 1 at the start of a transaction; the
  // two enter the pool by different calls.
  for (int round = 0; round < 2; ++round) {
    // The query puts its connection back in the pool, so the kill hits it while it is idle.
    int64_t id = *d->QueryInt64("SELECT CONNECTION_ID()");
    ASSERT_TRUE(admin_->Exec("KILL CONNECTION ?", {id}).ok());
    if (round == 0) {
      auto r = d->Exec("INSERT INTO items (name) VALUES (?)", {"after-kill"});
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->affected_rows, 1u);
    } else {
      db::Status s = d->InTransaction([](db::Tx& tx) { return AddItem(tx, "tx-after-kill"); });
      ASSERT_TRUE(s.ok()) << s.error().message;
    }
    // A different id shows that the call did not run on the killed connection.
    EXPECT_NE(*d->QueryInt64("SELECT CONNECTION_ID()"), id);
  }
  EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items"), 2);  // each ran exactly once
}

TEST_F(MysqlTest, PoolLimits) {
  // No idle connections kept: each call opens its own.
  auto none = Open({.max_idle = 0});
  int64_t a = *none->QueryInt64("SELECT CONNECTION_ID()");
  int64_t b = *none->QueryInt64("SELECT CONNECTION_ID()");
  EXPECT_NE(a, b);
  // With max_idle at 0 a connection is closed when it is returned, so none stays open between
  // calls.
  EXPECT_EQ(none->Stats().open, 0);

  // One idle connection: reused.
  auto one = Open({.max_idle = 1});
  // The two calls may be evaluated in either order; each returns its connection before the other
  // runs, so the ids still match.
  EXPECT_EQ(*one->QueryInt64("SELECT CONNECTION_ID()"), *one->QueryInt64("SELECT CONNECTION_ID()"));

  // Lifetime: an idle connection older than the limit is not reused.
  auto life = Open({.max_idle = 1, .max_lifetime = std::chrono::seconds(1)});
  int64_t first = *life->QueryInt64("SELECT CONNECTION_ID()");
  // 1.1 seconds is just past the limit of 1 second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_NE(*life->QueryInt64("SELECT CONNECTION_ID()"), first);

  // max_open: the extra caller waits, then gives up with a clear error.
  auto capped = Open({.max_open = 2, .max_idle = 2, .wait_timeout = std::chrono::milliseconds(200)});
  auto l1 = capped->Acquire();
  auto l2 = capped->Acquire();
  ASSERT_TRUE(l1.ok() && l2.ok());
  // Both leases are still held, so this call waits the full 200 ms and then reports kPoolTimeout.
  auto over = capped->Query("SELECT 1");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, db::ErrorKind::kPoolTimeout);
  // Many threads through a pool of 2 all succeed.
  auto shared = Open({.max_open = 2, .max_idle = 2});
  std::vector<std::thread> ts;
  // Atomic because all eight threads add to it.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 10; ++j) ok += shared->Query("SELECT 1").ok() ? 1 : 0;
    });
  }
  // Joining comes first: the threads use ok and shared by reference, and the total is final only
  // after the last one ends.
  for (auto& t : ts) t.join();
  // 8 threads with 10 queries each make 80; a call that timed out waiting for one of the two
  // connections would lower the count.
  EXPECT_EQ(ok.load(), 80);
  EXPECT_LE(shared->Stats().open, 2);
}

}  // namespace
