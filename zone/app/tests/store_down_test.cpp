// The zone's node routes while its Redis or its MariaDB is down: a store that
// fails is a 5xx with the zone's store errno, never a refusal (401, 403) and
// never a success with the work undone; nothing is stored meanwhile, and the
// same routes succeed once the store is back, without a restart of the zone.
// The servers are the test's own (utils/testing/private_servers.h).
#include <gtest/gtest.h>

#include "utils/testing/private_servers.h"
#include "zone/app/tests/zone_env.h"

namespace tarni::zone::testing {
namespace {

using tarni::testing::PrivateMariaDb;
using tarni::testing::PrivateRedis;
using tarni::testing::StoreDown;
using Headers = std::vector<std::pair<std::string, std::string>>;

const char* kDbFailed = R"({"errno":151,"errmsg":"db failed"})";

struct PrivateZone {
  PrivateRedis redis;
  PrivateMariaDb maria;
  tarni::testing::ProgramRunner prog{TARNI_ZONE_BIN, "tarni3/zone"};
  std::shared_ptr<utils::db::Database> db;

  void Start() {
    auto opened = utils::db::Database::Open("mysql", maria.Env().Dsn(), utils::db::Options{.utc = true});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = std::shared_ptr<utils::db::Database>(std::move(*opened));
    ASSERT_TRUE(models::SyncTables(*db).ok());
    ASSERT_TRUE(models::PutConfig(*db, "zone", json({{"id", kZoneId}, {"key", kZoneKey}}).dump()).ok());
    prog.WriteProfile(tarni::testing::Profile{
        {"log", {{"level", "7"}}},
        {"log.syslog", {{"enable", "false"}}},
        {"redis", {{"url", redis.Url()}}},
        {"db", {{"driver", "mysql"}, {"source", maria.Env().Dsn()}, {"utc", "true"}}},
        {"global", {{"mode", "express"}}},
        {"archive", {}},
        {"api", {{"addr", "127.0.0.1:" + std::to_string(prog.port())}, {"node_register_key", kRegisterKey}}},
        {"rpc", {{"service_key", "test-service-key"}}},
    });
    prog.Start();
    ASSERT_TRUE(prog.WaitServing()) << prog.Log();
  }
  std::string Api(const std::string& path) const { return prog.Url() + "/zone/api/v1" + path; }
};

struct Node {
  std::string id, password, token;
};

Node Register(PrivateZone& z) {
  auto a = Call("POST", z.Api("/nodes/register"), R"({"type":"common"})", {RegisterKeyHeader()});
  EXPECT_EQ(a.status, 200) << a.body;
  return {a.Json().value("node_id", ""), a.Json().value("password", ""), ""};
}
Answer Login(PrivateZone& z, Node& n) {
  json body = {{"id", n.id}, {"password", n.password}, {"storages", json::array({{{"type", "fs"}, {"name", "d1"}}, {{"type", "nas"}, {"name", "n1"}}})}};
  auto a = Call("POST", z.Api("/nodes/login"), body.dump());
  if (a.status == 200) n.token = a.Json().value("Token", "");
  return a;
}
Headers Auth(const Node& n) { return {{"Authorization", "Bearer " + n.token}}; }

TEST(ZoneStoreDown, NodeRoutesAnswerTheStoresFailureAndHealAfterItsRestart) {
  PrivateZone z;
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(z.Start());
  Node online = Register(z);
  ASSERT_EQ(Login(z, online).status, 200);
  Node fresh = Register(z);

  struct Row {
    const char* name;
    std::function<Answer()> call;
    int status;
    const char* body;  // "" when only the status is compared
  };
  auto rows_of = [&](bool redis_down) -> std::vector<Row> {
    return {
        {"register",
         [&] { return Call("POST", z.Api("/nodes/register"), R"({"type":"common"})", {RegisterKeyHeader()}); },
         redis_down ? 200 : 500, redis_down ? "" : kDbFailed},
        {"login", [&] { return Login(z, fresh); }, 500, kDbFailed},
        {"keepalive", [&] { return Call("POST", z.Api("/nodes/keepalive"), "{}", Auth(online)); }, 500, kDbFailed},
        {"logout", [&] { return Call("POST", z.Api("/nodes/logout"), "", Auth(online)); }, redis_down ? 200 : 500,
         redis_down ? "null" : kDbFailed},
        {"task states", [&] { return Call("POST", z.Api("/nodes/tasks/state"), "[]", Auth(online)); },
         redis_down ? 200 : 500, redis_down ? "null" : kDbFailed},
        // The transfer service's file deletion: the node of a file cannot be
        // read, so nothing is deleted and the caller hears so (not 200).
        {"file deletion",
         [&] {
           json files = json::array({{{"Id", "f1"}, {"PackageId", "p1"}, {"NumSegs", 1},
                                      {"Storage", std::string("fs://") + kZoneId + "/" + online.id + "/d1/a.txt"}}});
           return Call("DELETE", z.Api("/files"), files.dump(),
                       {{"Authorization", "Bearer " + ZoneToken(kZoneId)}});
         },
         500, kDbFailed},
        // A file on a shared storage: its nodes are found by the storage's
        // label, and a node that cannot be read fails the deletion.
        {"shared-storage file deletion",
         [&] {
           json files = json::array({{{"Id", "f2"}, {"PackageId", "p1"}, {"NumSegs", 1},
                                      {"Storage", std::string("nas://") + kZoneId + "/" + online.id + "/n1/a.txt"}}});
           return Call("DELETE", z.Api("/files"), files.dump(),
                       {{"Authorization", "Bearer " + ZoneToken(kZoneId)}});
         },
         500, kDbFailed},
        // Node choices over every node row and its live entry: a store that
        // cannot be read is its failure, never "node not found".
        {"protocol test",
         [&] {
           return Call("POST", z.Api("/ubex_test"), R"({"task_id":"u1","operation":1})",
                       {{"Authorization", "Bearer " + ZoneToken(kZoneId)}});
         },
         500, kDbFailed},
        {"re-index",
         [&] {
           return Call("POST", z.Api("/reindex_files"),
                       R"({"files":[{"mnt_path":"/m","file_path":"/m/a.txt","is_folder":false}]})",
                       {{"Authorization", "Bearer " + ZoneToken(kZoneId)}});
         },
         500, kDbFailed},
    };
  };

  auto run = [](const char* store, const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(store) + " down: " + r.name);
      auto a = r.call();
      EXPECT_EQ(a.status, r.status) << a.body;
      if (*r.body) EXPECT_EQ(a.body, r.body);
    }
  };

