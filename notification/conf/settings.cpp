/*
 * Finds the settings file, turns it into one Settings value and sets up logging from that value.
 * Load picks the path and passes the parsed file to FromIni, which has a default for each key it
 * reads, so an empty IniFile still yields usable settings. SetupLog runs afterwards on the
 * finished value and does not read the settings file again.
 */
#include "notification/conf/settings.h"

#include <unistd.h>

#include <climits>
#include <sys/stat.h>

#include "notification/models/texts.h"
#include "utils/utils/config/paths.h"
#include "utils/utils/log/log.h"

namespace tarni::notification::conf {

namespace cfg = utils::config;

namespace {
bool IsFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// readlink writes no terminating NUL, so the string is built from the returned length. An empty
// result means the program's own path could not be read.
std::string BesideProgram() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/conf/app.conf";
}

// Zero and negative values count as unset: 45 gives 45000 ms, while 0 or -5 with def 30 gives
// 30000 ms.
std::chrono::milliseconds Seconds(const cfg::Section& s, const char* key, int64_t def) {
  int64_t v = s.Int(key, def);
  if (v <= 0) v = def;
  return std::chrono::milliseconds(v * 1000);
}
}  // namespace

Settings FromIni(const cfg::IniFile& ini) {
  Settings s;
  const cfg::Section& top = ini.Section(cfg::kDefaultSection);
  s.service = top.String("service", "tarni");
  if (s.service.empty()) s.service = "tarni";
  s.log_filename = top.String("log_filename", "");
  s.log_level = static_cast<int>(top.Int("log_level", 7));
  s.log_daily = top.Bool("log_daily", true);
  s.log_maxdays = static_cast<int>(top.Int("log_maxdays", 7));
  s.log_maxlines = top.Int("log_maxlines", 0);
  s.log_maxsize = top.Int("log_maxsize", 0);
  s.http_addr = top.String("http_addr", ":8080");
  const cfg::Section& db = ini.Section("db");
  s.db_driver = db.String("driver", "");
  s.db_source = db.String("source", "");
  s.db_show_sql = db.Bool("show_sql", false);
  s.db_utc = db.Bool("utc", false);
  s.service_key = ini.Section("rpc").String("service_key", "");
  // The section is kept whole here; Run hands it to ApplyServerSettings.
  s.http = ini.Section("http");
  const cfg::Section& smtp = ini.Section("smtp");
  s.smtp_connect = Seconds(smtp, "connect_timeout", 30);
  s.smtp_reply = Seconds(smtp, "reply_timeout", 60);
  s.smtp_total = Seconds(smtp, "send_timeout", 300);
  return s;
}

utils::Result<Settings> Load() {
  std::string path = "conf/app.conf";
  if (!IsFile(path)) path = BesideProgram();
  cfg::IniFile ini;
  if (!path.empty() && IsFile(path)) {
    if (auto st = cfg::LoadFiles({{path, true}}, &ini); !st.ok()) return st.error();
  } else {
    // The cleared path tells Run that no file was found; ini stays empty, so FromIni fills in the
    // defaults.
    path.clear();
  }
  Settings s = FromIni(ini);
  s.path = path;
  return s;
}

void SetupLog(const Settings& s) {
  // The console keeps every level; the file has its own level.
  utils::log::SetLevel(utils::log::kDebug);
  if (s.log_filename.empty()) {
    TLOG_WARNING << "log_filename is empty: logging to the console only";
    return;
  }
  utils::log::FileMuxOptions o;
  // No separator is added here between the directory and the file name.
  o.path = cfg::RootedPath(models::kInstallDir) + s.log_filename;
  o.level = s.log_level;
  o.daily = s.log_daily;
  o.max_days = s.log_maxdays;
  o.max_lines = s.log_maxlines;
  o.max_size = s.log_maxsize;
  auto mux = utils::log::NewFileMux(o);
  if (!mux.ok()) {
    TLOG_ERROR << "log file: " << mux.error().message;
    // A log file that cannot be set up does not stop the program; it goes on without one.
    return;
  }
  utils::log::AddMuxer(*mux);
}

}  // namespace tarni::notification::conf
