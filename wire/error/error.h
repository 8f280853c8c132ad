#pragma once
// The service error of the transfer service, the zones and the nodes, and
// the answer writer of their HTTP routes.
//
//   service::CommonRsp rsp;
//   if (bad) rsp.error = service::ErrInvalidParam;
//   else rsp.SetResult(answer);            // any TARNI_JSON record
//   service::Response(c, rsp);             // status + {"errno","errmsg"}, or 200 + result / null
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/utils/json/json.h"
#include "utils/utils/status/status.h"

namespace tarni::utils::http {
class Context;
}

namespace tarni::transfer::service {

struct Error {
  int http_code = 0;  // status of the answer that carries the error; not written
  int64_t code = 0;   // "errno"
  std::string reason; // "errmsg"

  // "<Error(http:%d code:%d reason:%s)>"
  std::string String() const;
  bool operator==(const Error& o) const {
    return http_code == o.http_code && code == o.code && reason == o.reason;
  }
  TARNI_JSON(s, f) {
    f("errno", s.code);
    f("errmsg", s.reason);
  }
};

inline const Error ErrUnauthorized{401, 101, "unauthorized"};
inline const Error ErrNotAllowed{403, 106, "not allowed"};
inline const Error ErrInvalidParam{400, 107, "invalid param"};
inline const Error ErrResourceNotFound{404, 108, "resouece not found"};
inline const Error ErrLessDownloadFlowQuota{403, 110, "less download flow quota"};
inline const Error ErrLessStorageQuota{403, 112, "less storage quota"};
inline const Error ErrUploadBusy{403, 115, "upload busy"};
inline const Error ErrAppIsNotActived{403, 119, "App is not actived"};
inline const Error ErrInternalServiceAccessFailed{500, 120, "internal service access failed"};
inline const Error ErrNodeAccessFailed{500, 147, "node access failed"};
inline const Error ErrNodeNotFound{500, 148, "node not found"};
inline const Error ErrZoneAccessFailed{500, 150, "zone access failed"};
inline const Error ErrDBFailed{500, 151, "db failed"};
inline const Error ErrStorageNotFound{500, 152, "storage not found"};
inline const Error ErrNoStorageSpace{500, 153, "no storage space"};
inline const Error ErrPortAllocationFailed{500, 154, "port allocation failed"};
inline const Error ErrS3ConnectionFailed{500, 155, "s3 conenction failed"};
inline const Error ErrAccessManager{500, 262, "access manager error"};
inline const Error ErrComponyNotExist{500, 290, "company not exist"};
inline const Error ErrComponyStorageQuotaInsufficient{500, 291, "company storage insufficient"};
inline const Error ErrCompanyExpired{500, 292, "company expired"};
inline const Error ErrPackageBeingTransferredIsNotAllowDelete{
    500, 299, "The package being transferred is not allowed to be deleted"};
inline const Error ErrWorkspaceNotExist{500, 300, "The workspace not exist!"};
inline const Error ErrUsersDoNotBelongInThisWorkspace{500, 301, "Users do not belong in this workspace!"};
inline const Error ErrStorageFileDBFailed{500, 310, "failed to get storage file data"};
inline const Error ErrRetreiveExceedSizeLimit{500, 311, "retrieve exceeds size limit"};
inline const Error ErrArchiveExceedSizeLimit{500, 312, "archive exceeds size limit"};

// An error without an entry of its own: 500, code 100, the failure's text.
Error NewError(std::string_view text);

// Service errors in the common status form. A call that fails returns a
// utils::Error whose `code` is the "errno" and whose message is the
// "errmsg"; the kind follows the answer's HTTP status (400 kInvalidArgument,
// 401 and 403 kPermission, 404 kNotFound, 409 kDuplicate, 413 kTooLarge, 408
// and 504 kTimeout, other 5xx kUnavailable, anything else kProtocol).
//
//   utils::Status st = service::ToStatus(service::ErrDBFailed);   // kUnavailable, code 151
//   service::Error answer = service::ToAnswer(st.error());       // 500, 151, "db failed" again
utils::ErrorKind KindOfHttpStatus(int http_status);
utils::Error ToStatus(const Error& e);
// The answer record of a status: "errno" its code, "errmsg" its message,
// the HTTP status that of the table entry with the same code when the kinds
// agree (so 101 answers 401), 500 for code 100, else the kind's own (400,
// 403, 404, 409, 413; 500 for the rest).
Error ToAnswer(const utils::Error& e);
// The table entry that the status carries: its code is the entry's and its
// kind the one of the entry's HTTP status; none otherwise (a database or
// Redis failure, a failure without an entry of its own).
std::optional<Error> TableAnswer(const utils::Error& e);
// ToAnswer(e).String(): the text form of a service error in log lines.
std::string AnswerText(const utils::Error& e);
// A failure without an entry of its own (code 100, answered 500), keeping
// the failure's kind for the caller: `NewError` in the status form.
utils::Error Failure(utils::ErrorKind kind, std::string_view text);

// Logs the failure at level error and returns it when it is an Error, else
// the fallback.
Error ServiceError(const Error& err, const Error& fallback);
Error ServiceError(std::string_view failure, const Error& fallback);

// Reply holder: an error or a result (its JSON text; none answers null).
struct CommonRsp {
  std::optional<Error> error;
  std::optional<std::string> result_json;

  template <class T>
  void SetResult(const T& v) {
    result_json = utils::json::Encode(v);
  }
  // "ok" without an error, else the error's text form.
  std::string String() const;
  // {"Error":{"errno":..,"errmsg":..} or null,"Result":... or null}
  std::string Json() const;
};

// Writes the answer: with an error its status and {"errno","errmsg"};
// otherwise 200 and the result or null. With `log_answer` it first logs at
// level debug "[http rsp]: " and at most the first 256 bytes of the holder's
// JSON.
void Response(utils::http::Context& c, const CommonRsp& rsp, bool log_answer);

// Request-body logging switch of the routes ([api] show_req): logs
// "[http req]: METHOD path " and at most 256 bytes of the body at level debug.
void LogRequest(const utils::http::Context& c);

}  // namespace tarni::transfer::service
