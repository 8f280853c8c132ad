// The node against the real zone program: registration, the stored
// account, the login and the address the zone records for the node.
#include <gtest/gtest.h>
#include <unistd.h>

#include "utils/testing/program.h"
#include "zone/app/tests/zone_env.h"
#include "zone/models/models.h"

namespace tarni::node {
namespace {

using tarni::testing::Profile;
using tarni::testing::ProgramRunner;

TEST(NodeWithZone, RegistersLogsInFromItsOwnAddress) {
  zone::testing::ZoneEnv zone("sqlite3");
  zone.StartServing();
  // Each node of a test on an address of its own.
  std::string host = "127.0.0." + std::to_string(2 + getpid() % 250);
  ProgramRunner node(TARNI_NODE_BIN, "tarni3/node");
  int lo = 1024 + int((getpid() * 31u) % 24000u);
  node.WriteProfile(Profile{
      {"log", {{"level", "7"}}},
      {"log.syslog", {}},
      {"db", {{"driver", "sqlite3"}, {"source", node.root() + "/node.db"}}},
      {"api", {{"addr", host + ":" + std::to_string(node.port())}}},
      {"global", {{"zone_url", zone.prog.Url()}, {"auto_iptables", "false"}}},
      {"account", {}},
      {"ubex", {{"port_range", std::to_string(lo) + "," + std::to_string(lo + 100)},
                {"tcp_port_range", std::to_string(lo) + "," + std::to_string(lo + 100)}}},
      {"storage", {{"entries", "local"}}},
      {"local", {{"type", "fs"}, {"mnt_path", node.root()}}},
      {"rpc", {{"service_key", "test-service-key"}}},
  });
  node.Start();
  ASSERT_TRUE(node.WaitLog("login ok, got zone id:" + std::string(zone::testing::kZoneId))) << node.Log();
  std::string cfg = tarni::testing::ReadWholeFile(node.root() + "/tarni3/node/config.ini");
  size_t at = cfg.find("node_id = ");
  ASSERT_NE(at, std::string::npos) << cfg;
  std::string id = cfg.substr(at + 10, 24);
  auto row = zone::models::GetNode(zone.db.db(), id);
  ASSERT_TRUE(row.ok()) << row.error().message;
  EXPECT_NE(row->addr.find(host), std::string::npos) << "the zone saw the call from " << row->addr;
  ASSERT_TRUE(node.WaitLog("keepalive info"));
  EXPECT_EQ(node.Stop(), 0);
  EXPECT_EQ(node.Log().find("keepalive not allowed"), std::string::npos) << node.Log();
}

}  // namespace
}  // namespace tarni::node
