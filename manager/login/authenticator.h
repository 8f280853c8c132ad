#pragma once
// Password sign-in of the login module and the privileged tokens it signs.
//
//   PasswordLoginAuthenticator auth(source);
//   AuthRet r = auth.Login({.Account = "ops", .Password = pw, .UserType = 2, .TokenSalt = key});
//   if (r.Err != 0) ... refused with that error number ...
//
// The authenticator reads the user records through AuthUserSource (the
// program that links the module answers it from its databases), compares
// the password digest and, on success, signs an HS256 token with the
// caller's key.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "manager/login/ldap_auth.h"
#include "utils/utils/status/status.h"

namespace tarni::manager::login {

// Error numbers of a sign-in.
inline constexpr int kErrBadParam = 158;
inline constexpr int kErrEmptyToken = 159;
inline constexpr int kErrDatabase = 120;
inline constexpr int kErrNoUser = 195;
inline constexpr int kErrBadPassword = 202;

// Lifetime of a privileged token, seconds.
inline constexpr int64_t kPrivilegedTokenSeconds = 1800;

// User types: 0 and 1 platform users, 2 an operator of the administration
// console.
inline constexpr int kUserTypeOperator = 2;

struct AuthUserData {
  std::string Account, Email, Password;
  int UserType = 0;
  std::string TokenSalt;  // the key of the signed token
};

// A user record as a sign-in needs it; `password_digest` never leaves the
// module.
struct AuthUserRecord {
  std::string id, name, password_digest;
};

struct AuthRet {
  int Err = 0;
  std::string Token;
  int64_t Expire = 0;  // Unix seconds
  std::optional<AuthUserRecord> UserInfo;  // without the digest
};

class AuthUserSource {
 public:
  virtual ~AuthUserSource() = default;
  // The operator whose username is `account`; with directory sign-in
  // configured also the one whose e-mail is `account`.
  virtual Result<std::optional<AuthUserRecord>> FindOperator(const std::string& account) = 0;
  // The platform user with this account (byte for byte), else this e-mail.
  virtual Result<std::optional<AuthUserRecord>> FindUser(const std::string& account, const std::string& email) = 0;
};

// An HS256 token with the claims iss, iat and exp = iat + 1800.
Result<std::string> SignPrivilegedToken(const std::string& iss, const std::string& key, int64_t now = 0);
// The claims of a privileged token: HS256 only, signed with `key`, "exp"
// present and not passed (kPermission or kInvalidArgument otherwise).
Result<nlohmann::json> VerifyPrivilegedToken(const std::string& token, const std::string& key, int64_t now = 0);

class PasswordLoginAuthenticator {
 public:
  explicit PasswordLoginAuthenticator(AuthUserSource& source) : source_(source) {}
  AuthRet Login(const AuthUserData& data, int64_t now = 0);

 private:
  AuthUserSource& source_;
};

// Directory sign-in of an operator: the operator must exist, the directory
// must accept the account and password; the token is signed as by the
// password sign-in. With a registry and a callback, the directory's
// unregistered users are then registered on the authenticator's own task
// (not awaited).
AuthRet LdapLogin(LdapLoginAuthenticator& ldap, AuthUserSource& source, const AuthUserData& data,
                  std::shared_ptr<AdUserRegistry> registry = nullptr, AdUserCallback on_user = nullptr,
                  int64_t now = 0);

}  // namespace tarni::manager::login
