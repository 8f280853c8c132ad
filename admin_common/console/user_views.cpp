/*
 * Builds the read-only replies on one user's workspaces and activity records. Each handler tests
 * the role first, then the user where that is needed, then the request's parameters, and runs its
 * query before it assembles the JSON. A helper that returns nothing has already written the error
 * reply, so the handler just returns. Workspaces come from the platform database and activities
 * from the log database. The scope's caller, when present, limits both views to users of his own
 * company.
 */
#include "admin_common/console/user_views.h"

#include <map>
#include <set>

#include "admin_common/console/company_rules.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/replies.h"
#include "admin_common/domain/repos/order.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/infras/repos/db_repos.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

// Matches whole texts exactly, so "yes", "tRUE" and an empty text give none. Callers must tell
// none apart from false: the first is a bad request, the second a flag switched off.
std::optional<bool> ParseStrictBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

namespace {

std::string ParseIntError(const std::string& v) { return "strconv.Atoi: parsing \"" + v + "\": invalid syntax"; }
std::string ParseBoolError(const std::string& v) { return "strconv.ParseBool: parsing \"" + v + "\": invalid syntax"; }

// The company console's first test: only company administrators (roles 2 and 3).
// The path's user, answered 108 when missing or (company console) of
// another company; `log_missing` and `log_other` are written at error level.
std::optional<User> ScopedUser(http::Context& c, const ConsoleScope& s, PlatformUsers& users,
                               const char* log_missing, const char* log_other) {
  // On failure the error reply is already written, so a caller must return without writing again.
  // A user of another company gets the same code as a missing one; only the log texts, either of
  // which may be null, tell the two cases apart.
  const ErrorTable& E = *s.errors;
  auto u = users.GetByID(c.req.Param("id"));
  if (!u.ok()) {
    if (IsNotFound(u.error())) {
      if (log_missing) TLOG_ERROR << log_missing;
      WriteError(c, E(kNotFound));
    } else {
      WriteError(c, E(kInternal).With(u.error().message));
    }
    return std::nullopt;
  }
  if (s.caller && u->company_id != s.caller->company_id) {
    if (log_other) TLOG_ERROR << log_other;
    WriteError(c, E(kNotFound));
    return std::nullopt;
  }
  return *u;
}

// Goes through the encoded text so that the ordered JSON keeps the keys in the order the encoder
// wrote them.
nlohmann::ordered_json Encoded(const auto& v) { return nlohmann::ordered_json::parse(json::Encode(v)); }

}  // namespace

