// The object-storage entry: a mounted bucket with a local cache folder (see
// S3Entry in storage.h for the way an upload takes).
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "node/service/s3_cache.h"
#include "node/service/storage.h"
#include "utils/utils/ids/ids.h"
#include "utils/utils/log/log.h"
#include "utils/utils/path/path.h"
#include "wire/transfer/segment_id.h"

namespace tarni::node::service {

namespace path = utils::path;
using transfer::msg::FileInfo;

namespace {
// Package folder in the bucket: the package id written backwards.
std::string Rev(const std::string& s) { return std::string(s.rbegin(), s.rend()); }
}  // namespace

utils::Result<std::shared_ptr<S3Entry>> S3Entry::New(std::string name, std::string mnt_path, std::string cache_path,
                                                     std::string tmp_path, utils::db::Executor* db) {
  // Both folders must exist before StatFs can measure them below. The archive folder is only
  // remembered here; its folder per file is created by PrepareWritePath.
  for (const auto* d : {&cache_path, &mnt_path}) {
    std::error_code ec;
    std::filesystem::create_directories(*d, ec);
    if (ec) {
      TLOGF_ERROR("[NewS3Entry] MkdirAll error for %s %s: %s\n", d == &cache_path ? "cachePath" : "mntPath",
                  d->c_str(), ec.message().c_str());
      return utils::Error::Make(utils::ErrorKind::kIo, "create " + *d + ": " + ec.message());
    }
    chmod(d->c_str(), 0700);
  }
  auto c = StatFs(cache_path);
  if (!c.ok()) return c.error();
  auto m = StatFs(mnt_path);
  if (!m.ok()) return m.error();
  auto e = std::shared_ptr<S3Entry>(new S3Entry());
  e->name_ = std::move(name);
  e->mnt_ = CleanPath(mnt_path);
  // The cleaned form is also the folder key passed to the s3_cache functions, so inserting,
  // summing and deleting must all use cache_ and not the configured spelling.
  e->cache_ = CleanPath(cache_path);
  e->tmp_ = tmp_path.empty() ? "" : CleanPath(tmp_path);
  e->total_ = m->total;
  e->cache_total_ = c->total;
  e->db_ = db;
  return e;
}

// The bucket's available bytes as measured, with no reserve taken off; a failed measurement reads
// as 0. Uploads are admitted by CanSave, which does not look at this figure.
uint64_t S3Entry::FreeSize() const {
  auto fs = StatFs(mnt_);
  return fs.ok() ? fs->available : 0;
}

uint64_t S3Entry::CacheUsedSize() const {
  if (!db_) return 0;
  auto sum = SumS3CacheSize(*db_, cache_);
  if (!sum.ok()) {
    TLOGF_ERROR("%s cache use: %s\n", String().c_str(), sum.error().message.c_str());
    return 0;
  }
  return *sum;
}

utils::Status S3Entry::AddRecord(const FileInfo& f, const std::string& seg) {
  if (!db_) return utils::Status::Ok();
  std::string resource = f.id;
  uint64_t size = f.profile.size;
  // In mode 0 each segment has its own row: 25 bytes in segments of 10 are noted as 10, 10 and 5.
  // In the other modes every segment names the same resource, the file id, with the whole file's
  // size.
  if (f.storage_mode == 0) {
    auto idx = transfer::msg::GetSegmentIndex(seg, f.id, f.seg_start_no);
    if (!idx.ok()) return utils::Error::Invalid(idx.error);
    resource = seg;
    size = SegmentSize(f, idx.index);
    TLOGF_DEBUG("insert record, %s %llu\n", seg.c_str(), (unsigned long long)size);
  }
  auto st = InsertS3Cache(*db_, cache_, resource, size);
  if (!st.ok()) TLOGF_ERROR("%s insert cache record %s: %s\n", String().c_str(), resource.c_str(),
                            st.error().message.c_str());
  return st;
}

utils::Status S3Entry::DelRecord(const FileInfo& f, const std::string& seg) {
  if (!db_) return utils::Status::Ok();
  // The key must be chosen as in AddRecord, or the row would stay and keep counting as cache use.
  // Outside mode 0 seg is not read, which is why RemoveFile can pass an empty one.
  const std::string& resource = f.storage_mode == 0 ? seg : f.id;
  auto st = DelS3Cache(*db_, resource);
  if (!st.ok()) TLOGF_ERROR("%s delete cache record %s: %s\n", String().c_str(), resource.c_str(),
                            st.error().message.c_str());
  return st;
}

// Asks the file system and not the s3_cache rows, so anything else stored on the same file system
// counts as well. When the measurement fails the entry takes no upload.
bool S3Entry::CanSave(uint64_t size) const {
  auto fs = StatFs(cache_);
  return fs.ok() && fs->available >= size;
}

std::string S3Entry::String() const {
  return "<S3Entry(bucket:'" + name_ + "' mnt:'" + mnt_ + "' cache:'" + cache_ + "')>";
}

std::string S3Entry::BuildStoragePath(const FileInfo& f) const {
  std::string rel = f.storage_mode == 0 ? Rev(f.package_id) + "/" + f.id
                                        : Rev(f.package_id) + "/" + f.profile.path + "/" + f.profile.name;
  // CleanPath puts a "/" in front, and substr(1) drops it to give a path relative to the mount.
  // Package "abc" with file id "f1" gives "cba/f1" in mode 0; with path "docs" and name "a.bin"
  // the other modes give "cba/docs/a.bin".
  return CleanPath(rel).substr(1);
}

// Downloads read from the bucket, not the cache, so a file can be read here only after
// SegmentUploadOK has copied it.
utils::Result<std::string> S3Entry::PrepareReadPath(const FileInfo& f) const {
  return path::JoinUnder(mnt_, Rev(f.package_id) + "/" + (f.storage_mode == 0 ? f.id : f.profile.path), true,
                         path::Links::kAllowed);
}

utils::Result<std::string> S3Entry::WriteDir(const FileInfo& f) const {
  // Segments of all files share the cache folder in mode 0. The file id takes no part in this
  // path, so it is not checked here.
  if (f.storage_mode == 0) return cache_;
  // The id names exactly one cache entry: cache/<id> or tmp/<id>.
  if (!utils::IsObjectId(f.id, utils::HexCase::kAny)) return utils::Error::Invalid("invalid file id");
  if (f.storage_mode == 2) {
    if (tmp_.empty()) return utils::Error::Invalid("no archive temporary folder for storage mode 2");
    return path::JoinUnder(tmp_, f.id, false, path::Links::kAllowed);
  }
  return path::JoinUnder(cache_, f.id, false, path::Links::kAllowed);
}

utils::Result<std::string> S3Entry::PrepareWritePath(const FileInfo& f) const {
  auto dir = WriteDir(f);
  if (!dir.ok()) return dir;
  if (auto st = MakeDirs(*dir); !st.ok()) return st.error();
  return dir;
}

utils::Status S3Entry::CopyIntoBucket(const std::string& src, const std::string& dst_dir,
                                      const std::string& name) const {
  if (auto st = MakeDirs(dst_dir); !st.ok()) return st;
  std::string dst = dst_dir + "/" + name;
  TLOGF_INFO("%s sync %s to s3, %s -> %s\n", String().c_str(), name.c_str(), src.c_str(), dst.c_str());
  utils::Status last = utils::Status::Ok();
  // Each attempt starts from an empty destination because CopyFile truncates it, so a partial copy
  // is not continued. Each failure is followed by the pause on the calling thread: with the 1 s
  // default, three failures hold the caller at least 3 s.
  for (int attempt = 0; attempt < 3; ++attempt) {
    last = CopyFile(src, dst);
    if (last.ok()) return last;
    TLOGF_ERROR("%s copy %s -> %s failed: %s\n", String().c_str(), src.c_str(), dst.c_str(),
                last.error().message.c_str());
    std::this_thread::sleep_for(retry_wait_);
  }
  return last;
}

utils::Status S3Entry::SegmentUploadOK(const std::string& seg, const FileInfo& f) {
  auto idx = transfer::msg::GetSegmentIndex(seg, f.id, f.seg_start_no);
  if (!idx.ok()) return utils::Error::Invalid(idx.error);
  if (f.storage_mode == 0) {
    auto dst_dir = path::JoinUnder(mnt_, Rev(f.package_id) + "/" + f.id, false, path::Links::kAllowed);
    if (!dst_dir.ok()) return dst_dir.error();
    std::string src = cache_ + "/" + seg;
    auto st = CopyIntoBucket(src, *dst_dir, seg);
    // The cache copy is the only one until the bucket holds the data; its
    // record stays as long as it does.
    if (st.ok()) {
      std::error_code ec;
      std::filesystem::remove(src, ec);
      if (ec) TLOGF_ERROR("%s remove cache %s: %s\n", String().c_str(), src.c_str(), ec.message().c_str());
      (void)DelRecord(f, seg);  // a failure is logged; the copy itself succeeded
    }
    return st;
  }
  auto dir = PrepareWritePath(f);
  if (!dir.ok()) return dir.error();
  // The marker carries the segment number, not the index: with seg_start_no 1, index 0 creates
  // ".1.ok". Its existence is the whole message, so a repeated call for the same segment changes
  // nothing.
  std::string marker = *dir + "/." + std::to_string(idx.index + f.seg_start_no) + ".ok";
  int fd = open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return utils::Error::Make(utils::ErrorKind::kIo, "create " + marker + ": " + strerror(errno));
  close(fd);
  // The own marker is written before this check, so the segment that finishes last finds the full
  // set. With seg_start_no 1 and three segments, .1.ok, .2.ok and .3.ok must exist; a gap is no
  // error, the upload is just still running. Progress lies on disk and so outlasts a restart.
  for (int64_t n = f.seg_start_no; n < f.seg_start_no + f.num_segs; ++n) {
    if (access((*dir + "/." + std::to_string(n) + ".ok").c_str(), F_OK) != 0) {
      TLOGF_INFO("%s(%s) not finished\n", f.id.c_str(), f.profile.name.c_str());
      return utils::Status::Ok();
    }
  }
  if (f.storage_mode == 2) {
    // The archive hand-off takes the file from the temporary folder.
    (void)DelRecord(f, seg);  // a failure is logged; the file is complete
    return utils::Status::Ok();
  }
  auto dst_dir = path::JoinUnder(mnt_, Rev(f.package_id) + "/" + f.profile.path, false, path::Links::kAllowed);
  if (!dst_dir.ok()) return dst_dir.error();
  auto st = CopyIntoBucket(*dir + "/" + f.profile.name, *dst_dir, f.profile.name);
  // remove_all takes the file and its markers together. After a failed copy the folder, markers
  // and record all stay, so another call for any segment finds the set complete and tries the copy
  // again.
  if (st.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    if (ec) TLOGF_ERROR("%s remove cache %s: %s\n", String().c_str(), dir->c_str(), ec.message().c_str());
    (void)DelRecord(f, seg);  // a failure is logged; the copy itself succeeded
  }
  return st;
}

utils::Status S3Entry::RemoveFile(const transfer::msg::StorageUrl& u, const FileInfo& f) {
  TLOGF_INFO("remove file0\n");
  // Every target lies strictly below its folder; the file id names cache
  // entries only when it is an object id (one plain path element).
  if (!utils::IsObjectId(f.id, utils::HexCase::kAny) || u.path.empty())
    return utils::Error::Invalid("empty storage path or invalid file id");
  // Both joins are checked before the first deletion, so a refused path leaves cache, bucket and
  // records untouched.
  auto dst = path::JoinUnder(mnt_, u.path, false, path::Links::kAllowed);
  if (!dst.ok()) return dst.error();
  std::string pkg_rel = Rev(f.package_id);
  auto pkg_dir = path::JoinUnder(mnt_, pkg_rel, false, path::Links::kAllowed);
  // An empty package id cannot name a folder strictly below the mount, so a failed join matters
  // only when a package is given. The later use of pkg_dir stands behind the same test.
  if (!f.package_id.empty() && !pkg_dir.ok()) return pkg_dir.error();
  std::error_code ec;
  if (f.storage_mode == 0) {
    // The file's segments in the cache, removed here (no glob, no script):
    // "<file id>-<n>" (also the part a stopped upload left) and its resume
    // file ".<file id>-<n>.rbm". Listed first, removed after the listing.
    const std::string prefix = f.id + "-";
    auto segment_of_file = [&](std::string_view n) {
      // With an id shortened to "ab", ".ab-12.rbm" is cut to "ab-12" and matches, as does "ab-12"
      // itself; "ab-" and "ab-12x" do not. Requiring digits up to the end spares other files that
      // merely share the prefix.
      if (n.size() > 5 && n.front() == '.' && n.substr(n.size() - 4) == ".rbm") n = n.substr(1, n.size() - 5);
      return n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
             n.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos;
    };
    std::vector<std::filesystem::path> found;
    for (auto it = std::filesystem::directory_iterator(cache_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      if (segment_of_file(it->path().filename().string())) found.push_back(it->path());
    if (ec) TLOGF_ERROR("%s list cache %s: %s\n", String().c_str(), cache_.c_str(), ec.message().c_str());
    size_t removed = 0;
    for (const auto& p : found) {
      // Each removal has its own error code, so one failure is logged and the rest still go. A
      // file that vanished since the listing is neither an error nor counted.
      std::error_code rec;
      if (std::filesystem::remove(p, rec)) ++removed;
      if (rec) TLOGF_ERROR("%s remove cache %s: %s\n", String().c_str(), p.c_str(), rec.message().c_str());
    }
    TLOGF_INFO("%s removed %zu cache files of %s\n", String().c_str(), removed, f.id.c_str());
    ec.clear();
    if (db_) {
      if (auto st = DelS3CacheOfSegments(*db_, cache_, f.id); !st.ok())
        TLOGF_ERROR("%s delete cache records of %s: %s\n", String().c_str(), f.id.c_str(),
                    st.error().message.c_str());
    }
  } else {
    // Plain joining is enough here because the id was checked above to be an object id, a single
    // path element.
    std::filesystem::remove_all(cache_ + "/" + f.id, ec);
    (void)DelRecord(f, "");  // a failure is logged; removal never fails
  }
  // A missing target is no error for remove_all, so an upload that never reached the bucket can be
  // removed too.
  std::filesystem::remove_all(*dst, ec);
  TLOGF_INFO("%s remove file %s, path:%s\n", String().c_str(), u.path.c_str(), dst->c_str());
  if (ec) TLOGF_ERROR("s3 remove file %s, path:%s failed, err:%s\n", u.path.c_str(), dst->c_str(), ec.message().c_str());
  if (!f.package_id.empty()) {
    auto r = DeleteEmptyFolder(*pkg_dir);
    if (!r.ok()) TLOGF_ERROR("%s remove package folder %s: %s\n", String().c_str(), pkg_dir->c_str(),
                             r.error().message.c_str());
    // Called for every removal that names a package, whether or not its folder was empty enough to
    // go.
    if (on_pkg_removed_) on_pkg_removed_(f.package_id);
  }
  return utils::Status::Ok();
}

}  // namespace tarni::node::service
