// The console routes of the manager's private API, against the real binary:
// each route's error numbers, its stored effect and its activity-log row.
#include <gmock/gmock.h>

#include <thread>

#include "manager/app/tests/manager_env.h"
#include "manager/login/authenticator.h"
#include "manager/login/tests/ldap_directory.h"
#include "utils/utils/jwt/jwt.h"

namespace tarni::manager::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Path prefix that Priv puts before the path it is given, so the tests name routes relative to it.
// The last test joins it by hand, because it has to send its requests without the service key.
constexpr const char* kP = "/manager_private/api/v1";
// base64 of "company-console-key-0123456789"
constexpr const char* kSaltB64 = "Y29tcGFueS1jb25zb2xlLWtleS0wMTIzNDU2Nzg5";
// The raw bytes behind kSaltB64: login requests carry the base64 form, while the tests verify the
// returned token with this one. Change both together, or the token checks fail even though the
// route works.
constexpr const char* kSalt = "company-console-key-0123456789";

// Builds the compact refusal body, for example {"errno":158} for 158. Callers compare it as a
// whole string, so an extra field or a space in the answer makes the check fail.
std::string Errno(int n) { return "{\"errno\":" + std::to_string(n) + "}"; }

// Fixture for tests that seed rows by SQL, start the manager and then call it over HTTP. Profile
// settings have to be in profile_extra_ before StartManager; rows may also be changed later, when
// a test wants the database to move behind the manager's back.
class Console : public ManagerProgram {
 protected:
  Answer Priv(const std::string& method, const std::string& path, const std::string& body = "",
              http::HeaderMap h = {}) {
    // h is a copy, so adding the key leaves the caller's map alone. The assignment replaces an
    // entry of the same name, so a request sent through Priv carries the valid service key
    // whatever headers were passed.
    h[http::kServiceKeyHeader] = {kServiceKey};
    return Call(method, std::string(kP) + path, body, "", h);
  }
  // Audit headers whose values the activity-log checks look for again. Requests sent without them
  // are logged with "admin" as both operator id and operator name.
  static http::HeaderMap Operator() {
    return {{"operator_id", {"op-7"}}, {"operator_name", {"Olga"}}, {"company_id", {"comp-9"}}, {"X-Real-IP", {"10.1.2.3"}}};
  }
  // Waits until the activity log holds `n` rows matching the condition.
  int64_t LogRows(const std::string& where, const utils::db::Args& args, int64_t n = 1) {
    // Kept outside the loop so that a timeout returns the last count seen. The caller's EXPECT_EQ
    // then reports how many rows there really were.
    int64_t got = 0;
    // Log rows may appear after the HTTP answer, hence the polling: 400 rounds of 25 ms give about
    // 10 seconds before giving up.
    for (int i = 0; i < 400; ++i) {
      got = Int("SELECT COUNT(*) FROM log_op WHERE " + where, args);
      // Stops at n or more, so a surplus already present is returned and fails the caller's
      // equality check. A surplus row written after this moment goes unseen.
      if (got >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return got;
  }
  // Inserts straight into the table and returns the new id. The quota matters to the workspace and
  // storage-check tests, which pass their own figure; the others keep the 0.
  std::string AddCompany(int64_t storage_quota = 0) {
    std::string id = appkit::GetMongoObjectId();
    Sql("INSERT INTO company (id, name, storage_quota) VALUES (?, 'Acme', ?)", {id, storage_quota});
    return id;
  }
  // Writes the zone by SQL, past the checks of the /zone route, and links it to no company. A test
  // that needs the link adds the company_zone row itself.
  std::string AddZone(const std::string& host, const std::string& key, int type = 0) {
    std::string id = appkit::GetMongoObjectId();
    Sql("INSERT INTO zone (id, name, host, secret_key, type) VALUES (?, 'zone', ?, ?, ?)", {id, host, key, type});
    return id;
  }
  // A session of the user as the web sign-in makes it.
  std::string Session(const std::string& account, const std::string& password) {
    Answer a = SignIn(account, password);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns a string. After a failed sign-in the test therefore goes on.
    EXPECT_EQ(a.status, 200) << a.body;
    return TokenOf(a);
  }
  // Redis answers TTL with -2 for a missing key and -1 for a key without expiry, so a key that
  // never expires counts as existing here.
  static bool KeyExists(const std::string& key) { return Ttl(key) != -2; }
  // The rows read so far from the user table of this test's database: the
  // server's table statistics, switched on here and left on (other tests
  // may count at the same time).
  int64_t UserRowsRead() {
    Sql("SET GLOBAL userstat = 1");
    // The counter is cumulative, so callers subtract two readings. SUM over no rows is NULL, which
    // IFNULL turns into 0 when the table has no statistics yet. Keep the test's own queries on the
    // user table out of the span between two readings, since they would be counted too.
    return Int("SELECT IFNULL(SUM(ROWS_READ), 0) FROM information_schema.TABLE_STATISTICS WHERE "
               "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'user'");
  }

  // One refused request per row: its status and the body {"errno": n}.
  struct Refusal {
    const char* name;
    std::string body;
    int status, err;
  };
  // Sends the rows in order to one route, without operator headers. The EXPECT checks let the
  // remaining rows run after a failure, and the row's name in the message tells which one broke.
  void ExpectRefused(const std::string& method, const std::string& path, const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      Answer a = Priv(method, path, c.body);
      EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
      EXPECT_EQ(a.body, Errno(c.err)) << c.name;
    }
  }
};

// ---- B18: the company administrators' sign-in ----

TEST_F(Console, AdminLoginSignsWithTheGivenKeyAndCountsFailures) {
  // Accounts of their own: the failure counters live in the shared Redis.
  const std::string chief = "chief" + appkit::GetMongoObjectId().substr(16);
  // An object id has 24 hex digits, so substr(16) keeps the last eight: enough to keep this run's
  // counters apart from those of earlier runs.
  const std::string nobody = "nobody" + appkit::GetMongoObjectId().substr(16);
  // The account's e-mail becomes the account name plus "@mail.test", which the sign-in by e-mail
  // further down relies on. The id is kept to compare with the token's issuer and the log rows.
  const std::string uid = AddUser(chief, "chief-pw-123");
  StartManager();
  // Separate from Refusal because a failed sign-in answers with more than an errno, so its body
  // cannot be compared with Errno(n) as a whole.
  struct Case {
    const char* name;
    std::string body;
    int status;
    int err;
    long long err_cnt;  // 0: a 400 answer without a count
  } cases[] = {
      {"not json", "{", 400, 158, 0},
      {"no password", R"({"account":")" + chief + R"(","token_salt":")" + std::string(kSaltB64) + "\"}", 400, 158, 0},
      {"no account or email", R"({"password":"x","token_salt":")" + std::string(kSaltB64) + "\"}", 400, 158, 0},
      {"empty token_salt", R"({"account":")" + chief + R"(","password":"chief-pw-123","token_salt":""})", 400, 158, 0},
      {"no token_salt", R"({"account":")" + chief + R"(","password":"chief-pw-123"})", 400, 158, 0},
      {"token_salt not base64", R"({"account":")" + chief + R"(","password":"chief-pw-123","token_salt":"!!!!"})", 400, 158, 0},
      {"unknown user", R"({"account":")" + nobody + R"(","password":"x","token_salt":")" + std::string(kSaltB64) + "\"}", 500,
       195, 1},
      {"wrong password", R"({"account":")" + chief + R"(","password":"bad","token_salt":")" + std::string(kSaltB64) + "\"}", 500,
       202, 1},
      {"wrong again", R"({"account":")" + chief + R"(","password":"bad2","token_salt":")" + std::string(kSaltB64) + "\"}", 500,
       202, 2},
  };
  // The order of the rows matters, as failures are counted per account: the unknown name gets 1,
  // then the known one gets 1 and 2. That the known account starts at 1 also shows that the
  // malformed requests before it were not counted.
  for (const auto& c : cases) {
    Answer a = Priv("POST", "/login", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // Malformed requests must answer with the bare errno, so the whole body is compared and the
    // checks on the count and captcha fields are skipped.
    if (c.err_cnt == 0) {
      EXPECT_EQ(a.body, Errno(c.err)) << c.name;
      continue;
    }
    auto j = a.Json();
    EXPECT_EQ(j["errno"], c.err) << c.name;
    EXPECT_EQ(j["err_cnt"], c.err_cnt) << c.name;
    EXPECT_TRUE(j.contains("pic_url") && j.contains("captcha_id")) << c.name;
  }
  // A lower bound and not an exact figure, since the expiry has been running down since the last
  // failure. It also rules out -1, a counter that would never expire.
  EXPECT_GT(Ttl(keys::LoginErrorCount(chief)), 250);

  // A sign-in reads the user's row once.
  int64_t read_before = UserRowsRead();
  EXPECT_EQ(Priv("POST", "/login",
                 json::Value{{"account", chief}, {"password", "bad3"}, {"token_salt", kSaltB64}}.dump())
                .Json()["err_cnt"],
            3);
  // The difference covers the one request in between. A second lookup of the user, say one for the
  // password and one for the id, would make it 2.
  EXPECT_EQ(UserRowsRead() - read_before, 1) << "a refused sign-in";
  read_before = UserRowsRead();
  // The address header is set on this request alone, so that the log check below can tell this
  // sign-in from the later one by e-mail.
  Answer ok = Priv("POST", "/login",
                   json::Value{{"account", chief}, {"password", "chief-pw-123"}, {"token_salt", kSaltB64}}.dump(),
                   {{"X-Real-IP", {"10.9.9.9"}}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(UserRowsRead() - read_before, 1) << "a sign-in";
  auto j = ok.Json();
  // Exactly token and expire. A field added to the answer fails here, which guards against handing
  // out more of the user's record.
  EXPECT_EQ(j.size(), 2u) << ok.body;
  // Verified with the decoded key, so this also proves that the route decodes token_salt before
  // signing. require_exp refuses a token without an expiry.
  auto claims = utils::jwt::VerifyHS256(j["token"].get<std::string>(), kSalt, {.require_exp = true});
  ASSERT_TRUE(claims.ok()) << claims.error().message;
  EXPECT_EQ((*claims)["iss"], uid);
  // The token lives for 1800 seconds, half an hour. Taking exp minus iat keeps the check
  // independent of the clock and of how long the request took.
  EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 1800);
  EXPECT_EQ(j["expire"], (*claims)["exp"]);
  // The counterpart of the check above: the signature must depend on the key the request sent, so
  // a different key has to fail.
  EXPECT_FALSE(utils::jwt::VerifyHS256(j["token"].get<std::string>(), "another-key").ok());
  // -2 means that the key is gone: a successful sign-in removes the failure counter and does not
  // merely set it to zero.
  EXPECT_EQ(Ttl(keys::LoginErrorCount(chief)), -2);
  // The e-mail signs in as well.
  EXPECT_EQ(Priv("POST", "/login",
                 json::Value{{"email", chief + "@mail.test"}, {"password", "chief-pw-123"}, {"token_salt", kSaltB64}}.dump())
                .status,
            200);
  // Two sign-ins of this user succeeded, by account and by e-mail. The ip condition narrows the
  // count to the first, so exactly one row is expected.
  EXPECT_EQ(LogRows("operator_id = ? AND action = 1 AND details = '以管理员身份登陆' AND ip = '10.9.9.9'", {uid}), 1);
  // Success and failure share action 1 and differ in the details text. The three rows are the two
  // wrong passwords of the table and the one sent while counting row reads; the unknown name has
  // no row under this uid.
  EXPECT_EQ(LogRows("operator_id = ? AND action = 1 AND details = '以管理员身份登陆失败'", {uid}, 3), 3);
}

TEST_F(Console, AdminLoginThroughTheDirectory) {
  login::testing::TestDirectory dir;
  const std::string suffix = appkit::GetMongoObjectId().substr(16);
  const std::string upn = "gina" + suffix + "@corp.test";
  // The directory entry and the local user below share the upn as their account name. That links
  // them: the directory checks the password, and the local row supplies the id for the token.
  dir.AddUser("gina" + suffix, upn, "dir-pw-1", upn, "Gina");
  // The stored digest is of another password: the directory decides.
  const std::string uid = AddUser(upn, "not-the-directory-pw");
  // The directory has to be running before this call, as its URL and base DN are handed to the
  // manager at start.
  StartManager({{"ldap_url", dir.url()}, {"base_dn", dir.base()}});
  auto login = [&](const std::string& pw) {
    return Priv("POST", "/login", json::Value{{"account", upn}, {"password", pw}, {"token_salt", kSaltB64}}.dump());
  };
  // Taken after the user was added and the program started, so that reads from the setup do not
  // enter the difference.
  const int64_t read_before = UserRowsRead();
  Answer ok = login("dir-pw-1");
  ASSERT_EQ(ok.status, 200) << ok.body << prog_->Log();
  EXPECT_EQ(UserRowsRead() - read_before, 1);  // the user's row, once
  auto claims = utils::jwt::VerifyHS256(ok.Json()["token"].get<std::string>(), kSalt, {.require_exp = true});
  ASSERT_TRUE(claims.ok()) << claims.error().message;
  EXPECT_EQ((*claims)["iss"], uid);
  // This password matches the locally stored digest, yet it must be refused: with a directory
  // configured there is no fallback to the local password. The count of 1 shows that directory
  // failures are counted as well.
  Answer bad = login("not-the-directory-pw");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.Json()["errno"], 202);
  EXPECT_EQ(bad.Json()["err_cnt"], 1);
}

