// The consumer program with a test job in place of the real jobs, for the
// program tests. The job reads its orders from the archive record's
// "filename" and records what it did as files in $TARNI_TEST_JOB_DIR:
//   "ok"      succeeds
//   "hold"    waits until the file release-<file_id> exists, then succeeds
//   "holdfail" waits like "hold", then fails
//   "failN"   fails (raising retried_times) while retried_times < N
// Each run adds a line to started-<file_id>-<retried_times> when it begins
// and writes done-<file_id>-<retried_times> when it succeeds.
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "archive/app/consumer_app.h"

namespace {
namespace archive = tarni::archive;
using tarni::utils::Error;
using tarni::utils::Status;

std::string Dir() {
  const char* d = std::getenv("TARNI_TEST_JOB_DIR");
  return d ? d : ".";
}

void Mark(const std::string& what, const archive::ArchiveData& a) {
  std::ofstream(Dir() + "/" + what + "-" + a.task.file_id + "-" + std::to_string(a.task.retried_times),
                std::ios::app)
      << "1\n";
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

class TestJobs final : public archive::Jobs {
 public:
  Status Archive(archive::ArchiveData& a, std::stop_token stop) override {
    Mark("started", a);
    const std::string& order = a.task.filename;
    if (order == "hold" || order == "holdfail") {
      while (!Exists(Dir() + "/release-" + a.task.file_id)) {
        if (stop.stop_requested()) return Error::Make(tarni::utils::ErrorKind::kClosed, "stopped");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (order == "holdfail") return Error::Make(tarni::utils::ErrorKind::kUnavailable, "held job failed");
    } else if (order.rfind("fail", 0) == 0) {
      int n = std::atoi(order.c_str() + 4);
      if (a.task.retried_times < n) {
        ++a.task.retried_times;
        return Error::Make(tarni::utils::ErrorKind::kUnavailable, "test job failure %d");
      }
    }
    Mark("done", a);
    return {};
  }
  Status Reindex(archive::ReindexData&, std::stop_token) override { return {}; }
  void Retrieve(archive::RetrieveData&, std::stop_token) override {}
};

}  // namespace

int main() {
  TestJobs jobs;
  return archive::RunConsumerProgram(jobs);
}
