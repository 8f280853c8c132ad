// The workspace store: creation, lists, reads, updates, removal, sizes and
// the pre-checks of deletions.
#include "manager/models/internal.h"
#include "manager/models/store_config.h"
#include "manager/models/store_members.h"
#include "manager/models/store_sessions.h"
#include "manager/models/store_workspaces.h"

namespace tarni::manager {

using namespace internal;

namespace {

// Cells 0 to 19 in the order ProjectFromRow reads them by index, so a column put in the middle
// shifts every later one. GetProject appends the company name as cell 20. The text has no from
// clause: whoever completes it must bind a to project, b to zone and d to user.
constexpr const char* kProjectColumns =
    "select a.id,a.name,a.description,a.creater,d.user_name,a.zone_id,a.company_id,a.pkg_expire,"
    "a.pkg_expire_after_download,a.allow_pkg_level_expiration,a.max_seg_num,a.min_seg_size,a.max_seg_size,"
    "a.max_upload_bandwidth,a.max_download_bandwidth,a.create_at,b.name,a.save_mode,a.pic_url,a.storage_quota";

// Needs at least 20 cells in the order of kProjectColumns. Cell 16, the zone name, is skipped on
// purpose of the layout: zone_name stays unset here, and GetProjects and GetProject fill it from
// the config store instead.
Project ProjectFromRow(const adb::TextRow& r) {
  Project p;
  p.id = r[0];
  p.name = r[1];
  p.description = r[2];
  p.creater = UserInfo{r[3], r[4]};
  p.zone_id = r[5];
  p.company_id = r[6];
  p.pkg_expire = appkit::Atoi64(r[7]);
  p.pkg_expire_after_download = appkit::Atoi64(r[8]);
  p.allow_pkg_level_expiration = appkit::Atoi64(r[9]);
  p.max_segs_num = appkit::Atoi64(r[10]);
  p.min_seg_size = appkit::Atoi64(r[11]);
  p.max_seg_size = appkit::Atoi64(r[12]);
  p.max_upload_bandwidth = appkit::Atoi64(r[13]);
  p.max_download_bandwidth = appkit::Atoi64(r[14]);
  p.create_at = StampOf(r[15]);
  p.save_mode = appkit::Atoi64(r[17]);
  p.pic_url = r[18];
  p.storage_quota = appkit::Atoi64(r[19]);
  return p;
}

// The sort text only picks one of four fixed clauses and never enters the SQL itself. A value that
// is not known, the empty one included, gives the newest first.
std::string ProjectOrder(const std::string& sort) {
  if (sort == "-name") return " order by a.name desc";
  if (sort == "created") return " order by a.create_at asc";
  if (sort == "name") return " order by a.name asc";
  return " order by a.create_at desc";
}

struct RoleCounts {
  int64_t members = 0, admins = 0, users = 0;
};

// Reads one row per role and sums them, so members equals admins plus users. The creator counts as
// an administrator, and every role other than creator and administrator as a user. Rows of 1
// creator, 2 administrators and 5 others give members 8, admins 3, users 5; a workspace without
// members gives zeros.
Result<RoleCounts> CountRoles(const adb::Handle& db, const std::string& project_id) {
  RoleCounts c;
  auto rows = adb::DoQuery(db, "select role_id,count(user_id) as cnt from project_user where project_id = ? group by "
                               "role_id",
                           project_id);
  if (!rows.ok()) return rows.error();
  for (const auto& r : *rows) {
    int64_t role = appkit::Atoi64(r[0]), n = appkit::Atoi64(r[1]);
    (role == kRoleCreator || role == kRoleAdmin ? c.admins : c.users) += n;
    c.members += n;
  }
  return c;
}

// Present and not 0, else the server's default.
int64_t OrDefault(const std::optional<int64_t>& v, int64_t dflt) { return v && *v != 0 ? *v : dflt; }

// The administrators (role 1) of the workspace; null when there is none.
Status FillAdmins(MemberStore& members_area, Project& p) {
  auto members = members_area.GetMembers(p.id, MemberListQuery{2000, 1, "created", 1, 0});
  if (!members.ok()) return members.error();
  // The creator is left out here although CountRoles counts it among the admins, so admin_num can
  // be larger than the length of admin_list. Members that carry no permission are skipped.
  for (const auto& m : members->items)
    if (m.permission && m.permission->role == kRoleAdmin) {
      if (!p.admin_list) p.admin_list.emplace();
      p.admin_list->push_back(UserInfo{m.user_info.id, m.user_info.name});
    }
  return {};
}

// Locks the company's row for the rest of the transaction, then tests that
// its storage quota (0: none) holds `quota` for workspace `project_id` next
// to the quotas of its other workspaces. Every change of a workspace's quota
// takes this lock first, so no two of one company test against the same sum,
// whichever manager process runs them. It must be the transaction's first
// statement: its reads after the lock then see every change committed before
// the lock was had (the snapshot of a transaction is taken at its first
// plain read). kTooLarge when the quota does not fit, kNotFound when the
// company is gone.
Status CheckCompanyStorage(adb::udb::Tx& tx, const std::string& company_id, const std::string& project_id,
                           int64_t quota) {
  auto company = TxQuery(tx, "select storage_quota from company where id = ? for update", {company_id});
  if (!company.ok()) return company.error();
  if (company->empty()) return Error{ErrorKind::kNotFound, 0, "company not found"};
  const int64_t limit = appkit::Atoi64(company->front()[0]);
  // A company without a quota passes whatever is asked, but its row stays locked until the
  // transaction ends.
  if (limit <= 0) return Status{};
  // The workspace's own row is excluded, so an update replaces its old quota instead of adding to
  // it; for a new workspace the id matches no row yet. The coalesce turns the null sum of a
  // company with no other workspace into 0.
  auto others = TxQuery(tx, "select coalesce(sum(storage_quota), 0) from project where company_id = ? and id <> ?",
                        {company_id, project_id});
  if (!others.ok()) return others.error();
  const int64_t allocated = others->empty() ? 0 : appkit::Atoi64(others->front()[0]);
  // With a limit of 100 and 70 given to the others, 30 fits and 31 does not. Comparing with the
  // difference avoids the overflow that quota + allocated could run into. When the others already
  // exceed the limit the right side is negative and even 0 is refused, which is why UpdateProject
  // looks at the stored quota before it gives up.
  if (quota > limit - allocated) return Error{ErrorKind::kTooLarge, 0, "company storage quota exceeded"};
  return Status{};
}

}  // namespace

Result<std::vector<Project>> WorkspaceStore::GetProjectsbyCompanyID(const std::string& company_id) {
  // SaveProject accepts workspaces without a company, so an empty id would select rows that belong
  // to no company at all.
  if (company_id.empty())
    return Error{ErrorKind::kInvalidArgument, 0, "GetProjectsbyCompanyID() received empty companyID"};
  // One table without joins: the creator's name is the copy stored in the workspace row, where the
  // other reads take the present name from the user table.
  auto rows = adb::DoQuery(db_,
                           "select id,name,description,creater,creater_name,zone_id,company_id, pkg_expire,"
                           "pkg_expire_after_download,allow_pkg_level_expiration, max_seg_num,min_seg_size,"
                           "max_seg_size,max_upload_bandwidth,max_download_bandwidth, create_at,save_mode,pic_url,"
                           "storage_quota from project where company_id = ?",
                           company_id);
  if (!rows.ok()) return rows.error();
  std::vector<Project> out;
  for (const auto& r : *rows) {
    // The same cells as the joined list, without the zone name.
    adb::TextRow cells(r.begin(), r.begin() + 16);
    // The query yields 19 cells and ProjectFromRow expects 20. The empty cell takes index 16,
    // which moves save_mode from 16 to 17, pic_url from 17 to 18 and storage_quota from 18 to 19.
    cells.push_back("");
    cells.insert(cells.end(), r.begin() + 16, r.end());
    out.push_back(ProjectFromRow(cells));
  }
  return out;
}

// Fills the whole Project in memory first, then writes the workspace row, the creator's membership
// and that member's settings in one transaction, so a workspace is not stored without its creator.
// The result is the object built here, not a read of the stored row, and its zone_name is not
// filled.
Result<Project> WorkspaceStore::SaveProject(const CreateProjectReq& req, const std::string& user_id,
                                   const std::string& user_name, const ServerConfig& config) {
  Project p;
  p.id = appkit::GetMongoObjectId();
  p.name = req.name;
  p.description = req.description;
  p.zone_id = req.zone_id;
  p.company_id = req.company_id;
  p.pic_url = req.pic_url;
  p.save_mode = req.save_mode;
  p.creater = UserInfo{user_id, user_name};
  p.create_at = appkit::GetNowUTC2Num();
  // What CountRoles would find after the commit: the creator is the only member and counts as an
  // administrator.
  p.members_num = 1;
  p.admin_num = 1;
  // For the expiry fields and the quota an explicit 0 is a value of its own and is kept; only an
  // absent field takes the fallback. The segment and bandwidth fields below go through OrDefault,
  // where 0 also means the server's default. So pkg_expire 0 is stored as 0, but max_segs_num 0
  // becomes config.project_max_segs_num.
  p.pkg_expire = req.pkg_expire.value_or(config.package_expire);
  p.pkg_expire_after_download = req.pkg_expire_after_download.value_or(0);
  p.allow_pkg_level_expiration = req.allow_pkg_level_expiration.value_or(0);
  p.storage_quota = req.storage_quota.value_or(0);
  p.max_segs_num = OrDefault(req.max_segs_num, config.project_max_segs_num);
  p.min_seg_size = OrDefault(req.min_seg_size, config.project_min_seg_size);
  p.max_seg_size = OrDefault(req.max_seg_size, config.project_max_seg_size);
  p.max_upload_bandwidth = OrDefault(req.max_upload_bandwidth, config.max_upload_bps);
  p.max_download_bandwidth = OrDefault(req.max_download_bandwidth, config.max_download_bps);
  // Made before the transaction because the membership row and the settings rows must carry the
  // same id.
  const std::string settings_id = appkit::GetMongoObjectId();
  const std::string now = appkit::GetNowUTC2();
  Status st = InTx(db_, [&](adb::udb::Tx& tx) -> Status {
    // Runs before the zone is read, since the company lock has to be the first statement of the
    // transaction. A workspace without a company has no quota to test and takes no such lock.
    if (!p.company_id.empty())
      if (auto s = CheckCompanyStorage(tx, p.company_id, p.id, p.storage_quota); !s.ok()) return s;
    // The zone row, locked (shared) until the workspace is committed: a
    // zone's deletion takes it exclusively for its "no workspace uses it"
    // check (RemoveZone), so a zone deleted meanwhile is not found here,
    // and a deletion waits for this workspace and then sees it.
    auto zone = TxQuery(tx, "select id from zone where id = ? lock in share mode", {p.zone_id});
    if (!zone.ok()) return zone.error();
    if (zone->empty()) return Error{ErrorKind::kNotFound, 0, "zone not found"};
    if (auto s = TxExec(tx,
                        "insert into project(id,name,description,creater,creater_name,zone_id,company_id,pkg_expire,"
                        "pkg_expire_after_download,allow_pkg_level_expiration,max_seg_num,min_seg_size,max_seg_size,"
                        "max_upload_bandwidth,max_download_bandwidth,save_mode,pic_url,storage_quota,create_at,"
                        "update_at) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                        {p.id, p.name, p.description, user_id, user_name, p.zone_id, p.company_id, p.pkg_expire,
                         p.pkg_expire_after_download, p.allow_pkg_level_expiration, p.max_segs_num, p.min_seg_size,
                         p.max_seg_size, p.max_upload_bandwidth, p.max_download_bandwidth, p.save_mode, p.pic_url,
                         p.storage_quota, now, now});
        !s.ok())
      return s;
    // GetProjects joins on this table for every type but 1, so without this row the creator would
    // miss the new workspace in those lists.
    if (auto s = TxExec(tx,
                        "insert into project_user( user_id, project_id, role_id, settings_id, create_at, id) "
                        "values(?,?,?,?,?,?)",
                        {user_id, p.id, int64_t{kRoleCreator}, settings_id, now, appkit::GetMongoObjectId()});
        !s.ok())
      return s;
    // Stored under the settings_id the membership row has just received; RemoveProject later
    // follows that link to find the settings to delete.
    return AddMemberSettings(tx, settings_id, now);
  });
  if (!st.ok()) return st.error();
  return p;
}

