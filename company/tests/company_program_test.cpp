// The company program as a program, with a stand-in of the manager's
// private sign-in, password and sign-out routes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>

#include "admin_common/console/testing/console_fixture.h"
#include "company/api/company_api.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/captcha/captcha.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console::testing {
namespace {

using tarni::testing::ProgramRunner;
namespace http = utils::http;

// The key for this console's tokens. The system console's key differs by its suffix alone, which
// is enough for a token of one to be refused by the other.
std::string CompanyKey() { return std::string(kSystemId) + kCompanySuffix; }

// Decodes padded Base64 in one call. The buffer is as long as the input, more than the three bytes
// needed for four characters, and is cut to the real length at the end.
std::string Base64Decode(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // A negative result means a bad character or a length that is not a multiple of four; the caller
  // then gets an empty string.
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here. "TWE=" decodes to 3
  // bytes less 1, "Ma"; "TQ==" to 3 less 2, "M". The double sign is tested first because such a
  // text also ends in a single one.
  size_t pad = in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : !in.empty() && in.back() == '=' ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The manager's private routes the company console calls, over the test database.
class ManagerStandIn {
 public:
  // The handlers capture this object, so it must stay at one address while the server runs; the
  // fixture holds it by pointer.
  explicit ManagerStandIn(std::shared_ptr<utils::db::Database> d) : db_(std::move(d)) {
    http::Router r;
    auto g = r.Group("/manager_private/api/v1", {http::RequireServiceKey("test-service-key", R"({"errno":101})")});
    g.POST("/login", {[this](http::Context& c) { Login(c); }});
    g.PUT("/password", {[this](http::Context& c) {
            auto j = nlohmann::json::parse(c.req.body, nullptr, false);
            std::string pw = j.value("password_new", "");
            // Refuses with a number and no text, so the test can see that the console adds its own
            // text for 200.
            if (pw.size() < 8) return c.Json(400, R"({"errno":200})");
            (void)db_->Exec("UPDATE `user` SET password=? WHERE user_id=?", {appkit::Pbkdf2(pw), j.value("user_id", "")});
            c.Json(200, "{}");
          }});
    // Records the company id and logs nobody out. Handlers run apart from the test's thread, hence
    // the lock.
    g.POST("/kick_out_by_company", {[this](http::Context& c) {
             std::lock_guard<std::mutex> lk(mu_);
             kicked_.push_back(nlohmann::json::parse(c.req.body, nullptr, false).value("company_id", ""));
             c.Json(200, "{}");
           }});
    // Port 0 lets the system choose a free port, so Url() has a usable address once Start() has
    // succeeded.
    srv_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    EXPECT_TRUE(srv_->Start().ok());
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
  int logins() const { return logins_; }
  std::vector<std::string> kicked() {
    std::lock_guard<std::mutex> lk(mu_);
    return kicked_;
  }

 private:
  // Looks the account up, compares password hashes, then answers a failure with a count or a
  // success with a token. The token is signed with the key that the request brings in token_salt,
  // which is why the console can verify it afterwards.
  void Login(http::Context& c) {
    // Counted before any check, so an unchanged number proves that a sign-in never got as far as
    // the manager.
    ++logins_;
    auto j = nlohmann::json::parse(c.req.body, nullptr, false);
    std::string account = j.value("account", ""), pw = j.value("password", "");
    std::string salt = Base64Decode(j.value("token_salt", ""));
    auto row = db_->QueryRow("SELECT user_id, password FROM `user` WHERE account=?", {account});
    // A failed query and an unknown account get the same answer, 195.
    if (!row.ok() || !*row) return c.Json(500, R"({"errno":195})");
    if (appkit::Pbkdf2(pw) != (*row)->Str(1)) {
      int n;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // A missing entry starts at 0, so the first failure gives 1. The value is copied out under
        // the lock and the reply is built after its release.
        n = ++fails_[account];
      }
      // The manager's side answers 500 here, while the tests expect the console to turn a wrong
      // password into 400.
      return c.Json(500, nlohmann::json({{"errno", 202}, {"err_cnt", n}}).dump());
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      // A success starts the account's count over: the next wrong password is number 1 again.
      fails_.erase(account);
    }
    c.Json(200, nlohmann::json({{"token", Token((*row)->Str(0), salt)}, {"expire", Now() + 1800}}).dump());
  }

  std::shared_ptr<utils::db::Database> db_;
  std::unique_ptr<http::Server> srv_;
  std::atomic<int> logins_{0};
  // Guards the failure counts and the list of logged-out companies; the sign-in counter is atomic
  // and needs no lock.
  std::mutex mu_;
  std::map<std::string, int> fails_;
  std::vector<std::string> kicked_;
};

class CompanyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = std::make_unique<ManagerStandIn>(db_.shared());
    // One company with a day left and one that ran out a day ago, for the refusal of expired
    // companies.
    db_.Sql("INSERT INTO company (id, name, account_quota, expired_at) VALUES "
            "('c1', 'Acme', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY), ('c2', 'Gone', 10, UTC_TIMESTAMP() - INTERVAL 1 DAY)");
    std::string pw = appkit::Pbkdf2("Passw0rd!");
    // The rows cover separate sign-in and middleware outcomes: an administrator, a plain member, a
    // blacklisted user, one with an empty company id, one whose company id has no row, and two
    // users of the expired company, of whom the tests send requests as the first alone.
    db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company_role, pic_url) VALUES "
            "('u-boss', 'Boss', ?, 'boss@acme.test', 'boss', 'c1', 3, '/p.png'),"
            "('u-member', 'Member', ?, 'm@acme.test', 'member', 'c1', 1, ''),"
            "('u-black', 'Black', ?, 'b@acme.test', 'black', 'c1', 3, ''),"
            "('u-free', 'Free', ?, 'f@acme.test', 'free', '', 3, ''),"
            "('u-ghost', 'Ghost', ?, 'g@acme.test', 'ghost', 'nosuch', 3, ''),"
            "('u-old', 'Old', ?, 'o@gone.test', 'old', 'c2', 3, ''),"
            "('u-old2', 'Old2', ?, 'o2@gone.test', 'old2', 'c2', 1, '')",
            {pw, pw, pw, pw, pw, pw, pw});
    // The Redis keys deleted next are "tm_lec" plus a user id and live up to 300 s. A record left
    // by an earlier run would start the counts above 0 and ask for the captcha too soon.
    db_.Sql("INSERT INTO yw_black_list (user_id) VALUES ('u-black')");
    (void)appkit::cache::Get()->Do({"DEL", "tm_lecu-boss", "tm_lecu-member"});
  }
  // Writes a fresh profile and starts the program without waiting, because a test of a refused
  // start has to see it exit. The edit runs last, so it overrides the defaults. A second call
  // replaces the runner of the first.
  void StartCompany(const std::function<void(tarni::testing::Profile&)>& edit = nullptr) {
    prog_ = std::make_unique<ProgramRunner>(TARNI_COMPANY_BIN, "tarni3/company");
    auto p = db_.Profile(prog_->port(), mgr_->Url(), kCompanySuffix, prog_->root());
    p["rpc"].erase("notification_url");
    if (edit) edit(p);
    prog_->WriteProfile(p);
    prog_->Start();
  }
  // For tests that send requests: the default profile, then a wait until the program answers.
  void StartServing() {
    StartCompany();
    ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  }
  // The prefix equals kPrefix, so paths from RouteTable() can be passed in unchanged.
  std::string Url(const std::string& path) const { return prog_->Url() + "/tarni_admin/api/v1" + path; }
  // `left` is the token's remaining life in seconds; the default is long enough that the console
  // does not renew it.
  std::vector<std::pair<std::string, std::string>> As(const std::string& uid, int64_t left = 1800) {
    return {{"X-TARNI-ADMIN-AUTH", "Bearer " + Token(uid, CompanyKey(), left)}};
  }
  // Without the last two arguments the captcha fields go out empty, like a first attempt that has
  // not been asked for one.
  Reply SignIn(const std::string& account, const std::string& pw, const std::string& cid = "", const std::string& cval = "") {
    return Call("POST", Url("/login"),
                nlohmann::json({{"account", account}, {"password", pw}, {"captcha_id", cid}, {"captcha_value", cval}}).dump());
  }
  static std::string Digits(const std::string& id) { return CaptchaDigits(id); }

  ConsoleDb db_;
  std::unique_ptr<ManagerStandIn> mgr_;
  std::unique_ptr<ProgramRunner> prog_;
};

