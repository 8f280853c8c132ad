// Task-state processing against the test MariaDB and Redis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "transfer/service/core/tasks/task.h"
#include "transfer/service/core/tasks/tests/core_fixture.h"
#include "utils/testing/private_servers.h"
#include "utils/utils/json/json.h"

namespace tarni::transfer::core::testing {
namespace {

class TaskTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    tasks_ = std::make_unique<TaskManage>(Env(), NoSweep());
    tasks_->AddWatcher(&rec_);
  }
  void TearDown() override {
    tasks_.reset();
    CoreFixture::TearDown();
  }
  std::string NewTask(int op = models::kOpUpload) {
    models::Task t;
    t.id = NewId();
    t.user_id = "u1";
    t.file_id = "f1";
    t.package_id = "k1";
    t.project_id = "p1";
    t.zone_id = "z1";
    t.operation = op;
    t.peer_ip = "10.0.0.7";
    t.allocated_bitrate = 1000;
    EXPECT_TRUE(tasks_->CreateTask(t).ok());
    return t.id;
  }
  models::Task Row(const std::string& id) {
    auto r = models::GetTask(*store_, id);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : models::Task{};
  }
  void Queue(const std::vector<msg::TaskState>& states) {
    for (const auto& s : states) ASSERT_TRUE(tasks_->SaveTaskState(s).ok());
  }

  std::unique_ptr<TaskManage> tasks_;
  TaskRecorder rec_;
};

TEST_F(TaskTest, BatchAppliesInOneRunWithOneSaveAndOneCacheWrite) {
  std::string id = NewTask();
  auto before = tasks_->stats();
  Queue({Report(id, 1, "", 0, 0, 0, 1000), Report(id, 1, "f1-1", 500, 100, 110, 1001),
         Report(id, 2, "f1-1", 700, 200, 220, 1002), Report(id, 1, "f1-2", 300, 300, 330, 1003),
         Report(id, 2, "", 0, 0, 0, 1004)});
  auto done = tasks_->ProcessTaskStates(id);
  ASSERT_TRUE(done.status.ok()) << done.status.error().message;
  auto after = tasks_->stats();
  EXPECT_EQ(after.row_saves - before.row_saves, 1u);
  EXPECT_EQ(after.cache_writes - before.cache_writes, 1u);
  std::vector<std::string> want{"create " + id, "start", "running f1-1", "running f1-1", "running f1-2", "end 2"};
  EXPECT_EQ(rec_.Events(), want);
  auto row = Row(id);
  EXPECT_EQ(row.state, 2);
  EXPECT_EQ(row.total_bytes, 300);
  EXPECT_EQ(row.total_traffic, 330);
  EXPECT_EQ(row.max_bitrate, 700);
  EXPECT_EQ(row.min_bitrate, 300);
  EXPECT_EQ(row.avg_bitrate, 500);
  ASSERT_TRUE(row.start_at && row.finish_at);
  EXPECT_EQ(row.start_at->time_since_epoch().count(), 1000);
  EXPECT_EQ(row.finish_at->time_since_epoch().count(), 1004);
  // The queue is empty and a second run changes nothing.
  auto again = tasks_->ProcessTaskStates(id);
  EXPECT_TRUE(again.status.ok());
  EXPECT_EQ(rec_.Events().size(), want.size());
  EXPECT_EQ(tasks_->stats().row_saves, after.row_saves);
}

TEST_F(TaskTest, RepeatedEndReportDoesNotEndTheTaskAgain) {
  std::string id = NewTask();
  Queue({Report(id, 1, "", 0, 0, 0, 1000), Report(id, 3, "", 0, 50, 60, 1001)});
  ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
  // The node sends its end report again (and another end state).
  Queue({Report(id, 3, "", 0, 50, 60, 1001), Report(id, 2, "", 0, 90, 99, 1005)});
  ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
  auto ev = rec_.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "end 3"), 1);
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.rfind("end", 0) == 0; }), 1);
  auto row = Row(id);
  EXPECT_EQ(row.state, 3);
  EXPECT_EQ(row.total_traffic, 60);
  EXPECT_EQ(row.finish_at->time_since_epoch().count(), 1001);
}

