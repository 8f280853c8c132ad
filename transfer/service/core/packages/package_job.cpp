/*
 * Keeps each package job's state in step with the file jobs inside it. A file-job event is copied
 * into a step that takes the package job's lock, reads the row again, applies the rules and saves,
 * and watchers are told only after the lock is released. A step that finds the lock busy is posted
 * to the background and run again up to a limit. The database row is the authority, while the
 * cache mainly saves reading per-file finished sizes. A finish can also move the upload job to
 * finished-all, which for an archived package leads to its deletion.
 */
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/packages/internal.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

namespace json = tarni::utils::json;

// A busy attempt is only counted: it held nothing, so it must not change the last or longest hold.
void PackageJobManage::RecordHold(std::chrono::nanoseconds held, bool busy) {
  std::lock_guard g(stats_mu_);
  if (busy) {
    ++stats_.busy;
    return;
  }
  ++stats_.taken;
  stats_.last_hold = held;
  if (held > stats_.max_hold) stats_.max_hold = held;
}

// Returns a copy made under the mutex, so the counters and times in it belong together.
PackageJobManage::LockStats PackageJobManage::lock_stats() {
  std::lock_guard g(stats_mu_);
  return stats_;
}

// Written by DeleteInternal whenever it got the lock, so it also covers deletions that failed
// afterwards.
std::chrono::nanoseconds PackageJobManage::last_delete_hold() {
  std::lock_guard g(stats_mu_);
  return last_delete_hold_;
}

// ------------------------------------------------------------ live job

std::string PackageJob::String() const {
  return "<PackageJob(" + row.id + " " + row.user_id + "-" + models::OperationLetter(static_cast<int>(row.operation)) +
         "-" + row.package_id + ")>";
}

// Adds up the finished bytes over the files: 100 and 250 give 350. When the file jobs are not
// loaded the result is 0, the same as for a job that has not moved a byte.
uint64_t PackageJob::FinishedSize() const {
  uint64_t n = 0;
  if (FileJobs)
    for (const auto& [id, lite] : *FileJobs) n += lite.FinishedSize;
  return n;
}

// Uses its environment unchecked, so instances are meant to come from NewPackageJobManage, which
// tests the required parts. The Redis map is made first because the LRU cache is layered on it.
PackageJobManage::PackageJobManage(CoreEnv env, PackageJobManageOptions opts)
    : env_(std::move(env)), opts_(std::move(opts)) {
  map_ = utils::cache::NewRedisMap(env_.redis, env_.Key("tarni:package_jobs"));
  cache_ = utils::cache::NewLRUCache2(map_, opts_.cache_size, opts_.cache_idle, opts_.cache_sweep);
  bg_ = std::make_unique<Background>(opts_.background_workers);
}

// The background worker goes first because its posted tasks capture this object and use the other
// members.
PackageJobManage::~PackageJobManage() { bg_.reset(); }

// Redis, the store and the locks are required. The file-job manager, zone client and delayed
// deletion are optional and are tested where they are used.
Result<std::unique_ptr<PackageJobManage>> NewPackageJobManage(CoreEnv env, PackageJobManageOptions opts) {
  if (!env.redis || !env.store || !env.locks) {
    TLOG_ERROR << kErrCreatePackageJobCache;
    return Error::Internal(kErrCreatePackageJobCache);
  }
  return std::make_unique<PackageJobManage>(std::move(env), std::move(opts));
}

std::string PackageJobManage::CacheName() const { return map_->name(); }
// Job j1 gives "tarni:pkgjob:j1:lock". Instances exclude each other only while they build the same
// name, so changing the format while old and new instances run together would break the locking.
std::string PackageJobManage::LockName(const std::string& id) const { return "tarni:pkgjob:" + id + ":lock"; }

void PackageJobManage::WaitIdle() { bg_->WaitIdle(); }

// Stores the whole job, row included, under the row's id. A failure is logged here, which is why
// callers may drop the status: a missing entry is rebuilt from the database.
Status PackageJobManage::SaveCache(const PackageJob& job) {
  env_.CountRedis();
  Status e = cache_->Put(job.row.id, json::ToValue(job));
  if (!e.ok()) TLOGF_ERROR("%s cache write failed: %s", job.String().c_str(), e.error().message.c_str());
  return e;
}

Status PackageJobManage::DelCache(const std::string& id) {
  env_.CountRedis();
  Status e = cache_->Del(id);
  if (!e.ok()) TLOGF_ERROR("package job %s cache delete failed: %s", id.c_str(), e.error().message.c_str());
  return e;
}

// ------------------------------------------------------------ watchers

