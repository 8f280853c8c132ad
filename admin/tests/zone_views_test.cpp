// The system console's zones and nodes as a program: zone records from the
// database, changes through a manager stand-in, node data from a zone
// stand-in that checks the zone token.
#include <gtest/gtest.h>

#include <atomic>

#include "admin/api/admin_api.h"
#include "admin_common/console/testing/console_fixture.h"
#include "admin_common/tests/loopback.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/jwt/jwt.h"

namespace tarni::admin::console::testing {
namespace {

using tarni::admin::testing::Recorder;
using tarni::testing::ProgramRunner;

constexpr const char* kZoneKey = "zone-secret-1";

// Two nodes (one online); a node record with a key the console must drop.
std::string ZoneAnswer(const std::string& req) {
  // The 22 skipped characters are the header name, its colon and Bearer with the spaces; the token
  // runs to the end of that line. A request without the header leaves the token empty and ends in
  // the 401 below.
  auto at = req.find("Authorization: Bearer ");
  std::string token = at == std::string::npos ? "" : req.substr(at + 22, req.find("\r\n", at) - at - 22);
  // The key is the salt followed by the zone's own key. The issuer must be the manager code and
  // the audience an array holding just Z1, so a token made for another zone is refused.
  auto claims = utils::jwt::VerifyHS256(token, std::string(utils::jwt::kDefaultZoneTokenSalt) + kZoneKey);
  if (!claims.ok() || (*claims)["iss"] != "tarni-test" || (*claims)["aud"] != nlohmann::json::array({"Z1"}))
    return Recorder::Reply(401, R"({"errno":101,"errmsg":"bad zone token"})");
  std::string line = req.substr(0, req.find("\r\n"));
  const std::string n1 =
      R"({"id":"n1","is_online":true,"total_storage_size":100,"free_storage_size":40,"rx_bandwidth_usage":5,)"
      R"("tx_bandwidth_usage":6,"upload_tasks_num":1,"download_tasks_num":2,"secret":"x"})";
  const std::string n2 =
      R"({"id":"n2","is_online":false,"total_storage_size":50,"free_storage_size":10,"rx_bandwidth_usage":1,)"
      R"("tx_bandwidth_usage":1,"upload_tasks_num":3,"download_tasks_num":0})";
  if (line == "GET /zone/api/v1/nodes HTTP/1.1") return Recorder::Reply(200, R"({"total":2,"nodes":[)" + n1 + "," + n2 + "]}");
  if (line == "GET /zone/api/v1/nodes/n1 HTTP/1.1") return Recorder::Reply(200, n1);
  if (line == "PUT /zone/api/v1/nodes/n1 HTTP/1.1") return Recorder::Reply(200, "");
  return Recorder::Reply(404, R"({"errno":108,"errmsg":"no such node"})");
}

class ZoneViews : public ::testing::Test {
 protected:
  ZoneViews() : zone_(ZoneAnswer), mng_([this](const std::string&) {
                  // The answer is read at each call, so a test can change it midway. While it is
                  // empty the manager accepts with 200 whatever mng_status_ says; a refusal needs
                  // both set.
                  std::string b = mng_answer_;
                  return b.empty() ? Recorder::Reply(200, "") : Recorder::Reply(mng_status_, b);
                }) {}
  void SetUp() override {
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, ?, 1, 'root', 'root@example.com', UTC_TIMESTAMP())",
            {appkit::Pbkdf2("Passw0rd!")});
    db_.Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES "
            "('Z1', 'alpha', ?, 'east', ?, 0), ('Z2', 'beta', 'http://127.0.0.1:1', 'down', 'k2', 1)",
            {zone_.url(), std::string(kZoneKey)});
    prog_ = std::make_unique<ProgramRunner>(TARNI_ADMIN_BIN, "tarni3/admin");
    prog_->WriteProfile(db_.Profile(prog_->port(), mng_.url(), kAdminSuffix, prog_->root()));
    prog_->Start();
    ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  }
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return OperatorCall(*prog_, method, path, body);
  }

  ConsoleDb db_;
  Recorder zone_;
  std::string mng_answer_;
  int mng_status_ = 200;
  Recorder mng_;
  std::unique_ptr<ProgramRunner> prog_;
};