TEST_F(CompanyProgram, ProfileRulesOfTheCompanyConsole) {
  // An empty transfer_url must end the start with exit code 2 and name the setting in the log.
  StartCompany([](auto& p) { p["rpc"]["transfer_url"] = ""; });
  EXPECT_EQ(prog_->WaitExit(), 2);
  EXPECT_NE(prog_->Log().find("transfer_url is empty!"), std::string::npos);
  // No notification url is needed; an empty pic_path starts.
  StartCompany([](auto& p) { p["tarni_manager"]["pic_path"] = ""; });
  ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  // Without a picture folder an upload is refused, not written to the working folder.
  auto hdr = As("u-boss");
  // The boundary named here must match the "--XyZ" lines of the body, or the form has no readable
  // parts.
  hdr.push_back({"Content-Type", "multipart/form-data; boundary=XyZ"});
  auto up = utils::http::Perform("POST", Url("/pic"),
                                 "--XyZ\r\nContent-Disposition: form-data; name=\"pic_type\"\r\n\r\nlogo\r\n--XyZ\r\n"
                                 "Content-Disposition: form-data; name=\"pic\"; filename=\"a.jpg\"\r\n\r\nxx\r\n--XyZ--\r\n",
                                 hdr, {});
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->status, 500);
  EXPECT_EQ(nlohmann::json::parse(up->body)["errno"], 100);
  // The refused upload left the program able to stop in the normal way.
  EXPECT_EQ(prog_->Stop(), 0);
}

