/*
 * Maps the program's HTTP routes to the mail functions in models. BuildRouter puts its routes
 * behind one service key check, and MailHandler turns a mail function into a handler that decodes
 * the body into a record and calls the function within the request. A failure to decode or to send
 * is logged, and the answer is 200 all the same. The shared MailConfig decides whether a mail
 * route does anything at all.
 */
#include "notification/controllers/controllers.h"

#include "notification/models/mails.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::notification::controllers {

namespace http = utils::http;
namespace json = utils::json;
using models::MailConfig;

namespace {

bool SecretKey(const std::string& k) {
  return http::EqualsIgnoreCase(k, "url") || http::EqualsIgnoreCase(k, "url_pkg_download") ||
         http::EqualsIgnoreCase(k, "password") || http::EqualsIgnoreCase(k, "passowrd");
}

// Changes v in place and recurses through objects and arrays: {"a":[{"Password":"p"}]} becomes
// {"a":[{"Password":"***"}]}.
void Redact(json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (SecretKey(it.key()) && !it->is_object() && !it->is_array()) *it = "***";
      else Redact(*it);
    }
  } else if (v.is_array()) {
    for (auto& e : v) Redact(e);
  }
}

// The four mail routes: capability first (nothing read, nothing logged
// when mail is off), then the body, then the mail function.
template <class Rec>
http::HandlerFunc MailHandler(utils::Status (*fn)(const Rec&)) {
  return [fn](http::Context& c) {
    MailConfig().LoadConfig(false);
    if (!MailConfig().IsCapable()) return c.Status(200);
    TLOG_DEBUG << "收到的JSON数据: " << RedactedBody(c.req.body);
    Rec rec;
    // A body that does not decode ends the request before fn is called, so no mail function sees a
    // half-filled record.
    if (auto st = json::Decode(c.req.body, rec); !st.ok()) {
      TLOG_ERROR << st.error().message;
      return c.Status(200);
    }
    if (auto st = fn(rec); !st.ok()) TLOG_ERROR << st.error().message;
    c.Status(200);
  };
}

}  // namespace

std::string RedactedBody(const std::string& body) {
  // The last argument turns exceptions off: bad input gives a discarded value, and only its size
  // is shown.
  json::Value v = json::Value::parse(body, nullptr, false);
  if (v.is_discarded()) return "(not JSON, " + std::to_string(body.size()) + " bytes)";
  Redact(v);
  std::string out;
  json::detail::WriteValue(out, v);
  return out;
}

http::Router BuildRouter(const std::string& service_key) {
  http::Router r;
  r.Use(http::Recovery(""));
  auto g = r.Group(kPrefix, {http::RequireServiceKey(service_key)});
  // Bodies of package events with many users stay well below this.
  const http::RouteOptions big{.max_body_bytes = 8u << 20};
  // The path is matched as spelt here, so callers must send "nofity".
  g.POST("/pkg_events_nofity", {MailHandler<models::Event>(&models::EventsNofity)}, big);
  g.POST("/mail_activate", {MailHandler<models::MailActivate>(&models::ExecMailActivate)});
  g.POST("/alert", {MailHandler<models::SelfMessage>(&models::SelfAlert)}, big);
  g.POST("/mail_notify", {MailHandler<models::MailNotify>(&models::SendMailNotify)});
  g.POST("/mail_server_config", {[](http::Context& c) {
           MailConfig().LoadConfig(true);
           c.Status(200);
         }});
  return r;
}

}  // namespace tarni::notification::controllers
