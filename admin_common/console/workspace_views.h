#pragma once
// The workspace and member views both consoles serve. Reads come from the
// shared schema; changes go to the manager, which owns the workspace rows and
// checks them again. The system console calls it without audit headers (the
// manager records the operator "admin"), the company console with the
// caller's company, id, name and address, and sees only its own company's
// workspaces.
#include <functional>
#include <memory>
#include <string>

#include "admin_common/console/errors.h"
#include "admin_common/console/routes.h"
#include "admin_common/console/scope.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/infras/rpc/rpc.h"
#include "admin_common/usecase/usecase.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

// The four headers the manager writes into its audit record of a change
// made by a company administrator.
rpc::HeaderMap AuditHeaders(const User& caller, const utils::http::Request& req);

struct WorkspaceRepos {
  std::shared_ptr<IWorkspaceRepo> workspaces;
  std::shared_ptr<IUserRepo> users;
  std::shared_ptr<ICompanyRepo> companies;
  std::shared_ptr<IZoneRepo> zones;
};

class WorkspaceViews {
 public:
  // `mng` outlives the views.
  WorkspaceViews(WorkspaceRepos repos, rpc::ManageRPC* mng);

  // GET "/tarni/workspaces": {"total", "workspaces"}; the flags with_creater,
  // with_zone, with_stat and with_company fill the nested records.
  void List(utils::http::Context& c, const ConsoleScope& s);
  // POST "/tarni/workspaces": the checks of quota, creator and zone, then the manager.
  void Create(utils::http::Context& c, const ConsoleScope& s);
  // GET "/tarni/workspaces/:id".
  void Get(utils::http::Context& c, const ConsoleScope& s);
  // PUT "/tarni/workspaces/:id": the given values over the stored workspace.
  // A new quota may equal the bytes the workspace holds; its own current
  // quota counts as free in the company's remainder.
  void Edit(utils::http::Context& c, const ConsoleScope& s);
  // DELETE "/tarni/workspaces/:id".
  void Delete(utils::http::Context& c, const ConsoleScope& s);

  // GET "/tarni/workspaces/:id/members": creator first, then administrators,
  // then members; the permission codes of the whole page from one manager call.
  void Members(utils::http::Context& c, const ConsoleScope& s);
  // PUT "/tarni/workspaces/:id/members": {"add": [user ids], "remove": [...]}.
  // Added users must belong to the workspace's company.
  void EditMembers(utils::http::Context& c, const ConsoleScope& s);
  // GET "/tarni/workspaces/:ws_id/members/:user_id".
  void Member(utils::http::Context& c, const ConsoleScope& s);
  // PUT "/tarni/workspaces/:ws_id/members/:user_id": {"permission", "permission_codes"}.
  // Absent codes leave the member's own grants as they are; a "setting" is
  // refused (400/107), since no manager call stores it.
  void EditMember(utils::http::Context& c, const ConsoleScope& s);

 private:
  // The path's workspace, answered 300 when missing and (company console)
  // `other` when of another company; none when answered.
  std::optional<Workspace> Scoped(utils::http::Context& c, const ConsoleScope& s, const std::string& id,
                                  const ConsoleError& other);

  WorkspaceRepos r_;
  rpc::ManageRPC* mng_;
  WorkspaceUseCase uc_;
};

// Binds the nine workspace and member routes of `views` on `g`, each with
// the scope `scope` makes for the request.
void BindWorkspaceRoutes(RouteSet& g, std::shared_ptr<WorkspaceViews> views,
                         ScopeOf scope);

}  // namespace tarni::admin::console
