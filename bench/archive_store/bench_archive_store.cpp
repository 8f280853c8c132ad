// Archive store throughput beside the usual tools, measured side by side in
// one run (same disk, same S3 server) and printed as ratios.
//
//   eval "$(bash scripts/services.sh env)"
//   build/bench/archive_store/tarni_archive_store_bench [--file-mib 1024] [--files 10000]
//       [--s3-mib 256] [--slice-mb 500] [--dir /var/tmp] [--only s3|bundle|slice]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/store/adapter.h"
#include "archive/store/bundle.h"
#include "archive/store/cipher.h"
#include "archive/store/fsutil.h"

using namespace tarni::archive::store;

namespace {

// Reads the steady clock, so differences stay right even if the system time is adjusted during a
// run. The value means nothing by itself; subtract two calls to get seconds.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs a command (argument vector, no shell); its wall time, or -1 on failure.
// `peak_kib` gets the child's peak resident size.
double Run(std::vector<std::string> argv, long* peak_kib = nullptr, const std::vector<std::string>& env = {}) {
  // Taken before the fork, so a tool's time includes process creation, loading and exit.
  double t0 = Now();
  pid_t p = ::fork();
  if (p == 0) {
    // putenv keeps the pointer instead of copying the text. That works here because `env` stays
    // alive in the child until exec replaces the process.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // execvp wants a null-terminated array of writable pointers. These point into the child's own
    // copy of `argv`.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest value over
  // all children waited for so far.
  struct rusage ru {};
  ::wait4(p, &st, 0, &ru);
  if (peak_kib) *peak_kib = ru.ru_maxrss;
  // A command that cannot be started exits with 127 in the child and so also ends up here as -1.
  // Callers must test for a negative time before they divide by it.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return Now() - t0;
}

// Fills a file with pseudo-random bytes. The seed is the size, so one size gives the same content
// in every run, and equal-sized files are identical. A short or failed write ends the whole
// program, because timings on an incomplete source would mean nothing.
void WriteRandomFile(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // 1 << 17 words of 8 bytes make a 1 MiB buffer.
  std::vector<uint64_t> buf(1 << 17);
  std::mt19937_64 rng(size);
  for (uint64_t done = 0; done < size;) {
    for (auto& v : buf) v = rng();
    // The last piece is cut to what is left: a size of 1,500,000 is written as 1,048,576 and then
    // 451,424 bytes.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() * 8, size - done));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      std::perror("write");
      std::exit(1);
    }
    done += n;
  }
  ::close(fd);
}

// Evicts a file from the page cache so that the next reader goes to the disk. The sync comes first
// because POSIX_FADV_DONTNEED does not discard dirty pages. A file that cannot be opened is
// skipped silently.
void DropCacheOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// This is a high-water mark for the whole process and never falls, so a later reading also
// includes every earlier phase.
long SelfPeakKib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Returns the value after the first match of `name`. The loop stops one short of the end, so a
// name given last without a value yields the default.
std::string Arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return def;
}

// `ours` and `ref` are seconds, not rates. The ratio is the reference time over ours, so above 1
// means ours is faster: 100 MB in 0.5 s against 1.0 s prints 200.0, 100.0 and 2.00.
void Row(const char* what, double mb, double ours, double ref) {
  std::printf("| %-34s | %8.1f MB/s | %8.1f MB/s | %5.2f |\n", what, mb / ours, mb / ref, ref / ours);
}

