// Package deletion: soft deletion of the rows, then task stops, file
// deletion at the zones, cache clearing and the delete notifications; and
// the real removal of the rows when the delayed deletion is due.
#include <map>
#include <optional>

#include "wire/transfer/storage_url.h"
#include "transfer/models/tables.h"
#include "transfer/service/core/packages/internal.h"
#include "transfer/service/core/packages/package_job.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

// Builds the record that is sent to a zone for one stored file. The values are copied from the row
// except the first segment number, which no column holds and which comes from the default
// unpacker.
msg::FileInfo ToFileInfo(const models::File& f) {
  msg::FileInfo i;
  i.id = f.id;
  i.profile.name = f.name;
  i.profile.size = f.size;
  i.profile.type = f.type;
  i.profile.path = f.path;
  i.profile.abs_path = f.path_abs;
  i.profile.mode = f.mode;
  i.profile.composition = f.composition;
  i.profile.origin_size = f.origin_size;
  i.profile.encryption_type = f.encryption_type;
  i.profile.encryption_block_size = static_cast<uint32_t>(f.encryption_block_size);
  i.profile.digest_method = f.digest_method;
  i.profile.digest = f.digest;
  i.package_id = f.package_id;
  i.project_id = f.project_id;
  i.num_segs = f.num_segs;
  i.seg_avg_size = f.seg_avg_size;
  i.storage = f.storage;
  i.storage_mode = f.storage_mode;
  i.seg_start_no = DefaultUnpacker().SegStartNo();
  return i;
}

namespace {


// Every download job of the package, disabled and soft-deleted ones included.
models::Result<std::vector<models::PackageJob>> AllDownloadJobs(models::Store& s, const std::string& package_id) {
  auto rows = s.db().Query(models::PackageJobTable().SelectSql() + " WHERE package_id=? and operation=?",
                           {package_id, models::kOpDownload});
  if (!rows.ok()) return rows.error();
  return models::PackageJob::Schema().FromRows(*rows);
}

// Marks the package and then its jobs in one transaction. An error from either mark is returned
// from the callback, so the second is not tried after the first has failed and the two are meant
// to change together or not at all.
models::Status SoftDeletePackage(models::Store& s, const std::string& package_id, const std::string& deleted_by) {
  return s.InTransaction([&](db::Tx& tx) -> models::Status {
    if (auto st = models::PackageSoftDelete(s, tx, package_id, deleted_by); !st.ok()) return st;
    return models::PackageJobsSoftDelete(s, tx, package_id);
  });
}

}  // namespace

// Groups the files on the caller's thread and leaves the network work to one background task per
// zone, so a slow zone does not prolong the lock held by DeleteInternal. Files at zones A, B and A
// give two tasks, A with two files and B with one. Nothing is returned: failures are only logged,
// and the deletion goes on.
void PackageJobManage::DeleteZoneFiles(const std::string& package_id, const std::vector<models::File>& files) {
  // Grouped by the zone named in each stored file's URL, in the files' order.
  std::map<std::string, std::vector<msg::FileInfo>> by_zone;
  for (const auto& f : files) {
    if (f.storage.empty()) continue;  // never uploaded
    auto url = msg::ParseStorageUrl(f.storage);
    if (!url) {
      TLOGF_WARNING("[delete package %s] file %s has a storage URL that does not parse", package_id.c_str(),
                    f.id.c_str());
      continue;
    }
    by_zone[url->zone_id].push_back(ToFileInfo(f));
  }
  if (by_zone.empty()) return;
  if (!opts_.use_manage_rpc) return;  // the zone's address comes only from the manager
  for (auto& [zone_id, infos] : by_zone) {
    // The zone id is copied and the list moved into the task, because the map is gone by the time
    // the task runs.
    bg_->Post([this, package_id, zone_id = zone_id, infos = std::move(infos)] {
      if (!opts_.manager || !opts_.zone_files) {
        TLOGF_ERROR("[delete package %s] no manager or zone client: %zu files at zone %s stay", package_id.c_str(),
                    infos.size(), zone_id.c_str());
        return;
      }
      msg::ZoneA zone;
      // The zone is looked up once per task, before the first batch; without it there is nowhere
      // to send the list, so the whole task ends.
      if (Status st = opts_.manager->GetZoneA(zone_id, &zone); !st.ok()) {
        TLOGF_ERROR("[delete package %s] GetZoneA(%s) error: %s", package_id.c_str(), zone_id.c_str(),
                    service::AnswerText(st.error()).c_str());
        return;
      }
      // A setting of 0 falls back to 200, since a zero step would keep the loop below from
      // advancing. With 450 files and a batch of 200 the requests carry 200, 200 and 50 files; the
      // min keeps the last range inside the list.
      const size_t batch = opts_.zone_delete_batch > 0 ? opts_.zone_delete_batch : 200;
      for (size_t start = 0; start < infos.size(); start += batch) {
        std::vector<msg::FileInfo> part(infos.begin() + static_cast<std::ptrdiff_t>(start),
                                        infos.begin() + static_cast<std::ptrdiff_t>(std::min(infos.size(), start + batch)));
        // A failed batch is logged and the loop goes on, so one bad request does not hold back the
        // remaining files of the zone.
        if (Status st = opts_.zone_files->DeleteFiles(zone, part); !st.ok())
          TLOGF_ERROR("[delete package %s] zone %s DeleteFiles of %zu files error: %s", package_id.c_str(),
                      zone_id.c_str(), part.size(), service::AnswerText(st.error()).c_str());
      }
    });
  }
}

