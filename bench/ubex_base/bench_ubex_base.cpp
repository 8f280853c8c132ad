// Ubex base figures. Cipher and NextBlock through Google Benchmark; then the
// I/O buffer writing a file sequentially on tmpfs in 992-byte blocks, next
// to dd writing the same bytes in the same run (printed as a ratio).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ubex/bitmap.h"
#include "ubex/encryption.h"
#include "ubex/iobuffer.h"
#include "ubex/storage.h"

using namespace tarni::ubex;

// Handed to posix_spawnp so that dd runs with this process's environment.
extern char** environ;

// Key setup and creation of the cipher stay outside the timed loop. The buffer is transformed in
// place, so the output of one pass is the input of the next.
static void BM_Cipher(benchmark::State& st) {
  int type = static_cast<int>(st.range(0));
  uint8_t key[64], iv[64];
  ubex_default_key_iv(key, iv);
  ubex_generate_encrypt_key(type, "bench-1", key, iv);
  PayloadCipher* c = PayloadCipher::Create(type, key, false);
  std::vector<uint8_t> buf(992, 0x5A);
  for (auto _ : st) {
    c->Apply(buf.data(), 992, buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
  // Lets the library print bytes per second: 1,000,000 iterations count as 992 MB.
  st.SetBytesProcessed(int64_t(st.iterations()) * 992);
  delete c;
}
// Six runs, one for each cipher type from 0 to 5, which the function reads through range(0).
BENCHMARK(BM_Cipher)->DenseRange(0, 5);

// The shift is done in 64 bits because 2 GiB does not fit a 32-bit int. In blocks of 992 bytes it
// makes 2,164,802 full blocks and a rest of 64 bytes.
constexpr int64_t kSeg = int64_t{2} << 30;

// Sender and receiver in step: every offered block is then held.
static void BM_NextBlockSteady(benchmark::State& st) {
  BitmapList* bm = CreateBitmapList(kSeg, 0, 992, 0);
  for (auto _ : st) {
    uint32_t b = BitmapListNextBlock(bm);
    BitmapListSetBit(bm, b);
    // The acks move the sender's first incomplete mark every so often.
    if ((b & 1023) == 0) BitmapListUpdateFirstIndex(bm, BitmapListGetFirstBitIndex(bm));
    // The library may ask for more iterations than the list has blocks, so a completed list is
    // replaced by a new one, with the timer paused to leave that out.
    if (BitmapListCheckCompleted(bm)) {
      st.PauseTiming();
      DestroyBitmapList(bm);
      bm = CreateBitmapList(kSeg, 0, 992, 0);
      st.ResumeTiming();
    }
  }
  DestroyBitmapList(bm);
}
BENCHMARK(BM_NextBlockSteady);

// Worst case: a full 80000-byte window without a missing block behind a
// first incomplete byte (each call scans the whole window).
static void BM_NextBlockFullWindow(benchmark::State& st) {
  BitmapList* bm = CreateBitmapList(kSeg, 0, 992, 0);
  for (int i = 0; i < 8 * 80000; ++i) BitmapListNextBlock(bm);
  // Starts at 1 so that block 0 stays missing and holds the window at its beginning. The 640,000
  // blocks offered above are the 80000 bytes times 8 bits.
  for (uint32_t b = 1; b < 8 * 80000; ++b) BitmapListSetBit(bm, b);
  for (auto _ : st) benchmark::DoNotOptimize(BitmapListNextBlock(bm));
  DestroyBitmapList(bm);
}
BENCHMARK(BM_NextBlockFullWindow);

static double CpuSec(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static void IOBufferVersusDd() {
  const char* dir = "/dev/shm";
  const int bs = 992, blocks = 128;
  const int64_t total = int64_t{512} << 20;
  // Rounded down to whole blocks: 536,870,912 / 992 gives 541,200 blocks, or 536,870,400 bytes.
  const int64_t n = total / bs;
  std::string name = "ubex_bench_" + std::to_string(getpid());
  StdStorageInfo info{};
  std::snprintf(info.path, sizeof(info.path), "%s", dir);
  StorageOps* ops = std_storage_new(&info);
  // Flushed before descriptor 2 is redirected, so that text already buffered still reaches the
  // real stderr. The flush before it is restored sends buffered traces to /dev/null in the same
  // way.
  std::fflush(stderr);
  // The storage traces to stderr; keep the figures readable.
  int savedErr = dup(2);
  int devNull = open("/dev/null", O_WRONLY);
  // Descriptor 2 now keeps /dev/null open, so the extra one can be closed. dd inherits the
  // redirection.
  dup2(devNull, 2);
  close(devNull);
  ops->Create(name.c_str(), n * bs, 0, ops->pPrivData);
  std::vector<uint8_t> block(bs, 0x33);
  double cpu0 = CpuSec(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  IOBuffer* b = CreateIOBuffer(name.c_str(), kIOModeWrite, bs * blocks, ops, n * bs);
  for (int64_t i = 0; i < n; ++i) IOBufferWriteAt(b, i * bs, block.data(), bs);
  // Closing the buffer is part of the measured time, so that whatever it still has to write
  // counts.
  int r = DestroyIOBuffer(b);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSec(RUSAGE_SELF) - cpu0;
  // Files on tmpfs occupy memory, so this one goes before dd writes about as much.
  ops->Delete(name.c_str(), 0, ops->pPrivData);
  std_storage_free(ops);

  std::string of = std::string("of=") + dir + "/" + name + ".dd";
  std::string bsArg = "bs=" + std::to_string(bs * blocks);
  std::string count = "count=" + std::to_string(n * bs / (bs * blocks));
  const char* argv[] = {"dd", "if=/dev/zero", of.c_str(), bsArg.c_str(), count.c_str(), "status=none",
                        nullptr};
  // RUSAGE_CHILDREN covers only children that have been waited for, so the second reading has to
  // come after waitpid.
  double ccpu0 = CpuSec(RUSAGE_CHILDREN);
  auto t1 = std::chrono::steady_clock::now();
  pid_t pid;
  // Stays -1 if dd cannot be started; WIFEXITED is false for that value, and the exit code is
  // printed as -1.
  int status = -1;
  if (posix_spawnp(&pid, "dd", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
    waitpid(pid, &status, 0);
  double ddWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  double ddCpu = CpuSec(RUSAGE_CHILDREN) - ccpu0;
  unlink((std::string(dir) + "/" + name + ".dd").c_str());
  std::fflush(stderr);
  dup2(savedErr, 2);
  close(savedErr);

  double gb = double(n * bs) / 1e9;
  std::printf("\nI/O buffer sequential write on tmpfs, %lld bytes in %d-byte writes (result %d):\n",
              static_cast<long long>(n * bs), bs, r);
  std::printf("  iobuffer: %.0f MB/s, %.2f CPU s per GB\n", n * bs / wall / 1e6, cpu / gb);
  std::printf("  dd bs=%d: %.0f MB/s, %.2f CPU s per GB (exit %d)\n", bs * blocks,
              n * bs / ddWall / 1e6, ddCpu / gb, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  // Both rates use the same byte count, so their ratio is the inverse ratio of the times: dd in
  // 0.5 s against 0.4 s for the buffer gives 1.25.
  std::printf("  ratio iobuffer/dd throughput: %.2f\n", ddWall / wall);
}

int main(int argc, char** argv) {
  // Done before the benchmarks run, since BM_Cipher creates its ciphers there.
  EVPOSSL_Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  IOBufferVersusDd();
  return 0;
}