void BenchS3(const std::string& dir, uint64_t mib) {
  const char* ep = std::getenv("TARNI_TEST_S3_ENDPOINT");
  if (!ep) {
    std::printf("s3: TARNI_TEST_S3_ENDPOINT is not set (start the S3 server with scripts/services.sh)\n");
    return;
  }
  S3AdapterConfig cfg;
  cfg.s3.endpoint = ep;
  cfg.s3.access_key_id = std::getenv("TARNI_TEST_S3_ACCESS_KEY");
  cfg.s3.secret_access_key = std::getenv("TARNI_TEST_S3_SECRET_KEY");
  cfg.s3.region = std::getenv("TARNI_TEST_S3_REGION");
  // The process id keeps runs on the same server in separate buckets.
  cfg.s3.bucket = "bench-" + std::to_string(::getpid());
  // Path style puts the bucket in the URL path instead of the host name, so the endpoint needs no
  // DNS name for each bucket.
  cfg.s3.force_path_style = cfg.s3.disable_ssl = true;
  S3Adapter a(cfg);
  if (!a.client().CreateBucket().ok()) {
    std::printf("s3: cannot create the bucket\n");
    return;
  }
  const uint64_t size = mib << 20;
  std::string src = dir + "/s3-src.bin";
  WriteRandomFile(src, size);
  // The CLI gets the same credentials and region as the adapter. Turning the metadata service off
  // keeps it from querying an EC2 instance endpoint.
  std::vector<std::string> env = {"AWS_ACCESS_KEY_ID=" + cfg.s3.access_key_id,
                                  "AWS_SECRET_ACCESS_KEY=" + cfg.s3.secret_access_key,
                                  "AWS_DEFAULT_REGION=" + cfg.s3.region, "AWS_EC2_METADATA_DISABLED=true"};
  std::string aws = ::access("/usr/bin/aws", X_OK) == 0 ? "/usr/bin/aws" : "aws";
  // Rates use decimal megabytes although the size is given in MiB: 256 MiB is 268,435,456 bytes,
  // or about 268.4 MB.
  const double mb = size / 1e6;
  std::printf("\nS3 on %s, %llu MiB object (ours: 5 MiB parts x 5; aws: its defaults 8 MiB x 10)\n", ep,
              static_cast<unsigned long long>(mib));
  std::printf("| %-34s | %13s | %13s | ratio |\n|---|---|---|---|\n", "operation", "ours", "aws s3 cp");
  // Baseline taken after the source is written and the adapter is built, so growth beyond it comes
  // from the transfers.
  long base_peak = SelfPeakKib();
  double t0 = Now();
  auto s = a.Upload(src, "bench/ours.bin");
  double up = Now() - t0;
  long up_peak = SelfPeakKib();
  long aws_up_peak = 0;
  double aws_up = Run({aws, "--endpoint-url", ep, "s3", "cp", src, "s3://" + cfg.s3.bucket + "/bench/aws.bin"},
                      &aws_up_peak, env);
  if (!s.ok() || aws_up < 0) {
    std::printf("s3 upload failed\n");
    return;
  }
  Row("upload", mb, up, aws_up);
  std::string dst = dir + "/s3-dst.bin", adst = dir + "/s3-aws.bin";
  t0 = Now();
  s = a.Download("bench/ours.bin", dst);
  double down = Now() - t0;
  long down_peak = SelfPeakKib();
  long aws_down_peak = 0;
  // Both sides fetch the object that our upload stored, into separate destination files, so they
  // read identical data.
  double aws_down = Run({aws, "--endpoint-url", ep, "s3", "cp", "s3://" + cfg.s3.bucket + "/bench/ours.bin", adst},
                        &aws_down_peak, env);
  if (!s.ok() || aws_down < 0) {
    std::printf("s3 download failed\n");
    return;
  }
  Row("download", mb, down, aws_down);
  std::printf("peak resident: ours %ld MiB before, %ld MiB after upload, %ld MiB after download "
              "(whole bench process); aws %ld MiB upload, %ld MiB download\n",
              base_peak / 1024, up_peak / 1024, down_peak / 1024, aws_up_peak / 1024, aws_down_peak / 1024);
  for (auto* k : {"bench/ours.bin", "bench/aws.bin"}) {
    if (!a.client().Delete(k).ok()) std::printf("could not delete %s\n", k);
  }
  ::unlink(src.c_str());
  ::unlink(dst.c_str());
  ::unlink(adst.c_str());
}

void BenchBundle(const std::string& dir, uint64_t mib, int files) {
  std::printf("\nBundle writing on %s (page cache dropped for the sources before each run)\n", dir.c_str());
  std::printf("| %-34s | %13s | %13s | ratio |\n|---|---|---|---|\n", "input", "Append", "cp");
  // One big file.
  std::string big = dir + "/bundle-big.bin";
  WriteRandomFile(big, mib << 20);
  DropCacheOf(big);
  double t0 = Now();
  auto out = Append({big}, dir + "/big.bundle", dir + "/work", "", 0);
  double ours = Now() - t0;
  // Append has just read the source into the cache. Without a second drop, cp would read from
  // memory and look faster.
  DropCacheOf(big);
  double cp = Run({"cp", big, dir + "/big.copy"});
  if (!out.ok() || cp < 0) {
    // Returning early leaves the files in place; main removes the whole directory at the end.
    std::printf("bundle of one file failed\n");
    return;
  }
  char label[64];
  std::snprintf(label, sizeof(label), "one file of %llu MiB", static_cast<unsigned long long>(mib));
  Row(label, (mib << 20) / 1e6, ours, cp);
  // Extraction of the same bundle beside cp of the same file.
  t0 = Now();
  // Extraction is compared with the cp time measured above; no second copy is run. If it fails,
  // its row is left out.
  auto ex = Unappend(*out, dir + "/work", dir + "/unpacked", 0);
  double un = Now() - t0;
  if (ex.ok()) Row("  extracting it (Unappend)", (mib << 20) / 1e6, un, cp);
  ::unlink(big.c_str());
  ::unlink(out->c_str());
  ::unlink((dir + "/big.copy").c_str());
  if (!RemoveAll(dir + "/unpacked").ok()) std::printf("could not clean %s/unpacked\n", dir.c_str());

  // Many small files.
  std::string tree = dir + "/tree";
  uint64_t total = 0;
  // A fixed seed gives the same sequence of file sizes in every run.
  std::mt19937 rng(7);
  for (int i = 0; i < files; ++i) {
    std::string sub = tree + "/d" + std::to_string(i % 100);
    // The first 100 files create d0 to d99, one each, so later files find their folder: file 100
    // goes into d0.
    if (i < 100 && !MkdirAll(sub).ok()) return;
    // Sizes range from 1,024 to 17,407 bytes.
    uint64_t sz = 1024 + rng() % 16384;
    WriteRandomFile(sub + "/f" + std::to_string(i), sz);
    total += sz;
  }
  ::sync();
  // The tree was flushed just before, so writing back its dirty pages does not fall into the timed
  // part.
  t0 = Now();
  out = Append({tree}, dir + "/tree.bundle", dir + "/work", "", 0);
  ours = Now() - t0;
  cp = Run({"cp", "-r", tree, dir + "/tree.copy"});
  if (!out.ok() || cp < 0) {
    std::printf("bundle of the tree failed\n");
    return;
  }
  std::snprintf(label, sizeof(label), "%d files, %.1f MB in all", files, total / 1e6);
  Row(label, total / 1e6, ours, cp);
  t0 = Now();
  ex = Unappend(*out, dir + "/work", dir + "/tree.unpacked", 0);
  un = Now() - t0;
  if (ex.ok()) Row("  extracting it (Unappend)", total / 1e6, un, cp);
  for (auto p : {tree, dir + "/tree.copy", dir + "/tree.unpacked", *out, dir + "/work"}) {
    if (!RemoveAll(p).ok()) std::printf("could not clean %s\n", p.c_str());
  }
}

