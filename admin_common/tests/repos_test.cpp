// Zones and security groups against the real MariaDB and Redis.
#include <gtest/gtest.h>

#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/infras/repos/list_query.h"
#include "admin_common/tests/fixture.h"

namespace tarni::admin {
namespace {

// Rows are seeded with plain SQL, so the repository is only used for reading here and its results
// can be checked against data it did not write itself.
class ZoneRepoTest : public testing::DbTest {
 protected:
  // Host, description and key are built from the id and name, so a test can work out a field
  // without storing it: id "za2" gives secret_key "key-za2".
  void AddZone(const std::string& id, const std::string& name, int type) {
    Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES (?,?,?,?,?,?)",
        {id, name, "http://" + id, "desc " + name, "key-" + id, type});
  }
};

TEST_F(ZoneRepoTest, BoundZonesElseTypeZeroThenFilterCountAndPage) {
  for (int i = 0; i < 5; ++i) AddZone("za" + std::to_string(i), "alpha" + std::to_string(i), 0);
  AddZone("zb0", "beta_x", 1);
  AddZone("zb1", "betaYx", 1);
  ZoneRepo repo(shared());

  // A company without bound zones gets the type-0 zones.
  ZoneQuery q;
  q.company_id = "c-none";
  // The leading minus sorts descending: alpha4, alpha3, alpha2, alpha1, alpha0. Skipping two and
  // taking two gives alpha2 and alpha1, while the total still counts all five matches from before
  // paging.
  q.base.orders = {"-name"};
  q.base.limit = 2;
  q.base.offset = 2;
  auto p = repo.Find(&q);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->total, 5);
  ASSERT_EQ(p->items.size(), 2u);
  EXPECT_EQ(p->items[0].name, "alpha2");
  EXPECT_EQ(p->items[1].name, "alpha1");
  EXPECT_EQ(p->items[0].secret_key, "key-za2");  // the record holds it; its JSON does not

  // A company with bound zones lists only those; a filter matching none of
  // them gives an empty list, not the type-0 zones.
  Sql("INSERT INTO company_zone (company_id, zone_id) VALUES ('c1','zb0'),('c1','zb1')");
  // A fresh query drops the order, limit and offset of the paged one, so the offset of 2 does not
  // carry over to a company with just two zones.
  q = ZoneQuery{};
  q.company_id = "c1";
  p = repo.Find(&q);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->total, 2);
  q.filter = "alpha";
  p = repo.Find(&q);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->total, 0);
  EXPECT_TRUE(p->items.empty());
  // The underscore of a filter is a LIKE wildcard; the filter is bound, never SQL.
  q.filter = "beta_x";
  // "beta_x" matches both itself and "betaYx", hence 2; a literal underscore would match one zone
  // only.
  p = repo.Find(&q);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->total, 2);
  // As a bound value this is just text that no zone name contains, so the count is 0. Pasted into
  // the statement, the quote would end the literal and 1=1 would hold for all rows.
  q.filter = "' OR 1=1 -- ";
  p = repo.Find(&q);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->total, 0);

  // Type filter without a company; an injected order key is refused before any statement.
  ZoneQuery t;
  t.type = 1;
  p = repo.Find(&t);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->total, 2);
  t.base.orders = {"id desc,(select 1)"};
  p = repo.Find(&t);
  ASSERT_FALSE(p.ok());
  // Checking the code, not just the failure, tells the refusal of the key from an error the
  // database could raise for the same text.
  EXPECT_EQ(p.error().code, kInvalidOrderKeyCode);

  // A null query means no filter and no paging: the five type-0 and two type-1 zones all come
  // back, in the total and in the items.
  auto all = repo.Find(nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 7);
  EXPECT_EQ(all->items.size(), 7u);

  auto one = repo.GetById("zb1");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->name, "betaYx");
  // An unknown id is reported as an error that IsNotFound recognises, not as an empty record.
  auto none = repo.GetById("nope");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNotFound(none.error()));
}

