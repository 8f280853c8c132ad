#pragma once
// The directory profile of the login module: section [AD] of
// /opt/norvane/tarni3/ad_domain/profile.ini (TARNI_ROOT applies).
//
//   [AD]
//   ldap_url = ldaps://dc1.example.com:636
//   base_dn = dc=example,dc=com
//   insecure_skip_verify = false   ; true skips the server certificate check
//   ldap_page_size = 500           ; entries per page of a directory listing
#include <string>
#include <string_view>

#include "utils/utils/config/ini.h"
#include "utils/utils/status/status.h"

namespace tarni::manager::login {

using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;

inline constexpr const char* kLdapProfilePath = "/opt/norvane/tarni3/ad_domain/profile.ini";
inline constexpr const char* kLdapSection = "AD";
inline constexpr int kDefaultLdapPageSize = 500;

struct LdapProfile {
  std::string ldap_url;
  std::string base_dn;
  bool insecure_skip_verify = false;
  int ldap_page_size = kDefaultLdapPageSize;  // > 0

  // Directory sign-in is configured: both the URL and the base DN are set.
  bool Enabled() const { return !ldap_url.empty() && !base_dn.empty(); }
  // The URL's scheme (case-insensitive): "ldaps://" (TLS from the start) or
  // "ldap://" (no TLS).
  bool Ldaps() const { return HasScheme("ldaps://"); }
  bool PlainLdap() const { return HasScheme("ldap://"); }

 private:
  bool HasScheme(std::string_view scheme) const;
};

// The settings of an [AD] section; a page size that is missing, not a
// number or not positive becomes 500.
LdapProfile LdapProfileFrom(const utils::config::Section& ad);
// The [AD] section of the profile file at `path` (default: the rooted fixed
// path); kNotFound when the file is missing, kIo or kInvalidArgument when it
// cannot be read.
Result<LdapProfile> LoadLdapProfile(const std::string& path = "");

// The one warning to log at start for settings that expose the sign-in
// passwords or the server's identity, "" when there is none: certificate
// verification switched off, or a plain ldap:// URL (passwords cross the
// network in clear).
std::string LdapSecurityWarning(const LdapProfile& profile);

}  // namespace tarni::manager::login
