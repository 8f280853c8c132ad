/*
 * Drives the store against a real schema and Redis: rows go in through raw SQL, come back through
 * the store's read methods, and are then changed behind its back to tell a cached answer from a
 * fresh one. The order of steps inside a test matters, because one read fills the cache entry that
 * the next check relies on. Fresh ids keep the zone and company cache keys of different tests
 * apart. Reads that find nothing are checked as carefully as hits, since the store answers some
 * with an empty value and others with an error.
 */
#include <gtest/gtest.h>

#include "manager/models/keys.h"
#include "manager/models/tables.h"
#include "manager/models/tests/fixture.h"

namespace tarni::manager {
namespace {

namespace cache = appkit::cache;

class ConfigTest : public testing::MdTest {};

TEST_F(ConfigTest, CompatibilityIsCheckedAgainstBothBoundsOfTheOneConfigurationRow) {
  // The missing row is a successful result holding -1, not a failed one: Ok() would fail the test
  // on an error.
  EXPECT_EQ(testing::Ok(md().ChkCompatibility(3)), -1);  // no row
  EXPECT_FALSE(testing::Ok(md().GetServerConfig()).has_value());
  Sql("INSERT INTO server_config (version, compatibility_s, compatibility_e, overdraw_n, size_n, server_name, "
      "hostname, tarni_manager_code) VALUES ('2.1', 3, 5, 1.5, 2.25, 'srv', 'https://m.example', 'code1')");
  // Both bounds belong to the range 3 to 5, so 3 and 5 give 1; 2 lies below compatibility_s and
  // gives 113, 6 lies above compatibility_e and gives 114.
  struct Case {
    int64_t n;
    int want;
  } cases[] = {{2, 113}, {3, 1}, {4, 1}, {5, 1}, {6, 114}};
  for (const auto& c : cases) EXPECT_EQ(testing::Ok(md().ChkCompatibility(c.n)), c.want) << c.n;
  auto sc = testing::Ok(md().GetServerConfig());
  ASSERT_TRUE(sc.has_value());
  // 1.5 and 2.25 have exact binary forms, so plain equality is enough here.
  EXPECT_EQ(sc->over_draw_n, 1.5);
  EXPECT_EQ(sc->size_n, 2.25);
  EXPECT_EQ(sc->host_name, "https://m.example");
  EXPECT_EQ(sc->tarni_manager_code, "code1");
  auto info = testing::Ok(md().GetServerInfo());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, "2.1");

