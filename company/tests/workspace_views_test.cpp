// The workspace and member views of both console programs against the real
// manager, on one seeded two-company dataset: creation, list, read and edit
// with their quota, creator and zone rules; the member list, one member and
// the permission change. The manager's stored rows and audit rows are read
// back from the database.
#ifdef TARNI_MANAGER_BIN
#include <gtest/gtest.h>

#include <functional>

#include "admin_common/console/testing/console_fixture.h"
#include "utils/appkit/appkit.h"

namespace tarni::admin::console::testing {
namespace {

using nlohmann::json;
using tarni::testing::ProgramRunner;

std::string NewId() { return appkit::GetMongoObjectId(); }

// Fixture for the tests below. Each test gets its own ids, seeded rows, a running manager and both
// consoles pointed at it. Requests go in through Sys or Co, replies are checked with Expect, and
// the stored effect is read straight from the database through db_, so a console that answers well
// but stores wrongly still fails.
class WorkspaceRoutes : public ::testing::Test {
 protected:
  // Fresh ids per test: the manager caches users and workspaces by id in the
  // shared Redis database.
  const std::string c1 = NewId(), c2 = NewId();
  // Boss, anna, bert and nora belong to Acme with company roles 3, 1, 1 and 0; xena (3) and yuri
  // (1) belong to Other. The refusal tables lean on these roles: nora is turned down as a creator,
  // and xena stands for a user of the wrong company.
  const std::string boss = NewId(), anna = NewId(), bert = NewId(), nora = NewId(), xena = NewId(), yuri = NewId();
  const std::string za = NewId(), zb = NewId(), zt = NewId(), zo = NewId();

