// The user pages, a user's workspaces and his activities through both
// console programs, on one seeded two-company dataset, with a recording
// stand-in of the manager's online-state route; the company console reads
// activities from its own log database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "admin_common/console/testing/console_fixture.h"
#include "utils/testing/temp_db.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console::testing {
namespace {

using tarni::testing::ProgramRunner;
namespace http = utils::http;

// The manager's "user_app_status": records each call's ids and answers the
// states set here.
class StatusStandIn {
 public:
  StatusStandIn() {
    http::Router r;
    // Routes added through g answer errno 101 unless the caller presents "test-service-key", so a
    // console whose profile carries another key fails here rather than being recorded.
    auto g = r.Group("/manager_private/api/v1", {http::RequireServiceKey("test-service-key", R"({"errno":101})")});
    g.GET("/user_app_status", {[this](http::Context& c) {
            std::lock_guard<std::mutex> lk(mu_);
            // Recorded before the refusal is looked at, so a refused call counts in Calls() as
            // well. The ids are kept in the order of the query, which lets the list test compare
            // them with the order of the reply.
            calls_.push_back(c.req.query.Values("user_id_list"));
            if (refuse_) return c.Json(500, R"({"errno":100,"errmsg":"manager says no"})");
            nlohmann::json list = nlohmann::json::array();
            // An id without an entry in states_ is left out of the answer instead of being
            // reported as offline. The list test relies on this: u-boss is never passed to Set and
            // must still come out as online 0.
            for (const auto& id : calls_.back())
              if (auto it = states_.find(id); it != states_.end())
                list.push_back({{"user_id", id}, {"login_status", it->second.first}, {"app_status", it->second.second}});
            c.Json(200, nlohmann::json({{"user_status", list}}).dump());
          }});
    // Creates a real row in the consoles' database but answers only the new id. Whatever else a
    // console replies about the new user, such as his account, does not come from this answer.
    // UseDb must have run before the first such call, since db_ starts out null.
    g.POST("/user", {[this](http::Context& c) {
             auto j = nlohmann::json::parse(c.req.body, nullptr, false);
             // The counter is atomic, so the id can be made outside the lock; the first user
             // becomes "u-new1", the next "u-new2".
             std::string id = "u-new" + std::to_string(++made_);
             {
               // The inner block releases the lock before the insert, so a slow database does not
               // hold up the other handlers. The creator is noted even when the insert then fails.
               std::lock_guard<std::mutex> lk(mu_);
               creators_.push_back(c.req.Header("operator_id"));
             }
             auto ins = db_->Exec("INSERT INTO `user` (user_id, user_name, email, account, company_id, company_role, role, "
                                  "sg_id, password) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'x')",
                                  {id, j.value("username", ""), j.value("email", ""), j.value("account", ""),
                                   j.value("company_id", ""), j.value("company_role", int64_t{0}), j.value("role", int64_t{0}),
                                   j.value("sg_id", "")});
             if (!ins.ok()) return c.Json(500, R"({"errno":151})");
             c.Json(200, nlohmann::json({{"user_id", id}}).dump());
           }});
    g.PUT("/password", {[this](http::Context& c) {
            auto j = nlohmann::json::parse(c.req.body, nullptr, false);
            // A password under 8 characters is answered with 400 and errno 200 and leaves no trace
            // in passwords_. "abc" has 3, so it ends here, while "Passw0rd!" has 9 and is
            // recorded.
            if (j.value("password_new", "").size() < 8) return c.Json(400, R"({"errno":200})");
            std::lock_guard<std::mutex> lk(mu_);
            passwords_.push_back(j.value("user_id", ""));
            c.Json(200, "{}");
          }});
    g.PUT("/user/:id", {[this](http::Context& c) {
            std::lock_guard<std::mutex> lk(mu_);
            // Only recorded, nothing is written to the database. A column that changes after an
            // edit was therefore changed by the console itself.
            edits_.push_back({c.req.Param("id"), nlohmann::json::parse(c.req.body, nullptr, false),
                              c.req.Header("operator_id")});
            c.Json(200, "{}");
          }});
    // Added on the router with its full path instead of through the group, so the group's key
    // handler is not part of this route.
    r.DELETE("/manager_private/api/v1/projects/:id", {[this](http::Context& c) {
               std::lock_guard<std::mutex> lk(mu_);
               deleted_.push_back(c.req.Param("id"));
               c.Json(200, "{}");
             }});
    g.POST("/kick_out", {[this](http::Context& c) {
             std::lock_guard<std::mutex> lk(mu_);
             // The body's "account" is kept as sent; the blacklist test finds the user's e-mail
             // address in it, not the value of his account column.
             kicks_.push_back({nlohmann::json::parse(c.req.body, nullptr, false).value("account", ""),
                               c.req.Header("operator_id")});
             c.Json(200, "{}");
           }});
    // Port 0 lets the system choose a free port, so several test processes can run side by side.
    // Url() asks the server for the port it got, which is known only after Start.
    srv_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    // EXPECT rather than ASSERT, because googletest's fatal assertions return from the function
    // and cannot be used in a constructor.
    EXPECT_TRUE(srv_->Start().ok());
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
  // The kick-outs: the account sent and the "operator_id" header.
  std::vector<std::pair<std::string, std::string>> Kicks() {
    // Returns a copy made under the lock, as the other getters do, so a test can go through the
    // result while the server keeps recording.
    std::lock_guard<std::mutex> lk(mu_);
    return kicks_;
  }
  // One edit as it reached the manager: the id from the path, the parsed body and the
  // "operator_id" header, which the tests expect to be empty for the system console.
  struct Edit {
    std::string id;
    nlohmann::json body;
    std::string operator_id;
  };
  std::vector<Edit> Edits() {
    std::lock_guard<std::mutex> lk(mu_);
    return edits_;
  }
  std::vector<std::string> Deleted() {
    std::lock_guard<std::mutex> lk(mu_);
    return deleted_;
  }
  // Sets db_ without the lock, so it has to be called before a console can send requests; SetUp
  // does it first.
  void UseDb(std::shared_ptr<utils::db::Database> d) { db_ = std::move(d); }
  std::vector<std::string> Creators() {
    std::lock_guard<std::mutex> lk(mu_);
    return creators_;
  }
  std::vector<std::string> Passwords() {
    std::lock_guard<std::mutex> lk(mu_);
    return passwords_;
  }
  // The first flag is the login state, the second the desktop application's. A second call for the
  // same id replaces both.
  void Set(const std::string& id, bool login, bool app) {
    std::lock_guard<std::mutex> lk(mu_);
    states_[id] = {login, app};
  }
  // Affects only the online-state route, and stays in force until it is switched off again.
  void Refuse(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    refuse_ = on;
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  // Guards the recorded lists, states_ and refuse_. made_ is atomic instead, and db_ is set before
  // the consoles start.
  std::mutex mu_;
  std::map<std::string, std::pair<bool, bool>> states_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::pair<std::string, std::string>> kicks_;
  std::vector<std::string> creators_, passwords_, deleted_;
  std::vector<Edit> edits_;
  std::atomic<int> made_{0};
  std::shared_ptr<utils::db::Database> db_;
  bool refuse_ = false;
  // Declared last and therefore destroyed first, while the mutex and the lists its handlers use
  // still exist.
  std::unique_ptr<http::Server> srv_;
};

class UserViewsProgram : public ::testing::Test {
 protected:
  // Seeds the databases first, then writes each profile, then starts the program that reads it.
  // Both programs are started before either is waited for, so their start-up times overlap.
  void SetUp() override {
    mgr_.UseDb(db_.shared());
    log_ = std::make_unique<tarni::testing::TempDatabase>("mysql", "tlog");
    ApplyScript(log_->db(), TARNI_PLATFORM_SQL);
    db_.Sql("INSERT INTO company (id, name, account_quota, expired_at) VALUES "
            "('c1', 'Acme', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY), ('c2', 'Other', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY)");
    db_.Sql("INSERT INTO `user` (user_id, user_name, email, account, company_id, company, company_role, sg_id, password) VALUES "
            "('u-boss', 'Boss', 'boss@acme.test', 'boss', 'c1', 'Acme', 3, '', 'x'),"
            "('u-x', 'Xavier', 'x@acme.test', 'x', 'c1', 'Acme', 0, 'g1', 'x'),"
            "('u-y', 'Yann', 'y@acme.test', 'y', 'c1', 'Acme', 1, 'gone', 'x'),"
            "('u-bl', 'Barred', 'bl@acme.test', 'bl', 'c1', 'Acme', 1, '', 'x'),"
            "('u-o', 'Olga', 'o@other.test', 'o', 'c2', 'Other', 3, '', 'x')");
    db_.Sql("INSERT INTO yw_black_list (user_id, operate_id) VALUES ('u-bl', 'admin')");
    // Only g1 has a row. u-y's group "gone" has none, which gives the list test a user whose group
    // id leads nowhere.
    db_.Sql("INSERT INTO security_group (sg_id, name, company_id) VALUES ('g1', 'Group one', 'c1')");
    // Id and name of this operator form the "1-root" that Admin() puts in its token. His e-mail
    // address also serves the create and edit tests, which show that an address must be unused
    // among operators as well as users.
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, 'x', 1, 'root', 'root@example.com', UTC_TIMESTAMP())");
    db_.Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES "
            "('z1', 'East', 'east.test', 'the east', 'never-shown', 1)");
    // w1 and w3 created by u-x (w3's zone is gone), w2 created by the boss
    // and shared with u-x; u-x is also a member of a workspace that no longer exists.
    db_.Sql("INSERT INTO project (id, name, creater, creater_name, zone_id, company_id, storage_quota) VALUES "
            "('w1', 'beta', 'u-x', 'Xavier', 'z1', 'c1', 10), ('w2', 'alpha', 'u-boss', 'Boss', 'z1', 'c1', 20),"
            "('w3', 'gamma', 'u-x', 'Xavier', 'zgone', 'c1', 30)");
    db_.Sql("INSERT INTO project_setting (id, operation, upload_max_bps, download_max_bps, is_hide) VALUES "
            "('s2', 7, 100, 200, 1)");
    db_.Sql("INSERT INTO project_user (id, user_id, project_id, role_id, settings_id, create_at) VALUES "
            "('m1', 'u-x', 'w1', 0, NULL, '2026-01-01 00:00:00'), ('m2', 'u-x', 'w2', 2, 's2', '2026-01-02 00:00:00'),"
            "('m3', 'u-x', 'w3', 0, NULL, '2026-01-03 00:00:00'), ('m4', 'u-x', 'wmissing', 2, NULL, NULL),"
            "('m5', 'u-boss', 'w2', 0, NULL, NULL)");
    // The times do not follow the ids: a3 lies between a1 and a2. Sorted by time, newest first,
    // u-x's actions are 26, 25, 25, whereas reversing the ids would give 25, 26, 25. a4 belongs to
    // the boss and must not appear in u-x's list.
    const char* acts = "INSERT INTO log_op (id, operator_id, operator_name, action, operation_at, company_id) VALUES "
                       "('a1', 'u-x', 'Xavier', 25, '2026-01-01 00:00:00', 'c1'),"
                       "('a2', 'u-x', 'Xavier', 26, '2026-01-03 00:00:00', 'c1'),"
                       "('a3', 'u-x', 'Xavier', 25, '2026-01-02 00:00:00', 'c1'),"
                       "('a4', 'u-boss', 'Boss', 25, '2026-01-02 00:00:00', 'c1')";
    db_.Sql(acts);
    // The log database holds other records of u-x: only the company console reads them.
    ASSERT_TRUE(log_->db().Exec("INSERT INTO log_op (id, operator_id, action, operation_at) VALUES "
                                "('l1', 'u-x', 40, '2026-02-01 00:00:00')").ok());

    // Uses the profile as ConsoleDb makes it, without a separate log source, so the system
    // console's activities come from the rows inserted into the console database above.
    admin_ = StartAdmin(mgr_.Url());
    company_ = std::make_unique<ProgramRunner>(TARNI_COMPANY_BIN, "tarni3/company");
    auto cp = db_.Profile(company_->port(), mgr_.Url(), kCompanySuffix, company_->root());
    cp["rpc"].erase("notification_url");
    // Points the company console's log at the second database. There u-x has the single action 40,
    // which the console database lacks, so a reply shows which of the two was read.
    cp["db_log"]["url"] = log_->source();
    company_->WriteProfile(cp);
    company_->Start();
    ASSERT_TRUE(admin_->WaitServing()) << admin_->Log();
    ASSERT_TRUE(company_->WaitServing()) << company_->Log();
  }

