#pragma once
// Collects the lines of the process logger at or above a level, for tests
// that check that something was logged.
//
//   auto lines = testing::CaptureLogLines();          // error level and worse
//   ... the code under test logs ...
//   EXPECT_TRUE(lines->Holds("queue full"));
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/utils/log/log.h"

namespace tarni::testing {

class LogLines : public utils::log::Muxer {
 public:
  explicit LogLines(int max_level) : max_level_(max_level) {}
  std::string Output(int level, const utils::log::Location&, std::string_view text) override {
    std::lock_guard lk(mu_);
    if (level <= max_level_) text_.append(text).append("\n");
    return "";
  }
  bool Holds(std::string_view s) {
    std::lock_guard lk(mu_);
    return text_.find(s) != std::string::npos;
  }

 private:
  const int max_level_;
  std::mutex mu_;
  std::string text_;
};

// Adds a collector to the process logger; it stays for the process.
inline std::shared_ptr<LogLines> CaptureLogLines(int max_level = utils::log::kError) {
  auto lines = std::make_shared<LogLines>(max_level);
  utils::log::AddMuxer(lines);
  return lines;
}

}  // namespace tarni::testing
