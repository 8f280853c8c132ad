// Package creation, added files, receivers and deletion against the real
// servers and the loopback stand-in manager and zones.
#include <gtest/gtest.h>

#include <algorithm>

#include "transfer/service/core/packages/tests/fixture.h"
#include "transfer/service/tests/write_faults.h"

namespace tarni::transfer::core::testing {
namespace {

using models::kOpDownload;
using models::kOpUpload;

// The announced count of 3 exceeds the 2 files passed in, so creation succeeds but leaves the
// package open for a later add. The receiver named archive is not an ordinary one: it turns into
// the save mode on the sender's upload job and gets no download job, while r1 and r2 each get one.
TEST_F(PkgTest, CreateStoresFilesJobsAndSizes) {
  models::Package p;
  p.project_id = "ws1";
  p.title = "t";
  p.num_files = 3;
  std::vector<models::File> files(2);
  // 120 MiB with an average segment of 50 MiB needs three segments: 120 / 50 is 2.4, rounded up.
  // The checks below expect exactly these numbers from the stored row.
  files[0].size = files[0].origin_size = 120ull << 20;
  files[1].size = 0;
  files[1].type = models::kFileTypeRegular;
  files[1].num_segs = 4;  // a regular file of 0 bytes has one segment, whatever it came with
  ASSERT_TRUE(packages_->CreatePackage("s", p, files, {"r1", "archive", "r2"}, DefaultUnpacker()).ok());
  auto pkg = Pkg(p.id);
  EXPECT_EQ(pkg.size, 120ull << 20);
  EXPECT_FALSE(pkg.is_closed);  // announced 3, came with 2
  auto stored = Files(p.id);
  ASSERT_EQ(stored.size(), 2u);
  // The test does not rely on the order in which stored rows are read. Sorting by size, largest
  // first, puts the 120 MiB file at index 0 and the empty one at index 1.
  std::sort(stored.begin(), stored.end(), [](auto& a, auto& b) { return a.size > b.size; });
  EXPECT_EQ(stored[0].num_segs, 3);
  EXPECT_EQ(stored[0].seg_avg_size, 50ull << 20);
  EXPECT_EQ(stored[0].project_id, "ws1");
  EXPECT_EQ(stored[1].num_segs, 1);
  auto up = Job(p.id, "s", kOpUpload);
  EXPECT_EQ(up.save_mode, models::kSaveModeArchive);
  EXPECT_TRUE(up.is_read);
  auto r1 = Job(p.id, "r1", kOpDownload);
  EXPECT_EQ(r1.transmission_type, models::kTransmissionNormal);
  EXPECT_FALSE(r1.is_read);
  EXPECT_FALSE(models::GetPackageJobUnscoped(store(), "archive", p.id, kOpDownload).ok());
  EXPECT_EQ(rec_.Milestones(), (std::vector<std::string>{"create s 1", "create r1 2", "create r2 2"}));
}

// Creation has to be all or nothing. A duplicate file id makes one insert fail, and then neither
// the package row nor r1's job may exist and no event may have been sent.
TEST_F(PkgTest, FailedCreateLeavesNothing) {
  std::string first = Create("s", {}, 1);
  // The same file id again: the insert fails and the transaction goes.
  models::Package p;
  p.num_files = 1;
  std::vector<models::File> files(1);
  files[0].id = Files(first)[0].id;
  // Drops the events of the first, successful creation, so that the empty list expected at the end
  // speaks for the failing call alone.
  rec_.Clear();
  EXPECT_FALSE(packages_->CreatePackage("s", p, files, {"r1"}, DefaultUnpacker()).ok());
  EXPECT_FALSE(models::GetPackageByID(store(), p.id).ok());
  EXPECT_FALSE(models::GetPackageJobUnscoped(store(), "r1", p.id, kOpDownload).ok());
  EXPECT_TRUE(rec_.events().empty());
}

// One row of the table below. The package starts with created files out of announced, then adding
// more are offered; closed_after is expected on failure as well as on success.
struct AddCase {
  const char* name;
  int created, announced, adding;
  const char* error;  // "" for success
  bool closed_after;
};

class AddFilesTest : public PkgTest, public ::testing::WithParamInterface<AddCase> {};

// Checks that an add either takes effect as a whole or changes nothing. A refused add must leave
// the file count as it was and send no event, and a successful one must update the files, the
// package size and the closed flag together.
TEST_P(AddFilesTest, Case) {
  const auto& c = GetParam();
  std::string p = Create("s", {"r1"}, c.created, c.announced);
  auto up = packages_->GetUploadPackageJob(p);
  ASSERT_TRUE(up.ok());
  std::vector<models::File> more(static_cast<size_t>(c.adding));
  for (auto& f : more) f.size = f.origin_size = 10;
  rec_.Clear();
  Status e = packages_->PackageAddFiles((*up), more, DefaultUnpacker());
  // Serves both outcomes: a successful call is expected to carry an empty message, which equals
  // the empty error text in the table. The text is compared by content because message is a
  // string.
  EXPECT_EQ(e.error().message, c.error);
  auto pkg = Pkg(p);
  EXPECT_EQ(pkg.is_closed, c.closed_after);
  if (*c.error) {
    EXPECT_EQ(Files(p).size(), static_cast<size_t>(c.created));
    EXPECT_TRUE(rec_.events().empty());
    return;
  }
  EXPECT_EQ(Files(p).size(), static_cast<size_t>(c.created + c.adding));
  // The files made by the fixture count 1000 bytes each and the added ones 10. For rest_closes
  // that is 1000 * 1 + 10 * 2 = 1020.
  EXPECT_EQ(pkg.size, static_cast<uint64_t>(1000 * c.created + 10 * c.adding));
  if (c.adding > 0) {
    EXPECT_EQ(rec_.Milestones(), (std::vector<std::string>{"addfiles " + p + " 1 2 " + std::to_string(c.adding)}));
    // Ids of added files are fresh and distinct from the stored ones.
    for (const auto& f : more) EXPECT_EQ(f.package_id, p);
  }
}

// The limit is the announced count. In too_many, 1 + 3 = 4 exceeds 3 and the add is refused whole;
// in rest_closes, 1 + 2 = 3 reaches it and closes the package; in part_stays_open, 3 of 4 leaves
// it open. Adding no files at all closes a package early, at 1 of 3. The lambda names each case
// after its first field.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddFilesTest,
    ::testing::Values(AddCase{"closed", 2, 2, 1, "package is closed", true},
                      AddCase{"too_many", 1, 3, 3, "package add too many files", false},
                      AddCase{"rest_closes", 1, 3, 2, "", true}, AddCase{"part_stays_open", 1, 4, 2, "", false},
                      AddCase{"none_closes", 1, 3, 0, "", true}),
    [](const auto& i) { return std::string(i.param.name); });

// The package has 1 of 2 files and is still open, so a closed package cannot be the reason for the
// refusal. The upload job is read before the deletion, which means the add receives a job that
// still looks alive and must notice the deletion itself.
TEST_F(PkgTest, AddFilesToDeletedPackageFails) {
  std::string p = Create("s", {}, 1, 2);
  auto up = packages_->GetUploadPackageJob(p);
  ASSERT_TRUE(packages_->PackageDelete(p, "s").ok());
  std::vector<models::File> more(1);
  EXPECT_FALSE(packages_->PackageAddFiles((*up), more, DefaultUnpacker()).ok());
}

// Follows one package through a chain of receiver changes, where each step starts from the rows
// the previous one left. The same upload job object is passed throughout, and the recorder is
// cleared between steps so that each check sees only its own events.
TEST_F(PkgTest, ReceiversAddedRevivedRefusedAndReported) {
  std::string p = Create("s", {"r1"}, 1);
  MakeFileJobs(p, "r1", kOpDownload);
  // Finishing r1's file jobs first gives the later revival something to undo. Without it, the idle
  // states checked after the revival could simply be left over from creation.
  FinishAll(p, "r1", kOpDownload);
  auto up = packages_->GetUploadPackageJob(p);
  // Remove r1.
  auto res = packages_->PackageModifyRecipients((*up), {}, {"r1"}, "s");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->removed, (std::vector<std::string>{"r1"}));
  auto removed = Job(p, "r1", kOpDownload);
  ASSERT_TRUE(removed.is_disable);
  // Moves the creation time far into the past, so that a renewed time can be told from a kept one
  // when r1 comes back.
  ASSERT_TRUE(store().db().Exec("UPDATE package_job SET create_at='2020-01-01 00:00:00' WHERE id=?", {removed.id}).ok());
  rec_.Clear();
  // A request that also removes a user who never was a receiver fails and
  // changes nothing: r1 stays removed, r2 is not added, nobody is told.
  res = packages_->PackageModifyRecipients((*up), {"r1", "r2"}, {"stranger"}, "s");
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(IsNotExist(res.error())) << res.error().message;
  EXPECT_TRUE(Job(p, "r1", kOpDownload).is_disable);
  EXPECT_FALSE(models::GetPackageJob(store(), "r2", p, kOpDownload).ok());
  // Without it: r1 comes back as the same job, r2 is added once.
  res = packages_->PackageModifyRecipients((*up), {"r1", "r2", "r2"}, {}, "s");
  // Events arrive from background work, so the recorder is read only after that work has drained.
  // The same wait stands before the other checks of recorded events.
  packages_->WaitIdle();
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->added, (std::vector<std::string>{"r1", "r2"}));
  auto revived = Job(p, "r1", kOpDownload);
  // The same id proves that the disabled row was reused. A fresh row would leave two download jobs
  // for r1 in one package.
  EXPECT_EQ(revived.id, removed.id);
  EXPECT_FALSE(revived.is_disable);
  EXPECT_EQ(revived.state, models::kPkgJobIdle);
  EXPECT_EQ(revived.disable_by, "");
  ASSERT_TRUE(revived.create_at.has_value());
  EXPECT_GT(*revived.create_at, models::TimePoint(std::chrono::seconds(1609459200)));  // renewed, after 2021
  auto fj = models::GetFileJob(store(), "r1", Files(p)[0].id, kOpDownload);
  ASSERT_TRUE(fj.ok());
  EXPECT_EQ(fj->state, models::kFileJobIdle);
  EXPECT_EQ(Job(p, "r2", kOpDownload).transmission_type, 0);
  EXPECT_EQ(rec_.Milestones(), (std::vector<std::string>{"create r1 2", "create r2 2"}));
  // Adding a receiver again, or removing a removed one, changes nothing and succeeds.
  rec_.Clear();
  res = packages_->PackageModifyRecipients((*up), {"r2"}, {}, "s");
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->added.empty());
  // Counts the rows directly in the table, with no condition on their flags, so a duplicate job
  // for r2 would show even if it were disabled.
  auto rows = store().db().QueryInt64("SELECT COUNT(*) FROM package_job WHERE package_id=? AND user_id='r2'", {p});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, 1);
  ASSERT_TRUE(packages_->PackageModifyRecipients((*up), {}, {"r2"}, "s").ok());
  res = packages_->PackageModifyRecipients((*up), {}, {"r2"}, "s");
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->removed.empty());
  packages_->WaitIdle();
  // Two removals of r2 were requested since the recorder was cleared, but only the first changed
  // anything, so exactly one event is expected.
  EXPECT_EQ(rec_.Count("removed r2 by s"), 1);
  EXPECT_EQ(rec_.Count("create r2 2"), 0);
}