// Follows the record's count. Attempts one to three find 0, 1 and 2, none above the limit of 2, so
// their passwords reach the manager; the fourth finds 3 and is held until a captcha is solved.
TEST_F(CompanyProgram, WrongPasswordsThenCaptcha) {
  StartServing();
  auto r1 = SignIn("boss", "bad");
  EXPECT_EQ(r1.status, 400);
  EXPECT_EQ(r1.body, R"({"err_cnt":1,"errno":202})");
  EXPECT_EQ(SignIn("boss", "bad").body, R"({"err_cnt":2,"errno":202})");
  // The count now exceeds 2, so this refusal already brings the captcha the next attempt needs.
  auto r3 = SignIn("boss", "bad").Json();
  EXPECT_EQ(r3["err_cnt"], 3);
  EXPECT_EQ(r3["errno"], 202);
  ASSERT_TRUE(r3["captcha_id"].is_string());
  int calls = mgr_->logins();
  // The password is right, but without a captcha answer the console refuses with 198 and hands out
  // a captcha.
  auto r4 = SignIn("boss", "Passw0rd!");
  EXPECT_EQ(r4.status, 400);
  EXPECT_EQ(r4.Json()["errno"], 198);
  EXPECT_TRUE(r4.Json()["captcha_id"].is_string());
  EXPECT_EQ(mgr_->logins(), calls);  // the manager was not asked
  std::string cid = r4.Json()["captcha_id"];
  // The answer must belong to the captcha id sent with it; here both come from the fourth reply.
  auto ok = SignIn("boss", "Passw0rd!", cid, Digits(cid));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json()["userinfo"],
            nlohmann::json({{"company_role", 3}, {"id", "u-boss"}, {"name", "Boss"}, {"pic_url", "/p.png"}}));
  // A success deletes the record. Testing for kNotFound tells a missing key from a failed Redis
  // call, which would also be an error.
  auto rec = appkit::cache::DoGetJson("tm_lecu-boss");
  EXPECT_TRUE(!rec.ok() && rec.error().Is(utils::ErrorKind::kNotFound));
  // The manager's token is accepted by the console.
  std::string token = ok.Json()["token"];
  auto refresh = Call("POST", Url("/token_refresh"), "{}", {{"X-TARNI-ADMIN-AUTH", "Bearer " + token}});
  EXPECT_EQ(refresh.status, 200) << refresh.body;
  // A refresh answers the user without company_role, unlike the sign-in above.
  EXPECT_EQ(refresh.Json()["userinfo"], nlohmann::json({{"id", "u-boss"}, {"name", "Boss"}, {"pic_url", "/p.png"}}));
  // Other sign-in refusals.
  EXPECT_EQ(SignIn("member", "Passw0rd!").Json(), nlohmann::json({{"errno", 106}, {"errmsg", "forbidden"}}));
  EXPECT_EQ(SignIn("black", "Passw0rd!").Json()["errno"], 206);
  EXPECT_EQ(SignIn("nobody", "Passw0rd!").Json(), nlohmann::json({{"errno", 195}, {"errmsg", "user not exist"}}));
  // An attempt that ends in anything but a wrong password leaves the record as it was: none after the
  // refusal of the member above, one wrong password after a wrong password and a refusal.
  auto none = appkit::cache::DoGetJson("tm_lecu-member");
  // A count taken for that attempt is given back: err_cnt goes from 1 to 0, and as the record
  // holds no errno, the script deletes the key.
  EXPECT_TRUE(!none.ok() && none.error().Is(utils::ErrorKind::kNotFound));
  EXPECT_EQ(SignIn("member", "bad").Json(), nlohmann::json({{"err_cnt", 1}, {"errno", 202}}));
  EXPECT_EQ(SignIn("member", "Passw0rd!").status, 403);
  auto kept = appkit::cache::DoGetJson("tm_lecu-member");
  ASSERT_TRUE(kept.ok());
  // The second attempt takes the count from 1 to 2 and gives it back to 1. The stored errno of the
  // earlier refusal keeps the record alive, and its number is again that of the one wrong
  // password.
  EXPECT_EQ(*kept, nlohmann::json({{"err_cnt", 1}, {"errno", 202}}));
}

