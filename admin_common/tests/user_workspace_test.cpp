// Users, the blacklist, workspaces and memberships against the seeded
// dataset on the real MariaDB and Redis.
#include <gtest/gtest.h>

#include <set>

#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/tests/dataset.h"
#include "manager/login/login.h"

namespace tarni::admin {
namespace {

using testing::At;
using testing::kDay;
using testing::kHour;
using testing::kT0;

using testing::Ids;

// Checks UserRepo, BlacklistRepo and WorkspaceRepo against the seeded rows: which records a query
// lists, in what order, with what total, and what ends up in Redis. The list tests run tables of
// queries and compare total and ids apart, because the total counts matches that paging or a join
// leaves out of the page. To tell a cached answer from a fresh one, tests change rows by SQL
// behind the repository and read again. The fixture's TearDown clears the LDAP override, which
// belongs to the process and would otherwise stay set for later tests.
class UserRepoTest : public testing::DatasetTest {
 protected:
  void TearDown() override {
    manager::login::testing_hooks::SetUsingLdap(std::nullopt);
    DatasetTest::TearDown();
  }
};

TEST_F(UserRepoTest, FindNeverListsBlacklistedUsersAndAppliesItsFilters) {
  UserRepo repo(shared());
  // A limit of 0 means no limit. In the last case the limit of 2 cuts the ids to two, while the
  // total stays at 4.
  struct Case {
    const char* label;
    std::string filter, company, workspace;
    bool with_create_workspace;
    std::vector<std::string> orders;
    int64_t limit;
    int64_t total;
    std::vector<std::string> ids;
  };
  const testing::Dataset& d = ds_;
  // A leading minus sorts descending. Blacklisted users are left out before counting, so the
  // filter that matches one gives a total of 0 and not just an empty page.
  const std::vector<Case> cases = {
      {"everyone not blacklisted", "", "", "", false, {"-name"}, 0, 4, {d.badmin, d.plain, d.mgr, d.admin}},
      {"a filter matching a blacklisted user", "cid", "", "", false, {}, 0, 0, {}},
      {"company name filter", "beta", "", "", false, {}, 0, 1, {d.badmin}},
      {"company", "", d.coA, "", false, {"user_name"}, 0, 3, {d.admin, d.mgr, d.plain}},
      {"workspace members", "", "", d.wA1, false, {"name"}, 0, 3, {d.admin, d.mgr, d.plain}},
      {"holders of a company role", "", d.coA, "", true, {"create_at"}, 0, 2, {d.admin, d.mgr}},
      {"a page", "", "", "", false, {"name", "password"}, 2, 4, {d.admin, d.mgr}},
  };
  for (const auto& c : cases) {
    UserQuery q;
    q.filter = c.filter;
    q.company_id = c.company;
    q.workspace_id = c.workspace;
    q.with_create_workspace = c.with_create_workspace;
    q.base.orders = c.orders;
    q.base.limit = c.limit;
    auto p = repo.Find(&q);
    ASSERT_TRUE(p.ok()) << c.label << ": " << p.error().message;
    EXPECT_EQ(p->total, c.total) << c.label;
    EXPECT_EQ(Ids(p->items, &User::id), c.ids) << c.label;
  }
  // Without a query the whole list comes back, still without the blacklisted users.
  auto all = repo.Find(nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 4);
  EXPECT_EQ(all->items.size(), 4u);
}

TEST_F(UserRepoTest, LookupsBlacklistMarkOnlineAndTheDirectorySwitch) {
  UserRepo repo(shared());
  // Blacklisted while at least one row names the user: two rows as well.
  struct Case {
    std::string id;
    bool blacklisted;
  };
  for (const Case& c : {Case{ds_.mem, true}, Case{ds_.bmem, true}, Case{ds_.admin, false}}) {
    // Unlike Find, a lookup by id returns a blacklisted user and just marks him.
    auto u = repo.GetByID(c.id);
    ASSERT_TRUE(u.ok()) << u.error().message;
    EXPECT_EQ(u->in_blacklist, c.blacklisted) << c.id;
  }
  EXPECT_TRUE(IsNotFound(repo.GetByID("nobody").error()));
  EXPECT_EQ(repo.GetByAccount("acc_bob")->id, ds_.mgr);
  EXPECT_TRUE(IsNotFound(repo.GetByAccount("ACC_BOB").error()));  // exact
  EXPECT_EQ(*repo.GetOnline(ds_.admin), 1);
  EXPECT_EQ(*repo.GetOnline(ds_.mgr), 0);
  EXPECT_EQ(*repo.GetOnline(ds_.plain), 0);  // never signed in

  EXPECT_EQ(repo.GetByEmail("amy@mail.test")->id, ds_.admin);
  for (bool ldap : {false, true}) {
    manager::login::testing_hooks::SetUsingLdap(ldap);
    // "acc_dan" is an account name, not a mail address. It is found through GetByEmail just while
    // the directory switch is on; an unknown name is not found either way.
    auto u = repo.GetByEmail("acc_dan");
    if (ldap) {
      ASSERT_TRUE(u.ok()) << u.error().message;
      EXPECT_EQ(u->id, ds_.plain);
    } else {
      EXPECT_TRUE(IsNotFound(u.error()));
    }
    EXPECT_TRUE(IsNotFound(repo.GetByEmail("nobody").error())) << ldap;
  }
}

TEST_F(UserRepoTest, FindByIdsCachesTheExactIdListInOrder) {
  UserRepo repo(shared());
  // An empty list gives an empty map, not an error.
  EXPECT_TRUE(repo.FindByIDs({})->empty());
  // Four entries with one repeated and one unknown: the map has two users, while the cache key
  // keeps all four in the order given, each with a comma before it.
  const std::vector<std::string> ids{ds_.mgr, ds_.mem, "nobody", ds_.mgr};
  auto m = repo.FindByIDs(ids);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->size(), 2u);  // blacklisted users included, unknown ids absent
  const std::string key = UserIdsKey(ids);
  EXPECT_EQ(key, "," + ds_.mgr + "," + ds_.mem + ",nobody," + ds_.mgr);
  EXPECT_EQ(std::stoi(RedisCli("TTL " + key)), 300);
  // The cached copy never holds the password but keeps the times.
  EXPECT_EQ(RedisCli("GET " + key).find("secret-"), std::string::npos);
  // The row changes behind the cache, so the old name "bob" in the next answer shows that it came
  // from Redis.
  Sql("UPDATE user SET user_name='renamed' WHERE user_id=?", {ds_.mgr});
  auto cached = repo.FindByIDs(ids);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->at(ds_.mgr).user_name, "bob");
  EXPECT_EQ(cached->at(ds_.mgr).create_at, At(kT0 + kHour));
  // Another order is another key: the database is read again.
  auto other = repo.FindByIDs({ds_.mem, ds_.mgr});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->at(ds_.mgr).user_name, "renamed");
  // Both keys are dropped by hand, as one of them holds a name that no longer matches the table.
  RedisCli("DEL " + key + " " + UserIdsKey({ds_.mem, ds_.mgr}));
}

