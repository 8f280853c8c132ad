// Making and changing packages: creation with files and jobs, added files,
// receivers added, revived and removed, and package-job resets.
#include <algorithm>
#include <map>

#include "transfer/service/core/packages/internal.h"
#include "transfer/service/core/packages/package_job.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

namespace {

// Segments and ids of the file at position `index` of the package.
models::Status PrepareFile(models::File& f, const models::Package& pkg, int64_t index, const Unpacker& unpacker) {
  if (f.id.empty()) {
    auto id = unpacker.GenerateFileId(pkg.id, index);
    if (!id.ok()) return models::Error::Invalid(id.error);
    f.id = id.value;
  }
  if (f.size != 0) {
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
  if (std::string why = CheckFileSegmenting(f.size, f.num_segs, f.seg_avg_size); !why.empty())
    return models::Error::Invalid("file " + f.name + ": " + why);
  f.package_id = pkg.id;
  f.project_id = pkg.project_id;
  return {};
}

}  // namespace

Status PackageJobManage::CreatePackage(const std::string& user_id, models::Package& pkg,
                                      std::vector<models::File>& files, const std::vector<std::string>& receivers,
                                      const Unpacker& unpacker) {
  const bool retrieve = !receivers.empty() && receivers[0] == kReceiverRetrieve;
  models::Store& store = *env_.store;
  env_.CountSql();
  auto st = store.InTransaction([&](db::Tx& tx) -> models::Status {
    if (pkg.id.empty()) pkg.id = unpacker.GeneratePackageId(user_id, pkg.title, pkg.notes);
    pkg.size = 0;
    pkg.origin_size = 0;
    for (const auto& f : files) {
      pkg.size += f.size;
      pkg.origin_size += f.origin_size;
    }
    if (static_cast<int64_t>(files.size()) == pkg.num_files) pkg.is_closed = true;
    if (auto s = pkg.Insert(store, tx); !s.ok()) return s;
    for (size_t i = 0; i < files.size(); ++i)
      if (auto s = PrepareFile(files[i], pkg, static_cast<int64_t>(i), unpacker); !s.ok()) return s;
    if (auto s = models::InsertFiles(store, tx, files); !s.ok()) return s;

    models::PackageJob up;
    up.user_id = user_id;
    up.package_id = pkg.id;
    up.operation = models::kOpUpload;
    up.is_read = true;
    up.transmission_type = models::kTransmissionNormal;
    if (retrieve) {
      up.start_at = up.finish_at = models::Now();
      up.state = models::kPkgJobFinished;
      up.save_mode = models::kSaveModeArchive;
      up.transmission_type = models::kTransmissionRetrieve;
    } else {
      for (const auto& r : receivers) {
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
  if (retrieve) return {};
  NotifyCreate(user_id, pkg.id, models::kOpUpload);
  for (const auto& r : receivers)
    if (r != kReceiverArchive) NotifyCreate(r, pkg.id, models::kOpDownload);
  return {};
}

Status PackageJobManage::PackageAddFiles(PackageJob& job, std::vector<models::File>& files,
                                        const Unpacker& unpacker) {
  return PackageJobSafeDo(
      job.row.user_id, job.row.package_id, static_cast<int>(job.row.operation), [&](PackageJob& j) -> Status {
        models::Store& store = *env_.store;
        env_.CountSql();
        auto pkg = models::GetPackage(store, j.row.package_id);
        if (!pkg.ok()) return FromModel(pkg.error());
        int64_t f = -1;
        if (!files.empty()) {
          if (pkg->is_closed) return Error::Invalid(kErrPackageIsClosed);
          env_.CountSql();
          auto n = models::CountPackageFiles(store, pkg->id);
          int64_t have = n.ok() ? *n : 0;
          if (pkg->num_files < have + static_cast<int64_t>(files.size())) return Error::Invalid(kErrPackageAddTooManyFiles);
          if (Status e = AddFilesTx(pkg->id, files, unpacker); !e.ok()) return e;
          env_.CountSql(3);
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
        if (files.empty() || f == pkg->num_files) pkg->is_closed = true;
        env_.CountSql();
        if (auto s = pkg->Save(store); !s.ok()) {
          TLOGF_ERROR("package %s save after adding files: %s", pkg->id.c_str(), s.error().message.c_str());
          return FromModel(s.error());
        }
        return {};
      });
}

Status PackageJobManage::AddFilesTx(const std::string& package_id, std::vector<models::File>& files,
                                   const Unpacker& unpacker) {
  models::Store& store = *env_.store;
  env_.CountSql(3);
  auto st = store.InTransaction([&](db::Tx& tx) -> models::Status {
    auto pkg = models::GetPackage(store, package_id);
    if (!pkg.ok()) return pkg.error();
    auto count = models::CountPackageFiles(store, package_id);
    if (!count.ok()) return count.error();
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

Status PackageJobManage::AddReceiver(const std::string& package_id, const std::string& user_id) {
  models::Store& store = *env_.store;
  env_.CountSql();
  auto row = models::GetPackageJob(store, user_id, package_id, models::kOpDownload);
  if (!row.ok() && !models::IsNotExist(row.error())) return FromModel(row.error());
  if (row.ok()) {
    if (!row->is_disable) return Error::Make(ErrorKind::kDuplicate, kErrAlreadyReceiver);
    // A removed receiver comes back: the same job, reset, with a new create time.
    auto job = Load(*row);
    if (!job.ok()) return job.error();
    return ResetJob((*job), true, true, true);
  }
  models::PackageJob dj;
  dj.user_id = user_id;
  dj.package_id = package_id;
  dj.operation = models::kOpDownload;
  dj.state = models::kPkgJobIdle;
  dj.is_read = false;
  dj.transmission_type = 0;
  env_.CountSql();
  if (auto s = dj.Insert(store, store.db()); !s.ok()) return FromModel(s.error());
  return {};
}

void PackageJobManage::StopTasks(const std::vector<models::Task>& tasks, const std::string& what) {
  std::map<std::string, std::vector<std::string>> by_zone;
  for (const auto& t : tasks) by_zone[t.zone_id].push_back(t.id);
  for (auto& [zone, ids] : by_zone) {
    if (!opts_.tasks_stop) {
      TLOGF_ERROR("%s: no task stopper, %zu tasks at zone %s keep running", what.c_str(), ids.size(), zone.c_str());
      continue;
    }
    bg_->Post([this, zone = zone, ids = std::move(ids), what] {
      if (Status st = opts_.tasks_stop(zone, ids); !st.ok())
        TLOGF_ERROR("%s: stop %zu tasks at zone %s: %s", what.c_str(), ids.size(), zone.c_str(),
                    st.error().message.c_str());
    });
  }
}

Status PackageJobManage::RemoveReceiver(const std::string& package_id, const std::string& user_id,
                                       const std::string& remover) {
  TLOGF_INFO("[remove receiver], package:%s user:%s, stop tasks\n", package_id.c_str(), user_id.c_str());
  models::Store& store = *env_.store;
  models::TaskFilter f;
  f.user_id = user_id;
  f.package_id = package_id;
  f.operation = models::kOpDownload;
  f.state_class = 0;
  env_.CountSql();
  auto tasks = models::GetTasks(store, &f);
  if (!tasks.ok())
    TLOGF_ERROR("[remove receiver] package:%s user:%s, read tasks: %s", package_id.c_str(), user_id.c_str(),
                tasks.error().message.c_str());
  else
    StopTasks(*tasks, "[remove receiver] package " + package_id);
  return PackageJobSafeDo(user_id, package_id, models::kOpDownload, [&](PackageJob& j) -> Status {
    env_.CountSql(2);
    if (auto s = j.row.Disable(store, remover); !s.ok()) return FromModel(s.error());
    if (auto s = models::TasksDeleteByPackageJob(store, store.db(), user_id, package_id, models::kOpDownload);
        !s.ok())
      return FromModel(s.error());
    return {};
  });
}

RecipientsResult PackageJobManage::PackageModifyRecipients(PackageJob& upload, const std::vector<std::string>& add,
                                                           const std::vector<std::string>& remove,
                                                           const std::string& remover) {
  RecipientsResult res;
  const std::string& pkg_id = upload.row.package_id;
  for (const auto& u : add) {
    if (Status e = AddReceiver(pkg_id, u); !e.ok()) {
      TLOGF_ERROR("package(%s) add receiver(%s) failed, %s\n", pkg_id.c_str(), u.c_str(), e.error().message.c_str());
      res.failed_add.push_back(u);
    } else {
      res.added.push_back(u);
    }
  }
  for (const auto& u : remove) {
    if (Status e = RemoveReceiver(pkg_id, u, remover); !e.ok()) {
      TLOGF_ERROR("package(%s) remove receiver(%s) failed, %s\n", pkg_id.c_str(), u.c_str(), e.error().message.c_str());
      res.failed_remove.push_back(u);
    } else {
      res.removed.push_back(u);
    }
  }
  for (const auto& u : res.added) NotifyCreate(u, pkg_id, models::kOpDownload);
  if (!res.removed.empty()) NotifyReceiversRemoved(pkg_id, res.removed, remover);
  const bool named_add = !add.empty(), named_remove = !remove.empty();
  if (named_add || named_remove) {
    RunWithRetry("modify recipients of " + pkg_id, [this, pkg_id, named_add, named_remove]() {
      return RecipientsUploadStep(pkg_id, named_add, named_remove);
    });
  }
  return res;
}

// After receivers changed: a request that named users to add un-finishes a
// finished-all package; one that named users to remove checks finish-all.
PackageJobManage::StepOutcome PackageJobManage::RecipientsUploadStep(const std::string& package_id, bool named_add,
                                                                     bool named_remove) {
  auto u = GetUploadPackageJob(package_id);
  if (!u.ok()) {
    TLOGF_ERROR("modify recipients: package %s upload job: %s", package_id.c_str(), u.error().message.c_str());
    return StepOutcome::kDone;
  }
  bool unfinished = false, finished_all = false, busy = false;
  Status e = SafeDoUpload(
      (*u),
      [&](PackageJob& j) -> Status {
        if (named_add && j.row.state == models::kPkgJobFinishedAll) {
          j.row.state = models::kPkgJobFinished;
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
  if (busy) return StepOutcome::kLockBusy;
  if (!e.ok()) TLOGF_ERROR("modify recipients %s: %s", u->String().c_str(), e.error().message.c_str());
  if (finished_all) NotifyFinishAll((*u));
  if (unfinished) NotifyUnFinishAll((*u));
  return StepOutcome::kDone;
}

// ------------------------------------------------------------ reset

Status PackageJobManage::ResetJob(PackageJob& job, bool reset_files, bool clear_cache, bool renew_create_at) {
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
    if (!clear_cache) return {};
    (void)DelCache(j.row.id);
    if (reset_files && opts_.file_jobs) {
      env_.CountSql();
      auto fjs = models::GetPackageFileJobs(store, j.row.package_id, j.row.user_id, op);
      if (!fjs.ok()) {
        TLOGF_ERROR("%s read file jobs for cache clearing: %s", j.String().c_str(), fjs.error().message.c_str());
      } else {
        std::vector<std::string> ids;
        for (const auto& fj : *fjs) ids.push_back(fj.id);
        (void)opts_.file_jobs->ClearFileJobsCache(ids);
      }
    }
    return {};
  });
}

Status PackageJobManage::PackageJobReset(PackageJob& job, bool reset_files) {
  if (Status e = ResetJob(job, reset_files, true, false); !e.ok()) return e;
  if (job.row.operation != models::kOpDownload) return {};
  auto u = GetUploadPackageJob(job.row.package_id);
  if (!u.ok()) {
    if (!IsNotExist(u.error())) return u.error();
    return Error::NotFound(kErrNoUploadJob);
  }
  const std::string pkg_id = job.row.package_id;
  RunWithRetry("reset of " + job.String(), [this, pkg_id]() { return UnFinishAllStep(pkg_id); });
  return {};
}

}  // namespace tarni::transfer::core
