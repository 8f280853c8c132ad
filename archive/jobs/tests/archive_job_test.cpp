// The archive job against a recording zone: where files are stored, what is
// reported, batching, retries and the final failure, and refused records.
#include <gtest/gtest.h>

#include <filesystem>

#include "archive/jobs/tests/job_fixture.h"
#include "archive/store/bundle.h"

namespace tarni::archive::testing {
namespace {

using transfer::msg::NotifyFileArchivedReq;
using transfer::msg::StorageFileAndMntPath;
using transfer::msg::TransferNotification;

class ArchiveJobTest : public JobTest {
 protected:
  // An uploaded file of `size` bytes in the node's temporary folder.
  ArchiveData SingleFile(size_t size = 1000) {
    data = RandomBytes(size, 3);
    return Upload("a.txt", data, "/docs/");
  }
  std::string Root() { return s.archive_path + "/"; }
  std::string data;
};

TEST_F(ArchiveJobTest, SingleFileStoredAndReportedByRemovalMode) {
  struct Case {
    const char* configured;
    bool moved;
    bool instant_removal;
  } cases[] = {{"", true, false}, {"INSTANT", true, true}, {"instant", false, false}, {"DELAY", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    ZoneStandIn z;
    s.zone_url = z.url;
    s.configured_removal_mode = c.configured;
    s.removal_mode = *c.configured ? c.configured : kInstantRemoval;
    ArchiveData j = SingleFile();
    ASSERT_TRUE(ProcessArchiveData(j, s, {}).ok());

    EXPECT_EQ(ReadAll(Root() + "ws1/docs/a.txt"), data);
    EXPECT_EQ(store::Exists(j.tmp_file), !c.moved);
    EXPECT_EQ(j.archive_path, Root());
    EXPECT_EQ(j.archive_removal_mode, c.configured);
    auto posts = z.Calls("/nodes/storage_file");
    ASSERT_EQ(posts.size(), 1u);
    auto b = Decode<StorageFileAndMntPath>(posts[0].body);
    EXPECT_EQ(b.mnt_path, Root());
    ASSERT_EQ(b.storage_files.size(), 1u);
    EXPECT_EQ(b.storage_files[0].path, "ws1/docs/a.txt");
    EXPECT_EQ(b.storage_files[0].size, 1000u);
    EXPECT_EQ(b.storage_files[0].file_id, kFile);
    EXPECT_EQ(b.storage_files[0].user_id, "u1");
    EXPECT_TRUE(b.storage_files[0].deleted_at.IsZero());
    auto n = z.Calls("/nodes/notify/archived");
    ASSERT_EQ(n.size(), 1u);
    auto nr = Decode<NotifyFileArchivedReq>(n[0].body);
    EXPECT_EQ(nr.file_id, kFile);
    EXPECT_EQ(nr.instant_removal, c.instant_removal);
    for (const auto& call : z.Calls("/nodes/storage_file")) EXPECT_EQ(call.service_key, kJobServiceKey);
    for (const auto& call : n) EXPECT_EQ(call.service_key, kJobServiceKey);
  }
}

TEST_F(ArchiveJobTest, BundleOf65FilesPostsBatchesOf30Then30Then5) {
  tarni::testing::TempDir src;
  for (int i = 0; i < 65; ++i)
    WriteAll(src.path() + "/tree/d" + std::to_string(i % 4) + "/f" + std::to_string(i), RandomBytes(100 + i, i));
  ArchiveData j = SingleFile();
  j.is_unappend = true;
  j.task.composition = 4;
  j.tmp_file = j.tmp_folder + "/tree.bundle";
  auto made = store::Append({src.path() + "/tree"}, j.tmp_file, shm.path(), "", 0);
  ASSERT_TRUE(made.ok()) << made.error().ToString();
  s.configured_removal_mode = s.removal_mode = kInstantRemoval;
  ASSERT_TRUE(ProcessArchiveData(j, s, {}).ok());

  auto posts = zone.Calls("/nodes/storage_file");
  ASSERT_EQ(posts.size(), 3u);
  size_t sizes[3] = {30, 30, 5};
  for (int i = 0; i < 3; ++i) {
    auto b = Decode<StorageFileAndMntPath>(posts[i].body);
    EXPECT_EQ(b.storage_files.size(), sizes[i]);
    for (const auto& f : b.storage_files) {
      EXPECT_EQ(f.path.rfind("ws1/tree/d", 0), 0u) << f.path;
      EXPECT_EQ(ReadAll(Root() + f.path).size(), f.size) << f.path;
    }
  }
  EXPECT_EQ(zone.Calls("/nodes/notify/archived").size(), 1u);
  EXPECT_FALSE(store::Exists(j.tmp_file));  // the bundle goes in mode INSTANT
  EXPECT_EQ(ReadAll(Root() + "ws1/tree/d1/f5"), RandomBytes(105, 5));
  ExpectServiceKeys();
}

TEST_F(ArchiveJobTest, ThirdFailureSendsFailedArchive) {
  zone.FailNext("/nodes/storage_file", 3);
  s.removal_mode = "DELAY";  // copies: every attempt finds its source
  ArchiveData j = SingleFile();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto st = ProcessArchiveData(j, s, {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, 500);
    EXPECT_EQ(j.task.retried_times, attempt);
    EXPECT_TRUE(zone.Calls("/nodes/transfer_notify").empty());
  }
  ASSERT_TRUE(ProcessArchiveData(j, s, {}).ok());
  auto n = zone.Calls("/nodes/transfer_notify");
  ASSERT_EQ(n.size(), 1u);
  auto t = Decode<TransferNotification>(n[0].body);
  EXPECT_EQ(t.ev_type, "failed_archive");
  EXPECT_EQ(t.package_id, kPkg);
  EXPECT_EQ(t.file_id, "");
  EXPECT_TRUE(zone.Calls("/nodes/notify/archived").empty());
  // No copy the zone never recorded is left in the archive; the node keeps its file.
  EXPECT_FALSE(store::Exists(Root() + "ws1/docs/a.txt"));
  EXPECT_EQ(ReadAll(j.tmp_file), data);
}

// In mode INSTANT no attempt leaves the file in the archive unrecorded:
// after the last failure it is back in the node's temporary folder, and
// the transfer service is told.
TEST_F(ArchiveJobTest, InstantLastFailureMovesTheFileBack) {
  zone.FailNext("/nodes/storage_file", 3);
  ArchiveData j = SingleFile(3000);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_FALSE(ProcessArchiveData(j, s, {}).ok());
    EXPECT_EQ(ReadAll(j.tmp_file), data);
    EXPECT_FALSE(store::Exists(Root() + "ws1/docs/a.txt"));
  }
  ASSERT_TRUE(ProcessArchiveData(j, s, {}).ok());
  EXPECT_EQ(zone.Calls("/nodes/storage_file").size(), 3u);
  EXPECT_EQ(ReadAll(j.tmp_file), data);
  EXPECT_FALSE(store::Exists(Root() + "ws1/docs/a.txt"));
  ASSERT_EQ(zone.Calls("/nodes/transfer_notify").size(), 1u);
  EXPECT_EQ(Decode<TransferNotification>(zone.Calls("/nodes/transfer_notify")[0].body).ev_type, "failed_archive");
}

// A bundle's last batch that the zone refuses once: the bundle stays until
// every packed file is recorded, so the next attempt unpacks it again and
// succeeds. Refused three times, the files the zone never recorded leave
// the archive again (the bundle, kept, still holds them).
TEST_F(ArchiveJobTest, BundleStaysUntilItsLastBatchIsRecorded) {
  for (int fails : {1, 3}) {
    SCOPED_TRACE(std::to_string(fails) + " failed last batches");
    ZoneStandIn z;
    s.zone_url = z.url;
    s.archive_path = disk.path() + "/archive" + std::to_string(fails);
    int calls = 0, failed = 0;
    z.Handle("/nodes/storage_file", [&](const std::string&) {
      // Batches of 30, 30 and 5: the 5 fail `fails` times.
      if (++calls % 3 == 0 && failed < fails) {
        ++failed;
        return std::pair<int, std::string>{500, R"({"errno":150,"errmsg":"zone access failed"})"};
      }
      return std::pair<int, std::string>{200, "{}"};
    });
    tarni::testing::TempDir src;
    for (int i = 0; i < 65; ++i) WriteAll(src.path() + "/tree/f" + std::to_string(i), RandomBytes(50 + i, i));
    ArchiveData j = SingleFile();
    j.mnt_path = mnt + "/" + std::to_string(fails);
    j.is_unappend = true;
    j.task.composition = 4;
    j.tmp_file = j.tmp_folder + "/tree.bundle";
    ASSERT_TRUE(store::Append({src.path() + "/tree"}, j.tmp_file, shm.path(), "", 0).ok());
    s.configured_removal_mode = s.removal_mode = kInstantRemoval;
    ASSERT_FALSE(ProcessArchiveData(j, s, {}).ok());
    EXPECT_TRUE(store::Exists(j.tmp_file)) << "the bundle goes only after its last batch";
    Status st = ProcessArchiveData(j, s, {});
    if (fails == 1) {
      ASSERT_TRUE(st.ok()) << st.error().ToString();
      EXPECT_FALSE(store::Exists(j.tmp_file));
      for (int i = 0; i < 65; ++i) EXPECT_EQ(ReadAll(Root() + "ws1/tree/f" + std::to_string(i)).size(), size_t(50 + i));
      EXPECT_EQ(z.Calls("/nodes/notify/archived").size(), 1u);
      EXPECT_TRUE(z.Calls("/nodes/transfer_notify").empty());
      continue;
    }
    ASSERT_FALSE(st.ok());
    ASSERT_TRUE(ProcessArchiveData(j, s, {}).ok());
    EXPECT_TRUE(store::Exists(j.tmp_file));
    // The 60 recorded files stay; the 5 the zone never took are gone.
    int stored = 0;
    for (int i = 0; i < 65; ++i) stored += store::Exists(Root() + "ws1/tree/f" + std::to_string(i));
    EXPECT_EQ(stored, 60);
    ASSERT_EQ(z.Calls("/nodes/transfer_notify").size(), 1u);
    EXPECT_TRUE(z.Calls("/nodes/notify/archived").empty());
  }
}

// A failed_archive notice the zone does not take at first is tried again.
TEST_F(ArchiveJobTest, FailedArchiveNoticeIsRetried) {
  zone.FailNext("/nodes/transfer_notify", 2);
  ArchiveData j = SingleFile();
  j.task.package_id = "../x";  // refused at once: the notice is the only call
  ASSERT_TRUE(ProcessArchiveData(j, s, {}).ok());
  EXPECT_EQ(zone.Calls("/nodes/transfer_notify").size(), 3u);
}

// In mode INSTANT the first attempt moved the file before its record post
// failed: the file goes back to the node's folder (nothing unrecorded stays
// in the archive) and the retry moves and posts it again.
TEST_F(ArchiveJobTest, InstantRetryAfterFailedPostPostsAgain) {
  zone.FailNext("/nodes/storage_file", 1);
  ArchiveData j = SingleFile(5000);
  ASSERT_FALSE(ProcessArchiveData(j, s, {}).ok());
  EXPECT_EQ(ReadAll(j.tmp_file), data);
  EXPECT_FALSE(store::Exists(Root() + "ws1/docs/a.txt"));
  ASSERT_TRUE(ProcessArchiveData(j, s, {}).ok());
  EXPECT_FALSE(store::Exists(j.tmp_file));
  EXPECT_EQ(ReadAll(Root() + "ws1/docs/a.txt"), data);
  EXPECT_EQ(zone.Calls("/nodes/storage_file").size(), 2u);
  EXPECT_EQ(zone.Calls("/nodes/notify/archived").size(), 1u);
  EXPECT_TRUE(zone.Calls("/nodes/transfer_notify").empty());

  // An attempt that ended between its move and its post (the consumer
  // stopped): the next finds the target of the recorded size and posts.
  ArchiveData m = SingleFile(5000);
  m.task.filename = "m.txt";
  WriteAll(Root() + "ws1/docs/m.txt", data);
  ASSERT_EQ(::unlink(m.tmp_file.c_str()), 0);
  ASSERT_TRUE(ProcessArchiveData(m, s, {}).ok());
  EXPECT_EQ(zone.Calls("/nodes/storage_file").size(), 3u);

  // Found stored (maybe recorded by the zone already), its post fails: the
  // copy stays in the archive and the file is copied back for the next
  // attempt, so neither loses it.
  ArchiveData q = SingleFile(5000);
  q.task.filename = "q.txt";
  WriteAll(Root() + "ws1/docs/q.txt", data);
  ASSERT_EQ(::unlink(q.tmp_file.c_str()), 0);
  zone.FailNext("/nodes/storage_file", 1);
  ASSERT_FALSE(ProcessArchiveData(q, s, {}).ok());
  EXPECT_EQ(ReadAll(Root() + "ws1/docs/q.txt"), data);
  EXPECT_EQ(ReadAll(q.tmp_file), data);

  // A target of another size is no proof: the attempt fails.
  ArchiveData k = SingleFile(5000);
  ASSERT_EQ(::unlink(k.tmp_file.c_str()), 0);
  k.task.size = 4999;
  EXPECT_FALSE(ProcessArchiveData(k, s, {}).ok());
}

TEST_F(ArchiveJobTest, ArchivedNoticeRetriedBounded) {
  zone.FailNext("/nodes/notify/archived", 2);
  ArchiveData j = SingleFile();
  ASSERT_TRUE(ProcessArchiveData(j, s, {}).ok());
  EXPECT_EQ(zone.Calls("/nodes/notify/archived").size(), 3u);

  ZoneStandIn z;
  s.zone_url = z.url;
  z.FailNext("/nodes/notify/archived", 10);
  ArchiveData k = SingleFile();
  ASSERT_TRUE(ProcessArchiveData(k, s, {}).ok());
  EXPECT_EQ(z.Calls("/nodes/notify/archived").size(), 3u);
  EXPECT_EQ(k.task.retried_times, 0);
}

TEST_F(ArchiveJobTest, HostileRecordsFailAtOnceWithTheirNotice) {
  struct Case {
    const char* name;
    std::function<void(ArchiveData&)> spoil;
  } cases[] = {
      {"package id", [](ArchiveData& j) { j.task.package_id = "../../etc"; }},
      {"file id", [](ArchiveData& j) { j.task.file_id = "1"; }},
      {"file name", [](ArchiveData& j) { j.task.filename = "../../../x"; }},
      {"path", [](ArchiveData& j) { j.task.path = "/../../../../outside/"; }},
      {"save folder", [](ArchiveData& j) { j.archive_save_folder = "../../x"; }},
      {"tmp file", [](ArchiveData& j) { j.tmp_file = "/etc/hostname"; }},
      {"tmp file climbing", [](ArchiveData& j) { j.tmp_file = j.tmp_folder + "/../../x"; }},
      {"relative tmp folder", [](ArchiveData& j) { j.tmp_folder = "upload"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneStandIn z;
    s.zone_url = z.url;
    ArchiveData j = SingleFile();
    c.spoil(j);
    ASSERT_TRUE(ProcessArchiveData(j, s, {}).ok());
    EXPECT_EQ(j.task.retried_times, 0);
    EXPECT_TRUE(z.Calls("/nodes/storage_file").empty());
    auto n = z.Calls("/nodes/transfer_notify");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(Decode<TransferNotification>(n[0].body).ev_type, "failed_archive");
    EXPECT_TRUE(store::Exists(shm.path() + "/upload/a.txt.part"));
  }
  EXPECT_FALSE(store::Exists(disk.path() + "/outside"));
}

// A record whose folders lie outside the node folders of the configuration
// fails at once: nothing is moved or removed (the source stays, also in
// instant mode), nothing reported but the failure.
TEST_F(ArchiveJobTest, RecordsOutsideTheConfiguredRootsMoveNothing) {
  // Files of another program, beside the node's folders.
  const std::string elsewhere = disk.path() + "/elsewhere";
  WriteAll(elsewhere + "/secret.part", "secret");
  struct Case {
    const char* name;
    std::function<void(ArchiveData&)> spoil;
  } cases[] = {
      {"tmp folder elsewhere",
       [&](ArchiveData& j) {
         j.tmp_folder = elsewhere;
         j.tmp_file = elsewhere + "/secret.part";
       }},
      {"tmp folder is a root itself",
       [&](ArchiveData& j) {
         j.tmp_folder = shm.path();
         j.tmp_file = shm.path() + "/upload/a.txt.part";
       }},
      {"tmp folder climbing out of a root", [&](ArchiveData& j) {
         j.tmp_folder = shm.path() + "/../" + std::filesystem::path(elsewhere).filename().string();
       }},
      {"tmp folder through a link inside a root leading elsewhere",
       [&](ArchiveData& j) {
         std::error_code ec;
         std::filesystem::create_symlink(elsewhere, shm.path() + "/link", ec);
         j.tmp_folder = shm.path() + "/link";
         j.tmp_file = shm.path() + "/link/secret.part";
       }},
      {"mnt path elsewhere", [&](ArchiveData& j) { j.mnt_path = elsewhere; }},
      {"mnt path with NUL", [&](ArchiveData& j) { j.mnt_path = mnt + std::string("\0x", 2); }},
  };
  s.removal_mode = kInstantRemoval;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneStandIn z;
    s.zone_url = z.url;
    ArchiveData j = SingleFile();
    c.spoil(j);
    ASSERT_TRUE(ProcessArchiveData(j, s, {}).ok());
    EXPECT_EQ(j.task.retried_times, 0) << "not retried";
    EXPECT_TRUE(z.Calls("/nodes/storage_file").empty());
    auto n = z.Calls("/nodes/transfer_notify");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(Decode<TransferNotification>(n[0].body).ev_type, "failed_archive");
    EXPECT_EQ(ReadAll(elsewhere + "/secret.part"), "secret");
    EXPECT_TRUE(store::Exists(shm.path() + "/upload/a.txt.part"));
    EXPECT_FALSE(store::Exists(s.archive_path + "/ws1")) << "nothing reached the archive";
  }
  // Without any configured root every record is refused.
  s.node_roots.clear();
  ZoneStandIn z;
  s.zone_url = z.url;
  ArchiveData j = SingleFile();
  ASSERT_TRUE(ProcessArchiveData(j, s, {}).ok());
  EXPECT_TRUE(z.Calls("/nodes/storage_file").empty());
  EXPECT_TRUE(store::Exists(shm.path() + "/upload/a.txt.part"));
}

}  // namespace
}  // namespace tarni::archive::testing