  // Separate from SetUp because the list test starts a second system console on the same data with
  // a manager address nobody answers. The runner is created first, since the profile needs its
  // port and root directory.
  std::unique_ptr<ProgramRunner> StartAdmin(const std::string& manager_url) {
    auto prog = std::make_unique<ProgramRunner>(TARNI_ADMIN_BIN, "tarni3/admin");
    auto ap = db_.Profile(prog->port(), manager_url, kAdminSuffix, prog->root());
    prog->WriteProfile(ap);
    prog->Start();
    return prog;
  }
  // Sends the request to the fixture's own system console unless another program is given. The two
  // consoles differ in path prefix, in the header that carries the token and in the suffix used
  // for it, so a token made for one is not what the other expects.
  Reply Admin(const std::string& path, ProgramRunner* prog = nullptr) {
    return Call("GET", (prog ? prog : admin_.get())->Url() + "/admin/api/v1" + path, "",
                {{"Authorization", "Bearer " + Token("1-root", std::string(kSystemId) + kAdminSuffix)}});
  }
  // The caller decides which company is seen: the default u-boss belongs to c1 and holds
  // company_role 3.
  Reply Company(const std::string& path, const std::string& caller = "u-boss") {
    return Call("GET", company_->Url() + "/tarni_admin/api/v1" + path, "",
                {{"X-TARNI-ADMIN-AUTH", "Bearer " + Token(caller, std::string(kSystemId) + kCompanySuffix)}});
  }
  // Sends a JSON body to either console; method also lets it POST new users. The caller matters
  // only for the company console, as the system console is always addressed as "1-root"; hence the
  // empty callers in some cases.
  Reply Put(bool company, const std::string& path, const nlohmann::json& body, const std::string& caller = "u-boss",
            const std::string& method = "PUT") {
    if (company)
      return Call(method, company_->Url() + "/tarni_admin/api/v1" + path, body.dump(),
                  {{"X-TARNI-ADMIN-AUTH", "Bearer " + Token(caller, std::string(kSystemId) + kCompanySuffix)}});
    return Call(method, admin_->Url() + "/admin/api/v1" + path, body.dump(),
                {{"Authorization", "Bearer " + Token("1-root", std::string(kSystemId) + kAdminSuffix)}});
  }
  // Counts the rows instead of asking whether one exists, so a user listed twice shows up as 2.
  int64_t Listed(const std::string& id) { return db_.Int("SELECT COUNT(*) FROM yw_black_list WHERE user_id=?", {id}); }
  // Only the first letter of key is looked at for workspaces: "workspace" reads
  // r["workspace"]["id"], while a key such as "id" would read r["id"] directly. The order of the
  // list is kept, as the cases compare it.
  static std::vector<std::string> Ids(const nlohmann::json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(key[0] == 'w' ? r["workspace"]["id"].get<std::string>() : r[key].get<std::string>());
    return out;
  }

