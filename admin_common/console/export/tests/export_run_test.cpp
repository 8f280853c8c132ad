// Exports end to end below the HTTP layer: the use case queues, the worker
// runs the steps on the seeded dataset (MariaDB) with the state in Redis,
// and the workbooks are read back with openpyxl.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_common/console/export/export_task.h"
#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/tests/dataset.h"
#include "utils/appkit/cache/cache.h"

namespace tarni::admin::console {
namespace {

using admin::testing::At;
using admin::testing::kHour;
using admin::testing::kT0;

// The sheet as openpyxl reads it: names, column count, header fill and font
// colours, widths by letter and every row's texts.
nlohmann::json ReadWorkbook(const std::string& path) {
  static const char* kScript = R"(
import json, sys, openpyxl
from openpyxl.utils import get_column_letter
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
rows = [[("" if c is None else str(c)) for c in r] for r in ws.iter_rows(values_only=True)]
h = ws.cell(row=1, column=1)
print(json.dumps({"sheets": wb.sheetnames, "active": ws.title, "max_column": ws.max_column, "rows": rows,
  "fill": h.fill.fill_type, "fg": str(h.fill.fgColor.rgb), "font": str(h.font.color.rgb) if h.font.color else "",
  "last_fill": ws.cell(row=1, column=ws.max_column).fill.fill_type,
  "widths": {get_column_letter(i): ws.column_dimensions[get_column_letter(i)].width for i in range(1, ws.max_column + 1)}}))
)";
  std::string script = ::testing::TempDir() + "/read_xlsx_" + std::to_string(::getpid()) + ".py";
  std::ofstream(script) << kScript;
  std::string cmd = "/usr/bin/python3 " + script + " '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  auto j = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

class ExportRun : public admin::testing::DatasetTest {
 protected:
  void SetUp() override {
    DatasetTest::SetUp();
    if (HasFatalFailure()) return;
    Sql("INSERT INTO server_config (version, compatibility_s, compatibility_e, tarni_manager_code, project_max_segs_num, "
        "project_min_seg_size, project_max_seg_size, calcu_traffic_interval, package_expire, package_delete_expire, "
        "system_start_dt, overdraw_n, size_n, server_name, server_type, hostname, update_at, system_id) VALUES "
        "('3.1.0', 1, 100, 'x', 10, 1, 10, 3600, 7, 30, UTC_TIMESTAMP(), 1, 1, 'export-test', 'private', 'h', "
        "UTC_TIMESTAMP(), 'sys')");
    (void)appkit::cache::Get()->Do({"DEL", "serverconfig"});
    dir_ = ::testing::TempDir() + "/reports_" + appkit::GetMongoObjectId();  // no trailing slash
    std::filesystem::create_directories(dir_);
    worker_ = std::make_unique<WorkProcess>(
        WorkProcess::Options{.run_export = [this](ExportMessage m) { RunExport(store_, std::move(m)); }});
    uc_ = std::make_unique<ExportUseCase>(shared(), &states_, &store_, worker_.get());
  }
  void TearDown() override {
    worker_.reset();
    std::filesystem::remove_all(dir_);
    DatasetTest::TearDown();
  }
  // Waits for the end of every run (the store empties at the end of each).
  void WaitRuns() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (store_.Size() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(store_.Size(), 0u);
  }
  JobQuery Window(const std::string& company) {
    JobQuery q;
    q.base.limit = q.base.offset = -1;
    q.base.beg = At(0);
    q.base.end = At(kT0 + 100 * kHour);
    q.company_id = company;
    return q;
  }
  std::string File(const std::string& id) { return dir_ + "/" + id + ".xlsx"; }