// Membership is kept in the user row's sg_id, so a user is in one group at most and an empty
// string means no group. GoogleTest builds a new fixture object per test, so a hook set on repo_
// does not reach the next test.
class SecurityGroupTest : public testing::DbTest {
 protected:
  void SetUp() override {
    // The override replaces the base set-up, so it has to call it itself, and does so before using
    // shared().
    DbTest::SetUp();
    repo_ = std::make_unique<SecurityGroupRepo>(shared());
  }
  void AddUser(const std::string& id, const std::string& name, const std::string& sg) {
    Sql("INSERT INTO user (user_id, user_name, password, email, account, sg_id) VALUES (?,?,?,?,?,?)",
        {id, name, "pw-" + id, id + "@x", id, sg});
  }
  SecurityGroup NewGroup(std::vector<std::string> devices) {
    SecurityGroup g;
    g.sg_id = NewId();
    // substr throws if the id has fewer than 18 characters, so this relies on NewId returning at
    // least that many.
    g.name = "group " + g.sg_id.substr(18);
    g.company_id = "c1";
    // The id 0 and the empty sg_id are placeholders that Create fills in. Type 1 and the "about "
    // description are what the save test later compares with.
    for (auto& d : devices) g.details.push_back({0, "", d, 1, "about " + d, {}, {}});
    return g;
  }
  std::unique_ptr<SecurityGroupRepo> repo_;
};

TEST_F(SecurityGroupTest, CreateIsAllOrNothing) {
  auto g = NewGroup({"dev-a", std::string(300, 'x')});  // the second detail is too long for its column
  EXPECT_FALSE(repo_->Create(g).ok());
  // The group and its first detail are valid by themselves; if either were left behind, one of
  // these counts would be 1.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM security_group"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM security_group_detail"), 0);

  auto ok = NewGroup({"dev-a", "dev-b"});
  ASSERT_TRUE(repo_->Create(ok).ok());
  // Create writes the generated ids back into the object passed in, ascending in list order, and
  // copies the group's sg_id into its details.
  EXPECT_GT(ok.id, 0);
  EXPECT_GT(ok.details[1].id, ok.details[0].id);
  EXPECT_EQ(ok.details[1].sg_id, ok.sg_id);
  auto dup = NewGroup({});
  // With no details in the list, the repeated sg_id is what makes this Create fail.
  dup.sg_id = ok.sg_id;
  EXPECT_FALSE(repo_->Create(dup).ok());
}

TEST_F(SecurityGroupTest, SaveReconcilesDetailsAndRollsBackOnAFailureMidway) {
  auto g = NewGroup({"A", "B"});
  ASSERT_TRUE(repo_->Create(g).ok());
  Sql("UPDATE security_group_detail SET update_at='2001-01-01 00:00:00'");
  // Cached before the save: the save must drop it.
  ASSERT_TRUE(repo_->GetByID(g.sg_id, false).ok());

  SecurityGroup edit = g;
  edit.name = "renamed";
  edit.update_at = db::Now();
  // A returns with its stored id, B is left out and C has id 0, so a single save has to update,
  // delete and insert.
  edit.details = {g.details[0], {0, "", "C", 2, "new", {}, {}}};
  edit.details[0].description = "changed";
  edit.details[0].type = 9;  // the stored type is kept
  // The ids are taken from g, because edit no longer contains B.
  const int64_t a_id = g.details[0].id, b_id = g.details[1].id;

  // A failure after the first detail step leaves everything as it was.
  int steps = 0;
  // The hook lets the first detail step pass and fails the second, so the save is aborted when
  // part of its work is already done.
  repo_->after_detail_step = [&]() -> Status {
    if (++steps == 2) return Error::Internal("injected");
    return {};
  };
  // Save writes new ids into its argument, so the failing attempt gets a copy and C in edit keeps
  // id 0 for the real save.
  SecurityGroup failing = edit;
  EXPECT_FALSE(repo_->Save(failing, true).ok());
  // Old name, two details and A's old description together show that both the group change and the
  // detail changes were undone.
  EXPECT_EQ(Str("SELECT name FROM security_group WHERE sg_id=?", {g.sg_id}), g.name);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM security_group_detail WHERE sg_id=?", {g.sg_id}), 2);
  EXPECT_EQ(Str("SELECT description FROM security_group_detail WHERE id=?", {a_id}), "about A");
  repo_->after_detail_step = nullptr;

  ASSERT_TRUE(repo_->Save(edit, true).ok());
  EXPECT_EQ(Str("SELECT description FROM security_group_detail WHERE id=?", {a_id}), "changed");
  EXPECT_EQ(Int("SELECT type FROM security_group_detail WHERE id=?", {a_id}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM security_group_detail WHERE id=?", {b_id}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM security_group_detail WHERE sg_id=? AND sg_detail='C'", {g.sg_id}), 1);
  // C's new id is now in edit, so saving the same object again treats C as an existing detail
  // instead of adding it twice.
  EXPECT_GT(edit.details[1].id, 0);

  // An unchanged entry writes nothing: its update_at stays.
  Sql("UPDATE security_group_detail SET update_at='2001-01-01 00:00:00'");
  ASSERT_TRUE(repo_->Save(edit, true).ok());
  // The old date acts as a marker: a count of 2 means that neither A nor C was given a new
  // update_at.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM security_group_detail WHERE sg_id=? AND update_at='2001-01-01 00:00:00'",
                {g.sg_id}),
            2);

  // The copy cached before the save had the old name, so reading "renamed" shows that it was
  // dropped. The two details are A and C.
  auto back = repo_->GetByID(g.sg_id, true);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->name, "renamed");
  EXPECT_EQ(back->details.size(), 2u);

  // An empty list removes every detail.
  edit.details.clear();
  ASSERT_TRUE(repo_->Save(edit, true).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM security_group_detail WHERE sg_id=?", {g.sg_id}), 0);
}

