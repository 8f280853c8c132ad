// The admin program as a program: start-up from its profile, the frame, the
// operator tokens, sign-in and operator accounts, against MariaDB and Redis.
#include <mutex>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "admin/api/admin_api.h"
#include "admin_common/console/testing/console_fixture.h"
#include "manager/login/tests/ldap_directory.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/captcha/captcha.h"

namespace tarni::admin::console::testing {
namespace {

using tarni::testing::ProgramRunner;

// Signing key of the operator tokens: the system id of the installation followed by the admin
// suffix. A token made with another system id or with another console's suffix fails the signature
// check, which TokenChecksAndRenewal tries for both halves.
std::string AdminKey() { return std::string(kSystemId) + kAdminSuffix; }

// Runs the admin binary as a separate process. Tests seed rows through db_, start the program,
// talk to it over HTTP and read its log through prog_. Nothing is started in a SetUp, because
// tests have to insert rows or change the profile before the program reads them.
class AdminProgram : public ::testing::Test {
 protected:
  // Writes the profile and starts the program without waiting for it, so a test that expects
  // start-up to fail can wait for the exit instead. The edit callback gets the complete profile
  // just before it is written; without one the profile stays as built.
  void StartAdmin(const std::function<void(tarni::testing::Profile&)>& edit = nullptr) {
    prog_ = std::make_unique<ProgramRunner>(TARNI_ADMIN_BIN, "tarni3/admin");
    // The second argument is the manager's address. Port 1 is a place where nobody is expected to
    // listen, so these tests do not depend on a running manager.
    auto p = db_.Profile(prog_->port(), "http://127.0.0.1:1", kAdminSuffix, prog_->root());
    if (edit) edit(p);
    prog_->WriteProfile(p);
    prog_->Start();
  }
  // A fatal assertion in a helper ends the helper, not the calling test. After a failed start the
  // later calls of the test fail as well, and the log printed here is the first place to look.
  void StartServing() {
    StartAdmin();
    ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  }
  std::string Url(const std::string& path) const { return prog_->Url() + "/admin/api/v1" + path; }
  // Operator 1 (a super user) named root, password "Passw0rd!".
  void SeedOperators() {
    // The ids are fixed because the issuer in a token is the id, a dash and the username, as in
    // "1-root" and "2-ops-east". Both operators share one password, so they differ in rank and not
    // in how they sign in.
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, ?, 1, 'root', 'root@example.com', UTC_TIMESTAMP()), (2, ?, 0, 'ops-east', 'ops@example.com', "
            "UTC_TIMESTAMP())",
            {Digest("Passw0rd!"), Digest("Passw0rd!")});
  }
  // Must give the same text for the same password each time: tests compare a stored password
  // column with a fresh digest, and search the log for it.
  static std::string Digest(const std::string& pw) { return appkit::Pbkdf2(pw); }
  // Makes the header from a token signed with AdminKey(), without a sign-in. `left` is the
  // remaining life in seconds; the default of 1800 is well above the 300 at which renewal is
  // tested, so ordinary calls bring no new token.
  std::vector<std::pair<std::string, std::string>> As(const std::string& iss, int64_t left = 1800) {
    return {{"Authorization", "Bearer " + Token(iss, AdminKey(), left)}};
  }
  // Looks up the digits behind a captcha id, in place of reading the picture.
  static std::string Digits(const std::string& id) { return CaptchaDigits(id); }
  // A password sign-in with a right captcha.
  Reply SignIn(const std::string& user, const std::string& pw) {
    // Draws a new captcha for each call, since one id serves a single attempt. A refusal then
    // comes from the name or the password and not from the captcha.
    std::string cid = Call("GET", Url("/captcha")).Json()["captcha_id"];
    return Call("POST", Url("/login"),
                nlohmann::json({{"username", user}, {"password", pw}, {"captcha_id", cid}, {"captcha_value", Digits(cid)}})
                    .dump());
  }

  // Declared before prog_ because members are destroyed in reverse order: the runner goes first,
  // and its database after it.
  ConsoleDb db_;
  // Null until StartAdmin, or a test that builds the runner itself, sets it. Url() and SignIn()
  // dereference it, so they may be used only after that.
  std::unique_ptr<ProgramRunner> prog_;
};

// ------------------------------------------------------------------ start-up

TEST_F(AdminProgram, BrokenProfilesStopStartUpWithTheirText) {
  // Each row breaks one setting of an otherwise complete profile. The texts are matched letter by
  // letter, "manaer_url" included, so a change of wording in the program has to be made here too.
  struct Case {
    const char* name;
    std::function<void(tarni::testing::Profile&)> edit;
    // A part of the log that has to name the broken setting.
    const char* text;
  } cases[] = {
      {"no syslog section", [](auto& p) { p.erase("log.syslog"); }, "log.syslog"},
      {"empty address", [](auto& p) { p["http"]["addr"] = ""; }, "init http addr is empty!"},
      {"no manager url", [](auto& p) { p["rpc"]["manager_url"] = ""; }, "manaer_url is empty!"},
      {"no notification url", [](auto& p) { p["rpc"]["notification_url"] = ""; }, "notification_url is empty!"},
      {"show_sql missing", [](auto& p) { p["db_report"].erase("show_sql"); }, "Init db error"},
      {"log pool unreachable", [](auto& p) { p["db_log"]["url"] = "u:p@tcp(127.0.0.1:1)/x"; }, "DB open error"},
      {"no redis url", [](auto& p) { p["redis"]["url"] = ""; }, "redis url is empty!"},
      {"syslog without tag", [](auto& p) { p["log.syslog"] = {{"enable", "true"}, {"facility", "1"}}; },
       "no tag defines in syslog"},
  };
  // StartAdmin replaces prog_ in each round, so neither the log nor the edited profile of one row
  // carries over to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartAdmin(c.edit);
    // Exit code 2 stands for a failed start-up, while an orderly stop gives 0. The 30 seconds
    // bound the wait for a program that starts in spite of the broken profile.
    EXPECT_EQ(prog_->WaitExit(std::chrono::seconds(30)), 2);
    EXPECT_NE(prog_->Log().find(c.text), std::string::npos) << prog_->Log();
  }
}

