// File jobs moved by synthetic node reports and client lists, against the
// test MariaDB and Redis.
#include <gtest/gtest.h>

#include "transfer/service/core/filejobs/filejob.h"
#include "transfer/service/core/tasks/tests/core_fixture.h"
#include "transfer/service/tests/write_faults.h"

namespace tarni::transfer::core::testing {
namespace {

// Moves file jobs along two paths and checks the traces they leave: the row in the database, the
// live job with its segments, and the events that a recording watcher hears. Reports go through a
// task manager that has the job manager as its watcher, while client lists, forced finishes and
// resets go to the job manager directly. An event is kept with the row state at that moment, so
// "running 3" checks both. The fixture's file has three segments of 100, 100 and 50 bytes, and a
// test creates the job before the task that reports on it. The two lock tests build their own
// managers with short lock waits.
class FileJobRecorder : public FileJobWatcher {
 public:
  void OnFileDeleted(FileJob& j, const models::File&) override { Add("deleted", j); }
  void OnFileJobFinish(FileJob& j) override { Add("finish", j); }
  void OnFileJobReset(FileJob& j) override { Add("reset", j); }
  void OnFileJobRunning(FileJob& j) override { Add("running", j); }
  void OnFileJobStart(FileJob& j) override { Add("start", j); }
  // Returns a copy made under the mutex, so a comparison works on a fixed list even if another
  // event arrives meanwhile.
  std::vector<std::string> Events() {
    std::lock_guard g(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard g(mu_);
    events_.clear();
  }

 private:
  // The state is turned into text at once, because the job is passed by reference and may change
  // after the call.
  void Add(const char* what, FileJob& j) {
    std::lock_guard g(mu_);
    events_.push_back(std::string(what) + " " + std::to_string(j.row.state));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

class FileJobTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    FileJobManageOptions fo;
    fo.cache_sweep = std::chrono::milliseconds(0);
    // The job manager comes before the task manager, which is then given a plain pointer to it as
    // its watcher.
    jobs_ = std::make_unique<FileJobManage>(Env(), fo);
    jobs_->AddWatcher(&rec_);
    tasks_ = std::make_unique<TaskManage>(Env(), NoSweep());
    tasks_->AddWatcher(jobs_.get());
    file_ = AddFile(3, 100, 50);
  }
  void TearDown() override {
    // The task manager goes first because it still points to the job manager; the base fixture is
    // taken down last, after both users of its connections.
    tasks_.reset();
    jobs_.reset();
    CoreFixture::TearDown();
  }
  // The id is left empty, so the manager makes one, and the job starts in state 0. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void NewJob(int op, const std::string& user = "u1") {
    models::FileJob t;
    t.user_id = user;
    t.file_id = file_.id;
    t.package_id = file_.package_id;
    t.operation = op;
    t.transmission_type = models::kTransmissionNormal;
    ASSERT_TRUE(jobs_->CreateFileJob(t).ok());
  }
  // User, file and operation must be the same as in NewJob, since these three find the job a task
  // belongs to. Creating the task does not touch the job: it stays idle until the first report.
  // EXPECT is used because gtest's ASSERT cannot stand in a function that returns a value.
  std::string NewTask(int op, const std::string& user = "u1") {
    models::Task t;
    t.id = NewId();
    t.user_id = user;
    t.file_id = file_.id;
    t.package_id = file_.package_id;
    t.project_id = "p1";
    t.operation = op;
    EXPECT_TRUE(tasks_->CreateTask(t).ok());
    return t.id;
  }
  // Reads the row straight from the store and not through the manager, so looking at it neither
  // loads nor changes the live job.
  models::FileJob Row(int op, const std::string& user = "u1") {
    auto r = models::GetFileJob(*store_, user, file_.id, op);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : models::FileJob{};
  }
  // Segment numbers in ids start at 1, and segment 1 is the first digit after "0b" in the bitmap.
  std::string Seg(int n) const { return file_.id + "-" + std::to_string(n); }
  // Queues the reports and applies them; the finished segment ids.
  std::vector<std::string> Apply(const std::string& task, const std::vector<msg::TaskState>& states) {
    // Works on a copy of the report, because the tables below are written with an empty task id
    // that is filled in here.
    for (auto s : states) {
      s.task_id = task;
      EXPECT_TRUE(tasks_->SaveTaskState(s).ok());
    }
    auto done = tasks_->ProcessTaskStates(task);
    EXPECT_TRUE(done.status.ok()) << done.status.error().message;
    return done.finished;
  }