void PackageJobManage::AddWatcher(PackageJobWatcher* w) {
  if (!w) {
    TLOG_ERROR << "AddWatcher error. Nil input param";
    return;
  }
  // Watchers are kept as plain pointers and are not owned, so they must outlive this object's
  // notifications. There is no check for duplicates: one added twice is called twice.
  std::lock_guard g(mu_);
  watchers_.push_back(w);
}

void PackageJobManage::NotifyPkgBecomeDownloadable(PackageJob& job) {
  // Watchers are called in the order they were added, with the mutex held throughout.
  // Notifications from different threads therefore run one after another, and a slow watcher
  // delays the rest as well as AddWatcher. The other Notify methods work the same way.
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnPackageBecomeDownloadable(job);
}
void PackageJobManage::NotifyCreate(const std::string& user_id, const std::string& package_id, int operation) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnPackageJobCreate(user_id, package_id, operation);
}
void PackageJobManage::NotifyAddFiles(const std::string& package_id, const std::vector<std::string>& receivers,
                                      int operation, const std::vector<models::File>& files) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnPackageJobAddFiles(package_id, receivers, operation, files);
}
void PackageJobManage::NotifyStart(PackageJob& job) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnPackageJobStart(job);
}
void PackageJobManage::NotifyRunning(PackageJob& job) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnPackageJobRunning(job);
}
void PackageJobManage::NotifyFinish(PackageJob& job) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnPackageJobFinish(job);
}
void PackageJobManage::NotifyFinishAll(PackageJob& job) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnPackageJobFinishAll(job);
}
void PackageJobManage::NotifyReceiversRemoved(const std::string& package_id, const std::vector<std::string>& ids,
                                              const std::string& remover) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnPackageReceiversRemoved(package_id, ids, remover);
}
void PackageJobManage::NotifyUnFinishAll(PackageJob& job) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnPackageJobUnFinishAll(job);
}
void PackageJobManage::NotifyDeleteWithContext(const PackageDeletionContext& ctx) {
  // DeleteInternal calls this from a background worker, so watchers get a self-contained context
  // and must not expect the package to be live still.
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnPackageDeleteWithContext(ctx);
}

// ------------------------------------------------------------ loading

bool PackageJobManage::LoadFileJobs(PackageJob& job) {
  // Finished jobs keep an empty map and cost no query. The result tells the caller whether there
  // is something worth caching: it is true only if rows were read and at least one was found.
  if (job.row.state == models::kPkgJobFinished || job.row.state == models::kPkgJobFinishedAll) return false;
  env_.CountSql();
  auto rows = models::GetPackageFileJobs(*env_.store, job.row.package_id, job.row.user_id,
                                         static_cast<int>(job.row.operation));
  if (!rows.ok()) {
    TLOGF_ERROR("%s read file jobs: %s", job.String().c_str(), rows.error().message.c_str());
    return false;
  }
  // The caller must have created the map first. It is keyed by file id, as in UpdateFileJob, and
  // not by file-job id.
  for (const auto& fj : *rows) (*job.FileJobs)[fj.file_id] = FileJobLite{fj.finished_size};
  return !rows->empty();
}

// Combines the given database row with the cached file sizes. On a cache miss, the sizes are read
// from the database and written back for the next call.
Result<PackageJob> PackageJobManage::Load(const models::PackageJob& row) {
  PackageJob j;
  env_.CountRedis();
  if (auto v = cache_->Get(row.id)) {
    if (auto e = json::Decode(*v, j); !e.ok()) return Error::Make(ErrorKind::kProtocol, "decode package job " + row.id + ": " + e.error().message);
  }
  // The given row replaces the cached one, so a stale cached state cannot win over the database.
  j.row = row;
  if (!j.FileJobs) {
    j.FileJobs.emplace();
    // An empty result is not cached. An unfinished job without file jobs is therefore looked up
    // again at the next load, and its first file job is not hidden by an empty entry.
    if (LoadFileJobs(j)) (void)SaveCache(j);
  }
  return std::move(j);
}

bool PackageJobManage::LoadPkg(PackageJob& job) {
  // The package stays on the job object, so several rules in one step share a single query and see
  // the same copy.
  if (job.pkg) return true;
  env_.CountSql();
  auto p = models::GetPackageByID(*env_.store, job.row.package_id);
  if (!p.ok()) {
    // A package that does not exist is an expected case and stays out of the log. Both cases
    // return false, so callers treat an unreadable package like a missing one.
    if (!models::IsNotExist(p.error()))
      TLOGF_ERROR("%s read package: %s", job.String().c_str(), p.error().message.c_str());
    return false;
  }
  job.pkg = std::move(*p);
  return true;
}

