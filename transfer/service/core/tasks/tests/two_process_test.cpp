// Two transfer-core processes on one database and one Redis: one task's
// batch is applied once, and a silent task is ended once by the expiry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "transfer/service/core/tasks/task.h"
#include "transfer/service/core/tasks/task_expires.h"
#include "transfer/service/core/tasks/tests/core_fixture.h"

namespace tarni::transfer::core::testing {
namespace {

// What a child process opens for itself after the fork.
struct ChildStores {
  std::shared_ptr<db::Database> database;
  std::unique_ptr<models::Store> store;
  std::shared_ptr<cache::RedisPool> pool;
  bool Open(const std::string& dsn, const std::string& redis_url) {
    auto d = db::Database::Open("mysql", dsn, {.max_open = 8, .utc = true});
    if (!d.ok()) return false;
    database = std::move(*d);
    store = std::make_unique<models::Store>(database);
    auto p = cache::NewRedisPool(redis_url);
    if (!p.ok()) return false;
    pool = (*p);
    return true;
  }
  CoreEnv Env(const std::string& prefix) const {
    CoreEnv env;
    env.store = store.get();
    env.redis = pool;
    env.locks = std::make_shared<utils::lock::RedisMutexFactory>(
        pool, utils::lock::MutexOptions{.tries = 100, .retry_delay = std::chrono::milliseconds(20)});
    env.key_prefix = prefix;
    return env;
  }
};

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

class TwoProcessTest : public CoreFixture {
 protected:
  // Starts two children that wait at a barrier, run `work` and write its
  // lines to the parent; returns the lines of each child.
  template <class Work>
  std::vector<std::vector<std::string>> RunTwo(Work work) {
    int barrier[2];
    EXPECT_EQ(pipe(barrier), 0);
    std::vector<int> outs;
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
      int out[2];
      EXPECT_EQ(pipe(out), 0);
      pid_t pid = Fork([&, i]() -> int {
        close(out[0]);
        close(barrier[1]);
        ChildStores cs;
        if (!cs.Open(Dsn(), redis_url_)) return 3;
        char c;
        if (read(barrier[0], &c, 1) != 1) return 4;
        std::string lines = work(cs, i);
        WriteAll(out[1], lines);
        close(out[1]);
        return 0;
      });
      close(out[1]);
      outs.push_back(out[0]);
      pids.push_back(pid);
    }
    close(barrier[0]);
    WriteAll(barrier[1], "gg");  // both children go at once
    close(barrier[1]);
    std::vector<std::vector<std::string>> result;
    for (size_t i = 0; i < pids.size(); ++i) {
      result.push_back(Lines(ReadAll(outs[i])));
      close(outs[i]);
      EXPECT_EQ(WaitExit(pids[i]), 0) << "child " << i;
    }
    return result;
  }

  std::string NewTaskRow(TaskManage& tasks) {
    models::Task t;
    t.id = NewId();
    t.user_id = "u1";
    t.file_id = "f1";
    t.project_id = "p1";
    t.operation = models::kOpUpload;
    EXPECT_TRUE(tasks.CreateTask(t).ok());
    return t.id;
  }

