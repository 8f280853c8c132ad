/*
 * Checks how an ini profile becomes directory settings, which settings switch directory sign-in
 * on, and which draw a security warning. The tests write small profiles into temporary directories
 * and load them either by explicit path or through the installation root. The warning is checked
 * first as returned text, then through the log lines produced while an authenticator is
 * constructed.
 */
#include "manager/login/ldap_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "manager/login/ldap_auth.h"
#include "utils/testing/log_lines.h"
#include "utils/testing/test_env.h"

namespace tarni::manager::login {
namespace {

TEST(LdapProfile, ReadsTheAdSection) {
  tarni::testing::TempDir dir;
  const std::string path = dir.path() + "/profile.ini";
  std::ofstream(path) << "[other]\nldap_url = ldap://wrong\n[AD]\nldap_url = ldaps://dc.corp.test:636\n"
                         "base_dn = dc=corp,dc=test\ninsecure_skip_verify = true\nldap_page_size = 200\n";
  auto p = LoadLdapProfile(path);
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  EXPECT_EQ(p->ldap_url, "ldaps://dc.corp.test:636");
  EXPECT_EQ(p->base_dn, "dc=corp,dc=test");
  EXPECT_TRUE(p->insecure_skip_verify);
  EXPECT_EQ(p->ldap_page_size, 200);
  EXPECT_TRUE(p->Enabled());

  // An absent file is an error, unlike an empty one, which loads with defaults in the next test.
  EXPECT_TRUE(LoadLdapProfile(dir.path() + "/missing.ini").error().Is(ErrorKind::kNotFound));
}

TEST(LdapProfile, DefaultsAndTheRootedPath) {
  // An unusable page size (zero, negative, not a number, or 99999999999, which exceeds a 32-bit
  // int) falls back to 500 without failing the load. Enabled needs both the URL and the base.
  struct Case {
    const char* text;
    int page_size;
    bool enabled;
  } cases[] = {
      {"[AD]\nldap_url = ldap://h\nbase_dn = dc=x\n", 500, true},
      {"[AD]\nldap_url = ldap://h\nbase_dn = dc=x\nldap_page_size = 0\n", 500, true},
      {"[AD]\nldap_url = ldap://h\nbase_dn = dc=x\nldap_page_size = -3\n", 500, true},
      {"[AD]\nldap_url = ldap://h\nbase_dn = dc=x\nldap_page_size = many\n", 500, true},
      {"[AD]\nldap_url = ldap://h\nbase_dn = dc=x\nldap_page_size = 99999999999\n", 500, true},
      {"[AD]\nldap_url = ldap://h\n", 500, false},
      {"[AD]\nbase_dn = dc=x\n", 500, false},
      {"", 500, false},
  };
  for (const auto& c : cases) {
    tarni::testing::TempDir root;
    const std::string dir = root.path() + "/tarni3/ad_domain";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/profile.ini") << c.text;
    ::setenv("TARNI_ROOT", root.path().c_str(), 1);
    // Called without a path, the loader finds the file through TARNI_ROOT. The variable is removed
    // before the assertions, because a failing ASSERT leaves the test at once and would skip a
    // later cleanup.
    auto p = LoadLdapProfile();
    ::unsetenv("TARNI_ROOT");
    ASSERT_TRUE(p.ok()) << c.text;
    EXPECT_EQ(p->ldap_page_size, c.page_size) << c.text;
    EXPECT_EQ(p->Enabled(), c.enabled) << c.text;
    EXPECT_FALSE(p->insecure_skip_verify) << c.text;
  }
}

TEST(LdapProfile, SecurityWarning) {
  struct Case {
    const char* url;
    bool skip_verify;
    const char* holds;  // "" for no warning
  } cases[] = {
      {"ldaps://dc.corp.test", false, ""},
      {"LDAPS://dc.corp.test", false, ""},
      {"ldapi:///run/slapd.sock", false, ""},
      {"ldap://dc.corp.test", false, "ldap:// without StartTLS"},
      {"LDAP://dc.corp.test", false, "ldap:// without StartTLS"},
      {"ldaps://dc.corp.test", true, "insecure_skip_verify is on"},
      {"ldap://dc.corp.test", true, "ldap:// without StartTLS, directory passwords are sent in clear; "
                                    "insecure_skip_verify is on"},
  };
  for (const auto& c : cases) {
    LdapProfile p{c.url, "dc=corp,dc=test", c.skip_verify, 500};
    std::string w = LdapSecurityWarning(p);
    // The empty expectation needs its own equality check: find("") returns 0 for every string, so
    // the search below would pass whatever the warning said.
    if (*c.holds == '\0') {
      EXPECT_EQ(w, "") << c.url;
    } else {
      EXPECT_NE(w.find(c.holds), std::string::npos) << c.url << ": " << w;
      EXPECT_EQ(w.find('\n'), std::string::npos);  // one line
    }
  }
  // Directory sign-in switched off: nothing to warn about.
  EXPECT_EQ(LdapSecurityWarning({"ldap://h", "", true, 500}), "");
}

TEST(LdapProfile, AuthenticatorWarnsAtStart) {
  auto lines = tarni::testing::CaptureLogLines(utils::log::kWarning);
  { LdapLoginAuthenticator quiet({"ldaps://dc.corp.test", "dc=corp,dc=test", false, 500}); }
  // Checked before the second authenticator exists, since its warning goes to the same capture.
  EXPECT_FALSE(lines->Holds("directory sign-in:"));
  { LdapLoginAuthenticator plain({"ldap://dc.corp.test", "dc=corp,dc=test", false, 500}); }
  EXPECT_TRUE(lines->Holds("directory sign-in: ldap_url uses ldap:// without StartTLS"));
}

}  // namespace
}  // namespace tarni::manager::login
