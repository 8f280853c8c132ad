// SMTP delivery through the program against the real sinks: TLS modes,
// authentication, refusals, certificate checks, time limits and the send log.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>

#include "notification/models/mail_server.h"
#include "notification/tests/notify_env.h"

namespace tarni::notification::testing {
namespace {

// The recipients go in as a JSON array, which is the shape the alert route takes. The default
// title serves tests that do not look a mail up by its subject.
Json Alert(const std::vector<std::string>& to, const std::string& title = "Alert title") {
  return Json{{"title", title}, {"msg", "<p>x</p>"}, {"email", to}};
}

// Runs all cases against one started program. Each case swaps the mail server row, posts one
// alert, then checks the send log rows, the sink that should have the mail and, for failures, the
// program's log.
TEST(Delivery, Table) {
  NotifyEnv env;
  env.CreateTables();
  const Sinks& s = env.sinks();
  env.SetMailServer({.port = s.plain});
  env.Start();
  struct Case {
    std::string name;
    MailServerRow server;
    std::vector<std::string> to;
    std::string sink;        // where a sent mail lands; empty: nothing is sent
    std::string auth;        // mechanism the sink saw ("" none)
    bool tls = false;        // the sink saw TLS
    std::string details;     // part of the failure text ("" when sent)
  };
  // The refusal case depends on the sink turning down the "refuse-b" address; the other two are
  // ordinary recipients.
  const std::string a = env.Addr("a"), b = env.Addr("b"), refused = env.Addr("refuse-b");
  std::vector<Case> cases = {
      {"plain, no auth", {.port = s.plain}, {a}, "plain", "", false, ""},
      {"account without password: no AUTH", {.host = "localhost", .port = s.starttls}, {a}, "starttls", "", true, ""},
      {"STARTTLS with PLAIN", {.host = "localhost", .port = s.starttls, .account = s.user, .password = s.password},
       {a}, "starttls", "PLAIN", true, ""},
      {"implicit TLS with PLAIN", {.port = s.tls, .account = s.user, .password = s.password, .tls = true}, {a},
       "tls", "PLAIN", true, ""},
      {"PLAIN over plain SMTP to a remote host",
       {.host = "127.0.0.2", .port = s.remote, .account = s.user, .password = s.password}, {a, b}, "", "", false,
       "unencrypted connection"},
      {"no AUTH offered", {.port = s.plain, .account = s.user, .password = s.password}, {a}, "", "", false,
       "smtp: server doesn't support AUTH"},
      {"certificate for another name", {.port = s.badcert, .tls = true}, {a}, "", "", false, "certificate"},
      {"wrong password", {.host = "localhost", .port = s.starttls, .account = s.user, .password = "nope"}, {a}, "",
       "", false, "535"},
      {"second recipient refused", {.port = s.plain}, {a, refused}, "", "", false, "550 5.1.1 mailbox refused"},
      {"nothing listening", {.port = tarni::testing::FreePort()}, {a}, "", "", false, "dial tcp"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A title per case ties the row and the mail to this case, since rows and mails of earlier
    // cases are still there.
    const std::string title = "delivery " + std::to_string(++n);
    env.SetMailServer(c.server);
    // The program is already running when the server row changes, so this request has to come
    // between the change and the alert.
    ASSERT_EQ(env.Post("mail_server_config", ""), 200);
    const size_t before_rows = env.Rows().size();
    // Counts are taken before the alert because the sink is shared by several cases; the new mail
    // is then the one at index before.
    const size_t before = c.sink.empty() ? 0 : env.Mails(c.sink).size();
    ASSERT_EQ(env.PostJson("alert", Alert(c.to, title)), 200);
    auto rows = env.Rows();
    // Must stop the test on a mismatch, as the loop below indexes the new rows.
    ASSERT_EQ(rows.size(), before_rows + c.to.size());
    for (size_t i = 0; i < c.to.size(); ++i) {
      const Row& r = rows[before_rows + i];
      EXPECT_EQ(r.receiver, c.to[i]);  // one row per recipient, in list order
      EXPECT_EQ(r.title, title);
      // The row's sender is the configured account, so it is empty in the cases without one.
      EXPECT_EQ(r.send, c.server.account);
      // State 1 means sent and 0 means failed; a sent row also has empty details.
      EXPECT_EQ(r.state, c.details.empty() ? 1 : 0);
      if (c.details.empty()) {
        EXPECT_EQ(r.details, "");
      } else {
        EXPECT_NE(r.details.find(c.details), std::string::npos) << r.details;
      }
    }
    if (!c.sink.empty()) {
      Json mails = env.Mails(c.sink, before + 1);
      ASSERT_EQ(mails.size(), before + 1);
      const Json& m = mails.back();
      EXPECT_EQ(m["subject"], title);
      // The sink reports null when no AUTH took place, and get on a null value would throw, so
      // null is mapped to the empty string.
      EXPECT_EQ(m["auth"].is_null() ? "" : m["auth"].get<std::string>(), c.auth);
      EXPECT_EQ(m["tls"].get<bool>(), c.tls);
    }
    if (!c.details.empty()) {
      EXPECT_TRUE(env.prog().WaitLog("发送邮件出错: ")) << "the failure is logged";
    }
  }
}

// A mail with a line of 5,000 bytes and UTF-8 text goes through a server
// that keeps to the 998-byte line limit, and decodes to the same text; each
// recipient is logged at info level.
TEST(Delivery, LongLinesAndUtf8ReachTheSink) {
  NotifyEnv env;
  env.CreateTables();
  const Sinks& s = env.sinks();
  env.SetMailServer({.port = s.plain});
  env.Start();
  // The two ends use different letters, so a lost or swapped part would show. The middle mixes
  // two-byte and three-byte UTF-8 characters.
  const std::string line = std::string(2500, 'L') + "包裹已经上传完成, naïve ✓" + std::string(2500, 'R');
  const std::string to = env.Addr("long");
  ASSERT_EQ(env.PostJson("alert", Json{{"title", "long line"}, {"msg", line}, {"email", {to}}}), 200);
  auto rows = env.Rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().state, 1) << rows.back().details;
  Json mails = env.Mails("plain", 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["charset"], "utf-8");
  // The sink hands back the decoded body, so the search succeeds only if every break added for
  // transport was removed again.
  EXPECT_NE(mails[0]["body"].get<std::string>().find(line), std::string::npos) << mails[0]["body"];
  EXPECT_TRUE(env.prog().WaitLog("receiver: " + to));
  // The log line must keep the spelling "receiver" checked above.
  EXPECT_EQ(env.prog().Log().find("reveiver"), std::string::npos);
}

// The choice of mechanism follows the host text, case-sensitively.
TEST(Delivery, MechanismByHost) {
  // Calls AuthFor directly, with no program or server. An empty user or an empty password gives
  // kNone, even for the host that would otherwise get LOGIN.
  struct Case {
    std::string host, user, password;
    email::AuthMech want;
  } cases[] = {
      {"smtp.office365.com", "u", "p", email::AuthMech::kLogin},
      {"SMTP.OFFICE365.COM", "u", "p", email::AuthMech::kPlain},
      {"mail.example.com", "u", "p", email::AuthMech::kPlain},
      {"smtp.office365.com", "u", "", email::AuthMech::kNone},
      {"mail.example.com", "", "p", email::AuthMech::kNone},
  };
  for (const auto& c : cases) {
    models::LegacyConfig l{c.host, "25", "n", c.user, c.password};
    auto a = models::AuthFor(l);
    EXPECT_EQ(a.mech, c.want) << c.host << " " << c.user << "/" << c.password;
    if (a.mech == email::AuthMech::kPlain) {
      EXPECT_EQ(a.host, c.host);
    }
  }
}

// LOGIN, our own mechanism, against the real sinks: it answers the
// "Username:"/"Password:" challenges under TLS, and it never sends the
// password over a plain connection to another host.
TEST(Delivery, LoginMechanism) {
  // Calls email::Send directly instead of going through the program, so the mechanism can be set
  // by hand whatever the host is.
  const Sinks s = Sinks::Require();
  // Has to be set before the first TLS connection, so that the sink's certificate can be verified
  // against the sinks' own CA file.
  setenv("SSL_CERT_FILE", s.ca.c_str(), 1);
  std::string domain = tarni::testing::UniqueName("login") + ".test";
  // An underscore is not valid in a host name, so the unique name is adjusted before it serves as
  // a mail domain.
  for (auto& ch : domain)
    if (ch == '_') ch = '-';
  email::Message m;
  m.From = {"Sender", s.user};
  m.To = {"x@" + domain};
  m.Subject = "login";
  m.Body = "<p>login</p>";
  email::Auth login{email::AuthMech::kLogin, "", s.user, s.password, "localhost"};
  // The false flag means the connection does not begin with TLS; on this port it is upgraded by
  // STARTTLS before the password is sent.
  auto st = email::Send({"localhost", s.starttls, false}, login, m);
  ASSERT_TRUE(st.ok()) << st.error().message;
  Json mails = WaitMails(s, "starttls", domain, 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["auth"], "LOGIN");

  // The host in the credentials changes together with the server address, so the two still match
  // and the failure comes from the missing encryption.
  login.host = "127.0.0.2";
  st = email::Send({"127.0.0.2", s.remote, false}, login, m);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "unencrypted connection");
  EXPECT_EQ(ReadMails(s, "remote", domain).size(), 0u);
}

// Addresses are checked before anything reaches a header or the envelope.
TEST(Delivery, AddressesWithLineBreaksAreRefused) {
  NotifyEnv env;
  env.CreateTables();
  env.SetMailServer({.port = env.sinks().plain});
  env.Start();
  // If this reached a header unchecked, the text after the line break would become a Bcc header of
  // its own.
  const std::string bad = env.Addr("a") + "\r\nBcc: " + env.Addr("evil");
  ASSERT_EQ(env.PostJson("alert", Alert({env.Addr("ok"), bad})), 200);
  auto rows = env.Rows();
  ASSERT_EQ(rows.size(), 2u);
  // The valid address fails too: one bad recipient stops the whole mail, and both rows carry the
  // reason.
  for (const auto& r : rows) {
    EXPECT_EQ(r.state, 0);
    EXPECT_NE(r.details.find("invalid mail address"), std::string::npos) << r.details;
  }
  EXPECT_EQ(env.Mails("plain").size(), 0u);
}

// A server that accepts the connection and never answers: the send ends
// after the reply limit with state-0 rows, and only then is the answer given.
TEST(Delivery, SilentServerEndsAfterTheReplyLimit) {
  // Nothing ever calls accept. The kernel completes the handshake for a listening socket, so the
  // client connects and then waits for a greeting that never comes. The port stays 0 in the
  // address, which lets the kernel choose one; getsockname reads it back.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 8), 0);
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  NotifyEnv env;
  env.CreateTables();
  env.SetMailServer({.port = port});
  env.Start("", "reply_timeout = 1");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(env.PostJson("alert", Alert({env.Addr("a")})), 200);
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound sits slightly under the configured limit of 1 to allow for timer slack. It
  // also shows that the response waits for the send to end.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  auto rows = env.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, 0);
  EXPECT_NE(rows[0].details.find("timed out waiting for the server's reply"), std::string::npos) << rows[0].details;
  // The listener stays open until here, since closing it earlier would turn the timeout into a
  // connection error.
  close(ls);
}

}  // namespace
}  // namespace tarni::notification::testing