// Builds the user's complete list, caches it, and cuts the requested page out of it afterwards.
// Page size and number are therefore not part of the cache field, and one cached list serves all
// pages.
Result<Page<Project>> WorkspaceStore::GetProjects(const std::string& user_id, const ProjectListQuery& q) {
  // The user is looked up before the cache, so an unknown user gets kNotFound even if a list is
  // still cached under that id.
  auto owner = areas_.sessions->GetUserInfo(user_id);
  if (!owner.ok()) return owner.error();
  if (!owner->has_value()) return Error{ErrorKind::kNotFound, 0, "取得project列表时没有取得project拥有着信息。"};
  const std::string key = keys::Projects(user_id);
  // One hash per user with a field per variant: sort "name", type 1 and no administrators give
  // "name_1_0". Anything new that changes the content of the list must be added here, or variants
  // would answer for each other.
  const std::string field = q.sort + "_" + std::to_string(q.type) + "_" + std::to_string(q.with_admin_user);
  std::vector<Project> list;
  if (auto hit = CacheHGet<Projects>(key, field)) {
    list = std::move(hit->project_list);
  } else {
    std::string sql = std::string(kProjectColumns) +
                      " from project a left join zone b on a.zone_id = b.id left join user d on a.creater = d.user_id";
    // Type 1 selects by creator and needs no membership row; type 2 takes memberships whose role
    // is not 0; any other type takes every membership. All three bind exactly one parameter, the
    // user id.
    if (q.type == 1)
      sql += " where a.creater = ?";
    else if (q.type == 2)
      sql += " inner join project_user c on a.id = c.project_id where c.user_id = ? and c.role_id != 0";
    else
      sql += " inner join project_user c on a.id = c.project_id where c.user_id = ?";
    auto rows = adb::DoQuery(db_, sql + ProjectOrder(q.sort), user_id);
    if (!rows.ok()) return rows.error();  // never an empty list in its place
    for (const auto& r : *rows) {
      Project p = ProjectFromRow(r);
      // The zone is looked up in the config store and must exist: one workspace whose zone is gone
      // fails the whole list, whereas GetProject returns such a workspace with an empty zone name.
      auto zone = areas_.config->GetZoneA(p.zone_id);
      if (!zone.ok()) return zone.error();
      if (!zone->has_value()) return Error{ErrorKind::kNotFound, 0, "get zone error!"};
      p.zone_name = (*zone)->name;
      if (q.with_admin_user == 1)
        if (auto st = FillAdmins(*areas_.members, p); !st.ok()) return st.error();
      // A query for each workspace, and FillAdmins adds another member read when asked for, so the
      // cost of a cache miss grows with the length of the list.
      auto counts = CountRoles(db_, p.id);
      if (!counts.ok()) return counts.error();
      p.members_num = counts->members;
      p.admin_num = counts->admins;
      p.users_num = counts->users;
      list.push_back(std::move(p));
    }
    // An empty list is not cached, so a user without workspaces is read from the tables on each
    // call.
    if (!list.empty()) CacheHSet(key, field, Projects{list}, kProjectsSeconds);
  }
  return PageOf(std::move(list), q.page_size, q.page_num, false);
}