void BenchSlice(const std::string& dir, uint64_t mb) {
  // Decimal megabytes here, unlike the other two benches: 500 gives 500,000,000 bytes, exactly ten
  // chunks.
  const uint64_t size = mb * 1000000;
  const size_t chunk = 50000000;
  std::string src = dir + "/slice-src.bin", dst = dir + "/slice-dst.bin";
  WriteRandomFile(src, size);
  std::printf("\nSlicing a %llu MB segment in chunks of 50,000,000 bytes (read, cipher, write) on %s\n",
              static_cast<unsigned long long>(mb), dir.c_str());
  std::printf("| %-34s | %13s | %13s | ratio |\n|---|---|---|---|\n", "cipher", "ours", "dd bs=50M");
  // One plain dd copy is the reference for all three cases, so the cipher rows show the cost of
  // encryption on top of copying.
  double dd = Run({"dd", "if=" + src, "of=" + dir + "/dd.bin", "bs=50000000"});
  struct Case {
    const char* name;
    int variant;  // -1 none
  } cases[] = {{"none", -1}, {"AES (Ubex type 5)", 0}, {"SM4-CBC", 1}};
  std::string buf(chunk, '\0');
  for (const auto& c : cases) {
    int in = ::open(src.c_str(), O_RDONLY), out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    double t0 = Now();
    bool ok = true;
    for (uint64_t off = 0; off < size && ok;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, size - off));
      ok = ::pread(in, buf.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
      std::string_view data(buf.data(), n);
      // Declared outside the `if` because `data` may point into it until the write below is done.
      std::string enc;
      if (ok && c.variant >= 0) {
        auto r = CipherChunk(c.variant ? CipherVariant::kSm4 : CipherVariant::kDefault, "64f0a1b2c3d4e5f607182930-1",
                             data, CipherMode::kEncrypt);
        ok = r.ok();
        if (ok) enc = std::move(*r);
        data = enc;
      }
      // Writes `data.size()` bytes, not `n`, since the cipher's output need not be as long as its
      // input. The source offset still advances by the plain length.
      ok = ok && ::write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size());
      off += n;
    }
    double t = Now() - t0;
    ::close(in);
    ::close(out);
    if (!ok || dd < 0) {
      std::printf("slicing with %s failed\n", c.name);
      continue;
    }
    Row(c.name, size / 1e6, t, dd);
  }
  ::unlink(src.c_str());
  ::unlink(dst.c_str());
  ::unlink((dir + "/dd.bin").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = Arg(argc, argv, "--dir", "/var/tmp");
  dir += "/tarni-archive-bench-" + std::to_string(::getpid());
  if (!MkdirAll(dir).ok()) {
    std::printf("cannot make %s\n", dir.c_str());
    return 1;
  }
  std::string only = Arg(argc, argv, "--only", "");
  // An empty `--only` runs all three benches in turn; a value that matches none of the names runs
  // nothing.
  if (only.empty() || only == "s3") BenchS3(dir, std::stoull(Arg(argc, argv, "--s3-mib", "256")));
  if (only.empty() || only == "bundle") {
    BenchBundle(dir, std::stoull(Arg(argc, argv, "--file-mib", "1024")), std::stoi(Arg(argc, argv, "--files", "10000")));
  }
  if (only.empty() || only == "slice") BenchSlice(dir, std::stoull(Arg(argc, argv, "--slice-mb", "500")));
  // Also clears whatever a bench left behind when it returned early.
  if (!RemoveAll(dir).ok()) std::printf("could not remove %s\n", dir.c_str());
  return 0;
}
