/*
 * Serves the web API of the client applications and mounts it next to the private API on one
 * router. BuildRouter makes one Web object that the route closures share; routes that need a
 * session run RequireSession first, and it leaves a Session under the key "session" for the
 * handler. Login stores the token that this check later accepts, Activate binds a client to the
 * user, KeepAlive answers with waiting events or tells a displaced client so, and Logout ends the
 * session and its binding. Sign-in attempts are counted before the password is looked at, and the
 * count decides when a captcha is demanded.
 */
#include "manager/app/web.h"

#include <chrono>

#include "manager/app/audit.h"
#include "manager/app/private_console.h"
#include "manager/app/private_transfer.h"
#include "manager/app/sign_in_counter.h"
#include "manager/login/login.h"
#include "manager/models/keys.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/paging.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/appkit/captcha/captcha.h"
#include "utils/appkit/captcha/image.h"
#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"

namespace tarni::manager::app {

namespace http = utils::http;
namespace json = utils::json;
namespace cache = appkit::cache;
namespace captcha = appkit::captcha;

// Wall-clock time, because the result is compared with stored expiry times and sent to clients as
// an absolute time.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Plain concatenation is enough: an integer needs no JSON escaping. ErrnoBody(158) gives
// {"errno":158}.
std::string ErrnoBody(int n) { return "{\"errno\":" + std::to_string(n) + "}"; }

// Only writes the answer and does not stop the caller, so a handler must return right after it.
void Fail(http::Context& c, int status, int n) { c.Json(status, ErrnoBody(n)); }

utils::BasicResult<SessionInfo, WebError> CheckSession(Store& store, const http::Request& req) {
  const std::string& type = req.Header("x-us-authtype");
  const std::string& token = req.Header("x-us-token");
  // Only the exact header value "1" selects type 1; any other value is treated as type 0.
  auto who = store.DoAuth(type == "1" ? 1 : 0, token);
  if (!who.ok()) {
    APPLOG_ERROR("session check: Redis failed: " << who.error().message);
    return WebError{500, kErrInternal};
  }
  // The outer result says whether the store could answer, the optional inside whether a session
  // was found; the outer one must be tested first.
  if (!who->has_value()) return WebError{401, kErrUnauthorized};
  return SessionInfo{**who, token};
}

namespace {

// One activity-log row for the user's own action.
void LogUserOp(Store& store, const UserInfoEx& user, int64_t action, const std::string& details,
               const http::Request& req) {
  // Operator and target are the same person here, so both pairs of fields are filled from one
  // record.
  LogOp row;
  row.operator_id = user.id;
  row.operator_name = user.name;
  row.to_user_id = user.id;
  row.to_user_name = user.name;
  row.action = action;
  row.details = details;
  row.operation_at = NowUnix();
  row.ip = ClientIp(req);
  row.company_id = user.company_id;
  // SaveLog logs a refused row itself; the action goes on without its row.
  (void)store.SaveLog(row);
}

// The user record as answered: the password digest never leaves.
json::Value PublicUser(const UserInfoEx& user) {
  // Works by removal: a further confidential field that ToValue writes out would reach the client
  // unless it is erased here too.
  json::Value v = json::ToValue(user);
  v.erase("password");
  return v;
}

// A new four-digit captcha answered as {extra..., "captcha_id"} with
// `status`; 500 {"errno":182} when it cannot be stored.
void AnswerNewCaptcha(http::Context& c, int status, json::Value answer) {
  auto id = captcha::NewLen(4);
  if (!id.ok()) {
    APPLOG_ERROR("new captcha: " << id.error().message);
    return Fail(c, 500, kErrInternal);
  }
  // The caller's object brings the other fields: AskCaptcha passes an errno, NewCaptcha an empty
  // object.
  answer["captcha_id"] = *id;
  c.Json(status, answer.dump());
}

// 400 {"errno":198,"captcha_id": a new captcha}.
void AskCaptcha(http::Context& c) { AnswerNewCaptcha(c, 400, json::Value{{"errno", kErrCaptcha}}); }

using Session = SessionInfo;

// One instance serves every request of the web routes. The handlers keep no request state in
// members; what lasts between requests lives in the store, the cache and the captcha module.
class Web {
 public:
  explicit Web(const WebDeps& d) : d_(d) {}

