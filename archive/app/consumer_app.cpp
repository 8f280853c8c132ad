#include "archive/app/consumer_app.h"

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

TaskManager::TaskManager(int worker_number, std::chrono::seconds recover_interval,
                         std::vector<std::unique_ptr<WorkerTaskRepo>> repos)
    : worker_number_(worker_number),
      recover_interval_(recover_interval),
      repos_(std::move(repos)),
      vacancy_(static_cast<size_t>(worker_number > 0 ? worker_number : 0)) {}

Result<WorkerTaskRepo*> TaskManager::GetRepo(const ModelType& type) {
  for (auto& r : repos_) {
    if (r->GetDataModelType() == type) return r.get();
  }
  return Error::NotFound("Cannot find repository for task with model type: " + type);
}

Result<WorkerTaskRepo*> TaskManager::GetRepoByTask(WorkerTask& t) { return GetRepo(t.GetDataModelType()); }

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

ConsumerService::~ConsumerService() {
  Stop();
  workers_.clear();  // jthreads: asked to stop and joined
  if (recovery_.joinable()) recovery_.join();
}

void ConsumerService::Stop() {
  {
    std::lock_guard lk(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  tm_.Close();
  for (auto& w : workers_) w.request_stop();
}

void ConsumerService::PauseAfterFailure() {
  std::unique_lock lk(stop_mu_);
  stop_cv_.wait_for(lk, kFailurePause, [&] { return stop_.load(); });
}

void ConsumerService::Run() {
  recovery_ = std::thread([this] {
    while (!stop_) {
      RecoveryPass();
      std::unique_lock lk(stop_mu_);
      stop_cv_.wait_for(lk, tm_.recover_interval(), [&] { return stop_.load(); });
    }
  });
  for (int i = 0; i < tm_.worker_number(); ++i) {
    workers_.emplace_back([this, i](std::stop_token st) { WorkerLoop(i, st); });
  }
  // Messages are taken only while a worker is idle.
  if (!tm_.vacancy().Take()) return;
  consumer_.ConsumeMessages([this](Consumer& c, const Delivery& d) { OnDelivery(c, d); }, stop_);
}

void ConsumerService::OnWorkerIdle() {
  // The queue holds one token per worker; a full queue means a token too many.
  if (!tm_.vacancy().TryPut(0) && !stop_) TLOG_ERROR << "Unexpected case: taskVacancy is already full";
}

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
  Status saved = (*repo)->SaveTask(t);
  Status answered;
  if (saved.ok()) {
    answered = c.Ack(d.tag);
  } else {
    TLOG_ERROR << "Failed to process archive data by saving to SQLite: " << saved.error().message;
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
  if (!tm_.task_source().Put(std::move(*task))) return;
  tm_.vacancy().Take();
}

// ---------------------------------------------------------------- workers

void ConsumerService::WorkerLoop(int tag, std::stop_token stop) {
  for (;;) {
    OnWorkerIdle();
    auto t = tm_.task_source().Take();
    if (!t) return;
    RunWorkerTask(tag, std::move(*t), stop);
  }
}

void ConsumerService::RunWorkerTask(int tag, std::unique_ptr<WorkerTask> task, std::stop_token stop) {
  WorkerTask& t = *task;
  auto repo = tm_.GetRepoByTask(t);
  if (!repo.ok()) {
    TLOG_ERROR << "Error in getting repository for task " << t.String() << ", err: " << repo.error().message;
    return;
  }
  t.GetEditableMeta().status = kTaskProcessing;
  Status outcome = (*repo)->SaveTask(t);
  if (!outcome.ok()) {
    TLOG_ERROR << "Error in saving task " << t.String() << ", err: " << outcome.error().message;
  } else {
    // Keeps the task's time stamp fresh while the job runs, so that the
    // recovery job leaves it alone. Joined before the task is touched again.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread stamp;
    if (tm_.recover_interval().count() > 0) {
      stamp = std::thread([&] {
        std::unique_lock lk(mu);
        while (!cv.wait_for(lk, tm_.recover_interval(), [&] { return done; })) {
          lk.unlock();
          if (Status st = (*repo)->SaveTask(t); !st.ok()) {
            TLOG_ERROR << "Error in saving task " << t.String() << ", err: " << st.error().message;
          }
          lk.lock();
        }
      });
    }
    outcome = ProcessTask(tag, t, stop);
    if (!outcome.ok()) TLOG_ERROR << "Error in processing task " << t.String() << ", err: " << outcome.error().message;
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
    if (stamp.joinable()) stamp.join();
  }
  if (!outcome.ok() && stop.stop_requested()) {
    // The program is stopping: the task stays in its file, and the recovery
    // job of the next run queues it again.
    TLOG_INFO << "stopping: task " << t.String() << " is left for recovery";
    return;
  }
  if (!outcome.ok()) {
    Status rq = producer_.SendMessage(t.CreateNewEvent());
    if (!rq.ok()) {
      TLOG_ERROR << "Error in handle error for task " << t.String() << ", err: " << rq.error().message;
      t.GetEditableMeta().status = kTaskFailed;
      t.GetEditableMeta().err_message = outcome.error().message;
      if (Status st = (*repo)->SaveTask(t); !st.ok()) {
        TLOG_ERROR << "Error in saving task " << t.String() << ", err: " << st.error().message;
      }
      return;  // the task file stays for the recovery job
    }
  }
  if (Status st = (*repo)->DeleteTask(t); !st.ok()) {
    TLOG_ERROR << "Error in deleting task " << t.String() << ", err: " << st.error().message;
  }
}

namespace {
// Runs `job` on a copy of the task's record; when it fails, the copy (with
// the retry count the job raised) goes back into the task first.
template <class R, class Job>
Status RunOnCopy(WorkerTask& t, const char* what, const Job& job) {
  R copy;
  if (Status st = t.ReadData(&copy); !st.ok()) return st;
  Status st = job(copy);
  if (!st.ok()) {
    if (Status w = t.WriteData(&copy); !w.ok()) {
      TLOG_ERROR << "Failed to update data for " << what << " task: " << t.String() << ", err: " << w.error().message;
    }
  }
  return st;
}
}  // namespace

Status ConsumerService::ProcessTask(int tag, WorkerTask& t, std::stop_token stop) {
  TLOG_INFO << "start processing by worker " << tag << " with task: " << t.String();
  struct Finish {
    int tag;
    WorkerTask& t;
    ~Finish() { TLOG_INFO << "finish processing by worker " << tag << " with task: " << t.String(); }
  } finish{tag, t};
  const ModelType type = t.GetDataModelType();
  if (type == kArchiveType) {
    return RunOnCopy<ArchiveData>(t, "archive data", [&](ArchiveData& a) { return jobs_.Archive(a, stop); });
  }
  if (type == kReindexType) {
    return RunOnCopy<ReindexData>(t, "reindexing", [&](ReindexData& r) { return jobs_.Reindex(r, stop); });
  }
  if (type == kRetrieveType) {
    RetrieveData copy;
    if (Status st = t.ReadData(&copy); !st.ok()) return st;
    jobs_.Retrieve(copy, stop);
  }
  return {};
}

// ---------------------------------------------------------------- recovery

void ConsumerService::RecoveryPass() {
  const TimeStamp now = NowStamp();
  tm_.GetAllTasks(
      [&](std::unique_ptr<WorkerTask> t) {
        if (stop_) return;
        WorkerTaskMeta& m = t->GetEditableMeta();
        if (!tm_.IsExpired(m.updated_at, ExpiryKind::kStaleTask, NowStamp())) return;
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
        TimeStamp mtime{int64_t(info->st_mtim.tv_sec) * 1'000'000'000 + info->st_mtim.tv_nsec};
        if (!tm_.IsExpired(mtime, ExpiryKind::kOldUnreadableFile, now)) return;
        TLOG_INFO << "Discard DB " << e.db_name << " by moving file to bin folder.";
        if (Status st = repo.DiscardDbfile(e.db_name); !st.ok()) {
          TLOG_ERROR << "Failed to discard problematic DB file: " << e.db_name << ", err: " << st.error().message;
        }
      });
}

Status ConsumerService::RecoverTask(WorkerTask& t) {
  auto repo = tm_.GetRepoByTask(t);
  if (!repo.ok()) return repo.error();
  if (Status st = (*repo)->GlobalLockTask(t); !st.ok()) {
    if (st.error().Is(ErrorKind::kDuplicate)) {
      if (tm_.IsExpired(t.GetEditableMeta().locked_at, ExpiryKind::kStaleLock, NowStamp())) {
        if (Status u = (*repo)->GlobalUnlockTask(t); !u.ok()) TLOG_ERROR << "error in UnockDbData: " << u.error().message;
      }
      TLOG_INFO << "Task " << t.String() << " is already locked, skip recovery";
      return {};
    }
    return Error::Make(st.error().kind, "lock db file err: " + st.error().message);
  }
  Status out;
  if (Status st = producer_.SendMessage(t.CreateNewEvent()); !st.ok()) {
    out = Error::Make(st.error().kind, "requeueing task err: " + st.error().message);
  } else if (Status del = (*repo)->DeleteTask(t); !del.ok()) {
    out = Error::Make(del.error().kind, "deleting task err: " + del.error().message);
  }
  if (Status u = (*repo)->GlobalUnlockTask(t); !u.ok()) TLOG_ERROR << "error in UnockDbData: " << u.error().message;
  return out;
}

// ---------------------------------------------------------------- program

int RunConsumerProgram(Jobs& jobs) {
  StopSignals signals;
  auto cfg = LoadProgramConfig(kConsumerDir);
  if (!cfg.ok()) return 1;
  if (cfg->consumer.worker_number < 0) {
    TLOG_ERROR << "[consumer] worker_number " << cfg->consumer.worker_number << " is negative";
    return 1;
  }
  if (cfg->consumer.recover_interval_sec <= 0) {
    TLOG_ERROR << "[consumer] recover_interval_sec must be positive: running tasks would be queued again";
    return 1;
  }
  RabbitMQConfig rc = QueueConfig(*cfg);
  auto producer = Producer::NewProducer(rc, &signals.flag());
  if (!producer.ok()) {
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
  ConsumerService svc(**producer, **consumer, tm, jobs);
  signals.OnStop([&svc] { svc.Stop(); });
  svc.Run();
  signals.OnStop({});
  return 0;
}

}  // namespace tarni::archive
