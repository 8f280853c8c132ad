/*
 * Turns HTTP posts into queue events: a request passes the middleware and the key check, then a
 * handler decodes its body into a record, sends it through the Producer and answers. The handlers
 * hold the Producer by reference, so it must outlive the router and the server built from it. The
 * program's run goes from signals to configuration, broker connection and server, and then blocks
 * until the server has ended.
 */
#include "archive/app/producer_app.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "archive/app/program.h"
#include "wire/node/jobs.h"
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
    // WriteString supplies the quotes around the text, so kNotFound gives {"data":"Not Found"}.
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
  // Parse errors come as exceptions and leave as a Status, so the handler has one failure path.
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

// The returned handler outlives this call, so it keeps its own string of the type instead of the
// view.
template <class R>
http::HandlerFunc Enqueue(Producer& producer, std::string_view type, RouteTexts texts) {
  return [&producer, type = std::string(type), texts](http::Context& c) {
    auto rec = std::make_shared<R>();
    if (Status st = DecodeFirstValue(c.req.body, *rec); !st.ok()) {
      TLOG_ERROR << texts.tag << " " << texts.decode_err << " [err=" << st.error().message << "]";
      // The caller gets only {"data":{}} here, and the reason goes to the log; a failed send below
      // also returns its text.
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

// Milliseconds in hex, a dash and a counter of at least six digits: 1000 ms and the first request
// give 3e8-000001. The atomic counter separates requests of the same millisecond; it restarts with
// the program, where the time part tells the runs apart.
std::string NewRequestId() {
  static std::atomic<uint64_t> seq{0};
  char buf[48];
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::snprintf(buf, sizeof buf, "%llx-%06llu",
                static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()),
                static_cast<unsigned long long>(++seq));
  return buf;
}

// The request's id (the caller's X-Request-Id, else a new one), kept on the
// request for its log line.
void RequestId(http::Context& c) {
  if (c.req.Header("X-Request-Id").empty()) c.req.headers.Set("X-Request-Id", NewRequestId());
}

// The first header that is not empty wins, in the order tested; with none, remote_ip stays as it
// was. A forwarded list "a, b" gives "a", and a single entry is taken whole, since find then
// returns npos.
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

// The line of an answered request (the server writes it with [http] debug,
// and counts refusals instead).
void RequestLine(const http::Request& req, const http::Response& rsp, std::chrono::nanoseconds took) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(took);
  const std::string& id = req.Header("X-Request-Id");
  // A status still at 0 is logged as 200.
  int status = rsp.status ? rsp.status : 200;
  std::printf("[%s] \"%s %s HTTP/1.%u\" from %s - %d %zuB in %lldus\n", id.empty() ? "-" : id.c_str(),
              req.method.c_str(), req.path.c_str(), req.version % 10, req.remote_ip.c_str(), status, rsp.body.size(),
              static_cast<long long>(us.count()));
  // Without the flush, lines would wait in the buffer when stdout is a pipe or a file.
  std::fflush(stdout);
}

// The server's options of [http].
http::ServerOptions WithHttpSettings(const Config& cfg, http::ServerOptions o) {
  o.log_requests = cfg.http.debug;
  o.request_logger = RequestLine;
  // Zero or less keeps the option's default. The cast precedes the shift so that the
  // multiplication is done in size_t: 64 gives 67108864 bytes.
  if (cfg.http.max_body_in_flight_mb > 0) o.body_budget_bytes = static_cast<size_t>(cfg.http.max_body_in_flight_mb) << 20;
  // Unlike the budget above, 0 is passed on here; only a negative value keeps the default.
  if (cfg.http.max_client_connections >= 0) o.max_client_connections = static_cast<size_t>(cfg.http.max_client_connections);
  return o;
}

}  // namespace

namespace {
// The nodes' key (x-tarni-enqueue-key), compared in constant time before
// the body is read; an empty key refuses every job.
http::HandlerFunc RequireEnqueueKey(std::string key) {
  return http::HeadCheck([key = std::move(key)](http::Context& c) {
    // The test for an empty key is needed because a request without the header would otherwise
    // match it.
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
  r.Use(http::Recovery(""));
  r.NoRoute([](http::Context& c) {
    static const std::string kNotFound = "Not Found";
    Reply(c, 404, &kNotFound);
  });
  r.NoMethod([](http::Context& c) { c.Status(405); });
  auto g = r.Group("/enqueue", {RequireEnqueueKey(enqueue_key)});
  // Jobs carry their file lists.
  const http::RouteOptions list{.max_body_bytes = http::kListBodyBytes};
  g.POST("/archive", {Enqueue<ArchiveData>(producer, kArchiveType, {"[Archiving]", "Enqueue failed"})}, list);
  g.POST("/retrieve", {Enqueue<RetrieveData>(producer, kRetrieveType, {"[Retrieving]", "Retrieve failed"})}, list);
  g.POST("/reindex", {Enqueue<ReindexData>(producer, kReindexType, {"[Reindexing]", "Enqueue failed"})}, list);
  return r;
}

int RunProducerProgram() {
  // Comes before anything that may start a thread, and lets the connect below see a stop through
  // the flag.
  StopSignals signals;
  auto cfg = LoadProgramConfig(kProducerDir);
  if (!cfg.ok()) return 1;
  auto producer = Producer::NewProducer(QueueConfig(*cfg), &signals.flag());
  if (!producer.ok()) {
    // A connect given up because of a stop signal is a requested end, not a failed start.
    if (signals.stopped()) return 0;
    TLOG_ERROR << "RabbitMQConnect: connect err: " << producer.error().message;
    return 1;
  }
  if (cfg->rpc.enqueue_key.empty())
    TLOG_ERROR << "[rpc] enqueue_key is empty: every job a node posts is refused";
  TLOG_INFO << "Starting Server on port: " << cfg->app.port;
  // [application] host: the listen address (empty: every interface).
  std::string host = cfg->app.host;
  // An IPv6 literal needs brackets to keep its colons apart from the port's. The search for a
  // colon also keeps front() from running on an empty host.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  http::Server srv(BuildProducerRouter(**producer, cfg->rpc.enqueue_key),
                   WithHttpSettings(*cfg, http::ServerOptions{.addr = host + ":" + std::to_string(cfg->app.port)}));
  if (Status st = srv.Start(); !st.ok()) {
    TLOG_ERROR << "serving on port " << cfg->app.port << ": " << st.error().message;
    return 1;
  }
  // A signal that came before this line is not lost: OnStop then calls the function at once.
  signals.OnStop([&srv] { srv.Stop(); });
  srv.Wait();
  // The signals object is destroyed after srv, and its destructor wakes the waiter, which runs
  // whatever callback is stored; the empty one keeps it from calling into a destroyed server.
  signals.OnStop({});
  return 0;
}

}  // namespace tarni::archive
