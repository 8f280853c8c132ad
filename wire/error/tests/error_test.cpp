#include "wire/error/error.h"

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

// A service error goes into the status form and back unchanged: every
// table entry, and the answers peers send (their own status beside a code
// whose table entry has another one).
TEST(ServiceError, StatusFormKeepsTheAnswer) {
  using K = tarni::utils::ErrorKind;
  struct Case {
    service::Error answer;
    K kind;
  };
  const Case cases[] = {
      {service::ErrUnauthorized, K::kPermission},
      {service::ErrNotAllowed, K::kPermission},
      {service::ErrInvalidParam, K::kInvalidArgument},
      {service::ErrResourceNotFound, K::kNotFound},
      {service::ErrLessStorageQuota, K::kPermission},
      {service::ErrDBFailed, K::kUnavailable},
      {service::ErrZoneAccessFailed, K::kUnavailable},
      {service::ErrPackageBeingTransferredIsNotAllowDelete, K::kUnavailable},
      {service::ErrArchiveExceedSizeLimit, K::kUnavailable},
      {service::NewError("disk full"), K::kUnavailable},
      {service::Error{404, 300, ""}, K::kNotFound},      // a peer's 404 with the code of a 500 entry
      {service::Error{400, 101, "bad"}, K::kInvalidArgument},  // a 400 with the code of the 401 entry
      {service::Error{403, 158, "x"}, K::kPermission},   // a code without an entry
      {service::Error{409, 7, "again"}, K::kDuplicate},
      {service::Error{413, 8, "big"}, K::kTooLarge},
      {service::Error{500, 9, "later"}, K::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.String());
    tarni::utils::Error st = service::ToStatus(c.answer);
    EXPECT_EQ(st.kind, c.kind);
    EXPECT_EQ(st.code, c.answer.code);
    EXPECT_EQ(st.message, c.answer.reason);
    EXPECT_EQ(service::ToAnswer(st), c.answer);
    EXPECT_EQ(service::AnswerText(st), c.answer.String());
  }
  // A failure of code 100 answers 500 whatever its kind (a time-out, a
  // refused connection, an answer that does not parse).
  for (K k : {K::kTimeout, K::kConnect, K::kProtocol, K::kNotFound, K::kInvalidArgument}) {
    service::Error a = service::ToAnswer(service::Failure(k, "refused"));
    EXPECT_EQ(a, service::NewError("refused"));
  }
  // Other 5xx answers are kUnavailable and answer 500 again.
  EXPECT_EQ(service::ToStatus(service::Error{503, 9, "later"}).kind, K::kUnavailable);
  EXPECT_EQ(service::ToAnswer(service::ToStatus(service::Error{503, 9, "later"})).http_code, 500);
  // Other kinds without an entry: the kind's own status, else 500.
  EXPECT_EQ(service::ToAnswer(tarni::utils::Error::NotFound("gone", 42)).http_code, 404);
  EXPECT_EQ(service::ToAnswer(tarni::utils::Error::Internal("bug", 42)).http_code, 500);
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
    ASSERT_TRUE(rsp.ok()) << rsp.error();
    EXPECT_EQ(rsp->status, c.status) << c.body;
    EXPECT_EQ(rsp->body, c.answer) << c.body;
  }
  // The status rule with the service's own error record.
  std::string body = "[1]";
  auto a = http::DecodeService<std::vector<StateReq>, service::Error, void>(http::CallAPI("POST", url, body, nullptr, 10s));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, service::ErrInvalidParam);
}

}  // namespace
