// The node program as a program: the real binary, a temporary TARNI_ROOT and
// a stand-in zone over HTTP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "node/tests/bound_ports.h"
#include "node/tests/stand_in_zone.h"
#include "wire/transfer/records.h"
#include "utils/testing/program.h"
#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"
#include "utils/utils/jwt/jwt.h"
#include "wire/zone/node_call.h"

namespace tarni::node {
namespace {

using namespace std::chrono_literals;
using tarni::testing::Profile;
using tarni::testing::ProgramRunner;
using tarni::testing::ReadWholeFile;
using testing::StandInZone;
namespace http = utils::http;
namespace msg = transfer::msg;

const std::string kFileId = "6f1a2b3c4d5e6f7a8b9c0d1e";
// The account of GoodProfile and the zone id of the stand-in zone's login.
const std::string kNodeId = "5f1a2b3c4d5e6f7a8b9c0d1e";
const std::string kNodePassword = "pw";
const std::string kStandInZoneId = "aaaaaaaaaaaaaaaaaaaaaaaa";

// The zone's credential for a node, as the zone makes it.
std::string ZoneCredential(const std::string& node_id = kNodeId, const std::string& password = kNodePassword,
                           const std::string& zone_id = kStandInZoneId) {
  // The key comes from the digest of the password, so the credential holds for one node of one
  // zone.
  return "Bearer " + *zone::msg::NodeCallToken(zone_id, node_id, zone::msg::NodePasswordDigest(password));
}

// A port range below the ephemeral ports, different for each test process.
int RangeBase() { return 1024 + int((getpid() * 7919u) % 24000u); }

// A profile the program starts with unchanged; the tests alter single values in it. Storage,
// database and API port come from the runner, so the programs of different tests do not share
// files.
Profile GoodProfile(const ProgramRunner& p, const std::string& zone_url, int range_lo, int range_hi) {
  std::string lo = std::to_string(range_lo), hi = std::to_string(range_hi);
  return {
      {"log", {{"level", "7"}}},
      {"log.syslog", {{"enable", "false"}}},
      {"db", {{"driver", "sqlite3"}, {"source", p.root() + "/node.db"}}},
      {"api", {{"addr", "127.0.0.1:" + std::to_string(p.port())}}},
      {"global", {{"type", "common"}, {"zone_url", zone_url}, {"auto_iptables", "false"}}},
      {"account", {{"node_id", kNodeId}, {"password", kNodePassword}}},
      {"ubex", {{"port_range", lo + "," + hi}, {"tcp_port_range", lo + "," + hi}}},
      {"storage", {{"entries", "local"}}},
      {"local", {{"type", "fs"}, {"mnt_path", p.root()}}},
  };
}

// Status -1 stands for a call without an HTTP answer; the body then holds the error text.
struct Call {
  int status = 0;
  std::string body;
};
// `auth`: the Authorization header ("" sends none).
Call Api(const ProgramRunner& p, const std::string& method, const std::string& path, const std::string& body,
         const std::string& auth = ZoneCredential(), std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
  if (!auth.empty()) h.emplace_back("Authorization", auth);
  for (auto& e : extra) h.push_back(std::move(e));
  http::CallOptions o;
  o.timeout = 20s;
  // Each call opens its own connection, so none depends on one kept from an earlier call.
  o.own_connection = true;
  auto r = http::Perform(method, p.Url() + "/node/api/v1" + path, body, h, o);
  if (!r.ok()) return {-1, r.error().message};
  return {r->status, r->body};
}

// The defaults make a request the node accepts. Tests for refused input replace one of the ids and
// leave the rest valid.
std::string UploadBody(const std::string& task_id, std::vector<std::string> segs = {kFileId + "-1"},
                       const std::string& file_id = kFileId) {
  msg::UploadReq r;
  r.task_id = task_id;
  r.file.id = file_id;
  r.segments = std::move(segs);
  r.size = 1000;
  return utils::json::Encode(r);
}

// Twenty-four hexadecimal digits, as an object id needs. Adding one keeps index 0 from giving an
// id of zeros: index 0 ends in 1, index 15 in 10.
std::string TaskId(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%024x", i + 1);
  return buf;
}

// ------------------------------------------------------------ configuration

TEST(NodeProgram, BadConfigurationsEndStartUp) {
  // Each row breaks one part of a good profile. The log rows exit with 2 and the rest with 1; the
  // text has to appear in the log so that the right check is known to have ended the start.
  struct Case {
    const char* name;
    std::function<void(Profile&)> change;
    int exit;
    std::string text;
  } cases[] = {
      {"log section missing", [](Profile& p) { p.erase("log"); }, 2, "section \"log\" does not exist"},
      {"syslog facility missing", [](Profile& p) { p["log.syslog"] = {{"enable", "true"}, {"tag", "n"}}; }, 2,
       "invalid syslog facility"},
      {"syslog tag empty", [](Profile& p) { p["log.syslog"] = {{"enable", "true"}, {"facility", "1"}}; }, 2,
       "no tag defines in syslog"},
      {"ubex section missing", [](Profile& p) { p.erase("ubex"); }, 1, "section \"ubex\" does not exist"},
      {"account missing", [](Profile& p) { p.erase("account"); }, 1, "section \"account\" does not exist"},
      {"empty zone url", [](Profile& p) { p["global"]["zone_url"] = ""; }, 1, "empty zone url"},
      {"single port", [](Profile& p) { p["ubex"]["port_range"] = "40000"; }, 1, "Invalid port range: ['40000']"},
      {"equal ports", [](Profile& p) { p["ubex"]["port_range"] = "40000,40000"; }, 1,
       "Invalid port range: ['40000' '40000']"},
      {"whole port space", [](Profile& p) { p["ubex"]["tcp_port_range"] = "0,65535"; }, 1,
       "Invalid tcp port range: ['0' '65535']"},
      {"no database driver", [](Profile& p) { p["db"]["driver"] = ""; }, 1, "[init DB]"},
      {"no entries", [](Profile& p) { p["storage"]["entries"] = ""; }, 1, "no storage entry(s) defined"},
      {"entry without section", [](Profile& p) { p["storage"]["entries"] = "ghost"; }, 1,
       "Unknow storage type '' in entry 'ghost'"},
      {"fs without mnt_path", [](Profile& p) { p["local"].erase("mnt_path"); }, 1,
       "fs storage entry local should define 'mnt_path'"},
      {"mnt_path not a folder", [](Profile& p) { p["local"]["mnt_path"] = "/nonexistent/x"; }, 1,
       "FileSystemEntry created failed with typ: fs, mnt_path: /nonexistent/x"},
      {"s3 without cache_path", [](Profile& p) { p["local"] = {{"type", "s3"}, {"mnt_path", "/tmp"}}; }, 1,
       "s3 storage entry local should define 'cache_path'"},
      {"archive with two entries",
       [](Profile& p) {
         p["storage"]["entries"] = "local,other";
         // A copy of a valid entry, so the count of entries is the sole reason to refuse.
         p["other"] = p["local"];
         p["archive"] = {{"enabled", "true"}};
       },
       1, "archive only allows 1 entry. remove other entries or disable archive"},
      {"archive folder not creatable",
       [](Profile& p) { p["archive"] = {{"enabled", "true"}, {"archive_path", "/proc/no/such"}}; }, 1,
       "archive_path /proc/no/such is not a valid folder"},
  };
  // One zone for all rows: the sum at the end shows that none of the programs registered or logged
  // in before its configuration was checked.
  StandInZone zone;
  for (const auto& c : cases) {
    // A new runner per row, so no profile or log text carries over from the one before.
    ProgramRunner prog(TARNI_NODE_BIN, "tarni3/node");
    Profile p = GoodProfile(prog, zone.Url(), 40000, 40100);
    c.change(p);
    prog.WriteProfile(p);
    prog.Start();
    EXPECT_EQ(prog.WaitExit(), c.exit) << c.name << "\n" << prog.Log();
    EXPECT_NE(prog.Log().find(c.text), std::string::npos) << c.name << "\n" << prog.Log();
  }
  EXPECT_EQ(zone.Count(testing::kRegister) + zone.Count(testing::kLogin), 0u);
}

TEST(NodeProgram, MissingProfileExitsTwoNamingThePath) {
  ProgramRunner prog(TARNI_NODE_BIN, "tarni3/node");
  prog.Start();
  EXPECT_EQ(prog.WaitExit(), 2);
  EXPECT_NE(prog.Log().find("tarni3/node/profile.ini: No such file or directory"), std::string::npos) << prog.Log();
}

TEST(NodeProgram, UnreadableLocalProfileExitsTwo) {
  ProgramRunner prog(TARNI_NODE_BIN, "tarni3/node");
  prog.WriteProfile(GoodProfile(prog, "http://127.0.0.1:1", 40000, 40100));
  std::ofstream(prog.root() + "/profile.ini") << "[global\n";
  prog.Start();
  EXPECT_EQ(prog.WaitExit(), 2);
  EXPECT_NE(prog.Log().find("profile.ini:1:"), std::string::npos) << prog.Log();
}

// A key of the third file wins over ./profile.ini and the first file;
// registration writes [account] into the third file, keeping its comments
// and key order, readable by the owner only.
TEST(NodeProgram, RegistrationRewritesAccount) {
  StandInZone zone;
  ProgramRunner prog(TARNI_NODE_BIN, "tarni3/node");
  // The profile and the local file send the node to ports 1 and 2, where no zone answers. Only a
  // zone_url taken from config.ini lets it log in and serve.
  Profile p = GoodProfile(prog, "http://127.0.0.1:1", RangeBase(), RangeBase() + 100);
  // No account in the profile and empty values in config.ini make the node register.
  p.erase("account");
  prog.WriteProfile(p);
  {
    std::ofstream local(prog.root() + "/profile.ini");
    local << "[global]\nzone_url = http://127.0.0.1:2\n";
  }
  std::string cfg = prog.root() + "/tarni3/node/config.ini";
  const std::string before =
      "; node settings written by hand\n"
      "[global]\n"
      "zone_url = " + zone.Url() + "  ; the local zone\n"
      "\n"
      "[account]\n"
      "# filled in by the node\n"
      "password =\n"
      "node_id =\n"
      "\n"
      "[extra]\n"
      "b = 2\n"
      "a = 1\n";
  {
    std::ofstream out(cfg);
    out << before;
  }
  // Starts out readable by all, so the 0600 found later is the program's doing.
  chmod(cfg.c_str(), 0644);
  prog.Start();
  ASSERT_TRUE(prog.WaitServing()) << prog.Log();
  EXPECT_EQ(zone.Count(testing::kRegister), 1u);
  // Only the two values change; comments, blank lines and key order stay.
  std::string after = before;
  // The lengths are those of the searched text with its newline: 11 for password, 10 for node_id.
  after.replace(after.find("password =\n"), 11, "password = pw-1\n");
  after.replace(after.find("node_id =\n"), 10, "node_id = 5f1a2b3c4d5e6f7a8b9c0d1e\n");
  EXPECT_EQ(ReadWholeFile(cfg), after);
  struct stat st {};
  ASSERT_EQ(stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto login = zone.Requests(testing::kLogin);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_NE(login[0].body.find("\"id\":\"5f1a2b3c4d5e6f7a8b9c0d1e\""), std::string::npos);
  EXPECT_EQ(prog.Log().find("pw-1"), std::string::npos) << "the password is never logged";
  EXPECT_EQ(prog.Stop(), 0);
}

// A write that fails leaves the old file whole; the node goes on with the
// account in memory.
TEST(NodeProgram, FailedAccountWriteLeavesTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  StandInZone zone;
  ProgramRunner prog(TARNI_NODE_BIN, "tarni3/node");
  std::string dir = prog.root() + "/tarni3/node";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  // A file system of 64 kB can be filled without touching the host's, and the account file lies on
  // it.
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  // Declared after the runner and so destroyed before it: the program is stopped, then the mount
  // is detached, while the runner still exists. MNT_DETACH takes the mount away even if a file on
  // it is still open.
  struct Unmount {
    std::string d;
    ProgramRunner* p;
    ~Unmount() {
      p->Stop();
      umount2(d.c_str(), MNT_DETACH);
    }
  } unmount{dir, &prog};
  Profile p = GoodProfile(prog, zone.Url(), RangeBase(), RangeBase() + 100);
  p["account"] = {};
  prog.WriteProfile(p);
  std::string cfg = dir + "/config.ini";
  const std::string before = "; kept\n[account]\nnode_id =\npassword =\n";
  {
    std::ofstream out(cfg);
    out << before;
  }
  {
    // Fill the file system.
    std::ofstream fill(dir + "/fill");
    // Each block is flushed, so a failed write shows at once and ends the loop; data left in the
    // buffer would hide that the disk is full.
    std::string block(4096, 'x');
    while (fill.write(block.data(), block.size()) && fill.flush()) {
    }
  }
  prog.Start();
  ASSERT_TRUE(prog.WaitServing()) << prog.Log();
  // Byte for byte the old text: no partial write reached it.
  EXPECT_EQ(ReadWholeFile(cfg), before);
  EXPECT_NE(prog.Log().find("save account into"), std::string::npos) << prog.Log();
  auto login = zone.Requests(testing::kLogin);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_NE(login[0].body.find("5f1a2b3c4d5e6f7a8b9c0d1e"), std::string::npos) << "the account in memory";
  // No temporary file is left behind.
  std::string listing;
  FILE* ls = popen(("ls -a " + dir).c_str(), "r");
  char buf[1024];
  while (fgets(buf, sizeof buf, ls)) listing += buf;
  pclose(ls);
  EXPECT_EQ(listing.find(".tmp."), std::string::npos) << listing;
}

// The HTTP interface listens only after the first login.
TEST(NodeProgram, ServesOnlyAfterLogin) {
  StandInZone zone;
  // One failed login opens a pause in which the API can be tried while the node is not online yet.
  zone.Queue(testing::kLogin, {{500, R"({"errno":150,"errmsg":"zone access failed"})"}});
  ProgramRunner prog(TARNI_NODE_BIN, "tarni3/node");
  prog.WriteProfile(GoodProfile(prog, zone.Url(), RangeBase(), RangeBase() + 100));
  prog.Start();
  ASSERT_TRUE(zone.WaitCount(testing::kLogin, 1));
  EXPECT_EQ(Api(prog, "POST", "/tasks/stop", "[]").status, -1) << "connection refused before the login";
  ASSERT_TRUE(prog.WaitServing()) << prog.Log();
  auto login = zone.Requests(testing::kLogin);
  ASSERT_EQ(login.size(), 2u);
  // The program runs with its own retry wait, not with shortened ones as in the client tests, so
  // this test takes several seconds.
  EXPECT_GE(login[1].at - login[0].done, 4500ms);
  EXPECT_TRUE(zone.WaitCount(testing::kKeepalive, 1));
  EXPECT_EQ(Api(prog, "POST", "/tasks/stop", "[]").status, 200);
  EXPECT_EQ(prog.Stop(), 0);
}

// ------------------------------------------------------------ API

class NodeApi : public ::testing::Test {
 protected:
  // The change is applied before the profile is written, as the program reads it at start. The
  // 3000 ports give room for the 200 tasks held at once in ConcurrentUploadsGetDistinctPorts.
  void StartNode(std::function<void(Profile&)> change = {}) {
    prog_ = std::make_unique<ProgramRunner>(TARNI_NODE_BIN, "tarni3/node");
    Profile p = GoodProfile(*prog_, zone_.Url(), RangeBase(), RangeBase() + 2999);
    if (change) change(p);
    prog_->WriteProfile(p);
    prog_->Start();
    ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  }
  // Declared before the program, so the zone outlives it and its last calls still find a listener.
  StandInZone zone_;
  std::unique_ptr<ProgramRunner> prog_;
};

// Every route takes the zone's credential for this node only: none, a
// forged one, another node's, one of another zone, a node token, or the
// installation's service key are refused before anything is done.
TEST_F(NodeApi, ZoneCredentialForThisNodeIsRequired) {
  StartNode([](Profile& p) { p["rpc"] = {{"service_key", "installation-key"}}; });
  const std::string other_id = "5f1a2b3c4d5e6f7a8b9c0d99";
  // The rows are wrong in scheme, spacing, key, audience, issuer or header. Cutting seven
  // characters removes 'Bearer ' from a good credential. The row with this node's name signs the
  // right claims with the right salt but another password's digest, so the signature alone gives
  // it away.
  struct Case {
    const char* name;
    std::string auth;
    std::vector<std::pair<std::string, std::string>> extra;
  } cases[] = {
      {"none", "", {}},
      {"not a bearer", "Basic " + ZoneCredential().substr(7), {}},
      {"two blanks", "Bearer  " + ZoneCredential().substr(7), {}},
      {"forged", "Bearer " + *utils::jwt::SignHS256({{"iss", kStandInZoneId}, {"aud", kNodeId}}, "guess"), {}},
      {"another node's credential", ZoneCredential(other_id, "other-pw"), {}},
      {"this node's name, another node's key", "Bearer " + *utils::jwt::SignHS256(
           {{"iss", kStandInZoneId}, {"aud", kNodeId}}, std::string(zone::msg::kNodeCallSalt) +
                                                            zone::msg::NodePasswordDigest("other-pw")), {}},
      {"another zone", ZoneCredential(kNodeId, kNodePassword, "bbbbbbbbbbbbbbbbbbbbbbbb"), {}},
      {"the node's own login token", "Bearer tok-1", {}},
      {"the installation key", "", {{"x-tarni-service-key", "installation-key"}}},
  };
  // Nine credentials on four routes make 36 calls. The answer is the same for all, so it does not
  // tell a caller what was wrong.
  for (const auto& c : cases)
    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/upload", UploadBody(TaskId(1))},
             {"POST", "/tasks/stop", "[]"},
             {"DELETE", "/files", "[]"},
             {"DELETE", "/packages/abc", ""}}) {
      auto r = Api(*prog_, method, path, body, c.auth, c.extra);
      EXPECT_EQ(r.status, 401) << c.name << " " << path;
      EXPECT_EQ(r.body, R"({"errno":101,"errmsg":"unauthorized"})") << c.name << " " << path;
    }
  // Nothing of the refused upload runs: the same task id starts afresh.
  auto ok = Api(*prog_, "POST", "/upload", UploadBody(TaskId(1)));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Api(*prog_, "DELETE", "/packages/abc", "").status, 200);
}

