#pragma once
// Record field descriptors (fields.h) against a real engine: the same cases
// run on SQLite (unit tests) and on MariaDB in strict mode (mysql tests).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/utils/db/db.h"
#include "utils/utils/db/fields.h"

namespace tarni::utils::db::fields_test {

struct Item {
  int64_t id = 0;
  std::string name;
  uint64_t size = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<TimePoint> at;
  std::optional<int64_t> maybe;
  int32_t small = 0;
  std::string note;  // written on insert only

  bool operator==(const Item&) const = default;

  static const Fields<Item>& Schema() {
    static const auto f = Fields<Item>("fields_item")
        .Col("id", "BIGINT", &Item::id, kNotNull | kPrimaryKey | kAutoIncrement)
        .Col("name", "VARCHAR(32)", &Item::name, kNotNull)
        .Col("size", "BIGINT UNSIGNED", &Item::size, kNotNull, Default(0))
        .Col("flag", "TINYINT(1)", &Item::flag)
        .Col("ratio", "DOUBLE", &Item::ratio)
        .Col("at", "DATETIME", &Item::at)
        .Col("maybe", "BIGINT", &Item::maybe)
        .Col("small", "INT", &Item::small, kNotNull, Default(7))
        .Col("note", "TEXT", &Item::note, kInsertOnly)
        .Index("IDX_fields_item_name", {"name"})
        .Unique("UQE_fields_item_name_size", {"name", "size"});
    return f;
  }
};

inline TimePoint At(int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

inline std::vector<Item> SampleItems() {
  std::vector<Item> v(3);
  v[0] = {0, "full", (uint64_t{1} << 62) + 5, true, 0.25, At(1700000000), int64_t{-42}, -3, "first"};
  v[1] = {0, "empty", 0, false, 0, std::nullopt, std::nullopt, 0, ""};
  v[2] = {0, "text \x01 \xc3\xbc\xe2\x82\xac", 12, false, -1.5, At(0), int64_t{0}, 2147483647, "third"};
  return v;
}

inline std::vector<Item> ReadAll(Database& d) {
  auto rows = d.Query(Item::Schema().table().SelectSql() + " ORDER BY `id`");
  EXPECT_TRUE(rows.ok()) << rows.error().ToString();
  if (!rows.ok()) return {};
  auto items = Item::Schema().FromRows(*rows);
  EXPECT_TRUE(items.ok()) << items.error().ToString();
  return items.ok() ? *items : std::vector<Item>{};
}

// The schema from the descriptor: created with its indexes, a second run
// changes nothing.
inline void SchemaFromTheDescriptor(Database& d) {
  auto first = d.SyncTables({&Item::Schema().table()});
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  EXPECT_EQ(first->changes, (std::vector<std::string>{"create table fields_item", "add index IDX_fields_item_name",
                                                      "add index UQE_fields_item_name_size"}));
  auto again = d.SyncTables({&Item::Schema().table()});
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  EXPECT_TRUE(again->changes.empty());
  // A column left out of an insert takes the default the descriptor declared.
  auto ins = d.Exec("INSERT INTO `fields_item` (`name`) VALUES ('defaults')");
  ASSERT_TRUE(ins.ok()) << ins.error().ToString();
  auto items = ReadAll(d);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size, 0u);
  EXPECT_EQ(items[0].small, 7);
}

// Insert, InsertMany, read back: every value as written, NULL as none, the
// auto-increment id from the database.
inline void WritesReadBackExactly(Database& d) {
  ASSERT_TRUE(d.SyncTables({&Item::Schema().table()}).ok());
  auto want = SampleItems();
  auto r = Item::Schema().Insert(d, want[0]);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  want[0].id = r->last_insert_id;
  EXPECT_GT(want[0].id, 0);
  std::vector<Item> rest(want.begin() + 1, want.end());
  // One row per statement: the batching loop runs more than once.
  auto many = Item::Schema().InsertMany(d, rest, 1);
  ASSERT_TRUE(many.ok()) << many.error().ToString();
  auto got = ReadAll(d);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (i > 0) want[i].id = got[i].id;
    EXPECT_EQ(got[i], want[i]) << "row " << i;
  }
  // Empty input inserts nothing and is no error.
  EXPECT_TRUE(Item::Schema().InsertMany(d, {}).ok());
}

