#include "admin_common/infras/repos/list_query.h"

namespace tarni::admin {

void AppendPage(std::string& sql, db::Args& args, const BaseQuery* base) {
  if (base == nullptr || base->limit <= 0) return;
  sql += " LIMIT ? OFFSET ?";
  args.emplace_back(static_cast<long long>(base->limit));
  args.emplace_back(static_cast<long long>(base->offset > 0 ? base->offset : 0));
}

utils::Result<ListResult> RunList(db::Executor& ex, const std::string& select, const std::string& from_where,
                                  const db::Args& args, const BaseQuery* base, const OrderRule& rule,
                                  const std::string& count_expr) {
  std::string order;
  if (base != nullptr) {
    // Keys are checked before any statement runs.
    auto ob = BuildOrderBy(rule, base->orders);
    if (!ob.ok()) return ob.error();
    order = std::move(*ob);
  }
  return RunOrderedList(ex, select, from_where, args, base, order, count_expr);
}

utils::Result<ListResult> RunOrderedList(db::Executor& ex, const std::string& select, const std::string& from_where,
                                         const db::Args& args, const BaseQuery* base, const std::string& order,
                                         const std::string& count_expr) {
  ListResult out;
  auto total = ex.QueryInt64("SELECT " + count_expr + from_where, args);
  if (!total.ok()) return total.error();
  out.total = *total;
  std::string sql = "SELECT " + select + from_where + order;
  db::Args all = args;
  AppendPage(sql, all, base);
  auto rows = ex.Query(sql, all);
  if (!rows.ok()) return rows.error();
  out.rows = std::move(*rows);
  return out;
}

}  // namespace tarni::admin