  // The order matters: the rows go in before the manager starts, and the consoles come last
  // because they need the manager's URL.
  void SetUp() override {
    // Acme (c1) holds 1000 bytes of workspace quota and may use zones za and
    // zb; Other (c2) uses zo; zt is a type-0 zone bound to nobody.
    db_.Sql("INSERT INTO company (id, name, account_quota, storage_quota, expired_at) VALUES "
            "(?, 'Acme', 10, 1000, UTC_TIMESTAMP() + INTERVAL 1 DAY), (?, 'Other', 10, 500, UTC_TIMESTAMP() + INTERVAL 1 DAY)",
            {c1, c2});
    // Account and e-mail are built from the fresh user id, so they differ between users and
    // sorting by e-mail follows the ids. The member list test relies on that.
    db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company, company_role) VALUES "
            "(?, 'Boss', 'x', ?, ?, ?, 'Acme', 3), (?, 'Anna', 'x', ?, ?, ?, 'Acme', 1),"
            "(?, 'Bert', 'x', ?, ?, ?, 'Acme', 1), (?, 'Nora', 'x', ?, ?, ?, 'Acme', 0),"
            "(?, 'Xena', 'x', ?, ?, ?, 'Other', 3), (?, 'Yuri', 'x', ?, ?, ?, 'Other', 1)",
            {boss, boss + "@acme.test", boss, c1, anna, anna + "@acme.test", anna, c1, bert, bert + "@acme.test", bert, c1,
             nora, nora + "@acme.test", nora, c1, xena, xena + "@other.test", xena, c2, yuri, yuri + "@other.test", yuri,
             c2});
    // The secret of zone-a is a distinctive string so that the list test can search a whole reply
    // body for it.
    db_.Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES "
            "(?, 'zone-a', 'http://za', '', 'secret-key-of-zone-a', 1), (?, 'zone-b', 'http://zb', '', 'secret-b', 1),"
            "(?, 'zone-t', 'http://zt', '', 'secret-t', 0), (?, 'zone-o', 'http://zo', '', 'secret-o', 1)",
            {za, zb, zt, zo});
    // Acme gets za and zb, Other gets zo. Leaving zt out gives the tests a zone that exists but is
    // bound to no company.
    db_.Sql("INSERT INTO company_zone (company_id, zone_id) VALUES (?, ?), (?, ?), (?, ?)", {c1, za, c1, zb, c2, zo});
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, 'x', 1, 'root', 'root@example.com', UTC_TIMESTAMP())");
    mgr_ = StartManagerProgram(TARNI_MANAGER_BIN, db_);
    consoles_.Start(db_, mgr_->Url());
  }

  Reply Sys(const std::string& method, const std::string& path, const json& body = nullptr) {
    return consoles_.Sys(method, path, body);
  }
  // A call of the company console as Acme's administrator.
  Reply Co(const std::string& method, const std::string& path, const json& body = nullptr) {
    // Passing boss as the caller fixes both the company scope (c1) and the operator expected in
    // the audit rows.
    return consoles_.Co(method, path, body, boss);
  }
  // Uses EXPECT rather than ASSERT so that a table loop runs on after a failing row. A code of 0
  // means only the status is compared, and an empty msg skips the message text.
  static void Expect(const Reply& r, int status, int64_t code, const std::string& msg, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    if (code == 0) return;
    auto j = r.Json();
    // A reply object without errno reads as 0, which can't equal code here because code 0 has
    // already returned, so a missing errno counts as a failure.
    EXPECT_EQ(j.value("errno", int64_t{0}), code) << what << ": " << r.body;
    if (!msg.empty()) EXPECT_EQ(j.value("errmsg", std::string()), msg) << what << ": " << r.body;
  }
  // Creates a workspace through the system console; its id.
  std::string Create(const std::string& name, const std::string& company, const std::string& creator,
                     const std::string& zone, int64_t quota) {
    auto r = Sys("POST", "/tarni/workspaces",
                 {{"name", name}, {"company_id", company}, {"user_id", creator}, {"zone_id", zone},
                  {"storage_quota", quota}});
    // The manager's log is added to the failure text because a failed creation may have its cause
    // there rather than in the console's reply.
    EXPECT_EQ(r.status, 200) << name << ": " << r.body << mgr_->Log();
    // The id is looked up by name and company, so a test must not reuse a name within one company.
    return db_.Str("SELECT id FROM project WHERE name=? AND company_id=?", {name, company});
  }
  // Reads the stored row instead of asking a console, so the value can't come from a console's
  // cache.
  int64_t QuotaOf(const std::string& ws) { return db_.Int("SELECT storage_quota FROM project WHERE id=?", {ws}); }

  // Members are destroyed in reverse order: the consoles go first, then the manager they call,
  // then the database both were started with. Keep this order when adding members.
  ConsoleDb db_;
  std::unique_ptr<ProgramRunner> mgr_;
  TwoConsoles consoles_;
};

// One row of a refusal table: the request to send and the answer expected. Status, code and msg
// are handed to Expect, so its rules for an empty msg apply here too.
struct Case {
  const char* what;
  bool company;  // through the company console
  json body;
  int status;
  int64_t code;
  std::string msg;
};

