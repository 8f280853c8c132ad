#pragma once
// The company console: its descriptor, route table and handlers.
#include <vector>

#include "admin_common/console/routes.h"
#include "admin_common/console/runtime.h"

namespace tarni::company::api {

inline constexpr const char* kPrefix = "/tarni_admin/api/v1";

extern const admin::console::ConsoleDescriptor kCompanyConsole;

// The routes the console binds, protected and public (tests walk them too).
using RouteRow = admin::console::RouteRow;
const std::vector<RouteRow>& RouteTable();

utils::http::Router BuildRouter(admin::console::Runtime& rt);

}  // namespace tarni::company::api
