// What the real zone program takes from nodes and gives them, on MariaDB and
// the test Redis: the operator's registration key, the priorities and
// addresses a registrant may claim, one registration of a cloud instance at
// a time, the storage names of logins and keep-alives, and the node answers
// that count as a task; the zone's calls to a node carry the credential of
// that node and never the installation key.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "utils/utils/cache/redis.h"
#include "zone/app/tests/zone_peers.h"

namespace tarni::zone::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers McAuth() { return {{"Authorization", "Bearer " + ZoneToken(kZoneId)}}; }
const char* kInvalid = R"({"errno":107,"errmsg":"invalid param"})";
const char* kUnauthorized = R"({"errno":101,"errmsg":"unauthorized"})";

size_t NodeRows(ZoneEnv& e) {
  auto rows = models::GetNodes(e.db.db());
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? rows->size() : 0;
}

TEST(ZoneTrust, RegistrationNeedsTheOperatorsKeyAndABoundedPriority) {
  ZoneEnv e("mysql");
  e.StartServing();
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    int status;
    const char* answer;
  } cases[] = {
      {"no key", {}, R"({"type":"common"})", 401, kUnauthorized},
      {"empty key", {RegisterKeyHeader("")}, R"({"type":"common"})", 401, kUnauthorized},
      {"wrong key", {RegisterKeyHeader("test-register-kez")}, R"({"type":"common"})", 401, kUnauthorized},
      {"the installation key instead", {{"x-tarni-service-key", "test-service-key"}}, R"({"type":"common"})", 401,
       kUnauthorized},
      {"a cloud node without the key", {},
       R"({"type":"aws","aws":{"instance-id":"i-0abc","local-ipv4":"10.0.0.5"}})", 401, kUnauthorized},
      {"priority ahead of every node", {RegisterKeyHeader()}, R"({"type":"common","priority":-1000})", 400, kInvalid},
      {"priority -1", {RegisterKeyHeader()}, R"({"type":"common","priority":-1})", 400, kInvalid},
      {"priority beyond the column", {RegisterKeyHeader()}, R"({"type":"common","priority":2147483648})", 400, kInvalid},
      {"cloud priority ahead", {RegisterKeyHeader()},
       R"({"type":"aws","priority":-5,"aws":{"instance-id":"i-0abd","local-ipv4":"10.0.0.5"}})", 400, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call("POST", e.Api("/nodes/register"), c.body, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(NodeRows(e), 0u) << "a refused registration stores nothing";
  EXPECT_EQ(e.prog.Log().find("test-register-key"), std::string::npos) << "the key is never logged";
  for (int64_t priority : {int64_t{0}, int64_t{7}, int64_t{INT32_MAX}}) {
    auto a = Call("POST", e.Api("/nodes/register"), json({{"type", "common"}, {"priority", priority}}).dump(),
                  {RegisterKeyHeader()});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(models::GetNode(e.db.db(), a.Json()["node_id"])->priority, priority);
  }
}

// The addresses of a cloud node become the host the zone calls and the host
// given to clients: checked as the console's node edit checks one.
TEST(ZoneTrust, CloudNodeAddressesAreChecked) {
  ZoneEnv e("mysql");
  e.StartServing();
  struct Case {
    std::string local, pub;
    int status;
  } cases[] = {
      {"<script>", "203.0.113.7", 400},  {"10.0.0.5", "<script>", 400}, {"", "203.0.113.7", 400},
      {"10.0.0.5 ", "", 400},            {"10.0.0.256", "", 400},       {"10.0.0.5", "example.com", 400},
      {"10.0.0.5", "1.2.3.4:80", 400},   {"10.0.0.5", "", 200},         {"10.0.0.6", "203.0.113.7", 200},
      {"fd00::5", "2001:db8::7", 200},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " / " + c.pub);
    std::string id = "i-0c" + std::to_string(n++);
    json aws = {{"instance-id", id}, {"local-ipv4", c.local}, {"instance-type", "m4.large"}};
    if (!c.pub.empty()) aws["public-ipv4"] = c.pub;
    auto a = Call("POST", e.Api("/nodes/register"), json({{"type", "aws"}, {"aws", aws}}).dump(), {RegisterKeyHeader()});
    EXPECT_EQ(a.status, c.status) << a.body;
    auto row = models::GetNode(e.db.db(), id);
    if (c.status != 200) {
      EXPECT_EQ(a.body, kInvalid);
      EXPECT_TRUE(!row.ok() && models::IsNotExist(row.error())) << "nothing stored";
      continue;
    }
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->addr, c.local);
    EXPECT_EQ(row->public_ip, c.pub);
  }
}

