#pragma once
// The program's settings file "conf/app.conf" (working directory first,
// then beside the program file) and its logging set-up.
#include <chrono>
#include <cstdint>
#include <string>

#include "utils/utils/config/ini.h"
#include "utils/utils/status/status.h"

namespace tarni::notification::conf {

struct Settings {
  std::string path;  // the file read; empty when none was found
  std::string service = "tarni";
  std::string log_filename;
  int log_level = 7;
  bool log_daily = true;
  int log_maxdays = 7;
  int64_t log_maxlines = 0;
  int64_t log_maxsize = 0;
  std::string db_driver, db_source;
  bool db_show_sql = false, db_utc = false;
  std::string http_addr = ":8080";
  std::string service_key;  // [rpc] service_key
  utils::config::Section http;  // [http]: the HTTP frame's body budget and per-client cap
  // [smtp] limits in seconds.
  std::chrono::milliseconds smtp_connect{30'000}, smtp_reply{60'000}, smtp_total{300'000};
};

// Finds and reads the file; a missing file gives the defaults, a file that
// does not parse is an error.
utils::Result<Settings> Load();
Settings FromIni(const utils::config::IniFile& ini);

// Console output (every level) and, when log_filename is set, the rotating
// log file under the install directory with the file's level and limits.
void SetupLog(const Settings& s);

}  // namespace tarni::notification::conf
