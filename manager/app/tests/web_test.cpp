// The manager binary over HTTP: sign-in, its error table and captcha,
// binding, keep-alive with events, sign-out, the private API's frame.
#include <gd.h>
#include <gmock/gmock.h>

#include <regex>

#include "manager/app/tests/manager_env.h"
#include "manager/app/web.h"
#include "manager/login/tests/ldap_directory.h"

namespace tarni::manager::testing {
namespace {

using ::testing::HasSubstr;

// Follows one session from sign-in to sign-out and checks each step in three places: the HTTP
// answer, the token's key in Redis and the user_login row in the database. The token from the
// first answer is used for all later calls, so the last keep-alive shows what a client holding an
// ended token gets.
TEST_F(ManagerProgram, PasswordSignInMakesASessionThatSignOutEnds) {
  const std::string uid = AddUser("alice", "alice-pw-1");
  Sql("INSERT INTO zone (id, name, host, secret_key, type) VALUES (?, 'z1', 'http://zone.test', 'zone-secret-xyz', 0)",
      {appkit::GetMongoObjectId()});
  StartManager();
  Answer a = SignIn("alice", "alice-pw-1");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.Json();
  const std::string token = j["token"];
  // The token is the user id, an underscore and 40 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(token, std::regex("^" + uid + "_[0-9a-f]{40}$"))) << token;
  EXPECT_FALSE(j["user_info"].contains("password"));
  EXPECT_EQ(j["user_info"]["id"], uid);
  // The tolerance of 30 s covers the time that passes between the sign-in and this read of the
  // remaining lifetime.
  EXPECT_NEAR(Ttl(keys::Token(token)), 7200, 30);
  EXPECT_EQ(Int("SELECT state FROM user_login WHERE user_id = ?", {uid}), 1);

  Answer p = Call("GET", "/tarni/api/v1/projects?page_num=1&page_size=10", "", token);
  EXPECT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.Json()["total"], 0);
  // Pages outside the bounds (an offset that overflows among them) are refused.
  for (const char* q : {"page_num=1&page_size=4611686018427387904", "page_num=4611686018427387904&page_size=2",
                        "page_num=-1&page_size=10", "page_num=1&page_size=-10", "page_num=1&page_size=10001"}) {
    // 4611686018427387904 is 2^62, so as a page number with a page size of 2 the product is 2^63,
    // one more than int64_t can hold. The bounds must refuse it before such a product reaches a
    // query.
    Answer bad = Call("GET", std::string("/tarni/api/v1/projects?") + q, "", token);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(bad.body, R"({"errno":158})") << q;
  }
  Answer z = Call("GET", "/tarni/api/v1/zones", "", token);
  EXPECT_EQ(z.status, 200) << z.body;
  ASSERT_EQ(z.Json()["zone_list"].size(), 1u);
  EXPECT_EQ(z.Json()["zone_list"][0]["name"], "z1");
  // The raw body is searched, not a field of it, so the zone's key would be found under any field
  // name.
  EXPECT_EQ(z.body.find("zone-secret-xyz"), std::string::npos);

  Answer out = Call("POST", "/tarni/api/v1/logout", "{}", token);
  EXPECT_EQ(out.status, 200) << out.body;
  // -2 is the Redis TTL reply for a key that does not exist: the session was removed, not just
  // left to expire.
  EXPECT_EQ(Ttl(keys::Token(token)), -2);
  EXPECT_EQ(Int("SELECT state FROM user_login WHERE user_id = ?", {uid}), 0);
  Answer again = Call("POST", "/tarni/api/v1/keepalive", "{}", token);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"errno":101})");
  // The activity log has the sign-in and the sign-out.
  for (int i = 0; i < 200 && Int("SELECT COUNT(*) FROM log_op WHERE operator_id = ?", {uid}) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The wait above ends at two rows of this user or after about 5 s (200 turns of 25 ms). Counting
  // by action then shows one row of each kind, which a bare total of two would not.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM log_op WHERE operator_id = ? AND action = 1 AND details = 'Login!'", {uid}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM log_op WHERE operator_id = ? AND action = 2", {uid}), 1);
}

