// Add-only schema synchronisation from a table description.
#include <algorithm>
#include <cctype>
#include <set>

#include "utils/utils/db/internal.h"
#include "utils/utils/log/log.h"

namespace tarni::utils::db {
namespace {

// Brings live tables up to their descriptions by creating what is absent; columns and indexes the
// description lacks are left alone. SyncTables takes one connection and passes each table to
// SyncOne, which reads the catalog, compares names and issues CREATE or ALTER statements built by
// the SQL helpers. Only names are compared, so a changed type, default or index definition is not
// noticed. Columns go before indexes, since a new index may cover a new column. Each change made
// is appended to a shared report.
std::string Q(const std::string& ident) { return "`" + ident + "`"; }

std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Matches by substring and ignores case, so "bigint unsigned" counts as numeric through "INT".
// ColumnSql uses it to choose between 0 and '' as a filler default.
bool IsNumericType(const std::string& type) {
  std::string u = Upper(type);
  return u.find("INT") != std::string::npos || u.find("DOUBLE") != std::string::npos ||
         u.find("FLOAT") != std::string::npos || u.find("DECIMAL") != std::string::npos ||
         u.find("NUMERIC") != std::string::npos;
}

// The pointers refer into t.columns() and hold only while the table lives. CreateTableSql relies
// on this when it recognises the key column by address.
std::vector<const Column*> PrimaryKey(const Table& t) {
  std::vector<const Column*> pk;
  for (const Column& c : t.columns()) {
    if (c.flags & kPrimaryKey) pk.push_back(&c);
  }
  return pk;
}

// One column definition. `adding` is set for ALTER TABLE ADD COLUMN, where
// SQLite needs a default for a NOT NULL column (existing rows get it).
std::string ColumnSql(Engine e, const Table& t, const Column& c, bool inline_pk, bool adding) {
  std::string s = Q(c.name) + " ";
  if (e == Engine::kSqlite && inline_pk) {
    // The declared type is dropped: SQLite accepts AUTOINCREMENT only on a column typed exactly
    // INTEGER, so a BIGINT key becomes INTEGER here.
    return s + "INTEGER PRIMARY KEY AUTOINCREMENT";
  }
  s += c.type;
  if (c.flags & kNotNull) s += " NOT NULL";
  if (e == Engine::kMysql && (c.flags & kAutoIncrement)) s += " AUTO_INCREMENT";
  if (c.default_sql) {
    // default_sql is pasted in as SQL, so a text default has to carry its own quotes.
    s += " DEFAULT " + *c.default_sql;
  } else if (adding && e == Engine::kSqlite && (c.flags & kNotNull)) {
    s += IsNumericType(c.type) ? " DEFAULT 0" : " DEFAULT ''";
  }
  return s;
}

std::string CreateTableSql(Engine e, const Table& t) {
  auto pk = PrimaryKey(t);
  // SQLite auto-increment needs the column itself to be the INTEGER key.
  bool sqlite_inline = e == Engine::kSqlite && pk.size() == 1 && (pk[0]->flags & kAutoIncrement);
  std::string s = "CREATE TABLE IF NOT EXISTS " + Q(t.name()) + " (";
  bool first = true;
  for (const Column& c : t.columns()) {
    if (!first) s += ", ";
    first = false;
    s += ColumnSql(e, t, c, sqlite_inline && &c == pk[0], false);
  }
  // Covers composite keys and keys not written inline; columns a and b give PRIMARY KEY (`a`,`b`).
  // An inline key is skipped, as SQLite rejects a second primary key.
  if (!pk.empty() && !sqlite_inline) {
    s += ", PRIMARY KEY (";
    for (size_t i = 0; i < pk.size(); ++i) s += (i ? "," : "") + Q(pk[i]->name);
    s += ")";
  }
  s += ")";
  if (e == Engine::kMysql) s += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return s;
}

std::string CreateIndexSql(const Table& t, const IndexDef& ix) {
  std::string s = std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Q(ix.name) + " ON " +
                  Q(t.name()) + " (";
  for (size_t i = 0; i < ix.columns.size(); ++i) s += (i ? "," : "") + Q(ix.columns[i]);
  return s + ")";
}

// Collects one result column, chosen by position, as a set for lookups by exact name. A failed
// query is passed on, so it is not mistaken for an empty table.
Result<std::set<std::string>> Names(Executor& x, std::string_view sql, const Args& args, size_t col) {
  auto rows = x.Query(sql, args);
  if (!rows.ok()) return rows.error();
  std::set<std::string> out;
  for (const Row& r : *rows) out.insert(r.Str(col));
  return out;
}

// A concurrent synchroniser may have added the same column or index first.
bool AlreadyThere(Engine e, const Error& err) {
  // MySQL is matched by error number. SQLite reports both cases under its generic error code, so
  // there the message text has to decide.
  if (e == Engine::kMysql) return err.code == 1060 /* duplicate column */ || err.code == 1061 /* duplicate key name */;
  return err.message.find("duplicate column name") != std::string::npos ||
         (err.message.find("index") != std::string::npos && err.message.find("already exists") != std::string::npos);
}

// Changes are applied one by one without a transaction here. After an error the earlier ones may
// remain, and a later run picks up from what the catalog then shows.
Status SyncOne(Engine e, Executor& x, const Table& t, SyncReport& report) {
  if (Status s = t.Validate(); !s.ok()) return s;
  const bool mysql = e == Engine::kMysql;
  auto exists = x.QueryInt64(mysql ? "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() "
                                     "AND TABLE_NAME=?"
                                   : "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                             {t.name()});
  if (!exists.ok()) return exists.error();
  // Both sets stay empty for a table created below, so every index of the description is then
  // attempted.
  std::set<std::string> have_cols, have_idx;
  if (*exists == 0) {
    auto r = x.Exec(CreateTableSql(e, t));
    if (!r.ok()) return r.error();
    report.changes.push_back("create table " + t.name());
  } else {
    auto cols = mysql ? Names(x,
                              "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
                              "AND TABLE_NAME=?",
                              {t.name()}, 0)
                      : Names(x, "PRAGMA table_info(" + Q(t.name()) + ")", {}, 1);
    if (!cols.ok()) return cols.error();
    have_cols = std::move(*cols);
    for (const Column& c : t.columns()) {
      if (have_cols.count(c.name)) continue;
      // A key cannot simply be appended to existing rows, so this is an error. Missing columns
      // listed earlier in the description have been added by then.
      if (c.flags & (kPrimaryKey | kAutoIncrement)) {
        return detail::MakeError(ErrorKind::kInvalidArgument, 0,
                                 "cannot add key column " + t.name() + "." + c.name + " to an existing table");
      }
      auto r = x.Exec("ALTER TABLE " + Q(t.name()) + " ADD COLUMN " + ColumnSql(e, t, c, false, true));
      if (!r.ok()) {
        // Skipped without a report entry, since another process made the change.
        if (AlreadyThere(e, r.error())) continue;
        return r.error();
      }
      report.changes.push_back("add column " + t.name() + "." + c.name);
    }
    auto idx = mysql ? Names(x,
                             "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE "
                             "TABLE_SCHEMA=DATABASE() AND TABLE_NAME=?",
                             {t.name()}, 0)
                     : Names(x, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?", {t.name()}, 0);
    if (!idx.ok()) return idx.error();
    have_idx = std::move(*idx);
  }
  for (const IndexDef& ix : t.indexes()) {
    if (have_idx.count(ix.name)) continue;
    auto r = x.Exec(CreateIndexSql(t, ix));
    if (!r.ok()) {
      if (AlreadyThere(e, r.error())) continue;
      return r.error();
    }
    report.changes.push_back("add index " + ix.name);
  }
  return Status();
}

}  // namespace

Result<SyncReport> Database::SyncTable(const Table& table) { return SyncTables(std::vector<const Table*>{&table}); }

Result<SyncReport> Database::SyncTables(std::initializer_list<const Table*> tables) {
  return SyncTables(std::vector<const Table*>(tables));
}

Result<SyncReport> Database::SyncTables(const std::vector<const Table*>& tables) {
  // One lease serves the whole list, so every table is checked and changed over the same
  // connection.
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  SyncReport report;
  for (const Table* t : tables) {
    // Null entries are skipped.
    if (!t) continue;
    // The first failure ends the run: later tables are not touched and the caller gets the error
    // instead of the report.
    if (Status s = SyncOne(engine(), lease->exec(), *t, report); !s.ok()) return s.error();
  }
  if (!options().quiet) {
    for (const std::string& c : report.changes) TLOG_INFO << "[db sync] " << c;
  }
  return report;
}

}  // namespace tarni::utils::db
