// The road of one large file through the real manager, transfer service,
// zone and node, next to the ubexcp runs alone inside it (the same node, the
// same run): the ratio is what the services add. Then package creations per
// second, one client and several in parallel.
//
//   road_bench [--mib 1024] [--seg-mib 64] [--dir /var/tmp] [--packages 300] [--clients 8]
//
// --seg-mib is the workspace's smallest segment, which sets the cut.
//
// Needs the test servers (scripts/services.sh start; eval env) and the port
// 127.0.0.1:9008 free.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/e2e/road/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace tarni::e2e;
using namespace tarni::e2e::testing;
using Clock = std::chrono::steady_clock;

uint64_t g_mib = 1024;
std::string g_dir = "/var/tmp";
int g_packages = 300;
int g_clients = 8;
uint64_t g_seg_mib = 64;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(RoadBench, Figures) {
  Platform p(g_seg_mib << 20);
  ASSERT_NO_FATAL_FAILURE(p.Start());
  RoadClient sender = p.SignedIn("sender", kSenderPassword);
  const std::string work = g_dir + "/road_bench." + std::to_string(getpid());
  fs::create_directories(work + "/up");
  fs::create_directories(work + "/down");
  const uint64_t size = g_mib << 20;
  const std::string src = work + "/payload.bin";
  {
    std::ofstream out(src, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (uint64_t i = 0; i < g_mib; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }

  // Upload: the whole road, and the ubexcp runs inside it.
  double ubexcp_up = 0, split = 0;  // seconds
  const auto road_start = Clock::now();
  auto pkg = sender.CreatePackage(OneFilePackage(p.ids().project_id, {p.ids().recipient_id}, "payload.bin", size, "bench"));
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  auto plan = PlanOf((*pkg)["files"][0]);
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto t = Clock::now();
  ASSERT_TRUE(SplitFile(src, *plan, work + "/up").ok());
  split = Since(t);
  auto grant = sender.RequestTransfer(plan->file_id, Json{{"op", "upload"}, {"segments", plan->Ids()}, {"ubex_backend", 0}});
  ASSERT_TRUE(grant.ok()) << grant.error();
  auto up = MoveGranted(*grant, "put", work + "/up", TARNI_UBEXCP_BIN, 0);
  ASSERT_TRUE(up.ok()) << up.error();
  ASSERT_EQ(up->segments.size(), static_cast<size_t>(plan->num_segs));
  ubexcp_up = up->seconds;
  auto done = WaitFileFinished(sender, plan->file_id, std::chrono::seconds(300));
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(CloseUpload(sender, plan->file_id).ok());
  const double road_up = Since(road_start);

  // Download: the same, the ubexcp gets alone inside it. A client binding
  // lapses without keep-alives, so the recipient signs in now.
  RoadClient recipient = p.SignedIn("recipient", kRecipientPassword);
  double ubexcp_down = 0;
  const auto down_start = Clock::now();
  auto dgrant = recipient.RequestTransfer(plan->file_id, Json{{"op", "download"}, {"segments", plan->Ids()},
                                                              {"done_segs", Json::array()}, {"ubex_backend", 0}});
  ASSERT_TRUE(dgrant.ok()) << dgrant.error();
  auto down = MoveGranted(*dgrant, "get", work + "/down", TARNI_UBEXCP_BIN, 0);
  ASSERT_TRUE(down.ok()) << down.error();
  ASSERT_EQ(down->segments.size(), static_cast<size_t>(plan->num_segs));
  ubexcp_down = down->seconds;
  Json close{{"op", "download"}, {"segments", Json::array()}, {"done_segs", plan->Ids()}, {"ubex_backend", 0}};
  auto closed = recipient.Transfer("POST", "/files/" + plan->file_id + "/transfer", &close);
  ASSERT_TRUE(closed.ok() && closed->status == 200);
  const double road_down = Since(down_start);
  t = Clock::now();
  ASSERT_TRUE(JoinSegments(*plan, work + "/down", work + "/got.bin").ok());
  const double join = Since(t);
  EXPECT_EQ(*Sha256File(work + "/got.bin"), *Sha256File(src));
  fs::remove_all(work);

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("road upload   %llu MiB in %lld segments: road %.2f s (%.1f MB/s), ubexcp alone %.2f s (%.1f MB/s), "
              "ratio %.2f; cutting the file %.2f s\n",
              static_cast<unsigned long long>(g_mib), static_cast<long long>(plan->num_segs), road_up, mb / road_up,
              ubexcp_up, mb / ubexcp_up, road_up / ubexcp_up, split);
  std::printf("road download %llu MiB: road %.2f s (%.1f MB/s), ubexcp alone %.2f s (%.1f MB/s), ratio %.2f; "
              "joining %.2f s\n",
              static_cast<unsigned long long>(g_mib), road_down, mb / road_down, ubexcp_down, mb / ubexcp_down,
              road_down / ubexcp_down, join);

  // Package creations per second: one client, then several at once.
  sender = p.SignedIn("sender", kSenderPassword);
  for (int clients : {1, g_clients}) {
    std::vector<RoadClient> cs;
    for (int i = 0; i < clients; ++i) cs.push_back(sender);
    std::atomic<int> next{0}, failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; ++i)
      ts.emplace_back([&, i] {
        while (next.fetch_add(1) < g_packages) {
          auto r = cs[static_cast<size_t>(i)].CreatePackage(
              OneFilePackage(p.ids().project_id, {p.ids().recipient_id}, "f.bin", 4096, "bench"));
          if (!r.ok()) failed.fetch_add(1);
        }
      });
    for (auto& th : ts) th.join();
    const double secs = Since(start);
    EXPECT_EQ(failed.load(), 0);
    std::printf("package creations, %d client(s): %d in %.2f s = %.1f per second (%d failed)\n", clients, g_packages,
                secs, g_packages / secs, failed.load());
  }
  p.StopAll();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mib") g_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--dir") g_dir = argv[i + 1];
    else if (a == "--packages") g_packages = std::atoi(argv[i + 1]);
    else if (a == "--clients") g_clients = std::atoi(argv[i + 1]);
    else if (a == "--seg-mib") g_seg_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: road_bench [--mib N] [--seg-mib N] [--dir DIR] [--packages N] [--clients N]\n");
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