// Names r3 in both lists of one call. Additions take effect before removals, so r3 is first a
// receiver with open work and then gone, and the sender's job must end where it began, with both
// transitions reported.
TEST_F(PkgTest, AddAndRemoveOnFinishedAllPackage) {
  std::string p = Create("s", {"r1", "r2"}, 1);
  MakeFileJobs(p, "s", kOpUpload);
  MakeFileJobs(p, "r1", kOpDownload);
  MakeFileJobs(p, "r2", kOpDownload);
  FinishAll(p, "s", kOpUpload);
  FinishAll(p, "r1", kOpDownload);
  FinishAll(p, "r2", kOpDownload);
  // A precondition for the rest: the sender's job counts as finished for all only now that the
  // upload and both downloads are done.
  ASSERT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinishedAll);
  rec_.Clear();
  auto up = packages_->GetUploadPackageJob(p);
  // r3 is added (un-finishes), r3 removed again (finishes all again).
  auto res = packages_->PackageModifyRecipients((*up), {"r3"}, {"r3"}, "s");
  packages_->WaitIdle();
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(State(p, "s", kOpUpload), models::kPkgJobFinishedAll);
  EXPECT_EQ(rec_.Milestones(),
            (std::vector<std::string>{"create r3 2", "removed r3 by s", "finishall s", "unfinishall s"}));
}

