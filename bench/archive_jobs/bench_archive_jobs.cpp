// Throughput of the archive and retrieve jobs beside cp, dd and aws s3 cp.
//
//   bench_archive_jobs [--dir /var/tmp] [--file-mib 1024] [--files 10000] [--s3-mib 256]
//
// A zone stand-in in the process answers every call (200; the segment
// layout for retrieve). S3 rows run when TARNI_TEST_S3_* is set.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/jobs/jobs.h"
#include "archive/store/bundle.h"
#include "archive/store/fsutil.h"
#include "utils/utils/http/server.h"
#include "utils/utils/log/log.h"

// Times the archive and retrieve jobs in this process against command-line tools run as child
// processes, and prints each pair as a row of a Markdown table. Main starts a local HTTP server
// that plays the zone, then runs its parts in a fixed order over one temporary directory. The
// parts depend on each other: the retrieve part reads the file the first archive job stored, and
// its request is reused for S3. The settings object is shared too and is switched to S3 in place,
// so that part has to stay last.
extern char** environ;

namespace {

using namespace tarni;
using namespace tarni::archive;
using Clock = std::chrono::steady_clock;

const char* kPkg = "64f0a1b2c3d4e5f60718293a";
const char* kFile = "64f0a1b2c3d4e5f60718293b";

double Secs(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs argv (no shell); its exit status.
int Run(std::vector<std::string> args, const std::vector<std::string>& env_extra = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The extra variables go in front of the inherited ones, so a lookup that takes the first match
  // finds them even if the same name is already set.
  std::vector<std::string> envs(env_extra);
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  // Pointers are collected only after envs is complete: a later push_back could move the strings
  // and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output of the tools is discarded so that it does not land in the middle of the printed table.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Creates the parent directory, then writes n bytes in chunks of up to 1 MiB (131072 words of 8
// bytes). The last chunk is cut to fit, so n = 1000 fills the buffer once and writes 1000 bytes.
// The same seed gives the same contents on each run.
void WriteRandom(const std::string& p, uint64_t n, unsigned seed) {
  (void)store::MkdirAll(store::ParentOf(p));
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(1 << 17);
  for (uint64_t done = 0; done < n;) {
    for (auto& v : buf) v = rng();
    uint64_t k = std::min<uint64_t>(n - done, buf.size() * 8);
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(k));
    done += k;
  }
}

// Rates use 1 MB = 1,000,000 bytes, and the ratio is their time over ours, so above 1 means the
// job was faster. For 1,000,000,000 bytes, 4 s against 5 s prints 250.0 MB/s, 200.0 MB/s and 1.25.
void Row(const char* what, uint64_t bytes, double ours, const char* ref, double theirs) {
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("| %s | %.1f MB/s | %s %.1f MB/s | %.2f |\n", what, mb / ours, ref, mb / theirs, theirs / ours);
  std::fflush(stdout);
}

// The save folder and file name set here have to agree with the path ws1/big.bin under the archive
// directory, which the retrieve parts read back.
ArchiveData Job(const std::string& tmp_folder, const std::string& tmp_file, const std::string& mnt, uint64_t size) {
  ArchiveData j;
  j.tmp_folder = tmp_folder;
  j.tmp_file = tmp_file;
  j.mnt_path = mnt;
  j.archive_save_folder = "ws1";
  j.task.package_id = kPkg;
  j.task.file_id = kFile;
  j.task.path = "/";
  j.task.filename = "big.bin";
  j.task.size = size;
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/var/tmp";
  uint64_t file_mib = 1024, files = 10000, s3_mib = 256;
  // Reads flag and value in pairs; an unknown flag is skipped with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--dir") dir = argv[i + 1];
    if (k == "--file-mib") file_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--files") files = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--s3-mib") s3_mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  utils::log::SetLevel(utils::log::kError);
  std::string work = dir + "/tarni_jobs_bench_XXXXXX";
  // mkdtemp replaces the X characters inside work itself, so the paths built from it below must
  // come after this call.
  if (!::mkdtemp(work.data())) return 1;

  // The zone: 200 for every call, one segment per 100,000,000 bytes for retrieve.
  utils::http::Router r;
  for (const char* p : {"/nodes/storage_file", "/nodes/notify/archived", "/nodes/transfer_notify"})
    r.Handle("POST", std::string("/zone/api/v1") + p, {[](utils::http::Context& c) { c.Json(200, "{}"); }});
  // Plays the zone's part in a retrieve: only the first file of the request is answered, with
  // segments numbered from 1. A size of 1,073,741,824 bytes gives ten segments of 100,000,000 and
  // an eleventh of 73,741,824. A size of 0 gives an empty segment list.
  r.Handle("POST", "/zone/api/v1/nodes/retrieve_ready", {[](utils::http::Context& c) {
             transfer::msg::RetrieveReadyInfo ri;
             (void)utils::json::Decode(c.req.body, ri);  // an undecodable call gets no segments
             transfer::msg::SliceReq a;
             if (!ri.append_files.empty()) {
               transfer::msg::SegmentInfo si{ri.append_files[0], {}};
               uint64_t size = si.append_file.info.profile.size, off = 0;
               for (int n = 1; off < size; ++n) {
                 uint64_t k = std::min<uint64_t>(size - off, 100000000);
                 si.segments.push_back({si.append_file.info.id + "-" + std::to_string(n), k, 0});
                 off += k;
               }
               a.segment_infos.push_back(si);
             }
             c.Json(200, utils::json::Encode(a));
           }});
  utils::http::Server srv(std::move(r), utils::http::ServerOptions{.addr = "127.0.0.1:0", .max_body_bytes = 64u << 20});
  if (!srv.Start().ok()) return 1;
  JobSettings s;
  s.zone_url = "http://127.0.0.1:" + std::to_string(srv.Port());
  s.archive_path = work + "/archive";
  s.removal_mode = s.configured_removal_mode = "DELAY";  // copies: the same bytes move as with cp

  std::printf("| operation | ours | reference | ratio |\n|---|---|---|---|\n");
  // 1. One large file.
  const uint64_t big = file_mib << 20;
  const std::string up = work + "/up", src = up + "/big.part";
  WriteRandom(src, big, 1);
  // Flushes the freshly written source first, so that its pending writes are not charged to cp.
  // The sync inside each timed stretch then makes both sides pay for reaching the disk.
  Run({"sync"});
  auto t = Clock::now();
  Run({"cp", "--", src, work + "/cp.bin"});
  Run({"sync"});
  double cp_s = Secs(t);
  ArchiveData j = Job(up, src, work + "/mnt", big);
  t = Clock::now();
  if (auto st = ProcessArchiveData(j, s, {}); !st.ok()) {
    std::fprintf(stderr, "archive job failed: %s\n", st.error().message.c_str());
    return 1;  // a job not done has no time to report
  }
  Run({"sync"});
  double ours = Secs(t);
  std::string one = "archive job, one " + std::to_string(file_mib) + " MiB file (copy mode)";
  Row(one.c_str(), big, ours, "`cp`", cp_s);

  // 2. Cutting it back into 100,000,000-byte segments.
  RetrieveData rd;
  transfer::msg::AppendFile af;
  af.info.id = "64f0a1b2c3d4e5f60718293c";
  af.info.package_id = "64f0a1b2c3d4e5f60718293d";
  af.info.profile.name = "big.bin";
  // The place where the first archive job put its file, so that job must have succeeded and the
  // archive directory must still exist here.
  af.paths = {s.archive_path + "/ws1/big.bin"};
  rd.append_files = {af};
  rd.cur_dir = "/ws1";
  rd.tmp_path = work + "/tmp";
  rd.mnt_path = work + "/node";
  rd.storage_type = "fs";
  t = Clock::now();
  // Reads the copy cp made in the first part, which is why that file is kept until after the
  // retrieve rows. With conv=fsync, dd flushes its output before it exits, so no separate sync is
  // timed.
  Run({"dd", "if=" + work + "/cp.bin", "of=" + work + "/dd.bin", "bs=50000000", "conv=fsync"});
  double dd_s = Secs(t);
  for (int enc : {0, 5}) {
    // A fresh copy per round keeps the cipher setting out of rd, which the S3 part copies again
    // later.
    RetrieveData x = rd;
    x.append_files[0].info.profile.encryption_type = enc;
    t = Clock::now();
    ProcessRetrieveFiles(x, s, {});
    double rs = Secs(t);
    // The retrieve copies the archived file once before cutting it: both count.
    Row(enc ? "retrieve job, copy + cut with AES (Ubex type 5)" : "retrieve job, copy + cut, no cipher", big, rs,
        "`cp` + `dd bs=50000000`", cp_s + dd_s);
    (void)store::RemoveAll(rd.mnt_path);
  }
  (void)store::RemoveAll(work + "/cp.bin");
  (void)store::RemoveAll(work + "/dd.bin");
  (void)store::RemoveAll(s.archive_path);

  // 3. A bundle of many small files.
  const std::string tree = work + "/tree";
  uint64_t tree_bytes = 0;
  for (uint64_t i = 0; i < files; ++i) {
    // Sizes run from 1000 to 16999 bytes: i = 0 gives 1000, i = 1 gives 8919, i = 2 gives 16838.
    // Since 7919 and 16000 share no factor, no size repeats within 16000 files.
    uint64_t n = 1000 + (i * 7919) % 16000;
    // Files are spread over 100 directories, 100 in each with the default 10000 files. The index
    // is the seed, so contents differ from file to file.
    WriteRandom(tree + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i), n, static_cast<unsigned>(i));
    tree_bytes += n;
  }
  const std::string bundle = up + "/tree.bundle";
  (void)store::Append({tree}, bundle, work, "", 0);
  Run({"sync"});
  t = Clock::now();
  Run({"cp", "-r", "--", tree, work + "/cp_tree"});
  Run({"sync"});
  double cpr = Secs(t);
  // The job is given size 0, so the row's rate is based on tree_bytes, the sum of the file sizes,
  // for both sides.
  ArchiveData b = Job(up, bundle, work + "/mnt", 0);
  b.is_unappend = true;
  b.task.composition = 4;
  t = Clock::now();
  if (auto st = ProcessArchiveData(b, s, {}); !st.ok()) {
    std::fprintf(stderr, "bundle job failed: %s\n", st.error().message.c_str());
    return 1;  // a job not done has no time to report
  }
  Run({"sync"});
  std::string label = "archive job, bundle of " + std::to_string(files) + " files (extract, copy, posts of 30)";
  Row(label.c_str(), tree_bytes, Secs(t), "`cp -r`", cpr);

