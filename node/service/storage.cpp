// The storage layer's shared part: file-system sizes, segment sizes, folder
// creation and pruning, file copies and the choice of an entry. The entries
// themselves: storage_fs.cpp (folders and shares), storage_s3.cpp (object
// storage).
#include "node/service/storage.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "utils/utils/path/path.h"

namespace tarni::node::service {

utils::Result<FsSpace> StatFs(const std::string& path) {
  struct statfs s {};
  if (statfs(path.c_str(), &s) != 0)
    return utils::Error::Make(utils::ErrorKind::kIo, "statfs " + path + ": " + strerror(errno));
  // Widening to 64 bits before the multiplication keeps large sizes from overflowing where the
  // fields are narrower: 1000 blocks of 4096 bytes give 4096000.
  return FsSpace{uint64_t(s.f_blocks) * uint64_t(s.f_bsize), uint64_t(s.f_bavail) * uint64_t(s.f_bsize)};
}

uint64_t SegmentSize(const transfer::msg::FileInfo& f, int64_t index) {
  if (index < 0 || index >= f.num_segs) return 0;
  if (index < f.num_segs - 1) return f.seg_avg_size;
  uint64_t before = uint64_t(index) * f.seg_avg_size;
  // A 25-byte file in segments of 10 has three: indexes 0 and 1 give 10, index 2 gives 25 - 20 =
  // 5. The comparison keeps the unsigned subtraction from wrapping when the recorded size is too
  // small.
  return f.profile.size > before ? f.profile.size - before : 0;
}

std::string CleanPath(std::string_view p) { return utils::path::Clean("/" + std::string(p)); }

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
    // lstat does not follow links, so a link to a folder counts as content and keeps the folder,
    // as does a child that cannot be examined.
    if (lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      other = true;
      break;
    }
    subdirs.push_back(std::move(child));
  }
  // The listing is closed before descending, so the recursion holds one directory open at a time
  // however deep the tree is.
  closedir(d);
  if (other) return false;
  for (const auto& c : subdirs) {
    auto r = DeleteEmptyFolder(c);
    if (!r.ok()) return r.error();
    // Subfolders already pruned stay removed even when a later one holds a file and the answer is
    // false.
    if (!*r) return false;
  }
  if (rmdir(dir.c_str()) != 0) {
    // A file or folder came in since the listing: the folder stays.
    if (errno == ENOTEMPTY || errno == EEXIST) return false;
    return utils::Error::Make(utils::ErrorKind::kIo, "remove folder " + dir + ": " + strerror(errno));
  }
  return true;
}

utils::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return utils::Error::Make(utils::ErrorKind::kIo, "create " + dir + ": " + ec.message());
  // The umask can trim the mode at creation, so it is set explicitly, also on a folder that
  // already existed.
  chmod(dir.c_str(), 0775);
  return utils::Status::Ok();
}

utils::Status CopyFile(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return utils::Error::Make(utils::ErrorKind::kIo, "open " + src + ": " + strerror(errno));
  int out = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // The text is built before close, which may change errno.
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
      // write may take fewer bytes than offered; the loop sends the rest from off.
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
  // Some file systems report a failed write only at close, so its result counts too; an earlier
  // error keeps precedence.
  if (close(out) != 0 && err.empty()) err = "close " + dst + ": " + strerror(errno);
  if (!err.empty()) return utils::Error::Make(utils::ErrorKind::kIo, err);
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
    // With three entries, the cursor at 1 and room only in entry 2, the cursor moves to 2 and
    // stays there. After n refusals it is back where it began.
    cur_ = (cur_ + 1) % n;
  }
  return nullptr;
}

}  // namespace tarni::node::service
