#pragma once
// The client routes of real transfer programs against the real manager: users
// with passwords, workspaces and members made through the manager's private
// API, sessions made by the client's own two steps (sign-in, then the
// binding), and a stand-in zone that grants every transfer without moving
// anything and counts what it was asked.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/app/tests/manager_env.h"
#include "transfer/app/tests/program.h"

namespace tarni::manager::testing {

using Json = nlohmann::json;
inline constexpr uint64_t kMiB = 1 << 20;

// The zone routes the transfer service calls on the client routes' behalf.
class ZoneStandIn {
 public:
  ZoneStandIn() {
    http::Router r;
    for (const char* route : {"/upload", "/download"}) {
      std::string name = route;
      r.POST(std::string("/zone/api/v1") + route, {[this, name](http::Context& c) {
               Json body = Json::parse(c.req.body, nullptr, false);
               std::string file = body.is_object() && body["file"].is_object() ? body["file"].value("Id", "") : "";
               {
                 std::lock_guard lk(mu_);
                 ++calls_[name + " " + file];
               }
               Json out = {{"task_id", body.value("task_id", "")}, {"max_bitrate", 1000}, {"host", "127.0.0.1"},
                           {"port", 9008}, {"token", "node-token"}, {"ubex_backend", body.value("ubex_backend", 0)},
                           {"storage_url", "fs://" + id_ + "/node1/store1/" + file}};
               c.Json(200, out.dump());
             }});
    }
    r.POST("/zone/api/v1/ubex_test", {[](http::Context& c) {
             Json body = Json::parse(c.req.body, nullptr, false);
             c.Json(200, Json{{"task_id", body.value("task_id", "")}, {"max_bitrate", 1000}, {"host", "127.0.0.1"},
                              {"port", 9008}, {"token", "node-token"}, {"ubex_backend", body.value("ubex_backend", 0)},
                              {"storage_url", ""}, {"operation", body.value("operation", 0)},
                              {"max_bytes", body.value("max_bytes", 0)}, {"max_duration", body.value("max_duration", 0)}}
                             .dump());
           }});
    // Every archived path has one stored copy of 10 bytes.
    r.POST("/zone/api/v1/retrieve_mongo", {[](http::Context& c) {
             Json body = Json::parse(c.req.body, nullptr, false);
             Json result = Json::array();
             for (const auto& p : body["file_paths"]) result.push_back({{"Path", "/archive/" + p.get<std::string>()}, {"Size", 10}});
             c.Json(200, Json{{"TotalSize", 10 * result.size()}, {"Result", result}}.dump());
           }});
    r.POST("/zone/api/v1/retrieve", {[](http::Context& c) { c.Json(200, "null"); }});
    r.GET("/zone/api/v1/retrieve", {[](http::Context& c) {
            c.Json(200, R"({"files":[{"name":"report.pdf","path":"/2026/report.pdf","is_folder":false,"size":10,)"
                        R"("date":"2026-01-01T00:00:00Z","user":"sender"}],"total_num":1})");
          }});
    r.POST("/zone/api/v1/tasks/stop", {[](http::Context& c) { c.Json(200, "null"); }});
    r.DELETE("/zone/api/v1/files", {[](http::Context& c) { c.Json(200, "null"); }});
    srv_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    EXPECT_TRUE(srv_->Start().ok());
  }
  void SetId(const std::string& id) { id_ = id; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
  // Calls of "/upload <file id>" or "/download <file id>".
  int Calls(const std::string& what) {
    std::lock_guard lk(mu_);
    return calls_[what];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> calls_;
  std::string id_;
  std::unique_ptr<http::Server> srv_;
};

// One client request and its answer.
struct Request {
  std::string method, path;
  Json body;
  std::string token;
};

class ClientWorld : public ManagerProgram {
 protected:
  static constexpr const char* kZoneSecret = "zone-secret-0123456789abcdef";

  // The manager's database (its server configuration changed by
  // `server_config`, an UPDATE's SET list), roles and zone, then the manager;
  // call from SetUp before anything else. The transfer programs are made (not
  // started) so that the manager knows the first one's address.
  void SetUpWorld(int transfer_instances, const std::string& server_config = "") {
    ManagerProgram::SetUp();
    if (HasFatalFailure()) return;
    if (!server_config.empty()) Sql("UPDATE server_config SET " + server_config);
    for (const char* code : {"001001", "001002", "001010", "001013"})
      Sql("INSERT INTO project_role_permission (code, role_id, is_allowed) VALUES (?, 0, 1)", {code});
    Sql("INSERT INTO project_role_permission (code, role_id, is_allowed) VALUES ('001010', 2, 1)");
    for (int role : {0, 1, 2}) ASSERT_TRUE(appkit::cache::DoDel(keys::GetKeyGetRolePermission(role)).ok());
    Sql("INSERT INTO js_user_quota_status (calculate_dt) VALUES (UTC_TIMESTAMP())");
    zone_id_ = appkit::GetMongoObjectId();
    zone_.SetId(zone_id_);
    Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES (?, 'z1', ?, 'd', ?, 0)",
        {zone_id_, zone_.Url(), std::string(kZoneSecret)});
    for (int i = 0; i < transfer_instances; ++i) transfers_.push_back(std::make_unique<transfer::app::testing::Program>());
    StartManager({}, transfers_.front()->Url());
  }

  // Starts every transfer program on `dsn` and `redis_url`; `edit` changes the profile.
  void StartTransfers(const std::string& dsn, const std::string& redis_url,
                      const std::function<void(tarni::testing::Profile&)>& edit = {}) {
    for (auto& t : transfers_) {
      auto p = transfer::app::testing::BaseProfile(dsn, redis_url, t->port());
      p["rpc"]["service_key"] = kServiceKey;
      p["rpc"]["use_manage_rpc"] = "true";
      p["rpc"]["manage_url"] = prog_->Url();
      p["global"]["quota_check"] = "true";
      if (edit) edit(p);
      t->WriteProfile(p);
      t->Start();
      ASSERT_TRUE(t->WaitServing()) << t->Log();
    }
  }
  void TearDown() override {
    for (auto& t : transfers_) EXPECT_EQ(t->Stop(), 0) << t->Log();
    ManagerProgram::TearDown();
  }
  std::string TransferLogs() {
    std::string out;
    for (auto& t : transfers_) out += t->Log();
    return out;
  }

  // The user's traffic and used storage, as the manager's quota rule reads them.
  void Quota(const std::string& user_id, int64_t traffic, int64_t used) {
    Sql("INSERT INTO js_user_quota (user_id, available_traffic, calculate_dt, use_size) "
        "VALUES (?, ?, UTC_TIMESTAMP(), ?)",
        {user_id, traffic, used});
  }

  // A platform user with a password; returns his id.
  std::string NewUser(const std::string& name) {
    const std::string account = name + "-" + appkit::GetMongoObjectId().substr(14);
    std::string id = AddUser(account, "password-of-" + account);
    accounts_[id] = account;
    return id;
  }

  // The client's two steps: sign in, then bind the client as the account's
  // active one. Returns the session token.
  std::string SignInAndBind(const std::string& user_id) {
    const std::string& account = accounts_[user_id];
    Json login = {{"account", account}, {"password", "password-of-" + account}, {"os_type", "linux"},
                  {"os_detail", "Debian 12"}, {"device_uuid", "device-" + account}};
    Answer a = Call("POST", "/tarni/api/v1/login", login.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    std::string token = TokenOf(a);
    Bind(user_id, token);
    return token;
  }
  // Binds (again) the session as the account's active client: a binding
  // lives 60 s unless kept alive.
  void Bind(const std::string& user_id, const std::string& token) {
    const std::string& account = accounts_[user_id];
    Json activate = {{"os_type", "linux"}, {"os_detail", "Debian 12"}, {"app_version", "1.0.0"},
                     {"app_id", "tarni-client"}, {"app_key", "tarni-client"}, {"device_uuid", "device-" + account},
                     {"compatibility", 15}};
    Answer a = Call("POST", "/tarni/api/v1/app/activate", activate.dump(), token);
    EXPECT_EQ(a.status, 200) << a.body;
  }

  // A workspace of `creator` in the world's zone (through the private API),
  // with `members` added.
  std::string NewWorkspace(const std::string& creator, const std::vector<std::string>& members, int save_mode = 0,
                           const std::string& company_id = "") {
    Json req = {{"user_id", creator}, {"name", "ws-" + appkit::GetMongoObjectId().substr(16)}, {"zone_id", zone_id_},
                {"company_id", company_id}, {"save_mode", save_mode}, {"min_seg_size", kMiB},
                {"max_segs_num", 1000}, {"max_seg_size", 0}};
    Answer a = Private("POST", "/projects", req);
    EXPECT_EQ(a.status, 200) << a.body;
    std::string id = a.Json()["project"].value("id", "");
    if (!members.empty()) {
      a = Private("PUT", "/projects/" + id + "/members", {{"add_users", members}});
      EXPECT_EQ(a.status, 200) << a.body;
    }
    return id;
  }

  Answer Private(const std::string& method, const std::string& path, const Json& body) {
    return Call(method, "/manager_private/api/v1" + path, body.dump(), "",
                http::HeaderMap{{"x-tarni-service-key", {kServiceKey}}});
  }

  // A client request to transfer program `instance`.
  Answer Client(size_t instance, const Request& r) {
    http::HeaderMap h{{"x-us-authtype", {"1"}}, {"x-us-token", {r.token}}};
    std::string text = r.body.is_null() ? "" : r.body.dump();
    auto rsp = http::CallJSONText(r.method, transfers_[instance % transfers_.size()]->Url() + "/tarni/api/v1" + r.path,
                                  text.empty() ? nullptr : &text, &h, std::chrono::seconds(120));
    EXPECT_TRUE(rsp.ok()) << (rsp.ok() ? "" : rsp.error().ToString());
    if (!rsp.ok()) return {};
    return {rsp->status, rsp->body};
  }

  // The same request `n` times at once, spread over the transfer programs;
  // every thread is released by one barrier.
  std::vector<Answer> Together(const Request& r, int n) {
    std::vector<Answer> out(static_cast<size_t>(n));
    std::barrier start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        out[static_cast<size_t>(i)] = Client(static_cast<size_t>(i), r);
      });
    for (auto& t : threads) t.join();
    return out;
  }

  static Json File(const std::string& name, uint64_t size) {
    return {{"name", name}, {"size", size}, {"type", 1}, {"origin_size", size}};
  }

  std::string zone_id_;
  ZoneStandIn zone_;
  std::map<std::string, std::string> accounts_;  // user id -> account
  std::vector<std::unique_ptr<transfer::app::testing::Program>> transfers_;
};

}  // namespace tarni::manager::testing
