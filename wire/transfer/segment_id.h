#pragma once
// Segment ids: "<file id>-<number>", the number being the segment's index
// (from 0) plus the unpacker's start number. Every Ubex connection names its
// segment this way; the transfer service, the zone and the node all read it.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarni::transfer::msg {

// "<file_id>-<index + start_no>".
std::string MakeSegmentId(std::string_view file_id, int64_t index, int start_no = 1);

struct SegmentIndexResult {
  int64_t index = 0;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// The index of a segment id: the id must split at "-" into exactly two parts
// (else "Invalid seg id: <id>"); the second part must be a decimal integer
// (else the number parser's error); the index is that number minus start_no.
// The file id part is not checked.
SegmentIndexResult ParseSegmentIndex(std::string_view seg_id, int start_no = 1);

// ParseSegmentIndex with the file id checked as well: a first part other
// than `file_id` fails with "Segs <id> does not belong to file <file id>".
SegmentIndexResult GetSegmentIndex(std::string_view seg_id, std::string_view file_id, int64_t start_no);

}  // namespace tarni::transfer::msg
