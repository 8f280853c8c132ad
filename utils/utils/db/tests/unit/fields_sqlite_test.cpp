// Record field descriptors on SQLite, and the SQL they build.
#include <gtest/gtest.h>

#include "utils/testing/test_env.h"
#include "utils/utils/db/tests/fields_cases.h"

namespace db = tarni::utils::db;
namespace ft = tarni::utils::db::fields_test;

namespace {

// Every test gets its own fixture object, so it starts with its own directory and database file.
// Members are destroyed in reverse order, so d_ must stay declared after dir_ for the database to
// go before the directory holding its file.
class FieldsSqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Database::Open("sqlite3", dir_.path() + "/fields.db", {.utc = true});
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can dereference d_
    // without checking it.
    ASSERT_TRUE(d.ok()) << d.error().ToString();
    d_ = std::move(*d);
  }
  tarni::testing::TempDir dir_;
  std::unique_ptr<db::Database> d_;
};

TEST_F(FieldsSqliteTest, SchemaFromTheDescriptor) { ft::SchemaFromTheDescriptor(*d_); }
TEST_F(FieldsSqliteTest, WritesReadBackExactly) { ft::WritesReadBackExactly(*d_); }
TEST_F(FieldsSqliteTest, UpdatesWriteWhatTheyName) { ft::UpdatesWriteWhatTheyName(*d_); }
TEST_F(FieldsSqliteTest, UnknownColumnsAndLengthMismatchesAreErrors) {
  ft::UnknownColumnsAndLengthMismatchesAreErrors(*d_);
}

// The descriptor's table is the one list: its columns, flags and defaults in
// declaration order, and statements built from it.
TEST(Fields, TableAndStatementsComeFromTheOneList) {
  const auto& f = ft::Item::Schema();
  const db::Table& t = f.table();
  ASSERT_TRUE(t.Validate().ok());
  ASSERT_EQ(t.columns().size(), 9u);
  EXPECT_EQ(t.columns()[0].name, "id");
  // Compared for equality rather than by bit, so an extra flag fails as well.
  EXPECT_EQ(t.columns()[0].flags, db::kNotNull | db::kPrimaryKey | db::kAutoIncrement);
  EXPECT_EQ(t.columns()[2].default_sql, "0");
  EXPECT_EQ(t.columns()[8].flags, db::kInsertOnly);
  ASSERT_EQ(t.indexes().size(), 2u);
  EXPECT_TRUE(t.indexes()[1].unique);
  EXPECT_EQ(f.ColumnIndex("maybe"), 6);
  EXPECT_EQ(f.ColumnIndex("nope"), -1);

  ft::Item it = ft::SampleItems()[0];
  it.id = 5;
  db::Args all = f.Values(it);
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[0].int_value(), 5);
  EXPECT_EQ(all[2].type(), db::Value::Type::kUInt);
  EXPECT_EQ(all[5].type(), db::Value::Type::kTime);
  // Asks for the columns against their declaration order, to show that values follow the order of
  // the request.
  auto some = f.Values(it, {"note", "name"});
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].text(), "first");
  EXPECT_EQ((*some)[1].text(), "full");

  // A table without a primary key cannot be updated by key.
  struct Loose {
    std::string a;
    static const db::Fields<Loose>& Schema() {
      static const auto f = db::Fields<Loose>("loose").Col("a", "TEXT", &Loose::a);
      return f;
    }
  };
  // Reports success for everything and keeps only the last statement and its argument count, so
  // generated SQL can be checked without a database.
  class Recorder final : public db::Executor {
   public:
    db::Result<db::Rows> Query(std::string_view, const db::Args&) override { return db::Rows{}; }
    db::Result<db::ExecResult> Exec(std::string_view sql, const db::Args& args) override {
      last = std::string(sql);
      nargs = args.size();
      return db::ExecResult{};
    }
    std::string last;
    size_t nargs = 0;
  } rec;
  auto u = Loose::Schema().UpdateAll(rec, Loose{"x"});
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().kind, db::ErrorKind::kInvalidArgument);
  // Nothing was recorded, so the error came before any SQL reached the executor.
  EXPECT_TRUE(rec.last.empty());

  ASSERT_TRUE(f.Insert(rec, it).ok());
  // The auto-increment id is left out, which leaves eight of the nine columns.
  EXPECT_EQ(rec.last,
            "INSERT INTO `fields_item` (`name`,`size`,`flag`,`ratio`,`at`,`maybe`,`small`,`note`) VALUES "
            "(?,?,?,?,?,?,?,?)");
  EXPECT_EQ(rec.nargs, 8u);
  ASSERT_TRUE(f.UpdateAll(rec, it).ok());
  // The insert-only note is missing from SET, and id moves to the WHERE: seven values plus the key
  // make eight arguments.
  EXPECT_EQ(rec.last,
            "UPDATE `fields_item` SET `name`=?,`size`=?,`flag`=?,`ratio`=?,`at`=?,`maybe`=?,`small`=? WHERE `id`=?");
  EXPECT_EQ(rec.nargs, 8u);
  std::vector<ft::Item> three(3, it);
  // Three rows in batches of two give statements of two rows and one row; a full batch would have
  // bound 16 arguments.
  ASSERT_TRUE(f.InsertMany(rec, three, 2).ok());
  EXPECT_EQ(rec.nargs, 8u) << "the last statement holds the one row left";
}

}  // namespace
