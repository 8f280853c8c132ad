#pragma once
// The manager data layer: its operations over the platform database and the
// manager's Redis (appkit::cache, initialised by the program). Reads go
// through read-through caches with fixed lifetimes; a Redis failure only
// costs a cache write or makes a read miss. Lookups return the record or
// none (not found); checks return the small integer codes the routes map to
// error numbers; writes return the database error.
//
//   auto h = appkit::db::OpenDB(source, 3600, 100, 10);
//   manager::Store md(*h);
//   if (auto [ok, uid] = md.DoAuth(1, token); ok) ...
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
  std::pair<bool, std::string> DoAuth(int auth_type, const std::string& token);
  std::pair<bool, std::string> ChkAppActive(const std::string& token);
  bool ChkActiveApp(const ActiveApp& app);
  bool CacheActiveApp(const ActiveApp& app);
  bool CacheActiveAppRemove(const std::string& user_id);
  // 1 renewed, -2 renewal failed, -4 displaced (reported once), -3 another
  // client is bound, -1 no binding.
  int DoKeepAlive(const std::string& token, const std::string& user_id);
  bool DoKeepAlivePrivate(const std::string& user_id);
  Status RefreshUserLogin(const UserInfoEx& user, const LoginReq& req);
  // Queues the row for the activity-log writer; an error when it was
  // refused (queue full or closed: counted and logged).
  Status SaveLog(const LogOp& entry);
  void DrainLog();
  utils::thread::BoundedWriter<LogOp>::Counts LogCounts() const;
  // One status per id; kInvalidArgument when an id is not 24 hex digits.
  Result<std::vector<UserStatus>> GetUserAppStatus(const std::vector<std::string>& user_ids);
  std::optional<UserInfoEx> GetUserInfo(const std::string& user_id);
  bool CacheUserInfo(const UserInfoEx& user);
  Status UpdateUserInfo(const std::string& user_id, const UserReq& change);
  void RemoveUserInfoCache(const std::string& user_id);

  // ---- accounts ----
  std::pair<int, std::string> SaveUser(const NewUserReq& req);
  bool UpdateUser(const UpdateUserReq& req);
  bool UpdateUserPassword(const std::string& user_id, const std::string& password);
  bool UpdateLanguageTimeZone(const UpdateLanguageTimeZoneReq& req, const std::string& user_id);
  // The sign-in look-up: the only record that carries the password digest.
  std::optional<UserInfoEx> GetUserInfoByEmailNoCache(const std::string& email, const std::string& account);
  std::optional<UserInfoEx> GetUserInfoByMail(const std::string& email);
  Result<std::optional<UserInfo>> GetUserByAccount(const std::string& account);
  Result<std::vector<UserInfoEx>> GetUsersByCompanyID(const std::string& company_id);
  Result<SolutionUsersPage> GetSolutionUsers(const SolutionUsersQuery& q);
  bool IsBlaskUser(const std::string& user_id);
  bool ChkSecurityGroup(const UserInfoEx& user, const std::string& device_id);
  bool ChkSmtp();
  bool SaveIdCode(const std::string& code, const UserInfoB& user);
  // Takes the code: the read and the deletion are one command.
  std::optional<UserInfoB> GetIdCode(const std::string& code);
  Result<std::vector<AdminUser>> GetSystemAdmin();
  Result<bool> CheckSystemAdminExistByEmail(const std::string& email);
  Result<std::vector<UserInfoEx>> GetCompanyAdmin(const std::string& company_id);
  Result<std::vector<UserInfoEx>> GetProjectAdmin(const std::string& project_id);

  // ---- traffic quota ----
  std::optional<UserQuota> GetUserQuotaReal(const std::string& user_id, const std::string& now);
  std::optional<UserQuota> GetUserQuota(const std::string& user_id);
  std::optional<UserQuota> QueryQuotaDetail(const std::string& user_id, const std::string& sort);
  // 1 recorded; -1 already recorded ("已经存在该单据。"); -2 database error.
  std::pair<int, Status> SaveQuotaInsert(const UserQuotaInsert& ticket);
  // 1 credited; -1 lock not obtained; -2 no balance row; -3 the batch failed
  // or the ticket is not a recorded, uncredited one.
  std::pair<int, Status> DoCalTrafficInsert(const UserQuotaInsert& ticket);
  bool ChkGetUserAvailableTraffic(const std::string& requester_id, const std::string& owner_id,
                                  const std::string& project_id);

  // ---- server configuration, zones, companies ----
  std::optional<ServerConfig> GetServerConfig();
  int ChkCompatibility(int64_t compatibility);
  std::optional<ServerInfo> GetServerInfo();
  Status UpdateServerConfig(const UpdateServerConfigReq& change);
  std::optional<ZoneA> GetZoneA(const std::string& zone_id);
  Result<GetZonesRsp> GetZones(const std::string& company_id);
  std::optional<ZoneA> SaveZonePrivate(const CreateZonePrivateReq& req);
  Status UpdateZonePrivate(const SetZonePrivateReq& change);
  bool ChkZoneIsExist(const ZoneA& zone);
  // True only when the check ran and found no workspace of the zone.
  bool ChkZoneDel(const std::string& zone_id);
  Result<std::optional<Company>> GetCompanyById(const std::string& company_id);
  Status CompanyReload(const std::string& company_id);
  Result<int64_t> GetCompanyAllocatedStoage(const std::string& company_id);
  // kInvalidArgument for an empty list (it would sum every workspace).
  Result<int64_t> GetStorageFileSizeByWorkspaceIDs(const std::vector<std::string>& workspace_ids);
  Result<int64_t> GetCompanyUsedNearlineStorageSize(const std::string& company_id);

 private:
  Status InsertLog(const LogOp& entry);
  Result<std::optional<Company>> ReadCompany(const std::string& company_id);
  std::optional<UserQuota> ReadUserQuota(const std::string& user_id);

  appkit::db::Handle db_;
  appkit::db::Handle admin_;
  std::unique_ptr<utils::thread::BoundedWriter<LogOp>> log_writer_;
};

}  // namespace tarni::manager
