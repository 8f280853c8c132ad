#pragma once
// The consoles' background worker: two queues (exports and company
// deletions, 50 messages each) and one thread that takes a message at a time
// from whichever queue has one and hands it to a bounded pool of its kind, so
// a start request never waits for the work itself and a burst of exports
// cannot start an unbounded number of threads.
//
//   WorkProcess w({.run_export = RunExport, .run_delete = RunCompanyDelete});
//   w.Start();
//   w.ExportChan(msg);   // waits only while 50 messages are queued
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "admin_common/domain/repos/repo_interfaces.h"
#include "utils/utils/pool/worker_pool.h"
#include "utils/utils/status/status.h"

namespace tarni::admin::console {

class ExportRecord;  // export_task.h

// One requested export: the exporter record, its job query and the shift of
// the times written into the workbook.
struct ExportMessage {
  std::shared_ptr<ExportRecord> exporter;
  JobQuery query;
  int64_t timeoffset = 0;
};

// One requested company deletion.
struct DeleteMessage {
  std::string task_id;
  std::string company_id;
};

class WorkProcess {
 public:
  static constexpr size_t kChanCapacity = 50;
  struct Options {
    // The export run; a null exporter is dropped before it gets here.
    std::function<void(ExportMessage)> run_export;
    // The deletion run; its error is logged at error level. Unset: deletion
    // messages are logged and dropped.
    std::function<utils::Status(DeleteMessage)> run_delete;
    int export_runners = 4;
    int delete_runners = 2;
  };

  explicit WorkProcess(Options opt);
  ~WorkProcess();  // Stop()
  WorkProcess(const WorkProcess&) = delete;
  WorkProcess& operator=(const WorkProcess&) = delete;

  void Start();
  // Closes both queues; queued and running work finishes; joins every thread.
  void Stop();

  // Queue a message, waiting while its queue holds 50; kClosed after Stop.
  utils::Status ExportChan(ExportMessage m);
  utils::Status DeleteChan(DeleteMessage m);

  // Sets the deletion run (the company deletion is wired after start-up).
  void SetDeleteRunner(std::function<utils::Status(DeleteMessage)> run);

 private:
  void Loop();
  // Queues `m` on `chan`, waiting while it is full.
  template <class M>
  utils::Status Put(std::deque<M>& chan, M m);

  Options opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ExportMessage> exports_;
  std::deque<DeleteMessage> deletes_;
  bool closed_ = false, started_ = false;
  std::thread thread_;
  std::unique_ptr<utils::pool::WorkerPool<ExportMessage>> export_pool_;
  std::unique_ptr<utils::pool::WorkerPool<DeleteMessage>> delete_pool_;
};

}  // namespace tarni::admin::console
