#include "transfer/models/internal.h"

namespace tarni::transfer::models::internal {

Result<db::ExecResult> Exec(db::Executor& ex, std::string_view sql, const db::Args& args) {
  auto r = ex.Exec(sql, args);
  if (!r.ok()) return Error::FromDb(r.error());
  return *r;
}

Result<db::Rows> Query(db::Executor& ex, std::string_view sql, const db::Args& args) {
  auto r = ex.Query(sql, args);
  if (!r.ok()) return Error::FromDb(r.error());
  return std::move(*r);
}

Result<db::Rows> SelectCountedPage(Store& s, const db::Table& table, const db::Where& where, Pagination* page) {
  std::string sql = table.SelectSql() + where.Sql();
  db::Args args = where.args();
  if (page) {
    auto n = QueryInt(s.db(), "SELECT COUNT(*) FROM `" + table.name() + "`" + where.Sql(), where.args());
    if (!n.ok()) return n.error();
    page->total_num = *n;
    sql += " ORDER BY `id`" + page->page().Sql();
    args = where.ArgsWith(page->page());
  }
  return Query(s.db(), sql, args);
}

Result<int64_t> QueryInt(db::Executor& ex, std::string_view sql, const db::Args& args) {
  auto r = ex.QueryInt64(sql, args);
  if (!r.ok()) return Error::FromDb(r.error());
  return *r;
}

Result<db::Row> ReadById(Store& s, const db::Table& table, std::string_view id, bool cached) {
  RowCache* cache = cached ? s.cache() : nullptr;
  if (cache) {
    if (auto row = cache->Get(table.name(), id)) return std::move(*row);
  }
  auto r = s.db().QueryRow(table.SelectSql() + " WHERE `id`=?", {db::Value(id)});
  if (!r.ok()) return Error::FromDb(r.error());
  if (!r->has_value()) return Error::NotExist();
  if (cache) cache->Put(table.name(), id, **r);
  return std::move(**r);
}

Status InsertRow(db::Executor& ex, const db::Table& table, const db::Args& values) {
  auto r = ex.Exec(table.InsertSql(), values);
  if (!r.ok()) return Error::FromDb(r.error());
  return {};
}

Status UpdateAllById(Store& s, db::Executor& ex, const db::Table& table, const db::Args& values,
                     std::string_view id) {
  std::vector<std::string> cols;
  db::Args args;
  const auto& columns = table.columns();
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    if (columns[i].name == "id" || columns[i].name == "create_at") continue;
    cols.push_back(columns[i].name);
    args.push_back(values[i]);
  }
  args.emplace_back(id);
  auto r = ex.Exec(UpdateByIdSql(table, cols), args);
  s.Invalidate(table.name(), id);
  if (!r.ok()) return Error::FromDb(r.error());
  return {};
}

std::vector<std::string> IdsForInvalidation(Store& s, db::Executor& ex, const db::Table& table,
                                            std::string_view where_sql, const db::Args& args) {
  std::vector<std::string> ids;
  if (!s.cache()) return ids;
  auto r = ex.Query("SELECT `id` FROM `" + table.name() + "`" + std::string(where_sql), args);
  if (!r.ok()) return ids;
  for (const auto& row : *r) ids.push_back(row.Str(size_t{0}));
  return ids;
}

void InvalidateAll(Store& s, const db::Table& table, const std::vector<std::string>& ids) {
  for (const auto& id : ids) s.Invalidate(table.name(), id);
}

std::string KeysetSql(const db::Where& where, const IdPage* page, db::Args& args, std::string_view id_col) {
  args = where.args();
  std::string sql = where.Sql();
  if (page && !page->after_id.empty()) {
    sql += where.empty() ? " WHERE " : " AND ";
    sql += "(" + std::string(id_col) + ">?)";
    args.emplace_back(page->after_id);
  }
  sql += " ORDER BY " + std::string(id_col);
  if (page && page->limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(static_cast<long long>(page->limit));
  }
  return sql;
}

}  // namespace tarni::transfer::models::internal
