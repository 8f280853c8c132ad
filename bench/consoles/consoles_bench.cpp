// One GET through the system console's frame, twice side by side: behind the
// operator authentication (bearer check, HS256 verification, operator read
// from MariaDB, and a renewal: the token has 299 s left) and the same
// handler without it. wrk drives both on loopback; the ratio is
// protected / unprotected requests per second.
//
//   bash scripts/services.sh start; eval "$(bash scripts/services.sh env)"
//   build/bench/consoles/tarni_consoles_bench [--seconds 5] [--connections 32] [--threads 2]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "admin/api/admin_api.h"
#include "admin_common/console/frame.h"
#include "utils/appkit/appkit.h"
#include "utils/testing/sql_script.h"
#include "utils/utils/db/db.h"
#include "utils/utils/jwt/jwt.h"

namespace {

namespace db = tarni::utils::db;
namespace http = tarni::utils::http;

// Treats an empty variable like a missing one and exits with 2, which tells a missing setup apart
// from the 1 that Must uses for a failed step.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::cerr << name << " is not set: start the test servers (scripts/services.sh) and eval their env\n";
    std::exit(2);
  }
  return v;
}

// The text in `what` is built by the caller even when the check passes, so it must not rely on the
// failure having happened.
void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "bench: " << what << "\n";
    std::exit(1);
  }
}

// Requests per second reported by wrk for one URL.
double Wrk(const std::string& url, const std::string& header, int seconds, int conns, int threads) {
  std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                    std::to_string(seconds) + "s";
  // The header is quoted for the shell because it contains spaces. The open route is called
  // without one.
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += " " + url + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  Must(p != nullptr, "wrk did not start");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  // Refused requests would still count in wrk's rate, and a rejected token would then look like
  // fast authentication.
  Must(out.find("Non-2xx") == std::string::npos, "wrk saw refused answers:\n" + out);
  auto at = out.find("Requests/sec:");
  Must(at != std::string::npos, "wrk output without a rate:\n" + out);
  // 13 is the length of "Requests/sec:". stod skips the blanks after it and stops at the end of
  // the number.
  return std::stod(out.substr(at + 13));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, conns = 32, threads = 2;
  // Options are read as name and value pairs, hence the step of two. Unknown names are passed over
  // together with their values.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--connections") conns = std::atoi(argv[i + 1]);
    else if (a == "--threads") threads = std::atoi(argv[i + 1]);
  }
  std::string host = Env("TARNI_TEST_MYSQL_HOST"), port = Env("TARNI_TEST_MYSQL_PORT"),
              user = Env("TARNI_TEST_MYSQL_USER"), pw = Env("TARNI_TEST_MYSQL_PASSWORD");
  std::string redis = Env("TARNI_TEST_REDIS_URL");
  std::string base = user + ":" + pw + "@tcp(" + host + ":" + port + ")/";
  std::string name = "bench_consoles_" + std::to_string(getpid());
  // This connection stays open to the end, because it also drops the bench database.
  auto server = db::Database::Open("mysql", base + Env("TARNI_TEST_MYSQL_DATABASE"));
  Must(server.ok(), "open MariaDB");
  Must((*server)->Exec("CREATE DATABASE `" + name + "`").ok(), "create database");
  {
    // The inner scope closes this connection once the seeding is done, before the console runtime
    // opens its own.
    auto d = db::Database::Open("mysql", base + name, {.utc = true});
    Must(d.ok(), "open bench database");
    auto schema = tarni::testing::ApplySqlScript(**d, TARNI_PLATFORM_SQL);
    // error() is read only when the script failed, because the message is put together in either
    // case.
    Must(schema.ok(), "schema: " + (schema.ok() ? "" : schema.error().message));
    Must((*d)->Exec("INSERT INTO server_config (version, server_name, hostname, system_id) VALUES ('1', 'bench', 'h', "
                    "'bench-system-id')")
             .ok(),
         "seed configuration");
    // The operator that the token names: id 1 and username bench match its issuer, "1-bench".
    Must((*d)->Exec("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
                    "(1, '', 1, 'bench', 'bench@example.com', UTC_TIMESTAMP())")
             .ok(),
         "seed operator");
  }
  // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/consoles-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  // Has to be set before StartRuntime, which is given no path and so must find the profile through
  // the environment.
  setenv("TARNI_ROOT", root.c_str(), 1);
  Must(system(("mkdir -p " + root + "/tarni3/admin").c_str()) == 0, "profile folder");
  {
    // The stream's scope ends before the runtime starts, which flushes the profile to disk in
    // time.
    std::ofstream prof(root + "/tarni3/admin/profile.ini");
    prof << "[log]\nlevel = 3\n[log.syslog]\nenable = false\n[http]\naddr = 127.0.0.1:0\n[rpc]\n"
         << "manager_url = http://127.0.0.1:1\ntransfer_url = http://127.0.0.1:1\nnotification_url = "
            "http://127.0.0.1:1\ntoken_key_suffix = bench1\n";
    for (const char* s : {"db_log", "db_tarni", "db_report", "db_admin"})
      prof << "[" << s << "]\ndriver = mysql\nurl = " << base << name << "\nshow_sql = false\n";
    prof << "[redis]\nurl = " << redis << "\nmax_idles = 10\nidle_timeout = 240\n";
  }
  auto rt = tarni::admin::console::StartRuntime(tarni::admin::api::kAdminConsole);
  Must(rt.ok(), "start-up: " + (rt.ok() ? "" : rt.error().message));
  http::Router r = tarni::admin::console::NewConsoleRouter(nullptr);
  // Both routes share this handler and its small fixed body, so the authentication step is the
  // only difference between them.
  auto handler = [](http::Context& c) { tarni::admin::console::WriteJson(c, {{"total", 0}, {"users", nlohmann::json::array()}}); };
  r.GET("/open/administrators", {handler});
  // Handlers run in the order listed, so the operator check comes before the answer is written.
  r.GET("/admin/api/v1/administrators", {tarni::admin::api::OperatorAuth(**rt), handler});
  http::Server srv(std::move(r), {.addr = "127.0.0.1:0"});
  Must(srv.Start().ok(), "server start");
  std::string url = "http://127.0.0.1:" + std::to_string(srv.Port());
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 299 s left at the start: every request also signs a renewal (the run stays well inside the token's life).
  auto token = tarni::utils::jwt::SignHS256({{"iss", "1-bench"}, {"iat", now - 1501}, {"exp", now + 299}},
                                            (*rt)->tokens->key());
  Must(token.ok() && seconds < 250, "token");
  double open = Wrk(url + "/open/administrators", "", seconds, conns, threads);
  double prot = Wrk(url + "/admin/api/v1/administrators", "Authorization: Bearer " + *token, seconds, conns, threads);
  // Below 1 means that authentication costs throughput: 12,000 req/s against 20,000 prints 0.60.
  std::printf("unprotected GET: %.0f req/s\nprotected GET (token check, operator read, renewal): %.0f req/s\n"
              "ratio protected/unprotected: %.2f\n",
              open, prot, prot / open);
  // The server stops first because its operator check holds on to the runtime. The runtime is
  // released next, and only then are its database and profile folder removed.
  srv.Stop();
  (*rt)->Release();
  (void)(*server)->Exec("DROP DATABASE `" + name + "`");
  (void)system(("rm -rf " + root).c_str());
  return 0;
}
