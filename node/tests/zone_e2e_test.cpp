// The node against the real zone program: registration with the operator's
// key, the stored account, the login and the address the zone records for
// the node; the credentials the node takes and refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include "utils/testing/program.h"
#include "utils/utils/http/client.h"
#include "utils/utils/jwt/jwt.h"
#include "zone/app/tests/zone_env.h"
#include "zone/models/models.h"
#include "wire/zone/node_call.h"

namespace tarni::node {
namespace {

using tarni::testing::Profile;
using tarni::testing::ProgramRunner;
namespace zt = zone::testing;

Profile NodeProfile(const ProgramRunner& node, const std::string& host, const std::string& zone_url,
                    const std::string& register_key) {
  int lo = 1024 + int((getpid() * 31u) % 24000u);
  return Profile{
      {"log", {{"level", "7"}}},
      {"log.syslog", {}},
      {"db", {{"driver", "sqlite3"}, {"source", node.root() + "/node.db"}}},
      {"api", {{"addr", host + ":" + std::to_string(node.port())}}},
      {"global", {{"zone_url", zone_url}, {"auto_iptables", "false"}, {"register_key", register_key}}},
      {"account", {}},
      {"ubex", {{"port_range", std::to_string(lo) + "," + std::to_string(lo + 100)},
                {"tcp_port_range", std::to_string(lo) + "," + std::to_string(lo + 100)}}},
      {"storage", {{"entries", "local"}}},
      {"local", {{"type", "fs"}, {"mnt_path", node.root()}}},
  };
}

std::string AccountId(const ProgramRunner& node) {
  std::string cfg = tarni::testing::ReadWholeFile(node.root() + "/tarni3/node/config.ini");
  size_t at = cfg.find("node_id = ");
  return at == std::string::npos ? "" : cfg.substr(at + 10, 24);
}

TEST(NodeWithZone, RegistersLogsInFromItsOwnAddress) {
  zt::ZoneEnv zone("sqlite3");
  zone.StartServing();
  // Each node of a test on an address of its own.
  std::string host = "127.0.0." + std::to_string(2 + getpid() % 250);
  ProgramRunner node(TARNI_NODE_BIN, "tarni3/node");
  node.WriteProfile(NodeProfile(node, host, zone.prog.Url(), zt::kRegisterKey));
  node.Start();
  ASSERT_TRUE(node.WaitLog("login ok, got zone id:" + std::string(zt::kZoneId))) << node.Log();
  std::string id = AccountId(node);
  auto row = zone::models::GetNode(zone.db.db(), id);
  ASSERT_TRUE(row.ok()) << row.error().message;
  EXPECT_NE(row->addr.find(host), std::string::npos) << "the zone saw the call from " << row->addr;
  ASSERT_TRUE(node.WaitLog("keepalive info"));
  EXPECT_EQ(node.Stop(), 0);
  EXPECT_EQ(node.Log().find("keepalive not allowed"), std::string::npos) << node.Log();
}

// Without the operator's key the zone refuses the registration (and the node
// keeps asking); with it, the registered node takes only the zone's
// credential for itself: a forged one, another registered node's, a node
// token or the installation key get 401 from the node.
TEST(NodeWithZone, RegistrationNeedsTheKeyAndTheNodeTakesOnlyItsOwnCredential) {
  zt::ZoneEnv zone("sqlite3");
  zone.StartServing();
  std::string host = "127.0.0." + std::to_string(2 + (getpid() + 97) % 250);

  ProgramRunner rogue(TARNI_NODE_BIN, "tarni3/node");
  rogue.WriteProfile(NodeProfile(rogue, host, zone.prog.Url(), "guessed-key"));
  rogue.Start();
  ASSERT_TRUE(rogue.WaitLog("node register failed")) << rogue.Log();
  EXPECT_EQ(rogue.Stop(), 0);
  auto rows = zone::models::GetNodes(zone.db.db());
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty()) << "a refused registration stores nothing";
  EXPECT_NE(zone.prog.Log().find("[node register]"), std::string::npos);

  ProgramRunner node(TARNI_NODE_BIN, "tarni3/node");
  node.WriteProfile(NodeProfile(node, "127.0.0.1", zone.prog.Url(), zt::kRegisterKey));
  node.Start();
  ASSERT_TRUE(node.WaitLog("login ok, got zone id:" + std::string(zt::kZoneId))) << node.Log();
  ASSERT_TRUE(node.WaitServing()) << node.Log();
  const std::string id = AccountId(node);
  auto row = zone::models::GetNode(zone.db.db(), id);
  ASSERT_TRUE(row.ok());

  // Another node registered at the same zone: its own id and password.
  auto other = zt::Call("POST", zone.Api("/nodes/register"), R"({"type":"common","priority":0})",
                        {zt::RegisterKeyHeader()});
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string other_id = other.Json()["node_id"], other_pw = other.Json()["password"];
  auto other_login =
      zt::Call("POST", zone.Api("/nodes/login"), zt::json({{"id", other_id}, {"password", other_pw}}).dump());
  ASSERT_EQ(other_login.status, 200) << other_login.body;
  const std::string other_token = other_login.Json()["Token"];

  auto call = [&](std::vector<std::pair<std::string, std::string>> h) {
    utils::http::HeaderMap m;
    for (auto& [k, v] : h) m[k].push_back(v);
    m["Content-Type"].push_back("application/json");
    auto r = utils::http::CallAPI("POST", node.Url() + "/node/api/v1/tasks/stop", "[]", &m, std::chrono::seconds(10));
    return r.ok() ? r->status : -1;
  };
  // The zone's credential: signed with the digest the zone keeps in the row.
  auto own = zone::msg::NodeCallToken(zt::kZoneId, id, row->password);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(call({{"Authorization", "Bearer " + *own}}), 200);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"none", {}},
      {"forged", {{"Authorization", "Bearer " + *utils::jwt::SignHS256({{"iss", zt::kZoneId}, {"aud", id}}, "x")}}},
      {"another node's credential",
       {{"Authorization",
         "Bearer " + *zone::msg::NodeCallToken(zt::kZoneId, other_id, zone::msg::NodePasswordDigest(other_pw))}}},
      {"another node's key, this node's id",
       {{"Authorization",
         "Bearer " + *zone::msg::NodeCallToken(zt::kZoneId, id, zone::msg::NodePasswordDigest(other_pw))}}},
      {"another node's login token", {{"Authorization", "Bearer " + other_token}}},
      {"the installation key", {{"x-tarni-service-key", "test-service-key"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.headers), 401) << c.name;

  // A node's token reaches none of the zone's routes that the service key
  // guards (the archive consumer's relays).
  for (const char* path : {"/nodes/storage_file", "/nodes/files_reindex_callback", "/nodes/notify/archived",
                           "/nodes/retrieve_ready"}) {
    auto r = zt::Call("POST", zone.Api(path), "{}", {{"Authorization", "Bearer " + other_token}});
    EXPECT_EQ(r.status, 401) << path;
  }
  EXPECT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace tarni::node
