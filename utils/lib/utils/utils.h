#pragma once
// Small helpers of the consoles' data layer.
//
//   if (password.size() < 6) return lib::ErrPasswordTooShort();
//   int64_t role = lib::Atoi(row[3]);      // a numeric text column; "" or junk gives 0
#include <cstdint>
#include <string_view>

#include "utils/utils/status/status.h"

namespace tarni::lib {

// kInvalidArgument, "password is too short".
utils::Error ErrPasswordTooShort();

// The decimal integer of the text (an optional sign, then digits only); 0
// for empty text or text that is not such a number, with no log line. A
// number past the 64-bit range gives the nearest limit.
int64_t Atoi(std::string_view text);

}  // namespace tarni::lib
