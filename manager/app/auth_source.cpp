/*
 * Looks up sign-in accounts in two databases: platform users through the store, operators by
 * direct query on the administration handle. Every look-up keeps three outcomes apart, an error,
 * an empty optional and a record, so that a database failure is not mistaken for an unknown
 * account. FindUser wraps FindSignInUser and reduces its result to the login module's record.
 */
#include "manager/app/auth_source.h"

#include "manager/login/login.h"

namespace tarni::manager::app {

namespace adb = appkit::db;

Result<std::optional<login::AuthUserRecord>> StoreAuthSource::FindOperator(const std::string& account) {
  if (!admin_) return Error{ErrorKind::kInvalidArgument, 0, "no administration database"};
  // The column order matters: the record below is filled by position from r[0], r[1] and r[2].
  static const char* kSelect = "select id,username,password from auth_user where ";
  auto rows = adb::DoQuery(admin_, std::string(kSelect) + "username = ?", account);
  // The e-mail is tried only with directory sign-in on and after a successful query without rows;
  // a failed first query falls through to the error return.
  if (rows.ok() && rows->empty() && login::IsUsingLdap())
    rows = adb::DoQuery(admin_, std::string(kSelect) + "email = ?", account);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<login::AuthUserRecord>{};
  const auto& r = rows->front();
  return std::optional<login::AuthUserRecord>{login::AuthUserRecord{r[0], r[1], r[2]}};
}

Result<std::optional<UserInfoEx>> FindSignInUser(Store& store, const std::string& account, const std::string& email) {
  // An account is matched byte for byte first; the e-mail is the fallback.
  std::optional<UserInfoEx> user;
  if (!account.empty()) {
    // The look-up takes the e-mail first and the account second; the unused one is passed empty,
    // so each call matches by one field.
    auto found = store.GetUserInfoByEmailNoCache("", account);
    if (!found.ok()) return found.error();
    user = std::move(*found);
  }
  // Reached without a user when the account was empty or unknown; a failed account look-up has
  // already returned and does not fall back to the e-mail.
  if (!user && !email.empty()) {
    auto found = store.GetUserInfoByEmailNoCache(email, "");
    if (!found.ok()) return found.error();
    user = std::move(*found);
  }
  return user;
}

login::AuthUserRecord SignInRecord(const UserInfoEx& user) {
  return login::AuthUserRecord{user.id, user.name, user.password};
}

Result<std::optional<login::AuthUserRecord>> StoreAuthSource::FindUser(const std::string& account,
                                                                        const std::string& email) {
  auto user = FindSignInUser(store_, account, email);
  if (!user.ok()) return user.error();
  if (!user->has_value()) return std::optional<login::AuthUserRecord>{};
  return std::optional<login::AuthUserRecord>{SignInRecord(**user)};
}

Result<std::set<std::string>> StoreAuthSource::Registered(const std::vector<std::string>& principal_names) {
  std::set<std::string> found;
  // Returns before the SQL is built, because an empty list would give "in ()", which is not valid
  // in common SQL dialects.
  if (principal_names.empty()) return found;
  if (!admin_) return Error{ErrorKind::kInvalidArgument, 0, "no administration database"};
  utils::db::Args args(principal_names.begin(), principal_names.end());
  const std::string in = "(" + utils::db::Placeholders(static_cast<int>(args.size())) + ")";
  // Both tables are asked with one placeholder per name; a failed read is
  // the caller's error, so no directory user is taken for unregistered.
  for (const auto& [handle, sql] : {std::pair{store_.db(), "select account from user where account in " + in},
                                    std::pair{admin_, "select username from auth_user where username in " + in}}) {
    auto rows = adb::DoQuery(handle, sql, args);
    if (!rows.ok()) return rows.error();
    // The set merges both tables, so a name found in each appears once.
    for (const auto& r : *rows) found.insert(r[0]);
  }
  return found;
}

}  // namespace tarni::manager::app
