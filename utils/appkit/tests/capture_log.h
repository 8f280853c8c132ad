/*
 * Lets a test read back what was logged. LogCapture adds a CaptureAppender to the AppLogger()
 * logger when built and removes it when destroyed; in between, log4cxx passes events to append(),
 * which stores level and text, and Take() hands over the lines gathered so far and starts afresh.
 * A mutex guards the list, so threads may log while a test takes lines.
 */
#pragma once
// Collects the lines written to the process's XML-configured logger.
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>
#include <string>
#include <vector>

#include "utils/appkit/applog.h"

namespace tarni::appkit::testing {

struct Captured {
  std::string level;  // "FATAL", "ERROR", "INFO" ...
  std::string message;
};

class CaptureAppender : public log4cxx::AppenderSkeleton {
 public:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    std::string level, msg;
    log4cxx::helpers::Transcoder::encode(event->getLevel()->toString(), level);
    log4cxx::helpers::Transcoder::encode(event->getMessage(), msg);
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back({level, msg});
  }
  void close() override {}
  bool requiresLayout() const override { return false; }
  std::vector<Captured> Take() {
    std::lock_guard<std::mutex> g(mu_);
    auto out = std::move(lines_);
    // A moved-from vector has unspecified contents in general; clearing it makes the next batch
    // start empty.
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Captured> lines_;
};

// Attached to the root logger for the life of the object.
class LogCapture {
 public:
  LogCapture() : appender_(std::make_shared<CaptureAppender>()) {
    AppLogger()->addAppender(appender_);
  }
  ~LogCapture() { AppLogger()->removeAppender(appender_); }
  std::vector<Captured> Take() { return appender_->Take(); }

 private:
  std::shared_ptr<CaptureAppender> appender_;
};

}  // namespace tarni::appkit::testing
