/*
 * Turns cron specs into schedules and runs functions when they fall due. Parse builds either a set
 * of bit masks, one per field, or a fixed interval; both answer the same question, the next time
 * after a given one. The Scheduler keeps that time for each job under its mutex. RunDue runs what
 * is due, recomputes the times and returns how long the runner should wait before the next pass.
 */
#include "utils/utils/cron/cron.h"

#include <algorithm>

#include <cctype>
#include <cstdint>
#include <ctime>
#include <optional>

namespace tarni::utils::cron {
namespace {

// Marks a field written as a star. Field values go up to 59, so the top bit is free to share the
// mask with them.
constexpr uint64_t kStar = 1ull << 63;

struct Bounds {
  int min, max;
  const char* const* names;  // names[i] stands for min + i (null: none)
};
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};
const Bounds kMinute{0, 59, nullptr}, kHour{0, 23, nullptr}, kDom{1, 31, nullptr}, kMonth{1, 12, kMonths},
    kDow{0, 6, kDays};

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Names are tried first, ignoring case: "Mar" gives 1 + 2 = 3. Anything else must be all digits,
// so a sign is refused. The cap at 1000 prevents overflow; the range itself is checked by
// ParseRange.
std::optional<int> Number(std::string_view s, const Bounds& b) {
  if (s.empty()) return std::nullopt;
  if (b.names) {
    std::string l = Lower(s);
    for (int i = 0; b.names[i]; ++i)
      if (l == b.names[i]) return b.min + i;
  }
  int v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 1000) return std::nullopt;
  }
  return v;
}

// Adds the values of one list item to the mask and returns an error text, empty on success. In the
// minute field "10/15" runs from 10 to the maximum and sets 10, 25, 40 and 55.
std::string ParseRange(std::string_view expr, const Bounds& b, bool dow, uint64_t* bits) {
  std::string_view range = expr, step_text;
  if (auto p = expr.find('/'); p != std::string_view::npos) {
    range = expr.substr(0, p);
    step_text = expr.substr(p + 1);
    if (step_text.find('/') != std::string_view::npos) return "too many slashes: " + std::string(expr);
  }
  int lo, hi;
  uint64_t extra = 0;
  // The day of week also accepts 7 for Sunday. The loop below folds it into bit 0, so "5-7" sets
  // bits 5, 6 and 0.
  int max = dow ? 7 : b.max;
  if (range == "*" || range == "?") {
    lo = b.min;
    hi = b.max;
    extra = kStar;
  } else {
    auto dash = range.find('-');
    auto a = Number(range.substr(0, dash), b);
    if (!a) return "invalid value: " + std::string(range);
    lo = *a;
    if (dash != std::string_view::npos) {
      auto z = Number(range.substr(dash + 1), b);
      if (!z) return "invalid value: " + std::string(range);
      hi = *z;
    } else {
      hi = step_text.empty() ? lo : b.max;
    }
  }
  int step = 1;
  if (!step_text.empty() || expr.find('/') != std::string_view::npos) {
    // Bounds without names, so that a month or day name can't serve as a step. An empty step, as
    // in "5/", fails here too.
    auto s = Number(step_text, Bounds{0, 0, nullptr});
    if (!s || *s == 0) return "invalid step: " + std::string(expr);
    step = *s;
    if (step > 1) extra = 0;
  }
  if (lo < b.min) return "value below " + std::to_string(b.min) + ": " + std::string(expr);
  if (hi > max) return "value above " + std::to_string(max) + ": " + std::string(expr);
  if (lo > hi) return "range start after its end: " + std::string(expr);
  for (int v = lo; v <= hi; v += step) *bits |= 1ull << (dow && v == 7 ? 0 : v);
  *bits |= extra;
  return {};
}