  // MariaDB down: every route reads the node table.
  auto before = models::GetNodes(*z.db);
  ASSERT_TRUE(before.ok());
  {
    StoreDown down(z.maria);
    run("mariadb", rows_of(false));
  }
  auto after = models::GetNodes(*z.db);
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->size(), before->size()) << "no node was stored";
  EXPECT_FALSE(models::GetNode(*z.db, fresh.id)->enable);
  // Back: the same routes succeed, the zone was not restarted.
  EXPECT_EQ(Call("POST", z.Api("/nodes/keepalive"), "{}", Auth(online)).status, 200);
  EXPECT_EQ(Register(z).id.size(), 24u);

  // Redis down: the live state cannot be read or written.
  {
    StoreDown down(z.redis);
    run("redis", rows_of(true));
    auto row = models::GetNode(*z.db, fresh.id);
    ASSERT_TRUE(row.ok());
    EXPECT_FALSE(row->enable) << "a login that failed is not recorded";
    EXPECT_FALSE(row->last_login_at.has_value());
    EXPECT_TRUE(fresh.token.empty()) << "no token for a login whose live entry was not written";
  }
  // Back (its data gone): a login, then keep-alives succeed again.
  auto a = Login(z, fresh);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Call("POST", z.Api("/nodes/keepalive"), "{}", Auth(fresh)).status, 200);
  EXPECT_TRUE(models::GetNode(*z.db, fresh.id)->enable);
  EXPECT_EQ(z.prog.Stop(), 0);
}

}  // namespace
}  // namespace tarni::zone::testing
