// The archive job: stores an uploaded file (or every file of an uploaded
// bundle) in the archive store, reports each stored file to the zone in
// batches and then tells the zone the file is archived.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>

#include "archive/jobs/jobs.h"
#include "archive/store/bundle.h"
#include "archive/store/fsutil.h"
#include "utils/utils/log/log.h"
#include "utils/utils/path/path.h"

namespace tarni::archive {

namespace {

using store::Adapter;
using transfer::msg::StorageFile;

transfer::msg::Rfc3339Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return transfer::msg::Rfc3339Time{ns / 1000000000, static_cast<int32_t>(ns % 1000000000)};
}

// The size of a stored file or object; none when it is not there.
Result<std::optional<uint64_t>> StoredSize(Adapter& a, const std::string& path) {
  if (auto* s3 = dynamic_cast<store::S3Adapter*>(&a)) {
    auto h = s3->client().Head(path);
    if (h.ok()) return std::optional<uint64_t>(h->size);
    if (h.error().kind == ErrorKind::kNotFound) return std::optional<uint64_t>();
    return h.error();
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::optional<uint64_t>();
    return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
  }
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<uint64_t>();
  return store::ErrnoError("stat", path, errno);
}

// Stored records waiting for their post, posted `cap` at a time.
class FileQueue {
 public:
  // `on_posted` runs after each batch the zone took.
  FileQueue(const ZoneClient& zone, size_t cap, std::string root, std::function<void()> on_posted = {})
      : zone_(zone), cap_(cap), root_(std::move(root)), on_posted_(std::move(on_posted)) {}

  Status Add(const std::string& target, uint64_t size, const node::msg::TransferTask& t) {
    StorageFile f;
    f.file_id = t.file_id;
    f.package_id = t.package_id;
    f.project_id = t.project_id;
    f.user_id = t.user_id;
    f.size = size;
    f.created_at = f.updated_at = Now();
    f.path = target;
    return Enqueue(std::move(f));
  }
  Status WriteBatch() {
    if (pending_.empty()) return Status::Ok();
    transfer::msg::StorageFileAndMntPath b{root_, pending_};
    auto s = zone_.PostApi("/nodes/storage_file", utils::json::Encode(b));
    if (!s.ok()) return Error::Make(s.error().kind, "writeFileToDB() error: " + s.error().message, s.error().code);
    ++batches_;
    pending_.clear();
    if (on_posted_) on_posted_();
    return Status::Ok();
  }

 private:
  Status Enqueue(StorageFile f) {
    // Every occurrence of the root goes (the root ends with "/": the stored
    // path has no leading slash).
    for (size_t at; !root_.empty() && (at = f.path.find(root_)) != std::string::npos;) f.path.erase(at, root_.size());
    pending_.push_back(std::move(f));
    if (pending_.size() >= cap_) return WriteBatch();
    return Status::Ok();
  }

  const ZoneClient& zone_;
  size_t cap_;
  std::string root_;
  std::vector<StorageFile> pending_;
  std::function<void()> on_posted_;
  int batches_ = 0;
};

// A file this attempt put into the archive whose record the zone has not
// taken yet.
struct StoredCopy {
  std::string src, dst;      // dst: the archive path or object key
  bool restore = false;      // the source was moved away and is the only other copy
  bool preexisting = false;  // the archive held dst before this attempt stored it
};

struct ArchiveRun {
  ArchiveData& job;
  const JobSettings& s;
  std::stop_token stop;
  ZoneClient zone{s};
  Adapter* adapter = nullptr;
  // Stored by this attempt, record not yet taken by the zone.
  std::vector<StoredCopy> unindexed;

  // Stores one file by the process-wide removal mode. In mode "INSTANT" a
  // source that is gone while the target holds the recorded size counts as
  // stored (an attempt that ended before it could undo its move). A file of
  // a bundle can be unpacked again; a single file's source, once moved, is
  // the stored copy itself.
  Status SaveToArchive(Adapter& a, const std::string& src, const std::string& path, uint64_t size, bool packed) {
    const std::string dst = dynamic_cast<store::S3Adapter*>(&a) ? ObjectKey(path) : path;
    const bool instant = s.removal_mode == kInstantRemoval;
    auto have = StoredSize(a, dst);
    if (!have.ok()) return have.error();
    if (instant && !store::Exists(src) && *have && **have == size) {
      TLOGF_INFO("[Archiving] %s is stored already at %s (%llu bytes)", src.c_str(), dst.c_str(),
                 static_cast<unsigned long long>(size));
      // Not made by this attempt, and maybe recorded by the zone already
      // (an earlier attempt whose notice failed): a failure of this attempt
      // copies a single file back rather than take it from under a record,
      // so neither the record nor the next attempt loses it.
      unindexed.push_back({src, dst, !packed, true});
      return Status::Ok();
    }
    Status st = instant ? a.MoveFile(src, dst, true) : a.CopyFile(src, dst, true);
    if (st.ok()) unindexed.push_back({src, dst, instant && !packed, have->has_value()});
    return st;
  }

