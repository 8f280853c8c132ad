/*
 * Checks operator and user credentials and answers accepted ones with a signed, short-lived token.
 * Both sign-ins find the record first, test the credentials second and finish in Signed;
 * VerifyPrivilegedToken later reads such a token back. A refusal sets only Err in the returned
 * AuthRet.
 */
#include "manager/login/authenticator.h"

#include <chrono>

#include "manager/login/login.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"
#include "utils/utils/http/server.h"
#include "utils/utils/jwt/jwt.h"

namespace tarni::manager::login {

namespace {

// 0 stands for "read the clock"; any other value is used as the current time, which makes results
// repeatable.
int64_t NowOr(int64_t now) {
  if (now != 0) return now;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The signed answer of a sign-in whose credentials were accepted.
AuthRet Signed(const AuthUserRecord& who, const std::string& iss, const std::string& key, int64_t now, int empty_err) {
  // `empty_err` is the number for a missing key or failed signing: 159 from the password sign-in,
  // 120 from the directory one.
  AuthRet r;
  if (key.empty()) {
    r.Err = empty_err;
    return r;
  }
  auto token = SignPrivilegedToken(iss, key, now);
  if (!token.ok() || token->empty()) {
    r.Err = empty_err;
    return r;
  }
  r.Token = *token;
  // Same lifetime as the token's exp: with now = 1000 both are 2800.
  r.Expire = NowOr(now) + kPrivilegedTokenSeconds;
  r.UserInfo = AuthUserRecord{who.id, who.name, ""};
  return r;
}

// Logs the failure and passes it on unchanged, which is why Login logs only failed user look-ups
// itself.
Result<std::optional<AuthUserRecord>> FindOperatorLogged(AuthUserSource& source, const std::string& account) {
  auto found = source.FindOperator(account);
  if (!found.ok()) APPLOG_ERROR("error searching admin (" << account << ") in database: " << found.error().message);
  return found;
}

}  // namespace

Result<std::string> SignPrivilegedToken(const std::string& iss, const std::string& key, int64_t now) {
  // Read once, so that exp lies exactly 1800 seconds after iat.
  const int64_t iat = NowOr(now);
  return utils::jwt::SignHS256({{"iss", iss}, {"iat", iat}, {"exp", iat + kPrivilegedTokenSeconds}}, key);
}

Result<nlohmann::json> VerifyPrivilegedToken(const std::string& token, const std::string& key, int64_t now) {
  // Refused before verification, since anyone could sign a token with an empty key.
  if (key.empty()) return Error{ErrorKind::kPermission, 0, "empty token key"};
  return utils::jwt::VerifyHS256(token, key, {.require_exp = true, .now = now});
}

AuthRet PasswordLoginAuthenticator::Login(const AuthUserData& data, int64_t now) {
  AuthRet r;
  if (data.UserType < 0 || data.UserType > kUserTypeOperator) {
    r.Err = kErrBadParam;
    return r;
  }
  const bool op = data.UserType == kUserTypeOperator;
  auto found = op ? FindOperatorLogged(source_, data.Account) : source_.FindUser(data.Account, data.Email);
  if (!found.ok()) {
    if (!op) APPLOG_ERROR("error searching user (" << data.Account << ") in database: " << found.error().message);
    r.Err = kErrDatabase;
    return r;
  }
  if (!found->has_value()) {
    r.Err = kErrNoUser;
    return r;
  }
  const AuthUserRecord& who = **found;
  // An empty password is refused before any digest is computed.
  if (data.Password.empty() ||
      !utils::http::ConstantTimeEquals(appkit::Pbkdf2(data.Password), who.password_digest)) {
    r.Err = kErrBadPassword;
    return r;
  }
  // An operator with id "7" and account "ops" gets the issuer "7-ops", a platform user just "7".
  return Signed(who, op ? who.id + "-" + data.Account : who.id, data.TokenSalt, now, kErrEmptyToken);
}

AuthRet LdapLogin(LdapLoginAuthenticator& ldap, AuthUserSource& source, const AuthUserData& data,
                  std::shared_ptr<AdUserRegistry> registry, AdUserCallback on_user, int64_t now) {
  AuthRet r;
  auto found = FindOperatorLogged(source, data.Account);
  if (!found.ok()) {
    r.Err = kErrDatabase;
    return r;
  }
  if (!found->has_value()) {
    r.Err = kErrNoUser;
    return r;
  }
  // Reached only for a known operator, so passwords for unknown accounts are not sent to the
  // directory.
  if (auto st = ldap.LdapAuthUser(data.Account, data.Password); !st.ok()) {
    APPLOG_ERROR("ldap login error:" << st.error().message);
    r.Err = kErrBadPassword;
    return r;
  }
  r = Signed(**found, (*found)->id + "-" + data.Account, data.TokenSalt, now, kErrDatabase);
  // Starts only after a token was signed; its outcome cannot change the answer already in `r`.
  if (r.Err == 0 && registry && on_user)
    ldap.StartAutoRegistration(data.Account, data.Password, std::move(registry), std::move(on_user));
  return r;
}

}  // namespace tarni::manager::login
