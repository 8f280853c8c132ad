#pragma once
// The zone's settings, read once at start from
//   1. /opt/norvane/tarni3/zone/profile.ini (required),
//   2. /opt/norvane/tarni3/zone/config.ini (optional),
//   3. ./config.ini in the working directory (optional),
// each later file overriding the keys of the earlier ones ("/opt/norvane" is
// replaced by $TARNI_ROOT when set). The sections [log], [log.syslog],
// [redis], [db], [global], [archive] and [api] must be present; [rpc] is
// optional.
//
// Start-up runs the steps in order:
//   config::IniFile ini;
//   if (auto e = settings::InitConfig(&ini); !e.empty()) { print e; exit(2); }
//   if (auto l = settings::InitLog(ini); !l.ok()) { print l.error; exit(2); }
//   if (auto e = settings::RequireSections(ini); !e.empty()) TLOG_FATAL << e;
//   settings::Settings s;
//   settings::InitStores(ini, &s);               // [redis], [db], [rpc]
//   ... open Redis and the database ...
//   if (auto e = settings::InitGlobal(ini, &s); !e.empty()) TLOG_FATAL << e;
//   settings::InitArchive(ini, &s); settings::InitAPI(ini, &s);
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/utils/config/ini.h"
#include "utils/utils/config/log_config.h"

namespace tarni::zone::settings {

namespace config = tarni::utils::config;

inline constexpr const char* kProfilePath = "/opt/norvane/tarni3/zone/profile.ini";
inline constexpr const char* kConfigPath = "/opt/norvane/tarni3/zone/config.ini";
inline constexpr const char* kWorkingConfig = "./config.ini";

struct Settings {
  // [redis]
  std::string redis_url;
  std::string redis_key_prefix;  // put before every Redis key of the zone; "" keeps the plain names
  // [db]
  std::string db_driver;
  std::string db_source;
  bool db_show_sql = false;
  bool db_utc = false;
  bool db_use_cache = false;
  // Database connections open at most, and kept idle between requests
  // (each request of the node routes borrows one; fewer kept than are busy
  // at once means connections closed and opened again under load).
  int db_max_open = 200;
  int db_max_idle = 20;
  std::string mongo_dbname = "tarni";
  std::string mongo_collection = "archive";
  std::string mongo_uri = "mongodb://127.0.0.1:27017";
  int64_t mongo_timeout_seconds = 30;
  bool use_mongo = false;
  int64_t search_limit = 900;
  std::string mongo_username, mongo_password;  // applied only when both are set
  // [global]
  std::string mode = "express";
  bool mngcenter_auth = true;
  bool node_auth = true;
  bool use_exschd = false;
  uint64_t node_keepalive_timeout_seconds = 30;
  uint64_t node_request_timeout_seconds = 15;
  // [archive]
  std::string save_format = "workspace_id";
  // [api]
  std::string api_addr;
  bool api_debug = false;
  // Handler threads of the API server: requests answered at once (each
  // waits on the stores and the transfer service in its thread).
  int api_workers = 64;
  // The operator's key a node must send to register; empty refuses every
  // registration.
  std::string node_register_key;
  // Peers whose X-Forwarded-For / X-Real-Ip headers are believed (addresses).
  std::vector<std::string> trusted_proxies;
  // [rpc]
  std::string service_key;
  std::string zone_token_salt;  // empty: the built-in salt

  std::chrono::seconds KeepaliveTimeout() const { return std::chrono::seconds(node_keepalive_timeout_seconds); }
  std::chrono::seconds NodeRequestTimeout() const { return std::chrono::seconds(node_request_timeout_seconds); }
};

// The sections that must be present.
const std::vector<std::string>& RequiredSections();

// The three files in order, under TARNI_ROOT.
std::vector<config::Source> ConfigSources(const std::string& working_config = kWorkingConfig);

// Step 1: "<path>: <system error text>" when profile.ini cannot be found,
// the INI reader's error for a file that does not parse.
std::string InitConfig(config::IniFile* ini, const std::string& working_config = kWorkingConfig);

// Step 2: [log] and [log.syslog] onto the process logger (or `logger`).
config::LogSetup InitLog(const config::IniFile& ini, utils::log::Logger& logger = utils::log::Std());

// The INI reader's error naming the first missing section, "" when all are there.
std::string RequireSections(const config::IniFile& ini);

// [redis], [db] and [rpc].
void InitStores(const config::IniFile& ini, Settings* out);

// [global]: "[mode] invalid mode string: '<v>'" for a mode other than
// "express", "saas" or "enterprise" (exact case); logs the three switches.
std::string InitGlobal(const config::IniFile& ini, Settings* out);

// [archive]; logs the save format.
void InitArchive(const config::IniFile& ini, Settings* out);

// [api].
void InitAPI(const config::IniFile& ini, Settings* out);

}  // namespace tarni::zone::settings
