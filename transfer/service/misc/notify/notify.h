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

#include "wire/transfer/records.h"
#include "transfer/models/job.h"
#include "transfer/models/package.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/tasks/task.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/utils/pool/worker_pool.h"

namespace tarni::transfer::notify {

struct NotificationPackageEvent {
  std::vector<std::string> users;
  std::string ev_type;
  int64_t ev_time = 0;
  msg::Package package;
  std::optional<msg::TransferState> finish_archive, finish_own_upload, finish_own_download, start_downloading,
      finish_downloading;
  std::optional<msg::DeleteReason> upload_pkg_delete, download_pkg_delete;
  std::optional<msg::TransferError> transfer_error, failed_archive, failed_retrieve;
  TARNI_JSON(s, f) {
    namespace json = utils::json;
    f("users", s.users);
    f("ev_type", s.ev_type);
    f("ev_time", s.ev_time);
    f("package", s.package);
    f("finish_archive", s.finish_archive, json::kOmitEmpty);
    f("finish_own_upload", s.finish_own_upload, json::kOmitEmpty);
    f("finish_own_download", s.finish_own_download, json::kOmitEmpty);
    f("start_downloading", s.start_downloading, json::kOmitEmpty);
    f("finish_downloading", s.finish_downloading, json::kOmitEmpty);
    f("upload_pkg_delete", s.upload_pkg_delete, json::kOmitEmpty);
    f("download_pkg_delete", s.download_pkg_delete, json::kOmitEmpty);
    f("transfer_error", s.transfer_error);
    f("failed_archive", s.failed_archive, json::kOmitEmpty);
    f("failed_retrieve", s.failed_retrieve, json::kOmitEmpty);
  }
  std::string String() const;
};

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
