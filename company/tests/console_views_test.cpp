// The security-group and workspace views of both console programs on one
// seeded two-company dataset: the system console sees every company, the
// company console only the caller's. A stand-in of the manager's workspace
// deletion records what the consoles send.
#include <gtest/gtest.h>

#include "admin_common/console/testing/console_fixture.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/http/server.h"

#include <mutex>

namespace tarni::admin::console::testing {
namespace {

using tarni::testing::ProgramRunner;
using nlohmann::json;

// The manager's DELETE "/projects/:id": a workspace named "busy" is refused
// with 299, any other is deleted from the test database; each call is recorded.
class ManagerStandIn {
 public:
  // One request as it arrived: the id from the path, those audit headers that were not empty, and
  // the body, which only the members route fills in.
  struct Call {
    std::string id;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  // Registers both routes, then hands the router to the server and starts it, so the address is
  // usable as soon as the constructor returns. The handlers keep a pointer to this object and
  // write to the lists that the tests read through calls() and member_calls().
  explicit ManagerStandIn(std::shared_ptr<utils::db::Database> d) : db_(std::move(d)) {
    utils::http::Router r;
    auto g = r.Group("/manager_private/api/v1", {utils::http::RequireServiceKey("test-service-key", R"({"errno":101})")});
    g.DELETE("/projects/:id", {[this](utils::http::Context& c) {
               Call call{c.req.Param("id"), {}};
               // An absent or empty header leaves no key in the map. That lets a test compare the
               // whole map with the expected one, or check that a call carried no audit headers by
               // testing for an empty map.
               for (const char* h : {"company_id", "operator_id", "operator_name", "X-Real-IP"})
                 if (!c.req.Header(h).empty()) call.headers[h] = c.req.Header(h);
               {
                 // The lock covers only the append and is released before the database is queried.
                 // The call is recorded before the decision, so a refused deletion counts too.
                 std::lock_guard<std::mutex> lk(mu_);
                 calls_.push_back(call);
               }
               // Two layers are checked before the name is read: ok() says the query ran, *name
               // that a row was found. An id without a row is therefore not "busy" and gets the
               // plain 200.
               auto name = db_->QueryRow("SELECT name FROM project WHERE id=?", {call.id});
               if (name.ok() && *name && (*name)->Str(0) == "busy")
                 return c.Json(500, R"({"errno":299,"errmsg":"A package is being delivered"})");
               (void)db_->Exec("DELETE FROM project WHERE id=?", {call.id});
               c.Json(200, "{}");
             }});
    g.PUT("/projects/:id/members", {[this](utils::http::Context& c) {
            Call call{c.req.Param("id"), {}, c.req.body};
            for (const char* h : {"company_id", "operator_id", "operator_name", "X-Real-IP"})
              if (!c.req.Header(h).empty()) call.headers[h] = c.req.Header(h);
            std::lock_guard<std::mutex> lk(mu_);
            members_.push_back(call);
            c.Json(200, "{}");
          }});
    // Port 0 lets the system pick a free port, which Url() then reads back from the running
    // server. The router is moved away here, so every route has to be registered above.
    srv_ = std::make_unique<utils::http::Server>(std::move(r), utils::http::ServerOptions{.addr = "127.0.0.1:0"});
    // EXPECT and not ASSERT, because the fatal form returns from its function and GoogleTest does
    // not allow it in a constructor.
    EXPECT_TRUE(srv_->Start().ok());
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
  // Returns a copy made under the lock, so a test can look through it while the server's handlers
  // may still append.
  std::vector<Call> member_calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return members_;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  std::shared_ptr<utils::db::Database> db_;
  std::unique_ptr<utils::http::Server> srv_;
  std::mutex mu_;
  std::vector<Call> calls_, members_;
};

// A refused request: its body and the answer expected.
struct Refusal {
  const char* what;
  json body;
  int status;
  int64_t code;
  // Only the loop over the create checks honours an empty text. ConsoleViews::ExpectError compares
  // the message exactly, so a case that goes through it needs the full text here.
  std::string msg;  // empty: any text
};

class ConsoleViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the consoles are started with its address at the end of SetUp.
    mgr_ = std::make_unique<ManagerStandIn>(db_.shared());
    db_.Sql("INSERT INTO company (id, name, account_quota, expired_at) VALUES "
            "('c1', 'Acme', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY), ('c2', 'Other', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY)");
    // c1 has three users, with u-boss in role 3; c2 has u-x in role 3 and u-y in role 1. The tests
    // use u-x and u-y as the foreign users in c1 and as the proper ones in c2.
    db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company_role) VALUES "
            "('u-boss', 'Boss', 'x', 'boss@acme.test', 'boss', 'c1', 3),"
            "('u-a', 'Anna', 'x', 'a@acme.test', 'anna', 'c1', 1),"
            "('u-b', 'Bert', 'x', 'b@acme.test', 'bert', 'c1', 1),"
            "('u-x', 'Xena', 'x', 'x@other.test', 'xena', 'c2', 3),"
            "('u-y', 'Yuri', 'x', 'y@other.test', 'yuri', 'c2', 1)");
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, 'x', 1, 'root', 'root@example.com', UTC_TIMESTAMP())");
    consoles_.Start(db_, mgr_->Url());
  }

  Reply Sys(const std::string& method, const std::string& path, const json& body = nullptr) {
    return consoles_.Sys(method, path, body);
  }
  // A call of the company console as `uid`.
  Reply Co(const std::string& method, const std::string& path, const json& body = nullptr,
           const std::string& uid = "u-boss") {
    return consoles_.Co(method, path, body, uid);
  }
  // The id of the group named `name`.
  std::string GroupId(const std::string& name) { return db_.Str("SELECT sg_id FROM security_group WHERE name=?", {name}); }
  // The group is a column of the user's row, so a user is in one group at most and an empty string
  // means none. Adding someone to a group therefore takes them out of the former one.
  std::string SgOf(const std::string& uid) { return db_.Str("SELECT sg_id FROM `user` WHERE user_id=?", {uid}); }
  // Inside the fixture this hides the shared helper of the same name. It takes a label for the
  // failing case and compares the message exactly. The checks are not fatal, so a loop over cases
  // goes on after a mismatch, and a missing errno reads as 0.
  static void ExpectError(const Reply& r, int status, int64_t code, const std::string& msg, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    auto j = r.Json();
    EXPECT_EQ(j.value("errno", int64_t{0}), code) << what << ": " << r.body;
    EXPECT_EQ(j.value("errmsg", std::string()), msg) << what << ": " << r.body;
  }
  // Groups "lab" (c1, two details), "office" (c1) and "plant" (c2).
  void SeedGroups() {
    // Only "lab" gets details, and their types 1 and 2 differ so that the edit test can tell
    // whether a type was changed.
    ASSERT_EQ(Sys("POST", "/tarni/security_groups",
                  {{"name", "lab"}, {"company_id", "c1"},
                   {"details", {{{"sg_detail", "dev-1"}, {"type", 1}}, {{"sg_detail", "dev-2"}, {"type", 2}}}}})
                  .status,
              200);
    ASSERT_EQ(Sys("POST", "/tarni/security_groups", {{"name", "office"}, {"company_id", "c1"}}).status, 200);
    ASSERT_EQ(Sys("POST", "/tarni/security_groups", {{"name", "plant"}, {"company_id", "c2"}}).status, 200);
  }

  ConsoleDb db_;
  std::unique_ptr<ManagerStandIn> mgr_;
  TwoConsoles consoles_;
};