TEST_F(WorkspaceRoutes, CreationChecksInBothConsoles) {
  // Lays the given keys over an otherwise acceptable request. A null value removes the key
  // altogether, so {"company_id", nullptr} sends no company_id, while an empty string sends the
  // key with an empty value.
  auto body = [&](json over) {
    json b = {{"name", "w"}, {"company_id", c1}, {"user_id", anna}, {"zone_id", za}, {"storage_quota", 100}};
    for (auto& [k, v] : over.items()) {
      if (v.is_null()) b.erase(k);
      else b[k] = v;
    }
    return b;
  };
  // Most rows spoil one field. The system row "quota 0" also empties the zone and still expects
  // the quota message, which pins the quota check ahead of the zone check. Its company counterpart
  // sends -5, so negative quotas are covered as well. The value 1001 is one byte more than Acme's
  // whole quota of 1000.
  const std::vector<Case> refused = {
      {"no company", false, body({{"company_id", nullptr}}), 400, 107, "comany id is empty!"},
      {"unknown company", false, body({{"company_id", "nosuch"}}), 500, 290, "company not exist"},
      {"no name", false, body({{"name", ""}}), 400, 107, "no name"},
      {"no user", false, body({{"user_id", ""}}), 400, 107, "no user id"},
      {"unknown user", false, body({{"user_id", "nosuch"}}), 500, 195, "user not exist"},
      {"quota 0", false, body({{"storage_quota", 0}, {"zone_id", ""}}), 400, 107, "Storage quotas must be set."},
      {"over the remainder", false, body({{"storage_quota", 1001}}), 400, 107, "Insufficient remaining storage quota."},
      {"no zone", false, body({{"zone_id", ""}}), 400, 107, "no zone id"},
      {"unknown zone", false, body({{"zone_id", "nosuch"}}), 404, 108, "zone:nosuch not found"},
      // The system console leaves the company's zone rule to the manager:
      // its bad request is the console's.
      {"zone of another company", false, body({{"zone_id", zo}}), 400, 107, "invalid param"},
      {"bad number", false, body({{"storage_quota", "many"}}), 400, 107, ""},
      {"other company", true, body({{"company_id", c2}}), 400, 107, "company ids are not matched"},
      {"creator of another company", true, body({{"user_id", xena}}), 500, 195, "user not exist"},
      {"creator without a company role", true, body({{"user_id", nora}}), 400, 107, "user insufficient permission"},
      {"quota 0", true, body({{"storage_quota", -5}}), 400, 107, "Storage quotas must be set."},
      {"over the remainder", true, body({{"storage_quota", 1001}}), 400, 107, "Insufficient remaining storage quota."},
      {"zone not bound", true, body({{"zone_id", zt}}), 400, 107, "Zone id not exist!"},
      {"zone of another company", true, body({{"zone_id", zo}}), 400, 107, "Zone id not exist!"},
  };
  for (const auto& k : refused)
    Expect(k.company ? Co("POST", "/tarni/workspaces", k.body) : Sys("POST", "/tarni/workspaces", k.body), k.status,
           k.code, k.msg, std::string(k.company ? "company: " : "system: ") + k.what);
  // None of the refused requests may leave a row behind, which also means the full 1000 bytes are
  // still free for the next steps.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM project"), 0);

  // 400 through the system console, then exactly the remaining 600 through
  // the company console without a company id: both land in Acme.
  const std::string alpha = Create("alpha", c1, anna, za, 400);
  // The overlay drops company_id, so the console has to take the company from its caller. With 400
  // already used, 600 is the largest quota that fits.
  auto beta = Co("POST", "/tarni/workspaces", body({{"company_id", nullptr}, {"name", "beta"}, {"storage_quota", 600}}));
  ASSERT_EQ(beta.status, 200) << beta.body;
  // The company console answers a creation with an empty body, so beta's id has to be fetched from
  // the database below.
  EXPECT_EQ(beta.body, "");
  EXPECT_EQ(db_.Int("SELECT SUM(storage_quota) FROM project WHERE company_id=?", {c1}), 1000);
  // 400 + 600 uses up all 1000 bytes, so even a single byte more is refused.
  Expect(Co("POST", "/tarni/workspaces", body({{"name", "gamma"}, {"storage_quota", 1}})), 400, 107,
         "Insufficient remaining storage quota.", "nothing left");
  // The manager's audit rows: the operator "admin", then the company administrator.
  EXPECT_EQ(db_.Str("SELECT operator_id FROM log_op WHERE action=7 AND project_id=?", {alpha}), "admin");
  const std::string beta_id = db_.Str("SELECT id FROM project WHERE name='beta'");
  // Joining three columns into one string checks operator id, operator name and company in a
  // single comparison.
  EXPECT_EQ(db_.Str("SELECT CONCAT(operator_id, '/', operator_name, '/', company_id) FROM log_op WHERE action=7 AND "
                    "project_id=?",
                    {beta_id}),
            boss + "/Boss/" + c1);
  // The creator comes from user_id in the request (anna), not from the administrator who made the
  // call (boss), who appears only as the operator in the audit row.
  EXPECT_EQ(db_.Str("SELECT creater FROM project WHERE id=?", {beta_id}), anna);
}

