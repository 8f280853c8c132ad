// The road client's own pieces: cutting a file into its segments and joining
// them again, the segment plan read from a file record, and ubexcp runs that
// fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "tests/e2e/road_client/road_client.h"
#include "utils/testing/test_env.h"

namespace tarni::e2e {
namespace {

// The same seed gives the same bytes on every run. An existing file is overwritten, which the
// short-segment test relies on, and the stream is a temporary, so the data is flushed before the
// function returns.
void WriteRandom(const std::string& path, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(n, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary) << data;
}

// The file record fields that PlanOf reads. The fixed Id is the stem of the segment names, as in
// "5f0000000000000000000001-1".
Json Record(uint64_t size, int64_t segs, uint64_t avg, int64_t start) {
  return Json{{"Id", "5f0000000000000000000001"}, {"size", size}, {"NumSegs", segs}, {"SegAvgSize", avg},
              {"SegStartNo", start}};
}

TEST(RoadSegments, SplitAndJoinKeepTheBytes) {
  struct Case {
    uint64_t size;
    int64_t segs;
    uint64_t avg;
    int64_t start;
    std::vector<uint64_t> sizes;
  };
  // In the first case three full segments take 3 * 1048576 = 3145728 bytes, which leaves 524288
  // for the fourth.
  const Case cases[] = {
      {3670016, 4, 1048576, 1, {1048576, 1048576, 1048576, 524288}},  // 3.5 MiB, last one short
      {4096, 2, 2048, 1, {2048, 2048}},                                // an exact multiple
      {10, 1, 10, 0, {10}},                                            // one segment, numbering from 0
  };
  for (const auto& k : cases) {
    // A new folder per case, since the cases share one Id and their segment names would collide.
    tarni::testing::TempDir dir;
    const std::string src = dir.path() + "/src", out = dir.path() + "/joined";
    WriteRandom(src, k.size, static_cast<unsigned>(k.size));
    auto plan = PlanOf(Record(k.size, k.segs, k.avg, k.start));
    ASSERT_TRUE(plan.ok()) << plan.error();
    auto ids = plan->Ids();
    // Stops the test on a wrong count, because the loop below indexes both lists together.
    ASSERT_EQ(ids.size(), k.sizes.size());
    EXPECT_EQ(ids.front(), "5f0000000000000000000001-" + std::to_string(k.start));
    // SizeOf takes the position from 0, not the segment's number: with a start of 1, position 0 is
    // the segment named "-1".
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(plan->SizeOf(static_cast<int64_t>(i)), k.sizes[i]) << i;
    ASSERT_TRUE(SplitFile(src, *plan, dir.path()).ok());
    ASSERT_TRUE(JoinSegments(*plan, dir.path(), out).ok());
    EXPECT_EQ(*Sha256File(src), *Sha256File(out)) << "size " << k.size;
  }
}

TEST(RoadSegments, JoinRefusesAShortSegment) {
  tarni::testing::TempDir dir;
  WriteRandom(dir.path() + "/src", 4096, 1);
  auto plan = PlanOf(Record(4096, 2, 2048, 1));
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(SplitFile(dir.path() + "/src", *plan, dir.path()).ok());
  // Replaces the second segment, 2048 bytes in the plan, with one of 100, so the join has to
  // notice the size and not just that the file exists.
  WriteRandom(dir.path() + "/" + plan->Ids()[1], 100, 2);
  EXPECT_FALSE(JoinSegments(*plan, dir.path(), dir.path() + "/out").ok());
}

TEST(RoadSegments, PlansThatDoNotFitTheSizeAreRefused) {
  EXPECT_FALSE(PlanOf(Record(100, 3, 50, 1)).ok());  // the third segment would start past the end
  // Two segments of average size 0 cannot cover 100 bytes.
  EXPECT_FALSE(PlanOf(Record(100, 2, 0, 1)).ok());
  EXPECT_FALSE(PlanOf(Json{{"Id", "x"}}).ok());
  EXPECT_TRUE(PlanOf(Record(0, 0, 0, 1)).ok());  // an empty file has no segment
}

// Checks the digest against the well-known SHA-256 value for "abc". The split and join test only
// compares two digests from the same function, so it would miss one that is wrong in a consistent
// way.
TEST(RoadSegments, Sha256OfAKnownText) {
  tarni::testing::TempDir dir;
  std::ofstream(dir.path() + "/abc") << "abc";
  EXPECT_EQ(*Sha256File(dir.path() + "/abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RoadUbexcp, AFailedRunIsAnErrorWithItsOutput) {
  tarni::testing::TempDir dir;
  auto missing = RunUbexcp({.bin = dir.path() + "/none", .op = "put", .host = "127.0.0.1", .port = 1,
                            .segment = "s-1", .dir = dir.path()});
  EXPECT_FALSE(missing.ok());
  // A program that prints and exits 1: the error carries what it printed.
  const std::string fake = dir.path() + "/fake";
  // Echoes its first and fourth arguments, so the expected "error 7 get s-2" also pins the
  // operation and the segment to those places on the command line.
  std::ofstream(fake) << "#!/bin/sh\necho \"error 7 $1 $4\"\nexit 1\n";
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  auto failed = RunUbexcp({.bin = fake, .op = "get", .host = "127.0.0.1", .port = 9, .segment = "s-2",
                           .dir = dir.path()});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("error 7 get s-2"), std::string::npos) << failed.error().message;
}

TEST(RoadUbexcp, ARunPastItsLimitIsEnded) {
  tarni::testing::TempDir dir;
  const std::string fake = dir.path() + "/slow";
  // With exec, sleep takes over the shell's process, so ending that process ends the sleep too and
  // no child is left running.
  std::ofstream(fake) << "#!/bin/sh\nexec sleep 600\n";
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  auto r = RunUbexcp({.bin = fake, .op = "put", .host = "127.0.0.1", .port = 9, .segment = "s-1",
                      .dir = dir.path(), .limit = std::chrono::seconds(1)});
  ASSERT_FALSE(r.ok());
  // The kind tells a run that was cut off after its 1 second limit from one that failed by itself.
  EXPECT_EQ(r.error().kind, utils::ErrorKind::kTimeout);
}

}  // namespace
}  // namespace tarni::e2e
