/*
 * Loads the INI files into one IniFile, then copies typed values from it into a Settings object.
 * InitConfig merges the files and checks the sections; the other Init functions each read their
 * own sections, mostly through getters that take a default. Of the Init functions only InitConfig,
 * InitLog and InitGlobal report failure. InitGlobal and InitRPC write to the log, so InitLog comes
 * before them, as in LoadOrExit.
 */
#include "transfer/settings/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/utils/config/paths.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::settings {

std::chrono::seconds Settings::ReindexTimeout() const {
  // A negative value falls back just as 0 does: 120 gives 120 s, while -1 with a zone time-out of
  // 30 gives 30 s.
  return reindex_timeout_sec > 0 ? std::chrono::seconds(reindex_timeout_sec) : ZoneTimeout();
}

const std::vector<std::string>& RequiredSections() {
  // Built on the first call and kept from then on, so the returned reference stays valid.
  static const std::vector<std::string> kSections = {
      "log", "log.syslog", "global", "redis", "db", "rpc", "api", "cron.reindex_archived_files"};
  return kSections;
}

std::vector<config::Source> ConfigSources(const std::string& working_config) {
  // InitConfig relies on the profile being first. The working file's path is used as given,
  // without RootedPath, so a relative one depends on the current directory.
  return {{config::RootedPath(kProfilePath), true},
          {config::RootedPath(kConfigPath), false},
          {working_config, false}};
}

std::string InitConfig(config::IniFile* ini, const std::string& working_config) {
  auto sources = ConfigSources(working_config);
  struct stat st {};
  // Checking the profile here puts the system's own reason into the message. The other two are not
  // checked, since they may be absent.
  if (::stat(sources[0].path.c_str(), &st) != 0) return std::string(std::strerror(errno)) + ": " + sources[0].path;
  if (auto st = config::LoadFiles(sources, ini); !st.ok()) return st.error().message;
  // Runs after the files are merged, so a section may come from any one of them.
  if (auto st = ini->RequireSections(RequiredSections()); !st.ok()) return st.error().message;
  return {};
}

config::LogSetup InitLog(const config::IniFile& ini, utils::log::Logger& logger) {
  return config::ApplyLogSettings(ini, logger);
}

namespace {

const char* Flag(bool b) { return b ? "true" : "false"; }

// A MiB value that must be an integer when given; empty or missing: default.
std::string MiB(const config::Section& g, const char* key, int64_t def, int64_t* out) {
  // Unlike g.Int, which the intervals below use, a value that is not a number is an error here and
  // does not fall back to the default. On error *out keeps what it held.
  auto raw = g.Get(key);
  if (!raw || raw->empty()) {
    *out = def;
    return {};
  }
  auto v = config::ParseInt(*raw);
  // "10G" gives: [global] max_retrieve_size: parsing "10G": invalid syntax.
  if (!v) return std::string("[global] ") + key + ": parsing \"" + *raw + "\": invalid syntax";
  *out = *v;
  return {};
}

}  // namespace

std::string InitGlobal(const config::IniFile& ini, Settings* out) {
  const config::Section& g = ini.Section("global");
  // With several bad values the first in this order is the one reported, and the fields after it
  // are not filled.
  if (auto e = MiB(g, "max_retrieve_size", 51200, &out->max_retrieve_size_mib); !e.empty()) return e;
  if (auto e = MiB(g, "max_archive_size", 51200, &out->max_archive_size_mib); !e.empty()) return e;
  std::string mode = g.String("mode", "express");
  // A key given without a value counts as missing.
  if (mode.empty()) mode = "express";
  // The comparison is case-sensitive, so "Enterprise" ends in the error below.
  if (mode == "express" || mode == "saas")
    out->mode = kModeExpress;
  else if (mode == "enterprise")
    out->mode = kModeEnterprise;
  else
    return "[mode] invalid mode string: '" + mode + "'";
  out->zone_auth = g.Bool("zone_auth", true);
  TLOGF_INFO("[init zone auth]: '%s'\n", Flag(out->zone_auth));
  out->pkg_expires_check_interval = g.Int("pkg_expires_check_interval", 300);
  TLOGF_INFO("[pkg expires check interval]: '%lld'\n", static_cast<long long>(out->pkg_expires_check_interval));
  out->pkg_delete_expires_check_interval = g.Int("pkg_delete_expires_check_interval", 1800);
  TLOGF_INFO("[pkg_delete expires check interval]: '%lld'\n",
             static_cast<long long>(out->pkg_delete_expires_check_interval));
  out->pkg_delete_use_archive = g.Bool("pkg_delete_use_archive", true);
  TLOGF_INFO("[pkg_delete use archive]: '%s'\n", Flag(out->pkg_delete_use_archive));
  out->task_expires_check_interval = g.Int("task_expires_check_interval", 60);
  TLOGF_INFO("[task_expires check interval]: '%lld'\n", static_cast<long long>(out->task_expires_check_interval));
  out->quota_check = g.Bool("quota_check", true);
  TLOGF_INFO("[quota check]: %s\n", Flag(out->quota_check));
  return {};
}

void InitStores(const config::IniFile& ini, Settings* out) {
  out->redis_url = ini.Section("redis").String("url");
  const config::Section& d = ini.Section("db");
  out->db_driver = d.String("driver");
  out->db_source = d.String("source");
  out->db_show_sql = d.Bool("show_sql", false);
  out->db_utc = d.Bool("utc", false);
  out->db_use_cache = d.Bool("use_cache", false);
  const config::Section& c = ini.Section("cron.reindex_archived_files");
  out->reindex_enabled = c.Bool("enabled", false);
  out->reindex_spec = out->reindex_enabled ? c.String("spec") : std::string();
}

void InitRPC(const config::IniFile& ini, Settings* out) {
  const config::Section& r = ini.Section("rpc");
  out->use_manage_rpc = r.Bool("use_manage_rpc", false);
  out->manage_url = r.String("manage_url");
  // Text that is no unsigned number, such as -5, gives the default of 15.
  out->manager_request_timeout_seconds = r.Uint("manager_request_timeout_seconds", 15);
  out->zone_request_timeout_seconds = r.Uint("zone_request_timeout_seconds", 15);
  out->reindex_timeout_sec = r.Int("reindex_timeout_sec", 0);
  TLOGF_INFO("init manage service url: '%s'\n", out->manage_url.c_str());
}

void InitAPI(const config::IniFile& ini, Settings* out) {
  const config::Section& a = ini.Section("api");
  out->api_addr = a.String("addr");
  out->show_req = a.Bool("show_req", false);
  out->show_rsp = a.Bool("show_rsp", false);
  out->api_debug = a.Bool("debug", false);
}

Settings LoadOrExit() {
  config::IniFile ini;
  if (auto e = InitConfig(&ini); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    std::exit(1);
  }
  if (auto log = InitLog(ini); !log.ok()) {
    std::fprintf(stderr, "%s\n", log.status.error().message.c_str());
    std::exit(1);
  }
  Settings s;
  // InitLog has succeeded by now, so the logger can carry the message. It ends the process, so the
  // steps below run only with a valid [global].
  if (auto e = InitGlobal(ini, &s); !e.empty()) TLOG_FATAL << e;
  InitStores(ini, &s);
  InitRPC(ini, &s);
  InitAPI(ini, &s);
  return s;
}

}  // namespace tarni::transfer::settings
