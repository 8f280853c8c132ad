// Task expiry and the zone stop of tasks, with injected clocks.
#include <gtest/gtest.h>

#include <thread>

#include "transfer/service/core/tasks/task.h"
#include "transfer/service/core/tasks/task_expires.h"
#include "transfer/service/core/tasks/tests/core_fixture.h"
#include "transfer/service/core/tasks/tests/http_peers.h"

namespace tarni::transfer::core::testing {
namespace {

// Time in these tests moves only when a test writes now_. Managers built from env_ or a copy of it
// read the same value, so deadlines can be checked to the second without waiting.
class ExpiryTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    env_ = Env();
    now_ = std::make_shared<std::atomic<int64_t>>(CoreEnv{}.Now());
    // The lambda captures a local copy of the shared pointer, so copies of the clock keep the
    // value alive without referring to the fixture. It is atomic because worker threads read it
    // too.
    auto now = now_;
    env_.clock = [now] { return now->load(); };
    tasks_ = std::make_unique<TaskManage>(env_, NoSweep());
    expiry_ = std::make_unique<TaskExpiresManage>(env_, tasks_.get());
    tasks_->AddWatcher(expiry_.get());
    tasks_->AddWatcher(&rec_);
  }
  void TearDown() override {
    // expiry_ goes first because its worker ends tasks through tasks_; both go before the store
    // they borrow.
    expiry_.reset();
    tasks_.reset();
    CoreFixture::TearDown();
  }
  // Creates the task through the manager, so the watchers hear of it and the first deadline is
  // set. The row starts in state 0.
  std::string NewTask() {
    models::Task t;
    t.id = NewId();
    t.user_id = "u1";
    t.file_id = "f1";
    t.project_id = "p1";
    t.operation = 1;
    EXPECT_TRUE(tasks_->CreateTask(t).ok());
    return t.id;
  }
  // Empty when the task is not in the set, and also when the command itself fails.
  std::optional<int64_t> Deadline(const std::string& id) {
    auto r = pool_->Do({"ZSCORE", expiry_->Key(), id});
    if (!r.ok() || r->IsNil()) return std::nullopt;
    return std::stoll(r->str);
  }

  CoreEnv env_;
  std::shared_ptr<std::atomic<int64_t>> now_;
  std::unique_ptr<TaskManage> tasks_;
  std::unique_ptr<TaskExpiresManage> expiry_;
  TaskRecorder rec_;
};

TEST_F(ExpiryTest, ProgressMovesTheDeadlineAndSilenceEndsTheTask) {
  std::string id = NewTask();
  auto row = models::GetTask(*store_, id);
  ASSERT_TRUE(row.ok());
  int64_t created = row->create_at->time_since_epoch().count();
  EXPECT_EQ(Deadline(id), created + 600);

  // Reports every 500 s keep the task alive.
  int64_t t0 = now_->load();
  // The reports come at t0 + 500, 1000 and 1500. The second and third lie past the first deadline
  // of about t0 + 600, so they count only because each report moved it.
  for (int i = 1; i <= 3; ++i) {
    *now_ = t0 + 500 * i;
    ASSERT_TRUE(tasks_->SaveTaskState(Report(id, 1, "f1-1", 10, i, i, *now_)).ok());
    ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
    EXPECT_EQ(Deadline(id), *now_ + 600);
    // One second before the deadline nothing is due, and this early take must leave the task in
    // the set.
    auto due = expiry_->TakeDueTasks(*now_ + 599);
    ASSERT_TRUE(due.ok());
    EXPECT_TRUE(due->empty());
  }
  // Then it falls silent: the first poll at least 600 s after the last report ends it.
  *now_ = *now_ + 600;
  rec_.Clear();
  // This first poll also sets the ready flag and rebuilds. Segment reports alone leave the row in
  // state 0, so the rebuild, which covers state 1, does not touch this task's deadline.
  auto due = expiry_->PollOnce();
  EXPECT_EQ(due, std::vector<std::string>{id});
  // PollOnce returns the ids before the worker has ended the tasks, so the events are complete
  // only after this wait.
  expiry_->WaitIdle();
  // State 3 rather than 0, because the reports had moved traffic.
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"end 3"});
  EXPECT_FALSE(Deadline(id).has_value());
  EXPECT_TRUE(expiry_->PollOnce().empty());
}

