// The company repository and its statistics against the seeded dataset on
// the real MariaDB and Redis.
#include <gtest/gtest.h>

#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/tests/dataset.h"

namespace tarni::admin {
namespace {

using testing::At;
using testing::kDay;
using testing::kHour;
using testing::kT0;

// Checks the company repository by calling it on seeded rows and comparing what it returns, and
// what SQL and Redis then hold, with fixed expected numbers. Each test builds its own repository
// through `Repo()`, and reads database or cache state directly where the return value alone would
// not prove the effect. List, totals and traffic tests run tables of labelled cases, while the
// others walk one company through a sequence of calls in which later checks rely on earlier
// writes. `Snapshot()` serves the rollback test, where the text before and after a failed
// transaction must be equal. The last test points the process's cache at a dead address and has to
// restore it itself.
class CompanyTest : public testing::DatasetTest {
 protected:
  // A new repository per call, so an `after_tx_step` hook set in one test does not reach another.
  CompanyRepo Repo() { return CompanyRepo(shared(), shared()); }
  // Keeps the page's order, so comparing the result checks the sorting as well as the selection.
  static std::vector<std::string> Names(const Page<Company>& p) { return testing::Ids(p.items, &Company::name); }
  // The rows a failed transaction must leave untouched.
  std::string Snapshot() {
    // Tables are compared by row count, users by their company fields. The IFNULLs matter: CONCAT
    // with a NULL argument is NULL and GROUP_CONCAT skips NULLs, so a user without a group would
    // otherwise drop out of the text. ORDER BY keeps two snapshots of equal data equal.
    return Str("SELECT CONCAT((SELECT COUNT(*) FROM company),'/',(SELECT COUNT(*) FROM company_zone),'/',"
               "(SELECT COUNT(*) FROM security_group),'/',(SELECT COUNT(*) FROM security_group_detail),'/',"
               "(SELECT COUNT(*) FROM yw_black_list),'/',(SELECT GROUP_CONCAT(CONCAT(user_id,':',IFNULL(sg_id,''),':',"
               "company_role,':',IFNULL(company,''),':',IFNULL(company_id,'')) ORDER BY user_id) FROM user))");
  }
};

TEST_F(CompanyTest, FindFiltersSortKeysStatisticsAndPages) {
  auto repo = Repo();
  struct Case {
    const char* label;
    std::string filter;
    bool with_stat;
    std::vector<std::string> orders;
    int64_t limit, offset;
    int64_t total;
    std::vector<std::string> names;
  };
  // A limit of 0 returns all rows, and `total` counts the matches before paging: "_co" with limit
  // 2 and offset 2 yields only the third row but a total of 3. The filter "et_" finds beta_co only
  // because "_" stands for the "a"; taken literally it occurs in none of the names. alpha_co sorts
  // last by the short_name column because its short name is "zz_a".
  const std::vector<Case> cases = {
      {"name descending", "", false, {"-name"}, 0, 0, 3, {"gamma_co", "beta_co", "alpha_co"}},
      {"a key holding name sorts by the name", "", false, {"short_name"}, 0, 0, 3, {"alpha_co", "beta_co", "gamma_co"}},
      {"with statistics short_name is the column", "", true, {"short_name"}, 0, 0, 3, {"beta_co", "gamma_co", "alpha_co"}},
      {"members without blacklisted users", "", true, {"-members_num"}, 0, 0, 3, {"alpha_co", "beta_co", "gamma_co"}},
      {"live packages ascending", "", true, {"packages_num"}, 0, 0, 3, {"gamma_co", "beta_co", "alpha_co"}},
      {"workspaces descending", "", true, {"-workspaces_num", "name"}, 0, 0, 3, {"alpha_co", "beta_co", "gamma_co"}},
      {"stat name descending", "", true, {"-name"}, 0, 0, 3, {"gamma_co", "beta_co", "alpha_co"}},
      {"unknown keys are skipped", "", false, {"name;drop", "id desc,(select 1)", "-create_at"}, 0, 0, 3,
       {"gamma_co", "beta_co", "alpha_co"}},
      {"underscore is a wildcard", "et_", false, {}, 0, 0, 1, {"beta_co"}},
      {"page two of one row", "", true, {"create_at"}, 1, 1, 3, {"beta_co"}},
      {"page of a filtered list", "_co", false, {"create_at asc"}, 2, 2, 3, {"gamma_co"}},
  };
  for (const auto& c : cases) {
    CompanyQuery q;
    q.filter = c.filter;
    q.with_stat = c.with_stat;
    q.base.orders = c.orders;
    q.base.limit = c.limit;
    q.base.offset = c.offset;
    auto p = repo.Find(&q);
    ASSERT_TRUE(p.ok()) << c.label << ": " << p.error().message;
    EXPECT_EQ(p->total, c.total) << c.label;
    if (!c.names.empty()) EXPECT_EQ(Names(*p), c.names) << c.label;
  }
  // The filter matches ids; the company id narrows to one row.
  CompanyQuery q;
  q.filter = ds_.coB.substr(16);  // the counter part of the object id
  auto p = repo.Find(&q);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(Names(*p), std::vector<std::string>{"beta_co"});
  // Starts from an empty query so that the id filter above does not stay in force beside the
  // company id.
  q = CompanyQuery{};
  q.company_id = ds_.coC;
  q.with_stat = true;
  p = repo.Find(&q);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->items.size(), 1u);
  // No users, workspaces or packages: zeros, not a missing row.
  ASSERT_TRUE(p->items[0].stat);
  EXPECT_EQ(p->items[0].stat->members_cnt, 0);
  EXPECT_EQ(p->items[0].stat->packages_cnt, 0);
  q.company_id = ds_.coA;
  p = repo.Find(&q);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->items.size(), 1u);
  // These statistics leave out a blacklisted member and a deleted package; `GetStat` for the same
  // company gives 4 members and 3 packages.
  EXPECT_EQ(p->items[0].stat->members_cnt, 3);
  EXPECT_EQ(p->items[0].stat->workspaces_cnt, 3);
  EXPECT_EQ(p->items[0].stat->packages_cnt, 2);
  EXPECT_EQ(p->items[0].short_name, "zz_a");
  EXPECT_EQ(p->items[0].archive_storage_quota, 500);
  EXPECT_EQ(p->items[0].expired_at.t, At(kT0 + 365 * kDay));
  // Without a query: every company, no statistics.
  p = repo.Find(nullptr);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->total, 3);
  EXPECT_FALSE(p->items[0].stat);
}

