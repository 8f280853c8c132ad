#include "admin_common/console/scope.h"

#include "admin_common/console/frame.h"

namespace tarni::admin::console {

bool ConsoleScope::RoleAllowed(utils::http::Context& c) const {
  if (!caller || caller->company_role == 2 || caller->company_role == 3) return true;
  WriteError(c, (*errors)(kForbidden));
  return false;
}

}  // namespace tarni::admin::console
