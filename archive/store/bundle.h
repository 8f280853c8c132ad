#pragma once
// Bundle files: one file carrying several files (a folder tree), a header of
// records (path and size of each file) followed by their contents back to back.
//
//   offset 0: 00 04 00 00; 4: record count N (u16 big-endian); 6: 00 00
//   8: N records, each an element of type 1 holding three elements:
//      type 2 the path, type 3 the size (u32 little-endian + 4 zero bytes),
//      type 4 the mode A4 81 00 00
//   then the N contents in record order.
//   An element: type (u16 BE), length (u16 BE), value, zero padding to a
//   multiple of 4.
//
//   auto out = Append({"/data/x"}, "/tmp/pkg/x.bundle", "/tmp/work", "", 0);
//   auto files = Unappend("/tmp/pkg/x.bundle", "/tmp/work", "/data/dst", 0);
//
// Writes go through the rate-limited writer (bytes per second, <= 0: none).
// Extraction refuses hostile bundles before anything is written: paths that
// lead outside the destination or through a symbolic link, bad records, and
// bundles shorter than their records say.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::archive::store {

struct File {
  std::string abs;   // where the data lies on disk
  std::string path;  // the path recorded in the bundle, "/photos/2020/a.jpg"
  uint64_t size = 0;
};

inline constexpr size_t kMaxBundleFiles = 65535;
inline constexpr uint64_t kMaxBundleFileSize = 4294967295ull;  // below 4 GiB
inline constexpr size_t kMaxBundlePath = 65508;

// The header bytes for `files` (paths and sizes; `abs` is not written).
// kTooLarge when the format cannot record them.
utils::Result<std::string> BundleHeader(const std::vector<File>& files);

// Packs the files and folder trees of `paths` into a bundle at `bundle_path`
// (or at a free variant of it when that path is taken: x.bundle, x-1.bundle
// ...). Recorded paths are relative to `base_dir`, or when it is empty begin
// with the last element of each given path. More than 65,535 files, a file
// of 4 GiB or more, or a path over 65,508 bytes are refused (kTooLarge)
// before anything is written. Returns the path written.
utils::Result<std::string> Append(const std::vector<std::string>& paths, const std::string& bundle_path,
                                  const std::string& tmp_base, const std::string& base_dir,
                                  double bytes_per_second);

// Extracts the bundle at `bundle_path` into `dst_dir`; a recorded path that
// is taken gets a free variant (a.txt -> a-1.txt, docs/x -> docs-1/x).
// Returns the files in record order with where each now lies.
utils::Result<std::vector<File>> Unappend(const std::string& bundle_path, const std::string& tmp_base,
                                          const std::string& dst_dir, double bytes_per_second);

// The records of a bundle (paths and sizes) without extracting anything;
// the same checks as Unappend apart from the destination.
utils::Result<std::vector<File>> ReadBundleHeader(const std::string& bundle_path);

// Whether the tree under `dir` holds at least one entry that is not a folder.
utils::Result<bool> DirNotEmpty(const std::string& dir);

// Moves `tmp_dir`/`rel` to `dst`; with `remove_tmp`, removes `tmp_dir`
// afterwards when it holds no files.
utils::Status MoveFolderToDstPath(const std::string& tmp_dir, const std::string& rel, const std::string& dst,
                                  bool remove_tmp);

// The first free variant of `rel` under `dir` ("report.pdf" -> "report-1.pdf",
// "photos/2020/a.jpg" -> "photos-1/2020/a.jpg"), or `rel` itself when free;
// returned joined under `dir`.
utils::Result<std::string> FreePath(const std::string& dir, const std::string& rel);

}  // namespace tarni::archive::store
