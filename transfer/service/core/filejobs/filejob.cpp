/*
 * Keeps the state of file jobs, one per user, file and operation, in the database, with
 * per-segment progress in a Redis-backed cache. Changes to an existing job mostly go through
 * `SafeDo`, which locks the job, reloads its row, merges in the cached segments and hands the
 * result to an action. Segment reports from tasks and finished lists from clients both end in
 * `DeriveState`, which works out the job's state from its segments. The row is saved before the
 * cache, and watchers are told after `SafeDo` has returned, from a job moved out of the action. A
 * report that could not be stored is not announced.
 */
#include "transfer/service/core/filejobs/filejob.h"

#include <utility>

#include "wire/transfer/segment_id.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

namespace json = tarni::utils::json;

namespace {

// Both helpers read the environment's clock in whole seconds, so timestamps in the cache and in
// the row come from one source.
msg::Rfc3339Time NowTime(const CoreEnv& env) { return msg::Rfc3339Time::FromUnix(env.Now()); }
models::TimePoint NowPoint(const CoreEnv& env) { return models::TimePoint(std::chrono::seconds(env.Now())); }

}  // namespace

std::string FileJob::String() const {
  return "<FileJob(" + row.id + " " + row.user_id + "-" + models::OperationLetter(static_cast<int>(row.operation)) +
         "-" + row.file_id + ")>";
}

Status FileJob::SaveCache() {
  // `LoadFileJob` sets `mng_`; a job built by other means has no manager and gets an error here.
  if (!mng_) return Error::Internal("file-job manager is nil");
  return mng_->SaveCache(*this);
}

FileJobManage::FileJobManage(CoreEnv env, FileJobManageOptions opts) : env_(std::move(env)), opts_(opts) {
  // The Redis hash holds the entries, and the LRU cache in front of it is built on the same map,
  // so `map_` has to be created first.
  map_ = utils::cache::NewRedisMap(env_.redis, env_.Key("tarni:filejobs"));
  cache_ = utils::cache::NewLRUCache2(map_, opts_.cache_size, opts_.cache_idle, opts_.cache_sweep);
}

FileJobManage::~FileJobManage() = default;

std::string FileJobManage::HashName() const { return map_->name(); }

void FileJobManage::AddWatcher(FileJobWatcher* watcher) {
  // Watchers are kept as plain pointers and not owned, so a watcher must outlive its use by the
  // manager. Null is refused here, which lets the notify loops call each entry unchecked.
  if (!watcher) {
    TLOG_ERROR << "FileJobWatcher error. nil input param";
    return;
  }
  std::lock_guard g(mu_);
  watchers_.push_back(watcher);
}

// Watchers run one after another in the order they were added, with `mu_` held throughout. A slow
// watcher therefore delays every other notification and `AddWatcher`. The same holds for the other
// notify methods.
void FileJobManage::NotifyStart(FileJob& job) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnFileJobStart(job);
}
void FileJobManage::NotifyRunning(FileJob& job) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnFileJobRunning(job);
}
void FileJobManage::NotifyFinish(FileJob& job) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnFileJobFinish(job);
}
void FileJobManage::NotifyReset(FileJob& job) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnFileJobReset(job);
}
void FileJobManage::NotifyDelete(FileJob& job, const models::File& file) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnFileDeleted(job, file);
}

// ------------------------------------------------------------ loading

bool FileJobManage::ReadFile(FileJob& job) {
  // The file record is read once per loaded job and then kept in it. A failed read is reported as
  // plain false, without its error.
  if (job.file) return true;
  env_.CountSql();
  auto f = models::GetFile(*env_.store, job.row.file_id);
  if (!f.ok()) return false;
  job.file = std::move(*f);
  return true;
}

// Rebuilds the segment list from the file's layout and the stored segment states. With three
// segments and states {1, 0}, the first becomes finished at full size, while the second and third
// keep the defaults.
void FileJobManage::BuildSegments(FileJob& job) {
  if (!ReadFile(job)) return;  // without its file the job stays without segments
  // The conditional yields a temporary copy, which the const reference keeps alive to the end of
  // the method.
  const auto& states = job.row.segs_state ? *job.row.segs_state : std::vector<int>{};
  job.Segments.clear();
  for (int64_t i = 0; i < job.file->num_segs; ++i) {
    Segment s;
    s.Size = job.file->SegmentSize(i);
    // The stored list may be shorter than the file's segment count; segments beyond its end count
    // as unfinished.
    if (static_cast<size_t>(i) < states.size() && states[static_cast<size_t>(i)] == 1) {
      s.FinishedSize = s.Size;
      s.State = models::kTaskFinished;
    }
    job.Segments.push_back(s);
  }
}