// Takes no lock, so the result is a snapshot that another instance may change at once. Changes
// belong in one of the SafeDo methods.
Result<PackageJob> PackageJobManage::GetPackageJob(const std::string& user_id, const std::string& package_id,
                                                   int operation) {
  env_.CountSql();
  auto row = models::GetPackageJobUnscoped(*env_.store, user_id, package_id, operation);
  if (!row.ok()) return FromModel(row.error());
  return Load(*row);
}

Result<PackageJob> PackageJobManage::GetUploadPackageJob(const std::string& package_id) {
  env_.CountSql();
  auto row = models::GetUploadPackageJobUnscoped(*env_.store, package_id);
  if (!row.ok()) return FromModel(row.error());
  return Load(*row);
}

// Reads the cache entries of all rows with one Redis request instead of one per job, and goes to
// the database only for unfinished jobs whose entry gives no file jobs. A failed request fails the
// whole call.
Result<std::vector<PackageJob>> PackageJobManage::GetPackageJobs(const std::vector<models::PackageJob>& rows) {
  std::vector<PackageJob> out;
  // HMGET needs at least one field, so an empty list must not reach Redis.
  if (rows.empty()) return std::move(out);
  std::vector<std::string> cmd{"HMGET", map_->name()};
  for (const auto& r : rows) cmd.push_back(r.id);
  auto rep = env_.Redis(cmd);
  if (!rep.ok()) return rep.error();
  out.reserve(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    PackageJob j;
    // HMGET answers in the order of the requested fields, so element k belongs to row k. A missing
    // field comes back as nil and leaves the job empty, to be filled from the database below.
    if (k < rep->elements.size() && rep->elements[k].type == cache::Reply::Type::kString) {
      if (auto e = json::Decode(rep->elements[k].str, j); !e.ok()) {
        TLOGF_ERROR("package job %s cache entry does not decode: %s", rows[k].id.c_str(), e.error().message.c_str());
        // A failed decode may have filled some fields already; starting from an empty job makes
        // the file jobs load from the database.
        j = PackageJob{};
      }
    }
    j.row = rows[k];
    if (!j.FileJobs) {
      j.FileJobs.emplace();
      if (LoadFileJobs(j)) (void)SaveCache(j);
    }
    out.push_back(std::move(j));
  }
  return std::move(out);
}

// ------------------------------------------------------------ locked execution

Status PackageJobManage::SafeDoInternal(const std::string& user_id, const std::string& package_id, int operation,
                                        const std::function<Status(PackageJob&)>& fn, bool* busy,
                                        Clock::time_point limit) {
  // The common frame of the file-job steps: find the row, lock, read it again, load and call the
  // function. The busy flag separates a lock that was not taken, which is worth another run, from
  // other errors, which are not.
  if (busy) *busy = false;
  env_.CountSql();
  // This first read only supplies the id that names the lock; its state may be out of date by the
  // time the lock is held.
  auto row = models::GetPackageJob(*env_.store, user_id, package_id, operation);
  if (!row.ok()) return FromModel(row.error());
  Lock lock(*this, row->id);
  // The limit bounds the wait when the caller is already inside a task's lock. A default time
  // point leaves the full lock budget.
  if (Status e = lock.Take(limit); !e.ok()) {
    if (busy) *busy = true;
    return e;
  }
  // The row as it is now that the lock is held.
  env_.CountSql();
  auto again = models::GetPackageJob(*env_.store, user_id, package_id, operation);
  if (!again.ok()) return FromModel(again.error());
  auto job = Load(*again);
  if (!job.ok()) return job.error();
  // An empty function is allowed and counts as success once the job has been loaded.
  return fn ? fn((*job)) : Status();
}

Status PackageJobManage::PackageJobSafeDo(const std::string& user_id, const std::string& package_id, int operation,
                                         const std::function<Status(PackageJob&)>& fn) {
  return SafeDoInternal(user_id, package_id, operation, fn, nullptr);
}

// Works on the caller's object as it is: unlike SafeDoUpload, it does not read the row again after
// locking. An empty function returns before the lock is taken.
Status PackageJobManage::SafeDo(PackageJob& job, const std::function<Status(PackageJob&)>& fn) {
  if (!fn) return {};
  Lock lock(*this, job.row.id);
  if (Status e = lock.Take(); !e.ok()) return e;
  return fn(job);
}

