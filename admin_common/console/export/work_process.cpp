#include "admin_common/console/export/work_process.h"

#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace {
// Room for the work the worker has taken but no runner has started yet: the
// worker itself never waits on it in practice, so the queues stay free.
constexpr int kPendingWork = 4096;
}  // namespace

WorkProcess::WorkProcess(Options opt) : opt_(std::move(opt)) {
  export_pool_ = std::make_unique<utils::pool::WorkerPool<ExportMessage>>(
      opt_.export_runners,
      [this](ExportMessage m) {
        if (opt_.run_export) opt_.run_export(std::move(m));
        return utils::Status{};
      },
      kPendingWork);
  delete_pool_ = std::make_unique<utils::pool::WorkerPool<DeleteMessage>>(
      opt_.delete_runners,
      [this](DeleteMessage m) {
        std::function<utils::Status(DeleteMessage)> run;
        {
          std::lock_guard lk(mu_);
          run = opt_.run_delete;
        }
        if (!run) {
          TLOG_ERROR << "[WorkProcess] no deletion handler: deletion " << m.task_id << " of company " << m.company_id
                     << " dropped";
          return utils::Status{};
        }
        utils::Status st = run(m);
        if (!st.ok()) TLOG_ERROR << st.error().message;
        return utils::Status{};
      },
      kPendingWork);
}

WorkProcess::~WorkProcess() { Stop(); }

void WorkProcess::SetDeleteRunner(std::function<utils::Status(DeleteMessage)> run) {
  std::lock_guard lk(mu_);
  opt_.run_delete = std::move(run);
}

void WorkProcess::Start() {
  std::lock_guard lk(mu_);
  if (started_ || closed_) return;
  started_ = true;
  export_pool_->Start();  // made in the constructor; gone only after Stop
  delete_pool_->Start();
  thread_ = std::thread([this] { Loop(); });
}

void WorkProcess::Stop() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The pools' destructors close them, let the queued work run and join.
  export_pool_.reset();
  delete_pool_.reset();
}

template <class M>
utils::Status WorkProcess::Put(std::deque<M>& chan, M m) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || chan.size() < kChanCapacity; });
  if (closed_) return utils::pool::ClosedError();
  chan.push_back(std::move(m));
  cv_.notify_all();
  return {};
}

utils::Status WorkProcess::ExportChan(ExportMessage m) { return Put(exports_, std::move(m)); }
utils::Status WorkProcess::DeleteChan(DeleteMessage m) { return Put(deletes_, std::move(m)); }

void WorkProcess::Loop() {
  for (;;) {
    std::optional<ExportMessage> ex;
    std::optional<DeleteMessage> del;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return closed_ || !exports_.empty() || !deletes_.empty(); });
      // Queued messages are still handed on after Stop: their requests were answered.
      if (!deletes_.empty()) {
        del = std::move(deletes_.front());
        deletes_.pop_front();
      } else if (!exports_.empty()) {
        ex = std::move(exports_.front());
        exports_.pop_front();
      } else {
        return;
      }
      cv_.notify_all();  // room in a queue
    }
    if (del) {
      if (auto st = delete_pool_->Put(std::move(*del)); !st.ok())
        TLOG_ERROR << "[WorkProcess] deletion not started: " << st.error().message;
    } else if (ex->exporter) {
      if (auto st = export_pool_->Put(std::move(*ex)); !st.ok())
        TLOG_ERROR << "[WorkProcess] export not started: " << st.error().message;
    }
    // An export message without an exporter record is dropped.
  }
}

}  // namespace tarni::admin::console
