#pragma once
// One database interface for MySQL (MariaDB server) and SQLite.
//
// Statements use "?" placeholders whose values are bound as parameters (MySQL
// server-side prepared statements, sqlite3_bind_*); values never become SQL
// text. Identifiers (table, column, index names) come only from code-side
// table descriptions and are validated before use.
//
// A record type lists its table's columns once in a field descriptor
// (db::Fields in fields.h), from which its Table, its reads and its writes
// come; the Table below is what such a descriptor builds.
//
// Example: declare a table, bring the database up to it, then run a filtered,
// counted and paged query, and two writes in one transaction.
//
//   namespace db = tarni::utils::db;
//   const db::Table kPackage = db::Table("package")
//       .Col("id", "VARCHAR(24)", db::kNotNull | db::kPrimaryKey)
//       .Col("project_id", "VARCHAR(24)")
//       .Col("title", "VARCHAR(255)", db::kNotNull)
//       .Col("size", "BIGINT", db::kNotNull, db::Default(0))
//       .Col("is_deleted", "TINYINT(1)")
//       .Col("create_at", "DATETIME")
//       .Index("IDX_package_project_id", {"project_id"});
//
//   auto opened = db::Database::Open("mysql", "u:pw@tcp(127.0.0.1:3306)/tarni", {.utc = true});
//   if (!opened.ok()) return opened.error();
//   db::Database& d = **opened;
//   if (auto s = d.SyncTables({&kPackage}); !s.ok()) return s.error();
//
//   db::Where w;
//   w.And("project_id=?", project_id);
//   if (!title.empty()) w.And("title like ?", "%" + title + "%");
//   auto total = d.QueryInt64("SELECT COUNT(*) FROM package" + w.Sql(), w.args());
//   db::Page page{.per_size = 10, .no = 3};                         // rows 21..30
//   auto rows = d.Query(kPackage.SelectSql() + w.Sql() + page.Sql(), w.ArgsWith(page));
//   for (const db::Row& r : *rows) { r.Str("id"); r.Int64("size"); r.Time("create_at"); }
//
//   db::Status st = d.InTransaction([&](db::Tx& tx) -> db::Status {
//     if (auto r = tx.Exec("UPDATE package SET is_deleted=1 WHERE id=?", {id}); !r.ok()) return r.error();
//     return tx.Exec("DELETE FROM file WHERE package_id=?", {id}).status();
//   });  // committed when the function returns ok, rolled back otherwise
//
// An operation that takes an `Executor&` runs on whatever it is given: the
// Database (a pooled connection per statement) or a Tx (the transaction's
// connection). Executor has no Commit, so such an operation cannot commit a
// transaction it was given.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::utils::db {

// ---------------------------------------------------------------- errors

// The database layer reports in the common status form of utils/status. Its
// errors use the kinds kInvalidArgument, kConnect, kConnectionLost,
// kPoolTimeout, kDuplicate, kStatement and kTransaction; `code` holds the
// engine's own error number and `message` never contains parameter values or
// passwords.
using ErrorKind = utils::ErrorKind;
using Error = utils::Error;
using utils::BasicResult;
using utils::BasicStatus;
using Status = utils::Status;
template <class T>
using Result = utils::Result<T>;

// ---------------------------------------------------------------- values

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::seconds>;

// A calendar date-time as stored in a DATETIME column (no zone).
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int micro = 0;
  bool operator==(const CivilTime&) const = default;
};

// A parameter or a result cell. Time points are written in UTC or local time
// as the database is configured (Options::utc).
class Value {
 public:
  enum class Type { kNull, kInt, kUInt, kDouble, kText, kTime, kCivil };
  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool b) : type_(Type::kInt), i_(b ? 1 : 0) {}
  Value(int v) : type_(Type::kInt), i_(v) {}
  Value(long v) : type_(Type::kInt), i_(v) {}
  Value(long long v) : type_(Type::kInt), i_(v) {}
  Value(unsigned v) : type_(Type::kInt), i_(v) {}
  Value(unsigned long v) : type_(Type::kUInt), u_(v) {}
  Value(unsigned long long v) : type_(Type::kUInt), u_(v) {}
  Value(double v) : type_(Type::kDouble), d_(v) {}
  Value(std::string v) : type_(Type::kText), s_(std::move(v)) {}
  Value(std::string_view v) : type_(Type::kText), s_(v) {}
  Value(const char* v) : type_(Type::kText), s_(v ? v : "") {}
  Value(TimePoint t) : type_(Type::kTime), i_(t.time_since_epoch().count()) {}
  Value(CivilTime c) : type_(Type::kCivil), c_(c) {}
  template <class T>
  Value(const std::optional<T>& o) {  // NOLINT: empty optional is NULL
    if (o) *this = Value(*o);
  }
  static Value Time(Clock::time_point t) {
    return Value(std::chrono::time_point_cast<std::chrono::seconds>(t));
  }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  int64_t int_value() const { return i_; }      // kInt, kTime (Unix seconds)
  uint64_t uint_value() const { return u_; }    // kUInt
  double double_value() const { return d_; }    // kDouble
  const std::string& text() const { return s_; }  // kText (bytes)
  const CivilTime& civil() const { return c_; }   // kCivil

 private:
  Type type_ = Type::kNull;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  CivilTime c_;
};

