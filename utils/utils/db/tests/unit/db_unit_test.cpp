// Engine-independent parts of the database layer, and the SQLite engine on
// files in a temporary folder.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <thread>

#include "utils/testing/test_env.h"
#include "utils/utils/db/db.h"
#include "utils/utils/db/internal.h"
#include "utils/utils/log/log.h"

namespace db = tarni::utils::db;
using tarni::testing::TempDir;

namespace {

// The local-time tests run in a fixed zone 8 hours east of UTC (no tz
// database needed). The zone is chosen while the process is still
// single-threaded, before main: it is never changed while threads run.
[[maybe_unused]] const bool kZoneSet = [] {
  // POSIX zone strings count the offset westward, so "XYZ-8" lies 8 hours ahead of UTC: 22:13:20
  // UTC reads as 06:13:20 on the next day. tzset() makes the C library take the value up, and the
  // expected local times further down depend on it.
  setenv("TZ", "XYZ-8", 1);
  tzset();
  return true;
}();

TEST(DbSource, ParsesTheDataSourceForms) {
  struct Case {
    const char* dsn;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* socket;
    const char* database;
    const char* charset;
  };
  const Case cases[] = {
      {"u:p@tcp(10.0.0.5:3307)/tarni?charset=utf8mb4&parseTime=true&loc=Local", "u", "p", "10.0.0.5", 3307, "",
       "tarni", "utf8mb4"},
      {"u@tcp(h)/d", "u", "", "h", 3306, "", "d", "utf8mb4"},
      {"u:p@/d", "u", "p", "127.0.0.1", 3306, "", "d", "utf8mb4"},
      {"/d", "", "", "127.0.0.1", 3306, "", "d", "utf8mb4"},
      {"u:p@unix(/run/mysqld/mysqld.sock)/d?charset=latin1,utf8", "u", "p", "127.0.0.1", 3306,
       "/run/mysqld/mysqld.sock", "d", "latin1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto s = db::ParseMysqlSource(c.dsn);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(s->user, c.user);
    EXPECT_EQ(s->password, c.password);
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->unix_socket, c.socket);
    EXPECT_EQ(s->database, c.database);
    EXPECT_EQ(s->charset, c.charset);
  }
  // A password holding ':' and '@' : user ends at the first ':', the
  // password at the last '@' before the address.
  auto odd = db::ParseMysqlSource("root:pa:ss@w@tcp(db:3306)/x?timeout=5s&readTimeout=1m30s");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->user, "root");
  EXPECT_EQ(odd->password, "pa:ss@w");
  EXPECT_EQ(odd->host, "db");
  EXPECT_EQ(odd->connect_timeout, std::chrono::seconds(5));
  // Durations may combine units: 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(odd->read_timeout, std::chrono::seconds(90));
}

TEST(DbSource, RefusesInvalidSources) {
  const char* bad[] = {
      "no-slash",                       // no database part
      "u:p@tcp(h:notaport)/d",          // port not a number
      "u:p@tcp(h:70000)/d",             // port out of range
      "u:p@udp(h:1)/d",                 // unknown network
      "u:p@tcp(h:1/d",                  // unclosed bracket
      "u:p@tcp(h:1)/d?timeout=5parsecs",  // bad duration
      "u:p@tcp(h:1)/d?tls=true",        // TLS is not offered: refused rather than silently plain
      "u:p@tcp(h:1)/d?charset=x;drop",  // charset is placed into the session: identifiers only
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    auto s = db::ParseMysqlSource(b);
    // Fatal, because error() is read on the next line and exists only on a failed result.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, db::ErrorKind::kInvalidArgument);
    // The error never repeats the source (it may hold the password).
    EXPECT_EQ(s.error().message.find("u:p"), std::string::npos);
  }
}

