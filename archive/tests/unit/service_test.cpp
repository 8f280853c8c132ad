// The consumer's intake, workers and recovery in one process, on the
// in-process broker (so the sanitizers see the threads at work).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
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
  tm.SetRequeueDelays({std::chrono::milliseconds(50)});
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

namespace tarni::archive {
namespace {

// One consumer on the in-process broker over a task folder of its own.
struct Consumer1 {
  ::tarni::testing::TempDir tmp;
  std::unique_ptr<Producer> producer;
  std::unique_ptr<Consumer> consumer;
  std::unique_ptr<TaskManager> tm;
  std::unique_ptr<ConsumerService> svc;
  std::thread run;

  Consumer1(const std::string& queue, int workers, std::chrono::milliseconds interval,
            std::vector<std::chrono::milliseconds> delays, Jobs& jobs) {
    RabbitMQConfig c;
    c.is_mock = true;
    c.username = c.password = "x";
    c.queue_name = queue + "_" + std::to_string(getpid());
    auto p = Producer::NewProducer(c);
    auto q = Consumer::NewConsumer(c);
    EXPECT_TRUE(p.ok() && q.ok());
    producer = std::move(*p);
    consumer = std::move(*q);
    auto store = Sqlite::NewSqlite(tmp.path() + "/tasks");
    EXPECT_TRUE(store.ok());
    std::vector<std::unique_ptr<WorkerTaskRepo>> repos;
    repos.push_back(NewArchiveDataRepo(*store));
    tm = std::make_unique<TaskManager>(workers, interval, std::move(repos));
    tm->SetRequeueDelays(std::move(delays));
    svc = std::make_unique<ConsumerService>(*producer, *consumer, *tm, jobs);
    run = std::thread([this] { svc->Run(); });
  }
  ~Consumer1() {
    svc->Stop();
    run.join();
  }
  void Send(const std::string& file_id, const std::string& filename = "") {
    auto a = std::make_shared<ArchiveData>();
    a->task.file_id = file_id;
    a->task.filename = filename;
    ASSERT_TRUE(producer->SendMessage(Event{"archive", a}).ok());
  }
  int TaskFiles() {
    int k = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() + "/tasks"))
      if (e.is_regular_file()) ++k;
    return k;
  }
};

template <class F>
bool WaitUntil(F done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Jobs that fail twice and then succeed, each run recorded with the retry
// count it was given and when it started and ended.
struct FailTwiceJobs final : Jobs {
  std::chrono::milliseconds run_for{0};
  int fail_times = 2;
  std::mutex mu;
  struct Run {
    std::string file;
    int retried;
    std::chrono::steady_clock::time_point start, end;
  };
  std::vector<Run> runs;
  Status Archive(ArchiveData& a, std::stop_token) override {
    Run r{a.task.file_id, a.task.retried_times, std::chrono::steady_clock::now(), {}};
    // Busy for a while, so the task's time-stamp loop saves it meanwhile.
    std::this_thread::sleep_for(run_for);
    Status out;
    if (a.task.retried_times < fail_times) {
      ++a.task.retried_times;
      out = Error::Make(ErrorKind::kUnavailable, "zone away");
    }
    r.end = std::chrono::steady_clock::now();
    std::lock_guard lk(mu);
    runs.push_back(r);
    return out;
  }
  Status Reindex(ReindexData&, std::stop_token) override { return {}; }
  void Retrieve(RetrieveData&, std::stop_token) override {}
  size_t Count() {
    std::lock_guard lk(mu);
    return runs.size();
  }
};

// A failed job's record (its raised retry count) goes back into the task
// while the task's time-stamp loop may be saving it: the loop saves every
// millisecond, each job fails twice, for 40 jobs on two workers. Under the
// thread sanitizer this shows any unsynchronised use of the task by the two
// threads; everywhere it shows that every requeue carried the raised count.
TEST(ArchiveConsumerService, AFailedJobsRecordGoesBackWhileItsStampRuns) {
  FailTwiceJobs jobs;
  jobs.run_for = std::chrono::milliseconds(3);
  Consumer1 c("stamprace", 2, std::chrono::milliseconds(1), {}, jobs);
  const int n = 40;
  for (int i = 0; i < n; ++i) c.Send("r" + std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] { return jobs.Count() >= 3 * n; })) << jobs.Count();
  ASSERT_TRUE(WaitUntil([&] { return c.TaskFiles() == 0; }));
  std::lock_guard lk(jobs.mu);
  EXPECT_EQ(jobs.runs.size(), size_t(3 * n));
  std::map<std::string, std::set<int>> seen;
  for (const auto& r : jobs.runs) seen[r.file].insert(r.retried);
  ASSERT_EQ(seen.size(), size_t(n));
  for (const auto& [file, counts] : seen) EXPECT_EQ(counts, (std::set<int>{0, 1, 2})) << file;
}

// A failed job is queued again only after the pause of its failure: the
// first delay after the first failure, the second after the second. The
// worker is free meanwhile: another job runs during the pause.
TEST(ArchiveConsumerService, FailedJobsAreQueuedAgainAfterTheirPause) {
  FailTwiceJobs jobs;
  // The first pause is long enough for the other job to go through the
  // broker and be taken meanwhile on a loaded machine under the sanitizers
  // too.
  const auto d1 = std::chrono::milliseconds(6000), d2 = std::chrono::milliseconds(2000);
  Consumer1 c("delays", 1, std::chrono::seconds(30), {d1, d2}, jobs);
  c.Send("slow");
  ASSERT_TRUE(WaitUntil([&] { return jobs.Count() >= 1; }));
  c.Send("other");  // runs on the one worker while "slow" waits
  ASSERT_TRUE(WaitUntil([&] { return jobs.Count() >= 6; }));
  ASSERT_TRUE(WaitUntil([&] { return c.TaskFiles() == 0; }));
  std::lock_guard lk(jobs.mu);
  std::map<std::string, std::vector<FailTwiceJobs::Run>> by;
  for (const auto& r : jobs.runs) by[r.file].push_back(r);
  for (const auto& [file, runs] : by) {
    SCOPED_TRACE(file);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].retried, 0);
    EXPECT_EQ(runs[1].retried, 1);
    EXPECT_EQ(runs[2].retried, 2);
    EXPECT_GE(runs[1].start - runs[0].end, d1);
    EXPECT_GE(runs[2].start - runs[1].end, d2);
  }
  // "other" went first while "slow" waited its first pause.
  EXPECT_LT(by["other"][0].start, by["slow"][1].start);
}

// A task waiting for its pause is saved once per recover interval, so the
// recovery job (stale after one interval plus 2 s) does not queue it a
// second time while it waits.
TEST(ArchiveConsumerService, AWaitingTaskIsNotRecoveredMeanwhile) {
  FailTwiceJobs jobs;
  jobs.fail_times = 1;
  // Without saves the task would be marked after about 3 s and queued
  // again about 3 s later, well within its pause of 9 s.
  Consumer1 c("waiting", 1, std::chrono::seconds(1), {std::chrono::milliseconds(9000)}, jobs);
  c.Send("w");
  ASSERT_TRUE(WaitUntil([&] { return jobs.Count() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return c.TaskFiles() == 0; }));
  // A copy queued by the recovery job would run once more.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::lock_guard lk(jobs.mu);
  ASSERT_EQ(jobs.runs.size(), 2u);
  EXPECT_EQ(jobs.runs[1].retried, 1);
  EXPECT_GE(jobs.runs[1].start - jobs.runs[0].end, std::chrono::milliseconds(9000));
}

}  // namespace
}  // namespace tarni::archive