  // A failed attempt leaves nothing in the archive that the zone has no
  // record of: a moved single file goes back where it came from (copied
  // back when the archive held that path before), any other copy the
  // attempt made where nothing was stored before is deleted (the node keeps
  // its file, or the bundle that holds it). The next attempt starts afresh.
  void UndoUnindexed() {
    for (auto it = unindexed.rbegin(); it != unindexed.rend(); ++it) {
      Status st;
      std::string what;
      if (it->restore) {
        what = (it->preexisting ? "copied back to " : "moved back to ") + it->src;
        st = it->preexisting ? adapter->CopyFile(it->dst, it->src, false) : adapter->MoveFile(it->dst, it->src, false);
      } else if (!it->preexisting) {
        what = "deleted";
        st = adapter->DeleteFile(it->dst);
      } else {
        continue;
      }
      if (st.ok()) {
        TLOGF_INFO("[Archiving] unrecorded copy %s of package %s %s", it->dst.c_str(), job.task.package_id.c_str(),
                   what.c_str());
      } else {
        TLOGF_ERROR("[Archiving] unrecorded copy %s of package %s not %s: %s", it->dst.c_str(),
                    job.task.package_id.c_str(), what.c_str(), st.error().ToString().c_str());
      }
    }
    unindexed.clear();
  }

  Status HandleArchiveErr(const Error& err) {
    auto& t = job.task;
    const bool retry = t.retried_times < s.max_retried_times;
    TLOGF_ERROR(
        "[Archiving] failed to archive user_id: %s, package_id: %s, with error: %s, already retried times: %d, to be "
        "retried: %s",
        t.user_id.c_str(), t.package_id.c_str(), err.ToString().c_str(), t.retried_times, retry ? "true" : "false");
    if (adapter) UndoUnindexed();
    if (retry) {
      ++t.retried_times;
      return err;
    }
    return Fail();
  }
  // The final failure: the transfer service is told, the empty temporary
  // folder goes.
  Status Fail() {
    auto& t = job.task;
    (void)PostNotice("failed_archive", [&] { return zone.NotifyTransfer("failed_archive", t.user_id, t.package_id, ""); });
    // Only an absolute folder of the record goes, and only when empty.
    const std::string& dir = job.tmp_folder;
    if (!dir.empty() && dir.front() == '/' && ::rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST &&
        errno != ENOENT)
      TLOGF_WARNING("[Archiving] removing empty tmp folder %s: %s", dir.c_str(), std::strerror(errno));
    return Status::Ok();
  }

  // A record that names something it must not: no retry can mend it.
  Status Refuse(const std::string& why) {
    TLOGF_ERROR("[Archiving] refused archive record of package %s, file %s: %s", job.task.package_id.c_str(),
                job.task.file_id.c_str(), why.c_str());
    return Fail();
  }

  Status NotifyArchived() {
    transfer::msg::NotifyFileArchivedReq r{job.task.user_id, job.task.file_id,
                                           job.archive_removal_mode == kInstantRemoval};
    const std::string body = utils::json::Encode(r);
    return PostNotice("notifyPkgFileArchived", [&] { return zone.PostApi("/nodes/notify/archived", body); });
  }

  Status PostNotice(const char* what, const std::function<Status()>& post) {
    return PostWithRetries(s, stop, std::string("[Archiving] ") + what, post);
  }

