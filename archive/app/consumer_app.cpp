/*
 * Runs archive, retrieve and reindex tasks from the message queue on a fixed number of worker
 * threads, with a stored record of each task until it is done or sent back. A delivery is decoded,
 * saved, acknowledged and handed over through the task source, while tokens in the vacancy queue
 * hold deliveries back until a worker is idle. A failed task is requeued at once or after a pause
 * in the delay loop. The recovery thread picks up stored tasks whose time stamp has gone stale, so
 * running and waiting tasks must be saved again at each interval.
 */
#include "archive/app/consumer_app.h"

#include <algorithm>
#include <iostream>

#include "utils/utils/config/paths.h"
#include "utils/utils/log/log.h"

namespace tarni::archive {

namespace {
constexpr auto kFailurePause = std::chrono::seconds(5);
constexpr auto kStaleLockAge = std::chrono::seconds(600);
constexpr auto kUnreadableFileAge = std::chrono::seconds(60);
constexpr auto kStaleMargin = std::chrono::seconds(2);

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }
}  // namespace

// ---------------------------------------------------------------- task manager

TaskManager::TaskManager(int worker_number, std::chrono::milliseconds recover_interval,
                         std::vector<std::unique_ptr<WorkerTaskRepo>> repos)
    : worker_number_(worker_number),
      recover_interval_(recover_interval),
      repos_(std::move(repos)),
      vacancy_(static_cast<size_t>(worker_number > 0 ? worker_number : 0)) {}

// Picks the pause by the count of failures, the last entry serving all higher counts. With pauses
// of 5 s and 30 s, counts 0 and 1 give index 0 and 5 s, 2 gives 30 s, and 7 gives index 6, which
// is cut to 1 and so 30 s again. An empty list means no pause.
std::chrono::milliseconds TaskManager::RequeueDelay(int failures) const {
  if (requeue_delays_.empty()) return std::chrono::milliseconds(0);
  size_t i = failures <= 1 ? 0 : static_cast<size_t>(failures - 1);
  return requeue_delays_[std::min(i, requeue_delays_.size() - 1)];
}

// Returns the first repository whose type matches. The pointer is borrowed: the TaskManager owns
// the repository and must outlive its use.
Result<WorkerTaskRepo*> TaskManager::GetRepo(const ModelType& type) {
  for (auto& r : repos_) {
    if (r->GetDataModelType() == type) return r.get();
  }
  return Error::NotFound("Cannot find repository for task with model type: " + type);
}

Result<WorkerTaskRepo*> TaskManager::GetRepoByTask(WorkerTask& t) { return GetRepo(t.GetDataModelType()); }

// Errors are passed on with the repository they came from, because RecoveryPass needs it to look
// up and discard the file.
void TaskManager::GetAllTasks(const std::function<void(std::unique_ptr<WorkerTask>)>& on_task,
                              const std::function<void(WorkerTaskRepo&, const TaskError&)>& on_error) {
  for (auto& r : repos_) {
    r->GetAllTasks(on_task, [&](const TaskError& e) { on_error(*r, e); });
  }
}

Status TaskManager::MarkTaskAsToBeRecovered(WorkerTask& t) {
  auto repo = GetRepoByTask(t);
  if (!repo.ok()) return repo.error();
  return (*repo)->MarkTaskAsToBeRecovered(t);
}

// A missing time counts as expired. The comparison is strict: with a recovery interval of 60 s a
// task is stale only when its stamp is more than 62 s old. The margin is needed because a live
// task is saved just once per interval, so its stamp may be a full interval old before the next
// save lands.
bool TaskManager::IsExpired(const std::optional<TimeStamp>& t, ExpiryKind kind, TimeStamp now) const {
  if (!t) return true;
  int64_t age;
  switch (kind) {
    case ExpiryKind::kStaleTask: age = Nanos(recover_interval_) + Nanos(kStaleMargin); break;
    case ExpiryKind::kStaleLock: age = Nanos(kStaleLockAge); break;
    case ExpiryKind::kOldUnreadableFile: age = Nanos(kUnreadableFileAge); break;
    default: return false;
  }
  return t->unix_nanos + age < now.unix_nanos;
}

