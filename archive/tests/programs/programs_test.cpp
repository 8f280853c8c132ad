// The producer and the consumer (with the test job) as programs, on the
// shared broker's "archive_queue". These tests share that queue, so they
// run one at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <utime.h>

#include <filesystem>

#include "archive/app/queue.h"
#include "archive/app/task_store.h"
#include "archive/tests/support/programs.h"

namespace tarni::archive {
namespace {
namespace fs = std::filesystem;
using testing::ArchiveBody;
using testing::ArchiveProgram;
using testing::Peek;
using testing::WaitFor;

struct ArchivePrograms : ::testing::Test {
  testing::BrokerAddr broker = testing::SharedBroker();
  Peek peek{broker};
  void SetUp() override { ASSERT_TRUE(peek.Purge(kQueueName)); }
  void TearDown() override { peek.Purge(kQueueName); }
  uint32_t Ready() {
    auto c = peek.Counts(kQueueName);
    return c ? c->first : 9999;
  }
  // Messages delivered to a consumer and not yet acknowledged.
  int Unacked() {
    std::string out = testing::SharedCtlOut("list_queues -q --no-table-headers name messages_unacknowledged");
    std::istringstream in(out);
    std::string name;
    int n = 0;
    while (in >> name >> n) {
      if (name == kQueueName) return n;
    }
    return -1;
  }
};

TEST_F(ArchivePrograms, ProducerQueuesConfirmedJobsAndAnswersWithItsEnvelope) {
  ArchiveProgram prod(ARCHIVE_PRODUCER_BIN, "producer");
  prod.WriteConfig(broker);
  prod.Start();
  ASSERT_TRUE(prod.WaitHttp()) << prod.run().Log();
  std::string base = prod.Url() + "/enqueue";

  auto ok = testing::Post(base + "/archive", R"({"ARCHIVE_PATH":"/arch","file_id":"f1","size":7} trailing)");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"data":{}})");
  EXPECT_EQ(ok->Header("Content-Type").rfind("application/json", 0), 0u);
  auto m = peek.Get(kQueueName);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->delivery_mode, 2);
  Event ev;
  ASSERT_TRUE(DecodeRecord(m->body, &ev).ok());
  EXPECT_EQ(ev.type, "archive");
  auto a = ev.ReadArchiveData();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->archive_path, "/arch");
  EXPECT_EQ((*a)->task.size, 7u);

  struct Case {
    const char* method;
    std::string path, body;
    const char* key;
    int status;
    std::string answer;
    bool queued;
  } cases[] = {
      {"POST", "/reindex", "{", testing::kEnqueueKey, 500, R"({"data":{}})", false},
      {"POST", "/archive", R"({"size":"big"})", testing::kEnqueueKey, 500, R"({"data":{}})", false},
      {"POST", "/retrieve", "{}", testing::kEnqueueKey, 200, R"({"data":{}})", true},
      {"POST", "/reindex", R"({"files":[{"file_path":"/a"}]})", testing::kEnqueueKey, 200, R"({"data":{}})", true},
      {"GET", "/archive", "", testing::kEnqueueKey, 405, "", false},
      {"POST", "/other", "{}", testing::kEnqueueKey, 404, R"({"data":"Not Found"})", false},
      {"POST", "/archive", "{}", nullptr, 401, "", false},
      {"POST", "/archive", "{}", "wrong-key", 401, "", false},
      // The installation's service key is no key of the nodes' routes.
      {"POST", "/archive", "{}", "service-key-header", 401, "", false},
  };
  for (const Case& c : cases) {
    utils::http::HeaderMap h;
    if (c.key && std::string(c.key) == "service-key-header") utils::http::AddServiceKey(h, testing::kServiceKey);
    else if (c.key) h[node::msg::kEnqueueKeyHeader].push_back(c.key);
    auto r = utils::http::CallAPI(c.method, base + c.path, c.body, &h, std::chrono::seconds(10));
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.body;
    if (c.status != 401) {
      EXPECT_EQ(r->body, c.answer) << c.path;
    }
    auto got = peek.Get(kQueueName);
    EXPECT_EQ(got.has_value(), c.queued) << c.path << " " << c.body;
  }
}

