// JSON text of values and number conversions.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"

namespace tarni::appkit {

namespace detail {
void LogEncodeError(const char* what) { APPLOG_ERROR("json encode: " << what); }
}  // namespace detail

// A null or discarded value gives an empty string, not the text "null". An exception from dump, as
// for a string that is not valid UTF-8, is logged and also gives an empty string.
std::string ObjToStrJson(const nlohmann::json& v) {
  if (v.is_null() || v.is_discarded()) return {};
  try {
    return v.dump();
  } catch (const std::exception& e) {
    detail::LogEncodeError(e.what());
    return {};
  }
}

namespace {

// Decimal integer with an optional sign; out of range gives the nearest limit.
int64_t ParseDecimal(const char* fn, std::string_view text, std::source_location loc) {
  // Empty text counts as zero and is not reported, unlike a lone sign, which leaves no digits and
  // is a syntax error.
  if (text.empty()) return 0;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  bool neg = text[0] == '-';
  std::string_view digits = text.substr(i);
  bool syntax_ok = !digits.empty();
  for (char c : digits) syntax_ok = syntax_ok && c >= '0' && c <= '9';
  if (!syntax_ok) {
    CheckErr(std::string(fn) + ": parsing \"" + std::string(text) + "\": invalid syntax", 2, loc);
    return 0;
  }
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // The negative side reaches one further: 9223372036854775808 is in range only with a minus sign.
  const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  if (r.ec == std::errc::result_out_of_range || mag > limit) {
    CheckErr(std::string(fn) + ": parsing \"" + std::string(text) + "\": value out of range", 2, loc);
    return neg ? INT64_MIN : INT64_MAX;
  }
  // That largest magnitude does not fit int64_t, so it is returned as INT64_MIN directly and never
  // negated.
  if (neg) return mag == limit ? INT64_MIN : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

}  // namespace

// Both names accept the full 64-bit range and differ only in the function name put in the report.
int64_t Atoi(std::string_view text, std::source_location loc) { return ParseDecimal("Atoi", text, loc); }
int64_t Atoi64(std::string_view text, std::source_location loc) { return ParseDecimal("ParseInt", text, loc); }

double Atof64(std::string_view text, std::source_location loc) {
  if (text.empty()) return 0;
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  // strtod would skip leading blanks, so such text is not handed to it; end stays null and the
  // syntax check below refuses it.
  double v = (s[0] == ' ' || s[0] == '\t' || s[0] == '\n') ? 0 : std::strtod(s.c_str(), &end);
  // The whole text must be consumed: "1.5x" stops before the x and gives 0.
  if (end == nullptr || end != s.c_str() + s.size()) {
    CheckErr("ParseFloat: parsing \"" + s + "\": invalid syntax", 2, loc);
    return 0;
  }
  // ERANGE is also set on underflow, which passes quietly; only overflow is reported, and the
  // infinity is still returned.
  if (errno == ERANGE && std::isinf(v)) {
    CheckErr("ParseFloat: parsing \"" + s + "\": value out of range", 2, loc);
  }
  return v;
}

std::string Itoa(int v) { return std::to_string(v); }
std::string Itoa64(int64_t v) { return std::to_string(v); }

std::string F64toa(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest finite double has 309 digits, so sign and terminator fit easily.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace tarni::appkit
