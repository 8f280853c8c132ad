// Package-job states driven by real file jobs: finish and finish-all rules
// with 0, 1 and 2 receivers, archive packages, downloadable marking, resets,
// and steps whose lock is held elsewhere.
#include <gtest/gtest.h>

#include "transfer/service/core/packages/tests/fixture.h"
#include "transfer/service/tests/write_faults.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::core::testing {
namespace {

using transfer::testing::ErrorLines;

using models::kOpDownload;
using models::kOpUpload;

// With no receivers there is nothing to wait for after the upload, so the second file's finish
// takes the job through finished to finished-all in one step.
TEST_F(PkgTest, NoReceiverFinishesAllWithTheUpload) {
  std::string p = Create("s", {}, 2);
  EXPECT_EQ(rec_.Milestones(), (std::vector<std::string>{"create s 1"}));
  MakeFileJobs(p, "s", kOpUpload);
  auto files = Files(p);
  ASSERT_TRUE(file_jobs_->FileJobForceFinish("s", files[0].id, kOpUpload).ok());
  // One file finished: paused, downloadable once, not finished.
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobPaused);
  EXPECT_TRUE(Pkg(p).is_downloadable);
  EXPECT_TRUE(Job(p, "s", kOpUpload).start_at.has_value());
  ASSERT_TRUE(file_jobs_->FileJobForceFinish("s", files[1].id, kOpUpload).ok());
  auto j = Job(p, "s", kOpUpload);
  EXPECT_EQ(j.state, models::kPkgJobFinishedAll);
  // Two file jobs finished, but the counter follows the package job, which finished once.
  EXPECT_EQ(j.finished_times, 1);
  EXPECT_TRUE(j.finish_all_at.has_value());
  // The full list fixes the order as well as the content: downloadable comes with the first file,
  // and finish precedes finishall. No WaitIdle is needed, because with a free lock the step runs
  // inside the FileJobForceFinish call.
  EXPECT_EQ(rec_.Milestones(),
            (std::vector<std::string>{"create s 1", "downloadable " + p, "finish s", "finishall s"}));
}

// Completion is measured against the package's files, not against the file jobs that exist. Here
// the single file job is finished, but that is one file of two, so the job stays paused.
TEST_F(PkgTest, FewerFileJobsThanFilesIsNotFinished) {
  std::string p = Create("s", {}, 2);
  auto files = Files(p);
  models::FileJob t;
  t.user_id = "s";
  t.file_id = files[0].id;
  t.package_id = p;
  t.operation = kOpUpload;
  ASSERT_TRUE(file_jobs_->CreateFileJob(t).ok());
  ASSERT_TRUE(file_jobs_->FileJobForceFinish("s", files[0].id, kOpUpload).ok());
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobPaused);
  EXPECT_EQ(rec_.Count("finish s"), 0);
}

TEST_F(PkgTest, OneReceiverHoldsFinishAllUntilItsDownloadFinishes) {
  std::string p = Create("s", {"r1"}, 2);
  EXPECT_EQ(rec_.Milestones(), (std::vector<std::string>{"create s 1", "create r1 2"}));
  MakeFileJobs(p, "s", kOpUpload);
  MakeFileJobs(p, "r1", kOpDownload);
  // The upload is complete, but r1 has downloaded nothing yet, so the sender's job stops at
  // finished.
  FinishAll(p, "s", kOpUpload);
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinished);
  EXPECT_EQ(rec_.Count("finishall s"), 0);
  auto files = Files(p);
  ASSERT_TRUE(file_jobs_->FileJobForceFinish("r1", files[0].id, kOpDownload).ok());
  EXPECT_EQ(State(p, "r1", kOpDownload), models::kPkgJobPaused);
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinished);
  // This one call changes two jobs: r1's download becomes finished, and the sender's upload, now
  // waiting for nobody, moves to finished-all.
  ASSERT_TRUE(file_jobs_->FileJobForceFinish("r1", files[1].id, kOpDownload).ok());
  EXPECT_EQ(State(p, "r1", kOpDownload), models::kPkgJobFinished);
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinishedAll);
  EXPECT_EQ(rec_.Count("finish r1"), 1);
  EXPECT_EQ(rec_.Count("finishall s"), 1);
  // A download job never marks the package downloadable: the upload did, once.
  EXPECT_EQ(rec_.Count("downloadable " + p), 1);
}

