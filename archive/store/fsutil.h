#pragma once
// File-system helpers of the archive store: folder creation, moves that also
// work across file systems, the apparent size of a tree. No shell is run.
// Paths taken from outside data are joined under their root with
// utils/utils/path (JoinUnder).
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::archive::store {

// errno as an error of kind kIo (kNotFound for ENOENT): "<what> <path>: <strerror>".
utils::Error ErrnoError(std::string_view what, std::string_view path, int err);

// Creates `dir` and every missing parent with `mode` (before the umask).
utils::Status MkdirAll(const std::string& dir, mode_t mode = 0755);

// The folder part of a path ("." when it has none).
std::string ParentOf(const std::string& path);

// Moves a file or a folder tree: rename(2), or on EXDEV a copy (each file's
// data forced to disk before the source goes) and then removal of the source.
// An existing destination file is replaced.
utils::Status MovePath(const std::string& src, const std::string& dst);

// Copies one regular file's bytes into `dst` (created or truncated, mode
// 0666 before the umask); `sync` forces the copy to disk before returning.
utils::Status CopyFileData(const std::string& src, const std::string& dst, bool sync);

// The apparent size of a file or of everything in a folder tree (what
// `du -sb` counts: every entry's st_size, hard links once, links not followed).
utils::Result<uint64_t> ApparentSize(const std::string& path);

// Removes a file or a folder tree; a path that does not exist is not an error.
utils::Status RemoveAll(const std::string& path);

// Makes a new folder with a random name inside `base` (created when missing).
utils::Result<std::string> MakeUniqueDir(const std::string& base);

// The entry names of a folder ("." and ".." left out), in the order the file
// system gives them, or sorted in byte order.
utils::Result<std::vector<std::string>> ListNames(const std::string& dir, bool sorted);

// Whether `path` exists (without following a final symbolic link).
bool Exists(const std::string& path);

}  // namespace tarni::archive::store