TEST_F(CompanyTest, ReadThroughCacheServesAChangedRowUntilDropped) {
  auto repo = Repo();
  const std::string key = CompanyKey(ds_.coA);
  // This first read fills the cache, which the stale read further down depends on.
  auto c = repo.GetByID(ds_.coA);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->name, "alpha_co");
  // Written past the repository, so nothing drops the cached record and the row and its copy now
  // differ.
  Sql("UPDATE company SET description='changed' WHERE id=?", {ds_.coA});
  // Shortens the lifetime to 20 seconds so that the 300 seen after the next read can only come
  // from that read renewing it.
  RedisCli("EXPIRE " + key + " 20");
  auto again = repo.GetByID(ds_.coA);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->description, "first");
  // The complete record: times and quotas come back from the cache too.
  EXPECT_EQ(again->create_at, c->create_at);
  EXPECT_EQ(again->expired_at, c->expired_at);
  EXPECT_EQ(std::stoi(RedisCli("TTL " + key)), 300);
  // Delete drops the key; an unknown id caches nothing.
  EXPECT_TRUE(repo.GetByID("no-such-company").error().message == "not found");
  EXPECT_EQ(RedisCli("EXISTS " + CompanyKey("no-such-company")), "0");
  CacheDrop(key);
  auto fresh = repo.GetByID(ds_.coA);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->description, "changed");
  // Reply forms: times as RFC 3339 text, or the expiry as Unix seconds.
  auto j = json::ToValue(*fresh);
  EXPECT_EQ(j["expired_at"], "2025-03-01T00:00:00Z");
  EXPECT_EQ(j["create"], "2024-01-31T00:00:00Z");
  EXPECT_TRUE(j["stat"].is_null());
  auto info = json::ToValue(CompanyInfo(*fresh));
  EXPECT_EQ(info["expired_at"], kT0 + 365 * kDay);
  EXPECT_EQ(info["create"], "2024-01-31T00:00:00Z");
  // Equal first and last positions mean the key is written once. The text is searched because a
  // parsed object holds one entry per key and would hide a duplicate.
  EXPECT_EQ(json::Encode(CompanyInfo(*fresh)).find("\"expired_at\""), json::Encode(CompanyInfo(*fresh)).rfind("\"expired_at\""));
  Company decoded;
  ASSERT_TRUE(json::FromValue(j, decoded).ok());
  EXPECT_EQ(decoded.expired_at, fresh->expired_at);
  // The lookup by name takes the whole name: "alpha" does not find alpha_co.
  EXPECT_TRUE(IsNotFound(repo.GetByName("alpha").error()));
  EXPECT_EQ(repo.GetByName("alpha_co")->id, ds_.coA);
}

