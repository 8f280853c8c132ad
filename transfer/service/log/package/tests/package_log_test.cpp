// log_package and log_file rows after scripted package flows.
#include <gtest/gtest.h>

#include "transfer/service/core/packages/tests/fixture.h"
#include "transfer/service/log/package/package_log.h"
#include "transfer/service/misc/project_cache.h"
#include "transfer/service/tests/write_faults.h"

namespace tarni::transfer::core::testing {
namespace {

using models::kOpDownload;
using models::kOpUpload;

class LogTest : public PkgTest {
 protected:
  void SetUp() override {
    PkgTest::SetUp();
    if (HasFatalFailure()) return;
    LogOptions o;
    o.use_manage_rpc = UseManager();
    o.manager = manager_.get();
    package_log_ = std::make_unique<LogPackage>(env_, o);
    file_log_ = std::make_unique<LogFile>(env_, o);
    packages_->AddWatcher(package_log_.get());
    file_jobs_->AddWatcher(file_log_.get());
    ws_ = tarni::testing::UniqueName("ws");
  }
  void TearDown() override {
    if (packages_) packages_->WaitIdle();  // no notification may reach a watcher that is gone
    package_log_.reset();
    file_log_.reset();
    if (redis_) (void)redis_->Do({"DEL", misc::ProjectCacheKey(ws_)});
    PkgTest::TearDown();
  }
  virtual bool UseManager() const { return true; }

  // A package in workspace ws_ with two regular files of 100 and 200 bytes
  // and one folder, for receiver r1.
  std::string Make() {
    models::Package p;
    p.project_id = ws_;
    p.title = "the title";
    p.num_files = 3;
    p.num_files_file = 2;
    std::vector<models::File> files(3);
    files[0].name = "a.txt";
    files[0].type = models::kFileTypeRegular;
    files[0].size = files[0].origin_size = 100;
    files[1].name = "b.txt";
    files[1].type = models::kFileTypeRegular;
    files[1].size = files[1].origin_size = 200;
    files[2].name = "dir";
    files[2].type = 2;
    EXPECT_TRUE(packages_->CreatePackage("s", p, files, {"r1"}, DefaultUnpacker()).ok());
    return p.id;
  }

  utils::db::Rows Rows(const std::string& table, const std::string& pkg, const std::string& order = "user_id, operation") {
    package_log_->Flush();
    file_log_->Flush();
    auto r = store().db().Query("SELECT * FROM `" + table + "` WHERE package_id=? ORDER BY " + order, {pkg});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : utils::db::Rows{};
  }

  std::unique_ptr<LogPackage> package_log_;
  std::unique_ptr<LogFile> file_log_;
  std::string ws_;
};

TEST_F(LogTest, ScriptedFlowWritesRows) {
  std::string p = Make();
  MakeFileJobs(p, "s", kOpUpload);
  MakeFileJobs(p, "r1", kOpDownload);
  FinishAll(p, "s", kOpUpload);
  FinishAll(p, "r1", kOpDownload);
  packages_->WaitIdle();

  auto pk = Rows("log_package", p);
  ASSERT_EQ(pk.size(), 2u);  // r1's download, then s's upload
  struct Want {
    const char* user;
    int op;
  };
  const Want want[] = {{"r1", kOpDownload}, {"s", kOpUpload}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& r = pk[i];
    auto job = Job(p, want[i].user, want[i].op);
    EXPECT_EQ(r.Str("user_id"), want[i].user);
    EXPECT_EQ(r.Int64("operation"), want[i].op);
    EXPECT_EQ(r.Int64("state"), 2);
    EXPECT_EQ(r.Time("operation_at"), job.finish_at);
    EXPECT_EQ(r.Str("user_name"), std::string("name of ") + want[i].user);
    EXPECT_EQ(r.Str("package_name"), "the title");
    EXPECT_EQ(r.Int64("size"), 300);
    EXPECT_EQ(r.Int64("file_cnt"), 2);
    EXPECT_EQ(r.Str("project_id"), ws_);
    EXPECT_EQ(r.Str("project_name"), "workspace " + ws_);
    EXPECT_EQ(r.Str("root_user_id"), "root-" + ws_);
    EXPECT_EQ(r.Str("user_id_upload"), "s");
    EXPECT_EQ(r.Str("user_name_upload"), "name of s");
    EXPECT_EQ(r.Str("id").size(), 24u);
  }

  auto fl = Rows("log_file", p);
  ASSERT_EQ(fl.size(), 6u);  // three finishes of each side
  for (const auto& r : fl) {
    EXPECT_EQ(r.Int64("state"), 2);
    EXPECT_EQ(r.Str("package_name"), "the title");
    EXPECT_FALSE(r.Str("file_name").empty());
    EXPECT_EQ(r.Str("project_name"), "workspace " + ws_);
    EXPECT_EQ(r.Int64("finish_size"), r.Int64("size"));
  }

  // Reset and finish again: one more log_package row for r1.
  ASSERT_TRUE(file_jobs_->FileJobReset("r1", Files(p)[0].id, kOpDownload).ok());
  ASSERT_TRUE(file_jobs_->FileJobForceFinish("r1", Files(p)[0].id, kOpDownload).ok());
  packages_->WaitIdle();
  EXPECT_EQ(Rows("log_package", p).size(), 3u);

  // Deletion: one operation-4 row per uploaded file (the folder too), none
  // for the download side.
  ASSERT_TRUE(packages_->PackageDelete(p, "s").ok());
  packages_->WaitIdle();
  package_log_->Flush();
  file_log_->Flush();
  auto del = store().db().Query("SELECT * FROM log_file WHERE package_id=? and operation=4 ORDER BY size", {p});
  ASSERT_TRUE(del.ok());
  ASSERT_EQ(del->size(), 3u);
  const int64_t sizes[] = {0, 100, 200};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*del)[i].Str("user_id"), "s");
    EXPECT_EQ((*del)[i].Int64("state"), 2);
    EXPECT_EQ((*del)[i].Int64("size"), sizes[i]);
    EXPECT_EQ((*del)[i].Int64("finish_size"), sizes[i]);
  }
}