  ConsoleDb db_;
  StatusStandIn mgr_;
  std::unique_ptr<tarni::testing::TempDatabase> log_;
  std::unique_ptr<ProgramRunner> admin_, company_;
};

// Keeps the order of the reply, because the cases check sorting as well as membership.
std::vector<std::string> UserIds(const nlohmann::json& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(u["id"]);
  return out;
}

TEST_F(UserViewsProgram, UserListWithOnlineStateFromOneManagerCall) {
  mgr_.Set("u-x", false, true);   // the desktop application alone still counts as 2
  mgr_.Set("u-y", true, false);
  mgr_.Set("u-o", true, true);
  // total and ids are compared only for status 200. total counts the matches before paging, so it
  // can exceed the number of ids.
  struct Case {
    const char* name;
    bool company;
    std::string query;
    int status;
    int64_t total;
    std::vector<std::string> ids;
  };
  // Five users are seeded and u-bl is blacklisted, which leaves 4. Page 2 with size 3 of u-boss,
  // u-o, u-x, u-y holds just u-y, with total still 4. with_create_workspace goes by role, not by
  // workspaces made: u-x created two but has company_role 0 and drops out, while u-y created none
  // and stays with role 1. In the company console the company=c2 parameter has no effect.
  const std::vector<Case> cases = {
      {"every company, blacklisted users left out", false, "?order_by=user_id", 200, 4, {"u-boss", "u-o", "u-x", "u-y"}},
      {"one company", false, "?company=c2", 200, 1, {"u-o"}},
      {"with_create_workspace", false, "?with_create_workspace=YES&order_by=-name", 200, 3, {"u-y", "u-o", "u-boss"}},
      {"filter on the company name", false, "?filter=Oth", 200, 1, {"u-o"}},
      {"a page", false, "?order_by=user_id&page_no=2&page_size=3", 200, 4, {"u-y"}},
      {"unknown order key", false, "?order_by=password", 400, 0, {}},
      {"company console: own company only", true, "?order_by=user_id&company=c2", 200, 3, {"u-boss", "u-x", "u-y"}},
      {"company console: unknown order key", true, "?order_by=bogus", 400, 0, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Calls() grows over the whole test, so each case compares with the count just before its own
    // request.
    size_t before = mgr_.Calls().size();
    Reply r = tc.company ? Company("/tarni/users" + tc.query) : Admin("/tarni/users" + tc.query);
    ASSERT_EQ(r.status, tc.status) << r.body;
    auto j = r.Json();
    if (tc.status != 200) {
      EXPECT_EQ(j["errno"], 107);
      // A bad order key has to be turned down before the manager is asked.
      EXPECT_EQ(mgr_.Calls().size(), before);
      continue;
    }
    EXPECT_EQ(j["total"], tc.total);
    EXPECT_EQ(UserIds(j["users"]), tc.ids);
    // One manager call with the listed ids, in list order.
    auto calls = mgr_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), tc.ids);
  }
  auto j = Admin("/tarni/users?order_by=user_id").Json();
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& u : j["users"]) by_id[u["id"]] = u;
  // The application flag gives 2 even without a login, a login alone gives 1, and a user the
  // manager does not mention gets 0.
  EXPECT_EQ(by_id["u-x"]["online"], 2);
  EXPECT_EQ(by_id["u-y"]["online"], 1);
  EXPECT_EQ(by_id["u-boss"]["online"], 0);
  EXPECT_EQ(by_id["u-x"]["security_group"]["name"], "Group one");
  EXPECT_TRUE(by_id["u-y"]["security_group"].is_null());  // its group is gone
  EXPECT_TRUE(by_id["u-boss"]["security_group"].is_null());
  EXPECT_FALSE(by_id["u-x"].contains("password"));
  EXPECT_FALSE(by_id["u-x"]["in_blacklist"]);
  // The company console leaves an absent group out.
  auto cj = Company("/tarni/users?order_by=user_id").Json();
  // Sorted by user_id the first user is u-boss, whose sg_id is empty. The system console sends
  // null for him where this one omits the key.
  EXPECT_FALSE(cj["users"][0].contains("security_group"));

  // A manager that refuses or cannot be reached fails the list.
  mgr_.Refuse(true);
  auto refused = Admin("/tarni/users");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.Json()["errmsg"], "manager says no");
  mgr_.Refuse(false);
  // Port 1 on the loopback address stands for a manager that does not answer. The program must
  // still start and serve; only the request that needs the manager fails.
  auto down = StartAdmin("http://127.0.0.1:1");
  ASSERT_TRUE(down->WaitServing()) << down->Log();
  auto r = Admin("/tarni/users", down.get());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.Json()["errno"], 100);
  // The users were readable from the database, yet no list without online states may be returned
  // in place of the error.
  EXPECT_FALSE(r.Json().contains("users"));
}