// Failures are injected through `after_tx_step`, which the repository calls within its
// transactions and whose error makes the call fail. Because each failed run must restore the data,
// every round starts from the same rows and one `before` text serves them all.
TEST_F(CompanyTest, DeleteAndReleaseSourceAreAllOrNothing) {
  auto repo = Repo();
  const std::string before = Snapshot();
  // A failure injected after each statement in turn: nothing changes.
  for (int fail_at = 1; fail_at <= 7; ++fail_at) {
    int steps = 0;
    // The hook captures `steps` and `fail_at` by reference. With `fail_at` 3 it lets two calls
    // pass and returns the error on the third.
    repo.after_tx_step = [&]() -> Status {
      if (++steps == fail_at) return Error::Internal("injected");
      return {};
    };
    EXPECT_FALSE(repo.ReleaseSource(ds_.coA).ok()) << "fail at " << fail_at;
    EXPECT_EQ(Snapshot(), before) << "fail at " << fail_at;
    // The counter still holds the steps of `ReleaseSource`; without the reset `Delete` would never
    // hit `fail_at`.
    steps = 0;
    if (fail_at <= 2) {
      EXPECT_FALSE(repo.Delete(ds_.coB).ok());
      EXPECT_EQ(Snapshot(), before);
    }
  }
  // Must be cleared before the repository is used again: the hook refers to variables of the loop,
  // which no longer exist here.
  repo.after_tx_step = nullptr;

  ASSERT_TRUE(repo.ReleaseSource(ds_.coA).ok());
  // The group and its details are gone and no user points to it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM security_group WHERE sg_id=?", {ds_.sgA}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM security_group_detail WHERE sg_id=?", {ds_.sgA}), 0);
  EXPECT_EQ(Str("SELECT IFNULL(sg_id,'') FROM user WHERE user_id=?", {ds_.plain}), "");
  // One new blacklist row per user not yet on it; mem keeps his two rows.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM yw_black_list WHERE user_id=?", {ds_.mem}), 2);
  for (const auto& u : {ds_.admin, ds_.mgr, ds_.plain}) {
    EXPECT_EQ(Int("SELECT COUNT(*) FROM yw_black_list WHERE user_id=? AND operate_id='admin' AND operate_at IS NOT NULL", {u}), 1);
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user WHERE company_id=?", {ds_.coA}), 0);
  // Counted over the whole user table: the 4 are the former members of company A, whose company
  // id, company name and company role are all cleared.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user WHERE company_id='' AND company='' AND company_role=0"), 4);
  // Company B is untouched.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM security_group WHERE sg_id=?", {ds_.sgB}), 1);

  // Loads company B into the cache, so that the missing key after `Delete` shows that `Delete`
  // dropped it.
  auto b = repo.GetByID(ds_.coB);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(repo.Delete(ds_.coB).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM company WHERE id=?", {ds_.coB}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM company_zone WHERE company_id=?", {ds_.coB}), 0);
  EXPECT_EQ(RedisCli("EXISTS " + CompanyKey(ds_.coB)), "0");
  // Deleting an unknown company is a success, not a "not found" error.
  EXPECT_TRUE(repo.Delete("no-such-company").ok());
}

