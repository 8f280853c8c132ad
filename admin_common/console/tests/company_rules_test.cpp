// The company expiry rule and its enforcement against MariaDB.
#include <gtest/gtest.h>

#include "admin_common/console/company_rules.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/tests/fixture.h"

namespace tarni::admin::console {
namespace {

// Each test gets two companies. c1 has an expiry and five users, which fills its quota of 5; c2
// has no expiry and one user of role 1, so nobody there has company_role 3.
class CompanyRulesTest : public admin::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    users_ = std::make_unique<PlatformUsers>(shared());
    rules_ = std::make_unique<CompanyRules>(*users_, nullptr);
    // Expiry at 2000000000 (Unix seconds), five free accounts.
    Sql("INSERT INTO company (id, name, account_quota, expired_at) VALUES ('c1', 'Acme', 5, '2033-05-18 03:33:20'),"
        "('c2', 'NoAdmin', 5, NULL)");
    // u0 gets role 3 and u1 to u4 role 1. Adding or dropping a user here changes the quota result
    // and the blacklist counts below.
    for (int i = 0; i < 5; ++i)
      Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company_role) VALUES "
          "(?, 'u', '', ?, ?, 'c1', ?)",
          {"u" + std::to_string(i), "u" + std::to_string(i) + "@x.test", "a" + std::to_string(i), i == 0 ? 3 : 1});
    Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company_role) VALUES "
        "('m1', 'm', '', 'm1@x.test', 'm1', 'c2', 1)");
  }
  // Declared before rules_, which is built from *users_; members are destroyed in reverse order,
  // so rules_ goes first.
  std::unique_ptr<PlatformUsers> users_;
  std::unique_ptr<CompanyRules> rules_;
};

TEST_F(CompanyRulesTest, ExpiryAndAccountQuota) {
  struct Case {
    int64_t now;
    bool with_account;
    int result;
  } cases[] = {
      {2000000000, false, kCompanyValid},      // the expiry second itself is not past
      {2000000001, false, kCompanyExpiredResult},
      {1900000000, true, kNoFreeAccount},      // 5 of 5 used
      {1900000000, false, kCompanyValid},
  };
  for (const auto& c : cases) {
    auto r = rules_->CheckCompanyExpiry("c1", c.with_account, c.now);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.result, c.result) << c.now << " " << c.with_account;
  }
  // A blacklisted user frees an account.
  Sql("INSERT INTO yw_black_list (user_id) VALUES ('u4')");
  // With u4 blacklisted, 4 of 5 accounts count as used, so the check that gave kNoFreeAccount
  // above now passes.
  EXPECT_EQ(rules_->CheckCompanyExpiry("c1", true, 1900000000).result, kCompanyValid);
  // An unknown company is a failed check with an error set, not an expired company.
  auto missing = rules_->CheckCompanyExpiry("nosuch", false, 1900000000);
  EXPECT_EQ(missing.result, kExpiryCheckFailed);
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(IsNotFound(*missing.error));
  EXPECT_EQ(rules_->CheckCompanyExpiry("c2", false).result, kCompanyValid);  // no expiry date
}

TEST_F(CompanyRulesTest, EnforcementAndItsLifting) {
  ASSERT_TRUE(rules_->ExpireOperation("c1").ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM yw_black_list"), 5);
  ASSERT_TRUE(rules_->ExpireOperation("c1").ok());  // again: same end state
  EXPECT_EQ(Int("SELECT COUNT(*) FROM yw_black_list"), 5);
  // Lifting frees just u0, the user of role 3, so the count goes from 5 to 4 and u1 to u4 stay
  // blocked.
  ASSERT_TRUE(rules_->AgainAuthorizationForExpire("c1").ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM yw_black_list WHERE user_id='u0'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM yw_black_list"), 4);
  ASSERT_TRUE(rules_->ExpireOperation("c2").ok());
  // c2 has no user of role 3 to restore. The call reports not found, and m1 stays on the list.
  auto none = rules_->AgainAuthorizationForExpire("c2");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNotFound(none.error()));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM yw_black_list WHERE user_id='m1'"), 1);
}

}  // namespace
}  // namespace tarni::admin::console