// The mask has a fixed width of four stars, so it does not show how long the password was. It runs
// from the first ':' to the last '@' before the address, so "se:cr@et" disappears whole. A source
// without a password, or a plain SQLite path, comes back unchanged.
TEST(DbSource, MasksPasswords) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"u:secret@tcp(h:1)/d?charset=utf8", "u:****@tcp(h:1)/d?charset=utf8"},
      {"root:se:cr@et@tcp(h:1)/d", "root:****@tcp(h:1)/d"},
      {"u@tcp(h:1)/d", "u@tcp(h:1)/d"},
      {"/var/lib/zone/zone.db", "/var/lib/zone/zone.db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db::MaskSource(c.in), c.out);
    EXPECT_EQ(db::MaskSource(c.in).find("secret"), std::string::npos);
  }
}

TEST(DbQueryBuilding, WherePageAndPlaceholders) {
  db::Where w;
  // No condition means no WHERE keyword either, so the text can be appended to a statement
  // unconditionally.
  EXPECT_EQ(w.Sql(), "");
  // Conditions are put in brackets one by one. Without them "a=? or b=?" would bind more loosely
  // than the joining AND and let through rows that fail the first two conditions.
  w.And("package_id=?", std::string("p1")).And("type=1").And("a=? or b=?", {1, 2});
  EXPECT_EQ(w.Sql(), " WHERE (package_id=?) AND (type=1) AND (a=? or b=?)");
  // One argument from the first condition, none from the second, two from the third, in the order
  // of their placeholders.
  ASSERT_EQ(w.args().size(), 3u);
  EXPECT_EQ(w.args()[0].text(), "p1");

  db::Page page{.per_size = 10, .no = 3};
  EXPECT_EQ(page.Sql(), " LIMIT ? OFFSET ?");
  // The page's two arguments follow the condition's three, which matches a statement built as
  // condition text and then page text.
  db::Args a = w.ArgsWith(page);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[3].int_value(), 10);
  // Pages count from 1, so page 3 with 10 per page skips (3 - 1) * 10 = 20 rows.
  EXPECT_EQ(a[4].int_value(), 20);
  // A page size of 0 turns paging off: no LIMIT clause is written.
  EXPECT_EQ(db::Page{.per_size = 0}.Sql(), "");
  db::Args b;
  db::Page{.per_size = 5, .no = 0}.AppendArgs(b);  // page 0 reads as page 1
  // Index 0 holds the page size and index 1 the offset, which stays at 0 rather than going to -5.
  EXPECT_EQ(b[1].int_value(), 0);

  EXPECT_EQ(db::Placeholders(3), "?,?,?");
  EXPECT_EQ(db::Placeholders(1), "?");
  EXPECT_EQ(db::Placeholders(0), "");
  // A negative count gives the same empty list as zero.
  EXPECT_EQ(db::Placeholders(-2), "");
}

// Names, types and defaults become part of the SQL text, where placeholders cannot stand in for
// them, so Validate() is what keeps foreign SQL out of a schema statement. Building a bad table
// does not fail by itself; the error appears when Validate() is called.
TEST(DbTable, ValidatesIdentifiersTypesAndDefaults) {
  EXPECT_TRUE(db::Table("t").Col("id", "VARCHAR(24)", db::kPrimaryKey).Validate().ok());
  struct Case {
    const char* what;
    db::Table table;
  };
  const Case bad[] = {
      {"table name", db::Table("t; DROP TABLE x").Col("id", "INT")},
      {"column name", db::Table("t").Col("a`b", "INT")},
      {"type", db::Table("t").Col("a", "INT) ; DROP TABLE t; --")},
      {"type args", db::Table("t").Col("a", "VARCHAR(x)")},
      {"default quote", db::Table("t").Col("a", "TEXT", db::kNone, db::Default::Text("it's"))},
      {"index column", db::Table("t").Col("a", "INT").Index("IDX_t_b", {"b"})},
      {"index name", db::Table("t").Col("a", "INT").Index("IDX t", {"a"})},
      {"duplicate column", db::Table("t").Col("a", "INT").Col("a", "BIGINT")},
      {"no columns", db::Table("t")},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    db::Status s = c.table.Validate();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, db::ErrorKind::kInvalidArgument);
  }
  // Accepted type forms include lower case, a trailing "unsigned" and two numeric arguments.
  EXPECT_TRUE(db::Table("t").Col("a", "bigint unsigned").Col("b", "DECIMAL(10,2)").Col("c", "TINYINT(1)").Validate().ok());
}

