#pragma once
// Task statistics: two task watchers that turn the progress of tasks into
// rows for the consoles and the manager. `LogTask` writes one row of
// `log_task` per task end; `LogTaskHour` keeps for every running task a
// holder of the current clock hour (`TaskHour`, in the shared hash
// "tarni:taskhours") and writes one row of `log_task_hour` for each clock
// hour, or part of one, in which the task ran. Rows go to background writers;
// a refused insert is logged at error level and tried again, and a row
// still refused is logged and counted as failed (the manager sums these
// rows for quotas, so a loss is never silent).
//
//   log::LogTask task_log(env, {.use_manage_rpc = rpc_on, .manager = &manager});
//   log::LogTaskHour hour_log(env, &tasks, {.use_manage_rpc = rpc_on, .manager = &manager});
//   tasks.AddWatcher(&task_log);
//   tasks.AddWatcher(&hour_log);
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transfer/models/log_tables.h"
#include "transfer/service/log/insert_retry.h"
#include "transfer/service/core/tasks/peers.h"
#include "transfer/service/core/tasks/task.h"
#include "utils/utils/cache/lru_cache.h"
#include "utils/utils/log/bounded_queue.h"
#include "utils/utils/pool/worker_pool.h"
#include "utils/utils/thread/bounded_writer.h"

namespace tarni::transfer::tasklog {

using core::Error;
using core::ErrorKind;
using core::Status;
template <class T>
using Result = core::Result<T>;

struct TaskLogOptions {
  // Names of users and workspaces are asked of the manager only when on.
  bool use_manage_rpc = false;
  core::ManagerClient* manager = nullptr;
  int pool_size = 100;     // log_task: rows written at once (queue: twice as many)
  int hour_queue = 100;    // log_task_hour: rows waiting for the writer
  int cache_size = 100000;
  std::chrono::milliseconds cache_idle{3600 * 1000};
  std::chrono::milliseconds cache_sweep{600 * 1000};
  logwrite::RetryPolicy retry;  // inserts of both writers
};

// Writes one log_task row per task end.
class LogTask : public core::TaskWatcher {
 public:
  LogTask(core::CoreEnv env, TaskLogOptions opts = {});
  ~LogTask() override;

  void OnTaskCreate(core::Task&) override {}
  void OnTaskEnd(core::Task& task) override;
  void OnTaskRunning(core::Task&, const msg::TaskState&) override {}
  void OnTaskStart(core::Task&) override {}

  // The row of a task end.
  static models::LogTask MakeRow(const core::Task& task);
  // Waits until every queued row has been written (or failed).
  void WaitIdle();
  // Rows whose insert failed for good.
  uint64_t Failed() const { return failed_.load(); }

 private:
  Status Write(models::LogTask row);
  std::atomic<uint64_t> failed_{0};

  core::CoreEnv env_;
  TaskLogOptions opts_;
  std::unique_ptr<utils::pool::WorkerPool<models::LogTask>> pool_;
};

inline constexpr int64_t kHourStageCnt = 300;

// The hour holder of one running task.
struct TaskHour {
  std::optional<core::Task> task;  // attached on every use; not written
  int64_t NextHour = 0;
  int64_t CrossHourCnt = 0;
  uint64_t TrafficStart = 0;
  uint64_t SizeStart = 0;
  uint64_t RTTotalTraffic = 0;
  uint64_t RTTotalBytes = 0;
  uint64_t Minbitrate = 0;
  uint64_t Maxbitrate = 0;
  int64_t NextMinute = 0;
  std::vector<uint64_t> BitratesForMinute;
  std::vector<uint64_t> MinuteBitrates;
  core::StageAvg StageBitrates{kHourStageCnt};
  int64_t StartTimestamp = 0;
  int64_t UpdateTimestamp = 0;

  void AddBitrate(uint64_t b);
  void CloseMinute();
  // The text form of its task.
  std::string String() const;

  TARNI_JSON(s, f) {
    f("NextHour", s.NextHour);
    f("CrossHourCnt", s.CrossHourCnt);
    f("TrafficStart", s.TrafficStart);
    f("SizeStart", s.SizeStart);
    f("RTTotalTraffic", s.RTTotalTraffic);
    f("RTTotalBytes", s.RTTotalBytes);
    f("Minbitrate", s.Minbitrate);
    f("Maxbitrate", s.Maxbitrate);
    f("NextMinute", s.NextMinute);
    f("BitratesForMinute", s.BitratesForMinute, utils::json::kNullEmpty);
    f("MinuteBitrates", s.MinuteBitrates, utils::json::kNullEmpty);
    f("StageBitrates", s.StageBitrates);
    f("StartTimestamp", s.StartTimestamp);
    f("UpdateTimestamp", s.UpdateTimestamp);
  }
};

// Keeps the hour holders and writes one log_task_hour row per closed hour.
class LogTaskHour : public core::TaskWatcher {
 public:
  LogTaskHour(core::CoreEnv env, core::TaskManage* tasks, TaskLogOptions opts = {});
  ~LogTaskHour() override;

  void OnTaskCreate(core::Task&) override {}
  void OnTaskEnd(core::Task& task) override;
  void OnTaskRunning(core::Task& task, const msg::TaskState& state) override;
  void OnTaskStart(core::Task& task) override;

  // The holders of the workspace's active tasks, each with its live task.
  Result<std::vector<TaskHour>> GetActiveHourTasks(const std::string& project_id);
  // The holder of a task from the cache; "no task hour" when there is none.
  Result<TaskHour> GetTaskHour(const std::string& task_id);
  // Closes the holder's minute and makes its row (the task must be attached).
  static models::LogTaskHour CloseToRow(TaskHour& h);
  // Waits until every queued row has been written (or failed).
  void WaitIdle();
  // Rows whose insert failed for good.
  uint64_t Failed() const { return writer_.GetCounts().failed; }

 private:
  Status PutHour(const std::string& task_id, const TaskHour& h);
  void Queue(models::LogTaskHour row);
  Status WriteHour(models::LogTaskHour& row);

  core::CoreEnv env_;
  core::TaskManage* tasks_;
  TaskLogOptions opts_;
  std::unique_ptr<utils::cache::LRUCache> cache_;
  // Last: its thread starts once the members above exist and ends first.
  utils::thread::BoundedWriter<models::LogTaskHour> writer_;
};

}  // namespace tarni::transfer::tasklog