TEST_F(CompanyProgram, MiddlewareRefusals) {
  StartServing();
  struct Case {
    const char* user;
    // Seconds the token has left when the request is sent.
    int64_t left;
    int status;
    // The trailing underscore is needed because errno is a macro.
    int64_t errno_;
    const char* errmsg;
    // Whether the reply must carry a new token, even though it is a refusal.
    bool renewed;
  } cases[] = {
      {"u-member", 200, 500, 294, "Not the company administrator", true},
      {"u-black", 1800, 500, 206, "user in black list", false},
      {"u-free", 1800, 500, 290, "company not exist", false},
      {"u-ghost", 1800, 500, 100, "not found", false},
      {"u-deleted", 1800, 401, 101, "unauthorized", false},
  };
  // The member's token has 200 s left and is renewed although the request is refused. An empty
  // company id gives 290, a company id without a row gives 100, and a user without a row gets 401
  // as if not signed in.
  for (const auto& c : cases) {
    auto r = Call("POST", Url("/token_refresh"), "{}", As(c.user, c.left));
    EXPECT_EQ(r.status, c.status) << c.user;
    EXPECT_EQ(r.Json(), nlohmann::json({{"errno", c.errno_}, {"errmsg", c.errmsg}})) << c.user;
    EXPECT_EQ(!r.new_token.empty(), c.renewed) << c.user;
  }
  // 200 s left: renewed; 400 s left: not.
  EXPECT_FALSE(Call("POST", Url("/token_refresh"), "{}", As("u-boss", 200)).new_token.empty());
  EXPECT_TRUE(Call("POST", Url("/token_refresh"), "{}", As("u-boss", 400)).new_token.empty());
  // The system console's key and other header forms are refused.
  auto admin_key = Call("POST", Url("/logout"), "{}",
                        {{"X-TARNI-ADMIN-AUTH", "Bearer " + Token("u-boss", std::string(kSystemId) + kAdminSuffix)}});
  // User and header are right and only the key's suffix differs, so the signature alone decides.
  EXPECT_EQ(admin_key.Json()["errmsg"], "token signature is invalid");
  // A good token in the standard header counts as no token, because this console reads its own
  // header.
  EXPECT_EQ(Call("POST", Url("/logout"), "{}", {{"Authorization", "Bearer " + Token("u-boss", CompanyKey())}}).Json()["errmsg"],
            "No authorization header");
  // The scheme word is case-sensitive: "bearer" is refused before the token matters.
  EXPECT_EQ(Call("POST", Url("/logout"), "{}", {{"X-TARNI-ADMIN-AUTH", "bearer " + Token("u-boss", CompanyKey())}}).Json()["errmsg"],
            "Authorization header is malformat");
  // An expired company: 292, its users logged out and blacklisted.
  auto expired = Call("POST", Url("/logout"), "{}", As("u-old"));
  EXPECT_EQ(expired.status, 500);
  EXPECT_EQ(expired.Json()["errno"], 292);
  // One user's request was enough to blacklist both users of the expired company.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM yw_black_list WHERE user_id IN ('u-old','u-old2')"), 2);
  // The manager was asked once, for that company alone.
  EXPECT_EQ(mgr_->kicked(), std::vector<std::string>{"c2"});
  // The administrator of the company that has not expired still gets through.
  EXPECT_EQ(Call("POST", Url("/logout"), "{}", As("u-boss")).status, 200);
}

