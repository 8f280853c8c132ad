#pragma once
// The blacklist pages both consoles serve: the list and the edit that puts
// users on it (signing them out at the manager) and takes them off (tested
// against their companies' expiry and free accounts). The system console
// passes no company; the company console its caller and audit headers.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  // One lock per company: removals of one company run one at a time, so
  // that together they never restore more users than it has free accounts.
  std::shared_ptr<std::mutex> CompanyLock(const std::string& company_id);

  std::shared_ptr<utils::db::Database> tarni_;
  rpc::ManageRPC* manager_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// Binds GET and PUT "/tarni/users/blacklist" on `g`.
void BindBlacklistRoutes(const utils::http::RouterGroup& g, std::shared_ptr<BlacklistViews> views, ScopeOf scope);

}  // namespace tarni::admin::console
