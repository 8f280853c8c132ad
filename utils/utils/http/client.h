#pragma once
// HTTP calls between the system's programs (libcurl).
//
//   namespace http = tarni::utils::http;
//   http::HeaderMap h;
//   http::AddServiceKey(h, cfg.service_key);          // for service-only routes
//   auto rsp = http::CallJSONAPI("POST", base + "/tasks/state", &states, &h, std::chrono::seconds(10));
//   if (!rsp.ok()) return rsp.error();                // transport failure or time-out
//   std::string body = http::FetchBody(*rsp);
//
//   // The calling convention of the service clients: 200 decodes the result,
//   // any other status the callee's error record (carrying the status).
//   auto a = http::CallService<TaskRsp, service::Error>("POST", url, &req, &h, 30s);
//   if (a.failure) ...          // transport error, time-out, undecodable body (text)
//   else if (a.error) ...       // *a.error: the callee's error, http_code = status
//   else use(a.result);
//
// One process-wide transport is shared by every call: connections are kept
// (at most 100 idle, for 90 s) and reused by later calls to the same host
// from any thread; connect time-out 30 s, TCP keep-alive 30 s, both address
// families tried (happy eyeballs), the usual proxy environment variables,
// TLS certificates verified against the system's roots and the host name.
// The time-out of a call covers connecting, redirects and the whole body.
// Nothing is retried. Only http and https URLs are followed.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/utils/json/json.h"

namespace tarni::utils::http {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Request header set: one or more values per name. When given to a call it
// is the request's whole header set: nothing else is added but Host and
// Content-Length (and Content-Type by CallJSONAPI).
using HeaderMap = std::map<std::string, std::vector<std::string>, CaseInsensitiveLess>;

void AddServiceKey(HeaderMap& h, std::string_view key);  // "x-tarni-service-key"

struct ClientResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // first value or ""
};

// A value or the text of the error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose
  static Result Fail(std::string e) { return Result(Err{std::move(e)}); }
  bool ok() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  struct Err {
    std::string text;
  };
  explicit Result(Err e) : v_(std::move(e)) {}
  std::variant<T, Err> v_;
};

// Sends one request. `headers` null: no header set of the caller. A body
// is sent (with its length) when not empty; any status is a response; only
// transport failures and the time-out are errors ("timeout: ..." for the
// latter).
Result<ClientResponse> CallAPI(std::string_view method, std::string_view url, std::string_view body,
                               const HeaderMap* headers, std::chrono::milliseconds timeout);

// With `json_body` null: CallAPI without a body. Otherwise sends the JSON
// text and sets "Content-Type: application/json" in *headers (a header set
// is made when `headers` is null; the caller's set is changed).
Result<ClientResponse> CallJSONText(std::string_view method, std::string_view url, const std::string* json_body,
                                    HeaderMap* headers, std::chrono::milliseconds timeout);

template <class T>
Result<ClientResponse> CallJSONAPI(std::string_view method, std::string_view url, const T* value,
                                   HeaderMap* headers, std::chrono::milliseconds timeout) {
  if (value == nullptr) return CallJSONText(method, url, nullptr, headers, timeout);
  std::string text = json::Encode(*value);
  return CallJSONText(method, url, &text, headers, timeout);
}
inline Result<ClientResponse> CallJSONAPI(std::string_view method, std::string_view url, std::nullptr_t,
                                          HeaderMap* headers, std::chrono::milliseconds timeout) {
  return CallJSONText(method, url, nullptr, headers, timeout);
}

// The body of an answer (moved out). The body is read within the call's
// time-out, so this cannot fail.
std::string FetchBody(ClientResponse& rsp);

// Options of the lower-level call used by the header-pair helpers.
struct CallOptions {
  std::chrono::milliseconds timeout{30'000};
  // A connection of its own, closed after the call; no proxy from the
  // environment. TLS is verified all the same.
  bool own_connection = false;
};
// Header fields in order; each replaces an earlier field of the same name.
Result<ClientResponse> Perform(std::string_view method, std::string_view url, std::string_view body,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const CallOptions& opts);

// Calling convention of the service clients.
template <class R, class E>
struct ServiceAnswer {
  R result{};
  std::optional<E> error;              // the callee's error (status != 200)
  std::optional<std::string> failure;  // transport, time-out or decoding failure
  int status = 0;
};

// E needs a member `http_code` and a TARNI_JSON description.
template <class R, class E, class B>
ServiceAnswer<R, E> DecodeService(const Result<ClientResponse>& rsp) {
  ServiceAnswer<R, E> a;
  if (!rsp.ok()) {
    a.failure = rsp.error();
    return a;
  }
  a.status = rsp->status;
  if (rsp->status == 200) {
    if (auto e = json::Decode(rsp->body, a.result); !e.ok()) a.failure = "decode answer: " + e.message;
    return a;
  }
  E err{};
  if (auto e = json::Decode(rsp->body, err); !e.ok()) {
    a.failure = "status " + rsp->status_text + ", decode error body: " + e.message;
    return a;
  }
  err.http_code = rsp->status;
  a.error = std::move(err);
  return a;
}

template <class R, class E, class B>
ServiceAnswer<R, E> CallService(std::string_view method, std::string_view url, const B* body, HeaderMap* headers,
                                std::chrono::milliseconds timeout) {
  return DecodeService<R, E, B>(CallJSONAPI(method, url, body, headers, timeout));
}
template <class R, class E>
ServiceAnswer<R, E> CallService(std::string_view method, std::string_view url, std::nullptr_t, HeaderMap* headers,
                                std::chrono::milliseconds timeout) {
  return DecodeService<R, E, void>(CallJSONAPI(method, url, nullptr, headers, timeout));
}

}  // namespace tarni::utils::http
