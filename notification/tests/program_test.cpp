// The program frame: settings loading and reloading, the service key, the
// debug line's redaction and the log file.
#include <dirent.h>

#include "notification/tests/notify_env.h"

namespace tarni::notification::testing {
namespace {

// The link carries a marker text that ServiceKeyRoutesAndRedaction later looks for in the log.
Json Activate(const std::string& to) {
  return Json{{"type", 4}, {"email", to}, {"url", "https://app.tarni.test/reset?token=SECRET-RESET-TOKEN"},
              {"language", "en"}};
}

TEST(Program, DisabledSettingsSendNothingAndReloadPicksUpChanges) {
  NotifyEnv env;
  env.CreateTables();
  // The port is that of a working sink, so the missing rows below come from the enable flag and
  // not from a failed connection.
  env.SetMailServer({.enable = false, .port = env.sinks().plain});
  env.Start();
  ASSERT_EQ(env.PostJson("mail_activate", Activate(env.Addr("a"))), 200);
  EXPECT_EQ(env.Rows().size(), 0u);
  EXPECT_EQ(env.CountLog("开始发送邮件通知"), 0u) << "the handler stops before the mail function";
  EXPECT_EQ(env.CountLog("收到的JSON数据"), 0u);
  // Exactly one load has happened by now, although the table is changed afterwards.
  EXPECT_EQ(env.CountLog("load config: "), 1u);

  // Enabled with a new host and TLS mode; picked up by the reload alone.
  env.SetMailServer({.host = "localhost", .port = env.sinks().starttls, .account = env.sinks().user,
                     .password = env.sinks().password});
  ASSERT_EQ(env.PostJson("mail_activate", Activate(env.Addr("b"))), 200);
  EXPECT_EQ(env.Rows().size(), 0u) << "settings stay as loaded until a reload";
  ASSERT_EQ(env.Post("mail_server_config", ""), 200);
  ASSERT_EQ(env.PostJson("mail_activate", Activate(env.Addr("c"))), 200);
  // Of the three requests only the one for "c" follows the reload with the setting enabled. One
  // mail and one row therefore show that neither "a" nor "b" was sent or queued for later.
  Json mails = env.Mails("starttls", 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["auth"], "PLAIN");
  auto rows = env.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, 1);
  // The sender recorded in the row is the account from the reloaded settings, not the default
  // account of MailServerRow.
  EXPECT_EQ(rows[0].send, env.sinks().user);
  // The settings line never shows the password.
  EXPECT_EQ(env.prog().Log().find(env.sinks().password), std::string::npos);
}

// A load that succeeds but finds no row counts as done, unlike a load that fails with a database
// error. The request for "b" is therefore dropped although a row exists by then, and only the
// explicit reload lets "c" through.
TEST(Program, MissingRowWaitsForAReload) {
  NotifyEnv env;
  env.CreateTables();
  env.Start();
  ASSERT_EQ(env.PostJson("mail_activate", Activate(env.Addr("a"))), 200);
  EXPECT_TRUE(env.prog().WaitLog("not existd"));
  env.SetMailServer({.port = env.sinks().plain});
  ASSERT_EQ(env.PostJson("mail_activate", Activate(env.Addr("b"))), 200);
  EXPECT_EQ(env.Rows().size(), 0u);
  EXPECT_EQ(env.CountLog("not existd"), 1u) << "a missing row is not read again";
  ASSERT_EQ(env.Post("mail_server_config", ""), 200);
  ASSERT_EQ(env.PostJson("mail_activate", Activate(env.Addr("c"))), 200);
  EXPECT_EQ(env.Mails("plain", 1).size(), 1u);
}

// A database error on the first load does not switch mail off until a
// manual reload: the next request reads the settings again.
TEST(Program, DatabaseErrorOnFirstLoadIsRetried) {
  NotifyEnv env;
  env.Start();  // the tables do not exist yet
  ASSERT_EQ(env.PostJson("mail_activate", Activate(env.Addr("a"))), 200);
  // The log is searched for the table's name, which ties the logged problem to the settings query.
  EXPECT_TRUE(env.prog().WaitLog("mail_server_config"));
  env.CreateTables();
  env.SetMailServer({.port = env.sinks().plain});
  ASSERT_EQ(env.PostJson("mail_activate", Activate(env.Addr("b"))), 200);
  Json mails = env.Mails("plain", 1);
  ASSERT_EQ(mails.size(), 1u);
  // The only mail belongs to the second request, so the first one was given up and not repeated
  // once the tables existed.
  EXPECT_EQ(mails[0]["rcpt"][0], env.Addr("b"));
}

TEST(Program, ServiceKeyRoutesAndRedaction) {
  NotifyEnv env;
  env.CreateTables();
  env.SetMailServer({.port = env.sinks().plain});
  env.Start();
  EXPECT_EQ(env.Post("mail_activate", Activate(env.Addr("a")).dump(), false), 401);
  EXPECT_EQ(env.Post("mail_server_config", "", false), 401);
  // A refused request must leave no trace in the records, not merely answer 401.
  EXPECT_EQ(env.Rows().size(), 0u);
  {
    // This call bypasses Post because it needs another method. The service key is sent along so
    // that the refusal can be put down to the method and not to a missing key.
    utils::http::HeaderMap h;
    utils::http::AddServiceKey(h, env.key());
    auto r = utils::http::CallAPI("GET", env.prog().Url() + "/notification_private/api/v1/alert", "", &h,
                                  std::chrono::seconds(10));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 405) << "only POST is routed";
  }
  // The debug line shows the request without links and passwords.
  ASSERT_EQ(env.PostJson("mail_activate", Activate(env.Addr("b"))), 200);
  // The event names one user and one monitoring address, and it carries a download link and two
  // password fields under differently spelled keys.
  Json ev{{"ev_type", "new"},
          {"users", {{{"email", env.Addr("c")}, {"pub_methods", {"email"}}, {"url_pkg_download", "https://dl/SECRET-DL"}}}},
          {"email_monitor", {{{"email", env.Addr("m")}, {"password", "SECRET-PW"}, {"Passowrd", "SECRET-PW2"}}}}};
  ASSERT_EQ(env.PostJson("pkg_events_nofity", ev), 200);
  // The three mails are for "b" from the activation, "c" as the event's user and "m" as the
  // monitoring address. Waiting for them also means the log read next covers both requests.
  EXPECT_EQ(env.Mails("plain", 3).size(), 3u);
  const std::string log = env.prog().Log();
  EXPECT_NE(log.find("收到的JSON数据: "), std::string::npos);
  // "SECRET-PW" is also the beginning of "SECRET-PW2", so this one search covers both password
  // fields.
  for (const char* secret : {"SECRET-RESET-TOKEN", "SECRET-DL", "SECRET-PW"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // The key stays visible and only its value is replaced, which proves that the line was logged
  // and masked rather than left out.
  EXPECT_NE(log.find("\"url\":\"***\""), std::string::npos);

  // The log file holds the same lines up to its level.
  const std::string file = ReadWholeFileOr(env.InstallDir() + "notification.log");
  EXPECT_NE(file.find("db setup is ok"), std::string::npos);
  EXPECT_NE(file.find("邮件通知，已经发送成功!"), std::string::npos);
}

// Neither sinks nor a database are needed, so the runner is used directly and the configuration is
// written by hand.
TEST(Program, BadDatabaseSettingsStopTheProgram) {
  tarni::testing::ProgramRunner prog(TARNI_NOTIFICATION_BIN, "tarni3/notification");
  ASSERT_EQ(system(("mkdir -p '" + prog.root() + "/conf'").c_str()), 0);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program starts.
  std::ofstream(prog.root() + "/conf/app.conf") << "http_addr = 127.0.0.1:" << prog.port()
                                                << "\n[db]\ndriver = nosuchdb\nsource = x\n";
  prog.Start();
  EXPECT_EQ(prog.WaitExit(), 1);
  EXPECT_NE(prog.Log().find("db engine init failed "), std::string::npos) << prog.Log();
}

}  // namespace
}  // namespace tarni::notification::testing
