#pragma once
// Shared steps of the list queries: count the matching rows, then order and
// page them. Filters are bound parameters; ordering comes from the one
// order-key rule.
#include <string>

#include "admin_common/domain/repos/order.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "utils/utils/db/db.h"

namespace tarni::admin {

// "%text%" for a substring filter (its own % and _ stay LIKE wildcards).
inline std::string LikePattern(const std::string& text) { return "%" + text + "%"; }

// Total of `from_where` (a " FROM ... WHERE ..." text) and the page of rows of
// "SELECT <select> <from_where> ORDER BY ... LIMIT ...".
struct ListResult {
  int64_t total = 0;
  db::Rows rows;
};
utils::Result<ListResult> RunList(db::Executor& ex, const std::string& select, const std::string& from_where,
                                  const db::Args& args, const BaseQuery* base, const OrderRule& rule,
                                  const std::string& count_expr = "COUNT(*)");

// The same with the ORDER BY text already built (" ORDER BY ..." or "").
utils::Result<ListResult> RunOrderedList(db::Executor& ex, const std::string& select, const std::string& from_where,
                                         const db::Args& args, const BaseQuery* base, const std::string& order_by,
                                         const std::string& count_expr = "COUNT(*)");
// A page read in two steps, for lists whose matching rows are many: the keys
// of the page first ("SELECT <table>.id <key_from_where> <order_by> LIMIT"),
// so that any sort carries only the key and the order key, then the page's
// rows by key ("SELECT <select> FROM <table> WHERE <table>.id IN (...)"),
// returned in the order of the keys. The total is "SELECT COUNT(*)
// <count_from_where>". Without paging (Limit 0 or less) it is RunOrderedList
// over count_from_where. Both texts take `args`.
utils::Result<ListResult> RunKeyPagedList(db::Executor& ex, const std::string& table, const std::string& select,
                                          const std::string& count_from_where, const std::string& key_from_where,
                                          const db::Args& args, const BaseQuery* base, const std::string& order_by);
// Appends " LIMIT ? OFFSET ?" and its values when the query pages (Limit above 0).
void AppendPage(std::string& sql, db::Args& args, const BaseQuery* base);

// A statement takes at most 65,535 placeholders, so a list of keys is read
// in chunks of at most this many keys, one statement each.
inline constexpr size_t kKeysPerStatement = 10000;

// The rows of "<head> IN (?,...)<tail>" for every key of `keys`: one
// statement per chunk of at most `per_statement` keys, the chunks' rows one
// after the other in the order of the keys' chunks (an ORDER BY in `tail`
// orders the rows of each chunk). A key given more than once is read once,
// at its first place. No keys: no statement, no rows.
utils::Result<db::Rows> QueryByKeys(db::Executor& ex, const std::string& head, const std::vector<std::string>& keys,
                                    const std::string& tail = "", size_t per_statement = kKeysPerStatement);

// "<column> IN (...)" for a list of keys given by a caller, its values
// appended to `args`. Up to kKeysPerStatement keys go as placeholders; a
// longer list goes as one JSON array that JSON_TABLE reads, so that one
// statement (a filtered page, an UPDATE of every listed user) takes any
// number of keys. Both forms compare the keys as the column does. No keys:
// a condition that matches nothing.
std::string InKeys(const std::string& column, const std::vector<std::string>& keys, db::Args& args);

// " ORDER BY <terms>" or "" for no terms.
inline std::string OrderBy(const std::string& terms) { return terms.empty() ? "" : " ORDER BY " + terms; }

// The first row of R's table matching `where` (code-side SQL with "?"), or
// ErrNotFound.
template <class R>
utils::Result<R> FirstRow(db::Executor& ex, const db::Fields<R>& f, const std::string& where, const db::Args& args) {
  auto row = ex.QueryRow(f.table().SelectSql() + " WHERE " + where + " LIMIT 1", args);
  if (!row.ok()) return row.error();
  if (!*row) return ErrNotFound();
  return f.FromRow(**row);
}

template <class R>
utils::Result<Page<R>> ToPage(utils::Result<ListResult> lr) {
  if (!lr.ok()) return lr.error();
  auto items = R::Schema().FromRows(lr->rows);
  if (!items.ok()) return items.error();
  return Page<R>{lr->total, std::move(*items)};
}

}  // namespace tarni::admin