TEST_F(ConsoleViews, SecurityGroupsSystemConsoleCreateChecks) {
  // One character over the limit of 200.
  const std::string long201(201, 'd');
  // Each body breaks one rule. A missing name and a blank one get different messages: three blanks
  // count as length 0, so the length is judged without the surrounding blanks. An unknown company
  // is answered 500/290, unlike the 400/107 of the other cases.
  const std::vector<Refusal> cases = {
      {"no name", {{"company_id", "c1"}}, 400, 107, "name or company id is empty!"},
      {"no company", {{"name", "g"}}, 400, 107, "name or company id is empty!"},
      {"unknown company", {{"name", "g"}, {"company_id", "nosuch"}}, 500, 290, "company not exist"},
      {"blank name", {{"name", "   "}, {"company_id", "c1"}}, 400, 107, "The name length is (0,100]."},
      {"long name", {{"name", std::string(101, 'n')}, {"company_id", "c1"}}, 400, 107, "The name length is (0,100]."},
      {"long description", {{"name", "g"}, {"company_id", "c1"}, {"description", long201}}, 400, 107,
       "The description length cannot exceed 200."},
      {"long detail", {{"name", "g"}, {"company_id", "c1"}, {"details", {{{"sg_detail", long201}}}}}, 400, 107,
       "The SGDetail length is (0,200]."},
      {"blank detail", {{"name", "g"}, {"company_id", "c1"}, {"details", {{{"sg_detail", " "}}}}}, 400, 107,
       "The SGDetail length is (0,200]."},
      {"detail description", {{"name", "g"}, {"company_id", "c1"}, {"details", {{{"sg_detail", "d"}, {"description", long201}}}}},
       400, 107, "The description length cannot exceed 200."},
      {"wrong type", {{"name", 5}, {"company_id", "c1"}}, 400, 107, ""},
  };
  for (const auto& k : cases) {
    auto r = Sys("POST", "/tarni/security_groups", k.body);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    EXPECT_EQ(r.Json().value("errno", int64_t{0}), k.code) << k.what;
    if (!k.msg.empty()) EXPECT_EQ(r.Json().value("errmsg", std::string()), k.msg) << k.what;
  }
  // No refused request may leave a group behind, including those refused only because of one of
  // their details.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM security_group"), 0);

  // Surrounding blanks pass the length rule and are stored as sent; a group without details is fine.
  ASSERT_EQ(Sys("POST", "/tarni/security_groups", {{"name", " spaced "}, {"company_id", "c1"}, {"id", "mine"}}).status, 200);
  std::string id = GroupId(" spaced ");
  // The stored id is a generated one of 24 characters; the "mine" sent in the body is ignored.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_NE(id, "mine");
  auto one = Sys("GET", "/tarni/security_groups/" + id).Json();
  EXPECT_EQ(one["name"], " spaced ");
  // Details and company are filled only when asked for. is_null() holds for a null value and also
  // for a missing key, because operator[] on a non-const json adds the key as null.
  EXPECT_TRUE(one["details"].is_null());
  EXPECT_TRUE(one["company"].is_null());
  ExpectError(Sys("GET", "/tarni/security_groups/nosuch"), 404, 108, "not found", "unknown group");
}

