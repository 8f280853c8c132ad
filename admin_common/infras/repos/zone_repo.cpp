/*
 * Reads zones from the database: Find builds a filtered list, choosing between a company's bound
 * zones, the zones of type 0 and a plain type filter, and GetById reads a single zone.
 */
#include "admin_common/infras/repos/list_query.h"
#include "admin_common/infras/repos/db_repos.h"

namespace tarni::admin {

const OrderRule& ZoneOrderRule() {
  // secret_key is never an order column.
  static const OrderRule r{{"id", "name", "host", "description", "type", "create_at", "update_at"}, "name", "", "name", "id"};
  return r;
}

Result<Page<Zone>> ZoneRepo::Find(const ZoneQuery* q) {
  const auto& f = Zone::Schema();
  const std::string cols = f.table().ColumnList();
  if (q == nullptr) return ToPage<Zone>(RunList(*db_, cols, " FROM zone", {}, nullptr, ZoneOrderRule()));
  db::Where w;
  // A company id takes precedence: the type in the query is then not looked at.
  if (!q->company_id.empty()) {
    const std::string bound = "id IN (SELECT zone_id FROM company_zone WHERE company_id=?)";
    // Counted before the text filter is added, so a filter that matches none of the company's own
    // zones gives an empty page, not the zones of type 0.
    auto n = db_->QueryInt64("SELECT COUNT(*) FROM zone WHERE " + bound, {q->company_id});
    if (!n.ok()) return n.error();
    // A company without zones of its own is offered the zones of type 0.
    if (*n > 0) {
      w.And(bound, q->company_id);
    } else {
      w.And("type=0");
    }
  } else if (q->type) {
    w.And("type=?", *q->type);
  }
  if (!q->filter.empty()) {
    std::string p = LikePattern(q->filter);
    w.And("id LIKE ? OR name LIKE ? OR description LIKE ?", p, p, p);
  }
  return ToPage<Zone>(RunList(*db_, cols, " FROM zone" + w.Sql(), w.args(), &q->base, ZoneOrderRule()));
}

Result<Zone> ZoneRepo::GetById(const std::string& id) {
  const auto& f = Zone::Schema();
  auto row = db_->QueryRow(f.table().SelectSql() + " WHERE id=? LIMIT 1", {id});
  if (!row.ok()) return row.error();
  if (!*row) return ErrNotFound();
  return f.FromRow(**row);
}

}  // namespace tarni::admin
