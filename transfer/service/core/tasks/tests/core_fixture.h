/*
 * SetUp opens a separate admin connection, creates the test's database through it, then opens the
 * stores on that database, syncs the tables and picks the key prefix. Tests take their handles
 * from Env(), which bundles store, Redis pool, lock factory and prefix for a task manager.
 * TearDown deletes the prefixed keys and drops the database. TaskRecorder, Report and the fork
 * helpers stand beside the fixture: one turns watcher calls into comparable lines, one builds task
 * reports, and the others run code in a second process.
 */
#pragma once
// Test frame of the transfer core: a database of its own on the test
// MariaDB with the transfer tables, and a Redis key prefix of its own on the
// test Redis, so that tests run in parallel. Shared by the tests of tasks,
// file jobs and task statistics.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/models/job.h"
#include "transfer/models/package.h"
#include "transfer/models/tables.h"
#include "transfer/service/core/tasks/env.h"
#include "transfer/service/core/tasks/task.h"
#include "utils/testing/test_env.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/db/db.h"
#include "utils/utils/lock/redis_lock.h"

namespace tarni::transfer::core::testing {

namespace db = tarni::utils::db;

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    mysql_ = tarni::testing::RequireMysql();
    redis_url_ = tarni::testing::RequireRedisUrl();
    // This connection is not bound to the test's own database, which does not exist yet here and
    // is dropped through it at the end.
    auto admin = db::Database::Open("mysql", mysql_.Dsn(), {.max_open = 2});
    ASSERT_TRUE(admin.ok()) << admin.error().message;
    admin_ = std::move(*admin);
    db_name_ = tarni::testing::UniqueName("h9core");
    ASSERT_TRUE(admin_->Exec("CREATE DATABASE `" + db_name_ + "` CHARACTER SET utf8mb4").ok());
    OpenStores();
    auto sync = models::SyncTables(*store_);
    ASSERT_TRUE(sync.ok()) << sync.error().message;
    prefix_ = tarni::testing::UniqueName("h9") + ":";
  }

  void TearDown() override {
    if (pool_) {
      // SCAN starts from cursor 0 and returns 0 again when the walk is complete, hence the
      // do-while. A failed or malformed reply ends the cleanup instead of looping on a stale
      // cursor.
      std::string cursor = "0";
      do {
        auto r = pool_->Do({"SCAN", cursor, "MATCH", prefix_ + "*", "COUNT", "1000"});
        if (!r.ok() || r->elements.size() != 2) break;
        cursor = r->elements[0].str;
        for (auto& k : r->elements[1].elements) (void)pool_->Do({"DEL", k.str});
      } while (cursor != "0");
    }
    // The store goes before the DROP, so the fixture no longer uses the database when it
    // disappears.
    store_.reset();
    if (admin_) (void)admin_->Exec("DROP DATABASE IF EXISTS `" + db_name_ + "`");
  }

  std::string Dsn() const {
    return mysql_.user + ":" + mysql_.password + "@tcp(" + mysql_.host + ":" + std::to_string(mysql_.port) + ")/" +
           db_name_ + "?charset=utf8mb4&parseTime=true";
  }

  // Fresh database and Redis handles (also after a fork, in the child).
  void OpenStores() {
    // Assigning the members drops this process's earlier handles. An environment from an earlier
    // Env() still holds the old store's raw pointer, so build a new one after calling this.
    auto d = db::Database::Open("mysql", Dsn(), {.max_open = 16, .utc = true});
    ASSERT_TRUE(d.ok()) << d.error().message;
    store_ = std::make_unique<models::Store>(std::shared_ptr<db::Database>(std::move(*d)));
    auto p = cache::NewRedisPool(redis_url_);
    ASSERT_TRUE(p.ok()) << p.error().message;
    pool_ = (*p);
  }

  // The store is borrowed, so nothing built on the result may outlive store_; the pool is shared.
  // The default lock options wait about 2 s for a busy lock (40 tries, 50 ms apart). Tests that
  // expect a busy lock pass fewer tries.
  CoreEnv Env(utils::lock::MutexOptions lock_opts = {.tries = 40, .retry_delay = std::chrono::milliseconds(50)}) {
    CoreEnv env;
    env.store = store_.get();
    env.redis = pool_;
    env.locks = std::make_shared<utils::lock::RedisMutexFactory>(pool_, lock_opts);
    env.key_prefix = prefix_;
    return env;
  }

  static TaskManageOptions NoSweep() {
    TaskManageOptions o;
    o.cache_sweep = std::chrono::milliseconds(0);
    return o;
  }

  // A package with one file of `num_segs` segments of `seg` bytes (the last
  // one `last` bytes).
  models::File AddFile(int64_t num_segs, uint64_t seg, uint64_t last, std::string name = "a.bin") {
    models::Package p;
    p.id = NewId();
    p.project_id = "p1";
    p.title = "pkg " + name;
    // EXPECT rather than ASSERT, because ASSERT needs a void function and this one returns the
    // file.
    EXPECT_TRUE(p.Insert(*store_, store_->db()).ok());
    models::File f;
    f.id = NewId();
    f.package_id = p.id;
    f.project_id = p.project_id;
    f.name = name;
    f.type = models::kFileTypeRegular;
    f.num_segs = num_segs;
    f.seg_avg_size = seg;
    // For 3 segments of 100 bytes with a last one of 40 the size is 100 * 2 + 40 = 240. Zero
    // segments are handled apart, since num_segs - 1 would wrap to a huge unsigned value.
    f.size = num_segs > 0 ? seg * static_cast<uint64_t>(num_segs - 1) + last : 0;
    f.origin_size = f.size;
    std::vector<models::File> fs{f};
    auto st = models::InsertFiles(*store_, store_->db(), fs);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
    return fs[0];
  }

  // Three groups of eight hex digits give 24 characters: the process id separates parallel test
  // processes, the counter separates calls within one. The first call in process 4660 begins with
  // 0000123400000001. The counter is a plain int, so call this from one thread at a time.
  static std::string NewId() {
    static int n = 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08x%08x%08x", static_cast<unsigned>(getpid()), static_cast<unsigned>(++n),
                  static_cast<unsigned>(std::rand()));
    return std::string(buf).substr(0, 24);
  }

  tarni::testing::MysqlEnv mysql_;
  std::string redis_url_;
  std::unique_ptr<db::Database> admin_;
  std::string db_name_;
  std::unique_ptr<models::Store> store_;
  std::shared_ptr<cache::RedisPool> pool_;
  std::string prefix_;
};

