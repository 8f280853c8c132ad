// The zone's tables on MariaDB and SQLite: synchronisation, per-operation
// column writes, the guarded cloud overwrite and the identity row.
#include <gtest/gtest.h>

#include "utils/testing/temp_db.h"
#include "zone/models/models.h"

namespace tarni::zone::models {
namespace {

// The parameter is the database engine's name, so each TEST_P body runs once per engine. The tests
// open their own temporary database and share no rows.
class ZoneModels : public ::testing::TestWithParam<const char*> {};

TEST_P(ZoneModels, SyncTwiceAndNodeColumns) {
  tarni::testing::TempDatabase t(GetParam(), "zmodels");
  ASSERT_TRUE(SyncTables(t.db()).ok());
  ASSERT_TRUE(SyncTables(t.db()).ok());  // a second run changes nothing and fails nothing

  Node n;
  n.id = "0123456789abcdef01234567";
  n.password = "digest";
  n.type = kNodeCommon;
  // A negative value shows that priority is stored and read back as a signed number.
  n.priority = -3;
  ASSERT_TRUE(InsertNode(t.db(), n).ok());
  auto got = GetNode(t.db(), n.id);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->priority, -3);
  // A time that was never set must come back as no value and not as some zero date.
  EXPECT_FALSE(got->last_login_at.has_value());
  EXPECT_FALSE(got->forbidden);

  // An edit and a login that read the row before each other's write: each
  // writes only its own columns, so both survive.
  Node edit = *got, login = *got;
  edit.description = "rack 4";
  login.enable = true;
  // Whole seconds, as the model code itself writes its times.
  login.last_login_at = std::chrono::time_point_cast<std::chrono::seconds>(db::Clock::now());
  ASSERT_TRUE(UpdateNode(t.db(), edit, {"description"}).ok());
  ASSERT_TRUE(UpdateNode(t.db(), login, {"enable", "last_login_at"}).ok());
  got = GetNode(t.db(), n.id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->description, "rack 4");
  EXPECT_TRUE(got->enable);
  EXPECT_TRUE(got->last_login_at.has_value());

  // The cloud overwrite never takes a row registered as common.
  Node aws = *got;
  aws.password = "other";
  auto st = UpdateNodeOfType(t.db(), aws, {"password"}, kNodeAws);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsNotExist(st.error()));
  // The error alone would not prove that the row was spared, so the stored password is read again.
  EXPECT_EQ(GetNode(t.db(), n.id)->password, "digest");
  EXPECT_TRUE(UpdateNodeOfType(t.db(), aws, {"password"}, kNodeCommon).ok());
  // Values equal to the stored ones still count as written.
  EXPECT_TRUE(UpdateNodeOfType(t.db(), aws, {"password"}, kNodeCommon).ok());

  // A well-formed id that was never inserted, so the failure comes from the missing row and not
  // from the id's form.
  auto missing = GetNode(t.db(), "ffffffffffffffffffffffff");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "model not existed");
  auto all = GetNodes(t.db());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);
}

TEST_P(ZoneModels, IdentityAndManageCenters) {
  tarni::testing::TempDatabase t(GetParam(), "zmodels");
  ASSERT_TRUE(SyncTables(t.db()).ok());
  // Synchronising creates the tables but no identity row, so the first read finds nothing.
  auto z = GetZone(t.db());
  ASSERT_FALSE(z.ok());
  EXPECT_TRUE(IsNotExist(z.error()));
  // PutConfig stores the text without parsing it. The fault shows when GetZone decodes it, and
  // must then be a different error from that of a missing row.
  ASSERT_TRUE(PutConfig(t.db(), "zone", "not json").ok());
  z = GetZone(t.db());
  ASSERT_FALSE(z.ok());
  EXPECT_FALSE(IsNotExist(z.error()));
  // The row exists by now, so this call takes the update path of PutConfig, where the one before
  // took the insert path.
  ASSERT_TRUE(PutConfig(t.db(), "zone", R"({"id":"0123456789abcdef01234567","key":"k1"})").ok());
  z = GetZone(t.db());
  ASSERT_TRUE(z.ok()) << z.error().message;
  EXPECT_EQ(z->id, "0123456789abcdef01234567");
  EXPECT_EQ(z->key, "k1");

  auto mcs = GetManageCenters(t.db());
  ASSERT_TRUE(mcs.ok());
  EXPECT_TRUE(mcs->empty());
  // The models offer no insert for centers, so plain SQL adds the row and the id comes from the
  // auto-increment.
  ASSERT_TRUE(t.db().Exec("INSERT INTO manage_center (codename, url, description) VALUES ('c1','http://a','one')").ok());
  auto mc = GetManageCenter(t.db(), "c1");
  ASSERT_TRUE(mc.ok());
  EXPECT_EQ(mc->url, "http://a");
  EXPECT_TRUE(IsNotExist(GetManageCenter(t.db(), "c2").error()));
}

