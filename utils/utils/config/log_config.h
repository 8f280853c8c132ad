#pragma once
// Applies the [log] and [log.syslog] sections of a program's settings to a
// logger (the process-wide one by default):
//   [log]        level    integer, default 7 (missing or unreadable: 7)
//   [log.syslog] enable   boolean, default false: add a syslog output
//                network  text, empty: the local daemon
//                addr     text
//                facility integer, required when enabled (output priority facility << 3)
//                tag      text, required when enabled
//                async    boolean, default false
//                bufsize  integer, default 100
// Both sections must exist.
#include <string>

#include "utils/utils/config/ini.h"
#include "utils/utils/log/log.h"

namespace tarni::utils::config {

struct LogSetup {
  Status status;                // a start-up failure: end the program with it
  bool syslog_enabled = false;  // [log.syslog] enable was on
  bool syslog_added = false;    // a syslog output was added
  bool ok() const { return status.ok(); }
};

// Errors (nothing is changed on the logger for the first three):
//   the missing section's error from IniFile::RequireSections,
//   "invalid syslog facility: '<value>'" for an absent or non-numeric facility,
//   "no tag defines in syslog" for an empty tag (checked before any dial).
// When the syslog output cannot be made (the receiver is unreachable: its
// error went to standard error) the result is ok with syslog_added false;
// the zone and the node then log "Init syslog mux failed\n" at level 4.
LogSetup ApplyLogSettings(const IniFile& ini, log::Logger& logger = log::Std());

}  // namespace tarni::utils::config
