/*
 * Checks the package deletion against a real database and Redis: grace periods, the order in which
 * due packages are taken, the archive copy with its task figures, and recovery after failed
 * writes, copies and removals. The fixture builds a package with its file, jobs and tasks, and
 * replaces the real removal by a callback that records ids and can be told to fail. Most tests
 * call Check, RealArchive or RealDelete directly on the test thread; the last one runs the whole
 * path through Serve and its background batch.
 */
#include "transfer/service/core/deletion/deletion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "transfer/models/job.h"
#include "transfer/models/tests/fixture.h"
#include "transfer/service/tests/write_faults.h"
#include "utils/utils/http/server.h"

namespace tarni::transfer::deletion {
namespace {
namespace db = utils::db;

// Objects made by one test share env_, so they act like several instances on the same Redis keys.
// They hold a callback into the fixture and must not outlive it.
class DeletionTest : public models::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    auto pool = utils::cache::NewRedisPool(tarni::testing::RequireRedisUrl());
    ASSERT_TRUE(pool.ok());
    env_.store = &store();
    env_.redis = (*pool);
    env_.locks = std::make_shared<utils::lock::RedisMutexFactory>((*pool));
    // A key prefix of its own keeps the schedule, lock and ready keys of one test apart from those
    // of others on the same Redis server.
    env_.key_prefix = tarni::testing::UniqueName("del") + ":";
  }

  // The callback takes the place of the real removal. It runs on the batch thread when Serve is
  // used, hence the lock, and it deletes just the package row, leaving files, jobs and tasks in
  // place.
  std::unique_ptr<PackageDeletion> Make(deletion::Options o) {
    return std::make_unique<PackageDeletion>(env_, o, [this](const std::string& id) {
      std::lock_guard lk(mu_);
      // Refuses as many removals as fail_deletes_ says, then works normally; a refused id is not
      // recorded.
      if (fail_deletes_ > 0) {
        --fail_deletes_;
        return core::Status(core::Error::Internal("removal refused by test"));
      }
      removed_.push_back(id);
      (void)store().db().Exec("DELETE FROM package WHERE id=?", {id});
      return core::Status();
    }, nullptr);
  }

  // Creates one soft-deleted package with one file, one package job, one file job and three tasks.
  // The ids of the other rows are derived from the package id by swapping its leading characters,
  // so several packages can live side by side in one test.
  void AddDeletedPackage(const std::string& id) {
    Sql("INSERT INTO package (id, project_id, title, size, is_deleted, deleted_by, deleted_at, create_at, update_at) "
        "VALUES (?, 'w1', 'title', 10, 1, 'u1', NOW(), NOW(), NOW())",
        {id});
    models::File f;
    f.id = "f" + id.substr(1);
    f.package_id = id;
    f.project_id = "w1";
    f.name = "a.txt";
    f.path = "/a.txt";
    f.type = 1;
    f.size = 10;
    std::vector<models::File> fs{f};
    ASSERT_TRUE(models::InsertFiles(store(), store().db(), fs).ok());
    models::PackageJob pj;
    pj.id = "j" + id.substr(1);
    pj.package_id = id;
    pj.operation = 1;
    pj.user_id = "u1";
    pj.state = 100;
    pj.is_deleted = true;
    ASSERT_TRUE(pj.Insert(store(), store().db()).ok());
    models::FileJob fj;
    fj.id = "k" + id.substr(1);
    // The tasks below repeat this file id, operation and user, because ArchivePackage finds the
    // tasks of a file job by these three values.
    fj.file_id = f.id;
    fj.operation = 1;
    fj.user_id = "u1";
    fj.package_id = id;
    fj.state = 2;
    ASSERT_TRUE(fj.Insert(store(), store().db()).ok());
    for (int i = 0; i < 3; ++i) {
      models::Task t;
      // Two characters are dropped and two are added, so the task id is as long as the package id.
      t.id = "t" + std::to_string(i) + id.substr(2);
      t.user_id = "u1";
      t.file_id = f.id;
      t.package_id = id;
      t.project_id = "w1";
      t.zone_id = "z";
      t.operation = 1;
      // Task 0 has state 0 and zero bitrates, so it must not count. Tasks 1 and 2 carry averages
      // of 100 and 200, minimums of 10 and 20 and maximums of 1000 and 2000. Tasks 0 and 1 share a
      // peer address, which leaves two distinct ones.
      t.state = i == 0 ? 0 : 2;
      t.avg_bitrate = i * 100;
      t.min_bitrate = i * 10;
      t.max_bitrate = i * 1000;
      t.peer_ip = i == 2 ? "10.0.0.2" : "10.0.0.1";
      ASSERT_TRUE(t.Insert(store(), store().db()).ok());
    }
  }