void TaskManager::Close() {
  task_source_.Close();
  vacancy_.Close();
}

// ---------------------------------------------------------------- service

ConsumerService::ConsumerService(Producer& producer, Consumer& consumer, TaskManager& tm, Jobs& jobs)
    : producer_(producer), consumer_(consumer), tm_(tm), jobs_(jobs) {}

// Stop comes first, since the joins below would otherwise wait for loops that have no reason to
// end. A worker inside a job is joined only when that job returns.
ConsumerService::~ConsumerService() {
  Stop();
  workers_.clear();  // jthreads: asked to stop and joined
  if (recovery_.joinable()) recovery_.join();
  if (delay_.joinable()) delay_.join();
}

void ConsumerService::Stop() {
  {
    // The flag is set under the mutex its waiters use; without that a thread could test it, miss
    // the notification and sleep through its whole pause.
    std::lock_guard lk(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  {
    std::lock_guard lk(delay_mu_);  // the delay loop sees the stop before it waits, or is woken
  }
  delay_cv_.notify_all();
  // Once closed, both queues give nothing more, even if a task is still queued. Such a task was
  // saved before it was queued, so its record remains for recovery.
  tm_.Close();
  for (auto& w : workers_) w.request_stop();
}

// Keeps a message that the broker hands straight back from being retried in a tight loop. Stop
// cuts the pause short.
void ConsumerService::PauseAfterFailure() {
  std::unique_lock lk(stop_mu_);
  stop_cv_.wait_for(lk, kFailurePause, [&] { return stop_.load(); });
}

// Starts the recovery, delay and worker threads, then consumes messages on the calling thread.
// With no workers there is never a token, so the call waits until Stop closes the vacancy queue
// while recovery and delays go on.
void ConsumerService::Run() {
  recovery_ = std::thread([this] {
    while (!stop_) {
      RecoveryPass();
      std::unique_lock lk(stop_mu_);
      stop_cv_.wait_for(lk, tm_.recover_interval(), [&] { return stop_.load(); });
    }
  });
  delay_ = std::thread([this] { DelayLoop(); });
  for (int i = 0; i < tm_.worker_number(); ++i) {
    workers_.emplace_back([this, i](std::stop_token st) { WorkerLoop(i, st); });
  }
  // Messages are taken only while a worker is idle.
  if (!tm_.vacancy().Take()) return;
  // The token taken above pays for the first delivery, and OnDelivery takes the one for the next
  // before it returns. With two workers, two tasks are handed over and the second call then waits
  // until a worker is idle again.
  consumer_.ConsumeMessages([this](Consumer& c, const Delivery& d) { OnDelivery(c, d); }, stop_);
}

void ConsumerService::OnWorkerIdle() {
  // The queue holds one token per worker; a full queue means a token too many.
  if (!tm_.vacancy().TryPut(0) && !stop_) TLOG_ERROR << "Unexpected case: taskVacancy is already full";
}

// Saves, acknowledges and hands over one message. The returns on failure take no new token: no
// worker was given anything, so the token already held serves the next delivery.
void ConsumerService::OnDelivery(Consumer& c, const Delivery& d) {
  Event ev;
  if (Status st = DecodeRecord(d.body, &ev); !st.ok()) {
    // A body that cannot be decoded never will be: requeueing it would loop.
    TLOG_ERROR << "Decoding message event err: " << st.error().message << ", rejecting a body of "
               << d.body.size() << " bytes";
    if (Status r = c.Reject(d.tag, false); !r.ok()) {
      TLOG_ERROR << "Failed to nack message: " << r.error().message;
      PauseAfterFailure();
    }
    return;
  }
  TLOG_INFO << "consumed msg event: " << ev.String();
  auto task = ev.CreateWorkerTask();
  Result<WorkerTaskRepo*> repo = Error::Internal("no task");
  if (task.ok()) repo = tm_.GetRepoByTask(**task);
  if (!task.ok() || !repo.ok()) {
    // An event that cannot become a task is refused for good; left alone it
    // would hold the channel's one unacknowledged message.
    if (!task.ok()) {
      TLOG_ERROR << "Failed to create worker task by event: " << task.error().message;
    } else {
      TLOG_ERROR << "Error in getting repository for task " << (*task)->String() << ", err: " << repo.error().message;
    }
    TLOG_ERROR << "rejecting message of type \"" << ev.type << "\" and " << d.body.size() << " bytes";
    if (Status r = c.Reject(d.tag, false); !r.ok()) {
      TLOG_ERROR << "Failed to nack message: " << r.error().message;
      PauseAfterFailure();
    }
    return;
  }
  WorkerTask& t = **task;
  // Saved before the acknowledgement, because after it the broker no longer keeps the message and
  // the stored record is the only copy.
  Status saved = (*repo)->SaveTask(t);
  Status answered;
  if (saved.ok()) {
    answered = c.Ack(d.tag);
  } else {
    TLOG_ERROR << "Failed to process archive data by saving to SQLite: " << saved.error().message;
    // Rejected with requeue set, unlike the bodies above: the message itself is good and a later
    // attempt to save it may succeed.
    answered = c.Reject(d.tag, true);
  }
  if (!answered.ok()) {
    TLOG_ERROR << "failed to acknowledge [err=" << answered.error().message << "]";
    if (saved.ok()) {
      // The broker delivers the message again; that copy makes a new task.
      if (Status del = (*repo)->DeleteTask(t); !del.ok()) {
        TLOG_ERROR << "failed to delete data db [err=" << del.error().message << "]";
      }
    }
  }
  if (!saved.ok() || !answered.ok()) {
    PauseAfterFailure();
    return;
  }
  // Put fails only when the queue was closed by Stop; the saved record is then left for recovery.
  if (!tm_.task_source().Put(std::move(*task))) return;
  tm_.vacancy().Take();
}

// ---------------------------------------------------------------- workers

void ConsumerService::WorkerLoop(int tag, std::stop_token stop) {
  // Each round puts one token before it waits for a task, which keeps tokens in step with idle
  // workers. Take gives nothing only after Close, and that ends the thread.
  for (;;) {
    OnWorkerIdle();
    auto t = tm_.task_source().Take();
    if (!t) return;
    RunWorkerTask(tag, std::move(*t), stop);
  }
}

// Takes a task through to one of four ends: deleted after success, left in its file on a stop,
// parked for the delay loop, or requeued at once. Failing to save it or to prepare its job is
// treated like a failed job with one failure.
void ConsumerService::RunWorkerTask(int tag, std::unique_ptr<WorkerTask> task, std::stop_token stop) {
  WorkerTask& t = *task;
  auto repo = tm_.GetRepoByTask(t);
  if (!repo.ok()) {
    TLOG_ERROR << "Error in getting repository for task " << t.String() << ", err: " << repo.error().message;
    return;
  }
  t.GetEditableMeta().status = kTaskProcessing;
  Status outcome = (*repo)->SaveTask(t);
  int failures = 1;
  if (!outcome.ok()) {
    TLOG_ERROR << "Error in saving task " << t.String() << ", err: " << outcome.error().message;
  } else if (auto job = PrepareJob(t); !job.ok()) {
    outcome = job.error();
    TLOG_ERROR << "Error in processing task " << t.String() << ", err: " << outcome.error().message;
  } else {
    // While the job runs on its own copy of the record, the time-stamp loop
    // is the task's only user: it keeps the task's time stamp fresh, so that
    // the recovery job leaves it alone. Joined before the task is touched
    // again.
    const std::string text = t.String();
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread stamp;
    if (tm_.recover_interval().count() > 0) {
      stamp = std::thread([&] {
        std::unique_lock lk(mu);
        // The wait returns false when an interval passes without done, and each time the task is
        // saved again. The lock is released for the save, so the worker can set done meanwhile;
        // the join still waits for that save to finish.
        while (!cv.wait_for(lk, tm_.recover_interval(), [&] { return done; })) {
          lk.unlock();
          if (Status st = (*repo)->SaveTask(t); !st.ok()) {
            TLOG_ERROR << "Error in saving task " << text << ", err: " << st.error().message;
          }
          lk.lock();
        }
      });
    }
    JobResult r = (*job)(tag, text, stop);
    {
      // Set under the lock, or the notification could fall between the loop's test and its wait,
      // and the join would last up to one more interval.
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
    if (stamp.joinable()) stamp.join();
    // The worker's alone again: the record the failed job left goes back
    // into the task (its raised retry count travels with the requeue).
    if (r.write_back) r.write_back(t);
    outcome = r.status;
    failures = r.failures;
    if (!outcome.ok()) TLOG_ERROR << "Error in processing task " << t.String() << ", err: " << outcome.error().message;
  }
  // Only a failure is left behind here. A job that succeeded during a stop goes on to the delete
  // below, so that recovery does not run it again.
  if (!outcome.ok() && stop.stop_requested()) {
    // The program is stopping: the task stays in its file, and the recovery
    // job of the next run queues it again.
    TLOG_INFO << "stopping: task " << t.String() << " is left for recovery";
    return;
  }
  if (!outcome.ok()) {
    // For an archive job the count is the retry count in its record, so with pauses of 5 s and 30
    // s a count of 2 waits 30 s.
    const auto delay = tm_.RequeueDelay(failures);
    if (delay.count() > 0) {
      // Stored with the record the job left; the worker is free while the
      // task waits for its pause.
      if (Status st = (*repo)->SaveTask(t); !st.ok()) {
        TLOG_ERROR << "Error in saving task " << t.String() << ", err: " << st.error().message;
      }
      TLOG_INFO << "task " << t.String() << " is queued again in " << delay.count() << " ms";
      const auto now = std::chrono::steady_clock::now();
      const auto interval = tm_.recover_interval();
      // Ownership of the task moves into the entry. The first refresh is due one interval from
      // now; without an interval it is set to the end of time and never falls due.
      Waiting w{std::move(task), *repo, outcome.error(), now + delay,
                interval.count() > 0 ? now + interval : std::chrono::steady_clock::time_point::max()};
      {
        std::lock_guard lk(delay_mu_);
        // Tested under the lock the delay loop holds while it looks at the list, since an entry
        // added after that loop has ended would not be handled.
        if (stop_) return;  // left in its file for the recovery job of the next run
        waiting_.push_back(std::move(w));
      }
      delay_cv_.notify_all();
      return;
    }
    Requeue(t, **repo, outcome.error());
    return;
  }
  if (Status st = (*repo)->DeleteTask(t); !st.ok()) {
    TLOG_ERROR << "Error in deleting task " << t.String() << ", err: " << st.error().message;
  }
}

// Sends the new event before deleting the stored task, so a failure in between can leave the task
// in both places but not lose it. If sending fails, the record keeps the error of the job, not
// that of the send.
void ConsumerService::Requeue(WorkerTask& t, WorkerTaskRepo& repo, const Error& outcome) {
  Status rq = producer_.SendMessage(t.CreateNewEvent());
  if (!rq.ok()) {
    TLOG_ERROR << "Error in handle error for task " << t.String() << ", err: " << rq.error().message;
    t.GetEditableMeta().status = kTaskFailed;
    t.GetEditableMeta().err_message = outcome.message;
    if (Status st = repo.SaveTask(t); !st.ok()) {
      TLOG_ERROR << "Error in saving task " << t.String() << ", err: " << st.error().message;
    }
    return;  // the task file stays for the recovery job
  }
  if (Status st = repo.DeleteTask(t); !st.ok()) {
    TLOG_ERROR << "Error in deleting task " << t.String() << ", err: " << st.error().message;
  }
}

// Sends parked tasks back when their pause is over and refreshes the stamps of the rest. Entries
// needing either are moved out of the list under the lock, handled without it, and put back if
// they still wait.
void ConsumerService::DelayLoop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(delay_mu_);
  while (!stop_) {
    const auto now = Clock::now();
    std::vector<Waiting> work;
    auto next = Clock::time_point::max();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->due <= now || it->next_stamp <= now) {
        work.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        next = std::min({next, it->due, it->next_stamp});
        ++it;
      }
    }
    if (work.empty()) {
      const size_t seen = waiting_.size();
      // While this loop sleeps, workers can only add entries, so a changed size means a new one
      // whose time may be earlier than next.
      auto woken = [&] { return stop_.load() || waiting_.size() != seen; };
      if (next == Clock::time_point::max()) {
        delay_cv_.wait(lk, woken);
      } else {
        delay_cv_.wait_until(lk, next, woken);
      }
      continue;
    }
    // Sending and saving can be slow; without the lock, workers can park further tasks and Stop is
    // not held up.
    lk.unlock();
    const auto interval = tm_.recover_interval();
    for (auto& w : work) {
      // Uses the same now as the selection above, so an entry is requeued only if it was due then.
      // The reset marks it as finished for the loop that puts entries back.
      if (w.due <= now) {
        Requeue(*w.task, *w.repo, w.outcome);
        w.task.reset();
      } else {
        // Still waiting: kept fresh like a running task.
        if (Status st = w.repo->SaveTask(*w.task); !st.ok()) {
          TLOG_ERROR << "Error in saving task " << w.task->String() << ", err: " << st.error().message;
        }
        // Counted from a fresh clock reading, because handling the earlier entries may have taken
        // time.
        w.next_stamp = Clock::now() + interval;
      }
    }
    lk.lock();
    for (auto& w : work)
      if (w.task) waiting_.push_back(std::move(w));
  }
  // Stopping: the waiting tasks stay in their files for the recovery job.
}

