/*
 * Keeps the mail-server settings read from the database and sends finished messages with them.
 * SendMail loads the settings if needed, asks IsCapable, copies them under the mutex, delivers,
 * and then records the outcome per recipient. Config_ and LegacyConfig_ hold the same row in two
 * shapes and LoadConfig replaces them together, so host, account and sender name belong to one
 * row. LoadConfig, IsCapable and Sender lock mu_ themselves; it is not recursive, so they must not
 * be called while it is held.
 */
#include "notification/models/mail_server.h"

#include "utils/utils/log/log.h"

namespace tarni::notification::models {

namespace db = utils::db;
using utils::Error;
using utils::Status;

email::Auth AuthFor(const LegacyConfig& l) {
  email::Auth auth;
  // With either half missing the default Auth goes back: mech stays kNone and host stays empty.
  if (l.Server_username.empty() || l.Server_password.empty()) return auth;
  auth.username = l.Server_username;
  auth.password = l.Server_password;
  auth.host = l.Server_addr;
  auth.mech = l.Server_addr.find("office365") != std::string::npos ? email::AuthMech::kLogin : email::AuthMech::kPlain;
  return auth;
}

MailServer& MailConfig() {
  // Created on the first call, which C++ makes thread-safe, and never deleted, so it stays usable
  // while other statics are destroyed at exit.
  static MailServer* m = new MailServer();
  return *m;
}

namespace {
// Field names with their values, passwords left out.
std::string Describe(const MailServerConfig& c) {
  return "{ID:" + std::to_string(c.ID) + " IsEnable:" + (c.IsEnable ? "true" : "false") +
         " ContactName:" + c.ContactName + " Description:" + c.Description + " Host:" + c.Host +
         " Port:" + std::to_string(c.Port) + " Account:" + c.Account + " TLS:" + (c.TLS ? "true" : "false") +
         " CreateAt:" + c.CreateAt + " UpdateAt:" + c.UpdateAt + "}";
}
std::string Describe(const LegacyConfig& l) {
  return "{Server_addr:" + l.Server_addr + " Server_port:" + l.Server_port + " Mail_From:" + l.Mail_From +
         " Server_username:" + l.Server_username + "}";
}
}  // namespace

utils::Result<MailServerConfig> MailServer::ReadRow() {
  if (!db_) return Error::Make(utils::ErrorKind::kConnect, "no database");
  // The lowest positive id wins. Columns are read by position below, so the SELECT list and the
  // indices must change together.
  auto row = db_->QueryRow(
      "SELECT id,is_enable,contact_name,description,host,port,account,password,tls,create_at,update_at "
      "FROM mail_server_config WHERE id>0 ORDER BY id LIMIT 1");
  if (!row.ok()) return row.error();
  // Two separate outcomes: the query failed (above), or it ran and found no row (here). LoadConfig
  // treats them differently.
  if (!row->has_value()) return Error::NotFound("not existd");
  const db::Row& r = **row;
  MailServerConfig c;
  c.ID = r.UInt64(0);
  c.IsEnable = r.Bool(1);
  c.ContactName = r.Str(2);
  c.Description = r.Str(3);
  c.Host = r.Str(4);
  c.Port = r.Int64(5);
  c.Account = r.Str(6);
  if (!email::Base64Decode(r.Str(7), &c.Password))
    return Error::Invalid("illegal base64 data in the password of mail_server_config row " + std::to_string(c.ID));
  c.TLS = r.Bool(8);
  c.CreateAt = r.Str(9);
  c.UpdateAt = r.Str(10);
  return c;
}

void MailServer::LoadConfig(bool force) {
  std::lock_guard<std::mutex> g(mu_);
  if (isLoaded_ && !force) return;
  // Set before reading and taken back below for errors worth retrying: without a database the kind
  // is kConnect, so the flag returns to false.
  isLoaded_ = true;
  auto row = ReadRow();
  if (!row.ok()) {
    TLOG_ERROR << row.error().message;
    // A database that could not be asked is asked again by the next
    // request; a missing row or bad password waits for a reload.
    const auto k = row.error().kind;
    if (k != utils::ErrorKind::kNotFound && k != utils::ErrorKind::kInvalidArgument) isLoaded_ = false;
    return;
  }
  // Reached only with a complete row; the returns above leave both older copies untouched.
  // LegacyConfig_ is built from Config_, so this assignment comes first.
  Config_ = std::move(*row);
  LegacyConfig_ = LegacyConfig{Config_.Host, std::to_string(Config_.Port), Config_.ContactName, Config_.Account,
                               Config_.Password};
  TLOG_INFO << "load config: " << Describe(Config_) << ",  legacy: " << Describe(LegacyConfig_);
}

bool MailServer::IsCapable() {
  std::lock_guard<std::mutex> g(mu_);
  return Config_.IsEnable && !Config_.Host.empty() && Config_.Port > 0;
}

email::Mailbox MailServer::Sender() {
  std::lock_guard<std::mutex> g(mu_);
  return {LegacyConfig_.Mail_From, LegacyConfig_.Server_username};
}

Status MailServer::SendMail(const MailConnect& mc) {
  LoadConfig(false);
  // OK is also the answer here, with no notification_record row written.
  if (!IsCapable()) return {};
  MailServerConfig cfg;
  LegacyConfig legacy;
  {
    // Works on copies so that mu_ is free during the SMTP exchange, which may last up to
    // limits_.total.
    std::lock_guard<std::mutex> g(mu_);
    cfg = Config_;
    legacy = LegacyConfig_;
  }
  const email::Message& m = mc.message;
  email::Endpoint ep{legacy.Server_addr, static_cast<int>(cfg.Port), cfg.TLS};
  Status sent = email::Send(ep, AuthFor(legacy), m, limits_);
  if (!sent.ok()) {
    (void)InsertNotificationRecord(m.Subject, m.From.address, m.Tolist(), 0, sent.error().message);
    // Kind and code are kept, so a caller can still tell the cause behind the added prefix.
    return Error::Make(sent.error().kind, "发送邮件出错: " + sent.error().message, sent.error().code);
  }
  (void)InsertNotificationRecord(m.Subject, m.From.address, m.Tolist(), 1, "");
  return {};
}

Status MailServer::InsertNotificationRecord(const std::string& title, const std::string& sender,
                                            const std::vector<std::string>& receivers, int state,
                                            const std::string& details) {
  // With no receivers the result is OK even without a database, as that check sits inside the
  // loop.
  for (const auto& r : receivers) {
    TLOG_INFO << "receiver: " << r;
    if (!db_) return Error::Make(utils::ErrorKind::kConnect, "no database");
    auto ins = db_->Exec("INSERT INTO notification_record (title,send,receiver,state,details) VALUES (?,?,?,?,?)",
                         {title, sender, r, state, details});
    if (!ins.ok()) {
      TLOG_ERROR << "err: " << ins.error().message;
      return ins.error();
    }
  }
  return {};
}

}  // namespace tarni::notification::models