// Clears the mask, then merges the comma-separated items into it; overlapping items do no harm. On
// an error the mask may be partly filled, and the caller must drop it.
std::string ParseField(std::string_view f, const Bounds& b, bool dow, uint64_t* bits) {
  *bits = 0;
  size_t start = 0;
  while (true) {
    size_t comma = f.find(',', start);
    std::string_view part = f.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part.empty()) return "empty list item in: " + std::string(f);
    if (auto e = ParseRange(part, b, dow, bits); !e.empty()) return e;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

class SpecSchedule : public Schedule {
 public:
  uint64_t minute = 0, hour = 0, dom = 0, month = 0, dow = 0;

  // When both day fields are restricted, either may match: "0 0 13 * 5" means the 13th and also
  // each Friday. When one is a star its bits are all set, so requiring both leaves the decision to
  // the other.
  bool DayMatches(const std::tm& t) const {
    bool d = (1ull << t.tm_mday) & dom, w = (1ull << t.tm_wday) & dow;
    if ((dom & kStar) || (dow & kStar)) return d && w;
    return d || w;
  }

  // Searches from the largest unit to the smallest, advancing each until its mask matches. When a
  // unit carries into the next larger one, the search starts again at the month, since the larger
  // units may no longer match. Works in local time.
  TimePoint Next(TimePoint tp) const override {
    std::time_t secs = std::chrono::system_clock::to_time_t(tp);
    // The next whole minute after t.
    secs = secs - (secs % 60 + 60) % 60 + 60;
    std::tm t{};
    localtime_r(&secs, &t);
    t.tm_sec = 0;
    // Ends the search for dates that don't exist, such as 30 February; the result is then the
    // largest time point.
    const int year_limit = t.tm_year + 5;
    // mktime carries overflowing fields and localtime_r refreshes the rest, including the weekday
    // DayMatches needs. The -1 lets the library work out daylight saving for the new date.
    auto norm = [&] {
      t.tm_isdst = -1;
      std::time_t x = mktime(&t);
      localtime_r(&x, &t);
    };
    // Set at the first advance, when the smaller units go back to their start. Doing it once is
    // enough, as they then stay there until their own loop runs.
    bool added = false;
  wrap:
    if (t.tm_year > year_limit) return TimePoint::max();
    while (!((1ull << (t.tm_mon + 1)) & month)) {
      if (!added) {
        added = true;
        t.tm_mday = 1;
        t.tm_hour = 0;
        t.tm_min = 0;
      }
      t.tm_mon += 1;
      norm();
      if (t.tm_mon == 0) goto wrap;
    }
    while (!DayMatches(t)) {
      if (!added) {
        added = true;
        t.tm_hour = 0;
        t.tm_min = 0;
      }
      t.tm_mday += 1;
      norm();
      if (t.tm_mday == 1) goto wrap;
    }
    while (!((1ull << t.tm_hour) & hour)) {
      if (!added) {
        added = true;
        t.tm_min = 0;
      }
      t.tm_hour += 1;
      norm();
      if (t.tm_hour == 0) goto wrap;
    }
    while (!((1ull << t.tm_min) & minute)) {
      added = true;
      t.tm_min += 1;
      norm();
      if (t.tm_min == 0) goto wrap;
    }
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&t));
  }
};

// Counts from the whole second: at 10.7 s an interval of 5 s gives 15 s. Parse passes at least one
// second, so the result lies after t.
class EverySchedule : public Schedule {
 public:
  explicit EverySchedule(std::chrono::seconds d) : d_(d) {}
  TimePoint Next(TimePoint t) const override {
    auto whole = std::chrono::floor<std::chrono::seconds>(t);
    return whole + d_;
  }

 private:
  std::chrono::seconds d_;
};

}  // namespace

namespace {

// Reads an optional sign and then number and unit pairs, which add up: "1h30m" is 3600 s + 1800 s.
// The output is written only on success.
bool ParseGoDuration(std::string_view s, std::chrono::nanoseconds* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return false;
    size_t u = i;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return false;
    total += v * mult;
    // Slightly below the 64-bit maximum of about 9.22e18 ns, so the cast at the end can't overflow
    // for either sign.
    if (total > 9.2e18L) return false;
    s.remove_prefix(u);
  }
  *out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return true;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::chrono::nanoseconds d{};
  if (!ParseGoDuration(text, &d)) return Error::Invalid("invalid duration: " + std::string(text));
  return d;
}