TEST_F(WorkspaceRoutes, ListAndReadWithFlagsAndScope) {
  const std::string alpha = Create("alpha", c1, anna, za, 100), beta = Create("beta", c1, boss, zb, 200),
                    other = Create("omega", c2, xena, zo, 300);
  // The live packages add up to 70 + 30 = 100 bytes and 2 + 1 = 3 files. The deleted one, with 500
  // bytes and 9 files, would visibly shift the totals if it were counted.
  db_.Sql("INSERT INTO package (id, project_id, title, size, num_files_file, is_deleted) VALUES "
          "(?, ?, 'p1', 70, 2, 0), (?, ?, 'p2', 30, 1, 0), (?, ?, 'gone', 500, 9, 1)",
          {NewId(), alpha, NewId(), alpha, NewId(), alpha});
  // Collects the ids in reply order, so the caller can check sorting as well as membership.
  auto ids = [](const Reply& r) {
    std::vector<std::string> out;
    const json j = r.Json();
    for (const auto& w : j["workspaces"]) out.push_back(w["id"]);
    return out;
  };
  struct ListCase {
    const char* what;
    bool company;
    std::string query;
    std::vector<std::string> want;
    // Matches found before paging, so it can exceed the size of want: the paged row returns one
    // workspace out of a total of 3.
    int64_t total;
  };
  // Descending by quota the order is omega 300, beta 200, alpha 100, so page 2 with size 1 holds
  // beta. When the company console is asked for another company, it ignores the parameter and
  // still lists its own workspaces instead of refusing.
  const std::vector<ListCase> lists = {
      {"system, every company", false, "?order_by=name", {alpha, beta, other}, 3},
      {"system, one company", false, "?company=" + c2, {other}, 1},
      {"system, filter on the company name", false, "?filter=Oth", {other}, 1},
      {"system, paged", false, "?order_by=-storage_quota&page_no=2&page_size=1", {beta}, 3},
      {"company, own only", true, "?order_by=name", {alpha, beta}, 2},
      {"company, another company asked", true, "?company=" + c2, {alpha, beta}, 2},
      {"company, filter", true, "?filter=bet", {beta}, 1},
  };
  for (const auto& k : lists) {
    auto r = k.company ? Co("GET", "/tarni/workspaces" + k.query) : Sys("GET", "/tarni/workspaces" + k.query);
    ASSERT_EQ(r.status, 200) << k.what << ": " << r.body;
    auto got = ids(r);
    // Without order_by the test assumes no particular order, so both sides are sorted and compared
    // as sets. With order_by the reply order itself is under test and stays untouched.
    if (k.query.find("order_by") == std::string::npos) std::sort(got.begin(), got.end());
    auto want = k.want;
    if (k.query.find("order_by") == std::string::npos) std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << k.what;
    EXPECT_EQ(r.Json()["total"], k.total) << k.what;
  }
  Expect(Sys("GET", "/tarni/workspaces?order_by=secret"), 400, 107, "invalid param", "unknown order key");
  // A page number without a page size is refused rather than filled in with a default.
  Expect(Co("GET", "/tarni/workspaces?page_no=1"), 400, 107, "invalid pagination params", "half a page");

  // The system console writes every nested record, null unless asked for.
  auto sys = Sys("GET", "/tarni/workspaces?company=" + c1 + "&order_by=name&with_creater=TRUE&with_zone=y&with_stat=1"
                        "&with_company=on");
  ASSERT_EQ(sys.status, 200) << sys.body;
  // Parsed as ordered_json because the key order is checked below, and plain json would sort the
  // keys. Index 0 is alpha, since the request orders by name.
  const auto a = nlohmann::ordered_json::parse(sys.body)["workspaces"][0];
  EXPECT_EQ(a["creater"]["id"], anna);
  EXPECT_EQ(a["zone"]["id"], za);
  EXPECT_FALSE(a["zone"].contains("secret_key"));
  // Searches the raw text of the reply, so the secret would be found under any key or nesting, not
  // just in the zone record.
  EXPECT_EQ(sys.body.find("secret-key-of-zone-a"), std::string::npos);
  EXPECT_EQ(a["stat"]["total_size"], 100);  // the deleted package is not counted
  EXPECT_EQ(a["stat"]["files_num_file"], 3);
  EXPECT_TRUE(a["company"].is_null());      // "on" is not a true flag
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> tail = {"creater", "zone", "stat", "company", "create_at", "update_at"};
  // Compares the last six keys by name and order. Fields added earlier in the record don't disturb
  // this, but one added among or after these does.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()), tail);

  // The company console leaves out what was not asked for.
  auto one = Co("GET", "/tarni/workspaces/" + alpha + "?with_stat=yes&with_zone=t");
  ASSERT_EQ(one.status, 200) << one.body;
  auto o = one.Json();
  EXPECT_FALSE(o.contains("creater"));
  EXPECT_FALSE(o.contains("company"));
  // p1 and p2; the deleted package is left out of the package count just as it is left out of the
  // sizes.
  EXPECT_EQ(o["stat"]["packages_num"], 2);
  EXPECT_EQ(o["zone"]["name"], "zone-a");
  EXPECT_EQ(o["storage_quota"], 100);
  // A creator removed since: still listed, the creator left empty.
  db_.Sql("DELETE FROM `user` WHERE user_id=?", {boss});
  // Beta is used because boss is its creator. The read goes through the system console, since Co
  // acts as boss, whose user row has just been deleted.
  auto orphan = Sys("GET", "/tarni/workspaces/" + beta + "?with_creater=1");
  ASSERT_EQ(orphan.status, 200) << orphan.body;
  EXPECT_TRUE(orphan.Json()["creater"].is_null());

  Expect(Sys("GET", "/tarni/workspaces/nosuch"), 500, 300, "Workspace not exist", "system, unknown");
  Expect(Sys("GET", "/tarni/workspaces/" + other), 200, 0, "", "system, any company");
}

