#pragma once
// The transfer service's settings: read once at start from
//   1. /opt/norvane/tarni3/transfer/profile.ini (required),
//   2. /opt/norvane/tarni3/transfer/config.ini (optional),
//   3. ./config.ini in the working directory (optional),
// each later file overriding the keys of the earlier ones ("/opt/norvane" is
// replaced by $TARNI_ROOT when set). Every section below must be present.
//
// Start-up runs the steps in order; a failure is returned as text so that
// the caller ends the program (steps 1 and 2 with a printed error and a
// non-zero status, InitGlobal through the logger's Fatal):
//
//   config::IniFile ini;
//   if (auto e = settings::InitConfig(&ini); !e.empty()) { print e; exit(1); }
//   auto log = settings::InitLog(ini);            if (!log.ok()) { print log.error; exit(1); }
//   settings::Settings s;
//   if (auto e = settings::InitGlobal(ini, &s); !e.empty()) TLOG_FATAL << e;
//   settings::InitStores(ini, &s);               // [redis], [db], [cron...]
//   ... open Redis and the database ...
//   settings::InitRPC(ini, &s); settings::InitAPI(ini, &s);
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/utils/config/ini.h"
#include "utils/utils/config/log_config.h"

namespace tarni::transfer::settings {

namespace config = tarni::utils::config;

inline constexpr const char* kProfilePath = "/opt/norvane/tarni3/transfer/profile.ini";
inline constexpr const char* kConfigPath = "/opt/norvane/tarni3/transfer/config.ini";
inline constexpr const char* kWorkingConfig = "./config.ini";

// Service modes.
inline constexpr int kModeExpress = 0;     // "express" and "saas"
inline constexpr int kModeEnterprise = 1;  // "enterprise"

struct Settings {
  // [global]
  int64_t max_retrieve_size_mib = 51200;
  int64_t max_archive_size_mib = 51200;
  int mode = kModeExpress;
  bool zone_auth = true;
  int64_t pkg_expires_check_interval = 300;
  int64_t pkg_delete_expires_check_interval = 1800;
  bool pkg_delete_use_archive = true;
  int64_t task_expires_check_interval = 60;
  bool quota_check = true;
  // [redis]
  std::string redis_url;
  // [db]
  std::string db_driver;
  std::string db_source;
  bool db_show_sql = false;
  bool db_utc = false;
  bool db_use_cache = false;
  // [rpc]
  bool use_manage_rpc = false;
  std::string manage_url;
  uint64_t manager_request_timeout_seconds = 15;
  uint64_t zone_request_timeout_seconds = 15;
  int64_t reindex_timeout_sec = 0;
  // [api]
  std::string api_addr;
  bool show_req = false;
  bool show_rsp = false;
  bool api_debug = false;
  // [cron.reindex_archived_files]
  bool reindex_enabled = false;
  std::string reindex_spec;  // read only when enabled

  uint64_t MaxRetrieveSizeBytes() const { return static_cast<uint64_t>(max_retrieve_size_mib) << 20; }
  uint64_t MaxArchiveSizeBytes() const { return static_cast<uint64_t>(max_archive_size_mib) << 20; }
  std::chrono::seconds ManagerTimeout() const { return std::chrono::seconds(manager_request_timeout_seconds); }
  std::chrono::seconds ZoneTimeout() const { return std::chrono::seconds(zone_request_timeout_seconds); }
  // The re-index calls' time-out: reindex_timeout_sec when above 0, else the
  // zone time-out.
  std::chrono::seconds ReindexTimeout() const;
};

// The sections that must be present.
const std::vector<std::string>& RequiredSections();

// The three files in order, under TARNI_ROOT; `working_config` replaces
// "./config.ini" (tests).
std::vector<config::Source> ConfigSources(const std::string& working_config = kWorkingConfig);

// Step 1: "<system error text>: <path>" when profile.ini cannot be found,
// the INI reader's error for a file that does not parse or a missing section.
std::string InitConfig(config::IniFile* ini, const std::string& working_config = kWorkingConfig);

// Step 2: [log] and [log.syslog] onto the process logger (or `logger`).
config::LogSetup InitLog(const config::IniFile& ini, utils::log::Logger& logger = utils::log::Std());

// Step 3: reads [global] in order, logging the six values from zone_auth to
// quota_check at info level. Errors: "[mode] invalid mode string: '<v>'", or
// the number error of a max_retrieve_size / max_archive_size that is given
// but is not an integer.
std::string InitGlobal(const config::IniFile& ini, Settings* out);

// [redis], [db] and [cron.reindex_archived_files].
void InitStores(const config::IniFile& ini, Settings* out);

// [rpc]; logs "init manage service url: '<url>'" at info level.
void InitRPC(const config::IniFile& ini, Settings* out);

// [api].
void InitAPI(const config::IniFile& ini, Settings* out);

// Every step in order for a program's start: prints the error of steps 1
// and 2 to standard error and exits with status 1, ends through the
// logger's Fatal when InitGlobal fails.
Settings LoadOrExit();

}  // namespace tarni::transfer::settings
