/*
 * Reads the directory settings from an INI section into an LdapProfile, replacing unusable page
 * sizes with the default. LoadLdapProfile adds the file access around LdapProfileFrom, and
 * LdapSecurityWarning inspects the finished profile.
 */
#include "manager/login/ldap_profile.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "utils/utils/config/paths.h"

namespace tarni::manager::login {

bool LdapProfile::HasScheme(std::string_view scheme) const {
  return ldap_url.size() >= scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), ldap_url.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

LdapProfile LdapProfileFrom(const utils::config::Section& ad) {
  LdapProfile p;
  p.ldap_url = ad.String("ldap_url");
  p.base_dn = ad.String("base_dn");
  p.insecure_skip_verify = ad.Bool("insecure_skip_verify", false);
  int64_t page = ad.Int("ldap_page_size", kDefaultLdapPageSize);
  // The range is checked in 64 bits before narrowing: 3000000000 would not fit an int and becomes
  // 500.
  p.ldap_page_size = page > 0 && page <= std::numeric_limits<int>::max() ? static_cast<int>(page) : kDefaultLdapPageSize;
  return p;
}

Result<LdapProfile> LoadLdapProfile(const std::string& path) {
  const std::string file = path.empty() ? utils::config::RootedPath(kLdapProfilePath) : path;
  utils::config::IniFile ini;
  if (Status st = utils::config::LoadFiles({{file, true}}, &ini); !st.ok()) return st.error();
  return LdapProfileFrom(ini.Section(kLdapSection));
}

std::string LdapSecurityWarning(const LdapProfile& p) {
  if (!p.Enabled()) return "";
  std::string warning;
  // The first finding gets the prefix, a second one is joined with "; ", so both fit one log line.
  auto add = [&](const char* what) { warning += (warning.empty() ? "directory sign-in: " : "; ") + std::string(what); };
  if (p.PlainLdap()) add("ldap_url uses ldap:// without StartTLS, directory passwords are sent in clear");
  if (p.insecure_skip_verify) add("insecure_skip_verify is on, the directory server's TLS certificate is not verified");
  return warning;
}

}  // namespace tarni::manager::login