// Xena created omega, so both the workspace and the member asked for exist. The 404 answers
// therefore come from the company scope. Deletion is the exception, with 403 and its own message,
// and an id that exists nowhere gives 500 with code 300.
TEST_F(WorkspaceRoutes, CompanyConsoleAnswersOtherCompaniesWorkspacesAsAbsent) {
  const std::string other = Create("omega", c2, xena, zo, 300);
  Expect(Co("GET", "/tarni/workspaces/" + other), 404, 108, "not found", "read");
  Expect(Co("PUT", "/tarni/workspaces/" + other, {{"name", "mine"}}), 404, 108, "not found", "edit");
  Expect(Co("DELETE", "/tarni/workspaces/" + other), 403, 106, "workspace is not allowed to delete", "delete");
  Expect(Co("GET", "/tarni/workspaces/" + other + "/members"), 404, 108, "not found", "members");
  Expect(Co("GET", "/tarni/workspaces/" + other + "/members/" + xena), 404, 108, "not found", "one member");
  Expect(Co("PUT", "/tarni/workspaces/" + other + "/members/" + xena, {{"permission", {{"operation", 1}}}}), 404, 108,
         "not found", "permission");
  Expect(Co("GET", "/tarni/workspaces/nosuch"), 500, 300, "Workspace not exist", "unknown");
  // The refused edit and deletion must also have left the stored row alone.
  EXPECT_EQ(db_.Str("SELECT name FROM project WHERE id=?", {other}), "omega");
}