// The node's row with the centers in one statement gives what the two reads
// give: no node, a node while the table has no center, then two centers in
// id order.
TEST_P(ZoneModels, NodeAndManageCentersInOneRead) {
  tarni::testing::TempDatabase t(GetParam(), "zmodels");
  ASSERT_TRUE(SyncTables(t.db()).ok());
  const std::string id = "0123456789abcdef01234567";
  auto none = GetNodeAndManageCenters(t.db(), id);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNotExist(none.error()));

  Node n;
  n.id = id;
  n.password = "digest";
  n.addr = "10.0.0.7";
  n.type = kNodeCommon;
  n.priority = 4;
  ASSERT_TRUE(InsertNode(t.db(), n).ok());
  // Compares the joined read with the two separate reads for the given number of centers. An
  // ASSERT in here leaves the lambda only, so the test goes on after a failed call; the trace adds
  // the count to the failure message.
  auto check = [&](size_t centers) {
    SCOPED_TRACE(centers);
    auto both = GetNodeAndManageCenters(t.db(), id);
    ASSERT_TRUE(both.ok()) << both.error().message;
    auto alone = GetNode(t.db(), id);
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(both->node.id, alone->id);
    EXPECT_EQ(both->node.password, alone->password);
    EXPECT_EQ(both->node.addr, alone->addr);
    EXPECT_EQ(both->node.priority, alone->priority);
    EXPECT_EQ(both->node.create_at, alone->create_at);
    auto mcs = GetManageCenters(t.db());
    ASSERT_TRUE(mcs.ok());
    // Both sizes are asserted before the loop, because it indexes the two vectors up to `centers`.
    ASSERT_EQ(both->centers.size(), centers);
    ASSERT_EQ(mcs->size(), centers);
    for (size_t i = 0; i < centers; ++i) {
      EXPECT_EQ(both->centers[i].id, (*mcs)[i].id);
      EXPECT_EQ(both->centers[i].codename, (*mcs)[i].codename);
      EXPECT_EQ(both->centers[i].url, (*mcs)[i].url);
      EXPECT_EQ(both->centers[i].description, (*mcs)[i].description);
    }
  };
  // With no centers the join yields one row whose center cells are NULL, which must give an empty
  // list and not one blank center.
  check(0);
  // c2 goes in before c1, so the order by id differs from the order by codename. A read that
  // sorted by codename would fail the comparison by position.
  ASSERT_TRUE(t.db().Exec("INSERT INTO manage_center (codename, url, description) VALUES ('c2','http://b','two')").ok());
  ASSERT_TRUE(t.db().Exec("INSERT INTO manage_center (codename, url, description) VALUES ('c1','http://a','one')").ok());
  check(2);
  // Centers exist at this point, yet an unknown node must still give no row: the WHERE on the node
  // decides, not the joined table.
  EXPECT_TRUE(IsNotExist(GetNodeAndManageCenters(t.db(), "ffffffffffffffffffffffff").error()));
}

// Running both engines matters for the equal-values update above, as engines may count an
// unchanged row differently in affected rows.
INSTANTIATE_TEST_SUITE_P(Engines, ZoneModels, ::testing::Values("mysql", "sqlite3"));

// These functions need no database, so the test stands outside the fixture and runs once.
TEST(ZoneModelsPure, BandwidthAndIds) {
  EXPECT_EQ(InstanceTypeRxBandwidth("m4.large"), 450u);
  EXPECT_EQ(InstanceTypeTxBandwidth("m4.large"), 450u);
  EXPECT_EQ(InstanceTypeRxBandwidth("t2.micro"), 100u);
  EXPECT_TRUE(IsObjectId("0123456789abcdef01234567"));
  // One digit short at 23, while the next case has the full 24 characters but ends in a letter
  // that is not hexadecimal.
  EXPECT_FALSE(IsObjectId("0123456789abcdef0123456"));
  EXPECT_FALSE(IsObjectId("0123456789abcdef0123456g"));
  EXPECT_TRUE(IsInstanceId("i-0abc123"));
  EXPECT_FALSE(IsInstanceId(""));
  EXPECT_FALSE(IsInstanceId("i-"));
  EXPECT_FALSE(IsInstanceId("i-zz"));
  // Neither form admits dots or slashes, so text shaped like a path is refused as a node id.
  EXPECT_FALSE(IsNodeId("../x"));
}

}  // namespace
}  // namespace tarni::zone::models
