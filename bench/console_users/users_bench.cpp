// GET "/tarni/users" with a 1,000-user page through the system console
// program: once with the online state from the real manager (one state call
// for the whole page), once through a second console whose manager is a
// stand-in answering the state call at once with no states (the page without
// online state). wrk drives both on loopback, alternating, ROUNDS times; the
// medians of p50 and p99 and their ratios are printed.
//   build/bench/console_users/tarni_console_users_bench   (see run.sh)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "admin_common/console/testing/console_fixture.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console::testing {
namespace {

// An unset and an empty variable both give the default.
int Env(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// Milliseconds of a wrk latency text ("812.00us", "1.52ms", "2.01s").
double Millis(const std::string& t) {
  double v = std::stod(t);
  // "us" and "ms" must be tried before the bare "s", which both of them contain. "812.00us"
  // becomes 0.812 and "2.01s" becomes 2010.
  if (t.find("us") != std::string::npos) return v / 1000.0;
  if (t.find("ms") != std::string::npos) return v;
  if (t.find('s') != std::string::npos) return v * 1000.0;
  return v;
}

// Times are in milliseconds. A field stays 0 when wrk's output has no matching line.
struct Latency {
  double p50 = 0, p99 = 0, rps = 0;
};

Latency Wrk(const std::string& url, const std::string& header, int seconds, int conns, int threads) {
  // The command goes through a shell, so the quotes are needed: the URL contains & and the header
  // contains spaces. Merging standard error puts wrk's own messages into the failure text.
  std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                    std::to_string(seconds) + "s -H '" + header + "' '" + url + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  // The function returns a value, so gtest's ASSERT macros cannot be used here. The code goes on
  // after a failure, which is why `p` is tested again below.
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  // Error answers can be much quicker than a full page and would distort the figures.
  EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
  Latency l;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string a, b;
    // Only the first two words of a line matter, as in "50% 1.52ms" or "Requests/sec: 812.40".
    w >> a >> b;
    if (a == "50%") l.p50 = Millis(b);
    if (a == "99%") l.p99 = Millis(b);
    if (a == "Requests/sec:") l.rps = std::stod(b);
  }
  // Catches output without a latency table, for example when wrk could not be started.
  EXPECT_GT(l.p50, 0) << out;
  return l;
}

// Takes a copy, so the caller's order is kept. An even count gives the upper of the two middle
// values: {1, 2, 3, 4} gives 3. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

TEST(ConsoleUsersBench, ThousandUserPageWithAndWithoutOnlineState) {
  ConsoleDb db;
  const std::string company = appkit::GetMongoObjectId();
  db.Sql("INSERT INTO company (id, name, account_quota, expired_at) VALUES (?, 'Acme', 5000, UTC_TIMESTAMP() + "
         "INTERVAL 1 DAY)",
         {company});
  // All 1,000 users go in as one statement with five bound values a row, 5,000 in total, which
  // avoids a round trip for each user.
  std::string sql = "INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company, "
                    "company_role) VALUES ";
  utils::db::Args args;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = appkit::GetMongoObjectId();
    sql += std::string(i ? "," : "") + "(?, ?, 'x', ?, ?, ?, 'Acme', 1)";
    // The order follows the placeholders: user_id, user_name, email, account, company_id. The
    // account reuses the id, which keeps it unique.
    for (const std::string& v : {id, "user-" + std::to_string(i), id + "@acme.test", id, company}) args.push_back(v);
  }
  db.Sql(sql, args);
  db.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
         "(1, 'x', 1, 'root', 'root@example.com', UTC_TIMESTAMP())");

  auto mgr = StartManagerProgram(TARNI_MANAGER_BIN, db);
  // The stand-in: the state call answered at once with no states.
  utils::http::Router r;
  auto g = r.Group("/manager_private/api/v1", {});
  g.GET("/user_app_status", {[](utils::http::Context& c) { c.Json(200, R"({"user_status":[]})"); }});
  // Port 0 lets the kernel choose a free port, so Port() is read only after Start. The router is
  // moved in, so its routes have to be added before this line.
  utils::http::Server standin(std::move(r), utils::http::ServerOptions{.addr = "127.0.0.1:0"});
  ASSERT_TRUE(standin.Start().ok());

  // Both consoles are built here from the same database and settings. Only the manager URL
  // differs, so a gap in latency comes from the state call.
  auto start_console = [&](const std::string& manager_url) {
    auto p = std::make_unique<tarni::testing::ProgramRunner>(TARNI_ADMIN_BIN, "tarni3/admin");
    auto profile = db.Profile(p->port(), manager_url, kAdminSuffix, p->root());
    // Logging each statement would add its own cost to the measured requests.
    for (const char* s : {"db_log", "db_tarni", "db_report", "db_admin"}) profile[s]["show_sql"] = "false";
    p->WriteProfile(profile);
    p->Start();
    EXPECT_TRUE(p->WaitServing()) << p->Log();
    return p;
  };
  auto with_state = start_console(mgr->Url());
  auto without = start_console("http://127.0.0.1:" + std::to_string(standin.Port()));

  const std::string path = "/admin/api/v1/tarni/users?page_no=1&page_size=1000&company=" + company;
  const std::string header =
      "Authorization: Bearer " + Token("1-root", std::string(kSystemId) + kAdminSuffix, 1700);
  // Both answer the whole page.
  for (auto* p : {with_state.get(), without.get()}) {
    // Splits the wrk header for the test client: "Authorization" is 13 characters, and the value
    // starts after the colon and space, at 15.
    auto rep = Call("GET", p->Url() + path, "", {{header.substr(0, 13), header.substr(15)}});
    ASSERT_EQ(rep.status, 200) << rep.body;
    // Checked before any load is applied, since a short page would be cheaper to serve and make
    // the comparison worthless.
    ASSERT_EQ(rep.Json()["users"].size(), 1000u);
  }

  // The defaults take about a minute: 3 rounds of two 10-second runs.
  const int rounds = Env("ROUNDS", 3), seconds = Env("DURATION", 10), conns = Env("CONNS", 8), threads = Env("THREADS", 2);
  std::vector<double> p50_on, p99_on, p50_off, p99_off, rps_on, rps_off;
  const std::string load_before = LoadAverage();
  // Alternating the two consoles spreads slow changes in machine load over both series.
  for (int i = 0; i < rounds; ++i) {
    auto on = Wrk(with_state->Url() + path, header, seconds, conns, threads);
    auto off = Wrk(without->Url() + path, header, seconds, conns, threads);
    std::cout << "round " << i + 1 << ": with state p50 " << on.p50 << " ms p99 " << on.p99 << " ms " << on.rps
              << " req/s; without p50 " << off.p50 << " ms p99 " << off.p99 << " ms " << off.rps << " req/s\n";
    p50_on.push_back(on.p50), p99_on.push_back(on.p99), rps_on.push_back(on.rps);
    p50_off.push_back(off.p50), p99_off.push_back(off.p99), rps_off.push_back(off.rps);
  }
  // Lets the reader judge whether other work on the machine disturbed the run.
  std::cout << "load average before " << load_before << ", after " << LoadAverage() << "\n";
  std::cout << "median with online state:    p50 " << Median(p50_on) << " ms  p99 " << Median(p99_on) << " ms  "
            << Median(rps_on) << " req/s\n";
  std::cout << "median without online state: p50 " << Median(p50_off) << " ms  p99 " << Median(p99_off) << " ms  "
            << Median(rps_off) << " req/s\n";
  // These are ratios of medians, not medians of each round's ratio. Above 1 is the price of the
  // online state: 30 ms against 20 ms prints 1.5.
  std::cout << "ratio with / without: p50 " << Median(p50_on) / Median(p50_off) << "  p99 "
            << Median(p99_on) / Median(p99_off) << "\n";
}

}  // namespace
}  // namespace tarni::admin::console::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