void UserViews::GetUserWorkspaces(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  if (!s.RoleAllowed(c)) return;
  PlatformUsers users(tarni_);
  auto user = ScopedUser(c, s, users, "[GetUserWorkspaces] Get user not found!",
                         "[GetUserWorkspaces] user.CompanyID != companyID!");
  if (!user) return;

  UserWorkspaceQuery q;
  if (!ReadPage(c, &q.base)) return;
  q.filter = c.req.Query("filter");
  if (const std::string& order = c.req.Query("order_by"); !order.empty()) {
    q.base.orders = {order};
    if (!ValidateOrderKeys(UserWorkspaceOrderRule(), q.base.orders).ok()) return WriteError(c, E(kInvalidParam));
  }
  q.with_extra = ParseFlag(c.req.Query("with_extra"));
  // Without the parameter q.type keeps its default and is not narrowed here. A text that is no
  // number and a number other than 0 or 1 are both refused, each with its own message.
  if (c.req.query.Has("type")) {
    const std::string& t = c.req.Query("type");
    auto v = utils::config::ParseInt(t);
    if (!v) return WriteError(c, E(kInvalidParam).With(ParseIntError(t)));
    if (*v != 0 && *v != 1) return WriteError(c, E(kInvalidParam).With("invalid type"));
    q.type = *v;
  }

  WorkspaceRepo workspaces(tarni_);
  // The query uses the id of the user just read, which ScopedUser has already tested against the
  // caller's company. The steps below dereference each item's workspace, so FindByUser has to fill
  // it in.
  auto page = workspaces.FindByUser(user->id, &q);
  if (!page.ok()) return WriteError(c, E(kInternal).With(page.error().message));

  // The flags, in this order, each only when given a value.
  const char* names[3] = {"with_zone", "with_creater", "with_stat"};
  // The loop stops at the first bad value, so with a bad "with_zone" and a bad "with_stat" the
  // reply names "with_zone". Nothing is sent before the end, so parts already loaded for an
  // earlier flag are dropped with the error.
  for (int i = 0; i < 3; ++i) {
    if (!c.req.query.Has(names[i])) continue;
    const std::string& v = c.req.Query(names[i]);
    auto b = ParseStrictBool(v);
    if (!b) {
      if (s.caller)
        TLOG_ERROR << "[GetUserWorkspaces] ParseBool " << names[i] << " error = " << ParseBoolError(v);
      else
        TLOG_ERROR << "[GetUserWorkspaces] ParseBool " << names[i] << " error";
      return WriteError(c, E(kInvalidParam).With(ParseBoolError(v)));
    }
    // An explicit false is valid and has the same effect as leaving the flag out.
    if (!*b) continue;
    if (i == 0) {
      ZoneRepo zones(tarni_);
      for (auto& m : page->items) {
        auto z = zones.GetById(m.workspace->zone_id);
        // Unlike the workspace list of the consoles, a failed lookup here fails the whole request,
        // so a reply never shows a zone missing because of an error.
        if (!z.ok()) return WriteError(c, E(kDatabase).With(z.error().message));
        m.workspace->zone = *z;
      }
    } else if (i == 1) {
      // Each workspace's creator is the user its creater_id names (a
      // workspace shared with the path's user was created by someone else).
      std::set<std::string> ids;
      // The set removes duplicates: ten workspaces by two creators ask for two users, in one
      // query.
      for (const auto& m : page->items) ids.insert(m.workspace->creater_id);
      UserRepo repo(tarni_);
      auto found = repo.FindByIDs(std::vector<std::string>(ids.begin(), ids.end()));
      if (!found.ok()) return WriteError(c, E(kDatabase).With(found.error().message));
      for (auto& m : page->items) {
        auto it = found->find(m.workspace->creater_id);
        // A creator who no longer has a user record is no error; the workspace keeps its creater
        // part as the query left it.
        if (it != found->end()) m.workspace->creater = it->second;
      }
    } else {
      for (auto& m : page->items) {
        auto st = workspaces.GetStat(m.workspace->id);
        if (!st.ok()) return WriteError(c, E(kDatabase).With(st.error().message));
        m.workspace->stat = *st;
      }
    }
  }

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& m : page->items) {
    nlohmann::ordered_json r;
    r["workspace"] = Encoded(*m.workspace);
    // With extras asked for, both keys are present and null marks a missing part; without them
    // neither key appears.
    if (q.with_extra) {
      r["permission"] = m.permission ? Encoded(*m.permission) : nlohmann::ordered_json(nullptr);
      r["setting"] = m.setting ? Encoded(*m.setting) : nlohmann::ordered_json(nullptr);
    }
    // This key is spelled "JoinAt", while the member records of a workspace use "join_at"; clients
    // read the two replies by different names.
    r["JoinAt"] = UnixOf(m.join_at);
    items.push_back(std::move(r));
  }
  c.Json(200, nlohmann::ordered_json({{"total", page->total}, {"workspaces", items}}).dump());
}

void UserViews::GetUserActivities(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  if (!s.RoleAllowed(c)) return;
  std::string user_id = c.req.Param("id");
  if (s.caller) {
    // The company console answers only users of its company; the system
    // console lists by id alone (an unknown id has no records).
    PlatformUsers users(tarni_);
    // Only the test matters here, as the query below uses the id from the path. The null texts
    // mean a refusal is not logged.
    auto user = ScopedUser(c, s, users, nullptr, nullptr);
    if (!user) return;
  }
  OperationLogQuery q;
  if (!ReadPage(c, &q.base)) return;
  q.user_id = user_id;
  // The order is fixed and no "order_by" is read, so paging always runs from the newest record
  // back.
  q.base.orders = {"operation_at desc"};
  if (c.req.query.Has("action")) {
    const std::string& a = c.req.Query("action");
    auto v = utils::config::ParseInt(a);
    if (!v) return WriteError(c, E(kInvalidParam).With(ParseIntError(a)));
    // Any whole number is accepted as an action; one that no record has simply matches nothing.
    q.action = *v;
  }
  OperationLogRepo logs(log_);
  auto page = logs.Find(&q);
  if (!page.ok()) return WriteError(c, E(kInternal).With(page.error().message));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  // The time is handed over through UnixOf, so clients get a Unix time under "operation_at".
  for (const auto& r : page->items) items.push_back(Extend(Encoded(r), {{"operation_at", UnixOf(r.operation_at)}}));
  c.Json(200, nlohmann::ordered_json({{"total", page->total}, {"activities", items}}).dump());
}

void BindUserViewRoutes(RouteSet& g, std::shared_ptr<UserViews> views, ScopeOf scope) {
  g.GET("/tarni/users/:id/workspaces", BindScoped(views, &UserViews::GetUserWorkspaces, scope));
  g.GET("/tarni/users/:id/activities", BindScoped(views, &UserViews::GetUserActivities, scope));
}

}  // namespace tarni::admin::console
