#pragma once
// Package jobs (one user's part in one package), file jobs (one user's
// transfer of one file in one direction) and tasks (one transfer run on a
// node), with their codes, queries and updates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/models/package.h"
#include "transfer/models/store.h"

namespace tarni::transfer::models {

// Operations.
inline constexpr int kOpUpload = 1;
inline constexpr int kOpDownload = 2;
// "u", "d", or "?" for any other value.
const char* OperationLetter(int operation);

// Transmission types.
inline constexpr int kTransmissionNormal = 1;
inline constexpr int kTransmissionArchive = 2;
inline constexpr int kTransmissionRetrieve = 3;

// Package-job states.
inline constexpr int kPkgJobIdle = 0;
inline constexpr int kPkgJobTransferring = 1;
inline constexpr int kPkgJobFinished = 2;
inline constexpr int kPkgJobPaused = 3;
inline constexpr int kPkgJobFinishedAll = 100;

// File-job states.
inline constexpr int kFileJobIdle = 0;
inline constexpr int kFileJobTransferring = 1;
inline constexpr int kFileJobFinished = 2;
inline constexpr int kFileJobPaused = 3;
inline constexpr int kFileJobFailed = 4;

// Task states.
inline constexpr int kTaskCreated = 0;
inline constexpr int kTaskTransferring = 1;
inline constexpr int kTaskFinished = 2;
inline constexpr int kTaskEnded = 3;
inline constexpr int kTaskFailed = 4;

// Save mode of archive and retrieve packages.
inline constexpr int kSaveModeArchive = 2;

inline constexpr const char* kErrInvalidBitmap = "Invalid segments state bitmap string";

struct PackageJob {
  std::string id;
  std::string package_id;
  int64_t operation = 0;
  std::string user_id;
  int64_t state = 0;
  bool is_read = false;
  Time start_at;
  Time finish_at;
  int64_t finished_times = 0;
  Time finish_all_at;
  bool is_deleted = false;
  Time deleted_at;
  bool is_disable = false;
  std::string disable_by;
  Time disable_at;
  Time create_at;
  Time update_at;
  int64_t save_mode = 0;
  int64_t transmission_type = 0;

  static const db::Fields<PackageJob>& Schema();  // the table (tables.cpp)

  // Inserts the row (fresh id when empty; create_at and update_at now).
  Status Insert(Store& s, db::Executor& ex);
  // Writes only state, is_read, start_at, finish_at, finished_times,
  // finish_all_at and update_at.
  Status Save(Store& s);
  // finish_at = now, state 2, finished_times + 1, then Save.
  Status SaveFinish(Store& s);
  // is_disable, disable_at = now, disable_by; only these three columns.
  Status Disable(Store& s, std::string_view user_id);
  // The same through `ex` (a transaction).
  Status Disable(Store& s, db::Executor& ex, std::string_view user_id);
  // is_deleted, deleted_at = now; only these two columns.
  Status SoftDelete(Store& s);
};

struct FileJob {
  std::string id;
  std::string file_id;
  int64_t operation = 0;
  std::string user_id;
  std::string package_id;
  Time start_at;
  Time finish_at;
  uint64_t finished_size = 0;
  int64_t state = 0;
  std::string segs_state_bitmap;
  int64_t checked = 0;
  int64_t finished_times = 0;
  bool archived = false;
  Time create_at;
  Time update_at;
  int64_t transmission_type = 0;
  // Segment states, index 0 for segment number 1; none until loaded.
  std::optional<std::vector<int>> segs_state;

  static const db::Fields<FileJob>& Schema();  // the table (tables.cpp)

  // Rebuilds segs_state from the bitmap: empty bitmap, empty list; a bitmap
  // without the "0b" head fails with "Invalid segments state bitmap string".
  std::string LoadSegsState();
  // Rebuilds the bitmap from segs_state (none leaves it unchanged).
  void SegsStateToString();
  // Appends zeros until the list has index + 1 entries, then sets the state.
  void SetSegState(size_t index, int state);
  // State 2, start_at and finish_at now, finished_size = the file's
  // origin_size, finished_times 1, every segment done; writes nothing.
  void MarkTransferDone(const File& file);
  // Inserts the row (fresh id when empty; bitmap rebuilt; create/update now).
  Status Insert(Store& s, db::Executor& ex);
  // Rebuilds the bitmap, then writes every column by id.
  Status Save(Store& s);
};

// A file job and its file read together.
struct FileJobWithFile {
  FileJob file_job;
  File file;
};

struct Task {
  std::string id;
  std::string user_id;
  std::string file_id;
  std::string package_id;
  std::string project_id;
  std::string zone_id;
  int64_t operation = 0;
  int64_t ubex_backend = 0;
  int64_t state = 0;
  std::string peer_ip;
  int64_t allocated_bitrate = 0;
  int64_t avg_bitrate = 0;
  int64_t min_bitrate = 0;
  int64_t max_bitrate = 0;
  int64_t total_traffic = 0;
  int64_t total_bytes = 0;
  Time start_at;
  Time finish_at;
  Time create_at;
  Time update_at;

  static const db::Fields<Task>& Schema();  // the table (tables.cpp)

