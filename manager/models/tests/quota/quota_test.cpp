/*
 * Follows a traffic ticket through its life: SaveQuotaInsert records it, then DoCalTrafficInsert
 * credits it under a Redis lock, which changes the balance, writes a detail row and marks the
 * ticket active. Both return a code next to a status, and the tests tell the outcomes apart by
 * that code. One test starts this same binary twice to race two processes for one ticket, with the
 * results coming back through files. The remaining tests insert rows directly and check the
 * computed balance, the sorted ticket lists and who may read a balance.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "manager/models/keys.h"
#include "manager/models/tests/fixture.h"

// POSIX leaves this declaration to the program; the spawning test needs it to hand its own
// environment on to the children.
extern char** environ;

namespace tarni::manager {
namespace {

namespace cache = appkit::cache;

// Adds a ticket builder to the shared database and Redis fixture.
class QuotaTest : public testing::MdTest {
 protected:
  // Only fills in a record; nothing is stored until the test passes it to SaveQuotaInsert. The
  // fresh ticket id keeps repeated calls from colliding, and the validity runs from late 2023 to
  // early 2030.
  UserQuotaInsert Ticket(const std::string& uid, int64_t traffic, int64_t type = 1) {
    UserQuotaInsert t;
    t.ticket_id = "tk-" + NewId();
    t.traffic = traffic;
    t.start_at = 1700000000;
    t.end_at = 1900000000;
    t.type = type;
    t.user_id = uid;
    t.product_id = "p1";
    return t;
  }
};

TEST_F(QuotaTest, ATopUpPaysTheDebtFirst) {
  // The debt is taken out of the ticket before the rest is kept as its remainder. From -300, a
  // ticket of 1000 gives 700 and keeps 700; from -1500 it gives -500 and keeps nothing; from 200
  // there is no debt, so the balance is 1200 and the ticket keeps all 1000.
  struct Case {
    int64_t balance, ticket, new_balance, left;
  } cases[] = {{-300, 1000, 700, 700}, {-1500, 1000, -500, 0}, {200, 1000, 1200, 1000}};
  for (const auto& c : cases) {
    const std::string uid = NewId();
    Sql("INSERT INTO js_user_quota (user_id, available_traffic) VALUES (?, ?)", {uid, c.balance});
    auto t = Ticket(uid, c.ticket);
    // Recording comes first, because crediting sets activate on the row written here.
    ASSERT_EQ(md().SaveQuotaInsert(t).first, 1);
    auto [code, st] = md().DoCalTrafficInsert(t);
    ASSERT_EQ(code, 1) << (st.ok() ? "" : st.error().message);
    EXPECT_EQ(Int("SELECT available_traffic FROM js_user_quota WHERE user_id=?", {uid}), c.new_balance);
    EXPECT_EQ(Int("SELECT traffic FROM js_user_quota_detail WHERE ticket_id=?", {t.ticket_id}), c.left);
    EXPECT_EQ(Int("SELECT activate FROM js_user_quota_insert WHERE ticket_id=?", {t.ticket_id}), 1);
    // A second crediting of the same ticket changes nothing.
    EXPECT_EQ(md().DoCalTrafficInsert(t).first, -3);
    // The code alone would not prove that the balance stayed put: a second crediting in the first
    // case would leave 1700 instead of 700.
    EXPECT_EQ(Int("SELECT available_traffic FROM js_user_quota WHERE user_id=?", {uid}), c.new_balance);
  }
  // A lock left behind would make the next crediting report a busy lock.
  EXPECT_EQ(Ttl(keys::LockCalTraffic()), -2);  // released
}

TEST_F(QuotaTest, ARecordedTicketCannotBeRecordedAgainAndAUserWithoutBalanceIsRefused) {
  const std::string uid = NewId();
  auto t = Ticket(uid, 10);
  EXPECT_EQ(md().SaveQuotaInsert(t).first, 1);
  // The repeated ticket id is refused with -1 and an error, and the count below shows that no
  // second row was written.
  auto [again, err] = md().SaveQuotaInsert(t);
  EXPECT_EQ(again, -1);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "已经存在该单据。");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM js_user_quota_insert WHERE ticket_id=?", {t.ticket_id}), 1);
  // No balance row was inserted for this user, so there is nothing to add to: the answer is -2 and
  // the ticket stays inactive.
  EXPECT_EQ(md().DoCalTrafficInsert(t).first, -2);
  EXPECT_EQ(Int("SELECT activate FROM js_user_quota_insert WHERE ticket_id=?", {t.ticket_id}), 0);
}

TEST_F(QuotaTest, ABusyLockIsReportedAndLeftToItsHolder) {
  const std::string uid = NewId();
  Sql("INSERT INTO js_user_quota (user_id, available_traffic) VALUES (?, 0)", {uid});
  auto t = Ticket(uid, 10);
  ASSERT_EQ(md().SaveQuotaInsert(t).first, 1);
  // Another holder: wait for the lock to be free, then hold it.
  auto held = cache::LockStart(keys::LockCalTraffic(), 30, 400);
  ASSERT_TRUE(held.ok());
  // -1 says that the lock could not be taken, which differs from the codes for a missing balance
  // and a ticket already credited.
  EXPECT_EQ(md().DoCalTrafficInsert(t).first, -1);
  auto v = cache::DoStrGet(keys::LockCalTraffic());
  ASSERT_TRUE(v.ok());
  // The key must still carry the holder's own value: a failed attempt may neither overwrite nor
  // remove a lock that it does not own.
  EXPECT_EQ(*v, held->value);
  ASSERT_TRUE(cache::LockEnd(keys::LockCalTraffic(), *held).ok());
  // The same ticket now goes through, so the busy attempt had changed nothing; a ticket already
  // credited would give -3.
  EXPECT_EQ(md().DoCalTrafficInsert(t).first, 1);
}

// The child side of the two-process test below: one manager process that
// records and credits the ticket named in its environment.
TEST(QuotaChild, TopUp) {
  // In an ordinary run the variable is absent and the test skips itself. The parent sets it
  // together with the other three, so its presence stands for all four.
  const char* dsn = std::getenv("TARNI_MD_CHILD_DSN");
  if (dsn == nullptr) GTEST_SKIP() << "run by QuotaTest.TwoProcessesToppingUpOneTicketCreditItOnce";
  // This is a plain TEST without the fixture, so it sets up the Redis pool and lock timing itself
  // and opens the parent's database instead of creating one.
  ASSERT_TRUE(cache::Init(tarni::testing::RequireRedisUrl(), 5, 240, 0, "").ok());
  cache::SetLockTiming({std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
  auto h = appkit::db::OpenDB(dsn, 0, 4, 2);
  ASSERT_TRUE(h.ok());
  Store md(*h);
  UserQuotaInsert t;
  t.ticket_id = std::getenv("TARNI_MD_CHILD_TICKET");
  t.user_id = std::getenv("TARNI_MD_CHILD_USER");
  t.traffic = 1000;
  t.start_at = 1700000000;
  t.end_at = 1900000000;
  // Both processes try the whole top-up, also after a failed recording (a
  // retried request): only one crediting may succeed.
  (void)md.SaveQuotaInsert(t);
  auto [code, st] = md.DoCalTrafficInsert(t);
  // The code travels through a file because losing the race is a normal outcome and not a test
  // failure. The temporary stream closes at the end of the statement, so the file is complete
  // before the process exits.
  std::ofstream(std::getenv("TARNI_MD_CHILD_OUT")) << code;
}

TEST_F(QuotaTest, TwoProcessesToppingUpOneTicketCreditItOnce) {
  auto env = tarni::testing::RequireMysql();
  const std::string uid = NewId();
  Sql("INSERT INTO js_user_quota (user_id, available_traffic) VALUES (?, 5)", {uid});
  // The temporary database has a generated name, which the children need in order to connect to
  // it.
  auto name = tdb_->db().QueryRow("SELECT DATABASE()");
  ASSERT_TRUE(name.ok() && name->has_value());
  const std::string dsn = env.user + ":" + env.password + "@tcp(" + env.host + ":" + std::to_string(env.port) + ")/" +
                          (*name)->Str(size_t{0});
  tarni::testing::TempDir dir;
  // Repeating gives the race more chances to happen. The ticket is new in each round, but the user
  // and the balance carry over.
  for (int round = 0; round < 3; ++round) {
    const std::string ticket = "race-" + NewId();
    std::vector<pid_t> kids;
    for (int i = 0; i < 2; ++i) {
      // These strings own the text that envp points into, so they must stay alive and unchanged
      // until posix_spawn returns.
      std::vector<std::string> vars = {"TARNI_MD_CHILD_DSN=" + dsn, "TARNI_MD_CHILD_TICKET=" + ticket,
                                       "TARNI_MD_CHILD_USER=" + uid,
                                       "TARNI_MD_CHILD_OUT=" + dir.path() + "/" + ticket + "-" + std::to_string(i)};
      std::vector<char*> envp;
      for (auto& v : vars) envp.push_back(v.data());
      // The inherited variables follow the test's own, and the list must end with a null pointer.
      for (char** e = environ; *e; ++e) envp.push_back(*e);
      envp.push_back(nullptr);
      // The filter limits the child to its one test; without it the child would run the whole
      // suite and spawn children of its own.
      std::string self = "/proc/self/exe", filter = "--gtest_filter=QuotaChild.TopUp";
      char* argv[] = {self.data(), filter.data(), nullptr};
      pid_t pid = 0;
      posix_spawn_file_actions_t quiet;  // the child's test report is not ours
      posix_spawn_file_actions_init(&quiet);
      // Descriptor 1 is standard output; standard error stays connected, so messages written there
      // still appear.
      posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
      const int spawned = posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv, envp.data());
      posix_spawn_file_actions_destroy(&quiet);
      // posix_spawn returns the error number itself instead of setting errno.
      ASSERT_EQ(spawned, 0);
      // Both children are started before either is waited for, otherwise they would run one after
      // the other and never compete.
      kids.push_back(pid);
    }
    int credited = 0;
    for (size_t i = 0; i < kids.size(); ++i) {
      int status = 0;
      // The result file may be read only after its writer has ended.
      ASSERT_EQ(waitpid(kids[i], &status, 0), kids[i]);
      // A non-zero exit means that an assertion failed inside the child, such as a failed
      // connection.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      // Starting from 0 makes a missing result file count as not credited.
      int code = 0;
      std::ifstream(dir.path() + "/" + ticket + "-" + std::to_string(i)) >> code;
      credited += code == 1 ? 1 : 0;
    }
    EXPECT_EQ(credited, 1) << ticket;
    EXPECT_EQ(Int("SELECT COUNT(*) FROM js_user_quota_detail WHERE ticket_id=?", {ticket}), 1);
    // The balance grows by one ticket per round: 1005, 2005, 3005. A double crediting in the first
    // round would show 2005 instead.
    EXPECT_EQ(Int("SELECT available_traffic FROM js_user_quota WHERE user_id=?", {uid}), 5 + 1000 * (round + 1));
  }
}

TEST_F(QuotaTest, TheComputedBalanceAddsAndSubtractsTheHourlyRowsOfItsWindow) {
  const std::string uid = NewId(), other = NewId();
  Sql("INSERT INTO user (user_id, password, create_at) VALUES (?, 'x', '2026-01-01 00:00:00')", {uid});
  // The general and the user's own calculation time are the same, so the window runs from
  // 2026-03-01 to the time asked for, 2026-03-02, with its end excluded.
  Sql("INSERT INTO js_user_quota_status (calculate_dt) VALUES ('2026-03-01 00:00:00')");
  Sql("INSERT INTO js_user_quota (user_id, available_traffic, use_size, calculate_dt) VALUES (?, 10000, 500, "
      "'2026-03-01 00:00:00')",
      {uid});
  // The rows that must not count carry 4000, 8000 and 1600, so a wrong total shows which one got
  // in. Operation 2 lowers the balance by its traffic; operation 1 raises the used size.
  struct Hour {
    const char* at;
    int op;
    int64_t traffic, size;
    std::string who;
  } hours[] = {
      {"2026-03-01 00:00:00", 2, 100, 0, uid},   // in the window (start included)
      {"2026-03-01 05:00:00", 2, 200, 0, uid},   // in
      {"2026-03-01 06:00:00", 1, 0, 300, uid},   // upload, in
      {"2026-02-28 23:00:00", 2, 4000, 0, uid},  // before the window
      {"2026-03-02 00:00:00", 2, 8000, 0, uid},  // at the end (excluded)
      {"2026-03-01 05:00:00", 2, 1600, 0, other},
  };
  for (const auto& h : hours)
    Sql("INSERT INTO log_task_hour (id, root_user_id, operation, finish_at, traffic, size) VALUES (?, ?, ?, ?, ?, ?)",
        {NewId(), h.who, h.op, h.at, h.traffic, h.size});
  // This row takes 50 off the used size; the next one belongs to another user and must not take
  // off 7000.
  Sql("INSERT INTO log_file (id, user_id, operation, state, operation_at, finish_size) VALUES (?, ?, 4, 2, "
      "'2026-03-01 07:00:00', 50)",
      {NewId(), uid});
  Sql("INSERT INTO log_file (id, user_id, operation, state, operation_at, finish_size) VALUES (?, ?, 4, 2, "
      "'2026-03-01 07:00:00', 7000)",
      {NewId(), other});
  // Bought, not credited, not ended before the window: counts (N).
  Sql("INSERT INTO js_user_quota_insert (ticket_id, traffic, end_at, user_id, activate) VALUES (?, 1000, "
      "'2026-06-01 00:00:00', ?, 0)",
      {"n-" + uid, uid});
  // Credited and ended inside the window: subtracted (E); bought, so in B.
  Sql("INSERT INTO js_user_quota_insert (ticket_id, traffic, end_at, user_id, activate) VALUES (?, 30, "
      "'2026-03-01 12:00:00', ?, 1)",
      {"e-" + uid, uid});
  Sql("INSERT INTO js_user_quota_detail (ticket_id, traffic, end_at, user_id) VALUES (?, 30, '2026-03-01 12:00:00', ?)",
      {"e-" + uid, uid});
  auto q = testing::Ok(md().GetUserQuotaReal(uid, "2026-03-02 00:00:00"));
  ASSERT_TRUE(q.has_value());
  // The stored 10000 gains the uncredited 1000 and loses 300 of downloads and the expired 30,
  // which gives 10670.
  EXPECT_EQ(q->available_traffic, 10000 + 1000 - (100 + 200) - 30);
  // The stored 500 plus 300 uploaded minus 50 gives 750.
  EXPECT_EQ(q->use_size, 500 + 300 - 50);
  // Counts what was bought, credited or not: 1000 + 30.
  EXPECT_EQ(q->traffic_buy_all, 1030);
  EXPECT_EQ(q->calculate_dt, "2026-03-01 00:00:00");
  // The period runs from the user's creation on 2026-01-01 to the end of the window: 31 + 28 + 1 =
  // 60 days, in seconds.
  EXPECT_DOUBLE_EQ(q->register_period, 60.0 * 86400);
  EXPECT_GT(Ttl(keys::UserQuotaReal(uid)), 290);
  EXPECT_FALSE(testing::Ok(md().GetUserQuotaReal(other, "2026-03-02 00:00:00")).has_value());  // no balance row
}

TEST_F(QuotaTest, TicketListsAreOrderedByTheSortTextAndCachedUnderIt) {
  const std::string uid = NewId();
  Sql("INSERT INTO js_user_quota (user_id, available_traffic) VALUES (?, 1)", {uid});
  auto empty = testing::Ok(md().QueryQuotaDetail(uid, "use"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->detail.empty());
  // Drops any empty list cached by the look-up above, so that later ones see the rows added below.
  ASSERT_TRUE(cache::DoDel(keys::QuotaDetail(uid)).ok());
  // Both c and d have no traffic left, yet c is listed because of its type 100, while d has type 1
  // and drops out. The dates give "-use" the order c, a, b, by latest end first.
  struct T {
    const char* id;
    int64_t traffic, type;
    const char* start;
    const char* end;
  } ts[] = {{"a", 10, 1, "2026-01-01 00:00:00", "2026-05-01 00:00:00"},
            {"b", 20, 1, "2026-02-01 00:00:00", "2026-04-01 00:00:00"},
            {"c", 0, 100, "2026-03-01 00:00:00", "2026-06-01 00:00:00"},
            {"d", 0, 1, "2026-03-01 00:00:00", "2026-03-05 00:00:00"}};  // used up: not listed
  for (const auto& t : ts) {
    // This table keeps the amount bought, 99, while the detail row below keeps what remains.
    Sql("INSERT INTO js_user_quota_insert (ticket_id, traffic, user_id) VALUES (?, 99, ?)",
        {std::string(t.id) + uid, uid});
    Sql("INSERT INTO js_user_quota_detail (ticket_id, traffic, type, start_at, end_at, user_id) VALUES (?,?,?,?,?,?)",
        {std::string(t.id) + uid, t.traffic, t.type, t.start, t.end, uid});
  }
  auto q = testing::Ok(md().QueryQuotaDetail(uid, "-use"));
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->detail.size(), 3u);
  EXPECT_EQ(q->detail[0].ticket_id, "c" + uid);
  // For type 100 the total is this constant, not the 99 that was bought.
  EXPECT_EQ(q->detail[0].traffic_all, kTicketTypeAlwaysTraffic);
  EXPECT_EQ(q->detail[1].ticket_id, "a" + uid);
  EXPECT_EQ(q->detail[2].ticket_id, "b" + uid);
  EXPECT_EQ(q->detail[2].active, 1);  // ends first among those with traffic left
  // The total comes from the purchase row, not from the remaining 20.
  EXPECT_EQ(q->detail[2].traffic_all, 99);
  // The end time is read as UTC: 2026-04-01 00:00:00 is 1775001600.
  EXPECT_EQ(q->detail[2].end_at_stamp, 1775001600);
  // An unknown sort text is not refused but falls back to a default order.
  auto bogus = testing::Ok(md().QueryQuotaDetail(uid, "bogus"));
  ASSERT_TRUE(bogus.has_value());
  EXPECT_EQ(bogus->detail[0].ticket_id, "c" + uid);  // start time descending
  // The user's lists share one hash with a field per sort text, stored exactly as given, so
  // deleting the one key drops every order together.
  auto r = cache::Get()->Do({"HEXISTS", keys::QuotaDetail(uid), "bogus"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->integer, 1);
  EXPECT_GT(Ttl(keys::QuotaDetail(uid)), 290);
}

TEST_F(QuotaTest, OnlyAMemberMayReadTheBalanceOfTheWorkspaceCreator) {
  const std::string ws = NewId(), owner = NewId(), member = NewId(), admin = NewId(), outsider = NewId();
  struct M {
    std::string uid;
    int role;
  } ms[] = {{owner, 0}, {member, 2}, {admin, 1}};
  for (const auto& m : ms)
    Sql("INSERT INTO project_user (id, user_id, project_id, role_id) VALUES (?, ?, ?, ?)",
        {NewId(), m.uid, ws, m.role});
  for (int pass = 0; pass < 2; ++pass) {  // from the table, then from the cache
    EXPECT_TRUE(testing::Ok(md().ChkGetUserAvailableTraffic(member, owner, ws))) << pass;
    EXPECT_TRUE(testing::Ok(md().ChkGetUserAvailableTraffic(owner, owner, ws))) << pass;
    EXPECT_FALSE(testing::Ok(md().ChkGetUserAvailableTraffic(outsider, owner, ws))) << pass;
    // Both users belong to the workspace, but the balance asked for is not its creator's, so
    // membership alone is not enough.
    EXPECT_FALSE(testing::Ok(md().ChkGetUserAvailableTraffic(member, admin, ws))) << pass;
    EXPECT_GT(Ttl(keys::ProjectUsers(ws)), 7000);
  }
  // A workspace without members gives a plain refusal, not an error.
  EXPECT_FALSE(testing::Ok(md().ChkGetUserAvailableTraffic(member, owner, NewId())));
}

}  // namespace
}  // namespace tarni::manager