// Each account is prepared to fail at a different check. Apart from the unknown user and the wrong
// password, the sign-ins with an account and a password send the right one, so their error can
// only come from the check under test.
TEST_F(ManagerProgram, SignInErrorTable) {
  // Failed sign-ins are counted per account, and three of them bring the captcha error 198. Counts
  // left from before would hide the errors expected here.
  ForgetLoginErrors({"bob", "nobody", "blacky", "nocomp", "expired", "guarded"});
  const std::string missing_company = appkit::GetMongoObjectId();
  const std::string expired_company = appkit::GetMongoObjectId();
  Sql("INSERT INTO company (id, name, expired_at) VALUES (?, 'old', '2001-01-01 00:00:00')", {expired_company});
  AddUser("bob", "bob-pw-123");
  const std::string black = AddUser("blacky", "black-pw-1");
  Sql("INSERT INTO yw_black_list (user_id) VALUES (?)", {black});
  // This company id is not inserted anywhere, so the user points to a company without a row (290),
  // unlike the expired one, which has a row with a past date (292).
  AddUser("nocomp", "nocomp-pw-1", missing_company);
  AddUser("expired", "expired-pw-1", expired_company);
  AddUser("guarded", "guarded-pw-1", "", "sg-1");
  Sql("INSERT INTO security_group_detail (sg_id, sg_detail) VALUES ('sg-1', 'other-device')");
  StartManager();
  // The body is kept as raw text so that a case can send something that is not JSON.
  struct Case {
    const char* name;
    std::string body;
    int status;
    int err;
  } cases[] = {
      {"not json", "{", 400, 158},
      {"no password", R"({"account":"bob"})", 400, 158},
      {"no account", R"({"password":"x"})", 400, 158},
      {"unknown user", R"({"account":"nobody","password":"x"})", 500, 195},
      {"wrong password", R"({"account":"bob","password":"wrong"})", 500, 202},
      {"blacklisted", R"({"account":"blacky","password":"black-pw-1"})", 500, 206},
      {"company missing", R"({"account":"nocomp","password":"nocomp-pw-1"})", 500, 290},
      {"company expired", R"({"account":"expired","password":"expired-pw-1"})", 500, 292},
      {"device refused", R"({"account":"guarded","password":"guarded-pw-1","device_uuid":"dev-1"})", 403, 162},
  };
  for (const auto& c : cases) {
    Answer a = Call("POST", "/tarni/api/v1/login", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // The whole body is compared: a refusal carries the error number and nothing else.
    EXPECT_EQ(a.body, "{\"errno\":" + std::to_string(c.err) + "}") << c.name;
  }
  // The allowed device passes; an e-mail signs in as well.
  Sql("INSERT INTO security_group_detail (sg_id, sg_detail) VALUES ('sg-1', 'dev-1')");
  // The row was added while the program runs and counts at the next sign-in, without a restart.
  EXPECT_EQ(SignIn("guarded", "guarded-pw-1").status, 200);
  // The table tried bob twice, once without a password and once with a wrong one. That is still
  // under three failures, so no captcha is asked for here.
  EXPECT_EQ(Call("POST", "/tarni/api/v1/login", R"({"email":"bob@mail.test","password":"bob-pw-123"})").status, 200);
}

// Walks through the captcha in order: three failures, a refused right password, a wrong answer,
// then the right answer read from the cache. Each refusal hands out the captcha id that the next
// step needs.
TEST_F(ManagerProgram, ThreeWrongPasswordsAskForACaptcha) {
  AddUser("carol", "carol-pw-1");
  StartManager();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SignIn("carol", "nope").status, 500);
  // A lifetime above 250 s shows that the count exists and has an expiry; a missing key (-2) or
  // one without expiry (-1) would fail here.
  EXPECT_EQ(Ttl(keys::LoginErrorCount("carol")) > 250, true);
  // Even the right password now needs the captcha.
  Answer a = SignIn("carol", "carol-pw-1");
  ASSERT_EQ(a.status, 400) << a.body;
  auto j = a.Json();
  EXPECT_EQ(j["errno"], 198);
  const std::string id = j["captcha_id"];
  ASSERT_FALSE(id.empty());
  Answer wrong = SignIn("carol", "carol-pw-1", json::Value{{"captcha_id", id}, {"input_value", "zzzz"}}.dump());
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.Json()["errno"], 198);
  // A wrong answer brings a new captcha, so the steps below must go on with the new id.
  EXPECT_NE(wrong.Json()["captcha_id"], id);

  // The picture of a captcha decodes as a PNG.
  const std::string fresh = wrong.Json()["captcha_id"];
  Answer png = Call("GET", "/tarni/api/v1/captcha/" + fresh + "/image");
  ASSERT_EQ(png.status, 200);
  // gd returns null for data it cannot read as a PNG. The image belongs to the caller, hence the
  // gdImageDestroy below.
  gdImagePtr im = gdImageCreateFromPngPtr(static_cast<int>(png.body.size()), png.body.data());
  ASSERT_NE(im, nullptr);
  EXPECT_GT(gdImageSX(im), 0);
  gdImageDestroy(im);
  EXPECT_EQ(Call("GET", "/tarni/api/v1/captcha/unknownid123/image").body, R"({"errno":158})");

  // The right answer lets the right password through and clears the count.
  auto stored = appkit::cache::DoGetJson(std::string("captcha:") + fresh);
  ASSERT_TRUE(stored.ok());
  auto digits = json::Value::parse(stored->dump());
  ASSERT_TRUE(digits.contains("Img"));
  std::string b64 = digits["Img"], bytes;
  // {"Img": base64 of one byte per digit}
  static const std::string kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int val = 0, bits = -8;
  for (char ch : b64) {
    auto pos = kAlpha.find(ch);
    // The padding character '=' is not in the alphabet and ends the loop.
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      // The stored bytes are the digit values 0 to 9; adding '0' turns them into the characters a
      // user would type.
      bytes.push_back(static_cast<char>('0' + ((val >> bits) & 0xFF)));
      bits -= 8;
    }
  }
  Answer ok = SignIn("carol", "carol-pw-1", json::Value{{"captcha_id", fresh}, {"input_value", bytes}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Ttl(keys::LoginErrorCount("carol")), -2);
}

