// Making and changing packages: creation with files and jobs, added files,
// receivers added, revived and removed, and package-job resets.
#include <algorithm>
#include <map>
#include <set>

#include "transfer/service/core/packages/internal.h"
#include "transfer/service/core/packages/package_job.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

namespace {

// Segments and ids of the file at position `index` of the package.
models::Status PrepareFile(models::File& f, const models::Package& pkg, int64_t index, const Unpacker& unpacker) {
  // An id that came with the file is kept. Otherwise it is made from the package id and the
  // position, so callers must pass positions that go on from the files already stored.
  if (f.id.empty()) {
    auto id = unpacker.GenerateFileId(pkg.id, index);
    if (!id.ok()) return models::Error::Invalid(id.error);
    f.id = id.value;
  }
  if (f.size != 0) {
    // Replaces whatever segment numbers the file came with. Sizes of 100, 100 and 50, for example,
    // give num_segs 3 and seg_avg_size 100, the size of the first segment.
    auto segs = unpacker.GenerateSegments(f.id, f.size);
    if (!segs.ok()) return models::Error::Invalid(segs.error);
    f.num_segs = static_cast<int64_t>(segs.value.size());
    f.seg_avg_size = segs.value.empty() ? 0 : segs.value[0];
  } else {
    // The segmenting of an empty file is ours, not the client's: a regular
    // file moves as one segment of 0 bytes (its task creates it at the
    // receiver), anything else has no segment.
    f.num_segs = f.type == models::kFileTypeRegular ? 1 : 0;
    f.seg_avg_size = 0;
  }
  // Checks the result of both branches; an empty text means that the numbers fit. The error leaves
  // the caller's transaction, so one bad file keeps the whole set out.
  if (std::string why = CheckFileSegmenting(f.size, f.num_segs, f.seg_avg_size); !why.empty())
    return models::Error::Invalid("file " + f.name + ": " + why);
  f.package_id = pkg.id;
  f.project_id = pkg.project_id;
  return {};
}

}  // namespace

// The package, its files and its jobs are written in one transaction, and watchers are told only
// after it has succeeded, so they never hear of a package that was not stored. A given package id
// is kept; otherwise the unpacker makes one, and the caller finds it in pkg.
Status PackageJobManage::CreatePackage(const std::string& user_id, models::Package& pkg,
                                      std::vector<models::File>& files, const std::vector<std::string>& receivers,
                                      const Unpacker& unpacker) {
  // Only the first receiver is looked at. When it is the retrieve marker, the rest of the list
  // gets no jobs.
  const bool retrieve = !receivers.empty() && receivers[0] == kReceiverRetrieve;
  models::Store& store = *env_.store;
  env_.CountSql();
  auto st = store.InTransaction([&](db::Tx& tx) -> models::Status {
    if (pkg.id.empty()) pkg.id = unpacker.GeneratePackageId(user_id, pkg.title, pkg.notes);
    // The totals are built from the files, whatever the caller had put in the package.
    pkg.size = 0;
    pkg.origin_size = 0;
    for (const auto& f : files) {
      pkg.size += f.size;
      pkg.origin_size += f.origin_size;
    }
    // The flag is set here but not cleared. With num_files 3, a creation with 3 files closes the
    // package at once, while one with 2 leaves it as it came, and PackageAddFiles can bring the
    // last file if it is open.
    if (static_cast<int64_t>(files.size()) == pkg.num_files) pkg.is_closed = true;
    // The package id must be settled by now, because file ids are made from it.
    if (auto s = pkg.Insert(store, tx); !s.ok()) return s;
    for (size_t i = 0; i < files.size(); ++i)
      if (auto s = PrepareFile(files[i], pkg, static_cast<int64_t>(i), unpacker); !s.ok()) return s;
    if (auto s = models::InsertFiles(store, tx, files); !s.ok()) return s;

    // Prepared before the receivers are walked but inserted after them, because the archive marker
    // in the list changes its save mode and transmission type.
    models::PackageJob up;
    up.user_id = user_id;
    up.package_id = pkg.id;
    up.operation = models::kOpUpload;
    up.is_read = true;
    up.transmission_type = models::kTransmissionNormal;
    if (retrieve) {
      // Nothing is uploaded by the user for a retrieve, so the job is stored as finished from the
      // start, with the same moment for start and finish.
      up.start_at = up.finish_at = models::Now();
      up.state = models::kPkgJobFinished;
      up.save_mode = models::kSaveModeArchive;
      up.transmission_type = models::kTransmissionRetrieve;
    } else {
      for (const auto& r : receivers) {
        // This marker is no user: it turns the upload job into an archiving one and gets no
        // download job.
        if (r == kReceiverArchive) {
          up.save_mode = models::kSaveModeArchive;
          up.transmission_type = models::kTransmissionArchive;
          continue;
        }
        models::PackageJob dj;
        dj.user_id = r;
        dj.package_id = pkg.id;
        dj.operation = models::kOpDownload;
        dj.is_read = false;
        dj.transmission_type = models::kTransmissionNormal;
        dj.state = models::kPkgJobIdle;
        if (auto s = dj.Insert(store, tx); !s.ok()) return s;
      }
    }
    return up.Insert(store, tx);
  });
  if (!st.ok()) {
    TLOGF_ERROR("create package %s failed: %s", pkg.id.c_str(), st.error().message.c_str());
    return FromModel(st.error());
  }
  // A retrieve package is created without telling the watchers.
  if (retrieve) return {};
  NotifyCreate(user_id, pkg.id, models::kOpUpload);
  for (const auto& r : receivers)
    if (r != kReceiverArchive) NotifyCreate(r, pkg.id, models::kOpDownload);
  return {};
}

