#pragma once
// Activity logs of packages and files: a row in log_package for every
// package job that finishes, and a row in log_file for every file-job finish
// and for every uploaded file of a deleted package (operation 4). The
// watcher operations build the row from what the notification carries and
// hand it to a worker pool without waiting; the pool's workers complete it
// with names (files, packages and, when manager calls are enabled, users and
// workspaces) and insert it. Rows are best effort: a full queue drops a row
// and a failed insert is not retried; both are logged at error level.
//
//   core::LogPackage package_log(env, {.use_manage_rpc = on, .manager = &manage});
//   core::LogFile file_log(env, {.use_manage_rpc = on, .manager = &manage});
//   packages.AddWatcher(&package_log);     // the third package-job watcher
//   file_jobs.AddWatcher(&file_log);       // after the package-job manager
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "transfer/models/log_tables.h"
#include "transfer/service/core/filejobs/filejob.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/tasks/env.h"
#include "transfer/service/core/tasks/peers.h"
#include "utils/utils/pool/worker_pool.h"

namespace tarni::transfer::core {

inline constexpr int64_t kLogOpDeleted = 4;

struct LogOptions {
  bool use_manage_rpc = false;  // [rpc] use_manage_rpc: names from the manager
  ManagerClient* manager = nullptr;
  int workers = 100;            // the queue holds twice as many rows
};

// Counts the rows between queueing and the end of their handling.
class LogPending {
 public:
  void Add() {
    std::lock_guard g(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard g(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class LogPackage : public PackageJobWatcherBase {
 public:
  LogPackage(CoreEnv env, LogOptions opts);
  ~LogPackage() override;
  void OnPackageJobFinish(PackageJob& job) override;
  // Waits until every queued row was handled.
  void Flush() { pending_.Wait(); }

 private:
  utils::Status Log(models::LogPackage row);
  CoreEnv env_;
  LogOptions opts_;
  LogPending pending_;
  std::unique_ptr<utils::pool::WorkerPool<models::LogPackage>> wp_;
};

class LogFile : public FileJobWatcher {
 public:
  LogFile(CoreEnv env, LogOptions opts);
  ~LogFile() override;
  void OnFileDeleted(FileJob& job, const models::File& file) override;
  void OnFileJobFinish(FileJob& job) override;
  void OnFileJobReset(FileJob&) override {}
  void OnFileJobRunning(FileJob&) override {}
  void OnFileJobStart(FileJob&) override {}
  void Flush() { pending_.Wait(); }

 private:
  void Queue(models::LogFile row);
  utils::Status Log(models::LogFile row);
  CoreEnv env_;
  LogOptions opts_;
  LogPending pending_;
  std::unique_ptr<utils::pool::WorkerPool<models::LogFile>> wp_;
};

}  // namespace tarni::transfer::core
