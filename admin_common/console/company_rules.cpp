/*
 * Turns rows of the user, company and blacklist tables into structs and decides from them whether
 * a company may still be used. User reads share one column list and one row reader, so the
 * blacklist flag arrives with each user. The company rules sit on top: the check compares the
 * expiry and the number of active accounts and writes nothing, while enforcement has the manager
 * log the users out and then blacklists them. A blacklisted user no longer counts as active, so
 * enforcement also lowers the account count that later checks see.
 */
#include "admin_common/console/company_rules.h"

#include <chrono>

#include "admin_common/domain/repos/repo_interfaces.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace {
// The column order is a contract with FromRow, which reads by position: a column added in the
// middle shifts the indexes after it. The text ends at the alias `u` so that callers can append
// their WHERE.
constexpr const char* kUserCols =
    "SELECT u.user_id, u.user_name, u.email, u.account, u.pic_url, u.company_id, u.company, u.company_role, u.role, "
    "u.password, u.sg_id, u.language, u.time_zone, u.mobile_phone, u.product_code, "
    "(SELECT COUNT(*) FROM yw_black_list b WHERE b.user_id=u.user_id) FROM `user` u";

User FromRow(const utils::db::Row& r) {
  User u;
  u.id = r.Str(0);
  u.user_name = r.Str(1);
  u.email = r.Str(2);
  u.account = r.Str(3);
  u.pic_url = r.Str(4);
  u.company_id = r.Str(5);
  u.company = r.Str(6);
  u.company_role = r.Int64(7);
  u.role = r.Int64(8);
  u.password = r.Str(9);
  u.sg_id = r.Str(10);
  u.language = r.Str(11);
  u.time_zone = r.Int64(12);
  u.phone_number = r.Str(13);
  u.product_code = r.Str(14);
  u.in_blacklist = r.Int64(15) > 0;
  return u;
}
}  // namespace

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `where` is pasted into the statement, so callers pass fixed text and hand values over in `args`.
// It may end in an ORDER BY, which then decides which row LIMIT 1 keeps.
utils::Result<User> PlatformUsers::One(const std::string& where, const utils::db::Args& args) {
  auto row = db_->QueryRow(std::string(kUserCols) + " WHERE " + where + " LIMIT 1", args);
  if (!row.ok()) return row.error();
  // The query ran but matched nothing; callers tell this from a database failure with IsNotFound.
  if (!*row) return admin::ErrNotFound();
  return FromRow(**row);
}

utils::Result<User> PlatformUsers::GetByID(const std::string& id) { return One("u.user_id=?", {id}); }
utils::Result<User> PlatformUsers::GetByAccount(const std::string& account) { return One("u.account=?", {account}); }

utils::Result<User> PlatformUsers::GetByEmail(const std::string& email, bool account_fallback) {
  auto u = One("u.email=?", {email});
  // Only a missing e-mail leads to the second lookup; a database failure is returned as it is.
  if (!u.ok() && admin::IsNotFound(u.error()) && account_fallback) return GetByAccount(email);
  return u;
}