// Update writes only the named columns; UpdateAll writes all but the key and
// the insert-only column; both by the record's key.
inline void UpdatesWriteWhatTheyName(Database& d) {
  ASSERT_TRUE(d.SyncTables({&Item::Schema().table()}).ok());
  auto items = SampleItems();
  auto many = Item::Schema().InsertMany(d, items);
  ASSERT_TRUE(many.ok()) << many.error().ToString();
  auto stored = ReadAll(d);
  ASSERT_EQ(stored.size(), 3u);
  Item changed = stored[0];
  changed.name = "renamed";
  changed.size = 99;
  changed.maybe = std::nullopt;
  changed.note = "not written by updates";
  auto u = Item::Schema().Update(d, changed, {"size", "maybe"});
  ASSERT_TRUE(u.ok()) << u.error().ToString();
  EXPECT_EQ(u->affected_rows, 1u);
  auto after = ReadAll(d);
  Item want = stored[0];
  want.size = 99;
  want.maybe = std::nullopt;
  EXPECT_EQ(after[0], want);
  EXPECT_EQ(after[1], stored[1]);

  auto all = Item::Schema().UpdateAll(d, changed);
  ASSERT_TRUE(all.ok()) << all.error().ToString();
  after = ReadAll(d);
  want = changed;
  want.note = stored[0].note;
  EXPECT_EQ(after[0], want);
  EXPECT_EQ(after[2], stored[2]);
}

// A name the record does not list, a row without one of its columns, a row
// too short for a positional read, and cells that do not match their names
// are errors, never a silent NULL or a cut list.
inline void UnknownColumnsAndLengthMismatchesAreErrors(Database& d) {
  ASSERT_TRUE(d.SyncTables({&Item::Schema().table()}).ok());
  const Fields<Item>& f = Item::Schema();
  Item it = SampleItems()[0];
  auto ins = f.Insert(d, it);
  ASSERT_TRUE(ins.ok());
  it.id = ins->last_insert_id;

  it.size = 1;
  auto up = f.Update(d, it, {"size", "sise"});
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().kind, ErrorKind::kInvalidArgument);
  EXPECT_NE(up.error().message.find("sise"), std::string::npos) << up.error().message;
  EXPECT_EQ(ReadAll(d)[0].size, SampleItems()[0].size) << "nothing may be written";
  EXPECT_EQ(f.Values(it, {"nope"}).error().kind, ErrorKind::kInvalidArgument);
  EXPECT_EQ(f.Insert(d, it, {"name", "nope"}).error().kind, ErrorKind::kInvalidArgument);
  EXPECT_EQ(f.Update(d, it, {}).error().kind, ErrorKind::kInvalidArgument);

  // A query that leaves a column out.
  auto partial = d.QueryRow("SELECT `id`,`name`,`size`,`flag`,`ratio`,`at`,`small`,`note` FROM `fields_item`");
  ASSERT_TRUE(partial.ok() && partial->has_value());
  auto missing = f.FromRow(**partial);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kInvalidArgument);
  EXPECT_NE(missing.error().message.find("fields_item.maybe"), std::string::npos) << missing.error().message;
  // Columns in another order, and extra ones, read by name.
  auto reordered = d.QueryRow("SELECT 1 AS `extra`,`note`,`small`,`maybe`,`at`,`ratio`,`flag`,`size`,`name`,`id` "
                              "FROM `fields_item`");
  ASSERT_TRUE(reordered.ok() && reordered->has_value());
  auto by_name = f.FromRow(**reordered);
  ASSERT_TRUE(by_name.ok()) << by_name.error().ToString();
  EXPECT_EQ(*by_name, ReadAll(d)[0]);

  // Positional reads of a joined row: the cells must be there and be the
  // record's columns.
  auto joined = d.QueryRow("SELECT " + f.table().ColumnList("a") + "," + f.table().ColumnList("b") +
                           " FROM `fields_item` AS a JOIN `fields_item` AS b ON a.id=b.id");
  ASSERT_TRUE(joined.ok() && joined->has_value());
  EXPECT_TRUE(f.FromCells(**joined, 0).ok());
  EXPECT_TRUE(f.FromCells(**joined, f.size()).ok());
  auto beyond = f.FromCells(**joined, f.size() + 1);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().kind, ErrorKind::kInvalidArgument);
  auto shifted = f.FromCells(**joined, 1);
  ASSERT_FALSE(shifted.ok());
  EXPECT_EQ(shifted.error().kind, ErrorKind::kInvalidArgument);

  // A row whose cells and names differ in number (a damaged cached row).
  const Row& good = **reordered;
  std::vector<Value> fewer(good.cells().begin(), good.cells().end() - 1);
  auto meta = std::make_shared<RowMeta>(*good.meta());
  Row damaged(meta, fewer);
  auto bad = f.FromRow(damaged);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::kInvalidArgument);
  EXPECT_FALSE(f.FromRow(Row(nullptr, good.cells())).ok()) << "a row without names cannot be matched";
}

}  // namespace tarni::utils::db::fields_test
