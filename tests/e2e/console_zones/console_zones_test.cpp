// The system console's zone views with the real manager (every zone change
// goes through it) and the real zone program (the console signs the zone
// token, the zone checks it and answers its nodes; the test plays the nodes),
// and the console's mail-server settings with the real notification program
// and the SMTP sinks of scripts/services.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "admin_common/console/testing/console_fixture.h"
#include "notification/tests/notify_env.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"
#include "zone/app/tests/zone_env.h"

namespace tarni::admin::console::testing {
namespace {

using tarni::testing::ProgramRunner;
namespace zt = tarni::zone::testing;
namespace nt = tarni::notification::testing;

constexpr const char* kServiceKey = "test-service-key";  // the console profile's key
constexpr const char* kEastKey = "east-secret-key-0123";
constexpr const char* kWestKey = "west-secret-key-4567";
constexpr const char* kOtherKey = "other-secret-key-890";

// The test Redis URL without its database (the manager picks its own).
std::string RedisServerUrl() {
  std::string url = tarni::testing::RequireRedisUrl();
  auto scheme = url.find("//");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 2);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// The real manager and the system console on one platform database; the
// notification program's runner exists from the start (the console's
// profile names its address) and runs only where a test starts it.
class ConsoleZones : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, 'x', 1, 'root', 'root@example.com', UTC_TIMESTAMP())");
    StartManager();
    if (HasFatalFailure()) return;
    auto p = db_.Profile(admin_.port(), manager_.Url(), kAdminSuffix, admin_.root());
    p["rpc"]["notification_url"] = notify_.Url();
    admin_.WriteProfile(p);
    admin_.Start();
    ASSERT_TRUE(admin_.WaitServing()) << admin_.Log();
  }
  void TearDown() override {
    EXPECT_EQ(admin_.Stop(), 0) << admin_.Log();
    EXPECT_EQ(manager_.Stop(), 0) << manager_.Log();
  }

  void StartManager() {
    const std::string xml = manager_.root() + "/log.xml";
    std::ofstream(xml) << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                          "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
                          "  <appender name=\"out\" class=\"org.apache.log4j.ConsoleAppender\">\n"
                          "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
                          "      <param name=\"ConversionPattern\" value=\"%d %p %m%n\"/>\n"
                          "    </layout>\n"
                          "  </appender>\n"
                          "  <root><priority value=\"info\"/><appender-ref ref=\"out\"/></root>\n"
                          "</log4j:configuration>\n";
    manager_.WriteProfile({
        {"log", {{"xml", xml}}},
        {"http", {{"addr", "127.0.0.1:" + std::to_string(manager_.port())}}},
        {"redis", {{"url", RedisServerUrl()}}},
        {"db_tarni", {{"url", db_.source()}, {"max_open", "10"}, {"max_idle", "2"}}},
        {"db_admin", {{"url", db_.source()}, {"max_open", "5"}, {"max_idle", "2"}}},
        {"rpc",
         {{"transfer_url", "http://127.0.0.1:1"},
          {"service_key", kServiceKey},
          {"password_salt", "0123456789abcdef0123456789abcdef"}}},
        {"cron.check_company_storage_near_full", {{"enabled", "false"}}},
    });
    manager_.Start();
    ASSERT_TRUE(manager_.WaitServing()) << manager_.Log();
  }

  // A console call; no reply ever carries a zone's secret key or a password.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    Reply r = OperatorCall(admin_, method, path, body);
    for (const char* secret : {kEastKey, kWestKey, kOtherKey, "secret_key"})
      EXPECT_EQ(r.body.find(secret), std::string::npos) << method << " " << path << ": " << r.body;
    return r;
  }
  std::string ZoneId(const std::string& name) { return db_.Str("SELECT id FROM zone WHERE name = ?", {name}); }
  // The configuration row is cached by the console under one key.
  void SetManagerCode(const std::string& code) {
    db_.Sql("UPDATE server_config SET tarni_manager_code = ?", {code});
    ASSERT_TRUE(appkit::cache::Get()->Do({"DEL", "serverconfig"}).ok());
  }

  ConsoleDb db_;
  ProgramRunner manager_{TARNI_MANAGER_BIN, "tarni3/manager"};
  ProgramRunner admin_{TARNI_ADMIN_BIN, "tarni3/admin"};
  ProgramRunner notify_{TARNI_NOTIFICATION_BIN, "tarni3/notification"};
};