TEST(DbTable, GeneratedStatements) {
  db::Table t = db::Table("package").Col("id", "VARCHAR(24)", db::kPrimaryKey).Col("title", "VARCHAR(255)");
  EXPECT_EQ(t.SelectSql(), "SELECT `id`,`title` FROM `package`");
  EXPECT_EQ(t.InsertSql(), "INSERT INTO `package` (`id`,`title`) VALUES (?,?)");
  // The prefix goes before the quoted name, so the list can be used in a join under the alias p.
  EXPECT_EQ(t.ColumnList("p"), "p.`id`,p.`title`");
  // The primary key column is left out of the SET list. The text has no WHERE, so run as it stands
  // it would change every row; a condition has to be appended for a single record.
  EXPECT_EQ(t.UpdateAllSql(), "UPDATE `package` SET `title`=?");
  // Columns appear in the order asked for, not in table order, and a key column may be named
  // explicitly. Arguments must be bound in that same order.
  auto some = t.UpdateSql({"title", "id"});
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, "UPDATE `package` SET `title`=?,`id`=?");
  EXPECT_FALSE(t.UpdateSql({"title`=1; --"}).ok());
  // An empty list is refused, since SET with nothing after it is not valid SQL.
  EXPECT_FALSE(t.UpdateSql({}).ok());
}

// ---------------------------------------------------------------- SQLite

class SqliteTest : public ::testing::Test {
 protected:
  // Calls within one test open the same file, so a second Database sees what the first one wrote.
  // The check is EXPECT because a fatal ASSERT cannot be used in a function that returns a value;
  // on failure the caller gets null.
  std::unique_ptr<db::Database> Open(db::Options o = {}) {
    auto d = db::Database::Open("sqlite3", dir_.path() + "/test.db", o);
    EXPECT_TRUE(d.ok()) << d.error().message;
    return d.ok() ? std::move(d.value()) : nullptr;
  }
  // GoogleTest builds a new fixture for each test, so every test starts with its own folder.
  // Databases held as locals of a test body are destroyed before this member.
  TempDir dir_;
};

// Shared by the SQLite tests below. The unique index on name is what the duplicate checks rely on,
// and the default of n lets an insert leave that column out.
const db::Table& Items() {
  static const db::Table t = db::Table("items")
                                 .Col("id", "BIGINT", db::kPrimaryKey | db::kAutoIncrement)
                                 .Col("name", "VARCHAR(255)", db::kNotNull)
                                 .Col("big", "BIGINT")
                                 .Col("ratio", "DOUBLE")
                                 .Col("at", "DATETIME")
                                 .Col("n", "INT", db::kNotNull, db::Default(0))
                                 .Unique("UQE_items_name", {"name"});
  return t;
}

