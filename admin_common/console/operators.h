#pragma once
// The operators of the system console (table auth_user of the admin
// database) and the e-mail check across operators and platform users.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/utils/db/db.h"
#include "utils/utils/status/status.h"

namespace tarni::admin::console {

struct AuthUser {
  int64_t id = 0;
  std::string password;  // the stored digest; never written to a reply
  bool is_superuser = false;
  std::string username, email;
};

// A mail the notification service sent (table notification_record).
struct NotificationRecord {
  int64_t id = 0;
  std::string title, send, receiver;
  int64_t state = 0;
  std::string details;
  std::optional<int64_t> create_at;  // Unix seconds
};

// Error code of a refusal that would leave the table without a super user.
inline constexpr int kLastSuperUserCode = 1;

// True for "" or a column of notification_record, optionally followed by " asc" or " desc".
bool NotificationOrderOk(const std::string& order);

class OperatorRepo {
 public:
  OperatorRepo(std::shared_ptr<utils::db::Database> admin, std::shared_ptr<utils::db::Database> tarni,
               bool using_ldap)
      : admin_(std::move(admin)), tarni_(std::move(tarni)), using_ldap_(using_ldap) {}

  utils::Result<int64_t> Count();
  // One page (limit 0: all) in id order.
  utils::Result<std::vector<AuthUser>> List(int64_t limit, int64_t offset);
  // The first super user, stored only while the table is empty (one
  // statement, so two concurrent calls cannot both store one): kDuplicate
  // when an operator exists.
  utils::Result<int64_t> CreateFirstSuperUser(const AuthUser& u);
  utils::Result<int64_t> Create(const AuthUser& u);
  utils::Status Update(const AuthUser& u);  // username and email
  utils::Status SetLoginTime(int64_t id);
  utils::Status AlterPassword(int64_t id, const std::string& digest);
  // Deletes the operator; kPermission with kLastSuperUserCode when he is
  // the last super user.
  utils::Status Delete(int64_t id);
  // By username (lowest id); with directory sign-in also by e-mail. kNotFound: "not found".
  utils::Result<AuthUser> GetByName(const std::string& name);
  utils::Result<AuthUser> GetById(int64_t id);
  // Whether an operator other than `except_id` or a platform user holds the address.
  utils::Result<bool> EmailInUse(const std::string& email, int64_t except_id = 0);
  // The mails sent: the total and one page (limit 0: all). `order` is a
  // column of the table, optionally followed by " asc" or " desc", checked
  // by the caller against NotificationOrderOk.
  utils::Result<std::pair<int64_t, std::vector<NotificationRecord>>> NotificationRecords(const std::string& order,
                                                                                        int64_t limit, int64_t offset);
  // Whether an operator other than `except_id` has the username.
  utils::Result<bool> NameInUse(const std::string& name, int64_t except_id = 0);

 private:
  std::shared_ptr<utils::db::Database> admin_, tarni_;
  bool using_ldap_;
};

}  // namespace tarni::admin::console
