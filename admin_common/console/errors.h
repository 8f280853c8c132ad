#pragma once
// The consoles' error answer: an HTTP status (not written), "errno" and
// "errmsg" (left out when empty), and the error table of each console.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarni::admin::console {

struct ConsoleError {
  int http = 500;
  int64_t code = 100;
  std::string reason;

  // {"errno": n, "errmsg": "text"}, "errmsg" left out when empty.
  nlohmann::json Json() const;
  // "<Error(http:%d code:%d reason:%s)>", for log lines and wrapped errors.
  std::string Text() const;
  ConsoleError With(std::string text) const { return {http, code, std::move(text)}; }
};

// A handler core's answer: an error, or 200 with `body`.
struct CoreReply {
  std::optional<ConsoleError> error;
  nlohmann::json body = nlohmann::json::object();
};

// Error numbers both consoles use by name.
enum Errno : int64_t {
  kInternal = 100,
  kUnauthorized = 101,
  kForbidden = 106,
  kInvalidParam = 107,
  kNotFound = 108,
  kDatabase = 151,
  kLogInFailed = 159,
  kExistUserId = 175,
  kUserNotExist = 195,
  kCaptchaVerify = 198,
  kPasswordTooShort = 200,
  kPasswordIncorrect = 202,
  kIsBlackUser = 206,
  kOnlyLetterNumber = 238,
  kEmailError = 243,
  kValidityExpired = 251,
  kAccountQuotaReached = 252,
  kCompanyNotExist = 290,
  kCompanyExpired = 292,
  kNotTheCompanyAdministrator = 294,
  kEmailAlreadyUsed = 296,
  kAccountAlreadyUsed = 297,
  kNameAlreadyUsed = 298,
};

// One console's table: errno -> the process-wide error value.
class ErrorTable {
 public:
  explicit ErrorTable(std::map<int64_t, ConsoleError> rows) : rows_(std::move(rows)) {}
  // The row of `code`; an unknown number gives 500 with that number and no text.
  ConsoleError Get(int64_t code) const;
  ConsoleError operator()(int64_t code) const { return Get(code); }
  const std::map<int64_t, ConsoleError>& rows() const { return rows_; }

 private:
  std::map<int64_t, ConsoleError> rows_;
};

// The system console's table and the company console's table.
const ErrorTable& AdminErrors();
const ErrorTable& CompanyErrors();

}  // namespace tarni::admin::console