// The counterpart of the broken profiles: static_path may be absent, and "false" is a valid
// show_sql, whereas leaving show_sql out stopped the start-up above.
TEST_F(AdminProgram, StartsWithoutStaticPathAndShowSqlFalse) {
  StartAdmin([](auto& p) {
    p.erase("static_path");
    p["db_tarni"]["show_sql"] = "false";
  });
  ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  EXPECT_EQ(Call("GET", Url("/information")).status, 200);
  EXPECT_EQ(prog_->Stop(), 0);
}

TEST_F(AdminProgram, EmptySystemIdGetsAUuidAndOldTokensAreRefused) {
  // Has to come before the start, since the id is expected to be filled in by the time the program
  // serves. The test reads it back from the table to sign a token with it.
  db_.Sql("UPDATE server_config SET system_id=''");
  SeedOperators();
  StartServing();
  std::string id = db_.Str("SELECT system_id FROM server_config");
  // A UUID in text form has 32 hex digits and 4 dashes, 36 characters.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_NE(id, kSystemId);
  // As() signs with kSystemId, so the token for the new id is put together by hand here. As() then
  // supplies the token of the former id for the refusal below.
  auto ok = Call("GET", Url("/administrators"), "", {{"Authorization", "Bearer " + Token("1-root", id + kAdminSuffix)}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto foreign = Call("GET", Url("/administrators"), "", As("1-root"));
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.Json()["errmsg"], "token signature is invalid");
  EXPECT_EQ(prog_->Stop(), 0);  // SIGTERM
}

// ------------------------------------------------------------------ frame

TEST_F(AdminProgram, FrameAnswers) {
  // The token check looks the operator up, so "1-root" works only while this row exists. The rows
  // are deleted further down just for calls that carry no token, and seeded again before the pages
  // are read.
  SeedOperators();
  // [http] debug: an access record per answered request.
  StartAdmin([](auto& p) { p["http"]["debug"] = "true"; });
  ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  // Trailing slash reaches the route; OPTIONS needs no token.
  EXPECT_EQ(Call("GET", Url("/information/")).status, 200);
  // The raw text also fixes the order of the fields, user_agent directly after uri. The log is
  // waited for, as the record may be written after the reply has arrived.
  ASSERT_TRUE(prog_->WaitLog(R"("uri":"/admin/api/v1/information/","user_agent":)")) << prog_->Log();
  // A browser sends this preflight request without credentials, so it has to be answered ahead of
  // the token check or no cross-origin call would ever follow.
  auto pre = Call("OPTIONS", Url("/administrators"), "", {{"Origin", "http://x"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(pre.status, 204);
  // 401 without a token, 404 and 405 with one.
  auto none = Call("GET", Url("/no/such/route"));
  // The token is checked before the route is looked up. Without one, an unknown path answers just
  // as a known one does and does not reveal which routes exist.
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Json(), nlohmann::json({{"errno", 101}, {"errmsg", "No authorization header"}}));
  auto nf = Call("GET", Url("/no/such/route"), "", As("1-root"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.Json(), nlohmann::json({{"message", "Not Found"}}));
  auto na = Call("PATCH", Url("/administrators"), "{}", As("1-root"));
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.Json(), nlohmann::json({{"message", "Method Not Allowed"}}));
  // Unsupported body type, empty body.
  auto ut = Call("POST", Url("/administrators"), "x", As("1-root"), "text/plain");
  // The 415 appears in the text only; the HTTP status is 400 with errno 107, the same pair other
  // unreadable bodies get.
  EXPECT_EQ(ut.status, 400);
  EXPECT_EQ(ut.Json(), nlohmann::json({{"errno", 107}, {"errmsg", "code=415, message=Unsupported Media Type"}}));
  auto empty = Call("POST", Url("/superuser"), "", {});
  EXPECT_EQ(empty.Json(), nlohmann::json({{"errno", 107}, {"errmsg", "code=400, message=Request body can't be empty"}}));
  // Errors without text carry only errno.
  db_.Sql("DELETE FROM auth_user");
  // The rows were removed so that an existing super user cannot be the reason for the refusal. The
  // dash in the password gives 238; the next call drops it and shortens the e-mail to "a@b", which
  // gives 243. Comparing the whole body shows that there is no errmsg key.
  auto e238 = Call("POST", Url("/superuser"), R"({"username":"a","password":"abc-defgh","email":"a@b.cd"})");
  EXPECT_EQ(e238.status, 400);
  EXPECT_EQ(e238.body, R"({"errno":238})");
  auto e243 = Call("POST", Url("/superuser"), R"({"username":"a","password":"abcdefgh","email":"a@b"})");
  EXPECT_EQ(e243.body, R"({"errno":243})");
  // Pagination.
  SeedOperators();
  // The two parameters belong together: page_no=2 alone is refused. The last row asks for page 2
  // with one entry a page, so of root and ops-east only id 2 comes back, while total still counts
  // both.
  struct P {
    const char* query;
    int status;
    // Null marks the row that has to succeed.
    const char* errmsg;
  } pages[] = {{"?page_no=2", 400, "invalid pagination params"},
               {"?page_no=0&page_size=10", 400, "invalid pagination params"},
               {"?page_no=1&page_size=x", 400, "strconv.Atoi: parsing \"x\": invalid syntax"},
               {"?page_no=2&page_size=1", 200, nullptr}};
  for (const auto& p : pages) {
    auto r = Call("GET", Url(std::string("/administrators") + p.query), "", As("1-root"));
    EXPECT_EQ(r.status, p.status) << p.query;
    if (p.errmsg) EXPECT_EQ(r.Json()["errmsg"], p.errmsg) << p.query;
    else EXPECT_EQ(r.Json(), nlohmann::json::parse(R"({"total":2,"users":[{"email":"ops@example.com","id":2,"is_superuser":false,"user_name":"ops-east"}]})"));
  }
  // Refusals are counted and summarised (at the latest on stop), never
  // written one by one.
  EXPECT_EQ(prog_->Stop(), 0);
  std::string log = prog_->Log();
  // Debug is on in this test, so this also shows that the access records leave refused requests
  // out.
  EXPECT_EQ(log.find(R"("status":401)"), std::string::npos) << log;
  EXPECT_NE(log.find("[http] refused "), std::string::npos) << log;
}

// At the default level the console writes no line per request, like the
// other programs.
TEST_F(AdminProgram, NoRequestLinesByDefault) {
  SeedOperators();
  StartServing();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("GET", Url("/information")).status, 200);
  // The log is read only after the stop, so a line written late would still be found.
  EXPECT_EQ(prog_->Stop(), 0);
  EXPECT_EQ(prog_->Log().find("\"uri\":\"/admin/api/v1/information\""), std::string::npos) << prog_->Log();
}

// Static files need an operator token like the protected routes, and a path that leads out of the
// folder answers 404 as if nothing were there.
TEST_F(AdminProgram, StaticRouteStaysInItsFolder) {
  SeedOperators();
  StartAdmin();
  // The root directory belongs to the runner, which exists only after StartAdmin. That is why the
  // files are laid down between the start and the first request.
  std::string dir = prog_->root() + "/tarni3/tarni_admin/background/static";
  // index.html is what the bare /static path serves, sub/a.txt is an ordinary nested file, and
  // link.txt is a symbolic link to a file outside the folder. echo ends each file with a newline,
  // hence "hello\n" and "page\n" below.
  ASSERT_EQ(system(("mkdir -p " + dir + "/sub && echo hello > " + dir + "/sub/a.txt && echo page > " + dir +
                    "/index.html && echo secret > " + prog_->root() + "/secret.txt && ln -s " + prog_->root() +
                    "/secret.txt " + dir + "/link.txt")
                       .c_str()),
            0);
  ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  EXPECT_EQ(Call("GET", Url("/static/sub/a.txt")).status, 401);
  EXPECT_EQ(Call("GET", Url("/static/sub/a.txt"), "", As("1-root")).body, "hello\n");
  EXPECT_EQ(Call("GET", Url("/static"), "", As("1-root")).body, "page\n");
  // Plain dots, percent-encoded dots, a symbolic link, and dots after a folder that exists. %2e
  // turns into a dot only on decoding, so a check made on the raw path would not see it.
  for (const char* bad : {"/static/../../secret.txt", "/static/%2e%2e/%2e%2e/secret.txt", "/static/link.txt",
                          "/static/sub/../../../secret.txt"}) {
    auto r = Call("GET", Url(bad), "", As("1-root"));
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << bad;
  }
}

// ------------------------------------------------------------------ tokens

TEST_F(AdminProgram, TokenChecksAndRenewal) {
  SeedOperators();
  StartServing();
  // A token with 299 seconds left brings a new one in the reply; one made with 300 seconds does
  // not.
  auto r299 = Call("GET", Url("/administrators"), "", As("2-ops-east", 299));
  EXPECT_EQ(r299.status, 200);
  ASSERT_FALSE(r299.new_token.empty());
  // The renewed token works and names the stored operator.
  auto renewed = utils::jwt::VerifyHS256(r299.new_token, AdminKey());
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ((*renewed)["iss"], "2-ops-east");
  EXPECT_TRUE(Call("GET", Url("/administrators"), "", As("2-ops-east", 300)).new_token.empty());
  // A valid token for root. The scheme cases change only the text before it, so their refusal
  // cannot come from the token itself.
  std::string good = Token("1-root", AdminKey());
  // Header, claims and a signature part with nothing in it. The closing dot keeps the three-part
  // form, so the refusal concerns the algorithm and not the shape of the token.
  auto none_alg = utils::jwt::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                  utils::jwt::Base64UrlEncode(R"({"iss":"1-root","exp":9999999999})") + ".";
  // Only the header is exchanged: the cut is at the first dot, so claims and signature are those
  // of `good`. The signature no longer fits the new header, yet the answer names the algorithm, so
  // that is checked first.
  std::string hs512 = utils::jwt::Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") + good.substr(good.find('.'));
  // The errmsg tells which check refused: header form, algorithm, signature, expiry or operator.
  // An issuer without a dash and an operator who does not exist get the same "unauthorized", so
  // the caller cannot tell them apart.
  struct Case {
    const char* name;
    std::string header;
    const char* errmsg;
  } cases[] = {
      {"lower-case scheme", "bearer " + good, "Authorization header is malformat"},
      {"two blanks", "Bearer  " + good, "Authorization header is malformat"},
      {"foreign key", "Bearer " + Token("1-root", "other-installation" + std::string(kAdminSuffix)),
       "token signature is invalid"},
      {"company console key", "Bearer " + Token("1-root", std::string(kSystemId) + kCompanySuffix),
       "token signature is invalid"},
      {"expired", "Bearer " + Token("1-root", AdminKey(), -1), "token is expired"},
      {"alg none", "Bearer " + none_alg, "token algorithm is not HS256"},
      {"alg HS512", "Bearer " + hs512, "token algorithm is not HS256"},
      {"no dash", "Bearer " + Token("1root", AdminKey()), "unauthorized"},
      {"unknown operator", "Bearer " + Token("1-nobody", AdminKey()), "unauthorized"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", Url("/administrators"), "", {{"Authorization", c.header}});
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.Json()["errmsg"], c.errmsg) << c.name << ": " << r.body;
  }
}

// Walks the program's own route table, so a protected route added later is checked without a
// change here. No operators are seeded, because the refusal comes before any of them is looked up.
TEST_F(AdminProgram, EveryProtectedRowAnswers401WithoutAToken) {
  StartServing();
  int checked = 0;
  for (const auto& row : api::RouteTable()) {
    if (row.is_public) continue;
    // Copies, because the parameters are replaced in place: a path ending in ":id" or "*path" ends
    // in "x1" afterwards. The first occurrence of each is replaced.
    std::string path = row.path, method = row.method;
    for (std::string param : {":id", "*path"})
      if (auto at = path.find(param); at != std::string::npos) path.replace(at, param.size(), "x1");
    // Methods other than GET get an empty object, so a missing body cannot be what is refused.
    auto r = Call(method, Url(path), method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.Json()["errmsg"], "No authorization header") << method << " " << path;
    ++checked;
  }
  // Keeps the test from passing on an empty walk, where no row would have been checked.
  EXPECT_GT(checked, 10);
}

// ------------------------------------------------------------------ sign-in

TEST_F(AdminProgram, SuperUserRaceHasOneWinner) {
  // No operators are seeded: the six requests compete to create the first super user.
  StartServing();
  EXPECT_EQ(Call("GET", Url("/information")).Json()["has_administrator"], false);
  std::atomic<int> won{0}, refused{0};
  // Guards `odd`, which the threads append to; the two counters are atomic and need no lock. The
  // assertions wait until all threads are joined.
  std::mutex odd_mu;
  std::vector<std::string> odd;  // any other answer, to show it
  std::vector<std::thread> ts;
  // `i` is captured by value because the loop goes on changing it while the threads run. The rest
  // is shared by reference and outlives the threads, as they are joined below.
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] {
      auto r = Call("POST", Url("/superuser"),
                    nlohmann::json({{"username", "su" + std::to_string(i)}, {"password", "Passw0rd!"},
                                    {"email", "su" + std::to_string(i) + "@example.com"}})
                        .dump());
      if (r.status == 200) ++won;
      else if (r.status == 403 && r.Json() == nlohmann::json({{"errno", 106}, {"errmsg", "super user exist!"}})) ++refused;
      else {
        std::lock_guard g(odd_mu);
        odd.push_back(std::to_string(r.status) + " " + r.body);
      }
    });
  for (auto& t : ts) t.join();
  // One winner and five refusals account for all six requests. An error or a time-out would land
  // in `odd` and be printed.
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 5);
  EXPECT_TRUE(odd.empty()) << ::testing::PrintToString(odd);
  // The replies alone would miss a second row left behind by a request that was answered with 403.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM auth_user WHERE is_superuser=1"), 1);
  EXPECT_EQ(Call("GET", Url("/information")).Json()["has_administrator"], true);
}

