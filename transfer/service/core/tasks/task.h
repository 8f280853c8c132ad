#pragma once
// Tasks: one transfer of one file between a client and a node. The task
// manager records each task in the table `task`, queues the node's reports of
// each task in Redis ("tarni:task:<id>:states"), applies them one task at a
// time and in arrival order under the task's Redis lock, keeps the live
// record of each task (bit rates, running totals) in the shared hash
// "tarni:tasks" and tells the task watchers of creation, start, progress and
// end.
//
//   core::TaskManage tasks(env);
//   tasks.AddWatcher(&file_jobs);            // in the start-up order
//   tasks.AddWatcher(&expiry);
//   if (auto st = tasks.SaveTaskState(state); !st.ok()) ...  // per report of a batch
//   auto done = tasks.ProcessTaskStates(task_id);            // once per task
//   // or, the first run's lock taken in the queueing's round trip:
//   core::TaskManage::RunLocks locks;
//   auto saved = tasks.SaveTaskStates(states, &queued_as, &locks);
//   auto done = tasks.ProcessTaskStates(queued_as[i], &locks);
//   if (!done.status.ok()) ... else done.finished ...        // ids of finished segments
//
// A run of ProcessTaskStates that cannot take the task's lock leaves the
// queue as it is and returns the lock's error. Work under the lock is cut in
// slices that fit the lock's life: when little of it is left, what was
// applied so far is saved, the reports popped but not yet applied are given
// back to the front of the queue in their order (the lock still held), and
// the lock is given back and taken again. A lock whose certain life ran short
// before a write is renewed; a lock that was lost (another instance may have
// applied newer reports) ends the run at once: nothing more is written,
// popped or given back, and the lock's error is returned.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/transfer/records.h"
#include "transfer/models/job.h"
#include "transfer/service/core/tasks/env.h"
#include "transfer/service/core/tasks/peers.h"
#include "utils/utils/cache/lru_cache.h"
#include "utils/utils/cache/store.h"
#include "utils/utils/json/json.h"

namespace tarni::transfer::core {

// Staged running average of samples: `Values` gathers the samples of the
// current stage; a full stage becomes one entry of `StageValues`.
struct StageAvg {
  int64_t StageCnt = 0;
  std::vector<uint64_t> Values;
  std::vector<uint64_t> StageValues;

  StageAvg() = default;
  explicit StageAvg(int64_t stage_cnt) : StageCnt(stage_cnt) {}
  void Add(uint64_t v);
  // (n x sum(StageValues) + sum(Values)) / (n x |StageValues| + |Values|),
  // rounded down; 0 without samples.
  uint64_t Avg() const;

  TARNI_JSON(s, f) {
    f("StageCnt", s.StageCnt);
    f("Values", s.Values, utils::json::kNullEmpty);
    f("StageValues", s.StageValues, utils::json::kNullEmpty);
  }
};

inline constexpr int64_t kTaskStageCnt = 1000;

class TaskManage;

// The live task: the row loaded for this use and the record kept in the
// shared hash. Rebuilt on every use, never kept between uses.
class Task {
 public:
  models::Task row;
  std::optional<StageAvg> StageBitrates;
  uint64_t Bitrate = 0;
  uint64_t Maxbitrate = 0;
  uint64_t Minbitrate = 0;
  uint64_t RTTotalBytes = 0;
  uint64_t RTTotalTraffic = 0;

  // "<Task(%s %s_%s_%s)>": id, user, operation letter, file.
  std::string String() const;
  // Ends the task as stopped (3), under the task's lock; refused with
  // "<task> has been finished" when the row is in 2 or 3.
  Status ForceFinish();
  // Hands the id of a segment that became (or already was) finished to the
  // run that applies the queued reports; nothing outside such a run.
  void AddFinishedSegment(const std::string& segment_id);
  // True once the task has ended: state 2, 3 or 4, or 0 with an end time.
  bool Ended() const;
  // Feeds a non-zero bit rate to the statistics.
  void AddBitrate(uint64_t b);
  // While a watcher is told of the task under the task's lock: the moment
  // (steady clock) until which that lock is certainly held, so that nested
  // work (a file job's lock) can give up in time. The epoch outside the lock.
  std::chrono::steady_clock::time_point LockValidUntil() const { return lock_until_; }

  TARNI_JSON(s, f) {
    f("StageBitrates", s.StageBitrates);
    f("Bitrate", s.Bitrate);
    f("Maxbitrate", s.Maxbitrate);
    f("Minbitrate", s.Minbitrate);
    f("RTTotalBytes", s.RTTotalBytes);
    f("RTTotalTraffic", s.RTTotalTraffic);
  }

