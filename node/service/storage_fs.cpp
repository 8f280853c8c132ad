// The file-system entry: a local folder or a mounted network share. Files
// lie below the mount under their package id (segment files in a folder of
// the file id, a whole file under its path).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "node/service/storage.h"
#include "utils/utils/log/log.h"
#include "utils/utils/path/path.h"

namespace tarni::node::service {

namespace path = utils::path;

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
  e->total_ = fs->total;
  e->SetReservedSize(reserved_size);
  return e;
}

void FileSystemEntry::SetReservedSize(uint64_t n) { reserved_ = n == 0 ? kDefaultReservedSize : n; }

uint64_t FileSystemEntry::FreeSize() const {
  auto fs = StatFs(mnt_path_);
  if (!fs.ok()) return 0;
  uint64_t avail = fs->available;
  return avail > reserved_ ? avail - reserved_ : 0;
}

std::string FileSystemEntry::String() const {
  return "<FileSystemEntry(name:" + name_ + " type:" + type_ + " mnt_path:" + mnt_path_ +
         " total:" + std::to_string(total_) + " reserved:" + std::to_string(reserved_) + ")>";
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
  auto dir = path::JoinUnder(CleanPath(mnt_path_), DataFolder(f), true, path::Links::kAllowed);
  if (!dir.ok()) return utils::Error::Invalid("path leaves the storage folder: " + DataFolder(f));
  return dir;
}

utils::Result<std::string> FileSystemEntry::PrepareWritePath(const FileInfo& f) const {
  auto dir = PrepareReadPath(f);
  if (!dir.ok()) return dir;
  if (auto st = MakeDirs(*dir); !st.ok()) return st.error();
  return dir;
}

utils::Status FileSystemEntry::RemoveFile(const transfer::msg::StorageUrl& u, const FileInfo& f) {
  // Every target lies strictly below the mount: an empty path or id, or one
  // that climbs out, would otherwise name the mount itself or beyond.
  std::string mnt = CleanPath(mnt_path_);
  if (u.path.empty() || f.id.empty()) return utils::Error::Invalid("empty storage path or file id");
  auto joined = path::JoinUnder(mnt, u.path, false, path::Links::kAllowed);
  if (!joined.ok()) return utils::Error::Invalid("path leaves the storage folder: " + u.path);
  const std::string target = *joined;
  // No package: the pruning stops at the mount.
  auto pkg_joined = path::JoinUnder(mnt, f.package_id, f.package_id.empty(), path::Links::kAllowed);
  if (!pkg_joined.ok()) return utils::Error::Invalid("package folder leaves the storage folder: " + f.package_id);
  const std::string pkg_dir = *pkg_joined;
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  TLOGF_DEBUG("[RemoveFile] delete file: %s, err: %s\n", target.c_str(), ec ? ec.message().c_str() : "none");
  if (ec) return utils::Error::Make(utils::ErrorKind::kIo, "remove " + target + ": " + ec.message());
  // The resume file of a whole file lies beside it.
  std::filesystem::path tp(target);
  std::string rbm = tp.parent_path().string() + "/." + tp.filename().string() + ".rbm";
  std::filesystem::remove(rbm, ec);

  std::string folder = tp.parent_path().string();
  while (folder.size() > pkg_dir.size() && path::Inside(mnt, folder, true)) {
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

}  // namespace tarni::node::service
