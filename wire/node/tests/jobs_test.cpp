/*
 * Encodes and decodes job records to pin their JSON layout: the embedded task's keys sit beside
 * the job's own, in a fixed order, and are read in any letter case.
 */
#include "wire/node/jobs.h"

#include <gtest/gtest.h>

namespace tarni::node::msg {
namespace {
namespace json = tarni::utils::json;

TEST(NodeJobRecords, ArchiveDataKeepsTransferTaskKeysAtTopLevelInOrder) {
  ArchiveData a;
  a.is_unappend = true;
  a.tmp_file = "/s/w/f.bin";
  a.task.file_id = "f1";
  // This is 2^64 - 1, which a signed or floating-point step on the way would alter.
  a.task.size = 18446744073709551615ull;
  a.task.composition = 4;
  std::string text = json::Encode(a);
  // Position 1 is right after the opening brace, so this key comes first.
  EXPECT_EQ(text.find("\"archive_path\""), 1u);
  EXPECT_NE(text.find("\"file_id\":\"f1\""), std::string::npos);
  EXPECT_NE(text.find("\"size\":18446744073709551615"), std::string::npos);
  EXPECT_LT(text.find("archive_save_folder"), text.find("company_id"));
  ArchiveData back;
  ASSERT_TRUE(json::Decode(text, back).ok());
  EXPECT_EQ(back, a);
}

TEST(NodeJobRecords, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  ArchiveData a;
  ASSERT_TRUE(json::Decode(R"({"ARCHIVE_PATH":"/a","Retried_Times":2,"other":1})", a).ok());
  EXPECT_EQ(a.archive_path, "/a");
  EXPECT_EQ(a.task.retried_times, 2);
  RetrieveData r;
  // An empty info object is accepted and leaves the file's fields at their defaults.
  ASSERT_TRUE(json::Decode(R"({"append_file":[{"info":{},"paths":["p"]}],"storage_type":"fs"})", r).ok());
  ASSERT_EQ(r.append_files.size(), 1u);
  EXPECT_EQ(r.append_files[0].paths[0], "p");
  EXPECT_EQ(r.storage_type, "fs");
}

}  // namespace
}  // namespace tarni::node::msg