TEST_F(TaskTest, EndStatesTable) {
  struct Case {
    const char* name;
    std::vector<msg::TaskState (*)(const std::string&)> reports;
    int64_t want_state;
    std::vector<std::string> want_tail;
  };
  const std::vector<Case> cases = {
      {"end without data stays 0", {[](auto& id) { return Report(id, 2, "", 0, 0, 0, 10); }}, 0, {"end 0"}},
      {"failed with data",
       {[](auto& id) { return Report(id, 1, "", 0, 0, 0, 10); },
        [](auto& id) { return Report(id, 4, "", 0, 5, 6, 11); }},
       4,
       {"start", "end 4"}},
      {"unknown state changes nothing", {[](auto& id) { return Report(id, 5, "", 0, 0, 0, 10); }}, 0, {}},
      {"segment report in state 0 announces start each time",
       {[](auto& id) { return Report(id, 1, "f1-1", 10, 1, 1, 10); },
        [](auto& id) { return Report(id, 1, "f1-1", 10, 2, 2, 11); }},
       0,
       {"start", "running f1-1", "start", "running f1-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.Clear();
    std::string id = NewTask();
    for (auto* mk : c.reports) ASSERT_TRUE(tasks_->SaveTaskState(mk(id)).ok());
    ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
    auto ev = rec_.Events();
    ev.erase(ev.begin());  // create
    EXPECT_EQ(ev, c.want_tail);
    EXPECT_EQ(Row(id).state, c.want_state);
  }
}

TEST_F(TaskTest, ZeroTimestampIsDatedNow) {
  std::string id = NewTask();
  int64_t before = CoreEnv{}.Now();
  Queue({Report(id, 1, "", 0, 0, 0, 0)});
  ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
  auto row = Row(id);
  ASSERT_TRUE(row.start_at);
  EXPECT_GE(row.start_at->time_since_epoch().count(), before);
  EXPECT_LE(row.start_at->time_since_epoch().count(), CoreEnv{}.Now());
}

TEST_F(TaskTest, UnknownTaskIsNotQueued) {
  Status e = tasks_->SaveTaskState(Report("nosuchtask00000000000000", 1));
  EXPECT_TRUE(IsNotExist(e)) << e.error().message;
  auto r = pool_->Do({"LLEN", tasks_->StatesKey("nosuchtask00000000000000")});
  EXPECT_EQ(r->integer, 0);
}

// A batch is queued as its reports one by one would be: each existing
// task's reports in their order, not-found for an unknown task's report.
TEST_F(TaskTest, BatchOfReportsIsQueuedInOrder) {
  std::string a = NewTask(), b = NewTask();
  const std::string unknown = "nosuchtask00000000000001";
  std::vector<msg::TaskState> batch{Report(a, 1, "f1-1", 100, 10, 11, 1), Report(unknown, 1, "f1-1", 1, 1, 1, 1),
                                    Report(b, 1, "f1-1", 200, 20, 22, 2), Report(a, 2, "f1-1", 300, 30, 33, 3)};
  auto saved = tasks_->SaveTaskStates(batch);
  ASSERT_EQ(saved.size(), batch.size());
  EXPECT_TRUE(saved[0].ok());
  EXPECT_TRUE(IsNotExist(saved[1]));
  EXPECT_TRUE(saved[2].ok());
  EXPECT_TRUE(saved[3].ok());
  EXPECT_EQ(pool_->Do({"LLEN", tasks_->StatesKey(unknown)})->integer, 0);
  auto qa = pool_->Do({"LRANGE", tasks_->StatesKey(a), "0", "-1"});
  ASSERT_TRUE(qa.ok());
  ASSERT_EQ(qa->elements.size(), 2u);
  EXPECT_EQ(qa->elements[0].str, utils::json::Encode(batch[0]));
  EXPECT_EQ(qa->elements[1].str, utils::json::Encode(batch[3]));
  EXPECT_EQ(pool_->Do({"LLEN", tasks_->StatesKey(b)})->integer, 1);
  EXPECT_TRUE(tasks_->SaveTaskStates({}).empty());
}

// A report's task id matches the row as the id column compares it (its
// collation: case and trailing spaces aside), checked against the server's
// own comparison for each spelling; a matched report is queued, and applied,
// under the row's id, and nothing is queued under the report's spelling.
TEST_F(TaskTest, ReportIdsMatchTheRowAsTheIdColumnCompares) {
  models::Task tmpl;
  tmpl.id = "abcdef" + NewId().substr(6);
  tmpl.project_id = "p1";
  ASSERT_TRUE(tasks_->CreateTask(tmpl).ok());
  const std::string id = tmpl.id;
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string report_id;
    bool want;  // the report belongs to the row
  };
  const Case cases[] = {
      {"exact", id, true},
      {"upper case", upper, true},
      {"mixed case", upper.substr(0, 12) + id.substr(12), true},
      {"trailing spaces", id + "  ", true},
      {"leading space", " " + id.substr(1), false},
      {"trailing tab", id + "\t", false},
      {"another id", "abcdee" + id.substr(6), false},
  };
  int64_t queued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sql = store_->db().QueryRow("SELECT `id` FROM `task` WHERE `id`=?", {c.report_id});
    ASSERT_TRUE(sql.ok());
    ASSERT_EQ(sql->has_value(), c.want) << "the server compares otherwise";
    std::vector<std::string> as;
    auto saved = tasks_->SaveTaskStates({Report(c.report_id, 1, "f1-1", 100, 10, 11, 1)}, &as);
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_EQ(as.size(), 1u);
    if (c.want) {
      EXPECT_TRUE(saved[0].ok()) << saved[0].error().message;
      EXPECT_EQ(as[0], id);
      ++queued;
      EXPECT_TRUE(tasks_->SaveTaskState(Report(c.report_id, 1, "f1-1", 100, 10, 11, 1)).ok());
      ++queued;
    } else {
      EXPECT_TRUE(IsNotExist(saved[0]));
      EXPECT_EQ(as[0], "");
      EXPECT_TRUE(IsNotExist(tasks_->SaveTaskState(Report(c.report_id, 1))));
    }
    EXPECT_EQ(pool_->Do({"LLEN", tasks_->StatesKey(id)})->integer, queued);
    if (c.report_id != id) EXPECT_EQ(pool_->Do({"LLEN", tasks_->StatesKey(c.report_id)})->integer, 0);
  }
  auto done = tasks_->ProcessTaskStates(id);
  ASSERT_TRUE(done.status.ok()) << done.status.error().message;
  EXPECT_EQ(pool_->Do({"LLEN", tasks_->StatesKey(id)})->integer, 0);
  EXPECT_TRUE(Row(id).start_at.has_value());  // applied to the row
}

TEST_F(TaskTest, UndecodableReportIsDropped) {
  std::string id = NewTask();
  ASSERT_TRUE(pool_->Do({"RPUSH", tasks_->StatesKey(id), "{not json"}).ok());
  Queue({Report(id, 1, "", 0, 0, 0, 10)});
  ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
  EXPECT_EQ(Row(id).state, 1);
}