// The node holds no installation key: none of its calls to the zone carries
// one, even when its profile names one.
TEST_F(NodeApi, NodeSendsNoServiceKey) {
  StartNode([](Profile& p) { p["rpc"] = {{"service_key", "installation-key"}}; });
  // Without this wait the loop could meet an empty list of keep-alives and check nothing.
  ASSERT_TRUE(zone_.WaitCount(testing::kKeepalive, 1));
  for (const auto& path : {testing::kLogin, testing::kKeepalive})
    for (const auto& s : zone_.Requests(path)) EXPECT_EQ(s.headers.count("x-tarni-service-key"), 0u) << path;
}

TEST_F(NodeApi, BadBodiesAndIdsAre400) {
  StartNode();
  const std::string invalid = R"({"errno":107,"errmsg":"invalid param"})";
  // The rows hold text that is not JSON, JSON of the wrong shape, malformed ids, or a segment that
  // belongs to another file. The file id of the third row has 23 digits, one too few.
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", "/upload", "not json"},
      {"POST", "/upload", UploadBody("../../etc/passwd")},
      {"POST", "/upload", UploadBody(TaskId(1), {kFileId + "-1"}, "6f1a2b3c4d5e6f7a8b9c0d1")},
      {"POST", "/upload", UploadBody(TaskId(1), {"7f1a2b3c4d5e6f7a8b9c0d1e-1"})},
      {"POST", "/upload", UploadBody(TaskId(1), {kFileId + "-1/../x"})},
      {"POST", "/upload", UploadBody(TaskId(1), {kFileId + "-"})},
      {"POST", "/download", "[1,2]"},
      {"POST", "/download", UploadBody("zzzzzzzzzzzzzzzzzzzzzzzz")},
      {"POST", "/tasks/stop", "{\"a\":1}"},
      {"POST", "/tasks/stop", R"(["abc"])"},
      {"DELETE", "/files", R"([{"Id":"../x"}])"},
      {"DELETE", "/files", "{"},
      {"POST", "/ubex_test", R"({"task_id":"x"})"},
      {"POST", "/retrieve", "nope"},
      {"POST", "/reindex", "nope"},
  };
  for (const auto& c : cases) {
    auto r = Api(*prog_, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(r.body, invalid) << c.path << " " << c.body;
  }
  // File names that would lead a storage path out of the file's package
  // folder: refused before any folder is made or any port taken.
  struct Name {
    const char* what;
    std::string package, path, name;
    // Mode 1 stores the whole file under its name, mode 0 keeps segment files; a bad name is
    // refused in both. The row with NUL passes its length, since a C string would end at that
    // byte.
    int64_t mode;
  } names[] = {
      {"name with a slash", "pkgn", "in", "a/b", 1},
      {"name that climbs", "pkgn", "in", "..", 1},
      {"name that climbs behind a slash", "pkgn", "", "../../pkgo/x.bin", 1},
      {"name of a segment file with a slash", "pkgn", "", "x/../../y", 0},
      {"whole file without a name", "pkgn", "in", "", 1},
      {"name with NUL", "pkgn", "in", std::string("a\0b", 3), 1},
      {"folder that climbs", "pkgn", "in/../../pkgo", "x.bin", 1},
      {"package that climbs", "..", "", "x.bin", 1},
      {"package with a slash", "pkgn/../pkgo", "", "x.bin", 1},
  };
  for (const auto& n : names) {
    for (const char* route : {"/upload", "/download"}) {
      msg::UploadReq r;
      // One id serves all rows, since a refused request leaves no task that would hold it.
      r.task_id = TaskId(40);
      r.file.id = kFileId;
      r.file.package_id = n.package;
      r.file.storage_mode = n.mode;
      r.file.profile.path = n.path;
      r.file.profile.name = n.name;
      // A download has to say where the file lies. The location names this zone, node and entry,
      // so the refusal comes from the row's names and not from here.
      if (std::string(route) == "/download") r.file.storage = "fs://" + kStandInZoneId + "/" + kNodeId + "/local/pkgn";
      r.segments = {kFileId + "-1"};
      r.size = 10;
      auto a = Api(*prog_, "POST", route, utils::json::Encode(r));
      EXPECT_EQ(a.status, 400) << n.what << " " << route << ": " << a.body;
      EXPECT_EQ(a.body, invalid) << n.what;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(prog_->root() + "/pkgn")) << "no folder made for a refused task";
  EXPECT_FALSE(std::filesystem::exists(prog_->root() + "/pkgo"));
  // Case-insensitive keys fill the fields.
  auto r = Api(*prog_, "POST", "/upload",
               R"({"TASK_ID":")" + TaskId(7) + R"(","File":{"id":")" + kFileId + R"("},"Segments":[")" + kFileId +
                   R"(-3"]})");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(NodeApi, RoutesThatDoLittleAnswerNull) {
  StartNode();
  // Stopping ids the node does not know is not an error.
  EXPECT_EQ(Api(*prog_, "POST", "/tasks/stop", "[\"" + TaskId(1) + "\",\"" + TaskId(2) + "\"]").body, "null");
  EXPECT_EQ(Api(*prog_, "DELETE", "/packages/anything", "").body, "null");
  auto d = Api(*prog_, "DELETE", "/files", R"([{"Id":")" + kFileId + R"(","Storage":""}])");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "null");
  // The profile has no archive section, so there is no folder to retrieve through: an error,
  // unlike the calls above.
  auto r = Api(*prog_, "POST", "/retrieve", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"errno":100,"errmsg":"Cannot find tmp_path for archive. Have you set it up in config.ini?"})");
}

