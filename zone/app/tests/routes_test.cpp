// The node-facing and console routes of the real zone program, on MariaDB
// and SQLite: registration (common through a trusted proxy, aws), login,
// keep-alive, staleness, the two token checks, list, detail and edit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "utils/utils/cache/redis.h"
#include "utils/utils/jwt/jwt.h"
#include "zone/app/tests/zone_env.h"
#include "zone/service/registry.h"

namespace tarni::zone::testing {
namespace {


// Compared with whole response bodies, so key order and spacing count. A wrong password, a bad
// token and a missing header must all give this same text.
const char* kUnauthorized = R"({"errno":101,"errmsg":"unauthorized"})";

// The parameter is the database engine name given to ZoneEnv, so each TEST_P body runs once per
// engine with its own zone program.
class ZoneNodeRoutes : public ::testing::TestWithParam<const char*> {};

// What a registration hands back. The password is the plain text, which exists only in that answer
// because the row keeps a digest, so a test must carry it along to log in.
struct Registered {
  std::string id, password, token;
};

Registered RegisterCommon(ZoneEnv& e, const std::string& from) {
  auto a = Call("POST", e.Api("/nodes/register"), R"({"type":"common","priority":1})",
                {{"X-Forwarded-For", from + ", 10.9.9.9"}, RegisterKeyHeader()});
  // EXPECT and not ASSERT, since a fatal gtest assertion returns without a value and compiles only
  // in void functions. Callers that depend on the id have to check it themselves.
  EXPECT_EQ(a.status, 200) << a.body;
  return {a.Json().value("node_id", ""), a.Json().value("password", ""), ""};
}

// The password is separate from `r` so that a case can pair a real node id with a wrong password.
Answer Login(ZoneEnv& e, const Registered& r, const std::string& password, const std::string& iface = "10.1.0.1") {
  // Brace depth decides the JSON shape: {iface} is an array of one string, and the triple braces
  // of storages make an array holding one object. One level fewer would send a bare object.
  json body = {{"id", r.id}, {"password", password}, {"version", "2.0"}, {"ubex_version", "1.1"}, {"os", "linux"},
               {"interface_addrs", {iface}}, {"storages", {{{"type", "fs"}, {"name", "d1"}, {"free_size", 5}}}}};
  return Call("POST", e.Api("/nodes/login"), body.dump());
}

// The token is under "Token" with a capital T. If it is missing this returns an empty string, and
// the caller's next request is then sent with a bare "Bearer ".
std::string LoginOk(ZoneEnv& e, const Registered& r) {
  auto a = Login(e, r, r.password);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json().value("zone_id", ""), kZoneId);
  return a.Json().value("Token", "");
}

// The default "{}" is a valid report without figures; an empty body is not the same and gets a
// 400.
Answer Keepalive(ZoneEnv& e, const std::string& token, const std::string& body = "{}") {
  return Call("POST", e.Api("/nodes/keepalive"), body, {{"Authorization", "Bearer " + token}});
}

// Makes the node's live entry look as if its last keep-alive was long ago.
void MakeStale(ZoneEnv& e, const std::string& id) {
  auto pool = utils::cache::NewRedisPool(tarni::testing::RequireRedisUrl());
  // A failed ASSERT leaves only this helper, and the calling test runs on with the entry still
  // fresh.
  ASSERT_TRUE(pool.ok());
  auto got = (*pool)->Do({"HGET", e.prefix + "tarni:nodes", id});
  ASSERT_TRUE(got.ok());
  // The node needs a live entry already. The whole value is parsed and written back with one field
  // changed, so a later refusal can come only from the entry's age.
  json live = json::parse(got->str);
  live["UpdateTimestamp"] = 1000;
  ASSERT_TRUE((*pool)->Do({"HSET", e.prefix + "tarni:nodes", id, live.dump()}).ok());
}

TEST_P(ZoneNodeRoutes, CommonNodeLifecycle) {
  ZoneEnv e(GetParam());
  e.profile["api"]["trusted_proxies"] = "127.0.0.1";
  e.StartServing();

  Registered n = RegisterCommon(e, "127.0.0.5");
  ASSERT_TRUE(models::IsObjectId(n.id));
  ASSERT_EQ(n.password.size(), 32u);
  auto row = models::GetNode(e.db.db(), n.id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->addr, "127.0.0.5");                  // first X-Forwarded-For entry of a trusted proxy
  EXPECT_NE(row->password, n.password);               // only the digest is stored
  EXPECT_EQ(row->password, service::PasswordDigest(n.password));
  EXPECT_EQ(row->type, "common");

  // Login refusals leave everything as it was.
  struct Bad {
    const char* name;
    std::string password;
    int status;
  } bads[] = {{"wrong password", "0123456789abcdef0123456789abcdef", 401}, {"empty password", "", 401}};
  // The wrong password has 32 characters like a real one, so it is refused for its value and not
  // its length.
  for (const auto& b : bads) {
    SCOPED_TRACE(b.name);
    auto a = Login(e, n, b.password);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.body, kUnauthorized);
  }
  // A well-formed id without a row is 404, unlike the 401 for a known node with a wrong password.
  EXPECT_EQ(Login(e, Registered{"aaaaaaaaaaaaaaaaaaaaaaaa", "", ""}, "x").status, 404);
  // The password is right here, so the address alone causes the 400.
  EXPECT_EQ(Login(e, n, n.password, std::string(101, 'a')).status, 400);  // interface address over 100 bytes
  // Has to run before the first good login, which sets enable; it shows that no refused attempt
  // did so.
  EXPECT_FALSE(models::GetNode(e.db.db(), n.id)->enable);

