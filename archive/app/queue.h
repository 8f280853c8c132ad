#pragma once
// The archive queue: one durable queue on a RabbitMQ broker, fed through
// the default exchange, with publisher confirms on the producing side and
// prefetch 1 with explicit acknowledgement on the consuming side. Each
// Producer and each Consumer owns a connection of its own and reconnects by
// itself, pausing `reconnect_interval` before every attempt.
//
// The user name and password go to the broker's login apart from the
// address, so no character of them can change where the client connects;
// neither is ever logged. With `is_mock` the connection goes to an
// in-process broker (one per process) behind the same interface.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "archive/app/records.h"

namespace tarni::archive {

inline constexpr const char* kQueueName = "archive_queue";

struct RabbitMQConfig {
  std::string host;  // "127.0.0.1" when empty
  int port = 0;      // 5672 when 0
  std::string username, password;
  std::string queue_name;  // kQueueName when empty (the programs never set it)
  bool is_mock = false;
  std::chrono::nanoseconds reconnect_interval{0};  // 5 s when 0
  std::chrono::milliseconds confirm_timeout{2000};
};

struct Delivery {
  std::string body;
  uint64_t tag = 0;
  uint8_t delivery_mode = 0;
};

// One connection with one channel. Not thread-safe: its owner serialises.
class Transport {
 public:
  virtual ~Transport() = default;
  // Connects, logs in, opens the channel and declares the durable queue.
  virtual Status Open(const RabbitMQConfig& cfg) = 0;
  virtual bool IsOpen() const = 0;
  virtual void Close() = 0;
  virtual Status EnableConfirms() = 0;
  // Publishes one persistent message; its confirmation tag.
  virtual Result<uint64_t> Publish(const std::string& body) = 0;
  // Waits until `deadline` for the broker's answer to message `tag`:
  // answers for earlier messages that arrive late are passed over.
  virtual Status WaitConfirm(uint64_t tag, std::chrono::steady_clock::time_point deadline) = 0;
  // Reads what the broker sent meanwhile (late confirms, a close).
  virtual Status Poll() = 0;
  virtual Status Qos(uint16_t prefetch) = 0;
  virtual Status Consume() = 0;
  // The next delivery, or none when `wait` passed without one.
  virtual Result<std::optional<Delivery>> Next(std::chrono::milliseconds wait) = 0;
  virtual Status Ack(uint64_t tag) = 0;
  virtual Status Reject(uint64_t tag, bool requeue) = 0;
};

std::unique_ptr<Transport> MakeTransport(bool is_mock);

// Fills the defaults of a configuration (host, port, queue, interval).
RabbitMQConfig WithDefaults(RabbitMQConfig cfg);

// Publishes events one at a time, each confirmed by its own tag.
class Producer {
 public:
  // Waits for the first connection (retrying every interval) unless the
  // configuration cannot work at all (no user name or password), which is
  // returned; `stop` ends the wait with kClosed.
  static Result<std::unique_ptr<Producer>> NewProducer(RabbitMQConfig cfg, const std::atomic<bool>* stop = nullptr);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Encodes and publishes the event and waits for its confirmation.
  Status SendMessage(const Event& ev);
  bool IsClosed() const;

 private:
  explicit Producer(RabbitMQConfig cfg);
  void Watch();
  Status ConnectLocked();

  RabbitMQConfig cfg_;
  mutable std::mutex mu_;  // the channel and every operation on it
  std::unique_ptr<Transport> t_;
  std::atomic<bool> stopping_{false};
  std::mutex wake_mu_;
  std::condition_variable wake_;
  std::thread watcher_;
};

// Handles one delivery; acknowledges or rejects it through the consumer.
class Consumer;
using OnConsumeMessage = std::function<void(Consumer& c, const Delivery& d)>;

class Consumer {
 public:
  static Result<std::unique_ptr<Consumer>> NewConsumer(RabbitMQConfig cfg, const std::atomic<bool>* stop = nullptr);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Calls `handler` for each delivery in turn, in the caller's thread,
  // across broker restarts, until `stop` is set.
  void ConsumeMessages(const OnConsumeMessage& handler, const std::atomic<bool>& stop);
  Status Ack(uint64_t tag);
  Status Reject(uint64_t tag, bool requeue);

 private:
  explicit Consumer(RabbitMQConfig cfg) : cfg_(std::move(cfg)) {}
  RabbitMQConfig cfg_;
  std::mutex mu_;
  std::unique_ptr<Transport> t_;
};

// Connects `t`, pausing the interval before each new attempt, until it
// works, the failure cannot be retried, or `stop` is set. Logs each failure.
Status ConnectWithRetry(Transport& t, const RabbitMQConfig& cfg, const char* who, const std::atomic<bool>* stop);

}  // namespace tarni::archive
