#pragma once
// Read-only views of one platform user that both consoles serve: the
// workspaces he belongs to (with his membership in each) and the activity
// records in which he is the operator. One handler core per view; the system
// console calls it without a company, the company console with the caller's.
#include <memory>
#include <optional>
#include <string>

#include "admin_common/console/routes.h"
#include "admin_common/console/scope.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

class UserViews {
 public:
  // `tarni`: users and workspaces; `log`: the activity records.
  UserViews(std::shared_ptr<utils::db::Database> tarni, std::shared_ptr<utils::db::Database> log)
      : tarni_(std::move(tarni)), log_(std::move(log)) {}

  // GET "/tarni/users/:id/workspaces": {"total", "workspaces"}.
  void GetUserWorkspaces(utils::http::Context& c, const ConsoleScope& scope);
  // GET "/tarni/users/:id/activities": {"total", "activities"}, newest first.
  void GetUserActivities(utils::http::Context& c, const ConsoleScope& scope);

 private:
  std::shared_ptr<utils::db::Database> tarni_, log_;
};

// The strict boolean spellings of the workspace flags: "1", "t", "T",
// "TRUE", "true", "True" and their false twins; none for any other text.
std::optional<bool> ParseStrictBool(std::string_view v);

// Binds a user's workspaces and activities routes on `g`.
void BindUserViewRoutes(RouteSet& g, std::shared_ptr<UserViews> views, ScopeOf scope);

}  // namespace tarni::admin::console