TEST_F(WorkspaceRoutes, EditQuotaCreatorAndZoneRules) {
  const std::string alpha = Create("alpha", c1, anna, za, 400), beta = Create("beta", c1, boss, zb, 500);
  // alpha's live packages hold 300 bytes; Acme has 1000 - 900 = 100 left.
  db_.Sql("INSERT INTO package (id, project_id, title, size, is_deleted) VALUES (?, ?, 'p1', 300, 0), "
          "(?, ?, 'gone', 900, 1)",
          {NewId(), alpha, NewId(), alpha});
  const std::string path = "/tarni/workspaces/" + alpha;
  // Alpha may grow to the free 100 plus its own 400, so 500 is the limit and 501 is refused; 299
  // is one byte below the 300 its live packages occupy. The same mistake can get different
  // answers: a creator from another company is 400 through the system console, but 500 "user not
  // exist" through the company console.
  const std::vector<Case> refused = {
      {"quota 0", false, {{"storage_quota", 0}}, 400, 107, "The storage quota must be greater than 0."},
      {"below the occupied size", false, {{"storage_quota", 299}}, 400, 107,
       "The storage quota cannot be smaller than the occupied quota."},
      {"over the remainder", false, {{"storage_quota", 501}}, 400, 107, "Insufficient remaining storage quota."},
      {"over the remainder", true, {{"storage_quota", 501}}, 400, 107, "Insufficient remaining storage quota."},
      {"unknown creator", false, {{"creater_id", "nosuch"}}, 500, 195, "user not exist"},
      {"creator of another company", false, {{"creater_id", xena}}, 400, 107, "user is not in same company"},
      {"creator of another company", true, {{"creater_id", xena}}, 500, 195, "user not exist"},
      {"zone not allowed", false, {{"zone_id", zt}}, 400, 107, "zone not exist!"},
      {"zone of another company", true, {{"zone_id", zo}}, 400, 107, "zone not exist!"},
      // Allowed for the company, but a workspace keeps its zone: the manager's refusal.
      {"another allowed zone", false, {{"zone_id", zb}}, 400, 107, "invalid param"},
      {"another allowed zone", true, {{"zone_id", zb}}, 400, 107, "invalid param"},
      {"bad flag", false, {{"allow_pkg_level_expiration", "yes"}}, 400, 107, ""},
  };
  for (const auto& k : refused)
    Expect(k.company ? Co("PUT", path, k.body) : Sys("PUT", path, k.body), k.status, k.code, k.msg,
           std::string(k.company ? "company: " : "system: ") + k.what);
  // Still the quota alpha was created with, so no refused edit was partly applied.
  EXPECT_EQ(QuotaOf(alpha), 400);
  Expect(Sys("PUT", "/tarni/workspaces/nosuch", {{"name", "x"}}), 500, 300, "Workspace not exist", "unknown");

  struct Accepted {
    const char* what;
    bool company;
    json body;
    // Quota expected in the database after this edit, whether or not the edit itself touches it.
    int64_t quota;
  };
  // These rows build on one another and must run in this order. The first shrinks alpha to 300,
  // the second raises it to 500, and the last two leave the quota out and expect 500 to persist.
  const std::vector<Accepted> accepted = {
      {"exactly the occupied size", false, {{"storage_quota", 300}}, 300},
      // 1000 + 300 (its own) - 800 = 500: the whole remainder.
      {"own quota counted as free", true, {{"storage_quota", 500}}, 500},
      {"the current zone, an empty name", true, {{"zone_id", za}, {"name", ""}, {"pkg_expire", 9}}, 500},
      {"a creator of the company", false, {{"creater_id", bert}, {"description", "d"}}, 500},
  };
  for (const auto& k : accepted) {
    auto r = k.company ? Co("PUT", path, k.body) : Sys("PUT", path, k.body);
    EXPECT_EQ(r.status, 200) << k.what << ": " << r.body;
    EXPECT_EQ(QuotaOf(alpha), k.quota) << k.what;
    // The read cache was dropped: the console reads what the manager stored.
    EXPECT_EQ(Sys("GET", path).Json()["storage_quota"], k.quota) << k.what;
  }
  auto now = Co("GET", path).Json();
  // One of the accepted edits sent an empty name, so the old name here shows that an empty name
  // means no change.
  EXPECT_EQ(now["name"], "alpha");
  EXPECT_EQ(now["pkg_expire"], 9);
  EXPECT_EQ(now["description"], "d");
  EXPECT_EQ(now["zone_id"], za);
  EXPECT_EQ(now["creater_id"], anna);  // the manager keeps the creator
  // The manager's audit rows of the two company-console edits name their maker.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM log_op WHERE action=10 AND project_id=? AND operator_id=? AND company_id=?",
                    {alpha, boss, c1}),
            2);
  (void)beta;
}

