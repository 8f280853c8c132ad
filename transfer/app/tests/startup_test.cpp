// Start-up of the transfer program: each failure ends it with status 1 and
// its log line; a good profile serves until SIGTERM.
#include <gtest/gtest.h>

#include <functional>

#include "transfer/app/tests/program.h"
#include "utils/utils/http/server.h"

namespace tarni::transfer::app::testing {
namespace {

// One way to break start-up. setup runs before the profile is written, so its edits to the Profile
// reach the program, while its database statements take effect at once.
struct Row {
  const char* name;
  std::function<void(Profile&, TestDb&, Program&)> setup;
  const char* line;       // expected in the output
  const char* not_line;   // must not be in the output ("" for none)
};

// Each row spoils one step of start-up. line proves which step failed; not_line proves that a
// later step was not reached or, for the unreachable database, that the password stays out of the
// log.
TEST(Startup, FailureRows) {
  const std::string redis = tarni::testing::RequireRedisUrl();
  const Row rows[] = {
      {"profile missing", [](Profile&, TestDb&, Program&) {}, "No such file or directory", ""},
      {"invalid mode", [](Profile& p, TestDb&, Program&) { p["global"]["mode"] = "Enterprise"; },
       "[mode] invalid mode string: 'Enterprise'", "[init redis]"},
      {"section missing", [](Profile& p, TestDb&, Program&) { p.erase("cron.reindex_archived_files"); },
       "section \"cron.reindex_archived_files\" does not exist", "Start transfer"},
      {"syslog without tag",
       [](Profile& p, TestDb&, Program&) {
         p["log.syslog"] = {{"enable", "true"}, {"facility", "1"}, {"tag", ""}};
       },
       "no tag defines in syslog", "Start transfer"},
      {"redis unreachable", [](Profile& p, TestDb&, Program&) { p["redis"]["url"] = "redis://127.0.0.1:1/0"; },
       "[init redis] url:'redis://127.0.0.1:1/0'", "[init DB]"},
      {"database unreachable",
       [](Profile& p, TestDb&, Program&) { p["db"]["source"] = "u:secretpw@tcp(127.0.0.1:1)/x"; },
       "initDB NewEngine error:", "secretpw"},
      {"no server_config row", [](Profile&, TestDb&, Program&) {}, "model not existed", "http run"},
      {"empty code name",
       [](Profile&, TestDb& d, Program&) { d.Exec("INSERT INTO server_config (tarni_manager_code) VALUES ('')"); },
       "ManageCenter code should not be empty!", "http run"},
      {"invalid cron spec",
       [](Profile& p, TestDb& d, Program&) {
         // With the code row in place, the cron spec is the one thing wrong.
         d.Exec("INSERT INTO server_config (tarni_manager_code) VALUES ('center')");
         // The first field is the minute, which ends at 59, so 61 cannot be parsed.
         p["cron.reindex_archived_files"] = {{"enabled", "true"}, {"spec", "61 * * * *"}};
       },
       "cron.AddFunc failed for reindex_archived_files:", "http run"},
      {"listen address taken",
       [](Profile& p, TestDb& d, Program& prog) {
         // Nothing in the profile is wrong here; the loop below occupies the port instead.
         d.Exec("INSERT INTO server_config (tarni_manager_code) VALUES ('center')");
       },
       "http run 127.0.0.1:", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new database and program per row, so that an inserted server_config row cannot help a
    // later row to start.
    TestDb d;
    Program prog;
    Profile p = BaseProfile(d.dsn(), redis, prog.port());
    row.setup(p, d, prog);
    // Declared outside the if so that it holds the port until the program has exited.
    std::unique_ptr<utils::http::Server> squatter;
    if (std::string(row.name) == "listen address taken") {
      // Listens on the very address the profile gives the program, and must do so before
      // prog.Start().
      squatter = std::make_unique<utils::http::Server>(utils::http::Router(),
                                                       utils::http::ServerOptions{.addr = p["api"]["addr"]});
      ASSERT_TRUE(squatter->Start().ok());
    }
    // Skipping the write is what makes the profile missing: that row's setup does nothing.
    if (std::string(row.name) != "profile missing") prog.WriteProfile(p);
    prog.Start();
    // Waiting for the exit first means the log is read after the program's last line.
    EXPECT_EQ(prog.WaitExit(), 1);
    std::string log = prog.Log();
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
    // Tests for an empty string first: find("") returns 0 and not npos, so a row without a
    // not_line would fail.
    if (*row.not_line) EXPECT_EQ(log.find(row.not_line), std::string::npos) << log;
  }
}

// The counterpart to the failure rows: the same base profile plus a code row and a valid cron spec
// has to reach serving.
TEST(Startup, ServesAndStopsOnSigterm) {
  TestDb d;
  d.Exec("INSERT INTO server_config (tarni_manager_code) VALUES ('center')");
  Program prog;
  Profile p = BaseProfile(d.dsn(), tarni::testing::RequireRedisUrl(), prog.port());
  // The job has to be enabled for its registration line to be logged; @daily fires at midnight, so
  // a run during the test is unlikely.
  p["cron.reindex_archived_files"] = {{"enabled", "true"}, {"spec", "@daily"}};
  prog.WriteProfile(p);
  prog.Start();
  ASSERT_TRUE(prog.WaitServing()) << prog.Log();
  std::string log = prog.Log();
  // Each line is searched from the start of the log, so presence is checked and order is not.
  for (const char* line : {"Start ...", "Start transfer 1.0.0", "[init zone auth]: 'true'", "[init redis] url:",
                           "[init DB] url:'mysql ", "init manage service url: ''",
                           "[init manage center codename]: 'center'",
                           "cron.AddFunc succeeded for reindex_archived_files with spec @daily"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The tables were brought up to date.
  auto n = d.db().QueryInt64("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
                             "table_name IN ('package','task','log_op','archive_package')");
  // DATABASE() is the schema of the test's own connection, the one named in the program's DSN, so
  // equal table names in other databases are not counted.
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(prog.Stop(), 0);
}

}  // namespace
}  // namespace tarni::transfer::app::testing
