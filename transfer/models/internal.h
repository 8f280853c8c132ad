#pragma once
// Helpers shared by the model's operations (not part of the interface).
#include <string>
#include <string_view>
#include <vector>

#include "transfer/models/store.h"
#include "transfer/models/tables.h"

namespace tarni::transfer::models::internal {

// The row of `table` with that primary key: from the row cache when the
// store has one (and `cached`), else from the database (then cached). A
// cached row that lacks a column of the table (cached before the column was
// added) is dropped and read again.
Result<db::Row> ReadById(Store& s, const db::Table& table, std::string_view id, bool cached = true);

// The record of that primary key, through its descriptor.
template <class R>
Result<R> ReadRecordById(Store& s, std::string_view id, bool cached = true) {
  const db::Fields<R>& f = R::Schema();
  auto row = ReadById(s, f.table(), id, cached);
  if (!row.ok()) return row.error();
  return f.FromRow(*row);
}

// The first row of `where_sql` (" WHERE ..."), as a record; not exist without one.
template <class R>
Result<R> ReadOne(db::Executor& ex, const std::string& where_sql, const db::Args& args) {
  const db::Fields<R>& f = R::Schema();
  auto r = ex.QueryRow(f.table().SelectSql() + where_sql + " LIMIT 1", args);
  if (!r.ok()) return r.error();
  if (!r->has_value()) return NotExistError();
  return f.FromRow(**r);
}

// The rows of a query, as records.
template <class R>
Result<std::vector<R>> QueryRecords(db::Executor& ex, std::string_view sql, const db::Args& args = {}) {
  auto rows = ex.Query(sql, args);
  if (!rows.ok()) return rows.error();
  return R::Schema().FromRows(*rows);
}

// Writes every column of the record but its key and insert-only columns by
// its id, and drops the cached row.
template <class R>
Status UpdateAll(Store& s, db::Executor& ex, const R& r) {
  auto e = R::Schema().UpdateAll(ex, r);
  s.Invalidate(R::Schema().table().name(), r.id);
  return e.status();
}

// Writes the named columns of the record by its id, and drops the cached row.
template <class R>
Status UpdateColumns(Store& s, db::Executor& ex, const R& r, const std::vector<std::string>& columns) {
  auto e = R::Schema().Update(ex, r, columns);
  s.Invalidate(R::Schema().table().name(), r.id);
  return e.status();
}

// The ids of the rows matching `where_sql` (" WHERE ...") of a cached
// table, for dropping them from the row cache around a bulk change. Empty
// without a cache.
std::vector<std::string> IdsForInvalidation(Store& s, db::Executor& ex, const db::Table& table,
                                            std::string_view where_sql, const db::Args& args);
void InvalidateAll(Store& s, const db::Table& table, const std::vector<std::string>& ids);

// The rows of `table` matching `where`; with a page, also counts them into
// page->total_num and reads that page in id order, so that consecutive pages
// neither repeat nor skip rows.
Result<db::Rows> SelectCountedPage(Store& s, const db::Table& table, const db::Where& where, Pagination* page);

// " WHERE ..." plus the keyset condition and " ORDER BY `id` LIMIT ?".
std::string KeysetSql(const db::Where& where, const IdPage* page, db::Args& args, std::string_view id_col = "id");

}  // namespace tarni::transfer::models::internal