namespace {
// The copy a failed job left goes back into the task (its raised retry
// count is kept).
template <class R>
void WriteBack(const std::shared_ptr<R>& copy, const char* what, WorkerTask& task) {
  if (Status w = task.WriteData(copy.get()); !w.ok()) {
    TLOG_ERROR << "Failed to update data for " << what << " task: " << task.String() << ", err: " << w.error().message;
  }
}

// A job on a copy of the task's record, read while the worker is the
// task's only user; `run` (copy, its shared handle, stop) -> result.
template <class R, class Run>
Result<ConsumerService::PreparedJob> OnCopy(WorkerTask& t, Run run) {
  // The job gets its own record so that the time-stamp loop can save the task while the job
  // changes the copy. If reading fails, no job is made and the error becomes the task's outcome.
  auto copy = std::make_shared<R>();
  if (Status st = t.ReadData(copy.get()); !st.ok()) return st.error();
  // The copy is held by a shared handle since the job runs after this function has returned, and
  // the write-back may need it later still.
  return ConsumerService::PreparedJob([copy, run](int tag, const std::string& text, std::stop_token stop) {
    TLOG_INFO << "start processing by worker " << tag << " with task: " << text;
    // Logs the end from a destructor, so the line appears on every way out of the job, an
    // exception included.
    struct Finish {
      int tag;
      const std::string& text;
      ~Finish() { TLOG_INFO << "finish processing by worker " << tag << " with task: " << text; }
    } finish{tag, text};
    return run(copy, stop);
  });
}
}  // namespace

