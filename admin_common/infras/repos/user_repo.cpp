// Read access to the platform's user accounts (owned by the manager; the
// consoles change them through its private API), and the blacklist.
#include "admin_common/infras/repos/list_query.h"
#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/db_repos.h"
#include "manager/login/login.h"

namespace tarni::admin {

namespace {

// Looks up user accounts singly, by lists of ids or as filtered pages, and keeps the blacklist as
// rows that name a user. The user list leaves out blacklisted users with an outer join, while the
// blacklist query joins the two tables to return each entry with its user. Only FindByIDs uses
// Redis, with one entry for a whole list of ids; the other lookups read the database. The column
// list here is shared by the order rules of both lists, so a column added to it becomes an order
// key in both.
const std::vector<std::string>& UserColumns() {
  // password is never an order column.
  static const std::vector<std::string> c{"user_id",  "user_name",    "email",     "mobile_phone", "account",
                                          "role",     "company_role", "company_id", "company",     "language",
                                          "time_zone", "create_at",   "update_at"};
  return c;
}

// When no row matches, the result is an error that IsNotFound recognises; GetByEmail depends on
// this to tell a missing user from a failed query.
Result<User> FirstUser(db::Executor& ex, const std::string& where, const db::Args& args) {
  return FirstRow(ex, User::Schema(), where, args);
}

// The users found for a FindByIDs key, in their complete cache form.
struct CachedUsers {
  std::vector<CacheForm<User>> items;
  TARNI_JSON(s, f) { f("Items", s.items); }
};

}  // namespace

// Every id gets a leading comma, so a and b give ",a,b". The ids are neither sorted nor
// deduplicated: the same users in another order use a separate cache entry.
std::string UserIdsKey(const std::vector<std::string>& ids) {
  std::string key;
  for (const auto& id : ids) key += "," + id;
  return key;
}

const OrderRule& UserOrderRule() {
  static const OrderRule r{UserColumns(), "user_name", "user.", "name", "user.user_id"};
  return r;
}

// Columns of yw_black_list, or of the user table written "user.<column>".
const OrderRule& BlacklistOrderRule() {
  static const OrderRule r{{"id", "user_id", "operate_at", "operate_id"}, "user.user_name", "yw_black_list.", "name", "yw_black_list.id"};
  return r;
}

namespace {
// Pairs each accepted spelling of a user column with its ORDER BY text, four per column:
// "user.email" and "user.email asc" sort ascending, "-user.email" and "user.email desc"
// descending. The list is built once, on the first call.
const std::vector<SpecialKey>& BlacklistUserKeys() {
  static const std::vector<SpecialKey> keys = [] {
    std::vector<SpecialKey> out;
    for (const auto& c : UserColumns()) {
      out.push_back({"user." + c, "user." + c + " ASC"});
      out.push_back({"-user." + c, "user." + c + " DESC"});
      out.push_back({"user." + c + " asc", "user." + c + " ASC"});
      out.push_back({"user." + c + " desc", "user." + c + " DESC"});
    }
    return out;
  }();
  return keys;
}
}  // namespace

Result<Page<User>> UserRepo::Find(const UserQuery* q) {
  const auto& f = User::Schema();
  std::string from = " FROM user LEFT JOIN yw_black_list ON user.user_id = yw_black_list.user_id";
  db::Where w;
  // After the LEFT JOIN a user without a blacklist row has NULL in this column, so the condition
  // keeps exactly the users who are not blacklisted.
  w.And("yw_black_list.user_id is NULL");
  if (q == nullptr)
    return ToPage<User>(RunOrderedList(*db_, f.table().ColumnList("user"), from + w.Sql(), w.args(), nullptr, ""));
  if (!q->filter.empty()) {
    std::string p = LikePattern(q->filter);
    w.And("user.user_name LIKE ? OR user.user_id LIKE ? OR user.account LIKE ? OR user.company LIKE ?", p, p, p, p);
  }
  if (!q->company_id.empty()) w.And("user.company_id=?", q->company_id);
  if (!q->workspace_id.empty()) {
    // Added to the FROM part, before the WHERE text is appended, so the join stands where SQL
    // requires it. Being an inner join, it drops users with no row for the workspace.
    from += " JOIN project_user ON project_user.user_id=user.user_id";
    w.And("project_user.project_id=?", q->workspace_id);
  }
  if (q->with_create_workspace) w.And("user.company_role>0");
  return ToPage<User>(RunOrderedList(*db_, f.table().ColumnList("user"), from + w.Sql(), w.args(), &q->base,
                                     OrderBy(WithTie(UserOrderRule(), OrderTermsSkipping(UserOrderRule(), q->base.orders)))));
}

Result<User> UserRepo::GetByID(const std::string& id) {
  auto u = FirstUser(*db_, "user_id=?", {id});
  if (!u.ok()) return u;
  auto n = db_->QueryInt64("SELECT COUNT(*) FROM yw_black_list WHERE user_id=?", {id});
  if (!n.ok()) return n.error();
  // Blacklisted while at least one row names the user (sign-in refuses
  // him on any row), also when a row was added twice.
  u->in_blacklist = *n >= 1;
  return u;
}

Result<User> UserRepo::GetByAccount(const std::string& account) { return FirstUser(*db_, "account=?", {account}); }

Result<User> UserRepo::GetByEmail(const std::string& email) {
  auto u = FirstUser(*db_, "email=?", {email});
  // With directory sign-in the text may be an account name.
  if (!u.ok() && IsNotFound(u.error()) && manager::login::IsUsingLdap()) return FirstUser(*db_, "account=?", {email});
  return u;
}

Result<int64_t> UserRepo::GetOnline(const std::string& user_id) {
  auto n = db_->QueryInt64("SELECT COUNT(*) FROM user_login WHERE user_id=? and state=1", {user_id});
  if (!n.ok()) return n.error();
  return int64_t{*n == 1 ? 1 : 0};
}

rpc::Outcome<rpc::Nothing> UserRepo::EditPassword(const std::string& user_id, const std::string& password) {
  // Without a manager client the call reports a failure in the outcome instead of using a null
  // pointer.
  if (!manager_) {
    rpc::Outcome<rpc::Nothing> o;
    o.failure = Error::Internal("user repository without a manager client");
    return o;
  }
  return manager_->EditPassword(user_id, password);
}

// Returns the users found, keyed by id; an id without a row is simply missing from the map. A
// cache entry that cannot be read or decoded falls through to the database, and the fresh result
// then overwrites it.
Result<std::map<std::string, User>> UserRepo::FindByIDs(const std::vector<std::string>& ids) {
  std::map<std::string, User> out;
  if (ids.empty()) return out;
  const std::string key = UserIdsKey(ids);
  auto cached = appkit::cache::DoGetJson(key);
  if (cached.ok()) {
    CachedUsers hit;
    if (json::FromValue(*cached, hit).ok()) {
      if (auto e = appkit::cache::DoExpire(key, kCacheSeconds); !e.ok())
        TLOG_ERROR << "cache " << key << ": renew expiry: " << e.error().message;
      // The map entry copies the id before it takes over the user, since a pair builds its first
      // member first. If an id occurs twice, the first user is kept.
      for (auto& u : hit.items) out.emplace(u.value.id, std::move(u.value));
      return out;
    }
  }
  const auto& f = User::Schema();
  auto rows = QueryByKeys(*db_, f.table().SelectSql() + " WHERE user_id", ids);
  if (!rows.ok()) return rows.error();
  auto users = f.FromRows(*rows);
  if (!users.ok()) return users.error();
  CachedUsers put;
  // Copies the users for the cache; this has to come before the loop that moves them into the
  // returned map.
  for (const auto& u : *users) put.items.push_back(CacheForm<User>{u});
  if (auto st = appkit::cache::DoSetJson(key, json::ToValue(put), kCacheSeconds); !st.ok())
    TLOG_ERROR << "cache " << key << ": write: " << st.error().message;
  for (auto& u : *users) out.emplace(u.id, std::move(u));
  return out;
}

// The same lookup as FindByIDs without the cache, for callers that need the rows as they are now.
// It neither reads nor refreshes the cached entry.
Result<std::map<std::string, User>> UserRepo::ReadByIDs(const std::vector<std::string>& ids) {
  std::map<std::string, User> out;
  const auto& f = User::Schema();
  auto rows = QueryByKeys(*db_, f.table().SelectSql() + " WHERE user_id", ids);
  if (!rows.ok()) return rows.error();
  auto users = f.FromRows(*rows);
  if (!users.ok()) return users.error();
  for (auto& u : *users) out.emplace(u.id, std::move(u));
  return out;
}

// ------------------------------------------------------------------ blacklist

Status BlacklistRepo::BulkAdd(const Blacklist& b) {
  auto r = Blacklist::Schema().Insert(*db_, b);
  if (!r.ok()) return r.error();
  return {};
}

Status BlacklistRepo::BulkAdds(const std::vector<Blacklist>& rows) {
  // One by one: the rows before a failure stay.
  for (const auto& b : rows) {
    // Stops at the first failure and returns its error, so the later rows are not tried.
    if (auto st = BulkAdd(b); !st.ok()) return st;
  }
  return {};
}

// Removes every row of the listed users, including repeated ones, so none of them stays
// blacklisted through a duplicate. An empty list returns ok without running a statement.
Status BlacklistRepo::BulkDelete(const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) return {};
  db::Args args;
  const std::string in = InKeys("user_id", user_ids, args);
  auto r = db_->Exec("DELETE FROM yw_black_list WHERE " + in, args);
  if (!r.ok()) return r.error();
  return {};
}

