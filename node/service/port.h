#pragma once
// Task ports: a random port of a configured range, probed by binding it, and
// the host firewall rule that opens a task's port.
//
//   auto pool = PortPool::Make({40000, 40100}, {41000, 41100}, std::make_shared<PortCheckByListen>());
//   auto lease = (*pool)->FetchPort("udp");   // held until the lease ends
//   if (!lease.ok()) ... service error 154 ...
//   int port = lease->port();
//
// A lease keeps its port out of the choice while the task that holds it
// lives: the bind probe alone reserves nothing, so without the lease two
// concurrent task creations could be handed one port.
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::node::service {

using utils::Error;
using utils::Result;
using utils::Status;

struct RangePort {
  uint16_t low = 0;
  uint16_t high = 0;
  // Sets both bounds when low < high, else "Invalid range [low high]" and
  // the range stays as it was.
  Status SetRange(int64_t low, int64_t high);
  size_t Size() const { return size_t(high) - low + 1; }
};

// A range read from configuration: at least two items, both 16-bit port
// numbers, first < second, not the whole 0..65535 (its size must fit in 16
// bits). Only the first two items count.
bool ValidPortRange(const std::vector<int64_t>& items);

class PortScheduler {
 public:
  virtual ~PortScheduler() = default;
  virtual uint16_t Port() = 0;
};

// Uniform draws from the range (both bounds included), one draw at a time.
class RandomPortScheduler : public PortScheduler {
 public:
  static std::unique_ptr<RandomPortScheduler> New(int64_t low, int64_t high);  // null for an invalid range
  uint16_t Port() override;
  const RangePort& range() const { return range_; }

 private:
  RangePort range_;
  std::mutex mu_;
  std::mt19937 r_;
};

class PortChecker {
 public:
  virtual ~PortChecker() = default;
  virtual bool IsValid(std::string_view protocol, uint16_t port) = 0;
};

// Binds 0.0.0.0:<port> (a TCP listener or a UDP socket) and closes it at
// once; true when the bind succeeded.
class PortCheckByListen : public PortChecker {
 public:
  bool IsValid(std::string_view protocol, uint16_t port) override;
};

class PortPool;

// A port handed to a task; the port is free for the choice again when the
// lease is destroyed.
class PortLease {
 public:
  PortLease() = default;
  PortLease(std::shared_ptr<PortPool> pool, std::string protocol, uint16_t port)
      : pool_(std::move(pool)), protocol_(std::move(protocol)), port_(port) {}
  PortLease(PortLease&& o) noexcept { *this = std::move(o); }
  PortLease& operator=(PortLease&& o) noexcept;
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  ~PortLease() { Release(); }

  uint16_t port() const { return port_; }
  const std::string& protocol() const { return protocol_; }
  void Release();

 private:
  std::shared_ptr<PortPool> pool_;
  std::string protocol_;
  uint16_t port_ = 0;
};

class PortPool : public std::enable_shared_from_this<PortPool> {
 public:
  static constexpr int kMaxTries = 5;

  PortPool(std::unique_ptr<PortScheduler> udp, std::unique_ptr<PortScheduler> tcp,
           std::shared_ptr<PortChecker> checker)
      : udp_(std::move(udp)), tcp_(std::move(tcp)), checker_(std::move(checker)) {}

  // Up to five draws: a port held by a live lease counts as a refused try
  // and is not probed; otherwise the checker decides. Errors (kind
  // kUnavailable): "no port scheduler or checker", "Invalid protocol <p>"
  // (kInvalidArgument, before drawing), "Fetch Udp Port failed too many
  // times" (the same words for TCP).
  Result<PortLease> FetchPort(std::string_view protocol);

  size_t Held() const;

 private:
  friend class PortLease;
  void Release(const std::string& protocol, uint16_t port);

  std::unique_ptr<PortScheduler> udp_, tcp_;
  std::shared_ptr<PortChecker> checker_;
  mutable std::mutex mu_;
  std::set<std::pair<std::string, uint16_t>> held_;
};

// ------------------------------------------------------------ firewall

// The argument vector of one rule change:
// iptables -w 5 -I|-D <chain> -p <protocol> --dport <port> -j ACCEPT.
std::vector<std::string> FirewallCommand(bool insert, std::string_view chain, std::string_view protocol,
                                         uint16_t port);

// Runs the rule change (the program "iptables" found on PATH, no shell),
// one change at a time in the process, and waits for it. Errors: the
// program not starting (kIo) or a non-zero exit status (kStatement, code =
// the status). Output is not captured.
Status PortManage(bool insert, std::string_view chain, std::string_view protocol, uint16_t port);

}  // namespace tarni::node::service