// The live record is read in the round trip of the first pop: when it cannot
// be used, the popped reports go back to the front of the queue in their
// order, ahead of a report queued after them, and a later run applies them.
TEST_F(TaskTest, UnreadableLiveRecordGivesThePoppedReportsBack) {
  std::string id = NewTask();
  Queue({Report(id, 1, "", 0, 0, 0, 10), Report(id, 1, "f1-1", 500, 100, 110, 11)});
  const std::string hash = prefix_ + "tarni:tasks";
  auto good = pool_->Do({"HGET", hash, id});
  ASSERT_TRUE(good.ok() && !good->IsNil());
  ASSERT_TRUE(pool_->Do({"HSET", hash, id, "{not json"}).ok());
  auto done = tasks_->ProcessTaskStates(id);
  EXPECT_FALSE(done.status.ok());
  Queue({Report(id, 1, "f1-2", 300, 300, 330, 12)});
  auto queued = pool_->Do({"LRANGE", tasks_->StatesKey(id), "0", "-1"});
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->elements.size(), 3u);
  EXPECT_NE(queued->elements[1].str.find("f1-1"), std::string::npos);
  EXPECT_NE(queued->elements[2].str.find("f1-2"), std::string::npos);
  EXPECT_EQ(Row(id).state, 0);
  ASSERT_TRUE(pool_->Do({"HSET", hash, id, good->str}).ok());
  ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
  EXPECT_EQ(pool_->Do({"LLEN", tasks_->StatesKey(id)})->integer, 0);
  EXPECT_EQ(Row(id).state, 1);
  std::vector<std::string> want{"create " + id, "start", "running f1-1", "running f1-2"};
  EXPECT_EQ(rec_.Events(), want);
}

// The row is read while the first pop travels: when the row cannot be
// read, the reports popped meanwhile go back to the queue in their order.
TEST_F(TaskTest, UnreadableRowGivesThePoppedReportsBack) {
  std::string id = NewTask();
  Queue({Report(id, 1, "", 0, 0, 0, 10), Report(id, 1, "f1-1", 500, 100, 110, 11)});
  auto del = store_->db().Exec("DELETE FROM `" + models::TaskTable().name() + "` WHERE `id`=?", {id});
  ASSERT_TRUE(del.ok()) << del.error().message;
  auto done = tasks_->ProcessTaskStates(id);
  ASSERT_FALSE(done.status.ok());
  EXPECT_TRUE(IsNotExist(done.status)) << done.status.error().message;
  auto queued = pool_->Do({"LRANGE", tasks_->StatesKey(id), "0", "-1"});
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->elements.size(), 2u);
  EXPECT_EQ(queued->elements[0].str.find("f1-1"), std::string::npos);
  EXPECT_NE(queued->elements[1].str.find("f1-1"), std::string::npos);
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"create " + id});
}

// The commands of a Redis's log (SLOWLOG, every command logged) in their
// order, as "NAME key".
std::vector<std::string> LoggedCommands(cache::RedisPool& pool) {
  std::vector<std::string> out;
  auto r = pool.Do({"SLOWLOG", "GET", "100000"});
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return out;
  for (auto it = r->elements.rbegin(); it != r->elements.rend(); ++it) {
    if (it->elements.size() < 4 || it->elements[3].elements.empty()) continue;
    const auto& args = it->elements[3].elements;
    std::string name = args[0].str;
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    out.push_back(name + (args.size() > 1 ? " " + args[1].str : ""));
  }
  return out;
}

