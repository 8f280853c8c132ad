#pragma once
// The workspace views both consoles serve. Changes go to the manager, which
// owns the workspace rows; the system console calls it without audit
// headers (the manager records the operator "admin"), the company console
// with the caller's company, id, name and address.
#include <memory>
#include <string>

#include "admin_common/console/errors.h"
#include "admin_common/domain/repos/repos.h"
#include "admin_common/infras/rpc/rpc.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

struct WorkspaceScope {
  const ErrorTable* errors = nullptr;
  // The company console's caller; none for the system console.
  const User* caller = nullptr;
  bool company_console() const { return caller != nullptr; }
};

// The four headers the manager writes into its audit record of a change
// made by a company administrator.
rpc::HeaderMap AuditHeaders(const User& caller, const utils::http::Request& req);

class WorkspaceViews {
 public:
  WorkspaceViews(std::shared_ptr<IWorkspaceRepo> workspaces, std::shared_ptr<IUserRepo> users, rpc::ManageRPC* mng)
      : workspaces_(std::move(workspaces)), users_(std::move(users)), mng_(mng) {}

  // DELETE "/tarni/workspaces/:id".
  void Delete(utils::http::Context& c, const WorkspaceScope& s);
  // PUT "/tarni/workspaces/:id/members": {"add": [user ids], "remove": [...]}.
  // Added users must belong to the workspace's company.
  void EditMembers(utils::http::Context& c, const WorkspaceScope& s);

 private:
  std::shared_ptr<IWorkspaceRepo> workspaces_;
  std::shared_ptr<IUserRepo> users_;
  rpc::ManageRPC* mng_;
};

}  // namespace tarni::admin::console
