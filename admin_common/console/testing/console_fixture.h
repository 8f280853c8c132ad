#pragma once
// Test helpers of the console programs: a fresh platform database (the
// schema script applied; it also holds auth_user, so it serves as the admin
// database too) with the configuration row, the process Redis pool on
// database 7, the profile of a console, HTTP calls and tokens. The database
// and the Redis are the shared test servers, or servers of the test's own
// (utils/testing/private_servers.h) that it may stop and start.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "admin_common/tests/fixture.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"
#include "utils/appkit/captcha/captcha.h"
#include "utils/testing/program.h"
#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"
#include "utils/utils/http/client.h"
#include "utils/utils/jwt/jwt.h"

namespace tarni::admin::console::testing {

using tarni::admin::testing::ApplyScript;

struct Reply {
  int status = 0;
  std::string body;
  std::string new_token;
  std::string content_type;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

inline Reply Call(const std::string& method, const std::string& url, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  const std::string& ctype = "application/json") {
  if (!body.empty()) headers.push_back({"Content-Type", ctype});
  auto r = utils::http::Perform(method, url, body, headers, {.timeout = std::chrono::seconds(20)});
  EXPECT_TRUE(r.ok()) << method << " " << url << ": " << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return {};
  return {r->status, r->body, r->Header("New_token"), r->Header("Content-Type")};
}

// The answers of a burst counted by status, errno and errmsg
// ("200", "500/252", "400/107 Insufficient remaining storage quota.").
inline std::map<std::string, int> Tally(const std::vector<Reply>& replies) {
  std::map<std::string, int> n;
  for (const auto& r : replies) {
    std::string k = std::to_string(r.status);
    auto j = r.Json();
    if (r.status != 200 && j.is_object()) {
      k += "/" + std::to_string(j.value("errno", int64_t{0}));
      if (j.contains("errmsg")) k += " " + j.value("errmsg", std::string());
    }
    ++n[k];
  }
  return n;
}
inline std::string Show(const std::map<std::string, int>& tally) {
  std::string s;
  for (const auto& [k, v] : tally) s += "[" + k + "] x" + std::to_string(v) + "  ";
  return s;
}

inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An error answer of a console: status, errno and (when given) errmsg.
inline void ExpectError(const Reply& r, int status, int64_t code, const std::string& text = "") {
  EXPECT_EQ(r.status, status) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j.value("errno", int64_t{0}), code) << r.body;
  if (!text.empty()) EXPECT_EQ(j.value("errmsg", std::string()), text) << r.body;
}

// A token as the consoles make it, `left` seconds before its expiry.
inline std::string Token(const std::string& iss, const std::string& key, int64_t left = 1800) {
  int64_t exp = Now() + left;
  auto t = utils::jwt::SignHS256({{"iss", iss}, {"iat", exp - 1800}, {"exp", exp}}, key);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : "";
}

// The digits of a stored captcha, as the picture shows them.
inline std::string CaptchaDigits(const std::string& id) {
  auto d = appkit::captcha::SR().Get(id, false);
  EXPECT_TRUE(d.ok()) << "captcha " << id;
  std::string s;
  if (d.ok())
    for (unsigned char v : *d) s += static_cast<char>('0' + v);
  return s;
}

inline constexpr const char* kSystemId = "3f1c9a52-7d4e-4b8a-9e21-5c6d7e8f9a0b";
inline constexpr const char* kAdminSuffix = "adm001";
inline constexpr const char* kCompanySuffix = "cmp00001";

// Where a ConsoleDb lives: none given, the shared test servers.
struct ConsoleServers {
  std::optional<tarni::testing::MysqlEnv> mysql;  // the server of the fresh database
  std::string redis_url;                          // "redis://host:port[/db]" the programs use
};

class ConsoleDb {
 public:
  ConsoleDb() : ConsoleDb(ConsoleServers{}) {}
  explicit ConsoleDb(ConsoleServers on)
      : redis_url_(on.redis_url.empty() ? tarni::testing::RequireRedisUrl() : on.redis_url) {
    const bool shared_redis = on.redis_url.empty();
    tdb_ = std::make_unique<tarni::testing::TempDatabase>("mysql", "tcon", on.mysql);
    if (!tdb_->shared()) return;
    ApplyScript(tdb_->db(), TARNI_PLATFORM_SQL);
    Sql("INSERT INTO server_config (version, compatibility_s, compatibility_e, tarni_manager_code, "
        "project_max_segs_num, project_min_seg_size, project_max_seg_size, calcu_traffic_interval, package_expire, "
        "package_delete_expire, system_start_dt, overdraw_n, size_n, server_name, server_type, hostname, update_at, "
        "system_id) VALUES ('3.1.0', 1, 100, 'tarni-test', 10, 1, 10, 3600, 7, 30, UTC_TIMESTAMP(), 1, 1, "
        "'console-test', 'private', 'http://127.0.0.1', UTC_TIMESTAMP(), ?)",
        {std::string(kSystemId)});
    if (!shared_redis) return;  // a Redis of the test's own starts empty
    InitCache();
    // The configuration row is cached under one key: start each test from the database.
    (void)appkit::cache::Get()->Do({"DEL", "serverconfig"});
  }
  static void InitCache() {
    static bool done = [] {
      EXPECT_TRUE(appkit::cache::Init(tarni::testing::RequireRedisUrl(), 20, 240, 7, "").ok());
      return true;
    }();
    (void)done;
  }
  void Sql(const std::string& sql, const utils::db::Args& args = {}) {
    auto r = tdb_->db().Exec(sql, args);
    ASSERT_TRUE(r.ok()) << r.error().message << ": " << sql;
  }
  int64_t Int(const std::string& sql, const utils::db::Args& args = {}) {
    auto r = tdb_->db().QueryInt64(sql, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : -1;
  }
  std::string Str(const std::string& sql, const utils::db::Args& args = {}) {
    auto r = tdb_->db().QueryRow(sql, args);
    EXPECT_TRUE(r.ok() && *r) << sql;
    return r.ok() && *r ? (*r)->Str(0) : "";
  }
  const std::string& source() const { return tdb_->source(); }
  // The Redis the programs of this database use.
  const std::string& redis_url() const { return redis_url_; }
  std::shared_ptr<utils::db::Database> shared() { return tdb_->shared(); }

  // Rows of fresh ids (the programs cache companies, users and workspaces
  // by id in the shared Redis). A company that expires in a day.
  std::string AddCompany(int64_t account_quota, int64_t storage_quota) {
    std::string id = appkit::GetMongoObjectId();
    Sql("INSERT INTO company (id, name, account_quota, storage_quota, expired_at) VALUES "
        "(?, ?, ?, ?, UTC_TIMESTAMP() + INTERVAL 1 DAY)",
        {id, "co-" + id, account_quota, storage_quota});
    return id;
  }
  // A user of the company (e-mail and account from his id), on the blacklist when asked.
  std::string AddUser(const std::string& company, int64_t company_role, bool blacklisted = false) {
    std::string id = appkit::GetMongoObjectId();
    Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company, company_role, role) "
        "VALUES (?, ?, 'x', ?, ?, ?, ?, ?, ?)",
        {id, "u-" + id.substr(16), id + "@users.test", "a" + id, company, "co-" + company, company_role,
         int64_t{company_role == 0 ? 1 : 0}});
    if (blacklisted) Sql("INSERT INTO yw_black_list (user_id, operate_id) VALUES (?, 'admin')", {id});
    return id;
  }
  // A zone bound to the company.
  std::string AddZone(const std::string& company) {
    std::string id = appkit::GetMongoObjectId();
    Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES (?, 'zone', ?, '', ?, 1)",
        {id, "http://" + id + ".test", "zone-key-" + id});
    Sql("INSERT INTO company_zone (company_id, zone_id) VALUES (?, ?)", {company, id});
    return id;
  }
  // A workspace of the company holding `quota` bytes of its storage quota.
  std::string AddWorkspace(const std::string& company, const std::string& zone, const std::string& creator,
                           int64_t quota) {
    std::string id = appkit::GetMongoObjectId();
    Sql("INSERT INTO project (id, name, creater, creater_name, zone_id, company_id, storage_quota, create_at) VALUES "
        "(?, ?, ?, 'creator', ?, ?, ?, UTC_TIMESTAMP())",
        {id, "w-" + id, creator, zone, company, quota});
    return id;
  }

  // The profile of a console on this database, Redis and `manager_url`.
  tarni::testing::Profile Profile(int port, const std::string& manager_url, const std::string& suffix,
                                  const std::string& root) const {
    tarni::testing::Profile p;
    p["log"] = {{"level", "7"}};
    p["log.syslog"] = {{"enable", "false"}};
    p["http"] = {{"addr", "127.0.0.1:" + std::to_string(port)}};
    p["rpc"] = {{"manager_url", manager_url},
                {"transfer_url", "http://127.0.0.1:1"},
                {"notification_url", "http://127.0.0.1:1"},
                {"service_key", "test-service-key"},
                {"token_key_suffix", suffix}};
    for (const char* s : {"db_log", "db_tarni", "db_report", "db_admin"})
      p[s] = {{"driver", "mysql"}, {"url", source()}, {"show_sql", "true"}};
    p["redis"] = {{"url", redis_url_}, {"max_idles", "5"}, {"idle_timeout", "240"}};
    p["tarni_manager"] = {{"pic_path", root + "/pics"}};
    p["static_path"] = {{"reportpath", root + "/reports"}};
    return p;
  }

 private:
  std::string redis_url_;
  std::unique_ptr<tarni::testing::TempDatabase> tdb_;
};

