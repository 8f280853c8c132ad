#pragma once
// Package-event notifications and the client keep-alive, both handed to the
// manager. `NotificationManage` turns package-job events into
// `NotificationPackageEvent`s and posts each to the manager, which mails the
// users who subscribed; `PrivateKeepalive` renews a user's client binding
// at the manager whenever one of the user's tasks starts or reports
// progress. Both queue their work on a pool of 100 workers (queue of 200);
// a full queue drops the item with the log line "Pool: busy". With manager
// calls off nothing leaves the service.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/models/job.h"
#include "transfer/models/package.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/tasks/task.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/utils/pool/worker_pool.h"
#include "wire/manager/events.h"
#include "wire/transfer/records.h"

namespace tarni::transfer::notify {

// The event as the manager's pkg_events route takes it (wire/manager).
using NotificationPackageEvent = wire::manager::PkgEventsReq;

// The event form of a package row and its upload job.
msg::Package BuildEventPackage(const models::Package& pkg, const models::PackageJob& upload);
// The reason of a deletion from its deleted-by text.
msg::DeleteReason DeleteReasonOf(const std::string& deleted_by);

class NotificationManage : public core::PackageJobWatcherBase {
 public:
  NotificationManage(models::Store& store, std::shared_ptr<rpc::Manage> manage, bool use_manage_rpc, int size = 100);

  // Queues the event without waiting; a full queue drops it ("Pool: busy").
  void Input(NotificationPackageEvent ev);
  // The pool's handler: completes and posts one event.
  utils::Status Notify(NotificationPackageEvent ev);
  // Events waiting in the queue (not those handed on to be posted).
  int Queued() { return pool_.Queued(); }

  void OnPackageJobCreate(const std::string& user_id, const std::string& package_id, int operation) override;
  void OnPackageBecomeDownloadable(core::PackageJob& job) override;
  void OnPackageJobStart(core::PackageJob& job) override;
  void OnPackageJobFinish(core::PackageJob& job) override;
  void OnPackageReceiversRemoved(const std::string& package_id, const std::vector<std::string>& user_ids,
                                 const std::string& remover) override;
  void OnPackageDeleteWithContext(const core::PackageDeletionContext& ctx) override;

 private:
  void FetchEventUserName(NotificationPackageEvent& ev);
  std::string UserName(const std::string& id);
  msg::TransferState StateOf(const core::PackageJob& job) const;
  models::Store& store_;
  std::shared_ptr<rpc::Manage> manage_;
  bool use_manage_rpc_;
  utils::pool::WorkerPool<NotificationPackageEvent> pool_;
};

class PrivateKeepalive : public core::TaskWatcher {
 public:
  PrivateKeepalive(std::shared_ptr<rpc::Manage> manage, bool use_manage_rpc, int size = 100);

  void OnTaskCreate(core::Task&) override {}
  void OnTaskEnd(core::Task&) override {}
  void OnTaskRunning(core::Task& task, const msg::TaskState&) override;
  void OnTaskStart(core::Task& task) override;
  utils::Status Keepalive(std::string user_id);

 private:
  void Queue(const std::string& user_id);
  std::shared_ptr<rpc::Manage> manage_;
  bool use_manage_rpc_;
  utils::pool::WorkerPool<std::string> pool_;
};

}  // namespace tarni::transfer::notify