  std::string token = LoginOk(e, n);
  ASSERT_FALSE(token.empty());
  row = models::GetNode(e.db.db(), n.id);
  EXPECT_TRUE(row->enable);
  EXPECT_EQ(row->interface_addr, "10.1.0.1");
  EXPECT_TRUE(row->last_login_at.has_value());

  auto a = Keepalive(e, token);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null");
  EXPECT_EQ(Keepalive(e, token, R"({"cpu_usage":12,"free_storage_size":77})").status, 200);
  EXPECT_EQ(Keepalive(e, token, "").status, 400);
  // Logout does not take the node offline: the detail read below still shows it online with the
  // cpu_usage of 12 sent above.
  a = Call("POST", e.Api("/nodes/logout"), "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null");

  // The console sees it online with the keep-alive's figures.
  auto detail = Call("GET", e.Api("/nodes/" + n.id), "", {{"Authorization", "Bearer " + ZoneToken(kZoneId)}});
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_TRUE(detail.Json()["is_online"].get<bool>());
  EXPECT_EQ(detail.Json()["cpu_usage"], 12);
  EXPECT_EQ(detail.Json()["version"], "2.0");

  // Stale: refused with 403/106 until the node logs in again.
  MakeStale(e, n.id);
  // The same token worked a moment ago and its signature still holds, hence 403 and not 401.
  a = Keepalive(e, token);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"errno":106,"errmsg":"not allowed"})");
  detail = Call("GET", e.Api("/nodes/" + n.id), "", {{"Authorization", "Bearer " + ZoneToken(kZoneId)}});
  EXPECT_FALSE(detail.Json()["is_online"].get<bool>());
  // This read "2.0" while the entry was fresh, so the detail shows the version only for a node
  // that is online.
  EXPECT_EQ(detail.Json()["version"], "");
  std::string again = LoginOk(e, n);
  EXPECT_EQ(Keepalive(e, again).status, 200);

  // A common node that registers twice has two rows.
  Registered second = RegisterCommon(e, "127.0.0.6");
  EXPECT_NE(second.id, n.id);

  // Secrets never reach the log.
  std::string log = e.prog.Log();
  // Searched at the end, so the log covers both registrations, the refused and good logins, and
  // the node and console calls.
  EXPECT_EQ(log.find(n.password), std::string::npos);
  EXPECT_EQ(log.find(second.password), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(kZoneKey), std::string::npos);
}