// 200 concurrent creations get distinct ports; stopping them frees the
// ports and takes them out of the task map.
TEST_F(NodeApi, ConcurrentUploadsGetDistinctPorts) {
  StartNode();
  // Sized up front, so each thread writes its own element and none needs a lock.
  std::vector<Call> calls(200);
  std::vector<std::thread> ts;
  for (int i = 0; i < 200; ++i)
    ts.emplace_back([&, i] { calls[i] = Api(*prog_, "POST", "/upload", UploadBody(TaskId(i))); });
  for (auto& t : ts) t.join();
  std::set<int64_t> ports;
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    // Checked on the main thread after the join, since a fatal assertion in a worker would end
    // that worker alone.
    ASSERT_EQ(calls[i].status, 200) << calls[i].body;
    msg::TaskRsp rsp;
    ASSERT_TRUE(utils::json::Decode(calls[i].body, rsp).ok()) << calls[i].body;
    EXPECT_EQ(rsp.task_id, TaskId(i));
    EXPECT_GE(rsp.port, RangeBase());
    EXPECT_LE(rsp.port, RangeBase() + 2999);
    // Zone id, node id, entry name and, as the request names no package, the file id.
    EXPECT_EQ(rsp.storage_url, "fs://aaaaaaaaaaaaaaaaaaaaaaaa/5f1a2b3c4d5e6f7a8b9c0d1e/local/" + kFileId);
    ports.insert(rsp.port);
    ids.push_back(rsp.task_id);
  }
  EXPECT_EQ(ports.size(), 200u);
  EXPECT_EQ(Api(*prog_, "POST", "/tasks/stop", utils::json::Encode(ids)).status, 200);
}