// A refused log row is lost with one error line (the worker pool's, which
// names the row), not one line from the writer and one from the pool.
TEST_F(LogTest, RefusedRowIsLoggedOnce) {
  transfer::testing::WriteFaults faults(store().db());
  struct Case {
    const char* table;
    const char* text;
  };
  for (const Case& c : {Case{"log_package", "log_package insert of package "}, Case{"log_file", "log_file insert of file "}}) {
    SCOPED_TRACE(c.table);
    std::string p = Make();
    MakeFileJobs(p, "s", kOpUpload);
    auto lines = transfer::testing::ErrorLines::Install();
    faults.Refuse(c.table, "INSERT", -1);
    FinishAll(p, "s", kOpUpload);
    packages_->WaitIdle();
    auto rows = Rows(c.table, p);
    faults.Refuse(c.table, "INSERT", 0);
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(lines->Has(transfer::testing::kRefusedText));
    const int refused = lines->Count(transfer::testing::kRefusedText);
    EXPECT_GE(refused, 1);
    // Each refused row: exactly one line, and it names the row.
    EXPECT_EQ(lines->Count(c.text), refused);
  }
}

TEST_F(LogTest, MissingFileWritesNoRow) {
  FileJob fj;
  fj.row.id = "x";
  fj.row.user_id = "s";
  fj.row.file_id = "000000000000000000000000";
  fj.row.package_id = "nopkg";
  file_log_->OnFileJobFinish(fj);
  EXPECT_TRUE(Rows("log_file", "nopkg").empty());
}

class LogWithoutManagerTest : public LogTest {
 protected:
  bool UseManager() const override { return false; }
};

TEST_F(LogWithoutManagerTest, RowsCarryIdsButNoManagerNames) {
  std::string p = Make();
  MakeFileJobs(p, "s", kOpUpload);
  FinishAll(p, "s", kOpUpload);
  packages_->WaitIdle();
  auto pk = Rows("log_package", p);
  ASSERT_EQ(pk.size(), 1u);
  EXPECT_EQ(pk[0].Str("user_id"), "s");
  EXPECT_EQ(pk[0].Str("user_name"), "");
  EXPECT_EQ(pk[0].Str("user_name_upload"), "");
  EXPECT_EQ(pk[0].Str("project_name"), "");
  EXPECT_EQ(pk[0].Str("package_name"), "the title");
  // The workspace being removed is in the cache: deleted files name it.
  msg::Project ws;
  ws.id = ws_;
  ws.name = "cached workspace";
  ws.creater.id = "creator";
  ws.creater.name = "The Creator";
  ASSERT_TRUE(misc::SetProjectCache(*redis_, ws).ok());
  ASSERT_TRUE(packages_->PackageDelete(p, "admin").ok());
  packages_->WaitIdle();
  Rows("log_file", p);
  auto del = store().db().Query("SELECT * FROM log_file WHERE package_id=? and operation=4", {p});
  ASSERT_TRUE(del.ok());
  ASSERT_EQ(del->size(), 3u);
  for (const auto& r : *del) {
    EXPECT_EQ(r.Str("project_name"), "cached workspace");
    EXPECT_EQ(r.Str("root_user_name"), "The Creator");
    EXPECT_EQ(r.Str("user_name"), "");
  }
}

}  // namespace
}  // namespace tarni::transfer::core::testing
