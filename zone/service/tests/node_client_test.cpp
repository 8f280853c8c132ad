// The node client against a stand-in node: a real HTTP server on a loopback
// address of its own at the fixed port 9008.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "utils/utils/http/server.h"
#include "wire/zone/node_call.h"
#include "zone/service/node_client.h"

namespace tarni::zone::service {
namespace {

namespace http = utils::http;

// An HTTP server that records each request and answers uploads as `mode` says, with a node row
// whose address, id and password digest let the client call it. The handlers run beside the test's
// thread, so they touch the shared fields under `mu`.
struct StandIn {
  explicit StandIn(const std::string& ip) {
    http::Router r;
    r.Handle("POST", "/node/api/v1/upload", {[this](http::Context& c) { Record(c); Upload(c); }});
    r.Handle("DELETE", "/node/api/v1/packages/:id", {[this](http::Context& c) {
               Record(c);
               c.Json(200, "null");
             }});
    r.Handle("POST", "/node/api/v1/tasks/stop", {[this](http::Context& c) {
               Record(c);
               c.Json(200, "null");
             }});
    srv = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = ip + ":9008"});
    // The fatal gtest assertions cannot be used in a constructor, so the error is kept for the
    // test to check.
    if (auto st = srv->Start(); !st.ok()) start_error = st.error().message;
    row.addr = ip;
    row.id = "5f1a2b3c4d5e6f7a8b9c0d1e";
    row.password = msg::NodePasswordDigest("node-pw");  // the zone keeps the digest
  }
  ~StandIn() {
    {
      // An upload held in "slow" mode must be let go before Stop, or its handler could go on
      // waiting for the rest of its 10 s. The flag is set under the mutex so that the waiter
      // cannot miss the wake-up.
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
    srv->Stop();
  }
  void Record(http::Context& c) {
    std::lock_guard lk(mu);
    last_key = c.req.Header("x-tarni-service-key");
    last_auth = c.req.Header("Authorization");
    last_method = c.req.method;
    last_body = c.req.body;
  }
  void Upload(http::Context& c) {
    std::string mode;
    {
      std::lock_guard lk(mu);
      // The mode is copied in a scope of its own because the "slow" branch locks the same mutex
      // again, which would deadlock if it were still held.
      mode = this->mode;
    }
    if (mode == "ok") return c.Json(200, R"({"task_id":"t1","host":"h","port":7})");
    if (mode == "154") return c.Json(500, R"({"errno":154,"errmsg":"port allocation failed"})");
    if (mode == "html") return c.Text(502, "<html><body>Bad Gateway</body></html>", "text/html");
    // Valid JSON with status 200, but the port is a string where the client expects a number.
    if (mode == "garbage") return c.Json(200, R"({"port":"x"})");
    // "slow": held until the test ends (at most 10 s).
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [this] { return released; });
    c.Json(200, "{}");
  }

  std::unique_ptr<http::Server> srv;
  std::string start_error;
  models::Node row;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::string mode = "ok", last_key, last_auth, last_method, last_body;
};

TEST(NodeClient, AnswersErrorsAndTimeout) {
  StandIn node("127.0.31.2");
  ASSERT_EQ(node.start_error, "");
  // The 800 ms limit is far below the 10 s hold of "slow", so in that case the client gives up
  // first.
  NodeClient client("aaaaaaaaaaaaaaaaaaaaaaaa", std::chrono::milliseconds(800));
  transfer::msg::UploadReq req;

  auto ok = client.UploadReq(node.row, req);
  ASSERT_TRUE(ok.ok()) << ok.error().String();
  EXPECT_EQ(ok->task_id, "t1");
  EXPECT_EQ(ok->port, 7);
  // The node's own credential, never an installation key.
  EXPECT_EQ(node.last_key, "");
  EXPECT_TRUE(msg::CheckNodeCall(node.last_auth, {"aaaaaaaaaaaaaaaaaaaaaaaa", node.row.id,
                                                  msg::NodePasswordDigest("node-pw")})
                  .ok())
      << node.last_auth;
  // A row without a password digest gets no call at all.
  models::Node bare = node.row;
  bare.password.clear();
  // Record rewrites this field on each request, so finding it still empty after the call shows
  // that no request arrived.
  node.last_auth.clear();
  EXPECT_FALSE(client.UploadReq(bare, req).ok());
  EXPECT_EQ(node.last_auth, "");

  struct Case {
    const char* mode;
    int http, code;
    const char* reason;
    utils::ErrorKind kind;  // of a failure (when no service error)
  } cases[] = {
      {"154", 500, 154, "port allocation failed", utils::ErrorKind::kInternal},
      {"html", 500, 147, "node access failed", utils::ErrorKind::kProtocol},
      {"garbage", 500, 147, "node access failed", utils::ErrorKind::kProtocol},
      {"slow", 500, 147, "node access failed", utils::ErrorKind::kTimeout},
  };
  // The node's own errno 154 and its message come through unchanged, while a foreign page, an
  // undecodable answer and a time-out all become 147 "node access failed".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    {
      std::lock_guard lk(node.mu);
      node.mode = c.mode;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.UploadReq(node.row, req);
    ASSERT_FALSE(r.ok());
    auto routed = r.error().ToService();
    EXPECT_EQ(routed.http_code, c.http);
    EXPECT_EQ(routed.code, c.code);
    EXPECT_EQ(routed.reason, c.reason);
    // The failure kind is compared only when the error carries no service error; it tells apart
    // the cases that share code 147.
    if (!r.error().service) {
      EXPECT_EQ(r.error().failure.kind, c.kind) << r.error().failure.ToString();
    }
    // The bound of 8 s lies below the 10 s hold, so passing it means the client's own time-out
    // ended the call, not the late answer.
    if (std::string(c.mode) == "slow") EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  }
  {
    std::lock_guard lk(node.mu);
    // Lets the upload handler still held by the "slow" case finish before the next calls.
    node.released = true;
  }
  node.cv.notify_all();

  ASSERT_TRUE(client.DeletePackageReq(node.row, "p1").ok());
  EXPECT_EQ(node.last_method, "DELETE");
  // The uploads recorded their bodies in the same field, so an empty value here belongs to the
  // DELETE.
  EXPECT_EQ(node.last_body, "");
  ASSERT_TRUE(client.StopTasksReq(node.row, {"a", "b"}).ok());
  EXPECT_EQ(node.last_body, R"(["a","b"])");
  EXPECT_EQ(node.last_key, "");
  EXPECT_FALSE(node.last_auth.empty());

  // No node there at all.
  models::Node gone = node.row;
  // Another loopback address, where this test starts no server; the failed connection must map to
  // 147 as well.
  gone.addr = "127.0.31.3";
  auto r = client.StopTasksReq(gone, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToService().code, 147);
}

}  // namespace
}  // namespace tarni::zone::service