TEST_F(SecurityGroupTest, CacheKeepsTheCompleteRecordRenewsAndIsDroppedOnChange) {
  auto g = NewGroup({"dev"});
  ASSERT_TRUE(repo_->Create(g).ok());
  // This must come before the first read, which fills the cache, so that the cached copy carries
  // this creation time.
  Sql("UPDATE security_group SET create_at='2020-02-03 04:05:06' WHERE sg_id=?", {g.sg_id});
  const std::string key = SecurityGroupKey(g.sg_id);
  auto first = repo_->GetByID(g.sg_id, false);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(RedisCli("EXISTS " + key), "1");
  // With the lifetime cut to 20 seconds, a TTL above 250 after the next read can only come from a
  // renewal.
  RedisCli("EXPIRE " + key + " 20");
  // Changed behind the repository's back: the cached copy is served, whole.
  Sql("UPDATE security_group SET name='behind' WHERE sg_id=?", {g.sg_id});
  auto cached = repo_->GetByID(g.sg_id, true);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->name, g.name);
  EXPECT_EQ(cached->id, first->id);
  EXPECT_EQ(cached->create_at, first->create_at);
  // Without this check, two missing times would also compare equal and the comparison above would
  // prove nothing.
  ASSERT_TRUE(first->create_at.has_value());
  EXPECT_EQ(cached->details.size(), 1u);  // details come from the database
  EXPECT_GT(std::stoi(RedisCli("TTL " + key)), 250);  // renewed on the hit

  RedisCli("DEL " + key);
  // With the key gone the read goes to the database and sees the new name. It also fills the cache
  // again, which gives the Delete below something to drop.
  EXPECT_EQ(repo_->GetByID(g.sg_id, false)->name, "behind");

  auto missing = repo_->GetByID("no-such-group", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  // A failed lookup leaves no key behind, so a group created later under that id is not hidden by
  // a cached miss.
  EXPECT_EQ(RedisCli("EXISTS " + SecurityGroupKey("no-such-group")), "0");

  ASSERT_TRUE(repo_->Delete(g.sg_id).ok());
  EXPECT_EQ(RedisCli("EXISTS " + key), "0");
}

