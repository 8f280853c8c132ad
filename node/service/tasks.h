#pragma once
// Task creation on the zone's requests: checks the request's ids, picks the
// storage entry, holds a free port, files the task with the task manager,
// starts its run and fills the answer.
//
// The run of a task is a hook (`TaskRun`): it is handed the task, serves it
// and returns when the task has ended. The default run opens the task's
// firewall rule (with [global] auto_iptables), serves the task over Ubex
// (node/service/ubex_run.h) and closes the rule again. After the run the task leaves the
// task manager and its port is free again.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "node/service/archive_client.h"
#include "node/service/port.h"
#include "node/service/storage.h"
#include "node/service/task.h"
#include "node/service/task_mng.h"
#include "wire/transfer/records.h"
#include "wire/error/error.h"

namespace tarni::node::service {

// The longest storage path or file name the task run can carry.
inline constexpr size_t kUbexNameMax = 255;

// "<file id>-<n>" with the request's own file id and a decimal n.
bool IsSegmentOf(std::string_view seg, std::string_view file_id);
// The names a storage path is built from stay inside the file's package
// folder: package id and file name one path element each (a whole file,
// storage mode other than 0, needs a name), the file's folder without a
// ".." part; none holds NUL.
bool ValidFileNames(const msg::FileInfo& f);
// The ids and names of a request: task id, file id, every segment id and
// the file's names.
bool ValidBaseTask(const msg::BaseTask& b);

using TaskRun = std::function<void(const std::shared_ptr<Task>&)>;
// Firewall switch and runner of the default run (tests stand in for it).
using FirewallFn = std::function<utils::Status(bool insert, std::string_view protocol, uint16_t port)>;

struct TasksOptions {
  std::shared_ptr<PortPool> ports;
  StorageMng* storages = nullptr;
  TaskManage* mng = nullptr;
  int ubex_log_level = 0;
  bool auto_iptables = true;
  FirewallFn firewall;  // null: PortManage on chain INPUT
  TaskRun run;          // null: the default run
  // The default run: called when every segment of a task is done (false
  // makes the end state 3; null: storage-mode-2 uploads go to `archive`);
  // the accept time-out (0: 5 s).
  std::function<bool(const Task&)> all_done;
  std::shared_ptr<ArchiveClient> archive;  // null: no archive hand-off
  std::string archive_tmp_path;            // [archive] tmp_path, cleaned
  int accept_timeout_us = 0;
  // The default run's pause after a bucket copy (null: a real sleep).
  std::function<void(std::chrono::milliseconds)> pause;
  // Tells the zone of an archive that could not start ("failed_archive");
  // null: nobody is told.
  TransferNotifyFn notify_transfer;
  uint16_t ubex_test_port = 9999;  // the protocol test's port
  std::function<std::string()> node_id, zone_id;
};

class TransferTasks {
 public:
  explicit TransferTasks(TasksOptions o);
  ~TransferTasks();  // StopAll
  // Takes no new task, stops every running one and waits until each run
  // has ended (and so reported its end state). Idempotent.
  void StopAll();

  // Either fills `rsp` or returns the service error to answer.
  std::optional<transfer::service::Error> CreateUploadTask(const msg::UploadReq& req, msg::TaskRsp* rsp);
  std::optional<transfer::service::Error> CreateDownloadTask(const msg::DownloadReq& req, msg::TaskRsp* rsp);
  // Starts a protocol test on the test port (never fails; the task is not
  // filed with the manager and reports nothing).
  void CreateUbexTestTask(const msg::UbexTestTaskReq& req, msg::UbexTestTaskRsp* rsp);
  // Hands a retrieve request (as a job naming the first storage entry) or a
  // re-index request (unchanged) to the archive producer.
  utils::Status Retrieve(const msg::RetrieveReq& req);
  utils::Status Reindex(const std::string& body);
  // Removes a stored file; an empty storage URL is nothing to do.
  utils::Status DeleteFile(const msg::FileInfo& f);

  size_t Running() const;

 private:
  std::optional<transfer::service::Error> Start(const msg::BaseTask& base, int op,
                                                std::shared_ptr<StorageEntry> entry, msg::TaskRsp* rsp,
                                                std::string archive_save_folder = "");
  void DefaultRun(const std::shared_ptr<Task>& t);
  // Runs `body` between the insert and the delete of the port's firewall
  // rule (with auto_iptables).
  void WithFirewall(const std::string& what, const std::string& protocol, uint16_t port,
                    const std::function<void()>& body);
  // Starts a run thread (joined when a later one starts, or at the end).
  void Spawn(std::function<void()> fn);

  TasksOptions o_;
  bool warned_firewall_ = false;
  std::atomic<bool> stopping_{false};
  bool default_run_ = false;
  std::mutex mu_;
  std::list<std::thread> runs_;
  std::list<std::thread::id> finished_;
};

}  // namespace tarni::node::service