// Walks the table the router is built from, so a protected route added later is tested without a
// change here.
TEST_F(CompanyProgram, EveryProtectedRowAnswers401WithoutAToken) {
  StartServing();
  for (const auto& row : company::api::RouteTable()) {
    // Public rows, such as the sign-in, have to work without a token.
    if (row.is_public) continue;
    // The method is a C string; wrapping it compares the text and not the pointers. A GET goes out
    // without a body.
    auto r = Call(row.method, Url(row.path), std::string(row.method) == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, 401) << row.path;
    EXPECT_EQ(r.Json()["errmsg"], "No authorization header") << row.path;
  }
  // An unknown path gives 401 without a token and 404 with one: the token is checked first, so a
  // caller who is not signed in does not learn which routes exist.
  EXPECT_EQ(Call("GET", Url("/tarni/no_route")).status, 401);
  EXPECT_EQ(Call("GET", Url("/tarni/no_route"), "", As("u-boss")).status, 404);
}

TEST_F(CompanyProgram, DataViewsAnswerOnlyTheCallersCompany) {
  db_.Sql("INSERT INTO company (id, name, account_quota, expired_at) VALUES "
          "('c3', 'Other', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY)");
  // One workspace in the caller's company and one in another, with a package in each; the answers
  // may show w1 and k1 but not w3 and k3.
  db_.Sql("INSERT INTO project (id, name, company_id) VALUES ('w1', 'mine', 'c1'), ('w3', 'theirs', 'c3')");
  db_.Sql("INSERT INTO package (id, project_id, title, create_at, update_at) VALUES "
          "('k1', 'w1', 'mine', UTC_TIMESTAMP(), UTC_TIMESTAMP()), ('k3', 'w3', 'theirs', UTC_TIMESTAMP(), UTC_TIMESTAMP())");
  // Both tasks belong to the calling user and differ in package and workspace, so a filter on the
  // user alone would return 2 instead of 1.
  db_.Sql("INSERT INTO task (id, user_id, package_id, file_id, project_id, operation, state) VALUES "
          "('t1', 'u-boss', 'k1', 'f1', 'w1', 1, 1), ('t3', 'u-boss', 'k3', 'f3', 'w3', 1, 1)");
  StartServing();
  auto list = Call("GET", Url("/tarni/packages"), "", As("u-boss"));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Json()["total"], 1);
  EXPECT_EQ(list.Json()["packages"][0]["package"]["id"], "k1");
  EXPECT_EQ(Call("GET", Url("/tarni/packages/k3"), "", As("u-boss")).status, 404);
  // The same route with the caller's own package answers, so the 404 before it comes from the
  // company check and not from the path.
  EXPECT_EQ(Call("GET", Url("/tarni/packages/k1"), "", As("u-boss")).status, 200);
  auto del = Call("DELETE", Url("/tarni/packages"), "[\"k3\"]", As("u-boss"));
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.Json()["errmsg"], "package doesn't belong to the company");
  // The refused delete marked no package at all.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM package WHERE is_deleted=1"), 0);
  auto tasks = Call("GET", Url("/tarni/transfer_tasks"), "", As("u-boss"));
  ASSERT_EQ(tasks.status, 200) << tasks.body;
  EXPECT_EQ(tasks.Json()["total"], 1);
  EXPECT_EQ(tasks.Json()["tasks"][0]["id"], "t1");
  EXPECT_EQ(Call("GET", Url("/tarni/packages/k3/files"), "", As("u-boss")).status, 404);
  // Filtering by another company's workspace is an error and not an empty list.
  auto jobs = Call("GET", Url("/tarni/package_jobs?ws=w3"), "", As("u-boss"));
  EXPECT_EQ(jobs.Json()["errmsg"], "ws not found in company");
}