  std::string dir_;
  ExportStateRepo states_;
  ExportTaskStore store_;
  std::unique_ptr<WorkProcess> worker_;
  std::unique_ptr<ExportUseCase> uc_;
};

TEST_F(ExportRun, PackageJobWorkbookOfOneCompanyByEdition) {
  struct Case {
    const char* server_type;
    int columns;
    const char* last;
  } cases[] = {{"private", 16, "P"}, {"Velmor", 17, "Q"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_type);
    Sql("UPDATE server_config SET server_type=?", {std::string(c.server_type)});
    (void)appkit::cache::Get()->Do({"DEL", "serverconfig"});
    worker_->Start();
    auto id = uc_->ExportPackageJobs(dir_, Window(ds_.coA), 28800);
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 24u);
    WaitRuns();
    auto st = states_.Get(ExportStateKey(*id));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Reply(), (nlohmann::json{{"state", 2}, {"progress", 100},
                                           {"url", "assets/transfer_report/" + *id + ".xlsx"}, {"errno", 0}}));
    EXPECT_EQ(st->CompanyID, ds_.coA);
    EXPECT_FALSE(std::filesystem::exists(File(*id) + ".part"));
    auto wb = ReadWorkbook(File(*id));
    EXPECT_EQ(wb["sheets"], nlohmann::json::array({"Sheet1"}));
    EXPECT_EQ(wb["max_column"], c.columns);
    EXPECT_EQ(wb["fill"], "solid");
    EXPECT_EQ(wb["last_fill"], "solid");
    EXPECT_EQ(wb["fg"], "FF000000");
    EXPECT_EQ(wb["font"], "FFFFFFFF");
    // Widths as the writer stores them (the given units plus its cell padding).
    EXPECT_NEAR(wb["widths"]["A"].get<double>(), 10.71, 0.01);
    EXPECT_NEAR(wb["widths"]["D"].get<double>(), 20.71, 0.01);
    EXPECT_NEAR(wb["widths"][c.last].get<double>(), c.columns == 17 ? 12.71 : 12.71, 0.01);
    const auto& rows = wb["rows"];
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "Package");
    EXPECT_EQ(rows[0][5], std::string(c.columns == 17 ? "Transmission Type" : "Sender"));
    // The upload of "report" by amy: shifted by eight hours, 600 s long.
    const int shift = c.columns == 17 ? 1 : 0;
    bool seen = false;
    for (size_t i = 1; i < rows.size(); ++i) {
      EXPECT_NE(rows[i][0], "orphan");  // its workspace row is missing: not a company-A package
      // Company B's package is listed only for the job of company A's user.
      if (rows[i][0] == "alpha") EXPECT_EQ(rows[i][1], "amy");
      if (rows[i][0] == "report" && rows[i][4] == "upload") {
        seen = true;
        EXPECT_EQ(rows[i][1], "amy");
        EXPECT_EQ(rows[i][2], "alpha_co");
        EXPECT_EQ(rows[i][3], "apple");
        if (shift) EXPECT_EQ(rows[i][5], "Normal");
        EXPECT_EQ(rows[i][5 + shift], "amy");
        EXPECT_EQ(rows[i][7 + shift], "finished");
        EXPECT_EQ(rows[i][8 + shift], "2024-3-1 09:00:00");
        EXPECT_EQ(rows[i][9 + shift], "2024-3-1 09:10:00");
        EXPECT_EQ(rows[i][10 + shift], "10m0s");
        EXPECT_EQ(rows[i][11 + shift], ds_.pA1);
        EXPECT_EQ(rows[i][14 + shift], "2");
        std::string rec = rows[i][6 + shift];
        EXPECT_NE(rec.find("bob,"), std::string::npos) << rec;
        EXPECT_EQ(rec.back(), ',');
      }
    }
    EXPECT_TRUE(seen);
    worker_->Stop();
    worker_ = std::make_unique<WorkProcess>(
        WorkProcess::Options{.run_export = [this](ExportMessage m) { RunExport(store_, std::move(m)); }});
    uc_ = std::make_unique<ExportUseCase>(shared(), &states_, &store_, worker_.get());
  }
}

// An export longer than one page of jobs: every job of the list once, in the
// list's order, each row with its own package, and the last state 100 %.
TEST_F(ExportRun, PackageJobWorkbookOfSeveralPagesKeepsTheListsOrder) {
  Sql("INSERT INTO package (id,project_id,title,size,origin_size,num_files,num_files_file,is_deleted,create_at,update_at) "
      "SELECT CONCAT('pg', LPAD(seq, 22, '0')), ?, CONCAT('paged ', seq), seq, seq, 1, 1, 0, ?, ? FROM seq_1_to_1234",
      {ds_.wA1, At(kT0), At(kT0)});
  // Start times in an order of their own (not the ids' order), one second apart.
  Sql("INSERT INTO package_job (id,package_id,operation,user_id,state,start_at,finish_at,transmission_type,create_at) "
      "SELECT CONCAT('jg', LPAD(seq, 22, '0')), CONCAT('pg', LPAD(seq, 22, '0')), 1, ?, 2, "
      "? + INTERVAL ((seq * 7919) MOD 1234) SECOND, ? + INTERVAL ((seq * 7919) MOD 1234) SECOND + INTERVAL 5 SECOND, 1, ? "
      "FROM seq_1_to_1234",
      {ds_.admin, At(kT0 + 50 * kHour), At(kT0 + 50 * kHour), At(kT0)});
  JobQuery q = Window("");
  q.base.orders = {"-start_at"};
  PackageJobRepo jobs(shared());
  auto list = jobs.Find(&q);
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_GT(list->total, 1234);
  worker_->Start();
  auto id = uc_->ExportPackageJobs(dir_, q, 0);
  ASSERT_TRUE(id.ok());
  WaitRuns();
  auto st = states_.Get(ExportStateKey(*id));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->State, 2);
  EXPECT_EQ(st->Progress, 100);
  auto wb = ReadWorkbook(File(*id));
  const auto& rows = wb["rows"];
  // Every listed job has its package (the orphan has no workspace, not no package row).
  ASSERT_EQ(rows.size(), list->items.size() + 1);
  for (size_t i = 0; i < list->items.size(); ++i) {
    const PackageJob& j = list->items[i];
    ASSERT_EQ(rows[i + 1][11], j.package_id) << "row " << i + 1;
    if (j.package_id.rfind("pg", 0) == 0) {
      EXPECT_EQ(rows[i + 1][0], "paged " + std::to_string(std::stoi(j.package_id.substr(2)))) << "row " << i + 1;
      EXPECT_EQ(rows[i + 1][1], "amy") << "row " << i + 1;
      EXPECT_EQ(rows[i + 1][10], "5s") << "row " << i + 1;
    }
  }
}