  // Fields left unset in the request must keep their columns, so version and overdraft factor stay
  // as inserted. The read right after the update must already show the new host.
  UpdateServerConfigReq only_host;
  only_host.host_name = "https://new.example";
  ASSERT_TRUE(md().UpdateServerConfig(only_host).ok());
  sc = testing::Ok(md().GetServerConfig());
  EXPECT_EQ(sc->host_name, "https://new.example");
  EXPECT_EQ(sc->version, "2.1");
  EXPECT_EQ(sc->over_draw_n, 1.5);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM server_config WHERE update_at IS NOT NULL"), 1);
}

TEST_F(ConfigTest, ZonesAreStoredCachedAndCheckedForTheirHost) {
  // The id given here is not used: the store makes its own 24-character id, which the checks below
  // confirm.
  CreateZonePrivateReq req{"z-one", "ignored", "http://zone-" + NewId(), "first", "key-1", 2};
  auto saved = md().SaveZonePrivate(req);
  ASSERT_TRUE(saved.ok());
  const std::optional<ZoneA> z = *saved;
  EXPECT_EQ(z->id.size(), 24u);
  EXPECT_NE(z->id, "ignored");
  EXPECT_EQ(z->type, 2);
  auto back = testing::Ok(md().GetZoneA(z->id));
  ASSERT_TRUE(back.has_value());
  // Comparing the encoded texts compares all the encoded fields of the record at once.
  EXPECT_EQ(json::Encode(*back), json::Encode(*z));
  // Ttl() gives -2 for an absent key and -100 for a failed command, so this bound also proves that
  // the read above filled the cache.
  EXPECT_GT(Ttl(keys::ZoneA(z->id)), 7000);
  // Raw SQL bypasses the store and leaves the cached copy stale, so the old name below shows that
  // the table was not read.
  Sql("UPDATE zone SET name='changed' WHERE id=?", {z->id});
  EXPECT_EQ(testing::Ok(md().GetZoneA(z->id))->name, "z-one");  // from the cache
  EXPECT_FALSE(testing::Ok(md().GetZoneA(NewId())).has_value());
  // A cached value that is not the record's JSON is a miss, overwritten by the read.
  ASSERT_TRUE(cache::DoStrSet(keys::ZoneA(z->id), "not json", 600).ok());
  EXPECT_EQ(testing::Ok(md().GetZoneA(z->id))->name, "changed");
  auto fixed = cache::DoStrGet(keys::ZoneA(z->id));
  ASSERT_TRUE(fixed.ok());
  EXPECT_NE(fixed->find("changed"), std::string::npos);
  Sql("UPDATE zone SET name='changed' WHERE id=?", {z->id});

  // True means that another zone holds the host. The record's own id is exempt, so a zone can be
  // saved again without changing its host.
  EXPECT_TRUE(testing::Ok(md().ChkZoneIsExist(ZoneA{"", "", req.host, "", "", 0})));     // a new zone with that host
  EXPECT_FALSE(testing::Ok(md().ChkZoneIsExist(ZoneA{z->id, "", req.host, "", "", 0})));  // its own host
  EXPECT_FALSE(testing::Ok(md().ChkZoneIsExist(ZoneA{"", "", "http://elsewhere", "", "", 0})));

  // An update that names only the zone still succeeds and stamps update_at, but leaves the name
  // alone.
  SetZonePrivateReq nothing;
  nothing.zone_id = z->id;
  ASSERT_TRUE(md().UpdateZonePrivate(nothing).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zone WHERE id=? AND name='changed' AND update_at IS NOT NULL", {z->id}), 1);
  SetZonePrivateReq change;
  change.zone_id = z->id;
  change.secret_key = "key-2";
  // Zero is a value to store, not a sign of an absent field: the type was 2, so treating 0 as
  // absent would make the count below 0.
  change.zone_type = 0;
  ASSERT_TRUE(md().UpdateZonePrivate(change).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zone WHERE id=? AND secret_key='key-2' AND type=0", {z->id}), 1);
}

TEST_F(ConfigTest, ZoneListsFallBackToTheSharedZones) {
  const std::string company = NewId();
  // With neither an assigned nor a shared zone the answer is an error, not an empty list.
  auto none = md().GetZones(company);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "zone not exist");
  const std::string shared = NewId(), own = NewId(), other = NewId();
  // The three zones differ in type. Only type 0 is offered to a company without an assignment, so
  // 'own' and 'other' must not appear in the fallback.
  Sql("INSERT INTO zone (id, name, host, secret_key, type) VALUES (?, 'shared', 'http://s', 'k', 0)", {shared});
  Sql("INSERT INTO zone (id, name, host, secret_key, type) VALUES (?, 'own', 'http://o', 'k', 1)", {own});
  Sql("INSERT INTO zone (id, name, host, secret_key, type) VALUES (?, 'other', 'http://x', 'k', 2)", {other});
  auto fallback = md().GetZones(company);
  ASSERT_TRUE(fallback.ok());
  ASSERT_EQ(fallback->zone_list.size(), 1u);
  EXPECT_EQ(fallback->zone_list[0].id, shared);
  // The rows do hold a secret key, but the list sent out must not even name the field.
  EXPECT_EQ(json::Encode(*fallback).find("secret_key"), std::string::npos);
  // An assignment replaces the shared zones rather than adding to them: the list still has one
  // entry, now the assigned zone.
  Sql("INSERT INTO company_zone (company_id, zone_id) VALUES (?, ?)", {company, own});
  auto assigned = md().GetZones(company);
  ASSERT_TRUE(assigned.ok());
  ASSERT_EQ(assigned->zone_list.size(), 1u);
  EXPECT_EQ(assigned->zone_list[0].id, own);
  // An empty company id skips the filter and lists zones of all three types.
  auto all = md().GetZones("");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->zone_list.size(), 3u);
}

TEST_F(ConfigTest, CompaniesAreCachedAndReloaded) {
  const std::string plain = NewId(), expiring = NewId();
  Sql("INSERT INTO company (id, name, description, account_quota, storage_quota, token_api) VALUES (?, 'P', 'd', 5, "
      "100, 'https://t.example/token')",
      {plain});
  Sql("INSERT INTO company (id, name, expired_at) VALUES (?, 'E', '2030-01-01 00:00:00')", {expiring});
  auto p = md().GetCompanyById(plain);
  ASSERT_TRUE(p.ok() && p->has_value());
  // This company was inserted without expired_at, which reads as 0.
  EXPECT_EQ((*p)->expire_at, 0);
  EXPECT_EQ((*p)->account_quota, 5);
  EXPECT_GT(Ttl(keys::Company(plain)), 590);
  auto e = md().GetCompanyById(expiring);
  ASSERT_TRUE(e.ok() && e->has_value());
  // The stored time is taken as UTC: 2030-01-01 00:00:00 is 1893456000 seconds after the epoch.
  EXPECT_EQ((*e)->expire_at, 1893456000);
  const std::string missing = NewId();
  auto m = md().GetCompanyById(missing);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->has_value());
  // Redis answers -2 for a key that does not exist, so a company that was not found leaves no
  // cache entry.
  EXPECT_EQ(Ttl(keys::Company(missing)), -2);

