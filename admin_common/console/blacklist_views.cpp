/*
 * Serves the blacklist list and its edit for both consoles, with `s.caller` choosing the rules: a
 * caller is confined to its own company and to users of a lower role, and no caller means users of
 * every company. The edit runs in fixed phases: it reads both id lists, looks up every user, takes
 * the company locks, tests expiry and quota, writes the additions and last the removals. A refused
 * id or a full quota therefore ends the request before a row changes. Additions are written one by
 * one, so a later failure leaves the earlier ones in place.
 */
#include "admin_common/console/blacklist_views.h"

#include <map>
#include <set>

#include "admin_common/console/company_lock.h"
#include "admin_common/console/company_rules.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/user_pages.h"
#include "admin_common/domain/repos/order.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/infras/repos/db_repos.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

namespace {

// A key of the blacklist's own columns, or "user." and a user column.
bool BlacklistOrderOk(const std::string& key) {
  // The sign stands before the whole key, so it is moved past the prefix for the user rule:
  // "-user.email" is tested there as "-email". A key without the prefix is tested unchanged, sign
  // included.
  std::string k = key;
  std::string sign;
  if (!k.empty() && k[0] == '-') {
    sign = "-";
    k = k.substr(1);
  }
  if (k.rfind("user.", 0) == 0) return ValidateOrderKeys(UserOrderRule(), {sign + k.substr(5)}).ok();
  return ValidateOrderKeys(BlacklistOrderRule(), {key}).ok();
}

// The ids of `key`: absent or null is none; anything but a list of texts is refused.
bool Ids(const Body& b, const char* key, std::vector<std::string>* out) {
  const nlohmann::json* v = b.Find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  // Ids read before a refused element stay in `out`, so the list may be used only when true is
  // returned.
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    out->push_back(e.get<std::string>());
  }
  return true;
}

// Fills the first two "%s" from left to right; a text with a single "%s" leaves `b` unused.
std::string Fmt(const std::string& text, const std::string& a, const std::string& b = {}) {
  std::string out = text;
  auto p = out.find("%s");
  if (p != std::string::npos) out.replace(p, 2, a);
  p = out.find("%s");
  if (p != std::string::npos) out.replace(p, 2, b);
  return out;
}

}  // namespace

void BlacklistViews::GetBlacklist(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  if (!s.RoleAllowed(c)) return;
  BlacklistQuery q;
  if (!ReadPage(c, &q.base)) return;
  q.filter = c.req.Query("filter");
  // The company comes from the caller and not from the request, so the company console cannot ask
  // for another company's rows.
  if (s.caller) q.company_id = s.caller->company_id;
  const std::string& order = c.req.Query("order_by");
  // A requested order must pass the key rules before it reaches the query; an absent one falls
  // back to the oldest operation first.
  if (!order.empty() && !BlacklistOrderOk(order)) return WriteError(c, E(kInvalidParam));
  q.base.orders = {order.empty() ? std::string("operate_at asc") : order};
  BlacklistRepo repo(tarni_);
  auto page = repo.Find(&q);
  if (!page.ok()) return WriteError(c, E(kInternal).With(page.error().message));
  PlatformUsers users(tarni_);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (auto& e : page->items) {
    // The rows come from the blacklist itself, so the flag is set here on the loaded user before
    // it is encoded. A row may have no user.
    if (e.user) e.user->user.in_blacklist = true;
    // The row is encoded and parsed back into an ordered object, which keeps its fields in their
    // encoded order and puts "company" after them.
    nlohmann::ordered_json r = nlohmann::ordered_json::parse(json::Encode(e));
    r["company"] = nullptr;
    // The system console shows each user's company; the company console never looks one up.
    if (!s.caller && e.user && !e.user->user.company_id.empty()) {
      // A company that no longer exists leaves "company" null in its row, while another lookup
      // failure gives up the whole list.
      auto co = users.GetCompany(e.user->user.company_id);
      if (co.ok()) {
        r["company"] = {{"id", co->id},
                        {"name", co->name},
                        {"account_quota", co->account_quota},
                        {"expired_at", co->expired_at.value_or(0)}};
      } else if (!IsNotFound(co.error())) {
        return WriteError(c, E(kInternal).With("get company by id error = " + co.error().message));
      }
    }
    items.push_back(std::move(r));
  }
  c.Json(200, nlohmann::ordered_json({{"total", page->total}, {"users", items}}).dump());
}