// Combines two sources: the cache brings the segments and running totals, the database row brings
// the rest. A cache entry that cannot be decoded is an error, not a miss.
Result<FileJob> FileJobManage::LoadFileJob(const models::FileJob& row) {
  FileJob j;
  env_.CountRedis();
  if (auto v = cache_->Get(row.id)) {
    if (auto e = json::Decode(*v, j); !e.ok()) return Error::Make(ErrorKind::kProtocol, "decode file job " + row.id + ": " + e.error().message);
  }
  // Must follow the decode, so that the row just read from the database wins over anything the
  // cache entry held.
  j.row = row;
  j.mng_ = this;
  // Has to run before `BuildSegments`, which reads the decoded states.
  if (std::string e = j.row.LoadSegsState(); !e.empty()) return Error::Make(ErrorKind::kProtocol, e);
  if (j.RTFinishedSize == 0) j.RTFinishedSize = j.row.finished_size;
  // Reached on a cache miss. A failed cache write is just logged, because the segments can be
  // built again from the row on the next load.
  if (j.Segments.empty()) {
    BuildSegments(j);
    if (Status e = SaveCache(j); !e.ok()) TLOGF_WARNING("%s cache write: %s", j.String().c_str(), e.error().message.c_str());
  }
  return std::move(j);
}

Status FileJobManage::SaveCache(FileJob& job) {
  // The stamp is filled in just when missing. Code that changes segments sets it first, otherwise
  // the old time would be kept.
  if (!job.SegsUpdatedAt) job.SegsUpdatedAt = NowTime(env_);
  env_.CountRedis();
  return cache_->Put(job.row.id, json::ToValue(job));
}

Result<FileJob> FileJobManage::GetFileJob(const std::string& user_id, const std::string& file_id, int operation) {
  // The result is a snapshot read without the job's lock. Changes belong in a `SafeDo` action,
  // which reads the row again under the lock.
  env_.CountSql();
  auto row = models::GetFileJob(*env_.store, user_id, file_id, operation);
  if (!row.ok()) return FromModel(row.error());
  return LoadFileJob(*row);
}

Result<FileJob> FileJobManage::GetUploadFileJob(const std::string& file_id) {
  env_.CountSql();
  auto row = models::GetUploadFileJob(*env_.store, file_id);
  if (!row.ok()) return FromModel(row.error());
  return LoadFileJob(*row);
}

// Copies just the identifying fields of the template, so a new job starts idle whatever state the
// template carries. An empty id gets a generated one. The cache is left alone; the first load
// fills it.
Status FileJobManage::CreateFileJob(const models::FileJob& tmpl) {
  models::FileJob row;
  row.id = tmpl.id.empty() ? appkit::GetMongoObjectId() : tmpl.id;
  row.user_id = tmpl.user_id;
  row.operation = tmpl.operation;
  row.file_id = tmpl.file_id;
  row.package_id = tmpl.package_id;
  row.transmission_type = tmpl.transmission_type;
  row.state = models::kFileJobIdle;
  env_.CountSql();
  if (auto s = row.Insert(*env_.store, env_.store->db()); !s.ok()) return FromModel(s.error());
  return {};
}

Status FileJobManage::ClearFileJobsCache(const std::vector<std::string>& ids) {
  // HDEL needs at least one field, so an empty list must not reach Redis.
  if (ids.empty()) return {};
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : " ") + id;
  TLOGF_INFO("clear filejob cache: [%s]\n", list.c_str());
  std::vector<std::string> del{"HDEL", map_->name()};
  // Each entry has a companion in the stamps hash under the same id. Both are removed in one
  // pipeline, so they go in a single round trip.
  std::vector<std::string> stamps{"HDEL", map_->stamps_name()};
  for (const auto& id : ids) {
    del.push_back(id);
    stamps.push_back(id);
  }
  env_.CountRedis();
  auto r = env_.redis->Pipeline({del, stamps});
  if (!r.ok()) {
    TLOGF_ERROR("clear filejob cache error: %s", r.error().message.c_str());
    return r.error();
  }
  return {};
}