TEST_F(UserRepoTest, BlacklistFindAddsAndDeletes) {
  BlacklistRepo repo(shared());
  BlacklistQuery q;
  q.company_id = ds_.coA;
  q.base.orders = {"name"};
  auto p = repo.Find(&q);
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_EQ(p->total, 2);  // mem's two rows
  // Both entries belong to the same user and tie on the name, so their order is open; a set
  // compares the times without relying on it.
  std::set<int64_t> times;
  for (const auto& e : p->items) {
    EXPECT_EQ(e.user->user.id, ds_.mem);
    EXPECT_EQ(e.row.operate_id, "admin");
    times.insert(e.operated_at);
  }
  EXPECT_EQ(times, (std::set<int64_t>{kT0, kT0 + kHour}));
  // A row whose user row is gone is not listed.
  ASSERT_TRUE(repo.BulkAdds({Blacklist{0, "ghost", At(kT0), "op"}, Blacklist{0, ds_.plain, At(kT0), "op"}}).ok());
  q.company_id.clear();
  EXPECT_EQ(repo.Find(&q)->total, 4);
  // Three seeded rows and the two added make 5. With a query the entries are matched to their
  // users, which drops "ghost" and gives 4; without one the bare rows are counted.
  EXPECT_EQ(repo.Find(nullptr)->total, 5);
  q.filter = "fay";
  EXPECT_EQ(repo.Find(&q)->total, 1);
  // Keys of the list's own columns and of the user table.
  q.filter.clear();
  // The key with the "user." prefix sorts by the user's creation time, newest first because of the
  // minus, and the plain one by the blacklist's own column.
  q.base.orders = {"-user.create_at", "operate_at"};
  auto ordered = repo.Find(&q);
  ASSERT_TRUE(ordered.ok()) << ordered.error().message;
  ASSERT_EQ(ordered->items.size(), 4u);
  EXPECT_EQ(ordered->items[0].row.user_id, ds_.bmem);  // created last
  EXPECT_EQ(ordered->items[1].row.user_id, ds_.plain);
  EXPECT_EQ(ordered->items.back().row.user_id, ds_.mem);
  // The reply form: the user with Unix-second times, never the password.
  auto j = json::ToValue(ordered->items[0]);
  EXPECT_EQ(j["user"]["create_at"], kT0 + 3 * kHour);
  EXPECT_EQ(j["operate_at"], kT0 + 2 * kHour);
  EXPECT_EQ(j["operate_id"], "op-b");
  EXPECT_TRUE(j["company"].is_null());
  EXPECT_FALSE(j["user"].contains("password"));
  // All rows of a listed user go, so mem's two and the ghost leave 2 of 5. The empty list in the
  // next call must delete nothing, not everything, and the count covers that too.
  ASSERT_TRUE(repo.BulkDelete({ds_.mem, "ghost"}).ok());
  ASSERT_TRUE(repo.BulkDelete({}).ok());
  EXPECT_EQ(repo.Find(nullptr)->total, 2);
  // A list longer than one statement's 65,535 placeholders deletes its users only.
  std::vector<std::string> many(70000, "ghost");
  // One real id among 69,999 copies of "ghost", whose row is already gone. The count falls from 2
  // to 1, so the entry for plain survives the split into several statements.
  many[35000] = ds_.bmem;
  ASSERT_TRUE(repo.BulkDelete(many).ok());
  EXPECT_EQ(repo.Find(nullptr)->total, 1);
}

