// Archive figures on the RabbitMQ of scripts/services.sh, in one run:
//   1. confirmed enqueues per second through the producer's HTTP routes (the
//      program's router and Producer in this process), next to a direct
//      rabbitmq-c publish-and-confirm loop on the same broker: the ratio;
//   2. enqueue-to-task-file latency: POST to the producer until the
//      consumer (intake, task file, worker) starts the job;
//   3. one recovery pass over 10,000 task files.
// Usage: eval "$(bash scripts/services.sh env)"; tarni_archive_bench [messages]
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/app/consumer_app.h"
#include "archive/app/producer_app.h"
#include "utils/utils/http/client.h"
#include "utils/utils/log/log.h"

namespace archive = tarni::archive;
namespace http = tarni::utils::http;
using Clock = std::chrono::steady_clock;

namespace {

// Builds one archive job, encodes it once as HTTP JSON and once as a queue record, and feeds both
// to the broker configuration taken from the environment. The throughput part runs its loops one
// after another, so they do not compete with each other. The latency part starts a consumer on the
// same queue and reads the start times that NotingJobs collects under its mutex. The recovery part
// reuses the job as a template for saved tasks and calls the pass directly, with no consumer
// thread running. Names carry the process id, which keeps concurrent runs apart.
std::string Env(const char* n) {
  const char* v = std::getenv(n);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: run eval \"$(bash scripts/services.sh env)\" first\n", n);
    std::exit(2);
  }
  return v;
}

// Each setting goes through Env, so a missing variable ends the program with status 2 before a
// connection is tried. Only the queue name comes from the caller.
archive::RabbitMQConfig Broker(const std::string& queue) {
  archive::RabbitMQConfig c;
  c.host = Env("TARNI_TEST_RABBITMQ_HOST");
  c.port = std::atoi(Env("TARNI_TEST_RABBITMQ_PORT").c_str());
  c.username = Env("TARNI_TEST_RABBITMQ_USER");
  c.password = Env("TARNI_TEST_RABBITMQ_PASSWORD");
  c.queue_name = queue;
  return c;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The reference: rabbitmq-c publishing one persistent message and waiting
// for its confirmation, message after message.
double DirectLoop(const archive::RabbitMQConfig& c, const std::string& body, int n) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(s, c.host.c_str(), c.port) != AMQP_STATUS_OK) return 0;
  amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, c.username.c_str(), c.password.c_str());
  amqp_channel_open(conn, 1);
  amqp_get_rpc_reply(conn);
  // The flags after the name are passive 0, durable 1, exclusive 0 and auto-delete 0. A durable
  // queue goes with delivery mode 2 below: a persistent message outlives a broker restart only in
  // a durable queue.
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(c.queue_name.c_str()), 0, 1, 0, 0, amqp_empty_table);
  amqp_get_rpc_reply(conn);
  // Has to come before the first publish: the broker sends acknowledgements for published messages
  // only on a channel in confirm mode, and the loop below waits for one per message.
  amqp_confirm_select(conn, 1);
  amqp_get_rpc_reply(conn);
  amqp_basic_properties_t p{};
  p._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  p.content_type = amqp_cstring_bytes("text/plain");
  p.delivery_mode = 2;
  // Points into body without copying, so body has to outlive the loop. The cast is needed because
  // the library's field is a plain void pointer.
  amqp_bytes_t b{body.size(), const_cast<char*>(body.data())};
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    // The empty exchange name selects the default exchange, which routes by queue name; that is
    // why the queue's name is passed as the routing key.
    amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(c.queue_name.c_str()), 0, 0, &p, b);
    for (;;) {
      amqp_frame_t f;
      if (amqp_simple_wait_frame(conn, &f) != AMQP_STATUS_OK) return 0;
      if (f.frame_type == AMQP_FRAME_METHOD && f.payload.method.id == AMQP_BASIC_ACK_METHOD) break;
    }
  }
  double rate = n / Seconds(Clock::now() - t0);
  // Drops the messages this loop left behind, as the producer is given the same queue name. The
  // clock has already been read, so the purge is not part of the rate.
  amqp_queue_purge(conn, 1, amqp_cstring_bytes(c.queue_name.c_str()));
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return rate;
}