using Args = std::vector<Value>;

// The current instant, in whole seconds (for "set on insert" and "set on
// write" time columns).
inline TimePoint Now() { return std::chrono::time_point_cast<std::chrono::seconds>(Clock::now()); }

// ---------------------------------------------------------------- rows

struct RowMeta {
  std::vector<std::string> columns;  // names as the engine reports them
  bool utc = false;
  int Find(std::string_view name) const;  // -1 when absent
};

// One result row. Cells are read by position or by column name; a missing
// column name reads as NULL here (for ad-hoc queries), whereas a record read
// through its field descriptor (fields.h) refuses a missing column.
// Conversions of text cells that do not parse give 0 (numbers) or no time.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const RowMeta> meta, std::vector<Value> cells)
      : meta_(std::move(meta)), cells_(std::move(cells)) {}
  size_t size() const { return cells_.size(); }
  const Value& at(size_t i) const;
  const Value& at(std::string_view column) const;
  bool IsNull(size_t i) const { return at(i).is_null(); }
  bool IsNull(std::string_view c) const { return at(c).is_null(); }
  // Text form: NULL is "", integers in decimal, doubles in their shortest
  // exact form, DATETIME as "YYYY-MM-DD HH:MM:SS" (".ffffff" when set).
  std::string Str(size_t i) const { return ToText(at(i)); }
  std::string Str(std::string_view c) const { return ToText(at(c)); }
  int64_t Int64(size_t i) const { return ToInt64(at(i)); }
  int64_t Int64(std::string_view c) const { return ToInt64(at(c)); }
  uint64_t UInt64(size_t i) const { return ToUInt64(at(i)); }
  uint64_t UInt64(std::string_view c) const { return ToUInt64(at(c)); }
  double Double(size_t i) const { return ToDouble(at(i)); }
  double Double(std::string_view c) const { return ToDouble(at(c)); }
  bool Bool(size_t i) const { return Int64(i) != 0; }
  bool Bool(std::string_view c) const { return Int64(c) != 0; }
  // DATETIME read in UTC or local time as configured; none for NULL or text
  // that is no date-time.
  std::optional<TimePoint> Time(size_t i) const { return ToTime(at(i)); }
  std::optional<TimePoint> Time(std::string_view c) const { return ToTime(at(c)); }
  const std::vector<Value>& cells() const { return cells_; }
  const RowMeta* meta() const { return meta_.get(); }

  static std::string ToText(const Value& v);
  static int64_t ToInt64(const Value& v);
  static uint64_t ToUInt64(const Value& v);
  static double ToDouble(const Value& v);
  std::optional<TimePoint> ToTime(const Value& v) const;

 private:
  std::shared_ptr<const RowMeta> meta_;
  std::vector<Value> cells_;
};

using Rows = std::vector<Row>;

struct ExecResult {
  uint64_t affected_rows = 0;   // rows changed (MySQL: changed, not matched)
  int64_t last_insert_id = 0;   // of an auto-increment column, 0 when none
};

// Something that runs statements: the Database or a Tx.
class Executor {
 public:
  virtual ~Executor() = default;
  // All rows of a query, in the order the engine sends them. A failure at
  // any point (also after some rows) returns the error and no rows.
  virtual Result<Rows> Query(std::string_view sql, const Args& args = {}) = 0;
  virtual Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) = 0;
  // The first column of the first row as an integer (COUNT, SUM); 0 without
  // rows or for NULL.
  Result<int64_t> QueryInt64(std::string_view sql, const Args& args = {});
  // The first row; none when there is no row.
  Result<std::optional<Row>> QueryRow(std::string_view sql, const Args& args = {});
};

class Database;
namespace detail {
class Conn;
struct PoolState;
}

