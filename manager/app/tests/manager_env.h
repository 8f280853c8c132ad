#pragma once
// Test support: the real manager binary in a temporary installation root,
// on a fresh platform database (and an operators' database), the test
// Redis (database 9, as the program uses it) and a stand-in transfer
// service that serves the users' package events behind the service key.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "manager/models/keys.h"
#include "manager/models/tests/fixture.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"
#include "utils/testing/program.h"
#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"
#include "utils/utils/json/json.h"

namespace tarni::manager::testing {

namespace http = utils::http;
namespace json = utils::json;

inline constexpr const char* kServiceKey = "svc-key-for-manager-tests";
// AddUser hashes with this salt and StartManager puts the same one in the profile; if they differ,
// the stored password hashes no longer match what the program computes.
inline constexpr const char* kPasswordSalt = "0123456789abcdef0123456789abcdef";

// The test Redis URL without its database (the manager picks 9).
inline std::string RedisServerUrl() {
  std::string url = tarni::testing::RequireRedisUrl();
  auto scheme = url.find("//");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 2);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// The transfer service's events route: each user's events are answered
// once, then the list is empty; calls without the key are refused. A
// workspace's busy check answers not busy, and its deletion is counted.
class TransferStandIn {
 public:
  TransferStandIn() {
    http::Router r;
    auto g = r.Group("/transfer_private/api/v1", {http::RequireServiceKey(kServiceKey)});
    g.GET("/project/:id/busy", {[](http::Context& c) { c.Json(200, R"({"busy":false})"); }});
    g.DELETE("/project/:id", {[this](http::Context& c) {
               std::lock_guard lk(mu_);
               ++deletions_;
               c.Json(200, "null");
             }});
    g.GET("/events", {[this](http::Context& c) {
      std::lock_guard lk(mu_);
      // Counted before the lookup, so a poll that finds no events counts too.
      ++calls_;
      auto it = events_.find(c.req.Query("user_id"));
      if (it == events_.end()) return c.Json(200, "null");
      // Copied out first, since erasing the entry destroys the list the iterator points to.
      json::Value list = it->second;
      events_.erase(it);
      c.Json(200, list.dump());
    }});
    // Port 0 lets the system choose a free port, so tests running side by side don't collide;
    // Url() asks the server for the real one.
    srv_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    auto st = srv_->Start();
    EXPECT_TRUE(st.ok());
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
  void Put(const std::string& user_id, json::Value events) {
    std::lock_guard lk(mu_);
    // Replaces a list that has not been fetched yet; it does not append to it.
    events_[user_id] = std::move(events);
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Workspace deletions asked for so far.
  int Deletions() {
    std::lock_guard lk(mu_);
    return deletions_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, json::Value> events_;
  int calls_ = 0, deletions_ = 0;
  // Declared last so that it is destroyed first, while the mutex and the data its handlers use
  // still exist.
  std::unique_ptr<http::Server> srv_;
};

// The notification program's mail routes (mail_notify, pkg_events_nofity)
// behind the service key: records each body with its route; answers 500
// while told to fail.
class NotificationStandIn {
 public:
  struct Mail {
    std::string route;
    json::Value body;
  };
  explicit NotificationStandIn(const std::string& service_key = kServiceKey) {
    http::Router r;
    auto g = r.Group("/notification_private/api/v1", {http::RequireServiceKey(service_key)});
    // The handler keeps a copy of the pointer, which stays valid because it points to a string
    // literal.
    for (const char* route : {"mail_notify", "pkg_events_nofity"})
      g.POST(std::string("/") + route, {[this, route](http::Context& c) {
               std::lock_guard lk(mu_);
               // Recorded before the status is chosen, so a mail answered with 500 still shows up
               // in Take and WaitFor. A body that isn't JSON is stored as a discarded value
               // instead of throwing.
               mails_.push_back({route, json::Value::parse(c.req.body, nullptr, false)});
               cv_.notify_all();
               c.Status(fail_ ? 500 : 200);
             }});
    srv_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    EXPECT_TRUE(srv_->Start().ok());
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
  // The bodies received so far (and forgets them).
  std::vector<json::Value> Take() {
    std::lock_guard lk(mu_);
    std::vector<json::Value> out;
    for (auto& m : mails_) out.push_back(std::move(m.body));
    mails_.clear();
    return out;
  }
  // Waits (20 s at most) until `n` mails arrived; returns them all.
  std::vector<Mail> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    // Mails are not removed here, so `n` counts from the last Take: after WaitFor(2), one more
    // mail needs WaitFor(3). On timeout the shorter list is returned, so the caller has to check
    // its size.
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return mails_.size() >= n; });
    return mails_;
  }
  void Fail(bool f) {
    std::lock_guard lk(mu_);
    fail_ = f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Mail> mails_;
  bool fail_ = false;
  std::unique_ptr<http::Server> srv_;
};

// Status 0 means that no HTTP answer came at all; see Call.
struct Answer {
  int status = 0;
  std::string body;
  json::Value Json() const { return json::Value::parse(body, nullptr, false); }
};

class ManagerProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static runs its initialiser once per process, however many suites derive from this
    // fixture. Database 9 must match the program's, or Ttl and Expire would look at other keys.
    static bool once = [] {
      auto st = appkit::cache::Init(RedisServerUrl(), 20, 240, 9, "");
      EXPECT_TRUE(st.ok()) << st.error().message;
      return true;
    }();
    (void)once;
  }

