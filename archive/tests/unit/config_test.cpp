/*
 * Feeds small INI texts to ParseConfig and checks the typed values, the defaults and the refusals.
 * Checking has two stages: ParseConfig rejects text that cannot be converted, and
 * CheckConsumerIntervals then judges whether the times of a parsed config are within range.
 * Environment variables can replace values from the file, so the test that sets them also removes
 * them.
 */
#include "archive/app/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tarni::archive {
namespace {

TEST(ArchiveConfig, KeysWithoutCaseDurationsAndEnvironmentOverrides) {
  // An override is named by section and key in capitals, joined by a dot, whatever case the file
  // uses.
  setenv("RABBITMQ.HOST", "broker.example", 1);
  setenv("CONSUMER.RECOVER_INTERVAL_SEC", "45", 1);  // not in the file: ignored
  auto c = ParseConfig(R"([Application]
Port = 9100
[consumer]
WORKER_NUMBER = 3
max_writing_bytes_per_sec = 1.5e6
[database]
dbpath = /var/tasks
[RabbitMQ]
host = 10.0.0.1
username = arch
password = p@ss;w
IsMock = true
ReconnectInterval = 1m30s
)",
                       "t.ini");
  // Removed before the first ASSERT, which could leave the test and let the variables leak into
  // later ones.
  unsetenv("RABBITMQ.HOST");
  unsetenv("CONSUMER.RECOVER_INTERVAL_SEC");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->app.port, 9100);
  EXPECT_EQ(c->consumer.worker_number, 3);
  // The file has no such key, so the 45 from the environment is not taken and the field stays 0.
  EXPECT_EQ(c->consumer.recover_interval_sec, 0);
  EXPECT_DOUBLE_EQ(c->consumer.max_writing_bytes_per_sec, 1.5e6);
  EXPECT_EQ(c->db.db_path, "/var/tasks");
  EXPECT_EQ(c->rabbitmq.host, "broker.example");
  // The semicolon belongs to the value and does not begin a comment.
  EXPECT_EQ(c->rabbitmq.password, "p@ss;w");
  EXPECT_TRUE(c->rabbitmq.is_mock);
  EXPECT_EQ(c->rabbitmq.reconnect_interval, std::chrono::seconds(90));
  auto bare = ParseConfig("[rabbitmq]\nReconnectInterval = 2500\n", "t.ini");
  ASSERT_TRUE(bare.ok());
  // A number without a unit counts as nanoseconds, so 2500 is 2.5 microseconds, not 2.5 seconds.
  EXPECT_EQ(bare->rabbitmq.reconnect_interval, std::chrono::nanoseconds(2500));
}

TEST(ArchiveConfig, ValuesThatCannotBeConvertedAreErrors) {
  // The port "80x" is here because a number followed by other characters must fail as a whole, not
  // be read as 80.
  for (const char* text : {"[consumer]\nworker_number = many\n", "[rabbitmq]\nIsMock = perhaps\n",
                           "[rabbitmq]\nReconnectInterval = soon\n", "[application]\nport = 80x\n"}) {
    auto c = ParseConfig(text, "t.ini");
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_TRUE(c.error().Is(ErrorKind::kInvalidArgument));
  }
  auto missing = LoadConfig("/nonexistent/archive_consumer/");
  ASSERT_FALSE(missing.ok());
  // A file that cannot be loaded has to be distinguishable from one with a bad value.
  EXPECT_FALSE(missing.error().Is(ErrorKind::kInvalidArgument));
}

// The requeue pauses: 5 s and 30 s unless the file gives a list.
TEST(ArchiveConfig, RequeueDelays) {
  using namespace std::chrono_literals;
  auto none = ParseConfig("[consumer]\nworker_number = 1\n", "t.ini");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->consumer.requeue_delays, (std::vector<std::chrono::nanoseconds>{5s, 30s}));
  auto set = ParseConfig("[consumer]\nrequeue_delays = 250ms , 2s,1m\n", "t.ini");
  ASSERT_TRUE(set.ok()) << set.error().message;
  // Blanks around the commas are ignored, the order is kept, and 1m becomes 60 s.
  EXPECT_EQ(set->consumer.requeue_delays, (std::vector<std::chrono::nanoseconds>{250ms, 2s, 60s}));
  // The trailing comma in the first text leaves an empty item, which is an error and not skipped.
  for (const char* bad : {"[consumer]\nrequeue_delays = 5s,\n", "[consumer]\nrequeue_delays = soon\n"})
    EXPECT_FALSE(ParseConfig(bad, "t.ini").ok()) << bad;
}

// Times out of their range are refused: a huge recover interval would
// overflow the waits (the idle consumer spinning) and mark running tasks
// for recovery at once.
TEST(ArchiveConfig, IntervalsOutOfRangeAreRefused) {
  // The rows sit on both sides of the limits: 86400 s passes and 86401 does not, a requeue delay
  // of 1h passes and 61m does not. A requeue delay of 0s is allowed, while a recover interval of 0
  // is refused.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"[consumer]\nrecover_interval_sec = 30\n", true},
      {"[consumer]\nrecover_interval_sec = 86400\n", true},
      {"[consumer]\nrecover_interval_sec = 0\n", false},
      {"[consumer]\nrecover_interval_sec = -5\n", false},
      {"[consumer]\nrecover_interval_sec = 86401\n", false},
      {"[consumer]\nrecover_interval_sec = 9999999999\n", false},
      {"[consumer]\nrecover_interval_sec = 30\nrequeue_delays = 0s\n", true},
      {"[consumer]\nrecover_interval_sec = 30\nrequeue_delays = 1h\n", true},
      {"[consumer]\nrecover_interval_sec = 30\nrequeue_delays = 5s,61m\n", false},
      {"[consumer]\nrecover_interval_sec = 30\nrequeue_delays = -1s\n", false},
      {"[consumer]\nrecover_interval_sec = 30\n[rabbitmq]\nReconnectInterval = 10s\n", true},
      {"[consumer]\nrecover_interval_sec = 30\n[rabbitmq]\nReconnectInterval = 2h\n", false},
      {"[consumer]\nrecover_interval_sec = 30\n[rabbitmq]\nReconnectInterval = 2500\n", false},
      {"[consumer]\nrecover_interval_sec = 30\n[rabbitmq]\nReconnectInterval = -3s\n", false},
  };
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.text, "t.ini");
    // A refusal may come from either stage. A row that already fails to parse is right only if it
    // was expected to fail, and there is no config left to check.
    if (!cfg.ok()) {
      EXPECT_FALSE(c.ok) << c.text << cfg.error().message;
      continue;
    }
    Status st = CheckConsumerIntervals(*cfg);
    EXPECT_EQ(st.ok(), c.ok) << c.text << (st.ok() ? "" : st.error().message);
  }
}

}  // namespace
}  // namespace tarni::archive
