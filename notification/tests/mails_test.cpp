// The program's mails end to end: texts per kind and language, escaping,
// templates read on every mail, package events with monitors and the
// failures that end a request.
#include <fstream>

#include "notification/tests/notify_env.h"

namespace tarni::notification::testing {
namespace {

// A started program on the plain sink.
struct Started {
  // The constructor's order matters: the tables must exist before the server row is written, and
  // the row is in place before the program starts.
  NotifyEnv env;
  explicit Started(bool utc = true) {
    // Set before the program starts, because the times in the mails are built with localtime_r,
    // which adds the process's zone. The clock times expected in this file hold only under UTC.
    if (utc) setenv("TZ", "UTC", 1);
    env.CreateTables();
    env.SetMailServer({.port = env.sinks().plain});
    env.Start();
  }
};

// Finds the mail whose sole recipient is rcpt, or returns null. The pointer refers into mails, so
// the caller must keep that object alive and must not pass a temporary.
const Json* FindMail(const Json& mails, const std::string& rcpt) {
  for (const auto& m : mails)
    if (m["rcpt"].size() == 1 && m["rcpt"][0] == rcpt) return &m;
  return nullptr;
}

// The values reappear in the expected texts: the title and "Bob" in subjects, the notes in the
// remarks line, and 1536 bytes as "1.50KB".
Json Package() {
  return Json{{"title", "a.txt"},        {"notes", "see inside"}, {"project_name", "Sales"},
              {"size", 1536},            {"files_num", 4},        {"files_num_file", 3},
              {"sender", {{"user", {{"id", "s1"}, {"name", "Bob"}}}}}};
}

// The zone of -8 means eight hours east, so headings read "GMT +08:00" and instant 0 is shown as
// 08:00:00. The name doubles as the id.
Json User(const std::string& email, const std::string& name, const std::string& lang,
          std::vector<std::string> methods = {"email"}) {
  return Json{{"id", name},          {"name", name},       {"language", lang},
              {"time_zone", -8},     {"email", email},     {"pub_methods", methods},
              {"url_pkg_download", "https://dl.tarni.test/t/abc"}};
}

// Sends one request per case through a single program and checks the envelope, the subject and
// fragments of the body. Each case has its own recipient, by which its mail is found again.
TEST(Mails, SubjectsAndSentencesByKindAndLanguage) {
  Started s;
  NotifyEnv& env = s.env;
  struct Case {
    std::string route;
    Json body;  // "email" is filled in
    std::string subject;
    std::vector<std::string> in_body;
  };
  // Fills in the fields for all activation types at once, so the cases differ only in type and
  // language; a given type shows just some of them.
  auto activate = [](int type, const std::string& lang) {
    return Json{{"type", type},           {"url", "https://app.tarni.test/x?a=1"}, {"user_name", "Ann"},
                {"project_name", "Sales"}, {"language", lang},                     {"description", "please send"},
                {"receive_name", "Cat"},  {"user_email", "ann@tarni.test"}};
  };
  // The meaning of para depends on position and type: type 1 takes a name and a workspace, while
  // type 2 takes a name, a mail address and a workspace.
  auto notify = [](int type, const std::string& lang, std::vector<std::string> para) {
    return Json{{"type", type}, {"language", lang}, {"para", para}};
  };
  // The entries of extra are merged into the top level of the event, where the details specific to
  // one kind belong, and would replace a key of the same name. An empty extra adds nothing. The
  // user's address stays blank until the loop sets it.
  auto event = [](const std::string& type, const std::string& lang, Json extra) {
    Json e{{"ev_type", type}, {"ev_time", 0}, {"package", Package()}, {"users", Json::array()}};
    e["users"].push_back(User("", "Ann", lang));
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
  };
  // Subjects are plain text and keep "<Sales>", while bodies show it as "&lt;Sales&gt;". The
  // transfer errors cover operation 1 for the sender and 2 for the receiver, and map 19 to a
  // network error, 1152 to storage and -1498 to a client error. For the finished download, 3600
  // seconds plus eight hours gives 09:00:00, and 7200 gives 10:00:00. An empty language yields the
  // English text.
  std::vector<Case> cases = {
      {"mail_activate", activate(1, "en"), "Please activate your account to complete the registration!",
       {"Thank you for choosing Tarni, we will provide", "Tarni Team", "href=\"https://app.tarni.test/x?a=1\"",
        "Immediate activation"}},
      {"mail_activate", activate(1, "zh-cn"), "请激活您的账号，完成注册!", {"感谢您选择Tarni", "Tarni 团队"}},
      {"mail_activate", activate(1, "zh-tw"), "請激活您的賬號，完成註冊!", {"Tarni 團隊", "立即激活"}},
      {"mail_activate", activate(2, "en"), "You have been given access to the workspace  <Sales>",
       {"Ann(ann@tarni.test) has invited you to join the workspace &lt;Sales&gt;.", "This message was sent by Tarni"}},
      {"mail_activate", activate(2, "zh-cn"), "现在你们之间可以传文件啦！", {"Ann(ann@tarni.test)邀请您加入&#34;Sales&#34;工作区。"}},
      {"mail_activate", activate(3, "en"), "Hello, Ann invites you to use Tarni.", {"Join Now"}},
      {"mail_activate", activate(3, "zh-tw"), "您好，Ann邀請您使用Tarni.", {"這條信息由 Tarni 發送"}},
      {"mail_activate", activate(4, "en"), "Tarni reset password request!",
       {"We have received a request to reset your Tarni password.", "Reset Password"}},
      {"mail_activate", activate(4, "zh-cn"), "找回您的密码，只差一步!", {"立即找回"}},
      {"mail_activate", activate(5, "en"), "You have received an invitation to send files from Ann!",
       {"Dear, Cat: You have received an invitation", "please send", ">Send</a>"}},
      {"mail_activate", activate(5, "zh-tw"), "您收到一份來自 Ann 的文件發送邀請！", {"立刻發送"}},
      {"mail_notify", notify(1, "en", {"Bob", "Sales"}),
       "Dear Bob, you are removed from the workspace by \"Sales\" admin.", {"You are removed fromSales"}},
      {"mail_notify", notify(1, "zh-tw", {"Bob", "Sales"}), "尊敬的 Bob, 您被\"Sales\"的管理員移出此工作區。",
       {"如有疑問，請聯繫該工作區的管理員。"}},
      {"mail_notify", notify(2, "", {"Bob", "bob@tarni.test", "Sales"}),
       "User <Bob> has been added to the workspace  <Sales>",
       {"Bob(bob@tarni.test) now has access your workspace &lt;Sales&gt;."}},
      {"mail_notify", notify(3, "zh-cn", {"Ann", "WS", "80"}), "通知：<WS>工作区的存储已经达到80%",
       {"Ann您好，现通知您&lt;WS&gt;工作区的存储已经达到80%"}},
      {"mail_notify", notify(4, "en", {"Ann", "Bob", "bob@tarni.test"}),
       "Bob failed to create the workspace due to insufficient storage", {"Hi Ann, Bob&lt;bob@tarni.test&gt; failed"}},
      {"mail_notify", notify(5, "en", {"Ann", "Acme", "91"}),
       "The storage allocated to the workspaces by Acme has reached 91%", {"please adjust it as needed."}},
      {"mail_notify", notify(6, "en", {"Ann", "Acme", "80", "95"}), "Notification: <Acme> company storage is near capacity",
       {"Nearline Storage: 80%<br>Archive Storage: 95%"}},
      {"mail_notify", notify(6, "zh-cn", {"Ann", "Acme", "80", ""}), "通知: <Acme> 公司存储已接近饱和",
       {"近线存储: 80%</div>"}},
      {"alert", Json{{"title", "Disk alert"}, {"msg", "<p>x</p>"}}, "Disk alert", {"<body><p>x</p>\n</body>"}},
      {"pkg_events_nofity", event("transfer_error", "en", {{"transfer_error", {{"operation", 1}, {"errno", 19}}}}),
       "The file a.txt you sent is abnormal! Because of network error. Error code: 19",
       {"Hello, Ann:", "Abnormal time(GMT +08:00)", "1970-01-01 08:00:00", "1.50KB", "Remarks: see inside",
        "display: none;"}},
      {"pkg_events_nofity", event("transfer_error", "zh-cn", {{"transfer_error", {{"operation", 2}, {"errno", 1152}}}}),
       "您接收的包裹 a.txt 由于存储空间不足发生传输异常! 错误码: 1152", {"您好, Ann:"}},
      {"pkg_events_nofity", event("failed_archive", "zh-tw", {{"failed_archive", {{"errno", 5}}}}),
       "您存檔的包裹 a.txt 發生傳輸異常! 錯誤碼: 5", {"您好，Ann:"}},
      {"pkg_events_nofity", event("failed_retrieve", "", {{"failed_retrieve", {{"errno", -1498}}}}),
       "The package a.txt you retrieved is abnormal! Because of client error. Error code: -1498", {}},
      {"pkg_events_nofity", event("new", "en", {}), "a.txt Package Transfer Completed.",
       {"Sending time(GMT +08:00)", "display: inline-block;", "href=\"https://dl.tarni.test/t/abc\"",
        "Download immediately"}},
      {"pkg_events_nofity", event("new", "zh-cn", {}), "您收到一份来自 Bob 的新包裹 a.txt.", {"立即下载", "发件时间"}},
      {"pkg_events_nofity",
       event("download_pkg_delete", "en", {{"download_pkg_delete", {{"recv_deleted_by", {{"id", "s1"}, {"name", "Bob"}}}}}}),
       "The package a.txt from Bob has been deleted by Bob.", {"Deletion time"}},
      {"pkg_events_nofity",
       event("finish_downloading", "zh-tw",
             {{"finish_downloading", {{"user", {{"name", "Cat"}}}, {"start_time", 3600}, {"finish_time", 7200}}}}),
       "您發送的包裹 a.txt, 收件人 Cat 已經下載完成.", {"1970-01-01 09:00:00", "1970-01-01 10:00:00", "完成時間(GMT +08:00)"}},
      {"pkg_events_nofity", event("account_kickout", "en", {}), "Your account was forced offline!",
       {"Offline time(GMT +08:00)"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A copy, because the recipient is written into the body below while the table stays const.
    Case c = cases[i];
    const std::string to = env.Addr("k" + std::to_string(i));
    // The address goes in a different place per route: a list for alerts, the first user for
    // package events, and a plain string for the other two.
    if (c.route == "alert") c.body["email"] = {to};
    else if (c.route == "pkg_events_nofity") c.body["users"][0]["email"] = to;
    else c.body["email"] = to;
    ASSERT_EQ(env.PostJson(c.route, c.body), 200);
    // The sink keeps the mails of earlier cases, so after case i there should be i + 1 of them.
    Json mails = env.Mails("plain", i + 1);
    const Json* m = FindMail(mails, to);
    // Stops here when the mail is missing, as the pointer is dereferenced from now on; the
    // program's log is printed to show why.
    ASSERT_NE(m, nullptr) << c.route << " " << c.subject << "\n" << env.prog().Log();
    SCOPED_TRACE(c.subject);
    EXPECT_EQ((*m)["subject"], c.subject);
    // One encoded word, never folded.
    EXPECT_EQ((*m)["raw_subject"].get<std::string>().rfind("=?UTF-8?B?", 0), 0u);
    // An encoded word ends in "?=", so a space after it would mean that a second word follows.
    EXPECT_EQ((*m)["raw_subject"].get<std::string>().find("?= "), std::string::npos);
    EXPECT_EQ((*m)["from"], "Tarni Mailer <sender@tarni.test>");
    EXPECT_EQ((*m)["content_type"], "text/html");
    EXPECT_EQ((*m)["charset"], "utf-8");
    const std::string body = (*m)["body"];
    // The body has to start with the shared document head, including its leading line break.
    EXPECT_EQ(body.rfind("\n<!DOCTYPE html>", 0), 0u);
    // The product name in the title is the title-cased service name, here "Tarni".
    EXPECT_NE(body.find("<title>Tarni Notification</title>"), std::string::npos);
    // With an empty fourth parameter the archive storage line is dropped, and the line break that
    // would separate it from the nearline line must go with it.
    if (c.route == "mail_notify" && c.body["type"] == 6 && c.body["para"].size() == 4 && c.body["para"][3] == "") {
      EXPECT_EQ(body.find("<br>"), std::string::npos);
    }
    for (const auto& want : c.in_body) {
      EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
    }
  }
  auto rows = env.Rows();
  // Each case has one recipient and no monitors, so any surplus row would mean an extra send.
  ASSERT_EQ(rows.size(), cases.size());
  for (const auto& r : rows) EXPECT_EQ(r.state, 1);
}

TEST(Mails, ValuesAreShownAsTextAndTemplatesAreReadEveryTime) {
  Started s;
  NotifyEnv& env = s.env;
  const std::string to = env.Addr("x");
  // The link contains the text "http" but not as its scheme. The request is still accepted, and
  // the mail gets "#" as its link instead. The description tries to close an attribute with a
  // quote and add an event handler.
  Json req{{"type", 5},         {"email", to},     {"url", "javascript:alert('http')"}, {"user_name", "<b>Ann</b>"},
           {"language", "en"}, {"receive_name", "Cat"}, {"description", "\" onmouseover=\"x"}};
  ASSERT_EQ(env.PostJson("mail_activate", req), 200);
  Json mails = env.Mails("plain", 1);
  ASSERT_EQ(mails.size(), 1u);
  const std::string body = mails[0]["body"];
  // The subject is not HTML, so the name appears there unescaped, in contrast to the body checks
  // that follow.
  EXPECT_EQ(mails[0]["subject"], "You have received an invitation to send files from <b>Ann</b>!");
  EXPECT_NE(body.find("&lt;b&gt;Ann&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(body.find("<b>Ann</b>"), std::string::npos);
  EXPECT_NE(body.find("href=\"#\""), std::string::npos);
  EXPECT_EQ(body.find("javascript:"), std::string::npos);
  // With the quotes turned into entities, the value cannot end the attribute or element it stands
  // in.
  EXPECT_NE(body.find("&#34; onmouseover=&#34;x"), std::string::npos);

  // An edited template applies to the next mail, without a restart.
  const std::string path = env.InstallDir() + "static/tarni/templates/mail_notify/template3.html";
  {
    // Append mode keeps the original template, and the inner scope closes the file so that the
    // text is on disk before the next request.
    std::ofstream f(path, std::ios::app);
    // The placeholder is replaced by the English footer, which proves that the added line is
    // rendered and not just copied.
    f << "<p class=\"added\">edited {{UiNorvane}}</p>\n";
  }
  // From here on the link is an ordinary one, so the template is the only thing that changes
  // between the requests.
  req["url"] = "https://ok.tarni.test/";
  ASSERT_EQ(env.PostJson("mail_activate", req), 200);
  mails = env.Mails("plain", 2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_NE(mails[1]["body"].get<std::string>().find("<p class=\"added\">edited This message was sent by Tarni</p>"),
            std::string::npos);
  // A broken template: a critical line, no mail, no row.
  {
    std::ofstream f(path, std::ios::app);
    // A placeholder with no matching field makes rendering fail. The file still holds the earlier
    // addition, which rendered without trouble.
    f << "<p>{{NoSuchField}}</p>\n";
  }
  // The response is 200 although no mail can be built; the failure shows only in the log.
  ASSERT_EQ(env.PostJson("mail_activate", req), 200);
  EXPECT_TRUE(env.prog().WaitLog("渲染邮件正文出错:"));
  // The two rows belong to the first two mails.
  EXPECT_EQ(env.Rows().size(), 2u);
}

// Each bad request must be answered with 200, leave its reason in the log, and produce neither a
// row nor a mail.
TEST(Mails, RequestsThatFailSendNothing) {
  Started s;
  NotifyEnv& env = s.env;
  const std::string to = env.Addr("f");
  // The table also fixes the order of checks: type 9 with an ftp link reports the link, and the
  // same type with an https link reports the type. Language codes are case-sensitive, so "EN" is
  // refused. Type 3 refuses "zh-tw", although SupportedLanguage accepts that code.
  struct Case {
    std::string route;
    std::string body;
    std::string error;
  } cases[] = {
      {"mail_activate", Json{{"type", 9}, {"email", to}, {"url", "ftp://x"}, {"language", "en"}}.dump(),
       "链接网址的前面，必须添加http或者https协议!"},
      {"mail_activate", Json{{"type", 9}, {"email", to}, {"url", "https://x"}, {"language", "en"}}.dump(),
       "发送类型: 9, 是没有定义的类型!"},
      {"mail_activate", Json{{"type", 5}, {"email", to}, {"url", "https://x"}, {"language", "fr"}}.dump(),
       "不是系统支持的语言类型! "},
      {"mail_activate", Json{{"type", 1}, {"email", to}, {"url", "https://x"}, {"language", "EN"}}.dump(),
       "不是系统支持的语言类型!"},
      {"mail_activate", Json{{"type", 1}, {"email", ""}, {"url", "https://x"}, {"language", "en"}}.dump(),
       "收件人不允许为空!"},
      {"mail_notify", Json{{"type", 2}, {"email", to}, {"para", {"a", "b"}}}.dump(), "para needs at least 3"},
      {"mail_notify", Json{{"type", 3}, {"email", to}, {"para", {"a", "b", "c"}}, {"language", "zh-tw"}}.dump(),
       "不是系统支持的语言类型!"},
      {"mail_notify", Json{{"type", 7}, {"email", to}}.dump(), "事件类型: 7, 是没有定义的事件类型!"},
      {"alert", Json{{"title", ""}, {"msg", "m"}, {"email", {to}}}.dump(), "邮件标题不允许为空!"},
      {"alert", Json{{"title", "t"}, {"msg", ""}, {"email", {to}}}.dump(), "邮件正文不允许为空!"},
      {"alert", Json{{"title", "t"}, {"msg", "m"}, {"email", Json::array()}}.dump(), "收件人不允许为空!"},
      {"pkg_events_nofity", Json{{"ev_type", "bogus"}, {"users", {User(to, "Ann", "en")}}}.dump(),
       "事件类型: bogus, 是没有定义的事件类型!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Some cases share their error text, so the check compares with the count before the request
    // instead of looking for the text anywhere in the log.
    const size_t before = env.CountLog(c.error);
    ASSERT_EQ(env.Post(c.route, c.body), 200);
    // Logged by the mail function and once more by the handler.
    EXPECT_GE(env.CountLog(c.error), before + 2) << env.prog().Log();
  }
  // Checked once after all cases, so a row or mail from any one of them would fail the test.
  EXPECT_EQ(env.Rows().size(), 0u);
  EXPECT_EQ(env.Mails("plain").size(), 0u);

  // A body that is not JSON: one error line, nothing else.
  const size_t errors = env.CountLog("[ERROR]");
  ASSERT_EQ(env.Post("mail_notify", "{not json"), 200);
  ASSERT_EQ(env.Post("mail_notify", R"({"type":"one"})"), 200);
  // Two requests give two lines: the second is valid JSON but has a string where the type needs a
  // number, and it is handled like the malformed one.
  EXPECT_EQ(env.CountLog("[ERROR]"), errors + 2);
  // Keys in other cases decode like the lower-case ones.
  ASSERT_EQ(env.Post("mail_notify", Json{{"Type", 1}, {"EMAIL", to}, {"Para", {"Bob", "Sales"}}}.dump()), 200);
  // The mixed-case request is the first in this test to produce a mail.
  EXPECT_EQ(env.Mails("plain", 1).size(), 1u);
}

// Three users and two monitors give nine mails: after each user's own mail come the copies to both
// monitors, then the next user's turn.
TEST(Mails, PackageEventsGoToUsersAndMonitorsInOrder) {
  Started s;
  NotifyEnv& env = s.env;
  const std::string u1 = env.Addr("u1"), u2 = env.Addr("u2"), u3 = env.Addr("u3");
  const std::string m1 = env.Addr("m1"), m2 = env.Addr("m2");
  // The first monitor has a "passowrd" key and the second has none; both must be accepted. The
  // three users have English, Simplified Chinese and an empty language.
  Json ev{{"ev_type", "new"},
          {"ev_time", 0},
          {"package", Package()},
          {"users", {User(u1, "Ann", "en"), User(u2, "Dan", "zh-cn"), User(u3, "Eve", "")}},
          {"email_monitor", {{{"name", "Max"}, {"email", m1}, {"passowrd", ""}}, {{"name", "Mia"}, {"email", m2}}}}};
  ASSERT_EQ(env.PostJson("pkg_events_nofity", ev), 200);
  Json mails = env.Mails("plain", 9);
  ASSERT_EQ(mails.size(), 9u);
  // The monitors repeat because they get a separate copy for each user, not one for the whole
  // event.
  const std::vector<std::string> order = {u1, m1, m2, u2, m1, m2, u3, m1, m2};
  // Comparing by index works because the mails reach the sink in the order they are sent.
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(mails[i]["rcpt"][0], order[i]) << i;
  EXPECT_EQ(mails[0]["subject"], "a.txt Package Transfer Completed.");
  // A copy tells the monitor whose package it is, so its subject names the user, while the
  // greeting in the body names the monitor.
  EXPECT_EQ(mails[1]["subject"], "Ann has a new package a.txt from Bob.");
  const std::string copy = mails[1]["body"];
  EXPECT_NE(copy.find("Hello, Max:"), std::string::npos);
  // The download button is for the user alone: in a copy it is hidden and its caption is left out
  // as well.
  EXPECT_NE(copy.find("display: none;"), std::string::npos);
  EXPECT_EQ(copy.find("Download immediately"), std::string::npos);
  // Index 3 is Dan's own mail, so 4 and 5 are its copies. They follow Dan's language, as a monitor
  // has no language of its own here.
  EXPECT_EQ(mails[4]["subject"], "Dan 收到一份来自 Bob 的新包裹 a.txt.");
  EXPECT_NE(mails[5]["body"].get<std::string>().find("您好, Mia:"), std::string::npos);
  // An empty language is English, for the user and for his copies.
  EXPECT_EQ(mails[6]["subject"], "a.txt Package Transfer Completed.");
  // Index 8 is the last copy, for the second monitor, about Eve.
  EXPECT_EQ(mails[8]["subject"], "Eve has a new package a.txt from Bob.");
  // Copies to monitors are recorded in the send log just like the users' mails.
  EXPECT_EQ(env.Rows().size(), 9u);
}

// A failure stops the event at that point: mails already sent stay sent, and later methods and
// users get nothing.
TEST(Mails, PackageEventFailuresEndTheRequest) {
  Started s;
  NotifyEnv& env = s.env;
  // In the first case u0 and the monitor get their mails, the second user fails for want of a
  // method, and the third is never reached. Method names are case-sensitive, so "Email" fails
  // before anything is sent. Listing "email" twice sends the mail and its copy twice. A kick-out
  // reaches the users but not the monitor. With a blank monitor address, u0's own mail has already
  // gone out when the copy fails.
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> methods;  // per user
    std::string ev_type;
    bool empty_monitor;
    // The entries are suffixes that become full addresses once the case tag is put in front,
    // listed in the order of arrival.
    std::vector<std::string> want;  // "u<i>" user mail, "m" a monitor copy
    std::string error;
  } cases[] = {
      {"second user without methods", {{"email"}, {}, {"email"}}, "new", false, {"u0", "m"}, ": 通知方法至少应该有一个!"},
      {"email then wechat", {{"email", "wechat"}, {"email"}}, "new", false, {"u0", "m"}, ": 系统目前还不支持微信推送!"},
      {"unknown method", {{"Email"}, {"email"}}, "new", false, {}, ": 通知类型是未知的类型！"},
      {"email twice", {{"email", "email"}}, "new", false, {"u0", "m", "u0", "m"}, ""},
      {"kick-out: no copies", {{"email"}, {"email"}}, "account_kickout", false, {"u0", "u1"}, ""},
      {"monitor without address", {{"email"}, {"email"}}, "new", true, {"u0"}, "监控人员的email，不允许为空! "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tag keeps the addresses of one case apart from those of the others, as all cases share
    // one sink.
    const std::string tag = "c" + std::to_string(n++);
    Json ev{{"ev_type", c.ev_type}, {"ev_time", 0}, {"package", Package()}, {"users", Json::array()}};
    for (size_t i = 0; i < c.methods.size(); ++i)
      ev["users"].push_back(User(env.Addr(tag + "u" + std::to_string(i)), "N", "en", c.methods[i]));
    // The outer braces make an array holding a single monitor object. Its address is left blank in
    // the case that tests this failure.
    ev["email_monitor"] = {{{"name", "Max"}, {"email", c.empty_monitor ? "" : env.Addr(tag + "m")}}};
    const size_t before = env.Mails("plain").size();
    // The log also spans all cases, so a failure is recognised by the count going up.
    const size_t logged = c.error.empty() ? 0 : env.CountLog(c.error);
    ASSERT_EQ(env.PostJson("pkg_events_nofity", ev), 200);
    Json mails = env.Mails("plain", before + c.want.size());
    // An exact count, so that a mail sent after the failure is noticed, and the indexing below
    // stays in range.
    ASSERT_EQ(mails.size(), before + c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(mails[before + i]["rcpt"][0], env.Addr(tag + c.want[i]));
    if (!c.error.empty()) {
      // One new line is enough here, whereas RequestsThatFailSendNothing asks for two.
      EXPECT_GT(env.CountLog(c.error), logged);
    }
  }
}

}  // namespace
}  // namespace tarni::notification::testing
