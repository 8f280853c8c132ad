/*
 * Serves the archive's copy, move, delete, existence and listing operations on a locally reachable
 * file system, where source and destination are both plain paths. Copies and moves create the
 * destination's folder as needed and hand the transfer to the fsutil helpers, whose errors go back
 * to the caller unchanged. A listing reads each entry's metadata and size before sorting and
 * cutting out the page, so its cost follows the folder, not the page.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/store/adapter.h"
#include "archive/store/fsutil.h"
#include "utils/utils/log/log.h"
#include "utils/utils/path/path.h"

namespace tarni::archive::store {

using utils::Error;
using utils::Result;
using utils::Status;

// The total is taken before paging. Sort keys other than "name" and "date" keep the incoming
// order. Descending order swaps the comparison's operands instead of reversing the result, so
// equal entries stay in incoming order both ways.
GetRetrieveFileListRsp SortAndPage(std::vector<FSObject> entries, const std::string& sort_key,
                                   const std::string& sort_order, int64_t offset, int64_t limit) {
  GetRetrieveFileListRsp out;
  out.total_num = static_cast<int64_t>(entries.size());
  const bool desc = sort_order == "desc";
  if (sort_key == "name") {
    std::stable_sort(entries.begin(), entries.end(), [desc](const FSObject& a, const FSObject& b) {
      return desc ? b.name < a.name : a.name < b.name;
    });
  } else if (sort_key == "date") {
    auto key = [](const FSObject& o) { return std::make_pair(o.date.unix, o.date.nanos); };
    std::stable_sort(entries.begin(), entries.end(), [desc, key](const FSObject& a, const FSObject& b) {
      return desc ? key(b) < key(a) : key(a) < key(b);
    });
  }
  const int64_t n = static_cast<int64_t>(entries.size());
  const int64_t from = std::clamp<int64_t>(offset, 0, n);
  // Clamping both values keeps the iterators inside the vector: with 10 entries, offset 8 and
  // limit 5 give from 8 and to 10. A negative limit gives an empty page.
  const int64_t to = from + std::clamp<int64_t>(limit, 0, n - from);
  out.files.assign(std::make_move_iterator(entries.begin() + from), std::make_move_iterator(entries.begin() + to));
  return out;
}

Status FSAdapter::Connect() { return Status::Ok(); }

Status FSAdapter::CopyFile(const std::string& src, const std::string& dst, bool) {
  struct stat st;
  // Checked before any folder is made, so a missing source leaves no empty destination folders
  // behind.
  if (::stat(src.c_str(), &st) != 0) return ErrnoError("stat", src, errno);
  if (!Exists(dst)) {
    auto s = MkdirAll(ParentOf(dst));
    if (!s.ok()) return s;
  }
  if (::stat(src.c_str(), &st) != 0) return ErrnoError("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return Error::Invalid(src + " is not a regular file");
  return CopyFileData(src, dst, false);
}

Status FSAdapter::MoveFile(const std::string& src, const std::string& dst, bool) {
  auto s = MkdirAll(ParentOf(dst));
  if (!s.ok()) return s;
  return MovePath(src, dst);
}

Status FSAdapter::DeleteFile(const std::string& path) {
  if (::remove(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return Status::Ok();
}

Result<bool> FSAdapter::FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent in the path is a file, so nothing can exist below it. Other errors,
  // such as denied access, leave the answer unknown and are returned.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  auto e = ErrnoError("stat", path, errno);
  TLOGF_ERROR("FSAdapter.FileExists with filePath: %s, error: %s", path.c_str(), e.ToString().c_str());
  return e;
}

Result<GetRetrieveFileListRsp> FSAdapter::ListFiles(const std::string& root, const std::string& folder,
                                                    const std::string& sort_key, const std::string& sort_order,
                                                    int64_t offset, int64_t limit) {
  auto dir = utils::path::JoinUnder(root, folder, true);
  if (!dir.ok()) return dir.error();
  auto names = ListNames(*dir, false);
  if (!names.ok()) return names.error();
  const std::string clean_root = utils::path::Clean(root);
  std::vector<FSObject> entries;
  entries.reserve(names->size());
  for (const auto& n : *names) {
    std::string full = *dir == "/" ? "/" + n : *dir + "/" + n;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return ErrnoError("stat", full, errno);
    auto size = ApparentSize(full);
    if (!size.ok()) return size.error();
    FSObject o;
    o.name = n;
    o.is_folder = S_ISDIR(st.st_mode);
    // With root "/data/a" the entry "/data/a/x/f" is reported as "/x/f". The root "/" is not cut
    // off, which would lose the leading slash.
    o.path = full.rfind(clean_root, 0) == 0 && clean_root != "/" ? full.substr(clean_root.size()) : full;
    if (o.is_folder) o.path += "/";
    o.size = *size;
    o.date = transfer::msg::Rfc3339Time{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)};
    entries.push_back(std::move(o));
  }
  return SortAndPage(std::move(entries), sort_key, sort_order, offset, limit);
}

}  // namespace tarni::archive::store