// A node of the zone as the node program would be: registered, and when
// `figures` are given, logged in with them as its keep-alive.
std::string AddNode(zt::ZoneEnv& z, const std::string& figures) {
  auto reg = zt::Call("POST", z.Api("/nodes/register"), R"({"type":"common","priority":1})", {zt::RegisterKeyHeader()});
  EXPECT_EQ(reg.status, 200) << reg.body;
  const std::string id = reg.Json().value("node_id", ""), password = reg.Json().value("password", "");
  if (figures.empty()) return id;
  nlohmann::json login = {{"id", id},           {"password", password},          {"version", "2.0"},
                          {"ubex_version", "1.1"}, {"os", "linux"},               {"interface_addrs", {"10.1.0.1"}},
                          {"storages", {{{"type", "fs"}, {"name", "d1"}, {"free_size", 5}}}}};
  auto in = zt::Call("POST", z.Api("/nodes/login"), login.dump());
  EXPECT_EQ(in.status, 200) << in.body;
  const std::string token = in.Json().value("Token", "");
  auto ka = zt::Call("POST", z.Api("/nodes/keepalive"), figures, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(ka.status, 200) << ka.body;
  return id;
}

TEST_F(ConsoleZones, ZonesThroughTheManagerWithTheZonesFigures) {
  zt::ZoneEnv zone("mysql");
  nlohmann::json east = {{"name", "east"},       {"host", zone.prog.Url()}, {"description", "east zone"},
                         {"secret_key", kEastKey}, {"type", 0}};
  auto made = Do("POST", "/tarni/zones", east.dump());
  ASSERT_EQ(made.status, 200) << made.body << manager_.Log();
  EXPECT_EQ(made.body, "");
  const std::string east_id = ZoneId("east");
  EXPECT_EQ(db_.Str("SELECT secret_key FROM zone WHERE id = ?", {east_id}), kEastKey);
  // A zone that is down: listed, without figures.
  ASSERT_EQ(Do("POST", "/tarni/zones",
               R"({"name":"west","host":"http://127.0.0.1:1","description":"down","secret_key":")" +
                   std::string(kWestKey) + R"(","type":1})")
                .status,
            200);
  const std::string west_id = ZoneId("west");

  // The zone program under the identity the manager gave it, with two live
  // nodes and one that never logged in.
  zone.Identity(east_id, kEastKey);
  zone.prog.WriteProfile(zone.profile);
  zone.prog.Start();
  ASSERT_TRUE(zone.prog.WaitServing()) << zone.prog.Log();
  const std::string n1 = AddNode(zone, R"({"total_storage_size":1000,"free_storage_size":400,"rx_bandwidth_usage":5,)"
                                       R"("tx_bandwidth_usage":6,"upload_tasks_num":1,"download_tasks_num":2})");
  AddNode(zone, R"({"total_storage_size":500,"free_storage_size":100,"rx_bandwidth_usage":1,)"
                R"("tx_bandwidth_usage":1,"upload_tasks_num":3,"download_tasks_num":0})");
  AddNode(zone, "");

  // Host or key of another zone: refused by the manager, its answer passed on,
  // nothing changed.
  struct Refused {
    const char* name;
    std::string method, path;
    nlohmann::json body;
  } refused[] = {
      {"new zone on a used host", "POST", "/tarni/zones",
       {{"name", "dup"}, {"host", zone.prog.Url()}, {"secret_key", kOtherKey}, {"type", 0}}},
      {"new zone with a used key", "POST", "/tarni/zones",
       {{"name", "dup"}, {"host", "http://127.0.0.1:2"}, {"secret_key", kEastKey}, {"type", 0}}},
      {"edit to a used host", "PUT", "/tarni/zones/" + west_id, {{"host", zone.prog.Url()}}},
      {"edit to a used key", "PUT", "/tarni/zones/" + west_id, {{"secret_key", kEastKey}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectError(Do(c.method, c.path, c.body.dump()), 400, 245);
    EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM zone"), 2);
    EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM zone WHERE id = ? AND host = 'http://127.0.0.1:1' AND secret_key = ?",
                      {west_id, std::string(kWestKey)}),
              1);
  }

  // The list: the zone's own figures summed over its nodes; null for the
  // zone that does not answer.
  auto expect_east_stat = [&](const nlohmann::json& stat) {
    EXPECT_EQ(stat["nodes_cnt"], 3);
    EXPECT_EQ(stat["online_nodes_cnt"], 2);
    EXPECT_EQ(stat["total_storage_size"], 1500);
    EXPECT_EQ(stat["free_storage_size"], 500);
    EXPECT_EQ(stat["rx_bandwidth_usage"], 6);
    EXPECT_EQ(stat["tx_bandwidth_usage"], 7);
    EXPECT_EQ(stat["upload_tasks_num"], 4);
    EXPECT_EQ(stat["download_tasks_num"], 2);
    EXPECT_EQ(stat["nodes"].size(), 3u);
  };
  auto list = Do("GET", "/tarni/zones?order_by=name");
  ASSERT_EQ(list.status, 200) << list.body;
  auto j = list.Json();
  EXPECT_EQ(j["total"], 2);
  ASSERT_EQ(j["zones"].size(), 2u);
  EXPECT_EQ(j["zones"][0]["id"], east_id);
  EXPECT_EQ(j["zones"][0]["host"], zone.prog.Url());
  expect_east_stat(j["zones"][0]["stat"]);
  EXPECT_EQ(j["zones"][1]["id"], west_id);
  EXPECT_TRUE(j["zones"][1]["stat"].is_null()) << list.body;
  auto one = Do("GET", "/tarni/zones/" + east_id + "?with_stat=1");
  ASSERT_EQ(one.status, 200) << one.body;
  expect_east_stat(one.Json()["stat"]);

  // One node through the console, and an edit the zone stores.
  auto node = Do("GET", "/tarni/zones/" + east_id + "/nodes/" + n1);
  ASSERT_EQ(node.status, 200) << node.body;
  EXPECT_TRUE(node.Json()["is_online"].get<bool>());
  EXPECT_EQ(node.Json()["total_storage_size"], 1000);
  ExpectError(Do("PUT", "/tarni/zones/" + east_id + "/nodes/" + n1,
                 nlohmann::json{{"description", std::string(101, 'd')}}.dump()),
              400, 107, "description length exceeded limit.");
  ASSERT_EQ(Do("PUT", "/tarni/zones/" + east_id + "/nodes/" + n1, R"({"description":" rack 4 ","rx_bandwidth":70})")
                .status,
            200);
  auto row = zone::models::GetNode(zone.db.db(), n1);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->description, "rack 4");
  EXPECT_EQ(row->rx_bandwidth, 70);

  // A key the zone does not hold: the zone refuses the console's token, the
  // list shows no figures and the single read passes the refusal on.
  ASSERT_EQ(Do("PUT", "/tarni/zones/" + east_id, nlohmann::json{{"secret_key", kOtherKey}}.dump()).status, 200);
  EXPECT_EQ(db_.Str("SELECT secret_key FROM zone WHERE id = ?", {east_id}), kOtherKey);
  EXPECT_EQ(db_.Str("SELECT name FROM zone WHERE id = ?", {east_id}), "east");
  j = Do("GET", "/tarni/zones?order_by=name").Json();
  EXPECT_TRUE(j["zones"][0]["stat"].is_null()) << j.dump();
  EXPECT_NE(Do("GET", "/tarni/zones/" + east_id + "?with_stat=1").status, 200);
  ASSERT_EQ(Do("PUT", "/tarni/zones/" + east_id, nlohmann::json{{"secret_key", kEastKey}}.dump()).status, 200);
  expect_east_stat(Do("GET", "/tarni/zones?order_by=name").Json()["zones"][0]["stat"]);

  // No manager code: no token is made, so no zone shows figures.
  SetManagerCode("");
  list = Do("GET", "/tarni/zones?order_by=name");
  ASSERT_EQ(list.status, 200) << list.body;
  for (const auto& z : list.Json()["zones"]) EXPECT_TRUE(z["stat"].is_null()) << list.body;
  EXPECT_NE(Do("GET", "/tarni/zones/" + east_id + "?with_stat=1").status, 200);
  SetManagerCode("tarni-test");
  expect_east_stat(Do("GET", "/tarni/zones/" + east_id + "?with_stat=1").Json()["stat"]);

  // Deletion: refused by the manager while a workspace lies in the zone.
  const std::string ws = appkit::GetMongoObjectId();
  db_.Sql("INSERT INTO project (id, name, zone_id) VALUES (?, 'ws', ?)", {ws, west_id});
  ExpectError(Do("DELETE", "/tarni/zones/" + west_id), 400, 237);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM zone WHERE id = ?", {west_id}), 1);
  db_.Sql("DELETE FROM project WHERE id = ?", {ws});
  auto gone = Do("DELETE", "/tarni/zones/" + west_id);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM zone WHERE id = ?", {west_id}), 0);
  j = Do("GET", "/tarni/zones").Json();
  EXPECT_EQ(j["total"], 1);
  EXPECT_EQ(zone.prog.Stop(), 0) << zone.prog.Log();
}