// Runs under the job's lock, so the count, the limit checks and the insert of one request are not
// mixed with those of another. A call without files is the way to close a package early.
Status PackageJobManage::PackageAddFiles(PackageJob& job, std::vector<models::File>& files,
                                        const Unpacker& unpacker, uint64_t max_size) {
  return PackageJobSafeDo(
      job.row.user_id, job.row.package_id, static_cast<int>(job.row.operation), [&](PackageJob& j) -> Status {
        models::Store& store = *env_.store;
        env_.CountSql();
        auto pkg = models::GetPackage(store, j.row.package_id);
        if (!pkg.ok()) return FromModel(pkg.error());
        int64_t f = -1;
        if (!files.empty()) {
          // Checked only when files are given, so closing a package that is closed already
          // succeeds.
          if (pkg->is_closed) return Error::Invalid(kErrPackageIsClosed);
          env_.CountSql();
          auto n = models::CountPackageFiles(store, pkg->id);
          // A count that failed refuses the files: it guards num_files.
          if (!n.ok()) return FromModel(n.error());
          // With num_files 5 and 3 files stored, 2 more are accepted and 3 more are refused. The
          // whole request is refused; no part of it is added.
          if (pkg->num_files < *n + static_cast<int64_t>(files.size())) return Error::Invalid(kErrPackageAddTooManyFiles);
          // A max_size of 0 means no limit.
          if (max_size > 0) {
            // An unsigned sum that wraps would come out small and pass the limit, so the addition
            // reports overflow and the request is refused.
            uint64_t added = 0;
            for (const auto& file : files)
              if (__builtin_add_overflow(added, file.size, &added)) return Error::Invalid("file sizes overflow");
            // Compares with the room left instead of adding to pkg->size, which could wrap; the
            // first test keeps the subtraction from going below zero. With a limit of 1000 and 900
            // stored, 100 bytes pass and 101 do not.
            if (pkg->size > max_size || added > max_size - pkg->size)
              return Error::Make(ErrorKind::kTooLarge, "package " + pkg->id + " would exceed its size limit");
          }
          if (Status e = AddFilesTx(pkg->id, files, unpacker); !e.ok()) return e;
          env_.CountSql(3);
          // The totals are read back from the stored files and not added to the old values. If an
          // earlier call stored its files but failed to save the package, the next successful one
          // brings the totals right again.
          auto count = models::CountPackageFiles(store, pkg->id);
          auto size = models::SumPackageFileSize(store, pkg->id, false);
          auto origin = models::SumPackageFileSize(store, pkg->id, true);
          if (!count.ok() || !size.ok() || !origin.ok()) {
            const auto& err = !count.ok() ? count.error() : !size.ok() ? size.error() : origin.error();
            TLOGF_ERROR("package %s totals after adding files: %s", pkg->id.c_str(), err.message.c_str());
            return FromModel(err);
          }
          f = *count;
          pkg->size = *size;
          pkg->origin_size = *origin;
        }
        // Closes on an explicit empty call or when the last expected file has arrived. In the
        // empty case f is still -1 and the totals are left alone.
        if (files.empty() || f == pkg->num_files) pkg->is_closed = true;
        env_.CountSql();
        if (auto s = pkg->Save(store); !s.ok()) {
          TLOGF_ERROR("package %s save after adding files: %s", pkg->id.c_str(), s.error().message.c_str());
          return FromModel(s.error());
        }
        return {};
      });
}

