#pragma once
// Peers of the zone in its tests: stand-in nodes (a real HTTP server on a
// loopback address of its own at the node port 9008) and stand-in transfer
// services (transfer_standin.py, which checks the zone token with its own
// HS256 code), plus helpers that put a node into the zone through its routes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "utils/utils/http/server.h"
#include "zone/app/tests/zone_env.h"

namespace tarni::zone::testing {

struct NodeCall {
  std::string path, body, service_key, authorization;
};

class StandInNode {
 public:
  explicit StandInNode(const std::string& ip) : ip_(ip) {
    http::Router r;
    for (const char* p : {"/upload", "/download", "/ubex_test", "/tasks/stop", "/retrieve", "/reindex"})
      r.Handle("POST", std::string("/node/api/v1") + p, {[this, p](http::Context& c) { Serve(c, p); }});
    r.Handle("DELETE", "/node/api/v1/files", {[this](http::Context& c) { Serve(c, "/files"); }});
    srv_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = ip + ":9008"});
    auto st = srv_->Start();
    EXPECT_TRUE(st.ok()) << ip << ": " << (st.ok() ? "" : st.error().message);
  }
  ~StandInNode() { srv_->Stop(); }

  // The answer of a path: status and body ("" keeps the default).
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lk(mu_);
    answers_[path] = {status, std::move(body)};
  }
  // Back to the default answer of a path.
  void ClearAnswer(const std::string& path) {
    std::lock_guard lk(mu_);
    answers_.erase(path);
  }
  // Answers for the next calls of a path, in order, before the default.
  void AnswerNext(const std::string& path, std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard lk(mu_);
    for (auto& a : answers) queued_[path].push_back(std::move(a));
  }
  std::vector<NodeCall> Calls(const std::string& path) {
    std::lock_guard lk(mu_);
    std::vector<NodeCall> out;
    for (const auto& c : calls_)
      if (c.path == path) out.push_back(c);
    return out;
  }
  // Waits until `n` calls of the path arrived (the zone makes some after it answered).
  bool WaitCalls(const std::string& path, size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t k = 0;
      for (const auto& c : calls_) k += c.path == path;
      return k >= n;
    });
  }
  const std::string& ip() const { return ip_; }

 private:
  void Serve(http::Context& c, const std::string& path) {
    bool plain = path == "/tasks/stop" || path == "/files" || path == "/retrieve" || path == "/reindex";
    // A task answer names the task asked for.
    json req = json::parse(c.req.body, nullptr, false);
    bool named = req.is_object() && req.contains("task_id") && req["task_id"].is_string();
    std::string task = named ? req["task_id"].get<std::string>() : "";
    std::pair<int, std::string> a{200, plain ? "null"
                                             : json({{"task_id", task},
                                                     {"host", ""},
                                                     {"port", 7},
                                                     {"storage_url", "u"},
                                                     {"token", "node-transfer-token-7"}})
                                                   .dump()};
    {
      std::lock_guard lk(mu_);
      calls_.push_back({path, c.req.body, c.req.Header("x-tarni-service-key"), c.req.Header("Authorization")});
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
      if (auto q = queued_.find(path); q != queued_.end() && !q->second.empty()) {
        a = q->second.front();
        q->second.pop_front();
      }
    }
    cv_.notify_all();
    c.Json(a.first, a.second);
  }

  std::string ip_;
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NodeCall> calls_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> queued_;
};

// A stand-in transfer service (a python3 process of its own).
class TransferStandIn {
 public:
  TransferStandIn(const std::string& codename, const std::string& key = kZoneKey) {
    std::string port_file = dir_.path() + "/port";
    std::string script = std::string(TARNI_ZONE_TEST_DIR) + "/transfer_standin.py";
    std::vector<std::string> args = {"python3", script, port_file, codename, kZoneId, key,
                                     utils::jwt::kDefaultZoneTokenSalt};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(port_file);
      int port = 0;
      if (in >> port && port > 0) {
        url = "http://127.0.0.1:" + std::to_string(port);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "transfer stand-in did not start";
  }
  ~TransferStandIn() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  void Control(const json& c) { EXPECT_EQ(Call("POST", url + "/_control", c.dump()).status, 200); }
  json Log() { return json::parse(Call("GET", url + "/_log", "").body); }
  json Calls(const std::string& path) {
    json out = json::array();
    for (auto& e : Log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }

  std::string url;

 private:
  tarni::testing::TempDir dir_;
  pid_t pid_ = 0;
};

inline void AddManageCenter(ZoneEnv& e, const std::string& codename, const std::string& url) {
  auto r = e.db.db().Exec("INSERT INTO manage_center (codename, url, description) VALUES (?, ?, ?)",
                          {codename, url, "test"});
  ASSERT_TRUE(r.ok()) << r.error().message;
}

struct ZoneNode {
  std::string id, token, password;
};

// The call carries the zone's credential for that node, and no installation key.
inline void ExpectNodeCredential(const NodeCall& call, const ZoneNode& n) {
  EXPECT_EQ(call.service_key, "") << call.path;
  auto st = msg::CheckNodeCall(call.authorization, {kZoneId, n.id, msg::NodePasswordDigest(n.password)});
  EXPECT_TRUE(st.ok()) << call.path << ": " << (st.ok() ? "" : st.error().message);
}

// Registers (from `ip`, through the trusted proxy header), logs in with the
// storages and keeps alive with the bandwidth use. Needs [api]
// trusted_proxies = 127.0.0.1.
inline ZoneNode AddNode(ZoneEnv& e, const std::string& ip, int priority, const std::vector<json>& storage_list, uint64_t rx = 0,
                        uint64_t tx = 0, const std::string& public_ip = "") {
  ZoneNode n;
  json storages = json::array();
  for (const auto& s : storage_list) storages.push_back(s);
  auto a = Call("POST", e.Api("/nodes/register"), json({{"type", "common"}, {"priority", priority}}).dump(),
                {{"X-Forwarded-For", ip}, RegisterKeyHeader()});
  EXPECT_EQ(a.status, 200) << a.body;
  n.id = a.Json().value("node_id", "");
  n.password = a.Json().value("password", "");
  json login = {{"id", n.id},       {"password", a.Json().value("password", "")}, {"version", "2.0"},
                {"ubex_version", "1"}, {"os", "linux"}, {"interface_addrs", json::array({ip})}, {"storages", storages}};
  a = Call("POST", e.Api("/nodes/login"), login.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  n.token = a.Json().value("Token", "");
  json info = {{"rx_bandwidth_usage", rx}, {"tx_bandwidth_usage", tx}, {"storages", storages}};
  EXPECT_EQ(Call("POST", e.Api("/nodes/keepalive"), info.dump(), {{"Authorization", "Bearer " + n.token}}).status, 200);
  if (!public_ip.empty())
    EXPECT_EQ(Call("PUT", e.Api("/nodes/" + n.id), json({{"public_address", public_ip}}).dump(),
                   {{"Authorization", "Bearer " + ZoneToken(kZoneId)}})
                  .status,
              200);
  return n;
}

inline json Storage(const std::string& type, const std::string& name, uint64_t free_size = 1000,
                    uint64_t cache_total = 0) {
  return {{"type", type},           {"name", name},
          {"total_size", free_size}, {"free_size", free_size},
          {"cache_total_size", cache_total}, {"cache_used_size", 0}};
}

}  // namespace tarni::zone::testing
