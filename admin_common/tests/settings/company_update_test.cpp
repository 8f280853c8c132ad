// Company updates follow the edition in the server configuration (cached
// under the fixed key "serverconfig", hence among the settings tests).
#include <gtest/gtest.h>

#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/tests/dataset.h"

namespace tarni::admin {
namespace {

using testing::At;
using testing::kT0;

// Checks what CompanyRepo::Update stores for the seeded company coA, what becomes of the company
// name held in its users' rows, and that the cached company is dropped. Edition replaces the
// configuration row and drops its cached copy, so that the next update sees the wanted
// server_type. Changed builds the new record from the stored one, and kCols names the columns that
// may be written. The configuration key is fixed, so TearDown drops it lest a copy reach another
// test.
class CompanyUpdateTest : public testing::DatasetTest {
 protected:
  void Edition(const std::string& server_type) {
    Sql("DELETE FROM server_config");
    Sql("INSERT INTO server_config (version, system_id, server_type) VALUES ('1', 'sys', ?)", {server_type});
    CacheDrop(kServerConfigKey);
  }
  void TearDown() override {
    CacheDrop(kServerConfigKey);
    DatasetTest::TearDown();
  }
  Company Changed(const std::string& name) {
    Company c = *CompanyRepo(shared(), shared()).GetByID(ds_.coA);
    c.name = name;
    c.description = "";  // empty values are written too
    c.account_quota = 0;
    c.short_name = "new_short";
    c.update_at.t = At(kT0 + 100);
    c.storage_quota = 123456789;  // changed in the record, not named: not written
    return c;
  }
  const std::vector<std::string> kCols{"name", "description", "account_quota", "short_name", "update_at"};
};

TEST_F(CompanyUpdateTest, RenamesCompanyAndItsUsersUnlessTheEditionFixesNames) {
  CompanyRepo repo(shared(), shared());
  const std::string key = CompanyKey(ds_.coA);
  struct Case {
    const char* edition;
    std::string name, stored_name, users_company;
  };
  // The order of the cases matters: the second starts from the "alpha_new" stored by the first and
  // must leave it in place, while the other named columns are still written.
  for (const Case& c : {Case{"", "alpha_new", "alpha_new", "alpha_new"}, Case{"Velmor", "renamed", "alpha_new", "alpha_new"}}) {
    Edition(c.edition);
    // This read fills the cache, so the missing key at the end of the loop is the work of Update.
    ASSERT_TRUE(repo.GetByID(ds_.coA).ok());
    ASSERT_EQ(RedisCli("EXISTS " + key), "1");
    const int64_t storage = Int("SELECT storage_quota FROM company WHERE id=?", {ds_.coA});
    ASSERT_TRUE(repo.Update(Changed(c.name), kCols).ok()) << c.edition;
    EXPECT_EQ(Int("SELECT storage_quota FROM company WHERE id=?", {ds_.coA}), storage) << c.edition;
    EXPECT_EQ(Str("SELECT name FROM company WHERE id=?", {ds_.coA}), c.stored_name) << c.edition;
    // IFNULL turns a NULL into 'x', so this passes just for a stored empty string.
    EXPECT_EQ(Str("SELECT IFNULL(description,'x') FROM company WHERE id=?", {ds_.coA}), "") << c.edition;
    EXPECT_EQ(Int("SELECT account_quota FROM company WHERE id=?", {ds_.coA}), 0);
    EXPECT_EQ(Str("SELECT short_name FROM company WHERE id=?", {ds_.coA}), "new_short");
    EXPECT_EQ(Int("SELECT COUNT(*) FROM user WHERE company_id=? AND company=?", {ds_.coA, c.users_company}), 4) << c.edition;
    EXPECT_EQ(RedisCli("EXISTS " + key), "0") << c.edition;
  }
  // Without a readable configuration nothing changes.
  Sql("DELETE FROM server_config");
  // The row was deleted behind the repository; with the cached copy left in place, Update could
  // still learn the edition from it.
  CacheDrop(kServerConfigKey);
  EXPECT_FALSE(repo.Update(Changed("again"), kCols).ok());
  EXPECT_EQ(Str("SELECT name FROM company WHERE id=?", {ds_.coA}), "alpha_new");
}

}  // namespace
}  // namespace tarni::admin
