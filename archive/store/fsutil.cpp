/*
 * Does the archive's file-system work with direct system calls and reports failures as errors
 * built from errno. A move tries a rename first; across file systems it copies the entry,
 * recursing through folders, and then removes the source. Size and removal walk trees with nftw;
 * the size walk shares globals with its callback and so runs under a lock, while removal keeps no
 * state of its own. Where cleanup could overwrite errno, the value is saved first.
 */
#include "archive/store/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace tarni::archive::store {

using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;

Error ErrnoError(std::string_view what, std::string_view path, int err) {
  std::string m(what);
  m += ' ';
  m += path;
  m += ": ";
  m += std::strerror(err);
  return Error::Make(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo, std::move(m), err);
}

// Climbs through missing parents and creates them on the way back: for "a/b/c" it makes "a",
// "a/b", then "a/b/c". EEXIST is accepted because another thread or process may create the folder
// between the stat and the mkdir.
Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Status::Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return ErrnoError("mkdir", dir, ENOTDIR);
  }
  std::string parent = ParentOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    auto s = MkdirAll(parent, mode);
    if (!s.ok()) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir, errno);
  return Status::Ok();
}

// "/a//b/" gives "/a": trailing slashes go first, then the last name, then the slashes left before
// it.
std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto i = p.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  p.resize(i);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

namespace {

// Some file systems report a delayed write error only at close, so the result matters for a
// written file.
Status CloseChecked(int fd, const std::string& path) {
  if (::close(fd) != 0) return ErrnoError("close", path, errno);
  return Status::Ok();
}

Status CopyTree(const std::string& src, const std::string& dst);

Status CopyEntry(const std::string& src, const std::string& dst, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return CopyTree(src, dst);
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> buf(PATH_MAX + 1);
    // readlink adds no terminating zero, so the returned length marks the end of the target.
    ssize_t n = ::readlink(src.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return ErrnoError("readlink", src, errno);
    ::unlink(dst.c_str());  // a stale destination entry is replaced, like a file
    if (::symlink(std::string(buf.data(), n).c_str(), dst.c_str()) != 0) return ErrnoError("symlink", dst, errno);
    return Status::Ok();
  }
  // Devices, sockets and pipes are refused, which ends the copy of the whole tree.
  if (!S_ISREG(st.st_mode)) return Error::Invalid(src + " is not a regular file");
  auto s = CopyFileData(src, dst, true);
  if (!s.ok()) return s;
  ::chmod(dst.c_str(), st.st_mode & 07777);  // best effort, as a move keeps the mode
  return Status::Ok();
}

Status CopyTree(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return ErrnoError("stat", src, errno);
  if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) return ErrnoError("mkdir", dst, errno);
  auto names = ListNames(src, false);
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    struct stat cst;
    std::string s = src + "/" + n, t = dst + "/" + n;
    if (::lstat(s.c_str(), &cst) != 0) return ErrnoError("stat", s, errno);
    auto r = CopyEntry(s, t, cst);
    if (!r.ok()) return r;
  }
  return Status::Ok();
}

}  // namespace

Status CopyFileData(const std::string& src, const std::string& dst, bool sync) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open", src, errno);
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return ErrnoError("open", dst, e);
  }
  std::vector<char> buf(1 << 20);
  Status st;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = ErrnoError("read", src, errno);
      break;
    }
    if (n == 0) break;
    size_t off = 0;
    // write may take fewer bytes than offered; the rest is offered again from off.
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        st = ErrnoError("write", dst, errno);
        break;
      }
      off += w;
    }
    if (!st.ok()) break;
  }
  ::close(in);  // read-only: a close failure loses nothing
  if (st.ok() && sync && ::fsync(out) != 0) st = ErrnoError("fsync", dst, errno);
  // The first error wins: a close failure is reported only when reading, writing and syncing
  // succeeded.
  auto c = CloseChecked(out, dst);
  if (st.ok()) st = c;
  return st;
}