// ---- B1-B3: users and passwords ----

TEST_F(Console, CreateUserErrorTableAndAuditRow) {
  const std::string company = AddCompany();
  AddUser("taken", "taken-pw-123");
  StartManager();
  // Starts from a request that would be accepted and overwrites the given fields. Each row thus
  // has one wrong field, and the errno can be put down to it.
  auto body = [&](json::Value change) {
    json::Value b = {{"account", "newbie"},   {"password", "newbie-pw-1"}, {"user_name", "New Bie"},
                     {"email", "new@x.test"}, {"company_id", company},     {"mobile_phone", "123"},
                     {"role", 0},             {"company_role", 2},         {"user_id", ""},
                     {"username", "New Bie"}, {"phone_number", "123"}};
    if (change.is_object()) b.update(change);
    return b.dump();
  };
  // Two results are easy to mix up: an empty password has its own number, 200, instead of the
  // general 158, and a used e-mail and a used account share 175. The "account used" row keeps an
  // unused e-mail, so the account alone causes the refusal.
  ExpectRefused("POST", "/user", {
      {"not json", "[", 400, 158},
      {"blank account", body({{"account", "   "}}), 400, 158},
      {"account too long", body({{"account", std::string(46, 'a')}}), 400, 158},
      {"user name too long", body({{"user_name", std::string(51, 'n')}}), 400, 158},
      {"phone too long", body({{"mobile_phone", std::string(46, '1')}}), 400, 158},
      {"role 2", body({{"role", 2}}), 400, 158},
      {"company role 4", body({{"company_role", 4}}), 400, 158},
      {"empty password", body({{"password", ""}}), 400, 200},
      {"not an e-mail", body({{"email", "no-at-sign"}}), 400, 243},
      {"unknown company", body({{"company_id", appkit::GetMongoObjectId()}}), 400, 290},
      {"e-mail used", body({{"email", "taken@mail.test"}}), 400, 175},
      {"account used", body({{"account", "taken"}}), 400, 175},
  });
  // Just the seeded user is left, so none of the refused requests stored a row before failing.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user"), 1);

  // The account is sent with blanks around it; the query below finds it as 'newbie', so the route
  // trims before it stores.
  Answer a = Priv("POST", "/user", body({{"account", "  newbie  "}}), Operator());
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = a.Json()["user_id"];
  EXPECT_TRUE(keys::IsObjectId(id));
  // The digest can be compared inside the query because Pbkdf2 gives the same result for the same
  // password and salt. It also proves that the password is not stored as plain text.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user WHERE user_id = ? AND account = 'newbie' AND company_id = ? AND "
                "company_role = 2 AND password = ?",
                {id, company, appkit::Pbkdf2("newbie-pw-1", kPasswordSalt)}),
            1);
  // All the operator headers must arrive in the one row, together with the id of the user just
  // created. If one of them were dropped, the count would be 0.
  EXPECT_EQ(LogRows("action = 25 AND details = '管理员增加用户' AND operator_id = 'op-7' AND operator_name = 'Olga' AND "
                    "company_id = 'comp-9' AND ip = '10.1.2.3' AND to_user_id = ?",
                    {id}),
            1);
  // The new account signs in; without audit headers the operator is "admin".
  EXPECT_EQ(SignIn("newbie", "newbie-pw-1").status, 200);
  // Account and e-mail both have to change, or the request would be refused with 175. The phone
  // number stays that of the first user, so phone numbers may repeat.
  Answer b = Priv("POST", "/user", body({{"account", "second"}, {"email", "second@x.test"}}));
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(LogRows("action = 25 AND operator_id = 'admin' AND operator_name = 'admin' AND to_user_id = ?",
                    {b.Json()["user_id"].get<std::string>()}),
            1);
}

