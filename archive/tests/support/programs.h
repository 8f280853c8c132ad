#pragma once
// Runs the archive programs as programs: a temporary TARNI_ROOT with the
// program's config.ini, output in one log file, answers over HTTP.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "archive/app/records.h"
#include "archive/tests/support/broker.h"
#include "utils/testing/program.h"
#include "utils/utils/http/client.h"

namespace tarni::archive::testing {

using Ini = std::map<std::string, std::map<std::string, std::string>>;

inline const char* kServiceKey = "archive-test-service-key";
inline const char* kEnqueueKey = "archive-test-enqueue-key";

class ArchiveProgram {
 public:
  // `kind`: "producer" or "consumer".
  ArchiveProgram(std::string bin, std::string kind)
      : run_(std::move(bin), "tarni3/archive_" + kind), kind_(std::move(kind)) {}
  ::tarni::testing::ProgramRunner& run() { return run_; }
  const std::string& root() const { return run_.root(); }
  int port() const { return run_.port(); }
  std::string Url() const { return run_.Url(); }
  std::string JobDir() const { return root() + "/jobs"; }
  std::string DbPath() const { return root() + "/tasks"; }

  // The configuration for `broker`, with `extra` over it.
  void WriteConfig(const BrokerAddr& broker, const Ini& extra = {}) {
    Ini ini = {{"application", {{"port", std::to_string(port())}}},
               {"consumer", {{"worker_number", "1"}, {"recover_interval_sec", "30"}, {"requeue_delays", "300ms, 600ms"}}},
               {"database", {{"dbpath", DbPath()}}},
               {"rabbitmq",
                {{"host", broker.host},
                 {"port", std::to_string(broker.port)},
                 {"username", broker.user},
                 {"password", broker.password},
                 {"ReconnectInterval", "300ms"}}},
               {"rpc", {{"service_key", kServiceKey}, {"enqueue_key", kEnqueueKey}}}};
    for (const auto& [sec, keys] : extra)
      for (const auto& [k, v] : keys) ini[sec][k] = v;
    std::string dir = root() + "/tarni3/archive_" + kind_;
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(JobDir());
    std::ofstream out(dir + "/config.ini");
    for (const auto& [sec, keys] : ini) {
      out << "[" << sec << "]\n";
      for (const auto& [k, v] : keys) out << k << " = " << v << "\n";
    }
  }
  void Start() {
    setenv("TARNI_TEST_JOB_DIR", JobDir().c_str(), 1);
    run_.Start();
  }
  bool WaitLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return run_.WaitLog(text, limit);
  }
  // Occurrences of `text` in the output.
  int Count(const std::string& text) const {
    std::string log = run_.Log();
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }
  // The producer answers HTTP.
  bool WaitHttp() {
    return WaitFor(
        [&] {
          auto r = utils::http::CallAPI("GET", Url() + "/", "", nullptr, std::chrono::milliseconds(500));
          return r.ok();
        },
        std::chrono::seconds(60));
  }
  // Lines of the job's started marker, and whether it finished.
  int Started(const std::string& file_id, int retried = 0) const {
    std::ifstream in(JobDir() + "/started-" + file_id + "-" + std::to_string(retried));
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  // When the run with that count began (its marker's modification time).
  std::filesystem::file_time_type StartedAt(const std::string& file_id, int retried = 0) const {
    std::error_code ec;
    return std::filesystem::last_write_time(JobDir() + "/started-" + file_id + "-" + std::to_string(retried), ec);
  }
  bool Done(const std::string& file_id, int retried = 0) const {
    return std::filesystem::exists(JobDir() + "/done-" + file_id + "-" + std::to_string(retried));
  }
  void Release(const std::string& file_id) { std::ofstream(JobDir() + "/release-" + file_id) << "1"; }
  // Task files in the database directory.
  int TaskFiles() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(DbPath(), ec)) {
      std::string f = e.path().filename().string();
      if (e.is_regular_file() && f.size() > 3 && f.compare(f.size() - 3, 3, ".db") == 0) ++n;
    }
    return n;
  }

 private:
  ::tarni::testing::ProgramRunner run_;
  std::string kind_;
};

// The queue body of an archive job with the test job's order in "filename".
inline std::string ArchiveBody(const std::string& file_id, const std::string& order, int retried = 0) {
  auto a = std::make_shared<ArchiveData>();
  a->task.file_id = file_id;
  a->task.filename = order;
  a->task.retried_times = retried;
  return *EncodeRecord(Event{"archive", a});
}

// A node's post to the producer, with the producer's enqueue key.
inline utils::Result<utils::http::ClientResponse> Post(const std::string& url, const std::string& body,
                                                       const char* key = kEnqueueKey) {
  utils::http::HeaderMap h;
  if (key) h[node::msg::kEnqueueKeyHeader].push_back(key);
  return utils::http::CallAPI("POST", url, body, &h, std::chrono::seconds(10));
}

}  // namespace tarni::archive::testing
