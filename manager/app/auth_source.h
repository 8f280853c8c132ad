#pragma once
// The user records of the login module, from the manager's databases:
// platform users from the platform database (through the data layer),
// operators from auth_user of the administration database.
#include <set>
#include <string>
#include <vector>

#include "manager/login/authenticator.h"
#include "manager/models/store.h"
#include "utils/appkit/db/db.h"

namespace tarni::manager::app {

// The platform user a sign-in names: the one whose account is `account`
// (byte for byte), else the one whose e-mail is `email`; none when no user
// has either; the store's error when a look-up failed (never "no user").
Result<std::optional<UserInfoEx>> FindSignInUser(Store& store, const std::string& account, const std::string& email);
// The login module's record of a platform user (with the password digest).
login::AuthUserRecord SignInRecord(const UserInfoEx& user);

// The manager's user records for sign-in, and for the directory
// auto-registration the names that already have an account: the account of
// a platform user or the username of an operator.
class StoreAuthSource : public login::AuthUserSource, public login::AdUserRegistry {
 public:
  StoreAuthSource(Store& store, appkit::db::Handle admin) : store_(store), admin_(std::move(admin)) {}
  Result<std::optional<login::AuthUserRecord>> FindOperator(const std::string& account) override;
  Result<std::optional<login::AuthUserRecord>> FindUser(const std::string& account, const std::string& email) override;
  Result<std::set<std::string>> Registered(const std::vector<std::string>& principal_names) override;

 private:
  Store& store_;
  appkit::db::Handle admin_;
};

}  // namespace tarni::manager::app
