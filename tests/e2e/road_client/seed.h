#pragma once
// The rows one road needs in a platform database that holds the schema: the
// server configuration's code name, a company without expiry, a zone (its id,
// key and URL) granted to the company, a workspace in that zone and two
// members (the sender may upload, the recipient read and download). Ids are
// fresh object ids; the passwords are stored as their digests with the salt
// given, as the manager checks them.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/utils/db/db.h"
#include "utils/utils/status/status.h"

namespace tarni::e2e {

struct SeedSpec {
  std::string manager_code = "e2e";  // server_config.tarni_manager_code
  std::string zone_id, zone_key, zone_url;
  std::string password_salt;         // the manager's [rpc] password_salt (empty: the default)
  std::string sender_account = "sender", sender_password;
  std::string recipient_account = "recipient", recipient_password;
  uint64_t min_seg_size = 1 << 20;
  int64_t pkg_expire = 7 * 86400;  // seconds
  int64_t pkg_expire_after_download = 3600;  // seconds
};

struct SeedIds {
  std::string company_id, project_id, sender_id, recipient_id;
  nlohmann::json ToJson() const;
};

// Writes the rows in one transaction. The server_config row is made when
// the table is empty, else its code name is set.
utils::Result<SeedIds> SeedRoad(utils::db::Database& db, const SeedSpec& spec);

// A secret kept in a file of its own (a key, a salt), without the line end.
std::string ReadSecretFile(const std::string& path);

}  // namespace tarni::e2e
