// The fatal forms of the leveled logger write their line whatever the level
// and end the process with status 1.
#include <gtest/gtest.h>

#include "utils/utils/log/log.h"

namespace {

TEST(FatalLineDeathTest, WrittenWhateverTheLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int level : {7, 0, -1}) {
    EXPECT_EXIT(
        {
          tarni::utils::log::SetLevel(level);
          TLOGF_FATAL("missing section [%s] %d", "db", 5);
        },
        testing::ExitedWithCode(1), "\\[EMERG\\] missing section \\[db\\] 5")
        << level;
    EXPECT_EXIT(
        {
          tarni::utils::log::SetLevel(level);
          TLOG_FATAL << "missing section [db] " << 5;
        },
        testing::ExitedWithCode(1), "\\[EMERG\\] missing section \\[db\\] 5")
        << level;
  }
}

}  // namespace
