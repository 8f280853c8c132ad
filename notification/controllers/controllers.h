#pragma once
// The route table of the notification program.
#include <string>

#include "utils/utils/http/server.h"

namespace tarni::notification::controllers {

inline constexpr const char* kPrefix = "/notification_private/api/v1";

utils::http::Router BuildRouter(const std::string& service_key);

// The request body as logged at debug level: JSON with the values of the
// keys url, url_pkg_download, password (and the misspelt passowrd) at any
// depth replaced by "***"; a body that is not JSON is not shown.
std::string RedactedBody(const std::string& body);

}  // namespace tarni::notification::controllers
