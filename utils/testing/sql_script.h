#pragma once
// Runs a schema script (deploy/sql/platform.sql and the like) on a database,
// statement by statement, for tests and benchmarks. Lines starting with "--"
// are comments; a statement ends on the line that holds its ';'. Header-only
// and free of GoogleTest, so benchmarks use it too; the caller links tarni_db.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "utils/utils/db/db.h"
#include "utils/utils/status/status.h"

namespace tarni::testing {

// Runs every statement of `text`; the first that fails ends the run, and the
// error names it.
inline utils::Status ApplySqlText(utils::db::Database& d, std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line, stmt;
  while (std::getline(lines, line)) {
    if (line.rfind("--", 0) == 0) continue;
    stmt += line + "\n";
    if (line.find(';') == std::string::npos) continue;
    if (auto r = d.Exec(stmt); !r.ok()) {
      auto e = r.error();
      e.message += "\nin statement:\n" + stmt;
      return e;
    }
    stmt.clear();
  }
  return {};
}

// Runs the script file at `path`.
inline utils::Status ApplySqlScript(utils::db::Database& d, const std::string& path) {
  std::ifstream in(path);
  if (!in) return utils::Error::NotFound("cannot read schema script " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ApplySqlText(d, ss.str());
}

}  // namespace tarni::testing
