/*
 * Holds the error rows of the two consoles and turns an error into its reply body or log text.
 * Both tables start from the same common rows, then add or reword rows of their own, so one number
 * can carry a different text, or none, depending on the console. Each table is built on first use
 * and only read afterwards, and lookups hand out copies.
 */
#include "admin_common/console/errors.h"

namespace tarni::admin::console {

nlohmann::json ConsoleError::Json() const {
  // The double braces make an object with one key, not an array. The HTTP status is left out of
  // the body, so the caller has to send it separately if it is wanted.
  nlohmann::json j = {{"errno", code}};
  if (!reason.empty()) j["errmsg"] = reason;
  return j;
}

std::string ConsoleError::Text() const {
  return "<Error(http:" + std::to_string(http) + " code:" + std::to_string(code) + " reason:" + reason + ")>";
}

// Returns a copy, so changing the result, or calling With on it, leaves the table as it was. A
// number without a row is no failure: 999 gives status 500, code 999 and an empty reason.
ConsoleError ErrorTable::Get(int64_t code) const {
  auto it = rows_.find(code);
  if (it != rows_.end()) return it->second;
  return ConsoleError{500, code, ""};
}

namespace {

// Rows the two tables share.
std::map<int64_t, ConsoleError> CommonRows() {
  // The number stands twice in each row and both must agree: Get finds a row by the key, but the
  // reply carries the code inside the value.
  return {
      {100, {500, 100, "internal server error"}},
      {101, {401, 101, "unauthorized"}},
      {106, {403, 106, "forbidden"}},
      {107, {400, 107, "invalid param"}},
      {108, {404, 108, "not found"}},
      {151, {500, 151, "database error"}},
      {175, {500, 175, "user exist"}},
      {176, {500, 176, "project creater can not be deleted"}},
      {183, {500, 183, "the user's sessions may still be live"}},
      {184, {500, 184, "the password is changed, but the user's sessions may still be live"}},
      {195, {500, 195, "user not exist"}},
      {198, {500, 198, "captchar check failed"}},
      {200, {400, 200, "Insufficient password length"}},
      {202, {400, 202, "Password mistake"}},
      {206, {500, 206, "user in black list"}},
      {252, {500, 252, "the company has no free account left"}},
      {290, {500, 290, "company not exist"}},
      {291, {500, 291, "company storage quota insufficient"}},
      {292, {500, 292, "the company's validity has ended"}},
      {296, {500, 296, "The email is already in use"}},
      {297, {500, 297, "The account is already in use"}},
      {298, {500, 298, "The name is already in use"}},
      {299, {500, 299, "A package is being delivered"}},
      {300, {500, 300, "Workspace not exist"}},
  };
}

}  // namespace

const ErrorTable& AdminErrors() {
  // A function-local static is initialised once even when several threads make the first call.
  static const ErrorTable t = [] {
    auto rows = CommonRows();
    // With an empty reason these two answer with "errno" alone; the company console gives the same
    // numbers a text.
    rows[238] = {400, 238, ""};
    rows[243] = {400, 243, ""};
    rows[293] = {500, 293, "The package belonging to the company has not been deleted"};
    rows[303] = {400, 303, "/ Slash character not allowed in company name"};
    return ErrorTable(std::move(rows));
  }();
  return t;
}

const ErrorTable& CompanyErrors() {
  static const ErrorTable t = [] {
    auto rows = CommonRows();
    // Numbers 159, 251 and 294 have rows only in this table; looked up in AdminErrors they fall
    // back to status 500 without text.
    rows[159] = {500, 159, "account or password error"};
    rows[238] = {400, 238, "can only enter English letters and numbers"};
    rows[243] = {400, 243, "email error"};
    rows[251] = {500, 251, "the company's validity has ended"};
    rows[294] = {500, 294, "Not the company administrator"};
    return ErrorTable(std::move(rows));
  }();
  return t;
}

}  // namespace tarni::admin::console