utils::Result<std::vector<User>> PlatformUsers::ActiveOfCompany(const std::string& company_id) {
  auto rows = db_->Query(std::string(kUserCols) +
                             " WHERE u.company_id=? AND NOT EXISTS (SELECT 1 FROM yw_black_list b WHERE "
                             "b.user_id=u.user_id) ORDER BY u.user_id",
                         {company_id});
  if (!rows.ok()) return rows.error();
  std::vector<User> out;
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

utils::Status PlatformUsers::Blacklist(const std::string& user_id) {
  // One row per user: the table's key is its own id, so a second insert
  // would add a second row rather than be ignored.
  return db_
      ->Exec("INSERT INTO yw_black_list (user_id, operate_at) SELECT ?, UTC_TIMESTAMP() FROM DUAL WHERE NOT EXISTS "
             "(SELECT 1 FROM yw_black_list WHERE user_id=?)",
             {user_id, user_id})
      .status();
}

// Succeeds as well when the user has no blacklist row.
utils::Status PlatformUsers::Unblacklist(const std::string& user_id) {
  return db_->Exec("DELETE FROM yw_black_list WHERE user_id=?", {user_id}).status();
}

// Takes only id, name, e-mail and account from `u`; its other fields are ignored in favour of the
// constants in the statement.
utils::Status PlatformUsers::InsertEmptyUser(const User& u) {
  return db_
      ->Exec("INSERT INTO `user` (user_id, user_name, password, email, account, role, company_role, mobile_phone, "
             "company_id, product_code, pic_url, sg_id) VALUES (?, ?, '', ?, ?, 1, 0, '', '', '', '', '')",
             {u.id, u.user_name, u.email, u.account})
      .status();
}

utils::Result<CompanyRow> PlatformUsers::GetCompany(const std::string& id) {
  auto row = db_->QueryRow("SELECT id, name, account_quota, expired_at FROM company WHERE id=?", {id});
  if (!row.ok()) return row.error();
  if (!*row) return admin::ErrNotFound();
  CompanyRow c;
  c.id = (*row)->Str(0);
  c.name = (*row)->Str(1);
  c.account_quota = (*row)->Int64(2);
  // A NULL expiry leaves the field empty, which CheckCompanyExpiry takes as never expiring.
  if (auto t = (*row)->Time(3)) c.expired_at = t->time_since_epoch().count();
  return c;
}

// With several such users the lowest user_id wins. Blacklisted users are not filtered out:
// AgainAuthorizationForExpire has to find the administrator while he is still listed.
utils::Result<User> PlatformUsers::GetCompanyAdmin(const std::string& company_id) {
  return One("u.company_id=? AND u.company_role=3 ORDER BY u.user_id", {company_id});
}

// A `now` of 0 stands for the current time. Expiry is tested before room, so an expired company
// that is also full reports expired; one expiring exactly at `now` is still valid.
CompanyRules::Check CompanyRules::CheckCompanyExpiry(const std::string& company_id, bool with_account, int64_t now) {
  if (now == 0) now = NowSeconds();
  auto c = users_.GetCompany(company_id);
  if (!c.ok()) return {kExpiryCheckFailed, c.error()};
  // A company without an expiry date never expires.
  if (c->expired_at && *c->expired_at < now) return {kCompanyExpiredResult, std::nullopt};
  if (with_account) {
    auto active = users_.ActiveOfCompany(company_id);
    if (!active.ok()) return {kExpiryCheckFailed, active.error()};
    // The +1 is the account about to be added: with a quota of 5, 4 active users pass (5 < 5 is
    // false) and 5 do not (5 < 6).
    if (c->account_quota < static_cast<int64_t>(active->size()) + 1) return {kNoFreeAccount, std::nullopt};
  }
  return {kCompanyValid, std::nullopt};
}

// Stops at the first failure and leaves the users done so far blacklisted; a repeated call reads
// only the remaining ones, since listed users are no longer active.
utils::Status CompanyRules::ExpireOperation(const std::string& company_id) {
  auto active = users_.ActiveOfCompany(company_id);
  if (!active.ok()) return active.error();
  for (const auto& u : *active)
    if (auto st = users_.Blacklist(u.id); !st.ok()) return st;
  return {};
}

utils::Status CompanyRules::AgainAuthorizationForExpire(const std::string& company_id) {
  auto admin_user = users_.GetCompanyAdmin(company_id);
  if (!admin_user.ok()) return admin_user.error();
  return users_.Unblacklist(admin_user->id);
}

void CompanyRules::Enforce(const std::string& company_id) {
  // Without a manager the logout is skipped, but the users are still blacklisted.
  if (mng_) {
    auto k = mng_->KickOutCompanyAllUsers(company_id);
    if (k.failure) TLOG_ERROR << "[company expiry] kick out users of " << company_id << ": " << k.failure->message;
    if (k.rpc) TLOG_ERROR << "[company expiry] kick out users of " << company_id << ": " << k.rpc->Text();
  }
  if (auto st = ExpireOperation(company_id); !st.ok())
    TLOG_ERROR << "[company expiry] blacklist users of " << company_id << ": " << st.error().message;
}

}  // namespace tarni::admin::console
