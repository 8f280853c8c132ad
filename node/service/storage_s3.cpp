#include "node/service/storage.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <filesystem>
#include <system_error>
#include <vector>

#include "node/service/s3_cache.h"
#include "wire/transfer/segment_id.h"
#include "utils/utils/log/log.h"

namespace tarni::node::service {

namespace {
utils::Result<struct statfs> StatFs(const std::string& path) {
  struct statfs s {};
  if (statfs(path.c_str(), &s) != 0)
    return utils::Error::Make(utils::ErrorKind::kIo, "statfs " + path + ": " + strerror(errno));
  return s;
}
}  // namespace

utils::Result<std::shared_ptr<FileSystemEntry>> FileSystemEntry::New(std::string name, std::string type,
                                                                      std::string mnt_path, uint64_t reserved_size) {
  struct stat st {};
  if (stat(mnt_path.c_str(), &st) != 0)
    return utils::Error::Make(utils::ErrorKind::kIo, "stat " + mnt_path + ": " + strerror(errno));
  if (!S_ISDIR(st.st_mode)) return utils::Error::Invalid(mnt_path + " is not a directory");
  auto fs = StatFs(mnt_path);
  if (!fs.ok()) return fs.error();
  auto e = std::shared_ptr<FileSystemEntry>(new FileSystemEntry());
  e->name_ = std::move(name);
  e->type_ = std::move(type);
  e->mnt_path_ = std::move(mnt_path);
  e->total_ = uint64_t(fs->f_blocks) * uint64_t(fs->f_bsize);
  e->SetReservedSize(reserved_size);
  return e;
}

void FileSystemEntry::SetReservedSize(uint64_t n) { reserved_ = n == 0 ? kDefaultReservedSize : n; }

uint64_t FileSystemEntry::FreeSize() const {
  auto fs = StatFs(mnt_path_);
  if (!fs.ok()) return 0;
  uint64_t avail = uint64_t(fs->f_bavail) * uint64_t(fs->f_bsize);
  return avail > reserved_ ? avail - reserved_ : 0;
}

std::string FileSystemEntry::String() const {
  return "<FileSystemEntry(name:" + name_ + " type:" + type_ + " mnt_path:" + mnt_path_ +
         " total:" + std::to_string(total_) + " reserved:" + std::to_string(reserved_) + ")>";
}

uint64_t SegmentSize(const transfer::msg::FileInfo& f, int64_t index) {
  if (index < 0 || index >= f.num_segs) return 0;
  if (index < f.num_segs - 1) return f.seg_avg_size;
  uint64_t before = uint64_t(index) * f.seg_avg_size;
  return f.profile.size > before ? f.profile.size - before : 0;
}

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

bool PathInside(std::string_view dir, std::string_view p, bool strictly) {
  if (p == dir) return !strictly;
  if (dir == "/") return p.size() > 1 && p[0] == '/';
  return p.size() > dir.size() && p.substr(0, dir.size()) == dir && p[dir.size()] == '/';
}

utils::Result<bool> DeleteEmptyFolder(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOTDIR) return false;
    return utils::Error::Make(utils::ErrorKind::kIo, "open folder " + dir + ": " + strerror(errno));
  }
  std::vector<std::string> subdirs;
  bool other = false;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    std::string child = dir + "/" + n;
    if (lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      other = true;
      break;
    }
    subdirs.push_back(std::move(child));
  }
  closedir(d);
  if (other) return false;
  for (const auto& c : subdirs) {
    auto r = DeleteEmptyFolder(c);
    if (!r.ok()) return r.error();
    if (!*r) return false;
  }
  if (rmdir(dir.c_str()) != 0) {
    // A file or folder came in since the listing: the folder stays.
    if (errno == ENOTEMPTY || errno == EEXIST) return false;
    return utils::Error::Make(utils::ErrorKind::kIo, "remove folder " + dir + ": " + strerror(errno));
  }
  return true;
}

namespace {
using transfer::msg::FileInfo;

// The folder of the file's data relative to the mount: package id/file id
// for segment files, package id/path for a whole file.
std::string DataFolder(const FileInfo& f) {
  return f.storage_mode == 0 ? f.package_id + "/" + f.id : f.package_id + "/" + f.profile.path;
}
}  // namespace

std::string FileSystemEntry::BuildStoragePath(const FileInfo& f) const {
  std::string rel = f.storage_mode == 0 ? DataFolder(f) : DataFolder(f) + "/" + f.profile.name;
  return CleanPath(rel).substr(1);
}

utils::Result<std::string> FileSystemEntry::PrepareReadPath(const FileInfo& f) const {
  std::string mnt = CleanPath(mnt_path_);
  std::string dir = CleanPath(mnt + "/" + DataFolder(f));
  if (!PathInside(mnt, dir, false)) return utils::Error::Invalid("path leaves the storage folder: " + DataFolder(f));
  return dir;
}

