/*
 * Checks that a result hands back its value or its error, that a move-only value can be taken out,
 * and how errors read as text.
 */
#include "utils/utils/status/status.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarni::utils {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Error::Invalid("odd number");
  return n / 2;
}

TEST(Status, ResultCarriesValueOrError) {
  auto ok = Half(8);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 4);
  EXPECT_TRUE(ok.status().ok());

  auto bad = Half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalidArgument));
  EXPECT_EQ(bad.status().error().message, "odd number");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Status, MoveOnlyValuesMoveOut) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
  // The std::move picks the rvalue form of operator*; the lvalue form would need a copy, which
  // unique_ptr does not allow.
  std::unique_ptr<int> p = *std::move(r);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
}

TEST(Status, ToStringNamesKindAndCode) {
  EXPECT_EQ(Error::Make(ErrorKind::kStatement, "Duplicate entry", 1062).ToString(),
            "statement: Duplicate entry (code 1062)");
  EXPECT_EQ(Error::NotFound("no row").ToString(), "not_found: no row");
}

}  // namespace
}  // namespace tarni::utils
