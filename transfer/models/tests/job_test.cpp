/*
 * Exercises the job and task models: the segment bitmap in memory first, then inserts, saves,
 * resets, counts, filters and paging against a real database. JobModelTest supplies short helpers
 * that insert a package or a job, and Sql() sets values the models do not write themselves, such
 * as NULL flags or fixed creation times. Each database test starts with empty job tables, so the
 * expected counts are exact and depend on the rows inserted in that test alone.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "transfer/models/job.h"
#include "transfer/models/tests/fixture.h"

namespace tarni::transfer::models {
namespace {

TEST(SegmentBitmapTest, LoadAndSave) {
  FileJob j;
  j.segs_state_bitmap = "0b1101";
  // LoadSegsState returns an error text, and an empty one means success. The first digit after
  // "0b" is segment 0, so "0b1101" gives 1, 1, 0, 1.
  ASSERT_EQ(j.LoadSegsState(), "");
  EXPECT_EQ(*j.segs_state, (std::vector<int>{1, 1, 0, 1}));
  j.segs_state = std::vector<int>{1, 0};
  j.SegsStateToString();
  EXPECT_EQ(j.segs_state_bitmap, "0b10");
  // An empty vector is written as an empty string, not as a bare "0b" prefix.
  j.segs_state = std::vector<int>{};
  j.SegsStateToString();
  EXPECT_EQ(j.segs_state_bitmap, "");
  j.segs_state_bitmap = "0b1";
  j.segs_state.reset();
  j.SegsStateToString();  // never loaded: unchanged
  EXPECT_EQ(j.segs_state_bitmap, "0b1");
  for (const char* bad : {"1b01", "0", "b0"}) {
    FileJob k;
    k.segs_state_bitmap = bad;
    EXPECT_EQ(k.LoadSegsState(), kErrInvalidBitmap) << bad;
  }
  // An empty bitmap is valid input. It gives a vector that is present but empty, which differs
  // from the unset state that SegsStateToString leaves alone.
  FileJob e;
  EXPECT_EQ(e.LoadSegsState(), "");
  EXPECT_TRUE(e.segs_state.has_value());
  EXPECT_TRUE(e.segs_state->empty());
}

TEST(SegmentBitmapTest, SetSegStateAndMarkDone) {
  FileJob j;
  // Setting a segment on a job whose state was not loaded creates the vector and fills the gap
  // with zeros: index 4 gives five entries.
  j.SetSegState(4, 1);
  EXPECT_EQ(*j.segs_state, (std::vector<int>{0, 0, 0, 0, 1}));
  File f;
  f.num_segs = 3;
  f.origin_size = 99;
  FileJob d;
  // MarkTransferDone writes the bitmap string itself, one digit for each of the file's three
  // segments, and takes the finished size from origin_size. It also raises finished_times from 0
  // to 1 and sets both times, even though the job was not started before.
  d.MarkTransferDone(f);
  EXPECT_EQ(d.segs_state_bitmap, "0b111");
  EXPECT_EQ(d.state, kFileJobFinished);
  EXPECT_EQ(d.finished_size, 99u);
  EXPECT_EQ(d.finished_times, 1);
  EXPECT_TRUE(d.start_at && d.finish_at);
  EXPECT_STREQ(OperationLetter(1), "u");
  EXPECT_STREQ(OperationLetter(2), "d");
  EXPECT_STREQ(OperationLetter(7), "?");
}

class JobModelTest : public testing::DbTest {
 protected:
  void MakePackage(const std::string& id, const std::string& title, const std::string& project = "w1") {
    Package p;
    p.id = id;
    p.title = title;
    p.project_id = project;
    ASSERT_TRUE(p.Insert(store(), store().db()).ok());
  }
  PackageJob MakeJob(const std::string& pkg, const std::string& user, int op, int state = 0) {
    PackageJob j;
    j.package_id = pkg;
    j.user_id = user;
    j.operation = op;
    j.state = state;
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a job.
    EXPECT_TRUE(j.Insert(store(), store().db()).ok());
    return j;
  }
};

TEST_F(JobModelTest, BitmapOfSeveralHundredSegmentsRoundTrips) {
  FileJob j;
  j.file_id = "f1";
  j.user_id = "u1";
  j.operation = kOpUpload;
  j.package_id = "p1";
  for (size_t i = 0; i < 800; ++i) j.SetSegState(i, i % 3 == 0 ? 1 : 0);
  ASSERT_TRUE(j.Insert(store(), store().db()).ok());
  // 799 leaves remainder 1 when divided by 3, so the loop stored 0 there. Turning it to 1 proves
  // that Save rewrites the bitmap right to its last digit. Neither Insert nor Save needs a
  // SegsStateToString call beforehand.
  j.SetSegState(799, 1);
  ASSERT_TRUE(j.Save(store()).ok());
  auto back = GetFileJob(store(), "u1", "f1", kOpUpload);
  ASSERT_TRUE(back.ok());
  // Two characters of prefix and one for each of the 800 segments.
  EXPECT_EQ(back->segs_state_bitmap.size(), 802u);
  ASSERT_EQ(back->LoadSegsState(), "");
  EXPECT_EQ(*back->segs_state, *j.segs_state);
  EXPECT_EQ((*back->segs_state)[799], 1);
  EXPECT_EQ(GetFileJobById(store(), j.id)->segs_state_bitmap, back->segs_state_bitmap);
  EXPECT_EQ(GetUploadFileJob(store(), "f1")->id, j.id);
}

TEST_F(JobModelTest, DownloadJobCountsAndDisabledJobs) {
  MakePackage("p1", "T");
  // The upload job is there to show that the download count and the download list leave it out.
  MakeJob("p1", "up", kOpUpload);
  PackageJob a = MakeJob("p1", "a", kOpDownload);
  PackageJob b = MakeJob("p1", "b", kOpDownload);
  PackageJob c = MakeJob("p1", "c", kOpDownload, kPkgJobFinished);
  PackageJob n = MakeJob("p1", "n", kOpDownload);
  // Insert stores a value in is_disable, so NULL has to be written by hand. The count and the list
  // treat it differently: the count takes NULL as not withdrawn, while the list skips the row.
  Sql("UPDATE package_job SET is_disable=NULL WHERE id=?", {n.id});
  ASSERT_TRUE(b.Disable(store(), "up").ok());
  // a and n (is_disable NULL) are unfinished and count; b is withdrawn; c finished.
  EXPECT_EQ(*CountUnFinishedDownloadPackageJobs(store(), "p1"), 2);
  auto jobs = GetDownloadPackageJobs(store(), "p1");
  ASSERT_TRUE(jobs.ok());
  std::set<std::string> users;
  for (const auto& j : *jobs) users.insert(j.user_id);
  EXPECT_EQ(users, (std::set<std::string>{"a", "c"}));  // not b (disabled), not n (NULL)
  // Soft-deleted packages keep their download jobs in the list.
  ASSERT_TRUE(store().InTransaction([&](db::Tx& tx) { return PackageJobsSoftDelete(store(), tx, "p1"); }).ok());
  EXPECT_EQ(GetDownloadPackageJobs(store(), "p1")->size(), 2u);
  // The soft delete covers the package's upload and download jobs alike. The plain getters then
  // report that the job does not exist, and the Unscoped ones still find it.
  EXPECT_TRUE(IsNotExist(GetPackageJob(store(), "a", "p1", kOpDownload).error()));
  EXPECT_TRUE(GetPackageJobUnscoped(store(), "a", "p1", kOpDownload).ok());
  EXPECT_TRUE(IsNotExist(GetUploadPackageJob(store(), "p1").error()));
  EXPECT_EQ(GetUploadPackageJobUnscoped(store(), "p1")->user_id, "up");
  (void)a;
  (void)c;
}

TEST_F(JobModelTest, SaveFinishAndReset) {
  MakePackage("p1", "T");
  PackageJob j = MakeJob("p1", "u", kOpUpload);
  ASSERT_TRUE(j.SaveFinish(store()).ok());
  // Save follows SaveFinish on the same object, and finished_times must still read 1 afterwards:
  // the later save neither loses the count nor raises it again.
  j.state = kPkgJobFinishedAll;
  j.finish_all_at = Now();
  ASSERT_TRUE(j.Save(store()).ok());
  auto back = GetPackageJob(store(), "u", "p1", kOpUpload);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->state, kPkgJobFinishedAll);
  EXPECT_EQ(back->finished_times, 1);
  EXPECT_TRUE(back->finish_all_at.has_value());
  // Withdraws the job first, so that the reset has is_disable and disable_by to clear.
  ASSERT_TRUE(j.Disable(store(), "x").ok());
  ASSERT_TRUE(store()
                  .InTransaction([&](db::Tx& tx) { return ResetPackageJob(store(), tx, "u", "p1", kOpUpload, true); })
                  .ok());
  back = GetPackageJob(store(), "u", "p1", kOpUpload);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->state, 0);
  EXPECT_FALSE(back->finish_all_at.has_value());
  EXPECT_FALSE(back->finish_at.has_value());
  EXPECT_FALSE(back->is_disable);
  EXPECT_EQ(back->disable_by, "");
  // The reset clears the state, the finish times and the withdrawal, but the number of completed
  // runs is kept.
  EXPECT_EQ(back->finished_times, 1);
}

TEST_F(JobModelTest, FilterOrdersAndStateMask) {
  MakePackage("pa", "alpha");
  MakePackage("pb", "beta");
  MakePackage("pc", "gamma");
  MakeJob("pa", "u1", kOpDownload, 0);
  MakeJob("pb", "u1", kOpDownload, 1);
  MakeJob("pc", "u1", kOpDownload, 3);
  MakeJob("pa", "u2", kOpDownload, 2);
  // Distinct creation times so that the order on them is defined.
  Sql("UPDATE package_job SET create_at = '2024-01-01 00:00:00' WHERE package_id='pa'");
  Sql("UPDATE package_job SET create_at = '2024-01-02 00:00:00' WHERE package_id='pb'");
  Sql("UPDATE package_job SET create_at = '2024-01-03 00:00:00' WHERE package_id='pc'");

  auto ids = [](const std::vector<PackageJob>& v) {
    std::vector<std::string> out;
    for (const auto& j : v) out.push_back(j.package_id);
    return out;
  };
  PackageJobFilter f;
  f.user_id = "u1";
  f.order_by = "-create";
  auto q = BuildPackageJobFilter(f, Now());
  EXPECT_EQ(q.order, " ORDER BY package_job.create_at DESC");
  EXPECT_EQ(ids(*GetPackageJobs(store(), &f)), (std::vector<std::string>{"pc", "pb", "pa"}));

  PackageJobFilter t;
  t.order_by = "-title";
  // The title is a column of the package table, not of the job, so this order needs the package
  // joined to the query.
  EXPECT_EQ(BuildPackageJobFilter(t, Now()).order, " ORDER BY package.title DESC");
  t.operation = kOpDownload;
  t.user_id = "u1";
  EXPECT_EQ(ids(*GetPackageJobs(store(), &t)), (std::vector<std::string>{"pc", "pb", "pa"}));
  t.order_by = "title";
  EXPECT_EQ(ids(*GetPackageJobs(store(), &t)), (std::vector<std::string>{"pa", "pb", "pc"}));

  PackageJobFilter bad;
  // The order ends up as SQL text, so a name that is not a known column must not get into it. Such
  // a value is replaced by the default order, newest first, rather than reported as an error.
  bad.order_by = "title;x";
  EXPECT_EQ(BuildPackageJobFilter(bad, Now()).order, " ORDER BY package_job.create_at DESC");
  bad.order_by = "-no_such_column";
  EXPECT_EQ(BuildPackageJobFilter(bad, Now()).order, " ORDER BY package_job.create_at DESC");

  PackageJobFilter mask;
  mask.user_id = "u1";
  // Bit n of the mask selects state n: 11 is 1 + 2 + 8, hence bits 0, 1 and 3. The mask 2 further
  // down has bit 1 alone.
  mask.job_state_mask = 11;  // states 0, 1 and 3
  mask.order_by = "create_at";
  EXPECT_EQ(ids(*GetPackageJobs(store(), &mask)), (std::vector<std::string>{"pa", "pb", "pc"}));
  mask.job_state_mask = 2;  // state 1 only
  EXPECT_EQ(ids(*GetPackageJobs(store(), &mask)), (std::vector<std::string>{"pb"}));

  PackageJobFilter title;
  // The title filter matches any part of the package title. No user is set, yet one row comes back
  // because "gamma" has a single job.
  title.title = "amm";  // gamma
  EXPECT_EQ(ids(*GetPackageJobs(store(), &title)), (std::vector<std::string>{"pc"}));

  PackageJobFilter range;
  range.user_id = "u1";
  range.beg_time = TimePoint(std::chrono::seconds(1704153600));  // 2024-01-02 00:00:00 UTC
  auto r = GetPackageJobs(store(), &range);
  ASSERT_TRUE(r.ok()) << r.error().message;

  // The fields are page size, page number and total. The query fills in the total, which counts
  // the matching jobs of both users, 4, and not the 2 rows on this page.
  Pagination page{2, 1, 0};
  auto first = GetPackageJobs(store(), nullptr, &page);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(page.total_num, 4);
  EXPECT_EQ(first->size(), 2u);
}

TEST_F(JobModelTest, PagesOfJobsWithOneCreationTimeNeitherRepeatNorSkip) {
  // Every download job of one package shares the package's create_at: the
  // pages must still cover each job exactly once.
  MakePackage("pz", "zeta");
  std::set<std::string> want;
  // Each job gets its own user because user, package and operation together must be unique.
  for (int i = 0; i < 23; ++i) want.insert(MakeJob("pz", "r" + std::to_string(i), kOpDownload).id);
  Sql("UPDATE package_job SET create_at = '2024-05-01 00:00:00'");
  Sql("UPDATE package SET create_at = '2024-05-01 00:00:00'");
  // Each of these orders leaves all 23 rows equal on the sorted column, since they share one time
  // and one title. Without a further unique sort key the database may arrange ties differently for
  // each page query.
  for (const char* order : {"", "-create_at", "title"}) {
    PackageJobFilter f;
    f.package_id = "pz";
    f.order_by = order;
    // A multiset keeps repeats. A skipped job shows up in the comparison of the sets, and a job
    // listed twice shows up in the comparison of the sizes.
    std::multiset<std::string> seen;
    // With 5 rows to a page, 23 jobs fill four pages and leave 3 for the fifth.
    for (int no = 1; no <= 5; ++no) {
      Pagination page{5, no, 0};
      auto rows = GetPackageJobs(store(), &f, &page);
      ASSERT_TRUE(rows.ok()) << rows.error().message;
      EXPECT_EQ(page.total_num, 23);
      for (const auto& j : *rows) seen.insert(j.id);
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want) << order;
    EXPECT_EQ(seen.size(), want.size()) << order;
  }
}

TEST_F(JobModelTest, FilterOnDeletionAndWithdrawal) {
  MakePackage("pa", "a");
  MakePackage("pb", "b");
  PackageJob ja = MakeJob("pa", "u1", kOpDownload);
  PackageJob jb = MakeJob("pb", "u1", kOpDownload);
  ASSERT_TRUE(jb.Disable(store(), "boss").ok());
  PackageJobFilter f;
  f.user_id = "u1";
  EXPECT_EQ(GetPackageJobs(store(), &f)->size(), 1u);  // the withdrawn job is left out
  f.omit_delete_by = "boss";
  EXPECT_EQ(GetPackageJobs(store(), &f)->size(), 1u);  // withdrawn by boss: still out
  f.omit_delete_by = "other";
  EXPECT_EQ(GetPackageJobs(store(), &f)->size(), 2u);  // withdrawn by someone else: listed
  PackageJobFilter del;
  del.user_id = "u1";
  // No row is soft-deleted in this test, yet true finds one job: for this filter a withdrawn job
  // counts as deleted. With false the other job is returned.
  del.is_deleted = true;
  EXPECT_EQ(GetPackageJobs(store(), &del)->size(), 1u);  // the withdrawn one
  del.is_deleted = false;
  EXPECT_EQ(GetPackageJobs(store(), &del)->size(), 1u);
  (void)ja;
}

TEST_F(JobModelTest, FileJobCountsAndJoins) {
  MakePackage("p1", "T");
  std::vector<File> files;
  for (int i = 0; i < 4; ++i) {
    File f;
    f.id = "f" + std::to_string(i);
    f.package_id = "p1";
    f.name = f.id;
    f.path = f.id;
    // f3 is made a folder so that the count of unarchived jobs has something to leave out.
    f.type = i == 3 ? 2 : 1;
    files.push_back(f);
  }
  ASSERT_TRUE(InsertFiles(store(), store().db(), files).ok());
  std::vector<FileJob> jobs;
  for (int i = 0; i < 5; ++i) {  // f4 has no file row
    FileJob j;
    j.file_id = "f" + std::to_string(i);
    j.package_id = "p1";
    j.user_id = "u";
    j.operation = kOpUpload;
    j.state = i == 0 ? kFileJobFinished : kFileJobIdle;
    j.archived = i == 1;
    jobs.push_back(j);
  }
  ASSERT_TRUE(InsertFileJobs(store(), store().db(), jobs).ok());
  Sql("UPDATE file_job SET archived=NULL WHERE file_id='f2'");
  // This count looks at the job rows alone, so f4 is included. The unfinished count below drops
  // just f0 and keeps the archived f1.
  EXPECT_EQ(*CountPackageFileJobs(store(), "p1", "u", kOpUpload), 5);
  EXPECT_EQ(*CountUnFinishedPackageFileJobs(store(), "p1", "u", kOpUpload), 4);
  // f0: regular, not archived -> counted; f1 archived; f2 NULL; f3 folder; f4 no file row.
  EXPECT_EQ(*CountUnArchivedPackageFileJobs(store(), "p1", "u", kOpUpload), 1);
  auto joined = GetFileJobsWithFile(store(), "p1", kOpUpload);
  ASSERT_TRUE(joined.ok());
  // The join needs a file row on the other side, so f4 disappears here, while the plain list below
  // still returns all five jobs.
  ASSERT_EQ(joined->size(), 4u);
  for (const auto& jf : *joined) EXPECT_EQ(jf.file_job.file_id, jf.file.id);
  EXPECT_EQ(GetPackageFileJobs(store(), "p1", "u", kOpUpload)->size(), 5u);

  // Gives f0 a stored bitmap, so that finding it empty after the reset means it was cleared.
  jobs[0].segs_state = std::vector<int>{1, 1};
  ASSERT_TRUE(jobs[0].Save(store()).ok());
  ASSERT_TRUE(store().InTransaction([&](db::Tx& tx) { return ResetFileJobs(store(), tx, "u", "p1", kOpUpload); }).ok());
  auto reset = GetFileJob(store(), "u", "f0", kOpUpload);
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(reset->state, 0);
  EXPECT_EQ(reset->segs_state_bitmap, "");
  EXPECT_FALSE(reset->start_at.has_value());
  ASSERT_TRUE(store().InTransaction([&](db::Tx& tx) { return FileJobsDeleteByPackage(store(), tx, "p1"); }).ok());
  EXPECT_EQ(*CountPackageFileJobs(store(), "p1", "u", kOpUpload), 0);
}

TEST_F(JobModelTest, TasksByFilterAndUnfinishedWalk) {
  for (int i = 0; i < 5; ++i) {
    Task t;
    t.id = "t" + std::to_string(i);
    t.user_id = "u";
    t.package_id = "p1";
    // Uploads are t0, t2 and t4 and downloads are t1 and t3, which the counts below rely on.
    t.operation = i % 2 ? kOpDownload : kOpUpload;
    t.state = i;  // 0..4
    ASSERT_TRUE(t.Insert(store(), store().db()).ok());
  }
  auto running = GetUnfinishedTasks(store());
  ASSERT_TRUE(running.ok());
  // State 1 is the one state this walk returns; a task in state 0 is not part of it.
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ(running->front().id, "t1");
  TaskFilter ended;
  ended.state_class = 1;
  EXPECT_EQ(GetTasks(store(), &ended)->size(), 2u);  // 2 and 3, not 4
  TaskFilter any;
  // -1 lifts the restriction on state. The three uploads at two to a page leave a single row, t4,
  // for page 2.
  any.state_class = -1;
  any.operation = kOpUpload;
  Pagination page{2, 2, 0};
  auto p2 = GetTasks(store(), &any, &page);
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(page.total_num, 3);
  ASSERT_EQ(p2->size(), 1u);
  EXPECT_EQ(p2->front().id, "t4");
  auto t = GetTask(store(), "t3");
  ASSERT_TRUE(t.ok());
  t->avg_bitrate = 5;
  ASSERT_TRUE(t->Save(store()).ok());
  EXPECT_EQ(GetTask(store(), "t3")->avg_bitrate, 5);
  ASSERT_TRUE(store()
                  .InTransaction([&](db::Tx& tx) { return TasksDeleteByPackageJob(store(), tx, "u", "p1", kOpUpload); })
                  .ok());
  // Operation 0 means either direction. The three uploads were deleted just before, so the two
  // downloads remain, and the deletion by package then removes those as well.
  any.operation = 0;
  EXPECT_EQ(GetTasks(store(), &any)->size(), 2u);
  ASSERT_TRUE(store().InTransaction([&](db::Tx& tx) { return TasksDeleteByPackage(store(), tx, "p1"); }).ok());
  EXPECT_TRUE(GetTasks(store(), &any)->empty());
}

TEST_F(JobModelTest, ExpiresAfterDownloadAndRetrieveJob) {
  MakePackage("p1", "T");
  MakePackage("p2", "T");
  // Both upload jobs are in the same state, so this value on p1 alone decides which of them is
  // listed.
  Sql("UPDATE package SET expires_after_download=60 WHERE id='p1'");
  MakeJob("p1", "u", kOpUpload, kPkgJobFinishedAll);
  MakeJob("p2", "u", kOpUpload, kPkgJobFinishedAll);
  auto rows = GetUploadPackageJobsForExpiresAfterDownload(store());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().package_id, "p1");
  // No package p3 was inserted: the retrieve job is created from the ids it is given, without
  // needing the package row to exist.
  auto r = CreateRetrievePackageJob(store(), "p3", "u", kOpDownload);
  ASSERT_TRUE(r.ok());
  auto back = GetPackageJob(store(), "u", "p3", kOpDownload);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->transmission_type, kTransmissionRetrieve);
  EXPECT_FALSE(back->is_read);
  EXPECT_FALSE(CreateRetrievePackageJob(store(), "p3", "u", kOpDownload).ok());  // unique key
}

}  // namespace
}  // namespace tarni::transfer::models
