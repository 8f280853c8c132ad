/*
 * Runs SyncTables on schemas in different starting states: empty, holding older tables, using
 * another collation, or made by the platform script. The usual path is to prepare the schema,
 * synchronise while collecting the list of changes, and check types, indexes and kept rows through
 * information_schema and the models. Several tests then synchronise again and expect an empty
 * list, so that a restart of the service alters nothing. Other tests check the keys and required
 * columns of the finished tables by writing rows that must be refused.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "transfer/models/job.h"
#include "transfer/models/log_tables.h"
#include "transfer/models/tests/fixture.h"
#include "utils/testing/sql_script.h"

namespace tarni::transfer::models {
namespace {

// Starts from an empty schema: these cases make the transfer tables (or old
// forms of them) themselves.
class SyncTest : public testing::DbTest {
 protected:
  bool WithSync() const override { return false; }
  bool WithManagerTables() const override { return false; }

  // Returns the bare type, such as "varchar" without its length, so a wider varchar looks the same
  // here. A missing column is recorded as no failure but gives "", which then fails the caller's
  // comparison.
  std::string ColumnType(const std::string& table, const std::string& column) {
    auto r = store().db().QueryRow(
        "SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=? AND TABLE_NAME=? AND COLUMN_NAME=?",
        {name(), table, column});
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !r->has_value()) return "";
    return (*r)->Str(size_t{0});
  }
  // STATISTICS has one row per column of an index, so a two-column index counts 2; callers
  // therefore test for more than 0, not for 1. A failed query gives -1, which fails that test too.
  int64_t IndexCount(const std::string& table, const std::string& index) {
    auto r = store().db().QueryInt64(
        "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=? AND TABLE_NAME=? AND INDEX_NAME=?",
        {name(), table, index});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : -1;
  }
};

TEST_F(SyncTest, CreatesEveryTableOnAnEmptySchemaAndChangesNothingTheSecondTime) {
  std::vector<std::string> changes;
  auto st = SyncTables(store(), &changes);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_FALSE(changes.empty());
  for (const char* t : {"package", "file", "package_job", "file_job", "task", "log_op", "log_package", "log_file",
                        "log_task_hour", "log_task", "archive_package", "archive_file", "archive_packagejob",
                        "archive_filejob"}) {
    auto n = store().db().QueryInt64(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND TABLE_NAME=?", {name(), t});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1) << t;
  }
  EXPECT_EQ(ColumnType("file", "encryption_block_size"), "int");
  EXPECT_EQ(ColumnType("file_job", "segs_state_bitmap"), "text");
  EXPECT_EQ(ColumnType("archive_filejob", "segs_state_bitmap"), "text");
  EXPECT_GT(IndexCount("package_job", "UQE_package_job_pkgjob"), 0);
  EXPECT_GT(IndexCount("package_job", "IDX_package_job_pkgjob2"), 0);
  EXPECT_GT(IndexCount("file_job", "UQE_file_job_filejob"), 0);
  EXPECT_GT(IndexCount("task", "IDX_task_file_id"), 0);

  std::vector<std::string> again;
  st = SyncTables(store(), &again);
  ASSERT_TRUE(st.ok()) << st.error().message;
  // The streamed front() is evaluated when the expectation fails, that is, when the list has an
  // entry; on an empty list it would be undefined behaviour. The other checks of this form rely on
  // the same rule.
  EXPECT_TRUE(again.empty()) << again.front();
}

TEST_F(SyncTest, AddsAMissingColumnAndIndexAndKeepsRowsAndExtraColumns) {
  // Lacks nearly all of the model's columns and has one that the model does not know. The row goes
  // in before the synchronisation, so the added columns must also suit existing rows.
  Sql("CREATE TABLE package (id VARCHAR(24) NOT NULL PRIMARY KEY, title VARCHAR(255) NOT NULL, "
      "legacy_col INT)");
  Sql("INSERT INTO package (id, title, legacy_col) VALUES ('p1', 'old', 7)");
  auto st = SyncTables(store());
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(ColumnType("package", "notes"), "varchar");
  EXPECT_EQ(ColumnType("package", "legacy_col"), "int");  // never dropped
  // The old table had no project_id, so the column must be added before an index on it can be
  // made.
  EXPECT_GT(IndexCount("package", "IDX_package_project_id"), 0);
  auto p = GetPackageByID(store(), "p1");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->title, "old");
  EXPECT_EQ(p->num_files, 0);  // the added NOT NULL column took its default
}

// Leaves the base fixture's setup as it is, so the transfer tables are there without a call to
// SyncTables in these tests.
class TableRulesTest : public testing::DbTest {};

TEST_F(TableRulesTest, UniqueKeysHoldOneJobPerUserAndOperation) {
  PackageJob a;
  a.package_id = "p1";
  a.operation = kOpUpload;
  a.user_id = "u1";
  ASSERT_TRUE(a.Insert(store(), store().db()).ok());
  PackageJob dup = a;
  // Without an id, Insert makes a new one, so the primary key does not clash and the refusal comes
  // from the repeated package, operation and user.
  dup.id.clear();
  auto st = dup.Insert(store(), store().db());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, db::ErrorKind::kDuplicate);
  // Changing the operation alone is enough: one user may hold an upload job and a download job for
  // the same package.
  PackageJob download = dup;
  download.id.clear();
  download.operation = kOpDownload;
  EXPECT_TRUE(download.Insert(store(), store().db()).ok());

  FileJob f;
  f.file_id = "f1";
  f.operation = kOpUpload;
  f.user_id = "u1";
  ASSERT_TRUE(f.Insert(store(), store().db()).ok());
  FileJob fdup = f;
  fdup.id.clear();
  EXPECT_FALSE(fdup.Insert(store(), store().db()).ok());
}

TEST_F(TableRulesTest, ArchivingAPackageTwiceFailsAndBothJobOperationsFit) {
  PackageArchive pa;
  pa.package_id = "p1";
  pa.title = "t";
  ASSERT_TRUE(pa.Insert(store(), store().db()).ok());
  // The same object again: one package_id can be archived once, and the second attempt reports
  // kDuplicate.
  auto again = pa.Insert(store(), store().db());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, db::ErrorKind::kDuplicate);

  // Same package and user, but different job ids and operations, so neither archive row may block
  // the other.
  PackageJobArchive up, down;
  up.package_job_id = "j1";
  up.package_id = down.package_id = "p1";
  up.user_id = down.user_id = "u1";
  up.operation = kOpUpload;
  down.package_job_id = "j2";
  down.operation = kOpDownload;
  EXPECT_TRUE(up.Insert(store(), store().db()).ok());
  EXPECT_TRUE(down.Insert(store(), store().db()).ok());
}

TEST_F(TableRulesTest, AnOperationLogRowNeedsAnAction) {
  // Leaves out action. The refusal shows that the column has no default to fall back on.
  auto r = store().db().Exec("INSERT INTO log_op (id, operator_id) VALUES ('x', 'u1')");
  EXPECT_FALSE(r.ok());
  LogOperation op;
  op.operator_id = "u1";
  op.action = 5;
  EXPECT_TRUE(op.Insert(store(), store().db()).ok());
  // Insert filled in the id, which was empty before, with 24 characters, as many as the id columns
  // of VARCHAR(24) hold.
  EXPECT_EQ(op.id.size(), 24u);
}

TEST_F(SyncTest, WidensAnOldVarcharBitmapAndKeepsItsValues) {
  // An older form of the table, with the bitmap limited to 255 characters. The archive table below
  // has the same limit and must be widened in the same run.
  Sql("CREATE TABLE file_job (id VARCHAR(24) NOT NULL PRIMARY KEY, file_id VARCHAR(24) NOT NULL, "
      "operation INT NOT NULL, user_id VARCHAR(24) NOT NULL, segs_state_bitmap VARCHAR(255))");
  Sql("INSERT INTO file_job (id, file_id, operation, user_id, segs_state_bitmap) VALUES ('j1','f1',1,'u1','0b101')");
  Sql("CREATE TABLE archive_filejob (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, file_id VARCHAR(24) NOT NULL, "
      "operation INT NOT NULL, user_id VARCHAR(24) NOT NULL, segs_state_bitmap VARCHAR(255))");
  std::vector<std::string> changes;
  auto st = SyncTables(store(), &changes);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(ColumnType("file_job", "segs_state_bitmap"), "text");
  EXPECT_EQ(ColumnType("archive_filejob", "segs_state_bitmap"), "text");
  // The entry's exact text is part of the check: "widen column", then table and column joined by a
  // dot.
  EXPECT_NE(std::find(changes.begin(), changes.end(), "widen column file_job.segs_state_bitmap"), changes.end());

  // Reading through the model also needs the columns that the old table lacked, so this shows that
  // the row is usable and not merely still there.
  auto old = GetFileJobById(store(), "j1");
  ASSERT_TRUE(old.ok()) << old.error().message;
  EXPECT_EQ(old->segs_state_bitmap, "0b101");
  // The widened column now keeps the state of several hundred segments.
  FileJob j = *old;
  // With one character per segment, as in 0b101, 700 states cannot fit into the old 255. Every
  // third segment is set, and 699 is a multiple of 3, so the last one reads back as 1 below.
  for (size_t i = 0; i < 700; ++i) j.SetSegState(i, i % 3 == 0 ? 1 : 0);
  ASSERT_TRUE(j.Save(store()).ok());
  auto back = GetFileJobById(store(), "j1");
  ASSERT_TRUE(back.ok());
  // segs_state has to be decoded from the stored text before it is read; an empty result means
  // that this worked.
  ASSERT_TRUE(back->LoadSegsState().empty());
  ASSERT_EQ(back->segs_state->size(), 700u);
  EXPECT_EQ((*back->segs_state)[699], 1);

  std::vector<std::string> again;
  ASSERT_TRUE(SyncTables(store(), &again).ok());
  EXPECT_TRUE(again.empty()) << again.front();
}

// Tables made before a column was widened: the synchronisation widens each
// one, keeps its rows, and the values that the old width refused now fit.
TEST_F(SyncTest, WidensOldOperatorAndPeerColumnsAndKeepsTheirValues) {
  Sql("CREATE TABLE log_op (id VARCHAR(24) NOT NULL PRIMARY KEY, operator_id VARCHAR(24), action INT NOT NULL)");
  Sql("INSERT INTO log_op (id, operator_id, action) VALUES ('o1', 'u1', 5)");
  Sql("CREATE TABLE archive_filejob (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, file_id VARCHAR(24) NOT NULL, "
      "operation INT NOT NULL, user_id VARCHAR(24) NOT NULL, peer_ips VARCHAR(255))");
  Sql("INSERT INTO archive_filejob (file_id, operation, user_id, peer_ips) VALUES ('f1', 1, 'u1', '10.0.0.1')");
  std::vector<std::string> changes;
  auto st = SyncTables(store(), &changes);
  ASSERT_TRUE(st.ok()) << st.error().message;
  struct Case {
    const char* table;
    const char* column;
    const char* type;
    const char* kept;
  };
  // operator_id is varchar before and after, so its type cannot show the widening; the entry in
  // the change list does. peer_ips changes to text and shows it both ways.
  for (const Case& c : {Case{"log_op", "operator_id", "varchar", "u1"},
                        Case{"archive_filejob", "peer_ips", "text", "10.0.0.1"}}) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(ColumnType(c.table, c.column), c.type);
    EXPECT_NE(std::find(changes.begin(), changes.end(), std::string("widen column ") + c.table + "." + c.column),
              changes.end());
    // No WHERE is needed, as each of the two tables holds the single row inserted above.
    auto v = store().db().QueryRow(std::string("SELECT `") + c.column + "` FROM `" + c.table + "`");
    ASSERT_TRUE(v.ok() && v->has_value());
    EXPECT_EQ((*v)->Str(size_t{0}), c.kept);
  }
  LogOperation op;
  // 8 characters of prefix plus 24 make 32, too long for the old VARCHAR(24).
  op.operator_id = "company:" + std::string(24, 'c');
  op.action = 5;
  EXPECT_TRUE(op.Insert(store(), store().db()).ok());
  std::string ips;
  // Twenty addresses of 15 characters and 19 commas make 319 characters, more than the old 255.
  for (int i = 0; i < 20; ++i) ips += (i ? "," : "") + std::string("192.168.100.") + std::to_string(100 + i);
  EXPECT_TRUE(store().db().Exec("UPDATE archive_filejob SET peer_ips=?", {ips}).ok());

  std::vector<std::string> again;
  ASSERT_TRUE(SyncTables(store(), &again).ok());
  EXPECT_TRUE(again.empty()) << again.front();
}

// A schema whose default collation is not utf8mb4's own default: the
// manager's tables take it, and the transfer tables must match them.
class SyncCollationTest : public testing::DbTest {
 protected:
  bool WithSync() const override { return false; }
  bool WithManagerTables() const override { return false; }
};

TEST_F(SyncCollationTest, CreatedTablesTakeTheSchemaCollationSoJoinsWithTheManagersTablesWork) {
  // Must come before ApplyFixture: a new schema default applies to tables created later and leaves
  // existing ones as they are.
  Sql("ALTER DATABASE `" + name() + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  ApplyFixture();
  // An ASSERT that fails inside ApplyFixture ends that function and not the test, so the test has
  // to stop itself here.
  if (HasFatalFailure()) return;
  std::vector<std::string> changes;
  auto st = SyncTables(store(), &changes);
  ASSERT_TRUE(st.ok()) << st.error().message;
  for (const char* t : {"package", "file", "package_job", "archive_filejob"}) {
    auto c = store().db().QueryRow(
        "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND TABLE_NAME=?", {name(), t});
    ASSERT_TRUE(c.ok() && c->has_value());
    EXPECT_EQ((*c)->Str(size_t{0}), "utf8mb4_unicode_ci") << t;
  }
  Sql("INSERT INTO company (id, name, storage_quota) VALUES ('c1', 'Co', 100)");
  Sql("INSERT INTO project (id, name, company_id) VALUES ('w1', 'W', 'c1')");
  Package p;
  p.id = "p1";
  p.project_id = "w1";
  p.title = "t";
  p.size = 42;
  ASSERT_TRUE(p.Insert(store(), store().db()).ok());
  // Goes from the company through its project to the package, and so compares id columns of
  // manager tables with those of transfer tables. With different collations on the two sides, the
  // server would refuse the comparison with an error.
  auto used = GetCompanyUsedQuota(store(), "c1");
  ASSERT_TRUE(used.ok()) << used.error().message;
  ASSERT_EQ(used->size(), 1u);
  EXPECT_EQ((*used)[0].size, 42u);

  std::vector<std::string> again;
  ASSERT_TRUE(SyncTables(store(), &again).ok());
  EXPECT_TRUE(again.empty()) << again.front();
}

// The platform schema script provisions the transfer tables exactly as the
// synchronisation makes them: applied to an empty schema (twice, as an
// operator may), the synchronisation at the service's start finds nothing to
// change.
class PlatformScriptTest : public testing::DbTest {
 protected:
  // WithManagerTables keeps its default, so the schema script has already been applied when a test
  // body starts.
  bool WithSync() const override { return false; }
};

TEST_F(PlatformScriptTest, AppliesTwiceAndLeavesTheSynchronisationNothingToChange) {
  ApplyFixture();  // the second application: every statement is CREATE TABLE IF NOT EXISTS
  if (HasFatalFailure()) return;
  std::vector<std::string> changes;
  // Nothing has synchronised this schema yet, so an empty list means that the script alone made
  // every column and index that SyncTables looks for.
  auto st = SyncTables(store(), &changes);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(changes.empty()) << changes.front();
  for (const char* t : {"user", "server_config", "zone", "company", "project", "storage_file", "js_user_quota_insert",
                        "package", "archive_filejob"}) {
    auto n = store().db().QueryInt64(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND TABLE_NAME=?", {name(), t});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1) << t;
  }
  // Accounts and addresses compare byte for byte.
  Sql("INSERT INTO user (user_id, password, account, email) VALUES ('u1', 'x', 'Alice', 'A@x.org')");
  // Differs from the first user's account and address in case alone, yet is accepted, and the
  // count for 'alice' finds one row and not two.
  Sql("INSERT INTO user (user_id, password, account, email) VALUES ('u2', 'x', 'alice', 'a@x.org')");
  auto n = store().db().QueryInt64("SELECT COUNT(*) FROM user WHERE account = ?", {"alice"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  // A new user_id with an account that is already stored byte for byte is refused.
  EXPECT_FALSE(store().db().Exec("INSERT INTO user (user_id, password, account) VALUES ('u3', 'x', 'Alice')").ok());
}

// A package row written without is_deleted is live (0), and none can be
// unknown (NULL), whether the table came from the schema script or from the
// synchronisation: listings of live packages and checks of deleted ones
// then agree on every row.
void ExpectPackagesLiveOrDeleted(db::Database& d) {
  ASSERT_TRUE(d.Exec("INSERT INTO package (id, project_id, title) VALUES ('p1', 'w1', 't')").ok());
  auto live = d.QueryInt64("SELECT COUNT(*) FROM package WHERE project_id = 'w1' AND is_deleted = 0");
  ASSERT_TRUE(live.ok()) << live.error().message;
  EXPECT_EQ(*live, 1);
  // Leaving the column out gives 0, but an explicit NULL must be refused, or the row would match
  // neither is_deleted = 0 nor is_deleted = 1.
  auto unknown = d.Exec("INSERT INTO package (id, project_id, title, is_deleted) VALUES ('p2', 'w1', 't', NULL)");
  EXPECT_FALSE(unknown.ok());
}

TEST_F(PlatformScriptTest, APackageIsLiveOrDeletedNeverUnknown) { ExpectPackagesLiveOrDeleted(store().db()); }

// After the upgrade script (as an operator runs it, with the mariadb client)
// has given a database made without them the jobs' unique keys, the table
// descriptors agree with the tables: nothing is left to add. The script's
// stop on repeated rows is tested per key with the other keys of the script.
TEST_F(PlatformScriptTest, UpgradedJobKeysAgreeWithTheTables) {
  // Dropping both keys turns the freshly made tables into ones that still need the upgrade.
  Sql("ALTER TABLE package_job DROP INDEX UQE_package_job_pkgjob");
  Sql("ALTER TABLE file_job DROP INDEX UQE_file_job_filejob");
  auto run = tarni::testing::RunMariadbClient(tarni::testing::RequireMysql(), name(), TARNI_UPGRADE_SQL);
  ASSERT_EQ(run.status, 0) << run.output;
  // The two inserts must not both succeed. j2 repeats the package, operation and user of j1 under
  // another id, which the restored key refuses; it is tried once j1 has gone in.
  EXPECT_FALSE(store().db().Exec("INSERT INTO package_job (id, package_id, operation, user_id) VALUES ('j1', 'p1', 2, 'u1')").ok() &&
               store().db().Exec("INSERT INTO package_job (id, package_id, operation, user_id) VALUES ('j2', 'p1', 2, 'u1')").ok());
  // An empty list shows that the script's keys have the form that SyncTables expects; otherwise it
  // would report a change here.
  std::vector<std::string> changes;
  ASSERT_TRUE(SyncTables(store(), &changes).ok());
  EXPECT_TRUE(changes.empty()) << changes.front();
}

// Runs the same check as the platform script test, this time on tables that SyncTables made from
// nothing, so the two ways of creating them cannot drift apart in this column.
TEST_F(SyncTest, APackageIsLiveOrDeletedNeverUnknown) {
  ASSERT_TRUE(SyncTables(store()).ok());
  ExpectPackagesLiveOrDeleted(store().db());
}

}  // namespace
}  // namespace tarni::transfer::models