TEST_F(SqliteTest, ValuesRoundTripExactly) {
  auto d = Open();
  ASSERT_TRUE(d->SyncTable(Items()).ok());
  // Quotes, a semicolon, a comment mark, a backslash and non-ASCII bytes: the text comes back
  // unchanged only if it is bound as a value and not pasted into the statement.
  const std::string tricky = "O'Brien \"x\" '; DROP TABLE items; -- \\ \xe4\xb8\xad";
  // INT64_MIN has no positive counterpart, so it catches a conversion that goes through the
  // absolute value. 0.1 has no exact binary form, so it catches lost digits.
  auto ins = d->Exec("INSERT INTO items (name, big, ratio) VALUES (?,?,?)", {tricky, INT64_MIN, 0.1});
  ASSERT_TRUE(ins.ok()) << ins.error().message;
  EXPECT_EQ(ins->affected_rows, 1u);
  EXPECT_EQ(ins->last_insert_id, 1);
  ins = d->Exec("INSERT INTO items (name, big, ratio) VALUES (?,?,?)", {"max", INT64_MAX, nullptr});
  ASSERT_TRUE(ins.ok());
  EXPECT_EQ(ins->last_insert_id, 2);

  auto rows = d->Query("SELECT id, name, big, ratio, at, n FROM items ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  const db::Row& r0 = (*rows)[0];
  EXPECT_EQ(r0.Str("name"), tricky);
  EXPECT_EQ(r0.Int64("big"), INT64_MIN);
  EXPECT_EQ(r0.Str("big"), "-9223372036854775808");
  // Exact comparison is right here: SQLite stores a double in 8 bytes, so the same bits come back.
  EXPECT_EQ(r0.Double("ratio"), 0.1);
  EXPECT_EQ(r0.Str("ratio"), "0.1");
  EXPECT_TRUE(r0.IsNull("at"));
  // Str() gives an empty string for NULL, so only IsNull() tells NULL from empty text; Time()
  // gives an empty optional.
  EXPECT_EQ(r0.Str("at"), "");
  EXPECT_FALSE(r0.Time("at").has_value());
  EXPECT_EQ(r0.Int64("n"), 0);
  const db::Row& r1 = (*rows)[1];
  // Positions count from 0 in the SELECT list: 2 is big, 3 is ratio.
  EXPECT_EQ(r1.Int64(2), INT64_MAX);
  EXPECT_TRUE(r1.IsNull(3));
  // The table survived the injection-looking text.
  auto count = d->QueryInt64("SELECT COUNT(*) FROM items WHERE name=?", {tricky});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);
}

