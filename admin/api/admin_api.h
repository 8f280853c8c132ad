#pragma once
// The system console: its descriptor, route table and handlers.
#include "admin_common/console/runtime.h"

namespace tarni::admin::api {

inline constexpr const char* kPrefix = "/admin/api/v1";

extern const console::ConsoleDescriptor kAdminConsole;

// One protected or public route of the table (tests walk it).
struct RouteRow {
  const char* method;
  const char* path;  // relative to kPrefix
  bool is_public;
};
const std::vector<RouteRow>& RouteTable();

utils::http::Router BuildRouter(console::Runtime& rt);

// The operator authentication middleware alone (public paths pass), for
// measuring it beside an unprotected route.
utils::http::HandlerFunc OperatorAuth(console::Runtime& rt);

}  // namespace tarni::admin::api