  Sql("UPDATE company SET name='P2' WHERE id=?", {plain});
  EXPECT_EQ((*md().GetCompanyById(plain))->name, "P");  // cached
  ASSERT_TRUE(md().CompanyReload(plain).ok());
  auto reloaded = md().GetCompanyById(plain);
  EXPECT_EQ((*reloaded)->name, "P2");
  EXPECT_EQ((*reloaded)->token_api, "https://t.example/token");
  // Reloading an unknown company is no error and creates no cache entry either.
  EXPECT_TRUE(md().CompanyReload(missing).ok());
  EXPECT_EQ(Ttl(keys::Company(missing)), -2);

  // A company without projects has 0 allocated; in SQL a sum over no rows is NULL, so this case
  // needs its own check.
  auto none = md().GetCompanyAllocatedStoage(plain);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  Sql("INSERT INTO project (id, company_id, storage_quota) VALUES (?, ?, 40), (?, ?, 2)", {NewId(), plain, NewId(), plain});
  EXPECT_EQ(*md().GetCompanyAllocatedStoage(plain), 42);
}

TEST_F(ConfigTest, StorageSumsCoverOnlyTheGivenWorkspacesAndRefuseAnEmptyList) {
  const std::string w1 = NewId(), w2 = NewId(), w3 = NewId();
  // The sizes use different decimal places, so a wrong sum shows which file slipped in: w1 gives
  // 10 + 20 = 30, w2 adds 300, and w3 would add 4000.
  struct F {
    std::string ws;
    int64_t size;
  } files[] = {{w1, 10}, {w1, 20}, {w2, 300}, {w3, 4000}};
  for (const auto& f : files) {
    const std::string fid = NewId();
    Sql("INSERT INTO file (id, project_id, name, path, type, size, origin_size, num_segs, seg_avg_size) VALUES (?, ?, "
        "'f', '/', 0, ?, ?, 1, ?)",
        {fid, f.ws, f.size, f.size, f.size});
    Sql("INSERT INTO storage_file (file_id, size) VALUES (?, ?)", {fid, f.size});
  }
  // An empty list is refused as a bad argument, while an unknown workspace further down simply
  // sums to 0.
  auto empty = md().GetStorageFileSizeByWorkspaceIDs({});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().Is(ErrorKind::kInvalidArgument));
  EXPECT_EQ(*md().GetStorageFileSizeByWorkspaceIDs({w1}), 30);
  EXPECT_EQ(*md().GetStorageFileSizeByWorkspaceIDs({w1, w2}), 330);
  EXPECT_EQ(*md().GetStorageFileSizeByWorkspaceIDs({NewId()}), 0);
  // The quotes must stay part of a bound value that matches no workspace; pasted into the
  // statement they would change its condition.
  EXPECT_EQ(*md().GetStorageFileSizeByWorkspaceIDs({"x' OR '1'='1"}), 0);

  auto bad = md().GetCompanyUsedNearlineStorageSize("");
  ASSERT_FALSE(bad.ok());
  const std::string company = NewId(), pkg_live = NewId(), pkg_gone = NewId();
  Sql("INSERT INTO project (id, company_id) VALUES (?, ?)", {w1, company});
  Sql("INSERT INTO package (id, project_id, title, size, is_deleted) VALUES (?, ?, 't', 700, 0), (?, ?, 't', 9, 1)",
      {pkg_live, w1, pkg_gone, w1});
  // The live package has two jobs and the deleted one has one. The expected 700 shows that a
  // package is not counted per job, which could give 1400, and that the deleted 9 are left out.
  Sql("INSERT INTO package_job (id, package_id, user_id, operation, is_deleted) VALUES (?, ?, 'u', 1, 0), (?, ?, 'u', "
      "2, 0), (?, ?, 'u', 1, 0)",
      {NewId(), pkg_live, NewId(), pkg_live, NewId(), pkg_gone});
  auto used = md().GetCompanyUsedNearlineStorageSize(company);
  ASSERT_TRUE(used.ok()) << used.error().message;
  EXPECT_EQ(*used, 700);
}

}  // namespace
}  // namespace tarni::manager

namespace tarni::manager {
namespace {

// Every column a descriptor writes exists in the provisioned schema.
TEST_F(ConfigTest, TheRowDescriptorsMatchThePlatformSchema) {
  for (const utils::db::Table* t : {&tables::UserLogin::Schema().table(), &tables::QuotaInsert::Schema().table(),
                                    &tables::QuotaDetail::Schema().table(), &tables::Zone::Schema().table()}) {
    // LIMIT 0 makes the server resolve the column names without needing rows, so a descriptor
    // naming an unknown column fails here on an empty table.
    auto r = tdb_->db().Query(t->SelectSql() + " LIMIT 0");
    EXPECT_TRUE(r.ok()) << t->name() << ": " << (r.ok() ? "" : r.error().message);
  }
}

}  // namespace
}  // namespace tarni::manager
