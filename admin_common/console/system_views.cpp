/*
 * Turns each console request into one repository, manager or notification call and writes the
 * result, or an error from the scope's own table, as the JSON reply. The handlers keep no state of
 * their own: databases, service clients, the error table and the company filter arrive with the
 * scope. Reads check their query parameters before touching a database. The two edits work in a
 * fixed order, first the change itself, then a follow-up so that others stop using the old values:
 * a cache delete for the server configuration, a reload call for the mail settings.
 */
#include "admin_common/console/system_views.h"

#include <openssl/evp.h>

#include <chrono>

#include "admin_common/console/frame.h"
#include "admin_common/console/replies.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/infras/repos/db_repos.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"
#include "wire/manager/records.h"

namespace tarni::admin::console {

namespace http = utils::http;

namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// For name beg and value abc the text is: parsing beg "abc": invalid integer.
std::string IntError(const std::string& name, const std::string& v) {
  return "parsing " + name + " \"" + v + "\": invalid integer";
}

// A query parameter that must be a decimal integer when present and not
// empty; false when it was answered 400/107.
bool OptionalInt(http::Context& c, const ConsoleScope& s, const char* name, std::optional<int64_t>* out) {
  // Absent and empty are treated alike and leave *out untouched, so the caller's own default stays
  // in force.
  const std::string& v = c.req.Query(name);
  if (v.empty()) return true;
  auto n = utils::config::ParseInt(v);
  if (!n) {
    WriteError(c, (*s.errors)(kInvalidParam).With(IntError(name, v)));
    return false;
  }
  *out = n;
  return true;
}


// Best effort: a failed delete is only logged, and the caller still answers success.
void DropCache(const char* key) {
  auto r = appkit::cache::Get()->Do({"DEL", key});
  // The row is already stored; a stale copy expires on its own within 300 s.
  if (!r.ok()) TLOG_ERROR << "[console] delete cache key " << key << ": " << r.error().message;
}

}  // namespace

std::string Base64Std(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for every started group of three bytes, plus a
  // terminating NUL that needs the extra byte. Five bytes give 4 * ((5 + 2) / 3) + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The return value leaves out the NUL, so this cuts it off: 9 becomes 8 in the example above.
  // Empty input, like a negative result, yields an empty string.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// ------------------------------------------------------------------ server configuration

void GetServerConfigView(http::Context& c, const ConsoleScope& s) {
  ServerConfigRepo repo(s.rt->tarni_db);
  auto sc = repo.GetServerConfig();
  if (!sc.ok()) return WriteError(c, (*s.errors)(kDatabase).With(sc.error().message));
  auto rec = nlohmann::ordered_json::parse(json::Encode(*sc), nullptr, false);
  // The installation id is part of the operator token key: never answered.
  rec.erase("system_id");
  // Overwrites the encoded form of both times with the UnixOf value.
  rec["system_start_dt"] = UnixOf(sc->system_start_dt);
  rec["update_at"] = UnixOf(sc->update_at);
  c.Json(200, rec.dump());
}

void EditServerConfigView(http::Context& c, const ConsoleScope& s) {
  wire::manager::UpdateServerConfigReq req;
  if (auto st = json::Decode(c.req.body, req); !st.ok())
    return WriteError(c, (*s.errors)(kInvalidParam).With(st.error().message));
  // The manager receives the decoded request encoded again, not the caller's raw text, so only
  // what the request type holds is passed on.
  auto body = json::Value::parse(json::Encode(req), nullptr, false);
  auto o = s.rt->mng->EditServerConfig(nullptr, body);
  if (AnswerCallFailure(c, s, o)) return;
  // Must follow the manager's success: deleting earlier would let a concurrent read put the old
  // row back in the cache. After a failed call the cached copy is left alone.
  DropCache(kServerConfigKey);
  WriteEmpty(c);
}

// ------------------------------------------------------------------ totals and activities

void GetTotalsView(http::Context& c, const ConsoleScope& s) {
  std::optional<int64_t> beg;
  if (!OptionalInt(c, s, "beg", &beg)) return;
  CompanyRepo repo(s.rt->tarni_db, s.rt->report_db);
  // Without "beg" the totals start from 0.
  auto t = repo.GetTotals(CompanyTotalQuery{beg.value_or(0), s.company_id});
  if (!t.ok()) return WriteError(c, (*s.errors)(kDatabase).With(t.error().message));
  c.Json(200, json::Encode(*t));
}

void GetActivitiesView(http::Context& c, const ConsoleScope& s) {
  OperationLogQuery q;
  q.base.orders = {"operation_at desc"};
  auto p = GetPagination(c.req);
  if (p.error) return WriteError(c, (*s.errors)(kInvalidParam).With(p.error->Text()));
  // With neither an error nor a page, limit and offset keep the query's defaults.
  if (p.page) {
    q.base.limit = p.page->Limit();
    q.base.offset = p.page->Offset();
  }
  if (!OptionalInt(c, s, "action", &q.action)) return;
  q.company_id = s.company_id;
  OperationLogRepo repo(s.audit_db);
  auto page = repo.Find(&q);
  if (!page.ok()) return WriteError(c, (*s.errors)(kInternal).With(page.error().message));
  // Starts as an array so that a page without rows answers [] and not null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& a : page->items) {
    auto rec = nlohmann::ordered_json::parse(json::Encode(a), nullptr, false);
    // Replaces the encoded time with the raw tick count of operation_at, or 0 when the entry has
    // none.
    rec["operation_at"] = a.operation_at ? a.operation_at->time_since_epoch().count() : 0;
    items.push_back(std::move(rec));
  }
  c.Json(200, nlohmann::ordered_json({{"total", page->total}, {"activities", items}}).dump());
}

