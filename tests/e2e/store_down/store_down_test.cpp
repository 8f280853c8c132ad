// Both console programs and the real manager on a Redis and a MariaDB of the
// test's own, each stopped under the running programs: while a store is down
// every console route answers a 5xx with the kind of the failure (the
// manager's store failures pass on with their number, or as the console's
// 500/151), never 401, 403 or 404, never a success with work left undone, and
// nothing is stored, counted or written; once the store is back the same
// routes succeed without a restart of any program.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "admin_common/console/testing/console_fixture.h"
#include "manager/models/store.h"
#include "utils/testing/private_servers.h"
#include "utils/utils/cache/redis.h"

namespace tarni::admin::console::testing {
namespace {

using nlohmann::json;
using tarni::testing::PrivateMariaDb;
using tarni::testing::PrivateRedis;
using tarni::testing::StoreDown;

// One console route and its answer while the store is down.
struct Route {
  std::string name;
  bool company;  // the company console (as its administrator), else the system console (as root)
  std::string method, path;
  json body;
  int down_status;
  int64_t down_errno;
};

class ConsoleStoreDown : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = std::make_unique<PrivateRedis>();
    mariadb_ = std::make_unique<PrivateMariaDb>();
    if (HasFatalFailure()) return;
    db_ = std::make_unique<ConsoleDb>(ConsoleServers{mariadb_->Env(), redis_->Url()});
    if (HasFatalFailure()) return;
    db_->Sql("INSERT INTO company (id, name, account_quota, expired_at) VALUES "
             "('c1', 'Acme', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY)");
    // The manager keeps sessions under object ids: the users have such ids.
    boss_ = appkit::GetMongoObjectId();
    anna_ = appkit::GetMongoObjectId();
    bert_ = appkit::GetMongoObjectId();
    db_->Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company, company_role) "
             "VALUES (?, 'Boss', ?, 'boss@acme.test', 'boss', 'c1', 'Acme', 3),"
             "(?, 'Anna', ?, 'a@acme.test', 'anna', 'c1', 'Acme', 1),"
             "(?, 'Bert', ?, 'b@acme.test', 'bert', 'c1', 'Acme', 1)",
             {boss_, appkit::Pbkdf2("boss-pw-123"), anna_, appkit::Pbkdf2("anna-pw-123"), bert_,
              appkit::Pbkdf2("bert-pw-123")});
    db_->Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
             "(1, 'x', 1, 'root', 'root@example.com', UTC_TIMESTAMP())");
    db_->Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES "
             "('Z1', 'z1', 'http://z1.test', 'old', 'zone-key-0123456789', 0)");
    db_->Sql("INSERT INTO company_zone (company_id, zone_id) VALUES ('c1', 'Z1')");
    manager::Store store(db_->shared());
    auto config = store.GetServerConfig();
    ASSERT_TRUE(config.ok() && config->has_value());
    manager::CreateProjectReq req;
    req.name = "W";
    req.zone_id = "Z1";
    req.company_id = "c1";
    req.storage_quota = 100;
    auto w = store.SaveProject(req, boss_, "Boss", **config);
    ASSERT_TRUE(w.ok());
    workspace_ = w->id;
    db_->Sql("UPDATE company SET storage_quota = 1000 WHERE id = 'c1'");
    auto pool = utils::cache::NewRedisPool(redis_->Url());
    ASSERT_TRUE(pool.ok());
    redis_pool_ = *pool;
    // The consoles' captchas, read as their pictures show them (database 7).
    ASSERT_TRUE(appkit::cache::Init(redis_->Url(), 5, 240, 7, "").ok());

    mgr_ = StartManagerProgram(TARNI_MANAGER_BIN, *db_);
    consoles_.Start(*db_, mgr_->Url());
  }

  void TearDown() override {
    consoles_ = TwoConsoles{};
    if (mgr_) EXPECT_EQ(mgr_->Stop(), 0) << mgr_->Log();
    mgr_.reset();
    redis_pool_.reset();
    db_.reset();
    mariadb_.reset();
    redis_.reset();
  }

  Reply Send(const Route& r) {
    return r.company ? consoles_.Co(r.method, r.path, r.body, boss_) : consoles_.Sys(r.method, r.path, r.body);
  }

  // The keys of Redis database `db` that match `pattern`.
  size_t Keys(int db, const std::string& pattern) {
    if (!redis_pool_->Do({"SELECT", std::to_string(db)}).ok()) return 0;
    auto r = redis_pool_->Do({"KEYS", pattern});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->elements.size() : 0;
  }
  // Files in the consoles' report folders.
  size_t Reports() {
    size_t n = 0;
    for (const std::string& root : consoles_.Roots()) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(root + "/reports", ec)) n += e.is_regular_file();
    }
    return n;
  }

  std::vector<Route> Routes(const std::map<std::string, std::pair<int, int64_t>>& down) {
    const json sign_in = {{"account", "boss"}, {"password", "boss-pw-123"}, {"os_type", "linux"}};
    std::vector<Route> routes = {
        {"system: user list", false, "GET", "/tarni/users?page_no=1&page_size=10", nullptr},
        {"system: user change", false, "PUT", "/tarni/users/" + anna_, {{"username", "Anna2"}}},
        {"system: user password", false, "PUT", "/tarni/users/" + anna_ + "/password",
         {{"password", "anna-new-456"}, {"password2", "anna-new-456"}}},
        {"system: blacklisting", false, "PUT", "/tarni/users/blacklist", {{"add", {anna_}}}},
        {"system: workspace change", false, "PUT", "/tarni/workspaces/" + workspace_, {{"name", "W-renamed"}}},
        {"system: zone change", false, "PUT", "/tarni/zones/Z1", {{"description", "new"}}},
        {"system: export start", false, "POST", "/tarni/package_jobs/export", json::object()},
        {"company: sign-in", true, "POST", "/login", sign_in},
        {"company: user list", true, "GET", "/tarni/users?page_no=1&page_size=10", nullptr},
        {"company: user password", true, "PUT", "/tarni/users/" + bert_ + "/password",
         {{"password", "bert-new-456"}, {"password2", "bert-new-456"}}},
        {"company: blacklisting", true, "PUT", "/tarni/users/blacklist", {{"add", {bert_}}}},
        {"company: export start", true, "POST", "/tarni/file_jobs/export", json::object()},
        {"company: own password", true, "PUT", "/password",
         {{"old_password", "boss-pw-123"}, {"new_password", "boss-new-456"}, {"new_password2", "boss-new-456"}}},
    };
    for (auto& r : routes) std::tie(r.down_status, r.down_errno) = down.at(r.name);
    return routes;
  }

  // The company console's captcha check of `id` and its answer.
  Reply CheckCaptcha(const std::string& id, const std::string& digits) {
    return consoles_.Co("POST", "/captcha", {{"captcha_id", id}, {"captcha_value", digits}}, boss_);
  }

  void CallDown(const std::vector<Route>& routes, const std::map<bool, std::pair<int, int64_t>>& state_read) {
    for (const auto& r : routes) {
      Reply a = Send(r);
      EXPECT_EQ(a.status, r.down_status) << r.name << ": " << a.body;
      EXPECT_EQ(a.Json().value("errno", int64_t{0}), r.down_errno) << r.name << ": " << a.body;
      EXPECT_TRUE(a.status != 401 && a.status != 403 && a.status != 404) << r.name << ": " << a.body;
    }
    // An export's state that cannot be read is no export that does not exist.
    for (bool company : {false, true}) {
      Reply s = company ? consoles_.Co("GET", "/tarni/export_tasks/" + appkit::GetMongoObjectId(), nullptr, boss_)
                        : consoles_.Sys("GET", "/tarni/export_tasks/" + appkit::GetMongoObjectId());
      EXPECT_EQ(s.status, state_read.at(company).first) << s.body;
      EXPECT_EQ(s.Json().value("errno", int64_t{0}), state_read.at(company).second) << s.body;
    }
  }

  void ExpectNothingDone() {
    EXPECT_EQ(db_->Int("SELECT COUNT(*) FROM yw_black_list"), 0);
    EXPECT_EQ(db_->Str("SELECT user_name FROM `user` WHERE user_id=?", {anna_}), "Anna");
    for (auto [id, pw] : {std::pair{anna_, "anna-pw-123"}, {bert_, "bert-pw-123"}, {boss_, "boss-pw-123"}})
      EXPECT_EQ(db_->Str("SELECT password FROM `user` WHERE user_id=?", {id}), appkit::Pbkdf2(pw)) << id;
    EXPECT_EQ(db_->Str("SELECT name FROM project WHERE id=?", {workspace_}), "W");
    EXPECT_EQ(db_->Str("SELECT description FROM zone WHERE id='Z1'"), "old");
    EXPECT_EQ(Reports(), 0u);                // no workbook written
    EXPECT_EQ(Keys(7, "EXPORT_TI*"), 0u);    // no export state
    EXPECT_EQ(Keys(7, "tm_lec*"), 0u);       // no failed sign-in recorded by the company console
    EXPECT_EQ(Keys(9, "tm_lec_*"), 0u);      // nor counted by the manager
  }

  void CallUp(const std::vector<Route>& routes) {
    Reply made = consoles_.Co("GET", "/captcha", nullptr, boss_);
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = made.Json().value("captcha_id", "");
    EXPECT_EQ(CheckCaptcha(id, CaptchaDigits(id)).status, 200);
    for (const auto& r : routes) {
      Reply a = Send(r);
      EXPECT_EQ(a.status, 200) << r.name << ": " << a.body;
      if (r.name.find("export start") == std::string::npos) continue;
      // The export runs and its state can be read until it is finished.
      const std::string id = a.Json().value("export_task_id", "");
      json state;
      for (int i = 0; i < 400; ++i) {
        Reply s = r.company ? consoles_.Co("GET", "/tarni/export_tasks/" + id, nullptr, boss_)
                            : consoles_.Sys("GET", "/tarni/export_tasks/" + id);
        ASSERT_EQ(s.status, 200) << r.name << ": " << s.body;
        state = s.Json();
        if (state.value("state", 0) == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      EXPECT_EQ(state.value("state", 0), 2) << r.name << ": " << state.dump();
    }
    EXPECT_EQ(db_->Int("SELECT COUNT(*) FROM yw_black_list"), 2);
    EXPECT_EQ(db_->Str("SELECT user_name FROM `user` WHERE user_id=?", {anna_}), "Anna2");
    EXPECT_EQ(db_->Str("SELECT name FROM project WHERE id=?", {workspace_}), "W-renamed");
    EXPECT_EQ(db_->Str("SELECT description FROM zone WHERE id='Z1'"), "new");
    EXPECT_EQ(Reports(), 2u);
  }

  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<PrivateMariaDb> mariadb_;
  std::unique_ptr<ConsoleDb> db_;
  std::shared_ptr<utils::cache::RedisPool> redis_pool_;
  std::unique_ptr<tarni::testing::ProgramRunner> mgr_;
  TwoConsoles consoles_;
  std::string workspace_, boss_, anna_, bert_;
};

// Redis down (the consoles' and the manager's): the manager's refusals pass
// on with the kind of their failure, an export is not started, a sign-in is
// not tried without its failure count, a blacklisting whose kick-out failed
// is not kept.
TEST_F(ConsoleStoreDown, RedisDownAnswersTheStoresFailure) {
  auto routes = Routes({
      {"system: user list", {500, 151}},        // the manager's sign-in states: its store failed
      {"system: user change", {500, 240}},      // the manager's user store errno
      {"system: user password", {500, 203}},    // the manager's password store errno
      {"system: blacklisting", {500, 183}},     // the sessions may still be live
      {"system: workspace change", {500, 165}},
      {"system: zone change", {500, 236}},
      {"system: export start", {500, 151}},     // its state cannot be stored
      {"company: sign-in", {500, 151}},         // its failure count cannot be read
      {"company: user list", {500, 151}},
      {"company: user password", {500, 203}},
      {"company: blacklisting", {500, 183}},
      {"company: export start", {500, 151}},
      {"company: own password", {500, 203}},
  });
  {
    StoreDown stopped(*redis_);
    CallDown(routes, {{false, {500, 151}}, {true, {500, 151}}});
    // A captcha that cannot be looked up is no wrong answer (403).
    Reply captcha = CheckCaptcha(appkit::GetMongoObjectId(), "1234");
    EXPECT_EQ(captcha.status, 500) << captcha.body;
    EXPECT_EQ(captcha.Json().value("errno", int64_t{0}), 151) << captcha.body;
  }
  ExpectNothingDone();
  CallUp(routes);
}

// MariaDB down: the callers cannot be read, so nothing goes further; a
// sign-in is refused as a store failure, not as a wrong account.
TEST_F(ConsoleStoreDown, MariaDbDownAnswersTheStoresFailure) {
  // The company administrator's record is read through the console's cache:
  // this call leaves it there, so the company console reaches its next check.
  ASSERT_EQ(consoles_.Co("GET", "/tarni/users?page_no=1&page_size=10", nullptr, boss_).status, 200);
  std::map<std::string, std::pair<int, int64_t>> down;
  for (const char* n : {"system: user list", "system: user change", "system: user password", "system: blacklisting",
                        "system: workspace change", "system: zone change", "system: export start"})
    down[n] = {500, 151};  // the operator cannot be read
  down["company: sign-in"] = {500, 151};
  for (const char* n : {"company: user list", "company: user password", "company: blacklisting", "company: export start",
                        "company: own password"})
    down[n] = {500, 100};  // the company's expiry cannot be read
  auto routes = Routes(down);
  {
    StoreDown stopped(*mariadb_);
    CallDown(routes, {{false, {500, 151}}, {true, {500, 100}}});
  }
  ExpectNothingDone();
  CallUp(routes);
}

}  // namespace
}  // namespace tarni::admin::console::testing
