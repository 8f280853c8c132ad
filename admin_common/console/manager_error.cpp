/*
 * Replaces the manager's two kind-only numbers by console errors, keeps a 404 not-found as the
 * console's own, and passes the rest on, filling an empty reason from the table.
 */
#include "admin_common/console/manager_error.h"

namespace tarni::admin::console {

ConsoleError ManagerRefusal(const ErrorTable& errors, int http, int64_t code, const std::string& reason) {
  if (code == kManagerBadParam) return http == 404 ? errors(kNotFound) : errors(kInvalidParam);
  if (http == 404 && code == kNotFound) return errors(kNotFound);
  if (code == kManagerFailure && http >= 500) return errors(kDatabase);
  ConsoleError e{http, code, reason};
  if (e.reason.empty()) e.reason = errors(code).reason;
  return e;
}

}  // namespace tarni::admin::console
