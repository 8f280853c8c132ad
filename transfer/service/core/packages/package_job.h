#pragma once
// Package jobs: one user's part in one package. Every package has the
// sender's upload job (operation 1) and one download job per receiver
// (operation 2); each package job has one file job per file. The package-job
// manager turns file-job events into package-job states (0 idle, 1
// transferring, 2 finished, 3 paused, 100 finished all), marks a package
// downloadable once its upload has a finished segment, finishes the whole
// package when the upload, every enabled receiver and (for archive packages)
// the archiving are done, and tells the package-job watchers. It also makes,
// changes, resets and deletes packages.
//
//   core::PackageJobManageOptions o;
//   o.file_jobs = &file_jobs;                   // cache clearing and delete notifications
//   o.tasks_stop = [&](auto& zone, auto& ids) { return tasks.TasksStop(zone, ids); };
//   o.manager = &manage;                        // a core::ManagerClient
//   o.zone_files = &zone_files;                 // core::RpcZoneFiles (zone_files.h)
//   o.use_manage_rpc = settings.use_manage_rpc;
//   o.real_deletion = &delayed_deletion;        // schedules archive-mode soft deletions
//   auto made = core::NewPackageJobManage(env, o);
//   if (!made.ok()) ... "CreatePackageJobCache failed" ...
//   file_jobs.AddWatcher(made->get());          // before the file log
//   (*made)->AddWatcher(&events);               // in the start-up order
//
// Every change of a package job's row or cached form is made under the job's
// Redis lock "tarni:pkgjob:<id>:lock". A step whose lock cannot be taken is
// never run without it: an operation that returns an error returns the
// lock's error; a step driven by a file-job event (or the upload-job part of
// a receiver change or reset) is skipped and run again later from the
// manager's background runner, up to a limit, then logged as given up.
//
// The live package job keeps, per file, the finished size of its file jobs
// in the shared hash "tarni:package_jobs" (field: package-job id).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire/transfer/records.h"
#include "transfer/models/job.h"
#include "transfer/models/package.h"
#include "transfer/service/core/filejobs/filejob.h"
#include "transfer/service/core/tasks/env.h"
#include "transfer/service/core/tasks/peers.h"
#include "transfer/service/core/unpacker.h"
#include "wire/error/error.h"
#include "utils/utils/cache/lru_cache.h"
#include "utils/utils/cache/store.h"
#include "utils/utils/json/json.h"

namespace tarni::transfer::core {

// Error texts of package changes.
inline constexpr const char* kErrPackageIsClosed = "package is closed";
inline constexpr const char* kErrPackageAddTooManyFiles = "package add too many files";
inline constexpr const char* kErrAlreadyReceiver = "user has already been a receiver";
inline constexpr const char* kErrNoUploadJob = "package job has no upload job";

// Receiver entries with a fixed meaning at creation.
inline constexpr const char* kReceiverRetrieve = "retrieve";
inline constexpr const char* kReceiverArchive = "archive";

// Deleted-by values of the expiry and of archive packages.
inline constexpr const char* kDeletedByExpires = "expires";
inline constexpr const char* kDeletedByExpiresAfterDownload = "expires_after_download";

struct FileJobLite {
  uint64_t FinishedSize = 0;
  TARNI_JSON(s, f) { f("FinishedSize", s.FinishedSize); }
};

class PackageJobManage;

// The live package job: the row read for this use, the package (read when
// first needed, soft-deleted ones included) and the cached per-file sizes.
class PackageJob {
 public:
  models::PackageJob row;
  std::optional<models::Package> pkg;
  // File id -> finished size; none until loaded.
  std::optional<std::map<std::string, FileJobLite>> FileJobs;
  bool RequireInstantRemoval = false;

  // "<PackageJob(%s %s-%s-%s)>": id, user, operation letter, package.
  std::string String() const;
  // Sum of the per-file finished sizes.
  uint64_t FinishedSize() const;

