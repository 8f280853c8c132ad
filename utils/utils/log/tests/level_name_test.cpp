/*
 * Pins LevelName for levels 0 to 7 and for one level on each side of them, where the number
 * becomes the name: 9 gives LEVEL9.
 */
#include <gtest/gtest.h>

#include "utils/utils/log/log.h"

namespace tarni::utils::log {
namespace {

TEST(LevelName, TableAndOutside) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {{0, "EMERG"},   {1, "ALERT"}, {2, "CRITICAL"}, {3, "ERROR"}, {4, "WARNING"},
               {5, "NOTICE"},  {6, "INFO"},  {7, "DEBUG"},    {9, "LEVEL9"}, {-1, "LEVEL-1"}};
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name) << c.level;
}

}  // namespace
}  // namespace tarni::utils::log
