#pragma once
// User accounts: creation and changes, look-ups, sign-in checks, identity
// codes and the addressees of administrative mails (part of the manager's Store; see store.h).
#include "manager/models/store_base.h"

namespace tarni::manager {

class AccountStore : public virtual StoreBase {
 public:
  // The new user's id; kDuplicate when the e-mail or the account is taken.
  Result<std::string> SaveUser(const NewUserReq& req);
  // With a password given it also ends the user's sessions and binding.
  SessionsEnding UpdateUser(const UpdateUserReq& req);
  // A changed password also ends the user's sessions and client binding.
  SessionsEnding UpdateUserPassword(const std::string& user_id, const std::string& password);
  Status UpdateLanguageTimeZone(const UpdateLanguageTimeZoneReq& req, const std::string& user_id);
  // The sign-in look-up: the only record that carries the password digest.
  Result<std::optional<UserInfoEx>> GetUserInfoByEmailNoCache(const std::string& email, const std::string& account);
  Result<std::optional<UserInfoEx>> GetUserInfoByMail(const std::string& email);
  Result<std::optional<UserInfo>> GetUserByAccount(const std::string& account);
  Result<std::vector<UserInfoEx>> GetUsersByCompanyID(const std::string& company_id);
  Result<SolutionUsersPage> GetSolutionUsers(const SolutionUsersQuery& q);
  Result<bool> IsBlaskUser(const std::string& user_id);
  // True when the user's security group (if any) lists the device.
  Result<bool> ChkSecurityGroup(const UserInfoEx& user, const std::string& device_id);
  Result<bool> ChkSmtp();
  Status SaveIdCode(const std::string& code, const UserInfoB& user);
  // Takes the code: the read and the deletion are one command.
  Result<std::optional<UserInfoB>> GetIdCode(const std::string& code);
  Result<std::vector<AdminUser>> GetSystemAdmin();
  Result<bool> CheckSystemAdminExistByEmail(const std::string& email);
  Result<std::vector<UserInfoEx>> GetCompanyAdmin(const std::string& company_id);
  Result<std::vector<UserInfoEx>> GetProjectAdmin(const std::string& project_id);

 protected:
  AccountStore() = default;
};

}  // namespace tarni::manager
