// Read access to workspaces and their memberships (owned by the manager;
// changes go through its private API, so the write operations do nothing).
#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "admin_common/infras/repos/list_query.h"
#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/db_repos.h"

namespace tarni::admin {

namespace {

// The columns of project that WorkspaceOrderRule lets a list be ordered by. A function-local
// static is built on the first call, so it is ready even when another static's initializer asks
// for it, and the returned reference stays valid afterwards.
const std::vector<std::string>& ProjectColumns() {
  static const std::vector<std::string> c{
      "id",           "name",         "description",   "creater",          "creater_name",         "zone_id",
      "company_id",   "pkg_expire",   "pkg_expire_after_download", "allow_pkg_level_expiration", "max_seg_num",
      "min_seg_size", "max_seg_size", "max_upload_bandwidth", "max_download_bandwidth", "save_mode", "pic_url",
      "storage_quota", "create_at",   "update_at"};
  return c;
}

const std::vector<std::string>& ProjectUserColumns() {
  static const std::vector<std::string> c{"id", "user_id", "project_id", "role_id", "settings_id", "create_at",
                                          "update_at"};
  return c;
}

// Decimal text as an integer; empty or unreadable text gives 0 (the latter logged).
int64_t Atoi(const std::string& s) {
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // test is what rejects "12a": v is 12 there, p points at the a, and the result is 0. A number
  // beyond int64_t sets ec and gives 0 too.
  if (ec != std::errc() || p != s.data() + s.size()) {
    TLOG_CRITICAL << "not a number: " << s;
    return 0;
  }
  return v;
}

// Names can't be bound as parameters, so col and table go into the statement text and must be
// literals, as in ReadSetting; settings_id is bound. No matching row gives an empty list, and
// without ORDER BY the order is the database's choice.
Result<std::vector<std::string>> Column(db::Executor& ex, const char* col, const char* table, const std::string& settings_id) {
  auto rows = ex.Query(std::string("SELECT ") + col + " FROM " + table + " WHERE settings_id=?", {settings_id});
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.Str(0));
  return out;
}

// The member's three setting lists.
Result<WorkspaceMemberSetting> ReadSetting(db::Executor& ex, const std::string& settings_id) {
  // The first failing read ends this with its error and drops the lists already read, whereas
  // AttachSettings logs a failure and goes on.
  WorkspaceMemberSetting s;
  auto ev = Column(ex, "code", "project_setting_pkg_events", settings_id);
  if (!ev.ok()) return ev.error();
  s.sub_pkg_evts = std::move(*ev);
  auto pm = Column(ex, "code", "project_setting_pub_methods", settings_id);
  if (!pm.ok()) return pm.error();
  s.pub_methods = std::move(*pm);
  auto em = Column(ex, "mail", "project_default_notification", settings_id);
  if (!em.ok()) return em.error();
  s.emails = std::move(*em);
  return s;
}

// The permissions and setting lists of a page of members, four statements
// per page: members sharing nothing read nothing twice. A failing read is
// logged and skipped (the member keeps the role-only permission, or the
// lists read so far).
void AttachSettings(db::Executor& ex, std::vector<UserWorkspace>& members, const std::vector<std::string>& settings_ids) {
  if (members.empty()) return;
  std::vector<std::string> ids;
  // Keeps each settings id once, in order of first use: a, b, a gives ids a, b and two
  // placeholders in the IN list. Since there are members, there is at least one id, so the IN list
  // is not empty, which MySQL would reject.
  for (const auto& s : settings_ids)
    if (std::find(ids.begin(), ids.end(), s) == ids.end()) ids.push_back(s);
  db::Args args(ids.begin(), ids.end());
  const std::string in = " IN (" + db::Placeholders(static_cast<int>(ids.size())) + ")";

  std::unordered_map<std::string, WorkspaceMemberPermission> perms;
  const auto& pf = WorkspaceMemberPermission::Schema();
  if (auto rows = ex.Query(pf.table().SelectSql() + " WHERE id" + in, args); !rows.ok()) {
    TLOG_ERROR << "workspace members: read permissions: " << rows.error().message;
  } else {
    for (const auto& r : *rows) {
      auto p = pf.FromRow(r);
      if (!p.ok()) {
        TLOG_ERROR << "workspace members: permission row: " << p.error().message;
        continue;
      }
      perms.emplace(p->id, std::move(*p));
    }
  }
  // Ties a column and its table to the list of WorkspaceMemberSetting it fills, so one loop does
  // the three reads. A further list needs an entry here and a read in ReadSetting.
  struct List {
    const char* col;
    const char* table;
    std::vector<std::string> WorkspaceMemberSetting::*field;
  };
  static const List lists[] = {{"code", "project_setting_pkg_events", &WorkspaceMemberSetting::sub_pkg_evts},
                               {"code", "project_setting_pub_methods", &WorkspaceMemberSetting::pub_methods},
                               {"mail", "project_default_notification", &WorkspaceMemberSetting::emails}};
  std::unordered_map<std::string, WorkspaceMemberSetting> settings;
  // Gives each id an entry up front, so a member without rows still gets a setting, with empty
  // lists.
  for (const std::string& id : ids) settings[id];
  for (const List& l : lists) {
    auto rows = ex.Query(std::string("SELECT settings_id,") + l.col + " FROM " + l.table + " WHERE settings_id" + in, args);
    if (!rows.ok()) {
      TLOG_ERROR << "workspace members: read " << l.table << ": " << rows.error().message;
      continue;
    }
    for (const auto& r : *rows) (settings[r.Str(0)].*(l.field)).push_back(r.Str(1));
  }
  // The index pairs a member with its settings id, so callers must push to both vectors together
  // and in the same order.
  for (size_t i = 0; i < members.size(); ++i) {
    auto& m = members[i];
    // Taken before the assignment below replaces the whole permission. The role belongs to the
    // membership (project_user.role_id), so a member with role 2 keeps 2 whatever role the
    // permission row carries.
    const int64_t role = m.permission ? m.permission->role : 0;
    if (auto it = perms.find(settings_ids[i]); it != perms.end()) {
      m.permission = it->second;
      m.permission->role = role;
    }
    // Copied, not moved: two members can have the same settings id and then read the same entry.
    m.setting = settings[settings_ids[i]];
  }
}

}  // namespace