TEST_F(ZoneViews, ListShowsEachZoneWithItsNodeSummaryOrNull) {
  auto r = Do("GET", "/tarni/zones?order_by=name");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["total"], 2);
  ASSERT_EQ(j["zones"].size(), 2u);
  const auto& stat = j["zones"][0]["stat"];
  EXPECT_EQ(j["zones"][0]["id"], "Z1");
  // The sums take in both nodes, offline n2 included: storage 100+50=150, free 40+10=50, uploads
  // 1+3=4. The online count leaves n2 out.
  EXPECT_EQ(stat["nodes_cnt"], 2);
  EXPECT_EQ(stat["online_nodes_cnt"], 1);
  EXPECT_EQ(stat["total_storage_size"], 150);
  EXPECT_EQ(stat["free_storage_size"], 50);
  EXPECT_EQ(stat["upload_tasks_num"], 4);
  EXPECT_EQ(stat["nodes"].size(), 2u);
  EXPECT_TRUE(j["zones"][1]["stat"].is_null());  // its scheduler is down: still listed

  // A leading minus reverses the order, eas matches inside Z1's description east, and page 2 of
  // size 1 by id leaves Z2.
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  } lists[] = {
      {"?order_by=-name", {"Z2", "Z1"}},
      {"?type=1", {"Z2"}},
      {"?filter=eas", {"Z1"}},
      {"?company=c1", {"Z1"}},  // no bound zones: the type-0 zones
      {"?page_no=2&page_size=1&order_by=id", {"Z2"}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.query);
    const auto l = Do("GET", std::string("/tarni/zones") + c.query).Json();
    std::vector<std::string> ids;
    for (const auto& z : l["zones"]) ids.push_back(z["id"]);
    EXPECT_EQ(ids, c.ids);
  }
  // Once the company has a bound zone, the binding decides: Z2 is returned although it is type 1
  // and the query asks for type 0.
  db_.Sql("INSERT INTO company_zone (company_id, zone_id, create_at) VALUES ('c1', 'Z2', UTC_TIMESTAMP())");
  EXPECT_EQ(Do("GET", "/tarni/zones?company=c1&type=0").Json()["zones"][0]["id"], "Z2");

  ExpectError(Do("GET", "/tarni/zones?order_by=secret_keyx"), 400, 107, "invalid param");
  ExpectError(Do("GET", "/tarni/zones?type=x"), 400, 107);
  ExpectError(Do("GET", "/tarni/zones?page_no=0&page_size=1"), 400, 107);
}