TEST_F(SecurityGroupTest, MembersMoveBetweenGroupsAndLeaveOnDelete) {
  auto x = NewGroup({}), y = NewGroup({});
  ASSERT_TRUE(repo_->Create(x).ok());
  ASSERT_TRUE(repo_->Create(y).ok());
  AddUser("u1", "Bob", y.sg_id);
  AddUser("u2", "alice", "");
  AddUser("u3", "Carl", "");

  ASSERT_TRUE(repo_->AddMembers(x.sg_id, {"u1", "u2", "u3"}).ok());  // u1 moves from y
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user WHERE sg_id=?", {y.sg_id}), 0);
  BaseQuery q;
  q.orders = {"-user_name"};
  q.limit = 2;
  q.offset = 0;
  auto m = repo_->GetMembers(x.sg_id, &q);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->total, 3);
  ASSERT_EQ(m->items.size(), 2u);
  // Descending order here ignores case: Carl, Bob, alice. A byte-wise order would put the
  // lower-case "alice" first. Carl's stored password is "pw-u3", but members are returned with it
  // blank.
  EXPECT_EQ(m->items[0].user_name, "Carl");
  EXPECT_EQ(m->items[0].password, "");
  // The column exists, yet it is not accepted as an order key, so the call fails.
  q.orders = {"password"};
  EXPECT_FALSE(repo_->GetMembers(x.sg_id, &q).ok());

  ASSERT_TRUE(repo_->AddMembers(y.sg_id, {"u3"}).ok());
  // Removing from x a user who is now in y leaves him in y; removing him from y frees him.
  ASSERT_TRUE(repo_->DeleteMembers(x.sg_id, {"u3"}).ok());
  // DeleteMembers clears sg_id only where it still names the given group; otherwise a late removal
  // from x would undo the move to y.
  EXPECT_EQ(Str("SELECT sg_id FROM user WHERE user_id='u3'"), y.sg_id);
  ASSERT_TRUE(repo_->DeleteMembers(y.sg_id, {"u3"}).ok());
  EXPECT_EQ(Str("SELECT sg_id FROM user WHERE user_id='u3'"), "");
  // An empty list is a success, not an error.
  ASSERT_TRUE(repo_->AddMembers(x.sg_id, {}).ok());

  // u1 and u2 are still in x and u3 is already free. Deleting x releases the two, which makes 3
  // users without a group.
  ASSERT_TRUE(repo_->Delete(x.sg_id).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user WHERE sg_id=''"), 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM security_group WHERE sg_id=?", {x.sg_id}), 0);
  // Deleting an unknown group succeeds, unlike GetByID, which reports it as not found.
  ASSERT_TRUE(repo_->Delete("no-such-group").ok());
}

// Members are added and removed by a list of any length: one longer than a
// statement's 65,535 placeholders changes the listed users, and only them.
TEST_F(SecurityGroupTest, MembersByListsLongerThanOneStatementTakes) {
  auto x = NewGroup({});
  ASSERT_TRUE(repo_->Create(x).ok());
  AddUser("u1", "Bob", "");
  AddUser("u2", "alice", "");
  AddUser("u3", "Carl", "");
  std::vector<std::string> ids;
  for (int i = 0; i < 70000; ++i) ids.push_back("nobody-" + std::to_string(i));
  // One real user sits near the start and one at the very end of the 70,000 ids, so they fall into
  // different statements and a skipped last chunk would show.
  ids[10] = "u1";
  // The stored id is "u2". It matches because the database compares without regard to case; an
  // exact comparison in C++ would miss it.
  ids[69999] = "U2";  // compared as the column compares
  ASSERT_TRUE(repo_->AddMembers(x.sg_id, ids).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user WHERE sg_id=?", {x.sg_id}), 2);
  EXPECT_EQ(Str("SELECT sg_id FROM user WHERE user_id='u3'"), "");
  // u1 is taken off the list before the removal, so he has to stay in x while u2, still listed as
  // "U2", leaves.
  ids[10] = "nobody";
  ASSERT_TRUE(repo_->DeleteMembers(x.sg_id, ids).ok());
  EXPECT_EQ(Str("SELECT sg_id FROM user WHERE user_id='u1'"), x.sg_id);
  EXPECT_EQ(Str("SELECT sg_id FROM user WHERE user_id='u2'"), "");
}

TEST_F(SecurityGroupTest, FindFiltersCountsPagesAndAttachesDetails) {
  for (int i = 0; i < 4; ++i) {
    auto g = NewGroup({"d" + std::to_string(i)});
    g.name = "team" + std::to_string(i);
    // team3 goes to another company: its name matches the filter, but the company condition keeps
    // it out, so the total is 3 and not 4.
    g.company_id = i < 3 ? "c1" : "c2";
    ASSERT_TRUE(repo_->Create(g).ok());
  }
  SecurityGroupQuery q;
  q.company_id = "c1";
  q.filter = "team";
  q.with_detail = true;
  q.base.orders = {"-name"};
  q.base.limit = 2;
  auto p = repo_->Find(&q);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->total, 3);
  ASSERT_EQ(p->items.size(), 2u);
  // Descending, the page of two holds team2 and team1, while team0 is only counted. The detail
  // "d2" shows that details are attached to their own group.
  EXPECT_EQ(p->items[0].name, "team2");
  ASSERT_EQ(p->items[0].details.size(), 1u);
  EXPECT_EQ(p->items[0].details[0].sg_detail, "d2");
  auto all = repo_->Find(nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 4);
  // Details are loaded on request only; the null query does not ask for them, although each group
  // has one.
  EXPECT_TRUE(all->items[0].details.empty());
}

}  // namespace
}  // namespace tarni::admin

