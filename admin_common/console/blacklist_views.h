#pragma once
// The blacklist pages both consoles serve: the list and the edit that puts
// users on it (signing them out at the manager) and takes them off (tested
// against their companies' expiry and free accounts). The system console
// passes no company; the company console its caller and audit headers.
#include <memory>
#include <optional>
#include <string>

#include "admin_common/console/routes.h"
#include "admin_common/console/scope.h"
#include "admin_common/domain/models/models.h"
#include "admin_common/infras/rpc/rpc.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

class BlacklistViews {
 public:
  BlacklistViews(std::shared_ptr<utils::db::Database> tarni, rpc::ManageRPC* manager)
      : tarni_(std::move(tarni)), manager_(manager) {}

  // GET "/tarni/users/blacklist": {"total", "users"}.
  void GetBlacklist(utils::http::Context& c, const ConsoleScope& scope);
  // PUT "/tarni/users/blacklist": {"add": [ids], "remove": [ids]}.
  void EditBlacklist(utils::http::Context& c, ConsoleScope scope);

 private:
  std::shared_ptr<utils::db::Database> tarni_;
  rpc::ManageRPC* manager_;
};

// Binds GET and PUT "/tarni/users/blacklist" on `g`.
void BindBlacklistRoutes(RouteSet& g, std::shared_ptr<BlacklistViews> views, ScopeOf scope);

}  // namespace tarni::admin::console