TEST_F(CompanyProgram, CaptchaAndOwnPassword) {
  StartServing();
  std::string id = Call("GET", Url("/captcha")).Json()["captcha_id"];
  std::string digits = Digits(id);
  auto wrong = Call("POST", Url("/captcha"), nlohmann::json({{"captcha_id", id}, {"captcha_value", "x"}}).dump());
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.Json(), nlohmann::json({{"errno", 106}, {"errmsg", "forbidden"}}));
  // These are the right digits, yet the answer is still 403: the wrong try before it used the
  // captcha up.
  EXPECT_EQ(Call("POST", Url("/captcha"), nlohmann::json({{"captcha_id", id}, {"captcha_value", digits}}).dump()).status, 403);
  auto pw = [&](const char* body) { return Call("PUT", Url("/password"), body, As("u-boss")); };
  // The two new passwords differ in their last letter, which is refused as a bad parameter.
  EXPECT_EQ(pw(R"({"old_password":"Passw0rd!","new_password":"abcdefgh","new_password2":"abcdefgi"})").Json()["errno"], 107);
  EXPECT_EQ(pw(R"({"old_password":"nope","new_password":"abcdefgh","new_password2":"abcdefgh"})").Json()["errno"], 202);
  // Both copies match, so the request gets as far as the manager, which refuses three characters.
  auto short_pw = pw(R"({"old_password":"Passw0rd!","new_password":"abc","new_password2":"abc"})");
  EXPECT_EQ(short_pw.status, 400);
  // The manager's number, with the console's text for it.
  EXPECT_EQ(short_pw.Json(), nlohmann::json({{"errno", 200}, {"errmsg", "Insufficient password length"}}));
  EXPECT_EQ(pw(R"({"old_password":"Passw0rd!","new_password":"abcdefgh","new_password2":"abcdefgh"})").status, 200);
  // The stored value can be compared because hashing the same password gives the same text.
  EXPECT_EQ(db_.Str("SELECT password FROM `user` WHERE user_id='u-boss'"), appkit::Pbkdf2("abcdefgh"));
}

}  // namespace
}  // namespace tarni::admin::console::testing

// ------------------------------------------------------------------ with the real manager