 private:
  friend class TaskManage;
  TaskManage* mng_ = nullptr;
  std::vector<std::string>* finished_sink_ = nullptr;
  std::chrono::steady_clock::time_point lock_until_{};
};

// Told of every task event, in registration order, one event at a time in
// the process (under the task manager's mutex, with the task's lock held).
class TaskWatcher {
 public:
  virtual ~TaskWatcher() = default;
  virtual void OnTaskCreate(Task& task) = 0;
  virtual void OnTaskEnd(Task& task) = 0;
  // A segment report was applied; `state` is that report.
  virtual void OnTaskRunning(Task& task, const msg::TaskState& state) = 0;
  virtual void OnTaskStart(Task& task) = 0;
};

struct TaskManageOptions {
  int cache_size = 100000;
  std::chrono::milliseconds cache_idle{3600 * 1000};
  std::chrono::milliseconds cache_sweep{600 * 1000};
  // Work under the task's lock goes on while at least this much of the
  // lock's life is left; then the slice is saved and the lock taken anew.
  std::chrono::milliseconds lock_margin{3000};
  // Reports popped from the queue per round trip.
  int pop_batch = 100;
  ManagerClient* manager = nullptr;  // for TasksStop
  ZoneClient* zone = nullptr;        // for TasksStop
};

class TaskManage {
 public:
  explicit TaskManage(CoreEnv env, TaskManageOptions opts = {});
  ~TaskManage();
  TaskManage(const TaskManage&) = delete;
  TaskManage& operator=(const TaskManage&) = delete;

  // Appends a watcher (kept by the caller for the manager's life); a null or
  // already registered watcher is not added.
  void AddWatcher(TaskWatcher* watcher);

  // Inserts the task row made from the template (id: a new object id when
  // empty; state 0) and tells the watchers of its creation. When the task's
  // lock cannot be taken the row is removed again and the lock's error
  // returned (untold watchers would give it no deadline).
  Status CreateTask(const models::Task& tmpl);
  // The row and its live task; the row lookup's errors (not-found included).
  Result<Task> GetTask(const std::string& task_id);
  // Queues one report; the not-found error for an unknown task. The report
  // is queued under the id as the task row stores it (see SaveTaskStates).
  Status SaveTaskState(const msg::TaskState& state);
  // SaveTaskState for each report of a batch, in their order, with one
  // statement for the existence of their tasks and one round trip for the
  // queueing: each report's outcome at its index. A report's task id matches
  // a row as the id column compares (case and trailing spaces aside); the
  // report is queued under the row's own id, which `queued_as` (when given)
  // holds at the report's index (empty for a report not queued): the run
  // that applies it is the one for that id.
  //
  // With `locks`, the same round trip also takes the lock of the task that
  // the first run right after will apply (see RunLocks), after all the
  // reports: the reports are queued first, as when the run takes its lock
  // itself.
  class RunLocks;
  std::vector<Status> SaveTaskStates(const std::vector<msg::TaskState>& states,
                                     std::vector<std::string>* queued_as = nullptr, RunLocks* locks = nullptr);

  // The task lock that a queueing took for the first run that follows it:
  // that of the first task, in the order of its first report in the batch,
  // with a report for which `want` is true (any report when empty). Only
  // that one is taken: a lock taken for a later run would sit idle while
  // the earlier runs go, and every other holder would wait for it. The run
  // given it (ProcessTaskStates with these locks) starts with it when the
  // queueing's attempt took it, renews it when too little of its life is
  // left, and otherwise makes the lock's further attempts as a run does on
  // its own (a lock held elsewhere is waited for in the same way); the runs
  // of the other tasks take their locks themselves. A lock whose task got
  // none of its wanted reports queued is given back by the queueing; one not
  // handed to a run is given back when this goes. It must not outlive its
  // manager.
  class RunLocks {
   public:
    explicit RunLocks(std::function<bool(const msg::TaskState&)> want = {}) : want_(std::move(want)) {}

   private:
    friend class TaskManage;
    std::function<bool(const msg::TaskState&)> want_;
    std::string id_;  // the row's id of the task whose lock is taken
    std::unique_ptr<HeldLock> lock_;
  };