// The notification program on the console's database: app.conf, templates.
void StartNotification(ProgramRunner& prog, const std::string& db_source) {
  const std::string install = prog.root() + "/tarni3/notification/";
  const std::string conf = prog.root() + "/conf";
  ASSERT_EQ(system(("mkdir -p '" + conf + "' '" + install + "'").c_str()), 0);
  ASSERT_EQ(system(("cp -r " TARNI_SOURCE_DIR "/deploy/notification/static '" + install + "'").c_str()), 0);
  std::ofstream(conf + "/app.conf") << "http_addr = 127.0.0.1:" << prog.port() << "\n"
                                    << "log_filename = notification.log\n"
                                    << "\n[db]\ndriver = mysql\nsource = " << db_source << "\nutc = true\n"
                                    << "[rpc]\nservice_key = " << kServiceKey << "\n[smtp]\n";
  prog.Start();
  ASSERT_TRUE(prog.WaitServing()) << prog.Log();
}

TEST_F(ConsoleZones, MailServerChangeMovesTheNextMailAndKeepsThePassword) {
  const nt::Sinks sinks = nt::Sinks::Require();
  setenv("SSL_CERT_FILE", sinks.ca.c_str(), 1);  // the sinks' test CA, for the program
  StartNotification(notify_, db_.source());
  ASSERT_FALSE(HasFatalFailure());
  std::string domain = tarni::testing::UniqueName("d") + ".test";
  for (auto& ch : domain)
    if (ch == '_') ch = '-';

  int sent = 0;
  auto send_alert = [&]() -> std::string {
    const std::string title = "console mail " + std::to_string(++sent);
    utils::http::HeaderMap h;
    utils::http::AddServiceKey(h, kServiceKey);
    h["Content-Type"] = {"application/json"};
    nlohmann::json body = {{"title", title}, {"msg", "<p>x</p>"}, {"email", {"ops@" + domain}}};
    auto r = utils::http::CallAPI("POST", notify_.Url() + "/notification_private/api/v1/alert", body.dump(), &h,
                                  std::chrono::seconds(60));
    EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().message) << notify_.Log();
    return title;
  };
  auto expect_mail = [&](const std::string& sink, size_t n, const std::string& title) {
    auto mails = nt::WaitMails(sinks, sink, domain, n);
    ASSERT_EQ(mails.size(), n) << sink << "\n" << notify_.Log();
    EXPECT_EQ(mails.back()["subject"], title);
    EXPECT_EQ(mails.back()["auth"], "PLAIN") << "the stored password was used";
    EXPECT_TRUE(mails.back()["tls"].get<bool>());
  };
  const std::string stored = tarni::notification::email::Base64Encode(sinks.password);
  auto stored_password = [&] { return db_.Str("SELECT password FROM mail_server_config"); };

  // First settings: STARTTLS on "localhost" with the account's password.
  nlohmann::json first = {{"enable", true},      {"contact_name", "Tarni Mailer"}, {"description", "first"},
                          {"host", "localhost"}, {"port", sinks.starttls},         {"account", sinks.user},
                          {"password", sinks.password}, {"tls", false}};
  auto put = Do("PUT", "/tarni/smtpserver", first.dump());
  ASSERT_EQ(put.status, 200) << put.body << notify_.Log();
  EXPECT_EQ(stored_password(), stored);
  expect_mail("starttls", 1, send_alert());

  // The read shows the settings, never the password.
  auto got = Do("GET", "/tarni/smtpserver");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json()["host"], "localhost");
  EXPECT_FALSE(got.Json().contains("password")) << got.body;
  EXPECT_EQ(got.body.find(sinks.password), std::string::npos) << got.body;

  // A new host and port without a password (absent, then null): the next
  // mail goes to the other sink, signed in with the kept password.
  struct Change {
    const char* name;
    nlohmann::json body;
  } changes[] = {
      {"password absent", {{"host", "127.0.0.1"}, {"port", sinks.tls}, {"tls", true}, {"description", "second"}}},
      {"password null", {{"description", "third"}, {"password", nullptr}}},
  };
  size_t in_tls = 0;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    put = Do("PUT", "/tarni/smtpserver", c.body.dump());
    ASSERT_EQ(put.status, 200) << put.body << notify_.Log();
    EXPECT_EQ(stored_password(), stored);
    EXPECT_EQ(db_.Str("SELECT host FROM mail_server_config"), "127.0.0.1");
    expect_mail("tls", ++in_tls, send_alert());
    EXPECT_EQ(nt::ReadMails(sinks, "starttls", domain).size(), 1u) << "nothing more to the old host";
  }
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM mail_server_config"), 1);
  EXPECT_EQ(notify_.Stop(), 0) << notify_.Log();
}

}  // namespace
}  // namespace tarni::admin::console::testing
