/*
 * Joins the base address and the route and posts the caller's JSON text with the service key in
 * its headers.
 */
#include "manager/app/notifier.h"

namespace tarni::manager::app {

namespace http = utils::http;

utils::Result<http::ClientResponse> Notifier::Post(std::string_view route, const std::string& body) const {
  http::HeaderMap h;
  http::AddServiceKey(h, service_key_);
  return http::CallJSONText("POST", base_url_ + std::string(route), &body, &h, timeout_);
}

}  // namespace tarni::manager::app