  struct Processed {
    std::vector<std::string> finished;  // ids of finished segments, in order
    Status status;
  };
  // Applies every queued report of the task; with `locks`, its lock from
  // there when the queueing took it for this task (see RunLocks).
  Processed ProcessTaskStates(const std::string& task_id, RunLocks* locks = nullptr);
  // Ends the task as stopped; see Task::ForceFinish.
  Status ForceFinish(Task& task);
  // Ids in the workspace's active-task set.
  Result<std::vector<std::string>> GetActiveTasks(const std::string& project_id);
  // Asks the zone (address and key from the manager) to stop the tasks; the
  // first error.
  Status TasksStop(const std::string& zone_id, const std::vector<std::string>& task_ids);

  // The live task for a row (the cache entry, filled in and written back
  // when something was missing).
  Result<Task> LoadTask(const models::Task& row);
  Status SaveCache(const Task& task);

  const CoreEnv& env() const { return env_; }
  // Redis keys.
  std::string StatesKey(const std::string& task_id) const;
  std::string LockName(const std::string& task_id) const;
  std::string ActiveKey(const std::string& project_id) const;

  // What the runs changed so far (row saves and cache writes), for tests and
  // benchmarks.
  struct Stats {
    uint64_t row_saves = 0;
    uint64_t cache_writes = 0;
    uint64_t lock_slices = 0;  // times a run gave its lock back and took it again
  };
  Stats stats();

 private:
  struct Flags {
    bool save = false;
    bool cache = false;
  };
  // What a run learnt of the live record's last-use stamp in its first
  // round trip: the server's clock then (milliseconds, -1 unknown), when
  // that was (steady clock) and whether the record was there.
  struct LiveStamp {
    int64_t server_ms = -1;
    std::chrono::steady_clock::time_point read_at{};
    bool present = false;
  };
  Flags ApplyState(Task& t, msg::TaskState st, bool forced);
  // Writes what the flags name: the row, then the live record. With
  // `release`, the lock is given back in the live record's round trip; with
  // `stamp` as well, that round trip also stamps the record's use (written
  // or only read by the run).
  Status Flush(Task& t, Flags flags, HeldLock* release = nullptr, const LiveStamp* stamp = nullptr);
  // The shared hash of live records (the cache's data) and of their
  // last-use stamps (milliseconds of the Redis server's clock): the names
  // the shared cache's store keeps them under.
  const std::string& LiveKey() const { return map_->name(); }
  const std::string& LiveStampKey() const { return map_->stamps_name(); }
  // LoadTask on the live record as read (none: absent).
  Result<Task> MergeTask(models::Task row, std::optional<std::string> cached);
  void NotifyCreate(Task& t);
  void NotifyStart(Task& t);
  void NotifyRunning(Task& t, const msg::TaskState& st);
  void NotifyEnd(Task& t);
  Result<models::Task> ReadRow(const std::string& id);

  CoreEnv env_;
  TaskManageOptions opts_;
  std::shared_ptr<utils::cache::RedisMap> map_;  // the store of the live records
  std::unique_ptr<utils::cache::LRUCache> cache_;
  std::mutex mu_;  // watcher list and notifications
  std::vector<TaskWatcher*> watchers_;
  // The Redis server's clock as an offset from this process's steady clock
  // (milliseconds), read with TIME in a run's first round trip when it is
  // unknown or older than a second: a run's stamp needs the server's
  // milliseconds, not a TIME command per state.
  std::mutex clock_mu_;
  bool clock_known_ = false;
  int64_t clock_offset_ms_ = 0;
  std::chrono::steady_clock::time_point clock_read_at_{};
  // When (steady clock) this process last stamped each live record's use,
  // by task id: a record stamped less than the idle time less
  // kStampReadMargin ago cannot be idle, and a run does not read its stamp.
  // The margin covers the drift between this clock and the server's. At most
  // cache_size ids (emptied when full: the stamps are read again).
  static constexpr std::chrono::minutes kStampReadMargin{1};
  bool StampKnownFresh(const std::string& id);
  // How far ahead of its use a run's stamp is written: a sixtieth of the
  // idle time (0 when that is under 2 ms, or nothing is ever idle). A run
  // within half of it after this process's last stamp of the record writes
  // no stamp: the one written covers its use.
  std::chrono::milliseconds StampAhead() const;
  bool StampCovers(const std::string& id, std::chrono::steady_clock::time_point now);
  void NoteStamped(const std::string& id, std::chrono::steady_clock::time_point at);
  std::mutex stamped_mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> stamped_;
  std::mutex stats_mu_;
  Stats stats_;
};

}  // namespace tarni::transfer::core
