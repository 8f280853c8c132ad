#pragma once
// Reads task files as operators would: with the sqlite3 command-line tool.
#include <cstdio>
#include <string>

namespace tarni::archive::testing {

// The output of `sqlite3 -separator '|' <files> <sql>` for every file that
// the shell pattern `files` names, without the trailing newline.
inline std::string Sqlite3(const std::string& files, const std::string& sql) {
  std::string cmd = "for f in " + files + "; do sqlite3 -separator '|' \"$f\" \"" + sql + "\"; done 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tarni::archive::testing
