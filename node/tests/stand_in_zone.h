/*
 * Runs a real HTTP server on loopback that plays the zone for node tests. The constructor
 * registers the routes, sets default answers and starts the server; each route handler ends in
 * Serve, which records the request, picks an answer and sends it after an optional delay. Tests
 * script answers by path and read the recorded requests back, while handlers run on server
 * threads, so one mutex guards the answers and the record. A condition variable wakes tests that
 * wait for answered requests.
 */
#pragma once
// A stand-in zone over HTTP for the node's tests: the node routes of the
// zone API, every request recorded, answers scripted per route.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/utils/http/server.h"

namespace tarni::node::testing {

namespace http = utils::http;
using Clock = std::chrono::steady_clock;

struct Seen {
  std::string path, body, remote_ip;
  std::map<std::string, std::string> headers;  // lower-case names
  // `done` keeps its zero value while the answer is pending, which is how WaitCount tells received
  // from answered.
  Clock::time_point at, done;
};

struct Answer {
  int status = 200;
  std::string body = "null";
  std::chrono::milliseconds delay{0};
};

class StandInZone {
 public:
  // `addr` "127.0.0.1:0" picks a free port.
  explicit StandInZone(std::string addr = "127.0.0.1:0") {
    http::Router r;
    // /logout and /transfer_notify get no default below, so they answer 404 until a test scripts
    // them.
    for (const char* p : {"/register", "/login", "/keepalive", "/logout", "/tasks/state", "/transfer_notify"}) {
      std::string path = std::string("/zone/api/v1/nodes") + p;
      r.POST(path, {[this, path](http::Context& c) { Serve(path, c); }});
    }
    // Scripted and looked up as "meta:" plus the key, not by URL path: a request for
    // /latest/meta-data/foo is found under "meta:foo".
    r.GET("/latest/meta-data/:key", {[this](http::Context& c) { Serve("meta:" + c.req.Param("key"), c); }});
    SetDefault("/zone/api/v1/nodes/register", {200, R"({"node_id":"5f1a2b3c4d5e6f7a8b9c0d1e","password":"pw-1"})"});
    SetDefault("/zone/api/v1/nodes/login", {200, R"({"token":"tok-1","zone_id":"aaaaaaaaaaaaaaaaaaaaaaaa"})"});
    SetDefault("/zone/api/v1/nodes/keepalive", {200, "null"});
    SetDefault("/zone/api/v1/nodes/tasks/state", {200, "null"});
    server_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = addr, .workers = 16});
    auto st = server_->Start();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
  }
  ~StandInZone() { server_->Stop(); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  int Port() const { return server_->Port(); }

  void SetDefault(const std::string& path, Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    defaults_[path] = std::move(a);
  }
  // Answers used once each, in order, before the default.
  void Queue(const std::string& path, std::vector<Answer> as) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& a : as) queued_[path].push_back(std::move(a));
  }

  std::vector<Seen> Requests(const std::string& path) const {
    std::lock_guard<std::mutex> l(mu_);
    // Copies, so the caller can read them while handlers keep appending. Requests still in their
    // delay are included.
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.path == path) out.push_back(s);
    return out;
  }
  size_t Count(const std::string& path) const { return Requests(path).size(); }

  // Waits until `path` was answered `n` times.
  bool WaitCount(const std::string& path, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(mu_);
    // On timeout this returns the predicate's last result, so false means fewer than `n` were
    // answered within `limit`.
    return cv_.wait_for(l, limit, [&] {
      size_t k = 0;
      for (const auto& s : seen_)
        if (s.path == path && s.done != Clock::time_point{}) ++k;
      return k >= n;
    });
  }

 private:
  void Serve(const std::string& path, http::Context& c) {
    Seen s;
    s.path = path;
    s.body = c.req.body;
    s.remote_ip = c.req.remote_ip;
    s.at = Clock::now();
    for (const auto& [k, v] : c.req.headers.All()) {
      std::string lk;
      // The cast matters: std::tolower is undefined for negative char values.
      for (char ch : k) lk += char(std::tolower(static_cast<unsigned char>(ch)));
      s.headers[lk] = v;
    }
    Answer a;
    size_t idx;
    {
      // Choosing and recording share one lock, so record order matches the order queued answers
      // are handed out: with 500 and 503 queued, three requests get 500, 503, then the default.
      std::lock_guard<std::mutex> l(mu_);
      auto q = queued_.find(path);
      if (q != queued_.end() && !q->second.empty()) {
        a = q->second.front();
        q->second.pop_front();
      } else if (auto d = defaults_.find(path); d != defaults_.end()) {
        a = d->second;
      } else {
        a = {404, R"({"errno":108,"errmsg":"resouece not found"})"};
      }
      // An index, not a reference: other requests may grow the vector and move its elements during
      // the delay.
      idx = seen_.size();
      seen_.push_back(s);
    }
    // Sleeps without the lock, so a delayed answer does not block other requests or the test's own
    // calls.
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    c.Json(a.status, a.body);
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_[idx].done = Clock::now();
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> defaults_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::vector<Seen> seen_;
  // Declared last, so destroyed first, before the members its handlers reach through `this`.
  std::unique_ptr<http::Server> server_;
};

inline const std::string kRegister = "/zone/api/v1/nodes/register";
inline const std::string kLogin = "/zone/api/v1/nodes/login";
inline const std::string kKeepalive = "/zone/api/v1/nodes/keepalive";
inline const std::string kStates = "/zone/api/v1/nodes/tasks/state";
inline const std::string kNotify = "/zone/api/v1/nodes/transfer_notify";

}  // namespace tarni::node::testing
