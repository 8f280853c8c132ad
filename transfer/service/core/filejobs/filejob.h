#pragma once
// File jobs: one user's transfer of one file in one direction. The file-job
// manager keeps each job's segments with their progress in the shared hash
// "tarni:filejobs", derives the job's state, finished size and times from the
// segment reports of its tasks and from the segment lists that clients send,
// keeps which segments are finished as a bitmap text in the row, serialises
// every change of one job with the Redis lock "tarni:filejob:<id>:lock" and
// tells the file-job watchers of start, progress, finish, reset and deletion.
//
//   core::FileJobManage file_jobs(env);
//   file_jobs.AddWatcher(&package_jobs);      // in the start-up order
//   tasks.AddWatcher(&file_jobs);             // the first task watcher
//
// A change whose lock cannot be taken is not made: it is logged and its
// error returned, so the caller (or, for node reports, the zone that resends
// an unaccepted report) brings it again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wire/transfer/records.h"
#include "wire/transfer/time_text.h"
#include "transfer/models/job.h"
#include "transfer/service/core/tasks/env.h"
#include "transfer/service/core/tasks/task.h"
#include "utils/utils/cache/lru_cache.h"
#include "utils/utils/cache/store.h"

namespace tarni::transfer::core {

struct Segment {
  uint64_t Size = 0;
  uint64_t FinishedSize = 0;
  int64_t State = 0;  // task-state code
  TARNI_JSON(s, f) {
    f("Size", s.Size);
    f("FinishedSize", s.FinishedSize);
    f("State", s.State);
  }
};

class FileJobManage;

// The live file job: the row read for this use and the record of the shared
// hash. Rebuilt on every use.
class FileJob {
 public:
  models::FileJob row;
  std::vector<Segment> Segments;
  std::optional<models::File> file;  // read when first needed
  uint64_t RTFinishedSize = 0;
  int64_t BusyTimes = 0;
  std::optional<msg::Rfc3339Time> SegsUpdatedAt;
  bool RequireInstantRemoval = false;
  // While the job is announced from a task report, under that task's lock:
  // the moment (steady clock) by which nested locks must be taken (a
  // package job's), so that the task's lock does not lapse meanwhile. The
  // epoch otherwise. Not stored.
  std::chrono::steady_clock::time_point nested_lock_limit{};

  // "<FileJob(%s %s-%s-%s)>": id, user, operation letter, file.
  std::string String() const;
  // Writes the live job to the cache.
  Status SaveCache();

  TARNI_JSON(s, f) {
    f("Segments", s.Segments, utils::json::kNullEmpty);
    f("RTFinishedSize", s.RTFinishedSize);
    f("BusyTimes", s.BusyTimes);
    f("SegsUpdatedAt", s.SegsUpdatedAt);
    f("RequireInstantRemoval", s.RequireInstantRemoval);
  }

 private:
  friend class FileJobManage;
  FileJobManage* mng_ = nullptr;
};

// Told of file-job events, in registration order, one at a time in the
// process, after the job's lock was given back.
class FileJobWatcher {
 public:
  virtual ~FileJobWatcher() = default;
  // The file of a deleted package and its job (only the row is set).
  virtual void OnFileDeleted(FileJob& job, const models::File& file) = 0;
  // The job is finished (2); also again when it is archived later.
  virtual void OnFileJobFinish(FileJob& job) = 0;
  virtual void OnFileJobReset(FileJob& job) = 0;
  // The job progressed and is not finished.
  virtual void OnFileJobRunning(FileJob& job) = 0;
  virtual void OnFileJobStart(FileJob& job) = 0;
};

struct FileJobManageOptions {
  int cache_size = 1000000;
  std::chrono::milliseconds cache_idle{3600 * 1000};
  std::chrono::milliseconds cache_sweep{600 * 1000};
  // Told of a task under the task's lock, the job's lock is waited for only
  // while this much of the task lock's life would still be left for the
  // change itself; the report is not applied otherwise.
  std::chrono::milliseconds task_lock_reserve{1000};
};

class FileJobManage : public TaskWatcher {
 public:
  explicit FileJobManage(CoreEnv env, FileJobManageOptions opts = {});
  ~FileJobManage() override;