TEST_F(CompanyTest, ZonesBindingsAdminAndWorkspaces) {
  auto repo = Repo();
  ZoneQuery q;
  q.company_id = ds_.coA;  // no binding: the type-0 zones
  q.base.orders = {"name"};
  auto z = repo.GetZones(&q);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->total, 2);
  ASSERT_EQ(z->items.size(), 2u);
  EXPECT_EQ(z->items[0].id, ds_.z2);  // "zone-two" < "zone-zero"
  q.company_id = ds_.coB;
  q.type = 0;  // type and filter do not apply here
  q.filter = "nothing-matches";
  z = repo.GetZones(&q);
  ASSERT_TRUE(z.ok());
  ASSERT_EQ(z->items.size(), 1u);
  EXPECT_EQ(z->items[0].id, ds_.z1);

  ASSERT_TRUE(repo.BindZone(CompanyZone{ds_.coA, ds_.z1, db::Now()}).ok());
  auto bound = repo.GetBindZones(ds_.coA);
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->total, 1);
  // The binding is found by company and zone; the creation time may be left out.
  ASSERT_TRUE(repo.UnBindZone(CompanyZone{ds_.coA, ds_.z1, std::nullopt}).ok());
  EXPECT_EQ(repo.GetBindZones(ds_.coA)->total, 0);
  EXPECT_EQ(repo.GetBindZones(ds_.coB)->total, 1);  // B keeps the same zone

  EXPECT_EQ(repo.GetAdmin(ds_.coA)->id, ds_.admin);
  EXPECT_TRUE(IsNotFound(repo.GetAdmin(ds_.coC).error()));
  EXPECT_TRUE(*repo.CheckExistUndeletedPackage(ds_.coA));
  EXPECT_FALSE(*repo.CheckExistUndeletedPackage(ds_.coC));
  EXPECT_EQ(repo.GetWorkspaces(ds_.coA)->size(), 3u);
  EXPECT_TRUE(repo.GetWorkspaces(ds_.coC)->empty());
  EXPECT_EQ(repo.GetWorkspaces("").error().message, "GetWorkspaces() received empty companyID");

  Company c;
  c.id = NewId();
  c.name = "delta_co";
  c.short_name = "dd";
  c.expired_at.t = At(kT0);
  ASSERT_TRUE(repo.Create(c).ok());
  EXPECT_EQ(repo.GetByName("delta_co")->expired_at.t, At(kT0));
}

// Totals count what happened from `beg` on, so moving the start changes the result. The platform
// row is the sum of the rows for A and B from the same start, for example 400 + 450 = 850 for
// files_size and 1000 + 7000 = 8000 for up.
TEST_F(CompanyTest, TotalsOnKnownNumbersWindowBoundsAndScope) {
  auto repo = Repo();
  struct Case {
    const char* label;
    std::string company;
    int64_t beg;
    CompanyTotals want;
  };
  // users, workspaces, packages, files, files_file, files_size, zones, up, down, storage
  const std::vector<Case> cases = {
      {"company A since T0", ds_.coA, kT0, {2, 2, 2, 5, 3, 400, 1, 1000, 500, 100}},
      // One second after the first events of A: they fall out of the window.
      {"company A since T0+1h+1s", ds_.coA, kT0 + kHour + 1, {1, 1, 2, 5, 3, 400, 1, 0, 500, 0}},
      // Two bindings made before the period: 0, not the type-0 zones.
      {"company B bound before the period", ds_.coB, kT0, {0, 1, 1, 1, 1, 450, 0, 7000, 0, 400}},
      {"the platform", "", kT0, {2, 3, 3, 6, 4, 850, 1, 8000, 500, 500}},
      {"a start in the future", ds_.coA, kT0 + 20 * 365 * kDay, {}},
  };
  // Gives B a second binding, dated one day before the period, for the case that expects 0 zones.
  Sql("INSERT INTO company_zone (company_id,zone_id,create_at) VALUES (?,?,?)", {ds_.coB, ds_.z0, At(kT0 - kDay)});
  for (const auto& c : cases) {
    auto t = repo.GetTotals(CompanyTotalQuery{c.beg, c.company});
    ASSERT_TRUE(t.ok()) << c.label << ": " << t.error().message;
    // Comparing the encoded text covers all encoded fields at once and shows both records when a
    // case fails.
    EXPECT_EQ(json::Encode(*t), json::Encode(c.want)) << c.label;
  }
}

