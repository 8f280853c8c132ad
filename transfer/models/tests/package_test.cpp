/*
 * Checks the package, file, storage-file and manager-table queries against the database behind
 * store(). Each database test seeds rows, through the models' own Insert and Save calls or as raw
 * SQL, then reads them back with the query functions and compares values, counts and error kinds.
 * A lookup of one missing row is expected to fail with an error that IsNotExist recognises, while
 * a listing such as GetBunchFiles succeeds with an empty result. The segment size test works on
 * plain File values and needs no database.
 */
#include <gtest/gtest.h>

#include <set>

#include "transfer/models/job.h"
#include "transfer/models/package.h"
#include "transfer/models/tests/fixture.h"

namespace tarni::transfer::models {
namespace {

class PackageModelTest : public testing::DbTest {
 protected:
  // Inserts the row at once, outside a transaction. A failed insert is recorded by EXPECT and the
  // test goes on, because ASSERT cannot be used in a function that returns a value.
  Package MakePackage(const std::string& id, const std::string& project = "w1") {
    Package p;
    p.id = id;
    p.project_id = project;
    p.title = "title " + id;
    EXPECT_TRUE(p.Insert(store(), store().db()).ok());
    return p;
  }
  // Builds the value without storing it; the caller passes it to InsertFiles. The package need not
  // exist, since several tests use package ids that have no package row.
  File MakeFile(const std::string& id, const std::string& package_id, int type, uint64_t size) {
    File f;
    f.id = id;
    f.package_id = package_id;
    f.name = id;
    f.path = "/" + id;
    f.type = type;
    f.size = f.origin_size = size;
    return f;
  }
};

TEST_F(PackageModelTest, SoftDeletedPackageIsHiddenOnlyFromGetPackage) {
  MakePackage("p1");
  ASSERT_TRUE(GetPackage(store(), "p1").ok());
  // The delete takes the transaction as an argument, and the status it returns comes back through
  // InTransaction, so one check covers both.
  auto st = store().InTransaction([&](db::Tx& tx) { return PackageSoftDelete(store(), tx, "p1", "u9"); });
  ASSERT_TRUE(st.ok());
  auto hidden = GetPackage(store(), "p1");
  ASSERT_FALSE(hidden.ok());
  EXPECT_TRUE(IsNotExist(hidden.error()));
  EXPECT_EQ(hidden.error().message, "model not existed");
  EXPECT_EQ(hidden.error().kind, ErrorKind::kNotFound);
  // GetPackageByID still returns the row, with the user and time of the deletion, and so differs
  // from GetPackage. An id that was never stored is a not-exist error in both.
  auto by_id = GetPackageByID(store(), "p1");
  ASSERT_TRUE(by_id.ok());
  EXPECT_TRUE(by_id->is_deleted);
  EXPECT_EQ(by_id->deleted_by, "u9");
  EXPECT_TRUE(by_id->deleted_at.has_value());
  EXPECT_TRUE(GetPackageUnscoped(store(), "p1").ok());
  EXPECT_TRUE(IsNotExist(GetPackageByID(store(), "nope").error()));
}

TEST_F(PackageModelTest, SaveWritesEveryColumnAndPartialSavesWriteTheirs) {
  Package p = MakePackage("p1");
  p.notes = "n";
  // Needs more than 32 bits. SaveSize replaces it with 77 before the row is read back, so the
  // later check shows that the partial save wins over the full one.
  p.size = 1ull << 40;
  p.expires = 3600;
  p.is_closed = true;
  ASSERT_TRUE(p.Save(store()).ok());
  ASSERT_TRUE(p.SaveDownloadable(store(), true).ok());
  ASSERT_TRUE(p.SaveSize(store(), 77).ok());
  auto back = GetPackage(store(), "p1");
  ASSERT_TRUE(back.ok());
  // notes, expires and is_closed come from the full Save. Finding them intact shows that the two
  // partial saves after it left the other columns alone.
  EXPECT_EQ(back->notes, "n");
  EXPECT_EQ(back->size, 77u);
  EXPECT_EQ(back->expires, 3600);
  EXPECT_TRUE(back->is_closed);
  EXPECT_TRUE(back->is_downloadable);
  EXPECT_TRUE(back->downloadable_at.has_value());
  EXPECT_EQ(back->String(), "<Package(id:p1 title:title p1 num_files:0 size:77 num_files_file:0)>");
}

TEST_F(PackageModelTest, FilesOnlyFlagAndCountedPages) {
  MakePackage("p1");
  std::vector<File> files;
  for (int i = 0; i < 35; ++i) {
    char id[8];
    // Zero padding makes the text order of the ids equal to their numeric order, which the page
    // checks below rely on.
    std::snprintf(id, sizeof id, "f%02d", i);
    // Every fifth file gets type 2: i = 0, 5, ..., 30 makes 7 of them and leaves 28 of type 1.
    files.push_back(MakeFile(id, "p1", i % 5 == 0 ? 2 : 1, 10));
  }
  // Belongs to another package, so a query that forgot its package filter would count 36 files
  // instead of 35.
  files.push_back(MakeFile("other", "p2", 1, 10));
  ASSERT_TRUE(store().InTransaction([&](db::Tx& tx) { return InsertFiles(store(), tx, files); }).ok());

  auto all = GetPackageFiles(store(), "p1");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 35u);
  auto regular = GetPackageFiles(store(), "p1", nullptr, true);
  ASSERT_TRUE(regular.ok());
  EXPECT_EQ(regular->size(), 28u);
  for (const auto& f : *regular) EXPECT_EQ(f.type, 1);

