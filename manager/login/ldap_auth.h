#pragma once
// Directory sign-in of the login module on an LDAP server.
//
//   LdapLoginAuthenticator ldap(profile);        // logs the one security warning
//   if (auto st = ldap.LdapAuthUser(account, password); !st.ok()) ... refused ...
//   ldap.StartAutoRegistration(account, password, registry, on_user);
//
// A sign-in binds with the account as given. Directory servers that take
// only DNs as bind names answer such a name with invalidDNSyntax (34); the
// account is then looked up as (userPrincipalName=<account>) under the base
// DN, and exactly one entry found is bound with its DN and the password.
// Every value put into a search filter is escaped.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "manager/login/ldap_profile.h"
#include "utils/utils/json/json.h"

namespace tarni::manager::login {

// A directory user as auto-registration hands it on.
struct AdUser {
  std::string UserPrincipalName;
  std::string Mail;
  std::string DisplayName;
  TARNI_JSON(s, f) {
    f("account", s.UserPrincipalName);
    f("email", s.Mail);
    f("username", s.DisplayName);
  }
};

// Which directory users already have an account; the manager answers it
// from its user tables.
class AdUserRegistry {
 public:
  virtual ~AdUserRegistry() = default;
  // Those of `principal_names` that already are the account of a platform
  // user or the username of an operator.
  virtual Result<std::set<std::string>> Registered(const std::vector<std::string>& principal_names) = 0;
};

// Registers one directory user (the manager creates the account).
using AdUserCallback = std::function<Status(const AdUser&)>;

// `value` with the characters that have a meaning in an LDAP search filter
// written as \XX escapes: "*", "(", ")", "\" and NUL.
std::string EscapeFilterValue(std::string_view value);

class LdapLoginAuthenticator {
 public:
  explicit LdapLoginAuthenticator(LdapProfile profile);
  // Ends the auto-registration task: a waiting run is dropped, a running one
  // stops before its next user.
  ~LdapLoginAuthenticator();
  LdapLoginAuthenticator(const LdapLoginAuthenticator&) = delete;
  LdapLoginAuthenticator& operator=(const LdapLoginAuthenticator&) = delete;

  const LdapProfile& profile() const { return profile_; }

  // Ok when the directory accepts the account and password. Errors carry the
  // LDAP result code and the message "bind error: ...": kInvalidArgument for
  // an empty account or password (an empty password would be an anonymous
  // bind), kPermission for refused credentials or an account whose principal
  // name names no entry or several, kConnect when the server cannot be
  // reached.
  Status LdapAuthUser(const std::string& account, const std::string& password) const;

  // The directory users under the base DN (objectClass user, read in pages
  // of ldap_page_size) with a non-empty userPrincipalName that `registry`
  // does not know, in the directory's order. Binds as LdapAuthUser does.
  // Errors: "bind error: ...", "search error: ..." (kStatement),
  // "couldn't fetch search entries" (kProtocol), or the registry's error.
  Result<std::vector<AdUser>> LdapListUnregisteredUsers(const std::string& account, const std::string& password,
                                                        AdUserRegistry& registry) const;

  // Lists the unregistered users and calls `on_user` for each in turn; a
  // failed listing is logged and ends the run, a failed registration is
  // logged and the next user is taken. Returns the number registered.
  int LdapAutoRegistration(const std::string& account, const std::string& password, AdUserRegistry& registry,
                           const AdUserCallback& on_user) const;

  // Runs LdapAutoRegistration on the authenticator's own task and returns at
  // once. One run waits at most behind the running one: a request while one
  // is already waiting is dropped (and logged), since the waiting run will
  // list the same users. False when dropped.
  bool StartAutoRegistration(const std::string& account, const std::string& password,
                             std::shared_ptr<AdUserRegistry> registry, AdUserCallback on_user);
  // Waits until no run is waiting or running (for tests and orderly stops).
  void WaitAutoRegistrationIdle();

 private:
  struct Worker;
  LdapProfile profile_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace tarni::manager::login
