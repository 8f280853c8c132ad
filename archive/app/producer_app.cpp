#include "archive/app/producer_app.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "archive/app/program.h"
#include "node/msg/jobs.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::archive {
namespace http = utils::http;
namespace json = utils::json;

namespace {

// {"data":{}} without a value, {"data":"<text>"} with one.
void Reply(http::Context& c, int status, const std::string* text = nullptr) {
  std::string body = "{\"data\":";
  if (text) {
    json::detail::WriteString(body, *text);
  } else {
    body += "{}";
  }
  body += "}";
  c.Json(status, std::move(body));
}

// The first JSON value of the body; what follows it is not read.
template <class R>
Status DecodeFirstValue(const std::string& body, R& out) {
  std::istringstream in(body);
  json::Value j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return Error::Invalid(e.what());
  }
  if (!j.is_object()) return Error::Invalid("the body is not a JSON object");
  return json::FromValue(j, out);
}

struct RouteTexts {
  const char* tag;         // "[Archiving]"
  const char* decode_err;  // "Enqueue failed" or "Retrieve failed"
};

template <class R>
http::HandlerFunc Enqueue(Producer& producer, std::string_view type, RouteTexts texts) {
  return [&producer, type = std::string(type), texts](http::Context& c) {
    auto rec = std::make_shared<R>();
    if (Status st = DecodeFirstValue(c.req.body, *rec); !st.ok()) {
      TLOG_ERROR << texts.tag << " " << texts.decode_err << " [err=" << st.error().message << "]";
      return Reply(c, 500);
    }
    if (Status st = producer.SendMessage(Event{type, rec}); !st.ok()) {
      TLOG_ERROR << texts.tag << " Enqueue failed [err=" << st.error().message << "]";
      return Reply(c, 500, &st.error().message);
    }
    TLOG_INFO << texts.tag << " job enqueued: " << json::Encode(*rec);
    Reply(c, 200);
  };
}

std::string NewRequestId() {
  static std::atomic<uint64_t> seq{0};
  char buf[48];
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::snprintf(buf, sizeof buf, "%llx-%06llu",
                static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()),
                static_cast<unsigned long long>(++seq));
  return buf;
}

void RequestId(http::Context& c) {
  std::string id = c.req.Header("X-Request-Id");
  c.Set<std::string>("request_id", id.empty() ? NewRequestId() : id);
}

void RealAddress(http::Context& c) {
  const std::string& tci = c.req.Header("True-Client-IP");
  const std::string& xri = c.req.Header("X-Real-IP");
  const std::string& xff = c.req.Header("X-Forwarded-For");
  if (!tci.empty()) {
    c.req.remote_ip = tci;
  } else if (!xri.empty()) {
    c.req.remote_ip = xri;
  } else if (!xff.empty()) {
    c.req.remote_ip = xff.substr(0, xff.find(", "));
  }
}

void RequestLog(http::Context& c) {
  auto start = std::chrono::steady_clock::now();
  c.Next();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const std::string* id = c.Get<std::string>("request_id");
  int status = c.rsp.status ? c.rsp.status : 200;
  std::printf("[%s] \"%s %s HTTP/1.%u\" from %s - %d %zuB in %lldus\n", id ? id->c_str() : "-", c.req.method.c_str(),
              c.req.path.c_str(), c.req.version % 10, c.req.remote_ip.c_str(), status, c.rsp.body.size(),
              static_cast<long long>(us.count()));
  std::fflush(stdout);
}

}  // namespace

namespace {
// The nodes' key (x-tarni-enqueue-key), compared in constant time before
// the body is read; an empty key refuses every job.
http::HandlerFunc RequireEnqueueKey(std::string key) {
  return http::HeadCheck([key = std::move(key)](http::Context& c) {
    if (key.empty() || !http::ConstantTimeEquals(c.req.Header(node::msg::kEnqueueKeyHeader), key)) {
      c.Json(401, R"({"errno":101,"errmsg":"unauthorized"})");
      c.Abort();
    }
  });
}
}  // namespace

http::Router BuildProducerRouter(Producer& producer, const std::string& enqueue_key) {
  http::Router r;
  r.Use(RequestId);
  r.Use(RealAddress);
  r.Use(RequestLog);
  r.Use(http::Recovery(""));
  r.NoRoute([](http::Context& c) {
    static const std::string kNotFound = "Not Found";
    Reply(c, 404, &kNotFound);
  });
  r.NoMethod([](http::Context& c) { c.Status(405); });
  auto g = r.Group("/enqueue", {RequireEnqueueKey(enqueue_key)});
  g.POST("/archive", {Enqueue<ArchiveData>(producer, kArchiveType, {"[Archiving]", "Enqueue failed"})});
  g.POST("/retrieve", {Enqueue<RetrieveData>(producer, kRetrieveType, {"[Retrieving]", "Retrieve failed"})});
  g.POST("/reindex", {Enqueue<ReindexData>(producer, kReindexType, {"[Reindexing]", "Enqueue failed"})});
  return r;
}

int RunProducerProgram() {
  StopSignals signals;
  auto cfg = LoadProgramConfig(kProducerDir);
  if (!cfg.ok()) return 1;
  auto producer = Producer::NewProducer(QueueConfig(*cfg), &signals.flag());
  if (!producer.ok()) {
    if (signals.stopped()) return 0;
    TLOG_ERROR << "RabbitMQConnect: connect err: " << producer.error().message;
    return 1;
  }
  if (cfg->rpc.enqueue_key.empty())
    TLOG_ERROR << "[rpc] enqueue_key is empty: every job a node posts is refused";
  TLOG_INFO << "Starting Server on port: " << cfg->app.port;
  // [application] host: the listen address (empty: every interface).
  std::string host = cfg->app.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  http::Server srv(BuildProducerRouter(**producer, cfg->rpc.enqueue_key),
                   http::ServerOptions{.addr = host + ":" + std::to_string(cfg->app.port)});
  if (Status st = srv.Start(); !st.ok()) {
    TLOG_ERROR << "serving on port " << cfg->app.port << ": " << st.error().message;
    return 1;
  }
  signals.OnStop([&srv] { srv.Stop(); });
  srv.Wait();
  signals.OnStop({});
  return 0;
}

}  // namespace tarni::archive
