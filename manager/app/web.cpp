#include "manager/app/web.h"

#include <chrono>

#include "manager/app/private_console.h"
#include "manager/app/private_transfer.h"
#include "manager/login/login.h"
#include "manager/models/keys.h"
#include "utils/appkit/appkit.h"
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

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ErrnoBody(int n) { return "{\"errno\":" + std::to_string(n) + "}"; }

void Fail(http::Context& c, int status, int n) { c.Json(status, ErrnoBody(n)); }

namespace {

std::string ClientIp(const http::Request& req) {
  const std::string& real = req.Header("X-Real-IP");
  return real.empty() ? req.remote_ip : real;
}

// One activity-log row for the user's own action.
void LogUserOp(Store& store, const UserInfoEx& user, int64_t action, const std::string& details,
               const http::Request& req) {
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
  json::Value v = json::ToValue(user);
  v.erase("password");
  return v;
}

// ---- the sign-in error counter of one account ----

int LoginErrors(const std::string& account) {
  auto held = cache::DoStrGet(manager::keys::LoginErrorCount(account));
  if (!held.ok()) return 0;
  return static_cast<int>(appkit::Atoi(*held));
}

void CountLoginError(const std::string& account, int before) {
  auto st = cache::DoStrSet(manager::keys::LoginErrorCount(account), std::to_string(before + 1), kLoginErrorSeconds);
  if (!st.ok()) APPLOG_ERROR("counting a failed sign-in of " << account << " failed: " << st.error().message);
}

// A new four-digit captcha answered as {extra..., "captcha_id"} with
// `status`; 500 {"errno":182} when it cannot be stored.
void AnswerNewCaptcha(http::Context& c, int status, json::Value answer) {
  auto id = captcha::NewLen(4);
  if (!id.ok()) {
    APPLOG_ERROR("new captcha: " << id.error().message);
    return Fail(c, 500, kErrInternal);
  }
  answer["captcha_id"] = *id;
  c.Json(status, answer.dump());
}

// 400 {"errno":198,"captcha_id": a new captcha}.
void AskCaptcha(http::Context& c) { AnswerNewCaptcha(c, 400, json::Value{{"errno", kErrCaptcha}}); }

struct Session {
  std::string user_id, token;
};

class Web {
 public:
  explicit Web(const WebDeps& d) : d_(d) {}

  // x-us-authtype and x-us-token name a live session (renewed by the check).
  void RequireSession(http::Context& c) {
    const std::string& type = c.req.Header("x-us-authtype");
    const std::string& token = c.req.Header("x-us-token");
    auto [ok, user_id] = d_.store->DoAuth(type == "1" ? 1 : 0, token);
    if (!ok) {
      Fail(c, 401, kErrUnauthorized);
      return c.Abort();
    }
    c.Set("session", Session{user_id, token});
  }

