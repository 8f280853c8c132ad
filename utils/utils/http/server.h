#pragma once
// HTTP server frame: router, middleware chain and a Beast/Asio server.
//
//   namespace http = tarni::utils::http;
//   http::Router r;
//   r.Use(http::Recovery());                   // a throwing handler answers 500
//   auto priv = r.Group("/transfer_private/api/v1", {http::RequireServiceKey(cfg.service_key)});
//   priv.GET("/events", GetEvents);
//   r.POST("/tarni/api/v1/files/:id/transfer", {CheckToken, Transfer});   // check, then handler
//
//   void CheckToken(http::Context& c) {
//     auto user = Lookup(c.req.Header("x-us-token"));
//     if (!user) return c.Json(401, R"({"errno":101,"errmsg":"unauthorized"})");  // stops the chain
//     c.Set("user", *user);                   // handed on to the next handlers
//   }
//   void Transfer(http::Context& c) {
//     const User* u = c.Get<User>("user");
//     std::string id = c.req.Param("id");
//     ...
//     c.Json(200, json::Encode(answer));
//   }
//
//   r.POST("/tarni/api/v1/upload", {Upload}, {.max_body_bytes = 64 << 20});  // a route that takes more
//
//   http::Server srv(std::move(r), {.addr = cfg.api_addr, .log_requests = cfg.log_requests});
//   if (auto st = srv.Start(); !st.ok()) TLOG_FATAL << st.error().ToString();
//   srv.Wait();                               // until Stop() or, with handle_signals, SIGTERM/SIGINT
//
// A handler (and every middleware) runs on the server's bounded worker pool,
// so it may block on a database or another service. A chain is a list of
// handlers: each one that does not write an answer and does not call Abort()
// passes on to the next; a middleware may call c.Next() to run the rest of
// the chain inside it (to time it or catch its exceptions). Writing an
// answer (Json, Text, Status) ends the chain.
//
// The server reads a request's head first. When a body follows, it finds the
// route, applies the route's body limit and runs the route's head checks
// (`HeadCheck`, e.g. `RequireServiceKey`) before it reads a byte of the body,
// so a client that is refused never makes the server hold its body. A
// program's own check opts in by being wrapped: `http::HeadCheck(MyAuth)`.
// The bodies being read and served share one budget of bytes
// (`ServerOptions::body_budget_bytes`); a body that does not fit waits for
// room, then is refused with 503.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils/config/ini.h"
#include "utils/utils/status/status.h"

