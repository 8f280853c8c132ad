// The archive consumer program.
#include <chrono>
#include <thread>

#include "archive/app/consumer_app.h"
#include "utils/utils/log/log.h"

namespace {

// The archive, retrieve and re-index jobs are not part of this build yet:
// every job fails after a minute, so its task is queued again (or kept)
// rather than reported as done, without the queue spinning.
class PendingJobs final : public tarni::archive::Jobs {
 public:
  tarni::utils::Status Archive(tarni::archive::ArchiveData&, std::stop_token stop) override {
    return Missing("archive", stop);
  }
  tarni::utils::Status Reindex(tarni::archive::ReindexData&, std::stop_token stop) override {
    return Missing("re-index", stop);
  }
  void Retrieve(tarni::archive::RetrieveData&, std::stop_token) override {
    TLOG_ERROR << "the retrieve job is not available in this build";
  }

 private:
  static tarni::utils::Error Missing(const char* what, std::stop_token stop) {
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return tarni::utils::Error::Make(tarni::utils::ErrorKind::kUnavailable,
                                     std::string("the ") + what + " job is not available in this build");
  }
};

}  // namespace

int main() {
  PendingJobs jobs;
  return tarni::archive::RunConsumerProgram(jobs);
}