TEST_F(SqliteTest, ErrorsAreClear) {
  auto d = Open();
  ASSERT_TRUE(d->SyncTable(Items()).ok());
  ASSERT_TRUE(d->Exec("INSERT INTO items (name) VALUES (?)", {"a"}).ok());
  auto dup = d->Exec("INSERT INTO items (name) VALUES (?)", {"a"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind, db::ErrorKind::kDuplicate);
  // Two placeholders and one argument. SQLite itself would treat the unbound one as NULL and
  // simply match nothing, so the count has to be checked before the statement runs.
  auto wrong = d->Query("SELECT * FROM items WHERE name=? AND id=?", {"a"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, db::ErrorKind::kInvalidArgument);
  auto two = d->Exec("DELETE FROM items; DELETE FROM items");
  ASSERT_FALSE(two.ok());  // one statement per call: a second one is not run silently
  auto missing = d->Query("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, db::ErrorKind::kStatement);
  auto none = d->Query("SELECT * FROM items WHERE name=?", {"zzz"});
  ASSERT_TRUE(none.ok());
  // No matching row is a success with an empty result, not kNotFound.
  EXPECT_TRUE(none->empty());
}

// Without sqlite_create a missing file is "not found" and is not made;
// an existing one opens as usual.
TEST_F(SqliteTest, NoCreateLeavesAMissingFileMissing) {
  const std::string path = dir_.path() + "/absent.db";
  db::Options o;
  o.sqlite_create = false;
  auto d = db::Database::Open("sqlite3", path, o);
  // The failure may surface when opening or at the first query; whichever comes first supplies the
  // status.
  db::Status st = d.ok() ? (*d)->Query("SELECT 1").status() : db::Status(d.error());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, db::ErrorKind::kNotFound) << st.error().message;
  EXPECT_FALSE(std::filesystem::exists(path));
  auto made = Open();
  ASSERT_TRUE(made->SyncTable(Items()).ok());
  auto again = db::Database::Open("sqlite3", dir_.path() + "/test.db", o);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->Query("SELECT * FROM items").ok());
}

// DATETIME values are written as calendar text in the configured zone and
// read back as the same instant.
TEST_F(SqliteTest, DatetimeUtcVersusLocal) {
  const db::TimePoint t{std::chrono::seconds(1700000000)};  // 2023-11-14 22:13:20 UTC
  {
    auto d = Open({.utc = true});
    ASSERT_TRUE(d->SyncTable(Items()).ok());
    ASSERT_TRUE(d->Exec("INSERT INTO items (name, at) VALUES (?,?)", {"utc", t}).ok());
  }
  // A second handle on the same file, now writing local time. The row stored as UTC text stays as
  // it is.
  auto d = Open({.utc = false});
  ASSERT_TRUE(d->Exec("INSERT INTO items (name, at) VALUES (?,?)", {"local", t}).ok());
  auto rows = d->Query("SELECT name, at FROM items ORDER BY id");
  ASSERT_TRUE(rows.ok());
  // Str() returns the stored text without converting it, so the first row still shows UTC through
  // the local handle.
  EXPECT_EQ((*rows)[0].Str("at"), "2023-11-14 22:13:20");
  // 22:13:20 plus 8 hours passes midnight and gives 06:13:20 on the 15th.
  EXPECT_EQ((*rows)[1].Str("at"), "2023-11-15 06:13:20");
  ASSERT_TRUE((*rows)[1].Time("at").has_value());
  EXPECT_EQ(*(*rows)[1].Time("at"), t);
  // The same filter value in the local database compares against local text.
  auto n = d->QueryInt64("SELECT COUNT(*) FROM items WHERE at >= ?", {t});
  // The filter is bound as "2023-11-15 06:13:20". Fixed-width calendar text sorts by time, and the
  // UTC row "2023-11-14 22:13:20" sorts below it, so only the local row counts.
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
}

// UTC conversions are calendar arithmetic; they agree with the C library's
// gmtime_r/timegm, also before 1970, on leap days and on carried fields.
TEST(DbTime, UtcConversionsFollowTheCalendar) {
  struct Case {
    int64_t secs;
    db::CivilTime civil;
  };
  // Negative seconds must round down to the earlier day: -1 is 23:59:59 on 31 December 1969, not a
  // time in 1970. The century rows check the leap rule: 2000 has a 29 February, while 1900 and
  // 2100 do not.
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {-86400, {1969, 12, 31, 0, 0, 0}},
      {951782400, {2000, 2, 29, 0, 0, 0}},
      {1709251199, {2024, 2, 29, 23, 59, 59}},
      {1700000000, {2023, 11, 14, 22, 13, 20}},
      {-2203891200, {1900, 3, 1, 0, 0, 0}},
      {4107542400, {2100, 3, 1, 0, 0, 0}},
      {253402300799, {9999, 12, 31, 23, 59, 59}},
  };
  for (const auto& c : cases) {
    const db::TimePoint t{std::chrono::seconds(c.secs)};
    EXPECT_EQ(db::detail::ToCivil(t, true), c.civil) << c.secs;
    EXPECT_EQ(db::detail::FromCivil(c.civil, true), t) << c.secs;
  }
  // Day 30 of February is carried into March, as the C library does.
  EXPECT_EQ(db::detail::FromCivil({2023, 2, 30, 0, 0, 0}, true),
            db::detail::FromCivil({2023, 3, 2, 0, 0, 0}, true));
  // A sweep against the C library, an odd step so every field varies.
  for (int64_t s = -4000000000; s < 8000000000; s += 7777777) {
    // The step of 7777777 seconds is 90 days, 29 minutes and 37 seconds, so date and time of day
    // both move on each round, from the 1840s to the 2220s.
    time_t tt = static_cast<time_t>(s);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    // struct tm counts years from 1900 and months from 0, CivilTime from year 0 and month 1.
    const db::CivilTime want{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    const db::TimePoint t{std::chrono::seconds(s)};
    ASSERT_EQ(db::detail::ToCivil(t, true), want) << s;
    ASSERT_EQ(db::detail::FromCivil(want, true), t) << s;
  }
  // Fields out of range are refused.
  EXPECT_FALSE(db::detail::FromCivil({2023, 13, 1, 0, 0, 0}, true).has_value());
  // Carrying has limits: 30 February moves on into March, but month 13 and day 0 give no value, in
  // UTC and in local mode alike.
  EXPECT_FALSE(db::detail::FromCivil({2023, 1, 0, 0, 0, 0}, false).has_value());
}

TEST(DbTime, LocalConversionsUseTheProcessZone) {
  const db::TimePoint t{std::chrono::seconds(1700000000)};
  const db::CivilTime local{2023, 11, 15, 6, 13, 20};
  EXPECT_EQ(db::detail::ToCivil(t, false), local);
  EXPECT_EQ(db::detail::FromCivil(local, false), t);
  // 3600 seconds before the epoch is 23:00 UTC on 31 December 1969, which is 07:00 on 1 January
  // 1970 in the test zone. The instant is negative though its local date is not before 1970, and
  // it must not be mistaken for a failed conversion.
  const db::TimePoint before{std::chrono::seconds(-3600)};
  EXPECT_EQ(db::detail::ToCivil(before, false), (db::CivilTime{1970, 1, 1, 7, 0, 0}));
  EXPECT_EQ(db::detail::FromCivil({1970, 1, 1, 7, 0, 0}, false), before);
}

// Conversions run from many threads at once (pool connections of a busy
// service); they share no unsynchronised state.
TEST(DbTime, ConcurrentConversions) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &wrong] {
      for (int64_t k = 0; k < 2000; ++k) {
        // Threads start 1000003 seconds apart and move by a day and 13 seconds per step, so they
        // convert different dates at the same moment. A shared result buffer would show up as a
        // wrong round trip.
        const db::TimePoint t{std::chrono::seconds(1600000000 + i * 1000003 + k * 86413)};
        for (bool utc : {true, false}) {
          if (db::detail::FromCivil(db::detail::ToCivil(t, utc), utc) != t) wrong.fetch_add(1);
        }
      }
    });
  }
  // The count is final only after every thread has been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// An operation that receives an Executor runs inside the caller's
