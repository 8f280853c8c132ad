#pragma once
// The calls that the task manager and the statistics writers make to the
// manager and to the zones. The manager client and the zone client of the
// transfer program implement them; each call gives the callee's error in the
// status form of wire/error/error.h, or a transport failure as an error of its
// own (code 100).
#include <string>
#include <vector>

#include "wire/transfer/records.h"
#include "wire/error/error.h"
#include "utils/utils/status/status.h"

namespace tarni::transfer::core {

class ManagerClient {
 public:
  virtual ~ManagerClient() = default;
  // GET /manager_private/api/v1/zones/<id>: the zone with its address and key.
  virtual utils::Status GetZoneA(const std::string& zone_id, msg::ZoneA* out) = 0;
  // GET /manager_private/api/v1/user_info?users_id=<id>: the user's record;
  // *found is false when the answer did not hold exactly one record.
  virtual utils::Status GetUserInfo(const std::string& user_id, msg::UserInfoEx* out, bool* found) = 0;
  // GET /manager_private/api/v1/projects/<id>: the workspace record.
  virtual utils::Status GetProject(const std::string& project_id, msg::Project* out) = 0;
};

class ZoneClient {
 public:
  virtual ~ZoneClient() = default;
  // POST /zone/api/v1/tasks/stop at the given zone with the task ids.
  virtual utils::Status StopTasks(const msg::ZoneA& zone, const std::vector<std::string>& task_ids) = 0;
};

}  // namespace tarni::transfer::core