// ------------------------------------------------------------ guarded actions

Status FileJobManage::SafeDo(const std::string& user_id, const std::string& file_id, int operation,
                            const std::function<Status(FileJob&)>& action,
                            std::chrono::steady_clock::time_point limit) {
  // The lock name is built from the job id, which the caller does not know, so this first read
  // serves just to find it. Its other values may be outdated by the time the lock is held.
  env_.CountSql();
  auto first = models::GetFileJob(*env_.store, user_id, file_id, operation);
  if (!first.ok()) {
    TLOGF_ERROR("[fileJobSafeDo] GetFileJob(user: %s, file: %s, operation: %d) error: %s", user_id.c_str(),
                file_id.c_str(), operation, first.error().message.c_str());
    return FromModel(first.error());
  }
  const std::string id = first->id;
  HeldLock lk(env_, LockName(id));
  // A default-constructed limit means no deadline; otherwise the lock must be obtained before
  // `limit`.
  if (Status e = limit == std::chrono::steady_clock::time_point{} ? lk.Take() : lk.TakeBefore(limit); !e.ok()) {
    // Another holder is changing the job: this change is not made unserialised.
    TLOGF_WARNING("[fileJobSafeDo] file job %s lock error: %s; skipped", id.c_str(), e.error().message.c_str());
    return e;
  }
  env_.CountSql();
  // Read again under the lock: the previous holder may have changed the row since the first read,
  // and saving from that copy would undo its work.
  auto row = models::GetFileJobById(*env_.store, id);
  if (!row.ok()) {
    TLOGF_ERROR("[fileJobSafeDo] GetFileJobById(%s) error: %s", id.c_str(), row.error().message.c_str());
    return FromModel(row.error());
  }
  auto job = LoadFileJob(*row);
  if (!job.ok()) {
    TLOGF_ERROR("[fileJobSafeDo] getFileJob(%s, %s) error: %s", id.c_str(), row->file_id.c_str(),
                job.error().message.c_str());
    return job.error();
  }
  // The lock object lives until the action returns. Actions move the job out for their caller, so
  // that watchers are notified after this method has ended.
  return action((*job));
}

// Works out the job's state from its segments and the state `s` of the latest change, and reports
// whether the row needs saving. Take an upload of segments with 10 and 4 bytes: finishing the
// first gives a total of 10 with one open, so the job is paused; finishing the second gives 14
// with none open, so it is finished.
FileJobManage::Derived FileJobManage::DeriveState(FileJob& job, int64_t s, bool forced) {
  Derived d;
  if (!job.row.start_at) {
    job.row.start_at = NowPoint(env_);
    d.save = true;
  }
  uint64_t total = 0;
  int open = 0;
  for (const auto& seg : job.Segments) {
    total += seg.FinishedSize;
    if (seg.State != models::kTaskFinished) ++open;
  }
  d.rt_changed = job.RTFinishedSize != total;
  job.RTFinishedSize = total;
  // One finished segment does not finish the job, so "finished" becomes "paused" unless the check
  // below finds no open segment.
  int64_t candidate = s == models::kTaskFinished ? models::kFileJobPaused : s;
  // A download with all segments done on the server side is not finished yet; that takes `forced`,
  // which `ApplyFinishedIds` passes. A job without segments also has none open.
  if (open == 0) {
    if (job.row.operation == models::kOpUpload || forced)
      candidate = models::kFileJobFinished;
    else
      TLOGF_INFO("%s download in server side is finished\n", job.String().c_str());
  }
  // The row's size follows at pauses and at the finish. In between, the running total lives in
  // `RTFinishedSize`, which spares a database write per progress report.
  if ((candidate == models::kFileJobFinished || candidate == models::kFileJobPaused) &&
      job.row.finished_size != total) {
    job.row.finished_size = total;
    d.save = true;
  }
  TLOGF_DEBUG("%s state from %lld to %lld\n", job.String().c_str(), static_cast<long long>(job.row.state),
              static_cast<long long>(candidate));
  // Leaving here when the state is unchanged keeps a repeated finish from raising `finished_times`
  // or moving `finish_at`.
  if (candidate == job.row.state) return d;
  job.row.state = candidate;
  d.save = true;
  if (candidate == models::kFileJobFinished) {
    ++job.row.finished_times;
    job.row.finish_at = NowPoint(env_);
  }
  return d;
}

