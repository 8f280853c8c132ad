// The export routes of both console programs on one database and Redis: the
// company console limits every export to the caller's company and hides
// other companies' exports; the system console reads and cancels any.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "admin_common/console/testing/console_fixture.h"
#include "utils/appkit/appkit.h"

namespace tarni::admin::console::testing {
namespace {

using tarni::testing::ProgramRunner;

// How long a poll of an export's state may go on: the exports here end (or
// stop) within seconds; the bound only has to hold on a loaded machine. The
// cancelled export would take minutes to write its rows.
constexpr std::chrono::seconds kBound{120};

// Column A of the workbook's active sheet, each cell followed by ",".
std::string FirstColumn(const std::string& path) {
  std::string cmd = "/usr/bin/python3 -c 'import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active; "
                    "print(\"\".join(str(r[0]) + \",\" for r in ws.iter_rows(values_only=True)))' '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class ConsoleExports : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Sql("INSERT INTO company (id, name, account_quota, expired_at) VALUES "
            "('c1', 'Acme', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY), ('c2', 'Beta', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY)");
    db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company, company_id, company_role) VALUES "
            "('u-a', 'Ann', 'x', 'a@acme.test', 'ann', 'Acme', 'c1', 3),"
            "('u-b', 'Ben', 'x', 'b@beta.test', 'ben', 'Beta', 'c2', 2)");
    db_.Sql("INSERT INTO project (id, name, creater, company_id) VALUES ('w1', 'acme-ws', 'u-a', 'c1'), "
            "('w2', 'beta-ws', 'u-b', 'c2')");
    db_.Sql("INSERT INTO package (id, project_id, title, size, num_files_file) VALUES ('p1', 'w1', 'acme-pkg', 10, 1), "
            "('p2', 'w2', 'beta-pkg', 20, 1)");
    db_.Sql("INSERT INTO package_job (id, package_id, operation, user_id, state, start_at, finish_at, transmission_type) "
            "VALUES ('j1', 'p1', 1, 'u-a', 2, UTC_TIMESTAMP() - INTERVAL 1 HOUR, UTC_TIMESTAMP(), 1),"
            "('j2', 'p2', 1, 'u-b', 2, UTC_TIMESTAMP() - INTERVAL 1 HOUR, UTC_TIMESTAMP(), 1)");
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, 'x', 1, 'root', 'root@example.com', UTC_TIMESTAMP())");
    company_ = Start(TARNI_COMPANY_BIN, "tarni3/company", kCompanySuffix, true);
    admin_ = Start(TARNI_ADMIN_BIN, "tarni3/admin", kAdminSuffix, false);
  }
  std::unique_ptr<ProgramRunner> Start(const char* bin, const char* root, const char* suffix, bool company) {
    auto prog = std::make_unique<ProgramRunner>(bin, root);
    auto p = db_.Profile(prog->port(), "http://127.0.0.1:1", suffix, prog->root());
    if (company) p["rpc"].erase("notification_url");
    prog->WriteProfile(p);
    prog->Start();
    EXPECT_TRUE(prog->WaitServing()) << prog->Log();
    return prog;
  }
  std::string CUrl(const std::string& path) const { return company_->Url() + "/tarni_admin/api/v1" + path; }
  std::string AUrl(const std::string& path) const { return admin_->Url() + "/admin/api/v1" + path; }
  static std::vector<std::pair<std::string, std::string>> As(const std::string& uid) {
    return {{"X-TARNI-ADMIN-AUTH", "Bearer " + Token(uid, std::string(kSystemId) + kCompanySuffix)}};
  }
  static std::vector<std::pair<std::string, std::string>> Operator() {
    return {{"Authorization", "Bearer " + Token("1-root", std::string(kSystemId) + kAdminSuffix)}};
  }
  // Polls the state until the export has finished (state 2) or failed; a
  // small export takes well under a second, the bound is for a loaded machine.
  nlohmann::json WaitFinished(const std::string& id, const std::string& uid) {
    nlohmann::json s;
    for (const auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
      auto r = Call("GET", CUrl("/tarni/export_tasks/" + id), "", As(uid));
      if (r.status == 200) {
        s = r.Json();
        if (s["state"] == 2 || s["errno"] != 0) return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s;
  }

  ConsoleDb db_;
  std::unique_ptr<ProgramRunner> company_, admin_;
};

TEST_F(ConsoleExports, CompanyExportIsLimitedToTheCallersCompanyAndHiddenFromOthers) {
  // The body names the other company: ignored.
  auto start = Call("POST", CUrl("/tarni/package_jobs/export"), R"({"company":"c2","timeoffset":0})", As("u-a"));
  ASSERT_EQ(start.status, 200) << start.body;
  std::string id = start.Json()["export_task_id"];
  ASSERT_EQ(id.size(), 24u);
  auto done = WaitFinished(id, "u-a");
  EXPECT_EQ(done, (nlohmann::json{{"state", 2}, {"progress", 100}, {"url", "assets/transfer_report/" + id + ".xlsx"},
                                  {"errno", 0}}));
  EXPECT_EQ(FirstColumn(company_->root() + "/reports/" + id + ".xlsx"), "Package,acme-pkg,");

  struct Case {
    const char* name;
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> who;
    int status;
    nlohmann::json body;  // null: empty body
  } cases[] = {
      {"other company reads", "GET", CUrl("/tarni/export_tasks/" + id), As("u-b"), 404,
       {{"errno", 108}, {"errmsg", "task id not exist!"}}},
      {"other company cancels", "DELETE", CUrl("/tarni/export_tasks/" + id), As("u-b"), 404,
       {{"errno", 108}, {"errmsg", "not found"}}},
      {"own cancel after the end", "DELETE", CUrl("/tarni/export_tasks/" + id), As("u-a"), 404,
       {{"errno", 108}, {"errmsg", "not found"}}},
      {"unknown id", "GET", CUrl("/tarni/export_tasks/000000000000000000000000"), As("u-a"), 404,
       {{"errno", 108}, {"errmsg", "task id not exist!"}}},
      {"operator reads any", "GET", AUrl("/tarni/export_tasks/" + id), Operator(), 200, done},
      {"operator cancels an ended export", "DELETE", AUrl("/tarni/export_tasks/" + id), Operator(), 200, nullptr},
      {"operator cancels an unknown id", "DELETE", AUrl("/tarni/export_tasks/nosuch"), Operator(), 200, nullptr},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.url, "", c.who);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.body.is_null()) EXPECT_EQ(r.body, "") << c.name;
    else EXPECT_EQ(r.Json(), c.body) << c.name;
  }
}

