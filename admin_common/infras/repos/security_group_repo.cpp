// Security groups, their allowed devices (details) and their members
// (user.sg_id). Multi-row changes run in one transaction.
#include <algorithm>

#include "admin_common/infras/repos/list_query.h"
#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/db_repos.h"

namespace tarni::admin {

// Single groups are read through the Redis cache under their own key; the other reads and all
// writes go to the database. The cached record is the group row without its details, which are
// read from their own table whenever a caller asks for them. Create, Save and Delete each open a
// transaction and leave through Fail when a step before the commit goes wrong; Save and Delete
// drop the cached group once the commit has succeeded. Membership is one column of the user row,
// so a user is in at most one group and a membership change leaves the group's cache entry alone.
const OrderRule& SecurityGroupOrderRule() {
  static const OrderRule r{{"id", "sg_id", "name", "description", "company_id", "create_at", "update_at"}, "name", "", "name", "id"};
  return r;
}

const OrderRule& SecurityGroupMembersOrderRule() {
  // password is never an order column.
  static const OrderRule r{{"user_id", "user_name", "email", "account", "role", "company_role", "company_id",
                            "create_at", "update_at"},
                           "user_name",
                           "",
                           "name",
                           "user_id"};
  return r;
}

namespace {

// Takes an executor, so Save can read inside its open transaction while Find and GetByID use the
// plain database handle. Ordering by id keeps the list stable from one read to the next.
Result<std::vector<SecurityGroupDetail>> ReadDetails(db::Executor& ex, const std::string& sg_id) {
  const auto& f = SecurityGroupDetail::Schema();
  auto rows = ex.Query(f.table().SelectSql() + " WHERE sg_id=? ORDER BY id", {sg_id});
  if (!rows.ok()) return rows.error();
  return f.FromRows(*rows);
}

// Ends the transaction after a failed step and hands back that step's error, so callers can return
// the result directly. If the rollback fails too, that is only logged and the first error still
// wins.
Status Fail(db::Tx& tx, const char* step, const Error& e) {
  TLOG_ERROR << "security group: " << step << ": " << e.message;
  if (auto rb = tx.Rollback(); !rb.ok()) TLOG_ERROR << "security group: roll back: " << rb.error().message;
  return e;
}

}  // namespace

Status SecurityGroupRepo::Create(SecurityGroup& g) {
  auto tx = db_->Begin();
  if (!tx.ok()) return tx.error();
  auto ins = SecurityGroup::Schema().Insert(*tx, g, {"sg_id", "name", "description", "company_id"});
  if (!ins.ok()) return Fail(*tx, "insert group", ins.error());
  // The new ids are written into the caller's objects before the commit, so they name stored rows
  // only when the returned status is ok.
  g.id = ins->last_insert_id;
  for (auto& d : g.details) {
    // The group's sg_id replaces whatever the caller put here, since ReadDetails finds the details
    // by this column.
    d.sg_id = g.sg_id;
    auto r = SecurityGroupDetail::Schema().Insert(*tx, d, {"sg_id", "sg_detail", "type", "description"});
    if (!r.ok()) return Fail(*tx, "insert detail", r.error());
    d.id = r->last_insert_id;
  }
  return tx->Commit();
}

// With with_details, g.details is the full wanted list, matched to the stored rows by id. Given
// stored ids 1, 2, 3 and wanted ids 2 (changed), 3 (unchanged) and 0, row 1 is deleted, row 2
// updated, row 3 left alone and one row inserted. Without the flag the stored details stay as they
// are, so a caller that did not load them loses nothing.
Status SecurityGroupRepo::Save(SecurityGroup& g, bool with_details) {
  auto tx = db_->Begin();
  if (!tx.ok()) return tx.error();
  auto up = tx->Exec("UPDATE security_group SET name=?, update_at=?, description=?, company_id=? WHERE sg_id=?",
                     {g.name, g.update_at, g.description, g.company_id, g.sg_id});
  if (!up.ok()) return Fail(*tx, "update group", up.error());
  if (with_details) {
    auto stored = ReadDetails(*tx, g.sg_id);
    if (!stored.ok()) return Fail(*tx, "read details", stored.error());
    for (const auto& s : *stored) {
      auto it = std::find_if(g.details.begin(), g.details.end(), [&](const auto& d) { return d.id == s.id; });
      // Starts as a success, so a detail that has not changed passes the check after the branches
      // without any statement being run.
      utils::Result<db::ExecResult> r = db::ExecResult{};
      if (it == g.details.end()) {
        r = tx->Exec("DELETE FROM security_group_detail WHERE id=?", {s.id});
      } else if (it->description != s.description || it->sg_detail != s.sg_detail) {
        // The stored type is kept.
        r = tx->Exec("UPDATE security_group_detail SET sg_detail=?, description=?, update_at=? WHERE id=?",
                     {it->sg_detail, it->description, db::Now(), s.id});
      }
      if (!r.ok()) return Fail(*tx, "change detail", r.error());
      if (after_detail_step) {
        if (auto h = after_detail_step(); !h.ok()) return Fail(*tx, "detail step", h.error());
      }
    }
    for (auto& d : g.details) {
      // Id 0 marks a detail to be added. The real id is filled in after the insert, so saving the
      // same object again compares this detail instead of adding it twice.
      if (d.id != 0) continue;
      d.sg_id = g.sg_id;
      auto r = SecurityGroupDetail::Schema().Insert(*tx, d, {"sg_id", "sg_detail", "type", "description"});
      if (!r.ok()) return Fail(*tx, "insert detail", r.error());
      d.id = r->last_insert_id;
      if (after_detail_step) {
        if (auto h = after_detail_step(); !h.ok()) return Fail(*tx, "detail step", h.error());
      }
    }
  }
  if (auto c = tx->Commit(); !c.ok()) return c;
  // Must follow the commit: if the key were dropped earlier, a concurrent GetByID could cache the
  // old row again before the new one is visible.
  CacheDrop(SecurityGroupKey(g.sg_id));
  return {};
}

// The three statements share one transaction, so no user is left pointing at a deleted group. The
// users stay, with an empty sg_id. Row counts are not checked, so an unknown sg_id also returns
// ok.
Status SecurityGroupRepo::Delete(const std::string& sg_id) {
  auto tx = db_->Begin();
  if (!tx.ok()) return tx.error();
  for (const char* sql : {"DELETE FROM security_group WHERE sg_id=?", "DELETE FROM security_group_detail WHERE sg_id=?",
                          "UPDATE user SET sg_id='' WHERE sg_id=?"}) {
    auto r = tx->Exec(sql, {sg_id});
    if (!r.ok()) return Fail(*tx, "delete", r.error());
  }
  if (auto c = tx->Commit(); !c.ok()) return c;
  CacheDrop(SecurityGroupKey(sg_id));
  return {};
}

Result<Page<SecurityGroup>> SecurityGroupRepo::Find(const SecurityGroupQuery* q) {
  const std::string cols = SecurityGroup::Schema().table().ColumnList();
  if (q == nullptr)
    return ToPage<SecurityGroup>(RunList(*db_, cols, " FROM security_group", {}, nullptr, SecurityGroupOrderRule()));
  db::Where w;
  if (!q->company_id.empty()) w.And("company_id=?", q->company_id);
  if (!q->filter.empty()) w.And("name LIKE ?", LikePattern(q->filter));
  auto page = ToPage<SecurityGroup>(
      RunList(*db_, cols, " FROM security_group" + w.Sql(), w.args(), &q->base, SecurityGroupOrderRule()));
  if (!page.ok() || !q->with_detail) return page;
  // Costs one more query for each group on the page, and the first failure fails the whole call.
  for (auto& g : page->items) {
    auto d = ReadDetails(*db_, g.sg_id);
    if (!d.ok()) return d.error();
    g.details = std::move(*d);
  }
  return page;
}

Result<SecurityGroup> SecurityGroupRepo::GetByID(const std::string& sg_id, bool with_details) {
  auto g = ReadThrough<SecurityGroup>(SecurityGroupKey(sg_id), [&]() -> Result<SecurityGroup> {
    const auto& f = SecurityGroup::Schema();
    auto row = db_->QueryRow(f.table().SelectSql() + " WHERE sg_id=? LIMIT 1", {sg_id});
    if (!row.ok()) {
      TLOG_ERROR << "security group " << sg_id << ": read: " << row.error().message;
      return row.error();
    }
    // The result wraps an optional: an error is a failed query, an empty optional means no such
    // group. ReadThrough caches neither, so a group created later is found at once.
    if (!*row) return ErrNotFound();
    return f.FromRow(**row);
  });
  if (!g.ok() || !with_details) return g;
  auto d = ReadDetails(*db_, sg_id);  // details are never cached
  if (!d.ok()) return d.error();
  g->details = std::move(*d);
  return g;
}

Result<Page<User>> SecurityGroupRepo::GetMembers(const std::string& sg_id, const BaseQuery* q) {
  auto page = ToPage<User>(RunList(*db_, User::Schema().table().ColumnList(), " FROM user WHERE sg_id=?", {sg_id}, q,
                                   SecurityGroupMembersOrderRule()));
  if (page.ok()) {
    // A total of 0 is replaced by the number of rows returned: three members with no total give 3,
    // and an empty list stays at 0.
    if (page->total == 0) page->total = static_cast<int64_t>(page->items.size());
    for (auto& u : page->items) u.password.clear();  // never leaves the repository
  }
  return page;
}

Status SecurityGroupRepo::SetMembership(const std::string& value, const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) return {};
  // The new value goes in first because its placeholder stands before the key list: for group g1
  // and users u1 and u2 the arguments are g1, u1, u2.
  db::Args args{value};
  const std::string in = InKeys("user_id", user_ids, args);
  auto r = db_->Exec("UPDATE user SET sg_id=? WHERE " + in, args);
  if (!r.ok()) {
    TLOG_ERROR << "security group membership: " << r.error().message;
    return r.error();
  }
  return {};
}

// Overwrites the user's sg_id, so adding someone who is in another group moves him out of it.
Status SecurityGroupRepo::AddMembers(const std::string& sg_id, const std::vector<std::string>& user_ids) {
  return SetMembership(sg_id, user_ids);
}

Status SecurityGroupRepo::DeleteMembers(const std::string& sg_id, const std::vector<std::string>& user_ids) {
  // Only the listed users of this group leave it: a user who is in another
  // group (or none) keeps his membership as it is.
  if (user_ids.empty()) return {};
  db::Args args{sg_id};
  const std::string in = InKeys("user_id", user_ids, args);
  auto r = db_->Exec("UPDATE user SET sg_id='' WHERE sg_id=? AND " + in, args);
  if (!r.ok()) {
    TLOG_ERROR << "security group " << sg_id << ": remove members: " << r.error().message;
    return r.error();
  }
  return {};
}

}  // namespace tarni::admin
