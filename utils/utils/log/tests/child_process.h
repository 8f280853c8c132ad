#pragma once
// Runs this test executable again as a child process with TARNI_LOG_CHILD set
// to a scenario name; the scenario runs from a static initialiser before
// GoogleTest starts (see RunChildScenarioIfAsked) and ends the process.
#include <string>

namespace tarni::utils::log::testing {

struct ChildResult {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;       // standard output
  std::string err;       // standard error
};

ChildResult RunChild(const std::string& scenario);

}  // namespace tarni::utils::log::testing