TEST_F(ConsoleViews, SecurityGroupsSystemConsoleListAndEdit) {
  SeedGroups();
  // Descending by name gives plant, office, lab, so index 0 belongs to c2 and index 2 is the group
  // with details. "yes", "1" and, further down, "t" all switch an option on.
  auto all = Sys("GET", "/tarni/security_groups?order_by=-name&with_detail=yes&with_company=1");
  ASSERT_EQ(all.status, 200) << all.body;
  auto j = all.Json();
  EXPECT_EQ(j["total"], 3);
  ASSERT_EQ(j["security_groups"].size(), 3u);
  EXPECT_EQ(j["security_groups"][0]["name"], "plant");
  EXPECT_EQ(j["security_groups"][0]["company"]["name"], "Other");
  EXPECT_EQ(j["security_groups"][2]["name"], "lab");
  EXPECT_EQ(j["security_groups"][2]["details"].size(), 2u);
  auto c1 = Sys("GET", "/tarni/security_groups?company=c1&page_no=1&page_size=1&order_by=name").Json();
  // total counts both groups of c1, lab and office, though a page of size 1 carries only the
  // first.
  EXPECT_EQ(c1["total"], 2);
  ASSERT_EQ(c1["security_groups"].size(), 1u);
  EXPECT_EQ(c1["security_groups"][0]["name"], "lab");
  EXPECT_TRUE(c1["security_groups"][0]["details"].is_null());
  EXPECT_TRUE(c1["security_groups"][0]["company"].is_null());
  ExpectError(Sys("GET", "/tarni/security_groups?order_by=password"), 400, 107, "invalid param", "bad order key");
  // page_no without page_size is refused. The message goes on with a reason, so only its beginning
  // is compared: rfind with position 0 finds the prefix at the very start or not at all.
  auto half = Sys("GET", "/tarni/security_groups?page_no=1");
  EXPECT_EQ(half.status, 400);
  EXPECT_EQ(half.Json()["errno"], 107);
  EXPECT_EQ(half.Json()["errmsg"].get<std::string>().rfind("<Error(http:400 code:107 reason:", 0), 0u) << half.body;

  const std::string lab = GroupId("lab");
  auto details = Sys("GET", "/tarni/security_groups/" + lab + "?with_detail=t").Json()["details"];
  ASSERT_EQ(details.size(), 2u);
  // The edit below sends d1 together with "dev-1", so this relies on the details coming back in
  // the order they were created.
  int64_t d1 = details[0]["id"], d2 = details[1]["id"];
  // Keeping a detail's id and changing only its type leaves it; a missing one goes; a new one comes.
  ASSERT_EQ(Sys("PUT", "/tarni/security_groups/" + lab,
                {{"name", "  lab2  "}, {"details", {{{"id", d1}, {"sg_detail", "dev-1"}, {"type", 9}}, {{"sg_detail", "dev-3"}}}}})
                .status,
            200);
  auto after = Sys("GET", "/tarni/security_groups/" + lab + "?with_detail=1").Json();
  EXPECT_EQ(after["name"], "lab2");  // trimmed on an edit, seen at once
  EXPECT_EQ(after["description"], "");
  ASSERT_EQ(after["details"].size(), 2u);
  EXPECT_EQ(after["details"][0]["id"], d1);
  // The request sent type 9 for this detail, and the stored 1 remains: an entry whose id is known
  // and whose text is the same is left as it is.
  EXPECT_EQ(after["details"][0]["type"], 1);
  EXPECT_EQ(after["details"][1]["sg_detail"], "dev-3");
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM security_group_detail WHERE id=?", {d2}), 0);
  // Without "details" they stay; with an empty list they all go.
  ASSERT_EQ(Sys("PUT", "/tarni/security_groups/" + lab, {{"name", "lab3"}}).status, 200);
  // The two are the kept d1 and the "dev-3" of the previous edit.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM security_group_detail WHERE sg_id=?", {lab}), 2);
  ExpectError(Sys("PUT", "/tarni/security_groups/" + lab, {{"name", " "}}), 400, 107, "The name length is (0,100].", "blank");
  ASSERT_EQ(Sys("PUT", "/tarni/security_groups/" + lab, {{"name", "lab3"}, {"details", json::array()}}).status, 200);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM security_group_detail WHERE sg_id=?", {lab}), 0);
  ExpectError(Sys("PUT", "/tarni/security_groups/nosuch", {{"name", "x"}}), 404, 108, "not found", "edit unknown");

  // Deleting a group frees its members.
  ASSERT_EQ(Sys("PUT", "/tarni/security_groups/" + lab + "/members", {{"add", {"u-a", "u-b"}}}).status, 200);
  ASSERT_EQ(Sys("DELETE", "/tarni/security_groups/" + lab).status, 200);
  // The user rows stay and only their group is cleared, so no user points at a group that no
  // longer exists.
  EXPECT_EQ(SgOf("u-a"), "");
  EXPECT_EQ(SgOf("u-b"), "");
  ExpectError(Sys("GET", "/tarni/security_groups/" + lab), 404, 108, "not found", "deleted");
}