class WorkspaceRepoTest : public testing::DatasetTest {};

TEST_F(WorkspaceRepoTest, FindKeysJoinsTotalsAndPages) {
  WorkspaceRepo repo(shared());
  const testing::Dataset& d = ds_;
  struct Case {
    const char* label;
    std::string filter, company;
    std::vector<std::string> orders;
    int64_t limit, offset;
    int64_t total;
    std::vector<std::string> ids;
  };
  // A limit of 0 and a limit of -1 both turn paging off. With limit 2 and offset 1 the four names
  // lose the first, and the page is wA2 and wA3 while the total stays at 4.
  const std::vector<Case> cases = {
      // cherry has no member rows: missing from the page, still in the total.
      {"most members first", "", "", {"-members_num"}, 0, 0, 4, {d.wA1, d.wB1, d.wA2}},
      {"a second members key has no join and is skipped", "", "", {"create_at", "members_num"}, 0, 0, 4,
       {d.wA1, d.wA2, d.wA3, d.wB1}},
      {"packages counted whatever their deletion", "", d.coA, {"-packages_num", "name"}, 0, 0, 3, {d.wA1, d.wA2, d.wA3}},
      {"creater_name sorts by the name", "", "", {"-creater_name"}, 0, 0, 4, {d.wB1, d.wA3, d.wA2, d.wA1}},
      {"a key with a semicolon is skipped", "", "", {"name;drop", "-create_at"}, 0, 0, 4, {d.wB1, d.wA3, d.wA2, d.wA1}},
      {"the company name matches", "beta", "", {}, 0, 0, 1, {d.wB1}},
      {"a page", "", "", {"name"}, 2, 1, 4, {d.wA2, d.wA3}},
      {"no paging with -1", "", "", {"name"}, -1, -1, 4, {d.wA1, d.wA2, d.wA3, d.wB1}},
  };
  for (const auto& c : cases) {
    WorkspaceQuery q;
    q.filter = c.filter;
    q.company_id = c.company;
    q.base.orders = c.orders;
    q.base.limit = c.limit;
    q.base.offset = c.offset;
    auto p = repo.Find(&q);
    ASSERT_TRUE(p.ok()) << c.label << ": " << p.error().message;
    EXPECT_EQ(p->total, c.total) << c.label;
    EXPECT_EQ(Ids(p->items, &Workspace::id), c.ids) << c.label;
  }
  EXPECT_EQ(repo.Find(nullptr)->total, 4);
  // Total matches the description where Find matches the company name.
  WorkspaceQuery t;
  t.filter = "xy";
  // The same filter gives 1 here and 0 from Find just below, so the two numbers cannot stand in
  // for each other when a filter is set.
  EXPECT_EQ(*repo.Total(&t), 1);  // "fruit xy"
  auto f = repo.Find(&t);
  EXPECT_EQ(f->total, 0);
  t.filter.clear();
  t.company_id = d.coA;
  EXPECT_EQ(*repo.Total(&t), 3);
  EXPECT_EQ(*repo.Total(nullptr), 4);
}