Result<std::unique_ptr<Schedule>> Parse(std::string_view spec) {
  while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.front()))) spec.remove_prefix(1);
  while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.back()))) spec.remove_suffix(1);
  if (spec.empty()) {
    return Error::Invalid("empty spec string");
  }
  std::string text(spec);
  if (text[0] == '@') {
    std::string l = Lower(text);
    if (l.rfind("@every ", 0) == 0) {
      std::chrono::nanoseconds d;
      std::string dur = text.substr(7);
      while (!dur.empty() && dur[0] == ' ') dur.erase(0, 1);
      if (!ParseGoDuration(dur, &d)) return Error::Invalid("failed to parse duration " + text + ": invalid duration");
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
      // Part seconds are cut, so 1500ms becomes 1 s; zero and negative intervals are raised to 1
      // s, which keeps the job from being due continuously.
      if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
      return std::unique_ptr<Schedule>(std::make_unique<EverySchedule>(secs));
    }
    static const std::pair<const char*, const char*> kDescriptors[] = {
        {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
        {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"}};
    // Descriptors are parsed through their five-field form. None of those starts with "@", so the
    // call nests just once.
    for (const auto& [name, fields] : kDescriptors)
      if (l == name) return Parse(fields);
    return Error::Invalid("unrecognized descriptor: " + text);
  }
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    size_t j = i;
    while (j < spec.size() && !std::isspace(static_cast<unsigned char>(spec[j]))) ++j;
    if (j > i) fields.push_back(spec.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 5) {
    return Error::Invalid("expected exactly 5 fields, found " + std::to_string(fields.size()) + ": " + text);
  }
  auto s = std::make_unique<SpecSchedule>();
  // Both arrays follow the field order of the spec; index 4 is the day of week, the field where 7
  // is allowed.
  const Bounds* bounds[] = {&kMinute, &kHour, &kDom, &kMonth, &kDow};
  uint64_t* out[] = {&s->minute, &s->hour, &s->dom, &s->month, &s->dow};
  for (int k = 0; k < 5; ++k) {
    if (auto e = ParseField(fields[k], *bounds[k], k == 4, out[k]); !e.empty()) return Error::Invalid(e);
  }
  return std::unique_ptr<Schedule>(std::move(s));
}

// Stops the runner before the members go away, because its callback uses this object.
Scheduler::~Scheduler() { Stop(); }

// A spec that can't be parsed adds nothing. The first run is the next matching time after now, not
// the moment of adding.
Status Scheduler::AddFunc(std::string_view spec, std::function<void()> fn) {
  auto p = Parse(spec);
  if (!p.ok()) return p.error();
  {
    std::lock_guard lk(mu_);
    Job j{std::move(*p), std::move(fn), {}};
    j.next = j.schedule->Next(std::chrono::system_clock::now());
    jobs_.push_back(std::move(j));
  }
  runner_.Kick();  // the new job may be due before the current wait ends
  return {};
}

Status Scheduler::Start() {
  return runner_.Start(std::chrono::milliseconds(0), [this] { return RunDue(); });
}

void Scheduler::Stop() { runner_.Stop(); }

std::chrono::milliseconds Scheduler::RunDue() {
  std::unique_lock lk(mu_);
  auto now = std::chrono::system_clock::now();
  for (size_t k = 0; k < jobs_.size(); ++k) {
    if (jobs_[k].next > now) continue;
    // The function is copied and the lock released, so a job may itself call AddFunc. That can
    // reallocate jobs_, which is why the loop goes by index and holds no reference across the
    // call.
    auto fn = jobs_[k].fn;
    lk.unlock();
    fn();
    lk.lock();
    // Computed from the time after the run, so times missed during a long job are skipped and not
    // made up.
    jobs_[k].next = jobs_[k].schedule->Next(std::chrono::system_clock::now());
  }
  TimePoint earliest = TimePoint::max();
  for (const auto& j : jobs_) earliest = std::min(earliest, j.next);
  // No job, or none that will ever run: wait until a job is added.
  if (earliest == TimePoint::max()) return std::chrono::hours(24);
  // Rounded up, because rounding down could wake the runner just before the job is due.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - std::chrono::system_clock::now());
  // Long waits are cut into days, so a clock change is noticed.
  return std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(std::chrono::hours(24)));
}

}  // namespace tarni::utils::cron