// Members of both consoles: only the group's (the caller's) company; removal only from this group.
TEST_F(ConsoleViews, SecurityGroupMembersInBothConsoles) {
  SeedGroups();
  const std::string lab = GroupId("lab"), office = GroupId("office"), plant = GroupId("plant");
  // Lets one test body run against either console. The routes differ as well: the system console
  // has the members under "security_groups", the company console under "security_group".
  struct Console {
    const char* name;
    std::function<Reply(const std::string&, const std::string&, const json&)> call;
    std::string members;  // the member route of the group "lab"
  };
  const std::vector<Console> consoles = {
      {"system", [this](auto m, auto p, auto b) { return Sys(m, p, b); }, "/tarni/security_groups/" + lab + "/members"},
      {"company", [this](auto m, auto p, auto b) { return Co(m, p, b); }, "/tarni/security_group/" + lab + "/members"},
  };
  for (const auto& k : consoles) {
    SCOPED_TRACE(k.name);
    // Both rounds work on the same group "lab", and the first one ends with u-a and u-boss in it.
    // Clearing every user's group gives the second round the same start.
    db_.Sql("UPDATE `user` SET sg_id=''");
    // u-a alone would be accepted, so the refusal comes from u-x. With the next request, which
    // mixes a valid addition with an unknown removal, it shows that one bad id stops the whole
    // change.
    ExpectError(k.call("PUT", k.members, {{"add", {"u-a", "u-x"}}}), 400, 107, "user id u-x is not in the same company(c1)",
                "other company");
    ExpectError(k.call("PUT", k.members, {{"add", {"u-a"}}, {"remove", {"nobody"}}}), 400, 107, "user id nobody not found",
                "unknown");
    EXPECT_EQ(SgOf("u-a"), "");  // nothing changed before every id passed
    db_.Sql("UPDATE `user` SET sg_id=? WHERE user_id='u-b'", {office});
    ASSERT_EQ(k.call("PUT", k.members, {{"add", {"u-a", "u-b"}}}).status, 200);
    EXPECT_EQ(SgOf("u-b"), lab);  // moved from office
    // Puts u-b back into office behind the console's back, so that the removal from lab names a
    // user who is not in lab.
    db_.Sql("UPDATE `user` SET sg_id=? WHERE user_id='u-b'", {office});
    // Removing u-b, who is in office now, leaves him there; u-a leaves lab.
    ASSERT_EQ(k.call("PUT", k.members, {{"remove", {"u-a", "u-b"}}}).status, 200);
    EXPECT_EQ(SgOf("u-a"), "");
    EXPECT_EQ(SgOf("u-b"), office);
    ASSERT_EQ(k.call("PUT", k.members, {{"add", {"u-a", "u-boss"}}}).status, 200);
    // The members are now Anna and Boss. Descending by user_name puts Boss first, so page 1 of
    // size 1 is u-boss while total stays 2.
    auto list = k.call("GET", k.members + "?order_by=-user_name&page_no=1&page_size=1", nullptr);
    ASSERT_EQ(list.status, 200) << list.body;
    auto j = list.Json();
    EXPECT_EQ(j["total"], 2);
    ASSERT_EQ(j["members"].size(), 1u);
    EXPECT_EQ(j["members"][0]["id"], "u-boss");
    EXPECT_FALSE(j["members"][0].contains("password"));
    // The system console adds the group to each member; the company console leaves the key out
    // altogether.
    if (std::string(k.name) == "system") EXPECT_EQ(j["members"][0]["security_group"]["id"], lab);
    else EXPECT_FALSE(j["members"][0].contains("security_group"));
    ExpectError(k.call("GET", k.members + "?order_by=password", nullptr), 400, 107, "invalid param", "member order");
  }
  // The system console moves members of the group's own company only.
  ExpectError(Sys("PUT", "/tarni/security_groups/" + plant + "/members", {{"add", {"u-a"}}}), 400, 107,
              "user id u-a is not in the same company(c2)", "plant");
  ASSERT_EQ(Sys("PUT", "/tarni/security_groups/" + plant + "/members", {{"add", {"u-y"}}}).status, 200);
  EXPECT_EQ(SgOf("u-y"), plant);
}