namespace tarni::notification::testing {
namespace {

// A server whose LOGIN challenges are neither "Username:" nor "Password:"
// (aiosmtpd's own): the exchange is cancelled with "Unkown fromServer".
TEST(Delivery, UnknownLoginChallengeEndsTheSend) {
  const int port = tarni::testing::FreePort();
  tarni::testing::TempDir dir;
  const std::string script = dir.path() + "/odd.py";
  // The temporary stream is destroyed at the end of this statement, so the script is on disk
  // before Python starts. Its authenticator accepts any login and AUTH is allowed without TLS,
  // which leaves the challenge text as the reason for the failure.
  std::ofstream(script) << "import sys,time\n"
                           "from aiosmtpd.controller import Controller\n"
                           "from aiosmtpd.smtp import AuthResult\n"
                           "class H:\n"
                           "  async def handle_DATA(self, s, se, e): return '250 OK'\n"
                           "c = Controller(H(), hostname='127.0.0.1', port=int(sys.argv[1]),\n"
                           "  authenticator=lambda *a: AuthResult(success=True), auth_require_tls=False)\n"
                           "c.start(); print('ready', flush=True); time.sleep(60)\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe, through which it reports that it is listening.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string py = "/usr/bin/python3", ps = std::to_string(port);
  char* argv[] = {py.data(), const_cast<char*>(script.c_str()), ps.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, py.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end; otherwise the read below would block forever if the child
  // died before printing.
  close(fds[1]);
  char line[16] = {};
  // The five bytes are "ready", printed after the controller has started, so the connection below
  // cannot come too early.
  ASSERT_GT(read(fds[0], line, 5), 0) << "the server did not start";
  email::Message m;
  m.From = {"", "s@tarni.test"};
  m.To = {"r@tarni.test"};
  m.Subject = "odd";
  email::Auth login{email::AuthMech::kLogin, "", "s@tarni.test", "pw", "127.0.0.1"};
  auto st = email::Send({"127.0.0.1", port, false}, login, m);
  ASSERT_FALSE(st.ok());
  // The spelling is part of the message under test.
  EXPECT_EQ(st.error().message, "Unkown fromServer");
  // The script would otherwise sleep for up to 60 seconds; waitpid then reaps it so that no zombie
  // remains.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
}

}  // namespace
}  // namespace tarni::notification::testing
