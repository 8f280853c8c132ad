// Workspace members: the cached member list, member changes, joins and
// removals (each one transaction), member lists, roles and permission codes.
#include <algorithm>
#include <map>
#include <set>

#include "manager/models/internal.h"
#include "manager/models/store_members.h"
#include "manager/models/store_sessions.h"

namespace tarni::manager {

using namespace internal;

namespace {

// Manages who belongs to a workspace and what each member may do. A membership is a project_user
// row that points through settings_id to a settings row with its event and method rows; JoinMember
// and RemoveMember handle these together inside the caller's transaction. The Chk methods run
// before the updates and hand back codes and the rows the updates rely on. Single members are
// looked up in a cached list of the whole workspace, with the database as fallback, while member
// pages are queried afresh. Role permissions and per-user overrides are read separately and merged
// in GetAllPermissions.
constexpr const char* kMemberColumns =
    "select a.user_id,a.role_id,a.settings_id,b.user_name, c.operation,c.upload_max_bps,c.download_max_bps,c.is_hide "
    "from project_user a left join user b on a.user_id = b.user_id left join project_setting c on a.settings_id = "
    "c.id where a.project_id = ? ";

// Positions follow kMemberColumns; from column 4 on they come from project_setting and are null
// for a member without settings. The role is stored both in the user and in its permission.
UserInfo2 MemberFromRow(const adb::TextRow& r) {
  UserInfo2 u;
  u.id = r[0];
  u.role_id = appkit::Atoi64(r[1]);
  u.permission.role = u.role_id;
  u.settings_id = r[2];
  u.name = r[3];
  u.permission.operation = appkit::Atoi64(r[4]);
  u.permission.upload_max_bps = appkit::Atoi64(r[5]);
  u.permission.download_max_bps = appkit::Atoi64(r[6]);
  u.permission.is_hide = appkit::Atoi64(r[7]);
  return u;
}

// Counts the allowed rows whose code is asked for. Two codes of which one has is_allowed 0 give 1
// against 2, so false; an empty list gives true. The comparison relies on a code appearing once in
// either list.
bool AllowsAll(const RolePermissions& perms, const std::vector<std::string>& codes) {
  size_t count = 0;
  for (const auto& p : perms.permission_list)
    if (p.is_allowed == 1 && std::find(codes.begin(), codes.end(), p.code) != codes.end()) ++count;
  return count == codes.size();
}

// Both member list queries append this, so each must keep the aliases a for project_user and b for
// user. A sort not named here puts the latest joined member first.
std::string MemberOrder(const std::string& sort) {
  if (sort == "-name") return " order by b.user_name desc";
  if (sort == "created") return " order by a.create_at asc";
  if (sort == "name") return " order by b.user_name asc";
  return " order by a.create_at desc";
}

}  // namespace

namespace internal {

// Runs in the caller's transaction and leaves the rollback to it by returning the error. The
// settings id is made first, since the project_user row must name the settings that
// AddMemberSettings then creates.
Status JoinMember(adb::udb::Executor& tx, const std::string& project_id, const std::string& user_id,
                  const std::string& now) {
  const std::string settings_id = appkit::GetMongoObjectId();
  if (auto st = TxExec(tx,
                       "insert into project_user(id,user_id,project_id,role_id,settings_id,create_at) "
                       "values(?,?,?,?,?,?)",
                       {appkit::GetMongoObjectId(), user_id, project_id, int64_t{kRoleMember}, settings_id, now});
      !st.ok())
    return st;
  return AddMemberSettings(tx, settings_id, now);
}

// A member starts with zero for the operation, both rates and the hide mark, plus one event row
// and one method row. Those two carry settings_id, by which RemoveMember and ReadSettings find
// them again.
Status AddMemberSettings(adb::udb::Executor& tx, const std::string& settings_id, const std::string& now) {
  if (auto st = TxExec(tx,
                       "insert into project_setting( id, create_at, operation, upload_max_bps, download_max_bps, "
                       "is_hide) values(?,?,?,?,?,?)",
                       {settings_id, now, int64_t{0}, int64_t{0}, int64_t{0}, int64_t{0}});
      !st.ok())
    return st;
  if (auto st = TxExec(tx, "insert into project_setting_pkg_events( id, code, settings_id) values(?,?,?)",
                       {appkit::GetMongoObjectId(), "new", settings_id});
      !st.ok())
    return st;
  return TxExec(tx, "insert into project_setting_pub_methods( id, code, name, settings_id) values(?,?,?,?)",
                {appkit::GetMongoObjectId(), "email", "email", settings_id});
}

// settings_id has to be the one stored with this membership, because the settings tables are
// cleaned by it alone and not through project_user.
Status RemoveMember(adb::udb::Executor& tx, const std::string& project_id, const std::string& user_id,
                    const std::string& settings_id) {
  // The deletes from project_group_member find their groups by a sub-select on project_group, so
  // the user's own groups go last; with them gone first, their member rows would no longer be
  // found. The user disappears as owner and as recipient, and also from the groups of other
  // owners.
  const std::pair<const char*, adb::udb::Args> steps[] = {
      {"delete from project_user where project_id = ? and user_id = ?", {project_id, user_id}},
      {"delete from project_setting where id = ?", {settings_id}},
      {"delete from project_setting_pkg_events where settings_id = ?", {settings_id}},
      {"delete from project_setting_pub_methods where settings_id = ?", {settings_id}},
      {"delete from project_default_notification where settings_id = ?", {settings_id}},
      {"delete from project_default_recipients where project_id = ? and recipient_id = ?", {project_id, user_id}},
      {"delete from project_default_recipients where project_id = ? and user_id = ?", {project_id, user_id}},
      {"delete from project_group_member where group_id in (select id from project_group where project_id = ? and "
       "user_id = ?)",
       {project_id, user_id}},
      {"delete from project_group_member where user_id = ?  and group_id in (select id from project_group where "
       "project_id = ?)",
       {user_id, project_id}},
      {"delete from project_group where user_id = ? and project_id = ?", {user_id, project_id}},
  };
  for (const auto& [sql, args] : steps)
    if (auto st = TxExec(tx, sql, args); !st.ok()) return st;
  return Status{};
}

}  // namespace internal

// Going through a set removes repeats and sorts: b, a, b becomes a, b.
std::vector<std::string> genMap(const std::vector<std::string>& texts) {
  std::set<std::string> s(texts.begin(), texts.end());
  return {s.begin(), s.end()};
}

// Keeps the order of a, then appends what is new in b: x, y merged with y, z, z gives x, y, z.
// Repeats already inside a stay.
std::vector<std::string> merge(std::vector<std::string> a, const std::vector<std::string>& b) {
  std::set<std::string> seen(a.begin(), a.end());
  for (const auto& x : b)
    if (seen.insert(x).second) a.push_back(x);
  return a;
}

Result<ProjectUsers> MemberStore::ReadProjectUsers(const std::string& project_id, const std::string& user_id) {
  std::string sql = kMemberColumns;
  adb::udb::Args args{project_id};
  // An empty user_id drops the condition and reads the whole workspace, so a caller after one
  // member has to pass an id.
  if (!user_id.empty()) {
    sql += "and a.user_id = ?";
    args.emplace_back(user_id);
  }
  auto rows = adb::DoQuery(db_, sql, args);
  if (!rows.ok()) return rows.error();
  ProjectUsers users;
  for (const auto& r : *rows) users.user_list.push_back(MemberFromRow(r));
  return users;
}

// True says the list was found in the cache or written to it. False covers a workspace without
// members, which is not cached, and a failed cache write; ChkGetMembers asks the database in both
// cases.
Result<bool> MemberStore::cacheProjectUser(const std::string& project_id) {
  const std::string key = keys::ProjectUsers(project_id);
  if (CacheGet<ProjectUsers>(key)) return true;
  auto users = ReadProjectUsers(project_id, "");
  if (!users.ok()) return users.error();
  if (users->user_list.empty()) return false;
  return CacheSet(key, *users, kProjectUsersSeconds);
}

Result<std::optional<UserInfo2>> MemberStore::ChkGetMembers(const std::string& project_id, const std::string& user_id) {
  auto cached = cacheProjectUser(project_id);
  if (!cached.ok()) return cached.error();
  if (*cached) {
    // Read a second time because cacheProjectUser returns only a flag. If the entry has vanished
    // in between, control falls through to the database.
    if (auto users = CacheGet<ProjectUsers>(keys::ProjectUsers(project_id))) {
      for (auto& u : users->user_list)
        if (u.id == user_id) return std::optional<UserInfo2>(std::move(u));
      // A cached list is taken as complete: a user missing from it is no member, without asking
      // the database. A new membership therefore shows here once the entry is dropped or expires.
      return std::optional<UserInfo2>{};
    }
  }
  return ChkGetMembersByDB(project_id, user_id);
}

Result<std::optional<UserInfo2>> MemberStore::ChkGetMembersByDB(const std::string& project_id, const std::string& user_id) {
  auto users = ReadProjectUsers(project_id, user_id);
  if (!users.ok()) return users.error();
  if (users->user_list.empty()) return std::optional<UserInfo2>{};
  return std::optional<UserInfo2>(std::move(users->user_list.front()));
}

// The first failing test decides the code: -1 the caller is no member or lacks the rights, -2 an
// unknown user, -6 the caller is among the removed, -3 an added user is a member already, -4 a
// removed user is none, -5 a removed user has role 0. With 0 come the rows to remove, whose
// settings ids UpdateMember needs.
Result<std::pair<int, std::vector<ProjectUserA>>> MemberStore::ChkUpdateMember(const std::string& project_id,
                                                                         const std::string& caller,
                                                                         const SetMemberReq& req) {
  using Answer = std::pair<int, std::vector<ProjectUserA>>;
  auto code = [](int c) { return Answer{c, {}}; };
  // An empty caller skips the membership and role tests, and further down the test for removing
  // oneself.
  if (!caller.empty()) {
    auto member = ChkGetMembers(project_id, caller);
    if (!member.ok()) return member.error();
    if (!member->has_value()) return code(-1);
    auto perms = GetPermissionOfRole((*member)->role_id);
    if (!perms.ok()) return perms.error();
    // Both permissions are required whichever list is filled, and they are taken from the role,
    // not from per-user overrides.
    if (!perms->has_value() || !AllowsAll(**perms, {kPermAddMembers, kPermRemoveMembers})) return code(-1);
  }
  // Keeps a failed lookup, which ends the check with an error, apart from an unknown user, which
  // gives -2.
  auto known = [this](const std::string& u) -> Result<bool> {
    auto user = areas_.sessions->GetUserInfo(u);
    if (!user.ok()) return user.error();
    return user->has_value();
  };
  for (const auto& u : req.add_users) {
    auto k = known(u);
    if (!k.ok()) return k.error();
    if (!*k) return code(-2);
  }
  for (const auto& u : req.remove_users) {
    if (!caller.empty() && u == caller) return code(-6);
    auto k = known(u);
    if (!k.ok()) return k.error();
    if (!*k) return code(-2);
  }
  if (!req.add_users.empty()) {
    auto rows = adb::DoQuery(db_,
                             "select count(*) from project_user where project_id = ? and user_id in (" +
                                 adb::SqlColon(static_cast<int>(req.add_users.size())) + ")",
                             ArgsWith({project_id}, req.add_users));
    if (!rows.ok()) return rows.error();
    if (rows->empty() || appkit::Atoi64(rows->front()[0]) > 0) return code(-3);
  }
  if (req.remove_users.empty()) return code(0);
  const std::string in = "(" + adb::SqlColon(static_cast<int>(req.remove_users.size())) + ")";
  auto rows = adb::DoQuery(db_, "select user_id,project_id,role_id,settings_id from project_user where project_id = ? "
                                "and user_id in " + in,
                           ArgsWith({project_id}, req.remove_users));
  if (!rows.ok()) return rows.error();
  // Naming u1 twice yields one row against two ids, so a repeated id is answered with -4 too.
  if (rows->size() != req.remove_users.size()) return code(-4);
  std::vector<ProjectUserA> removed;
  // The order differs from the select: the settings id in r[3] goes ahead of the role in r[2].
  for (const auto& r : *rows) removed.push_back(ProjectUserA{r[0], r[1], r[3], r[2]});
  auto creators = adb::DoQuery(db_, "select count(*) from project_user where project_id = ? and role_id = 0 and "
                                    "user_id in " + in,
                               ArgsWith({project_id}, req.remove_users));
  if (!creators.ok()) return creators.error();
  if (creators->empty() || appkit::Atoi64(creators->front()[0]) != 0) return code(-5);
  return Answer{0, std::move(removed)};
}

// Expects `removed` to be the rows ChkUpdateMember returned for this same request. They are used
// only when remove_users is not empty.
Status MemberStore::UpdateMember(const std::string& project_id, const SetMemberReq& req,
                           const std::vector<ProjectUserA>& removed) {
  const std::string now = appkit::GetNowUTC2();
  // The rows are taken in user id order, so two changes that name the same
  // users in other orders wait for each other instead of deadlocking; a
  // deadlock that other statements still meet is run again.
  std::vector<std::string> added = req.add_users;
  std::sort(added.begin(), added.end());
  std::vector<ProjectUserA> leaving = removed;
  std::sort(leaving.begin(), leaving.end(),
            [](const ProjectUserA& a, const ProjectUserA& b) { return a.user_id < b.user_id; });
  // The lambda may run more than once, so it only reads its captured lists; JoinMember makes new
  // row ids in each run.
  return InTxRetryingDeadlocks(db_, [&](adb::udb::Tx& tx) -> Status {
    for (const auto& u : added)
      if (auto st = JoinMember(tx, project_id, u, now); !st.ok()) return st;
    if (req.remove_users.empty()) return Status{};
    for (const auto& m : leaving)
      if (auto st = RemoveMember(tx, m.project_id, m.user_id, m.settings_id); !st.ok()) return st;
    return Status{};
  });
}

// Gives the user the member role and the same starting settings as an addition through
// UpdateMember, since both go through JoinMember.
Status MemberStore::InviteAccept(const std::string& project_id, const std::string& user_id) {
  const std::string now = appkit::GetNowUTC2();
  return InTxRetryingDeadlocks(db_, [&](adb::udb::Tx& tx) { return JoinMember(tx, project_id, user_id, now); });
}

// Takes the settings id from the member record, so it needs the one ChkLeaveProject returned; the
// role is not tested again here.
Status MemberStore::UpdateLeaveProject(const std::string& project_id, const UserInfo2& member) {
  return InTx(db_, [&](adb::udb::Tx& tx) { return RemoveMember(tx, project_id, member.id, member.settings_id); });
}

// -1 says the user is no member, -2 that the user is the creator, who cannot leave. With 0 comes
// the record UpdateLeaveProject works from.
Result<std::pair<int, std::optional<UserInfo2>>> MemberStore::ChkLeaveProject(const std::string& project_id,
                                                                        const std::string& user_id) {
  using Answer = std::pair<int, std::optional<UserInfo2>>;
  auto member = ChkGetMembers(project_id, user_id);
  if (!member.ok()) return member.error();
  if (!member->has_value()) return Answer{-1, std::nullopt};
  if ((*member)->role_id == kRoleCreator) return Answer{-2, std::nullopt};
  return Answer{0, std::move(*member)};
}

// `member` and req.user_id have to name the same user: settings are reached through member, while
// the role is written for req.user_id. One transaction keeps role and settings from changing
// apart. No rate limit is taken from the request.
Status MemberStore::UpdatePermission(const std::string& project_id, const SetPermissionReq& req, UserInfo2& member) {
  const std::string now = appkit::GetNowUTC2();
  std::string new_settings;
  Status st = InTx(db_, [&](adb::udb::Tx& tx) -> Status {
    // A membership with settings is updated in place. One without gets a new row, which must then
    // be linked from project_user, or later reads would not find it.
    if (!member.settings_id.empty()) {
      if (auto s = TxExec(tx, "update project_setting set  operation = ?,is_hide = ?, update_at = ? where id = ?",
                          {req.permission.operation, req.permission.is_hide, now, member.settings_id});
          !s.ok())
        return s;
    } else {
      new_settings = appkit::GetMongoObjectId();
      if (auto s = TxExec(tx,
                          "insert into project_setting(id,operation,upload_max_bps,download_max_bps,create_at,"
                          "update_at,is_hide) values(?,?,?,?,?,?,?)",
                          {new_settings, req.permission.operation, int64_t{0}, int64_t{0}, now, now,
                           req.permission.is_hide});
          !s.ok())
        return s;
      if (auto s = TxExec(tx, "update project_user set settings_id = ? where project_id = ? and user_id = ?",
                          {new_settings, project_id, member.id});
          !s.ok())
        return s;
    }
    return TxExec(tx, "update project_user set  role_id = ?, update_at = ? where project_id = ? and user_id = ?",
                  {req.permission.role, now, project_id, req.user_id});
  });
  // The member record names the new settings row only once it was committed.
  if (st.ok() && !new_settings.empty()) member.settings_id = new_settings;
  return st;
}

namespace {

// The settings of a member list.
struct SettingsOf {
  std::map<std::string, std::vector<std::string>> events, methods;
};

// Two queries cover the whole workspace, in place of two for each member. The inner joins leave
// out members with no event or method rows, so those have no entry in the maps.
Result<SettingsOf> ReadSettings(const adb::Handle& db, const std::string& project_id) {
  SettingsOf s;
  auto events = adb::DoQuery(db,
                             "select a.user_id,d.code from project_user a inner join project_setting_pkg_events d "
                             "on a.settings_id = d.settings_id where a.project_id = ? order by a.user_id",
                             project_id);
  if (!events.ok()) return events.error();
  for (const auto& r : *events) s.events[r[0]].push_back(r[1]);
  auto methods = adb::DoQuery(db,
                              "select a.user_id,d.code,d.name from project_user a inner join "
                              "project_setting_pub_methods d on a.settings_id = d.settings_id where a.project_id = ? "
                              "order by a.user_id",
                              project_id);
  if (!methods.ok()) return methods.error();
  for (const auto& r : *methods) s.methods[r[0]].push_back(r[1]);
  return s;
}

void AddSettings(ProjectUser& pu, const std::string& settings_id, const SettingsOf& s) {
  // A member without a settings id keeps pu.settings untouched, while one whose settings have no
  // events or methods gets a value with empty lists.
  if (settings_id.empty()) return;
  ProjectSettings ps;
  const auto& id = pu.user_info.id;
  if (auto it = s.events.find(id); it != s.events.end()) ps.sub_pkgevts = it->second;
  if (auto it = s.methods.find(id); it != s.methods.end()) ps.pub_methods = it->second;
  pu.settings = std::move(ps);
}

// The page of members from the list query's rows; `fill` sets the user and
// permission of one row and answers its settings id.
Result<Page<ProjectUser>> MembersPage(const adb::Handle& db, const std::string& project_id,
                                      const adb::udb::Result<adb::TextRows>& rows, const MemberListQuery& q,
                                      const std::function<std::string(const adb::TextRow&, ProjectUser&)>& fill) {
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return Page<ProjectUser>{};
  SettingsOf settings;
  // The settings are read once for the whole list, and only after the empty case has returned.
  if (q.with_settings == 1) {
    auto read = ReadSettings(db, project_id);
    if (!read.ok()) return read.error();
    settings = std::move(*read);
  }
  std::vector<ProjectUser> all;
  for (const auto& r : *rows) {
    ProjectUser pu;
    // fill must run before AddSettings, which looks the settings up by the user id that fill has
    // just set.
    const std::string settings_id = fill(r, pu);
    if (q.with_settings == 1) AddSettings(pu, settings_id, settings);
    all.push_back(std::move(pu));
  }
  // The page is cut from the complete list in memory: page size and number do not reach the query.
  return PageOf(std::move(all), q.page_size, q.page_num, true);
}

}  // namespace

// The left joins keep a member whose user or settings row is missing. The lambda reads columns by
// position, so one inserted in the middle shifts the indexes after it.
Result<Page<ProjectUser>> MemberStore::GetMembers(const std::string& project_id, const MemberListQuery& q) {
  // The blacklist mark is a sub-select: a user with two blacklist rows is
  // listed once.
  auto rows = adb::DoQuery(
      db_,
      "select a.user_id,b.user_name,a.role_id,a.settings_id,c.operation,c.upload_max_bps,c.download_max_bps,b.email,"
      "b.pic_url,(select min(d.user_id) from yw_black_list d where d.user_id = a.user_id),c.is_hide,b.account,"
      "b.mobile_phone,b.create_at,b.language,b.time_zone,b.company,b.company_id,b.sg_id,b.company_role,b.role from "
      "project_user a left join user b on a.user_id = b.user_id left join project_setting c on a.settings_id = c.id "
      "where a.project_id = ?" + MemberOrder(q.sort),
      project_id);
  return MembersPage(db_, project_id, rows, q, [&](const adb::TextRow& r, ProjectUser& pu) {
    auto& u = pu.user_info;
    u.id = r[0];
    u.name = r[1];
    u.email = r[7];
    u.pic_url = r[8];
    // min over no rows is null, which arrives as empty text, so a user not on the list gets 0.
    u.is_black_user = r[9].empty() ? 0 : 1;
    u.account = r[11];
    u.mobile_phone = r[12];
    u.create_at = r[13];
    u.language = r[14];
    u.time_zone = appkit::Atoi64(r[15]);
    u.company = r[16];
    u.company_id = r[17];
    u.sg_id = r[18];
    u.company_role = appkit::Atoi64(r[19]);
    // This role belongs to the user row (b.role); the workspace role is r[2] and goes into the
    // permission.
    u.role = appkit::Atoi64(r[20]);
    if (q.with_perm == 1)
      pu.permission = ProjectPermission{appkit::Atoi64(r[2]), appkit::Atoi64(r[4]), appkit::Atoi64(r[5]),
                                        appkit::Atoi64(r[6]), appkit::Atoi64(r[10])};
    return r[3];
  });
}

// Stricter than GetMembers: members lacking a user or settings row are dropped, hidden ones are
// left out except the viewer, and blacklisted ones are left out even if it is the viewer. With u1
// hidden and u2 not, u1 sees both and u2 sees only u2.
Result<Page<ProjectUser>> MemberStore::GetMembersWithNoHide(const std::string& viewer_id, const std::string& project_id,
                                                      const MemberListQuery& q) {
  auto rows = adb::DoQuery(
      db_,
      "select a.user_id,b.user_name,a.role_id,a.settings_id,c.operation,c.upload_max_bps,c.download_max_bps,b.email,"
      "b.pic_url,b.account,b.mobile_phone,b.create_at,b.language,b.time_zone from project_user a inner join user b "
      "on a.user_id = b.user_id inner join project_setting c on a.settings_id = c.id where a.project_id = ? and "
      "(c.is_hide = 0 or c.is_hide is null or a.user_id = ?) and a.user_id not in (select user_id from "
      "yw_black_list)" + MemberOrder(q.sort),
      project_id, viewer_id);
  return MembersPage(db_, project_id, rows, q, [&](const adb::TextRow& r, ProjectUser& pu) {
    auto& u = pu.user_info;
    u.id = r[0];
    u.name = r[1];
    u.email = r[7];
    u.pic_url = r[8];
    u.account = r[9];
    u.mobile_phone = r[10];
    u.create_at = r[11];
    u.language = r[12];
    u.time_zone = appkit::Atoi64(r[13]);
    if (q.with_perm == 1)
      pu.permission = ProjectPermission{appkit::Atoi64(r[2]), appkit::Atoi64(r[4]), appkit::Atoi64(r[5]),
                                        appkit::Atoi64(r[6]), 0};
    return r[3];
  });
}

// The codes are tested against the role of user_id, not of target_id. If either is no member, the
// code keeps its initial value; `member` is set when only the target is missing.
Result<PermissionCheck> MemberStore::ChkGetPermission(const std::string& user_id, const std::string& project_id,
                                                const std::string& target_id, const std::vector<std::string>& codes) {
  PermissionCheck out;
  auto member = ChkGetMembers(project_id, user_id);
  if (!member.ok()) return member.error();
  if (!member->has_value()) return out;
  out.member = *member;
  // Without a target the member is its own target, and the codes are not consulted.
  if (target_id.empty()) {
    out.code = 0;
    out.target = *member;
    return out;
  }
  auto target = ChkGetMembers(project_id, target_id);
  if (!target.ok()) return target.error();
  if (!target->has_value()) return out;
  auto perms = GetPermissionOfRole((*member)->role_id);
  if (!perms.ok()) return perms.error();
  // Set ahead of the role test, so a role with no permission rows and a role lacking one of the
  // codes both give -2. In the second case the target is filled in as well.
  out.code = -2;
  if (!perms->has_value()) return out;
  out.target = std::move(*target);
  if (AllowsAll(**perms, codes)) out.code = 0;
  return out;
}

// The list holds refused rows as well as allowed ones, so callers must test is_allowed. A role
// without rows gives an empty optional and is not cached.
Result<std::optional<RolePermissions>> MemberStore::GetPermissionOfRole(int64_t role_id) {
  const std::string key = keys::GetKeyGetRolePermission(role_id);
  if (auto hit = CacheGet<RolePermissions>(key)) return hit;
  auto rows = adb::DoQuery(db_, "select code,role_id,is_allowed from project_role_permission where role_id = ? ",
                           role_id);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<RolePermissions>{};
  RolePermissions perms;
  for (const auto& r : *rows)
    perms.permission_list.push_back(RolePermission{r[0], appkit::Atoi64(r[1]), appkit::Atoi64(r[2])});
  // The rows just read are right whether or not they could be cached: a
  // Redis outage neither grants nor refuses here.
  CacheSet(key, perms, kWorkspaceListSeconds);
  return std::optional<RolePermissions>(std::move(perms));
}

// Reads the overrides with one value of is_allowed through the given executor, so it can also run
// inside a transaction. With use_cache false the cache is neither read nor written.
Result<std::vector<std::string>> MemberStore::GetUserProjectPermissions(utils::db::Executor& db, const std::string& user_id,
                                                                  const std::string& project_id, int64_t is_allowed,
                                                                  bool use_cache) {
  const std::string key = keys::GetKeyGetUserProjectPermissions(user_id, project_id, is_allowed);
  if (use_cache)
    if (auto hit = CacheGet<std::vector<std::string>>(key)) return *hit;
  auto rows = TxQuery(db,
                      "SELECT permission_id FROM user_project_permissions WHERE user_id = ? AND project_id = ? AND "
                      "is_allowed = ? ",
                      {user_id, project_id, is_allowed});
  if (!rows.ok()) return rows.error();
  std::vector<std::string> codes;
  for (const auto& r : *rows) codes.push_back(r[0]);
  // An empty list is stored too, so a user without overrides does not cost a query each time.
  if (use_cache) CacheSet(key, codes, kWorkspaceListSeconds);
  return codes;
}

// The cached lists are split by is_allowed and a change moves a code from one to the other, so a
// purge drops both, even after a failed statement. The statement's error outranks that of the
// cache.
Status MemberStore::UpdateUserProjectPermission(utils::db::Executor& db, const std::string& user_id,
                                          const std::string& project_id, const std::string& code,
                                          int64_t is_allowed, bool purge) {
  Status st = TxExec(db,
                     "UPDATE user_project_permissions SET is_allowed = ?, updated_at = ? WHERE user_id = ? AND "
                     "project_id = ? AND permission_id = ? ",
                     {is_allowed, appkit::GetNowUTC2(), user_id, project_id, code});
  if (purge) {
    Status dropped = CacheDels({keys::GetKeyGetUserProjectPermissions(user_id, project_id, 0),
                                keys::GetKeyGetUserProjectPermissions(user_id, project_id, 1)});
    if (st.ok()) return dropped;
  }
  return st;
}

// A new row belongs to the list of its own is_allowed value, so a purge drops that one key and
// leaves the other.
Status MemberStore::InsertUserProjectPermission(utils::db::Executor& db, const std::string& user_id,
                                          const std::string& project_id, int64_t role_id, const std::string& code,
                                          int64_t is_allowed, bool purge) {
  Status st = TxExec(db,
                     "INSERT INTO user_project_permissions (user_id, project_id, role_id, permission_id, is_allowed) "
                     "VALUES (?, ?, ?, ?, ?) ",
                     {user_id, project_id, role_id, code, is_allowed});
  if (purge) {
    Status dropped = CacheDel(keys::GetKeyGetUserProjectPermissions(user_id, project_id, is_allowed));
    if (st.ok()) return dropped;
  }
  return st;
}

// Role codes come first, then the user's own. With A allowed and B refused by the role, and own
// codes B and C, the answer is A, B, C. Overrides with is_allowed 0 are not read here.
Result<std::vector<std::string>> MemberStore::GetAllPermissions(int64_t role_id, const std::string& user_id,
                                                          const std::string& project_id) {
  std::vector<std::string> codes;
  auto perms = GetPermissionOfRole(role_id);
  if (!perms.ok()) return perms.error();
  if (perms->has_value())
    for (const auto& p : (*perms)->permission_list)
      if (p.is_allowed == 1) codes.push_back(p.code);
  auto own = GetUserProjectPermissions(*db_, user_id, project_id, 1, true);
  if (!own.ok()) return own.error();
  return merge(std::move(codes), *own);
}

// Makes `codes` the user's allowed overrides. With A and B allowed, C refused and B, C, D wanted,
// A is set to 0, B stays, C is set to 1 and D is inserted. Rows are switched off rather than
// deleted, which is why both lists are read first.
Status MemberStore::UpdatePermissions(utils::db::Database& db, int64_t role_id, const std::string& user_id,
                                const std::string& project_id, const std::vector<std::string>& codes,
                                bool use_cache) {
  auto disallowed_read = GetUserProjectPermissions(db, user_id, project_id, 0, use_cache);
  if (!disallowed_read.ok()) return disallowed_read.error();
  auto allowed_read = GetUserProjectPermissions(db, user_id, project_id, 1, use_cache);
  if (!allowed_read.ok()) return allowed_read.error();
  const std::vector<std::string>& disallowed = *disallowed_read;
  const std::vector<std::string>& allowed = *allowed_read;
  // Every change of the list lies in one transaction: a failure leaves the
  // overrides as they were. The caches are purged after it, committed or not.
  Status st = db.InTransaction([&](utils::db::Tx& tx) -> Status {
    std::vector<std::string> wanted = codes;
    // Says whether a code is wanted and strikes out all its copies, so what is left after both
    // loops has no row in either list.
    auto take = [&](const std::string& c) {
      auto it = std::find(wanted.begin(), wanted.end(), c);
      if (it == wanted.end()) return false;
      wanted.erase(std::remove(wanted.begin(), wanted.end(), c), wanted.end());
      return true;
    };
    // The calls in here pass purge as false: dropping the keys before the commit would let a
    // reader cache the old rows again.
    for (const auto& c : allowed)
      if (!take(c))
        if (auto s = UpdateUserProjectPermission(tx, user_id, project_id, c, 0, false); !s.ok()) return s;
    for (const auto& c : disallowed)
      if (take(c))
        if (auto s = UpdateUserProjectPermission(tx, user_id, project_id, c, 1, false); !s.ok()) return s;
    // genMap removes repeats, so a new code asked for twice is inserted once.
    for (const auto& c : genMap(wanted))
      if (auto s = InsertUserProjectPermission(tx, user_id, project_id, role_id, c, 1, false); !s.ok()) return s;
    return Status{};
  });
  if (!st.ok()) APPLOG_ERROR("UpdatePermissions rolled back: " << st.error().message);
  // An error can also mean that the rows were committed but the cached lists could not be dropped;
  // a failed transaction's own error takes precedence.
  if (use_cache) {
    Status dropped = CacheDels({keys::GetKeyGetUserProjectPermissions(user_id, project_id, 0),
                                keys::GetKeyGetUserProjectPermissions(user_id, project_id, 1)});
    if (st.ok()) return dropped;
  }
  return st;
}

}  // namespace tarni::manager