// The runs' locks taken in the queueing's write (RunLocks), on a Redis of
// the test's own whose log shows the order of the effects: the report's
// RPUSH, then the lock's SET NX in the same round trip, then the run's pop
// under the lock and its release; a lock held elsewhere is waited for with
// the run's own further attempts, and the pop comes only after the other
// holder's release; a lock too old for the run is renewed before the pop
// (kept: no release, no second SET), and taken anew (no release either) when
// the renewal finds it lost; a Redis stopped after the queueing fails the run with
// the connection's error and applies nothing, and one stopped before it
// fails the queueing and leaves no lock to the run.
TEST_F(TaskTest, RunLocksAreTakenInTheQueueingsWriteAfterTheReports) {
  tarni::testing::PrivateRedis redis;
  auto pool = *cache::NewRedisPool(redis.Url());
  ASSERT_TRUE(pool->Do({"CONFIG", "SET", "slowlog-log-slower-than", "0"}).ok());
  ASSERT_TRUE(pool->Do({"CONFIG", "SET", "slowlog-max-len", "100000"}).ok());
  const utils::lock::MutexOptions lock_opts{.tries = 40, .retry_delay = std::chrono::milliseconds(50)};
  CoreEnv env = Env(lock_opts);
  env.redis = pool;
  env.locks = std::make_shared<utils::lock::RedisMutexFactory>(pool, lock_opts);
  env.counters = std::make_shared<Counters>();
  TaskManage plain(env, NoSweep());
  // A run that asks more of a lock's life than a fresh lock has (8 s): the
  // lock from the queueing is too old for it, and is renewed.
  TaskManageOptions demanding = NoSweep();
  demanding.lock_margin = std::chrono::milliseconds(10000);
  TaskManage strict(env, demanding);

  enum class Other { kNone, kHeldThenFreed, kTooOld, kTooOldAndLapsed, kStopsAfterQueueing, kDownBeforeQueueing };
  struct Case {
    const char* name;
    Other other;
  };
  const Case cases[] = {{"lock free", Other::kNone},
                        {"lock held elsewhere for a while", Other::kHeldThenFreed},
                        {"lock too old for the run", Other::kTooOld},
                        {"lock too old for the run, and lapsed", Other::kTooOldAndLapsed},
                        {"Redis stops after the queueing", Other::kStopsAfterQueueing},
                        {"Redis down before the queueing", Other::kDownBeforeQueueing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool too_old = c.other == Other::kTooOld || c.other == Other::kTooOldAndLapsed;
    TaskManage& tasks = too_old ? strict : plain;
    const std::string id = NewTask();
    const std::string states_key = tasks.StatesKey(id);
    const std::string lock_key = env.Key(tasks.LockName(id));
    std::unique_ptr<utils::lock::RedisLock> holder;
    std::thread freer;
    if (c.other == Other::kHeldThenFreed) {
      holder = env.NewLock(tasks.LockName(id));
      ASSERT_TRUE(holder->Lock().ok());
    }
    if (c.other == Other::kDownBeforeQueueing) redis.Stop();
    if (redis.running()) ASSERT_TRUE(pool->Do({"SLOWLOG", "RESET"}).ok());

    TaskManage::RunLocks locks;
    const uint64_t rt0 = env.counters->redis.load();
    auto saved = tasks.SaveTaskStates({Report(id, 1, "", 0, 0, 0, 10)}, nullptr, &locks);
    EXPECT_EQ(env.counters->redis.load() - rt0, 1u) << "reports and locks in one round trip";
    if (holder)  // given back while the run waits for it
      freer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(holder->Unlock().ok());
      });
    if (c.other == Other::kDownBeforeQueueing) {
      ASSERT_FALSE(saved[0].ok());
      EXPECT_TRUE(saved[0].error().Is(ErrorKind::kConnect) || saved[0].error().Is(ErrorKind::kConnectionLost))
          << saved[0].error().ToString();
      continue;  // the route runs nothing for a report it could not queue
    }
    ASSERT_TRUE(saved[0].ok()) << saved[0].error().message;
    if (c.other == Other::kStopsAfterQueueing) {
      EXPECT_EQ(pool->Do({"LLEN", states_key})->integer, 1);
      EXPECT_GT(pool->Do({"PTTL", lock_key})->integer, 0);  // taken in the queueing's write
      redis.Stop();
    }
    if (c.other == Other::kTooOldAndLapsed) {  // as if it expired before the run
      ASSERT_EQ(pool->Do({"PEXPIRE", lock_key, "1"})->integer, 1);
      while (pool->Do({"EXISTS", lock_key})->integer != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto done = tasks.ProcessTaskStates(id, &locks);
    if (freer.joinable()) freer.join();
    if (c.other == Other::kStopsAfterQueueing) {
      ASSERT_FALSE(done.status.ok());
      EXPECT_TRUE(done.status.error().Is(ErrorKind::kConnect) || done.status.error().Is(ErrorKind::kConnectionLost))
          << done.status.error().ToString();
      EXPECT_EQ(Row(id).state, 0);  // nothing applied
      continue;
    }
    ASSERT_TRUE(done.status.ok()) << done.status.error().message;
    EXPECT_EQ(Row(id).state, 1);
    EXPECT_EQ(pool->Do({"EXISTS", lock_key})->integer, 0);  // given back
    EXPECT_EQ(pool->Do({"EXISTS", states_key})->integer, 0);

    // The order of the effects in the server's log.
    auto log = LoggedCommands(*pool);
    auto at = [&](const std::string& cmd, size_t from = 0) {
      auto it = std::find(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end(), cmd);
      return static_cast<size_t>(it - log.begin());
    };
    const size_t rpush = at("RPUSH " + states_key), set = at("SET " + lock_key), lpop = at("LPOP " + states_key);
    ASSERT_LT(rpush, log.size());
    ASSERT_LT(set, log.size());
    ASSERT_LT(lpop, log.size());
    EXPECT_LT(rpush, set) << "the report is queued before the lock's attempt";
    EXPECT_EQ(set, rpush + 1) << "the lock's attempt in the queueing's write";
    EXPECT_LT(set, lpop) << "nothing popped before the lock's attempt";
    // The attempts before the first pop.
    const auto sets =
        static_cast<size_t>(std::count(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(lpop), "SET " + lock_key));
    // The attempt that took the lock: the last one before the first pop.
    size_t last_set = set;
    for (size_t i = set + 1; i < lpop; ++i)
      if (log[i] == "SET " + lock_key) last_set = i;
    // The scripts run before the pop: a renewal (or a checked release).
    const auto scripts = static_cast<size_t>(std::count_if(log.begin() + static_cast<std::ptrdiff_t>(set),
                                                           log.begin() + static_cast<std::ptrdiff_t>(lpop),
                                                           [](const std::string& s) { return s.rfind("EVAL", 0) == 0; }));
    const size_t freed = at("DEL " + lock_key);  // a plain release, well inside the lock's life
    if (c.other == Other::kHeldThenFreed) {
      // The holder's release came between the queueing's attempt and the
      // attempt that took the lock.
      EXPECT_GE(sets, 2u);
      EXPECT_LT(set, freed);
      EXPECT_LT(freed, last_set);
      EXPECT_EQ(scripts, 0u);
    } else {
      // Free: the queueing's attempt took it. Too old: renewed by one script
      // and kept (one SET); lapsed: the renewal found it gone, and it was
      // taken anew without a release.
      EXPECT_EQ(sets, c.other == Other::kTooOldAndLapsed ? 2u : 1u);
      EXPECT_EQ(scripts, too_old ? 1u : 0u);
      EXPECT_GT(freed, lpop) << "the run's lock given back only after its pop";
    }
  }
}

// Which lock a queueing takes for the runs after it: only that of the first
// task to run (of the tasks with a wanted report, the one whose first report
// comes first), so that no lock sits idle while earlier runs go; the other
// tasks' runs take theirs. A task none of whose wanted reports could be
// queued (its queue key holds another type) is not run, and its lock is
// given back by the queueing. Every run pops its whole queue and gives its
// lock back.
TEST_F(TaskTest, QueueingTakesTheLockOfTheFirstRunOnly) {
  const auto ends = [](const msg::TaskState& st) { return st.state == 2 || st.state == 3; };
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> reports;  // task (0..2), state
    bool ends_only;                                // the route's want: end reports
    int unqueueable;                               // a task whose reports cannot be queued, or -1
    int want_locked;                               // the task whose lock the queueing holds, or -1
  };
  const Case cases[] = {
      {"end reports of three tasks, the first task's progress first",
       {{0, 1}, {1, 3}, {0, 3}, {2, 3}}, true, -1, 0},
      {"the first task without an end report", {{0, 1}, {1, 3}, {2, 3}}, true, -1, 1},
      {"every task wanted", {{1, 1}, {0, 3}}, false, -1, 1},
      {"the first task's reports not queued", {{0, 3}, {1, 3}}, true, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> ids = {NewTask(), NewTask(), NewTask()};
    if (c.unqueueable >= 0) ASSERT_TRUE(pool_->Do({"SET", tasks_->StatesKey(ids[c.unqueueable]), "x"}).ok());
    std::vector<msg::TaskState> states;
    for (const auto& [task, state] : c.reports) states.push_back(Report(ids[task], state, "", 0, 0, 0, 10));
    TaskManage::RunLocks locks(c.ends_only ? std::function<bool(const msg::TaskState&)>(ends) : nullptr);
    std::vector<std::string> queued_as;
    const auto saved = tasks_->SaveTaskStates(states, &queued_as, &locks);
    std::vector<std::string> order;  // the runs, in the route's order
    for (size_t i = 0; i < states.size(); ++i) {
      EXPECT_EQ(saved[i].ok(), c.reports[i].first != c.unqueueable);
      if (saved[i].ok() && std::find(order.begin(), order.end(), queued_as[i]) == order.end())
        order.push_back(queued_as[i]);
    }
    for (int task = 0; task < 3; ++task)
      EXPECT_EQ(pool_->Do({"EXISTS", Env().Key(tasks_->LockName(ids[task]))})->integer, task == c.want_locked ? 1 : 0)
          << "task " << task;
    for (const auto& id : order) {
      auto done = tasks_->ProcessTaskStates(id, &locks);
      EXPECT_TRUE(done.status.ok()) << done.status.error().message;
      EXPECT_EQ(pool_->Do({"EXISTS", tasks_->StatesKey(id)})->integer, 0);
      EXPECT_EQ(pool_->Do({"EXISTS", Env().Key(tasks_->LockName(id))})->integer, 0);
    }
    if (c.unqueueable >= 0) (void)pool_->Do({"DEL", tasks_->StatesKey(ids[c.unqueueable])});
  }
}

TEST_F(TaskTest, BusyLockLeavesTheQueueForTheNextRun) {
  CoreEnv env = Env({.tries = 2, .retry_delay = std::chrono::milliseconds(20)});
  TaskManage impatient(env, NoSweep());
  TaskRecorder rec;
  impatient.AddWatcher(&rec);
  std::string id = NewTask();
  Queue({Report(id, 1, "", 0, 0, 0, 10)});
  auto other = env.NewLock(impatient.LockName(id));
  ASSERT_TRUE(other->Lock().ok());
  auto done = impatient.ProcessTaskStates(id);
  EXPECT_FALSE(done.status.ok());
  EXPECT_TRUE(rec.Events().empty());
  EXPECT_EQ(pool_->Do({"LLEN", impatient.StatesKey(id)})->integer, 1);
  EXPECT_EQ(Row(id).state, 0);
  // The forced finish does not run beside the holder either.
  auto t = impatient.GetTask(id);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->ForceFinish().ok());
  EXPECT_EQ(Row(id).state, 0);
  ASSERT_TRUE(other->Unlock().ok());
  EXPECT_TRUE(impatient.ProcessTaskStates(id).status.ok());
  EXPECT_EQ(Row(id).state, 1);
}