TEST_F(ZoneViews, OneZoneAndItsNodes) {
  // The values TRUE and 1 switch the summary on, the value on does not; without it stat is null
  // even though the zone would answer.
  struct Case {
    const char* query;
    bool stat;
  } flags[] = {{"", false}, {"?with_stat=TRUE", true}, {"?with_stat=1", true}, {"?with_stat=on", false}};
  for (const auto& c : flags) {
    SCOPED_TRACE(c.query);
    auto r = Do("GET", std::string("/tarni/zones/Z1") + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["stat"].is_null(), !c.stat) << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  // For a single zone a failed summary is an error, unlike the list, which shows null for Z2. The
  // failure also shows that yes counts as true.
  ExpectError(Do("GET", "/tarni/zones/Z2?with_stat=yes"), 500, 100);
  ExpectError(Do("GET", "/tarni/zones/nope"), 500, 151);

  auto n = Do("GET", "/tarni/zones/Z1/nodes/n1");
  ASSERT_EQ(n.status, 200) << n.body;
  EXPECT_EQ(n.Json()["id"], "n1");
  EXPECT_FALSE(n.Json().contains("secret"));  // keys beyond the node record are dropped
  ExpectError(Do("GET", "/tarni/zones/Z1/nodes/n9"), 404, 108, "no such node");

  // The address limit applies after trimming: 2 spaces, 255 letters and 1 space are 258 bytes sent
  // but 255 kept, the longest accepted. An rx_bandwidth of 0 passes and -1 does not.
  struct Edit {
    const char* name;
    nlohmann::json body;
    const char* refused;  // null: passed on
  } edits[] = {
      {"255 bytes after trimming", {{"public_address", "  " + std::string(255, 'a') + " "}}, nullptr},
      {"256 bytes", {{"public_address", std::string(256, 'a')}}, "public_address length exceeded limit."},
      {"long description", {{"description", std::string(101, 'd')}}, "description length exceeded limit."},
      {"rx 0", {{"rx_bandwidth", 0}}, nullptr},
      {"rx -1", {{"rx_bandwidth", -1}}, "rx_bandwidth must be greater than 0.."},
      {"tx -1", {{"tx_bandwidth", -1}}, "tx_bandwidth must be greater than 0.."},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    size_t before = zone_.lines().size();
    auto r = Do("PUT", "/tarni/zones/Z1/nodes/n1", e.body.dump());
    if (e.refused) {
      ExpectError(r, 400, 107, e.refused);
      EXPECT_EQ(zone_.lines().size(), before);
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      auto sent = nlohmann::json::parse(zone_.body());
      // The forwarded body carries these four fields even though the edit named only one.
      for (const char* k : {"public_address", "description", "rx_bandwidth", "tx_bandwidth"}) EXPECT_TRUE(sent.contains(k));
      if (e.body.contains("public_address")) EXPECT_EQ(sent["public_address"], std::string(255, 'a'));
    }
  }

  // Without a manager code no zone is asked: the list shows null, the node calls 500/100.
  db_.Sql("UPDATE server_config SET tarni_manager_code=''");
  (void)appkit::cache::Get()->Do({"DEL", "serverconfig"});
  // The row was changed directly, so the cached configuration had to be dropped as well, or the
  // program could go on using the old manager code.
  EXPECT_TRUE(Do("GET", "/tarni/zones").Json()["zones"][0]["stat"].is_null());
  ExpectError(Do("GET", "/tarni/zones/Z1/nodes/n1"), 500, 100, "should set tarni manager code first");
  EXPECT_EQ(prog_->Log().find(kZoneKey), std::string::npos);
}

TEST_F(ZoneViews, ChangesGoThroughTheManager) {
  ExpectError(Do("POST", "/tarni/zones", R"({"name":"g","host":"http://h","secret_key":""})"), 400, 107,
              "host or secretkey or name is empty");
  EXPECT_TRUE(mng_.lines().empty());
  ASSERT_EQ(Do("POST", "/tarni/zones", R"({"id":"Z3","name":"g","host":"http://h","secret_key":"s3","type":2})").status, 200);
  EXPECT_EQ(mng_.line(), "POST /manager_private/api/v1/zone HTTP/1.1");
  EXPECT_EQ(nlohmann::json::parse(mng_.body())["secret_key"], "s3");  // toward the manager only

  // An edit does not check emptiness and sends the whole record.
  ASSERT_EQ(Do("PUT", "/tarni/zones/Z1", R"({"secret_key":"","description":"new"})").status, 200);
  EXPECT_EQ(mng_.line(), "PUT /manager_private/api/v1/zone/Z1 HTTP/1.1");
  // The record sent is the stored one overlaid with the body: name stays alpha, while the empty
  // secret_key is taken as a value and not as unchanged.
  auto sent = nlohmann::json::parse(mng_.body());
  EXPECT_EQ(sent["secret_key"], "");
  EXPECT_EQ(sent["description"], "new");
  EXPECT_EQ(sent["name"], "alpha");

  mng_status_ = 400;
  mng_answer_ = R"({"errno":245,"errmsg":"zone host exists"})";
  ExpectError(Do("POST", "/tarni/zones", R"({"name":"g","host":"http://h","secret_key":"s"})"), 400, 245, "zone host exists");
  mng_status_ = 403;
  mng_answer_ = R"({"errno":237,"errmsg":"zone in use"})";
  ExpectError(Do("DELETE", "/tarni/zones/Z1"), 403, 237, "zone in use");
  EXPECT_EQ(mng_.line(), "DELETE /manager_private/api/v1/zone/Z1 HTTP/1.1");
  ExpectError(Do("PUT", "/tarni/zones/Z1", "[1]"), 400, 107);
  ExpectError(Do("PUT", "/tarni/zones/nope", "{}"), 500, 151);
}

}  // namespace
}  // namespace tarni::admin::console::testing