TEST_F(AdminProgram, CaptchaPictureAndPasswordSignIn) {
  SeedOperators();
  StartServing();
  std::string id = Call("GET", Url("/captcha")).Json()["captcha_id"];
  auto png = Call("GET", Url("/captcha/image/" + id));
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.content_type, "image/png");
  std::string file = prog_->root() + "/c.png";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Python opens it.
  std::ofstream(file, std::ios::binary) << png.body;
  // Pillow, in a process of its own, judges the picture independently of the code that drew it.
  // load() is needed because open() reads just the header and would accept damaged pixel data.
  std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + file +
                    "'); im.load(); print(im.format, im.size[0], im.size[1])\"";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = {};
  // The script prints one line on success. When it fails nothing reaches standard output, and
  // fgets returns null.
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  EXPECT_EQ(std::string(buf), "PNG 240 60\n");
  // A wrong captcha is used up; the right one signs in.
  std::string digits = Digits(id);
  auto wrong = Call("POST", Url("/login"),
                    nlohmann::json({{"username", "root"}, {"password", "Passw0rd!"}, {"captcha_id", id},
                                    {"captcha_value", "x"}})
                        .dump());
  EXPECT_EQ(wrong.Json()["errno"], 198);
  auto reused = Call("POST", Url("/login"),
                     nlohmann::json({{"username", "root"}, {"password", "Passw0rd!"}, {"captcha_id", id},
                                     {"captcha_value", digits}})
                         .dump());
  EXPECT_EQ(reused.Json()["errno"], 198);
  // A wrong password gives 202 and an unknown name 195. SignIn answers a new captcha correctly
  // each time, so 198 cannot hide either.
  EXPECT_EQ(SignIn("root", "wrong-pass").Json()["errno"], 202);
  EXPECT_EQ(SignIn("nobody", "Passw0rd!").Json()["errno"], 195);
  auto ok = SignIn("ops-east", "Passw0rd!");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = ok.Json();
  EXPECT_EQ(j["userinfo"], nlohmann::json({{"email", "ops@example.com"}, {"is_superuser", false}, {"username", "ops-east"}}));
  std::string token = j["token"];
  EXPECT_EQ(Call("POST", Url("/logout"), "{}", {{"Authorization", "Bearer " + token}}).status, 200);
  auto after = Call("POST", Url("/token_refresh"), "{}", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(after.status, 200);
  EXPECT_FALSE(after.Json()["token"].get<std::string>().empty());
  // The row was seeded without last_login, so a value here comes from the sign-in of ops-east.
  EXPECT_FALSE(db_.Str("SELECT last_login FROM auth_user WHERE id=2").empty());
  // show_sql is on in this profile: statements are logged, their values never.
  std::string log = prog_->Log();
  // Makes sure that statements are logged at all; otherwise the two searches below would pass on a
  // log without any SQL.
  EXPECT_NE(log.find("[sql]"), std::string::npos);
  EXPECT_EQ(log.find(Digest("Passw0rd!")), std::string::npos);
  EXPECT_EQ(log.find(AdminKey()), std::string::npos);
}