TEST_F(UserViewsProgram, OneUserInBothConsoles) {
  db_.Sql("INSERT INTO user_login (user_id, state) VALUES ('u-x', 1)");
  struct Case {
    const char* name;
    bool company;
    std::string path;
    int status;
    int64_t online;
    bool in_blacklist;
  };
  // In the company console a user of another company gets the same 404 and errno 108 as an id that
  // does not exist, so the reply does not reveal that u-o exists.
  const std::vector<Case> cases = {
      {"a user", false, "/tarni/users/u-x", 200, 0, false},
      {"a blacklisted user is shown", false, "/tarni/users/u-bl", 200, 0, true},
      {"another company's user in the system console", false, "/tarni/users/u-o", 200, 0, false},
      {"no such user", false, "/tarni/users/nobody", 404, 0, false},
      {"company console with the online state", true, "/tarni/users/u-x?with_online=yes", 200, 1, false},
      {"company console without it", true, "/tarni/users/u-x", 200, 0, false},
      {"company console: another company's user", true, "/tarni/users/u-o", 404, 0, false},
      {"company console: no such user", true, "/tarni/users/nobody", 404, 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply r = tc.company ? Company(tc.path) : Admin(tc.path);
    ASSERT_EQ(r.status, tc.status) << r.body;
    auto j = r.Json();
    if (tc.status != 200) {
      EXPECT_EQ(j["errno"], 108);
      EXPECT_EQ(j["errmsg"], "not found");
      continue;
    }
    EXPECT_EQ(j["online"], tc.online);
    EXPECT_EQ(j["in_blacklist"], tc.in_blacklist);
    EXPECT_FALSE(j.contains("password"));
  }
  EXPECT_EQ(Admin("/tarni/users/u-x").Json()["security_group"]["id"], "g1");
}

TEST_F(UserViewsProgram, BlacklistInBothConsoles) {
  // u-ob: a blacklisted user of c2 (expired below); u-free: one without a company;
  // u-m2: a second administrator of c1 with the lower role.
  db_.Sql("INSERT INTO `user` (user_id, user_name, email, account, company_id, company_role, password) VALUES "
          "('u-ob', 'Other barred', 'ob@other.test', 'ob', 'c2', 1, 'x'),"
          "('u-free', 'Free', 'free@none.test', 'free', '', 1, 'x'),"
          "('u-m2', 'Second', 'm2@acme.test', 'm2', 'c1', 2, 'x')");
  db_.Sql("INSERT INTO yw_black_list (user_id, operate_id) VALUES ('u-ob', 'admin'), ('u-free', 'admin')");

  // The lists: every company in the system console, with the company record;
  // only the caller's company and no company record in the company console.
  auto all = Admin("/tarni/users/blacklist?order_by=user_id").Json();
  // By user_id the order is u-bl, u-free, u-ob, which fixes the indexes used below. u-m2 is seeded
  // too but is not blacklisted.
  ASSERT_EQ(all["total"], 3) << all.dump();
  EXPECT_EQ(all["users"][0]["user_id"], "u-bl");
  EXPECT_EQ(all["users"][0]["user"]["in_blacklist"], true);
  EXPECT_EQ(all["users"][0]["company"]["name"], "Acme");
  EXPECT_TRUE(all["users"][1]["company"].is_null());  // u-free has none
  // Sort keys may reach into the joined user record: descending by name, "Other barred" comes
  // before "Free" and "Barred". The password column is refused as a key.
  EXPECT_EQ(Admin("/tarni/users/blacklist?order_by=-user.user_name").Json()["users"][0]["user_id"], "u-ob");
  EXPECT_EQ(Admin("/tarni/users/blacklist?order_by=user.password").status, 400);
  auto mine = Company("/tarni/users/blacklist").Json();
  ASSERT_EQ(mine["total"], 1) << mine.dump();
  EXPECT_EQ(mine["users"][0]["user_id"], "u-bl");
  EXPECT_TRUE(mine["users"][0]["company"].is_null());

  // Edits that are refused before anything is written.
  db_.Sql("UPDATE company SET expired_at = UTC_TIMESTAMP() - INTERVAL 1 DAY WHERE id='c2'");
  // An empty errmsg means that the text is not compared, only status and errnum.
  struct Case {
    const char* name;
    bool company;
    std::string caller;
    nlohmann::json body;
    int status;
    int64_t errnum;
    std::string errmsg;
  };
  // In the lists with "u-y" and "nobody" the valid id comes first, so a console that wrote while
  // still checking would leave u-y listed. The last case needs u-m2, whose role 2 is below
  // u-boss's 3.
  const std::vector<Case> refused = {
      {"unknown id to add", false, "", {{"add", {"u-y", "nobody"}}}, 400, 107, "user id nobody not found"},
      {"unknown id to remove", false, "", {{"remove", {"nobody"}}}, 400, 107, "user id nobody not found"},
      {"an expired company's user", false, "", {{"remove", {"u-ob"}}}, 500, 292, ""},
      {"not a list", false, "", {{"add", "u-y"}}, 400, 107, ""},
      {"company: own id", true, "u-boss", {{"add", {"u-boss"}}}, 403, 106, "forbidden"},
      {"company: another company's user", true, "u-boss", {{"remove", {"u-ob"}}}, 400, 107,
       "user id u-ob is not in the same company(c1)"},
      {"company: unknown id", true, "u-boss", {{"add", {"u-y", "nobody"}}}, 400, 107, "user id nobody not found"},
      {"company: a role not below the caller's", true, "u-m2", {{"add", {"u-boss"}}}, 403, 106, "forbidden"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    auto r = Put(tc.company, "/tarni/users/blacklist", tc.body, tc.caller);
    ASSERT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(r.Json()["errno"], tc.errnum);
    if (!tc.errmsg.empty()) {
      EXPECT_EQ(r.Json()["errmsg"], tc.errmsg);
    }
    EXPECT_EQ(Listed("u-y"), 0);
  }
  EXPECT_TRUE(mgr_.Kicks().empty());

  // Adding signs the user out; an id named twice or already listed gets no second row.
  ASSERT_EQ(Put(false, "/tarni/users/blacklist", {{"add", {"u-y", "u-y", "u-bl"}}}).status, 200);
  EXPECT_EQ(Listed("u-y"), 1);
  EXPECT_EQ(Listed("u-bl"), 1);
  // Three ids were sent but only one sign-out follows: the repeated u-y is handled once, and u-bl
  // was listed already.
  ASSERT_EQ(mgr_.Kicks().size(), 1u);
  EXPECT_EQ(mgr_.Kicks()[0].first, "y@acme.test");
  // The system console stores the fixed word "admin", not the operator's name "root"; the company
  // console stores its caller's user id.
  EXPECT_EQ(db_.Str("SELECT operate_id FROM yw_black_list WHERE user_id='u-y'"), "admin");
  // The company console writes its caller and sends the audit headers.
  ASSERT_EQ(Put(true, "/tarni/users/blacklist", {{"add", {"u-x"}}}).status, 200);
  EXPECT_EQ(db_.Str("SELECT operate_id FROM yw_black_list WHERE user_id='u-x'"), "u-boss");
  ASSERT_EQ(mgr_.Kicks().size(), 2u);
  EXPECT_EQ(mgr_.Kicks()[1], std::make_pair(std::string("x@acme.test"), std::string("u-boss")));

  // Removal quota: c1 now has u-boss and u-m2 active; u-bl, u-x and u-y are listed.
  const std::vector<std::tuple<const char*, bool, int64_t, std::vector<std::string>, int>> quota = {
      {"no free account", false, 2, {"u-bl"}, 500},
      {"two users, one free account", false, 3, {"u-bl", "u-x"}, 500},
      {"an id twice counts twice", false, 3, {"u-bl", "u-bl"}, 500},
      {"company: two users, one free account", true, 3, {"u-bl", "u-x"}, 500},
      {"one user, one free account", false, 3, {"u-bl"}, 200},
      {"company: one user, one free account", true, 4, {"u-x"}, 200},
  };
  // With 2 active users, quota 2 refuses one more (3 > 2) and quota 3 refuses two (4 > 3); naming
  // u-bl twice counts as two. Then u-bl alone fits (3 = 3) and becomes active, so the last case
  // starts from 3 and needs quota 4 to take u-x. The cases depend on this order.
  for (const auto& [name, company, q, ids, status] : quota) {
    SCOPED_TRACE(name);
    // The quota is changed directly in the database, so the cached entry for the company is
    // dropped right after it; otherwise a console could go on using the previous quota.
    db_.Sql("UPDATE company SET account_quota=? WHERE id='c1'", {q});
    (void)appkit::cache::Get()->Do({"DEL", "company-c1"});
    auto r = Put(company, "/tarni/users/blacklist", {{"remove", ids}});
    ASSERT_EQ(r.status, status) << r.body;
    if (status != 200) {
      EXPECT_EQ(r.Json()["errno"], 252);
      // A refused removal must leave the blacklist as it was, including for the first id of a
      // longer list.
      EXPECT_EQ(Listed(ids[0]), 1);
    } else {
      EXPECT_EQ(Listed(ids[0]), 0);
    }
  }
  // A user without a company has no quota to respect.
  EXPECT_EQ(Put(false, "/tarni/users/blacklist", {{"remove", {"u-free"}}}).status, 200);
  EXPECT_EQ(Listed("u-free"), 0);
  // An empty edit changes nothing.
  EXPECT_EQ(Put(false, "/tarni/users/blacklist", {{"add", nlohmann::json::array()}, {"remove", nlohmann::json::array()}}).status, 200);
}

TEST_F(UserViewsProgram, CreateUsersAndSetPasswords) {
  // A group that exists but belongs to c2, so the case with g2 fails on the company and not on a
  // missing group.
  db_.Sql("INSERT INTO security_group (sg_id, name, company_id) VALUES ('g2', 'Other group', 'c2')");
  struct Case {
    const char* name;
    bool company;
    nlohmann::json body;
    int status;
    int64_t errnum;
    std::string errmsg;
  };
  // Role 3 is refused in both consoles for different reasons: in the system console because c1
  // already has u-boss in it, in the company console because it is not below the caller's own 3.
  // Account and e-mail must be unused beyond the target company: u-o's address belongs to c2 and
  // still blocks a new user in c1.
  const std::vector<Case> refused = {
      {"no company", false, {{"account", "n1"}}, 400, 107, "CompanyID is empty"},
      {"account in use", false, {{"company_id", "c1"}, {"account", "x"}}, 500, 297, "The account is already in use"},
      {"e-mail of an operator", false, {{"company_id", "c1"}, {"email", "root@example.com"}}, 500, 296,
       "The email is already in use"},
      {"e-mail of a user", true, {{"email", "o@other.test"}}, 500, 296, "The email is already in use"},
      {"no such company", false, {{"company_id", "nosuch"}}, 500, 290, ""},
      {"a second administrator", false, {{"company_id", "c1"}, {"company_role", 3}}, 400, 107,
       "company admin exist,company role error!"},
      {"another company's group", false, {{"company_id", "c1"}, {"sg_id", "g2"}}, 400, 107, ""},
      {"a group that does not exist", true, {{"sg_id", "nosuch"}}, 400, 107, ""},
      {"company: another company", true, {{"company_id", "c2"}}, 400, 107, "company ids not matched"},
      {"company: a role not below the caller's", true, {{"company_role", 3}}, 400, 107, "company role error"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    auto r = Put(tc.company, "/tarni/users", tc.body, "u-boss", "POST");
    ASSERT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(r.Json()["errno"], tc.errnum);
    if (!tc.errmsg.empty()) {
      EXPECT_EQ(r.Json()["errmsg"], tc.errmsg);
    }
  }
  EXPECT_TRUE(mgr_.Creators().empty());
  // The quota: c2 holds one active user.
  db_.Sql("UPDATE company SET account_quota=1 WHERE id='c2'");
  (void)appkit::cache::Get()->Do({"DEL", "company-c2"});
  // u-o already fills the quota of 1, so a second user would make 2 and errno 252 is expected.
  EXPECT_EQ(Put(false, "/tarni/users", {{"company_id", "c2"}}, "", "POST").Json()["errno"], 252);

  auto made = Put(false, "/tarni/users",
                  {{"company_id", "c1"}, {"account", "n1"}, {"email", "n1@acme.test"}, {"company_role", 1}, {"sg_id", "g1"},
                   {"role", 1}, {"password", "Passw0rd!"}},
                  "", "POST");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Json()["account"], "n1");
  EXPECT_EQ(made.Json()["role"], 0);  // derived from company_role
  // The reply names no group although g1 belongs to c1 and was accepted in the request.
  EXPECT_TRUE(made.Json()["security_group"].is_null());
  auto mine = Put(true, "/tarni/users", {{"account", "n2"}, {"company_role", 2}}, "u-boss", "POST");
  ASSERT_EQ(mine.status, 200) << mine.body;
  // The body named no company, so the new user gets the caller's.
  EXPECT_EQ(mine.Json()["company_id"], "c1");
  // Exactly two entries also show that the request over quota never reached the manager. The
  // system console sends no operator id, the company console sends its caller.
  EXPECT_EQ(mgr_.Creators(), (std::vector<std::string>{"", "u-boss"}));

  // Passwords.
  const std::vector<std::tuple<const char*, bool, std::string, nlohmann::json, int, int64_t, std::string>> pw = {
      {"missing", false, "u-x", {{"password2", "Passw0rd!"}}, 400, 107, "password is empty"},
      {"second missing", false, "u-x", {{"password", "Passw0rd!"}}, 400, 107, "password2 is empty"},
      {"not matching", false, "u-x", {{"password", "Passw0rd!"}, {"password2", "other"}}, 400, 107,
       "password is empty or not match"},
      {"no such user", false, "nobody", {{"password", "Passw0rd!"}, {"password2", "Passw0rd!"}}, 404, 108, "not found"},
      {"too short for the manager", false, "u-x", {{"password", "abc"}, {"password2", "abc"}}, 400, 200, ""},
      {"company: a number", true, "u-x", {{"password", 12345678}, {"password2", "x"}}, 400, 107, "invalid param"},
      {"company: another company's user", true, "u-o", {{"password", "Passw0rd!"}, {"password2", "Passw0rd!"}}, 404,
       108, "not found"},
      {"company: his own password", true, "u-boss", {{"password", "Passw0rd!"}, {"password2", "Passw0rd!"}}, 200, 0, ""},
      {"accepted", false, "u-x", {{"password", "Passw0rd!"}, {"password2", "Passw0rd!"}}, 200, 0, ""},
  };
  // The console itself checks that both passwords are present and equal. "abc" given twice passes
  // that and is turned down by the manager, whose errno 200 must come back unchanged. Only the two
  // rows with status 200 leave an entry in passwords_.
  for (const auto& [name, company, id, body, status, errnum, errmsg] : pw) {
    SCOPED_TRACE(name);
    auto r = Put(company, "/tarni/users/" + id + "/password", body);
    ASSERT_EQ(r.status, status) << r.body;
    if (status == 200) continue;
    EXPECT_EQ(r.Json()["errno"], errnum);
    if (!errmsg.empty()) {
      EXPECT_EQ(r.Json()["errmsg"], errmsg);
    }
  }
  // The boss set his own password, then the operator set u-x's.
  EXPECT_EQ(mgr_.Passwords(), (std::vector<std::string>{"u-boss", "u-x"}));
}

TEST_F(UserViewsProgram, EditUsersInBothConsoles) {
  db_.Sql("INSERT INTO security_group (sg_id, name, company_id) VALUES ('g2', 'Other group', 'c2')");
  struct Case {
    const char* name;
    bool company;
    std::string id;
    nlohmann::json body;
    int status;
    int64_t errnum;
    std::string errmsg;
  };
  // The account " y " is sent with blanks and still collides with u-y's "y", so it is trimmed
  // before the comparison. u-x has no company_role 3 yet, so giving it to him would make a second
  // administrator beside u-boss.
  const std::vector<Case> refused = {
      {"no such user", false, "nobody", {{"username", "n"}}, 404, 108, "not found"},
      {"not an e-mail", false, "u-x", {{"email", "bad"}}, 400, 107, "is not email!"},
      {"another user's e-mail", false, "u-x", {{"email", "y@acme.test"}}, 500, 296, "The email is already in use"},
      {"an operator's e-mail", true, "u-x", {{"email", "root@example.com"}}, 500, 296, "The email is already in use"},
      {"another user's account", false, "u-x", {{"account", " y "}}, 500, 297, "The account is already in use"},
      {"a second administrator", false, "u-x", {{"company_role", 3}}, 400, 107, "company admin exist,company role error!"},
      {"another company's group", false, "u-x", {{"sg_id", "g2"}}, 400, 107, ""},
      {"no such company", false, "u-x", {{"company_id", "nosuch"}}, 500, 290, ""},
      {"company: another company's user", true, "u-o", {{"username", "n"}}, 404, 108, "not found"},
      {"company: another company", true, "u-x", {{"company_id", "c2"}}, 400, 107, "company ids not matched"},
      {"company: a role not below the caller's", true, "u-x", {{"company_role", 3}}, 400, 107, "company role error"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    auto r = Put(tc.company, "/tarni/users/" + tc.id, tc.body);
    ASSERT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(r.Json()["errno"], tc.errnum);
    if (!tc.errmsg.empty()) {
      EXPECT_EQ(r.Json()["errmsg"], tc.errmsg);
    }
  }
  // A refused edit must not be passed on to the manager, not even in part.
  EXPECT_TRUE(mgr_.Edits().empty());

  // Accepted edits and what reaches the manager.
  ASSERT_EQ(Put(false, "/tarni/users/u-x", {{"email", "  x@acme.test "}, {"account", "x"}}).status, 200);
  // u-boss already holds role 3; the search for an existing administrator must not count the
  // edited user himself.
  ASSERT_EQ(Put(false, "/tarni/users/u-boss", {{"company_role", 3}, {"role", 1}}).status, 200);
  // Naming his present company is not a move. The company name sent along is replaced by the one
  // on the company's record.
  ASSERT_EQ(Put(false, "/tarni/users/u-x", {{"company_id", "c1"}, {"company", "Wrong"}}).status, 200);
  ASSERT_EQ(Put(true, "/tarni/users/u-x", {{"company", "Evil"}, {"company_role", 2}}).status, 200);
  // The caller may keep his own role 3, although the same value for u-x was refused above as not
  // below his.
  ASSERT_EQ(Put(true, "/tarni/users/u-boss", {{"company_role", 3}}).status, 200);
  auto edits = mgr_.Edits();
  // Each request is answered before the next is sent, so the indexes below follow the order of the
  // five calls.
  ASSERT_EQ(edits.size(), 5u);
  EXPECT_EQ(edits[0].body["email"], "x@acme.test");
  EXPECT_EQ(edits[1].body["role"], 0);  // derived from company_role
  EXPECT_EQ(edits[2].body["company"], "Acme");
  EXPECT_EQ(edits[3].body["company"], "Acme");  // never the body's in the company console
  // company_role 2 gives role 0 here, as company_role 3 did in the second edit.
  EXPECT_EQ(edits[3].body["role"], 0);
  EXPECT_EQ(edits[3].operator_id, "u-boss");
  EXPECT_EQ(edits[0].operator_id, "");
  EXPECT_TRUE(mgr_.Deleted().empty());  // the same company: nothing cleared

  // A move: the workspaces he created are deleted and he leaves his group.
  auto moved = Put(false, "/tarni/users/u-x", {{"company_id", "c2"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto deleted = mgr_.Deleted();
  // Sorted because the order in which the workspaces are deleted is not part of what is checked.
  // w2 must be missing: u-x is only a member there, the boss created it.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"w1", "w3"}));
  EXPECT_EQ(db_.Str("SELECT IFNULL(sg_id, '') FROM `user` WHERE user_id='u-x'"), "");
  EXPECT_EQ(mgr_.Edits().back().body["company"], "Other");
}

// One row for both consoles. errmsg is a pointer so that null can mean "not compared"; fields that
// do not apply to the expected status hold 0, null or an empty list.
struct WsCase {
  const char* name;
  const char* query;
  int status;
  int64_t errnum;                 // when status != 200
  const char* errmsg;             // when not null
  int64_t total;                  // when 200
  std::vector<std::string> ids;   // when 200, in order
};

TEST_F(UserViewsProgram, WorkspacesOfAUserInBothConsoles) {
  // total counts memberships, the list only workspaces that exist: u-x has 4 memberships and 3
  // workspaces, and of type 1 he has w2 and wmissing, hence 2 and one id. With a filter on the
  // name, wmissing no longer counts. Names sort as alpha (w2), beta (w1), gamma (w3), so the first
  // two descending are w3 and w1. The bad with_stat case uses type=1 because w2's zone exists;
  // with type=0 the lost zone of w3 could fail first.
  const std::vector<WsCase> cases = {
      {"all memberships, the missing workspace counted", "", 200, 0, nullptr, 4, {"w1", "w2", "w3"}},
      {"created by him, by name", "?type=0&order_by=name", 200, 0, nullptr, 2, {"w1", "w3"}},
      {"shared with him", "?type=1", 200, 0, nullptr, 2, {"w2"}},
      {"by name descending, paged", "?order_by=-name&page_no=1&page_size=2", 200, 0, nullptr, 4, {"w3", "w1"}},
      {"filter", "?filter=alp", 200, 0, nullptr, 1, {"w2"}},
      {"type 2", "?type=2", 400, 107, "invalid type", 0, {}},
      {"type not an integer", "?type=x", 400, 107, nullptr, 0, {}},
      {"unknown order key", "?order_by=bogus", 400, 107, "invalid param", 0, {}},
      {"flag spelled yes", "?with_zone=yes", 400, 107, nullptr, 0, {}},
      {"zone of w3 is gone", "?type=0&with_zone=1", 500, 151, nullptr, 0, {}},
      {"zones first, then a bad stat flag", "?type=1&with_zone=true&with_stat=maybe", 400, 107, nullptr, 0, {}},
      {"half a page", "?page_no=1", 400, 107, nullptr, 0, {}},
  };
  for (const auto& tc : cases) {
    for (bool company : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (company ? " (company console)" : " (system console)"));
      Reply r = company ? Company(std::string("/tarni/users/u-x/workspaces") + tc.query)
                        : Admin(std::string("/tarni/users/u-x/workspaces") + tc.query);
      ASSERT_EQ(r.status, tc.status) << r.body;
      auto j = r.Json();
      if (tc.status != 200) {
        EXPECT_EQ(j["errno"], tc.errnum);
        if (tc.errmsg) {
          EXPECT_EQ(j["errmsg"], tc.errmsg);
        }
        continue;
      }
      EXPECT_EQ(j["total"], tc.total);
      EXPECT_EQ(Ids(j["workspaces"], "workspace"), tc.ids);
    }
  }

  // The extra records, the zone (without its key), the statistics and each
  // workspace's own creator.
  auto j = Admin("/tarni/users/u-x/workspaces?type=1&with_extra=YES&with_zone=T&with_creater=true&with_stat=1").Json();
  // YES, T, true and 1 are four accepted spellings of a set flag; the table above shows that
  // lower-case "yes" is refused on this route.
  ASSERT_EQ(j["workspaces"].size(), 1u) << j.dump();
  const auto& m = j["workspaces"][0];
  EXPECT_EQ(m["permission"]["role"], 2);
  // Membership m2 is the one that points to a settings row, s2, so w2 is the workspace to check
  // this on.
  EXPECT_TRUE(m["setting"].is_object());
  // m2's create_at in seconds, read as UTC: 2026-01-01 is 1767225600, and one day of 86400 more
  // gives 1767312000.
  EXPECT_EQ(m["JoinAt"], 1767312000);
  EXPECT_EQ(m["workspace"]["zone"]["name"], "East");
  EXPECT_FALSE(m["workspace"]["zone"].contains("secret_key"));
  EXPECT_EQ(m["workspace"]["creater"]["id"], "u-boss");
  EXPECT_FALSE(m["workspace"]["creater"].contains("password"));
  // The members are u-x through m2 and u-boss through m5.
  EXPECT_EQ(m["workspace"]["stat"]["members_num"], 2);
  // Without the flags the keys are not there.
  auto plain = Admin("/tarni/users/u-x/workspaces?type=1").Json()["workspaces"][0];
  EXPECT_FALSE(plain.contains("permission"));
  EXPECT_FALSE(plain["workspace"].contains("zone"));
  EXPECT_FALSE(plain["workspace"].contains("creater"));

  // Unknown users, and users of another company in the company console.
  for (auto [path, company, status] : std::vector<std::tuple<std::string, bool, int>>{
           {"/tarni/users/nobody/workspaces", false, 404},
           {"/tarni/users/nobody/workspaces", true, 404},
           {"/tarni/users/u-o/workspaces", false, 200},
           {"/tarni/users/u-o/workspaces", true, 404},
       }) {
    SCOPED_TRACE(path + (company ? " company" : " system"));
    // u-o has no memberships at all, yet the system console answers 200 for him; 404 is kept for
    // an id without a user or, in the company console, one outside the caller's company.
    Reply r = company ? Company(path) : Admin(path);
    EXPECT_EQ(r.status, status) << r.body;
    if (status == 404) {
      EXPECT_EQ(r.Json()["errno"], 108);
    }
  }
}

TEST_F(UserViewsProgram, ActivitiesOfAUserNewestFirst) {
  struct Case {
    const char* name;
    bool company;
    std::string path;
    int status;
    std::vector<int64_t> actions;  // in reply order
  };
  // The system console does not check that the user exists: "nobody" gets 200 and an empty list,
  // unlike on the workspaces route. The company console looks the user up first and answers 404.
  // Page 2 with size 2 of the three records holds the one left over.
  const std::vector<Case> cases = {
      {"all, newest first", false, "/tarni/users/u-x/activities", 200, {26, 25, 25}},
      {"one action", false, "/tarni/users/u-x/activities?action=25", 200, {25, 25}},
      {"a page", false, "/tarni/users/u-x/activities?page_no=2&page_size=2", 200, {25}},
      {"an unknown user has none", false, "/tarni/users/nobody/activities", 200, {}},
      {"action not an integer", false, "/tarni/users/u-x/activities?action=x", 400, {}},
      {"company console reads its log database", true, "/tarni/users/u-x/activities", 200, {40}},
      {"company console: unknown user", true, "/tarni/users/nobody/activities", 404, {}},
      {"company console: another company's user", true, "/tarni/users/u-o/activities", 404, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply r = tc.company ? Company(tc.path) : Admin(tc.path);
    ASSERT_EQ(r.status, tc.status) << r.body;
    auto j = r.Json();
    if (tc.status != 200) {
      EXPECT_EQ(j["errno"], tc.status == 404 ? 108 : 107);
      continue;
    }
    std::vector<int64_t> actions;
    // Starts at the largest value so that the first record passes. Two of the actions are both 25
    // and look alike in the list of actions, so only the falling times show that a3 comes before
    // a1.
    int64_t prev = INT64_MAX;
    for (const auto& a : j["activities"]) {
      actions.push_back(a["action"]);
      EXPECT_LE(a["operation_at"].get<int64_t>(), prev);
      prev = a["operation_at"];
    }
    EXPECT_EQ(actions, tc.actions);
  }
  auto all = Admin("/tarni/users/u-x/activities").Json();
  // Neither the boss's a4 nor l1 from the log database may be counted.
  EXPECT_EQ(all["total"], 3);
  // Seconds since 1970 in UTC: 1767225600 for the first of January plus two days of 86400.
  EXPECT_EQ(all["activities"][0]["operation_at"], 1767398400);  // 2026-01-03
  EXPECT_EQ(all["activities"][0]["operator_name"], "Xavier");
}

}  // namespace
}  // namespace tarni::admin::console::testing