  // x-us-authtype and x-us-token name a live session (renewed by the check).
  void RequireSession(http::Context& c) {
    auto s = CheckSession(*d_.store, c.req);
    if (!s.ok()) {
      // Fail writes the refusal and Abort keeps the route's handler from running; without Abort
      // the handler would look for a session that was never set.
      Fail(c, s.error().status, s.error().code);
      return c.Abort();
    }
    // Key and type must match the Get<Session>("session") of the handlers. They dereference it
    // untested, so a route using it has to be registered with the session check in front.
    c.Set("session", Session{s->user_id, s->token});
  }

  // The token is stored only after the captcha, password, blacklist, company and device checks
  // have passed, so a refusal by one of them creates no session.
  void Login(http::Context& c) {
    LoginReq req;
    // One of account and e-mail is enough, but a password is required: an e-mail with a password
    // goes on, a password alone is answered 400/158.
    if (!json::Decode(c.req.body, req).ok() || (req.account.empty() && req.email.empty()) || req.password.empty())
      return Fail(c, 400, kErrBadParam);
    auto found = d_.store->GetUserInfoByEmailNoCache(req.email, req.account);
    // A look-up that failed says nothing about the account: nothing is counted.
    if (!found.ok()) return Fail(c, 500, kErrInternal);
    auto& user = *found;
    // Every attempt counts before its password is checked, so that attempts
    // at once cannot all pass below the limit; one that proves its password
    // is taken back. A count that cannot be made is a store failure: without
    // it no captcha could be asked, so no password is checked.
    const std::string counted = SignInIdentity(user ? &*user : nullptr, req.account, req.email);
    auto count = CountSignIn(counted);
    if (!count.ok()) return Fail(c, 500, kErrInternal);
    // With the limit at 3, a count of 3 still goes straight to the password, while a count of 4
    // needs a solved captcha first.
    if (*count > kLoginErrorsBeforeCaptcha) {
      if (req.captcha_id.empty() || req.input_value.empty()) return AskCaptcha(c);
      auto right = captcha::VerifyString(req.captcha_id, req.input_value);
      if (!right.ok()) {
        APPLOG_ERROR("captcha check: " << right.error().message);
        return Fail(c, 500, kErrInternal);
      }
      // A wrong answer gets a new captcha, and the attempt stays counted because the uncounting
      // further down is not reached.
      if (!*right) return AskCaptcha(c);
    }
    // Tested only after the counting and the captcha, so an unknown account goes through the same
    // steps as a known one up to here.
    if (!user) return Fail(c, 500, kErrNoUser);
    if (!PasswordAccepted(*user, req)) {
      LogUserOp(*d_.store, *user, kActionLogin, "Login failed!", c.req);
      return Fail(c, 500, kErrBadPassword);
    }
    // Takes back this attempt only. Earlier failures stay counted until the session is stored, so
    // a right password on a refused account does not clear them.
    UncountSignIn(counted);
    // Only PasswordAccepted needed the digest; the later store calls and the answer get the record
    // without it.
    user->password.clear();
    auto black = d_.store->IsBlaskUser(user->id);
    if (!black.ok()) return Fail(c, 500, kErrInternal);
    if (*black) return Fail(c, 500, kErrBlacklisted);
    // A user without a company skips both company checks. The expiry comparison is strict: a
    // company whose expiry equals the current second still passes.
    if (!user->company_id.empty()) {
      auto company = d_.store->GetCompanyById(user->company_id);
      if (!company.ok()) return Fail(c, 500, kErrInternal);
      if (!company->has_value()) return Fail(c, 500, kErrNoCompany);
      // An unset expiry (0) never expires.
      if ((*company)->expire_at > 0 && (*company)->expire_at < NowUnix()) return Fail(c, 500, kErrCompanyExpired);
    }
    auto device = d_.store->ChkSecurityGroup(*user, req.device_uuid);
    if (!device.ok()) return Fail(c, 500, kErrInternal);
    if (!*device) return Fail(c, 403, kErrDeviceRefused);

    auto secret = appkit::GetToken();
    if (!secret) return Fail(c, 500, kErrInternal);
    const std::string token = user->id + "_" + *secret;
    // The lifetime given here is the same kTokenSeconds from which the client's expiry is computed
    // below.
    if (auto st = cache::DoStrSet(manager::keys::Token(token), token, kTokenSeconds); !st.ok()) {
      APPLOG_ERROR("storing the session of user " << user->id << " failed: " << st.error().message);
      return Fail(c, 500, kErrInternal);
    }
    // The expiry as of sign-in. Later session checks renew the session, so it can outlive the
    // number the client was given.
    const int64_t expire = NowUnix() + kTokenSeconds;
    // A stale copy is refreshed by its next read; the session stands regardless.
    (void)d_.store->RemoveUserInfoCache(user->id);
    // Placed after the session is stored: a sign-in that fails on the way keeps the account's
    // earlier failures counted.
    ForgetSignIns(counted);
    // RefreshUserLogin logs its own failure; the session stands regardless.
    (void)d_.store->RefreshUserLogin(*user, req);
    LogUserOp(*d_.store, *user, kActionLogin, "Login!", c.req);
    c.Json(200, json::Value{{"token", token}, {"expire", expire}, {"user_info", PublicUser(*user)}}.dump());
  }