// Inserts the files in one transaction and then tells the watchers which download users are
// concerned. The caller must hold the upload job's lock, since the new positions are taken from a
// count.
Status PackageJobManage::AddFilesTx(const std::string& package_id, std::vector<models::File>& files,
                                   const Unpacker& unpacker) {
  models::Store& store = *env_.store;
  env_.CountSql(3);
  auto st = store.InTransaction([&](db::Tx& tx) -> models::Status {
    auto pkg = models::GetPackage(store, package_id);
    if (!pkg.ok()) return pkg.error();
    auto count = models::CountPackageFiles(store, package_id);
    if (!count.ok()) return count.error();
    // Positions go on after the stored files: with 3 stored, the new ones get 3, 4 and so on, as
    // creation used 0, 1 and 2.
    for (size_t i = 0; i < files.size(); ++i)
      if (auto s = PrepareFile(files[i], *pkg, *count + static_cast<int64_t>(i), unpacker); !s.ok()) return s;
    return models::InsertFiles(store, tx, files);
  });
  if (!st.ok()) {
    TLOGF_ERROR("package %s add files failed: %s", package_id.c_str(), st.error().message.c_str());
    return FromModel(st.error());
  }
  env_.CountSql();
  auto jobs = models::GetDownloadPackageJobs(store, package_id);
  if (!jobs.ok()) return FromModel(jobs.error());
  std::vector<std::string> users;
  for (const auto& j : *jobs) users.push_back(j.user_id);
  // Runs while the caller holds the upload job's lock.
  NotifyAddFiles(package_id, users, models::kOpDownload, files);
  return {};
}

// ------------------------------------------------------------ receivers

void PackageJobManage::StopTasks(const std::vector<models::Task>& tasks, const std::string& what) {
  // Grouped so that a zone gets one call with its whole list of tasks.
  std::map<std::string, std::vector<std::string>> by_zone;
  for (const auto& t : tasks) by_zone[t.zone_id].push_back(t.id);
  for (auto& [zone, ids] : by_zone) {
    if (!opts_.tasks_stop) {
      TLOGF_ERROR("%s: no task stopper, %zu tasks at zone %s keep running", what.c_str(), ids.size(), zone.c_str());
      continue;
    }
    // Posted because callers may hold job locks and should not wait for a zone. The captures own
    // their data, as the map and the caller's list may be gone when the step runs; a failed stop
    // is logged and not tried again here.
    bg_->Post([this, zone = zone, ids = std::move(ids), what] {
      if (Status st = opts_.tasks_stop(zone, ids); !st.ok())
        TLOGF_ERROR("%s: stop %zu tasks at zone %s: %s", what.c_str(), ids.size(), zone.c_str(),
                    st.error().message.c_str());
    });
  }
}

// Meant for use after the database change has been committed, which is why a failure to read the
// file jobs is logged and not returned: the change itself stands.
void PackageJobManage::ClearCachesOfJob(const PackageJob& j, int op, bool files) {
  (void)DelCache(j.row.id);
  if (!files || !opts_.file_jobs) return;
  env_.CountSql();
  auto fjs = models::GetPackageFileJobs(*env_.store, j.row.package_id, j.row.user_id, op);
  if (!fjs.ok()) {
    TLOGF_ERROR("%s read file jobs for cache clearing: %s", j.String().c_str(), fjs.error().message.c_str());
    return;
  }
  std::vector<std::string> ids;
  for (const auto& fj : *fjs) ids.push_back(fj.id);
  (void)opts_.file_jobs->ClearFileJobsCache(ids);
}

