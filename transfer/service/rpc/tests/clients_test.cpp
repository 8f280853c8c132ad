// The manager and zone clients against loopback stand-ins.
#include <gtest/gtest.h>

#include <mutex>

#include "transfer/service/rpc/hs256.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/utils/http/server.h"

namespace tarni::transfer::rpc {
namespace {

namespace http = utils::http;

struct Seen {
  // Guards reqs, since handlers append on the server's threads while the test thread reads.
  std::mutex mu;
  std::vector<http::Request> reqs;
  void Add(const http::Request& r) {
    std::lock_guard lk(mu);
    reqs.push_back(r);
  }
  // Returns a copy, so the caller's request stays valid when a later Add grows the vector. At
  // least one request must have been recorded, because back() on an empty vector is undefined.
  http::Request Last() {
    std::lock_guard lk(mu);
    return reqs.back();
  }
};

// Runs a router on a loopback server for the lifetime of the object. Port 0 lets the system pick a
// free port, so Url() is meaningful only after Start(), which the constructor has already called.
class Peer {
 public:
  explicit Peer(http::Router r) : srv_(std::move(r), {.addr = "127.0.0.1:0"}) {
    // ASSERT_TRUE cannot be used in a constructor, so a failed start is recorded and the test goes
    // on to fail in its calls.
    EXPECT_TRUE(srv_.Start().ok());
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(srv_.Port()); }