TEST_F(CompanyTest, TrafficSeriesIsOneEntryPerUtcDayWithZerosForEmptyDays) {
  auto repo = Repo();
  struct Case {
    const char* label;
    std::string company;
    int64_t beg, end;
    std::vector<StatTraffic> want;
  };
  // Entries number (end - beg) / kDay + 1, or none when end is before beg, and each covers a full
  // day from its own start even if `end` falls inside it. The inclusive start shows in the
  // numbers: the day from kT0 + kDay holds 40, but the window starting one second earlier holds
  // 60, so at least 20 belongs to that one second.
  const std::vector<Case> cases = {
      {"four days, an empty one", ds_.coA, kT0, kT0 + 3 * kDay,
       {{30, 3, kT0}, {40, 4, kT0 + kDay}, {0, 0, kT0 + 2 * kDay}, {80, 8, kT0 + 3 * kDay}}},
      // Windows start at beg's time of day.
      {"a beg that is not midnight", ds_.coA, kT0 + 2 * kHour, kT0 + 2 * kHour + kDay,
       {{60, 6, kT0 + 2 * kHour}, {0, 0, kT0 + 2 * kHour + kDay}}},
      {"the start is inclusive, the end exclusive", ds_.coA, kT0 + kDay - 1, kT0 + kDay - 1, {{60, 6, kT0 + kDay - 1}}},
      {"end before beg", ds_.coA, kT0, kT0 - 1, {}},
      {"end inside the first day", ds_.coA, kT0, kT0 + kDay - 1, {{30, 3, kT0}}},
      {"every company", "", kT0, kT0 + kDay - 1, {{1030, 103, kT0}}},
      {"a company without rows", ds_.coC, kT0, kT0 + kDay, {{0, 0, kT0}, {0, 0, kT0 + kDay}}},
  };
  for (const auto& c : cases) {
    GetStatTrafficQuery q;
    q.beg = c.beg;
    q.end = c.end;
    q.company_id = c.company;
    q.time_by = "month";  // not used
    // Has no effect on the order: the expected lists run by ascending time although descending is
    // asked for.
    q.order_by = "-dt";
    auto s = repo.GetStatTraffic(q);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.error().message;
    EXPECT_EQ(json::Encode(*s), json::Encode(c.want)) << c.label;
  }
  // A beg of 0 is one statement for some 20,000 days; an absurd period is refused.
  GetStatTrafficQuery all{0, kT0 + 3 * kDay, "", "", ds_.coA};
  auto s = repo.GetStatTraffic(all);
  ASSERT_TRUE(s.ok());
  // kT0 is 2024-03-01, day 19,783 since 1970, so the series has 19,783 + 3 + 1 = 19,787 entries.
  EXPECT_EQ(s->size(), static_cast<size_t>((kT0 + 3 * kDay) / kDay + 1));
  EXPECT_EQ(s->back().upload_traffic, 80);
  GetStatTrafficQuery huge{0, int64_t{1} << 40, "", "", ds_.coA};
  // 2^40 seconds is about 12.7 million days, which is refused as an invalid argument instead of
  // being built.
  EXPECT_TRUE(repo.GetStatTraffic(huge).error().Is(ErrorKind::kInvalidArgument));
}

