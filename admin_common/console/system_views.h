#pragma once
// Views of the whole installation, shared by both consoles: the server
// configuration (read here, changed through the manager), the dashboard
// totals, the audit trail, the mail-server settings (stored, then the
// notification service reloads them) and the daily traffic series.
//
// Each handler takes a scope: the system console passes no company (every
// company's rows), the company console the caller's company, which then
// bounds every query.
#include <memory>
#include <string>

#include "admin_common/console/errors.h"
#include "admin_common/console/routes.h"
#include "admin_common/console/scope.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/runtime.h"
#include "admin_common/infras/rpc/rpc.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

// GET/PUT "/tarni/server_config" (system console).
void GetServerConfigView(utils::http::Context& c, const ConsoleScope& s);
void EditServerConfigView(utils::http::Context& c, const ConsoleScope& s);
// GET "/tarni/totals", GET "/tarni/activities".
void GetTotalsView(utils::http::Context& c, const ConsoleScope& s);
void GetActivitiesView(utils::http::Context& c, const ConsoleScope& s);
// GET/PUT "/tarni/smtpserver" (system console).
void GetSmtpServerView(utils::http::Context& c, const ConsoleScope& s);
void EditSmtpServerView(utils::http::Context& c, const ConsoleScope& s);
// GET "/tarni/stat/traffic".
void GetStatTrafficView(utils::http::Context& c, const ConsoleScope& s);

// A manager, notification or zone call answered: a refusal of the service
// passes through (its status, errno and errmsg), any other failure is
// 500/100 with its text. True when the failure was answered.
template <class T>
bool AnswerCallFailure(utils::http::Context& c, const ConsoleScope& s, const rpc::Outcome<T>& o) {
  if (o.rpc) {
    WriteError(c, ConsoleError{o.rpc->http_code, o.rpc->code, o.rpc->reason});
    return true;
  }
  if (o.failure) {
    WriteError(c, (*s.errors)(kInternal).With(o.failure->message));
    return true;
  }
  return false;
}

// Standard base64 (RFC 4648, padded) of `bytes`.
std::string Base64Std(std::string_view bytes);

// Binds the routes both consoles answer alike on `g`: GET "/tarni/totals",
// "/tarni/activities" and "/tarni/stat/traffic".
void BindStatRoutes(RouteSet& g, ScopeOf scope);

}  // namespace tarni::admin::console
