// The system console's installation views as a program: server configuration
// (changed through a manager stand-in), totals, activities, mail-server
// settings (then a notification stand-in's reload) and the traffic series.
#include <gtest/gtest.h>

#include <atomic>

#include "admin/api/admin_api.h"
#include "admin_common/console/testing/console_fixture.h"
#include "admin_common/console/system_views.h"
#include "admin_common/tests/loopback.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"

namespace tarni::admin::console::testing {
namespace {

using tarni::admin::testing::Recorder;
using tarni::testing::ProgramRunner;

class SystemViews : public ::testing::Test {
 protected:
  // A mail-server entry left in the cache would answer the first read in place of the empty table.
  // User 1 named root matches the 1-root in the token Do sends.
  void SetUp() override {
    (void)appkit::cache::Get()->Do({"DEL", "smtpserver"});
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, ?, 1, 'root', 'root@example.com', UTC_TIMESTAMP())",
            {appkit::Pbkdf2("Passw0rd!")});
  }
  // The runner is built first because the profile needs its port and root directory, and the
  // profile must be written before the program starts. Requests may follow only once WaitServing
  // succeeds.
  void Start(const std::string& manager_url, const std::string& notify_url) {
    prog_ = std::make_unique<ProgramRunner>(TARNI_ADMIN_BIN, "tarni3/admin");
    auto p = db_.Profile(prog_->port(), manager_url, kAdminSuffix, prog_->root());
    p["rpc"]["notification_url"] = notify_url;
    prog_->WriteProfile(p);
    prog_->Start();
    ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  }
  std::string Url(const std::string& path) const { return prog_->Url() + "/admin/api/v1" + path; }
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    // The signing key is the system id joined to the suffix that Start also gives the profile, so
    // the two must change together.
    return Call(method, Url(path), body,
                {{"Authorization", "Bearer " + Token("1-root", std::string(kSystemId) + kAdminSuffix)}});
  }

  ConsoleDb db_;
  std::unique_ptr<ProgramRunner> prog_;
};

TEST_F(SystemViews, ServerConfigReadsTheRowAndChangesGoThroughTheManager) {
  std::atomic<int> status{200};
  Recorder mng([&](const std::string&) {
    return status == 200 ? Recorder::Reply(200, "") : Recorder::Reply(400, R"({"errno":158,"errmsg":"bad param"})");
  });
  Start(mng.url(), "http://127.0.0.1:1");
  auto r = Do("GET", "/tarni/server_config");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_FALSE(j.contains("system_id"));  // part of the operator token key
  EXPECT_EQ(j["tarni_manager_code"], "tarni-test");
  EXPECT_TRUE(j["overdraw_n"].is_string()) << r.body;
  EXPECT_TRUE(j["system_start_dt"].is_number_integer());
  EXPECT_TRUE(j["update_at"].is_number_integer());

  // Accepted: the body goes to the manager, the cached copy is dropped, so
  // the next read sees the stored row.
  ASSERT_TRUE(appkit::cache::Get()->Do({"EXISTS", "serverconfig"}).ok());
  r = Do("PUT", "/tarni/server_config", R"({"server_name":"renamed","overdraw_n":1.5})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(mng.line(), "PUT /manager_private/api/v1/server_config HTTP/1.1");
  auto sent = nlohmann::json::parse(mng.body());
  EXPECT_EQ(sent["server_name"], "renamed");
  EXPECT_EQ(sent["overdraw_n"], 1.5);
  db_.Sql("UPDATE server_config SET server_name='renamed'");
  EXPECT_EQ(Do("GET", "/tarni/server_config").Json()["server_name"], "renamed");

  // Refused by the manager: its answer passes through; undecodable bodies never leave.
  status = 400;
  ExpectError(Do("PUT", "/tarni/server_config", R"({"project_max_segs_num":0})"), 400, 158, "bad param");
  size_t calls = mng.lines().size();
  ExpectError(Do("PUT", "/tarni/server_config", R"({"project_max_segs_num":"x"})"), 400, 107);
  EXPECT_EQ(mng.lines().size(), calls);
}

TEST_F(SystemViews, TotalsAndActivities) {
  Start("http://127.0.0.1:1", "http://127.0.0.1:1");
  // An empty beg counts as none and 0 is a valid start, while text and the fraction 1.5 are
  // refused because beg must be a whole number.
  struct Case {
    const char* query;
    int status;
  } totals[] = {{"", 200}, {"?beg=", 200}, {"?beg=0", 200}, {"?beg=abc", 400}, {"?beg=1.5", 400}};
  for (const auto& c : totals) {
    SCOPED_TRACE(c.query);
    auto r = Do("GET", std::string("/tarni/totals") + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) EXPECT_TRUE(r.Json().contains("storage_size")) << r.body;
    else ExpectError(r, 400, 107);
  }

  db_.Sql("INSERT INTO log_op (id, operator_id, action, operation_at, company_id) VALUES "
          "('a1','u1',12,'2024-03-01 10:00:00','c1'), ('a2','u2',12,'2024-03-02 10:00:00','c2'), "
          "('a3','u1',3,'2024-03-03 10:00:00','c1')");
  auto r = Do("GET", "/tarni/activities");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["total"], 3);
  ASSERT_EQ(j["activities"].size(), 3u);
  EXPECT_EQ(j["activities"][0]["operation_at"], 1709460000);  // newest first
  // total counts the rows matching the filter, not the page: a1 and a2 give 2, while the page of
  // one holds just the newer, a2 by u2.
  r = Do("GET", "/tarni/activities?action=12&page_no=1&page_size=1");
  j = r.Json();
  EXPECT_EQ(j["total"], 2) << r.body;
  ASSERT_EQ(j["activities"].size(), 1u);
  EXPECT_EQ(j["activities"][0]["operator_id"], "u2");
  ExpectError(Do("GET", "/tarni/activities?action=x"), 400, 107);
  ExpectError(Do("GET", "/tarni/activities?page_no=1"), 400, 107);
}

