// Task statistics rows from synthetic reports, against the test MariaDB and
// Redis, with the manager stood in for by a loopback server.
#include <gtest/gtest.h>

#include "transfer/service/core/tasks/tests/core_fixture.h"
#include "transfer/service/core/tasks/tests/http_peers.h"
#include "transfer/service/log/task_log.h"
#include "transfer/service/tests/write_faults.h"

namespace tarni::transfer::tasklog {
namespace {

using core::testing::Report;
namespace db = tarni::utils::db;

// 10:59:30 of some day, in Unix seconds.
constexpr int64_t kHour = 1700002800;  // a whole hour
// What matters is the distance to the hour: a task started here crosses it after 30 seconds.
constexpr int64_t k1059_30 = kHour - 30;

// Runs the real task manager with both watchers attached. Tests feed reports in, wait for the
// background writers and then read the tables.
class TaskLogTest : public core::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // Stops the setup when the loopback server did not start, since the manager client needs its
    // address.
    ASSERT_EQ(peers_.start_error, "");
    manager_ = std::make_unique<core::testing::RpcManager>(peers_.BaseUrl());
    file_ = AddFile(2, 1000, 1000, "report.pdf");
  }
  // The hour log holds a plain pointer to the task manager and both logs write to the store, so
  // the logs go first, then the task manager, then the base fixture.
  void TearDown() override {
    hour_log_.reset();
    task_log_.reset();
    tasks_.reset();
    CoreFixture::TearDown();
  }
  // The task manager is built first because the hour log takes its pointer. Watchers are added
  // before any task exists, so none misses a start.
  void Start(bool rpc, logwrite::RetryPolicy retry = {}) {
    TaskLogOptions o;
    o.retry = retry;
    o.use_manage_rpc = rpc;
    o.manager = manager_.get();
    o.cache_sweep = std::chrono::milliseconds(0);
    tasks_ = std::make_unique<core::TaskManage>(Env(), NoSweep());
    task_log_ = std::make_unique<LogTask>(Env(), o);
    hour_log_ = std::make_unique<LogTaskHour>(Env(), tasks_.get(), o);
    tasks_->AddWatcher(task_log_.get());
    tasks_->AddWatcher(hour_log_.get());
  }
  // Creates the task without starting it; the first report does that. The ids and addresses set
  // here are the ones expected in the rows later.
  std::string NewTask() {
    models::Task t;
    t.id = NewId();
    t.user_id = "u1";
    t.file_id = file_.id;
    t.package_id = file_.package_id;
    t.project_id = "p1";
    t.zone_id = "z1";
    t.operation = 1;
    t.peer_ip = "10.1.2.3";
    t.allocated_bitrate = 5000;
    EXPECT_TRUE(tasks_->CreateTask(t).ok());
    return t.id;
  }
  // Saves all reports first and processes them in one go, as a batch. The task id is filled in
  // here, which is why tests pass an empty one. A failed assertion leaves only this function, not
  // the test.
  void Apply(const std::string& id, std::vector<msg::TaskState> states) {
    for (auto& s : states) {
      s.task_id = id;
      ASSERT_TRUE(tasks_->SaveTaskState(s).ok());
    }
    ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
  }
  // Rows are inserted on other threads, so a query made before this could miss them.
  void Drain() {
    task_log_->WaitIdle();
    hour_log_->WaitIdle();
  }
  // The order makes index 0 the earlier stretch of a task. A failed query marks the test as failed
  // and yields no rows.
  db::Rows Rows(const std::string& table, const std::string& task_id) {
    auto r = store_->db().Query("SELECT * FROM " + table + " WHERE task_id=? ORDER BY start_at, finish_at", {task_id});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : db::Rows{};
  }
  // A column without a time reads as 0, as in the code under test.
  static int64_t Unix(const db::Row& r, const char* col) {
    auto t = r.Time(col);
    return t ? t->time_since_epoch().count() : 0;
  }

  core::testing::LoopbackPeers peers_;
  std::unique_ptr<core::testing::RpcManager> manager_;
  models::File file_;
  std::unique_ptr<core::TaskManage> tasks_;
  std::unique_ptr<LogTask> task_log_;
  std::unique_ptr<LogTaskHour> hour_log_;
};

