/*
 * Loads the zone's INI configuration and copies it, section by section, into a Settings object
 * that the caller owns. InitConfig has to fill the IniFile first, since the other Init functions
 * and RequireSections only read it. Steps that can refuse the configuration return the error text,
 * and an empty string means success. Numbers read through PositiveOr fall back to a default with a
 * warning instead of stopping the start.
 */
#include "zone/settings/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "utils/utils/config/paths.h"
#include "utils/utils/log/log.h"

namespace tarni::zone::settings {

// Built once on the first call and then shared, so the returned reference stays valid for later
// callers.
const std::vector<std::string>& RequiredSections() {
  static const std::vector<std::string> kSections = {"log", "log.syslog", "redis", "db", "global", "archive", "api"};
  return kSections;
}

// The order matters: InitConfig checks the first entry by index, so the profile has to stay in
// front. The working path is used as given, while the other two go through RootedPath.
std::vector<config::Source> ConfigSources(const std::string& working_config) {
  return {{config::RootedPath(kProfilePath), true},
          {config::RootedPath(kConfigPath), false},
          {working_config, false}};
}

std::string InitConfig(config::IniFile* ini, const std::string& working_config) {
  auto sources = ConfigSources(working_config);
  struct stat st {};
  // Checked before loading so that a missing profile is reported with its path and the system's
  // reason. It proves only that the path can be reached; reading and parsing are left to
  // LoadFiles.
  if (::stat(sources[0].path.c_str(), &st) != 0) return sources[0].path + ": " + std::strerror(errno);
  if (auto st = config::LoadFiles(sources, ini); !st.ok()) return st.error().message;
  return {};
}

config::LogSetup InitLog(const config::IniFile& ini, utils::log::Logger& logger) {
  return config::ApplyLogSettings(ini, logger);
}

std::string RequireSections(const config::IniFile& ini) {
  if (auto st = ini.RequireSections(RequiredSections()); !st.ok()) return st.error().message;
  return {};
}

namespace {

const char* Flag(bool b) { return b ? "true" : "false"; }

// A text key whose empty value means the default.
std::string TextOr(const config::Section& s, const char* key, const char* def) {
  std::string v = s.String(key);
  return v.empty() ? def : v;
}

// A count of at least 1 (at most 100,000); missing, unreadable or out of
// range: the default.
int PositiveOr(const config::Section& s, const char* key, int def) {
  // A missing key yields def, which passes the range check without a warning when it is in range
  // itself. With def 10, a value of 0 or 100001 logs the warning and gives 10, while 100000 is
  // kept.
  int64_t v = s.Int(key, def);
  if (v >= 1 && v <= 100'000) return static_cast<int>(v);
  TLOGF_WARNING("[%s] %s: \"%s\" is not a count of 1 to 100000; the default %d is used", s.name().c_str(), key,
                s.String(key).c_str(), def);
  return def;
}

}  // namespace

void InitStores(const config::IniFile& ini, Settings* out) {
  const config::Section& r = ini.Section("redis");
  out->redis_url = r.String("url");
  out->redis_key_prefix = r.String("key_prefix");
  const config::Section& d = ini.Section("db");
  out->db_driver = d.String("driver");
  out->db_source = d.String("source");
  out->db_show_sql = d.Bool("show_sql", false);
  out->db_utc = d.Bool("utc", false);
  out->db_use_cache = d.Bool("use_cache", false);
  // The value already in the Settings object serves as the default, so it must be initialised
  // before this call. The same holds for max_idle below and for the API workers.
  out->db_max_open = PositiveOr(d, "max_open", out->db_max_open);
  out->db_max_idle = PositiveOr(d, "max_idle", out->db_max_idle);
  out->mongo_dbname = TextOr(d, "mongo_dbname", "tarni");
  out->mongo_collection = TextOr(d, "collection", "archive");
  out->mongo_uri = TextOr(d, "uri", "mongodb://127.0.0.1:27017");
  out->mongo_timeout_seconds = d.Int("timeout", 30);
  out->use_mongo = d.Bool("use_mongo", false);
  // Stored as read, with no range check: zero or a negative number reaches the users of this
  // field.
  out->search_limit = d.Int("search_limit", 900);
  out->mongo_username = TextOr(d, "username", "");
  out->mongo_password = TextOr(d, "password", "");
  // This section is not among RequiredSections, so RequireSections does not report its absence.
  const config::Section& rpc = ini.Section("rpc");
  out->service_key = rpc.String("service_key");
  out->zone_token_salt = rpc.String("zone_token_salt");
}

std::string InitGlobal(const config::IniFile& ini, Settings* out) {
  const config::Section& g = ini.Section("global");
  out->mode = g.String("mode");
  if (out->mode.empty()) out->mode = "express";
  // The match is exact and case-sensitive, so "SaaS" is refused. On refusal the bad mode is
  // already stored and the fields below keep their earlier values, so the caller must heed the
  // returned text.
  if (out->mode != "express" && out->mode != "saas" && out->mode != "enterprise")
    return "[mode] invalid mode string: '" + out->mode + "'";
  out->mngcenter_auth = g.Bool("mngcenter_auth", true);
  TLOGF_INFO("mngcenter auth: %s\n", Flag(out->mngcenter_auth));
  out->node_auth = g.Bool("node_auth", true);
  TLOGF_INFO("node auth: %s\n", Flag(out->node_auth));
  out->use_exschd = g.Bool("use_exschd", false);
  TLOGF_INFO("use ex scheduler: %s\n", Flag(out->use_exschd));
  out->node_keepalive_timeout_seconds = g.Uint("node_keepalive_timeout_seconds", 30);
  out->node_request_timeout_seconds = g.Uint("node_request_timeout_seconds", 15);
  return {};
}

void InitArchive(const config::IniFile& ini, Settings* out) {
  out->save_format = ini.Section("archive").String("save_format", "workspace_id");
  // The default above covers a missing key; this covers a key that is present but empty.
  if (out->save_format.empty()) out->save_format = "workspace_id";
  TLOGF_INFO("defined archive save format: %s", out->save_format.c_str());
}

void InitAPI(const config::IniFile& ini, Settings* out) {
  const config::Section& a = ini.Section("api");
  out->api_addr = a.String("addr");
  out->api_debug = a.Bool("debug", false);
  out->api_workers = PositiveOr(a, "workers", out->api_workers);
  out->node_register_key = a.String("node_register_key");
  out->trusted_proxies = a.List("trusted_proxies");
}

}  // namespace tarni::zone::settings
