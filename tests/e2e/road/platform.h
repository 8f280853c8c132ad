/*
 * Builds a working installation out of separate processes that find each other through seeded
 * rows, profile files and signed tokens. Each runner's URL can be asked for before its program
 * runs, so rows and profiles may name a program that starts later. Start runs the steps in order
 * and gives up at the first fatal failure. Later steps lean on earlier ones: the zone must be
 * provisioned before it runs, and the node's account must exist before its online state can be
 * polled. StopAll takes the programs down in the opposite order and has to be called by the test,
 * as the destructor itself only saves logs.
 */
#pragma once
// The whole platform of one road for a test: a fresh platform database on the
// test MariaDB with the schema and the road's rows, the zone's identity and
// manage centre on SQLite, then the manager, the transfer service (Redis
// database 7), the zone and a common node on 127.0.0.1:9008, each waited for.
// One installation key and one set of salts for all of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_client/road_client.h"
#include "tests/e2e/road_client/seed.h"
#include "utils/appkit/appkit.h"
#include "utils/testing/program.h"
#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"
#include "utils/utils/http/client.h"
#include "utils/utils/jwt/jwt.h"

extern char** environ;

namespace tarni::e2e::testing {

using tarni::testing::Profile;
using tarni::testing::ProgramRunner;

inline constexpr const char* kCode = "e2e";
// One key in three places: the seeded zone row, the file given to the provisioning tool and the
// secret behind ZoneCall's tokens. They have to agree, or signed calls no longer match what the
// zone was given.
inline constexpr const char* kZoneKey = "road-zone-secret-key-0123";
inline constexpr const char* kServiceKey = "road-service-key";
inline constexpr const char* kRegisterKey = "road-register-key";
inline constexpr const char* kPasswordSalt = "road-password-salt-0123456789abcd";
// A fixed port, unlike the other three programs, so two platforms cannot run on one machine at the
// same time.
inline constexpr const char* kNodeAddr = "127.0.0.1:9008";
inline constexpr const char* kSenderPassword = "sender-password-1";
inline constexpr const char* kRecipientPassword = "recipient-password-1";
inline constexpr uint64_t kMiB = 1 << 20;

// Runs a tool to its end with TARNI_ROOT set and the working folder given;
// its exit status (-1 when it could not start).
inline int RunTool(std::vector<std::string> args, const std::string& root, const std::string& cwd,
                   const std::string& log) {
  std::vector<std::string> env;
  // An inherited TARNI_ROOT is dropped before the new one is added, since with two entries of one
  // name it is not certain which the child would read.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TARNI_ROOT=", 0) != 0) env.push_back(*e);
  env.push_back("TARNI_ROOT=" + root);
  // These arrays point into the strings of env and args, so neither vector may grow or change from
  // here until the spawn.
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added: stdout goes to the log, stderr then copies it,
  // and the folder changes last. A relative log path is therefore resolved against the caller's
  // folder, not against cwd.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  // posix_spawn does not search PATH, so args[0] has to be a path to the program.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  // A tool ended by a signal gives 128 plus its number, as a shell does: SIGKILL (9) gives 137.
  // The wait before this has no time limit.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Polls about every 100 ms. The limit is checked only between calls, so a slow cond can overrun
// it.
template <class F>
bool WaitFor(F cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last try after the deadline catches a change made during the final sleep, and means that
  // cond runs at least once even with a limit of zero.
  return cond();
}

class Platform {
 public:
  // `min_seg_size`: the workspace's smallest segment (the cut of a file).
  explicit Platform(uint64_t min_seg_size = kMiB)
      : min_seg_size_(min_seg_size),
        db_("mysql", "road"),
        manager_(TARNI_MANAGER_BIN, "tarni3/manager"),
        transfer_(TARNI_TRANSFER_BIN, "tarni3/transfer"),
        zone_(TARNI_ZONE_BIN, "tarni3/zone"),
        node_(TARNI_NODE_BIN, "tarni3/node") {}

  // The body runs before the members are destroyed, so the runners and their log paths can still
  // be used here.
  ~Platform() {
    // Logs stay for a failed test.
    if (::testing::Test::HasFailure())
      for (auto [p, name] : {std::pair{&manager_, "manager"}, {&transfer_, "transfer"}, {&zone_, "zone"},
                             {&node_, "node"}})
        KeepLog(*p, name);
  }

  // Steps 1-3: rows, zone identity, the four programs and the node online.
  void Start() {
    // A fatal assertion only returns from the function it is in. Without this wrapper on each
    // step, Start would go on after a failed one.
    ASSERT_NO_FATAL_FAILURE(Seed());
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_NO_FATAL_FAILURE(StartTransfer());
    ASSERT_NO_FATAL_FAILURE(StartZone());
    ASSERT_NO_FATAL_FAILURE(StartNode());
    ASSERT_NO_FATAL_FAILURE(WaitNodeOnline());
  }

  void Seed() {
    ASSERT_TRUE(db_.shared());
    auto env = tarni::testing::RequireMysql();
    // The schema through the client, as the run command applies it.
    const std::string log = manager_.root() + "/schema.log";
    // The shell is needed for the redirections. Client errors land in schema.log, which becomes
    // the failure message.
    std::string cmd = "MYSQL_PWD='" + env.password + "' mariadb -h " + env.host + " -P " + std::to_string(env.port) +
                      " -u " + env.user + " " + DbName() + " < " TARNI_PLATFORM_SQL " > " + log + " 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << tarni::testing::ReadWholeFile(log);
    SeedSpec s;
    s.manager_code = kCode;
    s.zone_id = zone_id_;
    s.zone_key = kZoneKey;
    s.zone_url = zone_.Url();
    s.password_salt = kPasswordSalt;
    s.sender_password = kSenderPassword;
    s.recipient_password = kRecipientPassword;
    s.min_seg_size = min_seg_size_;
    // UploadDownloadAndExpiry waits at most kSettle for the deletion that follows a download, so
    // this has to lapse well within that time.
    s.pkg_expire_after_download = 5;
    auto ids = SeedRoad(db_.db(), s);
    ASSERT_TRUE(ids.ok()) << ids.error();
    ids_ = *ids;
  }

  void StartManager() {
    const std::string dir = manager_.root() + "/tarni3/manager";
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // manager starts.
    std::ofstream(dir + "/log.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
           "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
           "  <appender name=\"out\" class=\"org.apache.log4j.ConsoleAppender\">\n"
           "    <layout class=\"org.apache.log4j.PatternLayout\"><param name=\"ConversionPattern\" "
           "value=\"%d %p %m%n\"/></layout>\n"
           "  </appender>\n"
           "  <root><priority value=\"debug\"/><appender-ref ref=\"out\"/></root>\n"
           "</log4j:configuration>\n";
    std::string redis = tarni::testing::RequireRedisUrl();
    redis = redis.substr(0, redis.rfind('/'));
    manager_.WriteProfile(Profile{
        {"log", {{"xml", dir + "/log.xml"}}},
        {"http", {{"addr", "127.0.0.1:" + std::to_string(manager_.port())}}},
        {"redis", {{"url", redis}}},
        {"db_tarni", {{"url", db_.source()}}},
        {"db_admin", {{"url", db_.source()}}},
        {"rpc", Salted({{"transfer_url", transfer_.Url()}, {"service_key", kServiceKey}})},
        {"cron.check_company_storage_near_full", {{"enabled", "false"}}},
    });
    manager_.Start();
    ASSERT_TRUE(manager_.WaitServing()) << manager_.Log();
  }

  void StartTransfer() {
    std::string redis = tarni::testing::RequireRedisUrl();
    redis = redis.substr(0, redis.rfind('/')) + "/7";
    transfer_.WriteProfile(Profile{
        {"log", {{"level", "7"}}},
        {"log.syslog", {{"enable", "false"}}},
        {"global",
         {{"mode", "express"},
          {"zone_auth", "true"},
          {"quota_check", "false"},
          {"pkg_expires_check_interval", "1"},
          {"pkg_delete_expires_check_interval", "1800"},
          {"task_expires_check_interval", "60"}}},
        {"redis", {{"url", redis}}},
        {"db", {{"driver", "mysql"}, {"source", db_.source() + "?parseTime=true"}, {"utc", "true"}}},
        {"rpc", Salted({{"use_manage_rpc", "true"}, {"manage_url", manager_.Url()}, {"service_key", kServiceKey}})},
        {"api", {{"addr", "127.0.0.1:" + std::to_string(transfer_.port())}, {"show_req", "true"}, {"show_rsp", "true"}}},
        {"cron.reindex_archived_files", {{"enabled", "false"}}},
    });
    transfer_.Start();
    ASSERT_TRUE(transfer_.WaitServing()) << transfer_.Log();
  }

  void StartZone() {
    const std::string dir = zone_.root() + "/tarni3/zone";
    // The zone keeps the Redis URL as given and sets its keys apart with a prefix that is new for
    // each run.
    zone_.WriteProfile(Profile{
        {"log", {{"level", "7"}}},
        {"log.syslog", {{"enable", "false"}}},
        {"redis", {{"url", tarni::testing::RequireRedisUrl()}, {"key_prefix", tarni::testing::UniqueName("road") + ":"}}},
        {"db", {{"driver", "sqlite3"}, {"source", dir + "/zone.db"}, {"utc", "true"}}},
        {"global",
         {{"mode", "express"},
          {"mngcenter_auth", "true"},
          {"node_auth", "true"},
          {"node_keepalive_timeout_seconds", "30"},
          {"node_request_timeout_seconds", "10"}}},
        {"archive", {{"save_format", "workspace_id"}}},
        {"api", {{"addr", "127.0.0.1:" + std::to_string(zone_.port())}, {"node_register_key", kRegisterKey}}},
        {"rpc", Salted({{"service_key", kServiceKey}})},
    });
    const std::string key_file = zone_.root() + "/zone_key";
    // Written without a line end, so the file holds exactly the bytes of kZoneKey.
    std::ofstream(key_file) << kZoneKey;
    // Runs under the zone's own root and before the zone starts. The centre is given as code=URL,
    // here e2e= and the transfer service's address; the same code is the issuer in ZoneCall's
    // tokens.
    const int rc = RunTool({TARNI_ZONE_PROVISION_BIN, "--id", zone_id_, "--key-file", key_file, "--center",
                            std::string(kCode) + "=" + transfer_.Url()},
                           zone_.root(), dir, zone_.root() + "/provision.log");
    ASSERT_EQ(rc, 0) << tarni::testing::ReadWholeFile(zone_.root() + "/provision.log");
    zone_.Start();
    ASSERT_TRUE(zone_.WaitServing()) << zone_.Log();
    auto alive = utils::http::CallAPI("GET", zone_.Url() + "/zone/api/v1/is_alive", "", nullptr, std::chrono::seconds(5));
    ASSERT_TRUE(alive.ok() && alive->status == 200);
  }

  // node_store() is empty until this has run.
  void WriteNodeProfile() {
    node_store_ = node_.root() + "/store";
    std::filesystem::create_directories(node_store_);
    node_.WriteProfile(Profile{
        {"log", {{"level", "7"}}},
        {"log.syslog", {{"enable", "false"}}},
        {"db", {{"driver", "sqlite3"}, {"source", node_.root() + "/tarni3/node/node.db"}}},
        {"api", {{"addr", kNodeAddr}}},
        {"global",
         {{"type", "common"}, {"zone_url", zone_.Url()}, {"auto_iptables", "false"}, {"register_key", kRegisterKey}}},
        {"account", {}},
        {"ubex", {{"port_range", "30100,30199"}, {"tcp_port_range", "30200,30299"}, {"log_level", "1"}}},
        {"storage", {{"entries", "local"}}},
        {"local", {{"type", "fs"}, {"mnt_path", node_store_}}},
    });
  }

  // Waits for a log line first, then for the account id in config.ini, because WaitNodeOnline
  // reads that id only once.
  void StartNode() {
    ASSERT_NO_FATAL_FAILURE(WriteNodeProfile());
    node_.Start();
    ASSERT_TRUE(node_.WaitLog("http run ")) << node_.Log();
    ASSERT_TRUE(WaitFor([&] { return !NodeId().empty(); }, std::chrono::seconds(120)))
        << "no account in config.ini\n" << node_.Log();
  }

  // After a SIGKILL: the same root, profile and account.
  void RestartNode() {
    // The log still holds the first run's text, so the search starts at its old end; otherwise an
    // earlier "login ok" would pass at once.
    const size_t before = node_.Log().size();
    node_.Start();
    ASSERT_TRUE(WaitFor([&] { return node_.Log().find("login ok", before) != std::string::npos; },
                        std::chrono::seconds(120)))
        << node_.Log();
  }

  void WaitNodeOnline() {
    const std::string id = NodeId();
    ASSERT_TRUE(WaitFor(
        [&] {
          auto a = ZoneCall("GET", "/nodes", "");
          if (!a.ok() || a->status != 200) return false;
          // With exceptions off, a bad body gives a discarded value, which is not an object and so
          // counts as not online yet.
          auto v = nlohmann::json::parse(a->body, nullptr, false);
          if (!v.is_object() || !v.contains("nodes")) return false;
          for (const auto& n : v["nodes"])
            if (n.value("id", "") == id && n.value("is_online", false)) return true;
          return false;
        },
        std::chrono::seconds(120)))
        << "node " << id << " not online\n" << node_.Log();
    auto put = ZoneCall("PUT", "/nodes/" + id, R"({"public_address":"127.0.0.1"})");
    ASSERT_TRUE(put.ok() && put->status == 200) << (put.ok() ? put->body : put.error().message);
  }

  // A call at the zone signed as the transfer service signs it.
  utils::Result<utils::http::ClientResponse> ZoneCall(const std::string& method, const std::string& path,
                                                      const std::string& body) {
    // The secret is the salt followed by the zone key. The salt is the one Salted puts in the
    // profiles, and the audience is this platform's zone id.
    auto token = utils::jwt::SignHS256({{"iss", kCode}, {"aud", zone_id_}},
                                       std::string(utils::jwt::kDefaultZoneTokenSalt) + kZoneKey);
    utils::http::HeaderMap h;
    h["Authorization"].push_back("Bearer " + *token);
    if (!body.empty()) h["Content-Type"].push_back("application/json");
    return utils::http::CallAPI(method, zone_.Url() + "/zone/api/v1" + path, body, &h, std::chrono::seconds(10));
  }

  std::string NodeId() const {
    std::string cfg = tarni::testing::ReadWholeFile(node_.root() + "/tarni3/node/config.ini");
    auto at = cfg.find("node_id = ");
    if (at == std::string::npos) at = cfg.find("node_id=");
    if (at == std::string::npos) return "";
    // Skips the seven letters of node_id, whose own d and e would pass as hex digits. With the
    // name at 10 the search starts at 17; in "node_id = " form the id begins at 20, and the file
    // must hold at least 44 bytes. A shorter, half-written file gives "", and StartNode asks
    // again.
    auto start = cfg.find_first_of("0123456789abcdef", at + 7);
    if (start == std::string::npos || start + 24 > cfg.size()) return "";
    return cfg.substr(start, 24);
  }

  // Step 9: SIGTERM node, zone, transfer, manager; each ends 0 within 30 s
  // (the node hands its last task states to the zone for up to 5 s first).
  void StopAll() {
    for (auto* p : {&node_, &zone_, &transfer_, &manager_}) {
      // kill with pid 0 would signal the test's own process group, so a program without a process
      // is skipped.
      if (p->pid() == 0) continue;
      kill(p->pid(), SIGTERM);
      const int rc = p->WaitExit(std::chrono::seconds(30));
      // Not fatal, so the remaining programs are still stopped. Only the last 4000 bytes are
      // shown: a log of 10000 is printed from 6000, a shorter one whole.
      EXPECT_EQ(rc, 0) << p->LogPath() << "\n" << p->Log().substr(p->Log().size() > 4000 ? p->Log().size() - 4000 : 0);
      if (rc == -1) p->Stop();
    }
  }

  RoadClient Client() const { return RoadClient({manager_.Url(), transfer_.Url()}); }
  // A function that returns a value cannot use ASSERT, so after a failed sign-in or bind the
  // client is still returned and the test is marked failed.
  RoadClient SignedIn(const std::string& account, const std::string& password) const {
    RoadClient c = Client();
    EXPECT_TRUE(c.SignIn(account, password).ok());
    EXPECT_TRUE(c.Bind().ok());
    return c;
  }

  // The zone's id, fresh for each platform: the manager and the transfer
  // service keep zone records in Redis by id.
  const std::string& zone_id() const { return zone_id_; }
  utils::db::Database& db() { return db_.db(); }
  // Filled by Seed; before that it holds no ids of seeded rows.
  const SeedIds& ids() const { return ids_; }
  ProgramRunner& node() { return node_; }
  ProgramRunner& transfer() { return transfer_; }
  const std::string& node_store() const { return node_store_; }
  std::string node_db() const { return node_.root() + "/tarni3/node/node.db"; }

 private:
  // Works on its own copy and overwrites both salts, so the manager, the transfer service and the
  // zone cannot drift apart.
  static std::map<std::string, std::string> Salted(std::map<std::string, std::string> rpc) {
    rpc["password_salt"] = kPasswordSalt;
    rpc["zone_token_salt"] = utils::jwt::kDefaultZoneTokenSalt;
    return rpc;
  }
  // Takes what follows the last slash, so the source must end in the bare database name.
  // StartTransfer relies on the same when it appends ?parseTime=true.
  std::string DbName() const { return db_.source().substr(db_.source().rfind('/') + 1); }
  static void KeepLog(const ProgramRunner& p, const char* name) {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string keep = std::string(TARNI_E2E_LOG_DIR) + "/" + (t ? t->name() : "road") + "." + name + ".log";
    // Error codes instead of exceptions, because this runs inside a destructor, where an escaping
    // exception would end the whole test program. If the folder cannot be made, the copy fails too
    // and its error is the one printed.
    std::error_code ec;
    std::filesystem::create_directories(TARNI_E2E_LOG_DIR, ec);
    std::filesystem::copy_file(p.LogPath(), keep, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) std::fprintf(stderr, "keeping %s failed: %s\n", p.LogPath().c_str(), ec.message().c_str());
    else std::fprintf(stderr, "log kept: %s\n", keep.c_str());
  }

  uint64_t min_seg_size_;
  // Declared before the runners and so destroyed after them: the database outlives the objects of
  // the programs that use it.
  tarni::testing::TempDatabase db_;
  ProgramRunner manager_, transfer_, zone_, node_;
  SeedIds ids_;
  std::string zone_id_ = appkit::GetMongoObjectId();
  std::string node_store_;
};

}  // namespace tarni::e2e::testing