// [application] host: the producer listens there only (the local stack
// sets the loopback address); without it, on every interface.
TEST_F(ArchivePrograms, ProducerListensOnItsConfiguredAddress) {
  auto answers = [](const std::string& host, int port) {
    auto r = utils::http::CallAPI("GET", "http://" + host + ":" + std::to_string(port) + "/", "", nullptr,
                                  std::chrono::seconds(2));
    return r.ok();
  };
  ArchiveProgram only(ARCHIVE_PRODUCER_BIN, "producer");
  only.WriteConfig(broker, {{"application", {{"host", "127.0.0.1"}}}});
  only.Start();
  ASSERT_TRUE(only.WaitHttp()) << only.run().Log();
  EXPECT_TRUE(answers("127.0.0.1", only.port()));
  EXPECT_FALSE(answers("127.0.0.2", only.port())) << "another local address reaches no producer";
  EXPECT_EQ(only.run().Stop(), 0);

  ArchiveProgram every(ARCHIVE_PRODUCER_BIN, "producer");
  every.WriteConfig(broker);
  every.Start();
  ASSERT_TRUE(every.WaitHttp()) << every.run().Log();
  EXPECT_TRUE(answers("127.0.0.2", every.port()));
  EXPECT_EQ(every.run().Stop(), 0);
}

TEST_F(ArchivePrograms, ProgramsRefuseConfigurationsThatCannotWork) {
  struct Case {
    const char* kind;
    testing::Ini ini;
    const char* reason;
  } cases[] = {
      {"consumer", {{"consumer", {{"worker_number", "-1"}}}}, "worker_number -1 is negative"},
      {"consumer", {{"consumer", {{"recover_interval_sec", "0"}}}}, "recover_interval_sec must be from 1 to 86400"},
      {"consumer", {{"consumer", {{"recover_interval_sec", "9999999999"}}}}, "recover_interval_sec must be from 1 to 86400"},
      {"consumer", {{"consumer", {{"requeue_delays", "5s, 2h"}}}}, "requeue_delays must each be from 0s to 1h"},
      {"consumer", {{"consumer", {{"requeue_delays", "5s,,30s"}}}}, "Unable to decode application configs"},
      {"consumer", {{"rabbitmq", {{"ReconnectInterval", "2h"}}}}, "ReconnectInterval must be from 1ms to 1h"},
      {"producer", {{"rabbitmq", {{"ReconnectInterval", "1ns"}}}}, "ReconnectInterval must be from 1ms to 1h"},
      {"consumer", {{"rabbitmq", {{"username", ""}}}}, "missing username/password"},
      {"producer", {{"rabbitmq", {{"password", ""}}}}, "missing username/password"},
      {"consumer", {{"consumer", {{"worker_number", "two"}}}}, "Unable to decode application configs"},
  };
  for (const Case& c : cases) {
    ArchiveProgram p(std::string(c.kind) == "producer" ? ARCHIVE_PRODUCER_BIN : ARCHIVE_CONSUMER_BIN, c.kind);
    p.WriteConfig(broker, c.ini);
    p.Start();
    EXPECT_EQ(p.run().WaitExit(std::chrono::seconds(30)), 1) << c.reason;
    EXPECT_NE(p.run().Log().find(c.reason), std::string::npos) << p.run().Log();
  }
  ArchiveProgram none(ARCHIVE_CONSUMER_BIN, "consumer");
  none.Start();  // no config.ini at all
  EXPECT_EQ(none.run().WaitExit(std::chrono::seconds(30)), 1);
  EXPECT_NE(none.run().Log().find("Fail to load configs"), std::string::npos);
}

TEST_F(ArchivePrograms, TwoWorkersTakeTheThirdMessageOnlyWhenOneIsFree) {
  ArchiveProgram cons(ARCHIVE_CONSUMER_BIN, "consumer");
  cons.WriteConfig(broker, {{"consumer", {{"worker_number", "2"}}}});
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(peek.Publish(kQueueName, ArchiveBody(id, "hold")));
  cons.Start();
  ASSERT_TRUE(cons.WaitLog("Archive Consumer Service has Started ...")) << cons.run().Log();
  auto started = [&] { return cons.Started("a") + cons.Started("b") + cons.Started("c"); };
  // Two jobs run; the third message is with the consumer, unacknowledged, without a task file.
  ASSERT_TRUE(WaitFor([&] { return started() == 2 && cons.TaskFiles() == 2 && Unacked() == 1; }))
      << "started " << started() << " files " << cons.TaskFiles() << " unacked " << Unacked() << "\n"
      << cons.run().Log();
  std::string first = cons.Started("a") ? "a" : "b";
  cons.Release(first);
  ASSERT_TRUE(WaitFor([&] { return cons.Started("c") == 1; })) << cons.run().Log();
  EXPECT_EQ(Unacked(), 0);
  cons.Release("a");
  cons.Release("b");
  cons.Release("c");
  EXPECT_TRUE(WaitFor([&] { return cons.Done("a") && cons.Done("b") && cons.Done("c") && cons.TaskFiles() == 0; }))
      << cons.run().Log();
  EXPECT_EQ(cons.run().Stop(), 0);
}

