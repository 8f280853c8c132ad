/*
 * Turns a file id and a segment index into text and back. GetSegmentIndex builds on
 * ParseSegmentIndex, which splits the id and reads the number, then matches the file id itself.
 * Failures travel as text in the result's error; the index means something only when that text is
 * empty.
 */
#include "wire/transfer/segment_id.h"

#include <charconv>

namespace tarni::transfer::msg {

std::string MakeSegmentId(std::string_view file_id, int64_t index, int start_no) {
  std::string id(file_id);
  id += '-';
  id += std::to_string(index + start_no);
  return id;
}

SegmentIndexResult ParseSegmentIndex(std::string_view seg_id, int start_no) {
  SegmentIndexResult r;
  size_t dash = seg_id.find('-');
  // A file id holding "-" cannot be read back, and neither can a negative number: "f--1" fails
  // here.
  if (dash == std::string_view::npos || seg_id.find('-', dash + 1) != std::string_view::npos) {
    r.error = "Invalid seg id: " + std::string(seg_id);
    return r;
  }
  std::string_view num = seg_id.substr(dash + 1);
  // Decimal with an optional sign, nothing else.
  std::string_view digits = num;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int64_t n = 0;
  const char* first = num.data();
  // std::from_chars accepts a minus sign but not a plus, so "+2" is read from the "2".
  if (!num.empty() && num[0] == '+') ++first;
  auto res = std::from_chars(first, num.data() + num.size(), n, 10);
  // The end pointer rejects "12x", where from_chars stops early without an error.
  if (digits.empty() || res.ec != std::errc() || res.ptr != num.data() + num.size()) {
    if (res.ec == std::errc::result_out_of_range)
      r.error = "parsing \"" + std::string(num) + "\": value out of range";
    else
      r.error = "parsing \"" + std::string(num) + "\": invalid syntax";
    return r;
  }
  r.index = n - start_no;
  return r;
}

SegmentIndexResult GetSegmentIndex(std::string_view seg_id, std::string_view file_id, int64_t start_no) {
  // Start number 0 yields the raw number: "f1-17" gives 17, and a start_no of 1 then makes it 16.
  SegmentIndexResult r = ParseSegmentIndex(seg_id, 0);
  if (!r.ok()) return r;
  if (seg_id.substr(0, seg_id.find('-')) != file_id) {
    r.error = "Segs " + std::string(seg_id) + " does not belong to file " + std::string(file_id);
    return r;
  }
  r.index -= start_no;
  return r;
}

}  // namespace tarni::transfer::msg