  Status Run() {
    auto& t = job.task;
    auto root = EnsureFolder(s.archive_path);
    if (!root.ok()) {
      TLOGF_ERROR("[Archiving] Archive Path Error [err=%s]", root.error().ToString().c_str());
      return HandleArchiveErr(root.error());
    }
    job.archive_path = *root;
    job.archive_removal_mode = s.configured_removal_mode;

    // The record's names and paths, each below its root.
    if (!IsRecordId(t.package_id) || !IsRecordId(t.file_id))
      return Refuse("package and file ids must be 24 hex digits");
    if (!job.is_unappend && !IsOneElement(t.filename)) return Refuse("bad file name " + t.filename);
    auto folder = utils::path::JoinUnder(*root, job.archive_save_folder, true);
    if (!folder.ok()) return Refuse(folder.error().message);
    if (job.tmp_folder.empty() || job.tmp_folder.front() != '/') return Refuse("tmp_folder must be absolute");
    auto src = CheckUnder(job.tmp_folder, job.tmp_file);
    if (!src.ok()) return Refuse(src.error().message);
    std::string single_target;
    if (!job.is_unappend) {
      auto tg = utils::path::JoinUnder(*folder, t.path + "/" + t.filename);
      if (!tg.ok()) return Refuse(tg.error().message);
      single_target = *tg;
    }
    job.dst_path = t.composition == 4 ? job.tmp_folder : single_target;
    TLOGF_INFO("[Archiving] processing consumed archive data: %s with archiveFolder: %s",
               utils::json::Encode(job).c_str(), folder->c_str());

    auto made = MakeAdapter(s);
    if (s.s3.enabled || s.make_adapter) {
      if (auto c = made->Connect(); !c.ok()) {
        TLOGF_ERROR("[Archiving] s3 connection error: %s", c.error().ToString().c_str());
        return HandleArchiveErr(c.error());
      }
    }
    adapter = made.get();
    auto forget_indexed = [this] { unindexed.clear(); };

    if (job.is_unappend) {
      if (job.mnt_path.empty()) {
        TLOGF_ERROR("[Archiving] mnt path not found");
        return HandleArchiveErr(Error::Invalid("mnt path not found"));
      }
      auto pkg_dir = utils::path::JoinUnder(job.mnt_path, t.package_id);
      if (!pkg_dir.ok()) return Refuse(pkg_dir.error().message);
      auto files = store::Unappend(*src, job.tmp_folder, *pkg_dir, s.max_writing_bytes_per_sec);
      if (!files.ok()) {
        TLOGF_ERROR("[Archiving][C4] Error unappending file %s: %s", utils::json::Encode(job).c_str(),
                    files.error().ToString().c_str());
        return HandleArchiveErr(files.error());
      }
      TLOGF_DEBUG(
          "[Archiving] Files unappended with PackageID: %s, FileID: %s, Filename: %s, TmpFile: %s, TmpFolder: %s, "
          "MntPath: %s, and number of files: %zu",
          t.package_id.c_str(), t.file_id.c_str(), t.filename.c_str(), job.tmp_file.c_str(), job.tmp_folder.c_str(),
          job.mnt_path.c_str(), files->size());
      FileQueue q(zone, s.cap_write_file_to_db, *root, forget_indexed);
      for (const auto& f : *files) {
        auto target = utils::path::JoinUnder(*folder, f.path);
        Status st = target.ok() ? SaveToArchive(*made, f.abs, *target, f.size, true) : Status(target.error());
        if (st.ok()) st = q.Add(*target, f.size, t);
        if (!st.ok()) {
          TLOGF_ERROR("[Archiving C4] Error of saveToArchive from %s to %s: %s", f.abs.c_str(),
                      target.ok() ? target->c_str() : f.path.c_str(), st.error().ToString().c_str());
          return HandleArchiveErr(st.error());
        }
      }
      if (auto st = q.WriteBatch(); !st.ok()) {
        TLOGF_ERROR("[Archiving C4] Error trying to write in DB: %s", st.error().ToString().c_str());
        return HandleArchiveErr(st.error());
      }
      // The bundle goes only once every packed file is stored and recorded:
      // a later attempt unpacks it again.
      if (job.archive_removal_mode == kInstantRemoval && ::unlink(src->c_str()) != 0)
        TLOGF_ERROR("[Archiving] Error of removing tmp file: %s, err: %s", src->c_str(), std::strerror(errno));
    } else {
      if (auto st = SaveToArchive(*made, *src, single_target, t.size, false); !st.ok()) {
        TLOGF_ERROR("[Archiving] Error error trying to save file in s3: %s (%s)", t.filename.c_str(),
                    st.error().ToString().c_str());
        return HandleArchiveErr(st.error());
      }
      FileQueue q(zone, 1, *root, forget_indexed);
      if (auto st = q.Add(single_target, t.size, t); !st.ok()) {
        TLOGF_ERROR("[Archiving] Error trying to write in DB: %s", st.error().ToString().c_str());
        return HandleArchiveErr(st.error());
      }
    }
    // Logged inside at every failed try; the job is done either way.
    (void)NotifyArchived();
    return Status::Ok();
  }
};

}  // namespace

Status ProcessArchiveData(ArchiveData& job, const JobSettings& s, std::stop_token stop) {
  if (auto c = ConfineArchiveRecord(job, s); !c.ok()) {
    // Nothing is read, moved or removed; no retry can mend the record.
    TLOGF_ERROR("[Archiving] refused archive record of package %s, file %s: %s", job.task.package_id.c_str(),
                job.task.file_id.c_str(), c.error().message.c_str());
    if (auto n = ZoneClient(s).NotifyTransfer("failed_archive", job.task.user_id, job.task.package_id, ""); !n.ok())
      TLOGF_ERROR("[Archiving] failed_archive notice of package %s: %s", job.task.package_id.c_str(),
                  n.error().ToString().c_str());
    return Status::Ok();
  }
  ArchiveRun run{job, s, stop};
  return run.Run();
}

}  // namespace tarni::archive
