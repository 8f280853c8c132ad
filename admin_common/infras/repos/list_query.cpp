/*
 * Builds the SQL of list reads and runs it through the executor it is given, stopping at the first
 * statement that fails and returning that error. A plain list counts its matches, then reads one
 * ordered page with the same bound values. A key-paged list reads the page's ids first and fetches
 * their rows in a second statement, putting them back in order in memory. For long key lists, one
 * helper splits the read into several statements and the other packs the keys into a single bound
 * value.
 */
#include "admin_common/infras/repos/list_query.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace tarni::admin {

// Call this last, once the text and values of WHERE and ORDER BY are in place, because the two
// values must match the final two placeholders. A limit of 20 with an offset of -5 binds 20 and 0.
void AppendPage(std::string& sql, db::Args& args, const BaseQuery* base) {
  if (base == nullptr || base->limit <= 0) return;
  sql += " LIMIT ? OFFSET ?";
  args.emplace_back(static_cast<long long>(base->limit));
  args.emplace_back(static_cast<long long>(base->offset > 0 ? base->offset : 0));
}

// With the default chunk size, 25,000 distinct keys take three statements of 10,000, 10,000 and
// 5,000 keys. If a later one fails, the rows already read are dropped and only the error is
// returned.
utils::Result<db::Rows> QueryByKeys(db::Executor& ex, const std::string& head, const std::vector<std::string>& keys,
                                    const std::string& tail, size_t per_statement) {
  db::Rows out;
  // A chunk size of zero would never advance the loop below.
  if (per_statement == 0) per_statement = kKeysPerStatement;
  // A key given twice is read once, as one IN list would: repeated in two
  // chunks it would bring its rows twice.
  std::vector<std::string> unique;
  unique.reserve(keys.size());
  // The views point into the strings of `keys`, which outlive this set.
  std::unordered_set<std::string_view> seen;
  for (const std::string& k : keys)
    if (seen.insert(k).second) unique.push_back(k);
  const std::vector<std::string>& keys_once = unique;
  for (size_t at = 0; at < keys_once.size(); at += per_statement) {
    const size_t n = std::min(per_statement, keys_once.size() - at);
    const auto first = keys_once.begin() + static_cast<std::ptrdiff_t>(at);
    db::Args args(first, first + static_cast<std::ptrdiff_t>(n));
    auto rows = ex.Query(head + " IN (" + db::Placeholders(static_cast<int>(n)) + ")" + tail, args);
    if (!rows.ok()) return rows.error();
    if (out.empty()) {
      out = std::move(*rows);
    } else {
      out.insert(out.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    }
  }
  return out;
}

// The values go to the end of `args`, so the returned condition must stand in the statement after
// the placeholders already bound there.
std::string InKeys(const std::string& column, const std::vector<std::string>& keys, db::Args& args) {
  if (keys.empty()) return "1=0";
  if (keys.size() <= kKeysPerStatement) {
    args.insert(args.end(), keys.begin(), keys.end());
    return column + " IN (" + db::Placeholders(static_cast<int>(keys.size())) + ")";
  }
  // A key longer than the list's column matches no id (none is that long)
  // and is left out; one that is not UTF-8 matches none either and must not
  // end the statement.
  constexpr size_t kKeyWidth = 1024;
  nlohmann::json listed = nlohmann::json::array();
  for (const std::string& k : keys)
    if (k.size() <= kKeyWidth) listed.push_back(k);
  // The whole list is one bound value. The replace handler substitutes U+FFFD for invalid bytes,
  // where the default one would throw.
  args.emplace_back(listed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return column + " IN (SELECT k FROM JSON_TABLE(?, '$[*]' COLUMNS(k VARCHAR(1024) PATH '$')) AS listed_keys)";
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
  // The count has no paging placeholders, so the page's values go into a copy.
  db::Args all = args;
  AppendPage(sql, all, base);
  auto rows = ex.Query(sql, all);
  if (!rows.ok()) return rows.error();
  out.rows = std::move(*rows);
  return out;
}

utils::Result<ListResult> RunKeyPagedList(db::Executor& ex, const std::string& table, const std::string& select,
                                          const std::string& count_from_where, const std::string& key_from_where,
                                          const db::Args& args, const BaseQuery* base, const std::string& order_by) {
  if (base == nullptr || base->limit <= 0) return RunOrderedList(ex, select, count_from_where, args, base, order_by);
  ListResult out;
  auto total = ex.QueryInt64("SELECT COUNT(*)" + count_from_where, args);
  if (!total.ok()) return total.error();
  out.total = *total;
  std::string sql = "SELECT " + table + ".id" + key_from_where + order_by;
  db::Args all = args;
  AppendPage(sql, all, base);
  auto keys = ex.Query(sql, all);
  if (!keys.ok()) return keys.error();
  // A page past the end still reports the total, and an IN list with no keys would not be valid
  // SQL.
  if (keys->empty()) return out;
  db::Args ids;
  std::unordered_map<std::string, size_t> place;
  for (const db::Row& k : *keys) {
    std::string id = k.Str(0);
    // The map's size argument is taken before the id is appended, so it is that id's index in the
    // page.
    place.emplace(id, ids.size());
    ids.emplace_back(std::move(id));
  }
  auto rows = ex.Query("SELECT " + select + " FROM " + table + " WHERE " + table + ".id IN (" +
                           db::Placeholders(static_cast<int>(ids.size())) + ")",
                       ids);
  if (!rows.ok()) return rows.error();
  // A row deleted between the two reads is left out of the page.
  std::vector<std::optional<db::Row>> ordered(ids.size());
  // IN promises no row order, so each row goes to its key's slot: for keys c, a, b, a row with id
  // a lands in slot 1. `select` must therefore yield a column named id.
  for (db::Row& r : *rows) {
    auto at = place.find(r.Str("id"));
    if (at != place.end()) ordered[at->second] = std::move(r);
  }
  for (auto& r : ordered) {
    if (r) out.rows.push_back(std::move(*r));
  }
  return out;
}

}  // namespace tarni::admin