  TARNI_JSON(s, f) {
    f("FileJobs", s.FileJobs);
    f("RequireInstantRemoval", s.RequireInstantRemoval);
  }
};

// What the package-job watchers learn of a deleted package.
struct PackageDeletionContext {
  models::Package Package;                     // as read before the deletion
  models::PackageJob UploadJob;
  std::vector<models::PackageJob> DownloadJobs;  // disabled and soft-deleted ones included
  std::string DeletedBy;                       // user id, operator, "expires", "expires_after_download"
};

// Told of package-job events, one at a time in the process, in registration
// order, under the manager's mutex. A watcher hands slow work to a queue of
// its own and never calls back into a notification.
class PackageJobWatcher {
 public:
  virtual ~PackageJobWatcher() = default;
  // The package became downloadable (the upload job, or a job whose row
  // carries only the package id).
  virtual void OnPackageBecomeDownloadable(PackageJob& job) = 0;
  virtual void OnPackageDeleteWithContext(const PackageDeletionContext& ctx) = 0;
  virtual void OnPackageJobAddFiles(const std::string& package_id, const std::vector<std::string>& receivers,
                                    int operation, const std::vector<models::File>& files) = 0;
  virtual void OnPackageJobCreate(const std::string& user_id, const std::string& package_id, int operation) = 0;
  virtual void OnPackageJobFinish(PackageJob& job) = 0;
  virtual void OnPackageJobFinishAll(PackageJob& job) = 0;
  virtual void OnPackageJobRunning(PackageJob& job) = 0;
  virtual void OnPackageJobStart(PackageJob& job) = 0;
  virtual void OnPackageJobUnFinishAll(PackageJob& job) = 0;
  virtual void OnPackageReceiversRemoved(const std::string& package_id, const std::vector<std::string>& user_ids,
                                         const std::string& remover) = 0;
};

// A watcher that does nothing; derive and override what is needed.
class PackageJobWatcherBase : public PackageJobWatcher {
 public:
  void OnPackageBecomeDownloadable(PackageJob&) override {}
  void OnPackageDeleteWithContext(const PackageDeletionContext&) override {}
  void OnPackageJobAddFiles(const std::string&, const std::vector<std::string>&, int,
                            const std::vector<models::File>&) override {}
  void OnPackageJobCreate(const std::string&, const std::string&, int) override {}
  void OnPackageJobFinish(PackageJob&) override {}
  void OnPackageJobFinishAll(PackageJob&) override {}
  void OnPackageJobRunning(PackageJob&) override {}
  void OnPackageJobStart(PackageJob&) override {}
  void OnPackageJobUnFinishAll(PackageJob&) override {}
  void OnPackageReceiversRemoved(const std::string&, const std::vector<std::string>&, const std::string&) override {}
};

// Takes a package that was marked deleted outside PackageDelete (the finish
// of an archive package) into the delayed real deletion. The delayed
// deletion implements it; the package row carries deleted_at and
// real_delete_expires.
class PackageRealDeletionScheduler {
 public:
  virtual ~PackageRealDeletionScheduler() = default;
  virtual void SchedulePackageRealDeletion(const models::Package& pkg) = 0;
};

// The zone call of a deletion: DELETE /zone/api/v1/files with the list.
class ZoneFilesClient {
 public:
  virtual ~ZoneFilesClient() = default;
  virtual utils::Status DeleteFiles(const msg::ZoneA& zone, const std::vector<msg::FileInfo>& files) = 0;
};

// Stops tasks at their zone (the task manager's TasksStop).
using TasksStopFunc =
    std::function<utils::Status(const std::string& zone_id, const std::vector<std::string>& task_ids)>;

struct PackageJobManageOptions {
  int cache_size = 100000;
  std::chrono::milliseconds cache_idle{3600 * 1000};
  std::chrono::milliseconds cache_sweep{600 * 1000};
  // [rpc] use_manage_rpc: without it a deletion asks no zone to delete files.
  bool use_manage_rpc = false;
  ManagerClient* manager = nullptr;            // zone records of deletions
  ZoneFilesClient* zone_files = nullptr;       // file deletion at the zones
  TasksStopFunc tasks_stop;                    // task stops of deletions and removed receivers
  FileJobManage* file_jobs = nullptr;          // file-job cache and delete notifications
  PackageRealDeletionScheduler* real_deletion = nullptr;
  // A skipped step (lock taken by another holder) runs again after this
  // delay, at most this many times.
  std::chrono::milliseconds lock_retry_delay{2000};
  int lock_retry_limit = 30;
  int background_workers = 8;
  size_t zone_delete_batch = 200;
};

// The outcome of a receiver change: who became a receiver (new or revived)
// and who stopped being one, in the order asked.
struct RecipientsResult {
  std::vector<std::string> added, removed;
};

class PackageJobManage : public FileJobWatcher {
 public:
  explicit PackageJobManage(CoreEnv env, PackageJobManageOptions opts = {});
  ~PackageJobManage() override;
  PackageJobManage(const PackageJobManage&) = delete;
  PackageJobManage& operator=(const PackageJobManage&) = delete;