const OrderRule& WorkspaceOrderRule() {
  static const OrderRule r{ProjectColumns(), "project.name", "project.", "name", "project.id"};
  return r;
}

const OrderRule& UserWorkspaceOrderRule() {
  static const OrderRule r{ProjectUserColumns(), "project.name", "project_user.", "name", "project_user.id"};
  return r;
}

const OrderRule& WorkspaceMembersOrderRule() {
  static const OrderRule r{ProjectUserColumns(), "user.user_name", "project_user.", "name", "project_user.id"};
  return r;
}

// Counts first, then reads one page. The count uses the filter and the company join; a join for a
// computed order key is added to the row statement afterwards. A null q lists project without
// filter or order.
Result<Page<Workspace>> WorkspaceRepo::Find(const WorkspaceQuery* q) {
  const auto& f = Workspace::Schema();
  const std::string cols = f.table().ColumnList("project");
  if (q == nullptr) return ToPage<Workspace>(RunOrderedList(*db_, cols, " FROM project", {}, nullptr, ""));
  db::Where w;
  if (!q->filter.empty()) {
    std::string p = LikePattern(q->filter);
    w.And("project.id LIKE ? OR project.name LIKE ? OR company.name LIKE ?", p, p, p);
  }
  if (!q->company_id.empty()) w.And("project.company_id=?", q->company_id);
  const std::string base_from = " FROM project LEFT JOIN company ON project.company_id = company.id";
  auto total = db_->QueryInt64("SELECT COUNT(*)" + base_from + w.Sql(), w.args());
  if (!total.ok()) return total.error();
  // Only the first key may bring the join of a computed count; the count
  // then orders like a column of the list.
  std::string from = base_from;
  std::vector<SpecialKey> special;
  const auto& keys = q->base.orders;
  // A substring test, so it catches both members_num and -members_num; special then holds the
  // ORDER BY text for each form, using the alias pu of the join.
  if (!keys.empty() && keys.front().find("members_num") != std::string::npos) {
    // Inner join: a workspace without member rows is left out of the rows
    // (it still counts in the total).
    from += " JOIN (select project_id,count(project_id) as members_num from project_user group by project_id) as pu ON "
            "project.id=pu.project_id";
    special = {{"members_num", "pu.members_num ASC"}, {"-members_num", "pu.members_num DESC"}};
  } else if (!keys.empty() && keys.front().find("packages_num") != std::string::npos) {
    // Unlike the member count, this one starts from project and turns a missing count into 0, so a
    // workspace without packages stays in the rows and sorts as 0.
    from += " JOIN (select project.id as pid,ifnull(pkg.packages_num,0) as packages_num from project LEFT JOIN (select "
            "project_id,count(project_id) as packages_num from package group by project_id) as pkg ON "
            "project.id=pkg.project_id) as a on a.pid=project.id";
    special = {{"packages_num", "a.packages_num ASC"}, {"-packages_num", "a.packages_num DESC"}};
  }
  std::string sql = "SELECT " + cols + from + w.Sql() + OrderBy(WithTie(WorkspaceOrderRule(), OrderTermsSkipping(WorkspaceOrderRule(), keys, special)));
  // A copy of the arguments the count used. Placeholders bind by position: those of WHERE come
  // first, the computed joins add none, and whatever AppendPage adds must come last.
  db::Args args = w.args();
  AppendPage(sql, args, &q->base);
  auto rows = db_->Query(sql, args);
  if (!rows.ok()) return rows.error();
  auto items = f.FromRows(*rows);
  if (!items.ok()) return items.error();
  return Page<Workspace>{*total, std::move(*items)};
}

