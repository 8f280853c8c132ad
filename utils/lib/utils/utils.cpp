/*
 * Builds the short-password error and turns decimal text into a 64-bit number, where bad input
 * yields a value instead of an error.
 */
#include "utils/lib/utils/utils.h"

#include <charconv>
#include <limits>

namespace tarni::lib {

utils::Error ErrPasswordTooShort() { return utils::Error::Invalid("password is too short"); }

int64_t Atoi(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // Needed because from_chars would stop at the letter in "12a" and still deliver 12.
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  // from_chars takes a '-' but no '+': parse the digits with the sign in front.
  std::string_view signed_text = negative ? text.substr(text.size() - digits.size() - 1) : digits;
  int64_t v = 0;
  // Parsing "-9223372036854775808" with its sign keeps it in range; its digits alone would
  // overflow.
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
  return v;
}

}  // namespace tarni::lib