// POSTs n archive jobs from `clients` threads; confirmed jobs per second.
double ThroughProducer(const std::string& url, const std::string& body, int n, int clients) {
  // next hands out request numbers to all threads, so the clients share n requests rather than
  // sending n each. With n = 2000 and 4 clients, numbers 0 to 1999 are sent and each thread stops
  // at its first number of 2000 or more, leaving next at 2004.
  std::atomic<int> next{0}, failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      // One header map per thread, so no map is shared between concurrent calls.
      http::HeaderMap h;
      h[tarni::node::msg::kEnqueueKeyHeader].push_back("bench-key");
      while (next++ < n) {
        auto r = http::CallAPI("POST", url, body, &h, std::chrono::seconds(10));
        if (!r.ok() || r->status != 200) ++failed;
      }
    });
  }
  // The threads hold references to this function's locals, so they have to be joined before it
  // returns; the join also makes the time cover the slowest client.
  for (auto& t : ts) t.join();
  double rate = n / Seconds(Clock::now() - t0);
  if (failed) std::printf("  (%d requests failed)\n", failed.load());
  return rate;
}

// Jobs that note when each one starts.
struct NotingJobs final : archive::Jobs {
  // Guards started, which the consumer side appends to while main polls it from its own thread.
  std::mutex mu;
  // Grows by one per Archive call and is not cleared, so a size read earlier is the index of the
  // next start to be recorded.
  std::vector<Clock::time_point> started;
  tarni::utils::Status Archive(archive::ArchiveData&, std::stop_token) override {
    std::lock_guard lk(mu);
    started.push_back(Clock::now());
    return {};
  }
  tarni::utils::Status Reindex(archive::ReindexData&, std::stop_token) override { return {}; }
  void Retrieve(archive::RetrieveData&, std::stop_token) override {}
};