namespace tarni::utils::http {

// Header fields in arrival order; names compared without regard to case.
class Headers {
 public:
  // First value of the field, "" when absent.
  const std::string& Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field by one value.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Parsed "a=1&b=x%20y" query: keys in order, values decoded (+ is a blank).
class QueryParams {
 public:
  QueryParams() = default;
  explicit QueryParams(std::string_view raw);
  const std::string& Get(std::string_view key) const;  // first value or ""
  bool Has(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Percent-decoding ("%2F" -> "/"; `plus_is_space` for query text). Invalid
// escapes are kept as written.
std::string UrlDecode(std::string_view s, bool plus_is_space);

struct Request {
  std::string method;   // "GET", "POST" ...
  std::string target;   // as sent: path and query
  std::string path;     // path without the query, as sent (Param values are decoded)
  std::string raw_query;
  QueryParams query;
  Headers headers;
  std::string body;     // read for every method
  std::string remote_ip;
  unsigned version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> params;  // ":name" path parameters
  // Set by the server when the route's head checks ran before the body was
  // read: the chain then skips them, and what they Set (values, and answer
  // header fields such as a renewed token) is handed on here.
  bool head_checked = false;
  std::map<std::string, std::any> head_values;
  Headers head_answer_headers;

  const std::string& Param(std::string_view name) const;
  const std::string& Query(std::string_view key) const { return query.Get(key); }
  const std::string& Header(std::string_view name) const { return headers.Get(name); }
};

struct Response {
  int status = 0;  // 0 while no answer was written
  Headers headers;
  std::string body;
};

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

class Context {
 public:
  Context(Request& req, Response& rsp, const HandlersChain* chain)
      : req(req), rsp(rsp), chain_(chain), values_(std::move(req.head_values)) {}

  Request& req;
  Response& rsp;

  // Runs the remaining handlers of the chain (each in turn, until one writes
  // an answer or aborts). Returns when they are done.
  void Next();
  // Stops the chain: handlers after the current one are not run.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  // An answer ends the chain as well.
  void Json(int status, std::string body);
  void Text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  void Status(int status);
  bool Written() const { return rsp.status != 0; }

  // Values handed from one handler of the chain to the next.
  template <class T>
  void Set(const std::string& key, T value) {
    values_[key] = std::move(value);
  }
  template <class T>
  const T* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  // Hands the values over (the head checks' values go on to the chain).
  std::map<std::string, std::any> TakeValues() { return std::move(values_); }

 private:
  const HandlersChain* chain_;
  size_t index_ = 0;
  bool aborted_ = false;
  std::map<std::string, std::any> values_;
};

class Router;

struct RouteOptions {
  // Largest body the route takes (413 beyond); 0: the server's max_body_bytes.
  size_t max_body_bytes = 0;
};

// Body limits of the usual kinds of route: one JSON record (the server's
// default), a list of records (ids, files, task states), a picture.
inline constexpr size_t kJsonBodyBytes = 64u << 10;
inline constexpr size_t kListBodyBytes = 1u << 20;
inline constexpr size_t kPictureBodyBytes = 32u << 20;

class RouterGroup {
 public:
  RouterGroup(Router* r, std::string prefix, HandlersChain mws)
      : router_(r), prefix_(std::move(prefix)), middlewares_(std::move(mws)) {}
  RouterGroup Group(std::string_view prefix, HandlersChain mws = {}) const;
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions o = {}) const;
  void GET(std::string_view path, HandlersChain h, RouteOptions o = {}) const { Handle("GET", path, std::move(h), o); }
  void POST(std::string_view path, HandlersChain h, RouteOptions o = {}) const { Handle("POST", path, std::move(h), o); }
  void PUT(std::string_view path, HandlersChain h, RouteOptions o = {}) const { Handle("PUT", path, std::move(h), o); }
  void DELETE(std::string_view path, HandlersChain h, RouteOptions o = {}) const {
    Handle("DELETE", path, std::move(h), o);
  }
  void PATCH(std::string_view path, HandlersChain h, RouteOptions o = {}) const { Handle("PATCH", path, std::move(h), o); }

 private:
  Router* router_;
  std::string prefix_;
  HandlersChain middlewares_;
};

// Routes: static segments, ":name" parameters (one segment) and a final
// "*name" (the rest of the path). A static segment is preferred to a
// parameter. Each route reads its parameters under the names of its own
// path, also where routes registered earlier name the same segment
// otherwise. A path without a route answers 404, a route without the
// method 405.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Middleware for every request, also the ones that find no route; in the
  // order added, before the route's own handlers.
  void Use(HandlerFunc mw);
  // The answer of a path without a route (default: 404 "404 page not
  // found") and of a route without the method (default: 405 "405 method not
  // allowed"); the handler writes it after the middleware.
  void NoRoute(HandlerFunc h);
  void NoMethod(HandlerFunc h);
  // Routes a path ending in "/" (other than "/" itself) as the path without
  // that last "/" (no redirect; the middleware sees the shortened path).
  void StripTrailingSlash(bool on);
  RouterGroup Group(std::string_view prefix, HandlersChain mws = {});
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions o = {});
  void GET(std::string_view path, HandlersChain h, RouteOptions o = {}) { Handle("GET", path, std::move(h), o); }
  void POST(std::string_view path, HandlersChain h, RouteOptions o = {}) { Handle("POST", path, std::move(h), o); }
  void PUT(std::string_view path, HandlersChain h, RouteOptions o = {}) { Handle("PUT", path, std::move(h), o); }
  void DELETE(std::string_view path, HandlersChain h, RouteOptions o = {}) { Handle("DELETE", path, std::move(h), o); }
  void PATCH(std::string_view path, HandlersChain h, RouteOptions o = {}) { Handle("PATCH", path, std::move(h), o); }

  // Runs the request through the middleware and the matched route. Used by
  // the server; handy in tests without a socket. Exceptions from handlers
  // propagate unless a Recovery middleware catches them.
  void Serve(Request& req, Response& rsp) const;

