/*
 * Converts service errors between the Error record, the utils::Error status that calls pass
 * around, and the HTTP answer. ToStatus reduces an HTTP status to a kind; ToAnswer rebuilds the
 * status from a matching kTable entry or, failing that, from the kind. KindOfHttpStatus serves
 * both directions, so a change to its mapping also changes which entries match. Response then
 * writes a CommonRsp to the client, and the log helpers build their text only when debug logging
 * is on.
 */
#include "wire/error/error.h"

#include "utils/utils/http/server.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::service {

namespace {
// The code of a failure without an entry of its own.
constexpr int kNoEntryCode = 100;
}  // namespace

std::string Error::String() const {
  return "<Error(http:" + std::to_string(http_code) + " code:" + std::to_string(code) + " reason:" + reason + ")>";
}

Error NewError(std::string_view text) { return Error{500, kNoEntryCode, std::string(text)}; }

utils::ErrorKind KindOfHttpStatus(int status) {
  using K = utils::ErrorKind;
  switch (status) {
    case 400: return K::kInvalidArgument;
    case 401:
    case 403: return K::kPermission;
    case 404: return K::kNotFound;
    case 409: return K::kDuplicate;
    case 413: return K::kTooLarge;
    case 408:
    case 504: return K::kTimeout;
    // The 504 case above keeps gateway time-outs out of this range. A status of 0, as in a freshly
    // decoded Error, becomes kProtocol.
    default: return status >= 500 && status <= 599 ? K::kUnavailable : K::kProtocol;
  }
}

utils::Error ToStatus(const Error& e) {
  return utils::Error{KindOfHttpStatus(e.http_code), static_cast<int>(e.code), e.reason};
}

namespace {
// An entry missing here loses its own status on the way back: without ErrUnauthorized, code 101
// would answer 403, the status of kPermission, instead of 401.
const Error* const kTable[] = {
    &ErrUnauthorized, &ErrNotAllowed, &ErrInvalidParam, &ErrResourceNotFound, &ErrLessDownloadFlowQuota,
    &ErrLessStorageQuota, &ErrUploadBusy, &ErrAppIsNotActived, &ErrInternalServiceAccessFailed,
    &ErrNodeAccessFailed, &ErrNodeNotFound, &ErrZoneAccessFailed, &ErrDBFailed, &ErrStorageNotFound,
    &ErrNoStorageSpace, &ErrPortAllocationFailed, &ErrS3ConnectionFailed, &ErrAccessManager,
    &ErrComponyNotExist, &ErrComponyStorageQuotaInsufficient, &ErrCompanyExpired,
    &ErrPackageBeingTransferredIsNotAllowDelete, &ErrWorkspaceNotExist, &ErrUsersDoNotBelongInThisWorkspace,
    &ErrStorageFileDBFailed, &ErrRetreiveExceedSizeLimit, &ErrArchiveExceedSizeLimit,
};
}  // namespace

std::optional<Error> TableAnswer(const utils::Error& e) {
  // The code alone is not enough, since a peer may pair it with another status. A 404 with code
  // 300 is kNotFound, but the entry for 300 is a 500, thus kUnavailable; nothing matches and
  // ToAnswer keeps the 404.
  for (const Error* entry : kTable)
    if (entry->code == e.code && KindOfHttpStatus(entry->http_code) == e.kind) return *entry;
  return std::nullopt;
}

Error ToAnswer(const utils::Error& e) {
  using K = utils::ErrorKind;
  Error out{500, e.code, e.message};
  if (auto entry = TableAnswer(e)) {
    // Only the status comes from the entry; the message stays the one the caller passed, even
    // where the table's text differs.
    out.http_code = entry->http_code;
    return out;
  }
  // This has to precede the switch, or a Failure of kind kNotFound would answer 404 instead of
  // 500.
  if (e.code == kNoEntryCode) return out;
  switch (e.kind) {
    case K::kInvalidArgument: out.http_code = 400; break;
    case K::kPermission: out.http_code = 403; break;
    case K::kNotFound: out.http_code = 404; break;
    case K::kDuplicate: out.http_code = 409; break;
    case K::kTooLarge: out.http_code = 413; break;
    // Several statuses share a kind, so not all survive the round trip: 503 and 504 both come back
    // as 500 when no entry matches.
    default: break;
  }
  return out;
}

std::string AnswerText(const utils::Error& e) { return ToAnswer(e).String(); }

utils::Error Failure(utils::ErrorKind kind, std::string_view text) {
  return utils::Error{kind, kNoEntryCode, std::string(text)};
}

Error ServiceError(const Error& err, const Error& fallback) {
  TLOG_ERROR << err.String();
  return err;
}

Error ServiceError(std::string_view failure, const Error& fallback) {
  TLOG_ERROR << failure;
  return fallback;
}

std::string CommonRsp::String() const { return error ? error->String() : "ok"; }

std::string CommonRsp::Json() const {
  std::string out = "{\"Error\":";
  out += error ? utils::json::Encode(*error) : "null";
  out += ",\"Result\":";
  // The text is inserted unescaped, so it must already be valid JSON; an empty string would leave
  // the member without a value.
  out += result_json && !result_json->empty() ? *result_json : "null";
  out += '}';
  return out;
}

namespace {
constexpr size_t kLogBytes = 256;
}

void Response(utils::http::Context& c, const CommonRsp& rsp, bool log_answer) {
  if (log_answer && utils::log::Std().Enabled(utils::log::kDebug)) {
    std::string j = rsp.Json();
    if (j.size() > kLogBytes) j.resize(kLogBytes);
    TLOGF_DEBUG("[http rsp]: %s ...\n", j.c_str());
  }
  // An error wins over a result when both are set.
  if (rsp.error) {
    int status = rsp.error->http_code;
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
