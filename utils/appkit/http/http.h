#pragma once
// HTTP calls with headers given as name/value pairs, over the shared
// transport of utils/utils/http (connection reuse, TLS verified), with a
// fixed time-out of 30 s for the whole exchange; nothing is retried.
//
//   auto rsp = appkit::http::CallAPI("POST", url, body, {"Content-Type", "application/json"});
//   auto a = appkit::http::CallAPI2("GET", url, "", {});
//   if (a.error) ...   // a.value may still hold the decoded error body of a non-200 answer
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"

namespace tarni::appkit::http {

using utils::http::ClientResponse;
using utils::http::Result;

// "content-type" -> "Content-Type"; a name holding a character other than
// letters, digits and "-" is kept as given.
std::string CanonicalHeaderKey(std::string_view name);

// Pairs: name, value, name, value ...; an odd count fails with
// "syntax err: # header != # of values" and sends nothing. Each pair sets
// the canonical name, replacing an earlier value of it. Any status is a
// response; only transport failures and the time-out are errors.
Result<ClientResponse> CallAPI(std::string_view method, std::string_view url, std::string_view body,
                               const std::vector<std::string>& header_pairs);

// Decoded answer of CallAPI2.
struct Answer {
  std::optional<utils::json::Value> value;  // none for an empty or undecodable body
  // None, or the failure; for a non-200 answer the error's message is the
  // status line ("404 Not Found") and its code the status.
  std::optional<utils::Error> error;
};

// The error of a non-200 answer: the status line as message, the status as
// code, and a kind by status (400 invalid argument, 401/403 permission, 404
// not found, 413 too large, 5xx unavailable, others protocol).
utils::Error StatusError(int status, const std::string& status_line);

// CallAPI, then reads and decodes the answer as JSON. A non-200 answer is
// always an error ("404 Not Found"), with the decoded body beside it when it
// decodes. The URL is logged at debug level, except for the keep-alive and
// event-polling routes; bodies are never logged. Failures are logged once.
Answer CallAPI2(std::string_view method, std::string_view url, std::string_view body,
                const std::vector<std::string>& header_pairs);

// The same with a connection of their own per call (no reuse, no proxy
// from the environment); certificates are verified all the same.
Result<ClientResponse> CallAPINoHttps(std::string_view method, std::string_view url, std::string_view body,
                                      const std::vector<std::string>& header_pairs);
Answer CallAPI2NoHttps(std::string_view method, std::string_view url, std::string_view body,
                       const std::vector<std::string>& header_pairs);

}  // namespace tarni::appkit::http