TEST_F(Console, EditUserAndPassword) {
  const std::string uid = AddUser("dora", "dora-pw-123");
  AddUser("other", "other-pw-123");
  StartManager();
  // Carries a path because the user route and the password route share this table. Both answer 500
  // with 195 for an unknown user, and 400 for a value they reject.
  struct Case {
    const char* name;
    std::string path, body;
    int status, err;
  } cases[] = {
      {"edit: not json", "/user/" + uid, "{", 400, 158},
      {"edit: not an e-mail", "/user/" + uid, R"({"email":"nope"})", 400, 243},
      {"edit: e-mail used", "/user/" + uid, R"({"email":"other@mail.test"})", 400, 175},
      {"edit: account used", "/user/" + uid, R"({"account":"other"})", 400, 175},
      {"edit: role 5", "/user/" + uid, R"({"role":5})", 400, 158},
      {"edit: short password", "/user/" + uid, R"({"password":"short"})", 400, 200},
      {"edit: unknown user", "/user/" + appkit::GetMongoObjectId(), R"({"user_name":"x"})", 500, 195},
      {"password: no user_id", "/password", R"({"password_new":"long-enough-1"})", 400, 158},
      {"password: no new password", "/password", R"({"user_id":")" + uid + "\"}", 400, 158},
      {"password: short", "/password", R"({"user_id":")" + uid + R"(","password_new":"1234567"})", 400, 200},
      {"password: unknown user", "/password",
       R"({"user_id":")" + appkit::GetMongoObjectId() + R"(","password_new":"long-enough-1"})", 500, 195},
  };
  // These rows must leave dora as she was: the session opened afterwards still signs in with her
  // first password.
  for (const auto& c : cases) {
    Answer a = Priv("PUT", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, Errno(c.err)) << c.name;
  }

  // A change of name, e-mail and language; the keys the console adds are ignored.
  const std::string token = Session("dora", "dora-pw-123");
  // The name is sent with blanks around it and must be stored trimmed. "account":null means no
  // change, so the query below still expects 'dora'.
  Answer e = Priv("PUT", "/user/" + uid,
                  R"({"user_name":" Dora N ","email":"dora2@mail.test","language":"zh-cn","username":"x",)"
                  R"("phone_number":"9","account":null})");
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(e.body, "{}");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user WHERE user_id = ? AND user_name = 'Dora N' AND email = 'dora2@mail.test' "
                "AND account = 'dora' AND language = 'zh-cn'",
                {uid}),
            1);
  // Editing without a password keeps the session.
  EXPECT_TRUE(KeyExists(keys::Token(token)));

  // The password route: the new digest, every session ended; also with "/".
  for (const char* path : {"/password", "/password/"}) {
    // "/password" has nine characters, so path[9] is the terminating zero in the first round and
    // the slash in the second. Reading it is within the literal in both cases.
    const std::string pw = std::string("new-pw-") + (path[9] == '/' ? "slash" : "plain");
    // The second round signs in with the password that the first round set, so the two paths must
    // stay in this order. Each round needs a new session, because the change before it ended the
    // last one.
    const std::string live = Session("dora", path[9] == '/' ? "new-pw-plain" : "dora-pw-123");
    Answer p = Priv("PUT", path, json::Value{{"user_id", uid}, {"password_new", pw}}.dump());
    ASSERT_EQ(p.status, 200) << path << ": " << p.body;
    EXPECT_EQ(p.body, "{}");
    // Checked without waiting: the session has to be gone by the time the route answers, unlike
    // the kick-out of a whole company, which runs in the background.
    EXPECT_FALSE(KeyExists(keys::Token(live))) << path;
    EXPECT_EQ(Int("SELECT COUNT(*) FROM user WHERE user_id = ? AND password = ?", {uid, appkit::Pbkdf2(pw, kPasswordSalt)}), 1);
  }
  EXPECT_EQ(SignIn("dora", "new-pw-slash").status, 200);

  // A password set through the user route ends the sessions too.
  const std::string live = Session("dora", "new-pw-slash");
  ASSERT_EQ(Priv("PUT", "/user/" + uid, R"({"password":"via-user-route"})").status, 200);
  EXPECT_FALSE(KeyExists(keys::Token(live)));
  EXPECT_EQ(SignIn("dora", "via-user-route").status, 200);
}

