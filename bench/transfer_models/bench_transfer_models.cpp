// Per-operation times of the package-job filter over a million rows and of
// the JSON records that cross programs most often.
//
//   eval "$(bash scripts/services.sh env)"
//   build/bench/transfer_models/bench_transfer_models [rows]
//
// Uses a database of its own on the test MariaDB (created and dropped).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire/transfer/records.h"
#include "transfer/models/job.h"
#include "transfer/models/tables.h"
#include "utils/utils/db/db.h"
#include "utils/utils/log/log.h"

namespace db = tarni::utils::db;
namespace models = tarni::transfer::models;
namespace msg = tarni::transfer::msg;
namespace json = tarni::utils::json;
using Clock = std::chrono::steady_clock;

namespace {

// An unset variable and one set to the empty string both end the process with status 2, so callers
// get a non-empty value and need no check of their own.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: eval \"$(bash scripts/services.sh env)\"\n", name);
    std::exit(2);
  }
  return v;
}

// Mean wall time per call. The clock is read once before and once after the whole loop, so its own
// cost is spread over the iterations: 20 calls in 250 ms give 12500 us. iterations must be above
// zero, as it is the divisor.
template <class F>
double PerOpMicros(int iterations, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / iterations;
}

// Reports a failed status under the name of its step and hands back whether it was good, so a
// setup step can be written as one if with a return.
bool Check(const db::Status& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "%s: %s\n", what, s.error().message.c_str());
  return s.ok();
}

// Returns 1 when the setup or a filter call fails, else 0. rows must be at least 1, since rows - 1
// is the last number of the sequence that generates the jobs.
int RunFilterBench(int64_t rows) {
  std::string host = Env("TARNI_TEST_MYSQL_HOST"), port = Env("TARNI_TEST_MYSQL_PORT"),
              user = Env("TARNI_TEST_MYSQL_USER"), pw = Env("TARNI_TEST_MYSQL_PASSWORD"),
              base = Env("TARNI_TEST_MYSQL_DATABASE");
  // Ends at the slash so that a schema name can be appended: first the existing test database for
  // the admin connection, then the new one.
  std::string dsn_base = user + ":" + pw + "@tcp(" + host + ":" + port + ")/";
  auto admin = db::Database::Open("mysql", dsn_base + base);
  if (!admin.ok()) return std::fprintf(stderr, "%s\n", admin.error().message.c_str()), 1;
  std::string name = "bench_tm_" + std::to_string(::getpid());
  if (!Check((*admin)->Exec("CREATE DATABASE `" + name + "`").status(), "create database")) return 1;
  int rc = 0;
  {
    // The store lives in an inner scope, so it is gone before the admin connection drops the
    // database it works on.
    auto d = db::Database::Open("mysql", dsn_base + name);
    if (!d.ok()) return 1;
    models::Store store(std::shared_ptr<db::Database>(std::move(*d)));
    if (auto s = models::SyncTables(store); !s.ok()) return std::fprintf(stderr, "%s\n", s.error().message.c_str()), 1;
    const int64_t packages = 10000;
    // Rounds up, so a last user with fewer jobs still counts: 1,000,000 rows give 100 users,
    // 1,000,001 give 101. It serves the printed line only; the INSERT works out its users itself.
    const int64_t users = (rows + packages - 1) / packages;
    // The seq_0_to_N tables come from MariaDB's Sequence engine, so the server generates the rows
    // and one statement loads each table. The load time covers both INSERTs.
    auto t0 = Clock::now();
    // Packages p<n> in 100 workspaces; download jobs: package n % 10000, user n / 10000.
    db::Status st = store.db()
                        .Exec("INSERT INTO package (id, project_id, title, create_at, update_at, is_deleted) "
                              "SELECT LPAD(HEX(seq),24,'0'), CONCAT('w', seq % 100), CONCAT('title ', seq), "
                              "NOW() - INTERVAL seq MINUTE, NOW(), 0 FROM seq_0_to_" +
                              std::to_string(packages - 1))
                        .status();
    if (!Check(st, "packages")) return 1;
    // package_id repeats the LPAD(HEX()) form of the package ids, or the jobs would point at no
    // package. Sequence number 423456 becomes a job of user u42 on package number 3456 with state
    // 0, created 3456 minutes ago. The literal 2 has to agree with kOpDownload, which the cases
    // below filter on.
    st = store.db()
             .Exec("INSERT INTO package_job (id, package_id, operation, user_id, state, is_deleted, is_disable, "
                   "create_at, update_at) SELECT LPAD(HEX(seq + 1000000000),24,'0'), LPAD(HEX(seq % " +
                   std::to_string(packages) + "),24,'0'), 2, CONCAT('u', seq DIV " + std::to_string(packages) +
                   "), seq % 4, 0, 0, NOW() - INTERVAL (seq % " + std::to_string(packages) +
                   ") MINUTE, NOW() FROM seq_0_to_" + std::to_string(rows - 1))
             .status();
    if (!Check(st, "package jobs")) return 1;
    double load_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("loaded %lld package jobs over %lld packages for %lld users in %.1f s\n",
                static_cast<long long>(rows), static_cast<long long>(packages), static_cast<long long>(users), load_s);

    struct Case {
      const char* name;
      models::PackageJobFilter f;
    };
    std::vector<Case> cases;
    {
      // Each push_back copies f, so changing it afterwards builds the next case without touching
      // those already stored.
      models::PackageJobFilter f;
      // This user owns the sequence numbers 420,000 to 429,999, so a run needs more than 420,000
      // rows for the user to have jobs at all.
      f.user_id = "u42";
      f.operation = models::kOpDownload;
      f.order_by = "-create";
      cases.push_back({"user's downloads, newest first, page of 20", f});
      f.job_state_mask = 0b0011;
      cases.push_back({"  ... with states 0 and 1", f});
      // Back to zero, so that the title case builds on the first case and not on the one with
      // states.
      f.job_state_mask = 0;
      // Of the 10,000 seeded titles 111 start with this text: number 77, 770 to 779 and 7700 to
      // 7799.
      f.title = "title 77";
      cases.push_back({"  ... with a title search", f});
      // A fresh filter, so neither the user nor the order of the cases above carries over.
      // Workspace w7 holds the 100 packages whose number ends in 07.
      models::PackageJobFilter w;
      w.project_id = "w7";
      w.operation = models::kOpDownload;
      cases.push_back({"one workspace's downloads (no user)", w});
    }
    for (auto& c : cases) {
      models::Pagination page{20, 1, 0};
      size_t got = 0;
      bool ok = true;
      double us = PerOpMicros(20, [&] {
        // page is shared by all 20 calls; the reset keeps a call from starting with the total the
        // one before it left.
        page.total_num = 0;
        auto r = models::GetPackageJobs(store, &c.f, &page);
        // A failed call does not stop the loop. It marks the case as failed, and got keeps the
        // page size of the last good call.
        if (!r.ok()) ok = false;
        else got = r->size();
      });
      if (!ok) rc = 1;
      std::printf("GetPackageJobs %-45s %9.0f us/op (count %lld, page %zu)\n", c.name, us,
                  static_cast<long long>(page.total_num), got);
    }
  }
  (void)(*admin)->Exec("DROP DATABASE IF EXISTS `" + name + "`");
  return rc;
}