  // Server use, from the request head: what the matched route allows.
  struct HeadInfo {
    size_t max_body_bytes = 0;  // 0: the server's default
    bool has_head_checks = false;
  };
  HeadInfo Head(const Request& req) const;
  // Runs the head checks of the request's route (global ones first; a path
  // without a route or method meets the global ones). True when they let
  // the request pass; else `rsp` holds the answer. Marks the request as
  // head-checked and keeps the values and answer fields the checks Set.
  bool CheckHead(Request& req, Response& rsp) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- middleware

// Marks a check that needs only the request head (method, path, fields):
// for a request with a body it runs after the head is read and before the
// body is, on the worker pool (or inline with `workers = 0`, like the
// handlers); when it writes an answer the body is never read and the
// connection closes after the answer. It runs once: the chain skips it when
// it ran before the body, and what it Set (values and answer header fields)
// is handed on to the chain. Installed with Router::Use it guards every
// request, also one to a path without a route. (A body that came whole with
// its head, within one read, is not held back: such a request runs its
// chain at once, checks included.)
HandlerFunc HeadCheck(HandlerFunc check);
// Catches an exception of the rest of the chain, logs it and answers 500
// (when nothing was written yet) with `body` as plain text.
HandlerFunc Recovery(std::string body = "500 internal server error");
// The same with the answer's content type given (e.g. a JSON error body).
HandlerFunc Recovery(std::string body, std::string content_type);

// Service-to-service routes: require the header "x-tarni-service-key" equal
// to `key` (constant-time comparison), else 401 with
// {"errno":101,"errmsg":"unauthorized"}, before the body is read (a
// HeadCheck). An empty key refuses every call and logs once, when the
// middleware is made, why.
constexpr const char* kServiceKeyHeader = "x-tarni-service-key";
HandlerFunc RequireServiceKey(std::string key);
// The same check answering 401 with `refusal_json` (a program's own error
// form, e.g. {"errno":101}).
HandlerFunc RequireServiceKey(std::string key, std::string refusal_json);
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// ---------------------------------------------------------------- server

struct ServerOptions {
  // "host:port", ":port" (every interface), "[v6]:port"; port 0 picks a free one.
  std::string addr = ":8080";
  size_t max_header_bytes = 1 << 20;   // larger request head (or trailer): 431
  size_t max_field_bytes = 32 << 10;   // larger name plus value of one field: 431 (at most 65,000)
  // Body limit of routes that set none (JSON records; a route that takes
  // more says so in its RouteOptions). Chunk extensions count with the body.
  size_t max_body_bytes = kJsonBodyBytes;  // larger body: 413
  // Body bytes held at once by all requests (a body takes its bytes before
  // it is read, a chunked one as it grows, and gives them back when its
  // handler returned). A body that does not fit waits, first come first
  // served, at most body_budget_wait, then is answered 503; one larger than
  // the whole budget 413.
  size_t body_budget_bytes = 128u << 20;
  std::chrono::milliseconds body_budget_wait{10'000};
  std::chrono::milliseconds read_timeout{60'000};   // whole request, from its first byte; then 408
  std::chrono::milliseconds write_timeout{60'000};  // whole answer
  std::chrono::milliseconds idle_timeout{90'000};   // keep-alive wait for the next request
  std::chrono::milliseconds shutdown_grace{10'000}; // Stop() waits this long for busy requests
  int io_threads = 0;      // 0: min(hardware threads, 8)
  int workers = 64;        // handler threads (handlers may block)
  size_t max_queued = 4096;  // requests waiting for a worker beyond this answer 503
  bool handle_signals = false;  // Wait() also returns on SIGTERM/SIGINT (and stops)
  // Open connections at most; more wait in the listen queue. 0: the
  // descriptor limit of the process less reserve_descriptors.
  size_t max_connections = 0;
  size_t reserve_descriptors = 256;  // kept for the program's other files and sockets
  // Open connections per client address; one more is closed at once (and
  // counted with the refusals). 0: no cap. 127.0.0.1, ::1 (a proxy on the
  // same host) and `trusted_proxies` are never capped.
  size_t max_client_connections = 1024;
  std::vector<std::string> trusted_proxies;
  // From 7/8 of max_connections on, connections that wait for a request
  // (idle keep-alive ones, new ones that sent nothing) are closed once they
  // waited this long, instead of after idle_timeout or read_timeout.
  std::chrono::milliseconds idle_timeout_near_cap{5'000};
  // One INFO line per answered request ("[http] 200 | 1.234ms | 10.0.0.1 |
  // GET /path"). Refusals (4xx, 503) are never logged one by one: they are
  // counted and summarised once per refusal_summary_interval.
  bool log_requests = false;
  std::chrono::milliseconds refusal_summary_interval{10'000};
  // Writes the line of an answered request instead of the one above (a
  // program's own access-record form); the same rule: only with
  // log_requests, never for a refusal. `took`: from the request's first byte.
  std::function<void(const Request&, const Response&, std::chrono::nanoseconds took)> request_logger;
};

// The frame's settings in a program's HTTP section (absent keys leave `o`
// as it is):
//   debug                   one line per answered request (log_requests)
//   max_body_in_flight_mb   body_budget_bytes, in MiB (at least 1)
//   max_client_connections  connections per client address (0: no cap)
//   trusted_proxies         addresses whose connections are not capped
// A value that does not read is an error naming the key.
Status ApplyServerSettings(const config::Section& section, ServerOptions* o);

class Server {
 public:
  Server(Router router, ServerOptions opts);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving in background threads.
  Status Start();
  // The bound port (after Start).
  int Port() const;
  // Stops accepting, closes idle connections, lets busy requests finish
  // (at most shutdown_grace), then ends the threads. Idempotent.
  void Stop();
  // Blocks until Stop() (or a signal with handle_signals).
  void Wait();
  // Start() then Wait(): ok after a clean stop, or the start error.
  Status ListenAndServe();

  // Connections accepted so far (tests count reuse with it).
  uint64_t AcceptedConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A program's stop signals. BlockStopSignals blocks SIGTERM and SIGINT in
// the calling thread; called before any thread is started, every thread
// inherits it, so a signal that comes during start-up waits instead of
// killing the program half started. ServeUntilStopSignal then waits in a
// thread of its own for the first of them (also one that came earlier),
// stops `srv` and returns once the server has stopped.
void BlockStopSignals();
void ServeUntilStopSignal(Server& srv);

}  // namespace tarni::utils::http