// Applies one segment report. True means the segment is finished and stored, and the caller passes
// that on to the task. `save_failed` separates a database failure from a report that was refused
// or is merely progress.
bool FileJobManage::UpdateSegState(FileJob& job, int64_t i, const msg::TaskState& st, bool* save_failed) {
  *save_failed = false;
  if (!ReadFile(job)) {
    TLOG_ERROR << "updateSegState error. file not found";
    return false;
  }
  if (i < 0 || i >= job.file->num_segs || i >= static_cast<int64_t>(job.Segments.size())) {
    TLOGF_ERROR(
        "updateSegState error. Bad seg_idx OR nil TaskState. seg_idx(%lld), file segments(%lld), file job "
        "segments(%zu)",
        static_cast<long long>(i), static_cast<long long>(job.file->num_segs), job.Segments.size());
    return false;
  }
  Segment& seg = job.Segments[static_cast<size_t>(i)];
  int64_t s = st.state;
  // A task that ended with every byte of the segment transferred counts as finished: 10 of 10
  // bytes does, 9 of 10 stays ended.
  if (s == models::kTaskEnded && st.accu_bytes == seg.Size) s = models::kTaskFinished;
  const Segment before = seg;
  if (s == models::kTaskFinished) {
    seg.FinishedSize = seg.Size;
    job.row.SetSegState(static_cast<size_t>(i), 1);
  } else {
    // A late progress report must not reopen a finished segment. Returning true lets the task
    // learn again that it is done.
    if (seg.State == models::kTaskFinished) return true;
    seg.FinishedSize = st.accu_bytes;
  }
  seg.State = s;
  Derived d = DeriveState(job, s, false);
  bool finished = false;
  // A finished segment is saved even when the job's state stays the same, because its entry in the
  // stored segment states has changed.
  if (d.save || s == models::kTaskFinished) {
    env_.CountSql();
    if (auto r = job.row.Save(*env_.store); !r.ok()) {
      TLOGF_ERROR("[updateSegState] %s FileJob.Save error: %s", job.String().c_str(), r.error().message.c_str());
      // The report is not stored: no cache write and no announcement; the
      // node's next report of the segment brings it again.
      *save_failed = true;
      return false;
    }
    finished = s == models::kTaskFinished;
  }
  // Skips the cache write when the report brought nothing new. A failed write is logged and does
  // not change the result, as the row is already dealt with.
  if (s == models::kTaskFinished || seg.State != before.State || seg.FinishedSize != before.FinishedSize ||
      d.rt_changed) {
    job.SegsUpdatedAt = NowTime(env_);
    if (Status e = SaveCache(job); !e.ok()) TLOGF_ERROR("[updateSegState] %s cache error: %s", job.String().c_str(), e.error().message.c_str());
  }
  return finished;
}

// Takes the list of finished segment ids as the new stored segment states, replacing the earlier
// ones. An empty list leaves a job with segments untouched, while a job without segments goes on
// and finishes, since none is open.
Status FileJobManage::ApplyFinishedIds(FileJob& job, const std::vector<std::string>& ids) {
  if (!job.Segments.empty() && ids.empty()) return {};
  job.row.segs_state = std::vector<int>{};
  bool applied = false;
  for (const auto& id : ids) {
    auto idx = msg::ParseSegmentIndex(id);
    // Ids that do not parse or lie outside the job's segments are skipped, and the rest still
    // apply.
    if (!idx.ok() || idx.index < 0 || idx.index >= static_cast<int64_t>(job.Segments.size())) continue;
    Segment& seg = job.Segments[static_cast<size_t>(idx.index)];
    seg.State = models::kTaskFinished;
    seg.FinishedSize = seg.Size;
    job.row.SetSegState(static_cast<size_t>(idx.index), 1);
    applied = true;
  }
  // Passing `forced` lets a download finish too. With three open segments, a list naming two
  // leaves the job paused and a list naming all three finishes it.
  Derived d = DeriveState(job, models::kTaskFinished, true);
  if (d.save || applied) {
    TLOGF_DEBUG("%s save: state %lld, finished_size %llu, bitmap %s", job.String().c_str(),
                static_cast<long long>(job.row.state), static_cast<unsigned long long>(job.row.finished_size),
                job.row.segs_state_bitmap.c_str());
    env_.CountSql();
    if (auto r = job.row.Save(*env_.store); !r.ok())
      return Error::Make(FromModel(r.error()).kind, "Failed to save file job to DB: " + r.error().message);
  }
  if (applied || d.rt_changed) {
    job.SegsUpdatedAt = NowTime(env_);
    // Unlike in `UpdateSegState`, a failed cache write is returned, so the callers stop before
    // notifying watchers.
    if (Status e = SaveCache(job); !e.ok()) return e;
  }
  return {};
}