// An unknown id gives an empty optional, not an error, and that answer is not cached. Each
// combination of the two options has its own cache field, such as "1_0" for counts without
// administrators, so a caller who asked for counts never gets a copy without them.
Result<std::optional<Project>> WorkspaceStore::GetProject(const std::string& project_id, const ProjectQuery& q) {
  const std::string key = keys::Project(project_id);
  const std::string field = std::to_string(q.with_stat) + "_" + std::to_string(q.with_admin_user);
  if (auto hit = CacheHGet<Project>(key, field)) return std::optional<Project>(std::move(*hit));
  auto rows = adb::DoQuery(db_,
                           std::string(kProjectColumns) +
                               ",comp.name from project a left join company comp on comp.id = a.company_id left "
                               "join zone b on a.zone_id = b.id left join user d on a.creater = d.user_id where "
                               "a.id = ?",
                           project_id);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<Project>();
  const auto& r = rows->front();
  Project p = ProjectFromRow(r);
  // The cell after the twenty of kProjectColumns. The company is left joined, so a workspace
  // without one is still found.
  p.company_name = r[20];
  p.zone_name.clear();
  auto zone = areas_.config->GetZoneA(p.zone_id);
  if (!zone.ok()) return zone.error();
  if (zone->has_value()) p.zone_name = (*zone)->name;
  if (q.with_admin_user == 1)
    if (auto st = FillAdmins(*areas_.members, p); !st.ok()) return st.error();
  if (q.with_stat == 1) {
    ProjectStat stat;
    auto counts = CountRoles(db_, p.id);
    if (!counts.ok()) return counts.error();
    stat.members_num = counts->members;
    stat.admin_num = counts->admins;
    stat.users_num = counts->users;
    // Deleted packages are left out of all three figures, as GetProjectSize leaves them out of the
    // size. An aggregate without group by yields one row even when no package matches.
    auto pk = adb::DoQuery(db_, "select count(id),sum(num_files),sum(num_files_file) from package where "
                                "project_id = ? and is_deleted = 0",
                           p.id);
    if (!pk.ok()) return pk.error();
    if (!pk->empty()) {
      stat.packages_num = appkit::Atoi64((*pk)[0][0]);
      stat.files_num = appkit::Atoi64((*pk)[0][1]);
      stat.files_num_file = appkit::Atoi64((*pk)[0][2]);
    }
    auto size = GetProjectSize(p.id);
    if (!size.ok()) return size.error();
    stat.total_size = *size;
    p.stat = stat;
  }
  // Reached only when every part has been read; each failure above returns first, so a half-filled
  // workspace does not get into the cache.
  CacheHSet(key, field, p, kProjectSeconds);
  return std::optional<Project>(std::move(p));
}