  std::unique_ptr<FileJobManage> jobs_;
  std::unique_ptr<TaskManage> tasks_;
  FileJobRecorder rec_;
  models::File file_;
};

TEST_F(FileJobTest, UploadMovesThroughItsStates) {
  NewJob(models::kOpUpload);
  std::string t = NewTask(models::kOpUpload);
  struct Step {
    msg::TaskState report;
    int64_t want_state;
    std::vector<std::string> want_finished;
    std::vector<std::string> want_events;
  };
  // The steps build on one another. Step 2 finishes segment 1 while nothing else runs, so the job
  // goes to 3 and not to 2; step 3 runs segment 2 and brings it back to 1. Step 5 reports state 4
  // for segment 2, and step 6 shows that the job can still leave 4. Only step 7, which completes
  // the last 50 bytes, gives 2.
  std::vector<Step> steps = {
      {Report("", 1, "", 0, 0, 0, 100), 1, {}, {"start 1"}},
      {Report("", 1, Seg(1), 10, 40, 40, 101, 40), 1, {}, {"running 1"}},
      {Report("", 2, Seg(1), 10, 100, 100, 102, 100), 3, {Seg(1)}, {"running 3"}},
      {Report("", 1, Seg(2), 10, 120, 120, 103, 20), 1, {}, {"running 1"}},
      // A running report for a finished segment counts it as finished again and changes nothing.
      {Report("", 1, Seg(1), 10, 130, 130, 104, 5), 1, {Seg(1)}, {"running 1"}},
      {Report("", 4, Seg(2), 0, 130, 130, 105, 30), 4, {}, {"running 4"}},
      // State 3 with all bytes of the segment counts as finished.
      {Report("", 3, Seg(2), 0, 200, 200, 106, 100), 3, {Seg(2)}, {"running 3"}},
      {Report("", 2, Seg(3), 0, 250, 250, 107, 50), 2, {Seg(3)}, {"finish 2"}},
      // A finished job ignores further reports; their segments count as finished.
      {Report("", 1, Seg(2), 0, 250, 250, 108, 1), 2, {Seg(2)}, {}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    rec_.Clear();
    EXPECT_EQ(Apply(t, {steps[i].report}), steps[i].want_finished);
    EXPECT_EQ(Row(1).state, steps[i].want_state);
    EXPECT_EQ(rec_.Events(), steps[i].want_events);
  }
  auto row = Row(1);
  EXPECT_EQ(row.segs_state_bitmap, "0b111");
  // Still 1 after the late report of step 8, so a report on a finished job does not count as
  // another finish.
  EXPECT_EQ(row.finished_times, 1);
  EXPECT_EQ(row.finished_size, 250u);
  EXPECT_TRUE(row.finish_at.has_value());
  auto live = jobs_->GetFileJob("u1", file_.id, 1);
  ASSERT_TRUE(live.ok());
  // 100 + 100 + 50 bytes. The last report named 1 byte for segment 2, and this total shows that it
  // did not replace the 100 already held.
  EXPECT_EQ(live->RTFinishedSize, 250u);
  EXPECT_TRUE(live->SegsUpdatedAt.has_value());
}

// A file-job save that the database refuses is logged and not announced:
// the watchers hear of the start only with the first report whose save is
// stored, and of no progress that was not stored.
TEST_F(FileJobTest, RefusedSaveIsLoggedAndNotAnnounced) {
  NewJob(models::kOpUpload);
  std::string t = NewTask(models::kOpUpload);
  transfer::testing::WriteFaults faults(store_->db());
  auto lines = transfer::testing::ErrorLines::Install();
  struct Step {
    int refusals;
    msg::TaskState report;
    int64_t want_state;
    std::vector<std::string> want_events;
    const char* want_error;
  };
  // Steps 0 and 1 each lose their one save, so the row stays at 0 and no event is heard. Step 2 is
  // the first report that is stored and brings the overdue start ahead of its own progress; step 3
  // gives progress alone, which shows that the start is announced once.
  std::vector<Step> steps = {
      {1, Report("", 1, "", 0, 0, 0, 100), 0, {}, "[OnTaskStart] <FileJob("},
      {1, Report("", 1, Seg(1), 10, 40, 40, 101, 40), 0, {}, "[updateSegState] <FileJob("},
      {0, Report("", 1, Seg(1), 10, 50, 50, 102, 50), 1, {"start 1", "running 1"}, nullptr},
      {0, Report("", 1, Seg(2), 10, 60, 60, 103, 10), 1, {"running 1"}, nullptr},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    faults.Refuse("file_job", "UPDATE", steps[i].refusals);
    rec_.Clear();
    Apply(t, {steps[i].report});
    // Proves that the planned refusal was used up by a real UPDATE. Without this a step that never
    // tried to save would pass as well.
    EXPECT_EQ(faults.Left("file_job", "UPDATE"), 0);
    EXPECT_EQ(Row(1).state, steps[i].want_state);
    EXPECT_EQ(rec_.Events(), steps[i].want_events);
    // A null text means that the log is not looked at in that step, not that it must be empty.
    if (steps[i].want_error) {
      EXPECT_TRUE(lines->Has(steps[i].want_error));
    }
  }
}

TEST_F(FileJobTest, DownloadWaitsForTheClientList) {
  NewJob(models::kOpDownload);
  std::string t = NewTask(models::kOpDownload);
  // One run applies all four reports: the start and then three finished segments. For an upload
  // this would end in 2; a download stops at 3 until the client says what it holds.
  Apply(t, {Report("", 1, "", 0, 0, 0, 100), Report("", 2, Seg(1), 0, 1, 1, 101, 100),
            Report("", 2, Seg(2), 0, 2, 2, 102, 100), Report("", 2, Seg(3), 0, 3, 3, 103, 50)});
  EXPECT_EQ(Row(2).state, 3);  // all segments done on the node's side
  rec_.Clear();
  // An empty list for a job with segments changes nothing.
  EXPECT_TRUE(jobs_->FileJobUpdateProgress("u1", file_.id, 2, {}).ok());
  EXPECT_EQ(Row(2).state, 3);
  rec_.Clear();
  // A partial list: the bitmap holds the listed ids alone; bad ids are skipped.
  EXPECT_TRUE(jobs_->FileJobUpdateProgress("u1", file_.id, 2, {Seg(1), "bad", Seg(9)}).ok());
  // Seg(9) lies beyond the three segments and "bad" is no segment id; both are dropped without
  // failing the call. Bitmap and state come from different sources here: the bitmap has one digit
  // for the listed segment 1, while the state follows the live segments, which the node reports
  // had finished.
  EXPECT_EQ(Row(2).segs_state_bitmap, "0b1");
  EXPECT_EQ(Row(2).state, 2);  // the live job had every segment finished already
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"finish 2"});
  EXPECT_EQ(Row(2).finished_times, 1);
}

TEST_F(FileJobTest, UploadClientListChangesNothing) {
  NewJob(models::kOpUpload);
  // Success says nothing in this case, so the row has to show that segment 1 was not counted.
  EXPECT_TRUE(jobs_->FileJobUpdateProgress("u1", file_.id, 1, {Seg(1)}).ok());
  EXPECT_EQ(Row(1).state, 0);
  EXPECT_EQ(Row(1).segs_state_bitmap, "");
}

TEST_F(FileJobTest, ForcedFinishResetAndFinishAgain) {
  NewJob(models::kOpDownload);
  // No task has run yet: a forced finish takes an idle job from 0 straight to 2.
  ASSERT_TRUE(jobs_->FileJobForceFinish("u1", file_.id, 2).ok());
  auto row = Row(2);
  EXPECT_EQ(row.state, 2);
  EXPECT_EQ(row.segs_state_bitmap, "0b111");
  EXPECT_EQ(row.finished_times, 1);
  EXPECT_EQ(row.finished_size, 250u);
  // Reset keeps finished_times (and archived); the next finish adds one more.
  row.archived = true;
  ASSERT_TRUE(row.Save(*store_).ok());
  rec_.Clear();
  ASSERT_TRUE(jobs_->FileJobReset("u1", file_.id, 2).ok());
  row = Row(2);
  EXPECT_EQ(row.state, 0);
  EXPECT_EQ(row.segs_state_bitmap, "");
  EXPECT_EQ(row.finished_size, 0u);
  EXPECT_FALSE(row.start_at.has_value());
  EXPECT_EQ(row.finished_times, 1);
  EXPECT_TRUE(row.archived);
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"reset 0"});
  auto live = jobs_->GetFileJob("u1", file_.id, 2);
  // The live job still has its three segments after the reset, now with no finished bytes; they
  // are not simply missing.
  ASSERT_EQ(live->Segments.size(), 3u);
  for (const auto& s : live->Segments) EXPECT_EQ(s.FinishedSize, 0u);
  ASSERT_TRUE(jobs_->FileJobForceFinish("u1", file_.id, 2).ok());
  EXPECT_EQ(Row(2).finished_times, 2);
}

