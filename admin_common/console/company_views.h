#pragma once
// Companies, shared by both consoles. The system console lists companies
// with their figures, creates one with its administrator (made by the
// manager) and its zone bindings, reads one and edits it (quotas, expiry,
// zones, administrator, token URL). The company console reads and edits its
// own company's profile (name, short name, picture, description) with the
// same cores: a scope with a caller acts on the caller's company only.
#include <memory>
#include <string>

#include "admin_common/console/archive_size.h"
#include "admin_common/console/company_rules.h"
#include "admin_common/console/runtime.h"
#include "admin_common/console/scope.h"
#include "admin_common/infras/repos/db_repos.h"
#include "utils/utils/http/server.h"
#include "utils/utils/thread/bounded_writer.h"

namespace tarni::admin::console {

class CompanyViews {
 public:
  explicit CompanyViews(Runtime& rt);

  // GET "/tarni/companies" (system console): {"total", "companies"}.
  void List(utils::http::Context& c, const ConsoleScope& s);
  // POST "/tarni/companies" (system console): 200 with an empty body.
  void Create(utils::http::Context& c, const ConsoleScope& s);
  // GET "/tarni/companies/:id"; with a caller GET "/tarni/company".
  void Get(utils::http::Context& c, const ConsoleScope& s);
  // PUT "/tarni/companies/:id"; with a caller PUT "/tarni/company" (the profile keys only).
  void Edit(utils::http::Context& c, const ConsoleScope& s);

 private:
  // The new administrator: the current one demoted, then the new one
  // promoted; a failed promotion gives the old one his role back.
  std::optional<ConsoleError> SwapAdministrator(const ConsoleScope& s, const std::optional<User>& current,
                                                const User& next);
  // The company's bindings made equal to `wanted` (additions first).
  std::optional<ConsoleError> ReconcileZones(const ConsoleScope& s, const std::string& company_id,
                                             const std::vector<std::string>& wanted);

  Runtime& rt_;
  CompanyRepo companies_;
  ZoneRepo zones_;
  FileRepo files_;
  ServerConfigRepo configs_;
  PlatformUsers users_;
  CompanyRules rules_;
  ArchiveStorage archive_;
  // Expiry enforcement started by a read of an expired company, after the reply.
  utils::thread::BoundedWriter<std::string> expiries_;
};

}  // namespace tarni::admin::console
