#include "transfer/service/log/oplog/oplog.h"

#include <gtest/gtest.h>

#include "transfer/models/tests/fixture.h"
#include "transfer/service/tests/write_faults.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/http/server.h"

namespace tarni::transfer::oplog {
namespace {

namespace http = utils::http;
namespace db = utils::db;

class OplogTest : public models::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    http::Router r;
    r.GET("/manager_private/api/v1/user_info", {[](http::Context& c) {
            const std::string& id = c.req.Query("users_id");
            c.Json(200, "[{\"id\":\"" + id + "\",\"name\":\"name-" + id + "\",\"company_id\":\"co-" + id + "\"}]");
          }});
    r.GET("/manager_private/api/v1/projects/:id", {[](http::Context& c) {
            c.Json(200, "{\"id\":\"" + c.req.Param("id") + "\",\"name\":\"ws-" + c.req.Param("id") + "\"}");
          }});
    srv_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    ASSERT_TRUE(srv_->Start().ok());
    rpc::Settings s;
    s.manage_url = "http://127.0.0.1:" + std::to_string(srv_->Port());
    manage_ = std::make_shared<rpc::Manage>(s);
  }
  void TearDown() override {
    srv_.reset();
    DbTest::TearDown();
  }

  db::Row Row(const std::string& id) {
    auto r = store().db().QueryRow("SELECT * FROM log_op WHERE id=?", {id});
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.value().has_value()) << id;
    return r.value().value_or(db::Row{});
  }

  std::unique_ptr<http::Server> srv_;
  std::shared_ptr<rpc::Manage> manage_;
};

models::Package Pkg() {
  models::Package p;
  p.id = "0123456789abcdef01234567";
  p.project_id = "ws1";
  p.title = "report \"q3\"";
  p.num_files = 3;
  p.num_files_file = 2;
  p.size = 4096;
  p.create_at = models::TimePoint(std::chrono::seconds(1700000000));
  return p;
}

TEST_F(OplogTest, DeletionRowsByReason) {
  LogOperation w(store(), manage_, nullptr, true);
  models::Package p = Pkg();
  struct Case {
    std::string deleted_by;
    int64_t action;
    std::string details, operator_id, operator_name, company_id;
  } cases[] = {
      {"expires", 23, "package expires", "", "", ""},
      {"expires_after_download", 24, "package expires after download", "", "", ""},
      {"u7", 4, "delete package", "u7", "name-u7", "co-u7"},
      {"company:c42", 4, "delete package", "manager", "", "c42"},
  };
  for (const auto& c : cases) {
    (void)store().db().Exec("DELETE FROM log_op");
    w.OnPackageDelete(&p, c.deleted_by);
    w.Drain();
    auto rows = store().db().Query("SELECT * FROM log_op");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u) << c.deleted_by;
    const db::Row& r = rows->front();
    EXPECT_EQ(r.Int64("action"), c.action) << c.deleted_by;
    EXPECT_EQ(r.Str("details"), c.details);
    EXPECT_EQ(r.Str("operator_id"), c.operator_id);
    EXPECT_EQ(r.Str("operator_name"), c.operator_name);
    EXPECT_EQ(r.Str("company_id"), c.company_id);
    EXPECT_EQ(r.Str("project_id"), "ws1");
    EXPECT_EQ(r.Str("project_name"), "ws-ws1");
    EXPECT_EQ(r.Str("id").size(), 24u);
    std::string data = r.Str("data");
    EXPECT_EQ(data.find("{\"create_at\":\""), 0u) << data;
    EXPECT_NE(data.find("\",\"id\":\"0123456789abcdef01234567\",\"num_files\":3,\"num_files_file\":2,\"size\":4096,"
                        "\"title\":\"report \\\"q3\\\"\"}"),
              std::string::npos)
        << data;
  }
  w.OnPackageDelete(nullptr, "x");  // logged, nothing queued
  w.Drain();
}

TEST_F(OplogTest, ManagerOffKeepsIdsAndGivenId) {
  LogOperation w(store(), manage_, nullptr, false);
  models::LogOperation row;
  row.id = "aaaaaaaaaaaaaaaaaaaaaaaa";
  row.operator_id = "u1";
  row.to_user_id = "u2";
  row.action = kActionUpload;
  row.project_id = "ws1";
  w.Input(row);
  models::LogOperation fresh;
  fresh.action = kActionRetrieve;
  w.Input(fresh);
  w.Drain();
  db::Row r = Row("aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(r.Str("operator_id"), "u1");
  EXPECT_EQ(r.Str("operator_name"), "");
  EXPECT_EQ(r.Str("to_user_name"), "");
  EXPECT_EQ(r.Str("project_name"), "");
  auto n = store().db().QueryInt64("SELECT COUNT(*) FROM log_op WHERE action=7 AND LENGTH(id)=24");
  EXPECT_EQ(*n, 1);
}

TEST_F(OplogTest, ManagerOnFillsNames) {
  LogOperation w(store(), manage_, nullptr, true);
  models::LogOperation row;
  row.id = "bbbbbbbbbbbbbbbbbbbbbbbb";
  row.operator_id = "u1";
  row.to_user_id = "u2";
  row.action = kActionDownload;
  row.project_id = "ws9";
  w.Input(row);
  w.Drain();
  db::Row r = Row("bbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(r.Str("operator_name"), "name-u1");
  EXPECT_EQ(r.Str("company_id"), "co-u1");
  EXPECT_EQ(r.Str("to_user_name"), "name-u2");
  EXPECT_EQ(r.Str("project_name"), "ws-ws9");
}

// A refused insert is logged and tried again; a row that the database keeps
// refusing is logged and counted as failed, never as stored. Operator ids
// longer than a user id ("company:<id>" when the manager is off, a long name)
// are stored whole.
TEST_F(OplogTest, RefusedInsertsAreLoggedAndRetriedOrCountedAsFailed) {
  struct Case {
    const char* name;
    int refusals;  // -1: every attempt
    std::string operator_id;
    bool stored;
  } cases[] = {
      {"two refusals, stored on the third attempt", 2, "company:0123456789abcdef01234567", true},
      {"refused for good", -1, "u1", false},
      {"long operator name", 0, std::string(200, 'n'), true},
  };
  transfer::testing::WriteFaults faults(store().db());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = transfer::testing::ErrorLines::Install();
    faults.Refuse("log_op", "INSERT", c.refusals);
    LogOperation w(store(), manage_, nullptr, false, {.attempts = 3, .delay = std::chrono::milliseconds(5)});
    models::LogOperation row;
    row.id = appkit::GetMongoObjectId();
    row.operator_id = c.operator_id;
    row.action = kActionDeletePackage;
    w.Input(row);
    w.Drain();
    auto n = store().db().QueryInt64("SELECT COUNT(*) FROM log_op WHERE id=? AND operator_id=?", {row.id, c.operator_id});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.stored ? 1 : 0);
    EXPECT_EQ(w.Stored(), c.stored ? 1u : 0u);
    EXPECT_EQ(w.Failed(), c.stored ? 0u : 1u);
    if (c.refusals != 0) {
      EXPECT_TRUE(lines->Has(transfer::testing::kRefusedText));
      EXPECT_EQ(lines->Count("log_op " + row.id), c.stored ? c.refusals : 3);
    }
    // A lost row is logged once (by the writer), not by the retry as well.
    EXPECT_EQ(lines->Count("row lost"), c.stored ? 0 : 1);
  }
}

}  // namespace
}  // namespace tarni::transfer::oplog
