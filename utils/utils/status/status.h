#pragma once
// The one outcome form of the code base: a status without a value, or a value
// or an error. Every layer (database, Redis, HTTP, locks, the programs' models
// and services) returns these; callers branch on `Error::kind`, never on the
// text, which is for logs and answers only.
//
//   utils::Result<int> Parse(std::string_view s) {
//     if (s.empty()) return utils::Error::Invalid("empty number");
//     ...
//     return n;
//   }
//   auto r = Parse(text);
//   if (!r.ok()) return r.error();   // a Result's error converts to a Status
//   use(*r);
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarni::utils {

enum class ErrorKind {
  kInvalidArgument,  // the caller's input or use of the interface is wrong
  kNotFound,         // the thing asked for does not exist
  kDuplicate,        // it exists already (unique key, second create)
  kConnect,          // could not reach or open a connection to a server
  kConnectionLost,   // the connection broke (also in the middle of a result)
  kPoolTimeout,      // no connection or worker became free within the wait limit
  kPoolExhausted,    // a pool reached its limit of open connections
  kClosed,           // the object was closed or stopped
  kTimeout,          // a call or wait ran past its time limit
  kStatement,        // a server refused or failed a statement or command
  kTransaction,      // begin / commit / roll-back failed or transaction finished
  kLockBusy,         // a lock is held by someone else
  kLockLost,         // a lock held by us lapsed or was taken over
  kTooLarge,         // an answer, body or value is over its size limit
  kProtocol,         // a peer answered something that does not parse
  kIo,               // a file or socket operation failed
  kUnavailable,      // a dependency answered but cannot serve now (e.g. HTTP 5xx)
  kPermission,       // refused by an access check
  kInternal,         // a fault of this program (a thrown exception, a broken invariant)
};

// A short, stable name of the kind for log lines ("not_found").
std::string_view KindName(ErrorKind k);

struct Error {
  ErrorKind kind = ErrorKind::kInternal;
  int code = 0;         // the source's own number (engine errno, HTTP status, service errno), 0 when none
  std::string message;  // for people; never holds parameter values, passwords or keys

  static Error Make(ErrorKind k, std::string msg, int code = 0) { return Error{k, code, std::move(msg)}; }
  static Error Invalid(std::string msg, int code = 0) { return Make(ErrorKind::kInvalidArgument, std::move(msg), code); }
  static Error NotFound(std::string msg, int code = 0) { return Make(ErrorKind::kNotFound, std::move(msg), code); }
  static Error Internal(std::string msg, int code = 0) { return Make(ErrorKind::kInternal, std::move(msg), code); }

  bool Is(ErrorKind k) const { return kind == k; }
  // "<kind>: <message>" (with " (code N)" when a code is set), for log lines.
  std::string ToString() const;
};

// Writes ToString(), for log lines and test messages.
std::ostream& operator<<(std::ostream& os, const Error& e);

// Outcome of an operation without a value. A layer may use its own error type
// E where it needs more than `Error` carries; `Status` is the common one.
template <class E>
class [[nodiscard]] BasicStatus {
 public:
  BasicStatus() = default;
  BasicStatus(E e) : err_(std::move(e)) {}  // NOLINT: implicit on purpose
  static BasicStatus Ok() { return BasicStatus(); }
  bool ok() const { return !err_.has_value(); }
  // No conversion to bool: `if (status)` would read either way; say ok().
  explicit operator bool() const = delete;
  const E& error() const { return *err_; }
  BasicStatus status() const { return *this; }

 private:
  std::optional<E> err_;
};

// A value or an error.
template <class T, class E>
class [[nodiscard]] BasicResult {
 public:
  BasicResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  BasicResult(E e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const = delete;
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or `fallback` when this is an error.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }
  const E& error() const { return std::get<1>(v_); }
  BasicStatus<E> status() const { return ok() ? BasicStatus<E>() : BasicStatus<E>(error()); }

 private:
  std::variant<T, E> v_;
};

using Status = BasicStatus<Error>;
template <class T>
using Result = BasicResult<T, Error>;

}  // namespace tarni::utils