// ------------------------------------------------------------ task watcher

std::chrono::steady_clock::time_point FileJobManage::NestedLimit(const Task& task) const {
  // Job locks are taken while the task's lock is held, so waiting for them must end before that
  // lock runs out. With a reserve of 5 s and a task lock valid for 30 s more, the limit is 25 s
  // from now. A task without an expiry gives the empty value, which `SafeDo` reads as no deadline.
  const auto until = task.LockValidUntil();
  if (until == std::chrono::steady_clock::time_point{}) return {};
  // Never the epoch itself: a lock that is already short gives a limit in the past.
  return until - opts_.task_lock_reserve;
}

void FileJobManage::OnTaskStart(Task& task) {
  std::optional<FileJob> started;
  Status e = SafeDo(task.row.user_id, task.row.file_id, static_cast<int>(task.row.operation), [&](FileJob& job) {
    // Just the first move from idle counts as a start; further task starts on a job already under
    // way change nothing and stay silent.
    if (job.row.state == models::kFileJobIdle && task.row.state == models::kTaskTransferring) {
      job.row.start_at = task.row.start_at;
      job.row.state = models::kFileJobTransferring;
      env_.CountSql();
      if (auto s = job.row.Save(*env_.store); !s.ok()) {
        // Not stored, so not announced: the job stays idle and its first
        // stored segment report announces the start (OnTaskRunning).
        TLOGF_ERROR("[OnTaskStart] %s FileJob.Save error: %s; start not announced", job.String().c_str(),
                    s.error().message.c_str());
        std::lock_guard g(unannounced_mu_);
        unannounced_starts_.insert(job.row.id);
        // Returns success with `started` still empty, which ends the method below without a
        // notification.
        return Status();
      }
      started = std::move(job);
    }
    return Status();
  }, NestedLimit(task));
  if (!e.ok() || !started) return;
  TLOGF_INFO("%s start\n", started->String().c_str());
  // Asked for again after the locked part, so the watchers get the limit as it stands now for
  // locks of their own.
  started->nested_lock_limit = NestedLimit(task);
  NotifyStart(*started);
}

void FileJobManage::OnTaskRunning(Task& task, const msg::TaskState& st) {
  std::optional<FileJob> moved;
  bool start_first = false;
  Status e = SafeDo(task.row.user_id, task.row.file_id, static_cast<int>(task.row.operation), [&](FileJob& job) {
    if (job.row.state == models::kFileJobFinished) {
      TLOGF_WARNING("[OnTaskRunning] %s is finished already\n", job.String().c_str());
      // The job is done, so the task is told to count the segment as finished and watchers hear
      // nothing more.
      task.AddFinishedSegment(st.segment_id);
      return Status();
    }
    auto idx = msg::ParseSegmentIndex(st.segment_id);
    if (!idx.ok()) {
      TLOGF_ERROR("[OnTaskRunning] SegmentIndex(%s) error: %s", st.segment_id.c_str(), idx.error.c_str());
      return Status();
    }
    const bool was_idle = job.row.state == models::kFileJobIdle;
    bool save_failed = false;
    if (UpdateSegState(job, idx.index, st, &save_failed)) task.AddFinishedSegment(st.segment_id);
    // `moved` stays empty, so a report that was not stored is not announced either.
    if (save_failed) return Status();
    // A job whose start was not stored (its save failed) is announced as
    // started with its first stored report.
    if (was_idle && job.row.state != models::kFileJobIdle) {
      std::lock_guard g(unannounced_mu_);
      // `erase` returns how many entries it removed, so a remembered start is announced once and a
      // job that was never remembered gets no extra start.
      start_first = unannounced_starts_.erase(job.row.id) > 0;
    }
    moved = std::move(job);
    return Status();
  }, NestedLimit(task));
  if (!e.ok() || !moved) return;
  moved->nested_lock_limit = NestedLimit(task);
  // The start goes out before the running or finish notice, so watchers see the events in their
  // natural order even if the first stored report also completes the job.
  if (start_first) {
    TLOGF_INFO("%s start\n", moved->String().c_str());
    NotifyStart(*moved);
  }
  if (moved->row.state == models::kFileJobFinished) {
    TLOGF_INFO("%s finish\n", moved->String().c_str());
    NotifyFinish(*moved);
  } else {
    NotifyRunning(*moved);
  }
}

