/*
 * Checks the process-wide login settings: whether directory sign-in is on, and which salt password
 * digests use. Both outlive a single test, so the tests reset the remembered switch and put the
 * default salt back before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>

#include "manager/login/login.h"
#include "utils/appkit/appkit.h"
#include "utils/testing/test_env.h"

namespace tarni::manager::login {
namespace {

// Creates missing parent directories and replaces existing content. The file is closed when the
// statement ends, so a read right after sees the new text.
void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(LdapSwitch, NeedsBothTheDirectoryUrlAndTheBaseInSectionAD) {
  tarni::testing::TempDir dir;
  const std::string p = dir.path() + "/profile.ini";
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"[AD]\nldap_url = ldap://127.0.0.1:389\nbase_dn = dc=x,dc=org\n", true},
      {"[AD]\nldap_url = ldap://127.0.0.1:389\nbase_dn =\n", false},
      {"[AD]\nbase_dn = dc=x,dc=org\n", false},
      {"[ad_other]\nldap_url = ldap://h\nbase_dn = dc=x\n", false},
      {"not an ini line\n", false},
  };
  // The result is a plain yes or no, so malformed text and a missing file both count as off
  // instead of raising an error.
  for (const auto& c : cases) {
    Write(p, c.text);
    EXPECT_EQ(ReadLdapSwitch(p), c.want) << c.text;
  }
  EXPECT_FALSE(ReadLdapSwitch(dir.path() + "/missing.ini"));
}

TEST(LdapSwitch, IsReadOnceFromTheProfileUnderTheInstallationRoot) {
  tarni::testing::TempDir dir;
  ::setenv("TARNI_ROOT", dir.path().c_str(), 1);
  const std::string p = dir.path() + "/tarni3/ad_domain/profile.ini";
  Write(p, "[AD]\nldap_url = ldap://127.0.0.1:389\nbase_dn = dc=x,dc=org\n");
  // Forgets any answer remembered earlier in the process, so the next call has to read the profile
  // just written.
  testing_hooks::SetUsingLdap(std::nullopt);
  EXPECT_TRUE(IsUsingLdap());
  // A fresh read of this text would answer false, so a true below can only come from memory.
  Write(p, "[AD]\n");
  EXPECT_TRUE(IsUsingLdap());  // remembered, not read again
  testing_hooks::SetUsingLdap(std::nullopt);
  EXPECT_FALSE(IsUsingLdap());
  ::unsetenv("TARNI_ROOT");
  testing_hooks::SetUsingLdap(std::nullopt);
}

TEST(PasswordSalt, ComesFromTheRpcSectionWithTheBuiltInDefault) {
  utils::config::IniFile with, without, empty;
  ASSERT_TRUE(utils::config::LoadText("[rpc]\npassword_salt = 0123456789abcdef0123456789abcdef\n", "a", &with).ok());
  ASSERT_TRUE(utils::config::LoadText("[rpc]\nservice_key = k\n", "b", &without).ok());
  ASSERT_TRUE(utils::config::LoadText("[rpc]\npassword_salt =\n", "c", &empty).ok());
  EXPECT_EQ(PasswordSaltOf(without), appkit::kDefaultPasswordSalt);
  EXPECT_EQ(PasswordSaltOf(empty), appkit::kDefaultPasswordSalt);
  // The salt is shared state: Pbkdf2 receives only the password and picks up whatever was applied
  // last.
  ApplyPasswordSalt(with);
  // PBKDF2-HMAC-SHA256, 9999 rounds, 16 bytes, over the configured salt.
  EXPECT_EQ(appkit::Pbkdf2("Secret-1"), "64b12f6eaf0c6e5f08c1a1a880482720");
  // Applying a configuration without a salt restores the default instead of keeping the previous
  // one.
  ApplyPasswordSalt(without);
  EXPECT_EQ(appkit::PasswordSalt(), appkit::kDefaultPasswordSalt);
}

}  // namespace
}  // namespace tarni::manager::login
