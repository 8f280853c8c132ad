#pragma once
// The manager data layer: its operations over the platform database and the
// manager's Redis (appkit::cache, initialised by the program).
//
// Every look-up answers "absent" and "failed" apart: Result<std::optional<T>>
// (or Result<bool>, Result<code>) whose error is a failed store, never a
// refusal. Records kept in the database are read through caches with fixed
// lifetimes: a failed cache read falls back to the table and a failed cache
// write is only logged, since the table's answer is right. Records that live
// only in Redis (sessions, client bindings, identity codes, download links)
// fail with Redis. Dropping a cached copy after a change reports its
// failure: a copy left in place would keep answering the old record.
//
//   auto h = appkit::db::OpenDB(source, 3600, 100, 10);
//   manager::Store md(*h);
//   auto who = md.DoAuth(1, token);
//   if (!who.ok()) ... 5xx: Redis failed
//   else if (!who->has_value()) ... not signed in
//
// Password digests leave the layer only through GetUserInfoByEmailNoCache
// (the sign-in check); no cached record and no log line holds one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manager/models/records.h"
#include "utils/appkit/db/db.h"
#include "utils/utils/status/status.h"
#include "utils/utils/thread/bounded_writer.h"

namespace tarni::manager {

using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;

// Lifetimes of the cache families, in seconds.
inline constexpr long long kTokenSeconds = 7200;
inline constexpr long long kActiveAppSeconds = 60;
inline constexpr long long kUserInfoSeconds = 604800;
inline constexpr long long kIdCodeSeconds = 1800;
inline constexpr long long kCompanySeconds = 600;
inline constexpr long long kZoneSeconds = 7200;
inline constexpr long long kQuotaSeconds = 300;
inline constexpr long long kProjectUsersSeconds = 7200;
inline constexpr long long kProjectsSeconds = 7200;
inline constexpr long long kProjectSeconds = 60;
inline constexpr long long kWorkspaceListSeconds = 7200;  // recipients, groups, permission lists
inline constexpr long long kProjectLogSeconds = 600;
inline constexpr long long kPkgDownloadSeconds = 604800;  // download links of "new" package events
// Ticket type that is always listed, with this full size.
inline constexpr int64_t kTicketTypeAlways = 100;
inline constexpr int64_t kTicketTypeAlwaysTraffic = 10737418240;

// The page query of the solution user list.
struct SolutionUsersQuery {
  int64_t page_size = 0, page_no = 0;
  std::string sort, name, account, email;
};

struct SolutionUsersPage {
  int64_t total = 0;
  std::vector<UserInfoEx> users;
};

// One page of a list and the length of the whole list.
template <class T>
struct Page {
  int64_t total = 0;
  std::vector<T> items;
};

// A change that also ends the user's sessions: `stored` is the change
// itself; `sessions` (meaningful once stored) whether every session and the
// client binding were ended. A change stored with sessions still live is
// not done: the caller must say so.
struct SessionsEnding {
  Status stored;
  Status sessions;
  bool ok() const { return stored.ok() && sessions.ok(); }
};

// The answer of ChkGetPermission: the code, the asking member, the target.
struct PermissionCheck {
  int code = -1;
  std::optional<UserInfo2> member, target;
};

// The texts as a set.
std::vector<std::string> genMap(const std::vector<std::string>& texts);
// `a` followed by the entries of `b` that are neither in `a` nor already appended.
std::vector<std::string> merge(std::vector<std::string> a, const std::vector<std::string>& b);

class Store {
 public:
  struct Options {
    size_t log_queue = 1000;  // activity-log rows waiting at most; more are dropped (counted, logged)
  };
  // `admin` is the administration database (system operators); may be null.
  explicit Store(appkit::db::Handle db, appkit::db::Handle admin = nullptr);
  Store(appkit::db::Handle db, appkit::db::Handle admin, Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const appkit::db::Handle& db() const { return db_; }

  // ---- sessions and client binding ----
  // The user id of the live session that the token names (type 1 only),
  // renewed by the check; none when the token names no live session; an
  // error when Redis could not be asked, which is never "not signed in".
  Result<std::optional<std::string>> DoAuth(int auth_type, const std::string& token);
  // (bound, user id): whether the token is the one of the user's current
  // client binding; (false, "") for a token that is not "<user id>_<hex>".
  Result<std::pair<bool, std::string>> ChkAppActive(const std::string& token);
  // True when the user of the binding has one.
  Result<bool> ChkActiveApp(const ActiveApp& app);
  Status CacheActiveApp(const ActiveApp& app);
  // Moves the user's binding to the displaced record (ok also when there is
  // none); an error when it could not be read, moved or deleted.
  Status CacheActiveAppRemove(const std::string& user_id);
  // Binds the client unless another client (another token) holds the
  // user's binding, tested and written by one Redis script so that clients
  // binding at once cannot all find the binding free: true when bound,
  // false when bound elsewhere, the Redis error (logged) otherwise.
  Result<bool> BindActiveAppIfFree(const ActiveApp& app);
  // 1 renewed, -2 renewal failed, -4 displaced (reported once), -3 another
  // client is bound, -1 no binding.
  Result<int> DoKeepAlive(const std::string& token, const std::string& user_id);
  // False when the user has no binding to renew.
  Result<bool> DoKeepAlivePrivate(const std::string& user_id);
  Status RefreshUserLogin(const UserInfoEx& user, const LoginReq& req);
  // Sign-out: the user's user_login row gets state 0.
  Status SignOutUserLogin(const std::string& user_id);
  // Deletes every session token of the user and removes his client binding
  // (the bound client's next keep-alive is told it was displaced). An error
  // when Redis failed on the way: some sessions may then still be live.
  Status EndUserSessions(const std::string& user_id);
  // Queues the row for the activity-log writer; an error when it was
  // refused (queue full or closed: counted and logged).
  Status SaveLog(const LogOp& entry);
  void DrainLog();
  utils::thread::BoundedWriter<LogOp>::Counts LogCounts() const;
  // One status per id; kInvalidArgument when an id is not 24 hex digits;
  // the Redis error when the sessions or bindings could not be listed.
  Result<std::vector<UserStatus>> GetUserAppStatus(const std::vector<std::string>& user_ids);
  // The user, or none when no user has the id. A failed cache read falls
  // back to the table; only a failed table read is an error.
  Result<std::optional<UserInfoEx>> GetUserInfo(const std::string& user_id);
  Status CacheUserInfo(const UserInfoEx& user);
  Status UpdateUserInfo(const std::string& user_id, const UserReq& change);
  // Drops every cached record that shows the user; the first failure.
  Status RemoveUserInfoCache(const std::string& user_id);

  // ---- accounts ----
  // The new user's id; kDuplicate when the e-mail or the account is taken.
  Result<std::string> SaveUser(const NewUserReq& req);
  // With a password given it also ends the user's sessions and binding.
  SessionsEnding UpdateUser(const UpdateUserReq& req);
  // A changed password also ends the user's sessions and client binding.
  SessionsEnding UpdateUserPassword(const std::string& user_id, const std::string& password);
  Status UpdateLanguageTimeZone(const UpdateLanguageTimeZoneReq& req, const std::string& user_id);
  // The sign-in look-up: the only record that carries the password digest.
  Result<std::optional<UserInfoEx>> GetUserInfoByEmailNoCache(const std::string& email, const std::string& account);
  Result<std::optional<UserInfoEx>> GetUserInfoByMail(const std::string& email);
  Result<std::optional<UserInfo>> GetUserByAccount(const std::string& account);
  Result<std::vector<UserInfoEx>> GetUsersByCompanyID(const std::string& company_id);
  Result<SolutionUsersPage> GetSolutionUsers(const SolutionUsersQuery& q);
  Result<bool> IsBlaskUser(const std::string& user_id);
  // True when the user's security group (if any) lists the device.
  Result<bool> ChkSecurityGroup(const UserInfoEx& user, const std::string& device_id);
  Result<bool> ChkSmtp();
  Status SaveIdCode(const std::string& code, const UserInfoB& user);
  // Takes the code: the read and the deletion are one command.
  Result<std::optional<UserInfoB>> GetIdCode(const std::string& code);
  Result<std::vector<AdminUser>> GetSystemAdmin();
  Result<bool> CheckSystemAdminExistByEmail(const std::string& email);
  Result<std::vector<UserInfoEx>> GetCompanyAdmin(const std::string& company_id);
  Result<std::vector<UserInfoEx>> GetProjectAdmin(const std::string& project_id);

  // ---- traffic quota ----
  // None when the balance cannot be computed (no calculation, no balance
  // row or no user); an error when a read failed.
  Result<std::optional<UserQuota>> GetUserQuotaReal(const std::string& user_id, const std::string& now);
  Result<std::optional<UserQuota>> GetUserQuota(const std::string& user_id);
  Result<std::optional<UserQuota>> QueryQuotaDetail(const std::string& user_id, const std::string& sort);
  // 1 recorded; -1 already recorded ("已经存在该单据。"); -2 database error.
  std::pair<int, Status> SaveQuotaInsert(const UserQuotaInsert& ticket);
  // 1 credited; -1 lock not obtained; -2 no balance row; -3 the batch failed
  // or the ticket is not a recorded, uncredited one.
  std::pair<int, Status> DoCalTrafficInsert(const UserQuotaInsert& ticket);
  Result<bool> ChkGetUserAvailableTraffic(const std::string& requester_id, const std::string& owner_id,
                                          const std::string& project_id);

  // ---- server configuration, zones, companies ----
  // None when the table holds no row.
  Result<std::optional<ServerConfig>> GetServerConfig();
  // 1 fits, 113 below, 114 above the supported range; -1 no configuration.
  Result<int> ChkCompatibility(int64_t compatibility);
  Result<std::optional<ServerInfo>> GetServerInfo();
  Status UpdateServerConfig(const UpdateServerConfigReq& change);
  Result<std::optional<ZoneA>> GetZoneA(const std::string& zone_id);
  Result<GetZonesRsp> GetZones(const std::string& company_id);
  Result<ZoneA> SaveZonePrivate(const CreateZonePrivateReq& req);
  Status UpdateZonePrivate(const SetZonePrivateReq& change);
  Result<bool> ChkZoneIsExist(const ZoneA& zone);
  // True when a zone other than `zone_id` has this host or this secret key
  // (a shared key would let one zone sign as the other).
  Result<bool> ChkZoneTaken(const std::string& zone_id, const std::string& host, const std::string& secret_key);
  // True when a workspace lies in the zone.
  Result<bool> ZoneInUse(const std::string& zone_id);
  // True when no workspace lies in the zone (it may be deleted).
  Result<bool> ChkZoneDel(const std::string& zone_id);
  // Deletes the zone row and its cached record (an error also when only
  // the cached record could not be dropped: it still names the zone).
  Status RemoveZone(const std::string& zone_id);
  // The ids of every company.
  Result<std::vector<std::string>> GetCompanyIds();
  Result<std::optional<Company>> GetCompanyById(const std::string& company_id);
  // Reads the company again into its cache entry (dropped when the company
  // is gone); an error when the row or the cache could not be reached.
  Status CompanyReload(const std::string& company_id);
  Result<int64_t> GetCompanyAllocatedStoage(const std::string& company_id);
  // kInvalidArgument for an empty list (it would sum every workspace).
  Result<int64_t> GetStorageFileSizeByWorkspaceIDs(const std::vector<std::string>& workspace_ids);
  Result<int64_t> GetCompanyUsedNearlineStorageSize(const std::string& company_id);

  Result<std::vector<Project>> GetProjectsbyCompanyID(const std::string& company_id);

  // ---- workspace store ----
  // SaveProject and UpdateProject test a workspace's storage quota against
  // its company's in the transaction that stores it, under a lock of the
  // company's row: kTooLarge when the company has not that much left (an
  // UpdateProject that does not raise the quota always passes).
  Result<Project> SaveProject(const CreateProjectReq& req, const std::string& user_id, const std::string& user_name,
                              const ServerConfig& config);
  Result<Page<Project>> GetProjects(const std::string& user_id, const ProjectListQuery& q);
  Result<std::optional<Project>> GetProject(const std::string& project_id, const ProjectQuery& q);
  // May set the request's zero segment and bandwidth fields to the server defaults.
  Status UpdateProject(SetProjectReq& req);
  Result<int64_t> GetProjectSize(const std::string& project_id);
  Result<bool> ChkProjectNameDuplicated(const std::string& company_id, const std::string& name);
  // True when no workspace was created by the user.
  Result<bool> ChkDeleteProject(const std::string& user_id);
  // True when the user has no unfinished upload.
  Result<bool> ChkDeletePackage(const std::string& user_id);
  Result<bool> ChkExistTransferTask(const std::string& user_id, const std::string& project_id);
  Status RemoveProject(const std::string& project_id);
  // RemoveProject, then the caches of its members, groups and recipient lists.
  Status DeleteWorkspaceRows(const std::string& project_id);
  // Drops the workspace lists of every member; the first failure.
  Status ClearCacheProjects(const std::string& project_id);

  // ---- members, roles and permissions ----
  // True when the member list is in the cache (found there or stored now);
  // false when the workspace has no member or the list could not be cached.
  Result<bool> cacheProjectUser(const std::string& project_id);
  // The member, or none when the user is no member of the workspace.
  Result<std::optional<UserInfo2>> ChkGetMembers(const std::string& project_id, const std::string& user_id);
  Result<std::optional<UserInfo2>> ChkGetMembersByDB(const std::string& project_id, const std::string& user_id);
  // 0 may apply; -1 caller no member or lacks 001003/001004; -2 unknown user;
  // -3 added user already a member; -4 removed user no member; -5 removed
  // user is the creator; -6 the caller removes himself. An empty `caller`
  // is an operator outside the workspace: the caller checks (-1, -6) are
  // skipped. A failed read is the error, never one of the codes.
  Result<std::pair<int, std::vector<ProjectUserA>>> ChkUpdateMember(const std::string& project_id,
                                                                    const std::string& caller,
                                                                    const SetMemberReq& req);
  // kDuplicate (nothing changed) when an added user is a member by then:
  // project_user holds one row per workspace and user.
  Status UpdateMember(const std::string& project_id, const SetMemberReq& req,
                      const std::vector<ProjectUserA>& removed);
  Status UpdatePermission(const std::string& project_id, const SetPermissionReq& req, UserInfo2& member);
  Result<Page<ProjectUser>> GetMembers(const std::string& project_id, const MemberListQuery& q);
  Result<Page<ProjectUser>> GetMembersWithNoHide(const std::string& viewer_id, const std::string& project_id,
                                                 const MemberListQuery& q);
  Result<PermissionCheck> ChkGetPermission(const std::string& user_id, const std::string& project_id,
                                           const std::string& target_id, const std::vector<std::string>& codes);
  // The role's permission rows; none when the role has none. The rows read
  // from the table are the answer also when they could not be cached.
  Result<std::optional<RolePermissions>> GetPermissionOfRole(int64_t role_id);
  Result<std::vector<std::string>> GetUserProjectPermissions(utils::db::Executor& db, const std::string& user_id,
                                                             const std::string& project_id, int64_t is_allowed,
                                                             bool use_cache);
  Status UpdateUserProjectPermission(utils::db::Executor& db, const std::string& user_id,
                                     const std::string& project_id, const std::string& code, int64_t is_allowed,
                                     bool purge);
  Status InsertUserProjectPermission(utils::db::Executor& db, const std::string& user_id,
                                     const std::string& project_id, int64_t role_id, const std::string& code,
                                     int64_t is_allowed, bool purge);
  Result<std::vector<std::string>> GetAllPermissions(int64_t role_id, const std::string& user_id,
                                                     const std::string& project_id);
  // Makes the user's allowed overrides equal `codes`, in one transaction.
  Status UpdatePermissions(utils::db::Database& db, int64_t role_id, const std::string& user_id,
                           const std::string& project_id, const std::vector<std::string>& codes, bool use_cache);
  // 0 and the member; -1 no member; -2 the creator (who cannot leave).
  Result<std::pair<int, std::optional<UserInfo2>>> ChkLeaveProject(const std::string& project_id,
                                                                   const std::string& user_id);
  Status UpdateLeaveProject(const std::string& project_id, const UserInfo2& member);
  // kDuplicate (nothing changed) when the user is a member already.
  Status InviteAccept(const std::string& project_id, const std::string& user_id);

  // ---- default recipients and groups ----
  Result<std::vector<UserInfoEx>> GetDefaultRecipients(const std::string& user_id, const std::string& project_id);
  Result<std::vector<std::string>> GetRecipientsOwner(const std::string& project_id);
  Result<std::vector<std::string>> GetGroupsAll(const std::string& project_id);
  // 0 may apply; -1 the owner is no member; -2 unknown user; -3 a receiver already listed.
  Result<int> ChkUpdateDefaultRecipients(const std::string& project_id, const std::string& user_id,
                                         const SetDefaultRecipientsReq& req);
  Status UpdateDefaultRecipients(const std::string& user_id, const std::string& project_id,
                                 const SetDefaultRecipientsReq& req);
  Result<std::string> SaveGroup(const CreateGroupReq& req, const std::string& user_id);
  Result<GetGroupsRsp> GetGroups(const std::string& user_id, const GroupListQuery& q);
  Result<std::optional<Group>> GetGroup(const std::string& user_id, const std::string& group_id, const GroupQuery& q);
  Status UpdateGroup(const std::string& user_id, const std::string& group_id, const SetGroupReq& req);
  // 0 may apply; -1 the owner is no member; -3 an added user is no member;
  // -4 an added user is in the group already.
  Result<int> ChkUpdateGroupMembers(const std::string& group_id, const std::string& project_id,
                                    const std::string& user_id, const SetGroupMembersReq& req);
  Status UpdateGroupMembers(const std::string& group_id, const SetGroupMembersReq& req);
  Status RemoveGroup(const std::string& group_id);

  // ---- member settings, invitations, share tokens, workspace log ----
  // None when the user is a member of no workspace.
  Result<std::optional<ProjectSettings>> GetSettingEvents(const std::string& user_id);
  Status UpdateSettingEvents(const std::string& user_id, const SetSettingsEventsReq& change);
  Status UpdateDefaultNotification(const std::string& user_id, const UpdateDefaultNotificationReq& change);
  // None when the user is a member of no workspace.
  Result<std::optional<ProjectDefaultNotificationUserInfo>> GetDefaultNotification(const std::string& user_id);
  Status ProjectLeaveCacheClear(const std::vector<std::string>& user_ids, const std::string& project_id,
                                const std::vector<std::string>& group_ids, const std::vector<std::string>& owner_ids);
  Status ProjectAddUserCacheClear(const std::vector<std::string>& user_ids, const std::string& project_id);
  // -1 no invitation; 0 no account; -2 already a member; -3 an account that
  // is no member. User records in the answer carry no password digest.
  Result<std::pair<int, std::optional<InviteInfo>>> ChkInvite(const std::string& code);
  std::pair<int, Status> AddProjectInviteRecord(const std::string& project_id, const std::string& user_id,
                                                const std::string& email);
  Result<Page<ProjectInviteRecord>> GetProjectInviteRecord(const std::string& project_id, const std::string& user_id,
                                                           int64_t page_size, int64_t page_num);
  // 0 and the record; -1 no such link; -2 package deleted; -3 download job
  // missing or disabled; -4 the recipient is no member any more.
  Result<std::pair<int, std::optional<PkgDownload>>> GetPkgInfoByToken(const std::string& token);
  // The download link record of one recipient (tm_tkpd<token>) and the
  // recipients of a package (tm_urpd<package id>), 604800 s each.
  Status CachePkgDownload(const std::string& token, const PkgDownload& record);
  Status CacheDownloadUsers(const std::string& package_id, const DownloadUser& users);
  Result<Page<LogOp>> GetProjectLogData(const ProjectLogQuery& q);

 private:
  Result<ProjectUsers> ReadProjectUsers(const std::string& project_id, const std::string& user_id);
  Status InsertLog(const LogOp& entry);
  Result<std::optional<Company>> ReadCompany(const std::string& company_id);
  Result<std::optional<UserQuota>> ReadUserQuota(const std::string& user_id);

  appkit::db::Handle db_;
  appkit::db::Handle admin_;
  std::unique_ptr<utils::thread::BoundedWriter<LogOp>> log_writer_;
};

}  // namespace tarni::manager