// Updates the row in one of two ways: a single statement when the quota is not part of the
// request, or a transaction under the company's lock when it is. Both run the same prepared SQL
// and arguments. The request is changed in place, so the caller sees the defaults that were put
// in.
Status WorkspaceStore::UpdateProject(SetProjectReq& req) {
  auto read = areas_.config->GetServerConfig();
  if (!read.ok()) return read.error();
  if (!read->has_value()) return Error{ErrorKind::kNotFound, 0, "get server config error"};
  const ServerConfig* config = &**read;
  auto dflt = [](std::optional<int64_t>& v, int64_t d) {
    // Only a 0 that was given is replaced; an absent field stays absent, unlike in OrDefault. For
    // max_segs_num, absent stays absent, 0 becomes the server's value and 8 stays 8.
    if (v && *v == 0) v = d;
  };
  dflt(req.max_segs_num, config->project_max_segs_num);
  dflt(req.min_seg_size, config->project_min_seg_size);
  dflt(req.max_seg_size, config->project_max_seg_size);
  dflt(req.max_upload_bandwidth, config->max_upload_bps);
  dflt(req.max_download_bandwidth, config->max_download_bps);
  PartialUpdate u("project");
  u.Set("name", req.name);
  u.Set("zone_id", req.zone_id);
  u.Set("description", req.description);
  u.Set("pkg_expire", req.pkg_expire);
  u.Set("pkg_expire_after_download", req.pkg_expire_after_download);
  u.Set("allow_pkg_level_expiration", req.allow_pkg_level_expiration);
  u.Set("max_seg_num", req.max_segs_num);
  u.Set("min_seg_size", req.min_seg_size);
  u.Set("max_seg_size", req.max_seg_size);
  u.Set("max_upload_bandwidth", req.max_upload_bandwidth);
  u.Set("max_download_bandwidth", req.max_download_bandwidth);
  u.Set("save_mode", req.save_mode);
  u.Set("pic_url", req.pic_url);
  u.Set("storage_quota", req.storage_quota);
  u.Finish("where id = ?", {req.project_id});
  // Without a new quota the sum of the company cannot change, so neither the lock nor a
  // transaction is needed.
  if (!req.storage_quota) return adb::DoExec(db_, u.sql(), u.args());
  // A quota raised beyond what the company has left is refused; a lower or
  // equal one always passes (also where the company is over its quota).
  // The company of a workspace never changes: it is read before the
  // transaction, whose first statement must be the lock (see below).
  auto owner = adb::DoQuery(db_, "select company_id from project where id = ?", req.project_id);
  if (!owner.ok()) return owner.error();
  // Empty both for a workspace without a company and for an id that has no row. The quota test is
  // skipped for either; with no row the update then matches nothing.
  const std::string company_id = owner->empty() ? "" : owner->front()[0];
  return InTx(db_, [&](adb::udb::Tx& tx) -> Status {
    if (!company_id.empty()) {
      if (auto s = CheckCompanyStorage(tx, company_id, req.project_id, *req.storage_quota); !s.ok()) {
        // Only the refusal for size is looked at again; a company that is gone or a failed query
        // ends the update at once.
        if (!s.error().Is(ErrorKind::kTooLarge)) return s;
        // Read under the company's lock, so no other quota change can slip in between this
        // comparison and the update.
        auto now = TxQuery(tx, "select storage_quota from project where id = ?", {req.project_id});
        if (!now.ok()) return now.error();
        // Say the limit is 100, the others hold 90 and this workspace has 30. A new quota of 20
        // does not fit into the 10 left but is below 30, so it passes; 35 is refused. If the
        // workspace has vanished meanwhile, the size error is what the caller gets.
        if (now->empty() || *req.storage_quota > appkit::Atoi64(now->front()[0])) return s;
      }
    }
    return TxExec(tx, u.sql(), u.args());
  });
}