TEST_F(TaskLogTest, RowsSplitAtTheHour) {
  Start(true);
  std::string id = NewTask();
  // Starts at 10:59:30 and reports 1000 bytes and 1100 of traffic at 10:59:50, still inside the
  // first hour.
  Apply(id, {Report("", 1, "", 0, 0, 0, k1059_30), Report("", 1, file_.id + "-1", 100, 1000, 1100, kHour - 10)});
  // The report after the hour closes the first hour at the last report before it.
  Apply(id, {Report("", 1, file_.id + "-2", 300, 2000, 2200, kHour + 10)});
  // The task still runs, so only the hour writer can have work.
  hour_log_->WaitIdle();
  auto hours = Rows("log_task_hour", id);
  ASSERT_EQ(hours.size(), 1u);
  EXPECT_EQ(Unix(hours[0], "start_at"), k1059_30);
  EXPECT_EQ(Unix(hours[0], "finish_at"), kHour - 10);
  // From 10:59:30 to 10:59:50, not up to the full hour.
  EXPECT_EQ(hours[0].Int64("period"), 20);
  EXPECT_EQ(hours[0].Int64("traffic"), 1100);
  EXPECT_EQ(hours[0].Int64("size"), 1000);
  EXPECT_EQ(hours[0].Str("minute_bitrate"), "[100]");
  auto holder = hour_log_->GetTaskHour(id);
  ASSERT_TRUE(holder.ok());
  // The new hour begins on the boundary, although its first report came 10 seconds later.
  EXPECT_EQ(holder->StartTimestamp, kHour);
  EXPECT_EQ(holder->TrafficStart, 1100u);
  EXPECT_EQ(holder->SizeStart, 1000u);
  EXPECT_EQ(holder->CrossHourCnt, 1);
  // The live traffic of the workspace is the traffic of the current hour.
  auto active = hour_log_->GetActiveHourTasks("p1");
  ASSERT_TRUE(active.ok());
  ASSERT_EQ(active->size(), 1u);
  // The total of 2200 less the 1100 already written for the first hour.
  EXPECT_EQ((*active)[0].RTTotalTraffic - (*active)[0].TrafficStart, 1100u);
  ASSERT_TRUE((*active)[0].task.has_value());

  // Ends the task, which closes the second hour and also produces the log_task row.
  Apply(id, {Report("", 2, "", 0, 3000, 3300, kHour + 30)});
  Drain();
  hours = Rows("log_task_hour", id);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(Unix(hours[1], "start_at"), kHour);
  EXPECT_EQ(Unix(hours[1], "finish_at"), kHour + 30);
  EXPECT_EQ(hours[1].Int64("period"), 30);
  // 3300 - 1100 for traffic and 3000 - 1000 for size: only what the first row did not cover.
  EXPECT_EQ(hours[1].Int64("traffic"), 2200);
  EXPECT_EQ(hours[1].Int64("size"), 2000);
  EXPECT_EQ(hours[1].Int64("max_bitrate"), 300);
  EXPECT_EQ(hours[1].Str("user_name"), "name of u1");
  EXPECT_EQ(hours[1].Str("project_name"), "workspace p1");
  EXPECT_EQ(hours[1].Str("file_name"), "report.pdf");
  auto tasks = Rows("log_task", id);
  ASSERT_EQ(tasks.size(), 1u);
  const auto& t = tasks[0];
  EXPECT_EQ(t.Int64("state"), 2);
  // The task row carries full totals, equal to the sum of both hour rows: 1100 + 2200.
  EXPECT_EQ(t.Int64("traffic"), 3300);
  EXPECT_EQ(t.Int64("size"), 3000);
  // The mean of the two nonzero samples, 100 and 300.
  EXPECT_EQ(t.Int64("average_bitrate"), 200);
  EXPECT_EQ(t.Int64("allocated_bitrate"), 5000);
  EXPECT_EQ(t.Str("peer_ip"), "10.1.2.3");
  EXPECT_EQ(Unix(t, "start_at"), k1059_30);
  EXPECT_EQ(Unix(t, "finish_at"), kHour + 30);
  EXPECT_EQ(t.Str("file_name"), "report.pdf");
  EXPECT_EQ(t.Str("package_name"), "pkg report.pdf");
  EXPECT_EQ(t.Str("user_name"), "name of u1");
  EXPECT_EQ(t.Str("project_name"), "workspace p1");
  EXPECT_EQ(t.Str("root_user_id"), "root1");
  EXPECT_EQ(t.Str("root_user_name"), "Root One");
  // The holder stays in the cache after the end, but an ended task is no longer listed as active.
  EXPECT_TRUE(hour_log_->GetActiveHourTasks("p1")->empty());
}