// r2 gets a download job with the package but no file jobs, so it stands for a receiver who has
// not begun. Its job is what keeps the upload at finished after r1 is done.
TEST_F(PkgTest, DisabledReceiverDoesNotHoldFinishAll) {
  std::string p = Create("s", {"r1", "r2"}, 1);
  MakeFileJobs(p, "s", kOpUpload);
  MakeFileJobs(p, "r1", kOpDownload);
  FinishAll(p, "s", kOpUpload);
  FinishAll(p, "r1", kOpDownload);
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinished);
  // Removing the receiver that has not downloaded finishes the package.
  auto up = packages_->GetUploadPackageJob(p);
  ASSERT_TRUE(up.ok());
  // The two lists are the receivers to add and those to remove; the last argument is stored as the
  // one who disabled the job.
  auto res = packages_->PackageModifyRecipients((*up), {}, {"r2"}, "s");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->removed, (std::vector<std::string>{"r2"}));
  // The check that follows the removal may still be under way when the call returns, so the state
  // is read after the manager is idle.
  packages_->WaitIdle();
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinishedAll);
  // The removed receiver's job stays in the table, marked disabled, and no longer counts towards
  // finish-all.
  auto r2 = Job(p, "r2", kOpDownload);
  EXPECT_TRUE(r2.is_disable);
  EXPECT_EQ(r2.disable_by, "s");
  auto m = rec_.Milestones();
  // Guards the index below: with fewer than two entries, the unsigned m.size() - 2 would wrap
  // around.
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], "removed r2 by s");
  EXPECT_EQ(m.back(), "finishall s");
}

// The flag is handed to FileJobNotifyArchived and selects how the package is deleted once
// everything is archived; the name becomes the suffix of the test's name.
struct ArchiveCase {
  const char* name;
  bool instant;
};