TEST_F(CompanyTest, MembersRolesTasksAndStorage) {
  auto repo = Repo();
  CompanyMembersQuery mq;
  mq.company_id = ds_.coA;
  mq.only_manager = true;
  mq.base.orders = {"-name"};
  auto m = repo.GetMembers(mq);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->total, 2);
  ASSERT_EQ(m->items.size(), 2u);
  EXPECT_EQ(m->items[0].user.id, ds_.mgr);  // bob > amy descending
  EXPECT_EQ(m->items[0].user.online, 0);
  EXPECT_EQ(m->items[0].user.language, "de");
  EXPECT_EQ(m->items[1].user.online, 1);
  EXPECT_EQ(m->items[1].user.time_zone, 2);
  EXPECT_EQ(m->items[1].create_at, kT0 - kDay);
  // Resets `only_manager` and the sort order, which would otherwise narrow the search for "dan".
  mq = CompanyMembersQuery{};
  mq.company_id = ds_.coA;
  mq.filter = "dan";
  m = repo.GetMembers(mq);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->items.size(), 1u);
  // Never signed in: online 0, no language, time zone 0; blacklisted users stay listed.
  EXPECT_EQ(m->items[0].user.language, "");
  EXPECT_EQ(m->items[0].user.time_zone, 0);
  mq.filter.clear();
  EXPECT_EQ(repo.GetMembers(mq)->total, 4);

  struct RoleCase {
    int64_t company_role, role;
  };
  // One call writes two columns: company role 0 gives the user role 1, and company roles 1 to 3
  // give role 0.
  for (const RoleCase c : {RoleCase{0, 1}, RoleCase{1, 0}, RoleCase{2, 0}, RoleCase{3, 0}}) {
    ASSERT_TRUE(repo.PutMembersRole(CompanyMemberRole{ds_.plain, c.company_role}).ok());
    EXPECT_EQ(Int("SELECT company_role FROM user WHERE user_id=?", {ds_.plain}), c.company_role);
    EXPECT_EQ(Int("SELECT role FROM user WHERE user_id=?", {ds_.plain}), c.role);
  }
  // An unknown user id changes no row and is still a success.
  EXPECT_TRUE(repo.PutMembersRole(CompanyMemberRole{"nobody", 2}).ok());

  auto st = repo.GetStat(ds_.coA);
  ASSERT_TRUE(st.ok());
  // Blacklisted users and deleted packages count here.
  EXPECT_EQ(st->members_cnt, 4);
  EXPECT_EQ(st->workspaces_cnt, 3);
  EXPECT_EQ(st->packages_cnt, 3);

  TransferTasksQuery tq;
  tq.company_id = ds_.coA;
  tq.active = true;
  auto t = repo.GetTransferTasks(&tq);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->total, 1);
  ASSERT_EQ(t->items.size(), 1u);
  EXPECT_EQ(t->items[0].user_id, ds_.admin);
  // Dropping the company and the active flag widens the search to all companies; the limit then
  // cuts the items to 1 while `total` stays 2.
  tq = TransferTasksQuery{};
  tq.operation = 1;
  tq.base.limit = 1;
  t = repo.GetTransferTasks(&tq);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->total, 2);
  EXPECT_EQ(t->items.size(), 1u);
  EXPECT_EQ(repo.GetTransferTasks(nullptr)->total, 3);

  EXPECT_EQ(*repo.GetStorageAllocated(ds_.coA), 600);
  EXPECT_EQ(*repo.GetStorageAllocated(ds_.coC), 0);
  // Live packages once per live upload job; the never-started one counts.
  EXPECT_EQ(*repo.GetStorageUsed(ds_.coA), 400);
  EXPECT_EQ(*repo.GetStorageUsed(ds_.coB), 400);
  // An empty company id means the whole platform: 400 + 400 + 0 = 800.
  EXPECT_EQ(*repo.GetStorageUsed(""), 800);
  EXPECT_EQ(*repo.GetStorageUsed(ds_.coC), 0);
}

TEST_F(CompanyTest, DeletionStateLivesInRedisAndReportsAnUnreachableCache) {
  DeleteCompanyStateRepo states;
  const std::string task = NewId();
  DeleteCompanyState s;
  s.state = 1;
  s.progress = 40;
  s.company_id = ds_.coA;
  ASSERT_TRUE(states.Add(task, s).ok());
  // The state is stored under the bare task id. Both sides are parsed so that key order and
  // spacing do not matter.
  EXPECT_EQ(json::Value::parse(RedisCli("GET " + task)),
            json::Value::parse(R"({"state":1,"progress":40,"errno":0,"errmsg":"","company_id":")" + ds_.coA + R"("})"));
  EXPECT_GT(std::stoi(RedisCli("TTL " + task)), 290);
  // `Init` succeeds although no Redis answers at this address, so the failure first appears in
  // `Update`.
  ASSERT_TRUE(appkit::cache::Init("redis://127.0.0.1:1", 2, 10, testing::kRedisDb, "").ok());
  auto st = states.Update(task, s);
  // Must come before the assertions: a failing ASSERT leaves the test at once, and later tests
  // would then run against the dead cache.
  InitCache();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Cache delete company state error!");
}

}  // namespace
}  // namespace tarni::admin