// The upload job under its lock, with its row read again once the lock is
// held, so that a state changed by another instance is seen.
Status PackageJobManage::SafeDoUpload(PackageJob& job, const std::function<Status(PackageJob&)>& fn, bool* busy,
                                      Clock::time_point limit) {
  *busy = false;
  // The id comes from the caller's copy, which is enough since the id only names the lock. The
  // busy pointer must not be null here, unlike in SafeDoInternal.
  Lock lock(*this, job.row.id);
  if (Status e = lock.Take(limit); !e.ok()) {
    *busy = true;
    return e;
  }
  env_.CountSql();
  auto row = models::GetUploadPackageJobUnscoped(*env_.store, job.row.package_id);
  if (!row.ok()) return FromModel(row.error());
  // Only the row is replaced; file jobs and package stay as the caller loaded them. Because the
  // caller's own object is updated, it can be passed to the watchers afterwards.
  job.row = *row;
  return fn(job);
}

// Runs the step at once on the calling thread and posts it again only when it reports a busy lock;
// a step that failed for another reason reports done. Counting from attempt 0 with a limit of 3,
// it runs at attempts 0, 1, 2 and 3, so at most four times, and is then given up with a log entry.
void PackageJobManage::RunWithRetry(const std::string& what, std::function<StepOutcome()> step, int attempt) {
  if (step() == StepOutcome::kDone) return;
  if (attempt >= opts_.lock_retry_limit) {
    TLOGF_ERROR("%s: package job lock busy, step given up after %d retries", what.c_str(), attempt);
    return;
  }
  {
    std::lock_guard g(stats_mu_);
    ++stats_.retries;
  }
  TLOGF_WARNING("%s: package job lock busy, step runs again later (retry %d)", what.c_str(), attempt + 1);
  // The step is moved on together with its captured state, so a "first" flag cleared in one run
  // stays cleared in the next. The delay leaves the holder time to release the lock without
  // blocking a thread here.
  bg_->Post([this, what, step = std::move(step), attempt]() mutable { RunWithRetry(what, std::move(step), attempt + 1); },
            opts_.lock_retry_delay);
}

// The file job as it is now, for a step that runs again later.
FileJob PackageJobManage::Fresh(const FileJob& fj) {
  if (!opts_.file_jobs) return fj;
  auto r = opts_.file_jobs->GetFileJob(fj.row.user_id, fj.row.file_id, static_cast<int>(fj.row.operation));
  if (!r.ok()) {
    // A later run holds no task lock: the full lock budget applies.
    FileJob copy = fj;
    copy.nested_lock_limit = {};
    return copy;
  }
  return std::move(*r);
}

// ------------------------------------------------------------ rules

bool PackageJobManage::SaveRow(PackageJob& job, const char* where) {
  // The result matters to callers that announce a change: they notify only if the row was stored.
  env_.CountSql();
  if (auto s = job.row.Save(*env_.store); !s.ok()) {
    TLOGF_ERROR("[%s] %s save failed: %s", where, job.String().c_str(), s.error().message.c_str());
    return false;
  }
  return true;
}

// Carries a file job's state over to the package job and sets the start time if none is set yet.
// An idle file job does not change the state, so one waiting file cannot pull a running package
// back.
void PackageJobManage::UpdateState(PackageJob& job, int64_t state) {
  bool changed = false;
  if (!job.row.start_at) {
    job.row.start_at = models::Now();
    changed = true;
  }
  // With a running package job, a file job that reports finished makes it paused, because other
  // files may remain. If this was the last file, FinishStep sets it to finished right afterwards.
  if (state != job.row.state && state != models::kFileJobIdle) {
    // A file job's finish never finishes the package job: only the finish rule does.
    job.row.state = state == models::kFileJobFinished ? models::kPkgJobPaused : state;
    changed = true;
  }
  // The time is renewed in memory on each call, but the row is written only when the state or
  // start time changed. Plain progress events thus cost no database write here.
  job.row.update_at = models::Now();
  if (changed) SaveRow(job, "updateState");
}

// Records one file's progress in the map, then updates the row and finally the cache. The cache
// comes last so that its entry holds the new state as well.
void PackageJobManage::UpdateFileJob(PackageJob& job, const FileJob& fj) {
  if (!job.FileJobs) job.FileJobs.emplace();
  uint64_t size = fj.RTFinishedSize;
  bool write = false;
  auto it = job.FileJobs->find(fj.row.file_id);
  if (it == job.FileJobs->end()) {
    (*job.FileJobs)[fj.row.file_id] = FileJobLite{size};
    // The cache is written only for a new file or a changed size: a second report of 100 bytes for
    // a file already at 100 writes nothing.
    write = true;
  } else if (it->second.FinishedSize != size) {
    it->second.FinishedSize = size;
    write = true;
  }
  UpdateState(job, fj.row.state);
  if (write) (void)SaveCache(job);
}