  // Ten rows per page, page 3, counted from 1: the first 20 rows are skipped, which leaves f20 to
  // f29. The call fills in total_num with the count over all pages, not with the 10 rows returned.
  Pagination page{10, 3, 0};
  auto third = GetPackageFiles(store(), "p1", &page);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(page.total_num, 35);
  ASSERT_EQ(third->size(), 10u);
  EXPECT_EQ(third->front().id, "f20");
  EXPECT_EQ(third->back().id, "f29");
  // Walking every page visits every file once.
  std::set<std::string> seen;
  // The pages hold 10, 10, 10 and 5 rows. A row repeated on two pages would push another one out,
  // and the set would end with fewer than 35 ids.
  for (int no = 1; no <= 4; ++no) {
    Pagination p{10, no, 0};
    auto rows = GetPackageFiles(store(), "p1", &p);
    ASSERT_TRUE(rows.ok());
    for (const auto& f : *rows) seen.insert(f.id);
  }
  EXPECT_EQ(seen.size(), 35u);

  EXPECT_EQ(*CountPackageFiles(store(), "p1"), 35);
  // 35 files of 10 bytes, both types included. For a package without files the sum is 0 and not an
  // error, although SQL's SUM over no rows yields NULL.
  EXPECT_EQ(*SumPackageFileSize(store(), "p1", false), 350u);
  EXPECT_EQ(*SumPackageFileSize(store(), "empty", true), 0u);
}

TEST_F(PackageModelTest, BunchFilesAreDistinctAcrossSeveralJobs) {
  MakePackage("p1");
  std::vector<File> files = {MakeFile("f1", "p1", 1, 5), MakeFile("f2", "p1", 1, 5)};
  ASSERT_TRUE(InsertFiles(store(), store().db(), files).ok());
  // Two matching jobs of one user can only exist without the unique key
  // (schemas made before it): drop it to make them.
  PackageJob j1;
  j1.package_id = "p1";
  j1.user_id = "u1";
  j1.operation = kOpDownload;
  ASSERT_TRUE(j1.Insert(store(), store().db()).ok());
  Sql("ALTER TABLE package_job DROP INDEX UQE_package_job_pkgjob");
  // The literal 2 has to equal kOpDownload, or this row would not match the query below and the
  // test would no longer have two matching jobs.
  Sql("INSERT INTO package_job (id, package_id, operation, user_id, is_deleted) VALUES ('dup', 'p1', 2, 'u1', 0)");
  // Two files joined with two matching jobs make four rows, so a result of 2 shows that repeats
  // are removed. The unknown id is passed over without an error.
  auto r = GetBunchFiles(store(), {"f1", "f2", "missing"}, "u1", kOpDownload);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->size(), 2u);
  auto none = GetBunchFiles(store(), {"f1"}, "u2", kOpDownload);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // An empty user and operation 0 switch those two filters off: f2 is found although its jobs
  // belong to u1.
  auto any = GetBunchFiles(store(), {"f2"}, "", 0);
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->size(), 1u);
}

