#pragma once
// The security-group views both consoles serve: groups with their allowed
// devices (details) and their members. One handler core per route, bound by
// the system console with no company (every company, full input checks) and
// by the company console with the caller's company (its groups only, lighter
// checks, a group of another company answers 404/108).
#include <functional>
#include <memory>
#include <string>

#include "admin_common/console/errors.h"
#include "admin_common/console/routes.h"
#include "admin_common/console/scope.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

class SecurityGroupViews {
 public:
  SecurityGroupViews(std::shared_ptr<ISecurityGroupRepo> groups, std::shared_ptr<IUserRepo> users,
                     std::shared_ptr<ICompanyRepo> companies)
      : groups_(std::move(groups)), users_(std::move(users)), companies_(std::move(companies)) {}

  void List(utils::http::Context& c, const ConsoleScope& s);
  void Create(utils::http::Context& c, const ConsoleScope& s);
  void Get(utils::http::Context& c, const ConsoleScope& s);
  void Edit(utils::http::Context& c, const ConsoleScope& s);
  void Delete(utils::http::Context& c, const ConsoleScope& s);
  void Members(utils::http::Context& c, const ConsoleScope& s);
  void EditMembers(utils::http::Context& c, const ConsoleScope& s);

 private:
  // The group of ":id" as the scope may see it; false: answered.
  bool ReadGroup(utils::http::Context& c, const ConsoleScope& s, bool with_details, SecurityGroup* out);
  std::shared_ptr<ISecurityGroupRepo> groups_;
  std::shared_ptr<IUserRepo> users_;
  std::shared_ptr<ICompanyRepo> companies_;
};

// Binds the seven routes on `g`: "/tarni/security_groups" and ".../:id",
// and the member routes at `members_base` + "/:id/members"; `scope` gives
// each request's scope.
void BindSecurityGroupRoutes(RouteSet& g, std::shared_ptr<SecurityGroupViews> views,
                             const std::string& members_base,
                             ScopeOf scope);

// The security group reply record: "id", "name", "description",
// "company_id", "create_at", "update_at", "details" (null when none),
// "company" (null unless given).
nlohmann::ordered_json NewSecurityGroup(const SecurityGroup& g, const std::optional<nlohmann::ordered_json>& company);

}  // namespace tarni::admin::console
