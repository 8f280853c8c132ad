// Package events of real package-job flows, and their draining by
// concurrent readers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "transfer/service/core/events/events.h"
#include "transfer/service/core/packages/tests/fixture.h"

namespace tarni::transfer::core::testing {
namespace {

using models::kOpDownload;
using models::kOpUpload;

class EventsTest : public PkgTest {
 protected:
  void SetUp() override {
    PkgTest::SetUp();
    if (HasFatalFailure()) return;
    events_ = std::make_unique<PackageEventManage>(env_, packages_.get(), manager_.get());
    packages_->AddWatcher(events_.get());
  }
  void TearDown() override {
    if (packages_) packages_->WaitIdle();  // no notification may reach a watcher that is gone
    events_.reset();
    PkgTest::TearDown();
  }
  // "type/operation" of each pending event of the user.
  std::vector<std::string> Drain(const std::string& user) {
    packages_->WaitIdle();
    events_->Flush();
    std::vector<std::string> out;
    for (const auto& e : GetPackageEvents(env_, user)) {
      EXPECT_TRUE(e.Pkg.has_value());
      EXPECT_EQ(e.Topic, "");
      EXPECT_FALSE(e.Pkg->ExpiredSoon.has_value());
      out.push_back(e.Pkg->Type + "/" + std::to_string(e.Pkg->Operation));
      last_.push_back(e);
    }
    return out;
  }
  std::unique_ptr<PackageEventManage> events_;
  std::vector<Event> last_;
};

using V = std::vector<std::string>;

TEST_F(EventsTest, UploadDownloadAndDeletion) {
  std::string p = Create("s", {"r1", "r2"}, 1);
  EXPECT_EQ(Drain("r1"), V{});  // the creation itself makes none
  MakeFileJobs(p, "s", kOpUpload);
  FinishAll(p, "s", kOpUpload);
  EXPECT_EQ(Drain("r1"), V{"new/2"});
  EXPECT_EQ(Drain("r2"), V{"new/2"});
  EXPECT_EQ(last_.back().Pkg->ProjectId, "ws1");
  // A receiver added to a downloadable package gets "new" at once.
  auto up = packages_->GetUploadPackageJob(p);
  ASSERT_TRUE(packages_->PackageModifyRecipients((*up), {"r3"}, {}, "s").ok());
  EXPECT_EQ(Drain("r3"), V{"new/2"});
  // r1 downloads: the sender learns of start and finish with r1's name.
  MakeFileJobs(p, "r1", kOpDownload);
  {
    // The file-job manager announces the download's start.
    auto fj = file_jobs_->GetFileJob("r1", Files(p)[0].id, kOpDownload);
    ASSERT_TRUE(fj.ok());
    fj->row.state = models::kFileJobTransferring;
    fj->row.start_at = models::Now();
    file_jobs_->NotifyStart((*fj));
  }
  ASSERT_TRUE(file_jobs_->FileJobUpdateProgress("r1", Files(p)[0].id, kOpDownload, {Files(p)[0].id + "-1"}).ok());
  last_.clear();
  EXPECT_EQ(Drain("s"), (V{"start_downloading/1", "finish_downloading/1"}));
  auto dj = Job(p, "r1", kOpDownload);
  ASSERT_EQ(last_.size(), 2u);
  ASSERT_TRUE(last_[0].Pkg->StartDownloading.has_value());
  EXPECT_EQ(last_[0].Pkg->StartDownloading->id, "r1");
  EXPECT_EQ(last_[0].Pkg->StartDownloading->name, "name of r1");
  EXPECT_EQ(last_[0].Time, std::chrono::duration_cast<std::chrono::seconds>(dj.start_at->time_since_epoch()).count());
  ASSERT_TRUE(last_[1].Pkg->FinishDownloading.has_value());
  EXPECT_EQ(last_[1].Pkg->FinishDownloading->name, "name of r1");
  EXPECT_EQ(last_[1].Time, std::chrono::duration_cast<std::chrono::seconds>(dj.finish_at->time_since_epoch()).count());
  // Removal, then deletion: removed receivers hear of it too.
  ASSERT_TRUE(packages_->PackageModifyRecipients((*up), {}, {"r2"}, "s").ok());
  EXPECT_EQ(Drain("r2"), V{"deleted/2"});
  ASSERT_TRUE(packages_->PackageDelete(p, "s").ok());
  last_.clear();
  EXPECT_EQ(Drain("s"), V{"deleted/1"});
  EXPECT_EQ(last_[0].Pkg->ProjectId, "");  // the package is deleted when the writer reads it
  EXPECT_EQ(Drain("r1"), V{"deleted/2"});
  EXPECT_EQ(Drain("r2"), V{"deleted/2"});
  // Read twice: nothing more.
  EXPECT_EQ(Drain("s"), V{});
}

TEST_F(EventsTest, NewReachesEnabledReceiversOnceWhenDownloadable) {
  std::string p = Create("s", {"r1", "r2"}, 2);
  auto up = packages_->GetUploadPackageJob(p);
  ASSERT_TRUE(up.ok());
  // Before the package is downloadable: a removed receiver hears of the
  // removal, an added one hears nothing yet.
  ASSERT_TRUE(packages_->PackageModifyRecipients((*up), {"r3"}, {"r2"}, "s").ok());
  EXPECT_EQ(Drain("r2"), V{"deleted/2"});
  EXPECT_EQ(Drain("r3"), V{});
  MakeFileJobs(p, "s", kOpUpload);
  // The first finished file makes the package downloadable: every enabled
  // receiver, the late one too, gets one "new"; the removed one none.
  auto files = Files(p);
  ASSERT_TRUE(file_jobs_->FileJobForceFinish("s", files[0].id, kOpUpload).ok());
  EXPECT_EQ(Drain("r1"), V{"new/2"});
  EXPECT_EQ(Drain("r3"), V{"new/2"});
  EXPECT_EQ(Drain("r2"), V{});
  EXPECT_TRUE(Pkg(p).is_downloadable);
  // Later segments make no second "new".
  ASSERT_TRUE(file_jobs_->FileJobForceFinish("s", files[1].id, kOpUpload).ok());
  EXPECT_EQ(Drain("r1"), V{});
  EXPECT_EQ(Drain("r3"), V{});
}

TEST_F(EventsTest, ExpiryAndFinishedAll) {
  std::string p = Create("s", {}, 1);
  MakeFileJobs(p, "s", kOpUpload);
  FinishAll(p, "s", kOpUpload);
  last_.clear();
  EXPECT_EQ(Drain("s"), V{"finished_all/1"});
  auto up = Job(p, "s", kOpUpload);
  EXPECT_EQ(last_[0].Time,
            std::chrono::duration_cast<std::chrono::seconds>(up.finish_all_at->time_since_epoch()).count());
  packages_->OnPackageExpires(p, "expires_after_download");
  EXPECT_EQ(Drain("s"), V{"expired/1"});
}

TEST_F(EventsTest, ArchivePackageTellsNoDownloadProgress) {
  std::string p = Create("s", {"archive", "r1"}, 1);
  MakeFileJobs(p, "s", kOpUpload);
  FinishAll(p, "s", kOpUpload);
  MakeFileJobs(p, "r1", kOpDownload);
  FinishAll(p, "r1", kOpDownload);
  EXPECT_EQ(Drain("s"), V{});
  EXPECT_EQ(Drain("r1"), V{"new/2"});
  EXPECT_EQ(Drain("archive"), V{});
}

TEST_F(EventsTest, AddedFilesListTheirIds) {
  std::string p = Create("s", {"r1"}, 1, 3);
  std::vector<models::File> more(2);
  auto up = packages_->GetUploadPackageJob(p);
  ASSERT_TRUE(packages_->PackageAddFiles((*up), more, DefaultUnpacker()).ok());
  last_.clear();
  EXPECT_EQ(Drain("r1"), V{"add_files/2"});
  EXPECT_EQ(last_[0].Pkg->AddFiles, (V{more[0].id, more[1].id}));
  auto ttl = redis_->Do({"TTL", PackageEventsKey(env_, "r1")});
  EXPECT_EQ(ttl->integer, -2);  // drained: the list is gone
}

TEST_F(EventsTest, ListLivesThirtyMinutesAfterTheLastAppend) {
  events_->OnPackageReceiversRemoved("p1", {"u1"}, "x");
  events_->Flush();
  auto ttl = redis_->Do({"TTL", PackageEventsKey(env_, "u1")});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 1790);
  EXPECT_LE(ttl->integer, 1800);
}

TEST_F(EventsTest, UndecodableEntryIsSkipped) {
  const std::string key = PackageEventsKey(env_, "u2");
  ASSERT_TRUE(redis_->Do({"RPUSH", key, "not json"}).ok());
  events_->OnPackageReceiversRemoved("p2", {"u2"}, "x");
  events_->Flush();
  auto got = GetPackageEvents(env_, "u2");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Pkg->PackageId, "p2");
  EXPECT_TRUE(GetPackageEvents(env_, "nobody").empty());
}

TEST_F(EventsTest, TwoReadersDrainEachEventOnce) {
  constexpr int kEvents = 300;
  for (int i = 0; i < kEvents; ++i) events_->OnPackageReceiversRemoved("pkg" + std::to_string(i), {"u"}, "x");
  events_->Flush();
  std::vector<std::string> seen[2];
  std::thread readers[2];
  for (int r = 0; r < 2; ++r) {
    readers[r] = std::thread([&, r] {
      // Each reader takes a few at a time by reading while the other reads.
      for (int round = 0; round < 50; ++round)
        for (const auto& e : GetPackageEvents(env_, "u")) seen[r].push_back(e.Pkg->PackageId);
    });
  }
  for (auto& t : readers) t.join();
  std::multiset<std::string> all(seen[0].begin(), seen[0].end());
  all.insert(seen[1].begin(), seen[1].end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kEvents));
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kEvents));
  // Each reader's share keeps the list order.
  for (auto& s : seen) {
    std::vector<int> n;
    for (auto& id : s) n.push_back(std::stoi(id.substr(3)));
    EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
  }
}

}  // namespace
}  // namespace tarni::transfer::core::testing