  // Appends a watcher (kept by the caller); null is refused with a log line.
  void AddWatcher(PackageJobWatcher* watcher);
  void NotifyPkgBecomeDownloadable(PackageJob& job);

  // File-job watcher.
  void OnFileDeleted(FileJob&, const models::File&) override {}
  void OnFileJobFinish(FileJob& job) override;
  void OnFileJobReset(FileJob& job) override;
  void OnFileJobRunning(FileJob& job) override;
  void OnFileJobStart(FileJob& job) override;

  // Package expiry: deletes the package ("expires" or "expires_after_download").
  void OnPackageExpires(const std::string& package_id, const std::string& reason);

  // Lookups (soft-deleted rows included); "model not existed" without a row.
  Result<PackageJob> GetPackageJob(const std::string& user_id, const std::string& package_id, int operation);
  Result<PackageJob> GetUploadPackageJob(const std::string& package_id);
  // Live jobs for rows, in their order, with one read of the shared hash.
  Result<std::vector<PackageJob>> GetPackageJobs(const std::vector<models::PackageJob>& rows);

  // Runs fn on the live job of the (not soft-deleted) row under the job's
  // lock; "model not existed" without a row, the lock's error when it could
  // not be taken (fn not run).
  Status PackageJobSafeDo(const std::string& user_id, const std::string& package_id, int operation,
                         const std::function<Status(PackageJob&)>& fn);
  // Runs fn on this in-memory job under its lock.
  Status SafeDo(PackageJob& job, const std::function<Status(PackageJob&)>& fn);

  // ---------------------------------------------------------- packages
  // Stores the package, its files, the upload job and one download job per
  // receiver in one transaction. A first receiver "retrieve" makes a
  // finished retrieve package without receivers; "archive" makes an archive
  // package. Files without id get one; sizes and segments are set here.
  Status CreatePackage(const std::string& user_id, models::Package& pkg, std::vector<models::File>& files,
                      const std::vector<std::string>& receivers, const Unpacker& unpacker);
  // Adds files to an open package under the upload job's lock; no files
  // closes the package. With `max_size` other than 0 the package's size may
  // not grow beyond it (kTooLarge, nothing added).
  Status PackageAddFiles(PackageJob& upload_job, std::vector<models::File>& files, const Unpacker& unpacker,
                         uint64_t max_size = 0);
  // Adds, then removes receivers, all in one transaction that locks the
  // package's row: an error changes nothing. Adding a receiver is done once
  // (a second add changes nothing and succeeds), a removed one comes back;
  // removing a removed receiver changes nothing, removing a user who never
  // was one fails "model not existed". The changed download jobs are changed
  // under their locks.
  Result<RecipientsResult> PackageModifyRecipients(PackageJob& upload_job, const std::vector<std::string>& add_users,
                                                   const std::vector<std::string>& remove_users,
                                                   const std::string& remover);
  // Puts the job back to idle (and its file jobs with reset_files).
  Status PackageJobReset(PackageJob& job, bool reset_files);

  // Soft-deletes the package, then stops its transfers, asks the zones to
  // delete its stored files, clears its cache entries and tells the
  // watchers. A package already deleted fails with "model not existed".
  Status PackageDelete(const std::string& package_id, const std::string& deleted_by);
  // Removes the package's rows (package, package_job, file, file_job, task).
  Status RealDeletePackage(const std::string& package_id);

  // Waits until the background runner has nothing queued or running
  // (pending retries included).
  void WaitIdle();

  Status SaveCache(const PackageJob& job);
  Status DelCache(const std::string& package_job_id);
  std::string CacheName() const;
  std::string LockName(const std::string& package_job_id) const;
  const CoreEnv& env() const { return env_; }

  // Package-job lock use, for tests and benchmarks.
  struct LockStats {
    uint64_t taken = 0;
    uint64_t busy = 0;                       // attempts that found the lock held until the last try
    uint64_t retries = 0;                    // skipped steps queued to run again
    std::chrono::nanoseconds last_hold{0};   // the last hold
    std::chrono::nanoseconds max_hold{0};
  };
  LockStats lock_stats();
  // Time the lock of the last PackageDelete was held.
  std::chrono::nanoseconds last_delete_hold();

 private:
  struct Background;
  class Lock;
  enum class StepOutcome { kDone, kLockBusy };