  void Activate(http::Context& c) {
    const Session& s = *c.Get<Session>("session");
    ActiveAppReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    // Comes before any binding is touched, so a client with a refused version cannot displace a
    // working one.
    auto compat = d_.store->ChkCompatibility(req.compatibility);
    if (!compat.ok()) return Fail(c, 500, kErrInternal);
    // The check answers 1 for a compatible client or the errno to send; a value outside the three
    // known ones becomes 500/182.
    switch (*compat) {
      case 1: break;
      case kErrCompatLow: return Fail(c, 400, kErrCompatLow);
      case kErrCompatHigh: return Fail(c, 400, kErrCompatHigh);
      default: return Fail(c, 500, kErrInternal);
    }
    // The session's user and token replace whatever the body held in these fields, so a client can
    // bind only under its own session.
    req.user_id = s.user_id;
    req.token = s.token;
    ActiveApp app{req, s.user_id, s.token};
    if (req.is_force == 0) {
      // Tested and bound in one step: of clients binding at once, one is bound.
      auto bound = d_.store->BindActiveAppIfFree(app);
      if (!bound.ok()) return Fail(c, 500, kErrInternal);
      if (!*bound) return Fail(c, 409, kErrBoundElsewhere);
    } else {
      // Forced binding needs two answers: whether the user has a bound client at all, and whether
      // it belongs to this token. Only a binding held by another session is recorded as removed;
      // activating again from the same session displaces nobody.
      auto bound = d_.store->ChkActiveApp(app);
      if (!bound.ok()) return Fail(c, 500, kErrInternal);
      bool bound_elsewhere = false;
      if (*bound) {
        auto mine = d_.store->ChkAppActive(s.token);
        if (!mine.ok()) return Fail(c, 500, kErrInternal);
        bound_elsewhere = !mine->first;
      }
      // The displaced client learns it at its next keep-alive.
      if (bound_elsewhere)
        if (auto st = d_.store->CacheActiveAppRemove(s.user_id); !st.ok()) return Fail(c, 500, kErrInternal);
      // Also written when the binding is already this session's, so that it carries the data of
      // the latest request.
      if (auto st = d_.store->CacheActiveApp(app); !st.ok()) {
        APPLOG_ERROR("binding the client of user " << s.user_id << " failed");
        return Fail(c, 500, kErrInternal);
      }
    }
    // The binding already stands here. A failed read costs only the activity row, and the client
    // still gets 200.
    auto user = d_.store->GetUserInfo(s.user_id);
    if (user.ok() && user->has_value()) LogUserOp(*d_.store, **user, kActionAppActivated, "激活传输app", c.req);
    else if (!user.ok()) APPLOG_ERROR("activity row of the activation of " << s.user_id << " not written");
    c.Json(200, "{}");
  }

  void KeepAlive(http::Context& c) {
    const Session& s = *c.Get<Session>("session");
    auto kept = d_.store->DoKeepAlive(s.token, s.user_id);
    if (!kept.ok()) return Fail(c, 500, kErrInternal);
    const int r = *kept;
    // -4 means that another client took over the binding, answered 403/164; 1 is success, and
    // other values give 500/163.
    if (r == -4) return Fail(c, 403, kErrKickedOut);
    if (r != 1) return Fail(c, 500, kErrKeepAlive);
    // Events are fetched only after the keep-alive was accepted: fetching drains them, and a
    // refused client would use up events it never receives.
    c.Json(200, json::Value{{"events", Events(s.user_id)}}.dump());
  }

