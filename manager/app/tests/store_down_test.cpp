// The real manager on a Redis and a MariaDB of the test's own, each stopped
// under the running program and started again: while a store is down every
// route answers as the store lets it (a 5xx with its error number, never "not
// signed in", "no such user" or "not a member", never a success with work
// left undone) and nothing is counted, stored or mailed; once the store is
// back the same routes succeed without a restart of the program.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "manager/app/tests/manager_env.h"
#include "manager/models/store.h"
#include "utils/testing/private_servers.h"
#include "utils/utils/cache/redis.h"

namespace tarni::manager::testing {
namespace {

using tarni::testing::PrivateMariaDb;
using tarni::testing::PrivateRedis;
using tarni::testing::StoreDown;

constexpr const char* kWeb = "/tarni/api/v1";
constexpr const char* kPriv = "/manager_private/api/v1";
// base64 of "company-console-key-0123456789"
constexpr const char* kSaltB64 = "Y29tcGFueS1jb25zb2xlLWtleS0wMTIzNDU2Nzg5";

// Who a route is called as: nobody, the signed-in client, a program of the
// system, or a program asking about the client's token.
enum class As { kNobody, kClient, kService, kServiceOfClient };

// One route: what is sent, and its answer while the store is down (status
// and errno; errno 0 for a success, which only the routes the store plays
// no part in may give).
struct Route {
  std::string name;
  std::string method, path;
  json::Value body;
  As as;
  int down_status;
  int down_errno;
};

class StoreDownManager : public ManagerProgram {
 protected:
  void SetUp() override {
    ManagerProgram::SetUp();
    if (HasFatalFailure()) return;
    redis_ = std::make_unique<PrivateRedis>();
    mariadb_ = std::make_unique<PrivateMariaDb>();
    if (HasFatalFailure()) return;
    db_ = std::make_unique<tarni::testing::TempDatabase>("tdown", mariadb_->Env());
    ASSERT_TRUE(db_->shared());
    ApplyScript(db_->db(), TARNI_PLATFORM_SQL);
    if (HasFatalFailure()) return;
    auto pool = utils::cache::NewRedisPool(redis_->Url().substr(0, redis_->Url().rfind('/')) + "/9");
    ASSERT_TRUE(pool.ok());
    redis_pool_ = *pool;
    Seed();
    if (HasFatalFailure()) return;
    const std::string redis_url = redis_->Url().substr(0, redis_->Url().rfind('/'));
    profile_extra_["redis"]["url"] = redis_url;
    profile_extra_["db_tarni"]["url"] = db_->source();
    profile_extra_["db_admin"]["url"] = db_->source();
    profile_extra_["rpc"]["notification_url"] = mail_.Url();
    StartManager();
  }

