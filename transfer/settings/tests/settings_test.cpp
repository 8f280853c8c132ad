/*
 * Runs the settings code on real INI files in a temporary directory that TARNI_ROOT points to.
 * Tests write a profile, and at times the two optional files, then call Load, which chains the
 * steps without the logger set-up and hands back the first error. The logger step is tested
 * separately with a logger of its own, and LoadOrExit through death tests, because it ends the
 * process on failure.
 */
#include "transfer/settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "utils/testing/test_env.h"

namespace tarni::transfer::settings {
namespace {

// Holds every required section, with [global] empty so that its defaults show. Tests append more
// text to it: a section that appears a second time adds to the first, and a repeated key takes the
// later value. The cron section stays last because StartUpFailureRows cuts the text there.
constexpr const char* kFullProfile = R"([log]
level = 6
[log.syslog]
enable = false
[global]
[redis]
url = redis://127.0.0.1:6379/3
[db]
driver = mysql
source = u:p@tcp(127.0.0.1:3306)/tarni
[rpc]
manage_url = http://127.0.0.1:9100
[api]
addr = 127.0.0.1:9200
[cron.reindex_archived_files]
spec = @daily
)";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied because setenv may invalidate the pointer from getenv. had_root_
    // tells an unset variable from an empty one, so that TearDown can restore either.
    const char* old = std::getenv("TARNI_ROOT");
    if (old) old_root_ = old;
    had_root_ = old != nullptr;
    ::setenv("TARNI_ROOT", dir_.path().c_str(), 1);
    // Only the directories are made. A test that writes no profile therefore meets a missing file.
    std::filesystem::create_directories(dir_.path() + "/tarni3/transfer");
    working_ = dir_.path() + "/work_config.ini";
  }
  void TearDown() override {
    if (had_root_)
      ::setenv("TARNI_ROOT", old_root_.c_str(), 1);
    else
      ::unsetenv("TARNI_ROOT");
  }
  void Write(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before anything loads it. An existing file is replaced, which lets one test write several
    // profiles.
    std::ofstream(path) << text;
  }
  void Profile(const std::string& text) { Write(dir_.path() + "/tarni3/transfer/profile.ini", text); }
  void Config(const std::string& text) { Write(dir_.path() + "/tarni3/transfer/config.ini", text); }

  // Steps 1 and 3 on the files; the error of the first failing step.
  std::string Load(Settings* s) {
    // A new IniFile for each call keeps values of an earlier load out.
    config::IniFile ini;
    if (auto e = InitConfig(&ini, working_); !e.empty()) return e;
    if (auto e = InitGlobal(ini, s); !e.empty()) return e;
    InitStores(ini, s);
    InitRPC(ini, s);
    InitAPI(ini, s);
    return {};
  }

  tarni::testing::TempDir dir_;
  std::string working_;
  std::string old_root_;
  bool had_root_ = false;
};

TEST_F(SettingsTest, DefaultsWithOnlyTheProfile) {
  Profile(kFullProfile);
  Settings s;
  ASSERT_EQ(Load(&s), "");
  EXPECT_EQ(s.mode, kModeExpress);
  EXPECT_EQ(s.max_retrieve_size_mib, 51200);
  // 51200 MiB is 53687091200 bytes, which does not fit in 32 bits.
  EXPECT_EQ(s.MaxArchiveSizeBytes(), 51200ull << 20);
  EXPECT_TRUE(s.zone_auth);
  EXPECT_EQ(s.pkg_expires_check_interval, 300);
  EXPECT_EQ(s.pkg_delete_expires_check_interval, 1800);
  EXPECT_TRUE(s.pkg_delete_use_archive);
  EXPECT_EQ(s.task_expires_check_interval, 60);
  EXPECT_TRUE(s.quota_check);
  EXPECT_EQ(s.redis_url, "redis://127.0.0.1:6379/3");
  EXPECT_EQ(s.db_driver, "mysql");
  EXPECT_FALSE(s.db_use_cache);
  EXPECT_FALSE(s.db_utc);
  EXPECT_FALSE(s.use_manage_rpc);
  EXPECT_EQ(s.manage_url, "http://127.0.0.1:9100");
  EXPECT_EQ(s.manager_request_timeout_seconds, 15u);
  EXPECT_EQ(s.ZoneTimeout(), std::chrono::seconds(15));
  // reindex_timeout_sec is 0 here, so this is the zone time-out.
  EXPECT_EQ(s.ReindexTimeout(), std::chrono::seconds(15));
  EXPECT_EQ(s.api_addr, "127.0.0.1:9200");
  EXPECT_FALSE(s.show_req);
  EXPECT_FALSE(s.reindex_enabled);
  EXPECT_EQ(s.reindex_spec, "");  // read only when enabled
}

TEST_F(SettingsTest, LaterFilesWin) {
  // The working file replaces mode, but quota_check from the profile survives: files override
  // single keys, not whole sections.
  Profile(std::string(kFullProfile) + "[global]\nmode = saas\nquota_check = off\n");
  Config("[rpc]\nuse_manage_rpc = yes\nzone_request_timeout_seconds = 30\nreindex_timeout_sec = 120\n"
         "[cron.reindex_archived_files]\nenabled = true\n");
  Write(working_, "[global]\nmode = enterprise\n");
  Settings s;
  ASSERT_EQ(Load(&s), "");
  EXPECT_EQ(s.mode, kModeEnterprise);
  EXPECT_FALSE(s.quota_check);
  EXPECT_TRUE(s.use_manage_rpc);
  EXPECT_EQ(s.ZoneTimeout(), std::chrono::seconds(30));
  EXPECT_EQ(s.ReindexTimeout(), std::chrono::seconds(120));
  EXPECT_TRUE(s.reindex_enabled);
  // The schedule comes from the profile and the enabling flag from config.ini, so the two are
  // combined.
  EXPECT_EQ(s.reindex_spec, "@daily");
}