// ------------------------------------------------------------ client and service actions

Status FileJobManage::FileJobUpdateProgress(const std::string& user_id, const std::string& file_id, int operation,
                                           const std::vector<std::string>& ids) {
  // An upload's progress comes from the segment reports in `OnTaskRunning`, so a list sent for an
  // upload is accepted and dropped.
  if (operation == models::kOpUpload) return {};
  std::optional<FileJob> done;
  Status e = SafeDo(user_id, file_id, operation, [&](FileJob& job) {
    Status ae = ApplyFinishedIds(job, ids);
    done = std::move(job);
    return ae;
  });
  if (!e.ok()) return e;
  // A job that is still idle after the update is not announced.
  if (done->row.state == models::kFileJobFinished)
    NotifyFinish(*done);
  else if (done->row.state != models::kFileJobIdle)
    NotifyRunning(*done);
  return {};
}

Status FileJobManage::FileJobForceFinish(const std::string& user_id, const std::string& file_id, int operation) {
  std::optional<FileJob> done;
  Status e = SafeDo(user_id, file_id, operation, [&](FileJob& job) {
    // Names every segment of the job, so `ApplyFinishedIds` finds none open. A job without
    // segments yields an empty list, which finishes it as well. Forcing an already finished job
    // notifies the watchers again.
    std::vector<std::string> ids;
    for (size_t n = 0; n < job.Segments.size(); ++n)
      ids.push_back(msg::MakeSegmentId(job.row.file_id, static_cast<int64_t>(n)));
    Status ae = ApplyFinishedIds(job, ids);
    done = std::move(job);
    return ae;
  });
  if (!e.ok()) return e;
  if (done->row.state == models::kFileJobFinished) {
    TLOGF_INFO("%s force finish ok", done->String().c_str());
    NotifyFinish(*done);
  }
  return {};
}

Status FileJobManage::FileJobReset(const std::string& user_id, const std::string& file_id, int operation) {
  std::optional<FileJob> done;
  Status e = SafeDo(user_id, file_id, operation, [&](FileJob& job) -> Status {
    env_.CountSql();
    if (auto s = models::ResetFileJob(*env_.store, env_.store->db(), user_id, file_id, operation); !s.ok())
      return FromModel(s.error());
    env_.CountSql();
    // The reset changed the row in the database, so the copy loaded by `SafeDo` is outdated and
    // has to be replaced.
    auto row = models::GetFileJobById(*env_.store, job.row.id);
    if (!row.ok()) return FromModel(row.error());
    job.row = std::move(*row);
    if (std::string le = job.row.LoadSegsState(); !le.empty()) return Error::Make(ErrorKind::kProtocol, le);
    // The cached progress must go along with the row's. Clearing the stamp makes `SaveCache` set a
    // new one.
    job.RTFinishedSize = 0;
    job.Segments.clear();
    job.SegsUpdatedAt.reset();
    BuildSegments(job);
    Status ce = SaveCache(job);
    done = std::move(job);
    // Has to be reported: a cache entry left from before the reset still has segments, and
    // `LoadFileJob` would take them over instead of rebuilding them.
    if (!ce.ok()) return ce.error();
    return {};
  });
  if (!e.ok()) return e;
  NotifyReset(*done);
  return {};
}