TEST_F(WorkspaceRoutes, MembersListOneMemberAndPermissionChanges) {
  const std::string ws = Create("alpha", c1, anna, za, 100);
  // Anna isn't in the list because she is already a member as the creator. The workspace thus has
  // four members, the total expected from the lists below.
  ASSERT_EQ(Sys("PUT", "/tarni/workspaces/" + ws + "/members", {{"add", {boss, bert, nora}}}).status, 200);
  // Bert is on the blacklist twice: still one member, marked.
  db_.Sql("INSERT INTO yw_black_list (user_id) VALUES (?), (?)", {bert, bert});
  const std::string members = "/tarni/workspaces/" + ws + "/members";
  auto one = [&](const std::string& uid) { return members + "/" + uid; };

  // Boss becomes an administrator, Bert gets his own grant of "001013".
  ASSERT_EQ(Co("PUT", one(boss), {{"permission", {{"role", 1}}}}).status, 200);
  ASSERT_EQ(Sys("PUT", one(bert), {{"permission_codes", {"001013"}}}).status, 200);
  // Counts rows instead of testing for one, so a grant stored twice would fail the check for 1.
  auto granted = [&](const std::string& uid) {
    return db_.Int("SELECT COUNT(*) FROM user_project_permissions WHERE user_id=? AND project_id=? AND "
                   "permission_id='001013' AND is_allowed=1",
                   {uid, ws});
  };
  EXPECT_EQ(granted(bert), 1);

  // A permission change without codes keeps the grants.
  ASSERT_EQ(Co("PUT", one(bert), {{"permission", {{"operation", 2}, {"is_hide", true}}}}).status, 200);
  EXPECT_EQ(granted(bert), 1);
  // The operation value isn't in the membership row itself; it sits in the project_setting row
  // that project_user points to through settings_id.
  EXPECT_EQ(db_.Int("SELECT s.operation FROM project_setting s JOIN project_user u ON u.settings_id=s.id WHERE "
                    "u.user_id=? AND u.project_id=?",
                    {bert, ws}),
            2);
  // Filtering on both users singles out this one change: boss's own promotion has another target,
  // and Bert's grant came through the system console rather than from boss.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM log_op WHERE action=12 AND project_id=? AND operator_id=? AND company_id=? "
                    "AND to_user_id=?",
                    {ws, boss, c1, bert}),
            1);

  const std::vector<Case> refused = {
      {"role 0 for a member", false, {{"permission", {{"role", 0}}}}, 403, 178, ""},
      {"a setting", true, {{"setting", {{"emails", {"a@b.c"}}}}}, 400, 107, "setting cannot be changed"},
      {"bad codes", false, {{"permission_codes", "001001"}}, 400, 107, ""},
  };
  for (const auto& k : refused)
    Expect(k.company ? Co("PUT", one(bert), k.body) : Sys("PUT", one(bert), k.body), k.status, k.code, k.msg, k.what);
  // Anna created the workspace, and her role can't be changed even by the system console.
  Expect(Sys("PUT", one(anna), {{"permission", {{"role", 2}}}}), 403, 244, "", "another role for the creator");
  Expect(Co("PUT", one(yuri), {{"permission", {{"role", 2}}}}), 404, 108, "not found", "not a member");
  Expect(Sys("PUT", members, {{"remove", {anna}}}), 500, 176, "project creater can not be deleted", "creator removed");
  // After all the refusals Bert still has his grant, and below his role is still 2, the plain
  // member role.
  EXPECT_EQ(granted(bert), 1);
  EXPECT_EQ(db_.Int("SELECT role_id FROM project_user WHERE user_id=? AND project_id=?", {bert, ws}), 2);
  // Nothing to change: answered at once.
  EXPECT_EQ(Sys("PUT", one(bert), json::object()).status, 200);

  // Creator first, then administrators, then members, whatever the key says.
  struct ListCase {
    const char* what;
    bool company;
    std::string query;
    std::vector<std::string> want;
  };
  // Bert and Nora are plain members; their e-mail addresses begin with their ids.
  const std::string first = std::min(bert, nora), second = std::max(bert, nora);
  // Descending order swaps only Bert and Nora; anna and boss stay in front because rank is
  // compared before the key. Page 2 with size 1 is the second entry of the full list, boss.
  const std::vector<ListCase> lists = {
      {"name", false, "?order_by=name", {anna, boss, bert, nora}},
      {"name descending", true, "?order_by=-name", {anna, boss, nora, bert}},
      {"a user column", false, "?order_by=email", {anna, boss, first, second}},
      {"a user column descending", true, "?order_by=-email", {anna, boss, second, first}},
      {"filter", true, "?filter=Ber", {bert}},
      {"paged", false, "?page_no=2&page_size=1", {boss}},
  };
  for (const auto& k : lists) {
    auto r = k.company ? Co("GET", members + k.query) : Sys("GET", members + k.query);
    ASSERT_EQ(r.status, 200) << k.what << ": " << r.body;
    std::vector<std::string> got;
    const json j = r.Json();
    for (const auto& m : j["members"]) got.push_back(m["user"]["id"]);
    // Compared without sorting, unlike the workspace list, because the rank order must hold even
    // for the rows that give no order_by.
    EXPECT_EQ(got, k.want) << k.what;
    // The filter narrows the total to 1, while paging leaves it at 4.
    EXPECT_EQ(r.Json()["total"], k.query.find("filter") == std::string::npos ? 4 : 1) << k.what;
  }
  auto list = Sys("GET", members + "?order_by=name").Json()["members"];
  // Stops the test here if the size is wrong, since the checks below index entries 0 to 2: anna,
  // boss, then Bert.
  ASSERT_EQ(list.size(), 4u);
  // A member without permission_codes counts as not having the code, so a left-out field and an
  // empty list are treated alike.
  auto has = [](const json& m, const char* code) {
    if (!m.contains("permission_codes")) return false;
    for (const auto& c : m["permission_codes"])
      if (c == code) return true;
    return false;
  };
  EXPECT_TRUE(has(list[2], "001013")) << list[2].dump();  // codes keep their leading zeros
  EXPECT_FALSE(has(list[1], "001013")) << list[1].dump();
  EXPECT_EQ(list[1]["permission"]["role"], 1);
  EXPECT_EQ(list[2]["user"]["in_blacklist"], true);
  EXPECT_EQ(list[0]["user"]["in_blacklist"], false);

  Expect(Co("GET", members + "?page_no=0&page_size=10"), 400, 107, "invalid param", "company, bad page");
  auto bad = Sys("GET", members + "?page_no=0&page_size=10");
  Expect(bad, 400, 107, "", "system, bad page");
  // rfind with position 0 can match only at the very start, so this is a prefix test. The rest of
  // the message is left open, and the body is printed on failure.
  EXPECT_EQ(bad.Json().value("errmsg", "").rfind("getPagination error = <Error(http:400 code:107 reason:", 0), 0u)
      << bad.body;
  Expect(Sys("GET", members + "?order_by=password;drop"), 400, 107, "invalid param", "unknown order key");
  Expect(Sys("GET", "/tarni/workspaces/nosuch/members"), 500, 300, "Workspace not exist", "unknown workspace");

  // One member: permission, settings and join time, no codes.
  auto m = Co("GET", one(bert));
  ASSERT_EQ(m.status, 200) << m.body;
  auto mj = m.Json();
  EXPECT_EQ(mj["user"]["id"], bert);
  EXPECT_EQ(mj["permission"]["operation"], 2);
  EXPECT_EQ(mj["permission"]["is_hide"], true);
  EXPECT_TRUE(mj["setting"].is_object());
  EXPECT_GT(mj["join_at"].get<int64_t>(), 0);
  EXPECT_FALSE(mj.contains("permission_codes"));
  EXPECT_FALSE(mj.contains("workspace"));
  Expect(Sys("GET", one(yuri)), 404, 108, "not found", "not a member");

  // An empty list clears his own grants.
  ASSERT_EQ(Sys("PUT", one(bert), {{"permission_codes", json::array()}}).status, 200);
  EXPECT_EQ(granted(bert), 0);
}

}  // namespace
}  // namespace tarni::admin::console::testing
#endif
