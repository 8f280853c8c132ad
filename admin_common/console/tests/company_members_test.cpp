// The company console's member list and role changes against MariaDB: two
// companies, so that the caller's company bounds what is seen and changed.
#include <gtest/gtest.h>

#include "admin_common/console/company_members.h"
#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/tests/fixture.h"

namespace tarni::admin::console {
namespace {

// Company ca holds one user for each company role from 3 down to 0, and cb holds a single
// outsider. Tests load a caller with Caller, pass it to List or PutRoles, and then check the reply
// or read the user table directly. The caller's row supplies both the company that limits the call
// and the role that permits it.
class CompanyMembersTest : public admin::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    Sql("INSERT INTO company (id, name, account_quota) VALUES ('ca', 'A', 10), ('cb', 'B', 10)");
    struct U {
      const char* id;
      const char* name;
      const char* company;
      int company_role;
      // Distinct seconds give the default order one possible result. The names sort differently
      // (amy, bob, cid, zed), so ordering by name cannot be mistaken for it.
      const char* created;
    } users[] = {
        {"admin", "zed", "ca", 3, "2026-01-01 00:00:01"}, {"mgr", "amy", "ca", 2, "2026-01-01 00:00:02"},
        {"mem", "bob", "ca", 1, "2026-01-01 00:00:03"},   {"none", "cid", "ca", 0, "2026-01-01 00:00:04"},
        {"other", "bob2", "cb", 1, "2026-01-01 00:00:05"},
    };
    // The role column starts at 0 for everyone, so a 1 found there later must have been written by
    // a role change.
    for (const auto& u : users)
      Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company_role, role, create_at, "
          "update_at) VALUES (?, ?, 'pw', ?, ?, ?, ?, 0, ?, ?)",
          {u.id, u.name, std::string(u.id) + "@x.test", u.id, u.company, u.company_role, u.created, u.created});
    companies_ = std::make_unique<CompanyRepo>(shared(), shared());
    users_ = std::make_unique<PlatformUsers>(shared());
    core_ = std::make_unique<CompanyMembers>(*companies_, *users_, CompanyErrors());
  }
  // Reads the row anew on each call, so a caller carries the role stored at that moment. EXPECT is
  // used because ASSERT cannot return from a function with a result; a failed lookup yields an
  // empty User.
  User Caller(const std::string& id) {
    auto u = users_->GetByID(id);
    EXPECT_TRUE(u.ok());
    return u.ok() ? *u : User{};
  }
  // Sets the raw text as well as the parsed parameters; the argument must already be
  // percent-encoded, as in "company_role%20desc".
  static utils::http::Request Query(const std::string& raw) {
    utils::http::Request r;
    r.method = "GET";
    r.raw_query = raw;
    r.query = utils::http::QueryParams(raw);
    return r;
  }
  // Keeps the order of the reply, so comparing the result checks sorting as well as membership.
  std::vector<std::string> Ids(const CoreReply& r) {
    std::vector<std::string> out;
    for (const auto& m : r.body.at("members")) out.push_back(m.at("id"));
    return out;
  }
  std::unique_ptr<CompanyRepo> companies_;
  std::unique_ptr<PlatformUsers> users_;
  std::unique_ptr<CompanyMembers> core_;
};