 private:
  http::Server srv_;
};

Settings ManagerSettings(const std::string& url) {
  Settings s;
  s.manage_url = url;
  s.service_key = "svc-key-1";
  s.manager_timeout = std::chrono::seconds(5);
  return s;
}

// Each handler records the request before answering, so the test can check both what the client
// sent and what it made of the answer. seen and rec are declared before peer and therefore outlive
// the server whose handlers hold references to them.
TEST(Manage, RoutesQueriesAndServiceKey) {
  Seen seen;
  http::Router r;
  auto rec = [&](http::Context& c) { seen.Add(c.req); };
  r.GET("/manager_private/api/v1/check_op", {[&](http::Context& c) {
          rec(c);
          c.Json(200, R"({"ret":-1})");
        }});
  r.GET("/manager_private/api/v1/zones/:id", {[&](http::Context& c) {
          rec(c);
          c.Json(200, R"({"id":"z1","name":"n","Host":"http://h:1","description":"","secret_key":"k","type":1})");
        }});
  r.GET("/manager_private/api/v1/projects/:id", {[&](http::Context& c) {
          rec(c);
          c.Json(404, R"({"errno":300})");
        }});
  r.GET("/manager_private/api/v1/user_info", {[&](http::Context& c) {
          rec(c);
          // Two records for the id "two" and one for any other id give GetUserInfo both sides of
          // its exactly-one rule.
          if (c.req.Query("users_id") == "two") return c.Json(200, R"([{"id":"a"},{"id":"b"}])");
          c.Json(200, R"([{"id":"","name":""}])");
        }});
  r.POST("/manager_private/api/v1/pkg_events", {[&](http::Context& c) {
           rec(c);
           // This body would fail to decode, so the call can succeed only if the client leaves it
           // unread.
           c.Text(200, "<not json>");
         }});
  r.GET("/manager_private/api/v1/auth", {[&](http::Context& c) {
          rec(c);
          c.Json(200, R"({"ret":1})");
        }});
  Peer peer(std::move(r));
  Manage m(ManagerSettings(peer.Url()));

  int64_t ret = 0;
  ASSERT_TRUE(m.CheckTransfer("u1", 1, 0, &ret).ok());
  // A negative ret is a result of the call, not a failure: the status is ok and the value arrives
  // unchanged.
  EXPECT_EQ(ret, -1);
  auto q = seen.Last();
  EXPECT_EQ(q.raw_query, "op_type=1&user_id=u1");  // size 0 is not sent; keys in name order
  EXPECT_EQ(q.Header("x-tarni-service-key"), "svc-key-1");
  ASSERT_TRUE(m.CheckTransfer("u1", 2, 77, &ret).ok());
  EXPECT_EQ(seen.Last().raw_query, "op_type=2&size=77&user_id=u1");

  msg::ZoneA z;
  ASSERT_TRUE(m.GetZoneA("z1", &z).ok());
  EXPECT_EQ(z.host, "http://h:1");  // "Host" fills host
  EXPECT_EQ(z.secret_key, "k");
  // An id cannot change the route: it stays one path segment.
  ASSERT_TRUE(m.GetZoneA("../projects/x", &z).ok());
  // The slashes travel as %2F, so the id is sent as ..%2Fprojects%2Fx and still matches the zones
  // route; the router hands the parameter back decoded.
  EXPECT_EQ(seen.Last().Param("id"), "../projects/x");

  msg::Project p;
  // The answer is 404 with only an errno. The code comes from the body (300), the kind from the
  // HTTP status, and the absent errmsg leaves the message empty.
  auto e = m.GetProject("p1", &p);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, utils::ErrorKind::kNotFound);
  EXPECT_EQ(service::ToAnswer(e.error()).http_code, 404);
  EXPECT_EQ(e.error().code, 300);
  EXPECT_EQ(e.error().message, "");

  msg::UserInfoEx u;
  bool found = false;
  ASSERT_TRUE(m.GetUserInfo("unknown", &u, &found).ok());
  EXPECT_TRUE(found);  // the empty record the manager sends
  EXPECT_EQ(u.id, "");
  // Two records are not an error: the status stays ok and only found tells the caller that there
  // is no single user.
  ASSERT_TRUE(m.GetUserInfo("two", &u, &found).ok());
  EXPECT_FALSE(found);

  EXPECT_TRUE(m.NotifyPackageEvent(R"({"users":["a"]})").ok());  // 200: body not read

  ASSERT_TRUE(m.UserAuth("1", "u_tok", &ret).ok());
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(seen.Last().Header("x-us-authtype"), "1");
  EXPECT_EQ(seen.Last().Header("x-us-token"), "u_tok");
}

TEST(Manage, TransportFailureIsAnError) {
  // Nothing is expected to listen on port 1, so the connection itself fails and there is no answer
  // whose errno could be used; the code is then the general 100.
  Manage m(ManagerSettings("http://127.0.0.1:1"));
  msg::ZoneA z;
  auto e = m.GetZoneA("z", &z);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code, 100);
  EXPECT_EQ(service::ToAnswer(e.error()).http_code, 500);
  EXPECT_FALSE(m.PrivateKeepalive("u").ok());
}

// A minimal target for the Get template. Get returns on a failed status before it decodes, so the
// 404 in the test below leaves x untouched.
struct ZoneOut {
  int x = 0;
  TARNI_JSON(s, f) { f("x", s.x); }
};

// All the zone clients here share one ZoneTokens, so its cache and its count of signed tokens
// carry over from one client to the next.
TEST(Zone, TokensCallsAndErrors) {
  Seen seen;
  http::Router r;
  r.POST("/zone/api/v1/upload", {[&](http::Context& c) {
           seen.Add(c.req);
           c.Json(200, R"({"task_id":"t1","port":7000})");
         }});
  r.GET("/zone/api/v1/retrieve", {[&](http::Context& c) {
          seen.Add(c.req);
          c.Json(404, R"({"errno":108,"errmsg":"resouece not found"})");
        }});
  r.POST("/zone/api/v1/tasks/stop", {[&](http::Context& c) {
           seen.Add(c.req);
           c.Text(502, "<html>bad gateway</html>", "text/html");
         }});
  Peer peer(std::move(r));

  auto tokens = std::make_shared<ZoneTokens>(kDefaultZoneTokenSalt, "center");
  msg::ZoneA za;
  za.id = "zone1";
  za.host = peer.Url();
  za.secret_key = "k1";
  Zone zone(za, tokens, std::chrono::seconds(5));
  msg::UploadReq up;
  msg::TaskRsp rsp;
  ASSERT_TRUE(zone.Upload(up, &rsp).ok());
  EXPECT_EQ(rsp.task_id, "t1");
  std::string a1 = seen.Last().Header("Authorization");
  ASSERT_TRUE(zone.Upload(up, &rsp).ok());
  EXPECT_EQ(seen.Last().Header("Authorization"), a1);
  // Equal headers alone would not prove caching, because the claims hold no time and signing again
  // with the same key gives the same token. The count shows that the second upload reused the
  // first.
  EXPECT_EQ(tokens->signed_count(), 1u);
  ASSERT_EQ(a1.rfind("Bearer ", 0), 0u);
  nlohmann::json claims;
  // VerifyHS256 returns an empty string on success. The 7 skips "Bearer ", checked just above.
  ASSERT_EQ(VerifyHS256(a1.substr(7), tokens->Key("k1"), &claims), "");
  // Comparing the whole object also rules out extra claims, such as an expiry.
  EXPECT_EQ(claims, nlohmann::json({{"iss", "center"}, {"aud", "zone1"}}));

  // A new secret key from the manager gives a token signed with it.
  za.secret_key = "k2";
  // Zone keeps its own copy of the record, so the changed key reaches only a client built after
  // the change.
  Zone zone2(za, tokens, std::chrono::seconds(5));
  ASSERT_TRUE(zone2.Upload(up, &rsp).ok());
  std::string a2 = seen.Last().Header("Authorization");
  EXPECT_NE(a2, a1);
  EXPECT_EQ(VerifyHS256(a2.substr(7), tokens->Key("k2"), &claims), "");

  ZoneOut out;
  // The query is already part of the path; Get only puts the API prefix in front.
  auto e = zone2.Get("/retrieve?path=a", &out);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(service::ToAnswer(e.error()).http_code, 404);
  EXPECT_EQ(e.error().code, 108);
  EXPECT_EQ(seen.Last().Query("path"), "a");

  e = zone2.StopTasks({"t1"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code, 100);  // not a JSON error body: the decoding failure
  EXPECT_EQ(e.error().kind, utils::ErrorKind::kProtocol);

  za.host = "";
  Zone nohost(za, tokens, std::chrono::seconds(5));
  EXPECT_FALSE(nohost.Upload(up, &rsp).ok());
}

// The handler takes 300 ms and the client's own limit is 50 ms. The first call passes only if 0
// means no limit instead of falling back to those 50 ms; the second, given 50 ms explicitly, must
// run out.
TEST(Zone, PostReturnBodyWithoutTimeLimit) {
  http::Router r;
  r.POST("/zone/api/v1/reindex_files_mongodb", {[&](http::Context& c) {
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
           // Wraps the request body in a JSON string. The quotes are still there in the expected
           // text because PostReturnBody hands back the answer undecoded.
           c.Json(200, "\"ok:" + c.req.body + "\"");
         }});
  Peer peer(std::move(r));
  auto tokens = std::make_shared<ZoneTokens>(kDefaultZoneTokenSalt, "center");
  msg::ZoneA za{"z", "", peer.Url(), "", "k"};
  Zone zone(za, tokens, std::chrono::milliseconds(50));
  std::string body;
  ASSERT_TRUE(zone.PostReturnBody("/reindex_files_mongodb", "null", std::chrono::milliseconds(0), &body).ok());
  EXPECT_EQ(body, "\"ok:null\"");
  EXPECT_FALSE(zone.PostReturnBody("/reindex_files_mongodb", "null", std::chrono::milliseconds(50), &body).ok());
}

}  // namespace
}  // namespace tarni::transfer::rpc

