// The programs against brokers of their own, which the tests stop and start.
#include <gtest/gtest.h>

#include "archive/app/queue.h"
#include "archive/tests/support/programs.h"
#include "archive/tests/support/sqlite_cli.h"

namespace tarni::archive {
namespace {
using testing::ArchiveBody;
using testing::ArchiveProgram;
using testing::WaitFor;

std::string TaskRows(const std::string& dir, const std::string& sql) {
  return testing::Sqlite3("'" + dir + "'/archive_*.db", sql);
}

TEST(ArchiveProgramsOwnBroker, ProducerAnswers500WhileTheBrokerIsDownAnd200WhenItIsBack) {
  testing::PrivateBroker broker(2);
  ASSERT_TRUE(broker.Start());
  ArchiveProgram prod(ARCHIVE_PRODUCER_BIN, "producer");
  prod.WriteConfig(broker.addr());
  prod.Start();
  ASSERT_TRUE(prod.WaitHttp()) << prod.run().Log();
  std::string url = prod.Url() + "/enqueue/archive";
  auto ok = testing::Post(url, R"({"file_id":"f1"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
  broker.Stop();
  auto down = testing::Post(url, R"({"file_id":"f2"})");
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down->status, 500);
  EXPECT_EQ(down->body.rfind(R"({"data":"failed to publish message to exchange/queue with err: )", 0), 0u) << down->body;
  ASSERT_TRUE(broker.Start());
  EXPECT_TRUE(WaitFor(
      [&] {
        auto r = testing::Post(url, R"({"file_id":"f3"})");
        return r.ok() && r->status == 200;
      },
      std::chrono::seconds(60)))
      << prod.run().Log();
  EXPECT_NE(prod.run().Log().find("Producer reconnected"), std::string::npos);
  testing::Peek peek(broker.addr());
  auto counts = peek.Counts(kQueueName);
  ASSERT_TRUE(counts.has_value());
  EXPECT_GE(counts->first, 2u);  // f1 survived the restart, f3 is queued
  EXPECT_EQ(prod.run().Stop(), 0);
}

TEST(ArchiveProgramsOwnBroker, AFailedJobThatCannotBeQueuedAgainIsKeptAsFailed) {
  testing::PrivateBroker broker(3);
  ASSERT_TRUE(broker.Start());
  ArchiveProgram cons(ARCHIVE_CONSUMER_BIN, "consumer");
  cons.WriteConfig(broker.addr());
  {
    testing::Peek peek(broker.addr());
    ASSERT_TRUE(peek.Purge(kQueueName));  // declares the queue before the job goes in
    ASSERT_TRUE(peek.Publish(kQueueName, ArchiveBody("d", "holdfail")));
  }
  cons.Start();
  ASSERT_TRUE(WaitFor([&] { return cons.Started("d") == 1; })) << cons.run().Log();
  broker.Stop();
  cons.Release("d");
  ASSERT_TRUE(WaitFor([&] { return TaskRows(cons.DbPath(), "SELECT status FROM archive_data_worker_tasks") == "3"; }))
      << cons.run().Log();
  // The job's error is kept, not the publishing error.
  EXPECT_EQ(TaskRows(cons.DbPath(), "SELECT status, err_message, file_id FROM archive_data_worker_tasks"),
            "3|held job failed|d");
  EXPECT_EQ(cons.run().Stop(), 0);
}

}  // namespace
}  // namespace tarni::archive
