// Members' notification settings (the same in all of a user's memberships,
// written across them in one transaction), cache purges after membership
// changes, invitations, download links and the workspace activity log.
#include "manager/models/internal.h"
#include "manager/models/store_accounts.h"
#include "manager/models/store_members.h"
#include "manager/models/store_settings.h"

namespace tarni::manager {

using namespace internal;

namespace {

// One settings id of the user's memberships; none without membership.
Result<std::optional<std::string>> OneSettingsId(const adb::Handle& db, const std::string& user_id) {
  // Any one of the rows will do, because ForAllSettings writes the same content under each
  // settings id of the user. That is why there is no order by and why the readers look at a single
  // id.
  auto rows = adb::DoQuery(db, "select settings_id from project_user where user_id = ? limit 1", user_id);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(rows->front()[0]);
}

// Runs `per_settings` for every settings id of the user in one transaction.
Status ForAllSettings(const adb::Handle& db, const std::string& user_id,
                      const std::function<Status(adb::udb::Tx&, const std::string&)>& per_settings) {
  // A user without memberships gives an empty list: the loop below then does nothing and the
  // result is ok, so the update methods do not report a missing membership.
  auto rows = adb::DoQuery(db, "select a.settings_id from project_user a where a.user_id = ?", user_id);
  if (!rows.ok()) return rows.error();  // nothing was written
  return InTx(db, [&](adb::udb::Tx& tx) -> Status {
    for (const auto& r : *rows) {
      // A membership row without a settings id is passed over; otherwise per_settings would delete
      // and insert rows under an empty id that belongs to no settings.
      if (r[0].empty()) continue;
      // The first failure ends the loop and is handed to InTx as the outcome of the whole
      // transaction, so the remaining ids are not tried.
      if (auto s = per_settings(tx, r[0]); !s.ok()) return s;
    }
    return Status{};
  });
}

}  // namespace

Result<std::optional<ProjectSettings>> SettingsStore::GetSettingEvents(const std::string& user_id) {
  auto sid = OneSettingsId(db_, user_id);
  if (!sid.ok()) return sid.error();
  if (!sid->has_value()) return std::optional<ProjectSettings>{};
  ProjectSettings s;
  // Both lists are created before anything is read, so a member with no stored rows gets two empty
  // lists. None is kept for a user without membership.
  s.sub_pkgevts.emplace();
  s.pub_methods.emplace();
  auto events = adb::DoQuery(db_, "select code from project_setting_pkg_events where settings_id = ?", **sid);
  if (!events.ok()) return events.error();
  for (const auto& r : *events) s.sub_pkgevts->push_back(r[0]);
  // Only the code is taken into the answer; UpdateSettingEvents writes the same value to code and
  // name.
  auto methods = adb::DoQuery(db_, "select code,name from project_setting_pub_methods where settings_id = ?", **sid);
  if (!methods.ok()) return methods.error();
  for (const auto& r : *methods) s.pub_methods->push_back(r[0]);
  return std::optional<ProjectSettings>(std::move(s));
}

// Replaces both lists as a whole instead of merging them. With a and b stored, a change listing b
// and c leaves b and c. A list that is absent from the change counts as empty, so a request
// carrying only sub_pkgevts also clears the stored pub_methods.
Status SettingsStore::UpdateSettingEvents(const std::string& user_id, const SetSettingsEventsReq& change) {
  // A named static object gives both branches of the conditionals below the same const lvalue
  // type, so the references bind to the request's own vectors without a copy.
  static const std::vector<std::string> kNone;
  const auto& events = change.settings.sub_pkgevts ? *change.settings.sub_pkgevts : kNone;
  const auto& methods = change.settings.pub_methods ? *change.settings.pub_methods : kNone;
  return ForAllSettings(db_, user_id, [&](adb::udb::Tx& tx, const std::string& sid) -> Status {
    // The deletes come first so that the inserts start from an empty set. This also makes it
    // harmless for two memberships to share a settings id: the second pass removes what the first
    // one wrote and writes it again.
    if (auto st = TxExec(tx, "delete from project_setting_pkg_events where settings_id = ?", {sid}); !st.ok())
      return st;
    if (auto st = TxExec(tx, "delete from project_setting_pub_methods where settings_id = ?", {sid}); !st.ok())
      return st;
    // Each entry becomes a row with a freshly made id; the loop does not filter values that occur
    // twice in the request.
    for (const auto& e : events)
      if (auto st = TxExec(tx, "insert into project_setting_pkg_events(id,code,settings_id) values(?,?,?)",
                           {appkit::GetMongoObjectId(), e, sid});
          !st.ok())
        return st;
    // The method is bound twice, once for code and once for name.
    for (const auto& m : methods)
      if (auto st = TxExec(tx, "insert into project_setting_pub_methods(id,code,name,settings_id) values(?,?,?,?)",
                           {appkit::GetMongoObjectId(), m, m, sid});
          !st.ok())
        return st;
    return Status{};
  });
}

// Works like UpdateSettingEvents: the old addresses are deleted and the given ones inserted under
// each settings id. An empty mail_list therefore leaves the user with no notification addresses.
Status SettingsStore::UpdateDefaultNotification(const std::string& user_id, const UpdateDefaultNotificationReq& change) {
  return ForAllSettings(db_, user_id, [&](adb::udb::Tx& tx, const std::string& sid) -> Status {
    if (auto st = TxExec(tx, "delete from project_default_notification where settings_id = ?", {sid}); !st.ok())
      return st;
    for (const auto& mail : change.settings.mail_list)
      if (auto st = TxExec(tx, "insert into project_default_notification(settings_id,mail) values(?,?)", {sid, mail});
          !st.ok())
        return st;
    return Status{};
  });
}

Result<std::optional<ProjectDefaultNotificationUserInfo>> SettingsStore::GetDefaultNotification(const std::string& user_id) {
  ProjectDefaultNotificationUserInfo out;
  auto sid = OneSettingsId(db_, user_id);
  if (!sid.ok()) return sid.error();
  if (!sid->has_value()) return std::optional<ProjectDefaultNotificationUserInfo>{};
  // The left join keeps addresses that match no account; an inner join would drop them from the
  // answer. The email is read from a.mail for the same reason, since b has no values in such a
  // row.
  auto rows = adb::DoQuery(db_,
                           "select a.mail,b.user_id,b.user_name from project_default_notification a left join user b "
                           "on a.mail = b.email where settings_id = ?",
                           **sid);
  if (!rows.ok()) return rows.error();
  for (const auto& r : *rows) {
    UserInfoA u;
    u.email = r[0];
    u.id = r[1];
    u.name = r[2];
    out.users.push_back(std::move(u));
  }
  return std::optional<ProjectDefaultNotificationUserInfo>(std::move(out));
}

// Collects the keys first and deletes them in one call. With two users, one group and one owner
// that makes ten keys: one for the owner, one for the group, two for the workspace and three for
// each user. A key may be listed twice when an owner is also among the users.
Status SettingsStore::ProjectLeaveCacheClear(const std::vector<std::string>& user_ids, const std::string& project_id,
                                     const std::vector<std::string>& group_ids,
                                     const std::vector<std::string>& owner_ids) {
  std::vector<std::string> drop;
  for (const auto& r : owner_ids) drop.push_back(keys::DefaultRecipients(r, project_id));
  for (const auto& g : group_ids) drop.push_back(keys::Group(g));
  // The workspace's own keys are dropped only when somebody leaves, so a call with groups or
  // owners alone keeps them. DeleteWorkspaceRows deletes these two itself, which covers a
  // workspace without members.
  if (!user_ids.empty()) {
    drop.push_back(keys::Project(project_id));
    drop.push_back(keys::ProjectUsers(project_id));
  }
  for (const auto& u : user_ids) {
    drop.push_back(keys::Projects(u));
    drop.push_back(keys::DefaultRecipients(u, project_id));
    drop.push_back(keys::Groups(project_id, u));
  }
  return CacheDels(drop);
}

// The member list is dropped even when user_ids is empty; each user given adds the key of his own
// workspace list.
Status SettingsStore::ProjectAddUserCacheClear(const std::vector<std::string>& user_ids, const std::string& project_id) {
  std::vector<std::string> drop = {keys::ProjectUsers(project_id)};
  for (const auto& u : user_ids) drop.push_back(keys::Projects(u));
  return CacheDels(drop);
}

Result<std::pair<int, std::optional<InviteInfo>>> SettingsStore::ChkInvite(const std::string& code) {
  using Answer = std::pair<int, std::optional<InviteInfo>>;
  // A failed read is returned as an error and only a successful read without a record becomes -1,
  // so a cache outage is not reported as a missing invitation.
  auto read = CacheRead<InviteInfo>(keys::Invite(code));
  if (!read.ok()) return read.error();
  auto& invite = *read;
  if (!invite) return Answer{-1, std::nullopt};
  // The answer goes to the invited user's client: no digest in it.
  if (invite->user_info) invite->user_info->password.clear();
  if (invite->user_info_invite) invite->user_info_invite->password.clear();
  auto account = areas_.accounts->GetUserInfoByEmailNoCache(invite->user_to, "");
  if (!account.ok()) return account.error();
  // Without an account there is no user id to test for membership, so this answer has to come
  // before the member lookup.
  if (!account->has_value()) return Answer{0, std::move(invite)};
  auto member = areas_.members->ChkGetMembers(invite->project_id, (*account)->id);
  if (!member.ok()) return member.error();
  if (member->has_value()) return Answer{-2, std::move(invite)};
  return Answer{-3, std::move(invite)};
}

// The number is 1 when the record is there after the call, whether it was found or has just been
// inserted, and 0 together with the error when a query failed. Repeating an invitation thus gives
// 1 without a second insert.
std::pair<int, Status> SettingsStore::AddProjectInviteRecord(const std::string& project_id, const std::string& user_id,
                                                     const std::string& email) {
  auto rows = adb::DoQuery(db_, "select * from project_invite_record where project_id=? and user_id=? and email=?",
                           project_id, user_id, email);
  if (!rows.ok()) return {0, rows.error()};
  if (!rows->empty()) return {1, Status{}};
  auto st = adb::DoExec(db_, "insert into project_invite_record (project_id,user_id,email,create_at) values(?,?,?,?)",
                        project_id, user_id, email, appkit::GetNowUTC2());
  return {st.ok() ? 1 : 0, st};
}

Result<Page<ProjectInviteRecord>> SettingsStore::GetProjectInviteRecord(const std::string& project_id,
                                                                const std::string& user_id, int64_t page_size,
                                                                int64_t page_num) {
  // The total is counted without the page limit, so it stays the same whichever page is asked for.
  auto total = adb::DoQuery(db_, "select count(id) from project_invite_record where project_id=? and user_id=?",
                            project_id, user_id);
  if (!total.ok()) return total.error();
  std::string sql =
      "select id,project_id,user_id,email,create_at from project_invite_record where project_id=? and user_id=?";
  adb::udb::Args args{project_id, user_id};
  // A page number of 0 or less adds no limit, and all matching rows are returned.
  if (page_num > 0) {
    // A page size of 0 reads no rows, as LIMIT n,0 does.
    auto w = page_size == 0 ? utils::Result<appkit::PageWindow>(appkit::PageWindow{})
                            : appkit::PageByNumber(page_num, page_size);
    if (!w.ok()) return Error::Invalid(w.error().message);
    sql += " limit ?,?";
    // The arguments are matched by position: the two ids are already in args, then the offset and
    // the row count follow in the order of "limit ?,?".
    args.emplace_back(w->offset);
    args.emplace_back(w->limit);
  }
  auto rows = adb::DoQuery(db_, sql, args);
  if (!rows.ok()) return rows.error();
  Page<ProjectInviteRecord> page;
  page.total = total->empty() ? 0 : appkit::Atoi64(total->front()[0]);
  for (const auto& r : *rows) page.items.push_back(ProjectInviteRecord{r[0], r[1], r[2], r[3], StampOf(r[4])});
  return page;
}

Result<std::pair<int, std::optional<PkgDownload>>> SettingsStore::GetPkgInfoByToken(const std::string& token) {
  using Answer = std::pair<int, std::optional<PkgDownload>>;
  auto read = CacheRead<PkgDownload>(keys::PkgDownload(token));
  if (!read.ok()) return read.error();
  auto& rec = *read;
  if (!rec) return Answer{-1, std::nullopt};
  // The cached record only says whom and what the link was made for; the ids taken from it are
  // checked against the tables below, so a change since then takes effect while the link still
  // lives.
  const std::string pkg_id = rec->pkg_info ? rec->pkg_info->id : "";
  const std::string project_id = rec->pkg_info ? rec->pkg_info->project_id : "";
  const std::string user_id = rec->user_info ? rec->user_info->id : "";
  auto pkg = adb::DoQuery(db_, "select is_deleted from package where id = ?", pkg_id);
  if (!pkg.ok()) return pkg.error();
  // The checks run in a fixed order and the first that fails decides the code: if the package is
  // deleted and the user has also left, the answer is -2. A missing row counts like a set flag,
  // and none of the refusals carries the record.
  if (pkg->empty() || pkg->front()[0] == "1") return Answer{-2, std::nullopt};
  auto job = adb::DoQuery(db_, "select is_disable from package_job where package_id = ? and user_id = ?", pkg_id,
                          user_id);
  if (!job.ok()) return job.error();
  if (job->empty() || job->front()[0] == "1") return Answer{-3, std::nullopt};
  auto member = adb::DoQuery(db_, "select project_id from project_user where project_id = ? and user_id = ?",
                             project_id, user_id);
  if (!member.ok()) return member.error();
  if (member->empty()) return Answer{-4, std::nullopt};
  return Answer{0, std::move(rec)};
}

Result<Page<LogOp>> SettingsStore::GetProjectLogData(const ProjectLogQuery& q) {
  const std::string begin = appkit::TimeStamp2StrL(q.start);
  const std::string end = appkit::TimeStamp2StrL(q.end);
  // The key holds the workspace and the time range but not the page, so different pages of one
  // range share a single cached list.
  const std::string key = keys::ProjectLog(q.project_id, begin, end);
  std::vector<LogOp> list;
  // Anything but a hit leads to the table, so the cache is only a shortcut here, unlike in
  // ChkInvite, where the cached record is the only source.
  if (auto hit = CacheGet<ProjectLogOPs>(key)) {
    list = std::move(hit->project_log_data);
  } else {
    // Both ends of the range are included. The limit applies before paging: of 2500 matching
    // entries only the newest 2000 can be reached, on whatever page.
    auto rows = adb::DoQuery(db_,
                             "select operator_id,operator_name,to_user_id,to_user_name, action,details,project_id,"
                             "project_name,operation_at,ip,data from log_op where  operation_at >= ? and "
                             "operation_at <= ? and project_id = ? and action in (3,4,10,11,12,20,23,24) order by "
                             "operation_at desc limit 2000",
                             begin, end, q.project_id);
    if (!rows.ok()) return rows.error();
    // An empty result is not cached, so the first entry in a quiet range shows at the next
    // request. A filled list is reused until it expires, and entries added to its range meanwhile
    // stay out of the answer.
    if (!rows->empty()) {
      for (const auto& r : *rows) {
        LogOp e;
        e.operator_id = r[0];
        e.operator_name = r[1];
        e.to_user_id = r[2];
        e.to_user_name = r[3];
        e.action = appkit::Atoi64(r[4]);
        e.details = r[5];
        e.project_id = r[6];
        e.project_name = r[7];
        e.operation_at = StampOf(r[8]);
        e.ip = r[9];
        e.data = r[10];
        list.push_back(std::move(e));
      }
      // The list is copied into the cache record because it is still needed for the page cut
      // below. The outcome of the write is not looked at: the rows already read are returned
      // either way.
      CacheSet(key, ProjectLogOPs{list}, kProjectLogSeconds);
    }
  }
  return PageOf(std::move(list), q.page_size, q.page_num, false);
}

// Stores the record under the key that GetPkgInfoByToken reads; once it has expired, the token is
// answered with -1.
Status SettingsStore::CachePkgDownload(const std::string& token, const PkgDownload& record) {
  return CacheStore(keys::PkgDownload(token), record, kPkgDownloadSeconds);
}

Status SettingsStore::CacheDownloadUsers(const std::string& package_id, const DownloadUser& users) {
  return CacheStore(keys::PkgDownloadUsers(package_id), users, kPkgDownloadSeconds);
}

}  // namespace tarni::manager