// Takes the samples by value, so sorting leaves the caller's order alone. The index is rounded
// down, without interpolation: 300 samples at q = 0.99 give 0.99 * 299 = 296.01, so element 296.
// An empty set gives 0.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  tarni::utils::log::SetLevel(3);
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string queue = "archive_bench_" + std::to_string(getpid());
  archive::RabbitMQConfig cfg = Broker(queue);
  auto job = std::make_shared<archive::ArchiveData>();
  job->tmp_file = "/storage/write/0123456789abcdef01234567/file.bin";
  job->task.file_id = "0123456789abcdef01234567";
  job->task.size = 123456789;
  const std::string http_body = tarni::utils::json::Encode(*job);
  const std::string queue_body = *archive::EncodeRecord(archive::Event{"archive", job});

  auto producer = archive::Producer::NewProducer(cfg);
  if (!producer.ok()) {
    std::fprintf(stderr, "broker: %s\n", producer.error().message.c_str());
    return 1;
  }
  // Port 0 lets the system pick a free port, so the URL can be built only after Start, from
  // srv.Port().
  http::Server srv(archive::BuildProducerRouter(**producer, "bench-key"), {.addr = "127.0.0.1:0"});
  if (!srv.Start().ok()) return 1;
  std::string url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/enqueue/archive";

  std::printf("1. confirmed enqueues, %d persistent messages, same broker, same run\n", n);
  double direct = DirectLoop(cfg, queue_body, n);
  double one = ThroughProducer(url, http_body, n, 1);
  double four = ThroughProducer(url, http_body, n, 4);
  std::printf("  direct rabbitmq-c publish+confirm loop: %8.0f msg/s\n", direct);
  std::printf("  producer over HTTP, 1 client:          %8.0f msg/s  (ratio %.2f)\n", one, one / direct);
  std::printf("  producer over HTTP, 4 clients:         %8.0f msg/s  (ratio %.2f)\n", four, four / direct);

  // 2. Latency: one job at a time, from the POST to the job's start (the
  // task file is stored before the message is acknowledged and the job runs).
  {
    archive::Producer& p = **producer;
    auto k = archive::Consumer::NewConsumer(cfg);
    auto requeue = archive::Producer::NewProducer(cfg);
    std::string dir = std::filesystem::temp_directory_path() / ("archive_bench_" + std::to_string(getpid()));
    auto store = archive::Sqlite::NewSqlite(dir);
    std::vector<std::unique_ptr<archive::WorkerTaskRepo>> repos;
    repos.push_back(archive::NewArchiveDataRepo(*store));
    archive::TaskManager tm(2, std::chrono::seconds(30), std::move(repos));
    NotingJobs jobs;
    archive::ConsumerService svc(**requeue, **k, tm, jobs);
    // Run occupies its thread until Stop is called, hence a thread of its own. Stop has to precede
    // the join below, and the join has to come before the objects svc refers to leave scope.
    std::thread run([&] { svc.Run(); });
    // Gives the consumer time to get going, so that its startup is not counted in the first
    // sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int m = 300;
    std::vector<double> lat;
    http::HeaderMap h;
    h[tarni::node::msg::kEnqueueKeyHeader].push_back("bench-key");
    for (int i = 0; i < m; ++i) {
      size_t before;
      {
        std::lock_guard lk(jobs.mu);
        // Read before the POST, because the job may start before the HTTP reply arrives; a count
        // taken afterwards could already include it.
        before = jobs.started.size();
      }
      auto t0 = Clock::now();
      auto r = http::CallAPI("POST", url, http_body, &h, std::chrono::seconds(10));
      // A refused or failed POST yields no sample, so the printed job count can be below m.
      if (!r.ok() || r->status != 200) continue;
      for (;;) {
        {
          std::lock_guard lk(jobs.mu);
          if (jobs.started.size() > before) {
            lat.push_back(Seconds(jobs.started[before] - t0) * 1000);
            break;
          }
        }
        // The poll interval does not blur the figure: the start time was taken inside Archive, and
        // the sleep only delays the next POST.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    svc.Stop();
    run.join();
    (void)p;
    std::printf("2. enqueue to task file and job start, %zu jobs one at a time: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms\n",
                lat.size(), Percentile(lat, 0.5), Percentile(lat, 0.9), Percentile(lat, 0.99));
    std::filesystem::remove_all(dir);
  }

  // 3. One recovery pass over 10,000 fresh task files (each file opened and read).
  {
    std::string dir = std::filesystem::temp_directory_path() / ("archive_bench_recovery_" + std::to_string(getpid()));
    auto store = archive::Sqlite::NewSqlite(dir);
    std::vector<std::unique_ptr<archive::WorkerTaskRepo>> repos;
    repos.push_back(archive::NewArchiveDataRepo(*store));
    repos.push_back(archive::NewRetrieveDataRepo(*store));
    repos.push_back(archive::NewReindexDataRepo(*store));
    const int files = 10000;
    auto t0 = Clock::now();
    for (int i = 0; i < files; ++i) {
      auto a = std::make_shared<archive::ArchiveData>(*job);
      // A separate id for each copy, so the saved tasks do not all carry the template's file id.
      a->task.file_id = std::to_string(i);
      archive::ArchiveDataWorkerTask t(a);
      t.GetEditableMeta().status = archive::kTaskNew;
      // Saving goes through repos[0], the archive repository, and has to be finished before the
      // vector is moved into the task manager below.
      if (!repos[0]->SaveTask(t).ok()) return 1;
    }
    double make = Seconds(Clock::now() - t0);
    archive::TaskManager tm(1, std::chrono::seconds(30), std::move(repos));
    archive::RabbitMQConfig mock = cfg;
    // Set on a copy, so cfg keeps its real broker settings.
    mock.is_mock = true;
    auto mp = archive::Producer::NewProducer(mock);
    auto mc = archive::Consumer::NewConsumer(mock);
    NotingJobs jobs;
    archive::ConsumerService svc(**mp, **mc, tm, jobs);
    // Started after the service is built, so the figure covers the pass alone; making the files is
    // reported separately.
    auto t1 = Clock::now();
    svc.RecoveryPass();
    double pass = Seconds(Clock::now() - t1);
    std::printf("3. recovery pass over %d task files: %.2f s (%.0f files/s); making them took %.2f s\n", files, pass,
                files / pass, make);
    std::filesystem::remove_all(dir);
  }
  srv.Stop();
  return 0;
}
