/*
 * Validates first and acts second: the sections, facility and tag are checked while the logger is
 * still untouched, and the level and syslog output are applied only after those checks have
 * passed.
 */
#include "utils/utils/config/log_config.h"

namespace tarni::utils::config {

LogSetup ApplyLogSettings(const IniFile& ini, log::Logger& logger) {
  LogSetup r;
  r.status = ini.RequireSections({"log", "log.syslog"});
  if (!r.status.ok()) return r;
  const Section& lg = ini.Section("log");
  const Section& sl = ini.Section("log.syslog");
  int64_t level = lg.Int("level", 7);
  r.syslog_enabled = sl.Bool("enable", false);
  int64_t facility = 0;
  if (r.syslog_enabled) {
    auto f = ParseInt(sl.String("facility"));
    if (!f || *f < 0 || *f > 23) {
      r.status = Error::Invalid("invalid syslog facility: '" + sl.String("facility") + "'");
      return r;
    }
    facility = *f;
    if (sl.String("tag").empty()) {
      r.status = Error::Invalid("no tag defines in syslog");
      return r;
    }
  }
  logger.SetLevel(static_cast<int>(level));
  if (!r.syslog_enabled) return r;
  int64_t bufsize = sl.Int("bufsize", 100);
  // An out-of-range size falls back to 100 instead of the nearest bound, so 0 and 2000000 both
  // give 100.
  if (bufsize < 1 || bufsize > 1000000) bufsize = 100;
  // The shift leaves the low three bits for the severity: facility 16 becomes 128.
  auto mux = log::NewSyslogMux(sl.String("network"), sl.String("addr"), static_cast<int>(facility << 3),
                               sl.String("tag"), sl.Bool("async", false), static_cast<int>(bufsize));
  if (mux) {
    logger.AddMuxer(std::move(mux));
    r.syslog_added = true;
  }
  return r;
}

}  // namespace tarni::utils::config