namespace tarni::admin {
namespace {

class TaskAndLogTest : public testing::DbTest {};

TEST_F(TaskAndLogTest, TasksOfAJobInCreationOrderAndAuditRecordsNewestFirst) {
  // The times deliberately disagree with the id order: of u1's tasks on f1, t2 was created at
  // second 1 and t1 at second 3, so sorting by id would fail the check.
  struct Row {
    const char *id, *user, *file, *pkg;
    int op;
    const char* at;
  } rows[] = {{"t1", "u1", "f1", "p1", 1, "2024-01-01 00:00:03"},
              {"t2", "u1", "f1", "p1", 2, "2024-01-01 00:00:01"},
              {"t3", "u2", "f1", "p1", 2, "2024-01-01 00:00:02"},
              {"t4", "u1", "f2", "p2", 1, "2024-01-01 00:00:04"}};
  for (const auto& r : rows)
    Sql("INSERT INTO task (id, user_id, file_id, package_id, operation, create_at) VALUES (?,?,?,?,?,?)",
        {r.id, r.user, r.file, r.pkg, r.op, r.at});
  TaskRepo tasks(shared());
  TaskQuery q;
  q.user_id = "u1";
  q.file_id = "f1";
  q.base.orders = {"create_at asc"};
  // A limit and offset of -1 switch paging off, so both matching tasks are returned.
  q.base.limit = -1;
  q.base.offset = -1;
  auto p = tasks.Find(&q);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->total, 2);  // operation 0 matches uploads and downloads
  ASSERT_EQ(p->items.size(), 2u);
  EXPECT_EQ(p->items[0].id, "t2");
  q.operation = 1;
  EXPECT_EQ(tasks.Find(&q)->total, 1);
  EXPECT_EQ(tasks.Find(nullptr)->total, 4);