// ---- B4, B5: workspaces ----

TEST_F(Console, CreateAndEditWorkspace) {
  const std::string company = AddCompany(1000);
  const std::string zone = AddZone("http://z1.test", "zone-key-0123456789");
  const std::string foreign = AddZone("http://z2.test", "zone-key-9876543210", 1);
  // The link makes the first zone usable for this company. The foreign zone gets none and is
  // therefore refused with 158, although it exists.
  Sql("INSERT INTO company_zone (company_id, zone_id) VALUES (?, ?)", {company, zone});
  const std::string uid = AddUser("owner", "owner-pw-123", company);
  StartManager();
  auto body = [&](json::Value change) {
    json::Value b = {{"user_id", uid},  {"name", "Studio"},     {"zone_id", zone},
                     {"company_id", company}, {"storage_quota", 400}, {"allow_pkg_level_expiration", 1}};
    // body({}) passes a null value, not an empty object, and update() throws on null. The test on
    // is_object lets such a call return the default request unchanged.
    if (change.is_object()) b.update(change);
    return b.dump();
  };
  // The quota of 1001 is one above the company's 1000 and fails with 500 and 291, while a negative
  // quota counts as a malformed value and gives 400 and 158.
  ExpectRefused("POST", "/projects", {
      {"not json", "{", 400, 158},
      {"blank name", body({{"name", "  "}}), 400, 168},
      {"no zone", body({{"zone_id", ""}}), 400, 169},
      {"zone not the company's", body({{"zone_id", foreign}}), 400, 158},
      {"unknown creator", body({{"user_id", appkit::GetMongoObjectId()}}), 400, 158},
      {"negative quota", body({{"storage_quota", -1}}), 400, 158},
      {"company storage exceeded", body({{"storage_quota", 1001}}), 500, 291},
  });
  // Uses 400 of the company's 1000, which leaves 600. The later request for 601 would bring the
  // total to 1001 and is refused, so the quotas of existing workspaces are added up.
  Answer a = Priv("POST", "/projects", body({}), Operator());
  ASSERT_EQ(a.status, 200) << a.body;
  auto p = a.Json()["project"];
  const std::string ws = p["id"];
  EXPECT_EQ(p["name"], "Studio");
  EXPECT_EQ(p["zone_id"], zone);
  // The creator counts as a member and as an administrator from the start, without a separate call
  // to add them.
  EXPECT_EQ(p["members_num"], 1);
  EXPECT_EQ(p["admin_num"], 1);
  EXPECT_EQ(p["creater"]["id"], uid);
  EXPECT_EQ(p["storage_quota"], 400);
  // The creator's membership is stored with role_id 0, the role that the permission route refuses
  // to give to another member.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_user WHERE project_id = ? AND user_id = ? AND role_id = 0", {ws, uid}), 1);
  EXPECT_EQ(LogRows("action = 7 AND details = '创建project' AND project_id = ? AND operator_id = 'op-7'", {ws}), 1);
  // A second one would pass the company's quota.
  EXPECT_EQ(Priv("POST", "/projects", body({{"name", "Two"}, {"storage_quota", 601}})).body, Errno(291));

  // B5: the whole record as the console sends it.
  json::Value edit = p;
  // user_id is blanked on purpose: an edit must not change who created the workspace, and the
  // query below still expects the first creator.
  edit["user_id"] = "";
  edit["name"] = "Studio B";
  edit["max_segs_num"] = 7;
  // The body is valid, so the 404 comes from the id in the path alone.
  Answer unknown = Priv("PUT", "/projects/" + appkit::GetMongoObjectId(), edit.dump());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, Errno(300));
  // A copy, so that edit keeps the permitted zone for the successful request below.
  json::Value moved = edit;
  moved["zone_id"] = foreign;
  EXPECT_EQ(Priv("PUT", "/projects/" + ws, moved.dump()).body, Errno(158));
  EXPECT_EQ(Priv("PUT", "/projects/" + ws, "{").body, Errno(158));
  Answer ok = Priv("PUT", "/projects/" + ws, edit.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{}");
  // The request field max_segs_num ends up in the column max_seg_num; the two names differ by one
  // letter.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project WHERE id = ? AND name = 'Studio B' AND max_seg_num = 7 AND zone_id = ? "
                "AND creater = ?",
                {ws, zone, uid}),
            1);
  EXPECT_EQ(LogRows("action = 10 AND details = '更新project ' AND project_id = ? AND operator_id = 'admin'", {ws}), 1);
}