// PkgTest already derives from the gtest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second copy of that base.
class ArchiveTest : public PkgTest, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(ArchiveTest, FinishesAllOnlyWhenArchived) {
  const bool instant = GetParam().instant;
  // Two regular files and a folder.
  models::Package pk;
  // Built by hand because Create makes regular files only, and this case needs a folder among
  // them: type 2 with size 0, at index 2.
  pk.project_id = "ws1";
  pk.num_files = 3;
  std::vector<models::File> files(3);
  for (int i = 0; i < 3; ++i) {
    files[i].name = "f" + std::to_string(i);
    files[i].type = i == 2 ? 2 : models::kFileTypeRegular;
    files[i].size = files[i].origin_size = i == 2 ? 0 : 100;
  }
  // "archive" in the receiver list is a mode, not a user: it sets the save mode and transmission
  // type, and no download job is created, as the single create event below shows.
  ASSERT_TRUE(packages_->CreatePackage("s", pk, files, {"archive"}, DefaultUnpacker()).ok());
  const std::string p = pk.id;
  auto up = Job(p, "s", kOpUpload);
  EXPECT_EQ(up.save_mode, models::kSaveModeArchive);
  EXPECT_EQ(up.transmission_type, models::kTransmissionArchive);
  EXPECT_EQ(rec_.Milestones(), (std::vector<std::string>{"create s 1"}));
  MakeFileJobs(p, "s", kOpUpload);
  FinishAll(p, "s", kOpUpload);
  // All three entries are uploaded and there is no receiver, yet the job is not finished-all as it
  // would be for an ordinary package; archiving has to come first.
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinished);
  // One of the two regular files is archived, so the job must not move yet.
  ASSERT_TRUE(file_jobs_->FileJobNotifyArchived("s", files[0].id, instant).ok());
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinished);
  // The folder never counts; the last regular file's archiving completes it.
  ASSERT_TRUE(file_jobs_->FileJobNotifyArchived("s", files[1].id, instant).ok());
  packages_->WaitIdle();
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinishedAll);
  EXPECT_EQ(rec_.Count("finishall s"), 1);
  auto pkg = Pkg(p);
  EXPECT_TRUE(pkg.is_deleted);
  EXPECT_EQ(pkg.deleted_by, "expires_after_download");
  if (instant) {
    // Deleted through the package deletion: jobs deleted, watchers told.
    EXPECT_TRUE(Job(p, "s", kOpUpload).is_deleted);
    // The trailing 0 is the number of download jobs passed along, since an archive package has
    // none. The delayed scheduler stays empty because the deletion has already been carried out.
    EXPECT_EQ(rec_.Count("delete " + p + " expires_after_download 0"), 1);
    EXPECT_TRUE(scheduler_.scheduled().empty());
  } else {
    // Only marked deleted, and handed to the delayed deletion at once.
    EXPECT_FALSE(Job(p, "s", kOpUpload).is_deleted);
    auto s = scheduler_.scheduled();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].id, p);
    // The scheduled copy already carries its deletion time, so the mark was made before the
    // hand-over.
    EXPECT_TRUE(s[0].deleted_at.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ArchiveTest,
                         ::testing::Values(ArchiveCase{"marked", false}, ArchiveCase{"instant", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// "retrieve" also acts as a mode: u9, listed after it, gets no download job, and the upload job is
// stored as finished before any file job exists. The check uses events(), so even progress
// notifications would fail it.
TEST_F(PkgTest, RetrievePackageStartsFinishedAndNotifiesNothing) {
  std::string p = Create("s", {"retrieve", "u9"}, 1);
  auto up = Job(p, "s", kOpUpload);
  EXPECT_EQ(up.state, models::kPkgJobFinished);
  EXPECT_EQ(up.save_mode, models::kSaveModeArchive);
  EXPECT_EQ(up.transmission_type, models::kTransmissionRetrieve);
  EXPECT_FALSE(models::GetPackageJobUnscoped(store(), "u9", p, kOpDownload).ok());
  EXPECT_TRUE(rec_.events().empty());
}

TEST_F(PkgTest, StartMovesIdleJobOnceThroughTasks) {
  std::string p = Create("s", {}, 2, -1, 10);
  MakeFileJobs(p, "s", kOpUpload);
  auto files = Files(p);
  for (int i = 0; i < 2; ++i) {
    models::Task t;
    t.id = "task" + std::to_string(i) + prefix_.substr(0, 8);
    t.user_id = "s";
    t.file_id = files[i].id;
    t.package_id = p;
    t.operation = kOpUpload;
    ASSERT_TRUE(tasks_->CreateTask(t).ok());
    msg::TaskState whole;  // the node's report that the task runs
    whole.task_id = t.id;
    whole.file_id = files[i].id;
    whole.state = models::kTaskTransferring;
    ASSERT_TRUE(tasks_->SaveTaskState(whole).ok());
    msg::TaskState st;
    st.task_id = t.id;
    st.file_id = files[i].id;
    st.segment_id = files[i].id + "-1";
    st.state = models::kTaskTransferring;
    st.accu_bytes = 5;
    ASSERT_TRUE(tasks_->SaveTaskState(st).ok());
    auto done = tasks_->ProcessTaskStates(t.id);
    ASSERT_TRUE(done.status.ok()) << done.status.error().message;
  }
  auto j = Job(p, "s", kOpUpload);
  EXPECT_EQ(j.state, models::kPkgJobTransferring);
  EXPECT_TRUE(j.start_at.has_value());
  // Both files begin transferring, but the job leaves idle with the first, so start is announced
  // once.
  EXPECT_EQ(rec_.Count("start s"), 1);
  EXPECT_FALSE(Pkg(p).is_downloadable);
  auto live = packages_->GetUploadPackageJob(p);
  ASSERT_TRUE(live.ok());
  // Partial progress counts: 5 bytes from each of the two files gives 10 of the package's 20.
  EXPECT_EQ(live->FinishedSize(), 10u);
}

// An empty regular file has one segment of 0 bytes, whatever segment count
// the client sent; its one segment report finishes it, and the package
// finishes all.
TEST_F(PkgTest, ZeroByteFileFinishesItsPackage) {
  for (int64_t client_segs : {0, 1, 3}) {
    SCOPED_TRACE("client segments " + std::to_string(client_segs));
    // The rounds share one recorder, so it is emptied to make the finishall count of 1 below apply
    // to the current round.
    rec_.Clear();
    models::Package pkg;
    pkg.project_id = "ws1";
    pkg.title = "empty";
    pkg.num_files = pkg.num_files_file = 1;
    std::vector<models::File> files(1);
    files[0].name = "empty.txt";
    files[0].type = models::kFileTypeRegular;
    files[0].num_segs = client_segs;
    // The round with 3 segments also sends an average size of 7, so the test shows that both
    // client values are replaced, by 1 and 0, when the package is stored.
    files[0].seg_avg_size = client_segs == 3 ? 7 : 0;
    ASSERT_TRUE(packages_->CreatePackage("s", pkg, files, {}, DefaultUnpacker()).ok());
    const std::string p = pkg.id;
    auto stored = Files(p);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].num_segs, 1);
    EXPECT_EQ(stored[0].seg_avg_size, 0u);
    MakeFileJobs(p, "s", kOpUpload);
    models::Task t;
    t.id = "zero" + std::to_string(client_segs) + prefix_.substr(0, 8);
    t.user_id = "s";
    t.file_id = stored[0].id;
    t.package_id = p;
    t.operation = kOpUpload;
    ASSERT_TRUE(tasks_->CreateTask(t).ok());
    // The report carries no byte counts. Its finished state alone has to complete the file,
    // because an empty file offers no progress to measure.
    msg::TaskState st;
    st.task_id = t.id;
    st.file_id = stored[0].id;
    st.segment_id = stored[0].id + "-1";
    st.state = models::kTaskFinished;
    ASSERT_TRUE(tasks_->SaveTaskState(st).ok());
    auto done = tasks_->ProcessTaskStates(t.id);
    ASSERT_TRUE(done.status.ok()) << done.status.error().message;
    // The result lists segment ids, not file ids.
    EXPECT_EQ(done.finished, std::vector<std::string>{st.segment_id});
    packages_->WaitIdle();
    EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinishedAll);
    EXPECT_EQ(rec_.Count("finishall s"), 1);
  }
}