TEST_F(PackageModelTest, FileUpdatesWriteOnlyGivenValues) {
  std::vector<File> files = {MakeFile("f1", "p1", 1, 5)};
  ASSERT_TRUE(InsertFiles(store(), store().db(), files).ok());
  // Size 0 and empty strings mean "not given" to these updates: the calls succeed and the row
  // keeps its old values.
  ASSERT_TRUE(UpdateFileSize(store(), "f1", 0).ok());
  ASSERT_TRUE(UpdateFileStorage(store(), "f1", "").ok());
  ASSERT_TRUE(UpdateFilePath(store(), "f1", "").ok());
  auto f = GetFile(store(), "f1");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(f->path, "/f1");
  EXPECT_TRUE(IsNotExist(GetFileHasStorage(store(), "p1").error()));
  ASSERT_TRUE(UpdateFileSize(store(), "f1", 9).ok());
  ASSERT_TRUE(UpdateFileStorage(store(), "f1", "fs://z/n/s/x").ok());
  f = GetFile(store(), "f1");
  EXPECT_EQ(f->size, 9u);
  // origin_size started at 5 like size, so 9 here shows that UpdateFileSize writes both columns.
  EXPECT_EQ(f->origin_size, 9u);
  EXPECT_EQ(GetFileHasStorage(store(), "p1")->id, "f1");
}

TEST(FileSegmentSizeTest, SizesAndImpossibleSegmenting) {
  File f;
  f.size = 250;
  f.num_segs = 3;
  f.seg_avg_size = 100;
  // 250 bytes in segments of 100: indexes 0 and 1 are full, and the last one gets 250 - 2 * 100 =
  // 50. Indexes outside 0 to 2 have size 0.
  EXPECT_EQ(f.SegmentSize(0), 100u);
  EXPECT_EQ(f.SegmentSize(1), 100u);
  EXPECT_EQ(f.SegmentSize(2), 50u);
  EXPECT_EQ(f.SegmentSize(3), 0u);
  EXPECT_EQ(f.SegmentSize(-1), 0u);
  // A 0-byte file that kept a client's segment count: no underflow.
  File empty;
  empty.size = 0;
  empty.num_segs = 3;
  empty.seg_avg_size = 100;
  // Index 2 is the last segment, where the remainder would be 0 - 2 * 100, a huge number in
  // unsigned arithmetic.
  EXPECT_EQ(empty.SegmentSize(2), 0u);
  EXPECT_EQ(empty.SegmentSize(0), 0u);
  File one;
  one.size = 0;
  one.num_segs = 1;
  EXPECT_EQ(one.SegmentSize(0), 0u);
}

TEST_F(PackageModelTest, StorageFileIdsMatchWholePathsOnly) {
  auto insert = [&](const std::string& path) {
    StorageFile f;
    f.file_id = "f";
    f.path = path;
    auto id = InsertStorageFile(store(), store().db(), f);
    // EXPECT and a fallback id of 0, because ASSERT cannot be used in a lambda that returns a
    // value.
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  };
  int64_t ab = insert("/arch/ab");
  int64_t a = insert("/arch/a");
  int64_t pct = insert("/arch/100%_x");
  // A decoy: used as a LIKE pattern, "/arch/100%_x" would match this path as well, with % standing
  // for "ab".
  insert("/arch/100ab_x");
  auto ids = GetStorageFileIDs(store(), {"/arch/a", "/arch/ab", "/arch/ab"});
  ASSERT_TRUE(ids.ok());
  // The ids follow the order of the requested paths, not the order of insertion, and a path asked
  // for twice gives its id twice.
  EXPECT_EQ(*ids, (std::vector<int64_t>{a, ab, ab}));
  // LIKE wildcards in a path are plain characters.
  ids = GetStorageFileIDs(store(), {"/arch/100%_x"});
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<int64_t>{pct}));
  ids = GetStorageFileIDs(store(), {"%"});
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
  // An empty path is refused, not taken as "every row".
  auto bad = GetStorageFileIDs(store(), {"/arch/a", ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::kInvalidArgument);
  // Soft-deleted copies are not seen again.
  auto n = store().InTransaction([&](db::Tx& tx) -> Status {
    auto r = StorageFilesSoftDelete(store(), tx, {a});
    if (!r.ok()) return r.error();
    EXPECT_EQ(*r, 1u);
    return {};
  });
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(GetStorageFileIDs(store(), {"/arch/a"})->empty());
  EXPECT_TRUE(IsNotExist(GetStorageFile(store(), a).error()));
  EXPECT_EQ(GetStorageFile(store(), ab)->path, "/arch/ab");
}

