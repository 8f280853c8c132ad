/*
 * Checks the cron parser against a table of expected activation times, a list of refused specs and
 * a few duration texts, then runs the real scheduler against the wall clock. Schedules work in
 * local time while the helpers convert in UTC, so the fixture sets the process zone to UTC to make
 * both agree. The table tests are exact and need no waiting. The scheduler tests poll an atomic
 * counter that the job raises on the scheduler's thread, and stop the scheduler before the final
 * reading.
 */
#include "utils/utils/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace tarni::utils::cron {
namespace {

class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument overwrites a TZ already set in the environment; tzset then makes the C
    // library's local-time functions pick it up.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TimePoint At(const char* text) {
  std::tm t{};
  strptime(text, "%Y-%m-%d %H:%M:%S", &t);
  // timegm reads the fields as UTC, whereas mktime would apply the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

std::string Text(TimePoint tp) {
  std::time_t s = std::chrono::system_clock::to_time_t(tp);
  std::tm t{};
  gmtime_r(&s, &t);
  char buf[32];
  // The text takes 19 characters plus the terminator, and any fraction of a second is already gone
  // through time_t.
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

TEST_F(CronTest, NextActivation) {
  // From Monday 2024-01-15 10:30:20.
  const TimePoint from = At("2024-01-15 10:30:20");
  // The start has 20 odd seconds on purpose: field schedules land on second 00, while "@every"
  // counts from the start itself, so 10:30:20 plus 90s gives 10:31:50.
  struct Case {
    const char* spec;
    const char* next;
  } cases[] = {
      {"* * * * *", "2024-01-15 10:31:00"},
      {"30 * * * *", "2024-01-15 11:30:00"},
      {"*/15 * * * *", "2024-01-15 10:45:00"},
      {"0 9-17 * * *", "2024-01-15 11:00:00"},
      {"0 0 * * *", "2024-01-16 00:00:00"},
      {"@daily", "2024-01-16 00:00:00"},
      {"@midnight", "2024-01-16 00:00:00"},
      {"@hourly", "2024-01-15 11:00:00"},
      {"@weekly", "2024-01-21 00:00:00"},
      {"@monthly", "2024-02-01 00:00:00"},
      {"@yearly", "2025-01-01 00:00:00"},
      {"@annually", "2025-01-01 00:00:00"},
      {"0 12 * * MON-FRI", "2024-01-15 12:00:00"},
      {"0 12 * * sat", "2024-01-20 12:00:00"},
      {"0 0 * * 7", "2024-01-21 00:00:00"},          // 7 is Sunday
      {"0 0 29 2 *", "2024-02-29 00:00:00"},          // leap day
      {"0 0 1 JAN,jul *", "2024-07-01 00:00:00"},
      {"5,10 8 * * *", "2024-01-16 08:05:00"},
      {"0 0 1 * 3", "2024-01-17 00:00:00"},           // both day fields: either matches (Wednesday)
      {"0 0 1 * *", "2024-02-01 00:00:00"},
      {"0 0 ? * 2", "2024-01-16 00:00:00"},
      {"0 0 */10 * *", "2024-01-21 00:00:00"},        // days 1, 11, 21, 31
      {"10/20 * * * *", "2024-01-15 10:50:00"},       // 10, 30, 50
      {"0 0 31 4 *", ""},                             // never (April has 30 days)
      {"@every 90s", "2024-01-15 10:31:50"},
      {"@every 1h30m", "2024-01-15 12:00:20"},
      {"@every 500ms", "2024-01-15 10:30:21"},        // at least one second
  };
  for (const auto& c : cases) {
    auto p = Parse(c.spec);
    // ASSERT leaves the test here, because *p below needs a parsed schedule.
    ASSERT_TRUE(p.ok()) << c.spec << ": " << p.error().message;
    TimePoint n = (*p)->Next(from);
    // TimePoint::max() means the schedule never fires, which the table writes as an empty text.
    EXPECT_EQ(n == TimePoint::max() ? "" : Text(n), c.next) << c.spec;
  }
}

TEST_F(CronTest, RefusedSpecs) {
  // Covers wrong field counts, values just outside each range (8 for the weekday, as 7 is still
  // Sunday), a reversed range, a zero step, an empty list item, a double step and bad durations.
  const char* bad[] = {"",          "* * * *",     "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *",
                       "* * 32 * *", "* * * 13 *", "* * * * 8",   "5-1 * * * *", "*/0 * * * *", "a * * * *",
                       "1,,2 * * * *", "@every",   "@every 5x",  "@every abc", "@sometimes", "1/2/3 * * * *"};
  for (const char* s : bad) {
    auto p = Parse(s);
    ASSERT_FALSE(p.ok()) << s;
    EXPECT_EQ(p.error().kind, ErrorKind::kInvalidArgument) << s;
  }
}

TEST_F(CronTest, DurationTexts) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } good[] = {{"1h30m", std::chrono::minutes(90)}, {"1.5s", std::chrono::milliseconds(1500)},
              {"300ms", std::chrono::milliseconds(300)}};
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // A number without a unit, a unit without a number, and no text.
  for (const char* bad : {"10", "s", ""}) {
    auto d = ParseDuration(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().kind, ErrorKind::kInvalidArgument);
  }
}

TEST_F(CronTest, SchedulerRunsAndStops) {
  Scheduler s;
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.AddFunc("@every 1s", [&] { ++runs; }).ok());
  EXPECT_FALSE(s.AddFunc("bad", [] {}).ok());
  ASSERT_TRUE(s.Start().ok());
  EXPECT_FALSE(s.Start().ok());  // a second start while it runs is refused
  // Waits at most 60 times 100 ms, about 6 seconds, and ends at the first run.
  for (int i = 0; i < 60 && runs.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.Stop();
  // Stop has waited for a running job, so this count stays fixed until the next Start.
  int after = runs.load();
  EXPECT_GE(after, 1);
  // Started again after the stop, it runs its jobs again.
  ASSERT_TRUE(s.Start().ok());
  // Compares with the earlier count, so runs from before the restart can't satisfy it.
  for (int i = 0; i < 60 && runs.load() <= after; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.Stop();
  EXPECT_GT(runs.load(), after);
}

}  // namespace
}  // namespace tarni::utils::cron

namespace tarni::utils::cron {
namespace {

// A job added while the scheduler already waits for a far-away job runs on
// its own schedule, not after the far one.
TEST_F(CronTest, JobAddedAfterStartRunsOnItsSchedule) {
  Scheduler s;
  ASSERT_TRUE(s.AddFunc("@yearly", [] {}).ok());
  ASSERT_TRUE(s.Start().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop is waiting now
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.AddFunc("@every 1s", [&] { ++runs; }).ok());
  // Five seconds at most, so the count rises only if the loop notices the new job without sleeping
  // until the yearly one.
  for (int i = 0; i < 50 && runs.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.Stop();
  EXPECT_GE(runs.load(), 1);
}

// Same with no job at all before the first one is added.
TEST_F(CronTest, FirstJobAddedAfterStartRuns) {
  Scheduler s;
  ASSERT_TRUE(s.Start().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.AddFunc("@every 1s", [&] { ++runs; }).ok());
  for (int i = 0; i < 50 && runs.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The job holds a reference to runs, which is destroyed before s, so the scheduler has to be
  // stopped while runs still exists.
  s.Stop();
  EXPECT_GE(runs.load(), 1);
}

}  // namespace
}  // namespace tarni::utils::cron
