/*
 * Converts between RFC 3339 text and Unix seconds plus nanoseconds. The parser reads the fixed
 * part by position, then an optional fraction and the zone, and accepts the text if nothing is
 * left over. An offset is folded into the seconds, so the formatter writes UTC and the offset read
 * is lost.
 */
#include "wire/transfer/time_text.h"

#include <chrono>
#include <cstdio>

namespace tarni::transfer::msg {
namespace {

using namespace std::chrono;

// Leaves out untouched on failure; the bounds test comes before any character is read.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string Rfc3339Time::String() const {
  int64_t secs = unix;
  // Rounds the day down for negative times: -1 gives day -1 and rem 86399, so 23:59:59 of the day
  // before. Plain division would give day 0 and a negative rem.
  sys_days day{days{secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400)}};
  int64_t rem = secs - day.time_since_epoch().count() * 86400;
  year_month_day ymd{day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string s(buf);
  if (nanos > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nanos);
    // nanos is above 0 here, so a non-zero digit stops the trimming before the dot: 500000000 ends
    // as ".5".
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  s += 'Z';
  return s;
}

std::optional<Rfc3339Time> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test stands before s[4], so the indexes up to 18 are in range.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  // A leap second written as 60 is refused.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but add nothing, as scale has reached 0. ".12" adds
      // 100000000 and 20000000.
      if (scale > 0) nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // Subtracted below: 08:30 at +02:00 has offset 7200 and becomes 06:30 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days_since = sys_days{ymd}.time_since_epoch().count();
  Rfc3339Time t;
  t.unix = days_since * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nanos = nanos;
  return t;
}

}  // namespace tarni::transfer::msg