// ------------------------------------------------------------------ operators

TEST_F(AdminProgram, NotificationRecords) {
  SeedOperators();
  // Record 2 has the lower title and the higher id, so ascending titles and descending ids both
  // put it first, against the order of insertion.
  db_.Sql("INSERT INTO notification_record (id, title, send, receiver, state, details, create_at) VALUES "
          "(1, 'b', 's', 'r1', 1, 'd', '2026-01-02 03:04:05'), (2, 'a', 's', 'r2', 0, 'd', '2026-01-01 00:00:00')");
  StartServing();
  auto all = Call("GET", Url("/notification_record?order_by=title%20asc"), "", As("1-root"));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Json()["total"], 2);
  EXPECT_EQ(all.Json()["items"][0]["title"], "a");
  auto page = Call("GET", Url("/notification_record?page_no=1&page_size=1&order_by=id%20desc"), "", As("1-root"));
  // Compared as text to fix the order of the keys and both forms of the time: CreateAt as UTC text
  // and create_at in seconds, where 1767225600 is 2026-01-01 00:00:00 UTC.
  EXPECT_EQ(page.body.substr(page.body.find("[")),
            R"([{"id":2,"title":"a","send":"s","receiver":"r2","state":0,"details":"d","CreateAt":"2026-01-01T00:00:00Z","create_at":1767225600}]})");
  // A column that is not offered, an unknown direction, text after a semicolon (%3B) and half of
  // the page pair all end in the same answer, which does not say what was wrong.
  for (const char* bad : {"?order_by=password", "?order_by=id%20sideways", "?order_by=id%3Bdrop", "?page_no=1"})
    EXPECT_EQ(Call("GET", Url(std::string("/notification_record") + bad), "", As("1-root")).Json(),
              nlohmann::json({{"errno", 107}, {"errmsg", "invalid param"}}))
        << bad;
}

