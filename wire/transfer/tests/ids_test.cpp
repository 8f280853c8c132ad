/*
 * Checks the segment id and storage URL helpers against literal texts, in both directions.
 * Accepted and refused forms sit in tables of cases, looped over with the input attached to each
 * failure message. Error texts are compared word for word, so rewording one in the helpers means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include "wire/transfer/segment_id.h"
#include "wire/transfer/storage_url.h"

namespace tarni::transfer::msg {
namespace {

TEST(StorageUrlTest, MakeAndParse) {
  // Members are filled in declaration order. The path holds slashes of its own to show that
  // splitting ends after the storage name.
  StorageUrl u{"fs", "zone1", "node7", "data", "pkg/a/b.txt"};
  EXPECT_EQ(u.String(), "fs://zone1/node7/data/pkg/a/b.txt");
  auto p = ParseStorageUrl(u.String());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->type, "fs");
  EXPECT_EQ(p->zone_id, "zone1");
  EXPECT_EQ(p->node_id, "node7");
  EXPECT_EQ(p->storage_name, "data");
  EXPECT_EQ(p->path, "pkg/a/b.txt");
}

TEST(StorageUrlTest, Forms) {
  struct C {
    const char* url;
    bool ok;
    const char* path;
  } cases[] = {
      {"s3://z/n/bucket/", true, ""},
      {"nas://z/n/s/x", true, "x"},
      {"fs://z/n/s", false, ""},      // the path part must be present
      {"fs://z/n", false, ""},
      {"fs://z//s/x", false, ""},     // empty node id
      {"fs:///n/s/x", false, ""},     // empty zone id
      {"://z/n/s/x", false, ""},
      {"z/n/s/x", false, ""},
      {"", false, ""},
      // Read literally: no percent decoding, and "?" and "#" are plain characters.
      {"fs://z/n/s/100%/a%2Fb.txt", true, "100%/a%2Fb.txt"},
      {"nas://z/n/s/q?x=1#frag", true, "q?x=1#frag"},
      {"fs://z/n/s/#", true, "#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = ParseStorageUrl(c.url);
    ASSERT_EQ(p.has_value(), c.ok);
    // The path is compared only for accepted URLs; ASSERT_EQ has already settled that p holds a
    // value.
    if (c.ok) EXPECT_EQ(p->path, c.path);
  }
  // ParseStorageUrl takes "ftp" as a scheme; this is the separate test that refuses it.
  EXPECT_TRUE(IsStorageType("fs"));
  EXPECT_TRUE(IsStorageType("nas"));
  EXPECT_TRUE(IsStorageType("s3"));
  EXPECT_FALSE(IsStorageType("ftp"));
}

TEST(SegmentIdTest, StartNumber) {
  EXPECT_EQ(MakeSegmentId("f", 0), "f-1");
  EXPECT_EQ(MakeSegmentId("f", 0, 0), "f-0");
  EXPECT_EQ(ParseSegmentIndex("f-1").index, 0);
  EXPECT_EQ(ParseSegmentIndex("f-0", 0).index, 0);
  // With the default start number 1, "+2" is read as 2 and gives index 1.
  EXPECT_EQ(ParseSegmentIndex("f-+2").index, 1);
}

TEST(StorageUrlTest, ReservedCharactersInNames) {
  // Characters a URL parser would treat as escapes, queries or fragments
  // stay in the part they are written in.
  auto p = ParseStorageUrl("s3://z%41/n?1/buck#et/dir/file?.txt");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->zone_id, "z%41");
  EXPECT_EQ(p->node_id, "n?1");
  EXPECT_EQ(p->storage_name, "buck#et");
  EXPECT_EQ(p->path, "dir/file?.txt");
}

// The index column counts only in rows with an empty error. The first row is 17 - 1 = 16; the
// "f2-3" row parses well and fails on the file id alone.
TEST(SegmentIdTest, IndexOfFile) {
  struct C {
    const char* seg;
    const char* file;
    int64_t start;
    int64_t index;
    const char* error;
  } cases[] = {
      {"f1-17", "f1", 1, 16, ""},
      {"f1-0", "f1", 0, 0, ""},
      {"f1-17-2", "f1", 1, 0, "Invalid seg id: f1-17-2"},
      {"f1", "f1", 1, 0, "Invalid seg id: f1"},
      {"f2-3", "f1", 1, 0, "Segs f2-3 does not belong to file f1"},
      {"f1-x", "f1", 1, 0, "parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seg);
    auto r = GetSegmentIndex(c.seg, c.file, c.start);
    EXPECT_EQ(r.error, c.error);
    if (r.ok()) EXPECT_EQ(r.index, c.index);
  }
}

}  // namespace
}  // namespace tarni::transfer::msg