  void Logout(http::Context& c) {
    const Session& s = *c.Get<Session>("session");
    // What can fail in the database comes first: a failure then leaves the
    // session live, and the client may sign out again.
    auto read = d_.store->GetUserInfo(s.user_id);
    if (!read.ok()) return Fail(c, 500, kErrInternal);
    const std::optional<UserInfoEx>& user = *read;
    if (auto st = d_.store->SignOutUserLogin(s.user_id); !st.ok()) return Fail(c, 500, kErrInternal);
    // Asked while the token still exists; the answer is kept to decide about the binding once the
    // session is gone.
    auto bound = d_.store->ChkAppActive(s.token);
    if (!bound.ok()) return Fail(c, 500, kErrInternal);
    if (auto st = cache::DoDel(manager::keys::Token(s.token)); !st.ok()) {
      APPLOG_ERROR("ending the session of user " << s.user_id << " failed: " << st.error().message);
      return Fail(c, 500, kErrInternal);
    }
    // Only a binding that belongs to this session is removed. If another session of the same user
    // holds it, that client stays bound.
    if (bound->first) {
      if (auto st = cache::DoDel(manager::keys::ActiveApp(s.user_id)); !st.ok()) {
        APPLOG_ERROR("removing the binding of user " << s.user_id << " failed: " << st.error().message);
        return Fail(c, 500, kErrInternal);
      }
    }
    // The record alone gives the identity here, as it does in Login for a found user. If the
    // record is gone, both the counter and the activity row are skipped.
    if (user) ForgetSignIns(SignInIdentity(&*user, "", ""));
    if (user) LogUserOp(*d_.store, *user, kActionLogout, "登出", c.req);
    c.Json(200, "{}");
  }

  void NewCaptcha(http::Context& c) { AnswerNewCaptcha(c, 200, json::Value::object()); }

  void CaptchaImage(http::Context& c) {
    auto png = captcha::ImagePng(c.req.Param("id"));
    if (!png.ok()) {
      const auto kind = png.error().kind;
      // An unknown or malformed id is the client's mistake and gives 404 without a log line; other
      // failures are logged and give 500.
      if (kind == utils::ErrorKind::kNotFound || kind == utils::ErrorKind::kInvalidArgument)
        return Fail(c, 404, kErrBadParam);
      APPLOG_ERROR("captcha picture: " << png.error().message);
      return Fail(c, 500, kErrInternal);
    }
    c.Text(200, std::move(*png), "image/png");
  }

  // The user comes from the session and not from the query, so a client cannot ask for another
  // user's list by parameter.
  void Projects(http::Context& c) {
    const Session& s = *c.Get<Session>("session");
    ProjectListQuery q;
    q.type = appkit::Atoi64(c.req.Query("type"));
    q.sort = c.req.Query("sort");
    q.page_num = appkit::Atoi64(c.req.Query("page_num"));
    q.page_size = appkit::Atoi64(c.req.Query("page_size"));
    // Paged (both set): within the bounds of every list, without overflow.
    if (q.page_num != 0 && q.page_size != 0 && !appkit::PageByNumber(q.page_num, q.page_size).ok())
      return Fail(c, 400, kErrBadParam);
    q.with_admin_user = appkit::Atoi64(c.req.Query("with_admin_user"));
    auto page = d_.store->GetProjects(s.user_id, q);
    if (!page.ok()) {
      APPLOG_ERROR("workspaces of user " << s.user_id << ": " << page.error().message);
      return Fail(c, 500, kErrInternal);
    }
    c.Json(200, json::Value{{"total", page->total}, {"project_list", json::ToValue(page->items)}}.dump());
  }

  // The company is taken from the user's record and never from the request. A user that no longer
  // exists is answered like a failed read, with 500/182.
  void Zones(http::Context& c) {
    const Session& s = *c.Get<Session>("session");
    auto user = d_.store->GetUserInfo(s.user_id);
    if (!user.ok() || !user->has_value()) return Fail(c, 500, kErrInternal);
    auto zones = d_.store->GetZones((*user)->company_id);
    if (!zones.ok()) {
      APPLOG_ERROR("zone not exist: " << zones.error().message);
      return Fail(c, 500, kErrInternal);
    }
    c.Json(200, json::Encode(*zones));
  }