namespace {

// Keeps the first place of a name and drops empty ones: "b", "", "a", "b" becomes "b", "a".
std::vector<std::string> InOrderOnce(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& u : in)
    if (!u.empty() && std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  return out;
}


}  // namespace

// Adds, revives and removes receivers as one change: either the whole request is stored or nothing
// is. Locks are taken first, then the transaction runs, then caches are cleared and tasks stopped
// under the locks, and at the end, without them, watchers are told and the upload job is adjusted.
Result<RecipientsResult> PackageJobManage::PackageModifyRecipients(PackageJob& upload,
                                                                   const std::vector<std::string>& add_in,
                                                                   const std::vector<std::string>& remove_in,
                                                                   const std::string& remover) {
  const std::string pkg_id = upload.row.package_id;
  const std::vector<std::string> add = InOrderOnce(add_in), remove = InOrderOnce(remove_in);
  std::vector<std::string> users = add;
  for (const auto& u : remove)
    if (std::find(users.begin(), users.end(), u) == users.end()) users.push_back(u);
  // Nothing was named, so no lock is taken and the empty result is a success.
  if (users.empty()) return RecipientsResult{};
  models::Store& store = *env_.store;
  auto removing = [&](const std::string& u) { return std::find(remove.begin(), remove.end(), u) != remove.end(); };

  // The download jobs that change (revived or disabled) are changed under
  // their locks; which ones they are is known from the rows, read once
  // without and then again, locked, inside the one transaction of the
  // request. A job that appeared in between (added by a parallel request)
  // makes the request run again with its lock too.
  std::set<std::string> need;
  // The set of needed ids outlives a round and only grows, so a repeated round holds the earlier
  // locks as well as the newly found ones.
  for (int attempt = 0;; ++attempt) {
    env_.CountSql();
    auto rows = models::GetPackageJobsOfUsers(store, store.db(), pkg_id, models::kOpDownload, users, false);
    if (!rows.ok()) return FromModel(rows.error());
    // A job needs its lock if it may be revived or disabled. An active receiver who is merely
    // named again under add does not change and is left unlocked.
    for (const auto& r : *rows)
      if (r.is_disable || r.is_deleted || removing(r.user_id)) need.insert(r.id);
    std::vector<std::unique_ptr<Lock>> locks;  // in id order, so that two requests never wait on each other
    for (const auto& id : need) {
      locks.push_back(std::make_unique<Lock>(*this, id));
      if (Status e = locks.back()->Take(); !e.ok()) return e.error();
    }

    RecipientsResult res;
    bool more_locks = false;  // the transaction must run again with more locks held
    // Its error ends the transaction, and the flag tells the code after it that this was a missing
    // lock and not a real failure.
    auto needs_lock = [&] {
      more_locks = true;
      return models::Error::Make(ErrorKind::kLockBusy, "receiver change needs the lock of a job it did not hold");
    };
    std::vector<PackageJob> revived;
    std::vector<models::Task> running;
    env_.CountSql();
    auto st = store.InTransaction([&](db::Tx& tx) -> models::Status {
      // Starts from empty lists, so a repeated run cannot name a user or a task twice.
      res = RecipientsResult{};
      more_locks = false;
      revived.clear();
      running.clear();
      // The package's row is the request's lock: changes of its receivers
      // run one after the other in every instance.
      if (auto p = models::LockPackage(store, tx, pkg_id); !p.ok()) return p.error();
      auto locked = models::GetPackageJobsOfUsers(store, tx, pkg_id, models::kOpDownload, users, true);
      if (!locked.ok()) return locked.error();
      std::map<std::string, models::PackageJob> by_user;
      for (auto& r : *locked) by_user[r.user_id] = std::move(r);
      std::set<std::string> inserted;
      for (const auto& u : add) {
        auto it = by_user.find(u);
        if (it == by_user.end()) {
          models::PackageJob dj;
          dj.user_id = u;
          dj.package_id = pkg_id;
          dj.operation = models::kOpDownload;
          dj.state = models::kPkgJobIdle;
          dj.is_read = false;
          dj.transmission_type = 0;
          if (auto s = dj.Insert(store, tx); !s.ok()) return s;
          inserted.insert(u);
          // Lets the removal loop find the new job when the same user is also named for removal;
          // that user then appears in both added and removed.
          by_user[u] = dj;
          res.added.push_back(u);
          continue;
        }
        models::PackageJob& r = it->second;
        if (!r.is_disable && !r.is_deleted) continue;  // a receiver already: nothing to do
        // The row was active or absent in the first read and has changed since, so its lock is not
        // held.
        if (!need.count(r.id)) return needs_lock();
        // A removed receiver comes back: the same job, reset, with a new create time.
        if (auto s = models::ResetPackageJob(store, tx, u, pkg_id, models::kOpDownload, true); !s.ok()) return s;
        if (auto s = models::ResetFileJobs(store, tx, u, pkg_id, models::kOpDownload); !s.ok()) return s;
        // Brings the copy in line with the reset row. Without this the removal loop would take a
        // user named in both lists for removed already and skip the removal.
        r.is_disable = r.is_deleted = false;
        PackageJob live;
        live.row = r;
        revived.push_back(std::move(live));
        res.added.push_back(u);
      }
      for (const auto& u : remove) {
        auto it = by_user.find(u);
        // One unknown name fails the whole request, including the additions made above.
        if (it == by_user.end()) return models::Error::NotFound("user " + u + " is no receiver of the package");
        models::PackageJob& r = it->second;
        if (r.is_disable) continue;  // removed already
        // A job inserted by this transaction cannot be seen by others yet, so it needs no lock.
        if (!inserted.count(u) && !need.count(r.id)) return needs_lock();
        TLOGF_INFO("[remove receiver], package:%s user:%s, stop tasks\n", pkg_id.c_str(), u.c_str());
        // Read before the tasks are deleted below, because afterwards they could no longer be
        // found as running and their zones would not be told to stop.
        auto tasks = models::GetRunningTasksOfPackageJob(store, tx, u, pkg_id, models::kOpDownload);
        if (!tasks.ok()) return tasks.error();
        running.insert(running.end(), tasks->begin(), tasks->end());
        if (auto s = r.Disable(store, tx, remover); !s.ok()) return s;
        if (auto s = models::TasksDeleteByPackageJob(store, tx, u, pkg_id, models::kOpDownload); !s.ok()) return s;
        res.removed.push_back(u);
      }
      return {};
    });
    if (!st.ok()) {
      // Attempts 0 to 2 may be repeated, so there are at most four rounds. The continue leaves the
      // loop body and gives the locks back, and the next round takes the larger set from the
      // start, again in id order.
      if (more_locks && attempt < 3) continue;
      TLOGF_ERROR("package(%s) receivers change failed, nothing changed: %s", pkg_id.c_str(),
                  st.error().message.c_str());
      return FromModel(st.error());
    }
    // Committed: the revived jobs' cached forms go (still under their locks),
    // the removed receivers' transfers stop.
    for (const auto& j : revived) ClearCachesOfJob(j, models::kOpDownload, true);
    StopTasks(running, "[remove receiver] package " + pkg_id);
    // Given back by hand, since the scope lasts until the return and the notifications and the
    // upload step below should not run under the receivers' locks.
    locks.clear();

    for (const auto& u : res.added) NotifyCreate(u, pkg_id, models::kOpDownload);
    if (!res.removed.empty()) NotifyReceiversRemoved(pkg_id, res.removed, remover);
    const bool named_add = !add.empty(), named_remove = !remove.empty();
    // Takes copies, because a step that finds the lock busy can run again after this call has
    // returned.
    RunWithRetry("modify recipients of " + pkg_id, [this, pkg_id, named_add, named_remove]() {
      return RecipientsUploadStep(pkg_id, named_add, named_remove);
    });
    return res;
  }
}

