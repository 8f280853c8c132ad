// DELETE /tarni/packages of both consoles through the real transfer program:
// refused with 299 while a task of a named package runs (nothing deleted,
// not even the idle packages named with it), then done once no task runs.
#include <gtest/gtest.h>

#include "admin_common/console/testing/console_fixture.h"
#include "transfer/app/tests/program.h"
#include "utils/appkit/appkit.h"

namespace tarni::admin::console::testing {
namespace {

using tarni::testing::ProgramRunner;

// Runs both consoles and the transfer program as real processes on one database and checks which
// package rows each delete request changes. SetUp seeds two companies with a user, a workspace and
// packages of their own, gives one package an open task, then starts transfer and the two consoles
// that are told its address. Delete sends a request as the chosen console's caller, and StateOf
// reads the outcome from the database, so a check does not rest on the reply alone. The test runs
// from refusals to success on the same rows, so the order of its steps matters.
class ConsolePackageDeletion : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Sql("INSERT INTO company (id, name, account_quota, expired_at) VALUES "
            "(?, 'Acme', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY), (?, 'Beta', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY)",
            {c1_, c2_});
    db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company, company_id, company_role) VALUES "
            "(?, 'Ann', 'x', 'a@acme.test', 'ann', 'Acme', ?, 3), (?, 'Ben', 'x', 'b@beta.test', 'ben', 'Beta', ?, 3)",
            {ann_, c1_, ben_, c2_});
    db_.Sql("INSERT INTO project (id, name, creater, company_id) VALUES (?, 'acme-ws', ?, ?), (?, 'beta-ws', ?, ?)",
            {w1_, ann_, c1_, w2_, ben_, c2_});
    // busy_ and idle_ share Acme's workspace, so one company request can name both; other_ lies in
    // Beta's.
    for (const auto& [pkg, ws, user] : {std::tuple{busy_, w1_, ann_}, {idle_, w1_, ann_}, {other_, w2_, ben_}}) {
      db_.Sql("INSERT INTO package (id, project_id, title, size, num_files_file, is_deleted) VALUES (?, ?, ?, 10, 1, 0)",
              {pkg, ws, "title-" + pkg});
      // Each package gets such a job row with both times set, so only the task row below sets
      // busy_ apart.
      db_.Sql("INSERT INTO package_job (id, package_id, operation, user_id, state, start_at, finish_at) VALUES "
              "(?, ?, 1, ?, 2, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
              {appkit::GetMongoObjectId(), pkg, user});
    }
    // The running task: its package is busy.
    db_.Sql("INSERT INTO task (id, user_id, file_id, package_id, project_id, zone_id, operation, state, create_at, "
            "update_at) VALUES (?, ?, 'f1', ?, ?, 'z', 1, 1, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
            {task_, ann_, busy_, w1_});
    // Id and name together form the "1-root" that Delete puts in the system console's token;
    // change them together.
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, 'x', 1, 'root', 'root@example.com', UTC_TIMESTAMP())");

    auto tp = transfer::app::testing::BaseProfile(db_.source() + "?parseTime=true", tarni::testing::RequireRedisUrl(),
                                                  transfer_.port());
    transfer_.WriteProfile(tp);
    transfer_.Start();
    // A fatal failure here ends SetUp with both console pointers still null; the test body is then
    // not run.
    ASSERT_TRUE(transfer_.WaitServing()) << transfer_.Log();
    company_ = Start(TARNI_COMPANY_BIN, "tarni3/company", kCompanySuffix, true);
    admin_ = Start(TARNI_ADMIN_BIN, "tarni3/admin", kAdminSuffix, false);
  }
  // The runner comes first because the profile needs its port and root, and the profile is written
  // before the program starts. A function that returns a value cannot use ASSERT, so a console
  // that fails to serve is reported but still returned.
  std::unique_ptr<ProgramRunner> Start(const char* bin, const char* root, const char* suffix, bool company) {
    auto prog = std::make_unique<ProgramRunner>(bin, root);
    auto p = db_.Profile(prog->port(), "http://127.0.0.1:1", suffix, prog->root());
    p["rpc"]["transfer_url"] = transfer_.Url();
    if (company) p["rpc"].erase("notification_url");
    prog->WriteProfile(p);
    prog->Start();
    EXPECT_TRUE(prog->WaitServing()) << prog->Log();
    return prog;
  }
  // The ids travel as a bare JSON array. Each token is made with the suffix that Start gave the
  // same console's profile, so the two must stay equal.
  Reply Delete(bool company, const std::vector<std::string>& ids) {
    if (company)
      return Call("DELETE", company_->Url() + "/tarni_admin/api/v1/tarni/packages", nlohmann::json(ids).dump(),
                  {{"X-TARNI-ADMIN-AUTH", "Bearer " + Token(ann_, std::string(kSystemId) + kCompanySuffix)}});
    return Call("DELETE", admin_->Url() + "/admin/api/v1/tarni/packages", nlohmann::json(ids).dump(),
                {{"Authorization", "Bearer " + Token("1-root", std::string(kSystemId) + kAdminSuffix)}});
  }
  // "deleted_by" of a deleted package, "live" for one that is not deleted.
  std::string StateOf(const std::string& pkg) {
    // A package with no row at all also counts zero and reads as "live".
    if (db_.Int("SELECT COUNT(*) FROM package WHERE id = ? AND is_deleted = 1", {pkg}) == 0) return "live";
    return db_.Str("SELECT IFNULL(deleted_by, '') FROM package WHERE id = ?", {pkg});
  }

  // Members are destroyed in reverse order: the consoles, then transfer, and last the database
  // they use.
  ConsoleDb db_;
  std::string c1_ = appkit::GetMongoObjectId(), c2_ = appkit::GetMongoObjectId();
  std::string ann_ = appkit::GetMongoObjectId(), ben_ = appkit::GetMongoObjectId();
  std::string w1_ = appkit::GetMongoObjectId(), w2_ = appkit::GetMongoObjectId();
  std::string busy_ = appkit::GetMongoObjectId(), idle_ = appkit::GetMongoObjectId(),
              other_ = appkit::GetMongoObjectId();
  std::string task_ = appkit::GetMongoObjectId();
  transfer::app::testing::Program transfer_;
  std::unique_ptr<ProgramRunner> company_, admin_;
};

