/*
 * Fills a platform database with the linked rows one road run needs, and reads the small secret
 * files that feed it. SeedRoad checks its spec, makes four fresh ids, then sends its statements
 * through one transaction. Statement failures gather in a shared status that is looked at just
 * before the commit, while failed counts return at once. Rows for the installation as a whole are
 * added only where missing, so a later seed adds another company, workspace and pair of members
 * beside the earlier ones.
 */
#include "tests/e2e/road_client/seed.h"

#include <fstream>
#include <sstream>

#include "utils/appkit/appkit.h"

namespace tarni::e2e {

namespace db = utils::db;
using utils::Error;
using utils::Result;
using utils::Status;

// A file that cannot be opened gives an empty string, not an error, so callers must check what
// they got; SeedRoad refuses a zone key under 16 bytes.
std::string ReadSecretFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // Only the end is trimmed: "key\r\n" becomes "key", while leading and inner blanks stay part of
  // the secret.
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

nlohmann::json SeedIds::ToJson() const {
  // Each inner pair starts with a string, so nlohmann::json builds an object here and not an array
  // of arrays.
  return {{"company_id", company_id}, {"project_id", project_id}, {"sender_id", sender_id},
          {"recipient_id", recipient_id}};
}

namespace {

// Upload, delete and read of a workspace, as codes the members are granted.
constexpr const char* kUpload = "001001";
constexpr const char* kDelete = "001002";
constexpr const char* kRead = "001010";
// The two role ids must differ: the role codes below are added only for a role that has none, so a
// shared id would leave the second member's codes out.
constexpr int kSenderRole = 1;
constexpr int kRecipientRole = 2;

}  // namespace

Result<SeedIds> SeedRoad(db::Database& d, const SeedSpec& s) {
  // Checked before the transaction begins, so a refused spec touches no table. Of the zone id only
  // the length is checked.
  if (s.zone_id.size() != 24 || s.zone_key.size() < 16 || s.zone_url.empty() || s.sender_password.empty() ||
      s.recipient_password.empty())
    return Error::Invalid("seed: a 24-digit zone id, a key of 16 bytes or more, the zone URL and both passwords");
  const std::string salt = s.password_salt.empty() ? std::string(appkit::kDefaultPasswordSalt) : s.password_salt;
  // Filled in the order SeedIds declares its fields: company, project, sender, recipient.
  SeedIds ids{appkit::GetMongoObjectId(), appkit::GetMongoObjectId(), appkit::GetMongoObjectId(),
              appkit::GetMongoObjectId()};
  auto tx = d.Begin();
  if (!tx.ok()) return tx.error();
  Status st;
  // Keeps the first failure and turns later calls into no-ops, so the statements below can follow
  // each other without a check after each one.
  auto exec = [&](std::string_view sql, const db::Args& args) {
    if (!st.ok()) return;
    if (auto r = tx->Exec(sql, args); !r.ok()) st = Error::Make(r.error().kind, "seed: " + r.error().message);
  };
  // Counted inside the transaction, so the choice between insert and update belongs to the same
  // unit of work as the write.
  auto rows = tx->QueryInt64("SELECT COUNT(*) FROM server_config");
  if (!rows.ok()) return rows.error();
  if (*rows == 0)
    exec("INSERT INTO server_config (version, compatibility_s, compatibility_e, tarni_manager_code, "
         "project_max_segs_num, project_min_seg_size, project_max_seg_size, calcu_traffic_interval, package_expire, "
         "package_delete_expire, system_start_dt, overdraw_n, size_n, server_name, server_type, hostname, update_at) "
         "VALUES ('1.0.0', 1, 100, ?, 10000, ?, 1073741824, 3600, 7, 0, UTC_TIMESTAMP(), 1, 1, ?, 'private', "
         "'http://127.0.0.1', UTC_TIMESTAMP())",
         {s.manager_code, s.min_seg_size, s.manager_code});
  else
    exec("UPDATE server_config SET tarni_manager_code = ?", {s.manager_code});
  // The traffic balances below count from the last calculation's date.
  auto calculated = tx->QueryInt64("SELECT COUNT(*) FROM js_user_quota_status");
  if (!calculated.ok()) return calculated.error();
  if (*calculated == 0) exec("INSERT INTO js_user_quota_status (calculate_dt) VALUES (UTC_TIMESTAMP())", {});
  exec("INSERT INTO company (id, name, account_quota, create_at, update_at, storage_quota, expired_at) "
       "VALUES (?, 'Road company', 100, UTC_TIMESTAMP(), UTC_TIMESTAMP(), 0, NULL)",
       {ids.company_id});
  // The zone id comes from the caller and may exist already; then its host and key are replaced
  // and its other columns stay. The company is new each time, so the grant below is a new pair.
  exec("INSERT INTO zone (id, name, host, description, secret_key, type, update_at) "
       "VALUES (?, 'road zone', ?, '', ?, 0, UTC_TIMESTAMP()) "
       "ON DUPLICATE KEY UPDATE host = VALUES(host), secret_key = VALUES(secret_key)",
       {s.zone_id, s.zone_url, s.zone_key});
  exec("INSERT INTO company_zone (company_id, zone_id) VALUES (?, ?)", {ids.company_id, s.zone_id});
  // Holds references into ids and s, which both outlive the array; a temporary bound here would
  // dangle.
  struct Member {
    const std::string& id;
    const std::string& account;
    const std::string& password;
    int role;
    std::vector<const char*> codes;
  };
  const Member members[] = {
      {ids.sender_id, s.sender_account, s.sender_password, kSenderRole, {kUpload, kDelete, kRead}},
      {ids.recipient_id, s.recipient_account, s.recipient_password, kRecipientRole, {kRead}},
  };
  for (const auto& m : members) {
    // The account serves as user_name, as account and as the front of the e-mail address. The
    // password goes in as its PBKDF2 digest.
    exec("INSERT INTO user (user_id, user_name, password, email, company, company_id, account, role, company_role, "
         "language, is_complete) VALUES (?, ?, ?, ?, 'Road company', ?, ?, 0, 0, 'en', 1)",
         {m.id, m.account, appkit::Pbkdf2(m.password, salt), m.account + "@road.test", ids.company_id, m.account});
    exec("INSERT INTO js_user_quota (user_id, available_traffic, calculate_dt, debt_traffic, use_size) "
         "VALUES (?, 1099511627776, UTC_TIMESTAMP(), 0, 0)",
         {m.id});
  }
  // The sender is entered as the creator. The smallest segment size is the spec's, by default 1 <<
  // 20 = 1048576, under a fixed largest of 1073741824 (1 << 30).
  exec("INSERT INTO project (id, name, description, creater, creater_name, zone_id, company_id, pkg_expire, "
       "pkg_expire_after_download, allow_pkg_level_expiration, max_seg_num, min_seg_size, max_seg_size, save_mode, "
       "storage_quota, create_at, update_at) VALUES (?, 'road workspace', '', ?, ?, ?, ?, ?, ?, 0, 10000, ?, "
       "1073741824, 0, 0, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
       {ids.project_id, ids.sender_id, s.sender_account, s.zone_id, ids.company_id, s.pkg_expire,
        s.pkg_expire_after_download, s.min_seg_size});
  // Each member gets a settings row of their own, written first because the membership row carries
  // its id.
  for (const auto& m : members) {
    const std::string settings = appkit::GetMongoObjectId();
    exec("INSERT INTO project_setting (id, create_at, update_at, operation, upload_max_bps, download_max_bps, "
         "is_hide) VALUES (?, UTC_TIMESTAMP(), UTC_TIMESTAMP(), 0, 0, 0, 0)",
         {settings});
    exec("INSERT INTO project_user (id, user_id, project_id, role_id, settings_id, create_at, update_at) "
         "VALUES (?, ?, ?, ?, ?, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
         {appkit::GetMongoObjectId(), m.id, ids.project_id, m.role, settings});
    // One row per code: three for the sender and one for the recipient.
    for (const char* code : m.codes)
      exec("INSERT INTO user_project_permissions (user_id, project_id, role_id, permission_id, is_allowed, "
           "updated_at) VALUES (?, ?, ?, ?, 1, UTC_TIMESTAMP())",
           {m.id, ids.project_id, m.role, code});
  }
  // The roles' codes are provisioned once per installation.
  for (const auto& m : members) {
    // A role that has any code is left as it is, so seeding again neither doubles nor completes
    // its set.
    auto have = tx->QueryInt64("SELECT COUNT(*) FROM project_role_permission WHERE role_id = ?", {m.role});
    if (!have.ok()) return have.error();
    if (*have == 0)
      for (const char* code : m.codes)
        exec("INSERT INTO project_role_permission (code, role_id, is_allowed) VALUES (?, ?, 1)", {code, m.role});
  }
  // Must come before the commit: exec reports nothing itself, and without this check a partly
  // written road would be committed.
  if (!st.ok()) return st.error();
  if (auto c = tx->Commit(); !c.ok()) return c.error();
  return ids;
}

}  // namespace tarni::e2e