TEST_F(WorkspaceRepoTest, CacheLookupsStatisticsRunningJobsAndEmptyWrites) {
  WorkspaceRepo repo(shared());
  const std::string key = WorkspaceKey(ds_.wA1);
  EXPECT_TRUE(IsNotFound(repo.GetByID("nope").error()));
  // An unknown id leaves no key behind, so a workspace created later under it would be seen at
  // once.
  EXPECT_EQ(RedisCli("EXISTS " + WorkspaceKey("nope")), "0");
  auto w = repo.GetByID(ds_.wA1);
  ASSERT_TRUE(w.ok()) << w.error().message;
  EXPECT_TRUE(w->allow_pkg_level_expiration);
  // Changing the row behind the cache makes a hit visible: the next read still says "apple". The
  // shortened lifetime below does the same for the renewal, as a hit sets it back to 300 seconds.
  Sql("UPDATE project SET name='changed' WHERE id=?", {ds_.wA1});
  RedisCli("EXPIRE " + key + " 30");
  auto hit = repo.GetByID(ds_.wA1);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->name, "apple");
  EXPECT_EQ(hit->create_at, At(kT0 - kDay));  // the cache keeps the times
  EXPECT_EQ(std::stoi(RedisCli("TTL " + key)), 300);
  // The cached copy no longer matches the changed row, so it is removed by hand.
  RedisCli("DEL " + key);

  EXPECT_TRUE(repo.GetByIDs({})->empty());
  auto m = repo.GetByIDs({ds_.wA2, "nope", ds_.wB1});
  ASSERT_TRUE(m.ok());
  // The id "nope" is left out of the map and does not make the call fail.
  EXPECT_EQ(m->size(), 2u);

  auto s = repo.GetStat(ds_.wA1);
  ASSERT_TRUE(s.ok());
  // Both sides are encoded, so all the fields are compared and those not set here have to keep
  // their defaults. The 4 members split into 2 administrators, the creator among them, and 2
  // ordinary users.
  WorkspaceStat want;
  want.members_num = 4;
  want.admins_num = 2;
  want.users_num = 2;
  want.packages_num = 1;  // pA2 is deleted
  want.total_size = 100;
  want.files_num_file = 2;
  want.files_num = 2;
  EXPECT_EQ(json::Encode(*s), json::Encode(want));
  // A workspace without members or packages gives zeros, not a not-found error.
  EXPECT_EQ(json::Encode(*repo.GetStat(ds_.wA3)), json::Encode(WorkspaceStat{}));

  struct Case {
    std::string user, ws;
    bool running;
  };
  // An empty workspace id asks about all of the user's workspaces. The admin has a job running in
  // wA1, so "" and wA1 give true, while wB1 gives false.
  for (const Case& c : {Case{ds_.admin, "", true}, Case{ds_.admin, ds_.wA1, true}, Case{ds_.admin, ds_.wB1, false},
                        Case{ds_.mgr, "", true}, Case{ds_.badmin, "", false}}) {
    auto r = repo.CheckUserExistTransferTask(c.user, c.ws);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.running) << c.user << " " << c.ws;
  }
  // A running job that is deleted does not count.
  Sql("UPDATE package_job SET is_deleted=1 WHERE id=?", {ds_.upA3});
  EXPECT_FALSE(*repo.CheckUserExistTransferTask(ds_.mgr, ""));

  // The next five calls report success but write nothing in this repository; the counts before and
  // after are the same. The use cases send such changes to the manager instead.
  const std::string before = Str("SELECT COUNT(*) FROM project_user");
  EXPECT_TRUE(repo.AddMembers(ds_.wA1, {ds_.bmem}).ok());
  EXPECT_TRUE(repo.RemoveMembers(ds_.wA1, {ds_.admin}).ok());
  EXPECT_TRUE(repo.EditMember(ds_.wA1, UserWorkspace{}).ok());
  EXPECT_TRUE(repo.Save(Workspace{}).ok());
  // The call itself succeeds, and the optional it returns is empty.
  EXPECT_FALSE(repo.Delete(ds_.wA1)->has_value());
  EXPECT_EQ(Str("SELECT COUNT(*) FROM project_user"), before);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project"), 4);
}