TEST_F(PackageModelTest, ManagerTables) {
  EXPECT_TRUE(IsNotExist(GetServerConfig(store()).error()));
  // Two rows are stored, and GetServerConfig is expected to return the first. With the table still
  // empty, the call above gives a not-exist error.
  Sql("INSERT INTO server_config (tarni_manager_code, max_upload_bps, max_download_bps, package_delete_expire, "
      "server_name, server_type) VALUES ('tc1', 100, 200, 7, 'srv', 'std'), ('second', 0, 0, 0, '', '')");
  auto c = GetServerConfig(store());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->tarni_manager_code, "tc1");
  EXPECT_EQ(c->max_download_bps, 200);
  EXPECT_EQ(c->package_delete_expire, 7);
  Sql("INSERT INTO zone (id, name, host, secret_key, description) VALUES ('z2', 'B', 'http://b', 'kb', ''), "
      "('z1', 'A', 'http://a', 'ka', 'first')");
  auto zones = GetZones(store());
  ASSERT_TRUE(zones.ok());
  ASSERT_EQ(zones->size(), 2u);
  auto z = GetZone(store(), "z1");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->secret_key, "ka");
  EXPECT_TRUE(IsNotExist(GetZone(store(), "z3").error()));
}

TEST_F(PackageModelTest, CompanyExpiryIsStrictlyBeforeTheCurrentSecond) {
  TimePoint now = Now();
  // c1 expires exactly at now, the instant handed to the check below. NULL and the epoch both
  // count as unset, so c2 and c3 stay valid while c4 has expired.
  Sql("INSERT INTO company (id, name, expired_at) VALUES ('c1', 'Co', ?), ('c2', 'Unset', NULL), "
      "('c3', 'Epoch', '1970-01-01 00:00:00'), ('c4', 'Past', '2001-01-01 00:00:00')",
      {now});
  auto same = CheckCompanyIsExpiredAt(store(), "c1", now);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);
  auto later = CheckCompanyIsExpiredAt(store(), "c1", now + std::chrono::seconds(1));
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(*later);
  // An unset expiry never expires; a real one in the past has.
  EXPECT_FALSE(*CheckCompanyIsExpired(store(), "c2"));
  EXPECT_FALSE(*CheckCompanyIsExpired(store(), "c3"));
  EXPECT_TRUE(*CheckCompanyIsExpired(store(), "c4"));
  // An unknown company is an error and not a "not expired" answer, so callers have to check ok()
  // before they read the value.
  auto missing = CheckCompanyIsExpired(store(), "c9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Company(c9) not exist!");
}

