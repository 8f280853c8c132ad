// Reading of the zone's profiles: overlay order, defaults for unreadable
// values, the mode check and the required sections.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "utils/testing/test_env.h"
#include "zone/settings/settings.h"

namespace tarni::zone::settings {
namespace {

// Has each section that RequireSections asks for, with [archive] left empty and "abc" as an
// unreadable number. The tests vary it through an overlay file or by editing the text, so a
// section removed here would fail them all at the section check.
const char* kBase =
    "[log]\nlevel = 7\n[log.syslog]\nenable = false\n[redis]\nurl = redis://127.0.0.1:1/0\n"
    "[db]\ndriver = sqlite3\nsource = /tmp/x.db\n[global]\nmode = express\n"
    "node_keepalive_timeout_seconds = abc\n[archive]\n[api]\naddr = 127.0.0.1:1\n"
    "trusted_proxies = 10.0.0.1, 10.0.0.2\n";

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Points TARNI_ROOT at a fresh temporary directory, so InitConfig reads the test's own files. The
// variable belongs to the whole process, so keep one Root alive at a time and create it before
// calling InitConfig. An empty profile writes no profile.ini.
struct Root {
  tarni::testing::TempDir dir;
  std::string working;
  explicit Root(const std::string& profile) {
    setenv("TARNI_ROOT", dir.path().c_str(), 1);
    std::string d = dir.path() + "/tarni3/zone";
    EXPECT_EQ(system(("mkdir -p " + d).c_str()), 0);
    if (!profile.empty()) Write(d + "/profile.ini", profile);
    // Only a path: the file exists once a test writes it. Passing it to InitConfig keeps a
    // ./config.ini in the directory of the test run out of the result.
    working = dir.path() + "/working.ini";
  }
  ~Root() { unsetenv("TARNI_ROOT"); }
};

TEST(ZoneSettings, MissingProfileNamesThePath) {
  Root r("");
  config::IniFile ini;
  std::string e = InitConfig(&ini, r.working);
  EXPECT_NE(e.find(r.dir.path() + "/tarni3/zone/profile.ini: No such file"), std::string::npos) << e;
}

TEST(ZoneSettings, OverlayDefaultsAndLists) {
  Root r(kBase);
  Write(r.dir.path() + "/tarni3/zone/config.ini", "[global]\nnode_request_timeout_seconds = 10\n");
  // Three different values show which source won: 15 is the default, 10 comes from config.ini and
  // 12 from the working file.
  Write(r.working, "[global]\nnode_request_timeout_seconds = 12\n[db]\nuse_mongo = true\n");
  config::IniFile ini;
  ASSERT_EQ(InitConfig(&ini, r.working), "");
  ASSERT_EQ(RequireSections(ini), "");
  Settings s;
  InitStores(ini, &s);
  ASSERT_EQ(InitGlobal(ini, &s), "");
  InitArchive(ini, &s);
  InitAPI(ini, &s);
  EXPECT_EQ(s.node_request_timeout_seconds, 12u);    // ./config.ini wins
  EXPECT_EQ(s.node_keepalive_timeout_seconds, 30u);  // "abc" takes the default
  EXPECT_TRUE(s.use_mongo);
  EXPECT_EQ(s.mongo_dbname, "tarni");
  EXPECT_EQ(s.save_format, "workspace_id");
  EXPECT_TRUE(s.mngcenter_auth);
  EXPECT_TRUE(s.node_auth);
  EXPECT_EQ(s.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(s.redis_key_prefix, "");
}
// The pool sizes: a count of 1 or more is taken; none, zero, a negative or
// unreadable value keeps the default.
TEST(ZoneSettings, PoolSizes) {
  // Expected values come from a default Settings, so changing a default needs no edit here.
  const Settings def;
  struct Case {
    const char* extra;
    int open, idle, workers;
  } cases[] = {
      {"", def.db_max_open, def.db_max_idle, def.api_workers},
      {"[db]\nmax_open = 300\nmax_idle = 120\n[api]\nworkers = 256\n", 300, 120, 256},
      {"[db]\nmax_open = 0\nmax_idle = -4\n[api]\nworkers = many\n", def.db_max_open, def.db_max_idle,
       def.api_workers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Root r(kBase);
    Write(r.working, c.extra);
    config::IniFile ini;
    ASSERT_EQ(InitConfig(&ini, r.working), "");
    Settings s;
    InitStores(ini, &s);
    InitAPI(ini, &s);
    EXPECT_EQ(s.db_max_open, c.open);
    EXPECT_EQ(s.db_max_idle, c.idle);
    EXPECT_EQ(s.api_workers, c.workers);
  }
}

TEST(ZoneSettings, ModeAndSections) {
  struct Case {
    const char* extra;   // appended to the base profile
    const char* erase;   // a section header removed from it ("" for none)
    const char* error;   // expected in the error ("" for none)
  } cases[] = {
      {"[global]\nmode = Express\n", "", "[mode] invalid mode string: 'Express'"},
      {"[global]\nmode = saas\n", "", ""},
      {"[global]\nmode = enterprise\n", "", ""},
      {"", "[archive]\n", "archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + std::string(c.erase));
    std::string text = kBase;
    // Cuts just the header line. [archive] has no keys in kBase, so none slide into the section
    // before it. The header must occur in kBase, as erase throws when find returns npos.
    if (*c.erase) text.erase(text.find(c.erase), std::strlen(c.erase));
    // The extra text reopens [global] in the same file, and its later mode replaces "express".
    Root r(text + c.extra);
    config::IniFile ini;
    ASSERT_EQ(InitConfig(&ini, r.working), "");
    std::string e = RequireSections(ini);
    // InitGlobal runs only after the section check passes, as at start-up, so e holds the first
    // error of either step.
    if (e.empty()) {
      Settings s;
      e = InitGlobal(ini, &s);
    }
    if (*c.error)
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
    else
      EXPECT_EQ(e, "");
  }
}

}  // namespace
}  // namespace tarni::zone::settings