  void Login(http::Context& c) {
    LoginReq req;
    if (!json::Decode(c.req.body, req).ok() || (req.account.empty() && req.email.empty()) || req.password.empty())
      return Fail(c, 400, kErrBadParam);
    const std::string counted = req.account.empty() ? req.email : req.account;
    const int errors = LoginErrors(counted);
    if (errors >= kLoginErrorsBeforeCaptcha) {
      if (req.captcha_id.empty() || req.input_value.empty()) return AskCaptcha(c);
      auto right = captcha::VerifyString(req.captcha_id, req.input_value);
      if (!right.ok()) {
        APPLOG_ERROR("captcha check: " << right.error().message);
        return Fail(c, 500, kErrInternal);
      }
      if (!*right) return AskCaptcha(c);
    }
    auto user = d_.store->GetUserInfoByEmailNoCache(req.email, req.account);
    if (!user) {
      CountLoginError(counted, errors);
      return Fail(c, 500, kErrNoUser);
    }
    if (!PasswordAccepted(*user, req)) {
      CountLoginError(counted, errors);
      LogUserOp(*d_.store, *user, kActionLogin, "Login failed!", c.req);
      return Fail(c, 500, kErrBadPassword);
    }
    user->password.clear();
    if (d_.store->IsBlaskUser(user->id)) return Fail(c, 500, kErrBlacklisted);
    if (!user->company_id.empty()) {
      auto company = d_.store->GetCompanyById(user->company_id);
      if (!company.ok()) return Fail(c, 500, kErrInternal);
      if (!company->has_value()) return Fail(c, 500, kErrNoCompany);
      // An unset expiry (0) never expires.
      if ((*company)->expire_at > 0 && (*company)->expire_at < NowUnix()) return Fail(c, 500, kErrCompanyExpired);
    }
    if (!d_.store->ChkSecurityGroup(*user, req.device_uuid)) return Fail(c, 403, kErrDeviceRefused);

    auto secret = appkit::GetToken();
    if (!secret) return Fail(c, 500, kErrInternal);
    const std::string token = user->id + "_" + *secret;
    if (auto st = cache::DoStrSet(manager::keys::Token(token), token, kTokenSeconds); !st.ok()) {
      APPLOG_ERROR("storing the session of user " << user->id << " failed: " << st.error().message);
      return Fail(c, 500, kErrInternal);
    }
    const int64_t expire = NowUnix() + kTokenSeconds;
    d_.store->RemoveUserInfoCache(user->id);
    if (auto st = cache::DoDel(manager::keys::LoginErrorCount(counted)); !st.ok())
      APPLOG_ERROR("clearing the sign-in error count of " << counted << ": " << st.error().message);
    // RefreshUserLogin logs its own failure; the session stands regardless.
    (void)d_.store->RefreshUserLogin(*user, req);
    LogUserOp(*d_.store, *user, kActionLogin, "Login!", c.req);
    c.Json(200, json::Value{{"token", token}, {"expire", expire}, {"user_info", PublicUser(*user)}}.dump());
  }

  void Activate(http::Context& c) {
    const Session& s = *c.Get<Session>("session");
    ActiveAppReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    switch (d_.store->ChkCompatibility(req.compatibility)) {
      case 1: break;
      case kErrCompatLow: return Fail(c, 400, kErrCompatLow);
      case kErrCompatHigh: return Fail(c, 400, kErrCompatHigh);
      default: return Fail(c, 500, kErrInternal);
    }
    req.user_id = s.user_id;
    req.token = s.token;
    ActiveApp app{req, s.user_id, s.token};
    const bool bound_elsewhere = d_.store->ChkActiveApp(app) && !d_.store->ChkAppActive(s.token).first;
    if (bound_elsewhere) {
      if (req.is_force == 0) return Fail(c, 409, kErrBoundElsewhere);
      // The displaced client learns it at its next keep-alive.
      if (!d_.store->CacheActiveAppRemove(s.user_id)) return Fail(c, 500, kErrInternal);
    }
    if (!d_.store->CacheActiveApp(app)) {
      APPLOG_ERROR("binding the client of user " << s.user_id << " failed");
      return Fail(c, 500, kErrInternal);
    }
    if (auto user = d_.store->GetUserInfo(s.user_id)) LogUserOp(*d_.store, *user, kActionAppActivated, "激活传输app", c.req);
    c.Json(200, "{}");
  }

  void KeepAlive(http::Context& c) {
    const Session& s = *c.Get<Session>("session");
    const int r = d_.store->DoKeepAlive(s.token, s.user_id);
    if (r == -4) return Fail(c, 403, kErrKickedOut);
    if (r != 1) return Fail(c, 500, kErrKeepAlive);
    c.Json(200, json::Value{{"events", Events(s.user_id)}}.dump());
  }

  void Logout(http::Context& c) {
    const Session& s = *c.Get<Session>("session");
    auto user = d_.store->GetUserInfo(s.user_id);
    if (auto st = cache::DoDel(manager::keys::Token(s.token)); !st.ok()) {
      APPLOG_ERROR("ending the session of user " << s.user_id << " failed: " << st.error().message);
      return Fail(c, 500, kErrInternal);
    }
    if (d_.store->ChkAppActive(s.token).first) {
      if (auto st = cache::DoDel(manager::keys::ActiveApp(s.user_id)); !st.ok())
        APPLOG_ERROR("removing the binding of user " << s.user_id << " failed: " << st.error().message);
    }
    if (user && !user->account.empty()) (void)cache::DoDel(manager::keys::LoginErrorCount(user->account));
    // SignOutUserLogin logs its own failure; the session is ended already.
    (void)d_.store->SignOutUserLogin(s.user_id);
    if (user) LogUserOp(*d_.store, *user, kActionLogout, "登出", c.req);
    c.Json(200, "{}");
  }

