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
//   if (!s.error.empty()) ... refuse ...
//   auto next = s.schedule->Next(std::chrono::system_clock::now());
//
//   cron::Scheduler sched;
//   if (auto err = sched.AddFunc("@every 1m", [] { ... }); !err.empty()) ...
//   sched.Start();  ...  sched.Stop();   // also on destruction
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarni::utils::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation time strictly after `t`.
  virtual TimePoint Next(TimePoint t) const = 0;
};

struct Parsed {
  std::unique_ptr<Schedule> schedule;
  std::string error;  // empty when parsed
};
Parsed Parse(std::string_view spec);

// Go-style duration text ("300ms", "1h30m", "2.5s"); false when it does not parse.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out);

// Runs functions on their schedules on one thread of its own: a run that
// lasts past the next activation delays it (runs of one job never overlap).
class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // "" or the schedule's parse error.
  std::string AddFunc(std::string_view spec, std::function<void()> fn);
  void Start();
  // Waits for a running job to end; no job starts afterwards. Idempotent.
  void Stop();

 private:
  struct Job {
    std::unique_ptr<Schedule> schedule;
    std::function<void()> fn;
    TimePoint next;
  };
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> jobs_;
  bool stop_ = false;
  uint64_t added_ = 0;  // jobs added so far: a new one may be due before the current wait ends
  std::thread thread_;
};

}  // namespace tarni::utils::cron