  // Two companies, two zones, users alice (who signs in), bob and carol of
  // the first company, workspace W of alice with bob as member, workspace W2
  // to delete, a traffic balance of alice and the role permissions.
  void Seed() {
    auto run = [&](const std::string& sql, const utils::db::Args& args = {}) {
      auto r = db_->db().Exec(sql, args);
      ASSERT_TRUE(r.ok()) << r.error().message << "\n" << sql;
    };
    run("INSERT INTO server_config (version, compatibility_s, compatibility_e, tarni_manager_code, "
        "project_max_segs_num, project_min_seg_size, project_max_seg_size, calcu_traffic_interval, package_expire, "
        "package_delete_expire, system_start_dt, overdraw_n, size_n, server_name, server_type, hostname, update_at) "
        "VALUES ('1.0.0', 10, 20, 'test', 100, 1048576, 1073741824, 3600, 7, 30, UTC_TIMESTAMP(), 1, 1, 'test', "
        "'private', 'http://links.test', UTC_TIMESTAMP())");
    company_ = appkit::GetMongoObjectId();
    other_company_ = appkit::GetMongoObjectId();
    run("INSERT INTO company (id, name) VALUES (?, 'Acme'), (?, 'Other')", {company_, other_company_});
    zone_ = appkit::GetMongoObjectId();
    spare_zone_ = appkit::GetMongoObjectId();
    run("INSERT INTO zone (id, name, host, secret_key, type) VALUES (?, 'z1', 'http://z1.test', 'zone-key-0123456789', 0),"
        " (?, 'z2', 'http://z2.test', 'zone-key-9876543210', 1)",
        {zone_, spare_zone_});
    for (auto [who, id] : {std::pair{"alice", &alice_}, {"bob", &bob_}, {"carol", &carol_}}) {
      *id = appkit::GetMongoObjectId();
      run("INSERT INTO user (user_id, user_name, password, email, account, company_id, language) "
          "VALUES (?, ?, ?, ?, ?, ?, 'en')",
          {*id, std::string("name-") + who, appkit::Pbkdf2(std::string(who) + "-pw-123", kPasswordSalt),
           std::string(who) + "@mail.test", who, company_});
    }
    for (int role = 0; role <= 2; ++role)
      for (const char* code : {"001001", "001002", "001003", "001004"})
        run("INSERT INTO project_role_permission (code, role_id, is_allowed) VALUES (?, ?, 1)",
            {std::string(code), int64_t{role}});
    run("INSERT INTO js_user_quota_status (calculate_dt) VALUES (UTC_TIMESTAMP() - INTERVAL 1 HOUR)");
    run("INSERT INTO js_user_quota (user_id, available_traffic, calculate_dt, use_size) "
        "VALUES (?, 1000000, UTC_TIMESTAMP(), 0)",
        {alice_});
    Store store(db_->shared());
    auto config = store.GetServerConfig();
    ASSERT_TRUE(config.ok() && config->has_value());
    CreateProjectReq req;
    req.zone_id = zone_;
    req.company_id = company_;
    req.name = "W";
    auto w = store.SaveProject(req, alice_, "name-alice", **config);
    req.name = "W2";
    auto w2 = store.SaveProject(req, alice_, "name-alice", **config);
    ASSERT_TRUE(w.ok() && w2.ok());
    project_ = w->id;
    spare_project_ = w2->id;
    ASSERT_TRUE(store.InviteAccept(project_, bob_).ok());
  }

  void TearDown() override {
    ManagerProgram::TearDown();
    redis_pool_.reset();
    db_.reset();
    mariadb_.reset();
    redis_.reset();
  }