// transaction and cannot commit it.
db::Status AddItem(db::Executor& x, const std::string& name) {
  return x.Exec("INSERT INTO items (name) VALUES (?)", {name}).status();
}

TEST_F(SqliteTest, OperationGivenATransactionDoesNotCommitIt) {
  auto d = Open();
  ASSERT_TRUE(d->SyncTable(Items()).ok());
  {
    auto tx = d->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message;
    ASSERT_TRUE(AddItem(*tx, "in-tx").ok());
    // The transaction sees its own uncommitted row; the count on the database after the block
    // shows that it left nothing behind.
    auto inside = tx->QueryInt64("SELECT COUNT(*) FROM items");
    EXPECT_EQ(*inside, 1);
    ASSERT_TRUE(tx->Rollback().ok());
    EXPECT_FALSE(tx->Commit().ok());  // finished
  }
  EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items"), 0);
  {
    auto tx = d->Begin();
    ASSERT_TRUE(AddItem(*tx, "dropped").ok());
  }  // destroyed unfinished: rolled back
  EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items"), 0);

  // An error status returned from the function rolls the transaction back and reaches the caller
  // unchanged. The second insert breaks the unique index on name, and the first one goes with it.
  db::Status failed = d->InTransaction([](db::Tx& tx) -> db::Status {
    if (auto s = AddItem(tx, "first"); !s.ok()) return s;
    return AddItem(tx, "first");  // duplicate: the whole function is undone
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, db::ErrorKind::kDuplicate);
  EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items"), 0);

  // An ok status commits, with no explicit Commit() in the function.
  ASSERT_TRUE(d->InTransaction([](db::Tx& tx) { return AddItem(tx, "kept"); }).ok());
  EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items WHERE name=?", {"kept"}), 1);
}

std::vector<std::string> ColumnsOf(db::Database& d, const std::string& table) {
  std::vector<std::string> out;
  auto rows = d.Query("PRAGMA table_info(" + table + ")");
  for (const db::Row& r : *rows) out.push_back(r.Str("name") + " " + r.Str("type") + " " + r.Str("notnull") + " " + r.Str("dflt_value") + " " + r.Str("pk"));
  return out;
}

TEST_F(SqliteTest, SchemaSyncIsAddOnlyAndIdempotent) {
  auto d = Open();
  // Empty database: the table and its index are created.
  auto first = d->SyncTable(Items());
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The changes are listed in the order they were made, the table before its index.
  EXPECT_EQ(first->changes, (std::vector<std::string>{"create table items", "add index UQE_items_name"}));
  auto again = d->SyncTable(Items());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->changes.empty());

  // A table from an older release: one column and the index missing, one
  // extra column that the description no longer has, and a row.
  ASSERT_TRUE(d->Exec("CREATE TABLE old_items (id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR(255) NOT NULL, "
                      "legacy TEXT)").ok());
  ASSERT_TRUE(d->Exec("INSERT INTO old_items (name, legacy) VALUES (?, ?)", {"r1", "keep me"}).ok());
  // The new description omits legacy on purpose: a column found only in the database has to
  // survive the sync.
  db::Table v2 = db::Table("old_items")
                     .Col("id", "BIGINT", db::kPrimaryKey | db::kAutoIncrement)
                     .Col("name", "VARCHAR(255)", db::kNotNull)
                     .Col("state", "INT", db::kNotNull)  // NOT NULL without default on a table with rows
                     .Col("note", "VARCHAR(32)", db::kNone, db::Default::Text("none"))
                     .Index("IDX_old_items_state", {"state"});
  auto sync = d->SyncTable(v2);
  ASSERT_TRUE(sync.ok()) << sync.error().message;
  EXPECT_EQ(sync->changes, (std::vector<std::string>{"add column old_items.state", "add column old_items.note",
                                                      "add index IDX_old_items_state"}));
  auto before = ColumnsOf(*d, "old_items");
  auto second = d->SyncTable(v2);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->changes.empty());
  EXPECT_EQ(ColumnsOf(*d, "old_items"), before);
  auto row = d->QueryRow("SELECT name, legacy, state, note FROM old_items");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Str("legacy"), "keep me");  // never dropped
  // SQLite refuses to add a NOT NULL column without a non-null default, so the sync has to supply
  // a value itself; the existing row reads 0.
  EXPECT_EQ((*row)->Int64("state"), 0);
  EXPECT_EQ((*row)->Str("note"), "none");
  // Adding a key column to an existing table cannot be done add-only.
  db::Table v3 = v2;
  // v3 is a copy, so v2 is unchanged. SQLite cannot add a primary key column with ALTER TABLE, and
  // the sync reports this as an invalid argument instead of rebuilding the table.
  v3.Col("other_id", "BIGINT", db::kPrimaryKey);
  auto bad = d->SyncTable(v3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, db::ErrorKind::kInvalidArgument);
}

