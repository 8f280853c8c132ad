// SQLite connection over libsqlite3: one database file, values bound with
// sqlite3_bind_*; DATETIME values are stored as "YYYY-MM-DD HH:MM:SS" text.
#include <unistd.h>

#include <sqlite3.h>

#include "utils/utils/db/internal.h"

namespace tarni::utils::db::detail {
namespace {

// Wraps one sqlite3 handle as a Conn and maps engine failures to the layer's error kinds. Query
// and Exec both go through Run, which prepares a statement, checks it against its arguments, binds
// them and steps to the end, filling rows for one and counters for the other. Transaction
// statements take the shorter path through Simple. OpenSqlite builds the connection and hands over
// ownership of the handle, which the destructor closes. The utc flag given at open decides how
// time points become text and travels with the row metadata.
ErrorKind KindOf(int code) {
  // An extended SQLite code keeps its primary code in the low byte: 2067
  // (SQLITE_CONSTRAINT_UNIQUE) & 0xff is 19 (SQLITE_CONSTRAINT).
  int primary = code & 0xff;
  // Compared on the full code, because the primary code is shared with NOT NULL, CHECK and foreign
  // key failures, which stay kStatement.
  if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) return ErrorKind::kDuplicate;
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_NOTADB) return ErrorKind::kConnect;
  return ErrorKind::kStatement;
}