TEST_F(ArchivePrograms, PoisonMessagesAreRejectedAndTheNextOneIsProcessed) {
  ArchiveProgram cons(ARCHIVE_CONSUMER_BIN, "consumer");
  cons.WriteConfig(broker);
  ASSERT_TRUE(peek.Publish(kQueueName, "not an event"));
  ASSERT_TRUE(peek.Publish(kQueueName, R"({"type":"delete","data":{}})"));
  ASSERT_TRUE(peek.Publish(kQueueName, ArchiveBody("good", "ok")));
  cons.Start();
  ASSERT_TRUE(WaitFor([&] { return cons.Done("good"); })) << cons.run().Log();
  EXPECT_TRUE(WaitFor([&] { return Ready() == 0 && Unacked() == 0; }));
  EXPECT_EQ(cons.Count("Decoding message event err"), 1) << cons.run().Log();
  EXPECT_EQ(cons.Count("Unknown message event type: delete"), 1);
  EXPECT_NE(cons.run().Log().find("rejecting message of type \"delete\" and 27 bytes"), std::string::npos);
  EXPECT_EQ(cons.run().Stop(), 0);
}

TEST_F(ArchivePrograms, AFailingArchiveJobIsQueuedAgainWithItsRetryCount) {
  ArchiveProgram cons(ARCHIVE_CONSUMER_BIN, "consumer");
  cons.WriteConfig(broker);
  ASSERT_TRUE(peek.Publish(kQueueName, ArchiveBody("f", "fail2")));
  cons.Start();
  ASSERT_TRUE(WaitFor([&] { return cons.Done("f", 2); })) << cons.run().Log();
  EXPECT_EQ(cons.Started("f", 0), 1);
  EXPECT_EQ(cons.Started("f", 1), 1);
  EXPECT_EQ(cons.Started("f", 2), 1);
  // Each retry waited the pause of its failure (300 ms, then 600 ms).
  EXPECT_GE(cons.StartedAt("f", 1) - cons.StartedAt("f", 0), std::chrono::milliseconds(300));
  EXPECT_GE(cons.StartedAt("f", 2) - cons.StartedAt("f", 1), std::chrono::milliseconds(600));
  EXPECT_FALSE(cons.Done("f", 0) || cons.Done("f", 1));
  EXPECT_TRUE(WaitFor([&] { return cons.TaskFiles() == 0; }));
  EXPECT_EQ(cons.run().Stop(), 0);
}

TEST_F(ArchivePrograms, AJobThatCannotBeStoredGoesBackAndIsTriedNoSoonerThanFiveSecondsLater) {
  ArchiveProgram cons(ARCHIVE_CONSUMER_BIN, "consumer");
  cons.WriteConfig(broker);
  cons.Start();
  ASSERT_TRUE(cons.WaitLog("Archive Consumer Service has Started ...")) << cons.run().Log();
  // The task directory becomes a plain file: no task file can be made (also as root).
  fs::remove_all(cons.DbPath());
  std::ofstream(cons.DbPath()) << "not a directory";
  ASSERT_TRUE(peek.Publish(kQueueName, ArchiveBody("ro", "ok")));
  const std::string failed = "Failed to process archive data by saving to SQLite";
  ASSERT_TRUE(cons.WaitLog(failed)) << cons.run().Log();
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return cons.Count(failed) >= 2; })) << cons.run().Log();
  auto gap = std::chrono::steady_clock::now() - t1;
  EXPECT_GE(gap, std::chrono::milliseconds(4800));
  fs::remove(cons.DbPath());
  fs::create_directories(cons.DbPath() + "/bin");
  EXPECT_TRUE(WaitFor([&] { return cons.Done("ro"); })) << cons.run().Log();
  EXPECT_EQ(cons.run().Stop(), 0);
}

