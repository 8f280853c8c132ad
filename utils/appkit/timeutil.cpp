// UTC date-time texts "YYYY-MM-DD hh:mm:ss".
#include <ctime>

#include "utils/appkit/appkit.h"

namespace tarni::appkit {

namespace {

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end of its year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative years are
  // shifted first to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0; (153 * month + 2) / 5 gives the days before each month. 1
  // January has month 10 and gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 to 1970-01-01. That date has era 4 and doe 135080, and 4 * 146097 + 135080
  // - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n digits, with no sign or blank allowed. *out is written only on success.
bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

struct Parsed {
  int64_t seconds = kZeroTimeUnix;
  int64_t nanos = 0;
};

// The exact form with fields in range; an optional ".fraction" (1-9 digits)
// after the seconds.
bool ParseUtc(std::string_view s, Parsed* out) {
  int y, mo, d, h, mi, se;
  if (s.size() < 19 || !Digits(s, 0, 4, &y) || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || s[10] != ' ' || !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) ||
      s[16] != ':' || !Digits(s, 17, 2, &se))
    return false;
  int64_t nanos = 0;
  if (s.size() > 19) {
    // At least one and at most nine digits may follow the point, hence the length limit of 20 + 9.
    if (s[19] != '.' || s.size() == 20 || s.size() > 29) return false;
    // The first digit is worth 1e8 ns, so short fractions need no padding: ".5" gives 500000000
    // and ".123" gives 123000000.
    int64_t scale = 100000000;
    for (size_t i = 20; i < s.size(); ++i, scale /= 10) {
      if (s[i] < '0' || s[i] > '9') return false;
      nanos += (s[i] - '0') * scale;
    }
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays below. A seconds value of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return false;
  int dim = kDays[mo - 1] + (mo == 2 && IsLeap(y) ? 1 : 0);
  if (d > dim) return false;
  out->seconds = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + se;
  out->nanos = nanos;
  return true;
}

void ReportBadTime(std::string_view text, std::source_location loc) {
  CheckErr("parsing time \"" + std::string(text) + "\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse", 2, loc);
}

}  // namespace

std::string TimeStamp2StrL(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// An unreadable text is reported with the location passed in, then yields kZeroTimeUnix if the
// report returns. A fraction is accepted but dropped.
Seconds Str2TimeL(std::string_view text, std::source_location loc) {
  Parsed p;
  if (!ParseUtc(text, &p)) {
    ReportBadTime(text, loc);
    return Seconds(std::chrono::seconds(kZeroTimeUnix));
  }
  return Seconds(std::chrono::seconds(p.seconds));
}

int64_t Str2TimeStampL(std::string_view text, std::source_location loc) {
  return Str2TimeL(text, loc).time_since_epoch().count();
}

std::string GetNowUTC(const char* layout) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[256];
  // strftime returns 0 when the result does not fit in buf, so the caller then gets an empty text.
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string GetNowUTC2() { return GetNowUTC("%Y-%m-%d %H:%M:%S"); }

int64_t GetNowUTC2Num() { return Str2TimeStampL(GetNowUTC2()); }

// Computes second minus first, fractions included: from "2024-01-01 00:00:00.5" to "2024-01-01
// 00:00:02" is 1.5e9 ns. Unlike Str2TimeL, an unreadable text is not reported here; it counts as
// kZeroTimeUnix.
std::chrono::nanoseconds DtDiff(std::string_view first, std::string_view second) {
  Parsed a, b;
  if (!ParseUtc(first, &a)) a = Parsed{};
  if (!ParseUtc(second, &b)) b = Parsed{};
  // Seconds differ by at most ~6.4e11 here, which times 1e9 may overflow.
  __int128 ns = static_cast<__int128>(b.seconds - a.seconds) * 1000000000 + (b.nanos - a.nanos);
  // An int64_t of nanoseconds spans about 292 years either way; longer differences stop at the
  // limit instead of wrapping.
  if (ns > INT64_MAX) ns = INT64_MAX;
  if (ns < INT64_MIN) ns = INT64_MIN;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

// The later time comes first here, the reverse of DtDiff's argument order.
int64_t TimeDiff(int64_t later, int64_t earlier) { return later - earlier; }

}  // namespace tarni::appkit