// Every port of the range bound by another program: 500 with errno 154.
TEST_F(NodeApi, FullRangeAnswers154) {
  // Taken before the node starts and held to the end of the test, so both ports of the range fail
  // the bind probe on each draw.
  testing::BoundUdpPair bound;
  ASSERT_TRUE(bound.ok());
  int base = bound.base();
  // Only the UDP range is replaced, as uploads take their port from it.
  StartNode([&](Profile& p) { p["ubex"]["port_range"] = std::to_string(base) + "," + std::to_string(base + 1); });
  auto r = Api(*prog_, "POST", "/upload", UploadBody(TaskId(1)));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"errno":154,"errmsg":"port allocation failed"})");
  EXPECT_NE(prog_->Log().find("Fetch Udp Port failed too many times"), std::string::npos);
}

// Each task's firewall rule, seen through a stand-in iptables on PATH; a
// tool that fails leaves the tasks running, with one warning.
TEST_F(NodeApi, FirewallRulePerTask) {
  tarni::testing::TempDir bin;
  std::string calls = bin.path() + "/calls";
  std::string fail_flag = bin.path() + "/fail";
  {
    std::ofstream s(bin.path() + "/iptables");
    // The script logs its arguments and fails with 4 once the flag file exists, so the tool can be
    // made to fail while the node runs.
    s << "#!/bin/sh\necho \"$*\" >> " << calls << "\n[ -e " << fail_flag << " ] && exit 4\nexit 0\n";
  }
  chmod((bin.path() + "/iptables").c_str(), 0755);
  std::string old_path = getenv("PATH");
  // The node inherits this PATH when it starts; the test's own is put back right after.
  setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  StartNode([](Profile& p) { p["global"]["auto_iptables"] = "true"; });
  setenv("PATH", old_path.c_str(), 1);

  auto r = Api(*prog_, "POST", "/upload", UploadBody(TaskId(1)));
  ASSERT_EQ(r.status, 200) << r.body;
  msg::TaskRsp rsp;
  ASSERT_TRUE(utils::json::Decode(r.body, rsp).ok());
  std::string port = std::to_string(rsp.port);
  // The rule is changed by a separate process whose log may lag behind the API answer, hence up to
  // 500 tries of 10 ms. After that the text is returned as it is, so a failed comparison shows it.
  auto wait_lines = [&](size_t n) {
    for (int i = 0; i < 500; ++i) {
      std::string t = ReadWholeFile(calls);
      if (size_t(std::count(t.begin(), t.end(), '\n')) >= n) return t;
      std::this_thread::sleep_for(10ms);
    }
    return ReadWholeFile(calls);
  };
  EXPECT_EQ(wait_lines(1), "-w 5 -I INPUT -p udp --dport " + port + " -j ACCEPT\n");
  ASSERT_EQ(Api(*prog_, "POST", "/tasks/stop", "[\"" + TaskId(1) + "\"]").status, 200);
  EXPECT_EQ(wait_lines(2), "-w 5 -I INPUT -p udp --dport " + port + " -j ACCEPT\n-w 5 -D INPUT -p udp --dport " +
                               port + " -j ACCEPT\n");

  std::ofstream(fail_flag) << "1";
  for (int i = 2; i <= 3; ++i) EXPECT_EQ(Api(*prog_, "POST", "/upload", UploadBody(TaskId(i))).status, 200);
  // Two lines from the first task and one failed insert for each of the next two.
  wait_lines(4);
  ASSERT_TRUE(prog_->WaitLog("firewall rule not inserted"));
  std::string log = prog_->Log();
  size_t first = log.find("[WARNING]");
  size_t warnings = 0;
  // Two inserts failed but one warning is expected: the search goes on from one character after
  // each hit and counts them.
  for (size_t at = log.find("firewall rule not inserted, tasks go on"); at != std::string::npos;
       at = log.find("firewall rule not inserted, tasks go on", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
  (void)first;
  // No delete is tried for a rule that was never inserted.
  ASSERT_EQ(Api(*prog_, "POST", "/tasks/stop", "[\"" + TaskId(2) + "\",\"" + TaskId(3) + "\"]").status, 200);
  // Stopped before the file is read, so a late delete would be in it and raise the count above
  // four.
  EXPECT_EQ(prog_->Stop(), 0);
  std::string t = ReadWholeFile(calls);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 4) << t;
}

}  // namespace
}  // namespace tarni::node