// Many registrations of one new cloud instance at once: exactly one gets a
// password (the one the row keeps), the others a clear refusal; the
// instance registers again once it logged in.
TEST(ZoneTrust, ConcurrentRegistrationsOfOneInstanceHandOutOnePassword) {
  ZoneEnv e("mysql");
  e.StartServing();
  constexpr int kRounds = 6, kSame = 24;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "i-0d" + std::to_string(round);
    const std::string body =
        json({{"type", "aws"}, {"aws", {{"instance-id", id}, {"local-ipv4", "10.0.1." + std::to_string(round + 1)}}}})
            .dump();
    std::vector<Answer> got(kSame);
    std::barrier start(kSame);
    std::vector<std::thread> ts;
    for (int i = 0; i < kSame; ++i)
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = Call("POST", e.Api("/nodes/register"), body, {RegisterKeyHeader()});
      });
    for (auto& t : ts) t.join();
    std::vector<std::string> passwords;
    for (const auto& a : got) {
      if (a.status == 200) {
        passwords.push_back(a.Json()["password"]);
        EXPECT_EQ(a.Json()["node_id"], id);
      } else {
        EXPECT_EQ(a.status, 403) << a.body;
        EXPECT_EQ(a.body, R"({"errno":106,"errmsg":"not allowed"})");
      }
    }
    ASSERT_EQ(passwords.size(), 1u) << "one registration wins";
    auto row = models::GetNode(e.db.db(), id);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->password, msg::NodePasswordDigest(passwords[0]));
    EXPECT_FALSE(row->enable);
    // The password given out works; then the instance may register again.
    auto login = Call("POST", e.Api("/nodes/login"), json({{"id", id}, {"password", passwords[0]}}).dump());
    ASSERT_EQ(login.status, 200) << login.body;
    auto again = Call("POST", e.Api("/nodes/register"), body, {RegisterKeyHeader()});
    EXPECT_EQ(again.status, 200) << again.body;
  }
  auto rows = e.db.db().Query("SELECT COUNT(*) FROM node WHERE id LIKE 'i-0d%'");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->front().Int64(0), kRounds);
}