TEST_F(FileJobTest, ArchivedFlag) {
  NewJob(models::kOpUpload);
  // Unfinished: the flag is set and nothing is announced.
  ASSERT_TRUE(jobs_->FileJobNotifyArchived("u1", file_.id, true).ok());
  EXPECT_TRUE(Row(1).archived);
  EXPECT_TRUE(rec_.Events().empty());
  // This flag is kept in the shared hash and not in the row, so it is read through the live job.
  EXPECT_TRUE(jobs_->GetUploadFileJob(file_.id)->RequireInstantRemoval);
  // Finished: announced again as finished.
  ASSERT_TRUE(jobs_->FileJobForceFinish("u1", file_.id, 1).ok());
  rec_.Clear();
  ASSERT_TRUE(jobs_->FileJobNotifyArchived("u1", file_.id, false).ok());
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"finish 2"});
  // The second call passed false, which replaces the true stored by the first.
  EXPECT_FALSE(jobs_->GetUploadFileJob(file_.id)->RequireInstantRemoval);
  // The repeated finish event is not a new finish: the count stays at 1.
  EXPECT_EQ(Row(1).finished_times, 1);
}

TEST_F(FileJobTest, RetrieveUpsert) {
  models::File second;
  second.id = NewId();
  // Puts a second file into the fixture's package, so that one call has to deal with a ready file
  // and one that is not ready yet.
  second.package_id = file_.package_id;
  second.name = "b.bin";
  second.type = 1;
  second.num_segs = 1;
  second.seg_avg_size = 10;
  second.size = second.origin_size = 10;
  std::vector<models::File> fs{second};
  ASSERT_TRUE(models::InsertFiles(*store_, store_->db(), fs).ok());
  // No jobs yet: one row per file of the package, the ready file transferred.
  ASSERT_TRUE(jobs_->UpsertRetrieveFileJobsForDownload(file_.package_id, "r1", second.id).ok());
  // Retrieve jobs are kept under operation 1, the upload side, for the retrieving user.
  auto rows = models::GetPackageFileJobs(*store_, file_.package_id, "r1", 1);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    EXPECT_TRUE(r.archived);
    EXPECT_EQ(r.transmission_type, 3);
    EXPECT_EQ(r.state, r.file_id == second.id ? 2 : 0);
  }
  // Rows inserted by the first call are not announced, even though one of them is already in state
  // 2.
  EXPECT_TRUE(rec_.Events().empty());
  // Jobs exist: the next ready file is marked transferred and announced.
  ASSERT_TRUE(jobs_->UpsertRetrieveFileJobsForDownload(file_.package_id, "r1", file_.id).ok());
  auto row = Row(1, "r1");
  EXPECT_EQ(row.state, 2);
  EXPECT_EQ(row.segs_state_bitmap, "0b111");
  EXPECT_EQ(row.finished_size, 250u);
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"finish 2"});
}