Result<int64_t> WorkspaceRepo::Total(const WorkspaceQuery* q) {
  db::Where w;
  if (q != nullptr && !q->filter.empty()) {
    std::string p = LikePattern(q->filter);
    w.And("id LIKE ? OR name LIKE ? OR description LIKE ?", p, p, p);
  }
  if (q != nullptr && !q->company_id.empty()) w.And("project.company_id=?", q->company_id);
  return db_->QueryInt64("SELECT COUNT(*) FROM project" + w.Sql(), w.args());
}

// The read is handed over as a callback under WorkspaceKey(ws_id). It captures ws_id by reference,
// so it has to run before this call returns.
Result<Workspace> WorkspaceRepo::GetByID(const std::string& ws_id) {
  return ReadThrough<Workspace>(WorkspaceKey(ws_id), [&]() -> Result<Workspace> {
    return FirstRow(*db_, Workspace::Schema(), "id=?", {ws_id});
  });
}

// Reads the database directly, without the ReadThrough of GetByID. An id without a row is absent
// from the map and raises no error, so callers must look ids up with find, as FindByUser does.
Result<std::map<std::string, Workspace>> WorkspaceRepo::GetByIDs(const std::vector<std::string>& ids) {
  std::map<std::string, Workspace> out;
  const auto& f = Workspace::Schema();
  auto rows = QueryByKeys(*db_, f.table().SelectSql() + " WHERE id", ids);
  if (!rows.ok()) return rows.error();
  auto items = f.FromRows(*rows);
  if (!items.ok()) return items.error();
  for (auto& w : *items) out.emplace(w.id, std::move(w));
  return out;
}