// Records every task event as a line.
class TaskRecorder : public TaskWatcher {
 public:
  void OnTaskCreate(Task& t) override { Add("create " + t.row.id); }
  // Records the state the task ended in, so "end 3" and "end 0" tell a stopped task from one that
  // never moved data.
  void OnTaskEnd(Task& t) override { Add("end " + std::to_string(t.row.state)); }
  void OnTaskRunning(Task&, const msg::TaskState& s) override { Add("running " + s.segment_id); }
  void OnTaskStart(Task&) override { Add("start"); }
  // Returns a copy made under the lock, because events can arrive from a background worker while
  // the test compares.
  std::vector<std::string> Events() {
    std::lock_guard g(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard g(mu_);
    events_.clear();
  }

 private:
  void Add(std::string e) {
    std::lock_guard g(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// An empty `seg` makes a report about the task as a whole. Bytes and traffic are running totals,
// not increments, and a `ts` of 0 is dated with the current time when the report is processed.
inline msg::TaskState Report(const std::string& task_id, int64_t state, std::string seg = "", uint64_t bitrate = 0,
                             uint64_t total_bytes = 0, uint64_t total_traffic = 0, int64_t ts = 0,
                             uint64_t accu = 0) {
  msg::TaskState s;
  s.task_id = task_id;
  s.state = state;
  s.segment_id = std::move(seg);
  s.bitrate = bitrate;
  s.total_bytes = total_bytes;
  s.total_traffic = total_traffic;
  s.timestamp = ts;
  s.accu_bytes = accu;
  return s;
}

// Runs `child` in a forked process; its return value is the exit status.
template <class F>
pid_t Fork(F child) {
  pid_t pid = fork();
  if (pid == 0) {
    // Stays 1 when `child` throws, so an exception shows up as a failing exit status.
    int rc = 1;
    try {
      rc = child();
    } catch (...) {
    }
    // _exit skips the stdio flush as well as exit handlers and static destructors, which belong to
    // the parent's test run; buffered output is therefore flushed by hand.
    std::fflush(nullptr);
    _exit(rc);
  }
  return pid;
}

// Gives -1 when the wait fails or a signal killed the child. Only the low eight bits of the status
// survive, so a child returning -1 is seen as 255.
inline int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarni::transfer::core::testing