TEST_F(FileJobTest, StoredBitmapLoadsAsSegments) {
  // Replaces the shared file, so NewJob and Row below work on a file of five segments.
  file_ = AddFile(5, 10, 10, "five.bin");
  NewJob(models::kOpDownload);
  auto row = Row(2);
  row.segs_state_bitmap = "0b0101";
  row.segs_state.reset();
  ASSERT_TRUE(store_->db().Exec("UPDATE file_job SET segs_state_bitmap=? WHERE id=?", {row.segs_state_bitmap, row.id})
                  .ok());
  auto live = jobs_->GetFileJob("u1", file_.id, 2);
  ASSERT_TRUE(live.ok()) << live.error().message;
  std::vector<int64_t> states;
  for (const auto& s : live->Segments) states.push_back(s.State);
  // Digits are read from the left, one per segment: "0b0101" finishes segments 2 and 4. The text
  // has four digits for five segments, and the missing fifth counts as unfinished.
  EXPECT_EQ(states, (std::vector<int64_t>{0, 2, 0, 2, 0}));
  // Loading a bitmap sets segment states but no byte total, so this is 0 although two segments are
  // finished.
  EXPECT_EQ(live->RTFinishedSize, 0u);
  // A bitmap without its head fails to load.
  ASSERT_TRUE(store_->db().Exec("UPDATE file_job SET segs_state_bitmap=? WHERE id=?", {std::string("1b01"), row.id})
                  .ok());
  // The same job loaded a moment ago, yet the changed text is still noticed: the row's bitmap is
  // checked on this read too.
  EXPECT_EQ(jobs_->GetFileJob("u1", file_.id, 2).error().message, "Invalid segments state bitmap string");
}