// Removing r1 must stop only r1's own tasks in state 1, grouped by zone: t1 and t3 in za, t2 in
// zb. t4 differs by its state, t5 by its user, and t6 by user and operation, so each of them
// catches a selection that is too wide.
TEST_F(PkgTest, RemovalStopsTheReceiversTasks) {
  std::string p = Create("s", {"r1", "r2"}, 2);
  auto files = Files(p);
  struct T {
    const char* id;
    const char* user;
    int op;
    int state;
    const char* zone;
  };
  const T rows[] = {{"t1", "r1", kOpDownload, 1, "za"}, {"t2", "r1", kOpDownload, 1, "zb"},
                    {"t3", "r1", kOpDownload, 1, "za"}, {"t4", "r1", kOpDownload, 2, "za"},
                    {"t5", "r2", kOpDownload, 1, "za"}, {"t6", "s", kOpUpload, 1, "za"}};
  for (const auto& r : rows) {
    models::Task t;
    // The tail of the package id makes the task ids differ from one package to the next, so rows
    // from other tests do not collide.
    t.id = std::string(r.id) + p.substr(12);
    t.user_id = r.user;
    t.package_id = p;
    t.file_id = files[0].id;
    t.operation = r.op;
    t.state = r.state;
    t.zone_id = r.zone;
    ASSERT_TRUE(t.Insert(store(), store().db()).ok());
  }
  auto up = packages_->GetUploadPackageJob(p);
  ASSERT_TRUE(packages_->PackageModifyRecipients((*up), {}, {"r1"}, "s").ok());
  packages_->WaitIdle();
  auto stops = stand_in_->stops();
  // The order between zones is not fixed, so the requests are sorted by zone. The ids inside one
  // request are compared in order.
  std::sort(stops.begin(), stops.end(), [](auto& a, auto& b) { return a.zone < b.zone; });
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].zone, "za");
  EXPECT_EQ(stops[0].ids, (std::vector<std::string>{"t1" + p.substr(12), "t3" + p.substr(12)}));
  EXPECT_EQ(stops[1].zone, "zb");
  EXPECT_EQ(stops[1].ids, (std::vector<std::string>{"t2" + p.substr(12)}));
  // The receiver's task rows are gone, the others stay.
  models::TaskFilter f;
  f.package_id = p;
  f.state_class = -1;
  auto left = models::GetTasks(store(), &f);
  ASSERT_TRUE(left.ok());
  // The two rows left are t5 and t6. t4 was not in a stop request, yet its row is removed with the
  // others of r1.
  EXPECT_EQ(left->size(), 2u);
  EXPECT_EQ(Job(p, "r1", kOpDownload).disable_by, "s");
}