// Two sessions of one user compete for the user's single client binding. The first binds, the
// second is refused until it uses force, and the first then learns of its loss.
TEST_F(ManagerProgram, BindingKeepAliveEventsAndForcedRebinding) {
  const std::string uid = AddUser("dave", "dave-pw-1");
  StartManager();
  const std::string first = TokenOf(SignIn("dave", "dave-pw-1"));
  const std::string second = TokenOf(SignIn("dave", "dave-pw-1"));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  auto activate = [&](const std::string& token, int compat, int force) {
    return Call("POST", "/tarni/api/v1/app/activate",
                json::Value{{"os_type", "linux"}, {"app_version", "1"}, {"device_uuid", "d"},
                            {"compatibility", compat}, {"is_force", force}}
                    .dump(),
                token);
  };
  // 5 and 25 lie on either side of the accepted compatibility range, with separate errors for too
  // low and too high; 15 lies inside it.
  EXPECT_EQ(activate(first, 5, 0).body, R"({"errno":113})");
  EXPECT_EQ(activate(first, 25, 0).body, R"({"errno":114})");
  ASSERT_EQ(activate(first, 15, 0).status, 200);
  // Without force a binding held by another session stands, and the newcomer gets a conflict.
  Answer refused = activate(second, 15, 0);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"errno":161})");

  // The keep-alive renews binding and session and hands on the events once.
  Expire(keys::ActiveApp(uid), 10);
  Expire(keys::Token(first), 100);
  transfer_.Put(uid, json::Value::array({{{"event", "pkg_arrived"}, {"id", 7}}}));
  Answer k = Call("POST", "/tarni/api/v1/keepalive", "{}", first);
  ASSERT_EQ(k.status, 200) << k.body;
  EXPECT_EQ(k.Json()["events"].size(), 1u);
  EXPECT_EQ(k.Json()["events"][0]["id"], 7);
  EXPECT_NEAR(Ttl(keys::ActiveApp(uid)), 60, 5);
  EXPECT_NEAR(Ttl(keys::Token(first)), 7200, 30);
  Answer drained = Call("POST", "/tarni/api/v1/keepalive", "{}", first);
  EXPECT_EQ(drained.body, R"({"events":[]})");
  EXPECT_GE(transfer_.Calls(), 2);

  // A second client binds by force: the first one is told at its next keep-alive.
  ASSERT_EQ(activate(second, 15, 1).status, 200);
  Answer kicked = Call("POST", "/tarni/api/v1/keepalive", "{}", first);
  EXPECT_EQ(kicked.status, 403);
  EXPECT_EQ(kicked.body, R"({"errno":164})");
  // The notice 164 is given once; the same call then answers 163. Neither is a 401, and the second
  // client's binding is not disturbed.
  EXPECT_EQ(Call("POST", "/tarni/api/v1/keepalive", "{}", first).body, R"({"errno":163})");
  EXPECT_EQ(Call("POST", "/tarni/api/v1/keepalive", "{}", second).status, 200);
}