TEST_F(SqliteTest, PoolLimits) {
  // The short wait keeps the refused third Acquire() quick, and max_idle below max_open makes the
  // pool close one of the two returned connections.
  auto d = Open({.max_open = 2, .max_idle = 1, .wait_timeout = std::chrono::milliseconds(300)});
  {
    auto a = d->Acquire();
    auto b = d->Acquire();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(d->Stats().open, 2);
    auto c = d->Acquire();  // at max_open: waits, then gives up
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, db::ErrorKind::kPoolTimeout);
    EXPECT_GE(d->Stats().waits, 1);
  }
  // Both returned, one kept idle.
  db::PoolStats s = d->Stats();
  // Both leases ended with the block above. One connection fits within max_idle and stays open,
  // the other is closed.
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.in_use, 0);

  // A waiter gets the connection another caller returns.
  auto d2 = Open({.max_open = 1, .max_idle = 1, .wait_timeout = std::chrono::seconds(30)});
  // Held through a pointer so that the other thread can end the lease at a chosen moment with
  // reset().
  auto held = std::make_unique<db::Result<db::Database::Lease>>(d2->Acquire());
  ASSERT_TRUE(held->ok());
  std::thread releaser([&] {
    // Release once the main thread is waiting (bounded polling, no fixed sleep).
    for (int i = 0; i < 3000 && d2->Stats().waits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.reset();
  });
  auto got = d2->Acquire();
  releaser.join();
  ASSERT_TRUE(got.ok()) << got.error().message;
  // Still one connection: the waiter was given the returned one rather than a new one beyond
  // max_open.
  EXPECT_EQ(d2->Stats().open, 1);
}