// After receivers changed: a request that named users to add un-finishes a
// finished-all package; one that named users to remove checks finish-all.
PackageJobManage::StepOutcome PackageJobManage::RecipientsUploadStep(const std::string& package_id, bool named_add,
                                                                     bool named_remove) {
  // Loads the upload job anew, since a repeated step may run much later than the request. When
  // that fails the step counts as done and is not repeated.
  auto u = GetUploadPackageJob(package_id);
  if (!u.ok()) {
    TLOGF_ERROR("modify recipients: package %s upload job: %s", package_id.c_str(), u.error().message.c_str());
    return StepOutcome::kDone;
  }
  bool unfinished = false, finished_all = false, busy = false;
  Status e = SafeDoUpload(
      (*u),
      [&](PackageJob& j) -> Status {
        // The order matters when both kinds were named: the job first goes back to finished, and
        // the check below then decides from that state.
        if (named_add && j.row.state == models::kPkgJobFinishedAll) {
          j.row.state = models::kPkgJobFinished;
          // The flag takes the result of the save, so a change that was not stored is not
          // announced.
          unfinished = SaveRow(j, "modify recipients");
        }
        if (named_remove && CheckFinishAll(j)) {
          j.row.finish_all_at = models::Now();
          j.row.state = models::kPkgJobFinishedAll;
          finished_all = SaveRow(j, "modify recipients");
        }
        return {};
      },
      &busy);
  // Tells a busy lock apart from an action that failed: the first asks for another run, the second
  // is logged and ends the step.
  if (busy) return StepOutcome::kLockBusy;
  if (!e.ok()) TLOGF_ERROR("modify recipients %s: %s", u->String().c_str(), e.error().message.c_str());
  if (finished_all) NotifyFinishAll((*u));
  if (unfinished) NotifyUnFinishAll((*u));
  return StepOutcome::kDone;
}

