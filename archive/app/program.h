#pragma once
// What both archive programs do at start: their configuration, their broker
// settings and their stop signals.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "archive/app/config.h"
#include "archive/app/queue.h"

namespace tarni::archive {

// SIGTERM and SIGINT, blocked in every thread made after this object and
// taken by a waiter of its own: sets the flag and runs the stop action.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  const std::atomic<bool>& flag() const { return stop_; }
  bool stopped() const { return stop_; }
  // Runs `fn` on the signal (at once when it came already).
  void OnStop(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ending_{false};
  std::function<void()> on_stop_;
  std::thread waiter_;
};

// The broker settings of a configuration.
RabbitMQConfig QueueConfig(const Config& cfg);
// Loads the program's configuration, logging why it cannot be used:
// unreadable, a value that cannot be converted, or no broker credentials.
Result<Config> LoadProgramConfig(const std::string& dir);

}  // namespace tarni::archive
