// One node task's upload and download throughput on loopback next to
// ubexcp against ubexd in the same run (what the node's storage, checks and
// reporting cost), and 50 concurrent upload tasks (node CPU and memory).
//   tarni_node_task_bench [SIZE_MB] [BACKEND]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "node/service/storage.h"
#include "node/service/task_mng.h"
#include "node/service/tasks.h"
#include "node/service/ubex_run.h"
#include "ubex/ubex.h"
#include "utils/utils/log/log.h"

namespace fs = std::filesystem;
using namespace tarni::node::service;
using Clock = std::chrono::steady_clock;

namespace {

// Every task and both baseline transfers use this one file id, and its single segment is named by
// adding "-1", which is also the file name on the client side.
const std::string kFileId = "5f1a2b3c4d5e6f7a8b9c0d1e";

// Returns wall-clock seconds, including the start of the shell and the program. A failed command
// is only reported on stderr and its time is still returned, so figures that follow a "failed"
// line do not describe a transfer.
double Run(const std::string& cmd) {
  auto t0 = Clock::now();
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The directory is the source for "put" and the target for "get". The backend and the -a and -v
// flags repeat those given to ubexd in main, so both ends run with the same settings.
std::string Ubexcp(const std::string& op, uint16_t port, const std::string& name, const fs::path& dir, int backend) {
  return std::string(TARNI_UBEXCP_BIN) + " " + op + " 127.0.0.1 " + std::to_string(port) + " " + name + " -d " +
         dir.string() + " -b " + std::to_string(backend) + " -a -v 0";
}

// The port is computed, not probed: a sum of 12345 gives 30000 + 345 = 30345. The range ends just
// under 32000, where the tasks' port pool begins, so ubexd and a node task do not compete for a
// port.
uint16_t FreePort() { return uint16_t(30000 + (getpid() * 13 + std::rand()) % 2000); }

// The task id is "7e" plus 22 hex digits, 24 characters in all. The whole file is one segment, so
// the average segment size, the profile size and the request size must all be the same number. The
// package id varies with i because the file id does not.
msg::UploadReq Req(int i, uint64_t size, int backend) {
  msg::UploadReq r;
  char id[32];
  std::snprintf(id, sizeof id, "7e%022x", i);
  r.task_id = id;
  r.file.id = kFileId;
  r.file.package_id = "p" + std::to_string(i);
  r.file.num_segs = 1;
  r.file.seg_avg_size = size;
  r.file.seg_start_no = 1;
  r.file.profile.size = size;
  r.segments = {kFileId + "-1"};
  r.ubex_backend = backend;
  r.size = size;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int backend = argc > 2 ? std::atoi(argv[2]) : 0;
  const uint64_t size = mb << 20;
  EnsureUbexInit();
  ubex_setLogLevel(0);
  tarni::utils::log::SetLevel(tarni::utils::log::kError);
  char tmpl[] = "/tmp/tarni-node-bench-XXXXXX";
  // mkdtemp writes the generated name into its argument, which is why the template is a writable
  // array and not a string literal.
  fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "mnt");
  fs::create_directories(root / "client");
  fs::create_directories(root / "ubexd");
  fs::create_directories(root / "down");
  {
    // The enclosing braces close the stream, so the file is complete on disk before ubexcp reads
    // it. The fixed generator seed gives the same bytes in each run.
    std::ofstream out(root / "client" / (kFileId + "-1"), std::ios::binary);
    std::mt19937_64 g(1);
    std::vector<uint64_t> buf(1 << 17);
    // The buffer holds 131,072 words of 8 bytes, 1 MiB, so the default size takes 256 writes. The
    // min keeps the last write from running past the requested size.
    for (uint64_t done = 0; done < size; done += buf.size() * 8) {
      for (auto& v : buf) v = g();
      out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(std::min<uint64_t>(buf.size() * 8, size - done)));
    }
  }
  // Reported states are dropped and a default outcome is returned, so the reporter's own work is
  // part of the measurement without a zone to post to.
  TaskManage mng([](const std::vector<msg::TaskState>&) { return PostOutcome{}; });
  mng.reporter().Start();
  StorageMng storages;
  storages.Add(*FileSystemEntry::New("disk", "fs", (root / "mnt").string(), 1));
  TasksOptions o;
  o.ports = std::make_shared<PortPool>(RandomPortScheduler::New(32000, 32700), RandomPortScheduler::New(32000, 32700),
                                       std::make_shared<PortCheckByListen>());
  o.storages = &storages;
  o.mng = &mng;
  o.auto_iptables = false;
  o.accept_timeout_us = 500000;
  o.zone_id = [] { return std::string("z"); };
  o.node_id = [] { return std::string("n"); };
  TransferTasks tasks(o);
  // Polls until the manager no longer knows the task. There is no time limit, so a task that never
  // leaves the manager would hold the benchmark here.
  auto wait_gone = [&](const std::string& id) {
    while (mng.Find(id)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };

  // ubexd baseline: put then get of the same object.
  uint16_t dport = FreePort();
  pid_t d = fork();
  if (d == 0) {
    // The number strings are temporaries that live until the call ends, which is long enough
    // because a successful execl does not return. The closing null needs the cast since a variadic
    // call does not convert it to a pointer type.
    execl(TARNI_UBEXD_BIN, "ubexd", std::to_string(dport).c_str(), "-d", (root / "ubexd").c_str(), "-b",
          std::to_string(backend).c_str(), "-a", "-v", "0", (char*)nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and stdio flushing that belong to
    // the parent.
    _exit(127);
  }
  // A fixed pause is all that gives ubexd time to listen before the first put.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double base_up = Run(Ubexcp("put", dport, kFileId + "-1", root / "client", backend));
  double base_down = Run(Ubexcp("get", dport, kFileId + "-1", root / "down", backend));
  // Stopping and reaping ubexd here keeps it from running beside the node tasks measured next.
  kill(d, SIGTERM);
  waitpid(d, nullptr, 0);
  // The node download writes the same name into the same directory, so the baseline's copy is
  // removed to let it start without one.
  fs::remove(root / "down" / (kFileId + "-1"));

  // One node task each way.
  auto up = Req(1, size, backend);
  msg::TaskRsp rsp;
  if (auto e = tasks.CreateUploadTask(up, &rsp)) {
    std::fprintf(stderr, "upload task refused: %s\n", e->reason.c_str());
    return 1;
  }
  // The clock covers only the client's run; creating the task came before it and the wait for its
  // end comes after.
  double node_up = Run(Ubexcp("put", uint16_t(rsp.port), kFileId + "-1", root / "client", backend));
  wait_gone(up.task_id);
  msg::DownloadReq dn;
  // Copies only the common part of the upload request. The id then changes from "7e..." to
  // "8e...", so the download is a separate task, and the storage is the place the finished upload
  // reported.
  static_cast<msg::BaseTask&>(dn) = up;
  dn.task_id[0] = '8';
  dn.file.storage = rsp.storage_url;
  msg::TaskRsp drsp;
  if (auto e = tasks.CreateDownloadTask(dn, &drsp)) {
    std::fprintf(stderr, "download task refused: %s\n", e->reason.c_str());
    return 1;
  }
  double node_down = Run(Ubexcp("get", uint16_t(drsp.port), kFileId + "-1", root / "down", backend));
  wait_gone(dn.task_id);

  // Decimal megabits: 256 MiB in one second is 268,435,456 * 8 / 1e6, about 2,147 Mbit/s.
  auto mbit = [&](double s) { return double(size) * 8 / s / 1e6; };
  std::printf("backend %d, %llu MiB\n", backend, (unsigned long long)mb);
  // Both transfers have the same size, so dividing the times gives node speed over ubexd speed: 2
  // s against 2.5 s prints 0.80.
  std::printf("upload   ubexd %.0f Mbit/s  node %.0f Mbit/s  ratio %.2f\n", mbit(base_up), mbit(node_up),
              base_up / node_up);
  std::printf("download ubexd %.0f Mbit/s  node %.0f Mbit/s  ratio %.2f\n", mbit(base_down), mbit(node_down),
              base_down / node_down);

  // 50 concurrent upload tasks of SIZE/50 each (at least 1 MiB).
  const uint64_t small = std::max<uint64_t>(size / 50, 1 << 20);
  // The shared source file is cut down in place, so this must come after the full-size transfers.
  // The default 256 MiB leaves 5,368,709 bytes per task.
  fs::resize_file(root / "client" / (kFileId + "-1"), small);
  rusage r0{};
  // RUSAGE_SELF counts this process alone, so the CPU used by the ubexcp children stays out of the
  // node's figure.
  getrusage(RUSAGE_SELF, &r0);
  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto q = Req(100 + i, small, backend);
    msg::TaskRsp tr;
    if (auto e = tasks.CreateUploadTask(q, &tr)) {
      std::fprintf(stderr, "upload task refused: %s\n", e->reason.c_str());
      return 1;
    }
    ids.push_back(q.task_id);
    // The port is copied into the lambda because tr ends with the loop pass. What is captured by
    // reference outlives the threads, which are joined below.
    clients.emplace_back([&, port = tr.port] { Run(Ubexcp("put", uint16_t(port), kFileId + "-1", root / "client", backend)); });
  }
  for (auto& c : clients) c.join();
  // The wall time runs until the node has let go of every task, not just until the clients exit.
  for (const auto& id : ids) wait_gone(id);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  rusage r1{};
  getrusage(RUSAGE_SELF, &r1);
  auto cpu = [](const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  // On Linux ru_maxrss is in KiB and is the peak of the process's whole life, so the single
  // transfers above count towards it too. More than 100% means more than one core was busy.
  std::printf("50 tasks x %llu KiB: wall %.2f s, node CPU %.2f s (%.0f%% of one core), max RSS %ld MiB\n",
              (unsigned long long)(small >> 10), wall, cpu(r1) - cpu(r0), (cpu(r1) - cpu(r0)) / wall * 100,
              r1.ru_maxrss / 1024);
  fs::remove_all(root);
  return 0;
}