// A slow watcher: the run saves what it applied and takes the lock anew
// before the lock could expire, so the lock is held the whole time.
class SlowWatcher : public TaskWatcher {
 public:
  SlowWatcher(std::shared_ptr<cache::RedisPool> pool, std::string key) : pool_(std::move(pool)), key_(std::move(key)) {}
  void OnTaskCreate(Task&) override {}
  void OnTaskEnd(Task&) override { Check(); }
  void OnTaskRunning(Task&, const msg::TaskState&) override {
    Check();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Check();
  }
  void OnTaskStart(Task&) override { Check(); }
  void Check() {
    auto r = pool_->Do({"PTTL", key_});
    if (!r.ok() || r->integer <= 0) ++unheld;
    ++checks;
  }
  int unheld = 0;
  int checks = 0;

 private:
  std::shared_ptr<cache::RedisPool> pool_;
  std::string key_;
};

TEST_F(TaskTest, LongRunIsCutInSlicesThatFitTheLock) {
  CoreEnv env = Env({.tries = 40, .retry_delay = std::chrono::milliseconds(20), .expiry = std::chrono::milliseconds(800)});
  TaskManageOptions o = NoSweep();
  o.lock_margin = std::chrono::milliseconds(450);
  o.pop_batch = 4;
  TaskManage tasks(env, o);
  std::string id = NewTask();
  SlowWatcher slow(pool_, env.Key(tasks.LockName(id)));
  TaskRecorder rec;
  tasks.AddWatcher(&slow);
  tasks.AddWatcher(&rec);
  std::vector<msg::TaskState> batch{Report(id, 1, "", 0, 0, 0, 100)};
  for (int i = 1; i <= 10; ++i) batch.push_back(Report(id, 1, "f1-" + std::to_string(i), 10, i * 10, i * 11, 100 + i));
  batch.push_back(Report(id, 2, "", 0, 0, 0, 200));
  Queue(batch);
  auto done = tasks.ProcessTaskStates(id);
  ASSERT_TRUE(done.status.ok()) << done.status.error().message;
  EXPECT_EQ(slow.unheld, 0) << "of " << slow.checks << " checks";
  EXPECT_GT(tasks.stats().lock_slices, 0u);
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 12u);
  EXPECT_EQ(ev.front(), "start");
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(ev[i], "running f1-" + std::to_string(i));
  EXPECT_EQ(ev.back(), "end 2");
  auto row = Row(id);
  EXPECT_EQ(row.state, 2);
  EXPECT_EQ(row.total_traffic, 110);
}

