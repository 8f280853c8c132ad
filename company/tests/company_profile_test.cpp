// The company console's profile of the caller's company as a program: read
// with the storage its workspaces hold, edited (name, short name, picture,
// description only), then reloaded by a manager stand-in that records it.
#include <gtest/gtest.h>

#include <mutex>

#include "admin_common/console/testing/console_fixture.h"
#include "admin_common/tests/loopback.h"
#include "company/api/company_api.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"

namespace tarni::admin::console::testing {
namespace {

using tarni::admin::testing::Recorder;
using tarni::testing::ProgramRunner;

// Fixture of one console process, a test database and a recorder in the manager's place. A request
// goes from Do() to the console, the console's reload call lands in the recorder, and the tests
// compare the answer, the stored row and the recorded lines.
class CompanyProfile : public ::testing::Test {
 protected:
  // The handler keeps the text before the first CRLF, which is the request line with method, path
  // and version, and drops headers and body. It reads the reply fields when a request arrives, so
  // a test can change the manager's answer between two calls.
  CompanyProfile() : mng_([this](const std::string& req) {
                       std::lock_guard<std::mutex> g(mu_);
                       lines_.push_back(req.substr(0, req.find("\r\n")));
                       return Recorder::Reply(reload_status_, reload_body_);
                     }) {}
  void SetUp() override {
    c1_ = appkit::GetMongoObjectId();
    c2_ = appkit::GetMongoObjectId();
    // The edit test expects the quotas 900 and 10 to survive a body that sends 1 for both. The
    // second company exists to own the name "Other", which a rename must not take.
    db_.Sql("INSERT INTO company (id, name, short_name, account_quota, storage_quota, archive_storage_quota, expired_at) "
            "VALUES (?, 'Acme', 'AC', 10, 900, 77, UTC_TIMESTAMP() + INTERVAL 1 DAY), "
            "(?, 'Other', '', 10, 0, 0, UTC_TIMESTAMP() + INTERVAL 1 DAY)",
            {c1_, c2_});
    // Roles 3 and 2 in one company: the tests expect both to read the profile and the role 2 user
    // to edit it.
    db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company_role) VALUES "
            "('u-boss', 'Boss', 'x', 'boss@acme.test', 'boss', ?, 3), ('u-mgr', 'Mgr', 'x', 'mgr@acme.test', 'mgr', ?, 2)",
            {c1_, c1_});
    // The first two workspaces give the expected storage_allocated, 300 + 45 = 345. The third
    // belongs to the other company; a sum without the company filter would come to 1345.
    db_.Sql("INSERT INTO project (id, name, company_id, zone_id, storage_quota) VALUES ('w1', 'w', ?, 'Z1', 300), "
            "('w2', 'w', ?, 'Z1', 45), ('w3', 'w', ?, 'Z1', 1000)",
            {c1_, c1_, c2_});
    prog_ = std::make_unique<ProgramRunner>(TARNI_COMPANY_BIN, "tarni3/company");
    // The profile carries the recorder's address and the program's port, so it has to be written
    // before the start.
    prog_->WriteProfile(db_.Profile(prog_->port(), mng_.url(), kCompanySuffix, prog_->root()));
    prog_->Start();
    // A fatal failure in SetUp keeps the test body from running against a program that does not
    // answer.
    ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  }
  // The token is signed with the system id plus the company suffix, the key under which this
  // console accepts its users.
  Reply Do(const std::string& method, const std::string& body = "", const std::string& user = "u-boss") {
    return Call(method, prog_->Url() + "/tarni_admin/api/v1/tarni/company", body,
                {{"X-TARNI-ADMIN-AUTH", "Bearer " + Token(user, std::string(kSystemId) + kCompanySuffix)}});
  }
  // Returns a copy taken under the lock, because the recorder may append while the test compares.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // NULL reads as '', so an unset column and an empty one compare equal. The column name becomes
  // part of the SQL text and must be a literal of the test; the id is bound.
  std::string Col(const std::string& col) { return db_.Str("SELECT IFNULL(" + col + ",'') FROM company WHERE id=?", {c1_}); }

  ConsoleDb db_;
  std::string c1_, c2_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Set these before the request whose reload they are to answer.
  int reload_status_ = 200;
  std::string reload_body_ = "{}";
  // Declared after the mutex, the lines and the reply fields its handler uses: members are built
  // in this order and destroyed in reverse, so that state exists before the recorder and goes
  // after it.
  Recorder mng_;
  std::unique_ptr<ProgramRunner> prog_;
};