// Returns true only for the change itself: a package already marked gives false, so watchers are
// not told again on later events. Only the upload side can make a package downloadable.
bool PackageJobManage::CheckDownloadable(PackageJob& job, const FileJob& fj) {
  if (job.row.operation == models::kOpDownload) return false;
  if (!LoadPkg(job) || job.pkg->is_downloadable) return false;
  bool done = false;
  if (fj.row.segs_state) {
    // One finished segment is enough: states 0, 0, 1 qualify, while 0, 0, 0 do not.
    for (int s : *fj.row.segs_state)
      if (s == 1) done = true;
  } else {
    // Loading the segment states fills the row object, and the event's file job is const here, so
    // this is done on a copy.
    models::FileJob copy = fj.row;
    if (copy.LoadSegsState().empty())
      for (int s : *copy.segs_state)
        if (s == 1) done = true;
  }
  if (!done) return false;
  TLOGF_INFO("%s becomes downloadable, there is one seg done at least.\n", job.pkg->String().c_str());
  env_.CountSql();
  if (auto s = job.pkg->SaveDownloadable(*env_.store, true); !s.ok()) {
    TLOGF_ERROR("%s save downloadable failed: %s", job.pkg->String().c_str(), s.error().message.c_str());
    return false;
  }
  // Keeps the loaded package in step with the stored one, so a later check on the same object
  // returns false.
  job.pkg->is_downloadable = true;
  return true;
}

// Only answers the question; FinishStep changes the row. A failed read counts as not finished,
// which leaves the job open instead of closing it on missing facts.
bool PackageJobManage::CheckFinish(PackageJob& job) {
  if (job.row.state == models::kPkgJobFinished || job.row.state == models::kPkgJobFinishedAll) return true;
  if (!LoadPkg(job)) return false;
  const int op = static_cast<int>(job.row.operation);
  env_.CountSql();
  auto n = models::CountPackageFileJobs(*env_.store, job.row.package_id, job.row.user_id, op);
  // File jobs may not exist yet for files that have not started. In a package of 5 files with 4
  // file jobs, all finished, the unfinished count is 0, and only this comparison, 4 < 5, keeps the
  // job open.
  if (!n.ok() || *n < job.pkg->num_files) return false;
  env_.CountSql();
  auto u = models::CountUnFinishedPackageFileJobs(*env_.store, job.row.package_id, job.row.user_id, op);
  if (!u.ok() || *u > 0) return false;
  TLOGF_INFO("%s is finished\n", job.String().c_str());
  return true;
}

// Holds only for a finished upload job with no unfinished downloads left. Downloads and jobs that
// are already finished-all are turned away before any query.
bool PackageJobManage::CheckFinishAll(PackageJob& job) {
  if (job.row.operation != models::kOpUpload || job.row.state != models::kPkgJobFinished) return false;
  if (!LoadPkg(job)) return false;
  env_.CountSql();
  auto n = models::CountUnFinishedDownloadPackageJobs(*env_.store, job.row.package_id);
  if (!n.ok() || *n > 0) return false;
  // An archived package is deleted after finished-all, so its upload file jobs must be archived
  // first. Otherwise the stored files could go before their archive exists.
  if (job.row.save_mode == models::kSaveModeArchive) {
    env_.CountSql();
    auto u = models::CountUnArchivedPackageFileJobs(*env_.store, job.row.package_id, job.row.user_id,
                                                    models::kOpUpload);
    if (!u.ok() || *u > 0) {
      TLOGF_ERROR("[checkFinishAll] %s CountUnArchivedPackageFileJobs n: %lld, err: %s", job.String().c_str(),
                  static_cast<long long>(u.ok() ? *u : 0), u.ok() ? "<nil>" : u.error().message.c_str());
      return false;
    }
  }
  TLOGF_INFO("%s is finished all\n", job.String().c_str());
  return true;
}

// ------------------------------------------------------------ file-job events

void PackageJobManage::OnFileJobStart(FileJob& fj) {
  if (fj.row.package_id.empty()) {
    TLOG_ERROR << "OnFileJobStart error. Empty FileJob PackageId";
    return;
  }
  // The step may run again after the caller's object is gone, so it works on its own copy.
  FileJob copy = fj;
  RunWithRetry("OnFileJobStart " + fj.String(), [this, copy, first = true]() mutable {
    // The first run uses the event's data as it came. A later run reads the file job again,
    // because its state may have moved on during the delay.
    FileJob cur = first ? copy : Fresh(copy);
    first = false;
    return StartStep(cur);
  });
}

