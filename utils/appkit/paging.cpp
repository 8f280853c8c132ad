/*
 * Turns a requested page into an offset and a row limit, refusing values out of bounds before any
 * multiplication could overflow.
 */
#include "utils/appkit/paging.h"

#include <string>

namespace tarni::appkit {

utils::Result<PageWindow> PageByNumber(int64_t page_no, int64_t page_size) {
  // Refusing sizes below 1 here also keeps the division below from dividing by zero.
  if (page_no < 1 || page_size < 1 || page_size > kMaxPageSize)
    return utils::Error::Invalid("page_size must lie in 1.." + std::to_string(kMaxPageSize) + " and page_no from 1");
  // (page_no - 1) * page_size <= kMaxPageOffset, tested by division.
  if (page_no - 1 > kMaxPageOffset / page_size)
    return utils::Error::Invalid("the page lies beyond row " + std::to_string(kMaxPageOffset));
  // Page 3 of 20 rows gives offset 40 and limit 20.
  return PageWindow{(page_no - 1) * page_size, page_size};
}

utils::Result<PageWindow> PageByOffset(int64_t offset, int64_t limit) {
  if (offset < 0 || offset > kMaxPageOffset || limit < 0 || limit > kMaxPageSize)
    return utils::Error::Invalid("offset must lie in 0.." + std::to_string(kMaxPageOffset) + " and the page size in 0.." +
                                 std::to_string(kMaxPageSize));
  return PageWindow{offset, limit};
}

}  // namespace tarni::appkit