// Walks one package forward and back twice, first through a file-job reset and then through a
// package-job reset, to compare what each does to the download job and to the sender's upload.
TEST_F(PkgTest, ResetOfDownloadUnFinishesThePackage) {
  std::string p = Create("s", {"r1"}, 1);
  MakeFileJobs(p, "s", kOpUpload);
  MakeFileJobs(p, "r1", kOpDownload);
  FinishAll(p, "s", kOpUpload);
  FinishAll(p, "r1", kOpDownload);
  ASSERT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinishedAll);
  // A download file job's reset: its job 3, the upload back to 2.
  ASSERT_TRUE(file_jobs_->FileJobReset("r1", Files(p)[0].id, kOpDownload).ok());
  packages_->WaitIdle();
  // A file-job reset leaves the download job paused even though its one file is no longer
  // finished. The package-job reset further down takes it to idle instead.
  EXPECT_EQ(State(p, "r1", kOpDownload), models::kPkgJobPaused);
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinished);
  EXPECT_EQ(rec_.Count("unfinishall s"), 1);
  // Finished again after the reset: finished_times counts both.
  FinishAll(p, "r1", kOpDownload);
  EXPECT_EQ(Job(p, "r1", kOpDownload).finished_times, 2);
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinishedAll);
  // The package-job reset of the download job.
  auto dj = packages_->GetPackageJob("r1", p, kOpDownload);
  ASSERT_TRUE(dj.ok());
  ASSERT_TRUE(packages_->PackageJobReset((*dj), true).ok());
  packages_->WaitIdle();
  EXPECT_EQ(State(p, "r1", kOpDownload), models::kPkgJobIdle);
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinished);
  // The package-job reset reaches down to the file job as well, so the file has to be downloaded
  // again before the package can finish.
  auto fj = models::GetFileJob(store(), "r1", Files(p)[0].id, kOpDownload);
  ASSERT_TRUE(fj.ok());
  EXPECT_EQ(fj->state, models::kFileJobIdle);
  EXPECT_EQ(rec_.Count("unfinishall s"), 2);
  // Without an upload job the reset is stored and then refused.
  ASSERT_TRUE(store().db().Exec("DELETE FROM package_job WHERE package_id=? and operation=1", {p}).ok());
  Status e = packages_->PackageJobReset((*dj), false);
  EXPECT_EQ(e.error().message, "package job has no upload job");
}

