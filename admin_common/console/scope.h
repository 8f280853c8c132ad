#pragma once
// Who asks, for the handler cores both consoles bind: the console's error
// table, its texts and defaults and, in the company console, the caller
// (records of other companies are answered as if they did not exist) and the
// audit headers that let the manager name who acted. Each console builds its
// scope in one place.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "admin_common/console/errors.h"
#include "admin_common/console/replies.h"
#include "admin_common/domain/models/models.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

struct Runtime;

struct ConsoleScope {
  const ErrorTable* errors = nullptr;
  const User* caller = nullptr;   // the company console's caller; none in the system console
  std::string company_id;         // the caller's company; empty: every company (system console)
  utils::http::HeaderMap audit;   // "company_id", "operator_id", "operator_name", "X-Real-IP"
  Absent absent = Absent::kNull;  // how a reply writes an absent nested record
  // The console's program state and its texts and defaults.
  Runtime* rt = nullptr;
  std::shared_ptr<utils::db::Database> audit_db;  // the database holding log_op
  std::string missing_beg_text;                   // the traffic route's answer to a missing "beg"
  std::string export_dir;                         // where exports are written

  bool company_console() const { return !company_id.empty(); }
  // The caller's company role; 0 in the system console.
  int64_t company_role() const { return caller ? caller->company_role : 0; }
  // Who acts, as the transfer program records it: the caller's user id or "admin".
  std::string CallerId() const { return caller ? caller->id : "admin"; }

  // The company console's first test: only company administrators (roles 2
  // and 3) pass; otherwise 106 (403) is answered and false returned.
  bool RoleAllowed(utils::http::Context& c) const;
  // The audit headers to send, or none (system console).
  utils::http::HeaderMap* Audit() { return caller ? &audit : nullptr; }
};

// Gives each request's scope; each console has one.
using ScopeOf = std::function<ConsoleScope(utils::http::Context&)>;

// A handler calling `core` of `views` with the request's scope.
template <class V, class S>
utils::http::HandlersChain BindScoped(std::shared_ptr<V> views, void (V::*core)(utils::http::Context&, S),
                                      ScopeOf scope) {
  return utils::http::HandlersChain{
      [views = std::move(views), core, scope = std::move(scope)](utils::http::Context& c) { ((*views).*core)(c, scope(c)); }};
}

// "page_no" and "page_size" into a list query (none: the whole list); a
// pagination error is answered and false returned.
bool ReadPage(utils::http::Context& c, BaseQuery* base);

}  // namespace tarni::admin::console