  // Appends a watcher (kept by the caller); null is refused with a log line.
  void AddWatcher(FileJobWatcher* watcher);

  void NotifyStart(FileJob& job);
  void NotifyRunning(FileJob& job);
  void NotifyFinish(FileJob& job);
  void NotifyReset(FileJob& job);
  void NotifyDelete(FileJob& job, const models::File& file);

  // Task watcher: a started task starts its idle job; a segment report moves it.
  void OnTaskCreate(Task&) override {}
  void OnTaskEnd(Task&) override {}
  void OnTaskRunning(Task& task, const msg::TaskState& state) override;
  void OnTaskStart(Task& task) override;

  // Inserts a row from the template (id: a new object id when empty; state 0).
  Status CreateFileJob(const models::FileJob& tmpl);
  // The row (not-found error when missing) and its live job; no lock.
  Result<FileJob> GetFileJob(const std::string& user_id, const std::string& file_id, int operation);
  Result<FileJob> GetUploadFileJob(const std::string& file_id);

  // A client's list of the segments it holds (downloads only; an upload
  // changes nothing and succeeds).
  Status FileJobUpdateProgress(const std::string& user_id, const std::string& file_id, int operation,
                              const std::vector<std::string>& finished_segment_ids);
  // Marks every segment finished.
  Status FileJobForceFinish(const std::string& user_id, const std::string& file_id, int operation);
  // Clears the job's progress (finished_times, archived and the transmission
  // type are kept).
  Status FileJobReset(const std::string& user_id, const std::string& file_id, int operation);
  // Marks the user's upload job of the file archived.
  Status FileJobNotifyArchived(const std::string& user_id, const std::string& file_id, bool require_instant_removal);
  // Keeps the retrieve jobs of a user when one file of a retrieved package is back.
  Status UpsertRetrieveFileJobsForDownload(const std::string& package_id, const std::string& user_id,
                                          const std::string& file_id);
  // Removes the jobs' entries from the shared hash in one round trip.
  Status ClearFileJobsCache(const std::vector<std::string>& file_job_ids);

  // The live job for a row (cache entry, segments built when missing).
  Result<FileJob> LoadFileJob(const models::FileJob& row);
  Status SaveCache(FileJob& job);

  std::string HashName() const;
  std::string LockName(const std::string& file_job_id) const { return "tarni:filejob:" + file_job_id + ":lock"; }
  const CoreEnv& env() const { return env_; }

 private:
  struct Derived {
    bool rt_changed = false;
    bool save = false;
  };
  // Runs `action` on the live job under the job's lock.
  // A `limit` other than the epoch bounds the wait for the job's lock.
  Status SafeDo(const std::string& user_id, const std::string& file_id, int operation,
               const std::function<Status(FileJob&)>& action,
               std::chrono::steady_clock::time_point limit = {});
  std::chrono::steady_clock::time_point NestedLimit(const Task& task) const;
  Derived DeriveState(FileJob& job, int64_t s, bool forced);
  // True when the segment became (or was) finished and that was stored;
  // *save_failed when the row's save failed (logged), so nothing may be
  // announced.
  bool UpdateSegState(FileJob& job, int64_t index, const msg::TaskState& st, bool* save_failed);
  Status ApplyFinishedIds(FileJob& job, const std::vector<std::string>& ids);
  bool ReadFile(FileJob& job);
  void BuildSegments(FileJob& job);

  CoreEnv env_;
  FileJobManageOptions opts_;
  std::shared_ptr<utils::cache::RedisMap> map_;
  std::unique_ptr<utils::cache::LRUCache> cache_;
  std::mutex mu_;  // watchers and notifications
  std::vector<FileJobWatcher*> watchers_;
  // Jobs whose start save failed: their first stored report announces it.
  std::mutex unannounced_mu_;
  std::set<std::string> unannounced_starts_;
};

}  // namespace tarni::transfer::core
