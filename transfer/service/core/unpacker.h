#pragma once
// Segmenting and identifiers: every package and file gets a fresh object id,
// and every file is cut into segments that move separately, each on its own
// Ubex connection named by its segment id ("<file id>-<n>").
//
//   const ClassicUnpacker& u = DefaultUnpacker();
//   auto sizes = u.GenerateSegments(file_id, size);        // 120 MiB -> 50, 50, 20 MiB
//   file.num_segs = sizes.value.size(); file.seg_avg_size = sizes.value.empty() ? 0 : sizes.value[0];
//   std::string seg = u.GenerateSegmentId(file_id, 2);      // "<file id>-3"
//   auto idx = u.SegmentIndex(seg);                         // 2
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarni::transfer::core {

// Most files in one package: file indexes run from 0 to 19,999.
inline constexpr int64_t kMaxPackageFiles = 20000;
// Most segments of one file: one bitmap character per segment after "0b"
// must fit the file job's segment-state column (TEXT, 65,535 bytes).
inline constexpr uint64_t kMaxFileSegments = 65533;

inline constexpr const char* kErrUnpackerInvalid = "invalid unpacker";
inline constexpr const char* kErrTooManyFiles = "too many files";
inline constexpr const char* kErrTooManySegments = "too many segments";

template <class T>
struct UnpackResult {
  T value{};
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

class Unpacker {
 public:
  virtual ~Unpacker() = default;
  // A fresh object id; "too many files" when index + start_no is not below 20001.
  virtual UnpackResult<std::string> GenerateFileId(std::string_view package_id, int64_t index) const = 0;
  // A fresh object id; the arguments do not influence it.
  virtual std::string GeneratePackageId(std::string_view user_id, std::string_view title,
                                        std::string_view notes) const = 0;
  virtual std::string GenerateSegmentId(std::string_view file_id, int64_t index) const = 0;
  // Segment sizes of a file of `size` bytes; empty for 0 bytes. Fails only
  // with "too many segments" when the count would pass kMaxFileSegments.
  virtual UnpackResult<std::vector<uint64_t>> GenerateSegments(std::string_view file_id, uint64_t size) const = 0;
  // The index (from 0) of a segment id, or "Invalid seg id: <id>" / the
  // number parser's error.
  virtual UnpackResult<int64_t> SegmentIndex(std::string_view seg_id) const = 0;
};

class ClassicUnpacker final : public Unpacker {
 public:
  uint64_t min_seg_size = 0;  // segment size for files up to max_seg_num x min_seg_size
  uint32_t max_seg_num = 0;   // count beyond which the segments grow instead
  uint64_t max_seg_size = 0;  // largest segment; 0 = no ceiling
  int start_no = 1;           // number of the first segment

  ClassicUnpacker() = default;
  ClassicUnpacker(uint64_t min_size, uint32_t max_num, uint64_t max_size, int start = 1)
      : min_seg_size(min_size), max_seg_num(max_num), max_seg_size(max_size), start_no(start) {}

  // min_seg_size > 0, max_seg_size 0 or >= min_seg_size, max_seg_num > 0.
  bool IsValid() const;
  int SegStartNo() const { return start_no; }
  // "<Unpacker(min_seg_size max_seg_num max_seg_size)>".
  std::string String() const;

  UnpackResult<std::string> GenerateFileId(std::string_view package_id, int64_t index) const override;
  std::string GeneratePackageId(std::string_view user_id, std::string_view title,
                                std::string_view notes) const override;
  std::string GenerateSegmentId(std::string_view file_id, int64_t index) const override;
  UnpackResult<std::vector<uint64_t>> GenerateSegments(std::string_view file_id, uint64_t size) const override;
  UnpackResult<int64_t> SegmentIndex(std::string_view seg_id) const override;
};

// 50 MiB segments, at most 25 of them before they grow, at most 2 GiB, from 1.
const ClassicUnpacker& DefaultUnpacker();

// The unpacker of a workspace's limits (start number 1); when those limits
// are not valid, "invalid unpacker" is logged and the default is returned.
ClassicUnpacker WorkspaceUnpacker(uint64_t min_seg_size, int64_t max_segs_num, uint64_t max_seg_size);

// Checks a file's stored segmenting (size S, num_segs N, seg_avg_size A)
// before any segment size is derived from it: a 0-byte file has at most one
// segment and that segment has 0 bytes; any other file has N >= 1 and A >= 1
// with (N - 1) x A < S, so that the last segment's size S - (N - 1) x A is
// positive and nothing overflows. Returns "" or the reason.
std::string CheckFileSegmenting(uint64_t size, int64_t num_segs, uint64_t seg_avg_size);

}  // namespace tarni::transfer::core