  void SetUp() override {
    tdb_ = std::make_unique<tarni::testing::TempDatabase>("mysql", "tmgr");
    adb_ = std::make_unique<tarni::testing::TempDatabase>("mysql", "tmga");
    ASSERT_TRUE(tdb_->shared() && adb_->shared());
    ApplyScript(tdb_->db(), TARNI_PLATFORM_SQL);
    // An ASSERT that fails inside ApplyScript leaves only that function, so SetUp has to check for
    // it before going on.
    ASSERT_FALSE(HasFatalFailure());
    Sql("INSERT INTO server_config (version, compatibility_s, compatibility_e, tarni_manager_code, "
        "project_max_segs_num, project_min_seg_size, project_max_seg_size, calcu_traffic_interval, package_expire, "
        "package_delete_expire, system_start_dt, overdraw_n, size_n, server_name, server_type, hostname, update_at) "
        "VALUES ('1.0.0', 10, 20, 'test', 100, 1048576, 1073741824, 3600, 7, 30, UTC_TIMESTAMP(), 1, 1, 'test', "
        "'private', 'http://links.test', UTC_TIMESTAMP())");
    prog_ = std::make_unique<tarni::testing::ProgramRunner>(TARNI_MANAGER_BIN, "tarni3/manager");
  }

  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when there may be no runner yet. A
    // non-zero exit status fails the test and prints the program's log.
    if (prog_) EXPECT_EQ(prog_->Stop(), 0) << prog_->Log();
    prog_.reset();
    tdb_.reset();
    adb_.reset();
  }