// ------------------------------------------------------------ reset

Status PackageJobManage::ResetJob(PackageJob& job, bool reset_files, bool clear_cache, bool renew_create_at) {
  // Row and file jobs are reset in one transaction under the job's lock, so the package job cannot
  // be back at its start while its file jobs still show progress.
  return SafeDo(job, [&](PackageJob& j) -> Status {
    models::Store& store = *env_.store;
    const int op = static_cast<int>(j.row.operation);
    env_.CountSql();
    auto st = store.InTransaction([&](db::Tx& tx) -> models::Status {
      if (auto s = models::ResetPackageJob(store, tx, j.row.user_id, j.row.package_id, op, renew_create_at); !s.ok())
        return s;
      if (reset_files) return models::ResetFileJobs(store, tx, j.row.user_id, j.row.package_id, op);
      return {};
    });
    if (!st.ok()) {
      TLOGF_ERROR("%s reset failed: %s", j.String().c_str(), st.error().message.c_str());
      return FromModel(st.error());
    }
    // Comes after the commit and still under the lock. Cleared earlier, the entries could be
    // filled again from the old rows.
    if (clear_cache) ClearCachesOfJob(j, op, reset_files);
    return {};
  });
}

Status PackageJobManage::PackageJobReset(PackageJob& job, bool reset_files) {
  if (Status e = ResetJob(job, reset_files, true, false); !e.ok()) return e;
  // Resetting an upload job ends here; a download that starts over also means that the package is
  // no longer finished for all receivers.
  if (job.row.operation != models::kOpDownload) return {};
  auto u = GetUploadPackageJob(job.row.package_id);
  if (!u.ok()) {
    // Only a missing upload job is given its own message; other errors pass unchanged. In both
    // cases the reset above has been made and stays.
    if (!IsNotExist(u.error())) return u.error();
    return Error::NotFound(kErrNoUploadJob);
  }
  // Copied for the step, which can run again after the caller's job object is gone.
  const std::string pkg_id = job.row.package_id;
  RunWithRetry("reset of " + job.String(), [this, pkg_id]() { return UnFinishAllStep(pkg_id); });
  return {};
}

}  // namespace tarni::transfer::core