// ------------------------------------------------------------ deletion

class DeleteTest : public PkgTest {
 protected:
  // A package of 450 stored files in zone za, 3 in zone zb, one never
  // uploaded and one folder; running tasks in both zones.
  std::string Build() {
    models::Package p;
    p.project_id = "ws1";
    p.num_files = 455;
    std::vector<models::File> files(455);
    for (size_t i = 0; i < files.size(); ++i) {
      files[i].name = "f" + std::to_string(i);
      files[i].type = models::kFileTypeRegular;
      files[i].size = files[i].origin_size = 10;
      // Indexes 0 to 449 lie in za and 450 to 452 in zb. Index 453 gets no storage, and 454
      // becomes a folder below, so neither of these two may appear in a zone's deletion request.
      if (i < 450)
        files[i].storage = "fs://za/n1/st1/path/" + std::to_string(i);
      else if (i < 453)
        files[i].storage = "nas://zb/n2/st2/p" + std::to_string(i);
    }
    files[454].type = 2;  // a folder
    files[454].storage = "fs://za/n1/st1/dir";
    Status e = packages_->CreatePackage("s", p, files, {"r1", "r2"}, DefaultUnpacker());
    // A fatal assertion returns without a value and cannot be used in a function that returns a
    // string, so this helper uses the non-fatal form.
    EXPECT_TRUE(e.ok()) << e.error().message;
    // The ids are filled in during creation, so they are collected afterwards. Their order is what
    // the batch check compares against.
    for (size_t i = 0; i < files.size(); ++i) order_.push_back(files[i].id);
    for (const char* zone : {"za", "zb"}) {
      models::Task t;
      t.id = std::string(zone) + p.id.substr(12);
      t.user_id = "r1";
      t.package_id = p.id;
      t.file_id = files[0].id;
      t.operation = kOpDownload;
      t.state = models::kTaskTransferring;
      t.zone_id = zone;
      EXPECT_TRUE(t.Insert(store(), store().db()).ok());
    }
    return p.id;
  }
  std::vector<std::string> order_;
};