Status MovePath(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return Status::Ok();
  if (errno != EXDEV) return ErrnoError("rename " + src + " to", dst, errno);
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return ErrnoError("stat", src, errno);
  // Across file systems: copy next to the destination, force it to disk,
  // rename it into place, and only then remove the source.
  // The temporary name is this move's own: the process id and a number no
  // other move of the process takes, so two workers moving at once (also to
  // one destination) never write into one file.
  static std::atomic<uint64_t> moves{0};
  std::string tmp = dst + ".tarni-move-" + std::to_string(::getpid()) + "-" + std::to_string(++moves);
  RemoveAll(tmp).ok();  // a leftover of an interrupted move of an earlier process; a failure shows in the copy
  auto c = CopyEntry(src, tmp, st);
  if (!c.ok()) {
    if (!RemoveAll(tmp).ok()) { /* the copy's error is the one to report */ }
    return c;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    if (!RemoveAll(tmp).ok()) { /* the rename's error is the one to report */ }
    return ErrnoError("rename " + tmp + " to", dst, e);
  }
  // Syncing the folder makes the new name durable before the source is removed; otherwise a crash
  // could lose both. If the folder cannot be opened, this step is skipped.
  int dfd = ::open(ParentOf(dst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int r = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (r != 0) return ErrnoError("fsync", ParentOf(dst), e);
  }
  return RemoveAll(src);
}

namespace {

// nftw has no user pointer: one walk at a time per process.
std::mutex g_walk_mu;
uint64_t g_walk_total = 0;
std::set<std::pair<dev_t, ino_t>>* g_walk_links = nullptr;

int SumEntry(const char*, const struct stat* st, int flag, struct FTW*) {
  // For FTW_NS the stat data is undefined, so the entry adds nothing.
  if (flag == FTW_NS) return 0;
  // Folders normally have several links and are left out of this check. A 100-byte file with two
  // names in the tree adds 100 once.
  if (st->st_nlink > 1 && !S_ISDIR(st->st_mode)) {
    if (!g_walk_links->insert({st->st_dev, st->st_ino}).second) return 0;
  }
  g_walk_total += static_cast<uint64_t>(st->st_size);
  return 0;
}

// Folders arrive as FTW_DP, after their contents, so rmdir finds them empty. A nonzero return
// stops the walk and is passed back by nftw, so RemoveAll receives the errno value itself as a
// positive number; -1 means nftw failed on its own.
int RemoveEntry(const char* path, const struct stat*, int flag, struct FTW*) {
  int r = (flag == FTW_DP) ? ::rmdir(path) : ::unlink(path);
  return r == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

Result<uint64_t> ApparentSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  // The lock covers the globals from their reset to the final read: the return value is made
  // before the guard releases it.
  std::lock_guard<std::mutex> g(g_walk_mu);
  std::set<std::pair<dev_t, ino_t>> links;
  g_walk_total = 0;
  g_walk_links = &links;
  int r = ::nftw(path.c_str(), SumEntry, 32, FTW_PHYS);
  g_walk_links = nullptr;
  if (r != 0) return ErrnoError("walk", path, errno ? errno : EIO);
  return g_walk_total;
}

Status RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return ErrnoError("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
    return Status::Ok();
  }
  // FTW_PHYS keeps the walk out of linked folders: the link is removed, its target stays.
  int r = ::nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
  if (r != 0) return ErrnoError("remove", path, r > 0 ? r : errno);
  return Status::Ok();
}

Result<std::string> MakeUniqueDir(const std::string& base) {
  auto s = MkdirAll(base, 0755);
  if (!s.ok()) return s.error();
  std::string tmpl = base + "/tmpXXXXXX";
  // mkdtemp overwrites the six X in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return ErrnoError("mkdtemp", tmpl, errno);
  return std::string(buf.data());
}

Result<std::vector<std::string>> ListNames(const std::string& dir, bool sorted) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return ErrnoError("opendir", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure. Only errno tells the two apart, so it
  // starts at zero.
  errno = 0;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err) return ErrnoError("readdir", dir, err);
  if (sorted) std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  // A dangling link counts as existing; an lstat failure, including denied access, counts as
  // absent.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tarni::archive::store
