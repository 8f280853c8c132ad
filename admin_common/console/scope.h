#pragma once
// Who asks, for the handler cores both consoles bind: the console's error
// table and, in the company console, the caller (users of other companies
// are answered as if they did not exist) and the audit headers that let the
// manager name who acted.
#include "admin_common/console/errors.h"
#include "admin_common/console/replies.h"
#include "admin_common/domain/models/models.h"
#include "admin_common/domain/repos/repos.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

struct ConsoleScope {
  const ErrorTable* errors = nullptr;
  const User* caller = nullptr;   // the company console's caller; none in the system console
  utils::http::HeaderMap audit;   // "company_id", "operator_id", "operator_name", "X-Real-IP"
  Absent absent = Absent::kNull;  // how a reply writes an absent nested record

  // The company console's first test: only company administrators (roles 2
  // and 3) pass; otherwise 106 (403) is answered and false returned.
  bool RoleAllowed(utils::http::Context& c) const;
  // The audit headers to send, or none (system console).
  utils::http::HeaderMap* Audit() { return caller ? &audit : nullptr; }
};

// "page_no" and "page_size" into a list query (none: the whole list); a
// pagination error is answered and false returned.
bool ReadPage(utils::http::Context& c, BaseQuery* base);

}  // namespace tarni::admin::console
