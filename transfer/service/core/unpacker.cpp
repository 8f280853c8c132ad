/*
 * Cuts files into segment sizes, makes and reads ids, and checks segment figures that were stored
 * earlier. Cutting starts from the minimum size, grows the segments when the count limit would be
 * passed, and gives up that limit when growth hits the ceiling. Since every segment but the last
 * has the same size, a count and the first size describe the whole cut, and CheckFileSegmenting
 * tests such a pair.
 */
#include "transfer/service/core/unpacker.h"

#include "wire/transfer/segment_id.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

bool ClassicUnpacker::IsValid() const {
  return min_seg_size > 0 && (max_seg_size == 0 || max_seg_size >= min_seg_size) && max_seg_num > 0;
}

std::string ClassicUnpacker::String() const {
  return "<Unpacker(" + std::to_string(min_seg_size) + " " + std::to_string(max_seg_num) + " " +
         std::to_string(max_seg_size) + ")>";
}

UnpackResult<std::string> ClassicUnpacker::GenerateFileId(std::string_view, int64_t index) const {
  UnpackResult<std::string> r;
  // The limit applies to the number after start_no is added, so a higher start number leaves room
  // for fewer files.
  if (index < 0 || index + start_no >= kMaxPackageFiles + 1) {
    r.error = kErrTooManyFiles;
    return r;
  }
  r.value = appkit::GetMongoObjectId();
  return r;
}

std::string ClassicUnpacker::GeneratePackageId(std::string_view, std::string_view, std::string_view) const {
  return appkit::GetMongoObjectId();
}

std::string ClassicUnpacker::GenerateSegmentId(std::string_view file_id, int64_t index) const {
  return msg::MakeSegmentId(file_id, index, start_no);
}

UnpackResult<std::vector<uint64_t>> ClassicUnpacker::GenerateSegments(std::string_view, uint64_t size) const {
  UnpackResult<std::vector<uint64_t>> r;
  // Comes before the validity check, so a 0-byte file succeeds with no segments even under invalid
  // limits.
  if (size == 0) return r;
  if (!IsValid()) {  // never cut with limits that do not make sense
    r.error = kErrUnpackerInvalid;
    return r;
  }
  uint64_t n = max_seg_num;
  // Stays above 0 throughout, as the divisions below need: a valid minimum is at least 1, and
  // growth only raises it.
  uint64_t z = min_seg_size;
  // n x z < size, written so that the product cannot overflow.
  if (z <= (size - 1) / n) {
    z = size / n;
    if (max_seg_size != 0 && max_seg_size < z) {
      z = max_seg_size;
      // 0 now means no count limit, so both the count and the loop below go by size alone.
      n = 0;
    }
  }
  // Segments: all of size z but the last; with a count limit the n-th takes the rest.
  uint64_t count = n != 0 ? std::min<uint64_t>(n, (size + z - 1) / z) : (size + z - 1) / z;
  if (count > kMaxFileSegments) {
    r.error = kErrTooManySegments;
    return r;
  }
  r.value.reserve(count);
  uint64_t remain = size;
  while (remain > 0) {
    uint64_t seg;
    if (remain < z || (n != 0 && r.value.size() + 1 == n))
      seg = remain;
    else
      seg = z;
    r.value.push_back(seg);
    remain -= seg;
  }
  return r;
}

UnpackResult<int64_t> ClassicUnpacker::SegmentIndex(std::string_view seg_id) const {
  UnpackResult<int64_t> r;
  auto p = msg::ParseSegmentIndex(seg_id, start_no);
  r.value = p.index;
  r.error = std::move(p.error);
  return r;
}

const ClassicUnpacker& DefaultUnpacker() {
  // Built on the first call and shared by reference from then on.
  static const ClassicUnpacker kDefault(52428800ull, 25, 2147483648ull, 1);
  return kDefault;
}

ClassicUnpacker WorkspaceUnpacker(uint64_t min_seg_size, int64_t max_segs_num, uint64_t max_seg_size) {
  ClassicUnpacker u;
  u.min_seg_size = min_seg_size;
  // An out-of-range count becomes 0 so that IsValid refuses it; a bare cast would turn -1 into
  // 4294967295 and pass.
  u.max_seg_num = max_segs_num > 0 && max_segs_num <= int64_t{UINT32_MAX} ? static_cast<uint32_t>(max_segs_num) : 0;
  u.max_seg_size = max_seg_size;
  u.start_no = 1;
  if (!u.IsValid()) {
    TLOG_ERROR << kErrUnpackerInvalid;
    return DefaultUnpacker();
  }
  return u;
}

std::string CheckFileSegmenting(uint64_t size, int64_t num_segs, uint64_t seg_avg_size) {
  if (num_segs < 0) return "negative segment count";
  // Handled first because size - 1 below would wrap to the largest value for 0.
  if (size == 0) {
    if (num_segs > 1) return "a 0-byte file has at most one segment";
    if (seg_avg_size != 0) return "a 0-byte file has no segment bytes";
    return {};
  }
  if (num_segs == 0) return "a file with data has at least one segment";
  if (seg_avg_size == 0) return "segment size 0 for a file with data";
  if (static_cast<uint64_t>(num_segs) > kMaxFileSegments) return kErrTooManySegments;
  uint64_t before_last = static_cast<uint64_t>(num_segs - 1);
  // (N - 1) x A < S without overflow.
  if (before_last != 0 && seg_avg_size > (size - 1) / before_last) return "segments larger than the file";
  return {};
}

}  // namespace tarni::transfer::core