TEST_F(ConsoleViews, SecurityGroupsCompanyConsoleSeesOnlyItsCompany) {
  SeedGroups();
  const std::string lab = GroupId("lab"), plant = GroupId("plant");
  // Gives the foreign group a member, so that the refused removal below would show in u-y's row if
  // it took effect.
  db_.Sql("UPDATE `user` SET sg_id=? WHERE user_id='u-y'", {plant});
  // Another company's group does not exist here.
  struct Case {
    const char* method;
    std::string path;
    json body;
  };
  // Reading, editing, deleting and both member calls are tried on c2's group. All answer 404/108,
  // the same as for an id that does not exist, so the caller cannot tell that the group is there.
  const std::vector<Case> foreign = {
      {"GET", "/tarni/security_groups/" + plant, nullptr},
      {"PUT", "/tarni/security_groups/" + plant, {{"name", "mine"}}},
      {"DELETE", "/tarni/security_groups/" + plant, nullptr},
      {"GET", "/tarni/security_group/" + plant + "/members", nullptr},
      {"PUT", "/tarni/security_group/" + plant + "/members", {{"remove", {"u-y"}}}},
  };
  for (const auto& k : foreign)
    ExpectError(Co(k.method, k.path, k.body), 404, 108, "not found", std::string(k.method) + " " + k.path);
  // Looked up by its old name: neither the rename to "mine" nor the deletion took effect.
  EXPECT_EQ(GroupId("plant"), plant);
  EXPECT_EQ(SgOf("u-y"), plant);
  // The plural member route belongs to the system console only.
  EXPECT_EQ(Co("GET", "/tarni/security_groups/" + lab + "/members").status, 404);
  // A plain member of the company is refused.
  EXPECT_NE(Co("GET", "/tarni/security_groups", nullptr, "u-a").status, 200);

  // The list holds the caller's groups only; the filter matches names.
  ASSERT_EQ(Co("POST", "/tarni/security_groups", {{"name", "lab annex"}, {"company_id", "c2"}}).status, 200);
  // The company_id in the body says c2, but the group is stored under the caller's company c1.
  EXPECT_EQ(db_.Str("SELECT company_id FROM security_group WHERE name='lab annex'"), "c1");
  auto list = Co("GET", "/tarni/security_groups?filter=lab&with_company=1&order_by=name").Json();
  EXPECT_EQ(list["total"], 2);
  ASSERT_EQ(list["security_groups"].size(), 2u);
  EXPECT_EQ(list["security_groups"][0]["name"], "lab");
  EXPECT_EQ(list["security_groups"][1]["name"], "lab annex");
  // with_company was asked for, yet the company console leaves the company empty.
  EXPECT_TRUE(list["security_groups"][0]["company"].is_null());
  // lab, office and the new lab annex; c2's plant is not counted.
  EXPECT_EQ(Co("GET", "/tarni/security_groups").Json()["total"], 3);

  // No trimming or limits here; an empty name keeps the stored one; details as in the system console.
  ASSERT_EQ(Co("PUT", "/tarni/security_groups/" + lab, {{"description", " about "}}).status, 200);
  auto one = Co("GET", "/tarni/security_groups/" + lab + "?with_detail=1").Json();
  EXPECT_EQ(one["name"], "lab");
  EXPECT_EQ(one["description"], " about ");
  // The edit carried no "details", so both stay. The empty list in the next request removes them.
  EXPECT_EQ(one["details"].size(), 2u);
  ASSERT_EQ(Co("PUT", "/tarni/security_groups/" + lab, {{"details", json::array()}}).status, 200);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM security_group_detail WHERE sg_id=?", {lab}), 0);
  ASSERT_EQ(Co("DELETE", "/tarni/security_groups/" + lab).status, 200);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM security_group WHERE sg_id=?", {lab}), 0);
}

