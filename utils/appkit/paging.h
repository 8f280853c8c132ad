#pragma once
// The bounds of every paged list a request asks for, checked where the page
// is parsed: a page size of at most kMaxPageSize rows and an offset of at
// most kMaxPageOffset rows, computed without overflow. A request outside
// them is refused (the routes answer their invalid-parameter error) rather
// than wrapped into another page.
//
//   auto w = appkit::PageByNumber(page_no, page_size);   // page_no from 1
//   if (!w.ok()) return BadParam();
//   sql += " LIMIT ? OFFSET ?"; args = {w->limit, w->offset};
#include <cstdint>

#include "utils/utils/status/status.h"

namespace tarni::appkit {

inline constexpr int64_t kMaxPageSize = 10000;
inline constexpr int64_t kMaxPageOffset = 1000000000;

struct PageWindow {
  int64_t offset = 0;  // rows skipped
  int64_t limit = 0;   // rows read
};

// Page `page_no` (from 1) of `page_size` rows (from 1): offset
// page_size * (page_no - 1). kInvalidArgument outside the bounds.
utils::Result<PageWindow> PageByNumber(int64_t page_no, int64_t page_size);
// An offset (from 0) and a row count (from 0) as a request names them.
utils::Result<PageWindow> PageByOffset(int64_t offset, int64_t limit);

}  // namespace tarni::appkit
