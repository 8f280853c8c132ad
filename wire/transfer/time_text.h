#pragma once
// Date-time texts in RFC 3339 form inside message records ("2024-05-01T08:30:00Z").
// The zero time (the unset value) is written "0001-01-01T00:00:00Z", as the
// peers that write these records do.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/utils/json/json.h"

namespace tarni::transfer::msg {

struct Rfc3339Time {
  // Unix seconds of the zero time 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t unix = kZeroUnix;
  int32_t nanos = 0;

  bool IsZero() const { return unix == kZeroUnix && nanos == 0; }
  static Rfc3339Time FromUnix(int64_t seconds) { return Rfc3339Time{seconds, 0}; }
  bool operator==(const Rfc3339Time&) const = default;

  // UTC text, fraction digits only when nanos is not 0 (trailing zeros cut).
  std::string String() const;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", the "T" also as "t" or a
// blank, "Z" also as "z". None for any other text or an impossible date.
std::optional<Rfc3339Time> ParseRfc3339(std::string_view text);

}  // namespace tarni::transfer::msg

namespace tarni::utils::json {
template <>
struct Codec<transfer::msg::Rfc3339Time> {
  static void Write(std::string& out, const transfer::msg::Rfc3339Time& v) { detail::WriteString(out, v.String()); }
  static std::string Read(const Value& j, transfer::msg::Rfc3339Time& v) {
    if (!j.is_string()) return detail::Mismatch(j, "date-time text");
    auto t = transfer::msg::ParseRfc3339(j.get_ref<const std::string&>());
    if (!t) return "invalid RFC 3339 date-time \"" + j.get<std::string>() + "\"";
    v = *t;
    return {};
  }
  static bool Empty(const transfer::msg::Rfc3339Time& v) { return v.IsZero(); }
};
}  // namespace tarni::utils::json
