/*
 * Turns error kinds and errors into the text for log lines and test messages. The stream operator
 * goes through ToString, which puts the kind's name first, so both give the same form.
 */
#include "utils/utils/status/status.h"

#include <ostream>

namespace tarni::utils {

std::string_view KindName(ErrorKind k) {
  // Without a default label, compilers can warn when a new kind has no name here; a value outside
  // the enum falls through to "unknown".
  switch (k) {
    case ErrorKind::kInvalidArgument: return "invalid_argument";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kDuplicate: return "duplicate";
    case ErrorKind::kConnect: return "connect";
    case ErrorKind::kConnectionLost: return "connection_lost";
    case ErrorKind::kPoolTimeout: return "pool_timeout";
    case ErrorKind::kPoolExhausted: return "pool_exhausted";
    case ErrorKind::kClosed: return "closed";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kStatement: return "statement";
    case ErrorKind::kTransaction: return "transaction";
    case ErrorKind::kLockBusy: return "lock_busy";
    case ErrorKind::kLockLost: return "lock_lost";
    case ErrorKind::kTooLarge: return "too_large";
    case ErrorKind::kProtocol: return "protocol";
    case ErrorKind::kIo: return "io";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kPermission: return "permission";
    case ErrorKind::kInternal: return "internal";
  }
  return "unknown";
}

std::string Error::ToString() const {
  std::string s(KindName(kind));
  s += ": ";
  s += message;
  // Zero means no code and adds nothing, while 1062 appends " (code 1062)".
  if (code != 0) s += " (code " + std::to_string(code) + ")";
  return s;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.ToString(); }

}  // namespace tarni::utils