  // A task with its start, 20 segment reports (traffic 12 per segment) and
  // its end queued; its id, empty on a failure.
  std::string QueueTwentySegmentsAndEnd() {
    TaskManage tasks(Env(), NoSweep());
    std::string id = NewTaskRow(tasks);
    std::vector<msg::TaskState> batch{Report(id, 1, "", 0, 0, 0, 1000)};
    for (int i = 1; i <= 20; ++i)
      batch.push_back(Report(id, 1, "f1-" + std::to_string(i), 100 + i, i * 10, i * 12, 1000 + i));
    batch.push_back(Report(id, 2, "", 0, 0, 0, 1100));
    for (const auto& s : batch)
      if (!tasks.SaveTaskState(s).ok()) return "";
    return id;
  }
};

TEST_F(TwoProcessTest, OneBatchIsAppliedOnceAcrossTwoProcesses) {
  const std::string id = QueueTwentySegmentsAndEnd();
  ASSERT_FALSE(id.empty());
  std::string prefix = prefix_;
  auto outs = RunTwo([&](ChildStores& cs, int) {
    TaskManageOptions o;
    o.cache_sweep = std::chrono::milliseconds(0);
    o.pop_batch = 3;  // several round trips, so the two runs could interleave if unserialised
    TaskManage tasks(cs.Env(prefix), o);
    TaskRecorder rec;
    tasks.AddWatcher(&rec);
    auto done = tasks.ProcessTaskStates(id);
    std::string lines;
    for (const auto& e : rec.Events()) lines += e + "\n";
    lines += "saves " + std::to_string(tasks.stats().row_saves) + "\n";
    if (!done.status.ok()) lines += "error " + done.status.error().message + "\n";
    return lines;
  });
  std::vector<std::string> events;
  int saves = 0;
  for (const auto& out : outs)
    for (const auto& l : out) {
      if (l.rfind("saves ", 0) == 0)
        saves += std::stoi(l.substr(6));
      else
        events.push_back(l);
    }
  std::vector<std::string> want{"start"};
  for (int i = 1; i <= 20; ++i) want.push_back("running f1-" + std::to_string(i));
  want.push_back("end 2");
  EXPECT_EQ(events, want);
  EXPECT_EQ(saves, 1);
  auto row = models::GetTask(*store_, id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->state, 2);
  EXPECT_EQ(row->total_traffic, 240);
}

// Records each running report's totals and each end with the moment (the
// monotonic clock, shared by the processes of one machine); the first
// instance's watcher stalls past its lock's life at one segment.
class TimedRecorder : public TaskWatcher {
 public:
  explicit TimedRecorder(std::string stall_at) : stall_at_(std::move(stall_at)) {}
  void OnTaskCreate(Task&) override {}
  void OnTaskStart(Task&) override {}
  void OnTaskEnd(Task& t) override { Add("end " + std::to_string(t.row.state)); }
  void OnTaskRunning(Task& t, const msg::TaskState& s) override {
    Add("running " + s.segment_id + " " + std::to_string(t.RTTotalTraffic));
    if (s.segment_id == stall_at_) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  std::string lines;

 private:
  void Add(const std::string& what) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    lines += std::to_string(ns) + " " + what + "\n";
  }
  std::string stall_at_;
};

// The first instance's lock lapses while its watcher stalls; the second
// takes the task over and applies the rest to its end. The first then
// writes nothing and applies nothing more: across both, in time order, the
// totals never go backwards, no progress comes after the end, and the row
// keeps the end.
TEST_F(TwoProcessTest, LapsedLockStopsTheRunSoTotalsNeverGoBackwards) {
  const std::string id = QueueTwentySegmentsAndEnd();
  ASSERT_FALSE(id.empty());
  std::string prefix = prefix_;
  auto outs = RunTwo([&](ChildStores& cs, int i) {
    CoreEnv env = cs.Env(prefix);
    env.locks = std::make_shared<utils::lock::RedisMutexFactory>(
        cs.pool, utils::lock::MutexOptions{.tries = 400, .retry_delay = std::chrono::milliseconds(10),
                                           .expiry = std::chrono::milliseconds(600)});
    TaskManageOptions o;
    o.cache_sweep = std::chrono::milliseconds(0);
    o.pop_batch = 3;
    o.lock_margin = std::chrono::milliseconds(60);
    TaskManage tasks(env, o);
    TimedRecorder rec(i == 0 ? "f1-4" : "");
    tasks.AddWatcher(&rec);
    if (i == 1) {
      // The second instance starts once the first has taken the task.
      const std::string key = tasks.StatesKey(id);
      for (int n = 0; n < 1000; ++n) {
        auto len = cs.pool->Do({"LLEN", key});
        if (len.ok() && len->integer < 22) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    std::string lines;
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto done = tasks.ProcessTaskStates(id);
      if (done.status.ok()) break;
      lines += "0 error " + done.status.error().message + "\n";
      if (i == 0) break;  // the stalled instance gives up
    }
    return rec.lines + lines;
  });
  std::vector<std::pair<long long, std::string>> events;
  int errors = 0;
  for (const auto& out : outs)
    for (const auto& l : out) {
      auto sp = l.find(' ');
      if (l.compare(sp + 1, 5, "error") == 0) {
        ++errors;
        continue;
      }
      events.emplace_back(std::stoll(l.substr(0, sp)), l.substr(sp + 1));
    }
  std::sort(events.begin(), events.end());
  EXPECT_EQ(errors, 1);  // the first instance's lost lock
  uint64_t last = 0;
  bool ended = false;
  int ends = 0;
  std::string seen;
  for (const auto& [at, what] : events) {
    seen += what + "; ";
    if (what.rfind("end ", 0) == 0) {
      ended = true;
      ++ends;
      continue;
    }
    EXPECT_FALSE(ended) << "progress after the end: " << seen;
    uint64_t traffic = std::stoull(what.substr(what.rfind(' ') + 1));
    EXPECT_GE(traffic, last) << seen;
    last = traffic;
  }
  EXPECT_EQ(ends, 1) << seen;
  EXPECT_NE(seen.find("running f1-20 240"), std::string::npos) << seen;
  auto row = models::GetTask(*store_, id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->state, 2);
  EXPECT_EQ(row->total_traffic, 240);
  EXPECT_EQ(pool_->Do({"LLEN", prefix_ + "tarni:task:" + id + ":states"})->integer, 0);
}

TEST_F(TwoProcessTest, SilentTaskEndsOnceAcrossTwoInstances) {
  std::string id;
  int64_t created = 0;
  {
    TaskManage tasks(Env(), NoSweep());
    TaskExpiresManage expiry(Env(), &tasks);
    tasks.AddWatcher(&expiry);
    id = NewTaskRow(tasks);
    auto row = models::GetTask(*store_, id);
    ASSERT_TRUE(row.ok());
    created = row->create_at->time_since_epoch().count();
    // Not due before the deadline.
    auto early = expiry.TakeDueTasks(created + 599);
    ASSERT_TRUE(early.ok());
    EXPECT_TRUE(early->empty());
  }
  std::string prefix = prefix_;
  auto outs = RunTwo([&](ChildStores& cs, int) {
    TaskManageOptions o;
    o.cache_sweep = std::chrono::milliseconds(0);
    CoreEnv env = cs.Env(prefix);
    TaskManage tasks(env, o);
    TaskExpiresManage expiry(env, &tasks);
    TaskRecorder rec;
    tasks.AddWatcher(&expiry);
    tasks.AddWatcher(&rec);
    auto due = expiry.TakeDueTasks(created + 601);
    expiry.EndDueTasks((*due));
    std::string lines;
    for (const auto& e : rec.Events()) lines += e + "\n";
    return lines;
  });
  std::vector<std::string> events;
  for (const auto& out : outs) events.insert(events.end(), out.begin(), out.end());
  EXPECT_EQ(events, std::vector<std::string>{"end 0"});
  auto row = models::GetTask(*store_, id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->state, 0);
  EXPECT_TRUE(row->finish_at.has_value());
  EXPECT_EQ(pool_->Do({"ZCARD", prefix_ + "tarni:task_expires"})->integer, 0);
}

}  // namespace
}  // namespace tarni::transfer::core::testing