TEST_F(ConsoleExports, CancelledMidRunLeavesNoFileAndTheNextExportRuns) {
  // 20,000 file jobs of the caller's company: at 5 ms a row the run would
  // take minutes, so it is surely cancelled while its rows are written.
  const std::string tag = appkit::GetMongoObjectId().substr(0, 12);
  db_.Sql("INSERT INTO file (id, package_id, project_id, name, path, type, size, origin_size, num_segs, seg_avg_size) "
          "SELECT CONCAT(?, LPAD(seq, 12, '0')), 'p1', 'w1', CONCAT('f', seq), '/', 1, seq, seq, 1, seq "
          "FROM seq_1_to_20000",
          {tag});
  db_.Sql("INSERT INTO file_job (id, file_id, operation, user_id, package_id, state, start_at, finish_at, "
          "transmission_type) SELECT CONCAT(?, RIGHT(id, 12)), id, 1, 'u-a', 'p1', 2, UTC_TIMESTAMP() - INTERVAL 1 HOUR, "
          "UTC_TIMESTAMP(), 1 FROM file WHERE id LIKE CONCAT(?, '%')",
          {std::string(tag.rbegin(), tag.rend()), tag});
  auto start = Call("POST", CUrl("/tarni/file_jobs/export"), R"({"timeoffset":0})", As("u-a"));
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string id = start.Json()["export_task_id"];
  const std::string url = CUrl("/tarni/export_tasks/" + id);

  // Mid-run: the state shows progress, so rows are being written.
  Reply s;
  for (const auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
    s = Call("GET", url, "", As("u-a"));
    if (s.status == 200 && s.Json()["progress"].get<int64_t>() >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(s.status, 200) << s.body;
  ASSERT_GE(s.Json()["progress"].get<int64_t>(), 1) << s.body;
  ASSERT_EQ(s.Json()["state"], 1) << s.body;
  ASSERT_LT(s.Json()["progress"].get<int64_t>(), 100) << s.body;

  auto cancel = Call("DELETE", url, "", As("u-a"));
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(cancel.body, "");
  // The export ends cancelled: its state is gone, long before the rows could
  // all have been written.
  Reply gone;
  for (const auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
    gone = Call("GET", url, "", As("u-a"));
    if (gone.status != 200) break;
    EXPECT_EQ(gone.Json()["state"], 1) << gone.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ExpectError(gone, 404, 108, "task id not exist!");
  // Nothing of it is left in the report folder, neither the workbook nor its partial file.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(company_->root() + "/reports", ec))
    EXPECT_EQ(e.path().filename().string().find(id), std::string::npos) << e.path();
  // Its runner takes the next export.
  auto next = Call("POST", CUrl("/tarni/package_jobs/export"), R"({"timeoffset":0})", As("u-a"));
  ASSERT_EQ(next.status, 200) << next.body;
  const std::string next_id = next.Json()["export_task_id"];
  EXPECT_EQ(WaitFinished(next_id, "u-a")["state"], 2);
  EXPECT_EQ(FirstColumn(company_->root() + "/reports/" + next_id + ".xlsx"), "Package,acme-pkg,");
  EXPECT_EQ(Call("DELETE", url, "", As("u-a")).status, 404);  // no longer running
}

TEST_F(ConsoleExports, RefusedBodiesStartNothing) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty body", ""},
      {"malformed", "{"},
      {"beg of the wrong type", R"({"beg":"yesterday"})"},
      {"users not a list", R"({"users":"u-a"})"},
      {"workspace not text", R"({"workspace":5})"},
  };
  for (const char* route : {"/tarni/package_jobs/export", "/tarni/file_jobs/export"}) {
    for (const auto& c : cases) {
      auto r = Call("POST", CUrl(route), c.body, As("u-a"));
      EXPECT_EQ(r.status, 400) << route << " " << c.name << ": " << r.body;
      EXPECT_EQ(r.Json()["errno"], 107) << route << " " << c.name;
      auto a = Call("POST", AUrl(route), c.body, Operator());
      EXPECT_EQ(a.status, 400) << "admin " << route << " " << c.name << ": " << a.body;
      EXPECT_EQ(a.Json()["errno"], 107) << "admin " << route << " " << c.name;
    }
  }
  // The system console starts a file-job export of one company at once.
  auto ok = Call("POST", AUrl("/tarni/file_jobs/export"), R"({"company":"c2","transmission_type":0})", Operator());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json()["export_task_id"].get<std::string>().size(), 24u);
}

}  // namespace
}  // namespace tarni::admin::console::testing
