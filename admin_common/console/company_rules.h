#pragma once
// What both consoles need of platform users and companies: the signed-in
// user with his blacklist flag, the company expiry rule
// (`CheckCompanyExpiry`), its enforcement (`ExpireOperation`) and its lifting
// for the company administrator (`AgainAuthorizationForExpire`).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin_common/domain/models/models.h"
#include "admin_common/infras/rpc/rpc.h"
#include "utils/utils/db/db.h"

namespace tarni::admin::console {

struct CompanyRow {
  std::string id, name;
  int64_t account_quota = 0;
  std::optional<int64_t> expired_at;  // Unix seconds
};

// Results of CheckCompanyExpiry.
enum ExpiryResult : int { kCompanyValid = 0, kExpiryCheckFailed = 1, kCompanyExpiredResult = 2, kNoFreeAccount = 3 };

class PlatformUsers {
 public:
  explicit PlatformUsers(std::shared_ptr<utils::db::Database> tarni) : db_(std::move(tarni)) {}
  // With in_blacklist filled. kNotFound ("not found") when none.
  utils::Result<User> GetByID(const std::string& id);
  utils::Result<User> GetByAccount(const std::string& account);
  // By e-mail; with `account_fallback` an address no user has is tried as an account.
  utils::Result<User> GetByEmail(const std::string& email, bool account_fallback);
  // The company's users that are not on the blacklist.
  utils::Result<std::vector<User>> ActiveOfCompany(const std::string& company_id);
  utils::Status Blacklist(const std::string& user_id);
  utils::Status Unblacklist(const std::string& user_id);
  // A directory user as a platform user without password or company.
  utils::Status InsertEmptyUser(const User& u);
  utils::Result<CompanyRow> GetCompany(const std::string& id);
  // The first user of the company with company_role 3.
  utils::Result<User> GetCompanyAdmin(const std::string& company_id);

 private:
  utils::Result<User> One(const std::string& where, const utils::db::Args& args);
  std::shared_ptr<utils::db::Database> db_;
};

class CompanyRules {
 public:
  CompanyRules(PlatformUsers& users, rpc::ManageRPC* mng) : users_(users), mng_(mng) {}
  struct Check {
    int result = kExpiryCheckFailed;
    std::optional<utils::Error> error;
  };
  // 0 valid (with room for one more account when asked), 1 failed, 2 expired, 3 no room.
  Check CheckCompanyExpiry(const std::string& company_id, bool with_account, int64_t now = 0);
  // Blacklists every user of the company who is not yet; the first failure is returned.
  utils::Status ExpireOperation(const std::string& company_id);
  // Takes the company administrator (only him) off the blacklist.
  utils::Status AgainAuthorizationForExpire(const std::string& company_id);
  // The enforcement: the manager logs every user out, then ExpireOperation;
  // a failure of either is logged and does not stop the other.
  void Enforce(const std::string& company_id);

 private:
  PlatformUsers& users_;
  rpc::ManageRPC* mng_;
};

int64_t NowSeconds();

}  // namespace tarni::admin::console
