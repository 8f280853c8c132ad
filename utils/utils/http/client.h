#pragma once
// HTTP calls between the system's programs (libcurl).
//
//   namespace http = tarni::utils::http;
//   http::HeaderMap h;
//   http::AddServiceKey(h, cfg.service_key);          // for service-only routes
//   auto rsp = http::CallJSONAPI("POST", base + "/tasks/state", &states, &h, std::chrono::seconds(10));
//   if (!rsp.ok()) return rsp.error();                // transport failure, time-out, too large
//   std::string body = http::FetchBody(*rsp);
//
//   // The calling convention of the service clients: 200 decodes the result,
//   // any other status the callee's error record (carrying the status).
//   auto a = http::CallService<TaskRsp, service::Error>("POST", url, &req, &h, 30s);
//   if (a.failure) ...          // transport error, time-out, undecodable body (an Error)
//   else if (a.error) ...       // *a.error: the callee's error, http_code = status
//   else use(a.result);
//
// One process-wide transport is shared by every call: connections are kept
// (at most 100 idle in the whole process, for 90 s) and reused by later calls
// to the same host from any thread; TCP connect time-out 30 s, TLS handshake
// time-out 10 s (counted from the end of the TCP connect), TCP keep-alive
// 30 s, both address families tried (happy eyeballs), the usual proxy
// environment variables, TLS certificates verified against the system's roots
// and the host name. The time-out of a call covers connecting, redirects and
// the whole body. An answer body over the size limit (32 MiB unless the call
// says otherwise) is refused with kTooLarge. Nothing is retried. Only http
// and https URLs are followed.
//
// Errors: kInvalidArgument (method, URL or header refused before sending),
// kTimeout (the call's or the handshake's time-out), kConnect (resolve,
// connect, TLS), kConnectionLost (the exchange broke), kTooLarge, kIo.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/utils/json/json.h"
#include "utils/utils/status/status.h"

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

using utils::Error;
using utils::ErrorKind;
template <class T>
using Result = utils::Result<T>;

// Limits of one call (defaults of the shared transport).
inline constexpr std::chrono::milliseconds kDefaultTlsHandshakeTimeout{10'000};
inline constexpr size_t kDefaultMaxResponseBytes = 32u << 20;

// Sends one request. `headers` null: no header set of the caller. A body
// is sent (with its length) when not empty; any status is a response; only
// transport failures, the time-outs and an answer over the size limit are
// errors.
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
  // Longest TLS handshake after the TCP connect (https only).
  std::chrono::milliseconds tls_handshake_timeout = kDefaultTlsHandshakeTimeout;
  // Largest answer body; a larger one is refused (kTooLarge) and not kept.
  size_t max_response_bytes = kDefaultMaxResponseBytes;
  // Local address the call leaves from ("127.0.0.3", an interface name, or
  // empty for the system's choice). A host that cannot be bound fails the
  // call with kConnect.
  std::string source_address;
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
  std::optional<Error> failure;        // transport, time-out, size or decoding failure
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
    if (auto e = json::Decode(rsp->body, a.result); !e.ok())
      a.failure = Error::Make(ErrorKind::kProtocol, "decode answer: " + e.error().message);
    return a;
  }
  E err{};
  if (auto e = json::Decode(rsp->body, err); !e.ok()) {
    a.failure = Error::Make(ErrorKind::kProtocol, "status " + rsp->status_text + ", decode error body: " + e.error().message,
                            rsp->status);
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
