#pragma once
// Repository interfaces, query records and the shared not-found error of the
// administration data layer. Every list operation returns the total of the
// rows matching the filters (counted before ordering and paging) and one page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin_common/domain/models/models.h"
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

}  // namespace tarni::admin
