// Record field descriptors against MariaDB in strict mode.
#include <gtest/gtest.h>

#include "utils/testing/test_env.h"
#include "utils/utils/db/tests/fields_cases.h"

namespace db = tarni::utils::db;
namespace ft = tarni::utils::db::fields_test;

namespace {

class FieldsMysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = tarni::testing::RequireMysql();
    auto admin = db::Database::Open("mysql", env.Dsn());
    ASSERT_TRUE(admin.ok()) << admin.error().ToString();
    admin_ = std::move(*admin);
    name_ = tarni::testing::UniqueName("fields");
    ASSERT_TRUE(admin_->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4").ok());
    auto d = db::Database::Open("mysql",
                                env.user + ":" + env.password + "@tcp(" + env.host + ":" + std::to_string(env.port) +
                                    ")/" + name_ + "?parseTime=true",
                                {.utc = true});
    ASSERT_TRUE(d.ok()) << d.error().ToString();
    d_ = std::move(*d);
    // Strict mode: a value that does not fit is refused, never cut.
    auto mode = d_->QueryRow("SELECT @@SESSION.sql_mode");
    ASSERT_TRUE(mode.ok() && mode->has_value());
    ASSERT_NE((*mode)->Str(size_t{0}).find("STRICT_TRANS_TABLES"), std::string::npos)
        << "the test server must run in strict mode: " << (*mode)->Str(size_t{0});
  }
  void TearDown() override {
    d_.reset();
    if (admin_) (void)admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  }
  std::unique_ptr<db::Database> admin_, d_;
  std::string name_;
};

TEST_F(FieldsMysqlTest, SchemaFromTheDescriptor) { ft::SchemaFromTheDescriptor(*d_); }
TEST_F(FieldsMysqlTest, WritesReadBackExactly) { ft::WritesReadBackExactly(*d_); }
TEST_F(FieldsMysqlTest, UpdatesWriteWhatTheyName) { ft::UpdatesWriteWhatTheyName(*d_); }
TEST_F(FieldsMysqlTest, UnknownColumnsAndLengthMismatchesAreErrors) {
  ft::UnknownColumnsAndLengthMismatchesAreErrors(*d_);
}

// The column types declared beside the members hold: an over-long text is
// refused as a statement error, and the value past 2^63 that only an
// unsigned column holds reads back exactly.
TEST_F(FieldsMysqlTest, DeclaredTypesHoldInStrictMode) {
  ASSERT_TRUE(d_->SyncTables({&ft::Item::Schema().table()}).ok());
  ft::Item it = ft::SampleItems()[0];
  it.name = std::string(33, 'x');
  auto r = ft::Item::Schema().Insert(*d_, it);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, db::ErrorKind::kStatement) << r.error().ToString();
  it.name = "big";
  it.size = UINT64_MAX;
  ASSERT_TRUE(ft::Item::Schema().Insert(*d_, it).ok());
  auto items = ft::ReadAll(*d_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size, UINT64_MAX);
}

}  // namespace
