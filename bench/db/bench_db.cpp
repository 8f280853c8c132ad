// Rows per second of DoQuery (text rows) and of the typed Query, beside the
// mariadb command-line client reading the same rows from the same server in
// the same run. Reads the server address from the environment that
// scripts/services.sh prints.
//   bench_db [rows]   (default 200000)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "utils/appkit/db/db.h"
#include "utils/utils/log/log.h"

namespace adb = tarni::appkit::db;
namespace udb = tarni::utils::db;

namespace {

// An empty variable counts as unset. Either one ends the process with status 2, so the connection
// string in main is never built from a missing part.
std::string Env(const char* n) {
  const char* v = std::getenv(n);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: eval \"$(bash scripts/services.sh env)\"\n", n);
    std::exit(2);
  }
  return v;
}

// The steady clock does not jump when the system time is set, so a round's duration cannot come
// out negative.
double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Runs the client with an argument vector (no shell), output to /dev/null.
double RunClient(const std::vector<std::string>& argv, const std::string& password) {
  auto t0 = std::chrono::steady_clock::now();
  // From here two processes run: the child turns itself into the client, while the parent goes on
  // to waitpid. The redirect and the password variable are set in the child, so the parent keeps
  // its own stdout and environment.
  pid_t pid = fork();
  if (pid == 0) {
    FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    setenv("MYSQL_PWD", password.c_str(), 1);  // not on the command line, where ps shows it
    std::vector<char*> a;
    // The pointers borrow the strings' own buffers, which stay alive until execvp replaces the
    // process. The cast is needed because execvp takes non-const pointers, though it does not
    // write through them.
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // Reached only when execvp fails, for example because the client is not installed. _exit skips
    // the exit handlers and stdio buffers inherited from the parent, and the parent sees 127 as a
    // failed run.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "mariadb client failed (status %d)\n", status);
    std::exit(1);
  }
  // The time covers process start, connecting, the query and the output, because the clock started
  // before fork and stops after the client has exited.
  return Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 200000;
  tarni::utils::log::Std().SetLevel(tarni::utils::log::kInfo);  // no per-statement trace lines
  std::string host = Env("TARNI_TEST_MYSQL_HOST"), port = Env("TARNI_TEST_MYSQL_PORT"),
              user = Env("TARNI_TEST_MYSQL_USER"), pw = Env("TARNI_TEST_MYSQL_PASSWORD"),
              dbname = Env("TARNI_TEST_MYSQL_DATABASE");
  auto h = adb::OpenDB(user + ":" + pw + "@tcp(" + host + ":" + port + ")/" + dbname, 0, 4, 4);
  if (!h.ok()) return 1;
  // The process id keeps two runs on one database from using the same table.
  const std::string table = "bench_db_rows_" + std::to_string(getpid());
  if (!adb::DoExec(*h, "CREATE TABLE `" + table +
                           "` (id BIGINT PRIMARY KEY, name VARCHAR(64), size BIGINT, ratio DOUBLE, at DATETIME, "
                           "note VARCHAR(255) NULL)").ok())
    return 1;
  // Fill from the server's sequence engine: one statement.
  if (!adb::DoExec(*h, "INSERT INTO `" + table +
                           "` SELECT seq, CONCAT('file-', seq, '.bin'), seq * 1048576, seq / 7, "
                           "'2024-01-01 00:00:00' + INTERVAL seq SECOND, IF(seq % 3 = 0, NULL, 'some note text') "
                           "FROM seq_1_to_" + std::to_string(n)).ok())
    return 1;
  const std::string sql = "SELECT id, name, size, ratio, at, note FROM `" + table + "`";
  const int kRounds = 5;
  // The start values lie far above a plausible round, so the first round replaces them. Keeping
  // the minimum drops rounds slowed by other load.
  double best_text = 1e9, best_typed = 1e9, best_client = 1e9;
  size_t got = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto rows = adb::DoQuery(*h, sql);
    // The clock is read before the result is checked or freed, so only the call itself is timed.
    best_text = std::min(best_text, Seconds(t0));
    if (!rows.ok()) return 1;
    got = rows->size();
    t0 = std::chrono::steady_clock::now();
    auto typed = (*h)->Query(sql);
    best_typed = std::min(best_typed, Seconds(t0));
    if (!typed.ok()) return 1;
    // --no-defaults has to be the first option, and keeps option files from changing the run. -N
    // drops the column names and -B prints plain tab-separated rows.
    best_client = std::min(best_client, RunClient({"mariadb", "--no-defaults", "-h" + host, "-P" + port, "-u" + user,
                                                    dbname, "-N", "-B", "-e", sql},
                                                   pw));
  }
  // The table goes before the count is checked, so a wrong count does not leave it behind.
  adb::DoExec(*h, "DROP TABLE `" + table + "`").ok();
  if (got != static_cast<size_t>(n)) {
    std::fprintf(stderr, "read %zu rows, expected %ld\n", got, n);
    return 1;
  }
  // With 200000 rows and a best round of 0.1 s this gives 2000000 rows/s.
  double text_rps = n / best_text, typed_rps = n / best_typed, client_rps = n / best_client;
  std::printf("rows per query: %ld (6 columns), best of %d rounds\n", n, kRounds);
  std::printf("%-34s %12.0f rows/s\n", "DoQuery (rows of text)", text_rps);
  std::printf("%-34s %12.0f rows/s\n", "Database::Query (typed rows)", typed_rps);
  std::printf("%-34s %12.0f rows/s\n", "mariadb -N -B -e (to /dev/null)", client_rps);
  std::printf("ratio DoQuery / mariadb client: %.2f\n", text_rps / client_rps);
  std::printf("ratio Query / mariadb client:   %.2f\n", typed_rps / client_rps);
  return 0;
}