utils::Result<std::string> FileSystemEntry::PrepareWritePath(const FileInfo& f) const {
  auto dir = PrepareReadPath(f);
  if (!dir.ok()) return dir;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return utils::Error::Make(utils::ErrorKind::kIo, "create " + *dir + ": " + ec.message());
  chmod(dir->c_str(), 0775);
  return dir;
}

utils::Status FileSystemEntry::RemoveFile(const transfer::msg::StorageUrl& u, const FileInfo& f) {
  // Every target lies strictly below the mount: an empty path or id, or one
  // that climbs out, would otherwise name the mount itself or beyond.
  std::string mnt = CleanPath(mnt_path_);
  if (u.path.empty() || f.id.empty()) return utils::Error::Invalid("empty storage path or file id");
  std::string target = CleanPath(mnt + "/" + u.path);
  if (!PathInside(mnt, target, true)) return utils::Error::Invalid("path leaves the storage folder: " + u.path);
  std::string pkg_dir = CleanPath(mnt + "/" + f.package_id);
  if (!PathInside(mnt, pkg_dir, false) || (!f.package_id.empty() && pkg_dir == mnt))
    return utils::Error::Invalid("package folder leaves the storage folder: " + f.package_id);
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  TLOGF_DEBUG("[RemoveFile] delete file: %s, err: %s\n", target.c_str(), ec ? ec.message().c_str() : "none");
  if (ec) return utils::Error::Make(utils::ErrorKind::kIo, "remove " + target + ": " + ec.message());
  // The resume file of a whole file lies beside it.
  std::filesystem::path tp(target);
  std::string rbm = tp.parent_path().string() + "/." + tp.filename().string() + ".rbm";
  std::filesystem::remove(rbm, ec);

  std::string folder = tp.parent_path().string();
  while (folder.size() > pkg_dir.size() && PathInside(mnt, folder, true)) {
    auto r = DeleteEmptyFolder(folder);
    TLOGF_DEBUG("[RemoveFile] delete folder: %s, deleted: %d\n", folder.c_str(), r.ok() && *r ? 1 : 0);
    if (!r.ok()) TLOGF_ERROR("[RemoveFile] failed to delete empty folder %s, err: %s\n", folder.c_str(),
                             r.error().message.c_str());
    if (!r.ok() || !*r) break;
    folder = std::filesystem::path(folder).parent_path().string();
  }
  if (!f.package_id.empty()) {
    auto r = DeleteEmptyFolder(pkg_dir);
    TLOGF_DEBUG("[RemoveFile] delete pkgPath: %s, deleted: %d\n", pkg_dir.c_str(), r.ok() && *r ? 1 : 0);
    if (!r.ok()) {
      TLOGF_ERROR("[RemoveFile] failed to delete pkgPath %s, err: %s\n", pkg_dir.c_str(), r.error().message.c_str());
      return r.error();
    }
    if (on_pkg_removed_) on_pkg_removed_(f.package_id);
  }
  return utils::Status::Ok();
}

utils::Status CopyFile(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return utils::Error::Make(utils::ErrorKind::kIo, "open " + src + ": " + strerror(errno));
  int out = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    std::string e = "open " + dst + ": " + strerror(errno);
    close(in);
    return utils::Error::Make(utils::ErrorKind::kIo, e);
  }
  std::vector<char> buf(2u << 20);
  std::string err;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = "read " + src + ": " + strerror(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf.data() + off, size_t(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = "write " + dst + ": " + strerror(errno);
        break;
      }
      off += w;
    }
    if (!err.empty()) break;
  }
  close(in);
  if (close(out) != 0 && err.empty()) err = "close " + dst + ": " + strerror(errno);
  if (!err.empty()) return utils::Error::Make(utils::ErrorKind::kIo, err);
  return utils::Status::Ok();
}

namespace {
// Package folder in the bucket: the package id written backwards.
std::string Rev(const std::string& s) { return std::string(s.rbegin(), s.rend()); }

// A file id that names exactly one cache entry: no separator, no dots only.
bool SafeId(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

utils::Result<std::string> Below(const std::string& dir, const std::string& rel, bool strictly) {
  std::string d = CleanPath(dir);
  std::string p = CleanPath(d + "/" + rel);
  if (!PathInside(d, p, strictly)) return utils::Error::Invalid("path leaves its folder: " + rel);
  return p;
}

utils::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return utils::Error::Make(utils::ErrorKind::kIo, "create " + dir + ": " + ec.message());
  chmod(dir.c_str(), 0775);
  return utils::Status::Ok();
}
}  // namespace

utils::Result<std::shared_ptr<S3Entry>> S3Entry::New(std::string name, std::string mnt_path, std::string cache_path,
                                                     std::string tmp_path, utils::db::Executor* db) {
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
  e->cache_ = CleanPath(cache_path);
  e->tmp_ = tmp_path.empty() ? "" : CleanPath(tmp_path);
  e->total_ = uint64_t(m->f_blocks) * uint64_t(m->f_bsize);
  e->cache_total_ = uint64_t(c->f_blocks) * uint64_t(c->f_bsize);
  e->db_ = db;
  return e;
}

