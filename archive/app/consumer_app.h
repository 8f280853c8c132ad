#pragma once
// The consumer's task manager, task workers, recovery job and intake.
//
// Intake takes one message at a time from the archive queue, and only while
// a worker is idle; it stores each job in a task file of its own before it
// acknowledges the message. A fixed pool of workers runs the jobs, saving
// each running task once per recover interval; afterwards the task file is
// deleted, or the job is queued again. The recovery job queues again the
// tasks that no worker has saved for longer than the interval plus 2 s.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "archive/app/chan.h"
#include "archive/app/config.h"
#include "archive/app/program.h"
#include "archive/app/queue.h"
#include "archive/app/task_store.h"

namespace tarni::archive {

// The jobs the workers run, each on its own copy of the record. An archive
// or re-index job that fails may change its copy (the retry count), which
// goes back into the task before the job is queued again.
class Jobs {
 public:
  virtual ~Jobs() = default;
  virtual Status Archive(ArchiveData& job, std::stop_token stop) = 0;
  virtual Status Reindex(ReindexData& job, std::stop_token stop) = 0;
  // Reports nothing: the task counts as done whatever happened.
  virtual void Retrieve(RetrieveData& job, std::stop_token stop) = 0;
};

enum class ExpiryKind { kStaleTask = 1, kStaleLock = 2, kOldUnreadableFile = 3 };

class TaskManager {
 public:
  TaskManager(int worker_number, std::chrono::seconds recover_interval,
              std::vector<std::unique_ptr<WorkerTaskRepo>> repos);

  int worker_number() const { return worker_number_; }
  std::chrono::seconds recover_interval() const { return recover_interval_; }
  Chan<std::unique_ptr<WorkerTask>>& task_source() { return task_source_; }
  Chan<int>& vacancy() { return vacancy_; }

  Result<WorkerTaskRepo*> GetRepoByTask(WorkerTask& t);
  Result<WorkerTaskRepo*> GetRepo(const ModelType& type);
  // Every task file of every repository: tasks and errors.
  void GetAllTasks(const std::function<void(std::unique_ptr<WorkerTask>)>& on_task,
                   const std::function<void(WorkerTaskRepo&, const TaskError&)>& on_error);
  Status MarkTaskAsToBeRecovered(WorkerTask& t);

  // An absent stamp counts as expired.
  bool IsExpired(const std::optional<TimeStamp>& t, ExpiryKind kind, TimeStamp now) const;

  void Close();

 private:
  int worker_number_;
  std::chrono::seconds recover_interval_;
  std::vector<std::unique_ptr<WorkerTaskRepo>> repos_;
  Chan<std::unique_ptr<WorkerTask>> task_source_{1};
  Chan<int> vacancy_;
};

// The running consumer: workers, recovery job and intake.
class ConsumerService {
 public:
  ConsumerService(Producer& producer, Consumer& consumer, TaskManager& tm, Jobs& jobs);
  ~ConsumerService();
  // Starts the recovery job and the workers, then takes messages in the
  // calling thread until Stop().
  void Run();
  // From any thread: ends intake, the recovery job and (after their
  // current job, which is asked to stop) the workers.
  void Stop();

  // One delivery (the intake handler).
  void OnDelivery(Consumer& c, const Delivery& d);
  // One recovery pass over every task file.
  void RecoveryPass();

 private:
  void WorkerLoop(int tag, std::stop_token stop);
  void RunWorkerTask(int tag, std::unique_ptr<WorkerTask> t, std::stop_token stop);
  Status ProcessTask(int tag, WorkerTask& t, std::stop_token stop);
  Status RecoverTask(WorkerTask& t);
  void OnWorkerIdle();
  void PauseAfterFailure();

  Producer& producer_;
  Consumer& consumer_;
  TaskManager& tm_;
  Jobs& jobs_;
  std::atomic<bool> stop_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::vector<std::jthread> workers_;
  std::thread recovery_;
};

// The whole consumer program: its exit status (1 when it cannot start).
int RunConsumerProgram(Jobs& jobs);

}  // namespace tarni::archive
