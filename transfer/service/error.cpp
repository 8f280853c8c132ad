/*
 * Turns service errors and results into log text and HTTP answers. A handler's failure goes
 * through ServiceError, which logs it and picks the error to hand back; Response then sends the
 * bare error or the bare result, while the combined Json form serves its debug log.
 */
#include "transfer/service/error.h"

#include "utils/utils/http/server.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::service {

std::string Error::String() const {
  return "<Error(http:" + std::to_string(http_code) + " code:" + std::to_string(code) + " reason:" + reason + ")>";
}

Error NewError(std::string_view text) { return Error{500, 100, std::string(text)}; }

Error ServiceError(const Error& err, const Error& fallback) {
  TLOG_ERROR << err.String();
  return err;
}

// The failure text goes only to the log; the caller gets the fallback, without that detail.
Error ServiceError(std::string_view failure, const Error& fallback) {
  TLOG_ERROR << failure;
  return fallback;
}

std::string CommonRsp::String() const { return error ? error->String() : "ok"; }

std::string CommonRsp::Json() const {
  std::string out = "{\"Error\":";
  out += error ? utils::json::Encode(*error) : "null";
  out += ",\"Result\":";
  // Inserted verbatim, so result_json must already be valid JSON; a missing or empty one becomes
  // null.
  out += result_json && !result_json->empty() ? *result_json : "null";
  out += '}';
  return out;
}

namespace {
constexpr size_t kLogBytes = 256;
}

void Response(utils::http::Context& c, const CommonRsp& rsp, bool log_answer) {
  // The level is tested first so that the answer is not encoded a second time when debug logging
  // is off.
  if (log_answer && utils::log::Std().Enabled(utils::log::kDebug)) {
    std::string j = rsp.Json();
    if (j.size() > kLogBytes) j.resize(kLogBytes);
    TLOGF_DEBUG("[http rsp]: %s ...\n", j.c_str());
  }
  if (rsp.error) {
    int status = rsp.error->http_code;
    // A code such as 0 or 600 is no usable HTTP status.
    if (status < 100 || status > 599) status = 500;  // an error never answers as success
    c.Json(status, utils::json::Encode(*rsp.error));
    return;
  }
  c.Json(200, rsp.result_json && !rsp.result_json->empty() ? *rsp.result_json : "null");
}

void LogRequest(const utils::http::Context& c) {
  if (!utils::log::Std().Enabled(utils::log::kDebug)) return;
  std::string b = c.req.body.substr(0, kLogBytes);
  TLOGF_DEBUG("[http req]: %s %s %s\n", c.req.method.c_str(), c.req.path.c_str(), b.c_str());
}

}  // namespace tarni::transfer::service