Status FileJobManage::FileJobNotifyArchived(const std::string& user_id, const std::string& file_id,
                                           bool require_instant_removal) {
  TLOGF_DEBUG("[FileJobNotifyArchived] user_id: %s, file_id: %s", user_id.c_str(), file_id.c_str());
  std::optional<FileJob> finished;
  std::string name;
  Status e = SafeDo(user_id, file_id, models::kOpUpload, [&](FileJob& job) -> Status {
    name = job.String();
    // An unfinished job is marked as archived all the same, but it gets no finish notice below.
    if (job.row.state != models::kFileJobFinished)
      TLOGF_WARNING("[updateArchived] file job %s has state %lld but is notified to be archived", job.row.id.c_str(),
                    static_cast<long long>(job.row.state));
    if (!job.row.archived) {
      job.row.archived = true;
      env_.CountSql();
      if (auto s = job.row.Save(*env_.store); !s.ok()) return FromModel(s.error());
    }
    // This flag is kept in the cached job and compared on its own. If its write fails, a repeated
    // call skips the row that is already marked and tries the cache again.
    if (job.RequireInstantRemoval != require_instant_removal) {
      job.RequireInstantRemoval = require_instant_removal;
      if (Status ce = SaveCache(job); !ce.ok()) return ce.error();
    }
    if (job.row.state == models::kFileJobFinished) finished = std::move(job);
    return {};
  });
  if (!e.ok()) {
    // `name` is empty when `SafeDo` failed before running the action; the file id then stands in
    // for it.
    TLOGF_ERROR("%s failed to update being archived, err: %s", name.empty() ? file_id.c_str() : name.c_str(),
                e.error().message.c_str());
    return e;
  }
  if (finished) {
    TLOGF_INFO("%s notify finish again for being archived", finished->String().c_str());
    NotifyFinish(*finished);
  }
  return {};
}

Status FileJobManage::UpsertRetrieveFileJobsForDownload(const std::string& package_id, const std::string& user_id,
                                                       const std::string& file_id) {
  env_.CountSql();
  auto jobs = models::GetPackageFileJobs(*env_.store, package_id, user_id, models::kOpUpload);
  if (!jobs.ok()) {
    TLOGF_ERROR("[UpsertFileJobsForDownload] failed to get file jobs from db, err: %s\n",
                jobs.error().message.c_str());
    return FromModel(jobs.error());
  }
  // With upload jobs present, just the one for the requested file is completed. If none of them
  // matches, nothing changes and the call succeeds.
  if (!jobs->empty()) {
    for (auto& j : *jobs) {
      if (j.file_id != file_id) continue;
      env_.CountSql();
      auto f = models::GetFile(*env_.store, file_id);
      if (!f.ok()) return FromModel(f.error());
      j.MarkTransferDone(*f);
      env_.CountSql();
      if (auto s = j.Save(*env_.store); !s.ok()) return FromModel(s.error());
      // Loads the saved row again under the job's lock, completes the cached segments and notifies
      // the watchers.
      return FileJobForceFinish(user_id, file_id, models::kOpUpload);
    }
    return {};
  }
  env_.CountSql();
  auto files = models::GetPackageFiles(*env_.store, package_id);
  if (!files.ok()) return FromModel(files.error());
  std::vector<models::FileJob> rows;
  // Without any upload jobs, one is made for each file of the package, not just the requested one.
  // The others stay idle until a later call finds them through the branch above.
  for (const auto& f : *files) {
    models::FileJob r;
    r.id = appkit::GetMongoObjectId();
    r.file_id = f.id;
    r.operation = models::kOpUpload;
    r.user_id = user_id;
    r.package_id = package_id;
    r.state = models::kFileJobIdle;
    r.archived = true;
    r.transmission_type = models::kTransmissionRetrieve;
    if (f.id == file_id) r.MarkTransferDone(f);
    rows.push_back(std::move(r));
  }
  env_.CountSql();
  // One transaction for all rows: a partial set would make the next call take the branch for
  // existing jobs and never add the missing ones.
  auto st = env_.store->InTransaction([&](utils::db::Tx& tx) -> models::Status {
    return models::InsertFileJobs(*env_.store, tx, rows);
  });
  if (!st.ok()) return FromModel(st.error());
  return {};
}

}  // namespace tarni::transfer::core