TEST_F(FileJobTest, BusyLockSkipsTheChange) {
  // Two tries 10 ms apart make a busy lock fail quickly.
  CoreEnv env = Env({.tries = 2, .retry_delay = std::chrono::milliseconds(10)});
  FileJobManageOptions fo;
  fo.cache_sweep = std::chrono::milliseconds(0);
  FileJobManage impatient(env, fo);
  FileJobRecorder rec;
  impatient.AddWatcher(&rec);
  TaskManage tasks(env, NoSweep());
  tasks.AddWatcher(&impatient);
  NewJob(models::kOpUpload);
  std::string t = NewTask(models::kOpUpload);
  // Takes the same key that the manager locks for this job, standing in for another instance at
  // work on it.
  auto holder = env.NewLock(impatient.LockName(Row(1).id));
  ASSERT_TRUE(holder->Lock().ok());
  EXPECT_FALSE(impatient.FileJobForceFinish("u1", file_.id, 1).ok());
  EXPECT_EQ(Row(1).state, 0);
  // The finished segment is not accepted, so the zone hands the report back for resending.
  ASSERT_TRUE(tasks.SaveTaskState(Report(t, 2, Seg(1), 0, 100, 100, 10, 100)).ok());
  auto done = tasks.ProcessTaskStates(t);
  EXPECT_TRUE(done.finished.empty());
  EXPECT_EQ(Row(1).segs_state_bitmap, "");
  EXPECT_TRUE(rec.Events().empty());
  ASSERT_TRUE(holder->Unlock().ok());
  // The same segment is reported again with a later stamp, as a resend would do, and is now
  // accepted.
  ASSERT_TRUE(tasks.SaveTaskState(Report(t, 2, Seg(1), 0, 100, 100, 11, 100)).ok());
  EXPECT_EQ(tasks.ProcessTaskStates(t).finished, std::vector<std::string>{Seg(1)});
  EXPECT_EQ(Row(1).segs_state_bitmap, "0b1");
}

