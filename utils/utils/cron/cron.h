#pragma once
// Cron schedules and a small scheduler.
//
// A schedule is five fields "minute hour day-of-month month day-of-week",
// each "*", "?" (day fields), a value, a range "a-b", a step "*/n", "a-b/n"
// or "a/n" (a to the field's end), or a comma list of those; months and
// days of the week may be named (JAN..DEC, SUN..SAT, any case), Sunday is 0
// or 7. When both day fields are restricted a day matching either runs the
// job; when one of them is "*" or "?" both must match. Descriptors: @yearly
// (@annually), @monthly, @weekly, @daily (@midnight), @hourly, and
// "@every <duration>" with a duration such as "90s", "1h30m" or "1.5h"
// (less than a second counts as one second). Times are local time.
//
//   auto s = cron::Parse("*/15 9-17 * * MON-FRI");
//   if (!s.ok()) ... refuse (kInvalidArgument) ...
//   auto next = (*s)->Next(std::chrono::system_clock::now());
//
//   cron::Scheduler sched;
//   if (auto st = sched.AddFunc("@every 1m", [] { ... }); !st.ok()) ...
//   sched.Start();  ...  sched.Stop();   // also on destruction
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/status/status.h"
#include "utils/utils/thread/periodic.h"

namespace tarni::utils::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation time strictly after `t`.
  virtual TimePoint Next(TimePoint t) const = 0;
};

// The schedule, or kInvalidArgument naming what does not parse.
Result<std::unique_ptr<Schedule>> Parse(std::string_view spec);

// Go-style duration text ("300ms", "1h30m", "2.5s"); kInvalidArgument when it does not parse.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Runs functions on their schedules on one thread of its own (the shared
// periodic runner): a run that lasts past the next activation delays it (runs
// of one job never overlap). Start after Stop starts it again; a second
// Start while it runs is refused and logged.
class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The schedule's parse error (kInvalidArgument), else ok.
  Status AddFunc(std::string_view spec, std::function<void()> fn);
  Status Start();
  // Waits for a running job to end; no job starts afterwards. Idempotent.
  void Stop();

 private:
  struct Job {
    std::unique_ptr<Schedule> schedule;
    std::function<void()> fn;
    TimePoint next;
  };
  // Runs the due jobs; returns the wait until the earliest next one.
  std::chrono::milliseconds RunDue();
  std::mutex mu_;
  std::vector<Job> jobs_;
  thread::PeriodicRunner runner_{"cron scheduler"};  // last: stopped first
};

}  // namespace tarni::utils::cron