// Chooses the job by the task's type but does not run it. Reading the record happens here, before
// RunWorkerTask starts the time-stamp loop.
Result<ConsumerService::PreparedJob> ConsumerService::PrepareJob(WorkerTask& t) {
  const ModelType type = t.GetDataModelType();
  if (type == kArchiveType) {
    return OnCopy<ArchiveData>(t, [this](const std::shared_ptr<ArchiveData>& copy, std::stop_token stop) {
      JobResult r;
      r.status = jobs_.Archive(*copy, stop);
      if (!r.status.ok()) {
        // Read after the job, so that a retry count raised in the copy decides the length of the
        // pause.
        r.failures = copy->task.retried_times;
        r.write_back = [copy](WorkerTask& task) { WriteBack(copy, "archive data", task); };
      }
      return r;
    });
  }
  if (type == kReindexType) {
    return OnCopy<ReindexData>(t, [this](const std::shared_ptr<ReindexData>& copy, std::stop_token stop) {
      JobResult r;
      r.status = jobs_.Reindex(*copy, stop);
      if (!r.status.ok()) r.write_back = [copy](WorkerTask& task) { WriteBack(copy, "reindexing", task); };
      return r;
    });
  }
  if (type == kRetrieveType) {
    return OnCopy<RetrieveData>(t, [this](const std::shared_ptr<RetrieveData>& copy, std::stop_token stop) {
      // Retrieve hands no status back here, so the task counts as done and its record is deleted
      // once the call returns.
      jobs_.Retrieve(*copy, stop);
      return JobResult{};
    });
  }
  // Any other type: nothing to run, the task counts as done.
  return PreparedJob([](int tag, const std::string& text, std::stop_token) {
    TLOG_INFO << "start processing by worker " << tag << " with task: " << text;
    TLOG_INFO << "finish processing by worker " << tag << " with task: " << text;
    return JobResult{};
  });
}