TEST_F(FileJobTest, BusyJobLockIsWaitedForOnlyWithinTheTaskLock) {
  // Task and file-job locks live 1 s; the job's lock would be waited for
  // 40 x 50 ms = 2 s, longer than the task lock holding the run.
  CoreEnv env = Env({.tries = 40, .retry_delay = std::chrono::milliseconds(50),
                     .expiry = std::chrono::milliseconds(1000)});
  FileJobManageOptions fo;
  fo.cache_sweep = std::chrono::milliseconds(0);
  // With 300 ms of the 1 s task lock kept for the change itself, the wait for the job's lock has
  // to end within about 700 ms instead of running for the full 2 s.
  fo.task_lock_reserve = std::chrono::milliseconds(300);
  FileJobManage nested(env, fo);
  FileJobRecorder rec;
  nested.AddWatcher(&rec);
  TaskManageOptions to = NoSweep();
  to.lock_margin = std::chrono::milliseconds(200);
  TaskManage tasks(env, to);
  tasks.AddWatcher(&nested);
  NewJob(models::kOpUpload);
  std::string t = NewTask(models::kOpUpload);
  // The holder's lock lives 30 s. With the 1 s life used above it could lapse during the run, and
  // the wait would then succeed.
  CoreEnv long_env = Env({.tries = 1, .expiry = std::chrono::milliseconds(30000)});
  auto holder = long_env.NewLock(nested.LockName(Row(1).id));
  ASSERT_TRUE(holder->Lock().ok());
  ASSERT_TRUE(tasks.SaveTaskState(Report(t, 2, Seg(1), 0, 100, 100, 10, 100)).ok());
  auto t0 = std::chrono::steady_clock::now();
  auto done = tasks.ProcessTaskStates(t);
  auto took = std::chrono::steady_clock::now() - t0;
  // The run ended while its task lock was still held, without the segment.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_TRUE(done.finished.empty());
  EXPECT_EQ(Row(1).segs_state_bitmap, "");
  EXPECT_TRUE(rec.Events().empty());
  ASSERT_TRUE(holder->Unlock().ok());
  ASSERT_TRUE(tasks.SaveTaskState(Report(t, 2, Seg(1), 0, 100, 100, 11, 100)).ok());
  EXPECT_EQ(tasks.ProcessTaskStates(t).finished, std::vector<std::string>{Seg(1)});
  EXPECT_EQ(Row(1).segs_state_bitmap, "0b1");
}

TEST_F(FileJobTest, ClearCacheRemovesTheEntries) {
  NewJob(models::kOpUpload);
  // Loading the job is what writes its entry to the shared hash.
  ASSERT_TRUE(jobs_->GetUploadFileJob(file_.id).ok());
  std::string id = Row(1).id;
  // Asks Redis directly, so the answer cannot come from a copy that the manager holds in memory.
  EXPECT_EQ(pool_->Do({"HEXISTS", jobs_->HashName(), id})->integer, 1);
  EXPECT_TRUE(jobs_->ClearFileJobsCache({}).ok());
  EXPECT_TRUE(jobs_->ClearFileJobsCache({id}).ok());
  EXPECT_EQ(pool_->Do({"HEXISTS", jobs_->HashName(), id})->integer, 0);
}

TEST_F(FileJobTest, MissingJobIsReported) {
  // The file exists and only this user has no job for it, so the not-found error is about the job,
  // and the call does not create one.
  EXPECT_TRUE(IsNotExist(jobs_->FileJobForceFinish("nobody", file_.id, 1)));
  EXPECT_TRUE(IsNotExist(jobs_->GetFileJob("nobody", file_.id, 1).error()));
}

}  // namespace
}  // namespace tarni::transfer::core::testing