// A call to the system console at `prog` as operator 1 ("root"), whose token
// the console's key signs.
inline Reply OperatorCall(const tarni::testing::ProgramRunner& prog, const std::string& method, const std::string& path,
                          const std::string& body = "") {
  return Call(method, prog.Url() + "/admin/api/v1" + path, body,
              {{"Authorization", "Bearer " + Token("1-root", std::string(kSystemId) + kAdminSuffix)}});
}

// Writes the real manager program's profile into `mgr` (this database, its
// Redis, the consoles' service key; its transfer service at `transfer_url`,
// unreachable by default, its storage check off; `http` keys added to
// [http]) and starts it; the caller asserts that it serves.
inline void StartManager(tarni::testing::ProgramRunner& mgr, const ConsoleDb& db,
                         const std::string& transfer_url = "http://127.0.0.1:1",
                         const std::map<std::string, std::string>& http = {}) {
  std::string xml = mgr.root() + "/log.xml";
  std::ofstream(xml) << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                        "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
                        "  <appender name=\"out\" class=\"org.apache.log4j.ConsoleAppender\">\n"
                        "    <layout class=\"org.apache.log4j.PatternLayout\"><param name=\"ConversionPattern\" "
                        "value=\"%d %p %m%n\"/></layout>\n  </appender>\n"
                        "  <root><priority value=\"info\"/><appender-ref ref=\"out\"/></root>\n"
                        "</log4j:configuration>\n";
  std::string redis = db.redis_url();
  redis = redis.substr(0, redis.find('/', redis.find("//") + 2));
  std::map<std::string, std::string> http_keys = http;
  http_keys["addr"] = "127.0.0.1:" + std::to_string(mgr.port());
  mgr.WriteProfile({{"log", {{"xml", xml}}},
                    {"http", http_keys},
                    {"redis", {{"url", redis}}},
                    {"db_tarni", {{"url", db.source()}}},
                    {"db_admin", {{"url", db.source()}}},
                    {"rpc", {{"transfer_url", transfer_url}, {"service_key", "test-service-key"}}},
                    {"cron.check_company_storage_near_full", {{"enabled", "false"}}}});
  mgr.Start();
}