// Drops the cache entry of each given package job and then those of its file jobs. Cache errors
// are ignored on purpose of the flow: the rows are already marked, so a leftover entry must not
// fail the deletion.
void PackageJobManage::ClearJobCaches(const std::string& package_id, const std::vector<models::PackageJob>& jobs,
                                      const std::vector<models::FileJobWithFile>& upload_file_jobs) {
  for (const auto& j : jobs) {
    (void)DelCache(j.id);
    // Without a file-job manager only the package job's own entry can be dropped.
    if (!opts_.file_jobs) continue;
    if (j.operation == models::kOpUpload) {
      // The upload side's file jobs were read already.
      std::vector<std::string> ids;
      // The list covers the package's upload side, so it is narrowed to the file jobs of this
      // job's user.
      for (const auto& it : upload_file_jobs)
        if (it.file_job.user_id == j.user_id) ids.push_back(it.file_job.id);
      (void)opts_.file_jobs->ClearFileJobsCache(ids);
      continue;
    }
    env_.CountSql();
    // Download file jobs were not read earlier, so each download job costs one query here. A
    // failed read skips that job's file jobs only.
    auto fjs = models::GetPackageFileJobs(*env_.store, package_id, j.user_id, static_cast<int>(j.operation));
    if (!fjs.ok()) {
      TLOGF_ERROR("[delete package %s] read file jobs of %s: %s", package_id.c_str(), j.id.c_str(),
                  fjs.error().message.c_str());
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& fj : *fjs) ids.push_back(fj.id);
    (void)opts_.file_jobs->ClearFileJobsCache(ids);
  }
}

// Passes no busy flag, so a caller sees a busy lock as an ordinary error; the instant removal in
// FinishAllStep calls DeleteInternal directly to tell the two apart.
Status PackageJobManage::PackageDelete(const std::string& package_id, const std::string& deleted_by) {
  return DeleteInternal(package_id, deleted_by, nullptr);
}

