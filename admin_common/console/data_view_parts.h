#pragma once
// The pieces the data views' files share: ordered replies, the scope's
// errors and log lines, a user's record and the operation parameter.
// Included only by the data views' files (package_views.cpp, file_views.cpp,
// job_views.cpp, transfer_task_views.cpp).
#include <optional>
#include <string>

#include "admin_common/console/data_records.h"
#include "admin_common/console/data_views.h"
#include "admin_common/console/frame.h"
#include "admin_common/infras/repos/db_repos.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console::data_views {

namespace http = utils::http;

// Replies keep the records' key order.
inline void WriteOrdered(http::Context& c, const ojson& body) {
  c.Json(200, body.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

inline const ErrorTable& E(const ConsoleScope& s) { return *s.errors; }
inline ConsoleError Err(const ConsoleScope& s, int64_t code, std::string text) { return E(s)(code).With(std::move(text)); }
inline ConsoleError Err(const ConsoleScope& s, int64_t code) { return E(s)(code); }

// A console's log line: the company console ends its texts with a line break.
inline std::string Line(const ConsoleScope& s, std::string text) {
  if (s.company_console()) text += "\n";
  return text;
}

// The user's record; nullopt (with `log_text` and the error logged when
// given) when he cannot be read.
inline std::optional<ojson> UserOf(const DataViewDeps& d, const ConsoleScope& s, const std::string& id,
                                   const std::string& log_text) {
  auto u = d.users->GetByID(id);
  if (!u.ok()) {
    if (!log_text.empty()) TLOG_WARNING << Line(s, log_text + u.error().message);
    return std::nullopt;
  }
  return NewUser(*u, std::nullopt, s.absent);
}

// "u" upload (1), "d" download (2).
inline std::optional<int64_t> ParseOp(const std::string& op) {
  if (op == "u") return 1;
  if (op == "d") return 2;
  return std::nullopt;
}

}  // namespace tarni::admin::console::data_views