TEST_F(AdminProgram, OperatorAccountsAndPasswords) {
  SeedOperators();
  StartServing();
  // op is an ordinary operator and su a super user. The account routes answer op with "forbidden",
  // while the route for one's own password serves him.
  auto op = As("2-ops-east"), su = As("1-root");
  const std::string create = R"({"username":"new1","password":"Abcdefg1","email":"new1@example.com"})";
  // Three of the four calls aim at operator 1. He has to survive them, since the rest of the test
  // acts in his name.
  for (auto [m, path] : {std::pair{"POST", "/administrators"}, {"PUT", "/administrators/1"},
                         {"DELETE", "/administrators/1"}, {"PUT", "/password/1"}})
    EXPECT_EQ(Call(m, Url(path), create, op).Json(), nlohmann::json({{"errno", 106}, {"errmsg", "forbidden"}})) << path;
  // Each of the four bodies has one flaw: a password of 7 characters gives 200, a blank inside it
  // 238, an operator's e-mail 296 and an operator's name 298. The 200 is the program's own errno,
  // not the HTTP status.
  EXPECT_EQ(Call("POST", Url("/administrators"), R"({"username":"n","password":"Abcdef1","email":"n@example.com"})", su).Json()["errno"], 200);
  EXPECT_EQ(Call("POST", Url("/administrators"), R"({"username":"n","password":"Abc def12","email":"n@example.com"})", su).Json()["errno"], 238);
  EXPECT_EQ(Call("POST", Url("/administrators"), R"({"username":"n","password":"Abcdefg1","email":"root@example.com"})", su).Json()["errno"], 296);
  EXPECT_EQ(Call("POST", Url("/administrators"), R"({"username":"root","password":"Abcdefg1","email":"x@example.com"})", su).Json()["errno"], 298);
  EXPECT_EQ(Call("POST", Url("/administrators"), create, su).status, 200);
  // Own password: 7 characters are fine here; a wrong old one changes nothing.
  std::string before = db_.Str("SELECT password FROM auth_user WHERE id=2");
  EXPECT_EQ(Call("PUT", Url("/password"), R"({"old_password":"bad","new_password":"Abcdef1","new_password2":"Abcdef1"})", op).Json()["errno"], 202);
  EXPECT_EQ(db_.Str("SELECT password FROM auth_user WHERE id=2"), before);
  // The equals sign is refused with the same number as the blank above, so the rule on characters
  // holds here although the one on length is looser.
  EXPECT_EQ(Call("PUT", Url("/password"), R"({"old_password":"Passw0rd!","new_password":"Ab=def1","new_password2":"Ab=def1"})", op).Json()["errno"], 238);
  EXPECT_EQ(Call("PUT", Url("/password"), R"({"old_password":"Passw0rd!","new_password":"Abcdef1","new_password2":"Abcdef1"})", op).status, 200);
  EXPECT_EQ(db_.Str("SELECT password FROM auth_user WHERE id=2"), Digest("Abcdef1"));
  // The e-mail he already has is fine; a platform user's is not.
  db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account) VALUES ('u1', 'u', '', 'user@example.com', 'acc1')");
  // The duplicate check has to leave out the operator's own row, or saving him with his address
  // unchanged would count as a clash.
  EXPECT_EQ(Call("PUT", Url("/administrators/2"), R"({"email":"ops@example.com"})", su).status, 200);
  EXPECT_EQ(Call("PUT", Url("/administrators/2"), R"({"email":"user@example.com"})", su).Json()["errno"], 296);
  // The last super user cannot delete himself; with a second one he can.
  auto last = Call("DELETE", Url("/administrators/1"), "", su);
  EXPECT_EQ(last.status, 403);
  EXPECT_EQ(last.Json()["errno"], 106);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM auth_user WHERE id=1"), 1);
  // Raised directly in the database while the program runs. The next delete succeeds, so the super
  // users are counted at the time of the request.
  db_.Sql("UPDATE auth_user SET is_superuser=1 WHERE id=2");
  EXPECT_EQ(Call("DELETE", Url("/administrators/1"), "", su).status, 200);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM auth_user WHERE id=1"), 0);
}