TEST_F(PackageModelTest, QuotaQueries) {
  Sql("INSERT INTO company (id, name, storage_quota) VALUES ('c1', 'Co', 5000), ('c2', 'Other', 9)");
  Sql("INSERT INTO project (id, name, company_id) VALUES ('w1', 'A', 'c1'), ('w2', 'B', 'c1'), ('w3', 'C', 'c2')");
  Package p1 = MakePackage("p1", "w1");
  Package p2 = MakePackage("p2", "w2");
  Package p3 = MakePackage("p3", "w2");
  Package p4 = MakePackage("p4", "w3");
  ASSERT_TRUE(p1.SaveSize(store(), 100).ok());
  ASSERT_TRUE(p2.SaveSize(store(), 20).ok());
  ASSERT_TRUE(p3.SaveSize(store(), 3).ok());
  ASSERT_TRUE(p4.SaveSize(store(), 1000).ok());
  ASSERT_TRUE(store().InTransaction([&](db::Tx& tx) { return PackageSoftDelete(store(), tx, "p3", "u"); }).ok());

  // Takes a project id and finds the company through it, whereas GetCompanyUsedQuota takes the
  // company id. The size field carries the quota in the first result and the used bytes in the
  // second.
  auto quota = GetCompanyStorageQuota(store(), "w2");
  ASSERT_TRUE(quota.ok());
  ASSERT_EQ(quota->size(), 1u);
  EXPECT_EQ((*quota)[0].id, "c1");
  EXPECT_EQ((*quota)[0].size, 5000u);
  auto used = GetCompanyUsedQuota(store(), "c1");
  ASSERT_TRUE(used.ok()) << used.error().message;
  ASSERT_EQ(used->size(), 1u);
  // 100 from w1 plus 20 from w2.
  EXPECT_EQ((*used)[0].size, 120u);  // p3 is deleted, p4 belongs to c2
  EXPECT_TRUE(GetCompanyUsedQuota(store(), "none")->empty());
}

TEST_F(PackageModelTest, WorkspaceIds) {
  Sql("INSERT INTO company (id, name) VALUES ('c1', 'Co')");
  Sql("INSERT INTO project (id, name, company_id) VALUES ('w1', 'A', 'c1'), ('w2', 'Twin', 'c1'), "
      "('w3', 'Twin', 'c1')");
  auto all = GetWorkspaceIDs(store(), "Co", "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  auto one = GetWorkspaceIDs(store(), "Co", "A");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, std::vector<std::string>{"w1"});
  // An empty company name gives 107, a project name without a match 300, and a name shared by two
  // projects 151. An unknown company with no project name is not an error but an empty list.
  EXPECT_EQ(GetWorkspaceIDs(store(), "", "A").error().code, 107);
  EXPECT_EQ(GetWorkspaceIDs(store(), "", "A").error().kind, ErrorKind::kInvalidArgument);
  EXPECT_EQ(GetWorkspaceIDs(store(), "Co", "Nope").error().code, 300);
  EXPECT_EQ(GetWorkspaceIDs(store(), "Co", "Twin").error().code, 151);
  auto none = GetWorkspaceIDs(store(), "NoCo", "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(PackageModelTest, SoftDeletedWalkSkipsNothingWhileRowsLeave) {
  for (int i = 0; i < 25; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "p%02d", i);
    MakePackage(id);
    ASSERT_TRUE(store().InTransaction([&](db::Tx& tx) { return PackageSoftDelete(store(), tx, id, "u"); }).ok());
  }
  // The delayed deletion removes each page's rows before reading the next.
  std::set<std::string> visited;
  // Each page starts after the last id seen, not at a row offset. With an offset, deleting p00 to
  // p09 and then skipping 10 rows would pass over p10 to p19.
  IdPage page{"", 10};
  for (;;) {
    auto rows = GetPackagesSoftDeleted(store(), &page);
    ASSERT_TRUE(rows.ok());
    if (rows->empty()) break;
    for (const auto& p : *rows) {
      visited.insert(p.id);
      ASSERT_TRUE(store().InTransaction([&](db::Tx& tx) { return PackageDelete(store(), tx, p.id); }).ok());
    }
    // Read from the rows in memory, so it still works though the row itself has just been deleted.
    // The pages hold 10, 10 and 5 rows, and the empty fourth one ends the loop.
    page.after_id = rows->back().id;
  }
  EXPECT_EQ(visited.size(), 25u);
  EXPECT_TRUE(GetPackagesSoftDeleted(store())->empty());
}

TEST_F(PackageModelTest, PackagesWithExpires) {
  Package a = MakePackage("a");
  a.expires = 10;
  ASSERT_TRUE(a.Save(store()).ok());
  MakePackage("b");  // no expiry
  Package c = MakePackage("c");
  c.expires = 5;
  // Save writes the deleted flag directly. c has an expiry too, so the flag alone must keep it out
  // of the result.
  c.is_deleted = true;
  ASSERT_TRUE(c.Save(store()).ok());
  auto rows = GetPackagesWithExpires(store());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, "a");
}

}  // namespace
}  // namespace tarni::transfer::models