// Deletes under the upload job's lock, in a fixed order: read everything, mark the rows, then stop
// tasks, clean up and notify from the copies in memory. The optional busy flag becomes true only
// when the lock could not be taken, which tells the caller that a later attempt may succeed.
Status PackageJobManage::DeleteInternal(const std::string& package_id, const std::string& deleted_by, bool* busy) {
  if (busy) *busy = false;
  TLOGF_INFO("package delete: %s by %s\n", package_id.c_str(), deleted_by.c_str());
  models::Store& store = *env_.store;
  auto fail = [&](const Status& e) {
    TLOGF_ERROR("package delete: %s, err:%s\n", package_id.c_str(), e.error().message.c_str());
    return e;
  };
  env_.CountSql();
  // The upload job's id names the lock, so this read has to come first. If it fails, the deletion
  // ends before anything is locked or changed.
  auto up = models::GetUploadPackageJobUnscoped(store, package_id);
  if (!up.ok()) return fail(FromModel(up.error()));

  // SafeDoUpload takes the same lock, so the finish-all and unfinish-all steps cannot change the
  // upload row in the middle of a deletion.
  Lock lock(*this, up->id);
  if (Status e = lock.Take(); !e.ok()) {
    if (busy) *busy = true;
    return fail(e);
  }
  // Reading and marking a large package (up to 20,000 files with their
  // jobs) can outlast the lock's expiry: it is renewed meanwhile, and a lost
  // lock stops the removal before its commit.
  std::optional<LockHeart> heart;
  // Renewing at a third of the expiry leaves room for a late renewal: 30 s gives one every 10 s.
  // Integer division turns an expiry of 2 ms into 0, which the floor raises to 1 ms.
  heart.emplace(lock.held(), std::max(env_.locks->options().expiry / 3, std::chrono::milliseconds(1)));
  // Every exit after this point goes through here. The renewal is stopped before the lock is
  // released, so it cannot act on a lock that is no longer held.
  auto finish = [&] {
    heart.reset();
    auto held = lock.Release();
    std::lock_guard g(stats_mu_);
    last_delete_hold_ = held;
  };

  env_.CountSql(4);
  auto pkg = models::GetPackage(store, package_id);
  // The comma operator runs finish first and then returns the value of fail, so the lock is
  // released before the error is logged.
  if (!pkg.ok()) return finish(), fail(FromModel(pkg.error()));
  auto files = models::GetPackageFiles(store, package_id, nullptr, true);
  if (!files.ok()) return finish(), fail(FromModel(files.error()));
  auto downloads = AllDownloadJobs(store, package_id);
  if (!downloads.ok()) return finish(), fail(FromModel(downloads.error()));
  auto fjs = models::GetFileJobsWithFile(store, package_id, models::kOpUpload);
  if (!fjs.ok()) return finish(), fail(FromModel(fjs.error()));
  TLOGF_DEBUG("package delete: %s, %zu upload file jobs", package_id.c_str(), fjs->size());
  TLOGF_INFO("package delete: %s by %s, load data over\n", package_id.c_str(), deleted_by.c_str());

  // The rows are marked first: a failed commit leaves the package live with
  // its transfers and stored files untouched.
  TLOGF_INFO("[delete package %s],  delete records\n", package_id.c_str());
  // Nothing has been written yet, so a lock lost during the reads ends the call with the package
  // unchanged.
  if (heart->lost()) {
    finish();
    return fail(Error::Make(ErrorKind::kLockLost, "package job lock lost before the removal"));
  }
  env_.CountSql();
  // Once this succeeds the deletion counts as done: later failures are logged, and the call still
  // returns success.
  if (auto s = SoftDeletePackage(store, package_id, deleted_by); !s.ok()) {
    finish();
    return fail(FromModel(s.error()));
  }

  TLOGF_INFO("[delete package %s],  stop tasks\n", package_id.c_str());
  models::TaskFilter tf;
  tf.package_id = package_id;
  tf.state_class = 0;
  env_.CountSql();
  auto tasks = models::GetTasks(store, &tf);
  // A failed read leaves the tasks unstopped but does not end the deletion, because the rows are
  // already marked.
  if (!tasks.ok())
    TLOGF_ERROR("[delete package %s] read running tasks: %s", package_id.c_str(), tasks.error().message.c_str());
  else
    StopTasks(*tasks, "[delete package " + package_id + "]");

  TLOGF_INFO("[delete package %s], request zone to delete files\n", package_id.c_str());
  DeleteZoneFiles(package_id, *files);

  TLOGF_INFO("[delete package %s],  clear caches\n", package_id.c_str());
  std::vector<models::PackageJob> jobs{*up};
  jobs.insert(jobs.end(), downloads->begin(), downloads->end());
  ClearJobCaches(package_id, jobs, *fjs);

  TLOGF_INFO("[delete package %s], notify\n", package_id.c_str());
  PackageDeletionContext ctx{*pkg, *up, *downloads, deleted_by};
  // Runs on a background worker from its own copies, so slow watchers do not prolong the lock. The
  // file jobs are moved here, which is possible only because ClearJobCaches has finished with
  // them. Package watchers are told before the single file jobs are.
  bg_->Post([this, ctx = std::move(ctx), fjs = std::move(*fjs)] {
    NotifyDeleteWithContext(ctx);
    if (!opts_.file_jobs) return;
    for (const auto& it : fjs) {
      FileJob job;
      job.row = it.file_job;
      opts_.file_jobs->NotifyDelete(job, it.file);
    }
  });
  // The recorded hold covers the reads, the marking and the cache clearing, but does not wait for
  // the posted zone requests and notifications.
  finish();
  return {};
}

// Removes the package, its jobs, files, file jobs and tasks in one transaction and stops at the
// first error. It touches database rows only: no zone request, cache clearing or notification
// starts from here.
Status PackageJobManage::RealDeletePackage(const std::string& package_id) {
  TLOGF_INFO("real delete package records, %s\n", package_id.c_str());
  models::Store& store = *env_.store;
  env_.CountSql();
  auto st = store.InTransaction([&](db::Tx& tx) -> models::Status {
    if (auto s = models::PackageDelete(store, tx, package_id); !s.ok()) return s;
    if (auto s = models::PackageJobsDelete(store, tx, package_id); !s.ok()) return s;
    if (auto s = models::FilesDeleteByPackage(store, tx, package_id); !s.ok()) return s;
    if (auto s = models::FileJobsDeleteByPackage(store, tx, package_id); !s.ok()) return s;
    return models::TasksDeleteByPackage(store, tx, package_id);
  });
  if (!st.ok()) {
    TLOGF_ERROR("real delete package records, %s failed: %s", package_id.c_str(), st.error().message.c_str());
    return FromModel(st.error());
  }
  return {};
}

}  // namespace tarni::transfer::core