// Works in memory only. Each text is encoded once before its timer starts, and the text from the
// last timed encode is the input of the decode runs.
void RunRecordBench() {
  std::vector<msg::TaskState> states(20);
  for (size_t i = 0; i < states.size(); ++i) {
    auto& s = states[i];
    s.manage_center_codename = "tc1";
    s.task_id = "65f1a2b3c4d5e6f708192a3b";
    s.file_id = "65f1a2b3c4d5e6f708192a3c";
    s.segment_id = s.file_id + "-" + std::to_string(i + 1);
    s.state = 1;
    // Grows by 50 MiB per state, from 0 to 950 MiB, so the numbers in the batch differ in length.
    s.traffic = s.bytes = s.accu_bytes = 52428800ull * i;
    s.total_bytes = s.total_traffic = 1ull << 33;
    s.bitrate = 900000000;
    s.timestamp = 1714552200;
    s.storage_name = "data";
    s.operation = 1;
  }
  std::string batch = json::Encode(states);
  double enc = PerOpMicros(20000, [&] { batch = json::Encode(states); });
  std::vector<msg::TaskState> back;
  double dec = PerOpMicros(20000, [&] { (void)json::Decode(batch, back); });
  std::printf("20-state batch (%zu bytes): encode %.1f us/op, decode %.1f us/op\n", batch.size(), enc, dec);

  std::vector<msg::FileInfo> files(20000);
  for (size_t i = 0; i < files.size(); ++i) {
    auto& f = files[i];
    // Starting at 10000 keeps the suffix at five digits up to 29999, so every id is 24 characters
    // long.
    f.id = "65f1a2b3c4d5e6f7081" + std::to_string(10000 + i);
    f.profile.name = "file_" + std::to_string(i) + ".bin";
    f.profile.path = "/project/assets/dir" + std::to_string(i % 100) + "/" + f.profile.name;
    f.profile.abs_path = "/home/user" + f.profile.path;
    // Sizes run from 1 MiB to 1000 MiB and start over after 1000 files.
    f.profile.size = f.profile.origin_size = 1048576ull * (i % 1000 + 1);
    f.profile.type = 1;
    f.profile.digest_method = "md5";
    f.profile.digest = "9e107d9d372bb6826bd81d3542a419d6";
    f.package_id = "65f1a2b3c4d5e6f708192a3d";
    f.num_segs = 1;
    f.seg_avg_size = f.profile.size;
    f.seg_start_no = 1;
  }
  std::string body = json::Encode(files);
  double fenc = PerOpMicros(10, [&] { body = json::Encode(files); });
  std::vector<msg::FileInfo> fback;
  double fdec = PerOpMicros(10, [&] { (void)json::Decode(body, fback); });
  std::printf("20,000-file package body (%.1f MB): encode %.1f ms/op, decode %.1f ms/op\n", body.size() / 1e6,
              fenc / 1000, fdec / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  tarni::utils::log::Std().SetLevel(tarni::utils::log::kWarning);
  int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  // Needs no services, so its figures are out before the filter bench asks for its environment
  // variables.
  RunRecordBench();
  return RunFilterBench(rows);
}
