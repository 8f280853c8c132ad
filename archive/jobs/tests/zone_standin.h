#pragma once
// A recording zone for the job tests: a real HTTP server on a free loopback
// port that keeps every call (route, body, service key) and answers each
// route with a status and body the test sets, or through a handler.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "utils/testing/test_env.h"
#include "utils/utils/http/server.h"

namespace tarni::archive::testing {

using tarni::testing::TempDir;
namespace http = utils::http;

inline constexpr const char* kJobServiceKey = "job-test-service-key";

struct ZoneCall {
  std::string route, body, service_key;
};

class ZoneStandIn {
 public:
  using Handler = std::function<std::pair<int, std::string>(const std::string& body)>;

  ZoneStandIn() {
    http::Router r;
    for (const char* p : {"/nodes/storage_file", "/nodes/notify/archived", "/nodes/transfer_notify",
                          "/nodes/retrieve_ready", "/nodes/files_reindex_callback"})
      r.Handle("POST", std::string("/zone/api/v1") + p, {[this, p](http::Context& c) { Serve(c, p); }});
    srv_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0",
                                                                          .max_body_bytes = 64u << 20});
    auto st = srv_->Start();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().ToString());
    url = "http://127.0.0.1:" + std::to_string(srv_->Port());
  }
  ~ZoneStandIn() { srv_->Stop(); }

  // The next `times` calls of the route get this answer; then the default
  // (200 "{}"), or the handler when one is set.
  void FailNext(const std::string& route, int times, int status = 500,
                std::string body = R"({"errno":500,"errmsg":"stand-in failure"})") {
    std::lock_guard lk(mu_);
    for (int i = 0; i < times; ++i) queued_[route].push_back({status, body});
  }
  void Handle(const std::string& route, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[route] = std::move(h);
  }
  std::vector<ZoneCall> Calls(const std::string& route) {
    std::lock_guard lk(mu_);
    std::vector<ZoneCall> out;
    for (const auto& c : calls_)
      if (c.route == route) out.push_back(c);
    return out;
  }
  size_t Total() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }

  std::string url;

 private:
  void Serve(http::Context& c, const std::string& route) {
    std::pair<int, std::string> a{200, "{}"};
    Handler h;
    {
      std::lock_guard lk(mu_);
      calls_.push_back({route, c.req.body, c.req.Header("x-tarni-service-key")});
      auto& q = queued_[route];
      if (!q.empty()) {
        a = q.front();
        q.pop_front();
      } else if (auto it = handlers_.find(route); it != handlers_.end()) {
        h = it->second;
      }
    }
    if (h) a = h(c.req.body);
    c.Json(a.first, a.second);
  }

  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::vector<ZoneCall> calls_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> queued_;
  std::map<std::string, Handler> handlers_;
};

}  // namespace tarni::archive::testing