// Deleting a workspace: the manager is asked (with the company administrator
// as the audit operator in the company console), its refusal passes through,
// and the cached copy goes with the row.
TEST_F(ConsoleViews, WorkspaceDeleteInBothConsoles) {
  // Each workspace has its own part: "own" and "busy" for the company console, "other" for its
  // refusal across companies, and "other2" for the system console.
  const std::string own = appkit::GetMongoObjectId(), busy = appkit::GetMongoObjectId(),
                    other = appkit::GetMongoObjectId(), other2 = appkit::GetMongoObjectId();
  db_.Sql("INSERT INTO project (id, name, company_id, creater) VALUES (?, 'own', 'c1', 'u-boss'), "
          "(?, 'busy', 'c1', 'u-boss'), (?, 'theirs', 'c2', 'u-x'), (?, 'theirs2', 'c2', 'u-x')",
          {own, busy, other, other2});
  ExpectError(Sys("DELETE", "/tarni/workspaces/nosuch"), 500, 300, "Workspace not exist", "system, unknown");
  ExpectError(Co("DELETE", "/tarni/workspaces/nosuch"), 500, 300, "Workspace not exist", "company, unknown");
  // A workspace of another company is refused with 403/106 here, whereas a foreign security group
  // or a change of a foreign workspace's members is answered 404.
  ExpectError(Co("DELETE", "/tarni/workspaces/" + other), 403, 106, "workspace is not allowed to delete", "other company");
  // The three refusals above were decided by the consoles themselves; the manager was not called.
  EXPECT_TRUE(mgr_->calls().empty());
  ExpectError(Co("DELETE", "/tarni/workspaces/" + busy), 500, 299, "A package is being delivered", "busy");
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM project WHERE id=?", {busy}), 1);

  ASSERT_EQ(Co("DELETE", "/tarni/workspaces/" + own).status, 200);
  ASSERT_EQ(Sys("DELETE", "/tarni/workspaces/" + other2).status, 200);
  auto calls = mgr_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].id, own);
  const std::map<std::string, std::string> audit = {
      {"company_id", "c1"}, {"operator_id", "u-boss"}, {"operator_name", "Boss"}, {"X-Real-IP", "127.0.0.1"}};
  // The maps are compared whole, so a missing audit header fails as much as a wrong value.
  EXPECT_EQ(calls[1].headers, audit);
  EXPECT_EQ(calls[2].id, other2);
  EXPECT_TRUE(calls[2].headers.empty());  // the system console's calls carry no audit headers
  // The read cache was dropped: the deleted workspaces are gone at once.
  ExpectError(Co("DELETE", "/tarni/workspaces/" + own), 500, 300, "Workspace not exist", "own again");
  ExpectError(Sys("DELETE", "/tarni/workspaces/" + other2), 500, 300, "Workspace not exist", "other2 again");
  // Still three: the repeated deletions were answered without asking the manager again.
  EXPECT_EQ(mgr_->calls().size(), 3u);
}