// Builds the body by hand around the boundary XyZ, which has to match the Content-Type header of
// the request; the data must not contain that boundary. The part is declared image/jpeg whatever
// it holds, a text file included, so the program has to look at the content.
std::string Multipart(const std::string& filename, const std::string& data, const std::string& type) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"pic_type\"\r\n\r\n" + type +
         "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"pic\"; filename=\"" + filename +
         "\"\r\nContent-Type: image/jpeg\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

// Draws a red picture whose left quarter is blue, so a turn shows in where the blue ends up. The
// EXIF size is given apart from the real one, to let the two disagree.
std::string MakeJpeg(const std::string& dir, int w, int h, int orientation, int exif_w, int exif_h) {
  // A fixed name: a second call in the same directory overwrites the file, which does no harm
  // because the bytes are returned.
  std::string path = dir + "/src.jpg";
  // Python needs real line breaks for the nested loops, hence the \n in the command. With w = 40
  // the columns 0 to 9 become blue.
  std::string cmd = "/usr/bin/python3 -c \"from PIL import Image\nim=Image.new('RGB',(" + std::to_string(w) + "," +
                    std::to_string(h) + "),(255,0,0))\nfor y in range(" + std::to_string(h) +
                    "):\n  for x in range(" + std::to_string(w / 4) + "):\n    im.putpixel((x,y),(0,0,255))\nex=Image.Exif()\nex[0x0112]=" + std::to_string(orientation) +
                    "\nex[0x8769]={0xA002:" + std::to_string(exif_w) + ",0xA003:" + std::to_string(exif_h) +
                    "}\nim.save('" + path + "',exif=ex.tobytes())\"";
  EXPECT_EQ(system(cmd.c_str()), 0);
  return tarni::testing::ReadWholeFile(path);
}

// Format, size and whether the top row is the blue column of MakeJpeg.
std::string ImageSize(const std::string& path) {
  // Looks at the middle pixel of the top row. It compares with limits and not with exact colours,
  // because JPEG compression shifts them. The word JPEG is printed as fixed text, since a
  // converted Pillow image no longer carries its format.
  std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + path +
                    "').convert('RGB'); p=im.getpixel((im.size[0]//2,0)); print('JPEG', im.size[0], im.size[1], "
                    "'blue-top' if p[2] > 150 and p[0] < 100 else 'other-top')\"";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = {};
  // When the script fails the result is an empty string, which does not equal the line a caller
  // expects.
  if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
  pclose(p);
  return buf;
}