// Answers in two forms. A null query returns all blacklist rows without user data, including those
// whose user is gone; a query joins the user table, which makes filtering and ordering by user
// columns possible.
Result<Page<BlacklistEntry>> BlacklistRepo::Find(const BlacklistQuery* q) {
  const auto& f = Blacklist::Schema();
  if (q == nullptr) {
    auto all = ToPage<Blacklist>(RunOrderedList(*db_, f.table().ColumnList(), " FROM yw_black_list", {}, nullptr, ""));
    if (!all.ok()) return all.error();
    Page<BlacklistEntry> out{all->total, {}};
    for (auto& b : all->items) {
      // Read before b is moved into the entry. A row without a time gives 0.
      int64_t at = b.operate_at ? b.operate_at->time_since_epoch().count() : 0;
      out.items.push_back(BlacklistEntry{std::move(b), std::nullopt, at, std::nullopt});
    }
    return out;
  }
  db::Where w;
  if (!q->company_id.empty()) w.And("user.company_id=?", q->company_id);
  if (!q->filter.empty()) {
    std::string p = LikePattern(q->filter);
    w.And("user.user_name LIKE ? OR user.user_id LIKE ? OR user.account LIKE ? OR user.company LIKE ?", p, p, p, p);
  }
  // Only blacklisted users that still exist; each entry carries its user,
  // read in the same statement.
  const auto& uf = User::Schema();
  auto lr = RunOrderedList(*db_, f.table().ColumnList("yw_black_list") + "," + uf.table().ColumnList("user"),
                           " FROM yw_black_list JOIN user ON user.user_id = yw_black_list.user_id" + w.Sql(), w.args(),
                           &q->base, OrderBy(WithTie(BlacklistOrderRule(), OrderTermsSkipping(BlacklistOrderRule(), q->base.orders, BlacklistUserKeys()))));
  if (!lr.ok()) return lr.error();
  Page<BlacklistEntry> out{lr->total, {}};
  for (const auto& row : lr->rows) {
    auto b = f.FromCells(row, 0);
    if (!b.ok()) return b.error();
    // Each row holds the blacklist columns first and the user columns after them, in the order of
    // the SELECT list, so the user starts at cell f.size(). Changing the order of the two column
    // lists means changing both offsets.
    auto u = uf.FromCells(row, f.size());
    if (!u.ok()) return u.error();
    int64_t at = b->operate_at ? b->operate_at->time_since_epoch().count() : 0;
    out.items.push_back(BlacklistEntry{std::move(*b), UserInfo(std::move(*u)), at, std::nullopt});
  }
  return out;
}

}  // namespace tarni::admin