TEST_F(ManagerProgram, KeepAliveEventsComeFromTheKeyedTransferRoute) {
  const std::string uid = AddUser("erin", "erin-pw-1");
  StartManager();
  const std::string token = TokenOf(SignIn("erin", "erin-pw-1"));
  ASSERT_EQ(Call("POST", "/tarni/api/v1/app/activate", R"({"compatibility":15})", token).status, 200);
  transfer_.Put(uid, json::Value::array({{{"id", 1}}}));
  // Only the manager's key opens the stand-in: a caller without it is refused.
  http::HeaderMap none;
  // The header map is empty, so this request carries no service key.
  auto direct = http::CallAPI("GET", transfer_.Url() + "/transfer_private/api/v1/events?user_id=" + uid, "", &none,
                              std::chrono::seconds(5));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->status, 401);
  // The event is still there for the manager: the refused call above did not take it.
  EXPECT_EQ(Call("POST", "/tarni/api/v1/keepalive", "{}", token).Json()["events"].size(), 1u);
}

TEST_F(ManagerProgram, KeepAliveWithoutTheTransferServiceAnswersNoEvents) {
  AddUser("gina", "gina-pw-1");
  // Nothing is expected to listen on port 1, so the request for events fails. The keep-alive must
  // still succeed with an empty list, and the failure shows only in the log.
  StartManager({}, "http://127.0.0.1:1");
  const std::string token = TokenOf(SignIn("gina", "gina-pw-1"));
  ASSERT_EQ(Call("POST", "/tarni/api/v1/app/activate", R"({"compatibility":15})", token).status, 200);
  Answer k = Call("POST", "/tarni/api/v1/keepalive", "{}", token);
  EXPECT_EQ(k.status, 200);
  EXPECT_EQ(k.body, R"({"events":[]})");
  EXPECT_TRUE(prog_->WaitLog("events of user"));
  // A captcha asked for directly: its id and its picture.
  Answer c = Call("GET", "/tarni/api/v1/captcha");
  ASSERT_EQ(c.status, 200);
  const std::string id = c.Json()["captcha_id"];
  EXPECT_EQ(Call("GET", "/tarni/api/v1/captcha/" + id + "/image").status, 200);
}

