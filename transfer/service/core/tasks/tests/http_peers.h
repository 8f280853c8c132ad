/*
 * One HTTP server on a free local port plays both the manager and the zone: the zone record it
 * returns names the server itself as host, so a stop request that follows the lookup comes back to
 * it. The handlers record calls under a mutex, and tests read those records under the same mutex.
 * RpcManager and RpcZone implement the core's client interfaces by forwarding to the rpc clients,
 * so a test exercises the actual requests and headers.
 */
#pragma once
// Loopback stand-ins for the manager's private API and a zone's API, and the
// core's peer interfaces over the transfer program's real clients.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/service/core/tasks/peers.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/utils/http/server.h"

namespace tarni::transfer::core::testing {

// Serves GET /manager_private/api/v1/zones/:id, /user_info, /projects/:id
// and POST /zone/api/v1/tasks/stop from fixed records.
class LoopbackPeers {
 public:
  LoopbackPeers() {
    namespace http = tarni::utils::http;
    http::Router r;
    r.GET("/manager_private/api/v1/zones/:id", {[this](http::Context& c) {
            std::lock_guard g(mu_);
            std::string id = c.req.Param("id");
            // An unknown id still gets status 200, with empty fields.
            if (id != zone_id) return c.Json(200, R"({"id":"","name":"","Host":"","secret_key":""})");
            // The host is built per request, because the port is known only after the server has
            // started.
            c.Json(200, R"({"id":")" + id + R"(","name":"zone","Host":"http://127.0.0.1:)" +
                            std::to_string(port_) + R"(","secret_key":"zone-key"})");
          }});
    r.GET("/manager_private/api/v1/user_info", {[this](http::Context& c) {
            std::unique_lock g(mu_);
            // Counted before the wait, so a test can see that a lookup has arrived while it is
            // held. Waiting releases the mutex, which lets HoldUsers and the other handlers go on.
            ++user_calls;
            cv_.wait(g, [this] { return !hold_users; });
            c.Json(200, R"([{"id":")" + c.req.Query("users_id") + R"(","name":"name of )" + c.req.Query("users_id") +
                            R"("}])");
          }});
    r.GET("/manager_private/api/v1/projects/:id", {[this](http::Context& c) {
            std::lock_guard g(mu_);
            ++project_calls;
            c.Json(200, R"({"id":")" + c.req.Param("id") + R"(","name":"workspace )" + c.req.Param("id") +
                            R"(","creater":{"id":"root1","name":"Root One"}})");
          }});
    r.POST("/zone/api/v1/tasks/stop", {[this](http::Context& c) {
             std::lock_guard g(mu_);
             stop_bodies.push_back(c.req.body);
             stop_auth.push_back(c.req.Header("Authorization"));
             c.Json(200, "null");
           }});
    // Port 0 lets the system choose a free port, so parallel tests do not collide; the chosen one
    // is read back after Start.
    server_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0", .workers = 4});
    auto started = server_->Start();
    // A constructor cannot use gtest's fatal assertions, so the error is kept for the test to
    // check; empty means started.
    start_error = started.ok() ? "" : started.error().ToString();
    port_ = server_->Port();
  }
  // While held, user lookups wait (writers that fill names stall).
  void HoldUsers(bool hold) {
    std::lock_guard g(mu_);
    hold_users = hold;
    cv_.notify_all();
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::string start_error;
  std::string zone_id = "z1";
  // Hold this while reading the recorded calls.
  std::mutex mu_;
  std::vector<std::string> stop_bodies, stop_auth;
  int user_calls = 0, project_calls = 0;
  bool hold_users = false;
  std::condition_variable cv_;

 private:
  int port_ = 0;
  // Declared last and so destroyed first, before the mutex and records its handlers use.
  std::unique_ptr<tarni::utils::http::Server> server_;
};

class RpcManager : public ManagerClient {
 public:
  explicit RpcManager(std::string url) : m_(Settings(std::move(url))) {}
  utils::Status GetZoneA(const std::string& id, msg::ZoneA* out) override { return m_.GetZoneA(id, out); }
  utils::Status GetUserInfo(const std::string& id, msg::UserInfoEx* out, bool* found) override {
    return m_.GetUserInfo(id, out, found);
  }
  utils::Status GetProject(const std::string& id, msg::Project* out) override {
    return m_.GetProject(id, out);
  }

 private:
  // Static, because it runs in the initializer of m_, before the object is complete.
  static rpc::Settings Settings(std::string url) {
    rpc::Settings s;
    s.use_manage_rpc = true;
    s.manage_url = std::move(url);
    s.service_key = "test-service-key";
    return s;
  }
  rpc::Manage m_;
};

class RpcZone : public ZoneClient {
 public:
  RpcZone() : tokens_(std::make_shared<rpc::ZoneTokens>(rpc::kDefaultZoneTokenSalt, "tarni-test")) {}
  utils::Status StopTasks(const msg::ZoneA& zone, const std::vector<std::string>& ids) override {
    // The client is built anew for each call from the given zone record, while the token source is
    // shared between calls.
    rpc::Zone z(zone, tokens_, std::chrono::seconds(5));
    return z.StopTasks(ids);
  }

 private:
  std::shared_ptr<rpc::ZoneTokens> tokens_;
};

}  // namespace tarni::transfer::core::testing
