/*
 * Reads rows by primary key through an optional row cache and builds the paging and cache-drop
 * steps that the job queries share. A bulk change wraps its statement in two calls: the matching
 * ids are collected before it runs and their cached rows are dropped after. Paging takes two
 * forms: one counts the matches and adds a page clause, the other continues after the last id
 * seen.
 */
#include "transfer/models/internal.h"

#include "utils/utils/log/log.h"

namespace tarni::transfer::models::internal {

Result<db::Rows> SelectCountedPage(Store& s, const db::Table& table, const db::Where& where, Pagination* page) {
  std::string sql = table.SelectSql() + where.Sql();
  db::Args args = where.args();
  if (page) {
    // The count takes only the where arguments; the page's own arguments belong to the second
    // query.
    auto n = s.db().QueryInt64("SELECT COUNT(*) FROM `" + table.name() + "`" + where.Sql(), where.args());
    if (!n.ok()) return n.error();
    page->total_num = *n;
    sql += " ORDER BY `id`" + page->page().Sql();
    args = where.ArgsWith(page->page());
  }
  return s.db().Query(sql, args);
}

namespace {
// Whether a cached row holds every column of the table, one cell each.
bool HasEveryColumn(const db::Row& row, const db::Table& table) {
  const db::RowMeta* meta = row.meta();
  if (!meta || meta->columns.size() != row.size()) return false;
  // Extra columns in the cached row are accepted; only a missing one makes it unusable.
  for (const auto& c : table.columns())
    if (meta->Find(c.name) < 0) return false;
  return true;
}
}  // namespace

Result<db::Row> ReadById(Store& s, const db::Table& table, std::string_view id, bool cached) {
  // With `cached` false the cache is neither read nor filled.
  RowCache* cache = cached ? s.cache() : nullptr;
  if (cache) {
    if (auto row = cache->Get(table.name(), id)) {
      if (HasEveryColumn(*row, table)) return std::move(*row);
      TLOG_WARNING << "row cache: " << table.name() << " row " << id << " lacks columns; read again";
      cache->Del(table.name(), id);
    }
  }
  auto r = s.db().QueryRow(table.SelectSql() + " WHERE `id`=?", {db::Value(id)});
  if (!r.ok()) return r.error();
  if (!r->has_value()) return NotExistError();
  if (cache) cache->Put(table.name(), id, **r);
  return std::move(**r);
}

std::vector<std::string> IdsForInvalidation(Store& s, db::Executor& ex, const db::Table& table,
                                            std::string_view where_sql, const db::Args& args) {
  std::vector<std::string> ids;
  if (!s.cache()) return ids;
  auto r = ex.Query("SELECT `id` FROM `" + table.name() + "`" + std::string(where_sql), args);
  if (!r.ok()) {
    // The bulk change goes ahead; its rows stay cached until they lapse.
    TLOG_ERROR << "row cache: ids of " << table.name() << " to drop not read: " << r.error().ToString();
    return ids;
  }
  for (const auto& row : *r) ids.push_back(row.Str(size_t{0}));
  return ids;
}

void InvalidateAll(Store& s, const db::Table& table, const std::vector<std::string>& ids) {
  for (const auto& id : ids) s.Invalidate(table.name(), id);
}

std::string KeysetSql(const db::Where& where, const IdPage* page, db::Args& args, std::string_view id_col) {
  args = where.args();
  std::string sql = where.Sql();
  // With an empty where, after_id "b" and limit 20, the result is " WHERE (id>?) ORDER BY id LIMIT
  // ?" with arguments "b" and 20. Arguments are appended in the order of their placeholders.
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