TEST_F(WorkspaceRepoTest, MembersComeByRoleWithBlacklistMarkPermissionsAndSettings) {
  WorkspaceRepo repo(shared());
  WorkspaceMembersQuery q;
  // The sort key applies within a role. The creator and the administrator stay in front, whatever
  // their names are.
  q.base.orders = {"-name"};
  auto p = repo.FindMembers(ds_.wA1, &q);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->total, 4);
  // Creator, administrator, then members by name descending.
  EXPECT_EQ(Ids(p->items, &UserWorkspace::user_id), (std::vector<std::string>{ds_.admin, ds_.mgr, ds_.plain, ds_.mem}));
  const auto& admin = p->items[0];
  EXPECT_FALSE(admin.user->in_blacklist);
  EXPECT_EQ(admin.user->time_zone, 8);
  EXPECT_EQ(admin.permission->upload_max_bps, 10);
  EXPECT_EQ(admin.permission->role, 0);
  EXPECT_EQ(admin.setting->sub_pkg_evts, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(admin.setting->pub_methods, std::vector<std::string>{"m1"});
  EXPECT_EQ(admin.setting->emails, std::vector<std::string>{"n@mail.test"});
  // The flag is stored with the permission row, while the role next to it comes from the
  // membership; a member without such a row still has a role.
  EXPECT_TRUE(p->items[1].permission->is_hide);
  EXPECT_EQ(p->items[1].permission->role, 1);
  // The member blacklisted twice is listed once, marked.
  EXPECT_TRUE(p->items[3].user->in_blacklist);
  // plain has no permission row: the role only, and his setting lists.
  EXPECT_EQ(p->items[2].permission->role, 2);
  EXPECT_EQ(p->items[2].permission->operation, 0);
  EXPECT_EQ(p->items[2].setting->sub_pkg_evts, std::vector<std::string>{"e9"});
  // A member without settings gets a setting object with empty lists, so callers need not test for
  // its absence.
  EXPECT_TRUE(p->items[1].setting->emails.empty());

  q.filter = "bo";
  // The second key is not a plain column name, and the query still has to succeed with the filter
  // applied.
  q.base.orders = {"create_at", "id desc,(select 1)"};
  p = repo.FindMembers(ds_.wA1, &q);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->total, 1);
  p = repo.FindMembers(ds_.wA1, nullptr);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->total, 4);
  // The creator comes first even when no query, and so no order, is given.
  EXPECT_EQ(p->items.front().user_id, ds_.admin);

  auto one = repo.GetMember(ds_.wA1, ds_.mgr);
  ASSERT_TRUE(one.ok()) << one.error().message;
  EXPECT_EQ(one->permission->role, 1);
  EXPECT_EQ(one->user->account, "acc_bob");
  EXPECT_EQ(one->join_at, At(kT0 + kHour));
  EXPECT_TRUE(one->setting->sub_pkg_evts.empty());
  EXPECT_TRUE(IsNotFound(repo.GetMember(ds_.wA1, ds_.badmin).error()));  // not a member
  // GetMember wants the permission row to exist, whereas FindMembers lists the same user with just
  // his role. A member can therefore appear in the list and still be not found here.
  EXPECT_TRUE(IsNotFound(repo.GetMember(ds_.wA1, ds_.plain).error()));   // permission row gone
}