  // Internal notifications (under mu_).
  void NotifyCreate(const std::string& user_id, const std::string& package_id, int operation);
  void NotifyAddFiles(const std::string& package_id, const std::vector<std::string>& receivers, int operation,
                      const std::vector<models::File>& files);
  void NotifyStart(PackageJob& job);
  void NotifyRunning(PackageJob& job);
  void NotifyFinish(PackageJob& job);
  void NotifyFinishAll(PackageJob& job);
  void NotifyReceiversRemoved(const std::string& package_id, const std::vector<std::string>& user_ids,
                              const std::string& remover);
  void NotifyUnFinishAll(PackageJob& job);
  void NotifyDeleteWithContext(const PackageDeletionContext& ctx);

  Result<PackageJob> Load(const models::PackageJob& row);
  bool LoadFileJobs(PackageJob& job);
  bool LoadPkg(PackageJob& job);
  bool SaveRow(PackageJob& job, const char* where);
  void UpdateFileJob(PackageJob& job, const FileJob& fj);
  void UpdateState(PackageJob& job, int64_t state);
  bool CheckDownloadable(PackageJob& job, const FileJob& fj);
  bool CheckFinish(PackageJob& job);
  bool CheckFinishAll(PackageJob& job);

  // `limit` other than the epoch: the package job's lock is given up (busy)
  // when it cannot be taken by then, because the caller holds a task's lock
  // that ends soon after (FileJob::nested_lock_limit).
  Status SafeDoInternal(const std::string& user_id, const std::string& package_id, int operation,
                        const std::function<Status(PackageJob&)>& fn, bool* busy,
                         std::chrono::steady_clock::time_point limit = {});
  Status SafeDoUpload(PackageJob& job, const std::function<Status(PackageJob&)>& fn, bool* busy,
                      std::chrono::steady_clock::time_point limit = {});

  // The file-job steps; each returns kLockBusy when it skipped for the lock.
  StepOutcome StartStep(const FileJob& fj);
  StepOutcome RunningStep(const FileJob& fj);
  StepOutcome FinishStep(const FileJob& fj);
  StepOutcome FinishAllStep(const std::string& package_id, std::optional<PackageJob> upload, bool instant_removal,
                            const std::string& job_text, std::chrono::steady_clock::time_point limit = {});
  StepOutcome ResetStep(const FileJob& fj);
  StepOutcome UnFinishAllStep(const std::string& package_id);
  StepOutcome RecipientsUploadStep(const std::string& package_id, bool named_add, bool named_remove);
  // Runs the step; a skipped step is queued to run again.
  void RunWithRetry(const std::string& what, std::function<StepOutcome()> step, int attempt = 0);
  FileJob Fresh(const FileJob& fj);

  Status AddFilesTx(const std::string& package_id, std::vector<models::File>& files, const Unpacker& unpacker);
  Status ResetJob(PackageJob& job, bool reset_files, bool clear_cache, bool renew_create_at);
  Status DeleteInternal(const std::string& package_id, const std::string& deleted_by, bool* busy);
  void StopTasks(const std::vector<models::Task>& tasks, const std::string& what);
  // Drops the cached form of a job and, with `files`, of its file jobs.
  void ClearCachesOfJob(const PackageJob& job, int op, bool files);
  void DeleteZoneFiles(const std::string& package_id, const std::vector<models::File>& files);
  void ClearJobCaches(const std::string& package_id, const std::vector<models::PackageJob>& jobs,
                      const std::vector<models::FileJobWithFile>& upload_file_jobs);
  void RecordHold(std::chrono::nanoseconds held, bool busy);

  CoreEnv env_;
  PackageJobManageOptions opts_;
  std::shared_ptr<utils::cache::RedisMap> map_;
  std::unique_ptr<utils::cache::LRUCache> cache_;
  std::mutex mu_;  // watchers and notifications
  std::vector<PackageJobWatcher*> watchers_;
  std::mutex stats_mu_;
  LockStats stats_;
  std::chrono::nanoseconds last_delete_hold_{0};
  std::unique_ptr<Background> bg_;
};

// The message form of a stored file (zone calls, API answers).
msg::FileInfo ToFileInfo(const models::File& f);

inline constexpr const char* kErrCreatePackageJobCache = "CreatePackageJobCache failed";

// The manager with its package-job cache; "CreatePackageJobCache failed"
// when there is no Redis pool (or no database) to keep it in.
Result<std::unique_ptr<PackageJobManage>> NewPackageJobManage(CoreEnv env, PackageJobManageOptions opts = {});

}  // namespace tarni::transfer::core
