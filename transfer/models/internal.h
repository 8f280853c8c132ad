#pragma once
// Helpers shared by the model's operations (not part of the interface).
#include <string>
#include <string_view>
#include <vector>

#include "transfer/models/store.h"
#include "transfer/models/tables.h"

namespace tarni::transfer::models::internal {

// Runs a statement and turns the database error into the model's.
Result<db::ExecResult> Exec(db::Executor& ex, std::string_view sql, const db::Args& args = {});
Result<db::Rows> Query(db::Executor& ex, std::string_view sql, const db::Args& args = {});
Result<int64_t> QueryInt(db::Executor& ex, std::string_view sql, const db::Args& args = {});

// The row of `table` with that primary key: from the row cache when the
// store has one (and `cached`), else from the database (then cached).
Result<db::Row> ReadById(Store& s, const db::Table& table, std::string_view id, bool cached = true);

// Inserts `values` (every column in table order).
Status InsertRow(db::Executor& ex, const db::Table& table, const db::Args& values);

// UPDATE of every column but id and create_at by id, from the full values.
Status UpdateAllById(Store& s, db::Executor& ex, const db::Table& table, const db::Args& values,
                     std::string_view id);

// The ids of the rows matching `where_sql` (" WHERE ...") of a cached
// table, for dropping them from the row cache around a bulk change. Empty
// without a cache.
std::vector<std::string> IdsForInvalidation(Store& s, db::Executor& ex, const db::Table& table,
                                            std::string_view where_sql, const db::Args& args);
void InvalidateAll(Store& s, const db::Table& table, const std::vector<std::string>& ids);

// Rows into records.
template <class R>
std::vector<R> Map(const db::Rows& rows) {
  std::vector<R> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(R::FromRow(r));
  return out;
}

// The rows of `table` matching `where`; with a page, also counts them into
// page->total_num and reads that page in id order, so that consecutive pages
// neither repeat nor skip rows.
Result<db::Rows> SelectCountedPage(Store& s, const db::Table& table, const db::Where& where, Pagination* page);

// " WHERE ..." plus the keyset condition and " ORDER BY `id` LIMIT ?".
std::string KeysetSql(const db::Where& where, const IdPage* page, db::Args& args, std::string_view id_col = "id");

}  // namespace tarni::transfer::models::internal
