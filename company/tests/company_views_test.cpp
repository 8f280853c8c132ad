// The company console's totals, activities, traffic and zones as a program:
// every answer is limited to the caller's company; the audit trail comes from
// the [db_log] database, a schema of its own here.
#include <gtest/gtest.h>

#include "admin_common/console/testing/console_fixture.h"
#include "company/api/company_api.h"
#include "utils/appkit/appkit.h"

namespace tarni::admin::console::testing {
namespace {

using tarni::testing::ProgramRunner;

// Each test gets a running company console over two schemas, the console's own and the audit
// log's. Requests carry a token of u-boss, who has role 3 in c1. The tests put rows of c2 beside
// those of c1, so an answer that ignores the company shows foreign numbers.
class CompanyViews : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Sql("INSERT INTO company (id, name, account_quota, expired_at) VALUES "
            "('c1', 'Acme', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY), ('c2', 'Other', 10, UTC_TIMESTAMP() + INTERVAL 1 DAY)");
    std::string pw = appkit::Pbkdf2("Passw0rd!");
    // c1 holds two users and c2 three, so a users_count of 2 can be neither the other company's
    // count nor the total of 5.
    db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company_role) VALUES "
            "('u-boss', 'Boss', ?, 'boss@acme.test', 'boss', 'c1', 3),"
            "('u-m1', 'M1', ?, 'm1@acme.test', 'm1', 'c1', 1),"
            "('u-o1', 'O1', ?, 'o1@other.test', 'o1', 'c2', 3),"
            "('u-o2', 'O2', ?, 'o2@other.test', 'o2', 'c2', 1),"
            "('u-o3', 'O3', ?, 'o3@other.test', 'o3', 'c2', 1)",
            {pw, pw, pw, pw, pw});
    // The runner comes first because the profile needs its port and root; the profile must be in
    // place before Start.
    prog_ = std::make_unique<ProgramRunner>(TARNI_COMPANY_BIN, "tarni3/company");
    auto p = db_.Profile(prog_->port(), "http://127.0.0.1:1", kCompanySuffix, prog_->root());
    p["rpc"].erase("notification_url");
    p["db_log"]["url"] = log_.source();
    prog_->WriteProfile(p);
    prog_->Start();
    // A fatal failure in SetUp keeps the test body from running, so no request goes to a program
    // that never came up.
    ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  }
  Reply Do(const std::string& path) {
    return Call("GET", prog_->Url() + "/tarni_admin/api/v1" + path, "",
                {{"X-TARNI-ADMIN-AUTH", "Bearer " + Token("u-boss", std::string(kSystemId) + kCompanySuffix)}});
  }

  ConsoleDb db_;
  ConsoleDb log_;  // the [db_log] schema
  // Declared last and so destroyed first: the runner goes before the two databases its program was
  // pointed at.
  std::unique_ptr<ProgramRunner> prog_;
};