uint64_t S3Entry::FreeSize() const {
  auto fs = StatFs(mnt_);
  return fs.ok() ? uint64_t(fs->f_bavail) * uint64_t(fs->f_bsize) : 0;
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
  const std::string& resource = f.storage_mode == 0 ? seg : f.id;
  auto st = DelS3Cache(*db_, resource);
  if (!st.ok()) TLOGF_ERROR("%s delete cache record %s: %s\n", String().c_str(), resource.c_str(),
                            st.error().message.c_str());
  return st;
}

bool S3Entry::CanSave(uint64_t size) const {
  auto fs = StatFs(cache_);
  return fs.ok() && uint64_t(fs->f_bavail) * uint64_t(fs->f_bsize) >= size;
}

std::string S3Entry::String() const {
  return "<S3Entry(bucket:'" + name_ + "' mnt:'" + mnt_ + "' cache:'" + cache_ + "')>";
}

std::string S3Entry::BuildStoragePath(const FileInfo& f) const {
  std::string rel = f.storage_mode == 0 ? Rev(f.package_id) + "/" + f.id
                                        : Rev(f.package_id) + "/" + f.profile.path + "/" + f.profile.name;
  return CleanPath(rel).substr(1);
}

utils::Result<std::string> S3Entry::PrepareReadPath(const FileInfo& f) const {
  return Below(mnt_, Rev(f.package_id) + "/" + (f.storage_mode == 0 ? f.id : f.profile.path), false);
}

utils::Result<std::string> S3Entry::WriteDir(const FileInfo& f) const {
  if (f.storage_mode == 0) return cache_;
  if (!SafeId(f.id)) return utils::Error::Invalid("invalid file id");
  if (f.storage_mode == 2) {
    if (tmp_.empty()) return utils::Error::Invalid("no archive temporary folder for storage mode 2");
    return Below(tmp_, f.id, true);
  }
  return Below(cache_, f.id, true);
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
    auto dst_dir = Below(mnt_, Rev(f.package_id) + "/" + f.id, true);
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
  std::string marker = *dir + "/." + std::to_string(idx.index + f.seg_start_no) + ".ok";
  int fd = open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return utils::Error::Make(utils::ErrorKind::kIo, "create " + marker + ": " + strerror(errno));
  close(fd);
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
  auto dst_dir = Below(mnt_, Rev(f.package_id) + "/" + f.profile.path, true);
  if (!dst_dir.ok()) return dst_dir.error();
  auto st = CopyIntoBucket(*dir + "/" + f.profile.name, *dst_dir, f.profile.name);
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
  // entries only when it is a plain name.
  if (!SafeId(f.id) || u.path.empty()) return utils::Error::Invalid("empty storage path or invalid file id");
  auto dst = Below(mnt_, u.path, true);
  if (!dst.ok()) return dst.error();
  std::string pkg_rel = Rev(f.package_id);
  auto pkg_dir = Below(mnt_, pkg_rel, true);
  if (!f.package_id.empty() && !pkg_dir.ok()) return pkg_dir.error();
  std::error_code ec;
  if (f.storage_mode == 0) {
    // The file's segments in the cache, removed here (no glob, no script):
    // "<file id>-<n>" (also the part a stopped upload left) and its resume
    // file ".<file id>-<n>.rbm". Listed first, removed after the listing.
    const std::string prefix = f.id + "-";
    auto segment_of_file = [&](std::string_view n) {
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
    std::filesystem::remove_all(cache_ + "/" + f.id, ec);
    (void)DelRecord(f, "");  // a failure is logged; removal never fails
  }
  std::filesystem::remove_all(*dst, ec);
  TLOGF_INFO("%s remove file %s, path:%s\n", String().c_str(), u.path.c_str(), dst->c_str());
  if (ec) TLOGF_ERROR("s3 remove file %s, path:%s failed, err:%s\n", u.path.c_str(), dst->c_str(), ec.message().c_str());
  if (!f.package_id.empty()) {
    auto r = DeleteEmptyFolder(*pkg_dir);
    if (!r.ok()) TLOGF_ERROR("%s remove package folder %s: %s\n", String().c_str(), pkg_dir->c_str(),
                             r.error().message.c_str());
    if (on_pkg_removed_) on_pkg_removed_(f.package_id);
  }
  return utils::Status::Ok();
}

std::shared_ptr<StorageEntry> StorageMng::GetEntry(const std::string& name) const {
  for (const auto& e : entries_)
    if (e->Name() == name) return e;
  return nullptr;
}

std::shared_ptr<StorageEntry> StorageMng::FindEntry(uint64_t size) {
  std::lock_guard<std::mutex> l(find_mu_);
  const size_t n = entries_.size();
  for (size_t tried = 0; tried < n; ++tried) {
    if (cur_ >= n) cur_ = 0;
    const auto& e = entries_[cur_];
    if (e->CanSave(size)) return e;
    cur_ = (cur_ + 1) % n;
  }
  return nullptr;
}

}  // namespace tarni::node::service
