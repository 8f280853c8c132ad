// The schema-script runner: comment lines are skipped, a statement may span
// lines, the first failing statement ends the run and is named.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "utils/testing/sql_script.h"
#include "utils/testing/temp_db.h"

namespace tarni::testing {
namespace {

TEST(SqlScript, RunsEveryStatementAndStopsAtTheFirstFailure) {
  TempDatabase d("mysql", "tsql");
  ASSERT_TRUE(d.shared());
  const std::string good =
      "-- a table; with a semicolon in its comment\n"
      "CREATE TABLE t (\n"
      "  id INT NOT NULL,\n"
      "  name VARCHAR(16) NOT NULL DEFAULT ''\n"
      ");\n"
      "INSERT INTO t (id) VALUES (1);\n";
  auto st = ApplySqlText(d.db(), good);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(*d.db().QueryInt64("SELECT COUNT(*) FROM t"), 1);

  auto bad = ApplySqlText(d.db(), "INSERT INTO t (id) VALUES (2);\nINSERT INTO missing (id) VALUES (3);\n"
                                  "INSERT INTO t (id) VALUES (4);\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(utils::ErrorKind::kStatement)) << bad.error();
  EXPECT_NE(bad.error().message.find("INSERT INTO missing"), std::string::npos) << bad.error().message;
  EXPECT_EQ(*d.db().QueryInt64("SELECT COUNT(*) FROM t"), 2);  // 2 ran, 4 did not

  auto missing = ApplySqlScript(d.db(), "/nonexistent/schema.sql");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(utils::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace tarni::testing