 private:
  bool PasswordAccepted(const UserInfoEx& user, const LoginReq& req) const {
    // With a directory configured its verdict is final; there is no fallback to the stored digest.
    if (d_.ldap != nullptr) {
      // The record's account comes first, then the typed account, then the typed e-mail. A user
      // found by e-mail whose record has account "u7" is therefore checked in the directory as
      // "u7".
      const std::string& name = user.account.empty() ? (req.account.empty() ? req.email : req.account) : user.account;
      auto st = d_.ldap->LdapAuthUser(name, req.password);
      if (!st.ok()) APPLOG_INFO("ldap login error:" << st.error().message);
      return st.ok();
    }
    // A record without a digest is refused outright. The constant-time comparison keeps the
    // response time from telling how much of the digest matched.
    return !user.password.empty() && http::ConstantTimeEquals(appkit::Pbkdf2(req.password), user.password);
  }

  // The user's package events, drained from the transfer service; a failure
  // gives none and a log line.
  json::Value Events(const std::string& user_id) const {
    // The empty list returned on failure lets KeepAlive still answer 200 when the transfer service
    // is down.
    json::Value none = json::Value::array();
    http::HeaderMap h;
    http::AddServiceKey(h, d_.service_key);
    const std::string url = d_.transfer_url + "/transfer_private/api/v1/events?user_id=" + user_id;
    auto rsp = http::CallAPI("GET", url, "", &h, d_.transfer_timeout);
    if (!rsp.ok()) {
      APPLOG_ERROR("events of user " << user_id << ": " << rsp.error().message);
      return none;
    }
    if (rsp->status != 200) {
      APPLOG_ERROR("events of user " << user_id << ": transfer service answered " << rsp->status);
      return none;
    }
    // Parsing runs with exceptions off: a malformed body yields a discarded value, which is
    // neither null nor an array and so ends in the "no list" branch. A JSON null counts as no
    // events and is not logged.
    json::Value v = json::Value::parse(rsp->body, nullptr, false);
    if (v.is_null()) return none;
    if (!v.is_array()) {
      APPLOG_ERROR("events of user " << user_id << ": the answer is no list");
      return none;
    }
    return v;
  }

  // A copy of the settings, but the store and ldap pointers in it are not owned: both objects must
  // outlive the router, and store must not be null.
  WebDeps d_;
};

}  // namespace

http::RouterGroup InstallFrame(http::Router& r, const std::string& service_key) {
  // Installed before the groups and routes are made, so that it surrounds their handlers.
  r.Use(http::Recovery(ErrnoBody(kErrInternal), "application/json"));
  auto priv = r.Group(kPrivatePrefix, {http::RequireServiceKey(service_key, ErrnoBody(kErrUnauthorized))});
  auto unknown = [](http::Context& c) { Fail(c, 404, kErrBadParam); };
  // One catch-all per method, behind the group's key check: an unknown path gives 401 without the
  // key and 404 with it.
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) priv.Handle(m, "/*rest", {unknown});
  return priv;
}

http::Router BuildRouter(const WebDeps& d) {
  http::Router r;
  auto priv = InstallFrame(r, d.service_key);
  InstallPrivateTransfer(priv, d);
  InstallConsoleRoutes(priv, d);
  // Each closure below holds a copy of this pointer, which keeps the object alive as long as the
  // router has its handlers.
  auto web = std::make_shared<Web>(d);
  // The session is read from the head: a request without one is refused
  // before its body is read.
  auto session = http::HeadCheck([web](http::Context& c) { web->RequireSession(c); });
  auto g = r.Group(kWebPrefix);
  // Login and the two captcha routes carry no session check, since a client uses them before it
  // has a session.
  g.POST("/login", {[web](http::Context& c) { web->Login(c); }});
  g.POST("/app/activate", {session, [web](http::Context& c) { web->Activate(c); }});
  g.POST("/keepalive", {session, [web](http::Context& c) { web->KeepAlive(c); }});
  g.POST("/logout", {session, [web](http::Context& c) { web->Logout(c); }});
  g.GET("/captcha", {[web](http::Context& c) { web->NewCaptcha(c); }});
  g.GET("/captcha/:id/image", {[web](http::Context& c) { web->CaptchaImage(c); }});
  g.GET("/projects", {session, [web](http::Context& c) { web->Projects(c); }});
  g.GET("/zones", {session, [web](http::Context& c) { web->Zones(c); }});
  return r;
}

}  // namespace tarni::manager::app
