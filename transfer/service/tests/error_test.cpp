/*
 * Checks how service errors are written, read back, chosen and turned into HTTP answers. The first
 * tests work on the records directly and run the response writer through a hand-built context,
 * with no server. The last one sends bad and good bodies to a real loopback route and compares
 * status and body exactly, then decodes an error answer back into the service's record. The
 * expected JSON is compared as text, so key order and spacing matter.
 */
#include "transfer/service/error.h"

#include <gtest/gtest.h>

#include "utils/utils/http/server.h"

namespace service = tarni::transfer::service;
namespace http = tarni::utils::http;
namespace json = tarni::utils::json;

namespace {

struct TaskAnswer {
  std::string task_id;
  TARNI_JSON(s, f) { f("task_id", s.task_id); }
};

// Runs the response writer as the only handler of a chain. Next() starts that handler, which fills
// out through the context, so the result is read only afterwards.
http::Response Answer(const service::CommonRsp& rsp) {
  http::Request req;
  http::Response out;
  http::HandlersChain chain{[&](http::Context& c) { service::Response(c, rsp, true); }};
  http::Context c(req, out, &chain);
  c.Next();
  return out;
}

TEST(ServiceError, TextFormAndBody) {
  EXPECT_EQ(service::ErrUploadBusy.String(), "<Error(http:403 code:115 reason:upload busy)>");
  EXPECT_EQ(json::Encode(service::ErrUploadBusy), R"({"errno":115,"errmsg":"upload busy"})");
  service::Error e;
  ASSERT_TRUE(json::Decode(R"({"errno":158,"errmsg":"x","other":1})", e).ok());
  EXPECT_EQ(e.code, 158);
  EXPECT_EQ(e.reason, "x");
  // The HTTP status is not part of the JSON form, so a decoded record has 0 here until someone
  // sets it. The unknown key "other" is ignored.
  EXPECT_EQ(e.http_code, 0);
}

TEST(ServiceError, FallbackRule) {
  // Plain text has no code of its own and takes the fallback's, 150. The next line passes a
  // service error, which keeps its own 151 and ignores the fallback.
  EXPECT_EQ(service::ServiceError("connection refused", service::ErrZoneAccessFailed).code, 150);
  EXPECT_EQ(service::ServiceError(service::ErrDBFailed, service::ErrZoneAccessFailed).code, 151);
  auto n = service::NewError("disk full");
  EXPECT_EQ(n.http_code, 500);
  EXPECT_EQ(n.code, 100);
  EXPECT_EQ(n.reason, "disk full");
}

TEST(ServiceError, ResponseWriter) {
  service::CommonRsp err;
  err.error = service::ErrUploadBusy;
  EXPECT_EQ(err.String(), "<Error(http:403 code:115 reason:upload busy)>");
  auto r = Answer(err);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"errno":115,"errmsg":"upload busy"})");

  // With neither error nor result the answer is still a 200 whose body is the JSON null, not an
  // empty body.
  service::CommonRsp none;
  EXPECT_EQ(none.String(), "ok");
  r = Answer(none);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(none.Json(), R"({"Error":null,"Result":null})");

  service::CommonRsp ok;
  ok.SetResult(TaskAnswer{"t1"});
  r = Answer(ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"task_id":"t1"})");
  EXPECT_EQ(r.headers.Get("content-type"), "application/json; charset=utf-8");

  // An error record without a valid status never answers as success.
  service::CommonRsp bad;
  // Status 0 is also what a record decoded from JSON holds, so passing such a record on must give
  // 500.
  bad.error = service::Error{0, 100, "x"};
  EXPECT_EQ(Answer(bad).status, 500);
}

}  // namespace

#include "utils/utils/http/client.h"

namespace {

struct StateReq {
  std::string task_id;
  int64_t state = 0;
  TARNI_JSON(s, f) {
    f("task_id", s.task_id);
    f("state", s.state);
  }
};

// A route in the form every service route takes: decode, answer with the
// service error on a bad body.
TEST(ServiceError, BadBodiesGet400OverTheWire) {
  using namespace std::chrono_literals;
  http::Router r;
  r.Use(http::Recovery());
  r.POST("/tasks/state", {[](http::Context& c) {
    service::CommonRsp rsp;
    std::vector<StateReq> states;
    if (auto e = json::Decode(c.req.body, states); !e.ok())
      rsp.error = service::ErrInvalidParam;
    else
      rsp.SetResult(std::vector<StateReq>{});
    service::Response(c, rsp, true);
  }});
  http::Server s(std::move(r), {.addr = "127.0.0.1:0", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(s.Start().ok());
  std::string url = "http://127.0.0.1:" + std::to_string(s.Port()) + "/tasks/state";
  // The third body has a number where a string is needed. The last shows that a key in other
  // letter case is no error; the handler answers an empty list whatever it decoded.
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"not json", 400, R"({"errno":107,"errmsg":"invalid param"})"},
      {R"({"task_id":"t"})", 400, R"({"errno":107,"errmsg":"invalid param"})"},  // object, not a list
      {R"([{"task_id":5}])", 400, R"({"errno":107,"errmsg":"invalid param"})"},
      {R"([{"TASK_ID":"t","state":2}])", 200, "[]"},
  };
  for (const auto& c : cases) {
    auto rsp = http::CallAPI("POST", url, c.body, nullptr, 10s);
    // ok() covers only the exchange itself: a 400 is still a received answer, and its status is
    // checked separately.
    ASSERT_TRUE(rsp.ok()) << rsp.error();
    EXPECT_EQ(rsp->status, c.status) << c.body;
    EXPECT_EQ(rsp->body, c.answer) << c.body;
  }
  // The status rule with the service's own error record.
  std::string body = "[1]";
  // The body is a list, but its element is not an object, so the route answers 400 and the JSON
  // body becomes the error record instead of a result.
  auto a = http::DecodeService<std::vector<StateReq>, service::Error, void>(http::CallAPI("POST", url, body, nullptr, 10s));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, service::ErrInvalidParam);
}

}  // namespace
