// Start-up of the zone program: each failure ends it with its status and
// its text; a good profile serves until SIGTERM, on MariaDB and on SQLite.
#include <gtest/gtest.h>

#include <functional>

#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"
#include "zone/app/tests/zone_env.h"

namespace tarni::zone::testing {
namespace {

// One start that must fail. The setup breaks a single thing in an environment that would otherwise
// start, and the run is judged by its exit status, by a text its output must hold and by one it
// must not.
struct Row {
  const char* name;
  std::function<void(ZoneEnv&)> setup;  // after the identity, before the profile is written
  int status;
  const char* line;      // expected in the output
  const char* not_line;  // must not be in the output ("" for none)
};

TEST(ZoneStartup, FailureRows) {
  // The "listen failure" row expects the text "http run" with the address, so the rows that forbid
  // it prove that the start ended before the zone tried to listen.
  const Row rows[] = {
      {"no profile", [](ZoneEnv& e) { e.profile.clear(); }, 2, "tarni3/zone/profile.ini: No such file", ""},
      {"missing section", [](ZoneEnv& e) { e.profile.erase("archive"); }, 1, "archive", "Start zone"},
      {"bad mode", [](ZoneEnv& e) { e.profile["global"]["mode"] = "Express"; }, 1,
       "[mode] invalid mode string: 'Express'", "http run"},
      {"empty key", [](ZoneEnv& e) { e.Identity(kZoneId, ""); }, 1, "zone identity: the key is empty", "http run"},
      {"id not hex", [](ZoneEnv& e) { e.Identity("zone-one", "k"); }, 1, "is not 24 hexadecimal digits", "http run"},
      {"no identity",
       [](ZoneEnv& e) { ASSERT_TRUE(e.db.db().Exec("DELETE FROM config").ok()); }, 1, "model not existed", "http run"},
      {"identity not JSON",
       [](ZoneEnv& e) { ASSERT_TRUE(models::PutConfig(e.db.db(), "zone", "{oops").ok()); }, 1, "", "http run"},
      {"redis down",
       [](ZoneEnv& e) { e.profile["redis"]["url"] = "redis://:redispw@127.0.0.1:1/0"; }, 1,
       "[init redis] url:'redis://:***@127.0.0.1:1/0'", "redispw"},
      {"listen failure", [](ZoneEnv&) {}, 1, "http run 127.0.0.1:", ""},
      // Save formats every archive upload would refuse stop the start.
      {"save format with an unknown segment",
       [](ZoneEnv& e) { e.profile["archive"]["save_format"] = "workspace_id,bogus"; }, 1,
       "unrecognised segment 'bogus'", "http run"},
      {"save format out of level order",
       [](ZoneEnv& e) { e.profile["archive"]["save_format"] = "user_id,workspace_id"; }, 1,
       "segment workspace_id (level 2) comes after level 3", "http run"},
      {"save format without a company or workspace segment",
       [](ZoneEnv& e) { e.profile["archive"]["save_format"] = "user_id,package_id"; }, 1,
       "names no company or workspace segment", "http run"},
      {"archive index unreachable",
       [](ZoneEnv& e) {
         // Nothing is expected to listen on port 1, and the 300 ms selection timeout makes the
         // driver give up quickly instead of after its default of 30 seconds.
         e.profile["db"]["use_mongo"] = "true";
         e.profile["db"]["uri"] = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300";
       },
       1, "Failed to connect to MongoDB: ", "http run"},
  };
  for (const char* driver : {"mysql", "sqlite3"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(driver) + ": " + row.name);
      // A new environment for each driver and row, so a profile entry or config row spoiled by one
      // case cannot reach the next.
      ZoneEnv e(driver);
      // A valid identity comes first because setups overwrite it ("empty key") or delete it ("no
      // identity"); after the setup it would undo them.
      e.Identity();
      // An ASSERT that fails inside a setup returns only from that lambda: the failure is
      // recorded, but the row still runs.
      row.setup(e);
      // Declared outside the if so that it holds the port until the zone has exited.
      std::unique_ptr<utils::http::Server> squatter;
      // The row is matched by its name, so renaming it in the table alone would leave the port
      // free and the zone would have no reason to fail.
      if (std::string(row.name) == "listen failure") {
        squatter = std::make_unique<utils::http::Server>(utils::http::Router(),
                                                         utils::http::ServerOptions{.addr = e.profile["api"]["addr"]});
        ASSERT_TRUE(squatter->Start().ok());
      }
      // An emptied profile means that no file is written, which is how "no profile" gets status 2
      // rather than 1.
      if (!e.profile.empty()) e.prog.WriteProfile(e.profile);
      e.prog.Start();
      EXPECT_EQ(e.prog.WaitExit(), row.status);
      std::string log = e.prog.Log();
      EXPECT_NE(log.find(row.line), std::string::npos) << log;
      // An empty text is found at position 0 of any log, so without this guard a row that forbids
      // nothing would fail.
      if (*row.not_line) EXPECT_EQ(log.find(row.not_line), std::string::npos) << log;
      // Checked for every row, since error messages must not show the identity key either.
      EXPECT_EQ(log.find(kZoneKey), std::string::npos) << log;
    }
  }
}

TEST(ZoneStartup, ServesAndStopsOnSigterm) {
  for (const char* driver : {"mysql", "sqlite3"}) {
    SCOPED_TRACE(driver);
    ZoneEnv e(driver);
    // Inserted before the start, because the log lines read below include the one that names this
    // row's codename and description.
    ASSERT_TRUE(e.db.db().Exec("INSERT INTO manage_center (codename, url, description) VALUES ('c1','http://x','first')").ok());
    e.StartServing();
    auto rsp = utils::http::CallAPI("GET", e.Api("/is_alive"), "", nullptr, std::chrono::seconds(5));
    ASSERT_TRUE(rsp.ok()) << rsp.error();
    EXPECT_EQ(rsp->status, 200);
    EXPECT_EQ(rsp->body, "Success");
    std::string log = e.prog.Log();
    EXPECT_NE(log.find("Registered Manage Center: 'c1' first"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("zone id: ") + kZoneId), std::string::npos);
    EXPECT_EQ(log.find(kZoneKey), std::string::npos) << log;
    EXPECT_EQ(log.find(kRegisterKey), std::string::npos) << log;
    // The counterpart of the next test: with a key configured, the warning must be absent.
    EXPECT_EQ(log.find("node_register_key is empty"), std::string::npos) << log;
    EXPECT_EQ(e.prog.Stop(), 0);
  }
}

// Without a registration key the zone serves, says at start that it
// refuses registrations, and refuses every one (with any key or none).
TEST(ZoneStartup, EmptyRegistrationKeyRefusesEveryRegistration) {
  ZoneEnv e("sqlite3");
  // Changed before the zone starts, as the warning is expected in its start-up log.
  e.profile["api"]["node_register_key"] = "";
  e.StartServing();
  EXPECT_NE(e.prog.Log().find("[api] node_register_key is empty: every node registration is refused"),
            std::string::npos)
      << e.prog.Log();
  // No header, an empty key and a real key. The empty one matters most: it equals the configured
  // value, so a plain comparison would accept it.
  for (const auto& h : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {RegisterKeyHeader("")}, {RegisterKeyHeader(kRegisterKey)}}) {
    auto a = Call("POST", e.Api("/nodes/register"), R"({"type":"common"})", h);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, R"({"errno":101,"errmsg":"unauthorized"})");
  }
  // The 401 answers alone would not show that no node row was stored.
  EXPECT_TRUE(models::GetNodes(e.db.db())->empty());
}

// The external scheduler reads the zone tables over MySQL: on SQLite the
// zone refuses to start with it, and says why.
TEST(ZoneStartup, ExternalSchedulerNeedsMysql) {
  ZoneEnv e("sqlite3");
  e.Identity();
  e.profile["global"]["use_exschd"] = "true";
  e.prog.WriteProfile(e.profile);
  e.prog.Start();
  EXPECT_EQ(e.prog.WaitExit(), 1);
  std::string log = e.prog.Log();
  EXPECT_NE(log.find("use_exschd needs the zone database on MySQL"), std::string::npos) << log;
  // The refusal must come before the zone tries to listen.
  EXPECT_EQ(log.find("http run"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarni::zone::testing