// Storage names that would make labels the registry cannot split (or that
// every new upload would be drawn to) are refused at login and keep-alive;
// nothing of them is stored, and uploads still find the good nodes.
TEST(ZoneTrust, StorageNamesAreCheckedAtLoginAndKeepalive) {
  ZoneEnv e("mysql");
  e.profile["api"]["trusted_proxies"] = "127.0.0.1";
  e.StartServing();
  StandInNode good("127.0.48.1");
  ZoneNode ng = AddNode(e, good.ip(), 0, {Storage("s3", "bucket", 0, 1 << 20)});
  auto reg = Call("POST", e.Api("/nodes/register"), R"({"type":"common"})", {RegisterKeyHeader()});
  ASSERT_EQ(reg.status, 200);
  const std::string id = reg.Json()["node_id"], pw = reg.Json()["password"];
  auto pool = utils::cache::NewRedisPool(tarni::testing::RequireRedisUrl());
  ASSERT_TRUE(pool.ok());
  auto labels = [&] {
    std::set<std::string> out;
    for (const char* t : {"s3", "nas", "fs"}) {
      auto r = (*pool)->Do({"ZRANGE", e.prefix + "tarni:zone:storages:" + t, "0", "-1"});
      if (r.ok())
        for (const auto& m : r->elements) out.insert(std::string(t) + ":" + m.str);
    }
    return out;
  };
  const auto before = labels();
  for (const std::string& name : {std::string("a@b"), std::string("a/b"), std::string(""), std::string("a\0b", 3),
                                  std::string("@")}) {
    SCOPED_TRACE(name);
    json login = {{"id", id}, {"password", pw}, {"storages", json::array({Storage("s3", name, 0, 1 << 30)})}};
    auto a = Call("POST", e.Api("/nodes/login"), login.dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, kInvalid);
    EXPECT_FALSE(models::GetNode(e.db.db(), id)->enable) << "the refused login changed the row";
    json info = {{"storages", json::array({Storage("s3", name, 0, 1 << 30)})}};
    a = Call("POST", e.Api("/nodes/keepalive"), info.dump(), {{"Authorization", "Bearer " + ng.token}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, kInvalid);
  }
  EXPECT_EQ(labels(), before);
  auto live = (*pool)->Do({"HGET", e.prefix + "tarni:nodes", ng.id});
  ASSERT_TRUE(live.ok());
  EXPECT_NE(live->str.find("\"bucket\""), std::string::npos) << "the good node's storages stay";
  EXPECT_EQ((*pool)->Do({"HEXISTS", e.prefix + "tarni:nodes", id})->integer, 0);
  // A new upload still goes to the node with a valid storage.
  auto up = Call("POST", e.Api("/upload"), json({{"task_id", "t1"}, {"file", {{"Id", "f1"}}}}).dump(), McAuth());
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(good.Calls("/upload").size(), 1u);
}

// A node's 200 is a task only when it names the task and a port; the zone's
// calls carry the node's own credential and no installation key.
TEST(ZoneTrust, NodeAnswersWithoutTaskOrPortAreNoTask) {
  ZoneEnv e("mysql");
  e.profile["api"]["trusted_proxies"] = "127.0.0.1";
  e.StartServing();
  StandInNode n("127.0.48.2");
  ZoneNode zn = AddNode(e, n.ip(), 0, {Storage("fs", "d1")});
  const std::string storage = "fs://" + std::string(kZoneId) + "/" + zn.id + "/d1/a.txt";
  auto request = [&](const char* route) {
    return Call("POST", e.Api(route), json({{"task_id", "t9"}, {"file", {{"Id", "f1"}, {"Storage", storage}}}}).dump(),
                McAuth());
  };
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"null", "null"},
      {"empty object", "{}"},
      {"no task id", R"({"host":"","port":7,"token":"x"})"},
      {"another task", R"({"task_id":"t8","port":7,"token":"x"})"},
      {"port 0", R"({"task_id":"t9","port":0,"token":"x"})"},
      {"negative port", R"({"task_id":"t9","port":-3,"token":"x"})"},
      {"port beyond 65535", R"({"task_id":"t9","port":70000,"token":"x"})"},
  };
  for (const char* route : {"/upload", "/download"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.name);
      n.Answer(route, 200, c.answer);
      auto a = request(route);
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.body, R"({"errno":147,"errmsg":"node access failed"})");
    }
    n.ClearAnswer(route);
    auto ok = request(route);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.Json()["task_id"], "t9");
    EXPECT_EQ(ok.Json()["port"], 7);
    for (const auto& call : n.Calls(route)) ExpectNodeCredential(call, zn);
  }
  // The credential is the node's own: it does not verify as another node's.
  auto other = AddNode(e, "127.0.48.3", 0, {Storage("fs", "d9")});
  auto call = n.Calls("/upload").front();
  EXPECT_FALSE(msg::CheckNodeCall(call.authorization, {kZoneId, other.id, msg::NodePasswordDigest(other.password)}).ok());
  EXPECT_FALSE(msg::CheckNodeCall(call.authorization, {kZoneId, zn.id, msg::NodePasswordDigest(other.password)}).ok());
}

// The zone checks which programs post its relays: the consumer's with the
// installation key only, the transfer notices also with a node token; a
// zone-to-node credential or nothing reaches none of them.
TEST(ZoneTrust, RelaysTakeOnlyTheirOwnCallers) {
  ZoneEnv e("mysql");
  e.profile["api"]["trusted_proxies"] = "127.0.0.1";
  TransferStandIn t("mc1");
  AddManageCenter(e, "mc1", t.url);
  e.StartServing();
  ZoneNode zn = AddNode(e, "127.0.48.4", 0, {Storage("fs", "d1")});
  const std::string node_call = "Bearer " + *msg::NodeCallToken(kZoneId, zn.id, msg::NodePasswordDigest(zn.password));
  const json notice = {{"EvType", "failed_archive"}, {"UserId", "u1"}, {"PackageId", "p1"}};
  for (const char* path : {"/nodes/storage_file", "/nodes/files_reindex_callback", "/nodes/notify/archived",
                           "/nodes/retrieve_ready", "/nodes/transfer_notify"}) {
    SCOPED_TRACE(path);
    for (const Headers& h : {Headers{}, Headers{{"Authorization", node_call}},
                             Headers{{"x-tarni-service-key", "wrong"}}}) {
      auto a = Call("POST", e.Api(path), notice.dump(), h);
      EXPECT_EQ(a.status, 401);
    }
    if (std::string(path) != "/nodes/transfer_notify") {
      EXPECT_EQ(Call("POST", e.Api(path), "{}", {{"Authorization", "Bearer " + zn.token}}).status, 401)
          << "a node token is no service key";
    }
  }
  EXPECT_TRUE(t.Calls("/transfer_notify").empty());
  // The node's own token carries its transfer notice.
  auto a = Call("POST", e.Api("/nodes/transfer_notify"), notice.dump(), {{"Authorization", "Bearer " + zn.token}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(t.Calls("/transfer_notify").size(), 1u);
}

}  // namespace
}  // namespace tarni::zone::testing