TEST_F(TaskLogTest, TaskEndedTwiceCountsEachHourTrafficOnce) {
  Start(false);
  std::string id = NewTask();
  // Fails with 22 bytes of traffic, moves 8 more, then is forced to stopped.
  Apply(id, {Report("", 1, "", 0, 0, 0, kHour + 300), Report("", 1, file_.id + "-1", 50, 10, 11, kHour + 310),
             Report("", 4, "", 0, 20, 22, kHour + 320)});
  // Updates the holder left behind by the first end, whose start marks are 22 and 20.
  Apply(id, {Report("", 1, file_.id + "-1", 60, 27, 30, kHour + 400)});
  auto t = tasks_->GetTask(id);
  ASSERT_TRUE(t.ok());
  // Notifies the watchers of a second end, with no new report involved.
  ASSERT_TRUE(t->ForceFinish().ok());
  Drain();
  // LogTask writes a row for each end it is told about.
  EXPECT_EQ(Rows("log_task", id).size(), 2u);
  auto hours = Rows("log_task_hour", id);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[0].Int64("traffic"), 22);
  EXPECT_EQ(hours[0].Int64("size"), 20);
  // 30 - 22 for traffic and 27 - 20 for size. Without the start marks the second row would repeat
  // the first 22.
  EXPECT_EQ(hours[1].Int64("traffic"), 8);
  EXPECT_EQ(hours[1].Int64("size"), 7);
  // The second stretch starts where the first one finished, so the two rows leave no gap.
  EXPECT_EQ(Unix(hours[1], "start_at"), kHour + 320);
}

TEST_F(TaskLogTest, ResentEndReportCountsTheTrafficOnce) {
  Start(false);
  std::string id = NewTask();
  Apply(id, {Report("", 1, "", 0, 0, 0, kHour + 300), Report("", 1, file_.id + "-1", 50, 10, 11, kHour + 310),
             Report("", 3, "", 0, 20, 22, kHour + 320)});
  Apply(id, {Report("", 3, "", 0, 20, 22, kHour + 320)});  // the node sends it again
  Drain();
  // LogTask would write another row for a second end, so a single row shows that the repeated
  // report never reached the watchers.
  EXPECT_EQ(Rows("log_task", id).size(), 1u);
  auto hours = Rows("log_task_hour", id);
  ASSERT_EQ(hours.size(), 1u);
  EXPECT_EQ(hours[0].Int64("traffic"), 22);
}

TEST_F(TaskLogTest, MinuteAveragesAndZeroBitrate) {
  Start(false);
  std::string id = NewTask();
  const int64_t t0 = kHour + 600;  // 10:10:00 of the next hour
  // The first minute gets 100, 300 and a zero. The report at 70 seconds closes it and opens the
  // next with 200, which the end of the task closes.
  Apply(id, {Report("", 1, "", 0, 0, 0, t0), Report("", 1, file_.id + "-1", 100, 1, 1, t0 + 10),
             Report("", 1, file_.id + "-1", 300, 2, 2, t0 + 20), Report("", 1, file_.id + "-1", 0, 3, 3, t0 + 30),
             Report("", 1, file_.id + "-1", 200, 4, 4, t0 + 70), Report("", 2, "", 0, 5, 5, t0 + 80)});
  Drain();
  auto hours = Rows("log_task_hour", id);
  ASSERT_EQ(hours.size(), 1u);
  // (100 + 300) / 2 is 200; had the zero been counted, the first entry would be 133.
  EXPECT_EQ(hours[0].Str("minute_bitrate"), "[200,200]");
  // The zero sample must not become the minimum.
  EXPECT_EQ(hours[0].Int64("min_bitrate"), 100);
  EXPECT_EQ(hours[0].Int64("max_bitrate"), 300);
  // (100 + 300 + 200) / 3, again without the zero.
  EXPECT_EQ(hours[0].Int64("average_bitrate"), 200);
  EXPECT_EQ(hours[0].Int64("period"), 80);
  // With the manager switch off the user and workspace names stay empty.
  EXPECT_EQ(hours[0].Str("user_name"), "");
  EXPECT_EQ(hours[0].Str("project_name"), "");
  EXPECT_EQ(hours[0].Str("root_user_id"), "");
  EXPECT_EQ(hours[0].Str("file_name"), "report.pdf");
  EXPECT_EQ(hours[0].Str("package_name"), "pkg report.pdf");
  // The server counts calls on its own thread, so the counter is read under its lock.
  std::lock_guard g(peers_.mu_);
  EXPECT_EQ(peers_.user_calls, 0);
}

TEST_F(TaskLogTest, TaskThatNeverStartedWritesOnlyItsTaskRow) {
  Start(false);
  std::string id = NewTask();
  // The very first report already says finished, so no start was notified and no hour holder
  // exists. The end callback of the hour log then returns without a row.
  Apply(id, {Report("", 2, "", 0, 0, 0, kHour)});
  Drain();
  auto rows = Rows("log_task", id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Int64("state"), 0);
  EXPECT_TRUE(Rows("log_task_hour", id).empty());
}

// A workspace with no tasks is a success with an empty list, not an error.
TEST_F(TaskLogTest, WorkspaceWithoutRunningTasks) {
  Start(false);
  auto a = hour_log_->GetActiveHourTasks("nothing-here");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->empty());
}

