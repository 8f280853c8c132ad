/*
 * Startup and shutdown steps for a program: checked configuration, queue settings, and a thread
 * that turns SIGTERM or SIGINT into a flag and a callback. StopSignals must be built before other
 * threads start, because they inherit its blocked signal mask.
 */
#include "archive/app/program.h"

#include <pthread.h>
#include <signal.h>

#include "utils/utils/log/log.h"

namespace tarni::archive {

RabbitMQConfig QueueConfig(const Config& cfg) {
  RabbitMQConfig rc;
  rc.host = cfg.rabbitmq.host;
  rc.port = static_cast<int>(cfg.rabbitmq.port);
  rc.username = cfg.rabbitmq.username;
  rc.password = cfg.rabbitmq.password;
  rc.is_mock = cfg.rabbitmq.is_mock;
  rc.reconnect_interval = cfg.rabbitmq.reconnect_interval;
  return rc;
}

Result<Config> LoadProgramConfig(const std::string& dir) {
  auto cfg = LoadConfig(dir);
  if (!cfg.ok()) {
    if (cfg.error().Is(ErrorKind::kInvalidArgument)) {
      TLOG_ERROR << "Unable to decode application configs: " << cfg.error().message;
    } else {
      TLOG_ERROR << "Fail to load configs: " << cfg.error().message;
    }
    return cfg.error();
  }
  const Config::RabbitMQ& r = cfg->rabbitmq;
  // Required with is_mock set as well.
  if (r.username.empty() || r.password.empty()) {
    TLOG_ERROR << "[rabbitmq] missing username/password: the broker login cannot work";
    return Error::Invalid("missing username/password");
  }
  if (Status st = CheckQueueIntervals(*cfg); !st.ok()) {
    TLOG_ERROR << st.error().message;
    return st.error();
  }
  return cfg;
}

StopSignals::StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread([this, set] {
    int sig = 0;
    sigwait(&set, &sig);
    std::function<void()> fn;
    {
      // Setting the flag and copying the callback under one lock means that a function registered
      // around the signal is run either here or by OnStop. The call follows the unlock, so it may
      // use OnStop itself.
      std::lock_guard lk(mu_);
      stop_ = true;
      fn = on_stop_;
    }
    if (!ending_) TLOG_INFO << "signal " << sig << ": stopping";
    if (fn) fn();
  });
}

StopSignals::~StopSignals() {
  // Set before the wake-up, so that the waiter does not log it as a stop signal.
  ending_ = true;
  pthread_kill(waiter_.native_handle(), SIGTERM);  // wakes the waiter if no signal came
  waiter_.join();
}

void StopSignals::OnStop(std::function<void()> fn) {
  bool now;
  {
    std::lock_guard lk(mu_);
    on_stop_ = fn;
    now = stop_;
  }
  if (now && fn) fn();
}

}  // namespace tarni::archive
