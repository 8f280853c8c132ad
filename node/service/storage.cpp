#include "node/service/storage.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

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