// ---- B7-B9: members and permissions ----

TEST_F(Console, MembersAndPermissions) {
  // No company is involved in this test, so the zone needs no company_zone row for the workspace
  // to be created in it.
  const std::string zone = AddZone("http://z1.test", "zone-key-0123456789");
  const std::string owner = AddUser("own", "own-pw-1234");
  const std::string bob = AddUser("bob", "bob-pw-1234");
  const std::string eve = AddUser("eve", "eve-pw-1234");
  StartManager();
  // The creator's role cannot be taken away or changed, which the rows and checks on owner below
  // depend on.
  Answer created = Priv("POST", "/projects", json::Value{{"user_id", owner}, {"name", "W"}, {"zone_id", zone}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string ws = created.Json()["project"]["id"];

  struct Case {
    const char* name;
    std::string method, path, body;
    int status, err;
  } cases[] = {
      {"members: unknown workspace", "PUT", "/projects/" + appkit::GetMongoObjectId() + "/members",
       R"({"add_users":[")" + bob + "\"]}", 404, 300},
      {"members: unknown user", "PUT", "/projects/" + ws + "/members",
       R"({"add_users":[")" + appkit::GetMongoObjectId() + "\"]}", 500, 195},
      {"members: remove a non-member", "PUT", "/projects/" + ws + "/members", R"({"remove_users":[")" + eve + "\"]}",
       400, 158},
      {"members: remove the creator", "PUT", "/projects/" + ws + "/members", R"({"remove_users":[")" + owner + "\"]}",
       500, 176},
      {"codes: not a member", "GET", "/projects/" + ws + "/members?users=" + owner + "," + eve, "", 500, 182},
      {"permission: not json", "PUT", "/projects/" + ws + "/members/permission", "{", 400, 158},
      {"permission: not a member", "PUT", "/projects/" + ws + "/members/permission",
       R"({"user_id":")" + eve + R"(","permission":{"role":2}})", 403, 171},
      {"permission: no member yet", "PUT", "/projects/" + ws + "/members/permission",
       R"({"user_id":")" + bob + R"(","permission":{"role":0}})", 403, 171},
  };
  // Has to run before bob is added: the last row expects 403 because he is not a member yet. Its
  // role 0 gives a different errno, 178, once he is one.
  for (const auto& c : cases) {
    Answer a = Priv(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, Errno(c.err)) << c.name;
  }
  ASSERT_EQ(Priv("PUT", "/projects/" + ws + "/members", R"({"add_users":[")" + bob + "\"]}", Operator()).status, 200);
  // A member added without a stated role gets role_id 2.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_user WHERE project_id = ? AND user_id = ? AND role_id = 2", {ws, bob}), 1);
  EXPECT_EQ(LogRows("action = 11 AND details = '更新project成员。(管理员)' AND project_id = ?", {ws}), 1);
  // Adding a present member again is an error, not a silent success.
  EXPECT_EQ(Priv("PUT", "/projects/" + ws + "/members", R"({"add_users":[")" + bob + "\"]}").body, Errno(158));

  // rest is a raw piece of JSON, so a caller can leave permission_codes out, send null or send a
  // list. Leaving it unparsed keeps those three forms distinct in the request.
  auto perm = [&](const std::string& user, const std::string& rest) {
    return Priv("PUT", "/projects/" + ws + "/members/permission", R"({"user_id":")" + user + "\"," + rest + "}",
                Operator());
  };
  // Bob is a member now, so the refusal is about the role itself: 0 cannot be given to him. The
  // next check is the reverse, where the creator cannot be moved to role 1.
  EXPECT_EQ(perm(bob, R"("permission":{"role":0})").body, Errno(178));
  EXPECT_EQ(perm(owner, R"("permission":{"role":1})").body, Errno(244));
  // The member's own codes become exactly the list sent, each time.
  Answer set = perm(bob, R"("permission":{"role":1,"operation":1,"is_hide":1},"permission_codes":["009001","009002"])");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_user WHERE project_id = ? AND user_id = ? AND role_id = 1", {ws, bob}), 1);
  // The operation value is stored in project_setting, not in the membership row, and is reached
  // through settings_id. The route therefore writes to two tables for one permission object.
  EXPECT_EQ(Int("SELECT s.operation FROM project_setting s JOIN project_user u ON u.settings_id = s.id "
                "WHERE u.project_id = ? AND u.user_id = ?", {ws, bob}), 1);
  // Counts just the codes marked as allowed, and queries anew at each call, so it can be used
  // before and after a change.
  auto allowed = [&] {
    return Int("SELECT COUNT(*) FROM user_project_permissions WHERE project_id = ? AND user_id = ? AND is_allowed = 1",
               {ws, bob});
  };
  EXPECT_EQ(allowed(), 2);
  EXPECT_EQ(perm(bob, R"("permission":{"role":7})").body, Errno(158));
  EXPECT_EQ(perm(bob, R"("permission":{"role":2,"is_hide":2})").body, Errno(158));
  // A code the table cannot hold fails the whole change: nothing of it stays.
  Answer bad = perm(bob, R"("permission":null,"permission_codes":["009003","009-much-too-long"])");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, Errno(179));
  // The two old codes must still be allowed. Had the route cleared the list before inserting, and
  // not undone it on failure, this would be 0.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user_project_permissions WHERE project_id = ? AND user_id = ? AND is_allowed = 1 "
                "AND permission_id IN ('009001', '009002')", {ws, bob}), 2);
  // 009003 is valid and comes before the bad code, so it could have been written already. No
  // is_allowed condition here: not even a disallowed row may remain.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user_project_permissions WHERE project_id = ? AND user_id = ? AND "
                "permission_id NOT IN ('009001', '009002')", {ws, bob}), 0);
  // Swaps 009001 for 009003 and keeps 009002. The total stays 2, so the count alone would not show
  // the swap; the query after it checks that 009001 is no longer allowed.
  ASSERT_EQ(perm(bob, R"("permission":null,"permission_codes":["009002","009003"])").status, 200);
  EXPECT_EQ(allowed(), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user_project_permissions WHERE project_id = ? AND user_id = ? AND "
                "permission_id = '009001' AND is_allowed = 1", {ws, bob}), 0);
  // null codes leave them as they are.
  ASSERT_EQ(perm(bob, R"("permission":{"role":1,"operation":0},"permission_codes":null)").status, 200);
  EXPECT_EQ(allowed(), 2);
  // Three changes succeeded: the first list, the swap, and the one with null codes. The refused
  // calls in between also carried operator headers but must not be logged as changes.
  EXPECT_EQ(LogRows("action = 12 AND details = '设置project内用户权限。' AND to_user_id = ?", {bob}, 3), 3);

  Answer codes = Priv("GET", "/projects/" + ws + "/members?users=" + bob + "," + owner);
  ASSERT_EQ(codes.status, 200) << codes.body;
  // The lists come in the order of the users parameter, bob first and the owner second, and carry
  // no user id. A caller has to match them by position.
  auto lists = codes.Json()["permission_codes"];
  ASSERT_EQ(lists.size(), 2u);
  // Tests for single codes and not for equality, so the list may hold more than the codes set by
  // hand.
  EXPECT_THAT(lists[0], Contains("009002"));
  EXPECT_THAT(lists[0], Contains("009003"));
  EXPECT_THAT(lists[0], Not(Contains("009001")));
  // Bob's own code must not show up in the owner's list, so the codes are kept per user.
  EXPECT_THAT(lists[1], Not(Contains("009002")));

  ASSERT_EQ(Priv("PUT", "/projects/" + ws + "/members", R"({"remove_users":[")" + bob + "\"]}").status, 200);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_user WHERE project_id = ? AND user_id = ?", {ws, bob}), 0);
}

