#pragma once
// Repositories over the platform database (and the Redis cache where a
// record is read often). Each holds the database handle given at start-up
// and nothing else; all are shared by the consoles' request handlers.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin_common/domain/repos/order.h"
#include "admin_common/domain/repos/repos.h"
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

// A random version-4 UUID in its 36-character text form.
std::string NewUuid();

}  // namespace tarni::admin