// Keeps the log lines written during a test.
class LogCapture : public tarni::utils::log::Muxer {
 public:
  // The lock lets lines arrive from several threads while a test reads them; the view is copied
  // because its text belongs to the caller.
  std::string Output(int, const tarni::utils::log::Location&, std::string_view text) override {
    std::lock_guard<std::mutex> lk(mu_);
    all_ += std::string(text) + "\n";
    return "";
  }
  // Returns a copy made under the lock, so the caller can search it while logging goes on.
  std::string all() {
    std::lock_guard<std::mutex> lk(mu_);
    return all_;
  }
 private:
  std::mutex mu_;
  std::string all_;
};

TEST_F(SqliteTest, ShowSqlLogsStatementsNeverArguments) {
  // Shared ownership: the logger and the test both hold the capture, so it can still be read here
  // after being registered.
  auto cap = std::make_shared<LogCapture>();
  tarni::utils::log::Std().AddMuxer(cap);
  auto d = Open({.show_sql = true});
  ASSERT_TRUE(d->SyncTable(Items()).ok());
  ASSERT_TRUE(d->Exec("INSERT INTO items (name) VALUES (?)", {"secret-arg-31337"}).ok());
  ASSERT_TRUE(d->InTransaction([](db::Tx& tx) { return tx.Exec("UPDATE items SET n=? WHERE name=?", {7, "secret-arg-31337"}).status(); }).ok());
  std::string logs = cap->all();
  // Finding the statements first proves that logging reached the capture; without this, the check
  // that the argument is absent would also pass on an empty log.
  EXPECT_NE(logs.find("[sql]: INSERT INTO items (name) VALUES (?)"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[sql]: UPDATE items SET n=? WHERE name=?"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("secret-arg-31337"), std::string::npos) << logs;
}

TEST_F(SqliteTest, ConcurrentWritersInTransactions) {
  // One connection per thread, so no thread waits for a lease. SQLite allows one writer at a time,
  // so the transactions compete for the file's write lock, and that wait must not surface as an
  // error.
  auto d = Open({.max_open = 4, .max_idle = 4});
  ASSERT_TRUE(d->SyncTable(Items()).ok());
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // outlives them through the join below.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        db::Status s = d->InTransaction([&](db::Tx& tx) {
          // Names such as w2_17 are unique across threads and rounds, so a failure cannot come
          // from the unique index.
          return AddItem(tx, "w" + std::to_string(t) + "_" + std::to_string(i));
        });
        if (!s.ok()) ++failures;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 25 inserts each make 100 rows: a lost commit would lower the count, a repeated
  // one would break the unique index.
  EXPECT_EQ(*d->QueryInt64("SELECT COUNT(*) FROM items"), 100);
}

}  // namespace