TEST_F(ConsolePackageDeletion, RefusedWhileATaskRunsThenDone) {
  const std::string kBusy = "The package being transferred is not allowed to be deleted";
  struct Case {
    const char* name;
    bool company;
    std::vector<std::string> ids;
    int status;
    int64_t code;
    std::string text;
  } refused[] = {
      {"company console, the busy package", true, {busy_}, 500, 299, kBusy},
      {"company console, an idle package named first", true, {idle_, busy_}, 500, 299, kBusy},
      {"company console, another company's package", true, {other_}, 400, 107, ""},
      {"company console, its own and another company's", true, {idle_, other_}, 400, 107, ""},
      {"system console, the busy package", false, {busy_}, 500, 299, kBusy},
      {"system console, busy among others", false, {other_, busy_}, 500, 299, kBusy},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectError(Delete(c.company, c.ids), c.status, c.code, c.text);
    // All three packages are checked, not just the named ones: with {idle_, busy_}, a delete that
    // stopped at the busy package would leave idle_ deleted and fail here.
    for (const auto& p : {busy_, idle_, other_}) EXPECT_EQ(StateOf(p), "live") << p;
  }

  // The task ends: the same requests now delete, each by its caller.
  db_.Sql("UPDATE task SET state = 2 WHERE id = ?", {task_});
  // Same ids and order as the second refused case, so only the task's state differs.
  auto done = Delete(true, {idle_, busy_});
  EXPECT_EQ(done.status, 200) << done.body << transfer_.Log();
  EXPECT_EQ(done.body, "");
  EXPECT_EQ(StateOf(busy_), ann_);
  EXPECT_EQ(StateOf(idle_), ann_);
  EXPECT_EQ(StateOf(other_), "live");
  auto sys = Delete(false, {other_});
  EXPECT_EQ(sys.status, 200) << sys.body << transfer_.Log();
  // Only the deletion is checked here, not who is recorded for it.
  EXPECT_NE(StateOf(other_), "live");
  // Deleting again is no error: the packages are gone already.
  EXPECT_EQ(Delete(true, {busy_}).status, 200);
  // The transfer program down: an internal error, and nothing is claimed.
  EXPECT_EQ(transfer_.Stop(), 0) << transfer_.Log();
  ExpectError(Delete(false, {"000000000000000000000000"}), 500, 100);
}

}  // namespace
}  // namespace tarni::admin::console::testing