// Starts the package job with the first file that starts. If three files start together, the lock
// lets one find the job idle; the other two see the new state and change nothing, so watchers hear
// of one start.
PackageJobManage::StepOutcome PackageJobManage::StartStep(const FileJob& fj) {
  std::optional<PackageJob> started;
  bool busy = false;
  Status e = SafeDoInternal(
      fj.row.user_id, fj.row.package_id, static_cast<int>(fj.row.operation),
      [&](PackageJob& j) -> Status {
        if (j.row.state == models::kPkgJobIdle && fj.row.state != models::kFileJobIdle) {
          j.row.start_at = fj.row.start_at;
          j.row.state = fj.row.state;
          // The copy is kept only if the row was stored, and its presence triggers the
          // notification after the lock is released.
          if (SaveRow(j, "OnFileJobStart")) started = j;
        }
        return {};
      },
      &busy, fj.nested_lock_limit);
  if (busy) return StepOutcome::kLockBusy;
  // A row that is not found is passed over without a log entry, as events may still arrive for a
  // job that is no longer there.
  if (!e.ok() && !IsNotExist(e)) TLOGF_ERROR("OnFileJobStart %s: %s", fj.String().c_str(), e.error().message.c_str());
  if (started) NotifyStart(*started);
  return StepOutcome::kDone;
}

void PackageJobManage::OnFileJobRunning(FileJob& fj) {
  if (fj.row.package_id.empty()) {
    TLOG_ERROR << "OnFileJobRunning error. Empty FileJob PackageId";
    return;
  }
  FileJob copy = fj;
  RunWithRetry("OnFileJobRunning " + fj.String(), [this, copy, first = true]() mutable {
    FileJob cur = first ? copy : Fresh(copy);
    first = false;
    return RunningStep(cur);
  });
}

// Applies progress under the lock and notifies afterwards from a copy. Watchers hear of each
// running event that reached the job, even when the size did not change.
PackageJobManage::StepOutcome PackageJobManage::RunningStep(const FileJob& fj) {
  std::optional<PackageJob> job;
  bool downloadable = false, busy = false;
  Status e = SafeDoInternal(
      fj.row.user_id, fj.row.package_id, static_cast<int>(fj.row.operation),
      [&](PackageJob& j) -> Status {
        UpdateFileJob(j, fj);
        downloadable = CheckDownloadable(j, fj);
        // Copied after both rules have run, so watchers see the updated state and package.
        job = j;
        return {};
      },
      &busy, fj.nested_lock_limit);
  if (busy) return StepOutcome::kLockBusy;
  if (!e.ok() && !IsNotExist(e)) TLOGF_ERROR("OnFileJobRunning %s: %s", fj.String().c_str(), e.error().message.c_str());
  if (!job) return StepOutcome::kDone;
  NotifyRunning(*job);
  // Told after the running notice, and only by the event that made the package downloadable.
  if (downloadable) NotifyPkgBecomeDownloadable(*job);
  return StepOutcome::kDone;
}

void PackageJobManage::OnFileJobFinish(FileJob& fj) {
  if (fj.row.package_id.empty()) {
    TLOG_ERROR << "OnFileJobFinish error. Empty FileJob PackageId";
    return;
  }
  FileJob copy = fj;
  RunWithRetry("OnFileJobFinish " + fj.String(), [this, copy, first = true]() mutable {
    FileJob cur = first ? copy : Fresh(copy);
    first = false;
    return FinishStep(cur);
  });
}