// A members change: the creator stays, users must exist and belong to the
// workspace's company, a user moving a package of it stays; the manager gets
// the change (with the audit headers from the company console).
TEST_F(ConsoleViews, WorkspaceMembersChangeInBothConsoles) {
  const std::string ws = appkit::GetMongoObjectId(), theirs = appkit::GetMongoObjectId();
  db_.Sql("INSERT INTO project (id, name, company_id, creater) VALUES (?, 'own', 'c1', 'u-boss'), (?, 'theirs', 'c2', 'u-x')",
          {ws, theirs});
  db_.Sql("INSERT INTO package (id, project_id, title) VALUES ('p1', ?, 't')", {ws});
  // A job of u-b in state 1 on a package of this workspace. It blocks his removal until the state
  // is set to 2 further down.
  db_.Sql("INSERT INTO package_job (id, package_id, operation, user_id, state) VALUES ('j1', 'p1', 1, 'u-b', 1)");
  struct Console {
    const char* name;
    std::function<Reply(const std::string&, const std::string&, const json&)> call;
  };
  const std::vector<Console> consoles = {
      {"system", [this](auto m, auto p, auto b) { return Sys(m, p, b); }},
      {"company", [this](auto m, auto p, auto b) { return Co(m, p, b); }},
  };
  const std::string path = "/tarni/workspaces/" + ws + "/members";
  // The cases also fix the order of the checks. The first one both adds an unknown user and
  // removes the creator, and the answer is 176 for the creator, not 195 for the unknown user. In
  // the last one the valid addition of u-a does not get through on its own.
  const std::vector<Refusal> refused = {
      {"creator removed", {{"add", {"nobody"}}, {"remove", {"u-boss"}}}, 500, 176, "project creater can not be deleted"},
      {"unknown added", {{"add", {"u-a", "nobody"}}}, 500, 195, "user not exist"},
      {"other company added", {{"add", {"u-a", "u-x"}}}, 400, 107, "user id u-x is not in the same company(c1)"},
      {"unknown removed", {{"remove", {"nobody"}}}, 500, 195, "user not exist"},
      {"removed while delivering", {{"add", {"u-a"}}, {"remove", {"u-b"}}}, 500, 299, "A package is being delivered"},
  };
  for (const auto& k : consoles) {
    SCOPED_TRACE(k.name);
    for (const auto& r : refused) ExpectError(k.call("PUT", path, r.body), r.status, r.code, r.msg, r.what);
    ExpectError(k.call("PUT", "/tarni/workspaces/nosuch/members", {{"add", {"u-a"}}}), 500, 300, "Workspace not exist",
                "unknown workspace");
  }
  // Two rounds of refusals, one for each console, and not one request was passed on.
  EXPECT_TRUE(mgr_->member_calls().empty());  // nothing reached the manager
  ExpectError(Co("PUT", "/tarni/workspaces/" + theirs + "/members", {{"add", {"u-y"}}}), 404, 108, "not found",
              "other company's workspace");
  // The system console may work on any company's workspace, but the users added must still be of
  // the workspace's company, here c2.
  ExpectError(Sys("PUT", "/tarni/workspaces/" + theirs + "/members", {{"add", {"u-a"}}}), 400, 107,
              "user id u-a is not in the same company(c2)", "system, other company");

  // The same removal of u-b that was refused above is accepted once the job is no longer in state
  // 1.
  db_.Sql("UPDATE package_job SET state=2 WHERE id='j1'");  // the job has ended
  ASSERT_EQ(Co("PUT", path, {{"add", {"u-a"}}, {"remove", {"u-b"}}}).status, 200);
  ASSERT_EQ(Sys("PUT", "/tarni/workspaces/" + theirs + "/members", {{"add", {"u-y"}}}).status, 200);
  auto calls = mgr_->member_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, ws);
  // The consoles take "add" and "remove" and send the manager "add_users" and "remove_users".
  // Parsing both sides makes the order of the keys irrelevant.
  EXPECT_EQ(json::parse(calls[0].body), json({{"add_users", {"u-a"}}, {"remove_users", {"u-b"}}}));
  const std::map<std::string, std::string> audit = {
      {"company_id", "c1"}, {"operator_id", "u-boss"}, {"operator_name", "Boss"}, {"X-Real-IP", "127.0.0.1"}};
  EXPECT_EQ(calls[0].headers, audit);
  EXPECT_EQ(calls[1].id, theirs);
  // Nothing was removed in this request, so "remove_users" is left out and not sent as an empty
  // list.
  EXPECT_EQ(json::parse(calls[1].body), json({{"add_users", {"u-y"}}}));
  EXPECT_TRUE(calls[1].headers.empty());
}

}  // namespace
}  // namespace tarni::admin::console::testing