TEST_F(CompanyProfile, ReadTheCallersCompany) {
  for (const char* user : {"u-boss", "u-mgr"}) {
    SCOPED_TRACE(user);
    auto r = Do("GET", "", user);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.Json();
    EXPECT_EQ(j["id"], c1_);
    EXPECT_EQ(j["name"], "Acme");
    EXPECT_EQ(j["archive_storage_quota"], 77);
    EXPECT_EQ(j["storage_allocated"], 345);  // its own workspaces only
    EXPECT_TRUE(j["expired_at"].is_number_integer());
    EXPECT_FALSE(j.contains("admin"));
  }
}

TEST_F(CompanyProfile, EditTheProfileOnly) {
  struct Case {
    const char* name;
    nlohmann::json body;
    int status;
    int64_t code;
    const char* text;
  } cases[] = {
      {"blank name", {{"name", " "}}, 400, 107, "Name is invalid"},
      {"256-byte name", {{"name", std::string(256, 'n')}}, 400, 107, "Name is invalid"},
      {"another company's name", {{"name", "Other"}}, 500, 298, ""},
      {"long short name", {{"short_name", std::string(256, 's')}}, 400, 107, "shortName is invalid"},
      {"long picture", {{"pic_url", std::string(256, 'p')}}, 400, 107, "PicUrl is invalid"},
      {"long description", {{"description", std::string(256, 'd')}}, 400, 107, "Description is invalid"},
      {"a name of a number", {{"name", 7}}, 400, 107, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Do("PUT", c.body.dump()), c.status, c.code, c.text);
  }
  // None of the seven refused bodies led to a reload, so the manager is not told of an edit that
  // was not written.
  EXPECT_TRUE(Lines().empty());

  // Its own name again, with the other keys; quotas, expiry, zones and the token URL stay the operator's.
  nlohmann::json body = {{"name", " Acme "},        {"short_name", " AX "},      {"pic_url", "/p.png"},
                         {"description", "makers"}, {"storage_quota", 1},        {"account_quota", 1},
                         {"expired_at", 1},         {"token_api", "http://evil"}, {"zones", {"Z9"}},
                         {"admin_id", "u-mgr"}};
  auto r = Do("PUT", body.dump(), "u-mgr");
  ASSERT_EQ(r.status, 200) << r.body;
  // Sent as " AX ": the surrounding blanks are cut before the value is stored.
  EXPECT_EQ(Col("short_name"), "AX");
  EXPECT_EQ(Col("pic_url"), "/p.png");
  EXPECT_EQ(Col("description"), "makers");
  EXPECT_EQ(Col("storage_quota"), "900");
  EXPECT_EQ(Col("account_quota"), "10");
  EXPECT_EQ(Col("token_api"), "");
  // The body's admin_id names the other user, yet the administrator's role stays where it was.
  EXPECT_EQ(db_.Int("SELECT company_role FROM `user` WHERE user_id='u-boss'"), 3);
  // Exactly one line: the accepted edit reloads once, and the path names the caller's company.
  EXPECT_EQ(Lines(), std::vector<std::string>{"POST /manager_private/api/v1/reload_company/" + c1_ + " HTTP/1.1"});

  // A rename reaches the users' copy of the name; a refused reload is answered, the profile stays written.
  reload_status_ = 500;
  reload_body_ = R"({"errno":182})";
  // The manager's failure without a number of its own is the console's store failure.
  ExpectError(Do("PUT", R"({"name":"Acme Two"})"), 500, 151, "database error");
  EXPECT_EQ(Col("name"), "Acme Two");
  EXPECT_EQ(db_.Str("SELECT company FROM `user` WHERE user_id='u-boss'"), "Acme Two");

  // The fixed-name edition keeps the stored name.
  reload_status_ = 200;
  reload_body_ = "{}";
  // The console may hold the server settings under the cache key deleted next; without that delete
  // it could still answer by the former type. The delete at the end of the test keeps this type
  // from staying cached for later tests.
  db_.Sql("UPDATE server_config SET server_type='Velmor'");
  (void)appkit::cache::Get()->Do({"DEL", "serverconfig"});
  // The new name is dropped without a refusal, and the short name in the same body is still
  // written.
  ASSERT_EQ(Do("PUT", R"({"name":"Acme Three","short_name":"A3"})").status, 200);
  EXPECT_EQ(Col("name"), "Acme Two");
  EXPECT_EQ(Col("short_name"), "A3");
  (void)appkit::cache::Get()->Do({"DEL", "serverconfig"});
}

}  // namespace
}  // namespace tarni::admin::console::testing
