#pragma once
// The system console: its descriptor, route table and handlers.
#include "admin_common/console/routes.h"
#include "admin_common/console/runtime.h"

namespace tarni::admin::api {

inline constexpr const char* kPrefix = "/admin/api/v1";

extern const console::ConsoleDescriptor kAdminConsole;

// The routes the console binds, protected and public (tests walk them too).
using RouteRow = admin::console::RouteRow;
const std::vector<RouteRow>& RouteTable();

utils::http::Router BuildRouter(console::Runtime& rt);

// The operator authentication middleware alone (public paths pass), for
// measuring it beside an unprotected route.
utils::http::HandlerFunc OperatorAuth(console::Runtime& rt);

}  // namespace tarni::admin::api
