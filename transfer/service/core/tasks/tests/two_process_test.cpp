// Two transfer-core processes on one database and one Redis: one task's
// batch is applied once, and a silent task is ended once by the expiry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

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
};

TEST_F(TwoProcessTest, OneBatchIsAppliedOnceAcrossTwoProcesses) {
  std::string id;
  {
    TaskManage tasks(Env(), NoSweep());
    id = NewTaskRow(tasks);
    std::vector<msg::TaskState> batch{Report(id, 1, "", 0, 0, 0, 1000)};
    for (int i = 1; i <= 20; ++i)
      batch.push_back(Report(id, 1, "f1-" + std::to_string(i), 100 + i, i * 10, i * 12, 1000 + i));
    batch.push_back(Report(id, 2, "", 0, 0, 0, 1100));
    for (const auto& s : batch) ASSERT_TRUE(tasks.SaveTaskState(s).ok());
  }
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
