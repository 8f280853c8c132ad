#pragma once
// The node's link to its zone: registration, login, the keep-alive loop (a
// plain keep-alive every 5 s, one carrying the node information every 60 s,
// online again after a 106 answer or three failures in a row) and the posts
// of task states.
//
//   Client c(opts);
//   c.SetAccount(id, password);
//   c.Online();                  // blocks until logged in (or Stop), then keeps alive
//   auto out = c.ReportTaskStates(states);
//   c.Stop();
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/service/task_mng.h"
#include "wire/transfer/records.h"
#include "utils/utils/status/status.h"
#include "wire/zone/node_call.h"
#include "wire/zone/records.h"

namespace tarni::node::service {

namespace zmsg = tarni::zone::msg;
using std::chrono::milliseconds;

struct ClientOptions {
  std::string zone_url;
  std::string source_address;  // local address of every call to the zone (empty: any)
  std::string type = "common";
  // The operator's registration key, sent with every registration.
  std::string register_key;
  std::string version = "1.0.0";
  std::string ubex_version;
  std::string metadata_url = "http://169.254.169.254";  // instance metadata service (type "aws")
  milliseconds call_timeout{10'000};
  milliseconds metadata_timeout{5'000};
  milliseconds retry_wait{5'000};       // between failed registrations and logins
  milliseconds after_register_wait{1'000};
  milliseconds keepalive_interval{5'000};
  milliseconds info_interval{60'000};
  milliseconds reonline_wait{5'000};
  std::function<zmsg::NodeInfo()> gather_info;
  std::function<std::vector<zmsg::StorageInfo>()> gather_storages;
  std::function<std::vector<std::string>()> interface_addrs;
  std::function<std::string()> os;
  // Called with the registration answer (the account rewrite).
  std::function<utils::Status(const zmsg::NodeRegisterRsp&)> on_registered;
};

class Client {
 public:
  explicit Client(ClientOptions o);
  ~Client();  // stops
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetAccount(std::string node_id, std::string password);
  // Blocks until logged in; starts the keep-alive loop. False when stopped first.
  bool Online();
  // Ends the keep-alive loop and any retrying; idempotent.
  void Stop();
  // Posts the logout route (after Stop, the token of the last login).
  utils::Status Logout();

  PostOutcome ReportTaskStates(const std::vector<msg::TaskState>& states);

  std::string NodeId() const;
  std::string ZoneId() const;
  std::string Token() const;
  // The zone id, node id and password digest the zone's calls are checked
  // against (empty until the first login).
  zone::msg::NodeCallIdentity CallIdentity() const;
  // Logins that succeeded so far (tests wait on it).
  uint64_t Logins() const { return logins_.load(); }
  std::string String() const { return "<Client(" + NodeId() + ")>"; }

  // The instance metadata (instance-type, instance-id, local-ipv4,
  // public-ipv4). Non-200 is a failure, but 404 for public-ipv4 means the
  // instance has none (empty value).
  utils::Result<std::map<std::string, std::string>> FetchInstanceMetaData();

 private:
  utils::Result<std::string> Post(const std::string& path, const std::string& body, bool auth,
                                  milliseconds timeout, bool register_key = false);
  bool LoginLoop();
  void KeepaliveLoop();
  utils::Status Keepalive(bool with_info);
  bool SleepFor(milliseconds d);  // false when stopped

  const ClientOptions o_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string node_id_, password_, password_digest_, token_, zone_id_;
  std::atomic<uint64_t> logins_{0};
  std::thread keepalive_;
};

}  // namespace tarni::node::service
