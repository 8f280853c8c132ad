#pragma once
// Deleting a company: the delete route (refuses companies with live
// packages, logs out and releases the users, then queues the deletion), the
// progress route, and DeleteProcess, which the background worker runs for
// each queued deletion (workspaces through the manager, page by page, then
// the company row). Both consoles link it; only the system console routes it.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "admin_common/console/errors.h"
#include "admin_common/console/manager_error.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/infras/rpc/rpc.h"

namespace tarni::admin::console {

// Marks the running deletion of a company; holds the task id as a JSON string.
std::string DeleteMarkerKey(const std::string& company_id);
inline constexpr long long kDeleteMarkerSeconds = 3600;
inline constexpr int64_t kDeletePageSize = 10;

class CompanyDeletion {
 public:
  // `enqueue` hands a deletion (task id, company id) to the worker; it may
  // block while the worker's queue is full.
  using Enqueue = std::function<void(const std::string& task_id, const std::string& company_id)>;
  CompanyDeletion(ICompanyRepo& companies, IWorkspaceRepo& workspaces, rpc::ManageRPC& mng, const ErrorTable& errors,
                  Enqueue enqueue)
      : companies_(companies), workspaces_(workspaces), mng_(mng), errors_(errors), enqueue_(std::move(enqueue)) {}

  // DELETE "/tarni/companies/:id": {"task_id": ...}. Two requests for one
  // company at once give one task: the marker is claimed with SET NX before
  // anything is changed, and the loser answers the winner's task id.
  CoreReply DeleteCompany(const std::string& company_id);
  // GET "/tarni/delete_tasks/:id": {"state", "progress", "errno", "errmsg"};
  // renews the company's marker while running, removes it once finished.
  CoreReply GetDeleteTasks(const std::string& task_id);
  // One deletion; the failure (also written into the progress record) is returned.
  utils::Status DeleteProcess(const std::string& task_id, const std::string& company_id);

 private:
  std::optional<std::string> MarkedTask(const std::string& company_id);
  ICompanyRepo& companies_;
  IWorkspaceRepo& workspaces_;
  rpc::ManageRPC& mng_;
  const ErrorTable& errors_;
  Enqueue enqueue_;
  DeleteCompanyStateRepo states_;
};

}  // namespace tarni::admin::console
