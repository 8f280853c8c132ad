#pragma once
// Repositories over the platform database (and the Redis cache where a
// record is read often). Each holds the database handle given at start-up
// and nothing else; all are shared by the consoles' request handlers.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin_common/domain/repos/order.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/infras/rpc/rpc.h"
#include "utils/utils/db/db.h"

namespace tarni::admin {

// Cache keys.
inline constexpr const char* kServerConfigKey = "serverconfig";
inline constexpr const char* kSmtpServerKey = "smtpserver";
inline std::string SecurityGroupKey(const std::string& sg_id) { return "sg-" + sg_id; }

// The order-key whitelists of the lists; the console handlers validate
// request keys against the same rules.
const OrderRule& ZoneOrderRule();
const OrderRule& SecurityGroupOrderRule();
const OrderRule& SecurityGroupMembersOrderRule();

const OrderRule& TaskOrderRule();
const OrderRule& OperationLogOrderRule();

class TaskRepo final : public ITaskRepo {
 public:
  explicit TaskRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Result<Page<Task>> Find(const TaskQuery* q) override;
  // The tasks of the packages of `package_ids`, each package's oldest first
  // (one statement per chunk of packages).
  Result<std::vector<Task>> FindByPackages(const std::vector<std::string>& package_ids);

 private:
  std::shared_ptr<db::Database> db_;
};

class OperationLogRepo final : public IOperationLogRepo {
 public:
  explicit OperationLogRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Result<Page<OperationLog>> Find(const OperationLogQuery* q) override;
  Status Save(const OperationLog& r) override;

 private:
  std::shared_ptr<db::Database> db_;
};

class ZoneRepo final : public IZoneRepo {
 public:
  explicit ZoneRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Result<Page<Zone>> Find(const ZoneQuery* q) override;
  Result<Zone> GetById(const std::string& id) override;

 private:
  std::shared_ptr<db::Database> db_;
};

class ServerConfigRepo final : public IServerConfigRepo {
 public:
  explicit ServerConfigRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Status EditServerConfig(const std::string& host_name, const std::string& server_name) override;
  Result<ServerConfig> GetServerConfig() override;

 private:
  Result<ServerConfig> Load();
  std::shared_ptr<db::Database> db_;
};

class SmtpServerRepo final : public ISmtpServerRepo {
 public:
  explicit SmtpServerRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Status Create(const SmtpServer& s) override;
  Result<SmtpServer> Find() override;
  Result<SmtpServer> FindStored() override;
  Status Update(const SmtpServer& s) override;

 private:
  std::shared_ptr<db::Database> db_;
};

class SecurityGroupRepo final : public ISecurityGroupRepo {
 public:
  explicit SecurityGroupRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Status AddMembers(const std::string& sg_id, const std::vector<std::string>& user_ids) override;
  Status Create(SecurityGroup& g) override;
  Status Delete(const std::string& sg_id) override;
  Status DeleteMembers(const std::string& sg_id, const std::vector<std::string>& user_ids) override;
  Result<Page<SecurityGroup>> Find(const SecurityGroupQuery* q) override;
  Result<SecurityGroup> GetByID(const std::string& sg_id, bool with_details) override;
  Result<Page<User>> GetMembers(const std::string& sg_id, const BaseQuery* q) override;
  Status Save(SecurityGroup& g, bool with_details) override;

  // A hook run inside Save's transaction after each detail step (tests use
  // it to fail a save midway); null in production.
  std::function<Status()> after_detail_step;

 private:
  Status SetMembership(const std::string& value, const std::vector<std::string>& user_ids);
  std::shared_ptr<db::Database> db_;
};

inline std::string CompanyKey(const std::string& id) { return "company-" + id; }
inline std::string WorkspaceKey(const std::string& id) { return "workspace-" + id; }
inline std::string FileKey(const std::string& id) { return "file-" + id; }
// The ids in order, each preceded by a comma (",a,b").
std::string UserIdsKey(const std::vector<std::string>& ids);

const OrderRule& BlacklistOrderRule();
const OrderRule& CompanyOrderRule();
const OrderRule& CompanyStatOrderRule();
const OrderRule& CompanyMembersOrderRule();
const OrderRule& UserOrderRule();
const OrderRule& WorkspaceOrderRule();
const OrderRule& UserWorkspaceOrderRule();
const OrderRule& WorkspaceMembersOrderRule();
const OrderRule& PackageOrderRule();
const OrderRule& FileOrderRule();
const OrderRule& PackageJobOrderRule();
const OrderRule& FileJobOrderRule();

class BlacklistRepo final : public IBlacklistRepo {
 public:
  explicit BlacklistRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Status BulkAdd(const Blacklist& b) override;
  Status BulkAdds(const std::vector<Blacklist>& rows) override;
  Status BulkDelete(const std::vector<std::string>& user_ids) override;
  Result<Page<BlacklistEntry>> Find(const BlacklistQuery* q) override;