namespace tarni::node {
namespace {

// Joins the posted batches in the order they arrived, so states can be compared without regard to
// how the reporter grouped them. A body that does not decode fails the test.
std::vector<msg::TaskState> PostedStates(const StandInZone& zone) {
  std::vector<msg::TaskState> all;
  for (const auto& s : zone.Requests(testing::kStates)) {
    std::vector<msg::TaskState> batch;
    EXPECT_TRUE(utils::json::Decode(s.body, batch).ok()) << s.body;
    all.insert(all.end(), batch.begin(), batch.end());
  }
  return all;
}

// An upload given to the node runs into its storage: the real ubexcp puts
// two segments of a whole file, the zone hears the start, both segments and
// the end.
TEST_F(NodeApi, UploadRunsIntoStorage) {
  StartNode();
  // Two letters make a swapped or misplaced segment visible in the final comparison. The first
  // segment has 50000 bytes, the second 20000.
  const std::string data = std::string(50000, 'a') + std::string(20000, 'b');
  msg::UploadReq r;
  r.task_id = TaskId(7);
  r.file.id = kFileId;
  r.file.package_id = "pkg";
  r.file.storage_mode = 1;
  r.file.profile.name = "whole.bin";
  r.file.profile.path = "in";
  r.file.profile.size = data.size();
  r.file.num_segs = 2;
  // With numbers starting at 1 and 50000 bytes each, segment 2 belongs at (2 - 1) * 50000 = byte
  // 50000 of the whole file.
  r.file.seg_avg_size = 50000;
  r.file.seg_start_no = 1;
  r.segments = {kFileId + "-1", kFileId + "-2"};
  r.size = data.size();
  auto c = Api(*prog_, "POST", "/upload", utils::json::Encode(r));
  ASSERT_EQ(c.status, 200) << c.body;
  msg::TaskRsp rsp;
  ASSERT_TRUE(utils::json::Decode(c.body, rsp).ok()) << c.body;
  EXPECT_EQ(rsp.storage_url, "fs://aaaaaaaaaaaaaaaaaaaaaaaa/5f1a2b3c4d5e6f7a8b9c0d1e/local/pkg/in/whole.bin");
  std::string dir = prog_->root() + "/client";
  mkdir(dir.c_str(), 0700);
  // The client is given a segment id and the folder to take it from, so the files carry those ids
  // as names.
  std::ofstream(dir + "/" + r.segments[0], std::ios::binary) << data.substr(0, 50000);
  std::ofstream(dir + "/" + r.segments[1], std::ios::binary) << data.substr(50000);
  // One client run per segment, in turn, because the endpoint serves one connection after another.
  for (const auto& seg : r.segments) {
    std::string cmd = std::string(TARNI_UBEXCP_BIN) + " put 127.0.0.1 " + std::to_string(rsp.port) + " " + seg +
                      " -d " + dir + " -a -v 0 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << seg;
  }
  std::vector<msg::TaskState> states;
  // Waits up to 100 ms for one more post, at most 200 times (about 20 s), and stops early once the
  // last state is the good end of the whole task.
  for (int i = 0; i < 200; ++i) {
    states = PostedStates(zone_);
    if (!states.empty() && states.back().IsWholeTask() && states.back().state == 2) break;
    zone_.WaitCount(testing::kStates, zone_.Count(testing::kStates) + 1, 100ms);
  }
  // In-transfer states of a segment depend on timing and are left out; the start, the result of
  // each segment and the end must come in exactly this order.
  std::vector<std::pair<std::string, int64_t>> seen;
  for (const auto& s : states)
    if (s.task_id == r.task_id && (s.IsWholeTask() || s.state != 1)) seen.emplace_back(s.segment_id, s.state);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"", 1}, {r.segments[0], 2}, {r.segments[1], 2}, {"", 2}}))
      << prog_->Log();
  // The storage root is the runner's folder; package, path and name follow.
  EXPECT_EQ(ReadWholeFile(prog_->root() + "/pkg/in/whole.bin"), data);
}

}  // namespace
}  // namespace tarni::node