// Runs one statement for each field and returns success even when some fail: a failing one is
// logged and its field keeps its initial value. No transaction is opened here, so a write between
// two statements can show in one number and not in another.
Result<WorkspaceStat> WorkspaceRepo::GetStat(const std::string& ws_id) {
  WorkspaceStat s;
  struct Read {
    int64_t WorkspaceStat::*field;
    const char* sql;
  };
  // Each statement takes ws_id as its single parameter. SUM over no rows is NULL, hence IFNULL to
  // give 0 for an empty workspace. members_num counts every role, admins_num roles 0 and 1,
  // users_num role 2; the package and file numbers leave out deleted packages.
  static const Read reads[] = {
      {&WorkspaceStat::members_num, "SELECT COUNT(*) FROM project_user WHERE project_id=?"},
      {&WorkspaceStat::admins_num, "SELECT COUNT(*) FROM project_user WHERE project_id=? AND (role_id=0 OR role_id=1)"},
      {&WorkspaceStat::users_num, "SELECT COUNT(*) FROM project_user WHERE project_id=? AND role_id=2"},
      {&WorkspaceStat::packages_num, "SELECT COUNT(*) FROM package WHERE project_id=? AND is_deleted=0"},
      {&WorkspaceStat::total_size, "SELECT IFNULL(SUM(size),0) FROM package WHERE project_id=? AND is_deleted=0"},
      {&WorkspaceStat::files_num_file, "SELECT IFNULL(SUM(num_files_file),0) FROM package WHERE project_id=? AND is_deleted=0"},
      {&WorkspaceStat::files_num,
       "SELECT COUNT(*) FROM file JOIN package ON package.id=file.package_id WHERE file.project_id=? AND package.is_deleted=0"},
  };
  for (const Read& r : reads) {
    auto v = db_->QueryInt64(r.sql, {ws_id});
    if (!v.ok()) {
      TLOG_ERROR << "workspace " << ws_id << " statistics: " << v.error().message;
      continue;
    }
    s.*(r.field) = *v;
  }
  return s;
}

// True when the user has at least one package_job row with state 1 that is not deleted. An empty
// ws_id looks across all workspaces; otherwise package must be joined, as its project_id ties the
// job to the workspace.
Result<bool> WorkspaceRepo::CheckUserExistTransferTask(const std::string& user_id, const std::string& ws_id) {
  Result<int64_t> n = int64_t{0};
  if (!ws_id.empty()) {
    n = db_->QueryInt64(
        "SELECT COUNT(*) FROM package_job JOIN package ON package.id = package_job.package_id WHERE package_job.user_id = ? "
        "and package.project_id = ? and package_job.is_deleted = 0 and package_job.state = 1",
        {user_id, ws_id});
  } else {
    n = db_->QueryInt64("SELECT COUNT(*) FROM package_job WHERE user_id = ? and is_deleted = 0 and state = 1", {user_id});
  }
  if (!n.ok()) return n.error();
  return *n > 0;
}

// Reads in order of dependence: the membership row gives role and settings_id, and settings_id
// then selects the permission row and the setting lists. A failing step ends the call, so no
// partly read member is returned.
Result<UserWorkspace> WorkspaceRepo::GetMember(const std::string& ws_id, const std::string& user_id) {
  auto pu = db_->QueryRow("SELECT create_at, role_id, settings_id FROM project_user WHERE project_id=? and user_id=? LIMIT 1",
                          {ws_id, user_id});
  if (!pu.ok()) return pu.error();
  if (!*pu) return ErrNotFound();
  UserWorkspace m;
  m.join_at = (*pu)->Time(0);
  const int64_t role = (*pu)->Int64(1);
  const std::string settings_id = (*pu)->Str(2);
  auto u = FirstRow(*db_, User::Schema(), "user_id=?", {user_id});
  if (!u.ok()) return u.error();
  m.user = std::move(*u);
  auto p = FirstRow(*db_, WorkspaceMemberPermission::Schema(), "id=?", {settings_id});
  if (!p.ok()) return p.error();
  p->role = role;
  m.permission = std::move(*p);
  auto s = ReadSetting(*db_, settings_id);
  if (!s.ok()) return s.error();
  m.setting = std::move(*s);
  return m;
}