TEST_F(SystemViews, MailServerSettingsAreStoredThenReloadedAndThePasswordIsNeverAnswered) {
  std::atomic<int> status{200};
  Recorder notify([&](const std::string&) {
    return status == 200 ? Recorder::Reply(200, "") : Recorder::Reply(503, R"({"errno":100,"errmsg":"down"})");
  });
  Start("http://127.0.0.1:1", notify.url());
  auto r = Do("GET", "/tarni/smtpserver");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");

  // 45 bytes is the longest password accepted; the table below refuses 46. The column holds its
  // Base64 form, 60 characters.
  const std::string pw45(45, 'p');
  r = Do("PUT", "/tarni/smtpserver",
         nlohmann::json({{"enable", true}, {"host", "127.0.0.1"}, {"port", 2525}, {"password", pw45}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(notify.line(), "POST /notification_private/api/v1/mail_server_config HTTP/1.1");
  EXPECT_EQ(db_.Str("SELECT password FROM mail_server_config"), Base64Std(pw45));
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM mail_server_config WHERE create_at IS NOT NULL"), 1);

  r = Do("GET", "/tarni/smtpserver");
  EXPECT_EQ(r.Json()["host"], "127.0.0.1");
  EXPECT_EQ(r.body.find("password"), std::string::npos) << r.body;
  auto cached = appkit::cache::Get()->Do({"GET", "smtpserver"});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->str.find(Base64Std(pw45)), std::string::npos);

  // A change without the password keeps it.
  ASSERT_EQ(Do("PUT", "/tarni/smtpserver", R"({"host":"mail.example.com"})").status, 200);
  EXPECT_EQ(db_.Str("SELECT password FROM mail_server_config"), Base64Std(pw45));
  EXPECT_EQ(db_.Str("SELECT host FROM mail_server_config"), "mail.example.com");

  // Each body breaks one limit, and text is the message expected with errno 107. The password
  // limit counts bytes: 22 letters and 12 two-byte characters are 34 characters but 46 bytes, one
  // too many. The contact-name case puts a valid enable=false first, to catch a body being stored
  // before all of it is checked.
  struct Case {
    const char* name;
    nlohmann::json body;
    const char* text;
  } refused[] = {
      {"port above range", {{"host", "x"}, {"port", 65536}}, "Port is not in valid range.."},
      {"negative port", {{"port", -1}}, "Port is not in valid range.."},
      {"46-byte password", {{"password", std::string(46, 'p')}}, "Password length exceeded limit."},
      {"multi-byte password", {{"password", std::string(22, 'p') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}},
       "Password length exceeded limit."},
      {"long contact name after valid keys", {{"enable", false}, {"contact_name", std::string(101, 'c')}},
       "contact name length exceeded limit."},
      {"long host", {{"host", std::string(46, 'h')}}, "host length exceeded limit."},
      {"long account", {{"account", std::string(46, 'a')}}, "Account length exceeded limit."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectError(Do("PUT", "/tarni/smtpserver", c.body.dump()), 400, 107, c.text);
  }
  // Host and enable flag still hold the last accepted values, so no refused body was stored in
  // part; the contact-name case would have left enable at 0.
  EXPECT_EQ(db_.Str("SELECT host FROM mail_server_config"), "mail.example.com");
  EXPECT_EQ(db_.Int("SELECT is_enable FROM mail_server_config"), 1);
  EXPECT_EQ(Do("PUT", "/tarni/smtpserver", R"({"port":0})").status, 200);

  // The reload notice fails: the change is stored, the failure answered.
  status = 503;
  ExpectError(Do("PUT", "/tarni/smtpserver", R"({"port":25})"), 503, 100, "down");
  EXPECT_EQ(db_.Int("SELECT port FROM mail_server_config"), 25);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM mail_server_config"), 1);
  EXPECT_EQ(prog_->Log().find(pw45), std::string::npos);
  EXPECT_EQ(prog_->Log().find(Base64Std(pw45)), std::string::npos);
}

TEST_F(SystemViews, TrafficSeriesDayEdges) {
  Start("http://127.0.0.1:1", "http://127.0.0.1:1");
  const int64_t day = 1709251200;  // 2024-03-01 00:00:00 UTC
  // The second row is the last second of March 1 and the third the first second of March 2, so day
  // one sums to 10+5=15 up and 1+2=3 down.
  db_.Sql("INSERT INTO cr_overview (company_id, dt, traffic_up, traffic_down) VALUES "
          "('c1','2024-03-01 00:00:00',10,1), ('c2','2024-03-01 23:59:59',5,2), ('c1','2024-03-02 00:00:00',7,3)");
  auto q = [&](int64_t beg, int64_t end) {
    return "/tarni/stat/traffic?beg=" + std::to_string(beg) + "&end=" + std::to_string(end);
  };
  // end is inclusive: midnight of March 2 belongs to the window and opens a second entry, while
  // one second less leaves a single one.
  auto r = Do("GET", q(day, day + 86400));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), nlohmann::json::parse(
                          R"([{"upload_traffic":15,"download_traffic":3,"timestamp":1709251200},
                              {"upload_traffic":7,"download_traffic":3,"timestamp":1709337600}])"));
  EXPECT_EQ(Do("GET", q(day, day + 86399)).Json().size(), 1u);
  EXPECT_EQ(Do("GET", q(day, day + 86400) + "&time_by=month").Json(), r.Json());
  // A day without rows still gets an entry with zeros rather than being left out; its timestamp is
  // 1709251200 + 10*86400 = 1710115200.
  auto empty = Do("GET", q(day + 10 * 86400, day + 11 * 86400 - 1)).Json();
  EXPECT_EQ(empty, nlohmann::json::parse(R"([{"upload_traffic":0,"download_traffic":0,"timestamp":1710115200}])"));

  // end must be greater than beg, so an equal pair is refused too. 253402300800 is the first
  // second of the year 10000 in UTC; one second earlier is still a valid date, and that window is
  // refused for its length instead.
  struct Case {
    std::string query;
    const char* text;
  } refused[] = {
      {"", "beg is empty!"},
      {"?end=5", "beg is empty!"},
      {q(day, day), "invalid param"},
      {q(day, day - 1), "invalid param"},
      {"?beg=x", ""},
      {"?beg=1&end=y", ""},
      // Far outside the seconds of a date: refused where read, never a 500.
      {"?beg=-9223372036854775807", "invalid param"},
      {"?beg=-9223372036854775807&end=5", "invalid param"},
      {"?beg=-1", "invalid param"},
      {q(day, 9223372036854775807), "invalid param"},
      {"?beg=253402300800", "invalid param"},
      {q(0, 253402300799), ""},  // a window longer than the days read
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    // q returns a full path while the literal rows hold only a query, so the path is cut from the
    // former before the common prefix is added.
    ExpectError(Do("GET", "/tarni/stat/traffic" + (c.query.empty() || c.query[0] == '?' ? c.query : c.query.substr(std::string("/tarni/stat/traffic").size()))),
                400, 107, c.text);
  }
}

}  // namespace
}  // namespace tarni::admin::console::testing