TEST_F(TaskTest, ForceFinishTable) {
  struct Case {
    const char* name;
    std::vector<msg::TaskState (*)(const std::string&)> before;
    bool refused;
    int64_t want_state;
  };
  const std::vector<Case> cases = {
      {"finished is refused",
       {[](auto& id) { return Report(id, 1, "", 0, 0, 0, 10); },
        [](auto& id) { return Report(id, 2, "", 0, 5, 5, 11); }},
       true,
       2},
      {"stopped is refused",
       {[](auto& id) { return Report(id, 1, "", 0, 0, 0, 10); },
        [](auto& id) { return Report(id, 3, "", 0, 5, 5, 11); }},
       true,
       3},
      {"failed ends as stopped",
       {[](auto& id) { return Report(id, 1, "", 0, 0, 0, 10); },
        [](auto& id) { return Report(id, 4, "", 0, 5, 5, 11); }},
       false,
       3},
      {"never moved data ends in 0", {}, false, 0},
      {"running with traffic ends as stopped",
       {[](auto& id) { return Report(id, 1, "f1-1", 10, 5, 5, 10); }},
       false,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = NewTask();
    for (auto* mk : c.before) ASSERT_TRUE(tasks_->SaveTaskState(mk(id)).ok());
    ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
    rec_.Clear();
    auto t = tasks_->GetTask(id);
    ASSERT_TRUE(t.ok());
    Status e = t->ForceFinish();
    if (c.refused) {
      EXPECT_EQ(e.error().message, t->String() + " has been finished");
      EXPECT_TRUE(rec_.Events().empty());
    } else {
      EXPECT_TRUE(e.ok()) << e.error().message;
      EXPECT_EQ(rec_.Events(), std::vector<std::string>{"end " + std::to_string(c.want_state)});
    }
    EXPECT_EQ(Row(id).state, c.want_state);
  }
}

TEST_F(TaskTest, ActiveSetFollowsStartAndEnd) {
  std::string id = NewTask();
  Queue({Report(id, 1, "", 0, 0, 0, 10)});
  ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
  auto a = tasks_->GetActiveTasks("p1");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a), std::vector<std::string>{id});
  Queue({Report(id, 2, "", 0, 1, 1, 11)});
  ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
  EXPECT_TRUE(tasks_->GetActiveTasks("p1")->empty());
}

TEST_F(TaskTest, LiveRecordIsSharedThroughTheHash) {
  std::string id = NewTask();
  Queue({Report(id, 1, "f1-1", 900, 40, 44, 10)});
  ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
  // Another instance (own index over the same hash) sees the running totals.
  TaskManage other(Env(), NoSweep());
  auto t = other.GetTask(id);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->RTTotalBytes, 40u);
  EXPECT_EQ(t->RTTotalTraffic, 44u);
  EXPECT_EQ(t->Bitrate, 900u);
  auto raw = pool_->Do({"HGET", prefix_ + "tarni:tasks", id});
  ASSERT_TRUE(raw.ok());
  EXPECT_NE(raw->str.find("\"RTTotalTraffic\":44"), std::string::npos) << raw->str;
}

// A run stamps the live record's use in the shared stamp hash (the Redis
// server's clock, milliseconds) whether it wrote the record or only read it;
// a record idle for longer than the cache's idle time counts as gone and is
// rebuilt from the row (its running totals are not carried on). The run
// after the stamp was aged is another instance's (the first one stamped the
// record itself a moment ago, so it knows the record to be in use).
TEST_F(TaskTest, RunStampsTheLiveRecordAndDropsAnIdleOne) {
  struct Case {
    const char* name;
    int64_t stamp_age_ms;  // how old the stamp is made before the run
    bool write;            // the run's report changes the live record
    uint64_t want_traffic;
  };
  const Case cases[] = {{"fresh record, written", 1000, true, 66},
                        {"fresh record, only read", 1000, false, 44},
                        {"idle record, rebuilt from the row", 2 * 3600 * 1000, true, 66}};
  const std::string hash = prefix_ + "tarni:tasks", stamps = hash + ":lastuse";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = NewTask();
    Queue({Report(id, 1, "f1-1", 900, 40, 44, 10)});
    ASSERT_TRUE(tasks_->ProcessTaskStates(id).status.ok());
    auto time = pool_->Do({"TIME"});
    ASSERT_TRUE(time.ok() && time->elements.size() == 2);
    const int64_t now = std::stoll(time->elements[0].str) * 1000 + std::stoll(time->elements[1].str) / 1000;
    ASSERT_TRUE(pool_->Do({"HSET", stamps, id, std::to_string(now - c.stamp_age_ms)}).ok());
    if (c.stamp_age_ms > 3600 * 1000) {
      // The row keeps nothing of the live totals, so a rebuilt record starts
      // from the report alone.
      Queue({Report(id, 1, "f1-2", 0, 60, 66, 11)});
    } else if (c.write) {
      Queue({Report(id, 1, "f1-2", 0, 60, 66, 11)});
    } else {
      Queue({Report(id, 1, "f1-2", 0, 40, 44, 11)});  // same totals, no bit rate: nothing to write
    }
    TaskManage later(Env(), NoSweep());
    auto before = later.stats();
    ASSERT_TRUE(later.ProcessTaskStates(id).status.ok());
    auto stamp = pool_->Do({"HGET", stamps, id});
    ASSERT_TRUE(stamp.ok() && !stamp->IsNil());
    EXPECT_GE(std::stoll(stamp->str), now) << "the run stamps its use";
    auto raw = pool_->Do({"HGET", hash, id});
    ASSERT_TRUE(raw.ok() && !raw->IsNil());
    EXPECT_NE(raw->str.find("\"RTTotalTraffic\":" + std::to_string(c.want_traffic)), std::string::npos) << raw->str;
    const bool idle = c.stamp_age_ms > 3600 * 1000;
    // The idle record's bit-rate history is gone with it: the rebuilt record
    // holds no bit rate of the first report.
    if (idle) EXPECT_EQ(raw->str.find("900"), std::string::npos) << raw->str;
    EXPECT_EQ(later.stats().cache_writes - before.cache_writes, c.write ? 1u + (idle ? 1u : 0u) : 0u);
  }
}