// A transaction on one connection of the pool. Commit or Rollback ends it;
// a Tx that goes away unfinished is rolled back. Move-only.
class Tx final : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;
  Result<Rows> Query(std::string_view sql, const Args& args = {}) override;
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) override;
  Status Commit();
  Status Rollback();
  bool finished() const { return conn_ == nullptr; }

 private:
  friend class Database;
  Tx(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Conn> conn);
  void Release(bool broken);
  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::Conn> conn_;
};

// ---------------------------------------------------------------- schema

enum ColumnFlag : unsigned {
  kNone = 0,
  kNotNull = 1u << 0,
  kPrimaryKey = 1u << 1,   // several columns make a composite key
  kAutoIncrement = 1u << 2,
  kInsertOnly = 1u << 3,   // no part of the DDL: a record descriptor (fields.h) writes
                           // the column on insert and leaves it out of UpdateAll
};
inline ColumnFlag operator|(ColumnFlag a, ColumnFlag b) {
  return static_cast<ColumnFlag>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// A column default: a number, or a text stored verbatim.
struct Default {
  Default(long long n) : sql(std::to_string(n)) {}  // NOLINT
  Default(int n) : sql(std::to_string(n)) {}        // NOLINT
  Default(bool b) : sql(b ? "1" : "0") {}           // NOLINT
  static Default Text(std::string_view s);
  std::string sql;  // a literal, built only by these constructors
 private:
  Default() = default;
};

struct Column {
  std::string name;
  std::string type;  // VARCHAR(n), CHAR(n), TEXT, MEDIUMTEXT, LONGTEXT, BLOB,
                     // TINYINT[(n)], SMALLINT, INT, BIGINT [UNSIGNED],
                     // DOUBLE, FLOAT, DECIMAL(p,s), DATETIME, DATE, NUMERIC
  unsigned flags = kNone;
  std::optional<std::string> default_sql;
};

struct IndexDef {
  std::string name;  // unique in the database (SQLite names are global)
  std::vector<std::string> columns;
  bool unique = false;
};

// A table description: the one source of the table's DDL on both engines.
class Table {
 public:
  explicit Table(std::string name) : name_(std::move(name)) {}
  Table& Col(std::string name, std::string type, ColumnFlag flags = kNone,
             std::optional<Default> def = std::nullopt);
  Table& Index(std::string name, std::vector<std::string> columns);
  Table& Unique(std::string name, std::vector<std::string> columns);

  const std::string& name() const { return name_; }
  const std::vector<Column>& columns() const { return columns_; }
  const std::vector<IndexDef>& indexes() const { return indexes_; }
  // "SELECT `a`,`b` FROM `t`" over every column, in declaration order.
  std::string SelectSql() const;
  // The column list "`a`,`b`" (optionally with a table prefix "t.`a`").
  std::string ColumnList(std::string_view prefix = {}) const;
  // "INSERT INTO `t` (`a`,`b`) VALUES (?,?)" over every column.
  std::string InsertSql() const;
  // "UPDATE `t` SET `a`=?,`b`=?" over the given columns (the caller adds
  // " WHERE ..."); a name that is not a column of the table is an error.
  Result<std::string> UpdateSql(const std::vector<std::string>& columns) const;
  // UpdateSql over every column that is not part of the primary key, in
  // declaration order.
  std::string UpdateAllSql() const;
  // Checks names and types; the first problem as an error.
  Status Validate() const;

 private:
  std::string name_;
  std::vector<Column> columns_;
  std::vector<IndexDef> indexes_;
};

// What a synchronisation changed, in order ("create table package",
// "add column package.title", "add index IDX_package_project_id").
struct SyncReport {
  std::vector<std::string> changes;
};

// ---------------------------------------------------------------- query building

// True for names made of letters, digits and '_' not starting with a digit,
// at most 64 characters: the only identifiers placed into SQL text.
bool ValidIdentifier(std::string_view name);

// One page: at most per_size rows after per_size * (no - 1) rows. Sql() is
// " LIMIT ? OFFSET ?" (empty when per_size <= 0); no below 1 counts as 1.
struct Page {
  int64_t per_size = 0;
  int64_t no = 1;
  std::string Sql() const;
  void AppendArgs(db::Args& args) const;
};

// Conditions joined with AND, each bracketed; Sql() is "" or " WHERE (..) AND (..)".
// The condition texts are code-side SQL with "?" placeholders; values go to
// the arguments.
class Where {
 public:
  Where& And(std::string cond, std::initializer_list<Value> args = {});
  template <class... A>
  Where& And(std::string cond, const Value& first, const A&... rest) {
    return And(std::move(cond), {first, Value(rest)...});
  }
  bool empty() const { return conds_.empty(); }
  std::string Sql() const;
  const db::Args& args() const { return args_; }
  // The arguments followed by those of the page.
  db::Args ArgsWith(const Page& page) const;

 private:
  std::vector<std::string> conds_;
  db::Args args_;
};

// "?,?,?" for n = 3; "" for n <= 0.
std::string Placeholders(int n);

// ---------------------------------------------------------------- database

enum class Engine { kMysql, kSqlite };

struct Options {
  int max_open = 0;                      // most open connections; 0 = no limit
  int max_idle = 2;                      // most idle connections kept; 0 = none
  std::chrono::seconds max_lifetime{0};  // connection lifetime; 0 = unlimited
  bool utc = false;                      // DATETIME in UTC (else local time)
  bool show_sql = false;                 // log each SQL text (never arguments) at debug level
  bool sqlite_wal = true;                // SQLite files in WAL mode (false: the default rollback journal)
  bool sqlite_create = true;             // a missing SQLite file is made (false: opening it fails, kNotFound)
  bool quiet = false;                    // no INFO lines on opening and on schema changes (short-lived files)
  int statement_cache = 64;              // MySQL: row statements kept prepared per connection; 0 = none
  std::chrono::milliseconds wait_timeout{30000};  // wait for a free connection at max_open
};

// Pool figures, for tests and diagnostics.
struct PoolStats {
  int open = 0;     // connections that exist (in use + idle)
  int in_use = 0;
  int idle = 0;
  int64_t waits = 0;  // times a caller had to wait for a connection
};

// A MySQL data source "user:password@tcp(host:port)/dbname?param=value&..."
// (also "@unix(/path/sock)/db"); known params: charset, timeout,
// readTimeout, writeTimeout (Go-style durations "5s", "500ms", "1m"), loc,
// parseTime, collation. tls is refused (not supported).
struct MysqlSource {
  std::string user, password;
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string unix_socket;
  std::string database;
  std::string charset = "utf8mb4";
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
};
Result<MysqlSource> ParseMysqlSource(std::string_view source);

// The source with its password replaced by "****", for log lines. Unparsable
// text is reduced to "****" after any '@'-free prefix, never printed whole.
std::string MaskSource(std::string_view source);

class Database final : public Executor {
 public:
  // driver "mysql" (source as above) or "sqlite3"/"sqlite" (a file path,
  // created when missing). No connection is made yet.
  static Result<std::unique_ptr<Database>> Open(std::string_view driver, std::string_view source,
                                                Options options = {});
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Engine engine() const;
  const Options& options() const;
  const std::string& masked_source() const;

  Result<Rows> Query(std::string_view sql, const Args& args = {}) override;
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) override;

  // Starts a transaction on a connection of its own (SQLite: BEGIN IMMEDIATE).
  Result<Tx> Begin();
  // Runs fn in a transaction: commits when fn returns ok, rolls back when it
  // returns an error (that error is returned) and when the commit fails.
  Status InTransaction(const std::function<Status(Tx&)>& fn);

  // Add-only synchronisation: creates a missing table with its indexes, adds
  // missing columns and indexes, never drops or alters anything. A second
  // run changes nothing. The first failure is returned.
  Result<SyncReport> SyncTable(const Table& table);
  Result<SyncReport> SyncTables(std::initializer_list<const Table*> tables);
  Result<SyncReport> SyncTables(const std::vector<const Table*>& tables);

  // Closes idle connections; connections in use close when returned.
  void Close();
  PoolStats Stats() const;

  // A connection of the pool for the caller's own use (e.g. to learn its
  // server-side id in tests). Returned to the pool when the handle goes.
  class Lease {
   public:
    Lease(Lease&&) noexcept;
    ~Lease();
    Executor& exec();
   private:
    friend class Database;
    Lease(std::shared_ptr<detail::PoolState> p, std::unique_ptr<detail::Conn> c);
    std::shared_ptr<detail::PoolState> pool_;
    std::unique_ptr<detail::Conn> conn_;
    std::unique_ptr<Executor> exec_;
  };
  Result<Lease> Acquire();

 private:
  explicit Database(std::shared_ptr<detail::PoolState> pool);
  std::shared_ptr<detail::PoolState> pool_;
};

}  // namespace tarni::utils::db
