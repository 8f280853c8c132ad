#include "manager/app/auth_source.h"

#include "manager/login/login.h"

namespace tarni::manager::app {

namespace adb = appkit::db;

Result<std::optional<login::AuthUserRecord>> StoreAuthSource::FindOperator(const std::string& account) {
  if (!admin_) return Error{ErrorKind::kInvalidArgument, 0, "no administration database"};
  static const char* kSelect = "select id,username,password from auth_user where ";
  auto rows = adb::DoQuery(admin_, std::string(kSelect) + "username = ?", account);
  if (rows.ok() && rows->empty() && login::IsUsingLdap())
    rows = adb::DoQuery(admin_, std::string(kSelect) + "email = ?", account);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<login::AuthUserRecord>{};
  const auto& r = rows->front();
  return std::optional<login::AuthUserRecord>{login::AuthUserRecord{r[0], r[1], r[2]}};
}

Result<std::optional<login::AuthUserRecord>> StoreAuthSource::FindUser(const std::string& account,
                                                                        const std::string& email) {
  // An account is matched byte for byte first; the e-mail is the fallback.
  auto user = account.empty() ? std::nullopt : store_.GetUserInfoByEmailNoCache("", account);
  if (!user && !email.empty()) user = store_.GetUserInfoByEmailNoCache(email, "");
  if (!user) return std::optional<login::AuthUserRecord>{};
  return std::optional<login::AuthUserRecord>{login::AuthUserRecord{user->id, user->name, user->password}};
}

}  // namespace tarni::manager::app
