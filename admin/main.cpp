/*
 * Runs the console from its descriptor and router builder, returning its status.
 */
#include "admin/api/admin_api.h"
#include "admin_common/console/runtime.h"

int main() { return tarni::admin::console::RunConsole(tarni::admin::api::kAdminConsole, tarni::admin::api::BuildRouter); }
