/*
 * Sends HTTP requests with a fixed timeout and gives the answer back either raw or parsed as JSON.
 * The four public calls differ in two choices: Call returns the response itself, while Call2
 * builds on it, reads the body, parses it and folds failures into one Answer; and the NoHttps
 * forms ask for a connection of their own. Headers come as a flat list of alternating names and
 * values.
 */
#include "utils/appkit/http/http.h"

#include <chrono>

#include "utils/appkit/applog.h"

namespace tarni::appkit::http {

namespace uhttp = utils::http;

namespace {

constexpr std::chrono::seconds kTimeout{30};

// Routes polled all the time: their URLs would flood the log.
constexpr const char* kQuietRoutes[] = {"manager_private/api/v1/events", "manager_private/api/v1/monitor/keepalive",
                                        "nms/api/v1/heart_beat", "transfer_private/api/v1/events"};

Result<ClientResponse> Call(std::string_view method, std::string_view url, std::string_view body,
                            const std::vector<std::string>& pairs, bool own_connection) {
  // An odd count leaves a name without a value and is refused before anything is sent.
  if (pairs.size() % 2 != 0) return utils::Error::Invalid("syntax err: # header != # of values");
  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    std::string k = CanonicalHeaderKey(pairs[i]);
    bool replaced = false;
    // Names are compared in canonical form, so "content-type" and "Content-Type" are one field;
    // the later value wins but keeps the earlier position.
    for (auto& f : fields)
      if (f.first == k) {
        f.second = pairs[i + 1];
        replaced = true;
      }
    if (!replaced) fields.emplace_back(std::move(k), pairs[i + 1]);
  }
  uhttp::CallOptions o;
  o.timeout = kTimeout;
  o.own_connection = own_connection;
  return uhttp::Perform(method, url, body, fields, o);
}

Answer Call2(std::string_view method, std::string_view url, std::string_view body,
             const std::vector<std::string>& pairs, bool own_connection) {
  bool quiet = false;
  // A route matches anywhere in the URL, whatever host or prefix comes before it. Only the trace
  // line is dropped; errors on these routes are still logged.
  for (const char* q : kQuietRoutes)
    if (url.find(q) != std::string_view::npos) quiet = true;
  if (!quiet) {
    APPLOG_TRACE("call api url:" << url);
  }
  Answer a;
  auto rsp = Call(method, url, body, pairs, own_connection);
  if (!rsp.ok()) {
    APPLOG_ERROR(rsp.error().ToString());
    a.error = rsp.error();
    return a;
  }
  std::string text = uhttp::FetchBody(*rsp);
  // A status other than 200 sets the error but does not stop the parsing, so an Answer can carry
  // both an error and the JSON body that explains it.
  if (rsp->status != 200) a.error = StatusError(rsp->status, rsp->status_text);
  if (text.empty()) return a;
  utils::json::Value v;
  if (auto e = utils::json::Parse(text, v); !e.ok()) {
    APPLOG_ERROR(e.error().message);
    // The status error takes precedence: a 502 with an HTML body stays kUnavailable and does not
    // become kProtocol.
    if (!a.error) a.error = utils::Error::Make(utils::ErrorKind::kProtocol, e.error().message);
    return a;
  }
  a.value = std::move(v);
  return a;
}

}  // namespace

utils::Error StatusError(int status, const std::string& status_line) {
  using utils::ErrorKind;
  // Statuses not listed keep this kind, for example 302 or 409, and so does 204, because Call2
  // accepts only 200. The number itself is passed on as the error's code.
  ErrorKind k = ErrorKind::kProtocol;
  if (status == 400) k = ErrorKind::kInvalidArgument;
  else if (status == 401 || status == 403) k = ErrorKind::kPermission;
  else if (status == 404) k = ErrorKind::kNotFound;
  else if (status == 413) k = ErrorKind::kTooLarge;
  else if (status >= 500) k = ErrorKind::kUnavailable;
  return utils::Error::Make(k, status_line, status);
}

std::string CanonicalHeaderKey(std::string_view name) {
  // A name with any other character, such as an underscore or a space, is returned unchanged.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter is raised at the start and after each hyphen and lowered elsewhere: "x-reQUEST-id"
    // becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

Result<ClientResponse> CallAPI(std::string_view method, std::string_view url, std::string_view body,
                               const std::vector<std::string>& header_pairs) {
  return Call(method, url, body, header_pairs, false);
}
Answer CallAPI2(std::string_view method, std::string_view url, std::string_view body,
                const std::vector<std::string>& header_pairs) {
  return Call2(method, url, body, header_pairs, false);
}
Result<ClientResponse> CallAPINoHttps(std::string_view method, std::string_view url, std::string_view body,
                                      const std::vector<std::string>& header_pairs) {
  return Call(method, url, body, header_pairs, true);
}
Answer CallAPI2NoHttps(std::string_view method, std::string_view url, std::string_view body,
                       const std::vector<std::string>& header_pairs) {
  return Call2(method, url, body, header_pairs, true);
}

}  // namespace tarni::appkit::http