  void NewCaptcha(http::Context& c) { AnswerNewCaptcha(c, 200, json::Value::object()); }

  void CaptchaImage(http::Context& c) {
    auto png = captcha::ImagePng(c.req.Param("id"));
    if (!png.ok()) {
      const auto kind = png.error().kind;
      if (kind == utils::ErrorKind::kNotFound || kind == utils::ErrorKind::kInvalidArgument)
        return Fail(c, 404, kErrBadParam);
      APPLOG_ERROR("captcha picture: " << png.error().message);
      return Fail(c, 500, kErrInternal);
    }
    c.Text(200, std::move(*png), "image/png");
  }

  void Projects(http::Context& c) {
    const Session& s = *c.Get<Session>("session");
    ProjectListQuery q;
    q.type = appkit::Atoi64(c.req.Query("type"));
    q.sort = c.req.Query("sort");
    q.page_num = appkit::Atoi64(c.req.Query("page_num"));
    q.page_size = appkit::Atoi64(c.req.Query("page_size"));
    q.with_admin_user = appkit::Atoi64(c.req.Query("with_admin_user"));
    auto page = d_.store->GetProjects(s.user_id, q);
    if (!page.ok()) {
      APPLOG_ERROR("workspaces of user " << s.user_id << ": " << page.error().message);
      return Fail(c, 500, kErrInternal);
    }
    c.Json(200, json::Value{{"total", page->total}, {"project_list", json::ToValue(page->items)}}.dump());
  }

  void Zones(http::Context& c) {
    const Session& s = *c.Get<Session>("session");
    auto user = d_.store->GetUserInfo(s.user_id);
    if (!user) return Fail(c, 500, kErrInternal);
    auto zones = d_.store->GetZones(user->company_id);
    if (!zones.ok()) {
      APPLOG_ERROR("zone not exist: " << zones.error().message);
      return Fail(c, 500, kErrInternal);
    }
    c.Json(200, json::Encode(*zones));
  }

 private:
  bool PasswordAccepted(const UserInfoEx& user, const LoginReq& req) const {
    if (d_.ldap != nullptr) {
      const std::string& name = user.account.empty() ? (req.account.empty() ? req.email : req.account) : user.account;
      auto st = d_.ldap->LdapAuthUser(name, req.password);
      if (!st.ok()) APPLOG_INFO("ldap login error:" << st.error().message);
      return st.ok();
    }
    return !user.password.empty() && http::ConstantTimeEquals(appkit::Pbkdf2(req.password), user.password);
  }

  // The user's package events, drained from the transfer service; a failure
  // gives none and a log line.
  json::Value Events(const std::string& user_id) const {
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
    json::Value v = json::Value::parse(rsp->body, nullptr, false);
    if (v.is_null()) return none;
    if (!v.is_array()) {
      APPLOG_ERROR("events of user " << user_id << ": the answer is no list");
      return none;
    }
    return v;
  }

  WebDeps d_;
};

}  // namespace

http::RouterGroup InstallFrame(http::Router& r, const std::string& service_key) {
  r.Use(http::Recovery(ErrnoBody(kErrInternal), "application/json"));
  auto priv = r.Group(kPrivatePrefix, {http::RequireServiceKey(service_key, ErrnoBody(kErrUnauthorized))});
  auto unknown = [](http::Context& c) { Fail(c, 404, kErrBadParam); };
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) priv.Handle(m, "/*rest", {unknown});
  return priv;
}

http::Router BuildRouter(const WebDeps& d) {
  http::Router r;
  auto priv = InstallFrame(r, d.service_key);
  InstallPrivateTransfer(priv, d);
  InstallConsoleRoutes(priv, d);
  auto web = std::make_shared<Web>(d);
  // The session is read from the head: a request without one is refused
  // before its body is read.
  auto session = http::HeadCheck([web](http::Context& c) { web->RequireSession(c); });
  auto g = r.Group(kWebPrefix);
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
