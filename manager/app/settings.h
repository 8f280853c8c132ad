#pragma once
// The manager's profile: tarni3/manager/profile.ini under the installation
// root (TARNI_ROOT applies).
//
//   [log]     xml = <log4cxx XML configuration>
//   [http]    addr = 127.0.0.1:8090
//   [redis]   url = redis://127.0.0.1:6379   password =        (database 9)
//   [db_tarni] url = user:pw@tcp(host:3306)/tarni   max_open = 100   max_idle = 10
//   [db_admin] url = ...                                (the operators' database)
//   [rpc]     transfer_url = http://127.0.0.1:8081   service_key = ...
//             zone_token_salt = ...   password_salt = ...
//             notification_url = http://127.0.0.1:8092   notification_timeout = 10
//   [url]     pkg_download = /download/          (optional)
//   [cron.check_company_storage_near_full] enabled = false  spec = ...  threshold_percent = 90
//
// A missing file, section or required value is an error naming it.
#include <string>

#include "utils/utils/config/ini.h"
#include "utils/utils/status/status.h"

namespace tarni::manager::app {

inline constexpr const char* kProfilePath = "/opt/norvane/tarni3/manager/profile.ini";
inline constexpr int kRedisDb = 9;

struct DbSettings {
  std::string url;
  int max_open = 100, max_idle = 10;
};

struct Settings {
  std::string path;
  std::string log_xml;
  std::string http_addr;
  std::string redis_url, redis_password;
  DbSettings db_tarni, db_admin;
  std::string transfer_url, service_key, zone_token_salt;
  utils::config::IniFile profile;  // the whole file (the login module reads [rpc] password_salt)
  int transfer_timeout_s = 5;
  bool storage_cron_enabled = false;
  std::string storage_cron_spec;
  int storage_threshold_percent = 90;
  // [rpc] notification_url (package-event mails; empty: none are sent) and
  // notification_timeout (seconds, default 10).
  std::string notification_url;
  int notification_timeout_s = 10;
  // [url] pkg_download: the path between the server's host name and the
  // token of a mailed download link.
  std::string pkg_download_path = "/download/";
};

// Reads the profile at `path` ("" : the rooted fixed path).
utils::Result<Settings> LoadSettings(const std::string& path = "");

}  // namespace tarni::manager::app