TEST_F(AdminProgram, PicturesAreStoredUpright) {
  SeedOperators();
  StartServing();
  auto hdr = As("2-ops-east");
  hdr.push_back({"Content-Type", "multipart/form-data; boundary=XyZ"});
  // Sends the multipart body with the prepared header list. The token is that of ops-east, so an
  // upload does not need a super user.
  auto upload = [&](const std::string& name, const std::string& data, const std::string& type = "logo") {
    return utils::http::Perform("POST", Url("/pic"), Multipart(name, data, type), hdr, {});
  };
  // EXIF 6 with dimensions that do not match the picture: the canvas follows the picture.
  auto r = upload("photo.jpg", MakeJpeg(prog_->root(), 40, 30, 6, 4032, 3024));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  std::string path = nlohmann::json::parse(r->body)["path"];
  // rfind starting at position 0 can match at the very beginning only, which makes it a prefix
  // test.
  ASSERT_EQ(path.rfind("/static/img/logo/", 0), 0u) << path;
  EXPECT_NE(path.find("_photo_rotate.jpg"), std::string::npos);
  // The public path begins with /static, while the files lie under pics in the program's root. The
  // first 7 characters are therefore exchanged, as hp.substr(7) does further down.
  std::string file = prog_->root() + "/pics" + path.substr(std::string("/static").size());
  // A quarter turn makes 30 x 40 out of 40 x 30. A canvas sized from the EXIF numbers would have
  // been 3024 x 4032.
  EXPECT_EQ(ImageSize(file), "JPEG 30 40 blue-top\n");  // turned clockwise: the left column is on top
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. The file has to be readable for everyone, and its folder
  // needs the execute bits as well to be entered, hence 0755 below.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(file.substr(0, file.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A huge EXIF size is not trusted.
  auto huge = upload("big.jpg", MakeJpeg(prog_->root(), 20, 10, 8, 2000000000, 2000000000));
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge->status, 200);
  std::string hp = nlohmann::json::parse(huge->body)["path"];
  // Orientation 8 turns the other way: 20 x 10 becomes 10 x 20, and the blue left column ends at
  // the bottom, so the top row is red.
  EXPECT_EQ(ImageSize(prog_->root() + "/pics" + hp.substr(7)), "JPEG 10 20 other-top\n");
  // pic_type must be one name.
  for (const char* bad : {"..", "a/b", ""}) {
    // pic_type becomes a folder in the stored path, as in /static/img/logo/, so a parent step or a
    // slash in it would move the file elsewhere.
    auto b = upload("x.jpg", "data", bad);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(nlohmann::json::parse(b->body)["errno"], 107) << bad;
  }
  // Not a picture: published under its own name.
  auto plain = upload("my.notes.txt", "hello");
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(std::string(nlohmann::json::parse(plain->body)["path"]).find("_my.notes.txt"), std::string::npos);
}

// Pictures over the cap are published as uploaded, decided from the header
// before any decoding: the log says why, and no upright copy is written.
TEST_F(AdminProgram, OversizedPicturesAreNotDecoded) {
  SeedOperators();
  StartServing();
  auto hdr = As("2-ops-east");
  hdr.push_back({"Content-Type", "multipart/form-data; boundary=XyZ"});
  // Most significant byte first, the order PNG and JPEG headers use. Shifting by hand gives the
  // same bytes on any host.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
  };
  // Keeps the low 16 bits, enough for the sizes used here: 20000 is 0x4E20.
  auto be16 = [](uint32_t v) { return std::string{char((v >> 8) & 0xFF), char(v & 0xFF)}; };
  // A PNG signature and a header chunk of 13 bytes holding width, height and five format bytes.
  // Zeros stand where the checksum belongs, and the rest is filler, so there is nothing to decode
  // and the sizes have to decide. Explicit lengths keep the zero bytes, which would otherwise end
  // the string.
  auto png = [&](uint32_t w, uint32_t h) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
           std::string("\x08\x02\0\0\0", 5) + be32(0) + std::string(400000, '\0');
  };
  // A start marker and a frame header of 17 bytes: 2 for the length, 1 for the precision, 4 for
  // the sizes, 1 for the component count and 9 for three components. Height comes before width,
  // the reverse of PNG.
  auto jpeg = [&](uint32_t w, uint32_t h) {
    return std::string("\xFF\xD8\xFF\xC0", 4) + be16(17) + "\x08" + be16(h) + be16(w) +
           std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01", 10) + std::string(400000, '\0');
  };
  // 8000 x 8000 stays below 16384 a side, but its 64,000,000 pixels need 192,000,000 bytes even at
  // 3 bytes each, above 134217728. The cut file keeps the 8 signature bytes and 4 length bytes,
  // and ends before the header chunk is named.
  struct Case {
    const char* name;
    std::string file, data, reason;
  } cases[] = {
      {"png of 20000 x 20000", "huge.png", png(20000, 20000), "exceeds 16384 pixels a side"},
      {"jpeg of 20000 x 20000", "huge.jpg", jpeg(20000, 20000), "exceeds 16384 pixels a side"},
      {"png over the decoded bytes", "wide.png", png(8000, 8000), "more than 134217728"},
      {"png of no pixels", "none.png", png(0, 7), "declares no pixels"},
      {"png without its header", "cut.png", png(10, 10).substr(0, 12), "no readable JPEG or PNG header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = utils::http::Perform("POST", Url("/pic"), Multipart(c.file, c.data, "logo"), hdr, {});
    ASSERT_TRUE(r.ok());
    // For the client this is no error: the upload succeeds, and only the name without "_rotate"
    // shows that no upright copy was made.
    ASSERT_EQ(r->status, 200) << r->body;
    std::string path = nlohmann::json::parse(r->body)["path"];
    EXPECT_EQ(path.find("_rotate"), std::string::npos) << path;
    EXPECT_NE(path.find("_" + c.file), std::string::npos) << path;
    // The colon is the full-width character the program logs, so it has to be copied exactly.
    EXPECT_NE(prog_->Log().find("uploadRotate LoadImage："), std::string::npos);
    EXPECT_NE(prog_->Log().find(c.reason), std::string::npos) << prog_->Log();
  }
}

}  // namespace
}  // namespace tarni::admin::console::testing