 private:
  std::shared_ptr<db::Database> db_;
};

class CompanyRepo final : public ICompanyRepo {
 public:
  // `tarni`: the platform database; `report`: the report database (cr_overview).
  CompanyRepo(std::shared_ptr<db::Database> tarni, std::shared_ptr<db::Database> report)
      : db_(std::move(tarni)), report_(std::move(report)), config_(db_) {}
  Status BindZone(const CompanyZone& z) override;
  Result<bool> CheckExistUndeletedPackage(const std::string& id) override;
  Status Create(const Company& c) override;
  Status Delete(const std::string& id) override;
  Result<Page<Company>> Find(const CompanyQuery* q) override;
  Result<User> GetAdmin(const std::string& id) override;
  Result<Page<CompanyZone>> GetBindZones(const std::string& id) override;
  Result<Company> GetByID(const std::string& id) override;
  Result<Company> GetByName(const std::string& name) override;
  Result<Page<CompanyMember>> GetMembers(const CompanyMembersQuery& q) override;
  Result<CompanyStat> GetStat(const std::string& id) override;
  Result<std::vector<StatTraffic>> GetStatTraffic(const GetStatTrafficQuery& q) override;
  Result<int64_t> GetStorageAllocated(const std::string& id) override;
  Result<int64_t> GetStorageUsed(const std::string& id) override;
  Result<CompanyTotals> GetTotals(const CompanyTotalQuery& q) override;
  Result<Page<TransferTask>> GetTransferTasks(const TransferTasksQuery* q) override;
  Result<std::vector<Workspace>> GetWorkspaces(const std::string& id) override;
  Result<Page<Zone>> GetZones(const ZoneQuery* q) override;
  Status PutMembersRole(const CompanyMemberRole& change) override;
  Status ReleaseSource(const std::string& id) override;
  Status UnBindZone(const CompanyZone& z) override;
  Status Update(const Company& c, std::vector<std::string> cols, bool hold_allocated = false) override;

  // A hook run inside the transactions of Delete and ReleaseSource after
  // each statement (tests use it to fail them midway); null in production.
  std::function<Status()> after_tx_step;