// Works in two stages: the file's finish is applied to its own package job, then a finished job
// triggers the check of the whole package. The second stage needs the upload job's lock, so it
// starts only after this job's lock is released.
PackageJobManage::StepOutcome PackageJobManage::FinishStep(const FileJob& fj) {
  std::optional<PackageJob> result;
  bool downloadable = false, finished = false, busy = false;
  Status e = SafeDoInternal(
      fj.row.user_id, fj.row.package_id, static_cast<int>(fj.row.operation),
      [&](PackageJob& j) -> Status {
        // A job that is already finished is not counted or announced again, so a repeated event
        // leaves finished_times alone.
        if (j.row.state != models::kPkgJobFinished && j.row.state != models::kPkgJobFinishedAll) {
          UpdateFileJob(j, fj);
          downloadable = CheckDownloadable(j, fj);
          if (CheckFinish(j)) {
            // The package job takes its finish time from the file that completed it, not from the
            // moment this step ran.
            j.row.finish_at = fj.row.finish_at;
            j.row.state = models::kPkgJobFinished;
            j.row.finished_times += 1;
            // A finish that was not stored is not announced.
            finished = SaveRow(j, "OnFileJobFinish");
          }
          result = j;
        } else if (j.row.state == models::kPkgJobFinished && j.row.save_mode == models::kSaveModeArchive) {
          // An archive notification that re-reports a finished file may complete the package.
          result = j;
        }
        return {};
      },
      &busy, fj.nested_lock_limit);
  if (busy) return StepOutcome::kLockBusy;
  if (!e.ok() && !IsNotExist(e)) TLOGF_ERROR("OnFileJobFinish %s: %s", fj.String().c_str(), e.error().message.c_str());
  if (!result) return StepOutcome::kDone;
  if (downloadable) NotifyPkgBecomeDownloadable(*result);
  if (finished) NotifyFinish(*result);
  // Goes on for a job finished just now, and for an archived one that was finished before. In the
  // second case an earlier check may have failed only because a file was not archived yet.
  if (result->row.state != models::kPkgJobFinished) return StepOutcome::kDone;

  std::optional<PackageJob> upload;
  // A finished upload job is already at hand for the next stage; after a download, FinishAllStep
  // has to look the upload job up.
  if (result->row.operation == models::kOpUpload) upload = *result;
  const std::string pkg_id = result->row.package_id, text = result->String();
  // These values are taken out of the file job because the reference may be gone when the check
  // runs again in the background.
  const bool instant = fj.RequireInstantRemoval;
  const Clock::time_point limit = fj.nested_lock_limit;
  // The check has its own retry count, and this step reports done whatever comes of it. A busy
  // upload lock therefore does not run the finish rules above a second time.
  RunWithRetry("checkFinishAll " + text, [this, pkg_id, upload, instant, text, limit, first = true]() mutable {
    auto up = first ? upload : std::nullopt;
    // Only the first run is nested in the task's lock.
    auto until = first ? limit : Clock::time_point{};
    first = false;
    return FinishAllStep(pkg_id, up, instant, text, until);
  });
  return StepOutcome::kDone;
}

// Moves the upload job to finished-all and, for an archived package, starts its removal. Under the
// lock it only saves rows and sets flags; deletion, scheduling and notification follow after the
// release.
PackageJobManage::StepOutcome PackageJobManage::FinishAllStep(const std::string& package_id,
                                                              std::optional<PackageJob> upload, bool instant_removal,
                                                              const std::string& job_text, Clock::time_point limit) {
  if (!upload) {
    auto u = GetUploadPackageJob(package_id);
    if (!u.ok()) {
      TLOGF_ERROR("package job %s has no upload job\n", job_text.c_str());
      return StepOutcome::kDone;
    }
    upload = std::move(*u);
  }
  bool finished_all = false, remove_now = false, busy = false;
  std::optional<models::Package> marked;
  Status e = SafeDoUpload(
      *upload,
      [&](PackageJob& j) -> Status {
        // The state is checked on the row just read under the lock. If two downloads finish
        // together, the second finds finished-all and does nothing, so neither the removal nor the
        // notice happens twice.
        if (j.row.state == models::kPkgJobFinishedAll || !CheckFinishAll(j)) return {};
        j.row.finish_all_at = models::Now();
        j.row.state = models::kPkgJobFinishedAll;
        if (!SaveRow(j, "checkFinishAll")) return {};
        finished_all = true;
        if (j.row.save_mode != models::kSaveModeArchive) return {};
        // Only a flag is set here, because DeleteInternal takes this same lock and could not get
        // it from inside.
        if (instant_removal) {
          remove_now = true;
          return {};
        }
        if (!LoadPkg(j)) return {};
        // The mark is set on a copy, so a failed save leaves the loaded package unmarked and
        // nothing is scheduled.
        models::Package p = *j.pkg;
        p.is_deleted = true;
        p.deleted_by = kDeletedByExpiresAfterDownload;
        p.deleted_at = models::Now();
        env_.CountSql();
        if (auto s = p.Save(*env_.store); !s.ok()) {
          TLOG_ERROR << "checkFinish error updating delete package for archive mode: " << s.error().message;
          return {};
        }
        j.pkg = p;
        marked = std::move(p);
        return {};
      },
      &busy, limit);
  if (busy) return StepOutcome::kLockBusy;
  if (!e.ok()) TLOGF_ERROR("checkFinishAll %s: %s", upload->String().c_str(), e.error().message.c_str());
  if (remove_now) {
    // The removal takes the upload job's lock itself; when that is busy it
    // runs again later, so the archived package does not stay.
    RunWithRetry("instant removal of " + package_id, [this, package_id]() {
      bool lock_busy = false;
      if (Status d = DeleteInternal(package_id, kDeletedByExpiresAfterDownload, &lock_busy); !d.ok()) {
        if (lock_busy) return StepOutcome::kLockBusy;
        TLOGF_ERROR("instant removal of archived package %s failed: %s", package_id.c_str(), d.error().message.c_str());
      }
      return StepOutcome::kDone;
    });
  }
  // Set only when the mark was stored, so the delayed deletion is not given a package that is
  // still live in the database.
  if (marked) {
    if (opts_.real_deletion)
      opts_.real_deletion->SchedulePackageRealDeletion(*marked);
    else
      TLOGF_ERROR("archived package %s marked deleted, but no delayed deletion is set to remove it",
                  package_id.c_str());
  }
  // SafeDoUpload changed this object in place, so watchers see the finished-all state. A state
  // that was not stored is not announced.
  if (finished_all) NotifyFinishAll(*upload);
  return StepOutcome::kDone;
}

