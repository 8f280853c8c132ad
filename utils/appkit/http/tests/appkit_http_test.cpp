/*
 * These tests run the HTTP helpers against a real server on the loopback address, so pair
 * handling, status mapping and logging are checked over an actual connection. The fixture starts
 * the server and fills base before a test body runs, and the tests built on it form their URLs
 * from that. The log test captures the application logger's lines and empties the capture between
 * calls, so what it finds belongs to the call just made.
 */
#include "utils/appkit/http/http.h"

#include <gtest/gtest.h>

#include <mutex>

#include "utils/lib/http/http.h"
#include "utils/utils/http/server.h"
#include "utils/appkit/tests/capture_log.h"
#include "utils/utils/log/log.h"

namespace ah = tarni::appkit::http;
namespace uh = tarni::utils::http;

namespace {

struct AppkitHttpCalls : ::testing::Test {
  std::unique_ptr<uh::Server> srv;
  std::string base;
  void SetUp() override {
    uh::Router r;
    // Sends the received headers back as "Name: value" lines, so a test can read what went over
    // the wire from the response body.
    auto echo = [](uh::Context& c) {
      std::string out;
      for (const auto& [k, v] : c.req.headers.All()) out += k + ": " + v + "\n";
      c.Text(200, out);
    };
    r.POST("/echo", {echo});
    r.GET("/transfer_private/api/v1/events", {[](uh::Context& c) { c.Json(200, "[]"); }});
    r.GET("/empty", {[](uh::Context& c) { c.Status(200); }});
    r.GET("/bad", {[](uh::Context& c) { c.Json(400, R"({"errno":158,"errmsg":"x"})"); }});
    r.GET("/badtext", {[](uh::Context& c) { c.Text(404, "nope"); }});
    // Port 0 lets the system pick a free port, which Port() gives once Start() has succeeded; a
    // fixed port could collide with another process.
    srv = std::make_unique<uh::Server>(std::move(r), uh::ServerOptions{.addr = "127.0.0.1:0", .io_threads = 1, .workers = 2});
    ASSERT_EQ(srv->Start(), "");
    base = "http://127.0.0.1:" + std::to_string(srv->Port());
  }
};

TEST(AppkitHttp, CanonicalNames) {
  EXPECT_EQ(ah::CanonicalHeaderKey("content-type"), "Content-Type");
  // Letters after the first of a part are lowered as well, so US becomes Us.
  EXPECT_EQ(ah::CanonicalHeaderKey("X-US-TOKEN"), "X-Us-Token");
  EXPECT_EQ(ah::CanonicalHeaderKey("bad name"), "bad name");
}

TEST_F(AppkitHttpCalls, HeaderPairs) {
  auto rsp = ah::CallAPI("POST", base + "/echo", "{}", {"content-type", "text/x", "Content-Type", "application/json"});
  ASSERT_TRUE(rsp.ok()) << rsp.error();
  std::string b = rsp->body;
  EXPECT_NE(b.find("Content-Type: application/json\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("text/x"), std::string::npos);
  // First and last match are the same position, so the name was sent once: the second pair
  // replaced the first.
  EXPECT_EQ(b.find("Content-Type"), b.rfind("Content-Type"));

  auto before = srv->AcceptedConnections();
  auto odd = ah::CallAPI("POST", base + "/echo", "", {"A", "1", "B"});
  ASSERT_FALSE(odd.ok());
  // Three strings cannot form pairs, so the call is refused as an invalid argument before a
  // connection is opened.
  EXPECT_EQ(odd.error().kind, ::tarni::utils::ErrorKind::kInvalidArgument);
  EXPECT_EQ(odd.error().message, "syntax err: # header != # of values");
  EXPECT_EQ(srv->AcceptedConnections(), before);
}

TEST_F(AppkitHttpCalls, DecodedAnswers) {
  auto a = ah::CallAPI2("GET", base + "/empty", "", {});
  EXPECT_FALSE(a.value);
  EXPECT_FALSE(a.error.has_value());
  a = ah::CallAPI2("GET", base + "/bad", "", {});
  // The error does not displace the body: errno 158 is readable next to code 400.
  ASSERT_TRUE(a.value);
  EXPECT_EQ((*a.value)["errno"], 158);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->message, "400 Bad Request");
  EXPECT_EQ(a.error->code, 400);
  EXPECT_EQ(a.error->kind, ::tarni::utils::ErrorKind::kInvalidArgument);
  a = ah::CallAPI2NoHttps("GET", base + "/badtext", "", {});
  EXPECT_FALSE(a.value);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->message, "404 Not Found");
  EXPECT_EQ(a.error->kind, ::tarni::utils::ErrorKind::kNotFound);
  // Nothing is expected to listen on port 1, so this is a transport failure with no status and no
  // body.
  a = ah::CallAPI2("GET", "http://127.0.0.1:1/none", "", {});
  EXPECT_FALSE(a.value);
  EXPECT_TRUE(a.error.has_value());
}

TEST_F(AppkitHttpCalls, UrlLoggingSkipsPolledRoutes) {
  // The lines go to the XML-configured logger; its trace level is let through here.
  tarni::appkit::testing::LogCapture cap;
  auto root = tarni::appkit::AppLogger();
  // The level belongs to the shared root logger, so it is put back at the end for the tests that
  // follow.
  auto saved = root->getLevel();
  root->setLevel(log4cxx::Level::getTrace());
  ah::CallAPI2("GET", base + "/transfer_private/api/v1/events", "", {});
  for (const auto& l : cap.Take()) EXPECT_EQ(l.message.find("call api url:"), std::string::npos) << l.message;
  ah::CallAPI2("POST", base + "/echo", "secret-body", {});
  bool seen = false;
  for (const auto& l : cap.Take()) {
    if (l.message.find("call api url:" + base + "/echo") != std::string::npos) {
      seen = true;
      EXPECT_EQ(l.level, "TRACE");
    }
    EXPECT_EQ(l.message.find("secret-body"), std::string::npos);
  }
  EXPECT_TRUE(seen);
  // A failed call is logged once at error level.
  ah::CallAPI2("GET", "http://127.0.0.1:1/none", "", {});
  int errors = 0;
  for (const auto& l : cap.Take())
    if (l.level == "ERROR") ++errors;
  EXPECT_EQ(errors, 1);
  root->setLevel(saved);
}

}  // namespace

namespace {
// The console's JSON call reaches the same route, and its body is fetched from the response in a
// separate step.
TEST_F(AppkitHttpCalls, ConsoleNamesReachTheSameHelpers) {
  auto rsp = tarni::lib::http::CallJSONAPI("GET", base + "/transfer_private/api/v1/events", nullptr, nullptr,
                                           std::chrono::seconds(10));
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(tarni::lib::http::FetchBody(*rsp), "[]");
}
}  // namespace
