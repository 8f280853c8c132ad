// The company administrators' sign-in, by password digest or through the
// directory, counted on the sign-in counter of the web sign-in.
#include <openssl/evp.h>

#include <string>

#include "manager/app/audit.h"
#include "manager/app/auth_source.h"
#include "manager/app/console_kit.h"
#include "manager/app/sign_in_counter.h"
#include "manager/login/authenticator.h"
#include "utils/appkit/applog.h"
#include "utils/utils/json/json.h"

namespace tarni::manager::app {
namespace {

constexpr const char* kTextAdminLogin = "以管理员身份登陆";
constexpr const char* kTextAdminLoginFailed = "以管理员身份登陆失败";

// Standard base64 with padding; false for anything else.
bool DecodeBase64(const std::string& text, std::string* out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string buf(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  buf.resize(len);
  *out = std::move(buf);
  return true;
}

struct AdminLoginReq {
  std::string account, email, password, os_type, os_detail, token_salt;
  TARNI_JSON(s, f) {
    f("account", s.account);
    f("email", s.email);
    f("password", s.password);
    f("os_type", s.os_type);
    f("os_detail", s.os_detail);
    f("token_salt", s.token_salt);
  }
};

// The user a sign-in names, looked up once by the route, answered to the
// authenticator as its user source (which would look him up again). Only
// platform users sign in here: an operator look-up is a programming error.
class LookedUpUser : public login::AuthUserSource {
 public:
  explicit LookedUpUser(const Result<std::optional<UserInfoEx>>& found) : found_(found) {}
  Result<std::optional<login::AuthUserRecord>> FindOperator(const std::string&) override {
    return Error{ErrorKind::kInvalidArgument, 0, "no operator signs in as a company administrator"};
  }
  Result<std::optional<login::AuthUserRecord>> FindUser(const std::string&, const std::string&) override {
    if (!found_.ok()) return found_.error();
    if (!found_->has_value()) return std::optional<login::AuthUserRecord>{};
    return std::optional<login::AuthUserRecord>{SignInRecord(**found_)};
  }

 private:
  const Result<std::optional<UserInfoEx>>& found_;
};

class AdminSignIn : public ConsoleRoutes {
 public:
  using ConsoleRoutes::ConsoleRoutes;

  void AdminLogin(http::Context& c) {
    AdminLoginReq req;
    std::string salt;
    if (!json::Decode(c.req.body, req).ok() || req.password.empty() || (req.account.empty() && req.email.empty()) ||
        !DecodeBase64(req.token_salt, &salt) || salt.empty())
      return Fail(c, 400, kErrBadParam);
    // The web sign-in's counter: the user's account and e-mail count on one.
    // The user is looked up once, as the authenticator looks him up, and
    // the authenticator is given that look-up; one that fails leaves the
    // name given (the sign-in then fails as a store failure and counts
    // nothing).
    auto named = FindSignInUser(store(), req.account, req.email);
    const UserInfoEx* user = named.ok() && named->has_value() ? &**named : nullptr;
    const std::string counted = SignInIdentity(user, req.account, req.email);
    LookedUpUser source(named);
    login::AuthRet r = Authenticate(req, salt, source);
    LogOp row = AuditRow(c.req, kActionLogin, r.Err == 0 ? kTextAdminLogin : kTextAdminLoginFailed);
    // A refused password names the account it was tried on.
    if (!r.UserInfo && r.Err == login::kErrBadPassword && user != nullptr)
      r.UserInfo = login::AuthUserRecord{user->id, user->name, ""};
    if (r.UserInfo) {
      row.operator_id = row.to_user_id = r.UserInfo->id;
      row.operator_name = row.to_user_name = r.UserInfo->name;
    }
    // A store that failed says nothing about the password: nothing is counted.
    if (r.Err == login::kErrDatabase) {
      APPLOG_ERROR("company administrator sign-in of " << counted << ": the user store failed");
      return c.Json(500, json::Value{{"errno", r.Err}, {"pic_url", ""}, {"captcha_id", ""}, {"err_cnt", 0}}.dump());
    }
    if (r.Err != 0) {
      auto count = CountSignIn(counted);
      SaveAudit(store(), row);
      // A count that cannot be kept is a store failure: without it the
      // console could not ask for the captcha.
      if (!count.ok())
        return c.Json(500,
                      json::Value{{"errno", login::kErrDatabase}, {"pic_url", ""}, {"captcha_id", ""}, {"err_cnt", 0}}.dump());
      return c.Json(500, json::Value{{"errno", r.Err}, {"pic_url", ""}, {"captcha_id", ""}, {"err_cnt", *count}}.dump());
    }
    ForgetSignIns(counted);
    SaveAudit(store(), row);
    c.Json(200, json::Value{{"token", r.Token}, {"expire", r.Expire}}.dump());
  }

 private:
  login::AuthRet Authenticate(const AdminLoginReq& req, const std::string& salt, login::AuthUserSource& source) {
    if (d_.ldap == nullptr) {
      login::PasswordLoginAuthenticator auth(source);
      return auth.Login({req.account, req.email, req.password, 0, salt});
    }
    // Directory sign-in: the platform user must exist; the directory
    // checks the password.
    login::AuthRet r;
    auto found = source.FindUser(req.account, req.email);
    if (!found.ok()) {
      r.Err = login::kErrDatabase;
      return r;
    }
    if (!found->has_value()) {
      r.Err = login::kErrNoUser;
      return r;
    }
    login::AuthUserRecord who = **found;
    who.password_digest.clear();
    r.UserInfo = who;
    if (auto st = d_.ldap->LdapAuthUser(req.account.empty() ? req.email : req.account, req.password); !st.ok()) {
      APPLOG_INFO("ldap login error:" << st.error().message);
      r.Err = login::kErrBadPassword;
      return r;
    }
    const int64_t now = NowUnix();
    auto token = login::SignPrivilegedToken(who.id, salt, now);
    if (!token.ok() || token->empty()) {
      r.Err = login::kErrDatabase;
      return r;
    }
    r.Token = *token;
    r.Expire = now + login::kPrivilegedTokenSeconds;
    return r;
  }

};

}  // namespace

void InstallAdminSignInRoutes(const http::RouterGroup& priv, const WebDeps& d) {
  auto sign_in = std::make_shared<AdminSignIn>(d);
  priv.POST("/login", Bind(sign_in, &AdminSignIn::AdminLogin));
}

}  // namespace tarni::manager::app