TEST_F(ManagerProgram, PrivateApiNeedsTheServiceKey) {
  StartManager();
  Answer a = Call("GET", "/manager_private/api/v1/zones/abc");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"errno":101})");
  // This call and the next differ only in the key. The wrong key gets 401 although the path has no
  // route, so the key is checked before the path; only a caller with the right key learns that the
  // route does not exist.
  Answer b = Call("POST", "/manager_private/api/v1/anything", "{}", "", {{http::kServiceKeyHeader, {"wrong"}}});
  EXPECT_EQ(b.status, 401);
  Answer c = Call("POST", "/manager_private/api/v1/anything", "{}", "", {{http::kServiceKeyHeader, {kServiceKey}}});
  EXPECT_EQ(c.status, 404);
  EXPECT_EQ(c.body, R"({"errno":158})");
}

TEST_F(ManagerProgram, StartFailsWithoutTheStorageCheckSection) {
  // The profile has just the log and http sections, so the start must end at a required section it
  // cannot find.
  prog_->WriteProfile({{"log", {{"xml", "/nonexistent.xml"}}}, {"http", {{"addr", "127.0.0.1:1"}}}});
  prog_->Start();
  // Waiting for the exit first means that the log is read after the program has written its last
  // line.
  EXPECT_EQ(prog_->WaitExit(), 2);
  EXPECT_THAT(prog_->Log(), HasSubstr("is missing"));
  prog_.reset();
}

// Signs in against a test directory while the database holds a different password for the same
// account, so each result shows which of the two decided.
TEST_F(ManagerProgram, DirectorySignInBindsThroughThePrincipalName) {
  ForgetLoginErrors({"frank@corp.test", "fr*"});
  login::testing::TestDirectory dir;
  dir.AddUser("frank", "frank@corp.test", "dir-pw-1", "frank@corp.test", "Frank");
  // The stored digest is of another password: the directory decides.
  const std::string uid = AddUser("frank@corp.test", "not-the-directory-pw");
  StartManager({{"ldap_url", dir.url()}, {"base_dn", dir.base()}});
  EXPECT_TRUE(prog_->WaitLog("ldap://"));  // the one warning of a plain directory URL
  Answer a = SignIn("frank@corp.test", "dir-pw-1");
  ASSERT_EQ(a.status, 200) << a.body << prog_->Log();
  EXPECT_EQ(a.Json()["user_info"]["id"], uid);
  // The password stored in the database is refused: there is no fallback to it when the directory
  // says no.
  EXPECT_EQ(SignIn("frank@corp.test", "not-the-directory-pw").body, R"({"errno":202})");
  // A filter character in the account finds nobody in the directory.
  AddUser("fr*", "x");
  // Placed unescaped in a search filter, "fr*" would match frank, whose password this is, and the
  // sign-in would succeed. The account has a row of its own, so the answer is 202 and not the
  // unknown user's 195.
  EXPECT_EQ(SignIn("fr*", "dir-pw-1").body, R"({"errno":202})");
}

// The frame of the program's router: a throwing handler answers 500 {"errno":182}.
TEST(ManagerFrame, ThrowingHandlerAnswers182) {
  // The router runs inside the test process and Serve is called directly, so neither the manager
  // binary nor a socket takes part.
  http::Router r;
  app::InstallFrame(r, kServiceKey);
  r.GET("/tarni/api/v1/boom", {[](http::Context&) -> void { throw std::runtime_error("boom"); }});
  http::Request req;
  req.method = "GET";
  // The path lies outside the private API and the request has no service key, so the answer comes
  // from the handler's exception and not from the key check.
  req.path = req.target = "/tarni/api/v1/boom";
  http::Response rsp;
  r.Serve(req, rsp);
  EXPECT_EQ(rsp.status, 500);
  EXPECT_EQ(rsp.body, R"({"errno":182})");
  // A substring match leaves room for a charset after the media type.
  EXPECT_THAT(rsp.headers.Get("Content-Type"), HasSubstr("application/json"));
}

}  // namespace
}  // namespace tarni::manager::testing
