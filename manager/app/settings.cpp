/*
 * Turns the ini profile into a Settings value or stops at the first error. The file is loaded,
 * then the required sections are looked for, then the required values, so an error names the
 * profile's path and the first thing missing. Optional keys are read after that and fall back to
 * defaults. The parsed file goes into the result last.
 */
#include "manager/app/settings.h"

#include "utils/appkit/appkit.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/config/paths.h"

namespace tarni::manager::app {

namespace cfg = utils::config;
using utils::Error;
using utils::ErrorKind;

namespace {

const char* const kCronSection = "cron.check_company_storage_near_full";

Error Missing(const std::string& path, const std::string& what) {
  return Error{ErrorKind::kInvalidArgument, 0, path + ": " + what + " is missing"};
}

}  // namespace

utils::Result<Settings> LoadSettings(const std::string& path_in) {
  Settings s;
  s.path = path_in.empty() ? cfg::RootedPath(kProfilePath) : path_in;
  cfg::IniFile ini;
  if (auto st = appkit::NewConfig(s.path).Load(&ini); !st.ok()) return st.error();
  // The cron section has to be present even when its check is switched off; [url] is not in this
  // list and may be left out.
  for (const char* sec : {"log", "http", "redis", "db_tarni", "db_admin", "rpc", kCronSection})
    if (!ini.HasSection(sec)) return Missing(s.path, std::string("section [") + sec + "]");
  // An empty value counts as missing, so a line "addr =" is refused too.
  auto need = [&](const char* sec, const char* key, std::string* out) -> bool {
    *out = ini.Section(sec).String(key);
    return !out->empty();
  };
  struct Required {
    const char* sec;
    const char* key;
    std::string* out;
  };
  const Required required[] = {
      {"log", "xml", &s.log_xml},          {"http", "addr", &s.http_addr},
      {"redis", "url", &s.redis_url},      {"db_tarni", "url", &s.db_tarni.url},
      {"db_admin", "url", &s.db_admin.url}, {"rpc", "transfer_url", &s.transfer_url},
  };
  for (const auto& r : required)
    if (!need(r.sec, r.key, r.out)) return Missing(s.path, std::string("[") + r.sec + "] " + r.key);
  s.redis_password = ini.Section("redis").String("password");
  for (auto [sec, db] : {std::pair{"db_tarni", &s.db_tarni}, std::pair{"db_admin", &s.db_admin}}) {
    db->max_open = static_cast<int>(ini.Section(sec).Int("max_open", 100));
    db->max_idle = static_cast<int>(ini.Section(sec).Int("max_idle", 10));
  }
  const auto& rpc = ini.Section("rpc");
  s.service_key = rpc.String("service_key");
  s.zone_token_salt = rpc.String("zone_token_salt");
  s.transfer_timeout_s = static_cast<int>(rpc.Int("transfer_timeout", 5));
  // Zero and negative timeouts are replaced by the default: transfer_timeout = 0 gives 5 seconds.
  if (s.transfer_timeout_s <= 0) s.transfer_timeout_s = 5;
  s.notification_url = rpc.String("notification_url");
  s.notification_timeout_s = static_cast<int>(rpc.Int("notification_timeout", 10));
  if (s.notification_timeout_s <= 0) s.notification_timeout_s = 10;
  if (ini.HasSection("url")) {
    const std::string path = ini.Section("url").String("pkg_download");
    // An empty pkg_download keeps the "/download/" that Settings starts with.
    if (!path.empty()) s.pkg_download_path = path;
  }
  const auto& cron = ini.Section(kCronSection);
  s.storage_cron_enabled = cron.Bool("enabled", false);
  s.storage_cron_spec = cron.String("spec");
  s.storage_threshold_percent = static_cast<int>(cron.Int("threshold_percent", 90));
  // The move has to stay behind the last read from ini, whose content cannot be relied on
  // afterwards.
  s.profile = std::move(ini);
  return s;
}

}  // namespace tarni::manager::app