void BlacklistViews::EditBlacklist(http::Context& c, ConsoleScope s) {
  const ErrorTable& E = *s.errors;
  if (!s.RoleAllowed(c)) return;
  Body b;
  if (!BindOrAnswer(c, E, &b)) return;
  std::vector<std::string> add, remove;
  if (!Ids(b, "add", &add) || !Ids(b, "remove", &remove)) return WriteError(c, E(kInvalidParam));
  PlatformUsers users(tarni_);
  CompanyRules rules(users, manager_);

  // Every id is looked up before anything is written.
  std::map<std::string, User> found;
  // Looks one id up and applies the caller's limits. On a refusal it has already written the
  // answer, so the call sites just return. Accepted users are kept in `found`, which the later
  // phases read, and an id named twice is fetched once.
  auto look = [&](const std::string& id) -> bool {
    if (found.count(id)) return true;
    // Callers cannot put themselves on the blacklist or take themselves off it; this needs no
    // lookup.
    if (s.caller && id == s.caller->id) {
      WriteError(c, E(kForbidden));
      return false;
    }
    auto u = users.GetByID(id);
    if (!u.ok()) {
      if (IsNotFound(u.error())) WriteError(c, E(kInvalidParam).With(Fmt("user id %s not found", id)));
      else WriteError(c, E(kInternal).With(u.error().message));
      return false;
    }
    if (s.caller && u->company_id != s.caller->company_id) {
      WriteError(c, E(kInvalidParam).With(Fmt("user id %s is not in the same company(%s)", id, s.caller->company_id)));
      return false;
    }
    // Equal roles are refused too: a caller with company_role 2 may edit users with 0 or 1, but
    // not another 2.
    if (s.caller && u->company_role >= s.caller->company_role) {
      WriteError(c, E(kForbidden));
      return false;
    }
    found[id] = *u;
    return true;
  };
  // The two consoles look the lists up in opposite order, additions first with a caller and
  // removals first without. This decides which error is answered when both lists hold a bad id.
  if (s.caller) {
    for (const auto& id : add)
      if (!look(id)) return;
  }
  for (const auto& id : remove)
    if (!look(id)) return;
  if (!s.caller) {
    for (const auto& id : add)
      if (!look(id)) return;
  }

  // Users to restore per company (users without a company have no quota).
  std::map<std::string, int64_t> restore;
  // Keeps the companies in the order the request first names them, since the map would sort them
  // by id; the first failing company in that order gives the answer.
  std::vector<std::string> company_order;
  for (const auto& id : remove) {
    const std::string& cid = s.caller ? s.caller->company_id : found[id].company_id;
    if (cid.empty()) continue;
    if (!restore.count(cid)) company_order.push_back(cid);
    ++restore[cid];
  }
  // The companies' locks, shared by every console process: held from the
  // count of free accounts until the removal is written, so removals of one
  // company (and its user creations) run one after the other.
  auto held = CompanyLocks::Take(company_order);
  // The locks live in this local, so every return below gives them back. With no company to
  // restore into, Take succeeds and holds nothing.
  if (!held.ok()) return WriteError(c, E(kInternal).With(held.error().message));
  for (const auto& cid : company_order) {
    auto co = users.GetCompany(cid);
    if (!co.ok()) {
      // Without a caller a missing company is an ordinary "not found"; for a caller it is the
      // caller's own company, so its absence is answered as a database failure.
      if (!s.caller && IsNotFound(co.error())) {
        TLOG_ERROR << "[EditBlacklist] Get company not found!";
        return WriteError(c, E(kNotFound));
      }
      return WriteError(c, E(kDatabase).With(co.error().message));
    }
    if (!s.caller) {
      auto chk = rules.CheckCompanyExpiry(cid, false);
      if (chk.error) {
        TLOG_ERROR << "[GetCompany] Internal Server Error = " << chk.error->message;
        return WriteError(c, E(kInternal).With(chk.error->message));
      }
      if (chk.result == kCompanyExpiredResult) return WriteError(c, E(kCompanyExpired));
    }
    auto active = users.ActiveOfCompany(cid);
    if (!active.ok()) return WriteError(c, E(kDatabase).With(active.error().message));
    // With a quota of 10 and 8 active users, 2 accounts are free: restoring 2 passes and restoring
    // 3 is refused. The test is per company, and one company over its quota refuses the entire
    // request.
    int64_t free_accounts = co->account_quota - static_cast<int64_t>(active->size());
    if (free_accounts < 1 || restore[cid] > free_accounts) return WriteError(c, E(kAccountQuotaReached));
  }

  // Additions: a user already on the blacklist (or named twice) is skipped.
  BlacklistRepo repo(tarni_);
  std::set<std::string> added;
  // "admin" is recorded as the operator when the request has no caller.
  const std::string operate_id = s.caller ? s.caller->id : "admin";
  for (const auto& id : add) {
    const User& u = found[id];
    // Skipped users are not kicked out again either. Since users added earlier are skipped, a
    // request repeated after a partial failure goes on with the rest.
    if (u.in_blacklist || !added.insert(id).second) continue;
    Blacklist row;
    row.user_id = id;
    row.operate_id = operate_id;
    row.operate_at = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    if (auto st = repo.BulkAdd(row); !st.ok()) {
      TLOG_ERROR << "[EditBlacklist] add " << id << ": " << st.error().message;
      return WriteError(c, E(kInternal).With(st.error().message));
    }
    if (manager_ == nullptr) return WriteError(c, E(kInternal).With("no manager client"));
    auto k = manager_->KickoutUser(s.Audit(), u.email);
    if (!k.ok()) {
      ConsoleError e = ManagerError(E, k);
      TLOG_ERROR << "[EditBlacklist] KickoutUser " << id << " error = " << e.Text();
      // Not kicked out is not blacklisted: the row goes again, so that the
      // same request, sent again, adds and kicks out once more.
      if (auto st = repo.BulkDelete({id}); !st.ok())
        TLOG_ERROR << "[EditBlacklist] " << id << " stays on the blacklist with sessions that may be live: "
                   << st.error().message;
      return WriteError(c, e);
    }
  }
  // Removals come last, so an id in both lists ends up off the blacklist, though it may have been
  // added and kicked out above.
  if (auto st = repo.BulkDelete(remove); !st.ok()) {
    TLOG_ERROR << "[EditBlacklist] remove: " << st.error().message;
    return WriteError(c, E(kInternal).With(st.error().message));
  }
  WriteEmpty(c);
}

void BindBlacklistRoutes(RouteSet& g, std::shared_ptr<BlacklistViews> views, ScopeOf scope) {
  g.GET("/tarni/users/blacklist", BindScoped(views, &BlacklistViews::GetBlacklist, scope));
  // The PUT sets its own body limit because its id lists grow with the number of users named.
  g.PUT("/tarni/users/blacklist", BindScoped(views, &BlacklistViews::EditBlacklist, scope), {.max_body_bytes = http::kListBodyBytes});
}

}  // namespace tarni::admin::console
