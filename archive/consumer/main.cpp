// The archive consumer program.
#include "archive/app/consumer_app.h"
#include "archive/app/program.h"
#include "archive/jobs/jobs.h"

int main() {
  // The jobs' settings are fixed before any worker starts.
  auto cfg = tarni::archive::LoadProgramConfig(tarni::archive::kConsumerDir);
  if (!cfg.ok()) return 1;
  tarni::archive::StoreJobs jobs(tarni::archive::SettingsFromConfig(*cfg));
  return tarni::archive::RunConsumerProgram(jobs);
}