// The clock stands exactly at creation plus 600, which shows that a deadline equal to now is
// already due. Without any traffic the task ends in state 0.
TEST_F(ExpiryTest, NeverStartedTaskEndsInZero) {
  std::string id = NewTask();
  auto row = models::GetTask(*store_, id);
  *now_ = row->create_at->time_since_epoch().count() + 600;
  rec_.Clear();
  EXPECT_EQ(expiry_->PollOnce(), std::vector<std::string>{id});
  expiry_->WaitIdle();
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"end 0"});
}

TEST_F(ExpiryTest, FinishedTaskLeavesTheSet) {
  std::string id = NewTask();
  ASSERT_TRUE(tasks_->SaveTaskState(Report(id, 1, "", 0, 0, 0, 1)).ok());
  ASSERT_TRUE(tasks_->SaveTaskState(Report(id, 2, "", 0, 9, 9, 2)).ok());
  // Saving only queues the reports; this run applies both in order, and the end event takes the
  // deadline out of the set.
  ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
  EXPECT_FALSE(Deadline(id).has_value());
}

TEST_F(ExpiryTest, BusyTaskLockPutsTheTaskBackForTheNextPoll) {
  CoreEnv env = env_;
  // Two tries 10 ms apart make the busy lock fail quickly instead of after the fixture's default
  // wait.
  env.locks = std::make_shared<utils::lock::RedisMutexFactory>(
      pool_, utils::lock::MutexOptions{.tries = 2, .retry_delay = std::chrono::milliseconds(10)});
  TaskManage tasks(env, NoSweep());
  TaskExpiresManage expiry(env, &tasks);
  tasks.AddWatcher(&expiry);
  // Created through the fixture's manager, yet visible to the local `expiry`, since both use the
  // same Redis set.
  std::string id = NewTask();
  auto holder = env.NewLock(tasks.LockName(id));
  ASSERT_TRUE(holder->Lock().ok());
  *now_ = *now_ + 700;
  // Taking and ending are called directly instead of through PollOnce, so both run on this thread
  // and no rebuild interferes.
  auto due = expiry.TakeDueTasks(*now_);
  ASSERT_EQ((*due), std::vector<std::string>{id});
  expiry.EndDueTasks((*due));
  EXPECT_EQ(Deadline(id), *now_);  // back in the set, due now
  EXPECT_EQ(models::GetTask(*store_, id)->state, 0);
  ASSERT_TRUE(holder->Unlock().ok());
  // The clock has not moved: a deadline of now is due at once, so the retry needs no further
  // delay.
  expiry.EndDueTasks((*expiry.TakeDueTasks(*now_)));
  // A task that never started keeps state 0 when it ends, so finish_at is what proves the end.
  EXPECT_TRUE(models::GetTask(*store_, id)->finish_at.has_value());
}

TEST_F(ExpiryTest, ReadyFlagElectsOneRebuilderAndTheRebuildWalksEveryRunningTask) {
  // 250 running tasks written straight to the table (no deadlines yet).
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    models::Task t;
    t.id = NewId();
    // Every fifth task is finished: 50 of the 250. The other 200 need a deadline, which takes more
    // than one page of 100 rows.
    t.state = i % 5 == 0 ? 2 : 1;
    t.operation = 1;
    ASSERT_TRUE(t.Insert(*store_, store_->db()).ok());
    if (t.state == 1) ids.push_back(t.id);
  }
  TaskExpiresManage other(env_, tasks_.get(), {.rebuild_pause = std::chrono::milliseconds(1)});
  // The flag is set only if absent, so the first caller wins and the second is told not to
  // rebuild.
  EXPECT_TRUE(other.CheckReady());
  EXPECT_FALSE(expiry_->CheckReady());
  other.Rebuild();
  EXPECT_EQ(pool_->Do({"ZCARD", other.Key()})->integer, static_cast<long long>(ids.size()));
  for (const auto& id : ids) ASSERT_TRUE(Deadline(id).has_value()) << id;
  // With the flag present no rebuild happens; deleting it makes the next poll rebuild.
  ASSERT_TRUE(pool_->Do({"DEL", other.Key()}).ok());
  // The flag is still there, so the emptied set stays empty.
  expiry_->PollOnce();
  EXPECT_EQ(pool_->Do({"ZCARD", other.Key()})->integer, 0);
  ASSERT_TRUE(pool_->Do({"DEL", other.ReadyKey()}).ok());
  *now_ = 0;  // nothing is due while the rebuild is checked
  expiry_->PollOnce();
  EXPECT_EQ(pool_->Do({"ZCARD", other.Key()})->integer, static_cast<long long>(ids.size()));
}

