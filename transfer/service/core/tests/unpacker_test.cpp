/*
 * Checks how a file size is cut into segments, how ids are made and read back, and how stored
 * segment figures are accepted or refused. The tests call the unpacker directly, without a
 * fixture, so each stands alone. Expected values sit on both sides of a limit wherever the rule
 * changes, so a shift by one byte or one index shows up as a failure.
 */
#include "transfer/service/core/unpacker.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace tarni::transfer::core {
namespace {

constexpr uint64_t kMiB = 1024ull * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

struct SizeCase {
  const char* name;
  uint64_t size;
  size_t count;
  uint64_t first;
  uint64_t last;
};

// The rows walk through the three regimes. Up to 25 x 50 MiB = 1250 MiB the size stays at the
// minimum. Above that the count stays 25 and segments grow: 1311768576 / 25 gives 52470743, and
// the last takes the spare byte. At 100 GiB an even split would be 4 GiB, over the 2 GiB ceiling,
// so the count rises to 50, and one more byte opens a 51st segment.
TEST(UnpackerTest, DefaultSizeTable) {
  const SizeCase cases[] = {
      {"one byte", 1, 1, 1, 1},
      {"below min", 10 * kMiB, 1, 10 * kMiB, 10 * kMiB},
      {"exactly min", 50 * kMiB, 1, 50 * kMiB, 50 * kMiB},
      {"120 MiB", 120 * kMiB, 3, 50 * kMiB, 20 * kMiB},
      {"1250 MiB", 1250 * kMiB, 25, 50 * kMiB, 50 * kMiB},
      {"1251 MiB", 1311768576ull, 25, 52470743ull, 52470744ull},
      {"100 GiB", 100 * kGiB, 50, 2 * kGiB, 2 * kGiB},
      {"100 GiB + 1", 100 * kGiB + 1, 51, 2 * kGiB, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DefaultUnpacker().GenerateSegments("f", c.size);
    ASSERT_TRUE(r.ok()) << r.error;
    // Must be an ASSERT: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(r.value.size(), c.count);
    EXPECT_EQ(r.value.front(), c.first);
    EXPECT_EQ(r.value.back(), c.last);
    // The uint64_t start value sets the type of the sum; a plain 0 would add up in int and
    // overflow on the GiB rows.
    EXPECT_EQ(std::accumulate(r.value.begin(), r.value.end(), uint64_t{0}), c.size);
    // Every segment but the last has the first one's size, so num_segs and
    // seg_avg_size give every size back, and the stored form is consistent.
    for (size_t i = 0; i + 1 < r.value.size(); ++i) EXPECT_EQ(r.value[i], c.first);
    EXPECT_EQ(CheckFileSegmenting(c.size, r.value.size(), r.value[0]), "");
  }
  // 120 MiB in detail: 50, 50, 20.
  auto r = DefaultUnpacker().GenerateSegments("f", 120 * kMiB);
  EXPECT_EQ(r.value, (std::vector<uint64_t>{50 * kMiB, 50 * kMiB, 20 * kMiB}));
}

TEST(UnpackerTest, ZeroBytesGiveNoSegments) {
  auto r = DefaultUnpacker().GenerateSegments("f", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.empty());
}

// With all three limits at 1, growth hits the ceiling at once and the count limit is dropped, so
// the count equals the byte size and only kMaxFileSegments can stop it.
TEST(UnpackerTest, SegmentCountIsBoundedByTheBitmapColumn) {
  ClassicUnpacker tiny(1, 1, 1);  // one byte per segment
  ASSERT_TRUE(tiny.IsValid());
  auto ok = tiny.GenerateSegments("f", kMaxFileSegments);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value.size(), kMaxFileSegments);
  auto bad = tiny.GenerateSegments("f", kMaxFileSegments + 1);
  EXPECT_EQ(bad.error, kErrTooManySegments);
}

TEST(UnpackerTest, Validity) {
  EXPECT_TRUE(DefaultUnpacker().IsValid());
  EXPECT_TRUE(ClassicUnpacker(10, 3, 0).IsValid());
  EXPECT_TRUE(ClassicUnpacker(10, 3, 10).IsValid());
  EXPECT_FALSE(ClassicUnpacker(0, 3, 0).IsValid());
  EXPECT_FALSE(ClassicUnpacker(10, 0, 0).IsValid());
  // A ceiling of 9 lies below the minimum of 10; equal values, as above, are still valid.
  EXPECT_FALSE(ClassicUnpacker(10, 3, 9).IsValid());
  EXPECT_EQ(DefaultUnpacker().String(), "<Unpacker(52428800 25 2147483648)>");
  EXPECT_EQ(DefaultUnpacker().SegStartNo(), 1);
}

TEST(UnpackerTest, InvalidWorkspaceLimitsFallBackToDefault) {
  ClassicUnpacker u = WorkspaceUnpacker(50 * kMiB, 25, 10 * kMiB);
  EXPECT_EQ(u.String(), DefaultUnpacker().String());
  // A negative count becomes 0, which IsValid refuses.
  ClassicUnpacker neg = WorkspaceUnpacker(1 * kMiB, -1, 0);
  EXPECT_EQ(neg.String(), DefaultUnpacker().String());
  ClassicUnpacker w = WorkspaceUnpacker(1 * kMiB, 4, 0);
  EXPECT_EQ(w.String(), "<Unpacker(1048576 4 0)>");
  // No ceiling: 10 MiB with at most 4 segments of 1 MiB -> 4 of 2.5 MiB.
  auto r = w.GenerateSegments("f", 10 * kMiB);
  ASSERT_EQ(r.value.size(), 4u);
  EXPECT_EQ(r.value[0], 10 * kMiB / 4);
}

TEST(UnpackerTest, SegmentIdsAndIndexes) {
  const auto& u = DefaultUnpacker();
  EXPECT_EQ(u.GenerateSegmentId("abc", 2), "abc-3");
  auto idx = u.SegmentIndex("abc-3");
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(idx.value, 2);
  // The file part is not compared.
  EXPECT_EQ(u.SegmentIndex("other-1").value, 0);
  // A second hyphen makes the id invalid, so a file id that itself contains one cannot be read
  // back.
  EXPECT_EQ(u.SegmentIndex("a-b-3").error, "Invalid seg id: a-b-3");
  EXPECT_EQ(u.SegmentIndex("abc3").error, "Invalid seg id: abc3");
  EXPECT_FALSE(u.SegmentIndex("abc-x").ok());
  EXPECT_FALSE(u.SegmentIndex("abc-").ok());
  EXPECT_FALSE(u.SegmentIndex("abc-3x").ok());
  // Too many digits for a 64-bit number must give an error, not a wrapped index.
  EXPECT_FALSE(u.SegmentIndex("abc-99999999999999999999").ok());
}

TEST(UnpackerTest, FileIdsAndTheFileLimit) {
  const auto& u = DefaultUnpacker();
  // Index 19999 becomes number 20000 with start number 1, the last one allowed; index 20000 is
  // refused.
  auto a = u.GenerateFileId("p", 19999);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value.size(), 24u);
  EXPECT_EQ(a.value.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(u.GenerateFileId("p", 20000).error, kErrTooManyFiles);
  std::set<std::string> ids;
  // The arguments are the same on every call, so 1000 distinct ids show that uniqueness does not
  // come from them.
  for (int i = 0; i < 1000; ++i) ids.insert(u.GeneratePackageId("u", "t", "n"));
  EXPECT_EQ(ids.size(), 1000u);
}

// The edge is a last segment of one byte: 201 bytes in 3 segments of 100 leaves 1 and passes,
// while 200 leaves 0 and fails. The UINT64_MAX rows would wrap if the check multiplied instead of
// dividing.
TEST(UnpackerTest, StoredSegmentingChecks) {
  struct C {
    uint64_t size;
    int64_t n;
    uint64_t avg;
    bool ok;
  } cases[] = {
      {0, 0, 0, true},   {0, 1, 0, true},    {0, 2, 0, false},  {0, 1, 5, false},
      {250, 3, 100, true}, {200, 3, 100, false}, {201, 3, 100, true}, {250, 0, 0, false},
      {250, 1, 0, false}, {250, -1, 100, false}, {UINT64_MAX, 3, UINT64_MAX / 2, true}, {UINT64_MAX, 4, UINT64_MAX / 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.n) + "/" + std::to_string(c.avg));
    EXPECT_EQ(CheckFileSegmenting(c.size, c.n, c.avg).empty(), c.ok);
  }
}

}  // namespace
}  // namespace tarni::transfer::core
