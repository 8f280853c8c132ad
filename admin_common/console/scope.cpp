/*
 * Tests that a handler runs before its own work: each one writes the error reply itself, so a
 * caller that gets false must return without answering again.
 */
#include "admin_common/console/scope.h"

#include "admin_common/console/frame.h"

namespace tarni::admin::console {

bool ConsoleScope::RoleAllowed(utils::http::Context& c) const {
  if (!caller || caller->company_role == 2 || caller->company_role == 3) return true;
  WriteError(c, (*errors)(kForbidden));
  return false;
}

bool ReadPage(utils::http::Context& c, BaseQuery* base) {
  auto p = GetPagination(c.req);
  if (p.error) {
    WriteError(c, *p.error);
    return false;
  }
  // Without a requested page the query's limit and offset stay as the caller set them.
  if (p.page) {
    base->limit = p.page->Limit();
    base->offset = p.page->Offset();
  }
  return true;
}

}  // namespace tarni::admin::console