#ifdef TARNI_MANAGER_BIN
namespace tarni::admin::console::testing {
namespace {

class CompanyWithManager : public ::testing::Test {
 protected:
  void StartBoth() {
    // The manager starts first, because its address goes into the console's profile.
    mgr_ = StartManagerProgram(TARNI_MANAGER_BIN, db_);
    ASSERT_TRUE(mgr_->WaitServing()) << mgr_->Log();
    prog_ = std::make_unique<ProgramRunner>(TARNI_COMPANY_BIN, "tarni3/company");
    auto p = db_.Profile(prog_->port(), mgr_->Url(), kCompanySuffix, prog_->root());
    prog_->WriteProfile(p);
    prog_->Start();
    ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  }
  std::string Url(const std::string& path) const { return prog_->Url() + "/tarni_admin/api/v1" + path; }

  ConsoleDb db_;
  // The console is declared last and therefore destroyed before the manager it calls.
  std::unique_ptr<ProgramRunner> mgr_, prog_;
};

TEST_F(CompanyWithManager, SignInCaptchaAndPasswordThroughTheManager) {
  // A fresh account: the manager counts failures per account for 300 s.
  std::string account = tarni::testing::UniqueName("boss");
  db_.Sql("INSERT INTO company (id, name, account_quota, expired_at) VALUES ('c1', 'Acme', 10, UTC_TIMESTAMP() + "
          "INTERVAL 1 DAY)");
  // The fixed user id is checked again later as the issuer of the manager's token.
  db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company_role, pic_url) "
          "VALUES ('0123456789abcdef01234567', 'Boss', ?, ?, ?, 'c1', 3, '')",
          {appkit::Pbkdf2("Passw0rd!"), account + "@acme.test", account});
  StartBoth();
  auto sign_in = [&](const std::string& pw, const std::string& cid = "", const std::string& cval = "") {
    return Call("POST", Url("/login"),
                nlohmann::json({{"account", account}, {"password", pw}, {"os_type", "linux"}, {"captcha_id", cid},
                                {"captcha_value", cval}})
                    .dump());
  };
  EXPECT_EQ(sign_in("bad").body, R"({"err_cnt":1,"errno":202})");
  EXPECT_EQ(sign_in("bad").body, R"({"err_cnt":2,"errno":202})");
  auto third = sign_in("bad").Json();
  EXPECT_EQ(third["err_cnt"], 3);
  EXPECT_TRUE(third["captcha_id"].is_string());
  auto fourth = sign_in("Passw0rd!");
  EXPECT_EQ(fourth.Json()["errno"], 198);
  std::string cid = fourth.Json()["captcha_id"];
  auto ok = sign_in("Passw0rd!", cid, CaptchaDigits(cid));
  ASSERT_EQ(ok.status, 200) << ok.body << mgr_->Log();
  // Checked here without the console, so a wrong signing key shows up as such and not as a refused
  // request.
  auto claims = utils::jwt::VerifyHS256(ok.Json()["token"].get<std::string>(), std::string(kSystemId) + kCompanySuffix);
  ASSERT_TRUE(claims.ok()) << "the manager signs with the console's key";
  EXPECT_EQ((*claims)["iss"], "0123456789abcdef01234567");
  std::vector<std::pair<std::string, std::string>> auth = {
      {"X-TARNI-ADMIN-AUTH", "Bearer " + ok.Json()["token"].get<std::string>()}};
  EXPECT_EQ(Call("POST", Url("/token_refresh"), "{}", auth).status, 200);
  auto short_pw = Call("PUT", Url("/password"), R"({"old_password":"Passw0rd!","new_password":"abc","new_password2":"abc"})", auth);
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(short_pw.Json()["errno"], 200);
  auto changed = Call("PUT", Url("/password"),
                      R"({"old_password":"Passw0rd!","new_password":"abcdefgh","new_password2":"abcdefgh"})", auth);
  EXPECT_EQ(changed.status, 200) << changed.body;
  // Read back by the unique account name, to show that the manager stored the new hash in the
  // shared database.
  EXPECT_EQ(db_.Str("SELECT password FROM `user` WHERE account=?", {account}), appkit::Pbkdf2("abcdefgh"));
}

}  // namespace
}  // namespace tarni::admin::console::testing
#endif
