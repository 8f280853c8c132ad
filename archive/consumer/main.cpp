// The archive consumer program.
#include "archive/app/consumer_app.h"
#include "utils/utils/log/log.h"

namespace {

// The archive, retrieve and re-index jobs are not part of this build yet:
// every job fails, so its task is queued again (or kept) rather than
// reported as done.
class PendingJobs final : public tarni::archive::Jobs {
 public:
  tarni::utils::Status Archive(tarni::archive::ArchiveData&, std::stop_token) override { return Missing("archive"); }
  tarni::utils::Status Reindex(tarni::archive::ReindexData&, std::stop_token) override { return Missing("re-index"); }
  void Retrieve(tarni::archive::RetrieveData&, std::stop_token) override {
    TLOG_ERROR << "the retrieve job is not available in this build";
  }

 private:
  static tarni::utils::Error Missing(const char* what) {
    return tarni::utils::Error::Make(tarni::utils::ErrorKind::kUnavailable,
                                     std::string("the ") + what + " job is not available in this build");
  }
};

}  // namespace

int main() {
  PendingJobs jobs;
  return tarni::archive::RunConsumerProgram(jobs);
}
