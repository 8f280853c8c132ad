// The consumer program with its real jobs: jobs taken from a broker of its
// own, reported to a recording zone.
#include <gtest/gtest.h>

#include "archive/app/queue.h"
#include "archive/jobs/tests/job_fixture.h"
#include "archive/tests/support/programs.h"

namespace tarni::archive {
namespace {

using testing::ArchiveProgram;
using testing::WaitFor;

TEST(ArchiveConsumerJobs, ArchivesRetrievesAndReindexesFromTheQueue) {
  testing::PrivateBroker broker(9);
  ASSERT_TRUE(broker.Start());
  testing::ZoneStandIn zone;
  zone.Handle("/nodes/retrieve_ready", [](const std::string& body) {
    transfer::msg::RetrieveReadyInfo r;
    EXPECT_TRUE(utils::json::Decode(body, r).ok());
    transfer::msg::SliceReq a;
    a.segment_infos.push_back({r.append_files.at(0), {{r.append_files[0].info.id + "-1", 4, 0}}});
    return std::pair<int, std::string>{200, utils::json::Encode(a)};
  });
  tarni::testing::TempDir disk;
  testing::ShmDir shm;
  const std::string archive = disk.path() + "/archive";
  ArchiveProgram cons(ARCHIVE_CONSUMER_BIN, "consumer");
  cons.WriteConfig(broker.addr(), {{"zone", {{"zone_url", zone.url}}},
                                   {"consumer", {{"node_roots", shm.path() + ", " + disk.path() + "/mnt"}}},
                                   {"archive", {{"archive_path", archive}, {"archive_removal_mode", "INSTANT"}}}});

  auto a = std::make_shared<ArchiveData>();
  a->tmp_folder = shm.path() + "/up";
  a->tmp_file = a->tmp_folder + "/x.part";
  testing::WriteAll(a->tmp_file, "data");
  a->mnt_path = disk.path() + "/mnt";
  a->archive_save_folder = "ws1";
  a->task.package_id = testing::kPkg;
  a->task.file_id = testing::kFile;
  a->task.user_id = "u1";
  a->task.path = "/";
  a->task.filename = "x.txt";
  a->task.size = 4;
  auto r = std::make_shared<RetrieveData>();
  transfer::msg::AppendFile f;
  f.info.id = "64f0a1b2c3d4e5f607182940";
  f.info.package_id = "64f0a1b2c3d4e5f607182941";
  f.info.profile.name = "x.txt";
  f.paths = {archive + "/ws1/x.txt"};
  r->append_files = {f};
  r->cur_dir = "/ws1";
  r->user_id = "u1";
  r->tmp_path = shm.path() + "/tmp";
  r->mnt_path = disk.path() + "/mnt";
  r->storage_type = "fs";
  auto x = std::make_shared<ReindexData>();
  x->files = {{"m", archive + "/ws1/x.txt", false}, {"m", archive + "/ws1/missing", false}};
  {
    testing::Peek peek(broker.addr());
    ASSERT_TRUE(peek.Purge(kQueueName));
    ASSERT_TRUE(peek.Publish(kQueueName, *EncodeRecord(Event{"archive", a})));
  }
  cons.Start();
  ASSERT_TRUE(WaitFor([&] { return zone.Calls("/nodes/notify/archived").size() == 1; }, std::chrono::seconds(60)))
      << cons.run().Log();
  EXPECT_EQ(testing::ReadAll(archive + "/ws1/x.txt"), "data");
  {
    testing::Peek peek(broker.addr());
    ASSERT_TRUE(peek.Publish(kQueueName, *EncodeRecord(Event{"retrieve", r})));
    ASSERT_TRUE(peek.Publish(kQueueName, *EncodeRecord(Event{"reindex", x})));
  }
  ASSERT_TRUE(WaitFor([&] { return zone.Calls("/nodes/files_reindex_callback").size() == 1; },
                      std::chrono::seconds(60)))
      << cons.run().Log();
  ASSERT_TRUE(WaitFor([&] { return zone.Calls("/nodes/transfer_notify").size() == 1; }, std::chrono::seconds(60)))
      << cons.run().Log();
  EXPECT_EQ(testing::ReadAll(disk.path() + "/mnt/" + f.info.package_id + "/" + f.info.id + "/" + f.info.id + "-1"),
            "data");
  EXPECT_NE(zone.Calls("/nodes/files_reindex_callback")[0].body.find("missing"), std::string::npos);
  for (const auto& c : zone.Calls("/nodes/storage_file")) EXPECT_EQ(c.service_key, testing::kServiceKey);
  EXPECT_EQ(cons.run().Stop(), 0);
}

}  // namespace
}  // namespace tarni::archive
