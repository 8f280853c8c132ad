#include "archive/app/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tarni::archive {
namespace {

TEST(ArchiveConfig, KeysWithoutCaseDurationsAndEnvironmentOverrides) {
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
  unsetenv("RABBITMQ.HOST");
  unsetenv("CONSUMER.RECOVER_INTERVAL_SEC");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->app.port, 9100);
  EXPECT_EQ(c->consumer.worker_number, 3);
  EXPECT_EQ(c->consumer.recover_interval_sec, 0);
  EXPECT_DOUBLE_EQ(c->consumer.max_writing_bytes_per_sec, 1.5e6);
  EXPECT_EQ(c->db.db_path, "/var/tasks");
  EXPECT_EQ(c->rabbitmq.host, "broker.example");
  EXPECT_EQ(c->rabbitmq.password, "p@ss;w");
  EXPECT_TRUE(c->rabbitmq.is_mock);
  EXPECT_EQ(c->rabbitmq.reconnect_interval, std::chrono::seconds(90));
  auto bare = ParseConfig("[rabbitmq]\nReconnectInterval = 2500\n", "t.ini");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->rabbitmq.reconnect_interval, std::chrono::nanoseconds(2500));
}

TEST(ArchiveConfig, ValuesThatCannotBeConvertedAreErrors) {
  for (const char* text : {"[consumer]\nworker_number = many\n", "[rabbitmq]\nIsMock = perhaps\n",
                           "[rabbitmq]\nReconnectInterval = soon\n", "[application]\nport = 80x\n"}) {
    auto c = ParseConfig(text, "t.ini");
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_TRUE(c.error().Is(ErrorKind::kInvalidArgument));
  }
  auto missing = LoadConfig("/nonexistent/archive_consumer/");
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().Is(ErrorKind::kInvalidArgument));
}

}  // namespace
}  // namespace tarni::archive