// ------------------------------------------------------------------ mail server

namespace {

// The reply form: never the password, in any form.
nlohmann::ordered_json SmtpReply(const SmtpServer& m) {
  return {{"enable", m.is_enable},       {"contact_name", m.contact_name}, {"description", m.description},
          {"host", m.host},              {"port", m.port},                 {"account", m.account},
          {"tls", m.tls},                {"create_at", UnixOf(m.create_at)}, {"update_at", UnixOf(m.update_at)}};
}

}  // namespace

void GetSmtpServerView(http::Context& c, const ConsoleScope& s) {
  SmtpServerRepo repo(s.rt->tarni_db);
  auto m = repo.Find();
  if (!m.ok()) {
    // Having no settings yet is a normal state, answered 200 with a literal null.
    if (IsNotFound(m.error())) return c.Json(200, "null");
    return WriteError(c, (*s.errors)(kDatabase).With(m.error().message));
  }
  c.Json(200, SmtpReply(*m).dump());
}

// A partial update: the stored row, or a default one, is overlaid with the keys present in the
// body and written back whole. Checks change only the local copy, so a rejected field leaves the
// database as it was. Once the row is stored nothing undoes it, even if the notification step then
// answers an error; sending the same request again repeats both steps.
void EditSmtpServerView(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  SmtpServerRepo repo(s.rt->tarni_db);
  // The row itself (the cached copy holds no password).
  auto found = repo.FindStored();
  bool is_new = false;
  SmtpServer m;
  if (found.ok()) {
    m = *found;
  } else if (IsNotFound(found.error())) {
    // Only "not found" leads to a create; any other read error stops here, so a database failure
    // is not mistaken for missing settings.
    is_new = true;
  } else {
    return WriteError(c, E(kDatabase).With(found.error().message));
  }
  auto body = json::Value::parse(c.req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return WriteError(c, E(kInvalidParam).With("request body is not a JSON object"));
  // A missing key and an explicit null both give nullptr and keep the current value, so null
  // cannot clear a field; an empty string clears a text field. The pointers refer into body.
  auto get = [&](const char* key) -> const json::Value* {
    auto it = body.find(key);
    return it == body.end() || it->is_null() ? nullptr : &*it;
  };
  auto type_error = [&](const char* key, const char* want) {
    WriteError(c, E(kInvalidParam).With(std::string("field ") + key + ": expected " + want));
  };
  struct TextKey {
    const char* key;
    std::string* dst;
    size_t max;
    const char* too_long;
  };
  if (const auto* v = get("enable")) {
    if (!v->is_boolean()) return type_error("enable", "boolean");
    m.is_enable = v->get<bool>();
  }
  for (const TextKey& t : {TextKey{"contact_name", &m.contact_name, 100, "contact name length exceeded limit."},
                           TextKey{"description", &m.description, 100, "description length exceeded limit."},
                           TextKey{"host", &m.host, 45, "host length exceeded limit."}}) {
    const auto* v = get(t.key);
    if (!v) continue;
    if (!v->is_string()) return type_error(t.key, "text");
    std::string text = v->get<std::string>();
    // Limits count bytes, not characters: 50 two-byte UTF-8 characters already fill a limit of
    // 100.
    if (text.size() > t.max) return WriteError(c, E(kInvalidParam).With(t.too_long));
    *t.dst = std::move(text);
  }
  if (const auto* v = get("port")) {
    // Rejects 587.0 and "587" as well as other non-integers.
    if (!v->is_number_integer()) return type_error("port", "integer");
    int64_t port = v->get<int64_t>();
    // An unsigned value beyond the int64_t range turns negative in the conversion above and is
    // caught here too. 0 is accepted.
    if (port < 0 || port > 65535) return WriteError(c, E(kInvalidParam).With("Port is not in valid range.."));
    m.port = port;
  }
  if (const auto* v = get("account")) {
    if (!v->is_string()) return type_error("account", "text");
    std::string text = v->get<std::string>();
    if (text.size() > 45) return WriteError(c, E(kInvalidParam).With("Account length exceeded limit."));
    m.account = std::move(text);
  }
  if (const auto* v = get("tls")) {
    if (!v->is_boolean()) return type_error("tls", "boolean");
    m.tls = v->get<bool>();
  }
  if (const auto* v = get("password")) {
    if (!v->is_string()) return type_error("password", "text");
    std::string text = v->get<std::string>();
    if (text.size() > 45) return WriteError(c, E(kInvalidParam).With("Password length exceeded limit."));
    // The limit applies to the text as sent; 45 bytes become 60 characters once encoded. When the
    // key is absent the stored, already encoded value is carried over and not encoded a second
    // time.
    m.password = Base64Std(text);
  }
  utils::Status st;
  if (is_new) {
    // One reading serves both fields, so a new row has equal creation and update times.
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    m.create_at = now;
    m.update_at = now;
    st = repo.Create(m);
  } else {
    st = repo.Update(m);
  }
  if (!st.ok()) {
    TLOG_ERROR << "[EditSmtpserver] store mail server settings: " << st.error().message;
    return WriteError(c, E(kDatabase).With(st.error().message));
  }
  // The row is already stored at this point, although the reply is an error.
  if (!s.rt->notify) return WriteError(c, E(kInternal).With("notification service not configured"));
  auto o = s.rt->notify->MailServerConfigChanged();
  if (AnswerCallFailure(c, s, o)) {
    TLOG_ERROR << "[EditSmtpserver] the notification service did not reload the mail settings";
    return;
  }
  WriteEmpty(c);
}

// ------------------------------------------------------------------ traffic

void GetStatTrafficView(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  const std::string& beg_text = c.req.Query("beg");
  // "beg" is mandatory, and each scope supplies its own wording for its absence.
  if (beg_text.empty()) return WriteError(c, E(kInvalidParam).With(s.missing_beg_text));
  auto beg = utils::config::ParseInt(beg_text);
  if (!beg) return WriteError(c, E(kInvalidParam).With(IntError("beg", beg_text)));
  // Unix seconds from 1970 to the end of year 9999: the window's day
  // arithmetic cannot overflow.
  constexpr int64_t kLastSecond = 253402300799;
  if (*beg < 0 || *beg > kLastSecond) return WriteError(c, E(kInvalidParam).With("invalid param"));
  GetStatTrafficQuery q;
  q.beg = *beg;
  const std::string& end_text = c.req.Query("end");
  if (!end_text.empty()) {
    auto end = utils::config::ParseInt(end_text);
    if (!end) return WriteError(c, E(kInvalidParam).With(IntError("end", end_text)));
    // The window must not be empty: an end equal to the start is refused.
    if (*beg >= *end || *end > kLastSecond) return WriteError(c, E(kInvalidParam).With("invalid param"));
    q.end = *end;
  } else {
    q.end = NowUnix();
  }
  q.time_by = c.req.Query("time_by");
  q.order_by = c.req.Query("order_by");
  q.company_id = s.company_id;
  CompanyRepo repo(s.rt->tarni_db, s.rt->report_db);
  auto points = repo.GetStatTraffic(q);
  if (!points.ok()) {
    // A window longer than the repository reads is the caller's error.
    if (points.error().kind == utils::ErrorKind::kInvalidArgument)
      return WriteError(c, E(kInvalidParam).With(points.error().message));
    return WriteError(c, E(kDatabase).With(points.error().message));
  }
  c.Json(200, json::Encode(*points));
}

void BindStatRoutes(RouteSet& g, ScopeOf scope) {
  // Adapts a plain view function to a handler chain. Scope and function pointer are captured by
  // copy because the handlers outlive this call, and the scope is worked out anew for each
  // request.
  auto view = [scope](void (*f)(http::Context&, const ConsoleScope&)) {
    return http::HandlersChain{[scope, f](http::Context& c) { f(c, scope(c)); }};
  };
  g.GET("/tarni/totals", view(&GetTotalsView));
  g.GET("/tarni/activities", view(&GetActivitiesView));
  g.GET("/tarni/stat/traffic", view(&GetStatTrafficView));
}

}  // namespace tarni::admin::console