// The real manager program `bin` on `db`, started and serving on return.
inline std::unique_ptr<tarni::testing::ProgramRunner> StartManagerProgram(const char* bin, const ConsoleDb& db,
                                                                         const std::string& transfer_url =
                                                                             "http://127.0.0.1:1") {
  auto mgr = std::make_unique<tarni::testing::ProgramRunner>(bin, "tarni3/manager");
  StartManager(*mgr, db, transfer_url);
  EXPECT_TRUE(mgr->WaitServing()) << mgr->Log();
  return mgr;
}

#if defined(TARNI_ADMIN_BIN) && defined(TARNI_COMPANY_BIN)
// Both console programs on one database and one manager (the company console
// without a notification service), and calls as their callers.
class TwoConsoles {
 public:
  void Start(const ConsoleDb& db, const std::string& manager_url) {
    admin_ = std::make_unique<tarni::testing::ProgramRunner>(TARNI_ADMIN_BIN, "tarni3/admin");
    admin_->WriteProfile(db.Profile(admin_->port(), manager_url, kAdminSuffix, admin_->root()));
    admin_->Start();
    company_ = std::make_unique<tarni::testing::ProgramRunner>(TARNI_COMPANY_BIN, "tarni3/company");
    auto p = db.Profile(company_->port(), manager_url, kCompanySuffix, company_->root());
    p["rpc"].erase("notification_url");
    company_->WriteProfile(p);
    company_->Start();
    ASSERT_TRUE(admin_->WaitServing()) << admin_->Log();
    ASSERT_TRUE(company_->WaitServing()) << company_->Log();
  }
  tarni::testing::ProgramRunner& admin() { return *admin_; }
  tarni::testing::ProgramRunner& company() { return *company_; }
  // A call of the system console as operator root.
  Reply Sys(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    return Call(method, admin_->Url() + "/admin/api/v1" + path, body.is_null() ? "" : body.dump(),
                {{"Authorization", "Bearer " + Token("1-root", std::string(kSystemId) + kAdminSuffix)}});
  }
  // The installation roots of the two programs (system console first).
  std::vector<std::string> Roots() const { return {admin_->root(), company_->root()}; }
  // A call of the company console as the user `uid`.
  Reply Co(const std::string& method, const std::string& path, const nlohmann::json& body, const std::string& uid) {
    return Call(method, company_->Url() + "/tarni_admin/api/v1" + path, body.is_null() ? "" : body.dump(),
                {{"X-TARNI-ADMIN-AUTH", "Bearer " + Token(uid, std::string(kSystemId) + kCompanySuffix)}});
  }

 private:
  std::unique_ptr<tarni::testing::ProgramRunner> admin_, company_;
};
#endif

}  // namespace tarni::admin::console::testing
