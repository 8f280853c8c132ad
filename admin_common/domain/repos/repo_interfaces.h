#pragma once
// Repository interfaces, query records and the shared not-found error of the
// administration data layer. Every list operation returns the total of the
// rows matching the filters (counted before ordering and paging) and one page.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin_common/domain/models/models.h"
#include "admin_common/infras/rpc/rpc.h"
#include "utils/utils/status/status.h"

namespace tarni::admin {

using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;

// The layer's not-found error ("not found"); recognise it with IsNotFound.
inline constexpr int kNotFoundCode = 404;
Error ErrNotFound();
bool IsNotFound(const Error& e);

struct BaseQuery {
  std::optional<TimePoint> beg, end;
  std::vector<std::string> orders;  // order keys, applied in list order
  int64_t limit = 0;                // 0 or less: no paging
  int64_t offset = 0;
};

template <class T>
struct Page {
  int64_t total = 0;
  std::vector<T> items;
};

struct ZoneQuery {
  BaseQuery base;
  std::optional<int64_t> type;
  std::string company_id;
  std::string filter;
};

struct SecurityGroupQuery {
  BaseQuery base;
  bool with_detail = false;
  std::string company_id;
  std::string filter;
};

struct TaskQuery {
  BaseQuery base;
  std::string user_id, package_id;
  int64_t operation = 0;  // 0 or less: any
  std::string file_id;
};

struct OperationLogQuery {
  BaseQuery base;
  std::string company_id, user_id;
  std::optional<int64_t> action;
};

class ITaskRepo {
 public:
  virtual ~ITaskRepo() = default;
  virtual Result<Page<Task>> Find(const TaskQuery* q) = 0;
};

class IOperationLogRepo {
 public:
  virtual ~IOperationLogRepo() = default;
  virtual Result<Page<OperationLog>> Find(const OperationLogQuery* q) = 0;
  virtual Status Save(const OperationLog& r) = 0;
};

class IZoneRepo {
 public:
  virtual ~IZoneRepo() = default;
  virtual Result<Page<Zone>> Find(const ZoneQuery* q) = 0;
  virtual Result<Zone> GetById(const std::string& id) = 0;
};

class IServerConfigRepo {
 public:
  virtual ~IServerConfigRepo() = default;
  virtual Status EditServerConfig(const std::string& host_name, const std::string& server_name) = 0;
  virtual Result<ServerConfig> GetServerConfig() = 0;
};

class ISmtpServerRepo {
 public:
  virtual ~ISmtpServerRepo() = default;
  virtual Status Create(const SmtpServer& s) = 0;
  // The settings without their password (from the cache or the database).
  virtual Result<SmtpServer> Find() = 0;
  // The stored row itself, password included (for edits).
  virtual Result<SmtpServer> FindStored() = 0;
  // Writes the settings; an empty password keeps the stored one.
  virtual Status Update(const SmtpServer& s) = 0;
};

class ISecurityGroupRepo {
 public:
  virtual ~ISecurityGroupRepo() = default;
  virtual Status AddMembers(const std::string& sg_id, const std::vector<std::string>& user_ids) = 0;
  virtual Status Create(SecurityGroup& g) = 0;
  virtual Status Delete(const std::string& sg_id) = 0;
  virtual Status DeleteMembers(const std::string& sg_id, const std::vector<std::string>& user_ids) = 0;
  virtual Result<Page<SecurityGroup>> Find(const SecurityGroupQuery* q) = 0;
  virtual Result<SecurityGroup> GetByID(const std::string& sg_id, bool with_details) = 0;
  virtual Result<Page<User>> GetMembers(const std::string& sg_id, const BaseQuery* q) = 0;
  virtual Status Save(SecurityGroup& g, bool with_details) = 0;
};

struct BlacklistQuery {
  BaseQuery base;
  std::string filter, company_id;
};

struct CompanyQuery {
  BaseQuery base;
  std::string filter, company_id;
  bool with_stat = false;
};

struct CompanyMembersQuery {
  BaseQuery base;
  std::string filter, company_id;
  bool only_manager = false;
};

struct UserQuery {
  BaseQuery base;
  std::string filter;
  bool with_online = false;
  std::string company_id, workspace_id;
  bool with_create_workspace = false;
};

struct UserWorkspaceQuery {
  BaseQuery base;
  std::string filter;
  bool with_extra = false;
  std::optional<int64_t> type;  // 0: created by the user; other: shared with him
};

struct WorkspaceQuery {
  BaseQuery base;
  std::string filter, company_id;
  bool with_zone = false, with_creater = false, with_stat = false;
};

struct WorkspaceMembersQuery {
  BaseQuery base;
  std::string filter;
};

struct FileQuery {
  BaseQuery base;
  std::string filter, package_id, user_id;
  std::optional<int64_t> operation;
};

struct PackageQuery {
  BaseQuery base;
  std::string filter, workspace_id, company_id, user_id;
  std::optional<int64_t> operation;
  std::optional<bool> is_deleted;
  std::string order_by;
};

struct JobQuery {
  BaseQuery base;
  std::string company_id;
  std::optional<int64_t> operation;
  std::vector<std::string> user_ids;
  std::string workspace_id;
  int64_t transmission_type = 0;  // 0: any
};
using PackageJobQuery = JobQuery;
using FileJobQuery = JobQuery;

struct TransferTasksQuery {
  BaseQuery base;
  std::string company_id, user;
  std::optional<int64_t> operation;
  std::string file;
  bool active = false, with_extra = false, with_mb = false, with_rt = false;
};

struct CompanyTotalQuery {
  int64_t beg = 0;  // Unix seconds
  std::string company_id;
};

struct GetStatTrafficQuery {
  int64_t beg = 0, end = 0;  // Unix seconds
  std::string time_by, order_by;  // not used: the series is always daily, ascending
  std::string company_id;
};

struct CompanyMemberRole {
  std::string user_id;
  int64_t company_role = 0;
};

// A blacklist row with its user; operate_at as Unix seconds.
struct BlacklistEntry {
  Blacklist row;
  std::optional<UserInfo> user;
  int64_t operated_at = 0;
  std::optional<CompanyInfo> company;  // filled by the consoles
  TARNI_JSON(s, f) {
    f("user_id", s.row.user_id);
    f("user", s.user);
    f("operate_at", s.operated_at);
    f("operate_id", s.row.operate_id);
    f("company", s.company);
  }
};

class IBlacklistRepo {
 public:
  virtual ~IBlacklistRepo() = default;
  virtual Status BulkAdd(const Blacklist& b) = 0;
  virtual Status BulkAdds(const std::vector<Blacklist>& rows) = 0;
  virtual Status BulkDelete(const std::vector<std::string>& user_ids) = 0;
  virtual Result<Page<BlacklistEntry>> Find(const BlacklistQuery* q) = 0;
};

class ICompanyRepo {
 public:
  virtual ~ICompanyRepo() = default;
  virtual Status BindZone(const CompanyZone& z) = 0;
  virtual Result<bool> CheckExistUndeletedPackage(const std::string& id) = 0;
  virtual Status Create(const Company& c) = 0;
  virtual Status Delete(const std::string& id) = 0;
  virtual Result<Page<Company>> Find(const CompanyQuery* q) = 0;
  virtual Result<User> GetAdmin(const std::string& id) = 0;
  virtual Result<Page<CompanyZone>> GetBindZones(const std::string& id) = 0;
  virtual Result<Company> GetByID(const std::string& id) = 0;
  virtual Result<Company> GetByName(const std::string& name) = 0;
  virtual Result<Page<CompanyMember>> GetMembers(const CompanyMembersQuery& q) = 0;
  virtual Result<CompanyStat> GetStat(const std::string& id) = 0;
  virtual Result<std::vector<StatTraffic>> GetStatTraffic(const GetStatTrafficQuery& q) = 0;
  virtual Result<int64_t> GetStorageAllocated(const std::string& id) = 0;
  virtual Result<int64_t> GetStorageUsed(const std::string& id) = 0;
  virtual Result<CompanyTotals> GetTotals(const CompanyTotalQuery& q) = 0;
  virtual Result<Page<TransferTask>> GetTransferTasks(const TransferTasksQuery* q) = 0;
  virtual Result<std::vector<Workspace>> GetWorkspaces(const std::string& id) = 0;
  virtual Result<Page<Zone>> GetZones(const ZoneQuery* q) = 0;
  virtual Status PutMembersRole(const CompanyMemberRole& change) = 0;
  virtual Status ReleaseSource(const std::string& id) = 0;
  virtual Status UnBindZone(const CompanyZone& z) = 0;
  // The columns `cols` of the row (an edit writes only what it changes, so
  // two edits of other fields at once do not undo each other; "name" only
  // where the edition allows renames), and the users' copy of a changed
  // name, in one transaction. With `hold_allocated` the row is locked first
  // and nothing is written (kTooLarge) when its storage quota is then below
  // the sum of its workspaces' quotas: the manager stores a workspace's
  // quota under the same lock, so neither comes between the other's test
  // and write.
  virtual Status Update(const Company& c, std::vector<std::string> cols, bool hold_allocated = false) = 0;
};

class IUserRepo {
 public:
  virtual ~IUserRepo() = default;
  // The manager's answer: an RPCError when it refused, a failure when it
  // could not be asked.
  virtual rpc::Outcome<rpc::Nothing> EditPassword(const std::string& user_id, const std::string& password) = 0;
  virtual Result<Page<User>> Find(const UserQuery* q) = 0;
  virtual Result<std::map<std::string, User>> FindByIDs(const std::vector<std::string>& ids) = 0;
  virtual Result<User> GetByAccount(const std::string& account) = 0;
  virtual Result<User> GetByEmail(const std::string& email) = 0;
  virtual Result<User> GetByID(const std::string& id) = 0;
  virtual Result<int64_t> GetOnline(const std::string& user_id) = 0;
};

class IWorkspaceRepo {
 public:
  virtual ~IWorkspaceRepo() = default;
  // Membership and workspace changes go through the manager: these do nothing.
  virtual Status AddMembers(const std::string& ws_id, const std::vector<std::string>& user_ids) = 0;
  virtual Result<bool> CheckUserExistTransferTask(const std::string& user_id, const std::string& ws_id) = 0;
  virtual Result<std::optional<Workspace>> Delete(const std::string& ws_id) = 0;
  virtual Status EditMember(const std::string& ws_id, const UserWorkspace& m) = 0;
  virtual Result<Page<Workspace>> Find(const WorkspaceQuery* q) = 0;
  virtual Result<Page<UserWorkspace>> FindByUser(const std::string& user_id, const UserWorkspaceQuery* q) = 0;
  virtual Result<Page<UserWorkspace>> FindMembers(const std::string& ws_id, const WorkspaceMembersQuery* q) = 0;
  virtual Result<Workspace> GetByID(const std::string& ws_id) = 0;
  virtual Result<std::map<std::string, Workspace>> GetByIDs(const std::vector<std::string>& ids) = 0;
  virtual Result<UserWorkspace> GetMember(const std::string& ws_id, const std::string& user_id) = 0;
  virtual Result<WorkspaceStat> GetStat(const std::string& ws_id) = 0;
  virtual Status RemoveMembers(const std::string& ws_id, const std::vector<std::string>& user_ids) = 0;
  virtual Status Save(const Workspace& w) = 0;
  virtual Result<int64_t> Total(const WorkspaceQuery* q) = 0;
};

class IPackageRepo {
 public:
  virtual ~IPackageRepo() = default;
  virtual Result<Page<Package>> Find(const PackageQuery* q) = 0;
  virtual Result<Package> GetByID(const std::string& id) = 0;
};

class IFileRepo {
 public:
  virtual ~IFileRepo() = default;
  virtual Result<Page<File>> Find(const FileQuery* q) = 0;
  virtual Result<File> GetByID(const std::string& id) = 0;
  virtual Result<int64_t> GetStorageFileSizeByWorkspaceIDs(const std::vector<std::string>& ws_ids) = 0;
};

// The upload job (when there is one) and the other jobs of a package or file.
template <class J>
struct JobSplit {
  std::optional<J> upload;
  std::vector<J> jobs;
};

class IPackageJobRepo {
 public:
  virtual ~IPackageJobRepo() = default;
  virtual Result<Page<PackageJob>> Find(const PackageJobQuery* q) = 0;
  virtual Result<PackageJob> Get(const std::string& user_id, const std::string& package_id, int64_t operation) = 0;
  virtual Result<JobSplit<PackageJob>> GetByPackage(const std::string& package_id, std::optional<int64_t> operation) = 0;
};

class IFileJobRepo {
 public:
  virtual ~IFileJobRepo() = default;
  virtual Result<Page<FileJob>> Find(const FileJobQuery* q) = 0;
  virtual Result<FileJob> Get(const std::string& user_id, const std::string& file_id, int64_t operation) = 0;
  virtual Result<JobSplit<FileJob>> GetByFile(const std::string& file_id, std::optional<int64_t> operation) = 0;
};

}  // namespace tarni::admin
