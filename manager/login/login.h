#pragma once
// Process-wide settings of the login module that other parts of the manager
// read.
#include <optional>
#include <string>

#include "utils/utils/config/ini.h"

namespace tarni::manager::login {

// The directory-login switch: true when the directory profile
// (tarni3/ad_domain/profile.ini under the installation root, see
// utils::config::RootedPath) has a non-empty ldap_url and a non-empty base_dn
// in [AD]. Read once, at the first call; a missing or unreadable profile
// means false (logged at info level when it exists but does not parse).
bool IsUsingLdap();

// The same test on one profile file, without remembering anything.
bool ReadLdapSwitch(const std::string& profile_path);

// The password salt of a program's profile, [rpc] password_salt, or the
// built-in appkit::kDefaultPasswordSalt when the key is absent or empty;
// ApplyPasswordSalt hands it to appkit::SetPasswordSalt (once, at start).
std::string PasswordSaltOf(const utils::config::IniFile& profile);
void ApplyPasswordSalt(const utils::config::IniFile& profile);

namespace testing_hooks {
// Tests only: replaces the remembered switch (nullopt: read the profile again
// at the next call).
void SetUsingLdap(std::optional<bool> value);
}  // namespace testing_hooks

}  // namespace tarni::manager::login