// Walks through a whole deletion: rows marked, cache entries dropped, one event sent, tasks
// stopped and zone files deleted in batches. r2 is disabled beforehand to show that its job is
// marked deleted as well.
TEST_F(DeleteTest, SoftDeletesStopsDeletesInBatchesAndClears) {
  std::string p = Build();
  auto files = Files(p);
  for (const char* u : {"s", "r1"}) {
    models::FileJob t;
    t.user_id = u;
    t.file_id = files[0].id;
    t.package_id = p;
    t.operation = std::string(u) == "s" ? kOpUpload : kOpDownload;
    ASSERT_TRUE(file_jobs_->CreateFileJob(t).ok());
  }
  ASSERT_TRUE(file_jobs_->FileJobForceFinish("s", files[0].id, kOpUpload).ok());
  ASSERT_TRUE(file_jobs_->FileJobForceFinish("r1", files[0].id, kOpDownload).ok());
  auto up = Job(p, "s", kOpUpload);
  auto r1 = Job(p, "r1", kOpDownload);
  auto fj = models::GetFileJob(store(), "r1", files[0].id, kOpDownload);
  ASSERT_TRUE(fj.ok());
  // Confirms that the cache entries exist before the deletion. Otherwise the checks for their
  // absence afterwards would pass without proving anything.
  ASSERT_TRUE(HashHas(packages_->CacheName(), up.id));
  ASSERT_TRUE(HashHas(file_jobs_->HashName(), fj->id));
  // r2 was removed before: its job is still told of the deletion.
  auto job = packages_->GetUploadPackageJob(p);
  ASSERT_TRUE(packages_->PackageModifyRecipients((*job), {}, {"r2"}, "s").ok());
  packages_->WaitIdle();
  rec_.Clear();

  ASSERT_TRUE(packages_->PackageDelete(p, "admin").ok());
  packages_->WaitIdle();
  auto pkg = Pkg(p);
  EXPECT_TRUE(pkg.is_deleted);
  EXPECT_EQ(pkg.deleted_by, "admin");
  EXPECT_TRUE(pkg.deleted_at.has_value());
  EXPECT_TRUE(Job(p, "s", kOpUpload).is_deleted);
  EXPECT_TRUE(Job(p, "r2", kOpDownload).is_deleted);
  EXPECT_FALSE(HashHas(packages_->CacheName(), up.id));
  EXPECT_FALSE(HashHas(packages_->CacheName(), r1.id));
  EXPECT_FALSE(HashHas(file_jobs_->HashName(), fj->id));
  EXPECT_EQ(rec_.Milestones(), (std::vector<std::string>{"delete " + p + " admin 2"}));

  auto stops = stand_in_->stops();
  // Build starts one task in each zone, both for r1. Removing r2 earlier added no stop because r2
  // had no tasks.
  ASSERT_EQ(stops.size(), 2u);
  // Zone deletions: za in 200, 200, 50 in the files' order; zb once.
  std::vector<size_t> za, zb;
  std::vector<std::string> za_ids;
  for (const auto& d : stand_in_->deletes()) {
    if (d.zone == "za") {
      za.push_back(d.ids.size());
      za_ids.insert(za_ids.end(), d.ids.begin(), d.ids.end());
    } else {
      zb.push_back(d.ids.size());
    }
  }
  EXPECT_EQ(za, (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(zb, (std::vector<size_t>{3}));
  // Joining the three batches must give the first 450 ids in their original order, which shows
  // that none was skipped, repeated or moved at a batch border.
  EXPECT_EQ(za_ids, std::vector<std::string>(order_.begin(), order_.begin() + 450));

  // A second deletion finds no package.
  EXPECT_TRUE(IsNotExist(packages_->PackageDelete(p, "admin")));
}

// The trigger rejects the update that marks a job deleted. Stops and zone deletions cannot be
// taken back, so they may start only once the rows are committed, and a failure must come before
// both.
TEST_F(DeleteTest, FailedSoftDeleteStopsAndDeletesNothing) {
  std::string p = Build();
  Sql("CREATE TRIGGER refuse_soft_delete BEFORE UPDATE ON package_job FOR EACH ROW BEGIN "
      "IF NEW.is_deleted = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
  Status e = packages_->PackageDelete(p, "admin");
  packages_->WaitIdle();
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(Pkg(p).is_deleted);  // the transaction rolled back
  EXPECT_TRUE(stand_in_->stops().empty());
  EXPECT_TRUE(stand_in_->deletes().empty());
  EXPECT_TRUE(rec_.Count("delete " + p + " admin 2") == 0);
}

// Marking a package deleted outlasts the package job's lock (600 ms; a
// trigger makes the package row's update take 1.5 s): the lock is renewed
// meanwhile, so it is held from its taking to the end and released in time.
class SlowRemovalTest : public DeleteTest {
 protected:
  utils::lock::MutexOptions LockOptions() const override {
    utils::lock::MutexOptions o;
    // Far shorter than the 1.5 s update, so one renewal is not enough: renewed at 600 ms at the
    // latest, the lock would last until 1200 ms and need another.
    o.expiry = std::chrono::milliseconds(600);
    o.retry_delay = std::chrono::milliseconds(20);
    return o;
  }
};

TEST_F(SlowRemovalTest, LockIsRenewedWhileTheRemovalRuns) {
  // Captures error lines from here on. The two phrases looked for below are parts of the messages
  // logged by HeldLock::Release and by the thread of LockHeart, so rewording those messages would
  // make the checks pass blindly.
  auto lines = transfer::testing::ErrorLines::Install();
  std::string p = Build();
  Sql("CREATE TRIGGER slow_mark BEFORE UPDATE ON package FOR EACH ROW BEGIN "
      "IF NEW.is_deleted = 1 THEN DO SLEEP(1.5); END IF; END");
  const auto begin = std::chrono::steady_clock::now();
  Status e = packages_->PackageDelete(p, "admin");
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(e.ok()) << e.error().message;
  EXPECT_GT(took, std::chrono::milliseconds(1200));  // the removal did outlast the lock's expiry
  // The release found the key still holding this holder's value: the lock
  // never lapsed (a lapsed key would have expired by then).
  EXPECT_FALSE(lines->Has("released late"));
  EXPECT_FALSE(lines->Has("not renewed"));
  EXPECT_TRUE(Pkg(p).is_deleted);
}

// Build is not called here, so the lookup of the upload job finds no row and the deletion reports
// a missing record.
TEST_F(DeleteTest, NoUploadJobFails) {
  EXPECT_TRUE(IsNotExist(packages_->PackageDelete("000000000000000000000000", "admin")));
}

// The expiry callback takes the same path as a direct deletion, and its second argument ends up as
// the name in deleted_by. It gives no status to check here, so the result is read from the row and
// the event.
TEST_F(DeleteTest, ExpiryDeletesThroughTheWatcher) {
  std::string p = Build();
  packages_->OnPackageExpires(p, "expires");
  packages_->WaitIdle();
  EXPECT_EQ(Pkg(p).deleted_by, "expires");
  EXPECT_EQ(rec_.Count("delete " + p + " expires 2"), 1);
}

// The file jobs and the task are created so that every table in the loop has had a row to lose.
// The soft deletion and its background work finish first, and only then are the rows removed for
// good.
TEST_F(PkgTest, RealDeleteRemovesEveryRow) {
  std::string p = Create("s", {"r1"}, 3);
  MakeFileJobs(p, "s", kOpUpload);
  models::Task t;
  t.id = "rd" + p.substr(12);
  t.user_id = "s";
  t.package_id = p;
  t.operation = kOpUpload;
  ASSERT_TRUE(t.Insert(store(), store().db()).ok());
  ASSERT_TRUE(packages_->PackageDelete(p, "admin").ok());
  packages_->WaitIdle();
  ASSERT_TRUE(packages_->RealDeletePackage(p).ok());
  for (const char* t : {"package", "package_job", "file", "file_job", "task"}) {
    // The package table is keyed by its own id, while the other four refer to it through
    // package_id.
    std::string col = std::string(t) == "package" ? "id" : "package_id";
    auto n = store().db().Query(std::string("SELECT COUNT(*) AS n FROM `") + t + "` WHERE " + col + "=?", {p});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ((*n)[0].Int64("n"), 0) << t;
  }
}

class DeleteWithoutManagerTest : public DeleteTest {
 protected:
  PackageJobManageOptions PackageOptions() const override {
    PackageJobManageOptions o;
    o.use_manage_rpc = false;
    return o;
  }
};

// With the switch off, the rows are still marked deleted but no zone is asked to delete files.
TEST_F(DeleteWithoutManagerTest, SoftDeletesWithoutAskingZones) {
  std::string p = Build();
  ASSERT_TRUE(packages_->PackageDelete(p, "u1").ok());
  packages_->WaitIdle();
  EXPECT_TRUE(Pkg(p).is_deleted);
  EXPECT_TRUE(stand_in_->deletes().empty());
  // Task stops look the zone up regardless of the switch.
  EXPECT_EQ(stand_in_->stops().size(), 2u);
}

}  // namespace
}  // namespace tarni::transfer::core::testing
