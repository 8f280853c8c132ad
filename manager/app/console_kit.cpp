/*
 * Supplies the answer and text checks that the console's route families share, and registers those
 * families on one router group. Each installer gets the same dependencies.
 */
#include "manager/app/console_kit.h"

#include <algorithm>

namespace tarni::manager::app {

void Done(utils::http::Context& c) { c.Json(200, "{}"); }

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // For "  a b \n" b is 2 and the last non-blank is at 4, so three characters remain: "a b".
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

size_t Chars(const std::string& s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char ch) {
    // UTF-8 continuation bytes have the form 10xxxxxx: "é" is C3 A9, A9 is skipped, and the count
    // is 1.
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

bool CharsIn(const std::string& s, size_t lo, size_t hi) {
  const size_t n = Chars(s);
  return n >= lo && n <= hi;
}

void InstallConsoleRoutes(const utils::http::RouterGroup& priv, const WebDeps& d) {
  InstallUserRoutes(priv, d);
  InstallWorkspaceRoutes(priv, d);
  InstallMemberRoutes(priv, d);
  InstallSessionRoutes(priv, d);
  InstallZoneRoutes(priv, d);
  InstallServerConfigRoutes(priv, d);
  InstallAdminSignInRoutes(priv, d);
}

}  // namespace tarni::manager::app
