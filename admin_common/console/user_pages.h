#pragma once
// The read pages over platform users both consoles serve: the user list
// (with each listed user's online state from one manager call) and one user.
// The system console passes no company; the company console its caller's.
#include <memory>
#include <optional>
#include <string>

#include "admin_common/console/manager_error.h"
#include "admin_common/console/routes.h"
#include "admin_common/console/scope.h"
#include "admin_common/console/replies.h"
#include "admin_common/infras/rpc/rpc.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

class UserPages {
 public:
  UserPages(std::shared_ptr<utils::db::Database> tarni, rpc::ManageRPC* manager)
      : tarni_(std::move(tarni)), manager_(manager) {}

  // GET "/tarni/users": {"total", "users"}; a manager that cannot answer
  // the online states fails the request.
  void GetUsers(utils::http::Context& c, const ConsoleScope& scope);
  // GET "/tarni/users/:id": the user reply record.
  void GetUser(utils::http::Context& c, const ConsoleScope& scope);

 private:
  std::optional<nlohmann::ordered_json> SecurityGroupOf(const std::string& sg_id);
  std::shared_ptr<utils::db::Database> tarni_;
  rpc::ManageRPC* manager_;
};

// Binds GET "/tarni/users" and GET "/tarni/users/:id" on `g`.
void BindUserPageRoutes(RouteSet& g, std::shared_ptr<UserPages> views, ScopeOf scope);

}  // namespace tarni::admin::console
