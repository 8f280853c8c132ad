#pragma once
// Task expiry: every task gets a deadline 600 s after its last news, kept in
// the sorted set "tarni:task_expires" shared by all transfer instances. Each
// instance polls the set; the due tasks are taken out under the lock
// "tarni:task_expires:lock" (so each is taken by one instance) and ended by
// the task manager's forced finish.
//
//   core::TaskExpiresManage expiry(env, &tasks, {.interval = std::chrono::seconds(60)});
//   tasks.AddWatcher(&expiry);
//   expiry.Serve();                       // polls until Stop() or destruction
//
// The instance that sets "tarni:task_expires:ready" (only if absent) rebuilds
// the set from the tasks in state 1.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/service/core/tasks/task.h"
#include "utils/utils/pool/worker_pool.h"
#include "utils/utils/thread/periodic.h"

namespace tarni::transfer::core {

struct TaskExpiresOptions {
  std::chrono::seconds interval{60};   // poll period; 0 or less: no polling
  int64_t deadline_after = 600;        // seconds after the last news
  int64_t rebuild_page = 100;          // rows per page of the rebuild
  std::chrono::milliseconds rebuild_pause{50};
};

class TaskExpiresManage : public TaskWatcher {
 public:
  TaskExpiresManage(CoreEnv env, TaskManage* tasks, TaskExpiresOptions opts = {});
  ~TaskExpiresManage() override;

  // Starts polling on a thread of its own and returns at once.
  void Serve();
  void Stop();

  void OnTaskCreate(Task& task) override;
  void OnTaskEnd(Task& task) override;
  void OnTaskRunning(Task& task, const msg::TaskState& state) override;
  void OnTaskStart(Task& task) override;

  // ZADD of the task's deadline.
  Status SetDeadline(const std::string& task_id, int64_t deadline);
  // Sets the ready flag when absent; true when this call set it.
  bool CheckReady();
  // Sets the deadline of every task in state 1 from its stored update_at.
  void Rebuild();
  // Takes the tasks due at `now` out of the set, under the expiry lock.
  Result<std::vector<std::string>> TakeDueTasks(int64_t now);
  // Ends the given tasks one after the other; a task whose lock cannot be
  // taken gets a deadline of `now` again, so a later poll retries it.
  void EndDueTasks(const std::vector<std::string>& ids);
  // One poll: the ready check (and rebuild), then the due tasks at the
  // clock's now, ended on the background worker. Returns the due ids.
  std::vector<std::string> PollOnce();
  // Waits until the background worker has ended what it was given.
  void WaitIdle();

  std::string Key() const { return env_.Key("tarni:task_expires"); }
  std::string ReadyKey() const { return env_.Key("tarni:task_expires:ready"); }
  std::string String() const { return "<TaskExpiresManage>"; }

 private:
  CoreEnv env_;
  TaskManage* tasks_;
  TaskExpiresOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;  // batches handed to the worker and not finished
  utils::thread::PeriodicRunner poller_{"<TaskExpiresManage>"};
  std::unique_ptr<utils::pool::WorkerPool<std::vector<std::string>>> enders_;
};

}  // namespace tarni::transfer::core