TEST_F(CompanyMembersTest, ListFiltersOrdersAndStaysInTheCallersCompany) {
  struct Case {
    const char* query;
    std::vector<std::string> ids;
    // Counts all matches, not the rows of one page. With page_size=2 and roles 3, 2, 1, 0
    // descending, page 1 holds admin and mgr, page 2 holds mem and none, and both report 4.
    int64_t total;
  } cases[] = {
      {"", {"admin", "mgr", "mem", "none"}, 4},                  // default: create_at asc; never "other"
      {"only_manager=yes", {"admin", "mgr"}, 2},
      {"filter=bob", {"mem"}, 1},                                 // bob2 of the other company stays out
      {"order_by=-create_at", {"none", "mem", "mgr", "admin"}, 4},
      {"order_by=name", {"mgr", "mem", "none", "admin"}, 4},
      {"order_by=company_role%20desc&page_no=1&page_size=2", {"admin", "mgr"}, 4},
      {"order_by=company_role%20desc&page_no=2&page_size=2", {"mem", "none"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The caller has role 2, which is enough to list; role 1 is refused further down.
    auto r = core_->List(Caller("mgr"), Query(c.query));
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(Ids(r), c.ids);
    // The reply spells this key "totel", and the next check makes sure that "total" does not
    // appear beside it.
    EXPECT_EQ(r.body.at("totel"), c.total);
    EXPECT_FALSE(r.body.contains("total"));
  }
  // Sorting is refused for a column not offered, for text after a column name and for an unknown
  // direction. Paging needs both parameters, and both must be numbers.
  for (const char* bad : {"order_by=password", "order_by=user_id%3Bdrop", "order_by=create_at%20sideways",
                          "page_no=1", "page_no=x&page_size=2"}) {
    SCOPED_TRACE(bad);
    auto r = core_->List(Caller("admin"), Query(bad));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->http, 400);
    EXPECT_EQ(r.error->code, kInvalidParam);
  }
  auto member = core_->List(Caller("mem"), Query(""));
  ASSERT_TRUE(member.error);
  EXPECT_EQ(member.error->code, kForbidden);
  // The listing never carries a password.
  auto r = core_->List(Caller("admin"), Query(""));
  // "pw" is the password stored for each user in SetUp; the quotes limit the search to a complete
  // JSON string.
  EXPECT_EQ(r.body.dump().find("\"pw\""), std::string::npos);
}

TEST_F(CompanyMembersTest, RoleChanges) {
  // These read the table directly, so the checks do not depend on the code under test.
  auto role = [&](const std::string& id) { return Int("SELECT company_role FROM `user` WHERE user_id=?", {id}); };
  auto role_col = [&](const std::string& id) { return Int("SELECT role FROM `user` WHERE user_id=?", {id}); };
  // The cases share the same rows and run in order, so a change made by one is still there for the
  // next.
  struct Case {
    const char* caller;
    const char* body;
    int http;     // 0: accepted
    int64_t code;
    std::string reason;
  } cases[] = {
      {"mgr", R"([{"user_id":"mem","company_role":2}])", 403, kForbidden, ""},          // managers may not
      {"admin", R"([{"user_id":"mem","company_role":2},{"user_id":"none","company_role":3}])", 403, kForbidden,
       "not set admin role!"},
      {"admin", R"([{"user_id":"other","company_role":2}])", 403, kForbidden, ""},      // another company's user
      {"admin", R"([{"user_id":"ghost","company_role":1}])", 403, kForbidden, ""},
      {"admin", R"([{"user_id":"none","company_role":7}])", 400, kInvalidParam, ""},    // only 0, 1 and 2
      {"admin", R"([{"user_id":"none","company_role":-1}])", 400, kInvalidParam, ""},
      {"admin", R"({"user_id":"none"})", 400, kInvalidParam, ""},
      {"admin", R"([{"user_id":"none","company_role":"2"}])", 400, kInvalidParam, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = core_->PutRoles(Caller(c.caller), c.body);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_EQ(r.error->http, c.http);
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error->reason, c.reason);
    }
  }
  // The item before the refused admin role stayed applied; nothing else changed.
  EXPECT_EQ(role("mem"), 2);
  EXPECT_EQ(role("none"), 0);
  EXPECT_EQ(role("other"), 1);

  // Starts from what the refused cases left behind, so mem drops from 2 to 0 and none rises from 0
  // to 1.
  auto ok = core_->PutRoles(Caller("admin"), R"([{"user_id":"mem","company_role":0},{"user_id":"none","company_role":1}])");
  ASSERT_FALSE(ok.error) << ok.error->Text();
  EXPECT_EQ(role("mem"), 0);
  EXPECT_EQ(role_col("mem"), 1);  // role 0 in the company: role column 1
  EXPECT_EQ(role("none"), 1);
  EXPECT_EQ(role_col("none"), 0);
  // The administrator may step down himself.
  ASSERT_FALSE(core_->PutRoles(Caller("admin"), R"([{"user_id":"admin","company_role":1}])").error);
  // This has to come last: ca now has no user with role 3, and PutRoles has been shown to refuse
  // handing that role out.
  EXPECT_EQ(role("admin"), 1);
}

}  // namespace
}  // namespace tarni::admin::console