 private:
  Status Step(db::Tx& tx, const char* what, const std::string& sql, const db::Args& args);
  std::shared_ptr<db::Database> db_, report_;
  ServerConfigRepo config_;
};

// The progress of an asynchronous company deletion, in Redis under the task id.
// Longest traffic series one call answers (days; about 270 years).
inline constexpr int64_t kMaxTrafficDays = 100000;

class DeleteCompanyStateRepo {
 public:
  Status Add(const std::string& task_id, const DeleteCompanyState& s);
  Status Update(const std::string& task_id, const DeleteCompanyState& s);
  // ErrNotFound when the record is missing or cannot be decoded.
  Result<DeleteCompanyState> Get(const std::string& task_id);
};

class UserRepo final : public IUserRepo {
 public:
  // `manager`: the client EditPassword hands the change to (may be null when
  // the caller never changes passwords).
  UserRepo(std::shared_ptr<db::Database> d, std::shared_ptr<rpc::ManageRPC> manager = nullptr)
      : db_(std::move(d)), manager_(std::move(manager)) {}
  rpc::Outcome<rpc::Nothing> EditPassword(const std::string& user_id, const std::string& password) override;
  Result<Page<User>> Find(const UserQuery* q) override;
  Result<std::map<std::string, User>> FindByIDs(const std::vector<std::string>& ids) override;
  Result<User> GetByAccount(const std::string& account) override;
  Result<User> GetByEmail(const std::string& email) override;
  Result<User> GetByID(const std::string& id) override;
  // The user rows of `ids` that exist, by id, read from the table alone
  // (no blacklist, no cache entry): for long runs over many users.
  Result<std::map<std::string, User>> ReadByIDs(const std::vector<std::string>& ids);
  Result<int64_t> GetOnline(const std::string& user_id) override;

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<rpc::ManageRPC> manager_;
};

class WorkspaceRepo final : public IWorkspaceRepo {
 public:
  explicit WorkspaceRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Status AddMembers(const std::string&, const std::vector<std::string>&) override { return {}; }
  Result<bool> CheckUserExistTransferTask(const std::string& user_id, const std::string& ws_id) override;
  Result<std::optional<Workspace>> Delete(const std::string&) override { return std::optional<Workspace>{}; }
  Status EditMember(const std::string&, const UserWorkspace&) override { return {}; }
  Result<Page<Workspace>> Find(const WorkspaceQuery* q) override;
  Result<Page<UserWorkspace>> FindByUser(const std::string& user_id, const UserWorkspaceQuery* q) override;
  Result<Page<UserWorkspace>> FindMembers(const std::string& ws_id, const WorkspaceMembersQuery* q) override;
  Result<Workspace> GetByID(const std::string& ws_id) override;
  Result<std::map<std::string, Workspace>> GetByIDs(const std::vector<std::string>& ids) override;
  Result<UserWorkspace> GetMember(const std::string& ws_id, const std::string& user_id) override;
  Result<WorkspaceStat> GetStat(const std::string& ws_id) override;
  Status RemoveMembers(const std::string&, const std::vector<std::string>&) override { return {}; }
  Status Save(const Workspace&) override { return {}; }
  Result<int64_t> Total(const WorkspaceQuery* q) override;

 private:
  std::shared_ptr<db::Database> db_;
};

class PackageRepo final : public IPackageRepo {
 public:
  explicit PackageRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Result<Page<Package>> Find(const PackageQuery* q) override;
  Result<Package> GetByID(const std::string& id) override;
  // The packages of `ids` that exist, by id (one statement per chunk of ids).
  Result<std::map<std::string, Package>> GetByIDs(const std::vector<std::string>& ids);

 private:
  std::shared_ptr<db::Database> db_;
};

class FileRepo final : public IFileRepo {
 public:
  explicit FileRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Result<Page<File>> Find(const FileQuery* q) override;
  Result<File> GetByID(const std::string& id) override;
  Result<int64_t> GetStorageFileSizeByWorkspaceIDs(const std::vector<std::string>& ws_ids) override;

 private:
  std::shared_ptr<db::Database> db_;
};

// A job list's total and its jobs' ids in the list's order.
struct JobIds {
  int64_t total = 0;
  std::vector<std::string> ids;
};

class PackageJobRepo final : public IPackageJobRepo {
 public:
  explicit PackageJobRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Result<Page<PackageJob>> Find(const PackageJobQuery* q) override;
  Result<PackageJob> Get(const std::string& user_id, const std::string& package_id, int64_t operation) override;
  Result<JobSplit<PackageJob>> GetByPackage(const std::string& package_id, std::optional<int64_t> operation) override;
  // The list's total and the ids of all its jobs in the list's order (one
  // count and one statement of ids: pages of a long list read by id keep
  // the order of one read).
  Result<JobIds> FindIDs(const JobQuery& q);
  // The jobs of `ids` that exist, by id (one statement per chunk of ids).
  Result<std::map<std::string, PackageJob>> GetByIDs(const std::vector<std::string>& ids);
  // GetByPackage(id, std::nullopt) of each package, one statement per chunk
  // of packages: every id of `package_ids` has an entry (empty when it has
  // no jobs).
  Result<std::map<std::string, JobSplit<PackageJob>>> GetByPackages(const std::vector<std::string>& package_ids);

 private:
  std::shared_ptr<db::Database> db_;
};

class FileJobRepo final : public IFileJobRepo {
 public:
  explicit FileJobRepo(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  Result<Page<FileJob>> Find(const FileJobQuery* q) override;
  Result<FileJob> Get(const std::string& user_id, const std::string& file_id, int64_t operation) override;
  Result<JobSplit<FileJob>> GetByFile(const std::string& file_id, std::optional<int64_t> operation) override;

 private:
  std::shared_ptr<db::Database> db_;
};

// A random version-4 UUID in its 36-character text form.
std::string NewUuid();

}  // namespace tarni::admin