TEST_F(WorkspaceRepoTest, WorkspacesOfAUserByTypeLeaveOutMissingRowsButCountThem) {
  WorkspaceRepo repo(shared());
  struct Case {
    const char* label;
    // No value means any role. The totals add up: 3 as creator and 1 shared make 4, of which 3
    // workspaces can be listed because one of them no longer exists.
    std::optional<int64_t> type;
    std::string filter;
    int64_t total;
    std::vector<std::string> ws;
  };
  const std::vector<Case> cases = {
      // The membership of the vanished workspace counts but is not listed.
      {"created by him", 0, "", 3, {ds_.wA1, ds_.wA2}},
      {"shared with him", 2, "", 1, {ds_.wB1}},
      {"any role", std::nullopt, "", 4, {ds_.wA1, ds_.wA2, ds_.wB1}},
      {"by name", std::nullopt, "ban", 1, {ds_.wA2}},
  };
  for (const auto& c : cases) {
    UserWorkspaceQuery q;
    q.type = c.type;
    q.filter = c.filter;
    q.base.orders = {"name"};
    auto p = repo.FindByUser(ds_.admin, &q);
    ASSERT_TRUE(p.ok()) << c.label << ": " << p.error().message;
    EXPECT_EQ(p->total, c.total) << c.label;
    EXPECT_EQ(Ids(p->items, &UserWorkspace::workspace_id), c.ws) << c.label;
    for (const auto& m : p->items) {
      // The joined workspace has to belong to the membership beside it. The extra data is filled
      // on request only, which the query with with_extra below does.
      EXPECT_EQ(m.workspace->id, m.workspace_id);
      EXPECT_FALSE(m.permission) << "no extra without WithExtra";
    }
  }
  UserWorkspaceQuery q;
  q.type = 0;
  q.with_extra = true;
  q.base.orders = {"name"};
  auto p = repo.FindByUser(ds_.admin, &q);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->items.size(), 2u);
  EXPECT_EQ(p->items[0].permission->upload_max_bps, 10);
  EXPECT_EQ(p->items[0].setting->pub_methods, std::vector<std::string>{"m1"});
  // A null query takes every role and adds no paging, so it gives the same total of 4 with 3
  // listed as the "any role" case.
  auto all = repo.FindByUser(ds_.admin, nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 4);
  EXPECT_EQ(all->items.size(), 3u);
}

}  // namespace
}  // namespace tarni::admin
