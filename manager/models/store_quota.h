#pragma once
// The traffic quota: balances, tickets and their crediting, and the checks of
// a transfer against them (part of the manager's Store; see store.h).
#include "manager/models/store_base.h"

namespace tarni::manager {

class QuotaStore : public virtual StoreBase {
 public:
  // None when the balance cannot be computed (no calculation, no balance
  // row or no user); an error when a read failed.
  Result<std::optional<UserQuota>> GetUserQuotaReal(const std::string& user_id, const std::string& now);
  Result<std::optional<UserQuota>> GetUserQuota(const std::string& user_id);
  Result<std::optional<UserQuota>> QueryQuotaDetail(const std::string& user_id, const std::string& sort);
  // 1 recorded; -1 already recorded ("已经存在该单据。"); -2 database error.
  std::pair<int, Status> SaveQuotaInsert(const UserQuotaInsert& ticket);
  // 1 credited; -1 lock not obtained; -2 no balance row; -3 the batch failed
  // or the ticket is not a recorded, uncredited one.
  std::pair<int, Status> DoCalTrafficInsert(const UserQuotaInsert& ticket);
  Result<bool> ChkGetUserAvailableTraffic(const std::string& requester_id, const std::string& owner_id,
                                          const std::string& project_id);

 protected:
  QuotaStore() = default;
  Result<std::optional<UserQuota>> ReadUserQuota(const std::string& user_id);
};

}  // namespace tarni::manager
