#pragma once
// Test helpers around a real RabbitMQ: the shared test broker that
// scripts/services.sh starts, private brokers that a test may stop and
// restart, and a small direct client to look into queues.
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <string>

#include "utils/testing/test_env.h"

namespace tarni::archive::testing {

struct BrokerAddr {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user = "guest", password = "guest";
};

// The shared broker (TARNI_TEST_RABBITMQ_*); fails the test when missing.
BrokerAddr SharedBroker();

// A broker of the test's own, in a temporary state folder. `slot` (0..11)
// picks its ports above the shared broker's, so tests running at the same
// time never share one. Start/Stop keep the data, so durable queues and
// persistent messages survive a restart.
class PrivateBroker {
 public:
  explicit PrivateBroker(int slot);
  ~PrivateBroker();
  BrokerAddr addr() const;
  bool Start();
  void Stop();
  // rabbitmqctl against this broker; its exit status.
  int Ctl(const std::string& args);

 private:
  int Run(const std::string& verb_args);
  ::tarni::testing::TempDir dir_;
  int base_;
  bool running_ = false;
};

// rabbitmqctl against the shared broker: exit status, or its output.
int SharedCtl(const std::string& args);
std::string SharedCtlOut(const std::string& args);

struct Message {
  std::string body;
  uint8_t delivery_mode = 0;
};

// A direct connection for looking into and feeding queues.
class Peek {
 public:
  explicit Peek(const BrokerAddr& a);
  ~Peek();
  bool ok() const { return ok_; }
  // Declares the durable queue (as the programs do) and empties it.
  bool Purge(const std::string& queue);
  // Ready messages and consumers of the queue.
  std::optional<std::pair<uint32_t, uint32_t>> Counts(const std::string& queue);
  std::optional<Message> Get(const std::string& queue);
  bool Publish(const std::string& queue, const std::string& body);

 private:
  void* conn_ = nullptr;
  bool ok_ = false;
};

// Waits until `pred` holds (polling), at most `limit`.
template <class P>
bool WaitFor(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace tarni::archive::testing