// An empty max_retrieve_size takes its default here, while one that holds text which is no number
// is an error, as StartUpFailureRows shows.
TEST_F(SettingsTest, ValuesThatDoNotParseTakeTheirDefaults) {
  Profile(std::string(kFullProfile) +
          "[global]\nzone_auth = maybe\npkg_expires_check_interval = soon\nmax_retrieve_size =\n"
          "[rpc]\nmanager_request_timeout_seconds = -5\n");
  Settings s;
  ASSERT_EQ(Load(&s), "");
  EXPECT_TRUE(s.zone_auth);
  EXPECT_EQ(s.pkg_expires_check_interval, 300);
  EXPECT_EQ(s.max_retrieve_size_mib, 51200);
  EXPECT_EQ(s.manager_request_timeout_seconds, 15u);
}

// One start-up case. An empty expected text means that the load has to succeed.
struct FailureRow {
  const char* name;
  const char* extra;     // appended to the full profile ("" = none)
  bool drop_cron;        // leave out [cron.reindex_archived_files]
  const char* expected;  // the error text, or a part of it
};

TEST_F(SettingsTest, StartUpFailureRows) {
  const FailureRow rows[] = {
      {"saas is fine", "[global]\nmode = saas\n", false, ""},
      {"capital E", "[global]\nmode = Enterprise\n", false, "[mode] invalid mode string: 'Enterprise'"},
      {"unknown mode", "[global]\nmode = cloud\n", false, "[mode] invalid mode string: 'cloud'"},
      {"retrieve size", "[global]\nmax_retrieve_size = 10G\n", false, "max_retrieve_size"},
      {"archive size", "[global]\nmax_archive_size = x\n", false, "max_archive_size"},
      {"missing cron section", "", true, "cron.reindex_archived_files"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = kFullProfile;
    // Cuts from the cron header to the end of the text, which removes that section alone because
    // it is the last one.
    if (row.drop_cron) text = text.substr(0, text.find("[cron."));
    Profile(text + row.extra);
    Settings s;
    std::string err = Load(&s);
    // Success needs its own test, since searching for an empty text would match any error.
    if (std::string(row.expected).empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find(row.expected), std::string::npos) << err;
  }
}

TEST_F(SettingsTest, MissingProfileNamesThePath) {
  config::IniFile ini;
  std::string err = InitConfig(&ini, working_);
  // Compares the whole message, so the system's text, the separator and the path under TARNI_ROOT
  // are all fixed by this test.
  EXPECT_EQ(err, "No such file or directory: " + dir_.path() + "/tarni3/transfer/profile.ini");
}

TEST_F(SettingsTest, FileThatDoesNotParse) {
  // The header has no closing bracket. Just the presence of an error is tested, not its wording.
  Profile(std::string(kFullProfile) + "[broken\n");
  config::IniFile ini;
  EXPECT_NE(InitConfig(&ini, working_), "");
}

TEST_F(SettingsTest, SyslogNeedsATagAndAFacility) {
  // A separate logger keeps these settings off the process logger.
  utils::log::Logger logger(7, {});
  {
    Profile(std::string(kFullProfile) + "[log.syslog]\nenable = true\nfacility = 3\ntag =\n");
    config::IniFile ini;
    ASSERT_EQ(InitConfig(&ini, working_), "");
    EXPECT_EQ(InitLog(ini, logger).status.error().message, "no tag defines in syslog");
  }
  {
    Profile(std::string(kFullProfile) + "[log.syslog]\nenable = true\nfacility = x\ntag = tr\n");
    config::IniFile ini;
    ASSERT_EQ(InitConfig(&ini, working_), "");
    EXPECT_FALSE(InitLog(ini, logger).ok());
  }
  {
    // The appended level replaces the 6 of the full profile, so reading 4 below shows that the
    // merged value reached the logger.
    Profile(std::string(kFullProfile) + "[log]\nlevel = 4\n");
    config::IniFile ini;
    ASSERT_EQ(InitConfig(&ini, working_), "");
    EXPECT_TRUE(InitLog(ini, logger).ok());
    EXPECT_EQ(logger.GetLevel(), 4);
  }
}

// The program's own start: the process ends with status 1 and the error.
TEST_F(SettingsTest, LoadOrExitEndsTheProcessOnEachFailure) {
  // In this style the child process runs the test again from its start up to the statement under
  // test, so it sets up its own directory and profile. LoadOrExit takes no path and so also reads
  // a ./config.ini in the current directory, if there is one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoadOrExit(), ::testing::ExitedWithCode(1), "No such file or directory");
  Profile(std::string(kFullProfile) + "[log.syslog]\nenable = true\nfacility = 1\n");
  EXPECT_EXIT(LoadOrExit(), ::testing::ExitedWithCode(1), "no tag defines in syslog");
  Profile(std::string(kFullProfile) + "[global]\nmode = Enterprise\n");
  EXPECT_EXIT(LoadOrExit(), ::testing::ExitedWithCode(1), "invalid mode string");
  Profile(kFullProfile);
  // Runs in the test process itself, so a failure here would end the whole test program.
  Settings s = LoadOrExit();
  EXPECT_EQ(s.api_addr, "127.0.0.1:9200");
}

}  // namespace
}  // namespace tarni::transfer::settings
