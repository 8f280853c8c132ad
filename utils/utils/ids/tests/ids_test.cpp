#include <gtest/gtest.h>

#include <string>

#include "utils/utils/ids/ids.h"

namespace tarni::utils {
namespace {

TEST(IsObjectId, Table) {
  struct Case {
    std::string id;
    bool lower, any;
  } cases[] = {
      {"5f1e2d3c4b5a697887766554", true, true},
      {"0123456789abcdef01234567", true, true},
      {"5F1E2D3C4B5A697887766554", false, true},  // upper case: only when any case is taken
      {"5f1e2d3c4b5a69788776655G", false, false},
      {"5f1e2d3c4b5a69788776655*", false, false},
      {"5f1e2d3c4b5a6978877665", false, false},    // 22 digits
      {"5f1e2d3c4b5a69788776655", false, false},   // 23
      {"5f1e2d3c4b5a6978877665541", false, false}, // 25
      {"", false, false},
      {"../../5f1e2d3c4b5a6978877", false, false},
      {std::string("5f1e2d3c4b5a69788776655\0", 24), false, false},
      {" 5f1e2d3c4b5a69788776655", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsObjectId(c.id), c.lower) << c.id;
    EXPECT_EQ(IsObjectId(c.id, HexCase::kLower), c.lower) << c.id;
    EXPECT_EQ(IsObjectId(c.id, HexCase::kAny), c.any) << c.id;
  }
}

}  // namespace
}  // namespace tarni::utils