  // Inserts the row (create_at and update_at now).
  Status Insert(Store& s, db::Executor& ex);
  // Writes every column by id.
  Status Save(Store& s);
};

struct PackageJobFilter {
  std::string user_id;
  Time beg_time;  // none: unset
  Time end_time;  // none: unset (now)
  std::string title;
  std::string package_id;
  std::string order_by;
  int64_t operation = 0;        // 0: any
  uint32_t job_state_mask = 0;  // bits 0..3 select states 0..3
  std::string project_id;
  std::optional<bool> is_deleted;
  std::string omit_delete_by;
  std::optional<bool> is_downloadable;
};

struct TaskFilter {
  std::string user_id, file_id, package_id, project_id, zone_id;
  int64_t operation = 0;  // 0 or below: any
  int state_class = 0;    // 0: running (1); above 0: ended (2 or 3); below 0: any
};

// ---------------------------------------------------------------- file jobs

Status InsertFileJobs(Store& s, db::Executor& ex, std::vector<FileJob>& jobs);
Result<FileJob> GetFileJob(Store& s, std::string_view user_id, std::string_view file_id, int operation);
Result<FileJob> GetFileJobById(Store& s, std::string_view id);
Result<FileJob> GetUploadFileJob(Store& s, std::string_view file_id);
// Rows "package_id=? and user_id=? and operation=?".
Result<std::vector<FileJob>> GetPackageFileJobs(Store& s, std::string_view package_id, std::string_view user_id,
                                                int operation);
Result<int64_t> CountPackageFileJobs(Store& s, std::string_view package_id, std::string_view user_id, int operation);
Result<int64_t> CountUnFinishedPackageFileJobs(Store& s, std::string_view package_id, std::string_view user_id,
                                               int operation);
// Of those, the ones whose file is a regular file and whose archived value is
// false (NULL archived or a missing file row are not counted).
Result<int64_t> CountUnArchivedPackageFileJobs(Store& s, std::string_view package_id, std::string_view user_id,
                                               int operation);
Result<std::vector<FileJobWithFile>> GetFileJobsWithFile(Store& s, std::string_view package_id, int operation);
// Clears start_at, finish_at (NULL), state, finished_size (0) and the bitmap.
Status ResetFileJobs(Store& s, db::Executor& tx, std::string_view user_id, std::string_view package_id,
                     int operation);
Status ResetFileJob(Store& s, db::Executor& tx, std::string_view user_id, std::string_view file_id, int operation);
Status FileJobsDeleteByPackage(Store& s, db::Executor& tx, std::string_view package_id);

// ---------------------------------------------------------------- package jobs

Result<PackageJob> GetPackageJob(Store& s, std::string_view user_id, std::string_view package_id, int operation);
Result<PackageJob> GetPackageJobUnscoped(Store& s, std::string_view user_id, std::string_view package_id,
                                         int operation);
Result<PackageJob> GetUploadPackageJob(Store& s, std::string_view package_id);
Result<PackageJob> GetUploadPackageJobUnscoped(Store& s, std::string_view package_id);
// Download jobs "is_disable=0" (soft-deleted ones included).
Result<std::vector<PackageJob>> GetDownloadPackageJobs(Store& s, std::string_view package_id);
Result<int64_t> CountUnFinishedDownloadPackageJobs(Store& s, std::string_view package_id);
// The filter query; with a page, total_num is set first and one page read.
Result<std::vector<PackageJob>> GetPackageJobs(Store& s, const PackageJobFilter* filter = nullptr,
                                               Pagination* page = nullptr);
Status ResetPackageJob(Store& s, db::Executor& tx, std::string_view user_id, std::string_view package_id,
                       int operation, bool renew);
// The rows of these users in (package, operation), soft-deleted ones
// included, through `ex`; with `for_update` (inside a transaction) they stay
// locked until it ends.
Result<std::vector<PackageJob>> GetPackageJobsOfUsers(Store& s, db::Executor& ex, std::string_view package_id,
                                                      int operation, const std::vector<std::string>& user_ids,
                                                      bool for_update);
Status PackageJobsSoftDelete(Store& s, db::Executor& tx, std::string_view package_id);
Status PackageJobsDelete(Store& s, db::Executor& tx, std::string_view package_id);
// Upload jobs in state 100 of live packages that expire after download,
// ordered by job id; with a page, the rows after page->after_id.
Result<std::vector<PackageJob>> GetUploadPackageJobsForExpiresAfterDownload(Store& s, const IdPage* page = nullptr);
// Inserts and commits a new job: fresh id, is_read false, transmission 3, state 0.
Result<PackageJob> CreateRetrievePackageJob(Store& s, std::string_view package_id, std::string_view user_id,
                                            int operation);

// ---------------------------------------------------------------- tasks

Result<Task> GetTask(Store& s, std::string_view id);
// Tasks matching the filter (no filter: running tasks); with a page,
// total_num is set first and one page (ordered by id) is read.
Result<std::vector<Task>> GetTasks(Store& s, const TaskFilter* filter = nullptr, Pagination* page = nullptr);
// Every task in state 1, ordered by id; with a page, after page->after_id.
Result<std::vector<Task>> GetUnfinishedTasks(Store& s, const IdPage* page = nullptr);
Status TasksDeleteByPackageJob(Store& s, db::Executor& tx, std::string_view user_id, std::string_view package_id,
                               int operation);
// The running tasks (state 1) of (user, package, operation), read through `ex`.
Result<std::vector<Task>> GetRunningTasksOfPackageJob(Store& s, db::Executor& ex, std::string_view user_id,
                                                      std::string_view package_id, int operation);
Status TasksDeleteByPackage(Store& s, db::Executor& tx, std::string_view package_id);

// The SQL and arguments of the package-job filter (for tests and benches).
struct FilterSql {
  std::string from_where;  // " FROM package_job INNER JOIN package ... WHERE ..."
  std::string order;       // " ORDER BY ..."
  db::Args args;
};
FilterSql BuildPackageJobFilter(const PackageJobFilter& f, TimePoint now);

}  // namespace tarni::transfer::models