// Resetting the sender's own file takes the upload from finished-all straight to paused. Unlike a
// receiver's reset, it sends no unfinishall notification.
TEST_F(PkgTest, ResetOfOwnFileJobPausesFinishedJobSilently) {
  std::string p = Create("s", {}, 1);
  MakeFileJobs(p, "s", kOpUpload);
  FinishAll(p, "s", kOpUpload);
  ASSERT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinishedAll);
  // Drops the events of the upload, so the list checked at the end covers the reset alone.
  rec_.Clear();
  ASSERT_TRUE(file_jobs_->FileJobReset("s", Files(p)[0].id, kOpUpload).ok());
  packages_->WaitIdle();
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobPaused);
  EXPECT_TRUE(rec_.Milestones().empty());
}

TEST_F(PkgTest, ManagerNeedsItsStores) {
  // Works on a copy, so env_ keeps its Redis pool for the second half of the test and for
  // teardown.
  CoreEnv no_redis = env_;
  no_redis.redis = nullptr;
  auto m = NewPackageJobManage(no_redis);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "CreatePackageJobCache failed");
  auto ok = NewPackageJobManage(env_);
  EXPECT_TRUE(ok.ok());
  EXPECT_NE((*ok), nullptr);
}

TEST_F(PkgTest, FileJobWithoutPackageIdChangesNothing) {
  // package_id is left empty, and the handlers are called directly instead of through the file-job
  // manager. The lock counter staying at 0 shows that they return before taking a lock, not merely
  // before notifying.
  FileJob fj;
  fj.row.id = "x";
  fj.row.user_id = "s";
  fj.row.file_id = "f";
  packages_->OnFileJobStart(fj);
  packages_->OnFileJobRunning(fj);
  packages_->OnFileJobFinish(fj);
  EXPECT_TRUE(rec_.events().empty());
  EXPECT_EQ(packages_->lock_stats().taken, 0u);
}

TEST_F(PkgTest, CachedFormHoldsPerFileSizes) {
  std::string p = Create("s", {}, 2, -1, 7);
  MakeFileJobs(p, "s", kOpUpload);
  ASSERT_TRUE(file_jobs_->FileJobForceFinish("s", Files(p)[0].id, kOpUpload).ok());
  auto up = Job(p, "s", kOpUpload);
  // The cache is one Redis hash with the job id as field and JSON as value. Inside it, FileJobs is
  // keyed by file id, so the finished file's 7 bytes are found under its own entry.
  auto v = redis_->Do({"HGET", packages_->CacheName(), up.id});
  ASSERT_TRUE(v.ok());
  auto j = json::Value::parse(v->str);
  EXPECT_EQ(j["FileJobs"][Files(p)[0].id]["FinishedSize"], 7);
  EXPECT_EQ(j["RequireInstantRemoval"], false);
  // The same row is passed twice on purpose: the result has one entry per input, with duplicates
  // kept.
  auto list = packages_->GetPackageJobs({up, Job(p, "s", kOpUpload)});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].FinishedSize(), 7u);
  // The "u" between user and package stands for the upload operation.
  EXPECT_EQ((*list)[0].String(), "<PackageJob(" + up.id + " s-u-" + p + ")>");
}

