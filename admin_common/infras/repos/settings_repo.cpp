// The server configuration and the mail-server settings: one row each, read
// through the Redis cache.
#include <openssl/rand.h>

#include <cstdio>
#include <random>

#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/db_repos.h"

namespace tarni::admin {

std::string NewUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source failed; fall back to the C++ one rather than
    // fail the read (the value is an identifier, not a secret).
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// ------------------------------------------------------------------ server configuration

Result<ServerConfig> ServerConfigRepo::Load() {
  const auto& f = ServerConfig::Schema();
  auto row = db_->QueryRow(f.table().SelectSql() + " ORDER BY id LIMIT 1");
  if (!row.ok()) return row.error();
  if (!*row) return ErrNotFound();
  auto sc = f.FromRow(**row);
  if (!sc.ok()) return sc.error();
  if (sc->system_id.empty()) {
    // The first reader gives the installation its identifier. The write only
    // applies while the column is still empty, and everyone reads back what
    // was stored, so two consoles starting together agree on one value.
    auto w = db_->Exec("UPDATE server_config SET system_id=? WHERE id=? AND (system_id='' OR system_id IS NULL)",
                       {NewUuid(), sc->id});
    if (!w.ok()) {
      TLOG_ERROR << "server_config: store system_id: " << w.error().message;
      return w.error();
    }
    auto back = db_->QueryRow("SELECT system_id FROM server_config WHERE id=?", {sc->id});
    if (!back.ok()) return back.error();
    if (!*back) return ErrNotFound();
    sc->system_id = (*back)->Str(0);
  }
  return sc;
}

Result<ServerConfig> ServerConfigRepo::GetServerConfig() {
  return ReadThrough<ServerConfig>(kServerConfigKey, [this] { return Load(); });
}

Status ServerConfigRepo::EditServerConfig(const std::string& host_name, const std::string& server_name) {
  auto r = db_->Exec("UPDATE server_config SET hostname=?, server_name=?", {host_name, server_name});
  if (!r.ok()) {
    TLOG_ERROR << "server_config: update: " << r.error().message;
    return r.error();
  }
  CacheDrop(kServerConfigKey);
  return {};
}

// ------------------------------------------------------------------ mail server

Result<SmtpServer> SmtpServerRepo::FindStored() {
  const auto& f = SmtpServer::Schema();
  auto row = db_->QueryRow(f.table().SelectSql() + " ORDER BY id LIMIT 1");
  if (!row.ok()) return row.error();
  if (!*row) return ErrNotFound();
  return f.FromRow(**row);
}

Result<SmtpServer> SmtpServerRepo::Find() {
  auto r = ReadThrough<SmtpServer>(kSmtpServerKey, [this] { return FindStored(); });
  if (r.ok()) r->password.clear();  // the same form whether served from Redis or not
  return r;
}

Status SmtpServerRepo::Create(const SmtpServer& s) {
  auto r = SmtpServer::Schema().Insert(*db_, s);
  if (!r.ok()) {
    TLOG_ERROR << "mail_server_config: insert: " << r.error().message;
    return r.error();
  }
  return {};
}

Status SmtpServerRepo::Update(const SmtpServer& s) {
  std::vector<std::string> cols = {"is_enable", "contact_name", "description", "host", "port", "account", "tls"};
  // An edit without a password keeps the stored one.
  if (!s.password.empty()) cols.push_back("password");
  const auto& f = SmtpServer::Schema();
  auto sql = f.table().UpdateSql(cols);
  if (!sql.ok()) return sql.error();
  auto args = f.Values(s, cols);
  if (!args.ok()) return args.error();
  auto r = db_->Exec(*sql, *args);
  if (!r.ok()) {
    TLOG_ERROR << "mail_server_config: update: " << r.error().message;
    return r.error();
  }
  CacheDrop(kSmtpServerKey);
  return {};
}

}  // namespace tarni::admin