// ---------------------------------------------------------------- recovery

void ConsumerService::RecoveryPass() {
  // Taken once for the unreadable files: one written after the pass began cannot look old. Tasks
  // are compared with a fresh time, as the pass itself may be long.
  const TimeStamp now = NowStamp();
  tm_.GetAllTasks(
      [&](std::unique_ptr<WorkerTask> t) {
        if (stop_) return;
        WorkerTaskMeta& m = t->GetEditableMeta();
        if (!tm_.IsExpired(m.updated_at, ExpiryKind::kStaleTask, NowStamp())) return;
        // Recovery takes two steps. A stale task without the mark is only marked in this pass; it
        // is sent back by a pass that finds it both marked and stale.
        if (m.to_recover) {
          TLOG_INFO << "Found unfinished expired task, trying to recover task " << t->String();
          if (Status st = RecoverTask(*t); !st.ok()) {
            TLOG_ERROR << "error in recover task " << t->String() << " by recovery job: " << st.error().message;
          }
        } else {
          TLOG_INFO << "Found unfinished expired task, trying to mark task " << t->String() << " as to be recovered";
          if (Status st = tm_.MarkTaskAsToBeRecovered(*t); !st.ok()) {
            TLOG_ERROR << "error in marking task " << t->String() << " as to be expired: " << st.error().message;
          }
        }
      },
      [&](WorkerTaskRepo& repo, const TaskError& e) {
        TLOG_ERROR << e.Text();
        if (e.db_name.empty()) return;  // a listing failure names no file
        auto info = repo.ReadDbFileInfo(e.db_name);
        if (!info.ok()) {
          TLOG_ERROR << "Failed to read file info for DB " << e.db_name << ", err: " << info.error().message;
          return;
        }
        // Joins both parts into nanoseconds: 100 s and 5 ns become 100000000005. A file that
        // cannot be read is left alone until it is more than 60 s old, as it may still be being
        // written.
        TimeStamp mtime{int64_t(info->st_mtim.tv_sec) * 1'000'000'000 + info->st_mtim.tv_nsec};
        if (!tm_.IsExpired(mtime, ExpiryKind::kOldUnreadableFile, now)) return;
        TLOG_INFO << "Discard DB " << e.db_name << " by moving file to bin folder.";
        if (Status st = repo.DiscardDbfile(e.db_name); !st.ok()) {
          TLOG_ERROR << "Failed to discard problematic DB file: " << e.db_name << ", err: " << st.error().message;
        }
      });
}

// Sends a stale task back to the queue under a lock, so that two recoveries do not send the same
// one. A task locked elsewhere is skipped and counts as success.
Status ConsumerService::RecoverTask(WorkerTask& t) {
  auto repo = tm_.GetRepoByTask(t);
  if (!repo.ok()) return repo.error();
  if (Status st = (*repo)->GlobalLockTask(t); !st.ok()) {
    if (st.error().Is(ErrorKind::kDuplicate)) {
      // A lock older than 600 s, or one without a time, is removed, but the task is still skipped
      // now; a later pass can then lock it.
      if (tm_.IsExpired(t.GetEditableMeta().locked_at, ExpiryKind::kStaleLock, NowStamp())) {
        if (Status u = (*repo)->GlobalUnlockTask(t); !u.ok()) TLOG_ERROR << "error in UnockDbData: " << u.error().message;
      }
      TLOG_INFO << "Task " << t.String() << " is already locked, skip recovery";
      return {};
    }
    return Error::Make(st.error().kind, "lock db file err: " + st.error().message);
  }
  Status out;
  // The event goes out first and the record is deleted only if that worked, so a failed send
  // leaves the task for another pass.
  if (Status st = producer_.SendMessage(t.CreateNewEvent()); !st.ok()) {
    out = Error::Make(st.error().kind, "requeueing task err: " + st.error().message);
  } else if (Status del = (*repo)->DeleteTask(t); !del.ok()) {
    out = Error::Make(del.error().kind, "deleting task err: " + del.error().message);
  }
  // Reached after success and failure alike. A failed unlock is logged and does not change the
  // result.
  if (Status u = (*repo)->GlobalUnlockTask(t); !u.ok()) TLOG_ERROR << "error in UnockDbData: " << u.error().message;
  return out;
}

// ---------------------------------------------------------------- program

int RunConsumerProgram(Jobs& jobs) {
  StopSignals signals;
  auto cfg = LoadProgramConfig(kConsumerDir);
  if (!cfg.ok()) return 1;
  // Zero is allowed and gives a program that only recovers and waits; a negative count is refused
  // before any connection is made.
  if (cfg->consumer.worker_number < 0) {
    TLOG_ERROR << "[consumer] worker_number " << cfg->consumer.worker_number << " is negative";
    return 1;
  }
  if (Status st = CheckConsumerIntervals(*cfg); !st.ok()) {
    TLOG_ERROR << st.error().message;
    return 1;
  }
  RabbitMQConfig rc = QueueConfig(*cfg);
  auto producer = Producer::NewProducer(rc, &signals.flag());
  if (!producer.ok()) {
    // A stop signal during the connection attempt is a normal end, so the exit code is 0 and
    // nothing is logged as an error.
    if (signals.stopped()) return 0;
    TLOG_ERROR << "RabbitMQConnect: connect err: " << producer.error().message;
    return 1;
  }
  auto consumer = Consumer::NewConsumer(rc, &signals.flag());
  if (!consumer.ok()) {
    if (signals.stopped()) return 0;
    TLOG_ERROR << "RabbitMQConnect: connect err: " << consumer.error().message;
    return 1;
  }
  auto store = Sqlite::NewSqlite(cfg->db.db_path);
  if (!store.ok()) {
    TLOG_ERROR << store.error().message;
    return 1;
  }
  std::vector<std::unique_ptr<WorkerTaskRepo>> repos;
  repos.push_back(NewArchiveDataRepo(*store));
  repos.push_back(NewRetrieveDataRepo(*store));
  repos.push_back(NewReindexDataRepo(*store));
  std::cout << "Archive Consumer Service has Started ..." << std::endl;
  TaskManager tm(static_cast<int>(cfg->consumer.worker_number), std::chrono::seconds(cfg->consumer.recover_interval_sec),
                 std::move(repos));
  std::vector<std::chrono::milliseconds> delays;
  // Rounded up, because a pause of 0 ms means an immediate requeue: 500 microseconds become 1 ms
  // instead of 0.
  for (auto d : cfg->consumer.requeue_delays) delays.push_back(std::chrono::ceil<std::chrono::milliseconds>(d));
  // Set before Run starts the workers, which read the list without a lock.
  tm.SetRequeueDelays(std::move(delays));
  ConsumerService svc(**producer, **consumer, tm, jobs);
  signals.OnStop([&svc] { svc.Stop(); });
  svc.Run();
  // Clears the callback while svc still exists, since it refers to svc, which is destroyed on
  // return.
  signals.OnStop({});
  return 0;
}

}  // namespace tarni::archive