// ------------------------------------------------------------------ directory sign-in

namespace tarni::admin::console::testing {
namespace {

// Adds no state; it gives the directory tests a suite name of their own on the same fixture.
class AdminDirectory : public AdminProgram {};

// Waits (bounded) until the query counts `want`.
bool WaitCount(ConsoleDb& db, const std::string& sql, int64_t want) {
  // Polls 200 times at 100 ms, so for about 20 seconds. The count has to equal `want` at one of
  // the polls; passing it by is not enough. Needed because the directory's users are registered
  // apart from the sign-in reply.
  for (int i = 0; i < 200; ++i) {
    if (db.Int(sql) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(AdminDirectory, SignInByMailAndAutoRegistration) {
  // The directory comes first, because its url and base go into the AD profile, and that has to be
  // in place before the program starts.
  manager::login::testing::TestDirectory dir;
  // dirop is also operator 3 and the one who signs in. u1 and u2 are unknown to the console and
  // get registered; u3 carries root's e-mail and must not be.
  dir.AddUser("dirop", "dirop@corp.test", "DirPass1", "dirop@example.com", "Dir Op");
  dir.AddUser("u1", "u1@corp.test", "x1", "u1@example.com", "User One");
  dir.AddUser("u2", "u2@corp.test", "x2", "", "User Two");
  dir.AddUser("u3", "u3@corp.test", "x3", "root@example.com", "Takes an operator's mail");
  SeedOperators();
  db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
          "(3, '', 0, 'dirop@corp.test', 'dirop@example.com', UTC_TIMESTAMP())");
  // Built by hand and not by StartAdmin, since the AD profile has to lie in the runner's root
  // before Start.
  prog_ = std::make_unique<ProgramRunner>(TARNI_ADMIN_BIN, "tarni3/admin");
  ASSERT_EQ(system(("mkdir -p " + prog_->root() + "/tarni3/ad_domain").c_str()), 0);
  // With four users in the directory, a page size of 2 takes more than one page to read.
  std::ofstream(prog_->root() + "/tarni3/ad_domain/profile.ini")
      << "[AD]\nldap_url = " << dir.url() << "\nbase_dn = " << dir.base() << "\nldap_page_size = 2\n";
  prog_->WriteProfile(db_.Profile(prog_->port(), "http://127.0.0.1:1", kAdminSuffix, prog_->root()));
  prog_->Start();
  ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  EXPECT_EQ(SignIn("dirop@example.com", "wrong").Json()["errno"], 202);
  auto ok = SignIn("dirop@example.com", "DirPass1");
  ASSERT_EQ(ok.status, 200) << ok.body << prog_->Log();
  auto claims = utils::jwt::VerifyHS256(ok.Json()["token"].get<std::string>(), AdminKey());
  ASSERT_TRUE(claims.ok());
  // He signed in with his e-mail, but the token names the stored operator: id 3 and the username
  // of that row.
  EXPECT_EQ((*claims)["iss"], "3-dirop@corp.test");
  // The directory's other users become blacklisted platform users, with an audit record each.
  ASSERT_TRUE(WaitCount(db_, "SELECT COUNT(*) FROM `user` WHERE account IN ('u1@corp.test','u2@corp.test')", 2))
      << prog_->Log();
  EXPECT_EQ(db_.Str("SELECT email FROM `user` WHERE account='u2@corp.test'"), "u2@corp.test");
  EXPECT_EQ(db_.Str("SELECT user_name FROM `user` WHERE account='u1@corp.test'"), "User One");
  // The join counts users who are also on the black list: the two new ones and nobody else.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM `user` u JOIN yw_black_list b ON b.user_id=u.user_id"), 2);
  // u3 clashes with an operator's e-mail and dirop is an operator himself, so neither may turn up
  // as a platform user.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM `user` WHERE account='u3@corp.test'"), 0);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM `user` WHERE account='dirop@corp.test'"), 0);
  // Waited for as well, since the audit records may be written after the user rows.
  EXPECT_TRUE(WaitCount(db_, "SELECT COUNT(*) FROM log_op WHERE action=25 AND operator_id='admin'", 2));
  EXPECT_EQ(db_.Str("SELECT password FROM `user` WHERE account='u1@corp.test'"), "");
}

}  // namespace
}  // namespace tarni::admin::console::testing