  int64_t Count(const std::string& sql, const utils::db::Args& a = {}) { return *store().db().QueryInt64(sql, a); }

  core::CoreEnv env_;
  std::vector<std::string> Removed() {
    std::lock_guard lk(mu_);
    return removed_;
  }
  // Guards removed_ and fail_deletes_ against the removal callback, which may run on a batch
  // thread.
  std::mutex mu_;
  std::vector<std::string> removed_;
  // Number of coming removals that the callback still has to refuse.
  int fail_deletes_ = 0;
};

TEST_F(DeletionTest, GracePeriods) {
  struct Case {
    int mode;
    int64_t real;
    std::optional<int64_t> at_delete;
    // The second and fourth cases show that a package's own lifetime wins in both modes. The third
    // is the one where deletion and reload differ: nothing at deletion, 180 days at reload.
    int64_t at_reload;
  } cases[] = {{0, 0, 1296000, 1296000}, {0, 86400, 86400, 86400}, {1, 0, std::nullopt, 15552000}, {1, 60, 60, 60}};
  for (const auto& c : cases) {
    auto d = Make({.interval = std::chrono::seconds(0), .mode = c.mode});
    models::Package p;
    p.real_delete_expires = c.real;
    EXPECT_EQ(d->GraceAtDelete(p), c.at_delete) << c.mode << " " << c.real;
    EXPECT_EQ(d->GraceAtReload(p), c.at_reload);
  }
}