// ---- B10-B13: sessions ----

TEST_F(Console, KickOutsReloadAndAppStatus) {
  // Ann and ben belong to the company and cid does not, so cid serves for the single kick-out
  // while the other two stay signed in for the company-wide one.
  const std::string company = AddCompany();
  const std::string ann = AddUser("ann", "ann-pw-1234", company);
  const std::string ben = AddUser("ben", "ben-pw-1234", company);
  const std::string cid = AddUser("cid", "cid-pw-1234");
  StartManager();
  struct Case {
    const char* name;
    std::string path, body;
    int status, err;
  } cases[] = {
      {"kick_out: not json", "/kick_out", "x", 400, 158},
      {"kick_out: empty", "/kick_out", R"({"account":""})", 400, 158},
      {"kick_out: unknown", "/kick_out", R"({"account":"ghost@mail.test"})", 500, 195},
      {"company: empty", "/kick_out_by_company", R"({"company_id":""})", 400, 158},
      {"company: not json", "/kick_out_by_company", "{", 400, 158},
  };
  for (const auto& c : cases) {
    Answer a = Priv("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, Errno(c.err)) << c.name;
  }

  const std::string ann_token = Session("ann", "ann-pw-1234");
  const std::string ben_token = Session("ben", "ben-pw-1234");
  const std::string cid_token = Session("cid", "cid-pw-1234");
  // Activation creates the app binding. Only cid does it, so the status list below can show a user
  // who is signed in without an app next to one with both.
  ASSERT_EQ(Call("POST", "/tarni/api/v1/app/activate", R"({"compatibility":15})", cid_token).status, 200);

  // B13 among many unrelated keys: SCAN finds what KEYS would.
  auto pool = appkit::cache::Get();
  // The new id in the prefix keeps these keys apart from those of other tests in the shared Redis,
  // and lets the DEL below name them exactly.
  const std::string noise = "tm_tk__" + appkit::GetMongoObjectId() + "_";
  // Six MSET commands of 500 pairs each make 3000 keys, enough that a scan has to follow its
  // cursor through several steps instead of finding all in the first reply.
  for (int i = 0; i < 3000; i += 500) {
    std::vector<std::string> cmd = {"MSET"};
    for (int k = i; k < i + 500; ++k) {
      cmd.push_back(noise + std::to_string(k));
      cmd.push_back("x");
    }
    ASSERT_TRUE(pool->Do(cmd).ok());
  }
  const std::string stranger = appkit::GetMongoObjectId();
  // The parameter is repeated once per user. The last value holds asterisks, which Redis would
  // read as wildcards if they reached a SCAN pattern; it must not be reported as signed in through
  // someone else's key.
  Answer st = Priv("GET", "/user_app_status?user_id_list=" + ann + "&user_id_list=" + cid + "&user_id_list=" +
                              stranger + "&user_id_list=not*an*id");
  ASSERT_EQ(st.status, 200) << st.body;
  auto list = st.Json()["user_status"];
  // One entry for each requested value, in the same order, even for an unknown or malformed id.
  // Later checks go by index, so the size is asserted first.
  ASSERT_EQ(list.size(), 4u) << st.body;
  EXPECT_EQ(list[0], (json::Value{{"user_id", ann}, {"login_status", true}, {"app_status", false}}));
  EXPECT_EQ(list[1], (json::Value{{"user_id", cid}, {"login_status", true}, {"app_status", true}}));
  EXPECT_EQ(list[2], (json::Value{{"user_id", stranger}, {"login_status", false}, {"app_status", false}}));
  EXPECT_EQ(list[3]["login_status"], false);
  EXPECT_EQ(Priv("GET", "/user_app_status").body, R"({"user_status":[]})");
  // MSET sets no expiry, so the keys would stay in the shared Redis unless they are deleted here.
  std::vector<std::string> del = {"DEL"};
  for (int k = 0; k < 3000; ++k) del.push_back(noise + std::to_string(k));
  ASSERT_TRUE(pool->Do(del).ok());

  // B10: by e-mail; the session and the binding go, with an audit row.
  Answer k = Priv("POST", "/kick_out", R"({"account":"cid@mail.test"})", Operator());
  ASSERT_EQ(k.status, 200) << k.body;
  // The session key and the app binding are two separate keys, and both must be gone when the
  // answer arrives.
  EXPECT_FALSE(KeyExists(keys::Token(cid_token)));
  EXPECT_FALSE(KeyExists(keys::ActiveApp(cid)));
  EXPECT_EQ(LogRows("action = 22 AND details = '踢出用户' AND to_user_id = ? AND operator_id = 'op-7'", {cid}), 1);

  // B11: answered at once, the sessions end in the background.
  ASSERT_EQ(Priv("POST", "/kick_out_by_company", json::Value{{"company_id", company}}.dump()).status, 200);
  // Waits up to about 10 seconds and leaves early once both keys are gone. On a timeout the two
  // checks below tell whose session survived.
  for (int i = 0; i < 400 && (KeyExists(keys::Token(ann_token)) || KeyExists(keys::Token(ben_token))); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(KeyExists(keys::Token(ann_token)));
  EXPECT_FALSE(KeyExists(keys::Token(ben_token)));

  // B12: the company row read into the cache again.
  Sql("UPDATE company SET name = 'Renamed' WHERE id = ?", {company});
  // The row was changed by SQL, which the manager does not notice. The new name can reach the
  // cache only through this call.
  ASSERT_EQ(Priv("POST", "/reload_company/" + company).status, 200);
  auto cached = appkit::cache::DoGetJson(keys::Company(company));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ((*cached)["name"], "Renamed");
}

TEST_F(Console, KickOutMailsOnlyASubscribedUser) {
  const std::string zone = AddZone("http://z1.test", "zone-key-0123456789");
  const std::string quiet = AddUser("quiet", "quiet-pw-123");
  const std::string loud = AddUser("loud", "loud-pw-1234");
  NotificationStandIn notes;
  profile_extra_["rpc"]["notification_url"] = notes.Url();
  StartManager();
  // Both users end up in the same workspace, one as creator and one as added member. What sets
  // them apart is the event row below, not their membership.
  Answer created = Priv("POST", "/projects", json::Value{{"user_id", quiet}, {"name", "W"}, {"zone_id", zone}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string ws = created.Json()["project"]["id"];
  ASSERT_EQ(Priv("PUT", "/projects/" + ws + "/members", R"({"add_users":[")" + loud + "\"]}").status, 200);
  auto rows = tdb_->db().Query("SELECT settings_id FROM project_user WHERE user_id = ?", {loud});
  // Exactly one row, as loud has joined a single workspace. It must exist before the subscription
  // can be stored, because that hangs on the settings id of the membership.
  ASSERT_TRUE(rows.ok() && rows->size() == 1u);
  const std::string sid = (*rows)[0].Str(size_t{0});
  // Subscribes this member to the kick-out event, in this workspace. The quiet user gets no such
  // row and must receive no mail.
  Sql("INSERT INTO project_setting_pkg_events (id, code, settings_id) VALUES (?, 'account_kickout', ?)",
      {appkit::GetMongoObjectId(), sid});

  ASSERT_EQ(Priv("POST", "/kick_out", R"({"account":"quiet@mail.test"})").status, 200);
  ASSERT_EQ(Priv("POST", "/kick_out", R"({"account":"loud@mail.test"})").status, 200);
  // One background worker in order: the quiet user's mail would come first.
  auto mails = notes.WaitFor(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].route, "pkg_events_nofity");
  EXPECT_EQ(mails[0].body["ev_type"], "account_kickout");
  ASSERT_EQ(mails[0].body["users"].size(), 1u);
  EXPECT_EQ(mails[0].body["users"][0]["id"], loud);
  EXPECT_EQ(mails[0].body["users"][0]["email"], "loud@mail.test");
  // Searches the whole serialised message, so a password field would be found at any depth,
  // including inside the user entries.
  EXPECT_THAT(mails[0].body.dump(), Not(HasSubstr("password")));
}

// ---- B14-B16: zones ----

TEST_F(Console, ZonesRefuseSharedAndShortKeys) {
  const std::string used = AddZone("http://used.test", "used-key-0123456789");
  StartManager();
  // The request carries both type 0 and zone_type 1. The query after the successful call finds
  // type = 1 in the table, so zone_type is the one that counts.
  auto body = [](json::Value change) {
    json::Value b = {{"id", ""},          {"name", "Zone A"}, {"host", "http://a.test"}, {"description", "d"},
                     {"secret_key", "a-secret-key-0123456"}, {"type", 0}, {"zone_type", 1}};
    if (change.is_object()) b.update(change);
    return b.dump();
  };
  // The key limits are tested from both sides: 15 and 51 bytes are refused, and the default key
  // has 20. The two "used" rows each change one field, so a shared host or a shared key is enough
  // for 245.
  ExpectRefused("POST", "/zone", {
      {"not json", "{", 400, 158},
      {"blank name", body({{"name", " "}}), 400, 158},
      {"name too long", body({{"name", std::string(51, 'n')}}), 400, 158},
      {"no host", body({{"host", ""}}), 400, 158},
      {"description over 100 bytes", body({{"description", std::string(101, 'd')}}), 400, 158},
      {"type 3", body({{"zone_type", 3}}), 400, 158},
      {"key of 15 bytes", body({{"secret_key", "fifteen-bytes!!"}}), 400, 158},
      {"key over 50", body({{"secret_key", std::string(51, 'k')}}), 400, 158},
      {"host used", body({{"host", "http://used.test"}}), 400, 245},
      {"key used", body({{"secret_key", "used-key-0123456789"}}), 400, 245},
  });
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zone"), 1);
  Answer ok = Priv("POST", "/zone", body({}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The answer to a creation must not repeat the secret key that was sent.
  EXPECT_THAT(ok.body, Not(HasSubstr("a-secret-key")));
  auto rows = tdb_->db().Query("SELECT id FROM zone WHERE host = 'http://a.test' AND type = 1 AND "
                               "secret_key = 'a-secret-key-0123456'");
  ASSERT_TRUE(rows.ok() && rows->size() == 1u);
  const std::string id = (*rows)[0].Str(size_t{0});

  // B15: the cached record goes with every change.
  auto cache_it = [&] { ASSERT_TRUE(appkit::cache::DoStrSet(keys::ZoneA(id), R"({"id":"old"})", 600).ok()); };
  // The edit applies the same rules to the fields it is sent; the ones left out are not treated as
  // missing.
  ExpectRefused("PUT", "/zone/" + id, {
      {"key used", R"({"secret_key":"used-key-0123456789"})", 400, 245},
      {"host used", R"({"host":"http://used.test"})", 400, 245},
      {"short key", R"({"secret_key":"short"})", 400, 158},
      {"type 9", R"({"zone_type":9})", 400, 158},
  });
  // Puts an old record into the cache just before the edit. Its lifetime of 600 seconds is far
  // longer than the test, so if the key is missing afterwards, the edit removed it and not the
  // expiry.
  cache_it();
  Answer ed = Priv("PUT", "/zone/" + id, R"({"secret_key":"a-new-secret-key-6789","name":"Zone B"})");
  ASSERT_EQ(ed.status, 200) << ed.body;
  EXPECT_EQ(ed.body, "{}");
  EXPECT_FALSE(KeyExists(keys::ZoneA(id)));
  // Host was not in the request and must keep its value, while name and key change together.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zone WHERE id = ? AND name = 'Zone B' AND secret_key = 'a-new-secret-key-6789' "
                "AND host = 'http://a.test'", {id}), 1);
  // Its own key again is no conflict.
  EXPECT_EQ(Priv("PUT", "/zone/" + id, R"({"secret_key":"a-new-secret-key-6789"})").status, 200);

  // B16: refused while a workspace uses the zone.
  Sql("INSERT INTO project (id, name, zone_id) VALUES (?, 'p', ?)", {appkit::GetMongoObjectId(), id});
  // The project row above was inserted by SQL, so the refusal rests on the project table's zone_id
  // and not on anything the manager remembers.
  Answer busy = Priv("DELETE", "/zone/" + id);
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body, Errno(237));
  // Takes away the one reason for the refusal, so the same DELETE must now succeed.
  Sql("DELETE FROM project WHERE zone_id = ?", {id});
  // Needed again, because the edit above emptied the cache. Without it the last check would pass
  // even if DELETE left the cached record in place.
  cache_it();
  ASSERT_EQ(Priv("DELETE", "/zone/" + id).status, 200);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zone WHERE id = ?", {id}), 0);
  EXPECT_FALSE(KeyExists(keys::ZoneA(id)));
}

// ---- B17: server configuration ----

TEST_F(Console, ServerConfigChecksEveryValue) {
  StartManager();
  // Length cases are one byte over the limit their name gives, for example 46 for a version
  // limited to 45. Zero is refused for the segment settings, and "7" as text is not converted to a
  // number.
  ExpectRefused("PUT", "/server_config", {
      {"not json", "{", 400, 158},
      {"version over 45 bytes", R"({"version":")" + std::string(46, 'v') + "\"}", 400, 158},
      {"code over 24 bytes", R"({"tarni_manager_code":")" + std::string(25, 'c') + "\"}", 400, 158},
      {"server name over 100", R"({"server_name":")" + std::string(101, 's') + "\"}", 400, 158},
      {"hostname over 100", R"({"hostname":")" + std::string(101, 'h') + "\"}", 400, 158},
      {"negative traffic", R"({"max_available_traffic":-1})", 400, 158},
      {"negative overdraw", R"({"overdraw_n":-0.5})", 400, 158},
      {"zero segments", R"({"project_max_segs_num":0})", 400, 158},
      {"zero min segment", R"({"project_min_seg_size":0})", 400, 158},
      {"text for a number", R"({"package_expire":"7"})", 400, 158},
  });
  // The version is sent with blanks and stored trimmed, and the null server_name leaves the stored
  // 'test' as it was.
  Answer ok = Priv("PUT", "/server_config",
                   R"({"version":" 2.0.0 ","project_max_segs_num":50,"overdraw_n":0.5,"hostname":"https://h.test",)"
                   R"("server_name":null})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The window of one minute shows that the edit also renews update_at, and that the column holds
  // UTC and not local time.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM server_config WHERE version = '2.0.0' AND project_max_segs_num = 50 AND "
                "overdraw_n = 0.5 AND hostname = 'https://h.test' AND server_name = 'test' AND "
                "update_at > UTC_TIMESTAMP() - INTERVAL 1 MINUTE"),
            1);
}