TEST_F(TaskLogTest, FullTaskLogQueueDropsTheRow) {
  TaskLogOptions o;
  o.use_manage_rpc = true;
  o.manager = manager_.get();
  o.pool_size = 1;  // one row written at a time, two waiting
  // Built by hand rather than through Start, to get the tiny pool and to leave out the hour log.
  tasks_ = std::make_unique<core::TaskManage>(Env(), NoSweep());
  task_log_ = std::make_unique<LogTask>(Env(), o);
  tasks_->AddWatcher(task_log_.get());
  // Name lookups now hang in the server, which keeps the single writer busy inside FillNames.
  peers_.HoldUsers(true);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(NewTask());
    Apply(ids.back(), {Report("", 2, "", 0, 1, 1, kHour)});
    if (i == 0) {  // the first row is being written (its writer waits for the manager)
      // Waits until the first row has truly left the queue, so that the later rows meet a known
      // state. The lock is released on each round to let the server thread raise the counter.
      for (;;) {
        std::lock_guard g(peers_.mu_);
        if (peers_.user_calls == 1) break;
      }
    }
  }
  // Must come before WaitIdle, which would otherwise wait for a writer that is still held.
  peers_.HoldUsers(false);
  task_log_->WaitIdle();
  // Counts the whole table, so it relies on no rows being left from elsewhere.
  auto n = store_->db().QueryInt64("SELECT COUNT(*) FROM log_task");
  ASSERT_TRUE(n.ok());
  // One row being written, at most one held for the next free writer, two
  // queued: the rest were dropped rather than holding up the notification.
  EXPECT_GE(*n, 3);
  EXPECT_LE(*n, 4);
}

// The manager sums these rows for quotas: a refused insert is logged and
// tried again, and a row refused on every attempt is logged and counted as
// failed by its writer.
TEST_F(TaskLogTest, RefusedInsertsAreLoggedAndRetriedOrCountedAsFailed) {
  struct Case {
    const char* table;
    int refusals;  // -1: every attempt
    bool stored;
  } cases[] = {
      {"log_task", 2, true},
      {"log_task", -1, false},
      {"log_task_hour", 2, true},
      {"log_task_hour", -1, false},
  };
  transfer::testing::WriteFaults faults(store_->db());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " refusals " + std::to_string(c.refusals));
    // The old logs go before Start replaces the task manager they point to or are registered with.
    // New ones also start with a failure count of 0.
    hour_log_.reset();
    task_log_.reset();
    // Three attempts let two refusals still end in a stored row, while refusing every attempt
    // loses it.
    Start(false, {.attempts = 3, .delay = std::chrono::milliseconds(5)});
    auto lines = transfer::testing::ErrorLines::Install();
    // Only the table of this case refuses; the other log writes as usual.
    faults.Refuse(c.table, "INSERT", c.refusals);
    std::string id = NewTask();
    Apply(id, {Report("", 1, file_.id + "-1", 100, 1000, 1100, kHour + 10), Report("", 2, "", 0, 2000, 2200, kHour + 20)});
    Drain();
    // Lifts the refusal so that it cannot leak into the next case.
    faults.Refuse(c.table, "INSERT", 0);
    EXPECT_EQ(Rows(c.table, id).size(), c.stored ? 1u : 0u);
    const uint64_t failed = std::string(c.table) == "log_task" ? task_log_->Failed() : hour_log_->Failed();
    EXPECT_EQ(failed, c.stored ? 0u : 1u);
    // One error line for each refused attempt: 2 when the third succeeds, 3 when none does.
    EXPECT_EQ(lines->Count(std::string(c.table) + " of task " + id), c.stored ? 2 : 3);
    // A lost row is logged once (by the writer), not by the retry as well.
    EXPECT_EQ(lines->Count("row lost"), c.stored ? 0 : 1);
  }
}

TEST_F(TaskLogTest, HolderJsonKeys) {
  TaskHour h;
  h.NextHour = 7200;
  // Pins the stored form of a holder: key names, their order, null for empty lists, and no task.
  // Changing any of it changes what is exchanged through the shared hash.
  EXPECT_EQ(utils::json::Encode(h),
            R"({"NextHour":7200,"CrossHourCnt":0,"TrafficStart":0,"SizeStart":0,"RTTotalTraffic":0,"RTTotalBytes":0,)"
            R"("Minbitrate":0,"Maxbitrate":0,"NextMinute":0,"BitratesForMinute":null,"MinuteBitrates":null,)"
            R"("StageBitrates":{"StageCnt":300,"Values":null,"StageValues":null},"StartTimestamp":0,"UpdateTimestamp":0})");
}

}  // namespace
}  // namespace tarni::transfer::tasklog