  void Sql(const std::string& sql, const utils::db::Args& args = {}) {
    // A failure here ends only this helper; the calling test goes on unless it checks
    // HasFatalFailure.
    auto r = tdb_->db().Exec(sql, args);
    ASSERT_TRUE(r.ok()) << r.error().message << "\n" << sql;
  }
  int64_t Int(const std::string& sql, const utils::db::Args& args = {}) {
    auto r = tdb_->db().QueryInt64(sql, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    // -1 stands for a failed query, which has already been recorded as a test failure.
    return r.ok() ? *r : -1;
  }

  // A platform user with this account, e-mail and password; returns his id.
  std::string AddUser(const std::string& account, const std::string& password, const std::string& company_id = "",
                      const std::string& sg_id = "") {
    std::string id = appkit::GetMongoObjectId();
    Sql("INSERT INTO user (user_id, user_name, password, email, account, company_id, sg_id, language) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 'en')",
        {id, "name-" + account, appkit::Pbkdf2(password, kPasswordSalt), account + "@mail.test", account,
         company_id.empty() ? utils::db::Value() : utils::db::Value(company_id),
         sg_id.empty() ? utils::db::Value() : utils::db::Value(sg_id)});
    return id;
  }

  // Writes the profile (and the directory profile when given) and starts.
  void StartManager(const std::map<std::string, std::string>& ad = {}, const std::string& transfer_url = "") {
    const std::string root = prog_->root();
    const std::string xml = root + "/log.xml";
    {
      // The inner block closes the stream, so the file is complete before the program starts.
      std::ofstream out(xml);
      out << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
             "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
             "  <appender name=\"out\" class=\"org.apache.log4j.ConsoleAppender\">\n"
             "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
             "      <param name=\"ConversionPattern\" value=\"%d %p %m%n\"/>\n"
             "    </layout>\n"
             "  </appender>\n"
             "  <root><priority value=\"info\"/><appender-ref ref=\"out\"/></root>\n"
             "</log4j:configuration>\n";
    }
    tarni::testing::Profile profile{
        {"log", {{"xml", xml}}},
        {"http", {{"addr", "127.0.0.1:" + std::to_string(prog_->port())}}},
        {"redis", {{"url", RedisServerUrl()}}},
        {"db_tarni", {{"url", tdb_->source()}, {"max_open", "20"}, {"max_idle", "4"}}},
        {"db_admin", {{"url", adb_->source()}, {"max_open", "5"}, {"max_idle", "2"}}},
        {"rpc", {{"transfer_url", transfer_url.empty() ? transfer_.Url() : transfer_url}, {"service_key", kServiceKey}, {"password_salt", kPasswordSalt}}},
        {"cron.check_company_storage_near_full", {{"enabled", "false"}}},
    };
    // Applied last and key by key: a test that sets "enabled" to "true" in the cron section
    // replaces the "false" above, and other keys stay as they are.
    for (const auto& [sec, kv] : profile_extra_)
      for (const auto& [k, v] : kv) profile[sec][k] = v;
    prog_->WriteProfile(profile);
    if (!ad.empty()) {
      const std::string dir = root + "/tarni3/ad_domain";
      ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
      std::ofstream out(dir + "/profile.ini");
      out << "[AD]\n";
      for (const auto& [k, v] : ad) out << k << " = " << v << "\n";
    }
    prog_->Start();
    ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "", const http::HeaderMap& extra = {}) {
    // Works on a copy of `extra`; the token and content type set below replace headers of the same
    // name in it.
    http::HeaderMap h = extra;
    if (!token.empty()) {
      h["x-us-authtype"] = {"1"};
      h["x-us-token"] = {token};
    }
    if (!body.empty()) h["Content-Type"] = {"application/json"};
    auto rsp = http::CallAPI(method, prog_->Url() + path, body, &h, std::chrono::seconds(20));
    EXPECT_TRUE(rsp.ok()) << (rsp.ok() ? "" : rsp.error().message);
    if (!rsp.ok()) return {};
    return {rsp->status, rsp->body};
  }

  Answer SignIn(const std::string& account, const std::string& password, const std::string& extra_json = "") {
    json::Value b = {{"account", account}, {"password", password}, {"os_type", "linux"}, {"device_uuid", "dev-1"}};
    // Fields in `extra_json` win over the defaults: {"os_type":"mac"} changes only that field.
    // Text that isn't valid JSON throws here.
    if (!extra_json.empty()) b.update(json::Value::parse(extra_json));
    return Call("POST", "/tarni/api/v1/login", b.dump());
  }
  std::string TokenOf(const Answer& a) {
    auto j = a.Json();
    // A refused sign-in without a token gives "", and Call then sends no authentication headers.
    return j.is_object() && j.contains("token") ? j["token"].get<std::string>() : "";
  }

  static long long Ttl(const std::string& key) {
    auto pool = appkit::cache::Get();
    auto r = pool->Do({"TTL", key});
    // -100 marks a failed Redis call, apart from Redis's own -1 (no expiry) and -2 (no such key).
    return r.ok() ? r->integer : -100;
  }
  // Forgets the failed sign-ins counted for `accounts` (they live 300 s in
  // the shared Redis, so a test run again soon would meet the captcha).
  static void ForgetLoginErrors(std::initializer_list<const char*> accounts) {
    auto pool = appkit::cache::Get();
    // Deleting a key that doesn't exist is no error in Redis, so accounts without failed sign-ins
    // may be listed.
    for (const char* a : accounts) ASSERT_TRUE(pool->Do({"DEL", tarni::manager::keys::LoginErrorCount(a)}).ok());
  }
  static void Expire(const std::string& key, long long seconds) {
    auto pool = appkit::cache::Get();
    // Lets a test reach an expiry without waiting for it. Redis answers 0, not an error, for a
    // missing key, so this passes even if nothing was there to expire.
    ASSERT_TRUE(pool->Do({"EXPIRE", key, std::to_string(seconds)}).ok());
  }

  // Built with the fixture, before SetUp, so its URL is known by the time StartManager writes the
  // profile.
  TransferStandIn transfer_;
  // Profile values a test adds or replaces before StartManager.
  tarni::testing::Profile profile_extra_;
  std::unique_ptr<tarni::testing::TempDatabase> tdb_, adb_;
  std::unique_ptr<tarni::testing::ProgramRunner> prog_;
};

}  // namespace tarni::manager::testing