// A step whose package-job lock is held by another holder is skipped and
// runs again once the lock is free; it never runs without the lock.
class BusyLockTest : public PkgTest {
 protected:
  // Two tries 20 ms apart make a contended lock fail quickly, so the tests reach the retry path
  // without a long wait.
  utils::lock::MutexOptions LockOptions() const override {
    utils::lock::MutexOptions o;
    o.tries = 2;
    o.retry_delay = std::chrono::milliseconds(20);
    return o;
  }
  PackageJobManageOptions PackageOptions() const override {
    auto o = PkgTest::PackageOptions();
    // 100 retries at 100 ms leave roughly ten seconds for a test to release the lock before the
    // manager gives the step up.
    o.lock_retry_delay = std::chrono::milliseconds(100);
    o.lock_retry_limit = 100;
    return o;
  }
  // The package job's lock, held by another holder for a minute.
  std::unique_ptr<utils::lock::RedisLock> HoldJobLock(const models::PackageJob& job) {
    utils::lock::MutexOptions hold_opts;
    hold_opts.expiry = std::chrono::milliseconds(60000);
    // The key must be built exactly as the manager builds it, with LockName and then env_.Key for
    // the prefix; any other key would not contend. The long expiry keeps the lock from lapsing
    // during the test. The caller owns it and unlocks it.
    auto l = std::make_unique<utils::lock::RedisLock>(redis_, env_.Key(packages_->LockName(job.id)), hold_opts);
    EXPECT_TRUE(l->Lock().ok());
    return l;
  }
};

// FinishAll succeeds although the package-job lock is taken, because the file job is stored
// separately and the package step is put off. That step then runs from the retry, not from the
// file job's call.
TEST_F(BusyLockTest, FinishWaitsForTheLock) {
  std::string p = Create("s", {}, 1);
  MakeFileJobs(p, "s", kOpUpload);
  auto other = HoldJobLock(Job(p, "s", kOpUpload));
  FinishAll(p, "s", kOpUpload);
  // The file job is finished; the package job was left alone.
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobIdle);
  EXPECT_EQ(rec_.Count("finish s"), 0);
  EXPECT_GE(packages_->lock_stats().retries, 1u);
  // Unlocking has to come before WaitIdle, which would otherwise wait on a step that cannot get
  // its lock.
  ASSERT_TRUE(other->Unlock().ok());
  packages_->WaitIdle();
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinishedAll);
  // However many attempts were made, a step that is put off announces its result once.
  EXPECT_EQ(rec_.Count("finish s"), 1);
  EXPECT_EQ(rec_.Count("finishall s"), 1);
}

// The task lock lives 3 s; the package-job lock's own budget (200 tries,
// 50 ms apart) is longer. A package-job step nested in a task's report gives
// the contended lock up while the task lock still holds, and runs again
// later, outside the task's lock.
class NestedLockTest : public BusyLockTest {
 protected:
  // 200 tries at 50 ms add up to 10 s against an expiry of 3 s, so waiting out the full budget
  // would outlast the task lock. This replaces the short budget of BusyLockTest, while its retry
  // settings for the package manager still apply.
  utils::lock::MutexOptions LockOptions() const override {
    utils::lock::MutexOptions o;
    o.tries = 200;
    o.retry_delay = std::chrono::milliseconds(50);
    o.expiry = std::chrono::milliseconds(3000);
    return o;
  }
};

TEST_F(NestedLockTest, ContendedPackageJobLockGivesUpBeforeTheTaskLockEnds) {
  auto lines = ErrorLines::Install();
  std::string p = Create("s", {}, 1, -1, 10);
  MakeFileJobs(p, "s", kOpUpload);
  auto files = Files(p);
  // The lock is taken before the task reports, so the nested package-job step meets contention on
  // its first attempt.
  auto other = HoldJobLock(Job(p, "s", kOpUpload));

  models::Task t;
  t.id = "nested" + prefix_.substr(0, 8);
  t.user_id = "s";
  t.file_id = files[0].id;
  t.package_id = p;
  t.operation = kOpUpload;
  ASSERT_TRUE(tasks_->CreateTask(t).ok());
  msg::TaskState st;
  st.task_id = t.id;
  st.file_id = files[0].id;
  st.segment_id = files[0].id + "-1";
  st.state = models::kTaskFinished;
  st.accu_bytes = 10;
  st.total_bytes = st.total_traffic = 10;
  ASSERT_TRUE(tasks_->SaveTaskState(st).ok());
  // Only ProcessTaskStates is timed, since that is where the package-job step runs nested under
  // the task lock. The limit of 3000 ms below equals that lock's expiry.
  const auto begin = std::chrono::steady_clock::now();
  auto done = tasks_->ProcessTaskStates(t.id);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(done.status.ok()) << done.status.error().message;
  EXPECT_EQ(done.finished, std::vector<std::string>{st.segment_id});
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_FALSE(lines->Has("released late"));  // the task's lock held to the end
  // The segment is reported as finished while the package job is still idle: the two are stored in
  // separate steps, and the second is waiting for its retry.
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobIdle);
  EXPECT_GE(packages_->lock_stats().retries, 1u);

  ASSERT_TRUE(other->Unlock().ok());
  packages_->WaitIdle();
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinishedAll);
  EXPECT_EQ(rec_.Count("finishall s"), 1);
}

