#pragma once
// MySQL row helpers: raw SQL over one shared handle, every row as a list of
// column texts. Built on the database layer (utils/utils/db/db.h), so values
// are bound to "?" placeholders and never spliced into the SQL text.
//
//   auto h = tarni::appkit::db::OpenDB(source, 3600, 100, 10);
//   if (!h.ok()) ...;
//   auto rows = DoQuery(*h, "SELECT id, name FROM zone WHERE id IN (" + SqlColon(2) + ")", a, b);
//   DoExecBatch(*h, {"UPDATE a SET x=? WHERE id=?", "DELETE FROM b WHERE id=?"}, {{1, id}, {id}});
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/db/db.h"

namespace tarni::appkit::db {

namespace udb = ::tarni::utils::db;

using Handle = std::shared_ptr<udb::Database>;
using TextRow = std::vector<std::string>;
using TextRows = std::vector<TextRow>;

// Opens the handle for a MySQL data source with the three pool limits
// (lifetime in seconds, most open, most idle; 0 lifetime or open = no
// limit). No connection is made yet. An invalid source is logged at critical
// level (its password masked) and returned as the error.
udb::Result<Handle> OpenDB(std::string_view source, int max_lifetime_seconds, int max_open, int max_idle);

// Closes the handle's idle connections and logs "[db closed] mysql".
void CloseDB(const Handle& h);

// Runs a query; every row as the texts of its columns in select-list order,
// NULL as "". Any failure, also one after some rows were read, is logged
// (critical, with the caller's position) and returned without rows.
udb::Result<TextRows> DoQuery(const Handle& h, std::string_view sql, const udb::Args& args = {});
template <class... A>
udb::Result<TextRows> DoQuery(const Handle& h, std::string_view sql, const A&... args) {
  return DoQuery(h, sql, udb::Args{udb::Value(args)...});
}

// Runs one statement; ok, or the logged error. Affected rows are not reported.
udb::Status DoExec(const Handle& h, std::string_view sql, const udb::Args& args = {});
template <class... A>
udb::Status DoExec(const Handle& h, std::string_view sql, const A&... args) {
  return DoExec(h, sql, udb::Args{udb::Value(args)...});
}

// Runs the statements in order in one transaction, statement i with
// args[i]. The first failure rolls back, is logged with its statement and
// returned; later statements do not run. A failed commit is rolled back and
// returned. An empty batch commits an empty transaction. The two lists
// must have the same length.
udb::Status DoExecBatch(const Handle& h, const std::vector<std::string>& sqls, const std::vector<udb::Args>& args);

// The placeholder list of an IN clause: "?,?,?" for 3, "" for 0 or less.
// Also prints "SqlColon:" and the result as one line on standard output.
std::string SqlColon(int n);

}  // namespace tarni::appkit::db