  int64_t PInt(const std::string& sql, const utils::db::Args& args = {}) {
    auto r = db_->db().QueryInt64(sql, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : -1;
  }
  std::string PStr(const std::string& sql, const utils::db::Args& args = {}) {
    auto r = db_->db().QueryRow(sql, args);
    EXPECT_TRUE(r.ok() && *r) << sql;
    return r.ok() && *r ? (*r)->Str(0) : "";
  }
  // The keys of the manager's Redis (database 9) that match `pattern`.
  size_t Keys(const std::string& pattern) {
    auto r = redis_pool_->Do({"KEYS", pattern});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->elements.size() : 0;
  }
  void FlushManagerRedis() { ASSERT_TRUE(redis_pool_->Do({"FLUSHDB"}).ok()); }
  // The kick-out rows of the activity log, once the log writer wrote the
  // one of the successful kick-out (it writes behind the answer).
  int64_t KickRows() {
    int64_t n = 0;
    for (int i = 0; i < 400 && n < 1; ++i) {
      n = PInt("SELECT COUNT(*) FROM log_op WHERE action = ?", {int64_t{kActionUserKicked}});
      if (n < 1) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return n;
  }

  std::string SignInAlice() {
    Answer a = SignIn("alice", "alice-pw-123");
    EXPECT_EQ(a.status, 200) << a.body;
    return TokenOf(a);
  }
  Answer Activate(const std::string& token) {
    return Call("POST", std::string(kWeb) + "/app/activate",
                R"({"os_type":"linux","app_id":"a","device_uuid":"dev-1","compatibility":15,"is_force":1})", token);
  }

  Answer Send(const Route& r, const std::string& token) {
    http::HeaderMap h;
    if (r.as == As::kService || r.as == As::kServiceOfClient) h[http::kServiceKeyHeader] = {kServiceKey};
    const std::string body = r.body.is_null() ? "" : r.body.dump();
    const bool with_token = r.as == As::kClient || r.as == As::kServiceOfClient;
    return Call(r.method, r.path, body, with_token ? token : "", h);
  }

  // The routes with the store (either one) in play; `down` gives the answer
  // of each while that store is down.
  std::vector<Route> Routes(const std::function<std::pair<int, int>(const std::string&)>& down) {
    const json::Value pkg_event = {
        {"users", {bob_}},
        {"ev_type", "new"},
        {"ev_time", 1700000000},
        {"package",
         {{"id", appkit::GetMongoObjectId()},
          {"title", "the-title"},
          {"project_id", project_},
          {"sender", {{"user", {{"id", alice_}, {"name", "name-alice"}}}}}}}};
    std::vector<Route> routes = {
        {"web sign-in", "POST", std::string(kWeb) + "/login",
         {{"account", "alice"}, {"password", "alice-pw-123"}, {"os_type", "linux"}, {"device_uuid", "dev-1"}},
         As::kNobody},
        {"web activation", "POST", std::string(kWeb) + "/app/activate",
         {{"os_type", "linux"}, {"app_id", "a"}, {"device_uuid", "dev-1"}, {"compatibility", 15}, {"is_force", 1}},
         As::kClient},
        {"web keep-alive", "POST", std::string(kWeb) + "/keepalive", json::Value::object(), As::kClient},
        {"captcha", "GET", std::string(kWeb) + "/captcha", nullptr, As::kNobody},
        {"web workspaces", "GET", std::string(kWeb) + "/projects?page_num=1&page_size=10", nullptr, As::kClient},
        {"web zones", "GET", std::string(kWeb) + "/zones", nullptr, As::kClient},
        {"session check", "GET", std::string(kPriv) + "/auth", nullptr, As::kServiceOfClient},
        {"binding check", "GET", std::string(kPriv) + "/chk_app_active", nullptr, As::kServiceOfClient},
        {"member check", "GET", std::string(kPriv) + "/chk_project_user?project_id=" + project_ + "&users_id=" + bob_,
         nullptr, As::kService},
        {"workspace", "GET", std::string(kPriv) + "/projects/" + project_, nullptr, As::kService},
        {"member permission", "GET",
         std::string(kPriv) + "/projects/" + project_ + "/members/permission?user_id=" + bob_, nullptr,
         As::kService},
        {"users", "GET", std::string(kPriv) + "/user_info?users_id=" + bob_, nullptr, As::kService},
        {"zone with key", "GET", std::string(kPriv) + "/zones/" + zone_, nullptr, As::kService},
        {"quota check", "GET", std::string(kPriv) + "/check_op?user_id=" + alice_ + "&op_type=1&size=1", nullptr,
         As::kService},
        {"package event", "POST", std::string(kPriv) + "/pkg_events", pkg_event, As::kService},
        {"transfer keep-alive", "POST", std::string(kPriv) + "/keepalive", {{"user_id", alice_}}, As::kService},
        {"sign-in states", "GET", std::string(kPriv) + "/user_app_status?user_id_list=" + alice_, nullptr,
         As::kService},
        {"new user", "POST", std::string(kPriv) + "/user",
         {{"account", "dave"}, {"user_name", "Dave"}, {"email", "dave@mail.test"}, {"password", "dave-pw-123"},
          {"company_id", company_}},
         As::kService},
        {"user change", "PUT", std::string(kPriv) + "/user/" + bob_, {{"user_name", "Bobby"}}, As::kService},
        {"password change", "PUT", std::string(kPriv) + "/password",
         {{"user_id", bob_}, {"password_new", "bob-new-pw-456"}}, As::kService},
        {"new workspace", "POST", std::string(kPriv) + "/projects",
         {{"user_id", alice_}, {"name", "W3"}, {"zone_id", zone_}, {"company_id", company_}}, As::kService},
        {"workspace change", "PUT", std::string(kPriv) + "/projects/" + project_, {{"name", "W-renamed"}},
         As::kService},
        {"members' codes", "GET", std::string(kPriv) + "/projects/" + project_ + "/members?users=" + bob_, nullptr,
         As::kService},
        {"member change", "PUT", std::string(kPriv) + "/projects/" + project_ + "/members",
         {{"add_users", {carol_}}}, As::kService},
        {"permission change", "PUT", std::string(kPriv) + "/projects/" + project_ + "/members/permission",
         {{"user_id", bob_},
          {"permission", {{"role", 1}, {"operation", 0}, {"upload_max_bps", 0}, {"download_max_bps", 0}, {"is_hide", 0}}},
          {"permission_codes", nullptr}},
         As::kService},
        {"workspace deletion", "DELETE", std::string(kPriv) + "/projects/" + spare_project_, nullptr, As::kService},
        {"kick-out", "POST", std::string(kPriv) + "/kick_out", {{"account", "bob@mail.test"}}, As::kService},
        {"company kick-out", "POST", std::string(kPriv) + "/kick_out_by_company", {{"company_id", other_company_}},
         As::kService},
        {"company reload", "POST", std::string(kPriv) + "/reload_company/" + company_, json::Value::object(),
         As::kService},
        {"new zone", "POST", std::string(kPriv) + "/zone",
         {{"name", "z3"}, {"host", "http://z3.test"}, {"secret_key", "zone-key-3333333333"}, {"zone_type", 1}},
         As::kService},
        {"zone change", "PUT", std::string(kPriv) + "/zone/" + zone_, {{"name", "z1-renamed"}}, As::kService},
        {"zone deletion", "DELETE", std::string(kPriv) + "/zone/" + spare_zone_, nullptr, As::kService},
        {"server configuration", "PUT", std::string(kPriv) + "/server_config", {{"server_name", "renamed"}},
         As::kService},
        {"administrator sign-in", "POST", std::string(kPriv) + "/login",
         {{"account", "alice"}, {"password", "alice-pw-123"}, {"token_salt", kSaltB64}}, As::kService},
        // Last: it ends the session the routes above use.
        {"web sign-out", "POST", std::string(kWeb) + "/logout", json::Value::object(), As::kClient},
    };
    for (auto& r : routes) std::tie(r.down_status, r.down_errno) = down(r.name);
    return routes;
  }

  // Calls every route while the store is down and checks each answer.
  void CallDown(const std::vector<Route>& routes, const std::string& token) {
    for (const auto& r : routes) {
      Answer a = Send(r, token);
      EXPECT_EQ(a.status, r.down_status) << r.name << ": " << a.body;
      if (r.down_errno != 0) EXPECT_EQ(a.Json().value("errno", 0), r.down_errno) << r.name << ": " << a.body;
      EXPECT_TRUE(a.status != 401 && a.status != 403 && a.status != 404) << r.name << ": " << a.body;
    }
  }

  // Nothing of the routes above was stored, counted or announced.
  void ExpectNothingDone() {
    EXPECT_EQ(PInt("SELECT COUNT(*) FROM user"), 3);
    EXPECT_EQ(PStr("SELECT user_name FROM user WHERE user_id=?", {bob_}), "name-bob");
    EXPECT_EQ(PStr("SELECT password FROM user WHERE user_id=?", {bob_}), appkit::Pbkdf2("bob-pw-123", kPasswordSalt));
    EXPECT_EQ(PInt("SELECT COUNT(*) FROM project"), 2);
    EXPECT_EQ(PStr("SELECT name FROM project WHERE id=?", {project_}), "W");
    EXPECT_EQ(PInt("SELECT COUNT(*) FROM project_user WHERE project_id=?", {project_}), 2);
    EXPECT_EQ(PInt("SELECT role_id FROM project_user WHERE project_id=? AND user_id=?", {project_, bob_}), 2);
    EXPECT_EQ(PInt("SELECT COUNT(*) FROM zone"), 2);
    EXPECT_EQ(PStr("SELECT name FROM zone WHERE id=?", {zone_}), "z1");
    EXPECT_EQ(PStr("SELECT server_name FROM server_config"), "test");
    EXPECT_EQ(PInt("SELECT COUNT(*) FROM log_op WHERE action = ?", {int64_t{kActionUserKicked}}), 0);
    EXPECT_EQ(Keys("tm_lec_*"), 0u);  // no failed sign-in was counted
    EXPECT_TRUE(mail_.Take().empty());
    EXPECT_EQ(transfer_.Deletions(), 0);
  }

  // Every route answers as it should with both stores up.
  void CallUp(const std::vector<Route>& routes) {
    const std::string token = SignInAlice();
    ASSERT_EQ(Activate(token).status, 200);
    for (const auto& r : routes) {
      Answer a = Send(r, token);
      EXPECT_EQ(a.status, 200) << r.name << ": " << a.body;
      if (r.name == "session check" || r.name == "binding check") EXPECT_EQ(a.body, R"({"ret":1})") << r.name;
    }
    EXPECT_EQ(PStr("SELECT user_name FROM user WHERE user_id=?", {bob_}), "Bobby");
    EXPECT_EQ(PStr("SELECT name FROM project WHERE id=?", {project_}), "W-renamed");
    EXPECT_EQ(PInt("SELECT COUNT(*) FROM project_user WHERE project_id=?", {project_}), 3);
    EXPECT_EQ(PInt("SELECT COUNT(*) FROM project WHERE id=?", {spare_project_}), 0);
    EXPECT_EQ(PInt("SELECT COUNT(*) FROM zone WHERE id=?", {spare_zone_}), 0);
    EXPECT_EQ(transfer_.Deletions(), 1);
    EXPECT_EQ(mail_.WaitFor(1).size(), 1u);  // the package event's mail
  }

  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<PrivateMariaDb> mariadb_;
  std::unique_ptr<tarni::testing::TempDatabase> db_;
  std::shared_ptr<utils::cache::RedisPool> redis_pool_;
  NotificationStandIn mail_;
  std::string company_, other_company_, zone_, spare_zone_, alice_, bob_, carol_, project_, spare_project_;
};

// Redis down: sessions, bindings, locks and cached copies cannot be had.
// What needs only the database answers; the rest is a 5xx and changes
// nothing (a change whose cached copies cannot be dropped is not made).
TEST_F(StoreDownManager, RedisDownAnswersFiveHundredAndChangesNothing) {
  const std::string token = SignInAlice();
  ASSERT_EQ(Activate(token).status, 200);
  const std::map<std::string, std::pair<int, int>> down = {
      {"web sign-in", {500, 182}},        {"web activation", {500, 182}},
      {"captcha", {500, 182}},
      {"web keep-alive", {500, 182}},     {"web workspaces", {500, 182}},
      {"web zones", {500, 182}},          {"session check", {500, 182}},
      {"binding check", {500, 182}},      {"member check", {200, 0}},
      {"workspace", {200, 0}},            {"member permission", {200, 0}},
      {"users", {200, 0}},                {"zone with key", {200, 0}},
      {"quota check", {200, 0}},          {"package event", {500, 182}},
      {"transfer keep-alive", {500, 182}}, {"sign-in states", {500, 182}},
      {"new user", {200, 0}},             {"user change", {500, 240}},
      {"password change", {500, 203}},    {"new workspace", {500, 165}},
      {"workspace change", {500, 165}},   {"members' codes", {200, 0}},
      {"member change", {500, 182}},      {"permission change", {500, 179}},
      {"workspace deletion", {500, 172}}, {"kick-out", {500, 183}},
      {"company kick-out", {500, 183}},   {"company reload", {500, 182}},
      {"new zone", {500, 236}},           {"zone change", {500, 236}},
      {"zone deletion", {500, 236}},      {"server configuration", {200, 0}},
      {"administrator sign-in", {200, 0}}, {"web sign-out", {500, 182}},
  };
  auto routes = Routes([&](const std::string& name) { return down.at(name); });
  {
    StoreDown stopped(*redis_);
    CallDown(routes, token);
  }
  // The routes that answered 200 above stored what they were asked: undo it
  // so that the check sees only what the others did.
  ASSERT_TRUE(db_->db().Exec("DELETE FROM user WHERE account='dave'").ok());
  ASSERT_TRUE(db_->db().Exec("UPDATE server_config SET server_name='test'").ok());
  ExpectNothingDone();
  // The session lived only in Redis: the routes run again with a new one.
  CallUp(routes);
  EXPECT_EQ(KickRows(), 1);
}

// MariaDB down: nothing the database holds can be read or changed; a
// failed sign-in look-up counts no attempt; what lives in Redis answers.
TEST_F(StoreDownManager, MariaDbDownAnswersFiveHundredAndCountsNothing) {
  // Read-through copies would answer from Redis: every route reads the table.
  FlushManagerRedis();
  const std::string token = SignInAlice();
  ASSERT_EQ(Activate(token).status, 200);
  const std::map<std::string, std::pair<int, int>> down = {
      {"web sign-in", {500, 182}},         {"web activation", {500, 182}},
      {"captcha", {200, 0}},
      {"web keep-alive", {200, 0}},        {"web workspaces", {500, 182}},
      {"web zones", {500, 182}},           {"session check", {200, 0}},
      {"binding check", {200, 0}},         {"member check", {500, 182}},
      {"workspace", {500, 182}},           {"member permission", {500, 182}},
      {"users", {500, 182}},               {"zone with key", {500, 182}},
      {"quota check", {500, 182}},         {"package event", {500, 182}},
      {"transfer keep-alive", {200, 0}},   {"sign-in states", {200, 0}},
      {"new user", {500, 240}},            {"user change", {500, 240}},
      {"password change", {500, 203}},     {"new workspace", {500, 165}},
      {"workspace change", {500, 170}},    {"members' codes", {500, 182}},
      {"member change", {500, 170}},       {"permission change", {500, 179}},
      {"workspace deletion", {500, 170}},  {"kick-out", {500, 182}},
      {"company kick-out", {500, 182}},    {"company reload", {500, 182}},
      {"new zone", {500, 236}},            {"zone change", {500, 236}},
      {"zone deletion", {500, 236}},       {"server configuration", {500, 246}},
      {"administrator sign-in", {500, 120}}, {"web sign-out", {500, 182}},
  };
  auto routes = Routes([&](const std::string& name) { return down.at(name); });
  // A wrong password is no answer either while the accounts cannot be read.
  routes.insert(routes.begin(), Route{"web sign-in, wrong password", "POST", std::string(kWeb) + "/login",
                                      {{"account", "alice"}, {"password", "wrong"}, {"os_type", "linux"}},
                                      As::kNobody, 500, 182});
  routes.insert(routes.begin(), Route{"administrator sign-in, wrong password", "POST", std::string(kPriv) + "/login",
                                      {{"account", "alice"}, {"password", "wrong"}, {"token_salt", kSaltB64}},
                                      As::kService, 500, 120});
  {
    StoreDown stopped(*mariadb_);
    CallDown(routes, token);
  }
  ExpectNothingDone();
  // The sign-out that failed left the session live.
  EXPECT_EQ(Call("POST", std::string(kWeb) + "/keepalive", "{}", token).status, 200);
  routes.erase(routes.begin(), routes.begin() + 2);
  CallUp(routes);
  EXPECT_EQ(KickRows(), 1);
}

}  // namespace
}  // namespace tarni::manager::testing