// Direct operations differ from watcher steps: with the lock taken they return an error to the
// caller instead of being retried later. The package announces three files and holds two, so the
// added file fits and the lock is what remains to refuse it.
TEST_F(BusyLockTest, OperationsReturnTheLockError) {
  std::string p = Create("s", {}, 2, 3);
  auto other = HoldJobLock(Job(p, "s", kOpUpload));
  auto job = packages_->GetUploadPackageJob(p);
  std::vector<models::File> more(1);
  more[0].size = 1;
  EXPECT_FALSE(packages_->PackageAddFiles((*job), more, DefaultUnpacker()).ok());
  // The file count here and the deletion flag below show that the refused calls changed nothing.
  EXPECT_EQ(Files(p).size(), 2u);
  EXPECT_FALSE(packages_->PackageDelete(p, "s").ok());
  EXPECT_FALSE(Pkg(p).is_deleted);
  ASSERT_TRUE(other->Unlock().ok());
}

}  // namespace
}  // namespace tarni::transfer::core::testing

namespace tarni::transfer::core::testing {
namespace {

using transfer::testing::ErrorLines;

TEST_F(PkgTest, FailedFinishSaveIsLoggedAsError) {
  auto lines = ErrorLines::Install();
  std::string p = Create("s", {}, 1);
  MakeFileJobs(p, "s", models::kOpUpload);
  // The trigger rejects just the update that stores state 2, finished, so other saves of the job
  // pass. It is dropped along with the test's own database.
  Sql("CREATE TRIGGER refuse_finish BEFORE UPDATE ON package_job FOR EACH ROW BEGIN "
      "IF NEW.state = 2 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'finish refused'; END IF; END");
  // The helper asserts success for each file, so this also shows that a failed package-job save is
  // not passed back to the caller that finished the file job; the log is where it appears.
  FinishAll(p, "s", models::kOpUpload);
  packages_->WaitIdle();
  EXPECT_NE(State(p, "s", models::kOpUpload), models::kPkgJobFinished);
  EXPECT_TRUE(lines->Has("[OnFileJobFinish] <PackageJob("));
  EXPECT_TRUE(lines->Has("finish refused"));
  EXPECT_EQ(rec_.Count("finish s"), 0);  // not stored, not announced
}

// Finish-all and the deletion mark are separate writes. Refusing the second must leave the first
// in place and must keep the package away from the delayed deletion, which would otherwise act on
// a package not marked deleted.
TEST_F(PkgTest, FailedArchiveMarkIsLoggedAndNotScheduled) {
  auto lines = ErrorLines::Install();
  std::string p = Create("s", {"archive"}, 1);
  MakeFileJobs(p, "s", models::kOpUpload);
  FinishAll(p, "s", models::kOpUpload);
  // Rejects a package update only when it sets is_deleted, so the failure hits the mark made after
  // archiving and no other change to the row.
  Sql("CREATE TRIGGER refuse_mark BEFORE UPDATE ON package FOR EACH ROW BEGIN "
      "IF NEW.is_deleted = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'mark refused'; END IF; END");
  // With false the package is marked and handed to the scheduler, the "marked" case of
  // ArchiveTest. The package has one file, so this call completes the archiving.
  ASSERT_TRUE(file_jobs_->FileJobNotifyArchived("s", Files(p)[0].id, false).ok());
  packages_->WaitIdle();
  EXPECT_EQ(State(p, "s", models::kOpUpload), models::kPkgJobFinishedAll);
  EXPECT_FALSE(Pkg(p).is_deleted);
  EXPECT_TRUE(lines->Has("checkFinish error updating delete package for archive mode: "));
  EXPECT_TRUE(scheduler_.scheduled().empty());
}

}  // namespace
}  // namespace tarni::transfer::core::testing
