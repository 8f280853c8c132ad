#pragma once
// Delayed deletion of packages. A deleted package is kept (soft-deleted) for
// a grace period, then its rows are copied into the archive tables and
// removed. The schedule is the Redis sorted set "tarni:package_deletion"
// (member package id, score Unix seconds) shared by every instance; a check
// takes the due packages out under the lock "tarni:package_deletion:lock",
// so each is taken by one instance. The instance that sets
// "tarni:package_deletion:ready" (SET NX EX 300) at start schedules every
// soft-deleted package again.
//
// The rows of a package are removed only once its archive copy is
// committed; a package whose copy or removal fails is scheduled again for
// the next check and keeps its rows. A schedule write that Redis refuses is
// logged at error level and kept in memory; every poll writes the kept
// entries again until they are stored.
//
//   deletion::PackageDeletion del(env, {.interval = 1800s, .use_archive = true, .mode = 0},
//                                 [&](const std::string& id) { return core.RealDeletePackage(id); },
//                                 manage /* or null */);
//   del.OnPackageDelete(pkg);      // package-job watcher: schedule
//   del.Serve();                   // poll thread
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transfer/models/package.h"
#include "transfer/service/core/tasks/env.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/utils/thread/periodic.h"

namespace tarni::transfer::deletion {

struct Options {
  std::chrono::seconds interval{1800};  // below 1 s: this instance does nothing
  bool use_archive = true;
  int mode = 0;                         // 0 express/saas, 1 enterprise
  bool use_manage_rpc = false;          // workspace names of archive rows from the manager
};

// Removes a package's rows (the package deletion's real removal).
using RealDeleteFunc = std::function<core::Status(const std::string& package_id)>;

class PackageDeletion {
 public:
  PackageDeletion(core::CoreEnv env, Options opts, RealDeleteFunc real_delete, std::shared_ptr<rpc::Manage> manage);
  ~PackageDeletion();

  void Serve();
  void Stop();

  // Package-job watcher: schedules the deleted package at deleted_at + its
  // grace period (none in mode 1 without a package lifetime of its own).
  void OnPackageDelete(const models::Package& pkg);

  // ZADD of one package; a failure is logged and the entry kept for the
  // next poll (RetryPending), and returned.
  core::Status Add(const std::string& package_id, int64_t due);
  // Writes the entries whose ZADD failed again; the number still waiting.
  size_t RetryPending();
  // Takes the due package ids out of the schedule, in due order.
  core::Result<std::vector<std::string>> Check(int64_t now);
  void Reload();
  // Archives (when on) and removes each package in order.
  void RealArchive(const std::vector<std::string>& ids);
  void RealDelete(const std::vector<std::string>& ids);
  // Copies the package's rows into the archive tables in one transaction.
  models::Status ArchivePackage(const std::string& package_id);

  std::string Key() const { return env_.Key("tarni:package_deletion"); }
  std::string String() const { return "<PackageRealDeletion>"; }
  // Grace seconds of a package at deletion (none: no removal) and at reload.
  std::optional<int64_t> GraceAtDelete(const models::Package& p) const;
  int64_t GraceAtReload(const models::Package& p) const;

 private:
  void Tick();
  void ReloadIfElected();
  // Schedules a package whose archive or removal failed for the next check.
  void Reschedule(const std::string& id);
  core::CoreEnv env_;
  Options opts_;
  RealDeleteFunc real_delete_;
  std::shared_ptr<rpc::Manage> manage_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // background batches
  std::mutex pending_mu_;
  std::map<std::string, int64_t> pending_;  // package id -> due, ZADD failed
  utils::thread::PeriodicRunner poll_{"<PackageRealDeletion>"};
};

}  // namespace tarni::transfer::deletion
