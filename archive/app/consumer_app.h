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
#include <condition_variable>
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
  // The interval is the configured recover_interval_sec (tests give less).
  TaskManager(int worker_number, std::chrono::milliseconds recover_interval,
              std::vector<std::unique_ptr<WorkerTaskRepo>> repos);

  int worker_number() const { return worker_number_; }
  std::chrono::milliseconds recover_interval() const { return recover_interval_; }
  // The pauses before a failed job is queued again (5 s, then 30 s, unless
  // set); none queues it at once.
  void SetRequeueDelays(std::vector<std::chrono::milliseconds> d) { requeue_delays_ = std::move(d); }
  // The pause after the job's n-th failure (n from 1; the last delay for
  // any later one).
  std::chrono::milliseconds RequeueDelay(int failures) const;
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
  std::chrono::milliseconds recover_interval_;
  std::vector<std::chrono::milliseconds> requeue_delays_{std::chrono::seconds(5), std::chrono::seconds(30)};
  std::vector<std::unique_ptr<WorkerTaskRepo>> repos_;
  Chan<std::unique_ptr<WorkerTask>> task_source_{1};
  Chan<int> vacancy_;
};

// The running consumer: workers, recovery job, delayed requeues and intake.
//
// A job that fails is queued again after the pause its failure count gives
// (TaskManager::RequeueDelay); while it waits, its worker is free and the
// waiting task keeps its file, saved once per recover interval so that the
// recovery job leaves it alone. A program stopped meanwhile leaves the file
// for the recovery job of its next run.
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

  // What a job left: its outcome and, for a failed job that changed its
  // copy of the record (the retry count), the write of that copy into the
  // task, done by the worker once the time-stamp loop has ended, so that the
  // task has one user at a time.
  struct JobResult {
    Status status;
    std::function<void(WorkerTask&)> write_back;
    int failures = 1;  // an archive job's raised retry count
  };
  // A job ready to run on its own copy of the task's record, so that the
  // time-stamp loop may save the task meanwhile: (tag, the task's text for
  // the log lines, stop) -> result.
  using PreparedJob = std::function<JobResult(int, const std::string&, std::stop_token)>;

 private:
  struct Waiting {
    std::unique_ptr<WorkerTask> task;
    WorkerTaskRepo* repo = nullptr;
    Error outcome;
    std::chrono::steady_clock::time_point due, next_stamp;
  };

  void WorkerLoop(int tag, std::stop_token stop);
  void RunWorkerTask(int tag, std::unique_ptr<WorkerTask> t, std::stop_token stop);
  // Reads what the job needs of the task (the caller is its only user).
  Result<PreparedJob> PrepareJob(WorkerTask& t);
  // Queues the failed task again, or keeps it with status 3 when that fails.
  void Requeue(WorkerTask& t, WorkerTaskRepo& repo, const Error& outcome);
  void DelayLoop();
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
  std::mutex delay_mu_;
  std::condition_variable delay_cv_;
  std::vector<Waiting> waiting_;
  std::thread delay_;
};

// The whole consumer program: its exit status (1 when it cannot start).
int RunConsumerProgram(Jobs& jobs);

}  // namespace tarni::archive