// A page whose packages have more participants than one statement takes
// placeholders (65,535): 70,000 recipients of "report" who never started
// (so not listed themselves, and without user rows). The workbook is
// written, and "report"'s row names its sender and the recipients that
// have user rows.
TEST_F(ExportRun, PackageJobWorkbookOfAPackageWithMoreParticipantsThanOneStatementTakes) {
  Sql("INSERT INTO package_job (id,package_id,operation,user_id,state,transmission_type,create_at) "
      "SELECT CONCAT('jr', LPAD(seq, 22, '0')), ?, 2, CONCAT('ur', LPAD(seq, 22, '0')), 0, 1, ? FROM seq_1_to_70000",
      {ds_.pA1, At(kT0)});
  worker_->Start();
  auto id = uc_->ExportPackageJobs(dir_, Window(ds_.coA), 0);
  ASSERT_TRUE(id.ok());
  WaitRuns();
  auto st = states_.Get(ExportStateKey(*id));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Errno, 0) << st->ErrMsg;
  EXPECT_EQ(st->State, 2);
  auto wb = ReadWorkbook(File(*id));
  bool seen = false;
  for (const auto& row : wb["rows"]) {
    if (row[0] != "report" || row[4] != "upload") continue;
    seen = true;
    EXPECT_EQ(row[5], "amy");
    std::string rec = row[6];
    EXPECT_NE(rec.find("bob,"), std::string::npos) << rec;
  }
  EXPECT_TRUE(seen);
}

TEST_F(ExportRun, EmptyCancelledAndFailedExports) {
  // Cancelled before the worker runs it: no file, the state record is gone.
  auto cancelled = uc_->ExportFileJobs(dir_, Window(ds_.coA), 0);
  ASSERT_TRUE(cancelled.ok());
  store_.Find(*cancelled)->Cancel.store(true);
  // No match: beg after end.
  JobQuery none = Window(ds_.coA);
  none.base.beg = At(kT0 + 200 * kHour);
  auto empty = uc_->ExportPackageJobs(dir_, none, 0);
  // A workspace that does not exist fails the file-job process step.
  JobQuery bad = Window(ds_.coA);
  bad.workspace_id = "no-such-workspace";
  auto failed = uc_->ExportFileJobs(dir_, bad, 0);
  ASSERT_TRUE(empty.ok() && failed.ok());
  worker_->Start();
  WaitRuns();

  EXPECT_FALSE(states_.Get(ExportStateKey(*cancelled)).ok());
  EXPECT_FALSE(std::filesystem::exists(File(*cancelled)));
  EXPECT_FALSE(std::filesystem::exists(File(*cancelled) + ".part"));

  auto e = states_.Get(ExportStateKey(*empty));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->State, 2);
  EXPECT_EQ(e->Progress, 100);
  auto wb = ReadWorkbook(File(*empty));
  EXPECT_EQ(wb["rows"].size(), 1u);

  auto f = states_.Get(ExportStateKey(*failed));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->State, 1);
  EXPECT_EQ(f->Errno, 100);
  EXPECT_FALSE(f->ErrMsg.empty());
  EXPECT_EQ(f->CompanyID, ds_.coA);
  EXPECT_FALSE(std::filesystem::exists(File(*failed)));
  EXPECT_FALSE(std::filesystem::exists(File(*failed) + ".part"));
}

TEST(ExportFormats, CellTexts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {DurationFormat(-1), ""},           {DurationFormat(0), "0s"},
      {DurationFormat(59), "59s"},        {DurationFormat(60), "1m0s"},
      {DurationFormat(61), "1m1s"},       {DurationFormat(3600), "1h0m0s"},
      {DurationFormat(86399), "23h59m59s"}, {DurationFormat(86400), "1d0h0m0s"},
      {DurationFormat(90061), "1d1h1m1s"}, {FileSizeFormatForMB(0), "0.00"},
      {FileSizeFormatForMB(1572864), "1.50"}, {SpeedFormat(0), "0bps"},
      {SpeedFormat(-5), "-5bps"},         {SpeedFormat(1536), "1.50Kbps"},
      {SpeedFormat(1048575), "1024.00Kbps"}, {SpeedFormat(1048576), "1.00Mbps"},
      {SpeedFormat(1LL << 40), "1099511627776bps"}, {FileFizeFormat(1023), "1023B"},
      {FileFizeFormat(2048), "2.00KB"},   {FileFizeFormat(3LL << 30), "3.00GB"},
      {ExportTimeText(At(0), 0), ""},     {ExportTimeText(std::nullopt, 0), ""},
      {ExportTimeText(At(1688547787), 0), "2023-7-5 09:03:07"},
      {ReportFilename("/r/", "ab"), "/r/ab.xlsx"}, {ReportFilename("/r", "ab"), "/r/ab.xlsx"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tarni::admin::console
