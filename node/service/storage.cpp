#include "node/service/storage.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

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

std::shared_ptr<StorageEntry> StorageMng::GetEntry(const std::string& name) const {
  for (const auto& e : entries_)
    if (e->Name() == name) return e;
  return nullptr;
}

std::shared_ptr<StorageEntry> StorageMng::FindEntry(uint64_t size) const {
  for (const auto& e : entries_)
    if (e->FreeSize() >= size) return e;
  return nullptr;
}

}  // namespace tarni::node::service
