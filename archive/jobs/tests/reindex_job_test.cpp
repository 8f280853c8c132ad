// The re-index job against a recording zone: only missing entries are
// reported, in batch order; a zone that cannot be reached makes it retry.
#include <gtest/gtest.h>

#include "archive/jobs/tests/job_fixture.h"
#include "utils/testing/program.h"

namespace tarni::archive::testing {
namespace {

using transfer::msg::ReindexArchivedFilesCallbackReq;
using transfer::msg::ReindexFile;

class ReindexJobTest : public JobTest {
 protected:
  // 20 entries under the archive: files e0..e19 (every fifth a folder).
  ReindexData Batch() {
    ReindexData j;
    for (int i = 0; i < 20; ++i) {
      ReindexFile f;
      f.mnt_path = "/somewhere/else";
      f.is_folder = i % 5 == 0;
      f.file_path = s.archive_path + "/ws1/e" + std::to_string(i);
      if (f.is_folder)
        EXPECT_TRUE(store::MkdirAll(f.file_path).ok());
      else
        WriteAll(f.file_path, "x");
      j.files.push_back(f);
    }
    return j;
  }
};

TEST_F(ReindexJobTest, ReportsExactlyTheMissingEntriesInOrder) {
  ReindexData j = Batch();
  for (int i : {3, 10, 17}) ASSERT_TRUE(store::RemoveAll(j.files[i].file_path).ok());
  ASSERT_TRUE(ProcessReindexing(&j, s, {}).ok());
  auto calls = zone.Calls("/nodes/files_reindex_callback");
  ASSERT_EQ(calls.size(), 1u);
  auto r = Decode<ReindexArchivedFilesCallbackReq>(calls[0].body).results;
  ASSERT_EQ(r.size(), 3u);
  int want[] = {3, 10, 17};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(r[k].file.file_path, j.files[want[k]].file_path);
    EXPECT_FALSE(r[k].exists);
    EXPECT_EQ(r[k].error_string, "");
    EXPECT_EQ(r[k].file.mnt_path, s.archive_path);
    EXPECT_EQ(r[k].file.is_folder, j.files[want[k]].is_folder);
  }
  ExpectServiceKeys();
}

TEST_F(ReindexJobTest, NothingMissingMakesNoCall) {
  ReindexData j = Batch();
  ASSERT_TRUE(ProcessReindexing(&j, s, {}).ok());
  EXPECT_EQ(zone.Total(), 0u);
  EXPECT_TRUE(ProcessReindexing(nullptr, s, {}).ok());
}

TEST_F(ReindexJobTest, ZoneErrorCountsAsDeliveredUnreachableZoneRetries) {
  ReindexData j = Batch();
  ASSERT_TRUE(store::RemoveAll(j.files[4].file_path).ok());
  zone.FailNext("/nodes/files_reindex_callback", 1, 500);
  EXPECT_TRUE(ProcessReindexing(&j, s, {}).ok());
  EXPECT_EQ(zone.Calls("/nodes/files_reindex_callback").size(), 1u);

  s.zone_url = "http://127.0.0.1:" + std::to_string(tarni::testing::FreePort());
  s.zone_timeout = std::chrono::milliseconds(5000);
  EXPECT_FALSE(ProcessReindexing(&j, s, {}).ok());
}

// Entries outside the archive root are never tested: a batch naming one is
// dropped whole, and the zone hears nothing (not even which files exist).
TEST_F(ReindexJobTest, EntriesOutsideTheArchiveRootDropTheBatch) {
  for (const std::string& path : {std::string("/etc/hostname"), s.archive_path + "/../mnt",
                                   disk.path() + "/elsewhere/missing", std::string("relative/x")}) {
    SCOPED_TRACE(path);
    ReindexData j = Batch();
    ASSERT_TRUE(store::RemoveAll(j.files[3].file_path).ok());  // a missing entry that would be reported
    j.files[5].file_path = path;
    ASSERT_TRUE(ProcessReindexing(&j, s, {}).ok());
    EXPECT_TRUE(zone.Calls("/nodes/files_reindex_callback").empty());
  }
}

}  // namespace
}  // namespace tarni::archive::testing
