// deploy/sql/upgrade.sql as an operator runs it (the mariadb client, after
// platform.sql) on a database made before the newer keys: a database of the
// current schema with those keys dropped. Per key: rows that break it stop
// the script with an error naming the table, the rows are listed and left
// as they are, and the key is not made; once they are resolved the script
// makes the key, and a second run changes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"

namespace tarni::manager {
namespace {

std::string UpgradeScript() {
  std::string platform = TARNI_PLATFORM_SQL;
  return platform.substr(0, platform.rfind('/')) + "/upgrade.sql";
}

using tarni::testing::ClientRun;

// The mariadb client with the script on its standard input, as documented.
ClientRun Client(const std::string& database, const std::string& script) {
  return tarni::testing::RunMariadbClient(tarni::testing::RequireMysql(), database, script);
}

struct Key {
  const char* table;
  const char* index;
  const char* duplicates;  // rows that break the key
  const char* listed;      // a text of the listing of those rows
  const char* resolve;     // what the operator does about them
  const char* refused;     // a row the key then refuses
};

const Key kKeys[] = {
    {"project_user", "UQE_project_user_member",
     "INSERT INTO project_user (id, user_id, project_id) VALUES ('m1', 'u1', 'p1'), ('m2', 'u1', 'p1'), ('m3', 'u2', 'p1')",
     "p1\tu1\t2\tm1,m2", "DELETE FROM project_user WHERE id = 'm2'",
     "INSERT INTO project_user (id, user_id, project_id) VALUES ('m4', 'u1', 'p1')"},
    {"company", "UQE_company_name",
     "INSERT INTO company (id, name) VALUES ('c1', 'Acme'), ('c2', 'Acme'), ('c3', NULL), ('c4', NULL)",
     "Acme\t2\tc1,c2", "UPDATE company SET name = 'Acme Two' WHERE id = 'c2'",
     "INSERT INTO company (id, name) VALUES ('c5', 'Acme')"},
    {"package_job", "UQE_package_job_pkgjob",
     "INSERT INTO package_job (id, package_id, operation, user_id) VALUES ('j1', 'p1', 2, 'u1'), ('j2', 'p1', 2, 'u1'), "
     "('j3', 'p1', 1, 'u1')",
     "p1\t2\tu1\t2\tj1,j2", "DELETE FROM package_job WHERE id = 'j2'",
     "INSERT INTO package_job (id, package_id, operation, user_id) VALUES ('j4', 'p1', 2, 'u1')"},
    {"file_job", "UQE_file_job_filejob",
     "INSERT INTO file_job (id, file_id, operation, user_id) VALUES ('f1', 'x1', 1, 'u1'), ('f2', 'x1', 1, 'u1'), "
     "('f3', 'x1', 1, 'u2')",
     "x1\t1\tu1\t2\tf1,f2", "DELETE FROM file_job WHERE id = 'f2'",
     "INSERT INTO file_job (id, file_id, operation, user_id) VALUES ('f4', 'x1', 1, 'u1')"},
};

class SchemaUpgrade : public ::testing::TestWithParam<Key> {};

TEST_P(SchemaUpgrade, AddsTheKeyOnceItsRowsAllowIt) {
  const Key& k = GetParam();
  tarni::testing::TempDatabase tdb("mysql", "tupg");
  ASSERT_TRUE(tdb.shared());
  auto& d = tdb.db();
  tarni::testing::ApplyScript(d, TARNI_PLATFORM_SQL);
  ASSERT_FALSE(HasFatalFailure());
  const std::string database = tdb.source().substr(tdb.source().rfind('/') + 1);
  auto has_key = [&] {
    auto n = d.QueryInt64("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                          "table_name = ? AND index_name = ?",
                          {k.table, k.index});
    EXPECT_TRUE(n.ok());
    return n.ok() && *n > 0;
  };
  // The database as an earlier version made it: no such key.
  ASSERT_TRUE(has_key());
  ASSERT_TRUE(d.Exec(std::string("ALTER TABLE `") + k.table + "` DROP INDEX `" + k.index + "`").ok());
  ASSERT_TRUE(d.Exec(k.duplicates).ok());
  auto rows = [&] { return *d.QueryInt64(std::string("SELECT COUNT(*) FROM `") + k.table + "`"); };
  const int64_t before = rows();

  ClientRun stopped = Client(database, UpgradeScript());
  EXPECT_NE(stopped.status, 0) << stopped.output;
  EXPECT_NE(stopped.output.find(std::string("upgrade stopped: ") + k.table + " has several rows"), std::string::npos)
      << stopped.output;
  EXPECT_NE(stopped.output.find(k.listed), std::string::npos) << stopped.output;
  EXPECT_EQ(rows(), before);
  EXPECT_FALSE(has_key());

  ASSERT_TRUE(d.Exec(k.resolve).ok());
  for (int run = 0; run < 2; ++run) {
    ClientRun done = Client(database, UpgradeScript());
    EXPECT_EQ(done.status, 0) << "run " << run + 1 << ": " << done.output;
    EXPECT_TRUE(has_key()) << "run " << run + 1;
  }
  auto refused = d.Exec(k.refused);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(utils::ErrorKind::kDuplicate)) << refused.error();
}

INSTANTIATE_TEST_SUITE_P(Keys, SchemaUpgrade, ::testing::ValuesIn(kKeys),
                         [](const ::testing::TestParamInfo<Key>& i) { return std::string(i.param.table); });

// Keys that only speed reads up: the script adds each to a table that
// lacks it, and a second run leaves it as it is.
struct PlainKey {
  const char* table;
  const char* index;
  const char* column;
};

class SchemaUpgradePlainKey : public ::testing::TestWithParam<PlainKey> {};

TEST_P(SchemaUpgradePlainKey, AddsTheKeyOnce) {
  const PlainKey& k = GetParam();
  tarni::testing::TempDatabase tdb("mysql", "tupg");
  ASSERT_TRUE(tdb.shared());
  auto& d = tdb.db();
  tarni::testing::ApplyScript(d, TARNI_PLATFORM_SQL);
  ASSERT_FALSE(HasFatalFailure());
  const std::string database = tdb.source().substr(tdb.source().rfind('/') + 1);
  auto columns = [&] {
    auto rows = d.Query("SELECT column_name FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                        "table_name = ? AND index_name = ? ORDER BY seq_in_index",
                        {k.table, k.index});
    EXPECT_TRUE(rows.ok());
    std::string out;
    if (rows.ok())
      for (const auto& r : *rows) out += (out.empty() ? "" : ",") + r.Str(0);
    return out;
  };
  ASSERT_EQ(columns(), k.column);  // the schema script makes it
  ASSERT_TRUE(d.Exec(std::string("ALTER TABLE `") + k.table + "` DROP INDEX `" + k.index + "`").ok());
  ASSERT_EQ(columns(), "");
  for (int run = 0; run < 2; ++run) {
    ClientRun done = Client(database, UpgradeScript());
    EXPECT_EQ(done.status, 0) << "run " << run + 1 << ": " << done.output;
    EXPECT_EQ(columns(), k.column) << "run " << run + 1;
  }
}

const PlainKey kPlainKeys[] = {
    {"package", "IDX_package_create_at", "create_at"},
    {"package_job", "IDX_package_job_start_at", "start_at"},
    {"task", "IDX_task_package_id", "package_id"},
};

INSTANTIATE_TEST_SUITE_P(Keys, SchemaUpgradePlainKey, ::testing::ValuesIn(kPlainKeys),
                         [](const ::testing::TestParamInfo<PlainKey>& i) { return std::string(i.param.table); });

}  // namespace
}  // namespace tarni::manager