TEST_F(CompanyViews, TotalsAndActivitiesOfTheCallersCompanyOnly) {
  auto t = Do("/tarni/totals");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.Json()["users_count"], 2);
  // An empty beg is accepted and leaves the count unchanged, while one that is not a number is
  // refused.
  EXPECT_EQ(Do("/tarni/totals?beg=").Json()["users_count"], 2);
  ExpectError(Do("/tarni/totals?beg=x"), 400, 107);

  const char* rows =
      "INSERT INTO log_op (id, operator_id, action, operation_at, company_id) VALUES "
      "('a1','u-boss',12,'2024-03-01 10:00:00','c1'), ('a2','u-o1',12,'2024-03-02 10:00:00','c2'), "
      "('a3','u-m1',3,'2024-03-03 10:00:00','c1')";
  log_.Sql(rows);
  // This row of c1 sits in the main schema. A console reading log_op from there would list u-boss
  // alone and fail the first case.
  db_.Sql("INSERT INTO log_op (id, operator_id, action, operation_at, company_id) VALUES "
          "('main1','u-boss',12,'2024-03-04 10:00:00','c1')");
  struct Case {
    const char* query;
    // Expected newest first: a3 of 3 March before a1 of 1 March, without a2 of c2. An action that
    // matches nothing gives an empty list and total 0, not an error.
    std::vector<std::string> operators;
  } cases[] = {{"", {"u-m1", "u-boss"}}, {"?action=12", {"u-boss"}}, {"?action=3", {"u-m1"}}, {"?action=99", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Do(std::string("/tarni/activities") + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ops;
    // Held in a variable because the loop walks a reference into it, which a temporary would not
    // keep alive.
    auto j = r.Json();
    for (const auto& a : j["activities"]) ops.push_back(a["operator_id"]);
    EXPECT_EQ(ops, c.operators);
    EXPECT_EQ(r.Json()["total"], c.operators.size()) << r.body;
  }
  ExpectError(Do("/tarni/activities?action=x"), 400, 107);
}

TEST_F(CompanyViews, TrafficCountsOnlyTheCompanysRows) {
  const int64_t day = 1709251200;  // 2024-03-01 00:00:00 UTC
  db_.Sql("INSERT INTO cr_overview (company_id, dt, traffic_up, traffic_down) VALUES "
          "('c1','2024-03-01 08:00:00',10,1), ('c2','2024-03-01 09:00:00',500,500)");
  auto r = Do("/tarni/stat/traffic?beg=" + std::to_string(day) + "&end=" + std::to_string(day + 86399));
  ASSERT_EQ(r.status, 200) << r.body;
  // The 08:00 row is reported at 1709251200, midnight of its day, and the 500 of c2 is absent.
  EXPECT_EQ(r.Json(), nlohmann::json::parse(R"([{"upload_traffic":10,"download_traffic":1,"timestamp":1709251200}])"));
  ExpectError(Do("/tarni/stat/traffic"), 400, 107, "invalid param");
  ExpectError(Do("/tarni/stat/traffic?beg=5&end=5"), 400, 107, "invalid param");
  ExpectError(Do("/tarni/stat/traffic?beg=z"), 400, 107);
}

TEST_F(CompanyViews, ZonesTheCompanyMayUse) {
  db_.Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES "
          "('Z1','a','http://a','','k1',0), ('Z2','b','http://b','','k2',1), ('Z3','c','http://c','','k3',2), "
          "('Z4','d','http://d','','k4',0)");
  auto ids = [&](const std::string& q) {
    auto r = Do("/tarni/company/zones" + q);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("stat"), std::string::npos) << r.body;
    std::vector<std::string> out;
    auto j = r.Json();
    for (const auto& z : j["zones"]) out.push_back(z["id"]);
    return out;
  };
  EXPECT_EQ(ids("?order_by=id"), (std::vector<std::string>{"Z1", "Z4"}));  // nothing bound: type 0
  // Once c1 has bound zones the list holds those alone: Z2 and Z3 whatever their type, and no
  // longer Z1 and Z4. The binding of Z1 to c2 must not count for c1.
  db_.Sql("INSERT INTO company_zone (company_id, zone_id, create_at) VALUES "
          "('c1','Z2',UTC_TIMESTAMP()), ('c1','Z3',UTC_TIMESTAMP()), ('c2','Z1',UTC_TIMESTAMP())");
  EXPECT_EQ(ids("?order_by=-id"), (std::vector<std::string>{"Z3", "Z2"}));
  EXPECT_EQ(ids("?order_by=id&page_no=2&page_size=1"), (std::vector<std::string>{"Z3"}));
  EXPECT_EQ(Do("/tarni/company/zones?page_no=2&page_size=1").Json()["total"], 2);
  ExpectError(Do("/tarni/company/zones?order_by=bogus"), 400, 107, "invalid param");
  ExpectError(Do("/tarni/company/zones?page_no=1"), 400, 107);
}

}  // namespace
}  // namespace tarni::admin::console::testing
