/*
 * Answers whether directory login is configured, remembering the first answer for the process, and
 * picks the password salt from a program's profile.
 */
#include "manager/login/login.h"

#include <mutex>
#include <sys/stat.h>

#include "manager/login/ldap_profile.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"
#include "utils/utils/config/paths.h"

namespace tarni::manager::login {

namespace {
std::mutex g_mu;
// Empty until the first IsUsingLdap call; guarded by g_mu.
std::optional<bool> g_using_ldap;
}  // namespace

bool ReadLdapSwitch(const std::string& profile_path) {
  struct stat st {};
  // A missing file is an ordinary setup without a directory, so it returns before anything is
  // logged.
  if (::stat(profile_path.c_str(), &st) != 0) return false;
  auto profile = LoadLdapProfile(profile_path);
  if (!profile.ok()) {
    APPLOG_INFO("directory profile " << profile_path << " not used: " << profile.error().message);
    return false;
  }
  return profile->Enabled();
}

bool IsUsingLdap() {
  std::lock_guard lk(g_mu);
  // Read while holding the lock, so simultaneous first callers share one read. A false from an
  // unreadable profile is remembered too.
  if (!g_using_ldap) g_using_ldap = ReadLdapSwitch(utils::config::RootedPath(kLdapProfilePath));
  return *g_using_ldap;
}

std::string PasswordSaltOf(const utils::config::IniFile& profile) {
  std::string salt = profile.Section("rpc").String("password_salt");
  return salt.empty() ? std::string(appkit::kDefaultPasswordSalt) : salt;
}

void ApplyPasswordSalt(const utils::config::IniFile& profile) { appkit::SetPasswordSalt(PasswordSaltOf(profile)); }

namespace testing_hooks {
void SetUsingLdap(std::optional<bool> value) {
  std::lock_guard lk(g_mu);
  g_using_ldap = value;
}
}  // namespace testing_hooks

}  // namespace tarni::manager::login
