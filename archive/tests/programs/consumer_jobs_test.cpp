// The consumer program with its real jobs: jobs taken from a broker of its
// own, reported to a recording zone.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "archive/app/queue.h"
#include "archive/jobs/tests/job_fixture.h"
#include "archive/store/s3_client.h"
#include "archive/tests/support/programs.h"
#include "utils/testing/program.h"

namespace tarni::archive {
namespace {

using testing::ArchiveProgram;
using testing::WaitFor;

// The archive record of a file `name` of `data` uploaded into `tmp`, to be
// stored under ws1 from the node storage `mnt`.
std::shared_ptr<ArchiveData> OneFile(const std::string& tmp, const std::string& mnt, const std::string& name,
                                     const std::string& data) {
  auto a = std::make_shared<ArchiveData>();
  a->tmp_folder = tmp + "/up";
  a->tmp_file = a->tmp_folder + "/x.part";
  testing::WriteAll(a->tmp_file, data);
  a->mnt_path = mnt;
  a->archive_save_folder = "ws1";
  a->task.package_id = testing::kPkg;
  a->task.file_id = testing::kFile;
  a->task.user_id = "u1";
  a->task.path = "/";
  a->task.filename = name;
  a->task.size = data.size();
  return a;
}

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

  auto a = OneFile(shm.path(), disk.path() + "/mnt", "x.txt", "data");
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

// An archive job of one file whose record the zone answers 500 for its
// first 2 s: the job is queued again only after its pause (5 s, the
// default), so its second attempt stores and records the file; nothing is
// announced as failed and the archive holds that file alone.
TEST(ArchiveConsumerJobs, AZoneAnswering500ForTwoSecondsDelaysTheArchiveOnly) {
  testing::PrivateBroker broker(10);
  ASSERT_TRUE(broker.Start());
  testing::ZoneStandIn zone;
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> first;
  zone.Handle("/nodes/storage_file", [&](const std::string&) {
    std::lock_guard lk(mu);
    const auto now = std::chrono::steady_clock::now();
    if (!first) first = now;
    if (now - *first < std::chrono::seconds(2))
      return std::pair<int, std::string>{500, R"({"errno":150,"errmsg":"zone access failed"})"};
    return std::pair<int, std::string>{200, "{}"};
  });
  tarni::testing::TempDir disk;
  testing::ShmDir shm;
  const std::string archive = disk.path() + "/archive";
  ArchiveProgram cons(ARCHIVE_CONSUMER_BIN, "consumer");
  cons.WriteConfig(broker.addr(), {{"consumer",
                                    {{"requeue_delays", "5s, 30s"}, {"node_roots", shm.path() + ", " + disk.path() + "/mnt"}}},
                                   {"zone", {{"zone_url", zone.url}}},
                                   {"archive", {{"archive_path", archive}, {"archive_removal_mode", "INSTANT"}}}});
  const std::string data = testing::RandomBytes(300000, 11);
  auto a = OneFile(shm.path(), disk.path() + "/mnt", "x.bin", data);
  {
    testing::Peek peek(broker.addr());
    ASSERT_TRUE(peek.Purge(kQueueName));
    ASSERT_TRUE(peek.Publish(kQueueName, *EncodeRecord(Event{"archive", a})));
  }
  cons.Start();
  ASSERT_TRUE(WaitFor([&] { return zone.Calls("/nodes/notify/archived").size() == 1; }, std::chrono::seconds(120)))
      << cons.run().Log();
  const auto posts = zone.Calls("/nodes/storage_file");
  EXPECT_EQ(posts.size(), 2u) << "one refused attempt, then the stored one";
  EXPECT_TRUE(zone.Calls("/nodes/transfer_notify").empty()) << "no failed_archive";
  EXPECT_EQ(testing::ReadAll(archive + "/ws1/x.bin"), data);
  EXPECT_FALSE(store::Exists(a->tmp_file));
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(archive)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "nothing else in the archive";
  EXPECT_TRUE(WaitFor([&] { return cons.TaskFiles() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(cons.run().Stop(), 0);
}

// An S3 server of this test alone, on a port of its own (the shared one is
// never stopped: other tests use it at the same time).
class PrivateS3 {
 public:
  PrivateS3() : port_(tarni::testing::FreePort()) {}
  ~PrivateS3() { Stop(); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool Start() {
    const std::string bin = tarni::testing::RequireEnv("TARNI_TEST_S3RVER_BIN");
    std::vector<std::string> args = {bin, "-d", dir_.path(), "-a", "127.0.0.1", "-p", std::to_string(port_),
                                     "--no-vhost-buckets", "--silent"};
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back("NODE_OPTIONS=--openssl-legacy-provider");
    std::vector<char*> envp;
    for (auto& x : env) envp.push_back(x.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
    store::S3Client c(Config());
    for (int i = 0; i < 600; ++i) {
      if (c.CreateBucket().ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  store::S3Config Config() const {
    return store::S3Config{"us-east-1", "S3RVER", "S3RVER", "retrieve-archive", Endpoint(), true, true};
  }

 private:
  tarni::testing::TempDir dir_;
  int port_;
  pid_t pid_ = 0;
};

// A retrieve from an S3 archive whose server has stopped: the user's
// request ends with "failed_retrieve" rather than never.
TEST(ArchiveConsumerJobs, ARetrieveWhoseS3IsDownSendsFailedRetrieve) {
  PrivateS3 s3;
  ASSERT_TRUE(s3.Start());
  testing::PrivateBroker broker(11);
  ASSERT_TRUE(broker.Start());
  testing::ZoneStandIn zone;
  tarni::testing::TempDir disk;
  testing::ShmDir shm;
  ArchiveProgram cons(ARCHIVE_CONSUMER_BIN, "consumer");
  const store::S3Config c = s3.Config();
  cons.WriteConfig(broker.addr(), {{"zone", {{"zone_url", zone.url}}},
                                   {"consumer", {{"node_roots", shm.path() + ", " + disk.path() + "/mnt"}}},
                                   {"archive", {{"archive_path", "/arch"}}},
                                   {"archive_s3",
                                    {{"enabled", "true"},
                                     {"region", c.region},
                                     {"access_key_id", c.access_key_id},
                                     {"secret_access_key", c.secret_access_key},
                                     {"bucket", c.bucket},
                                     {"endpoint", c.endpoint},
                                     {"disable_ssl", "true"}}}});
  s3.Stop();
  auto r = std::make_shared<RetrieveData>();
  transfer::msg::AppendFile f;
  f.info.id = "64f0a1b2c3d4e5f607182950";
  f.info.package_id = "64f0a1b2c3d4e5f607182951";
  f.info.profile.name = "x.txt";
  f.paths = {"arch/ws1/x.txt"};
  r->append_files = {f};
  r->cur_dir = "/ws1";
  r->user_id = "u7";
  r->tmp_path = shm.path() + "/tmp";
  r->mnt_path = disk.path() + "/mnt";
  r->storage_type = "fs";
  {
    testing::Peek peek(broker.addr());
    ASSERT_TRUE(peek.Purge(kQueueName));
    ASSERT_TRUE(peek.Publish(kQueueName, *EncodeRecord(Event{"retrieve", r})));
  }
  cons.Start();
  ASSERT_TRUE(WaitFor([&] { return zone.Calls("/nodes/transfer_notify").size() == 1; }, std::chrono::seconds(120)))
      << cons.run().Log();
  transfer::msg::TransferNotification n;
  ASSERT_TRUE(utils::json::Decode(zone.Calls("/nodes/transfer_notify")[0].body, n).ok());
  EXPECT_EQ(n.ev_type, "failed_retrieve");
  EXPECT_EQ(n.user_id, "u7");
  EXPECT_EQ(n.package_id, f.info.package_id);
  EXPECT_NE(cons.run().Log().find("s3 connection error"), std::string::npos);
  EXPECT_TRUE(zone.Calls("/nodes/retrieve_ready").empty());
  EXPECT_TRUE(WaitFor([&] { return cons.TaskFiles() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(cons.run().Stop(), 0);
}

}  // namespace
}  // namespace tarni::archive