TEST_F(DeletionTest, CheckTakesDuePackagesOnceInDueOrder) {
  // Both objects use the same key, so b stands for a second instance looking at the schedule after
  // a.
  auto a = Make({}), b = Make({});
  ASSERT_TRUE(a->Add("p3", 300).ok());
  ASSERT_TRUE(a->Add("p1", 100).ok());
  ASSERT_TRUE(a->Add("p2", 200).ok());
  // Due at 900, after the check time of 350, so it must stay out of the result. The other three
  // are added out of order to show that the score decides.
  ASSERT_TRUE(a->Add("p9", 900).ok());
  auto ids = a->Check(350);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ((*ids), (std::vector<std::string>{"p1", "p2", "p3"}));
  auto again = b->Check(350);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST_F(DeletionTest, ArchiveThenRemove) {
  AddDeletedPackage("a00000000000000000000001");
  auto d = Make({});
  d->RealArchive({"a00000000000000000000001"});
  // Read without the lock, since RealArchive called the callback on this same thread.
  EXPECT_EQ(removed_, std::vector<std::string>{"a00000000000000000000001"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM archive_package WHERE package_id='a00000000000000000000001'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM archive_file WHERE package_id='a00000000000000000000001'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM archive_packagejob WHERE package_id='a00000000000000000000001'"), 1);
  auto fj = store().db().QueryRow("SELECT * FROM archive_filejob WHERE package_id='a00000000000000000000001'");
  ASSERT_TRUE(fj.ok() && fj->has_value());
  const auto& r = **fj;
  EXPECT_EQ(r.Int64("tasks_count"), 2);   // tasks not in state 0
  EXPECT_EQ(r.Int64("max_bitrate"), 2000);
  EXPECT_EQ(r.Int64("min_bitrate"), 10);  // smallest non-zero
  EXPECT_EQ(r.Int64("avg_bitrate"), 150);  // (100 + 200) / 2
  std::string ips = r.Str("peer_ips");
  EXPECT_TRUE(ips == "10.0.0.1,10.0.0.2" || ips == "10.0.0.2,10.0.0.1") << ips;
}

TEST_F(DeletionTest, FailedArchiveKeepsRowsAndReschedules) {
  AddDeletedPackage("a00000000000000000000002");
  // With this table gone the copy fails at the file insert, after the package row has been
  // inserted, so the empty archive_package below proves the rollback.
  Sql("DROP TABLE archive_file");
  auto d = Make({.interval = std::chrono::seconds(5)});
  d->RealArchive({"a00000000000000000000002"});
  EXPECT_TRUE(removed_.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM package WHERE id='a00000000000000000000002'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM archive_package"), 0);  // rolled back
  auto score = env_.Redis({"ZSCORE", d->Key(), "a00000000000000000000002"});
  ASSERT_FALSE(score->IsNil());
  // The new due time is the time of the failure plus the 5 second interval, so it has not passed
  // yet.
  EXPECT_GE(std::stoll(score->str), env_.Now());
}

// The archive row of a file job holds the distinct peer addresses of all its
// tasks, however many: 20 IPv4 peers (each twice) are archived whole.
TEST_F(DeletionTest, TwentyPeersAreArchivedOnceEach) {
  const std::string id = "a00000000000000000000008";
  AddDeletedPackage(id);
  std::set<std::string> want = {"10.0.0.1", "10.0.0.2"};
  for (int i = 0; i < 40; ++i) {
    models::Task t;
    char tid[32];
    // One letter, two digits for i and 21 digits make 24 characters, which fits the buffer; i
    // keeps the ids distinct.
    std::snprintf(tid, sizeof tid, "x%02d%021d", i, 8);
    t.id = tid;
    t.user_id = "u1";
    t.file_id = "f" + id.substr(1);
    t.package_id = id;
    t.project_id = "w1";
    t.zone_id = "z";
    t.operation = 1;
    t.state = 2;
    // Tasks i and i + 20 share an address: 3 and 23 both get 192.168.200.103.
    t.peer_ip = "192.168.200." + std::to_string(100 + i % 20);
    want.insert(t.peer_ip);
    ASSERT_TRUE(t.Insert(store(), store().db()).ok());
  }
  auto d = Make({});
  d->RealArchive({id});
  EXPECT_EQ(Removed(), std::vector<std::string>{id});
  auto fj = store().db().QueryRow("SELECT peer_ips FROM archive_filejob WHERE package_id=?", {id});
  ASSERT_TRUE(fj.ok() && fj->has_value());
  std::set<std::string> got;
  std::string ips = (**fj).Str(size_t{0});
  size_t n = 0;
  // Splits at the commas and counts the pieces in n, while got drops repeats, so comparing both
  // with want reveals an address listed twice. After the last piece, at becomes size + 1 and the
  // loop ends.
  for (size_t at = 0; at <= ips.size();) {
    size_t comma = ips.find(',', at);
    if (comma == std::string::npos) comma = ips.size();
    got.insert(ips.substr(at, comma - at));
    ++n;
    at = comma + 1;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(n, want.size()) << ips;  // each address once
  // The 22 addresses take 20 * 15 + 2 * 8 = 316 characters, and 21 commas bring the text to 337.
  EXPECT_GT(ips.size(), 255u);
}

// A schedule write that Redis refuses (the key holds another type here) is
// logged and written again by the next poll; nothing is lost until a restart.
TEST_F(DeletionTest, RefusedScheduleWriteIsLoggedAndWrittenAgain) {
  auto lines = transfer::testing::ErrorLines::Install();
  auto d = Make({.interval = std::chrono::seconds(5), .mode = 0});
  // A plain string under the schedule key makes ZADD fail with a type error until the key is
  // deleted.
  ASSERT_TRUE(env_.Redis({"SET", d->Key(), "not a sorted set"}).ok());
  models::Package p;
  p.id = "a00000000000000000000005";
  p.deleted_at = models::TimePoint(std::chrono::seconds(1000));
  d->OnPackageDelete(p);
  EXPECT_TRUE(lines->Has("add package(a00000000000000000000005) to delete sets failed"));
  EXPECT_EQ(d->RetryPending(), 1u);  // still refused
  ASSERT_TRUE(env_.Redis({"DEL", d->Key()}).ok());
  EXPECT_EQ(d->RetryPending(), 0u);
  auto score = env_.Redis({"ZSCORE", d->Key(), p.id});
  ASSERT_FALSE(score->IsNil());
  // The due time still counts from the deletion at 1000, giving 1297000: the retry writes the kept
  // value and does not start the grace period again.
  EXPECT_EQ(std::stoll(score->str), 1000 + 1296000);
}

// A removal that fails after the archive copy (or without archiving) is
// logged and scheduled again; the next check archives (already there) and
// removes it.
TEST_F(DeletionTest, FailedRemovalIsLoggedAndScheduledAgain) {
  for (bool archive : {true, false}) {
    SCOPED_TRACE(archive ? "archive" : "no archive");
    auto lines = transfer::testing::ErrorLines::Install();
    const std::string id = archive ? "a00000000000000000000006" : "a00000000000000000000007";
    AddDeletedPackage(id);
    auto d = Make({.interval = std::chrono::seconds(5), .use_archive = archive});
    // One refusal: the first removal fails and the one after the second check succeeds.
    fail_deletes_ = 1;
    if (archive)
      d->RealArchive({id});
    else
      d->RealDelete({id});
    EXPECT_TRUE(Removed().empty());
    EXPECT_TRUE(lines->Has("real delete of package(" + id + ") failed"));
    auto score = env_.Redis({"ZSCORE", d->Key(), id});
    ASSERT_FALSE(score->IsNil());
    // Passing the stored score as the current time makes the entry due at once, because the bound
    // is inclusive, so the test need not wait out the 5 seconds.
    auto due = d->Check(std::stoll(score->str));
    ASSERT_TRUE(due.ok());
    ASSERT_EQ(*due, std::vector<std::string>{id});
    if (archive)
      d->RealArchive(*due);
    else
      d->RealDelete(*due);
    EXPECT_EQ(Removed(), std::vector<std::string>{id});
    // removed_ is shared by both passes of the loop, so it has to be emptied for the next one.
    std::lock_guard lk(mu_);
    removed_.clear();
  }
}

TEST_F(DeletionTest, AlreadyArchivedIsRemoved) {
  AddDeletedPackage("a00000000000000000000003");
  auto d = Make({});
  // Commits the copy without removing anything, which is the state left by a run that ended
  // between the two steps. RealArchive then meets the duplicate row and must still remove the
  // package.
  ASSERT_TRUE(d->ArchivePackage("a00000000000000000000003").ok());
  d->RealArchive({"a00000000000000000000003"});
  EXPECT_EQ(removed_, std::vector<std::string>{"a00000000000000000000003"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM archive_package"), 1);
}

// With manager calls on, the archive rows carry the workspace name the
// manager gives; when the manager fails they carry none and the copy still
// commits.
TEST_F(DeletionTest, ArchiveRowsCarryTheWorkspaceName) {
  namespace http = utils::http;
  http::Router r;
  // Answers with the name when both the service key and the project id match; a wrong key gets
  // 401, which the second case uses to make the manager call fail.
  r.GET("/manager_private/api/v1/projects/:id", {[](http::Context& c) {
          if (c.req.Header("x-tarni-service-key") != "svc") return c.Json(401, R"({"errno":101})");
          if (c.req.Param("id") != "w1") return c.Json(404, R"({"errno":300})");
          c.Json(200, R"({"id":"w1","name":"Workspace One"})");
        }});
  // Port 0 lets the system pick a free port, which srv.Port() reports below.
  http::Server srv(std::move(r), {.addr = "127.0.0.1:0"});
  ASSERT_TRUE(srv.Start().ok());
  struct Case {
    const char* id;
    std::string key;
    const char* want;
  } cases[] = {{"a00000000000000000000005", "svc", "Workspace One"}, {"a00000000000000000000006", "wrong", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    AddDeletedPackage(c.id);
    rpc::Settings rs;
    rs.manage_url = "http://127.0.0.1:" + std::to_string(srv.Port());
    rs.service_key = c.key;
    rs.manager_timeout = std::chrono::seconds(5);
    // No removal function is needed, since ArchivePackage copies rows and never calls it.
    PackageDeletion d(env_, {.use_manage_rpc = true}, nullptr, std::make_shared<rpc::Manage>(rs));
    ASSERT_TRUE(d.ArchivePackage(c.id).ok());
    auto p = store().db().QueryRow("SELECT project_name FROM archive_package WHERE package_id=?", {c.id});
    ASSERT_TRUE(p.ok() && p->has_value());
    EXPECT_EQ((**p).Str("project_name"), c.want);
    auto f = store().db().QueryRow("SELECT project_name FROM archive_file WHERE package_id=?", {c.id});
    ASSERT_TRUE(f.ok() && f->has_value());
    EXPECT_EQ((**f).Str("project_name"), c.want);
  }
}

TEST_F(DeletionTest, WithoutArchiveNoArchiveRows) {
  AddDeletedPackage("a00000000000000000000004");
  // The row gets the same negative lifetime as the object below, so a reload at start also
  // computes a due time in the past instead of one 15 days ahead.
  Sql("UPDATE package SET real_delete_expires=-10");
  auto d = Make({.interval = std::chrono::seconds(1), .use_archive = false});
  // Without a deletion time the due time is now - 10, so the package is already due when the poll
  // begins.
  d->OnPackageDelete(models::Package{.id = "a00000000000000000000004", .real_delete_expires = -10});
  d->Serve();
  // Waits up to 60 * 100 ms = 6 seconds, several poll intervals of 1 second, and leaves early once
  // the removal is seen.
  for (int i = 0; i < 60 && Removed().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Stop waits for the running batch, so removed_ can be read without the lock afterwards.
  d->Stop();
  EXPECT_EQ(removed_, std::vector<std::string>{"a00000000000000000000004"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM archive_package"), 0);
}

}  // namespace
}  // namespace tarni::transfer::deletion
