#pragma once
// The user changes both consoles serve, carried out by the manager's private
// API: creating a user, editing one and setting a user's password. The console tests the
// request first and reports what the manager answers. The system console
// passes no caller; the company console its caller and audit headers.
#include <memory>
#include <string>

#include "admin_common/console/routes.h"
#include "admin_common/console/scope.h"
#include "admin_common/domain/models/models.h"
#include "admin_common/infras/rpc/rpc.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

class UserEdits {
 public:
  // `admin`: the operators' database (e-mails in use); `manager`: the
  // manager's client.
  UserEdits(std::shared_ptr<utils::db::Database> tarni, std::shared_ptr<utils::db::Database> admin,
            rpc::ClientOptions manager)
      : tarni_(std::move(tarni)), admin_(std::move(admin)), manager_(std::make_shared<rpc::ManageRPC>(manager)) {}

  // POST "/tarni/users": the new user's reply record.
  void CreateUser(utils::http::Context& c, ConsoleScope scope);
  // PUT "/tarni/users/:id": the edited keys, handed to the manager; in the
  // system console a change of company first clears the user's own
  // workspaces and his security group.
  void EditUser(utils::http::Context& c, ConsoleScope scope);
  // PUT "/tarni/users/:id/password": {"password", "password2"}.
  void EditUserPassword(utils::http::Context& c, const ConsoleScope& scope);

 private:
  std::shared_ptr<utils::db::Database> tarni_, admin_;
  std::shared_ptr<rpc::ManageRPC> manager_;
};

// Binds the user creation, edit and password routes on `g`.
void BindUserEditRoutes(RouteSet& g, std::shared_ptr<UserEdits> views, ScopeOf scope);

}  // namespace tarni::admin::console
