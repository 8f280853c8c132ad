#pragma once
// The user records of the login module, from the manager's databases:
// platform users from the platform database (through the data layer),
// operators from auth_user of the administration database.
#include "manager/login/authenticator.h"
#include "manager/models/store.h"
#include "utils/appkit/db/db.h"

namespace tarni::manager::app {

class StoreAuthSource : public login::AuthUserSource {
 public:
  StoreAuthSource(Store& store, appkit::db::Handle admin) : store_(store), admin_(std::move(admin)) {}
  Result<std::optional<login::AuthUserRecord>> FindOperator(const std::string& account) override;
  Result<std::optional<login::AuthUserRecord>> FindUser(const std::string& account, const std::string& email) override;

 private:
  Store& store_;
  appkit::db::Handle admin_;
};

}  // namespace tarni::manager::app
