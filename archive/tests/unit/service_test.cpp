// The consumer's intake, workers and recovery in one process, on the
// in-process broker (so the sanitizers see the threads at work).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "archive/app/consumer_app.h"
#include "utils/testing/test_env.h"

namespace tarni::archive {
namespace {

struct CountingJobs final : Jobs {
  std::mutex mu;
  std::multiset<std::string> runs;
  std::atomic<int> running{0}, most{0};
  Status Archive(ArchiveData& a, std::stop_token) override {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard lk(mu);
      runs.insert(a.task.file_id + "/" + std::to_string(a.task.retried_times));
    }
    Status out;
    if (a.task.filename == "fail1" && a.task.retried_times == 0) {
      ++a.task.retried_times;
      out = Error::Make(ErrorKind::kUnavailable, "first run fails");
    }
    --running;
    return out;
  }
  Status Reindex(ReindexData&, std::stop_token) override { return {}; }
  void Retrieve(RetrieveData&, std::stop_token) override {}
  size_t Count() {
    std::lock_guard lk(mu);
    return runs.size();
  }
};

TEST(ArchiveConsumerService, WorkersRunEveryJobAtMostWorkerNumberAtATime) {
  ::tarni::testing::TempDir tmp;
  RabbitMQConfig c;
  c.is_mock = true;
  c.username = c.password = "x";
  c.queue_name = "service_" + std::to_string(getpid());
  auto producer = Producer::NewProducer(c);
  auto consumer = Consumer::NewConsumer(c);
  ASSERT_TRUE(producer.ok() && consumer.ok());
  auto store = Sqlite::NewSqlite(tmp.path() + "/tasks");
  ASSERT_TRUE(store.ok());
  std::vector<std::unique_ptr<WorkerTaskRepo>> repos;
  repos.push_back(NewArchiveDataRepo(*store));
  TaskManager tm(3, std::chrono::seconds(1), std::move(repos));
  CountingJobs jobs;
  ConsumerService svc(**producer, **consumer, tm, jobs);
  std::thread run([&] { svc.Run(); });
  const int n = 24;
  for (int i = 0; i < n; ++i) {
    auto a = std::make_shared<ArchiveData>();
    a->task.file_id = "j" + std::to_string(i);
    a->task.filename = i % 4 == 0 ? "fail1" : "ok";
    ASSERT_TRUE((*producer)->SendMessage(Event{"archive", a}).ok());
  }
  // Every job once, and the failing ones once more with their raised count.
  const size_t want = n + n / 4;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (jobs.Count() < want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(jobs.Count(), want);
  EXPECT_LE(jobs.most.load(), 3);
  {
    std::lock_guard lk(jobs.mu);
    EXPECT_EQ(jobs.runs.count("j0/0"), 1u);
    EXPECT_EQ(jobs.runs.count("j0/1"), 1u);  // queued again with the count the job raised
    EXPECT_EQ(jobs.runs.count("j1/0"), 1u);
    EXPECT_EQ(jobs.runs.count("j1/1"), 0u);
  }
  // All task files go once their jobs are done.
  auto files = [&] {
    int k = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() + "/tasks"))
      if (e.is_regular_file()) ++k;
    return k;
  };
  while (files() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(files(), 0);
  svc.Stop();
  run.join();
}

}  // namespace
}  // namespace tarni::archive

namespace tarni::archive {
namespace {

// A job that runs for several recover intervals keeps its task fresh, so
// the recovery job never queues it a second time while it runs.
struct SlowJobs final : Jobs {
  std::atomic<int> started{0}, finished{0};
  Status Archive(ArchiveData&, std::stop_token stop) override {
    ++started;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(6500);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ++finished;
    return {};
  }
  Status Reindex(ReindexData&, std::stop_token) override { return {}; }
  void Retrieve(RetrieveData&, std::stop_token) override {}
};

TEST(ArchiveConsumerService, ARunningJobIsNotRecoveredWhileItsWorkerSavesIt) {
  ::tarni::testing::TempDir tmp;
  RabbitMQConfig c;
  c.is_mock = true;
  c.username = c.password = "x";
  c.queue_name = "slow_" + std::to_string(getpid());
  auto producer = Producer::NewProducer(c);
  auto consumer = Consumer::NewConsumer(c);
  ASSERT_TRUE(producer.ok() && consumer.ok());
  auto store = Sqlite::NewSqlite(tmp.path() + "/tasks");
  ASSERT_TRUE(store.ok());
  std::vector<std::unique_ptr<WorkerTaskRepo>> repos;
  repos.push_back(NewArchiveDataRepo(*store));
  TaskManager tm(2, std::chrono::seconds(1), std::move(repos));  // stale after 1 s + 2 s without a save
  SlowJobs jobs;
  ConsumerService svc(**producer, **consumer, tm, jobs);
  std::thread run([&] { svc.Run(); });
  ASSERT_TRUE((*producer)->SendMessage(Event{"archive", std::make_shared<ArchiveData>()}).ok());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (jobs.finished == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(jobs.finished.load(), 1);
  // A second copy would have started on the idle worker while the first ran.
  EXPECT_EQ(jobs.started.load(), 1);
  svc.Stop();
  run.join();
}

}  // namespace
}  // namespace tarni::archive
