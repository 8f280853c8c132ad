#include "manager/login/ldap_profile.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "utils/utils/config/paths.h"

namespace tarni::manager::login {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

LdapProfile LdapProfileFrom(const utils::config::Section& ad) {
  LdapProfile p;
  p.ldap_url = ad.String("ldap_url");
  p.base_dn = ad.String("base_dn");
  p.insecure_skip_verify = ad.Bool("insecure_skip_verify", false);
  int64_t page = ad.Int("ldap_page_size", kDefaultLdapPageSize);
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
  const std::string url = Lower(p.ldap_url);
  std::string warning;
  auto add = [&](const char* what) { warning += (warning.empty() ? "directory sign-in: " : "; ") + std::string(what); };
  if (url.rfind("ldap://", 0) == 0) add("ldap_url uses ldap:// without StartTLS, directory passwords are sent in clear");
  if (p.insecure_skip_verify) add("insecure_skip_verify is on, the directory server's TLS certificate is not verified");
  return warning;
}

}  // namespace tarni::manager::login