  // 4. S3.
  const char* ep = std::getenv("TARNI_TEST_S3_ENDPOINT");
  if (ep) {
    // Changes the settings the earlier parts used, so local-disk measurements cannot follow this
    // point.
    s.s3.enabled = true;
    s.s3.endpoint = ep;
    s.s3.access_key_id = std::getenv("TARNI_TEST_S3_ACCESS_KEY");
    s.s3.secret_access_key = std::getenv("TARNI_TEST_S3_SECRET_KEY");
    s.s3.region = std::getenv("TARNI_TEST_S3_REGION");
    s.s3.disable_ssl = true;
    s.s3.bucket = "jobs-bench-" + std::to_string(::getpid());
    // This client is used only to create the bucket, which has to exist before the first upload by
    // either side. The process id in its name separates concurrent runs.
    store::S3Client c(store::S3Config{s.s3.region, s.s3.access_key_id, s.s3.secret_access_key, s.s3.bucket, ep, true,
                                      true});
    if (auto st = c.CreateBucket(); !st.ok()) {
      std::fprintf(stderr, "bucket %s not made: %s\n", s.s3.bucket.c_str(), st.error().message.c_str());
      return 1;
    }
    const uint64_t n = s3_mib << 20;
    const std::string f = up + "/s3.part";
    WriteRandom(f, n, 2);
    // The AWS tool reads its credentials and region from these variables. The last one stops it
    // from querying the EC2 metadata service.
    std::vector<std::string> aws_env = {"AWS_ACCESS_KEY_ID=" + s.s3.access_key_id,
                                        "AWS_SECRET_ACCESS_KEY=" + s.s3.secret_access_key,
                                        "AWS_DEFAULT_REGION=" + s.s3.region, "AWS_EC2_METADATA_DISABLED=true"};
    t = Clock::now();
    Run({"aws", "--endpoint-url", ep, "s3", "cp", f, "s3://" + s.s3.bucket + "/aws.bin"}, aws_env);
    double aws_up = Secs(t);
    t = Clock::now();
    // Fetches the object the previous command uploaded, so the two have to stay in this order.
    Run({"aws", "--endpoint-url", ep, "s3", "cp", "s3://" + s.s3.bucket + "/aws.bin", work + "/aws.bin"}, aws_env);
    double aws_down = Secs(t);
    ArchiveData a = Job(up, f, work + "/mnt", n);
    t = Clock::now();
    if (auto st = ProcessArchiveData(a, s, {}); !st.ok()) {
      std::fprintf(stderr, "s3 archive job failed: %s\n", st.error().message.c_str());
      return 1;  // a job not done has no time to report
    }
    Row("archive job to S3 (upload)", n, Secs(t), "`aws s3 cp`", aws_up);
    RetrieveData x = rd;
    x.append_files[0].paths = {s.archive_path + "/ws1/big.bin"};
    t = Clock::now();
    ProcessRetrieveFiles(x, s, {});
    // The job's time includes cutting the file while the reference only downloads, so the ratio is
    // not like for like; the label says so.
    Row("retrieve job from S3 (download + cut)", n, Secs(t), "`aws s3 cp` (download only)", aws_down);
  }
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB, hence the division by 1024. RUSAGE_SELF leaves out the child
  // processes, so cp, dd and aws do not count.
  std::printf("\npeak resident memory of the benchmark process: %ld MiB\n", ru.ru_maxrss / 1024);
  (void)store::RemoveAll(work);
  srv.Stop();
  return 0;
}
