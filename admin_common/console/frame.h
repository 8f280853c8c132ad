#pragma once
// The consoles' HTTP frame on utils/utils/http: the chain (trailing-slash
// removal, access log, CORS with 204 preflights, recovery), the framework
// answers ({"message": ...} for 404, 405, 500), error and reply writers, the
// body binder, pagination, query flags and the static-file route.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_common/console/errors.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

namespace http = utils::http;

// Installs the chain on a new router: every request meets, in order, CORS
// (OPTIONS answered 204 here), recovery, `auth`, then the route. CORS and
// `auth` are head checks: a request with a body meets them before its body
// is read (a refusal then never holds the body; what `auth` Set or put on
// the answer goes on to the route). Paths without a route answer 404
// {"message":"Not Found"}, a route without the method 405 {"message":"Method
// Not Allowed"}, both after `auth`.
http::Router NewConsoleRouter(http::HandlerFunc auth);

// The access record of an answered request, one JSON line at info level
// (the server's request logger; written with [http] debug, never for a
// refusal, which the server counts instead).
void WriteAccessRecord(const http::Request& req, const http::Response& rsp, std::chrono::nanoseconds took);

// Answers.
void WriteError(http::Context& c, const ConsoleError& e);
void WriteJson(http::Context& c, const nlohmann::json& body, int status = 200);
void WriteEmpty(http::Context& c);  // 200 with an empty body
// A handler core's answer: its error, or 200 with its body.
void WriteReply(http::Context& c, const CoreReply& r);
// The framework's own answers: {"message": text}.
void WriteFrameworkError(http::Context& c, int status);

// A read request body: JSON object, form fields (text values) and the files
// of a multipart form.
struct UploadedFile {
  std::string filename;  // as sent
  std::string data;
};
struct Body {
  nlohmann::json fields = nlohmann::json::object();
  std::vector<std::pair<std::string, UploadedFile>> files;
  // The value of `key` matched without regard to case; null when absent.
  const nlohmann::json* Find(std::string_view key) const;
  // The text of `key`; "" when absent; false when present and not text.
  bool Text(std::string_view key, std::string* out) const;
  const UploadedFile* File(std::string_view name) const;
};
// The reader's refusal: status and message.
struct BindError {
  int status = 400;
  std::string message;
  // "code=%d, message=%s"
  std::string Text() const;
};
// Reads the body by its Content-Type (JSON, form, multipart). An empty body
// is refused ("Request body can't be empty") except on GET and DELETE, which
// read the query parameters instead; another type is refused with 415.
std::optional<BindError> BindBody(const http::Request& req, Body* out);
// BindBody answered as 400/107 "code=%d, message=%s" on failure (true: bound).
bool BindOrAnswer(http::Context& c, const ErrorTable& errors, Body* out);

// "page_no" and "page_size".
struct Pagination {
  int64_t page_no = 0, page_size = 0;
  int64_t Limit() const { return page_size; }
  int64_t Offset() const { return page_size * (page_no - 1); }
};
// None without both parameters; a console error 400/107 for a half pair, a
// value that is no integer (the reader's text), values not above 0, or a
// page outside the bounds of utils/appkit/paging.h (no overflow of Offset).
struct PaginationResult {
  std::optional<Pagination> page;
  std::optional<ConsoleError> error;
};
PaginationResult GetPagination(const http::Request& req);

// Query flags: on for "1", "t", "y", "yes", "true" (after lower-casing).
bool ParseFlag(std::string_view value);

// GET "<prefix>/static" and "<prefix>/static/*path": files below `dir`; the
// path is decoded and cleaned (no segment may climb out), a symbolic link
// that leads out of the folder is refused, a folder serves its index.html.
void ServeStatic(http::Context& c, const std::string& dir, const std::string& rel_path);

// The request's client address: first address of X-Forwarded-For, else
// X-Real-IP, else the peer.
std::string ClientIp(const http::Request& req);

}  // namespace tarni::admin::console