TEST_F(ArchivePrograms, AKilledConsumersRunningJobIsQueuedAgainByTheNextRun) {
  ArchiveProgram cons(ARCHIVE_CONSUMER_BIN, "consumer");
  cons.WriteConfig(broker, {{"consumer", {{"recover_interval_sec", "2"}}}});
  ASSERT_TRUE(peek.Publish(kQueueName, ArchiveBody("k", "hold")));
  cons.Start();
  ASSERT_TRUE(WaitFor([&] { return cons.Started("k") == 1; })) << cons.run().Log();
  kill(cons.run().pid(), SIGKILL);
  cons.run().WaitExit();
  auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(cons.TaskFiles(), 1);
  cons.Start();
  ASSERT_TRUE(WaitFor([&] { return cons.Started("k") == 2; }, std::chrono::seconds(60))) << cons.run().Log();
  // Marked in one pass, queued in a later one: not before one interval and its margin.
  EXPECT_GE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(4));
  EXPECT_NE(cons.run().Log().find("trying to mark task"), std::string::npos);
  cons.Release("k");
  EXPECT_TRUE(WaitFor([&] { return cons.Done("k") && cons.TaskFiles() == 0; })) << cons.run().Log();
  EXPECT_EQ(cons.run().Stop(), 0);
}

void SetStamps(const std::string& file, const std::string& set) {
  std::string cmd = "sqlite3 '" + file + "' \"UPDATE archive_data_worker_tasks SET " + set + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string AgoText(int seconds) {
  return FormatStamp(TimeStamp{NowStamp().unix_nanos - int64_t(seconds) * 1'000'000'000});
}

TEST_F(ArchivePrograms, RecoveryBreaksStaleLocksRespectsFreshOnesAndBinsOldGarbage) {
  ArchiveProgram cons(ARCHIVE_CONSUMER_BIN, "consumer");
  cons.WriteConfig(broker, {{"consumer", {{"recover_interval_sec", "1"}}}});
  auto store = Sqlite::NewSqlite(cons.DbPath());
  ASSERT_TRUE(store.ok());
  auto repo = NewArchiveDataRepo(*store);
  std::string names[2];
  const char* ids[2] = {"stale", "fresh"};
  const int lock_age[2] = {700, 100};
  for (int i = 0; i < 2; ++i) {
    auto a = std::make_shared<ArchiveData>();
    a->task.file_id = ids[i];
    a->task.filename = "ok";
    ArchiveDataWorkerTask t(a);
    t.GetEditableMeta().status = kTaskProcessing;
    ASSERT_TRUE(repo->SaveTask(t).ok());
    ASSERT_TRUE(repo->GlobalLockTask(t).ok());
    names[i] = t.GetEditableMeta().db_name;
    SetStamps(cons.DbPath() + "/" + names[i] + ".db", "locked_at='" + AgoText(lock_age[i]) + "', updated_at='" +
                                                         AgoText(300) + "', to_recover=1");
  }
  std::string old_garbage = cons.DbPath() + "/archive_old_garbage.db";
  std::string young_garbage = cons.DbPath() + "/archive_young_garbage.db";
  std::ofstream(old_garbage) << "garbage";
  std::ofstream(young_garbage) << "garbage";
  struct timeval tv[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimes(old_garbage.c_str(), tv), 0);
  cons.Start();
  ASSERT_TRUE(WaitFor([&] { return cons.Done("stale"); })) << cons.run().Log();
  EXPECT_FALSE(fs::exists(cons.DbPath() + "/" + names[0] + ".db.lock"));
  EXPECT_TRUE(fs::exists(cons.DbPath() + "/" + names[1] + ".db.lock"));
  EXPECT_TRUE(fs::exists(cons.DbPath() + "/" + names[1] + ".db"));
  EXPECT_EQ(cons.Started("fresh"), 0);
  EXPECT_NE(cons.run().Log().find("is already locked, skip recovery"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(cons.DbPath() + "/bin/archive_old_garbage.db"); }));
  EXPECT_TRUE(fs::exists(young_garbage));
  EXPECT_EQ(cons.run().Stop(), 0);
}

}  // namespace
}  // namespace tarni::archive