// Sums straight from the tables with no cache of its own; GetProject uses it for total_size. The
// inner joins leave out every file that has no file_job row with the wanted operation and state.
Result<int64_t> WorkspaceStore::GetProjectSize(const std::string& project_id) {
  auto rows = adb::DoQuery(db_,
                           "select sum(b.size) from package a inner join file b on a.id = b.package_id inner join "
                           "file_job c on b.id = c.file_id where a.project_id = ?  and a.is_deleted = 0 and "
                           "c.operation = 1 and c.state = 2",
                           project_id);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return int64_t{0};
  return appkit::Atoi64(rows->front()[0]);
}

// Names are compared within one company only. The workspace's own row counts too, so asking for
// the name it already has answers true.
Result<bool> WorkspaceStore::ChkProjectNameDuplicated(const std::string& company_id, const std::string& name) {
  auto rows = adb::DoQuery(db_, "select 1 from project where company_id = ? and name = ?", company_id, name);
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

// Here and in ChkDeletePackage true means that nothing stands in the way, while in
// ChkExistTransferTask true means that something was found. Only the creator column counts; being
// a member or administrator elsewhere does not.
Result<bool> WorkspaceStore::ChkDeleteProject(const std::string& user_id) {
  auto rows = adb::DoQuery(db_, "select id from project where creater = ?", user_id);
  if (!rows.ok()) return rows.error();
  return rows->empty();
}

// Jobs in state 2 or 100 and jobs marked deleted do not hold the user back; an upload in any other
// state does.
Result<bool> WorkspaceStore::ChkDeletePackage(const std::string& user_id) {
  auto rows = adb::DoQuery(db_,
                           "select id from package_job where user_id = ? and operation= 1 and is_deleted = 0 and "
                           "state not in(2,100)",
                           user_id);
  if (!rows.ok()) return rows.error();
  return rows->empty();
}

// An empty project_id asks about all workspaces of the user. Otherwise the job is tied to the
// workspace through its package; the condition on package_job.user_id drops the packages without a
// job that the right join would keep, so it works like an inner join.
Result<bool> WorkspaceStore::ChkExistTransferTask(const std::string& user_id, const std::string& project_id) {
  auto rows = project_id.empty()
                  ? adb::DoQuery(db_, "select id from package_job where user_id = ? and is_deleted = 0 and state = 1",
                                 user_id)
                  : adb::DoQuery(db_,
                                 "select package_job.id from package_job right join package on "
                                 "package_job.package_id=package.id where package_job.user_id = ? and "
                                 "package.project_id = ? and package_job.is_deleted = 0 and package_job.state = 1",
                                 user_id, project_id);
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

Status WorkspaceStore::RemoveProject(const std::string& project_id) {
  // The order matters. The four settings deletes find their rows through project_user, so that
  // table may only be emptied after them, and group members are found through project_group, which
  // goes last. Each statement has exactly one placeholder, the workspace id, and a new step must
  // keep to that.
  const char* steps[] = {
      "delete from project where id = ? ",
      "delete s from project_setting s inner join project_user u on s.id = u.settings_id where u.project_id = ?",
      "delete e from project_setting_pkg_events e inner join project_user u on e.settings_id = u.settings_id where "
      "u.project_id = ?",
      "delete m from project_setting_pub_methods m inner join project_user u on m.settings_id = u.settings_id where "
      "u.project_id = ?",
      "delete n from project_default_notification n inner join project_user u on n.settings_id = u.settings_id "
      "where u.project_id = ?",
      "delete from project_user where project_id = ? ",
      "delete from project_default_recipients where project_id = ? ",
      "delete gm from project_group_member gm inner join project_group g on gm.group_id = g.id where g.project_id "
      "= ?",
      "delete from project_group where project_id = ?",
  };
  // One transaction for all steps: if the memberships were gone while some settings remained, no
  // later run could find those settings any more.
  return InTx(db_, [&](adb::udb::Tx& tx) -> Status {
    for (const char* sql : steps)
      if (auto st = TxExec(tx, sql, {project_id}); !st.ok()) return st;
    return Status{};
  });
}

// Finds whose lists to drop from the membership rows, so it must run before RemoveProject deletes
// them, or it would find nobody. SaveProject, UpdateProject and RemoveProject do not call it
// themselves.
Status WorkspaceStore::ClearCacheProjects(const std::string& project_id) {
  // The members from the table: a cached list may be the one being replaced.
  auto users = areas_.members->ReadProjectUsers(project_id, "");
  if (!users.ok()) return users.error();
  std::vector<std::string> drop;
  // Deleting the user's key drops the whole hash, and with it every sort and type variant
  // GetProjects has stored. The single workspace cached under keys::Project is not touched.
  for (const auto& u : users->user_list) drop.push_back(keys::Projects(u.id));
  return CacheDels(drop);
}

}  // namespace tarni::manager