// A run's stamp is written a sixtieth of the idle time past its use, and
// this process's runs in the next half of that write none: every use stays
// covered (the record is live until the idle time after its last use, and
// idle at most a sixtieth of it later), a record found absent is stamped
// anew, and so is one whose last stamp here is older than that half.
TEST_F(TaskTest, StampIsWrittenAheadOnlyWhenItNoLongerCoversTheUse) {
  using std::chrono::milliseconds;
  enum Between { kNothing, kRecordDropped, kWaitPastHalf };
  struct Case {
    const char* name;
    milliseconds idle;
    Between between;  // what happens between the two runs
    bool want_written;
  };
  const Case cases[] = {
      {"second run at once: covered", milliseconds(3600 * 1000), kNothing, false},
      {"record swept in between: stamped anew", milliseconds(3600 * 1000), kRecordDropped, true},
      {"second run past half the lead: stamped anew", milliseconds(1200), kWaitPastHalf, true},
  };
  const std::string hash = prefix_ + "tarni:tasks", stamps = hash + ":lastuse";
  utils::cache::RedisMap map(pool_, hash, std::make_shared<utils::cache::JsonCodec>());
  auto server_ms = [&]() -> int64_t {
    auto t = pool_->Do({"TIME"});
    EXPECT_TRUE(t.ok() && t->elements.size() == 2);
    if (!t.ok() || t->elements.size() != 2) return 0;
    return std::stoll(t->elements[0].str) * 1000 + std::stoll(t->elements[1].str) / 1000;
  };
  auto stamp_of = [&](const std::string& id) -> int64_t {
    auto r = pool_->Do({"HGET", stamps, id});
    EXPECT_TRUE(r.ok());
    return r.ok() && !r->IsNil() ? std::stoll(r->str) : -1;
  };
  // Slack for the round trips of a loaded machine on the late side; on the
  // early side the stamp's two millisecond truncations (the server's time
  // read by the run, the time elapsed since) can take 2 ms off it.
  const int64_t slack = 2000;
  const int64_t rounding = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskManageOptions o = NoSweep();
    o.cache_idle = c.idle;
    TaskManage m(Env(), o);
    const int64_t ahead = c.idle.count() / 60;
    std::string id = NewTask();
    ASSERT_TRUE(m.SaveTaskState(Report(id, 1, "f1-1", 900, 40, 44, 10)).ok());
    const int64_t before1 = server_ms();
    ASSERT_TRUE(m.ProcessTaskStates(id).status.ok());
    const int64_t after1 = server_ms();
    const int64_t first = stamp_of(id);
    EXPECT_GE(first, before1 + ahead - rounding) << "the first run stamps its use ahead";
    EXPECT_LE(first, after1 + ahead + slack);

    if (c.between == kRecordDropped) {
      ASSERT_TRUE(map.Del(id).ok());
    }
    if (c.between == kWaitPastHalf) std::this_thread::sleep_for(milliseconds(ahead / 2 + 30));
    ASSERT_TRUE(m.SaveTaskState(Report(id, 1, "f1-2", 0, 60, 66, 11)).ok());
    const int64_t before2 = server_ms();
    ASSERT_TRUE(m.ProcessTaskStates(id).status.ok());
    const int64_t after2 = server_ms();
    const int64_t second = stamp_of(id);
    auto raw = pool_->Do({"HGET", hash, id});
    ASSERT_TRUE(raw.ok() && !raw->IsNil());
    EXPECT_NE(raw->str.find("\"RTTotalTraffic\":66"), std::string::npos) << raw->str;
    if (c.want_written) {
      EXPECT_GE(second, before2 + ahead - rounding) << "the second run stamps its use";
      EXPECT_LE(second, after2 + ahead + slack);
    } else {
      EXPECT_EQ(second, first) << "the first stamp covers the second use";
      EXPECT_GE(second, after2) << "the last use is covered";
    }
    // Live right after its use, whatever was written.
    auto live = map.DelIfIdle(id, c.idle);
    ASSERT_TRUE(live.ok());
    EXPECT_FALSE(*live);
    if (c.idle.count() < 10000) {
      // Idle once the idle time has passed since the stamp, which is at most
      // a sixtieth of it (and the slack) after the last use.
      while (server_ms() - second <= c.idle.count()) std::this_thread::sleep_for(milliseconds(20));
      auto gone = map.DelIfIdle(id, c.idle);
      ASSERT_TRUE(gone.ok());
      EXPECT_TRUE(*gone);
    }
  }
}

