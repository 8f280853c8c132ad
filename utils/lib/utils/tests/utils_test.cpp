/*
 * Checks Atoi against a table of texts with the values they must give, and the password error by
 * its kind and message.
 */
#include "utils/lib/utils/utils.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarni::lib {
namespace {

TEST(LibAtoi, TextsAndValues) {
  // Rejected text and a real zero both want 0, so a caller can't tell "12a" from "0" by the
  // result.
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"42", 42},
      {"-17", -17},
      {"+8", 8},
      {"007", 7},
      {"12a", 0},   // a letter after the digits: not a number
      {"a12", 0},
      {" 5", 0},    // no blanks
      {"5 ", 0},
      {"-", 0},
      {"+", 0},
      {"1.5", 0},
      {"--1", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},    // past the range: the limit
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  // The quotes around the text make blanks visible in a failure, as in " 5".
  for (const auto& c : cases) EXPECT_EQ(Atoi(c.text), c.want) << '"' << c.text << '"';
}

TEST(LibErrors, PasswordTooShort) {
  utils::Error e = ErrPasswordTooShort();
  EXPECT_EQ(e.kind, utils::ErrorKind::kInvalidArgument);
  EXPECT_EQ(e.message, "password is too short");
}

}  // namespace
}  // namespace tarni::lib