// The program runs the storage check on its schedule when the profile enables it.
TEST_F(Console, TheProgramRunsTheEnabledStorageCheck) {
  const std::string company = AddCompany(100);
  // Inserted by hand and not through AddUser, because the mail check needs this exact name, e-mail
  // and language, along with company_role 3. The account takes the company id to stay unique.
  Sql("INSERT INTO user (user_id, user_name, password, email, account, company_id, company_role, language) "
      "VALUES (?, 'Ann', '', 'ann@acme.test', ?, ?, 3, 'en')",
      {appkit::GetMongoObjectId(), "ann" + company, company});
  // No data is stored in this test: the workspace's quota of 80 out of the company's 100 makes 80
  // percent, which is over the threshold of 75.
  Sql("INSERT INTO project (id, name, zone_id, company_id, storage_quota) VALUES (?, 'w', 'z', ?, 80)",
      {appkit::GetMongoObjectId(), company});
  NotificationStandIn notes;
  profile_extra_["rpc"]["notification_url"] = notes.Url();
  // The short interval makes the check run within the test's waiting time. Every value is given as
  // a string, the number and the flag included.
  profile_extra_["cron.check_company_storage_near_full"] = {
      {"enabled", "true"}, {"spec", "@every 1s"}, {"threshold_percent", "75"}};
  StartManager();
  auto mails = notes.WaitFor(1);
  // At least one and not exactly one, since the schedule goes on firing while the test waits. The
  // program's log is printed if nothing came.
  ASSERT_GE(mails.size(), 1u) << prog_->Log();
  EXPECT_EQ(mails[0].route, "mail_notify");
  // The whole body is compared. para holds the user's name, the company's name and the figure 80
  // as text, in that order.
  EXPECT_EQ(mails[0].body, (json::Value{{"type", 5}, {"email", "ann@acme.test"}, {"para", {"Ann", "Acme", "80"}},
                                        {"language", "en"}}));
  // Redis is shared between tests, so the key named after this company is removed by hand at the
  // end.
  ASSERT_TRUE(appkit::cache::DoDel("tm_csn_5_" + company).ok());
}

TEST_F(Console, EveryConsoleRouteNeedsTheServiceKey) {
  StartManager();
  // The first element names std::pair so that the list's type can be deduced; the others convert
  // to it.
  for (auto [method, path] : {std::pair{"POST", "/user"}, {"PUT", "/password"}, {"POST", "/login"},
                              {"POST", "/zone"}, {"GET", "/user_app_status"}, {"PUT", "/server_config"}}) {
    // Uses Call directly, since Priv would add the service key. The body "{}" would be refused by
    // /login with 400 and 158, so the 401 shows that the key is checked before the body.
    Answer a = Call(method, std::string(kP) + path, "{}");
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body, Errno(101)) << path;
  }
}

}  // namespace
}  // namespace tarni::manager::testing