TEST_F(TaskTest, WatcherRegistration) {
  TaskManage m(Env(), NoSweep());
  TaskRecorder r;
  m.AddWatcher(&r);
  m.AddWatcher(&r);
  m.AddWatcher(nullptr);
  models::Task t;
  t.id = NewId();
  t.operation = 1;
  ASSERT_TRUE(m.CreateTask(t).ok());
  EXPECT_EQ(r.Events(), std::vector<std::string>{"create " + t.id});
}

TEST_F(TaskTest, BoundedLockTakeGivesUpBeforeItsLimit) {
  CoreEnv env = Env({.tries = 40, .retry_delay = std::chrono::milliseconds(50)});
  const std::string name = "bounded:" + NewId();
  struct Case {
    const char* what;
    bool busy;
    int limit_ms;  // from now
    bool want_held;
  };
  const Case cases[] = {
      {"free lock, time left", false, 500, true},
      {"free lock, limit passed", false, -10, false},
      {"busy lock, time left", true, 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto other = env.NewLock(name);
    if (c.busy) ASSERT_TRUE(other->Lock().ok());
    HeldLock lk(env, name);
    auto t0 = std::chrono::steady_clock::now();
    Status e = lk.TakeBefore(t0 + std::chrono::milliseconds(c.limit_ms));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(e.ok(), c.want_held) << (e.ok() ? "" : e.error().message);
    EXPECT_EQ(lk.held(), c.want_held);
    // No attempt starts after the limit (one round trip of slack).
    EXPECT_LT(took, std::chrono::milliseconds(std::max(c.limit_ms, 0) + 200));
    if (c.want_held) EXPECT_GT(lk.valid_until(), std::chrono::steady_clock::now());
    EXPECT_TRUE(lk.Release().ok());
    if (c.busy) ASSERT_TRUE(other->Unlock().ok());
  }
}

// A task whose lock cannot be taken at creation is not told to the watchers,
// so nothing would give it a deadline: its row is removed and the caller
// gets the lock's error.
TEST_F(TaskTest, CreateWithoutItsLockLeavesNoRow) {
  CoreEnv env = Env({.tries = 2, .retry_delay = std::chrono::milliseconds(10)});
  TaskManage m(env, NoSweep());
  TaskRecorder r;
  m.AddWatcher(&r);
  models::Task t;
  t.id = NewId();
  t.operation = models::kOpUpload;
  auto other = env.NewLock(m.LockName(t.id));
  ASSERT_TRUE(other->Lock().ok());
  EXPECT_FALSE(m.CreateTask(t).ok());
  ASSERT_TRUE(other->Unlock().ok());
  EXPECT_TRUE(models::IsNotExist(models::GetTask(*store_, t.id).error()));
  EXPECT_TRUE(r.Events().empty());
  // Once the lock is free the same task is created.
  EXPECT_TRUE(m.CreateTask(t).ok());
  EXPECT_EQ(r.Events(), std::vector<std::string>{"create " + t.id});
}

// The heart renews a held lock past its expiry; once another holder has
// the key, the heart reports the lock lost (waits on the events, with a
// generous deadline for a loaded machine).
TEST_F(TaskTest, LockHeartRenewsUntilTheLockIsLost) {
  CoreEnv env = Env({.tries = 2, .retry_delay = std::chrono::milliseconds(10), .expiry = std::chrono::milliseconds(600)});
  const std::string name = "heart:" + NewId();
  HeldLock lk(env, name);
  ASSERT_TRUE(lk.Take().ok());
  const auto first = lk.valid_until();
  {
    LockHeart heart(lk, std::chrono::milliseconds(150));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lk.valid_until() < first + std::chrono::milliseconds(1200) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(lk.valid_until(), first + std::chrono::milliseconds(1200));
    EXPECT_GT(pool_->Do({"PTTL", lk.key()})->integer, 0);
    EXPECT_FALSE(heart.lost());
    ASSERT_TRUE(pool_->Do({"SET", lk.key(), "another holder"}).ok());
    while (!heart.lost() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(heart.lost());
  }
  EXPECT_EQ(pool_->Do({"GET", lk.key()})->str, "another holder");
  EXPECT_FALSE(lk.Release().ok());
  (void)pool_->Do({"DEL", lk.key()});
}

TEST(StageAvgTest, Table) {
  struct Case {
    int64_t n;
    std::vector<std::pair<int, uint64_t>> runs;  // count x value
    size_t stages;
    size_t pending;
    uint64_t avg;
  };
  const std::vector<Case> cases = {
      {1000, {}, 0, 0, 0},
      {1000, {{1000, 10}, {500, 40}}, 1, 500, 20},
      {3, {{2, 5}}, 0, 2, 5},
      {2, {{1, 1}, {1, 2}, {1, 10}}, 1, 1, 4},  // stage mean 1; (2*1 + 10) / 3
  };
  for (const auto& c : cases) {
    StageAvg s(c.n);
    for (auto [k, v] : c.runs)
      for (int i = 0; i < k; ++i) s.Add(v);
    EXPECT_EQ(s.StageValues.size(), c.stages);
    EXPECT_EQ(s.Values.size(), c.pending);
    EXPECT_EQ(s.Avg(), c.avg);
  }
  EXPECT_EQ(utils::json::Encode(StageAvg(1000)), R"({"StageCnt":1000,"Values":null,"StageValues":null})");
}

}  // namespace
}  // namespace tarni::transfer::core::testing