TEST_F(ExpiryTest, RebuildMissesNoTaskWhileTasksEndDuringTheWalk) {
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    models::Task t;
    char buf[32];
    // Zero padding makes the order of the ids the order of `i`, so ids[99] is the last task of the
    // first page.
    std::snprintf(buf, sizeof buf, "walk%020d", i);
    t.id = buf;
    t.state = 1;
    t.operation = 1;
    ASSERT_TRUE(t.Insert(*store_, store_->db()).ok());
    ids.push_back(t.id);
  }
  // The long pause between pages leaves time for the update below to land before the second page
  // is read.
  TaskExpiresManage walker(env_, tasks_.get(), {.rebuild_pause = std::chrono::milliseconds(1500)});
  std::thread walk([&] { walker.Rebuild(); });
  // After the first page, the first 100 tasks end: the set being walked shrinks.
  while (pool_->Do({"ZCARD", walker.Key()})->integer < 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Paging by offset would fail here: with 100 rows gone from state 1, offset 100 would skip 100
  // of the remaining 150 and leave 200 deadlines instead of 250.
  ASSERT_TRUE(store_->db().Exec("UPDATE task SET state=2 WHERE id<=?", {ids[99]}).ok());
  walk.join();
  // The ended tasks still count, because the direct UPDATE bypasses the watchers that would remove
  // their deadlines.
  EXPECT_EQ(pool_->Do({"ZCARD", walker.Key()})->integer, 250);
  for (const auto& id : ids) EXPECT_TRUE(Deadline(id).has_value()) << id;
}

TEST_F(ExpiryTest, ServePollsEveryInterval) {
  TaskExpiresManage poller(env_, tasks_.get(), {.interval = std::chrono::seconds(1)});
  tasks_->AddWatcher(&poller);
  std::string id = NewTask();
  *now_ = *now_ + 3600;
  poller.Serve();
  // The limit uses the steady clock, since the injected one stands still.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!models::GetTask(*store_, id)->finish_at && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Polling stops before the wait, so no new batch can be handed to the worker meanwhile.
  poller.Stop();
  poller.WaitIdle();
  EXPECT_TRUE(models::GetTask(*store_, id)->finish_at.has_value());
  EXPECT_EQ(pool_->Do({"GET", poller.ReadyKey()})->str, "1");
}

TEST_F(ExpiryTest, ZeroIntervalDisablesPolling) {
  TaskExpiresManage off(env_, tasks_.get(), {.interval = std::chrono::seconds(0)});
  off.Serve();
  off.Stop();
  // A poll begins with the ready check, so a missing flag shows that none ran.
  EXPECT_TRUE(pool_->Do({"GET", off.ReadyKey()})->IsNil());
}

TEST_F(ExpiryTest, TasksStopAsksTheZoneNamedByTheManager) {
  LoopbackPeers peers;
  ASSERT_EQ(peers.start_error, "");
  RpcManager manager(peers.BaseUrl());
  RpcZone zone;
  TaskManageOptions o = NoSweep();
  o.manager = &manager;
  o.zone = &zone;
  TaskManage tasks(env_, o);
  EXPECT_TRUE(tasks.TasksStop("z1", {"t1", "t2"}).ok());
  // The handlers fill these records on server threads under the same mutex.
  std::lock_guard g(peers.mu_);
  ASSERT_EQ(peers.stop_bodies.size(), 1u);
  EXPECT_EQ(peers.stop_bodies[0], R"(["t1","t2"])");
  // Only the scheme is compared; the token after it is made by the zone client.
  EXPECT_EQ(peers.stop_auth[0].rfind("Bearer ", 0), 0u);
}

// The peer answers an unknown zone with status 200 and an empty record, so the failure has to come
// from the record's content, not from an HTTP error.
TEST_F(ExpiryTest, TasksStopReportsAnUnknownZone) {
  LoopbackPeers peers;
  RpcManager manager(peers.BaseUrl());
  RpcZone zone;
  TaskManageOptions o = NoSweep();
  o.manager = &manager;
  o.zone = &zone;
  TaskManage tasks(env_, o);
  EXPECT_FALSE(tasks.TasksStop("nosuchzone", {"t1"}).ok());
}

}  // namespace
}  // namespace tarni::transfer::core::testing
