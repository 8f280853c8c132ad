/*
 * Lists the members of the caller's company and changes their roles. Both methods test the
 * caller's company_role first and stay within the caller's company_id. PutRoles reads the whole
 * body before it writes, so a malformed item changes nothing, whereas a refused role or user stops
 * the run midway.
 */
#include "admin_common/console/company_members.h"

#include "admin_common/console/frame.h"
#include "admin_common/infras/repos/db_repos.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace {
// Roles 2 and 3 may list the members; changing roles takes 3, which PutRoles tests itself.
bool MayUseMembers(const User& u) { return u.company_role == 2 || u.company_role == 3; }
}  // namespace

CoreReply CompanyMembers::List(const User& caller, const utils::http::Request& req) {
  if (!MayUseMembers(caller)) return {errors_(kForbidden)};
  auto page = GetPagination(req);
  if (page.error) return {*page.error};
  CompanyMembersQuery q;
  q.company_id = caller.company_id;  // never taken from the request
  q.filter = req.Query("filter");
  q.only_manager = ParseFlag(req.Query("only_manager"));
  std::string order = req.Query("order_by");
  q.base.orders = {order.empty() ? std::string("create_at asc") : order};
  // The default order passes through the same test as a requested one.
  if (auto st = ValidateOrderKeys(CompanyMembersOrderRule(), q.base.orders); !st.ok()) return {errors_(kInvalidParam)};
  // Paging is optional: without a page in the request, the limit and offset keep the query's
  // defaults.
  if (page.page) {
    q.base.limit = page.page->Limit();
    q.base.offset = page.page->Offset();
  }
  auto members = companies_.GetMembers(q);
  if (!members.ok()) return {errors_(kDatabase).With(members.error().message)};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : members->items) list.push_back(json::ToValue(m));
  // The count's key is spelled "totel" in this reply.
  return {std::nullopt, {{"totel", members->total}, {"members", std::move(list)}}};
}

CoreReply CompanyMembers::PutRoles(const User& caller, const std::string& body) {
  if (caller.company_role != 3) return {errors_(kForbidden)};
  // Parsing runs without exceptions: malformed JSON gives a discarded value, which is no array and
  // so gets the same refusal as a wrong type.
  nlohmann::json items = nlohmann::json::parse(body, nullptr, false);
  if (!items.is_array()) {
    TLOG_ERROR << "[PutCompanyMembers] bind error = the body is no list";
    return {errors_(kInvalidParam).With("the body is no list")};
  }
  std::vector<CompanyMemberRole> changes;
  for (const auto& it : items) {
    // The role must be a JSON integer, so 1.0 and "1" are refused.
    if (!it.is_object() || !it.contains("user_id") || !it["user_id"].is_string() || !it.contains("company_role") ||
        !it["company_role"].is_number_integer()) {
      TLOG_ERROR << "[PutCompanyMembers] bind error = an item is no {user_id, company_role}";
      return {errors_(kInvalidParam).With("an item is no {user_id, company_role}")};
    }
    changes.push_back({it["user_id"].get<std::string>(), it["company_role"].get<int64_t>()});
  }
  // Items apply one by one: those before a refused item stay changed.
  for (const auto& ch : changes) {
    // Role 3 gets its own message ahead of the range test, which leaves 0 to 2 as the roles that
    // can be set here.
    if (ch.company_role == 3) return {ConsoleError{403, kForbidden, "not set admin role!"}};
    if (ch.company_role < 0 || ch.company_role > 2) return {errors_(kInvalidParam)};
    auto u = users_.GetByID(ch.user_id);
    if (!u.ok()) {
      // An unknown id gets the same answer as a user of another company, so the reply does not
      // reveal which ids exist elsewhere.
      if (IsNotFound(u.error())) return {errors_(kForbidden)};
      return {errors_(kDatabase).With(u.error().message)};
    }
    if (u->company_id != caller.company_id) return {errors_(kForbidden)};
    if (auto st = companies_.PutMembersRole(ch); !st.ok()) {
      TLOG_ERROR << "[PutCompanyMembers] user " << ch.user_id << ": " << st.error().message;
      return {errors_(kDatabase).With(st.error().message)};
    }
  }
  // An empty list also ends here, as a success that changed nothing.
  return {};
}

}  // namespace tarni::admin::console
