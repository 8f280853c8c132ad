/*
 * Answers the user list and the single-user read for both consoles, reading users and security
 * groups from the platform database. The list takes its online states from one manager call made
 * after the page is read, and fails without an answer; the single read takes its state from the
 * user repository and only warns. The scope supplies the error codes, the role test, how absent
 * values are written and, in the company console, the caller whose company limits what is shown.
 */
#include "admin_common/console/user_pages.h"

#include <map>

#include "admin_common/console/frame.h"
#include "admin_common/domain/repos/order.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/infras/repos/db_repos.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

namespace {

// Letter case is ignored, so "True" and "YES" both switch the flag on, while "1", "on" and an
// empty text leave it off.
bool CreateWorkspaceFlag(const std::string& v) {
  std::string l;
  for (char ch : v) l += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return l == "true" || l == "yes";
}

}  // namespace

// Gives the group record for a user reply, or none when the user has no group or the group cannot
// be read.
std::optional<nlohmann::ordered_json> UserPages::SecurityGroupOf(const std::string& sg_id) {
  if (sg_id.empty()) return std::nullopt;
  SecurityGroupRepo groups(tarni_);
  auto g = groups.GetByID(sg_id, false);
  if (!g.ok()) {
    // The reply shows the user without his group; the page itself stands.
    TLOG_WARNING << "[GetUsers] security group " << sg_id << ": " << g.error().message;
    return std::nullopt;
  }
  return nlohmann::ordered_json::parse(json::Encode(*g));
}

void UserPages::GetUsers(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  if (!s.RoleAllowed(c)) return;
  UserQuery q;
  if (!ReadPage(c, &q.base)) return;
  q.filter = c.req.Query("filter");
  // With a caller, the "company" parameter is not read at all, so a company administrator cannot
  // widen the list by sending another id.
  q.company_id = s.caller ? s.caller->company_id : c.req.Query("company");
  q.with_create_workspace = CreateWorkspaceFlag(c.req.Query("with_create_workspace"));
  if (const std::string& order = c.req.Query("order_by"); !order.empty()) {
    q.base.orders = {order};
    // The key is tested before it reaches the query, and an unknown one is refused instead of
    // being dropped.
    if (!ValidateOrderKeys(UserOrderRule(), q.base.orders).ok()) return WriteError(c, E(kInvalidParam));
  }
  UserRepo repo(tarni_);
  auto page = repo.Find(&q);
  if (!page.ok()) return WriteError(c, E(kInternal).With(page.error().message));

  // Every listed user's online state in one call, asked on every request.
  std::vector<std::string> ids;
  for (const auto& u : page->items) ids.push_back(u.id);
  if (manager_ == nullptr) return WriteError(c, E(kInternal).With("no manager client"));
  auto st = manager_->GetUsersStatus(ids);
  if (!st.ok()) {
    ConsoleError e = ManagerError(E, st);
    TLOG_ERROR << "[GetUsers] GetUsersStatus error = " << e.Text();
    return WriteError(c, e);
  }
  std::map<std::string, int64_t> online;
  // The app state outranks the login state: a user with both gets 2, one with only a login gets 1,
  // one with neither 0.
  for (const auto& us : st.value) online[us.user_id] = us.app_status ? 2 : us.login_status ? 1 : 0;

  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (auto& u : page->items) {
    auto it = online.find(u.id);
    // A user the manager's answer leaves out counts as offline.
    u.online = it == online.end() ? 0 : it->second;
    u.in_blacklist = false;  // the list never holds blacklisted users
    users.push_back(NewUser(u, SecurityGroupOf(u.sg_id), s.absent));
  }
  c.Json(200, nlohmann::ordered_json({{"total", page->total}, {"users", users}}).dump());
}

void UserPages::GetUser(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  if (!s.RoleAllowed(c)) return;
  // The flag works only with a caller; without one the reply shows online as 0 whatever the
  // request asks.
  const bool with_online = s.caller && ParseFlag(c.req.Query("with_online"));
  UserRepo repo(tarni_);
  auto u = repo.GetByID(c.req.Param("id"));
  if (!u.ok()) {
    if (IsNotFound(u.error())) return WriteError(c, E(kNotFound));
    return WriteError(c, E(kInternal).With(u.error().message));
  }
  // Another company's user is answered as if he did not exist.
  if (s.caller && u->company_id != s.caller->company_id) return WriteError(c, E(kNotFound));
  u->online = 0;
  if (with_online) {
    auto on = repo.GetOnline(u->id);
    if (on.ok()) u->online = *on;
    else TLOG_WARNING << "[GetUser] online state of " << u->id << ": " << on.error().message;
  }
  c.Json(200, NewUser(*u, SecurityGroupOf(u->sg_id), s.absent).dump());
}

void BindUserPageRoutes(RouteSet& g, std::shared_ptr<UserPages> views, ScopeOf scope) {
  g.GET("/tarni/users", BindScoped(views, &UserPages::GetUsers, scope));
  g.GET("/tarni/users/:id", BindScoped(views, &UserPages::GetUser, scope));
}

}  // namespace tarni::admin::console
