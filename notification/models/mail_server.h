#pragma once
// The installation's mail-server settings (table mail_server_config), the
// decision whether mail can be sent, and SendMail: delivery over SMTP with
// one send-log row (table notification_record) per recipient.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "notification/email/message.h"
#include "notification/email/smtp.h"
#include "utils/utils/db/db.h"
#include "utils/utils/status/status.h"

namespace tarni::notification::models {

struct MailServerConfig {
  uint64_t ID = 0;
  bool IsEnable = false;
  std::string ContactName;
  std::string Description;
  std::string Host;
  int64_t Port = 0;
  std::string Account;
  std::string Password;  // decoded
  bool TLS = false;
  std::string CreateAt, UpdateAt;
};

struct LegacyConfig {
  std::string Server_addr;
  std::string Server_port;
  std::string Mail_From;
  std::string Server_username;
  std::string Server_password;
};

struct MailConnect {
  email::Message message;
};

// The authentication of a send: none unless account and password are both
// set; LOGIN when the host text contains "office365" (case-sensitive),
// otherwise PLAIN with an empty identity.
email::Auth AuthFor(const LegacyConfig& l);

class MailServer {
 public:
  MailServer() = default;
  void SetDatabase(std::shared_ptr<utils::db::Database> db) { db_ = std::move(db); }
  void SetLimits(const email::Limits& l) { limits_ = l; }

  // Loads the row when never loaded or when `force`. A missing row or a bad
  // password keeps the settings held so far and counts as loaded; a
  // database error keeps them too but the next call tries again.
  void LoadConfig(bool force);
  bool IsCapable();
  // The builders' sender: (contact_name, account) of the current settings.
  email::Mailbox Sender();
  // Sends and records the outcome; not capable: nothing happens, no error.
  utils::Status SendMail(const MailConnect& mc);
  // One row per receiver, in order; the first failed insert ends the rows.
  utils::Status InsertNotificationRecord(const std::string& title, const std::string& sender,
                                         const std::vector<std::string>& receivers, int state,
                                         const std::string& details);

 private:
  utils::Result<MailServerConfig> ReadRow();

  std::shared_ptr<utils::db::Database> db_;
  email::Limits limits_;
  std::mutex mu_;
  bool isLoaded_ = false;
  MailServerConfig Config_;
  LegacyConfig LegacyConfig_;
};

// The process's one holder.
MailServer& MailConfig();

}  // namespace tarni::notification::models