// Reads members and their user records in one join, then lets AttachSettings fill permissions and
// settings. A membership without a user row drops out of both rows and count. A null q lists all
// members by role, without a count or paging.
Result<Page<UserWorkspace>> WorkspaceRepo::FindMembers(const std::string& ws_id, const WorkspaceMembersQuery* q) {
  // The blacklist mark is an EXISTS test, so a user with two blacklist rows
  // is still listed once.
  const std::string select =
      "SELECT project_user.id,project_user.user_id,project_user.project_id,project_user.role_id,project_user.settings_id,"
      "project_user.create_at,user.user_id,user.user_name,user.language,user.time_zone,user.email,user.mobile_phone,"
      "user.pic_url,user.account,user.company_role,user.sg_id,user.company_id,user.company,user.create_at,user.update_at,"
      "EXISTS(SELECT 1 FROM yw_black_list WHERE yw_black_list.user_id = user.user_id)";
  const std::string from = " FROM project_user JOIN user ON user.user_id = project_user.user_id";
  db::Where w;
  w.And("project_user.project_id=?", ws_id);
  int64_t counted = 0;
  std::string order;
  if (q != nullptr) {
    if (!q->filter.empty()) {
      std::string p = LikePattern(q->filter);
      w.And("user.user_id LIKE ? OR user.user_name LIKE ?", p, p);
    }
    auto n = db_->QueryInt64("SELECT COUNT(*)" + from + w.Sql(), w.args());
    if (!n.ok()) return n.error();
    counted = *n;
    // Every used key orders within the role: creator, administrators, members.
    for (const std::string& k : q->base.orders) {
      const bool desc = !k.empty() && k.front() == '-';
      std::string term;
      if (k.find("name") != std::string::npos) {
        term = OrderTermsSkipping(WorkspaceMembersOrderRule(), {k});
      } else if (k.find("create_at") != std::string::npos) {
        // Only the direction comes from the key; the column text is fixed here, so no key text
        // enters the statement.
        term = std::string("CONVERT(project_user.create_at using gbk)") + (desc ? " DESC" : "");
      } else {
        term = OrderTermsSkipping(WorkspaceMembersOrderRule(), {k});
        // Not a membership column: a column of the user table.
        if (term.empty()) term = OrderTermsSkipping(UserOrderRule(), {k});
      }
      if (term.empty()) continue;
      // Role leads each term, though only its first mention has an effect. The keys -create_at and
      // name sort by role, then by join time descending, then by the name term.
      order += (order.empty() ? "" : ",") + std::string("role_id asc,") + term;
    }
  }
  if (order.empty()) order = "role_id asc";
  order = WithTie(WorkspaceMembersOrderRule(), std::move(order));
  std::string sql = select + from + w.Sql() + " ORDER BY " + order;
  db::Args args = w.args();
  if (q != nullptr) AppendPage(sql, args, &q->base);
  auto rows = db_->Query(sql, args);
  if (!rows.ok()) return rows.error();
  Page<UserWorkspace> out;
  std::vector<std::string> settings_ids;
  // The numbers below are positions in the select list: 0 to 5 from project_user, 6 to 19 from
  // user, 20 the blacklist test. A column inserted there shifts all that follow, so both places
  // must change together.
  for (const auto& r : *rows) {
    auto join = r.Time(5), created = r.Time(18), updated = r.Time(19);
    // One row lacking any of the three times fails the whole page. The check must come before
    // created and updated are dereferenced.
    if (!join || !created || !updated) return Error::Invalid("membership row without its times: " + r.Str(0));
    UserWorkspace m;
    m.user_id = r.Str(1);
    m.workspace_id = r.Str(2);
    m.join_at = join;
    User u;
    u.id = r.Str(6);
    u.user_name = r.Str(7);
    u.language = r.Str(8);
    u.time_zone = Atoi(r.Str(9));
    u.email = r.Str(10);
    u.phone_number = r.Str(11);
    u.pic_url = r.Str(12);
    u.account = r.Str(13);
    u.company_role = Atoi(r.Str(14));
    u.sg_id = r.Str(15);
    u.company_id = r.Str(16);
    u.company = r.Str(17);
    u.create_at = *created;
    u.update_at = *updated;
    u.in_blacklist = r.Int64(20) != 0;
    m.user = std::move(u);
    // A permission holding only the role, set before AttachSettings runs, because that function
    // takes the role from here and would use 0 if there were no permission.
    m.permission = WorkspaceMemberPermission{};
    m.permission->role = Atoi(r.Str(3));
    settings_ids.push_back(r.Str(4));
    out.items.push_back(std::move(m));
  }
  AttachSettings(*db_, out.items, settings_ids);
  // counted stays 0 without a query, so the number of rows read is the total. With a query that
  // counts 45 and a page of 20 rows, the total is 45.
  out.total = counted > 0 ? counted : static_cast<int64_t>(out.items.size());
  return out;
}