TEST_P(ZoneNodeRoutes, AwsRegistration) {
  ZoneEnv e(GetParam());
  e.StartServing();
  // Only the instance id and address vary, so a second call with the same id is a re-registration.
  // No forwarded header is sent; the address comes from local-ipv4.
  auto reg = [&](const std::string& instance, const std::string& ip) {
    json body = {{"type", "aws"},
                 {"priority", 2},
                 {"aws", {{"instance-id", instance}, {"local-ipv4", ip}, {"public-ipv4", "203.0.113.7"},
                          {"instance-type", "m4.large"}}}};
    return Call("POST", e.Api("/nodes/register"), body.dump(), {RegisterKeyHeader()});
  };
  auto a = reg("i-0abc12", "127.0.0.7");
  ASSERT_EQ(a.status, 200) << a.body;
  Registered n{a.Json()["node_id"], a.Json()["password"], ""};
  EXPECT_EQ(n.id, "i-0abc12");
  auto row = models::GetNode(e.db.db(), n.id);
  EXPECT_EQ(row->addr, "127.0.0.7");
  // The request names no bandwidth, so this figure is set by the zone.
  EXPECT_EQ(row->rx_bandwidth, 450u);
  EXPECT_EQ(row->type, "aws");
  std::string old_token = LoginOk(e, n);
  // Proves the token works before the re-registration; otherwise its refusal afterwards would show
  // nothing.
  ASSERT_EQ(Keepalive(e, old_token).status, 200);

  // Re-registration keeps the id, replaces the password and voids the old token.
  a = reg("i-0abc12", "127.0.0.8");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Json()["node_id"], n.id);
  EXPECT_NE(a.Json()["password"], n.password);
  row = models::GetNode(e.db.db(), n.id);
  // Re-registering also clears the enable that the login had set, so the node must log in again
  // with the new password.
  EXPECT_FALSE(row->enable);
  EXPECT_EQ(row->addr, "127.0.0.8");
  // The live entry is recent, so this is the unauthorized answer and not the 403/106 of a stale
  // node.
  EXPECT_EQ(Keepalive(e, old_token).body, kUnauthorized);

  // Refused: no metadata, an empty id, a common node's id form; unknown types.
  Registered common = RegisterCommon(e, "127.0.0.9");
  struct Bad {
    std::string body;
    int status;
  } bads[] = {
      {R"({"type":"aws"})", 400},
      {R"({"type":"aws","aws":{}})", 400},
      {json({{"type", "aws"}, {"aws", {{"instance-id", common.id}, {"local-ipv4", "1.2.3.4"}}}}).dump(), 400},
      {R"({"type":"Common"})", 500},
      {"not json", 400},
  };
  // Type names are case-sensitive: "Common" is unknown and gives 500, while a body that is no JSON
  // gives 400. The third body claims the common node's own id, which would overwrite that row if
  // it were accepted.
  for (const auto& b : bads) {
    SCOPED_TRACE(b.body);
    EXPECT_EQ(Call("POST", e.Api("/nodes/register"), b.body, {RegisterKeyHeader()}).status, b.status);
  }
  row = models::GetNode(e.db.db(), common.id);
  EXPECT_EQ(row->type, "common");
  EXPECT_EQ(row->addr, "127.0.0.1");  // no trusted proxy: the peer address, whatever the header said
}

TEST_P(ZoneNodeRoutes, ConsoleListDetailAndEdit) {
  ZoneEnv e(GetParam());
  e.StartServing();
  Registered n = RegisterCommon(e, "127.0.0.10");
  auto auth = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + ZoneToken(kZoneId)}};

  auto list = Call("GET", e.Api("/nodes"), "", auth);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Json()["total"], 1);
  // The node has never logged in, and the list shows that as this fixed negative number, not as
  // null or 0.
  EXPECT_EQ(list.Json()["nodes"][0]["last_login_at"], -62135596800LL);
  EXPECT_FALSE(list.Json()["nodes"][0]["is_online"].get<bool>());

  struct Edit {
    std::string path, body;
    int status;
  } edits[] = {
      {"/nodes/" + n.id, R"({"description":"rack 4","rx_bandwidth":0,"public_address":"198.51.100.2"})", 200},
      {"/nodes/" + n.id, R"({"description":")" + std::string(101, 'd') + R"("})", 400},
      {"/nodes/" + n.id, R"({"public_address":"not-an-ip"})", 400},
      {"/nodes/" + n.id, R"({"tx_bandwidth":"x"})", 400},
      {"/nodes/xyz", "{}", 400},
      {"/nodes/ffffffffffffffffffffffff", "{}", 404},
      {"/nodes/" + n.id, "{}", 200},
  };
  // The edits run in order on one node. The refused ones and the final "{}" must leave the first
  // edit's values in place, which the row read afterwards checks. A malformed id is 400, a
  // well-formed unknown one 404.
  for (const auto& ed : edits) {
    SCOPED_TRACE(ed.path + " " + ed.body);
    EXPECT_EQ(Call("PUT", e.Api(ed.path), ed.body, auth).status, ed.status);
  }
  auto row = models::GetNode(e.db.db(), n.id);
  EXPECT_EQ(row->description, "rack 4");
  EXPECT_EQ(row->public_ip, "198.51.100.2");
  EXPECT_EQ(row->rx_bandwidth, 0u);
  // A login after the edit keeps it.
  LoginOk(e, n);
  EXPECT_EQ(models::GetNode(e.db.db(), n.id)->description, "rack 4");
  EXPECT_EQ(Call("GET", e.Api("/nodes/xyz"), "", auth).status, 400);
  EXPECT_EQ(Call("GET", e.Api("/nodes/ffffffffffffffffffffffff"), "", auth).status, 404);
}