  OperationLogRepo logs(shared());
  for (int i = 0; i < 3; ++i) {
    OperationLog l;
    l.id = NewId();
    l.operator_id = i < 2 ? "op1" : "op2";
    l.action = 10 + i;
    l.company_id = "c1";
    // Each record is one second later than the one before. op1 owns actions 10 and 11, so newest
    // first puts 11 in front.
    l.operation_at = TimePoint(std::chrono::seconds(1700000000 + i));
    ASSERT_TRUE(logs.Save(l).ok());
  }
  OperationLogQuery lq;
  lq.company_id = "c1";
  lq.user_id = "op1";
  lq.base.orders = {"operation_at desc"};
  auto lp = logs.Find(&lq);
  ASSERT_TRUE(lp.ok()) << lp.error().message;
  EXPECT_EQ(lp->total, 2);
  EXPECT_EQ(lp->items[0].action, 11);
  lq.action = 10;
  EXPECT_EQ(logs.Find(&lq)->total, 1);
  // The text starts with a valid order, so the whole key has to be checked, not just its
  // beginning.
  lq.base.orders = {"operation_at desc; drop table log_op"};
  EXPECT_FALSE(logs.Find(&lq).ok());
  // Save only inserts: a second record with an id already stored is refused, not written over the
  // first.
  OperationLog dup = lp->items[0];
  EXPECT_FALSE(logs.Save(dup).ok());
}

// Reads by a list of keys longer than one statement's 65,535 placeholders
// (a page of an export whose packages have that many participants): every
// existing row is found, one statement per chunk of keys.
TEST_F(TaskAndLogTest, ReadsByMoreKeysThanOneStatementTakes) {
  Sql("INSERT INTO user (user_id, user_name, password) VALUES ('u1', 'amy', 'x'), ('u2', 'bob', 'x')");
  Sql("INSERT INTO project (id, name) VALUES ('w1', 'apple')");
  Sql("INSERT INTO package (id, project_id, title) VALUES ('p1', 'w1', 'one'), ('p2', 'w1', 'two')");
  Sql("INSERT INTO package_job (id, package_id, operation, user_id) VALUES ('j1', 'p1', 1, 'u1'), ('j2', 'p1', 2, 'u2'), "
      "('j3', 'p2', 1, 'u2')");
  Sql("INSERT INTO task (id, user_id, package_id, operation, create_at) VALUES ('t1', 'u1', 'p1', 1, '2024-01-01 00:00:02'), "
      "('t2', 'u2', 'p1', 2, '2024-01-01 00:00:01'), ('t3', 'u2', 'p2', 1, '2024-01-01 00:00:00')");
  // The wanted keys first, last and in the middle of 70,000.
  auto keys = [](std::vector<std::string> wanted) {
    std::vector<std::string> out;
    for (int i = 0; i < 70000; ++i) out.push_back("none-" + std::to_string(i));
    out.front() = wanted[0];
    out[35000] = wanted[1];
    out.back() = wanted[2];
    return out;
  };
  // Ids are listed in the container's own order, so comparing them with a sorted list relies on a
  // result that iterates by key.
  auto names = [](const auto& by_id) {
    std::vector<std::string> out;
    for (const auto& [id, row] : by_id) out.push_back(id);
    return out;
  };
  const std::vector<std::string> want{"j1", "j2", "j3"};
  auto users = UserRepo(shared()).ReadByIDs(keys({"u1", "none", "u2"}));
  ASSERT_TRUE(users.ok()) << users.error().message;
  EXPECT_EQ(names(*users), (std::vector<std::string>{"u1", "u2"}));
  auto jobs = PackageJobRepo(shared()).GetByIDs(keys(want));
  ASSERT_TRUE(jobs.ok()) << jobs.error().message;
  EXPECT_EQ(names(*jobs), want);
  // The keys are given as p2, p1 but come back as p1, p2: the result follows the key order, not
  // the request.
  auto pkgs = PackageRepo(shared()).GetByIDs(keys({"p2", "p1", "none"}));
  ASSERT_TRUE(pkgs.ok()) << pkgs.error().message;
  EXPECT_EQ(names(*pkgs), (std::vector<std::string>{"p1", "p2"}));
  auto workspaces = WorkspaceRepo(shared()).GetByIDs(keys({"none", "w1", "none"}));
  ASSERT_TRUE(workspaces.ok()) << workspaces.error().message;
  EXPECT_EQ(names(*workspaces), std::vector<std::string>{"w1"});
  auto splits = PackageJobRepo(shared()).GetByPackages(keys({"p1", "none", "p2"}));
  ASSERT_TRUE(splits.ok()) << splits.error().message;
  // The filler keys are all distinct, so 70,000 entries means that packages without any job get
  // one too.
  EXPECT_EQ(splits->size(), 70000u);  // every key has its entry
  // The job with operation 1 goes into upload and the others into jobs: for p1 that is j1 as the
  // upload and j2 as the single entry in jobs.
  EXPECT_EQ((*splits)["p1"].upload->id, "j1");
  ASSERT_EQ((*splits)["p1"].jobs.size(), 1u);
  EXPECT_EQ((*splits)["p2"].upload->id, "j3");
  auto tasks = TaskRepo(shared()).FindByPackages(keys({"p1", "none", "p2"}));
  ASSERT_TRUE(tasks.ok()) << tasks.error().message;
  std::vector<std::string> task_ids;
  for (const auto& t : *tasks) task_ids.push_back(t.id);
  // Each package's tasks oldest first, the chunks one after the other.
  EXPECT_EQ(task_ids, (std::vector<std::string>{"t2", "t1", "t3"}));

  // The chunks' rows follow the chunks, each ordered by the tail.
  auto rows = QueryByKeys(*shared(), "SELECT id FROM task WHERE id", {"t3", "t1", "none", "t2"}, " ORDER BY id", 2);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.Str(0));
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t3", "t2"}));
  // A key repeated, within a chunk and across chunks: its row comes once.
  rows = QueryByKeys(*shared(), "SELECT id FROM task WHERE id", {"t3", "t1", "t3", "t2", "t1"}, " ORDER BY id", 2);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ids.clear();
  for (const auto& r : *rows) ids.push_back(r.Str(0));
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t3", "t2"}));
  // No keys gives an empty success. An empty IN list is not valid SQL in MariaDB, so this case
  // cannot simply be sent as a statement.
  auto none = QueryByKeys(*shared(), "SELECT id FROM task WHERE id", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tarni::admin