// Reads one user's memberships, then their workspaces in a second read, and fills permissions and
// settings only for with_extra. A null q takes all memberships in no set order.
Result<Page<UserWorkspace>> WorkspaceRepo::FindByUser(const std::string& user_id, const UserWorkspaceQuery* q) {
  std::string from = " FROM project_user";
  db::Where w;
  w.And("project_user.user_id=?", user_id);
  int64_t counted = 0;
  std::string order;
  if (q != nullptr) {
    // Needed for the filter and for ordering by project.name. LEFT JOIN keeps memberships whose
    // project row is missing, until a filter is set: LIKE on NULL is not true.
    from += " LEFT JOIN project ON project.id=project_user.project_id";
    if (q->type) w.And(*q->type == 0 ? "project_user.role_id=0" : "project_user.role_id!=0");
    if (!q->filter.empty()) {
      std::string p = LikePattern(q->filter);
      w.And("project.id LIKE ? OR project.name LIKE ?", p, p);
    }
    auto n = db_->QueryInt64("SELECT COUNT(*)" + from + w.Sql(), w.args());
    if (!n.ok()) return n.error();
    counted = *n;
    order = OrderBy(WithTie(UserWorkspaceOrderRule(), OrderTermsSkipping(UserWorkspaceOrderRule(), q->base.orders)));
  }
  std::string sql =
      "SELECT project_user.user_id,project_user.project_id,project_user.role_id,project_user.settings_id,project_user.create_at" +
      from + w.Sql() + order;
  db::Args args = w.args();
  if (q != nullptr) AppendPage(sql, args, &q->base);
  auto rows = db_->Query(sql, args);
  if (!rows.ok()) return rows.error();
  const int64_t read = static_cast<int64_t>(rows->size());
  // The page's workspaces in one read; a membership whose workspace is
  // missing is left out (and logged), the total still counts it.
  std::vector<std::string> ws_ids;
  for (const auto& r : *rows) ws_ids.push_back(r.Str(1));
  auto workspaces = GetByIDs(ws_ids);
  if (!workspaces.ok()) TLOG_ERROR << "memberships of " << user_id << ": read workspaces: " << workspaces.error().message;
  Page<UserWorkspace> out;
  std::vector<std::string> settings_ids;
  for (const auto& r : *rows) {
    const std::string ws = r.Str(1);
    // After a failed read this is an iterator of no map, so the test below must check
    // workspaces.ok() before comparing it. In that case each row is skipped: the page is empty and
    // only the total remains.
    auto it = workspaces.ok() ? workspaces->find(ws) : std::map<std::string, Workspace>::iterator{};
    if (!workspaces.ok() || it == workspaces->end()) {
      if (workspaces.ok()) TLOG_ERROR << "membership of " << user_id << ": workspace " << ws << " not found";
      continue;
    }
    UserWorkspace m;
    m.user_id = r.Str(0);
    m.workspace_id = ws;
    m.join_at = r.Time(4);
    m.workspace = it->second;
    if (q != nullptr && q->with_extra) {
      m.permission = WorkspaceMemberPermission{};
      m.permission->role = r.Int64(2);
      settings_ids.push_back(r.Str(3));
    }
    out.items.push_back(std::move(m));
  }
  if (q != nullptr && q->with_extra) AttachSettings(*db_, out.items, settings_ids);
  out.total = counted > 0 ? counted : read;
  return out;
}

}  // namespace tarni::admin