namespace tarni::transfer::rpc {
namespace {

// A token that cannot be signed (a code name that is not UTF-8 has no JSON
// form) fails the zone call before anything is sent.
TEST(Zone, SigningFailureSendsNothing) {
  Seen seen;
  http::Router r;
  r.POST("/zone/api/v1/upload", {[&](http::Context& c) {
           seen.Add(c.req);
           c.Json(200, R"({"task_id":"t1"})");
         }});
  Peer peer(std::move(r));
  // The literal is split because a hex escape takes every hex digit after it, and the "e" of "er"
  // would be read as part of \xff. The byte 0xff never occurs in UTF-8.
  auto tokens = std::make_shared<ZoneTokens>(kDefaultZoneTokenSalt, "cent\xff" "er");
  msg::ZoneA za{"zone1", "", peer.Url(), "", "k1"};
  Zone zone(za, tokens, std::chrono::seconds(5));
  msg::UploadReq up;
  msg::TaskRsp rsp;
  auto e = zone.Upload(up, &rsp);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message.find("sign zone token"), std::string::npos) << e.error().message;
  // Last() would be undefined here, so the list itself is checked.
  EXPECT_TRUE(seen.reqs.empty());
}

// The salt is a setting: the key of the tokens is that salt followed by the
// zone's secret key, and a token made with one salt fails with another.
TEST(ZoneTokens, KeyIsTheSaltedSecret) {
  struct Case {
    std::string salt, secret;
  } cases[] = {{kDefaultZoneTokenSalt, "k1"}, {"A1b2C3d4E5f6G7h8I9j0K", "k1"}, {"A1b2C3d4E5f6G7h8I9j0K", ""}};
  for (const auto& c : cases) {
    ZoneTokens tokens(c.salt, "center");
    msg::ZoneA za{"zone9", "", "http://h", "", c.secret};
    std::string err;
    std::string t = tokens.Get(za, &err);
    ASSERT_EQ(err, "");
    nlohmann::json claims;
    // The key is joined by hand instead of taken from tokens.Key, so the test fails if Key builds
    // it in another way.
    EXPECT_EQ(VerifyHS256(t, c.salt + c.secret, &claims), "") << c.salt;
    EXPECT_EQ(claims, nlohmann::json({{"iss", "center"}, {"aud", "zone9"}}));
    // Picks whichever of the two salts did not sign the token, so the check below must return an
    // error text.
    std::string other = c.salt == kDefaultZoneTokenSalt ? "A1b2C3d4E5f6G7h8I9j0K" : kDefaultZoneTokenSalt;
    EXPECT_NE(VerifyHS256(t, other + c.secret, &claims), "") << c.salt;
  }
}

}  // namespace
}  // namespace tarni::transfer::rpc
