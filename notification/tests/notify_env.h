/*
 * Runs the notification binary against a temporary database and observes it through its HTTP
 * answers, its rows, its console output and the mails left in the sinks' directory. A test usually
 * creates the tables, stores a mail server row, starts the program and then posts requests;
 * leaving out or moving a step is how a test produces missing or unreadable settings. Addresses
 * made by one environment share a domain of its own, and mails are filtered by that domain, so
 * tests can use the same sinks without seeing each other's mail.
 */
#pragma once
// Test frame of the notification program: the real binary in a temporary
// TARNI_ROOT with the deployed templates, a fresh MariaDB database made by
// the schema script, and the SMTP sinks of scripts/services.sh. Mails are
// read back from the sinks' .eml files with Python's email module.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "notification/email/message.h"
#include "utils/testing/program.h"
#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"
#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"

namespace tarni::notification::testing {

namespace t = tarni::testing;
using Json = utils::json::Value;

// The out directory holds one subdirectory for each sink, which the mail readers select by name,
// while the ports tell the program which sink to talk to.
struct Sinks {
  std::string ca, out, user, password;
  int starttls = 0, tls = 0, badcert = 0, plain = 0, remote = 0;
  static Sinks Require() {
    Sinks s;
    s.ca = t::RequireEnv("TARNI_TEST_SMTP_CA");
    s.out = t::RequireEnv("TARNI_TEST_SMTP_OUT");
    s.user = t::RequireEnv("TARNI_TEST_SMTP_USER");
    s.password = t::RequireEnv("TARNI_TEST_SMTP_PASSWORD");
    // std::stoi throws on text that is not a number. As the sinks are the first member of
    // NotifyEnv, this happens before a database or a program runner is set up.
    s.starttls = std::stoi(t::RequireEnv("TARNI_TEST_SMTP_STARTTLS_PORT"));
    s.tls = std::stoi(t::RequireEnv("TARNI_TEST_SMTP_TLS_PORT"));
    s.badcert = std::stoi(t::RequireEnv("TARNI_TEST_SMTP_BADCERT_PORT"));
    s.plain = std::stoi(t::RequireEnv("TARNI_TEST_SMTP_PLAIN_PORT"));
    s.remote = std::stoi(t::RequireEnv("TARNI_TEST_SMTP_REMOTE_PORT"));
    return s;
  }
};

// Runs the command through the shell and returns its standard output only. The exit status is
// dropped, so callers must recognise a failure from empty or unusable output.
inline std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string ReadWholeFileOr(const std::string& path) { return t::ReadWholeFile(path); }

// The mails of a sink for one recipient domain, in arrival order.
inline Json ReadMails(const Sinks& s, const std::string& sink, const std::string& domain) {
  // The arguments stand in single quotes for the shell, so the path, the sink and the domain must
  // not contain one.
  std::string cmd = "/usr/bin/python3 " TARNI_SOURCE_DIR "/notification/tests/read_mails.py '" + s.out + "/" + sink +
                    "' '" + domain + "'";
  // With the last argument false a syntax error gives a discarded value instead of an exception.
  // Empty output, as from a script that failed early, ends up there too; the caller then gets an
  // empty array and can still ask for its size.
  Json j = Json::parse(RunCapture(cmd), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "read_mails.py failed";
  return j.is_discarded() ? Json::array() : j;
}

// Waits until the sink holds at least `n` mails for the domain (a send ends
// before the program answers, so this is immediate after a request).
inline Json WaitMails(const Sinks& s, const std::string& sink, const std::string& domain, size_t n) {
  // On a timeout the mails found so far are returned without a failure being recorded, so the
  // caller has to check the size itself.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Json j = ReadMails(s, sink, domain);
  while (j.size() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    j = ReadMails(s, sink, domain);
  }
  return j;
}

// State starts at -1 so that a row that was never filled cannot pass for one read from the
// database.
struct Row {
  std::string title, send, receiver;
  int state = -1;
  std::string details;
};

// The defaults let a test name only the fields it cares about, but the port has to be given. The
// password is held in plain form here and is encoded by SetMailServer.
struct MailServerRow {
  bool enable = true;
  std::string contact_name = "Tarni Mailer";
  std::string host = "127.0.0.1";
  int port = 0;
  std::string account = "sender@tarni.test";
  std::string password;
  bool tls = false;
};

class NotifyEnv {
 public:
  // The members are built in the order of their declaration: sinks, database, program runner. The
  // environment and the domain follow in the body, before a test can call Start.
  NotifyEnv() : sinks_(Sinks::Require()), db_("mysql", "ntf"), prog_(TARNI_NOTIFICATION_BIN, "tarni3/notification") {
    // OpenSSL reads its trusted certificates from this variable, so it has to be set before the
    // program starts and takes over the environment.
    setenv("SSL_CERT_FILE", sinks_.ca.c_str(), 1);
    domain_ = t::UniqueName("d") + ".test";
    // Underscores are not allowed in host names, so a unique name containing them is rewritten
    // with hyphens before it serves as a mail domain.
    for (auto& c : domain_)
      if (c == '_') c = '-';
  }
  // Members are destroyed only after this body, so the program is stopped while its database still
  // exists.
  ~NotifyEnv() { prog_.Stop(); }

  const Sinks& sinks() const { return sinks_; }
  t::ProgramRunner& prog() { return prog_; }
  utils::db::Database& db() { return db_.db(); }
  // A recipient of this test: "<local>@<the test's domain>".
  std::string Addr(const std::string& local) const { return local + "@" + domain_; }
  const std::string& domain() const { return domain_; }
  const std::string& key() const { return key_; }
  std::string InstallDir() const { return prog_.root() + "/tarni3/notification/"; }

  // Runs the notification block of the schema script.
  void CreateTables() {
    std::string sql = t::ReadWholeFile(TARNI_SOURCE_DIR "/deploy/sql/platform.sql");
    // The block runs from this marker to the next line that starts with two hyphens and a space,
    // or to the end of the script. A comment at the start of a line inside the block would
    // therefore cut it short.
    size_t a = sql.find("-- notification");
    ASSERT_NE(a, std::string::npos);
    size_t b = sql.find("\n-- ", a + 1);
    std::string block = sql.substr(a, b == std::string::npos ? std::string::npos : b - a);
    auto st = t::ApplySqlText(db(), block);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  void SetMailServer(const MailServerRow& m) {
    // Clearing the table first leaves exactly one settings row, however often a test changes the
    // settings.
    ASSERT_TRUE(db().Exec("DELETE FROM mail_server_config").ok());
    // The password goes into the table as base64, not as plain text.
    auto r = db().Exec(
        "INSERT INTO mail_server_config (is_enable,contact_name,description,host,port,account,password,tls) "
        "VALUES (?,?,?,?,?,?,?,?)",
        {m.enable, m.contact_name, "test", m.host, m.port, m.account, email::Base64Encode(m.password), m.tls});
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  // app.conf, the templates, then the program; waits until it serves.
  void Start(const std::string& extra_top = "", const std::string& smtp_section = "") {
    std::string conf_dir = prog_.root() + "/conf";
    ASSERT_EQ(system(("mkdir -p '" + conf_dir + "' '" + InstallDir() + "'").c_str()), 0);
    // The install directory already exists, so cp places the templates below it as "static"
    // instead of renaming the directory.
    ASSERT_EQ(system(("cp -r " TARNI_SOURCE_DIR "/deploy/notification/static '" + InstallDir() + "'").c_str()), 0);
    std::ofstream c(conf_dir + "/app.conf");
    // extra_top comes before the first section header and so adds top-level keys, while
    // smtp_section lands inside the last section. The service key written here is the one Post
    // sends.
    c << "http_addr = 127.0.0.1:" << prog_.port() << "\n"
      << "log_filename = notification.log\n"
      << extra_top << "\n[db]\ndriver = mysql\nsource = " << db_.source() << "\nutc = true\n"
      << "[rpc]\nservice_key = " << key_ << "\n"
      << "[smtp]\n" << smtp_section << "\n";
    // Closing flushes the buffered text, so the program cannot read a half-written configuration.
    c.close();
    prog_.Start();
    ASSERT_TRUE(prog_.WaitServing()) << prog_.Log();
  }

  // POSTs to a route (with the service key unless told otherwise).
  int Post(const std::string& route, const std::string& body, bool with_key = true) {
    utils::http::HeaderMap h;
    if (with_key) utils::http::AddServiceKey(h, key_);
    h["Content-Type"] = {"application/json"};
    // The program answers only after the send has ended, so this limit has to cover the SMTP
    // exchange as well.
    auto r = utils::http::CallAPI("POST", prog_.Url() + "/notification_private/api/v1/" + route, body, &h,
                                  std::chrono::seconds(120));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    // A failed transport gives -1, which no HTTP status can equal, so a comparison in the test
    // fails too.
    if (!r.ok()) return -1;
    if (r->status == 200) {
      EXPECT_TRUE(r->body.empty()) << r->body;
    }
    return r->status;
  }
  int PostJson(const std::string& route, const Json& body) { return Post(route, body.dump()); }

  std::vector<Row> Rows() {
    std::vector<Row> out;
    // The column order has to match the indexes used below, and the ordering by id makes positions
    // in the result predictable.
    auto rows = db().Query("SELECT title,send,receiver,state,details FROM notification_record ORDER BY id");
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
    if (!rows.ok()) return out;
    for (const auto& r : *rows)
      out.push_back({r.Str(0), r.Str(1), r.Str(2), static_cast<int>(r.Int64(3)), r.Str(4)});
    return out;
  }

  Json Mails(const std::string& sink, size_t at_least = 0) {
    // With at_least 0 the sink is read once without waiting, which suits a check that nothing
    // arrived.
    return at_least ? WaitMails(sinks_, sink, domain_, at_least) : ReadMails(sinks_, sink, domain_);
  }

  // Lines of the program's console output that hold `text`.
  size_t CountLog(const std::string& text) {
    std::string log = prog_.Log();
    size_t n = 0;
    // The position moves past each hit, so hits do not overlap: "aa" is counted twice in "aaaa".
    // The text must not be empty, because the position would then never advance.
    for (size_t p = 0; (p = log.find(text, p)) != std::string::npos; p += text.size()) ++n;
    return n;
  }

 private:
  Sinks sinks_;
  t::TempDatabase db_;
  t::ProgramRunner prog_;
  std::string domain_;
  std::string key_ = "test-service-key-0123456789";
};

}  // namespace tarni::notification::testing
