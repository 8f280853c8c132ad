// Companies, their zone bindings and the release of their people and
// security groups before a deletion. Delete and ReleaseSource each run in one
// transaction: a failure leaves the database as it was.
#include <algorithm>

#include "admin_common/infras/repos/list_query.h"
#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/db_repos.h"

namespace tarni::admin {

namespace {

// The edition whose company names never change after creation.
constexpr const char* kFixedNameEdition = "Velmor";

// Both order rules below take their columns from this one list, so a column added here can be
// ordered by in Find with and without statistics.
const std::vector<std::string>& CompanyColumns() {
  // token_api is never an order column.
  static const std::vector<std::string> c{"id",          "name",          "short_name",
                                          "pic_url",     "description",   "storage_quota",
                                          "archive_storage_quota",        "account_quota",
                                          "expired_at",  "create_at",     "update_at"};
  return c;
}

}  // namespace

// Differs from CompanyStatOrderRule only in its second field, which is company.name here and empty
// there; both end on company.id.
const OrderRule& CompanyOrderRule() {
  static const OrderRule r{CompanyColumns(), "company.name", "company.", "name", "company.id"};
  return r;
}

// With statistics only the exact keys "name" and "-name" order by the name;
// other keys holding "name" must be columns ("short_name").
const OrderRule& CompanyStatOrderRule() {
  static const OrderRule r{CompanyColumns(), "", "company.", "name", "company.id"};
  return r;
}

// Runs one write of a transaction and logs its failure under the label in what. Delete and
// ReleaseSource return the failed status straight out of their transaction body, which undoes the
// earlier steps as well.
Status CompanyRepo::Step(db::Tx& tx, const char* what, const std::string& sql, const db::Args& args) {
  auto r = tx.Exec(sql, args);
  if (!r.ok()) {
    TLOG_ERROR << "company: " << what << ": " << r.error().message;
    return r.error();
  }
  // The hook, when set, runs after the statement succeeded but still inside the transaction, so an
  // error from it fails the step like a database error.
  if (after_tx_step) {
    if (auto h = after_tx_step(); !h.ok()) return h;
  }
  return {};
}

Result<Page<Company>> CompanyRepo::Find(const CompanyQuery* q) {
  const auto& f = Company::Schema();
  // A null query lists every company with no filter, order or paging, and without statistics.
  if (q == nullptr) return ToPage<Company>(RunOrderedList(*db_, f.table().ColumnList(), " FROM company", {}, nullptr, ""));
  db::Where w;
  if (!q->filter.empty()) {
    std::string p = LikePattern(q->filter);
    // The pattern is passed twice because each placeholder needs its own argument. The two halves
    // of the OR belong to one condition and must stay grouped when the company id is added next.
    w.And("company.id LIKE ? OR company.name LIKE ?", p, p);
  }
  if (!q->company_id.empty()) w.And("company.id=?", q->company_id);
  if (!q->with_stat) {
    return ToPage<Company>(RunOrderedList(*db_, f.table().ColumnList("company"), " FROM company" + w.Sql(), w.args(),
                                          &q->base, OrderBy(WithTie(CompanyOrderRule(), OrderTermsSkipping(CompanyOrderRule(), q->base.orders)))));
  }
  // Member, workspace and package counts of every listed company in one
  // statement over grouped derived tables.
  static const std::string from =
      " FROM company"
      " left JOIN (select company_id,count(*) as members_cnt from user WHERE user.user_id NOT IN (SELECT user_id FROM "
      "yw_black_list) group by user.company_id) as u on u.company_id=company.id"
      " left JOIN (select company_id,count(*) as ws_cnt from project group by project.company_id) as ws on "
      "ws.company_id=company.id"
      " left JOIN (select project.company_id,count(*) as pkg_cnt from package join project on "
      "project.id=package.project_id AND package.is_deleted != 1 group by project.company_id) as pkg on "
      "pkg.company_id=company.id";
  // A company without members, packages or workspaces has no row in that derived table, so its
  // count is NULL. MySQL sorts NULL first in ascending and last in descending order, which is
  // where a zero would stand. Converting the name to gbk makes MySQL compare by the gbk collation,
  // which puts common Chinese characters in pinyin order.
  static const std::vector<SpecialKey> special{
      {"members_num", "u.members_cnt ASC"},     {"-members_num", "u.members_cnt DESC"},
      {"packages_num", "pkg.pkg_cnt ASC"},      {"-packages_num", "pkg.pkg_cnt DESC"},
      {"workspaces_num", "ws.ws_cnt ASC"},      {"-workspaces_num", "ws.ws_cnt DESC"},
      {"name", "CONVERT(company.name using gbk) ASC"}, {"-name", "CONVERT(company.name using gbk) DESC"}};
  // Each derived table is grouped by company_id and so joins at most one row to a company. That
  // keeps the total a count of companies and stops one figure from multiplying another; an
  // ungrouped join here would break both.
  auto lr = RunOrderedList(*db_, f.table().ColumnList("company") + ",u.members_cnt,ws.ws_cnt,pkg.pkg_cnt",
                           from + w.Sql(), w.args(), &q->base,
                           OrderBy(WithTie(CompanyStatOrderRule(), OrderTermsSkipping(CompanyStatOrderRule(), q->base.orders, special))));
  if (!lr.ok()) return lr.error();
  Page<Company> out{lr->total, {}};
  out.items.reserve(lr->rows.size());
  for (const auto& row : lr->rows) {
    // One row that cannot be converted fails the whole page; it is not skipped.
    auto c = f.FromRow(row);
    if (!c.ok()) return c.error();
    c->stat = CompanyStat{row.Int64("members_cnt"), row.Int64("ws_cnt"), row.Int64("pkg_cnt")};
    out.items.push_back(std::move(*c));
  }
  return out;
}

// The lambda is the database read behind the cache entry CompanyKey(id). Update and Delete drop
// that same key, so any new write to the company table has to drop it too, or readers may keep
// getting the old company.
Result<Company> CompanyRepo::GetByID(const std::string& id) {
  return ReadThrough<Company>(CompanyKey(id), [&]() -> Result<Company> {
    return FirstRow(*db_, Company::Schema(), "id=? ORDER BY id", {id});
  });
}

// Goes straight to the database, past the entry that GetByID uses.
Result<Company> CompanyRepo::GetByName(const std::string& name) {
  return FirstRow(*db_, Company::Schema(), "name=?", {name});
}

Status CompanyRepo::Create(const Company& c) {
  auto r = Company::Schema().Insert(*db_, c);
  if (!r.ok()) return r.error();
  return {};
}

// Writes only the columns named in cols, which is taken by value so that the name can be struck
// out. With hold_allocated the quota in c is checked against the workspaces' quotas, so
// c.storage_quota must be filled in even when cols does not name it.
Status CompanyRepo::Update(const Company& c, std::vector<std::string> cols, bool hold_allocated) {
  auto named = std::find(cols.begin(), cols.end(), "name");
  bool rename = named != cols.end();
  if (rename) {
    // The configuration is read only for a rename, so a failure to read it does not stop updates
    // of other columns.
    auto cfg = config_.GetServerConfig();
    if (!cfg.ok()) return cfg.error();
    if (cfg->server_type == kFixedNameEdition) {
      // The name is dropped without an error: {"name", "description"} goes on as {"description"}.
      // Clearing rename as well keeps the users' copy of the name in step with the company row,
      // which keeps its old name.
      cols.erase(named);
      rename = false;
    }
  }
  // Reached with {"name"} alone in the fixed-name edition, for example. It counts as success, and
  // the quota check is not run either.
  if (cols.empty()) return {};
  // One transaction: the company's row is locked by its update until the
  // users' copy of the name is written, so two renames cannot cross.
  Status st = db_->InTransaction([&](db::Tx& tx) -> Status {
    if (hold_allocated) {
      // The lock is the first statement, so the sum read after it sees
      // every workspace quota committed before the lock was had.
      auto locked = tx.QueryRow("SELECT id FROM company WHERE id=? FOR UPDATE", {c.id});
      if (!locked.ok()) return locked.error();
      if (!*locked) return ErrNotFound();
      // SUM over no rows is NULL; IFNULL turns it into 0 for a company without workspaces.
      auto allocated = tx.QueryInt64("SELECT IFNULL(SUM(storage_quota),0) FROM project WHERE company_id=?", {c.id});
      if (!allocated.ok()) return allocated.error();
      // Equality is allowed: with 500 allocated, a quota of 500 passes and 499 is refused, which
      // also undoes nothing because no write has happened yet.
      if (c.storage_quota < *allocated)
        return Error::Make(ErrorKind::kTooLarge, "storage quota below the workspaces' quotas");
    }
    if (auto r = Company::Schema().Update(tx, c, cols); !r.ok()) return r.error();
    if (rename) {
      if (auto r = tx.Exec("UPDATE user SET company=? WHERE company_id=?", {c.name, c.id}); !r.ok()) return r.error();
    }
    return {};
  });
  if (!st.ok()) return st;
  // Dropped only after the transaction has succeeded. Dropped earlier, the entry could be filled
  // again from the old row by a GetByID running before the commit.
  CacheDrop(CompanyKey(c.id));
  return {};
}

// Removes the company row and its zone bindings only; people and security groups are left to
// ReleaseSource, and workspaces are not touched. An unknown id matches no rows and still succeeds,
// since Step does not look at row counts.
Status CompanyRepo::Delete(const std::string& id) {
  return db_->InTransaction([&](db::Tx& tx) -> Status {
    if (auto st = Step(tx, "delete company", "DELETE FROM company WHERE id=?", {id}); !st.ok()) return st;
    if (auto st = Step(tx, "delete zone bindings", "DELETE FROM company_zone WHERE company_id=?", {id}); !st.ok())
      return st;
    CacheDrop(CompanyKey(id));
    return {};
  });
}

Status CompanyRepo::BindZone(const CompanyZone& z) {
  auto r = CompanyZone::Schema().Insert(*db_, z);
  if (!r.ok()) return r.error();
  return {};
}

// Only the two ids of z are used. Removing a binding that does not exist succeeds.
Status CompanyRepo::UnBindZone(const CompanyZone& z) {
  auto r = db_->Exec("DELETE FROM company_zone WHERE company_id=? AND zone_id=?", {z.company_id, z.zone_id});
  if (!r.ok()) return r.error();
  return {};
}

// Returns the binding rows themselves, all of them and in no set order; GetZones is the call that
// returns zones.
Result<Page<CompanyZone>> CompanyRepo::GetBindZones(const std::string& id) {
  db::Where w;
  w.And("company_id=?", id);
  return ToPage<CompanyZone>(RunOrderedList(*db_, CompanyZone::Schema().table().ColumnList(), " FROM company_zone" + w.Sql(),
                                            w.args(), nullptr, ""));
}

Result<Page<Zone>> CompanyRepo::GetZones(const ZoneQuery* q) {
  // The zones a company may use: its bound zones, else those of type 0;
  // the query's type and filter do not apply here.
  ZoneRepo zones(db_);
  if (q == nullptr) return zones.Find(nullptr);
  ZoneQuery bound;
  bound.base = q->base;
  bound.company_id = q->company_id;
  if (!bound.company_id.empty()) return zones.Find(&bound);
  auto all = zones.Find(&bound);
  if (!all.ok() || all->total > 0) return all;
  bound.type = 0;
  return zones.Find(&bound);
}

// Looks for company_role 3. If several users hold it, the order by user_id makes the choice the
// same on each call.
Result<User> CompanyRepo::GetAdmin(const std::string& id) {
  return FirstRow(*db_, User::Schema(), "company_id=? AND company_role=3 ORDER BY user_id", {id});
}

// A package is tied to its company only through its project, hence the join. A package whose
// is_deleted is NULL is not counted, because NULL != 1 is not true in SQL.
Result<bool> CompanyRepo::CheckExistUndeletedPackage(const std::string& id) {
  auto n = db_->QueryInt64(
      "SELECT COUNT(*) FROM package JOIN project ON project.id = package.project_id WHERE (project.company_id = ? AND "
      "package.is_deleted != 1)",
      {id});
  if (!n.ok()) return n.error();
  return *n > 0;
}

Result<std::vector<Workspace>> CompanyRepo::GetWorkspaces(const std::string& id) {
  // Without this check an empty id would match workspaces whose company_id is an empty string.
  if (id.empty()) return Error::Invalid("GetWorkspaces() received empty companyID");
  const auto& f = Workspace::Schema();
  auto rows = db_->Query(f.table().SelectSql() + " WHERE company_id=?", {id});
  if (!rows.ok()) return rows.error();
  return f.FromRows(*rows);
}

// Works from the outside in: the company's security groups, then blacklist rows for its users,
// then the users' role, company name and company id. The company row itself stays; Delete removes
// it.
Status CompanyRepo::ReleaseSource(const std::string& id) {
  return db_->InTransaction([&](db::Tx& tx) -> Status {
    auto groups = tx.Query("SELECT sg_id FROM security_group WHERE company_id=?", {id});
    if (!groups.ok()) return groups.error();
    for (const auto& g : *groups) {
      const std::string sg = g.Str(0);
      if (auto st = Step(tx, "delete security group", "DELETE FROM security_group WHERE sg_id=?", {sg}); !st.ok()) return st;
      if (auto st = Step(tx, "delete security group details", "DELETE FROM security_group_detail WHERE sg_id=?", {sg});
          !st.ok())
        return st;
      // Matches by group alone, so a member who belongs to another company is taken out of the
      // group too.
      if (auto st = Step(tx, "clear members' security group", "UPDATE user SET sg_id='' WHERE sg_id=?", {sg}); !st.ok())
        return st;
    }
    // Users not yet blacklisted get one row each; earlier rows stay as they are.
    auto users = tx.Query(
        "SELECT user_id FROM user WHERE (company_id = ? AND user_id not in (select user_id from yw_black_list))", {id});
    if (!users.ok()) return users.error();
    if (!users->empty()) {
      std::vector<Blacklist> rows;
      rows.reserve(users->size());
      // Taken once, so all users released together carry the same time.
      const auto now = db::Now();
      for (const auto& u : *users) rows.push_back(Blacklist{0, u.Str(0), now, "admin"});
      if (auto st = Blacklist::Schema().InsertMany(tx, rows); !st.ok()) {
        TLOG_ERROR << "company: blacklist users: " << st.error().message;
        return st;
      }
      // InsertMany does not go through Step, so the hook is called here by hand; this keeps one
      // call after each write of the transaction.
      if (after_tx_step) {
        if (auto h = after_tx_step(); !h.ok()) return h;
      }
    }
    if (auto st = Step(tx, "clear company roles", "UPDATE user SET company_role=0 WHERE company_id=?", {id}); !st.ok())
      return st;
    if (auto st = Step(tx, "clear company names", "UPDATE user SET company='' WHERE company_id=?", {id}); !st.ok())
      return st;
    // Must stay last: the blacklist query and the two updates above find the users by company_id
    // and would match nobody once it is cleared.
    return Step(tx, "clear company ids", "UPDATE user SET company_id='' WHERE company_id=?", {id});
  });
}

// Add and Update are the same write, so Add replaces a state already stored under task_id and
// Update stores one that was absent.
Status DeleteCompanyStateRepo::Add(const std::string& task_id, const DeleteCompanyState& s) { return Update(task_id, s); }

Status DeleteCompanyStateRepo::Update(const std::string& task_id, const DeleteCompanyState& s) {
  // The cause goes to the log only; the caller gets a general kUnavailable error. Each write
  // passes the full kCacheSeconds again.
  if (auto st = appkit::cache::DoSetJson(task_id, json::ToValue(s), kCacheSeconds); !st.ok()) {
    TLOG_ERROR << "delete company state " << task_id << ": " << st.error().message;
    return Error::Make(ErrorKind::kUnavailable, "Cache delete company state error!");
  }
  return {};
}

Result<DeleteCompanyState> DeleteCompanyStateRepo::Get(const std::string& task_id) {
  auto j = appkit::cache::DoGetJson(task_id);
  if (!j.ok()) {
    // Absent and undecodable both mean no such task; an unreachable cache stays a failure.
    if (j.error().Is(ErrorKind::kNotFound) || j.error().Is(ErrorKind::kProtocol)) return ErrNotFound();
    return j.error();
  }
  DeleteCompanyState s;
  if (j->is_null() || !j->is_object()) return ErrNotFound();
  // An object whose fields do not fit DeleteCompanyState is logged and then reported as not found,
  // so callers cannot tell it from a task that never existed.
  if (auto st = json::FromValue(*j, s); !st.ok()) {
    TLOG_WARNING << "delete company state " << task_id << ": " << st.error().message;
    return ErrNotFound();
  }
  return s;
}

}  // namespace tarni::admin