void PackageJobManage::OnFileJobReset(FileJob& fj) {
  // A reset reopens the package job of the file's own user. For a download it also takes the
  // upload job back from finished-all, because one receiver is no longer done.
  FileJob copy = fj;
  RunWithRetry("OnFileJobReset " + fj.String(), [this, copy]() mutable {
    // Copied before the limit is cleared, so the first run keeps its limit and later ones have
    // none. The event's data can be used again as it is: the step needs only the user, package and
    // operation.
    FileJob cur = copy;
    copy.nested_lock_limit = {};  // only the first run may be nested in a task's lock
    return ResetStep(cur);
  });
  if (fj.row.operation == models::kOpDownload) {
    const std::string pkg_id = fj.row.package_id;
    // A separate step with its own retries, since it needs another job's lock; a busy upload job
    // does not repeat the reset above.
    RunWithRetry("OnFileJobReset upload of " + pkg_id, [this, pkg_id]() { return UnFinishAllStep(pkg_id); });
  }
}

PackageJobManage::StepOutcome PackageJobManage::ResetStep(const FileJob& fj) {
  bool busy = false;
  Status e = SafeDoInternal(
      fj.row.user_id, fj.row.package_id, static_cast<int>(fj.row.operation),
      [&](PackageJob& j) -> Status {
        // Only the two finished states change; a running or paused job is open already. The finish
        // count stays, so a job finished once before shows 2 after its next finish.
        if (j.row.state == models::kPkgJobFinishedAll || j.row.state == models::kPkgJobFinished) {
          j.row.state = models::kPkgJobPaused;
          SaveRow(j, "OnFileJobReset");
        }
        return {};
      },
      &busy, fj.nested_lock_limit);
  if (busy) return StepOutcome::kLockBusy;
  if (!e.ok() && !IsNotExist(e)) TLOGF_ERROR("OnFileJobReset %s: %s", fj.String().c_str(), e.error().message.c_str());
  return StepOutcome::kDone;
}

// The upload job of the package goes back from 100 to 2.
PackageJobManage::StepOutcome PackageJobManage::UnFinishAllStep(const std::string& package_id) {
  // Read without the lock, just to get the id; SafeDoUpload reads the row again before the state
  // is tested.
  auto u = GetUploadPackageJob(package_id);
  if (!u.ok()) {
    TLOGF_ERROR("OnFileJobReset GetUploadPackageJob failed. PackageId(%s) Error: %s", package_id.c_str(),
                u.error().message.c_str());
    return StepOutcome::kDone;
  }
  bool changed = false, busy = false;
  Status e = SafeDoUpload(
      (*u),
      [&](PackageJob& j) -> Status {
        // The upload itself is still complete, so the job goes back to finished and not to paused.
        // CheckFinishAll requires exactly that state, so the next finished download can complete
        // the package again.
        if (j.row.state == models::kPkgJobFinishedAll) {
          j.row.state = models::kPkgJobFinished;
          changed = SaveRow(j, "unFinishAll");
        }
        return {};
      },
      &busy);
  if (busy) return StepOutcome::kLockBusy;
  if (!e.ok()) TLOGF_ERROR("unFinishAll %s: %s", u->String().c_str(), e.error().message.c_str());
  // Told only if the state changed and was stored, so resetting several files of one download
  // gives a single notice.
  if (changed) NotifyUnFinishAll((*u));
  return StepOutcome::kDone;
}

// The reason is passed on as the deleter. A failure, a busy lock included, is logged and not
// returned, and this method does not try again.
void PackageJobManage::OnPackageExpires(const std::string& package_id, const std::string& reason) {
  if (Status e = PackageDelete(package_id, reason); !e.ok())
    TLOGF_ERROR("expired package %s not deleted: %s", package_id.c_str(), e.error().message.c_str());
}

}  // namespace tarni::transfer::core