INSTANTIATE_TEST_SUITE_P(Engines, ZoneNodeRoutes, ::testing::Values("mysql", "sqlite3"));

// Both checks, each way a header can be wrong, on one zone with node_auth on
// and one with it off.
TEST(ZoneAuth, Table) {
  for (bool node_auth : {true, false}) {
    SCOPED_TRACE(node_auth ? "node_auth on" : "node_auth off");
    ZoneEnv e("sqlite3");
    // Profile values are strings, so the flag is written as text. Each round builds its own
    // ZoneEnv, since the setting has to be there before the start.
    e.profile["global"]["node_auth"] = node_auth ? "true" : "false";
    e.StartServing();
    Registered n = RegisterCommon(e, "127.0.0.11");
    std::string token = LoginOk(e, n);
    // Names the real node and differs from a good token only in its key, so it isolates the
    // signature check. With node_auth off it gets 200.
    std::string forged = *utils::jwt::SignHS256({{"iss", n.id}}, "wrong key");
    // Its issuer has no row, so it is refused in both rounds: turning node_auth off still leaves
    // the node lookup in place.
    std::string ghost = *utils::jwt::SignHS256({{"iss", "aaaaaaaaaaaaaaaaaaaaaaaa"}}, "k");
    std::string zt = ZoneToken(kZoneId);
    // Each bad header differs from a good one in a single point. The scheme must be exactly
    // "Bearer" and one blank. An aud list is accepted with the zone id alone, but refused with a
    // second entry beside it. The token without an issuer is signed with the right salt and key,
    // so only the missing iss can refuse it.
    struct Case {
      const char* name;
      std::string path, method, header;
      int status;
    } cases[] = {
        {"node: none", "/nodes/keepalive", "POST", "", 401},
        {"node: lower-case scheme", "/nodes/keepalive", "POST", "bearer " + token, 401},
        {"node: double blank", "/nodes/keepalive", "POST", "Bearer  " + token, 401},
        {"node: not a token", "/nodes/keepalive", "POST", "Bearer abc", 401},
        {"node: unknown node", "/nodes/keepalive", "POST", "Bearer " + ghost, 401},
        {"node: bad signature", "/nodes/keepalive", "POST", "Bearer " + forged, node_auth ? 401 : 200},
        {"node: good", "/nodes/keepalive", "POST", "Bearer " + token, 200},
        {"node: logout unsigned", "/nodes/logout", "POST", "", 401},
        {"console: unsigned list", "/nodes", "GET", "", 401},
        {"console: unsigned detail", "/nodes/" + n.id, "GET", "", 401},
        {"console: unsigned edit", "/nodes/" + n.id, "PUT", "", 401},
        {"console: lower-case scheme", "/nodes", "GET", "bearer " + zt, 401},
        {"console: double blank", "/nodes", "GET", "Bearer  " + zt, 401},
        {"console: aud list of two", "/nodes", "GET", "Bearer " + ZoneToken({kZoneId, "other"}), 401},
        {"console: aud list of one", "/nodes", "GET", "Bearer " + ZoneToken({kZoneId}), 200},
        {"console: other zone", "/nodes", "GET", "Bearer " + ZoneToken("aaaaaaaaaaaaaaaaaaaaaaaa"), 401},
        {"console: wrong key", "/nodes", "GET", "Bearer " + ZoneToken(kZoneId, "other key"), 401},
        {"console: no issuer", "/nodes", "GET",
         "Bearer " + *utils::jwt::SignHS256({{"aud", kZoneId}}, std::string(utils::jwt::kDefaultZoneTokenSalt) + kZoneKey),
         401},
        {"console: good", "/nodes", "GET", "Bearer " + zt, 200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::pair<std::string, std::string>> h;
      // An empty header field means that no Authorization header is sent at all, not one with an
      // empty value.
      if (!c.header.empty()) h.push_back({"Authorization", c.header});
      // "{}" is a valid keep-alive and a valid edit, so a bad body cannot be what decides a case.
      auto a = Call(c.method, e.Api(c.path), c.method == "GET" ? "" : "{}", h);
      EXPECT_EQ(a.status, c.status) << a.body;
      if (c.status == 401) EXPECT_EQ(a.body, kUnauthorized);
    }
  }
}

}  // namespace
}  // namespace tarni::zone::testing
