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
  EXPECT_EQ(e.http_code, 0);
}

TEST(ServiceError, FallbackRule) {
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
  bad.error = service::Error{0, 100, "x"};
  EXPECT_EQ(Answer(bad).status, 500);
}

}  // namespace