class SqliteConn final : public Conn {
 public:
  SqliteConn(sqlite3* db, bool utc) : db_(db), utc_(utc) {}
  // The v2 close also accepts a handle that still has unfinalized statements and defers the
  // release until they are gone.
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  Result<Rows> Query(std::string_view sql, const Args& args) override {
    Rows rows;
    Status s = Run(sql, args, &rows, nullptr);
    if (!s.ok()) return s.error();
    return rows;
  }
  Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    ExecResult r;
    Status s = Run(sql, args, nullptr, &r);
    if (!s.ok()) return s.error();
    return r;
  }
  // IMMEDIATE takes the write lock at once, so two transactions never
  // deadlock on upgrading a read lock.
  Status Begin() override { return Simple("BEGIN IMMEDIATE"); }
  Status Commit() override { return Simple("COMMIT"); }
  Status Rollback() override {
    if (sqlite3_get_autocommit(db_)) return Status();  // already rolled back by the engine
    return Simple("ROLLBACK");
  }
  bool Alive() override { return true; }

  // Runs fixed SQL without arguments or results. A failure is reported as kTransaction whatever
  // the code, unlike Run, which sorts errors through KindOf.
  Status Simple(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      // The text is copied before sqlite3_free releases the buffer it came from.
      std::string m = msg ? msg : sqlite3_errstr(rc);
      sqlite3_free(msg);
      return MakeError(ErrorKind::kTransaction, rc, m);
    }
    return Status();
  }

 private:
  // Reads the error state kept in the handle, so it has to run before another call on db_ replaces
  // it. The extended code wins over rc when it is not zero.
  Error Err(int rc) {
    int ext = sqlite3_extended_errcode(db_);
    return MakeError(KindOf(ext), ext ? ext : rc, sqlite3_errmsg(db_));
  }

  // Shared body of Query and Exec: the caller passes either rows or res and null for the other. On
  // failure neither output is written.
  Status Run(std::string_view sql, const Args& args, Rows* rows, ExecResult* res) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
    if (rc != SQLITE_OK) return Err(rc);
    if (!st) return Status();  // empty statement
    // Finalizes the statement on every return below. The destructor runs after the return value is
    // built, so Err still sees the original error.
    struct Fin {
      sqlite3_stmt* st;
      ~Fin() { sqlite3_finalize(st); }
    } fin{st};
    // Prepare compiles just the first statement and points tail at the rest. "SELECT 1; " passes,
    // while "SELECT 1; SELECT 2" is refused before anything runs.
    if (tail && std::string_view(tail, sql.data() + sql.size() - tail).find_first_not_of(" \t\r\n;") !=
                    std::string_view::npos) {
      return MakeError(ErrorKind::kInvalidArgument, 0, "one statement at a time");
    }
    int nparams = sqlite3_bind_parameter_count(st);
    // SQLite treats unbound parameters as NULL, so a missing argument would otherwise go
    // unnoticed.
    if (nparams != static_cast<int>(args.size())) {
      return MakeError(ErrorKind::kInvalidArgument, 0,
                       "statement has " + std::to_string(nparams) + " placeholders but " +
                           std::to_string(args.size()) + " arguments were given");
    }
    for (int i = 0; i < nparams; ++i) {
      const Value& v = args[static_cast<size_t>(i)];
      int brc = SQLITE_OK;
      switch (v.type()) {
        case Value::Type::kNull:
          // Parameter indexes start at 1, argument indexes at 0.
          brc = sqlite3_bind_null(st, i + 1);
          break;
        case Value::Type::kInt:
          brc = sqlite3_bind_int64(st, i + 1, v.int_value());
          break;
        case Value::Type::kUInt:
          // SQLite integers are signed: 9223372036854775807 is bound, 9223372036854775808 is
          // refused rather than wrapped to a negative number.
          if (v.uint_value() > static_cast<uint64_t>(INT64_MAX)) {
            return MakeError(ErrorKind::kInvalidArgument, 0, "unsigned value beyond the 64-bit signed range");
          }
          brc = sqlite3_bind_int64(st, i + 1, static_cast<int64_t>(v.uint_value()));
          break;
        case Value::Type::kDouble:
          brc = sqlite3_bind_double(st, i + 1, v.double_value());
          break;
        case Value::Type::kText:
          // SQLITE_STATIC makes no copy. The text belongs to args, which outlives the statement.
          brc = sqlite3_bind_text64(st, i + 1, v.text().data(), v.text().size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Value::Type::kTime: {
          std::string t = FormatCivil(ToCivil(TimePoint(std::chrono::seconds(v.int_value())), utc_));
          // SQLITE_TRANSIENT makes SQLite copy the text, because t is gone before the first step.
          brc = sqlite3_bind_text64(st, i + 1, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        case Value::Type::kCivil: {
          std::string t = FormatCivil(v.civil());
          brc = sqlite3_bind_text64(st, i + 1, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (brc != SQLITE_OK) return Err(brc);
    }
    int nf = sqlite3_column_count(st);
    std::shared_ptr<RowMeta> rm;
    Rows local;
    if (rows && nf > 0) {
      // One metadata object is shared by all rows of the result.
      rm = std::make_shared<RowMeta>();
      rm->utc = utc_;
      for (int i = 0; i < nf; ++i) {
        const char* n = sqlite3_column_name(st, i);
        rm->columns.emplace_back(n ? n : "");
      }
    }
    for (;;) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Err(rc);
      // Exec still steps through any rows, so that the statement runs to completion.
      if (!rows) continue;
      std::vector<Value> cells;
      cells.reserve(static_cast<size_t>(nf));
      for (int i = 0; i < nf; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL:
            cells.emplace_back();
            break;
          case SQLITE_INTEGER:
            cells.emplace_back(static_cast<long long>(sqlite3_column_int64(st, i)));
            break;
          case SQLITE_FLOAT:
            cells.emplace_back(sqlite3_column_double(st, i));
            break;
          default: {
            // Text and blobs both become strings. The byte count keeps embedded zero bytes, and a
            // zero-length blob, for which SQLite returns null, becomes an empty string.
            const void* p = sqlite3_column_blob(st, i);
            int n = sqlite3_column_bytes(st, i);
            cells.emplace_back(std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(n)));
          }
        }
      }
      local.emplace_back(rm, std::move(cells));
    }
    // Handed over only after SQLITE_DONE, so an error midway never leaves a partial list with the
    // caller.
    if (rows) *rows = std::move(local);
    if (res) {
      res->affected_rows = static_cast<uint64_t>(sqlite3_changes64(db_));
      res->last_insert_id = sqlite3_last_insert_rowid(db_);
    }
    return Status();
  }

  sqlite3* db_;
  bool utc_;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenSqlite(const std::string& path, bool utc, bool wal, bool create) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the handle, so one connection must not be used by
  // two threads at once. With the URI flag a path starting with "file:" is read as a URI.
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Without create, a missing file is the caller's "not found".
    ErrorKind kind = !create && (rc & 0xff) == SQLITE_CANTOPEN && ::access(path.c_str(), F_OK) != 0
                         ? ErrorKind::kNotFound
                         : ErrorKind::kConnect;
    Error e = MakeError(kind, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A failed open can still leave a handle to release, and its message has to be read first.
    // Closing null does nothing.
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  // A locked database is retried for up to 10 seconds before the call fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  // From here conn owns db, so the error return below closes it too.
  auto conn = std::make_unique<SqliteConn>(db, utc);
  // WAL lets readers run while one writer writes; in-memory databases keep
  // their own journal mode.
  if (wal && path != ":memory:") {
    char* msg = nullptr;
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string m = msg ? msg : "journal mode";
      sqlite3_free(msg);
      return MakeError(ErrorKind::kConnect, sqlite3_extended_errcode(db), m);
    }
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace tarni::utils::db::detail
