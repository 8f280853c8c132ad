// The system console under bursts of one request: two console processes on
// one database, one Redis and the real manager; the calls of a burst are
// released at once (one latch) and go to the two processes in turn. Each
// case runs for several rounds on fresh rows, then counts the answers and
// reads the stored rows: the company's storage quota (creation and quota
// edits of workspaces), its account quota (creations, moves, blacklist
// removals), its one administrator (creations, edits, swaps), unique company
// names, and the company's name and its users' copy of it.
#ifdef TARNI_MANAGER_BIN
#include <gtest/gtest.h>

#include <functional>

#include "admin_common/console/testing/console_fixture.h"
#include "utils/testing/burst.h"

namespace tarni::admin::console::testing {
namespace {

using nlohmann::json;
using tarni::testing::ProgramRunner;

constexpr int kRounds = 5;
constexpr int kBurst = 16;
constexpr const char* kNoRoom = "Insufficient remaining storage quota.";

class SystemConsoles : public ::testing::Test {
 public:
  void SetUp() override {
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, 'x', 1, 'root', 'root@example.com', UTC_TIMESTAMP())");
    mgr_ = StartManagerProgram(TARNI_MANAGER_BIN, db_);
    for (auto& p : consoles_) {
      p = std::make_unique<ProgramRunner>(TARNI_ADMIN_BIN, "tarni3/admin");
      p->WriteProfile(db_.Profile(p->port(), mgr_->Url(), kAdminSuffix, p->root()));
      p->Start();
    }
    for (auto& p : consoles_) ASSERT_TRUE(p->WaitServing()) << p->Log();
  }
  // Call `i` of a burst, through console process i % 2.
  Reply Do(int i, const std::string& method, const std::string& path, const json& body) {
    return OperatorCall(*consoles_[i % 2], method, path, body.dump());
  }

  ConsoleDb db_;
  std::unique_ptr<ProgramRunner> mgr_;
  std::unique_ptr<ProgramRunner> consoles_[2];
};

using Vars = std::map<std::string, std::string>;

// One case: `prepare` makes the round's rows (ids into the map) and returns
// call i of the burst; `check` reads the answers and the stored rows.
struct Case {
  const char* id;
  std::function<std::function<Reply(int)>(SystemConsoles&, Vars&)> prepare;
  std::function<void(SystemConsoles&, const Vars&, const std::vector<Reply>&)> check;
  int rounds = kRounds;
};

std::string N(int i) { return std::to_string(i); }

const Case kCases[] = {
    {"WorkspaceCreation",  // 50,000 each on 99,900 free
     [](SystemConsoles& t, Vars& v) -> std::function<Reply(int)> {
       v["co"] = t.db_.AddCompany(10, 100000);
       v["zone"] = t.db_.AddZone(v["co"]);
       v["creator"] = t.db_.AddUser(v["co"], 1);
       t.db_.AddWorkspace(v["co"], v["zone"], v["creator"], 100);
       return [&t, v](int i) {
         return t.Do(i, "POST", "/tarni/workspaces",
                     {{"name", "w" + N(i)}, {"company_id", v.at("co")}, {"user_id", v.at("creator")},
                      {"zone_id", v.at("zone")}, {"storage_quota", 50000}});
       };
     },
     [](SystemConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n[std::string("400/107 ") + kNoRoom], kBurst - 1) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT SUM(storage_quota) FROM project WHERE company_id=?", {v.at("co")}), 50100);
     }},
    {"WorkspaceQuotaEdit",  // each of 16 workspaces of 10 raised to 500, 840 free
     [](SystemConsoles& t, Vars& v) -> std::function<Reply(int)> {
       v["co"] = t.db_.AddCompany(10, 1000);
       v["zone"] = t.db_.AddZone(v["co"]);
       v["creator"] = t.db_.AddUser(v["co"], 1);
       for (int i = 0; i < kBurst; ++i) v["w" + N(i)] = t.db_.AddWorkspace(v["co"], v["zone"], v["creator"], 10);
       return [&t, v](int i) { return t.Do(i, "PUT", "/tarni/workspaces/" + v.at("w" + N(i)), {{"storage_quota", 500}}); };
     },
     [](SystemConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n[std::string("400/107 ") + kNoRoom], kBurst - 1) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT SUM(storage_quota) FROM project WHERE company_id=?", {v.at("co")}), 650);
     }},
    {"UserCreation",  // one free account
     [](SystemConsoles& t, Vars& v) -> std::function<Reply(int)> {
       v["co"] = t.db_.AddCompany(3, 0);
       for (int i = 0; i < 2; ++i) t.db_.AddUser(v["co"], 1);
       return [&t, v](int i) {
         const std::string who = "new" + N(i) + v.at("co");
         return t.Do(i, "POST", "/tarni/users",
                     {{"username", "New"}, {"email", who + "@new.test"}, {"account", who}, {"password", "Passw0rd!"},
                      {"company_id", v.at("co")}, {"company_role", 1}});
       };
     },
     [](SystemConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n["500/252 the company has no free account left"], kBurst - 1) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT COUNT(*) FROM `user` WHERE company_id=?", {v.at("co")}), 3);
     }},
    {"MoveToAnotherCompany",  // one free account in the target company
     [](SystemConsoles& t, Vars& v) -> std::function<Reply(int)> {
       v["to"] = t.db_.AddCompany(3, 0);
       for (int i = 0; i < 2; ++i) t.db_.AddUser(v["to"], 1);
       const std::string from = t.db_.AddCompany(100, 0);
       for (int i = 0; i < kBurst; ++i) v["u" + N(i)] = t.db_.AddUser(from, 1);
       return [&t, v](int i) { return t.Do(i, "PUT", "/tarni/users/" + v.at("u" + N(i)), {{"company_id", v.at("to")}}); };
     },
     [](SystemConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n["500/252 the company has no free account left"], kBurst - 1) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT COUNT(*) FROM `user` WHERE company_id=?", {v.at("to")}), 3);
     }},
    {"AdministratorCreation",  // company_role 3 in a company without one
     [](SystemConsoles& t, Vars& v) -> std::function<Reply(int)> {
       v["co"] = t.db_.AddCompany(100, 0);
       return [&t, v](int i) {
         const std::string who = "adm" + N(i) + v.at("co");
         return t.Do(i, "POST", "/tarni/users",
                     {{"username", "Adm"}, {"email", who + "@new.test"}, {"account", who}, {"password", "Passw0rd!"},
                      {"company_id", v.at("co")}, {"company_role", 3}});
       };
     },
     [](SystemConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n["400/107 company admin exist,company role error!"], kBurst - 1) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT COUNT(*) FROM `user` WHERE company_id=? AND company_role=3", {v.at("co")}), 1);
     }},
    {"AdministratorByEdit",  // company_role 3 given to members of a company without one
     [](SystemConsoles& t, Vars& v) -> std::function<Reply(int)> {
       v["co"] = t.db_.AddCompany(100, 0);
       for (int i = 0; i < kBurst; ++i) v["u" + N(i)] = t.db_.AddUser(v["co"], 1);
       return [&t, v](int i) { return t.Do(i, "PUT", "/tarni/users/" + v.at("u" + N(i)), {{"company_role", 3}}); };
     },
     [](SystemConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n["400/107 company admin exist,company role error!"], kBurst - 1) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT COUNT(*) FROM `user` WHERE company_id=? AND company_role=3", {v.at("co")}), 1);
     }},
    {"AdministratorSwap",  // each call makes another member the administrator
     [](SystemConsoles& t, Vars& v) -> std::function<Reply(int)> {
       v["co"] = t.db_.AddCompany(100, 0);
       t.db_.AddUser(v["co"], 3);
       for (int i = 0; i < kBurst; ++i) v["u" + N(i)] = t.db_.AddUser(v["co"], 1);
       return [&t, v](int i) { return t.Do(i, "PUT", "/tarni/companies/" + v.at("co"), {{"admin_id", v.at("u" + N(i))}}); };
     },
     [](SystemConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       // One after the other, every swap is carried out.
       EXPECT_EQ(n["200"], kBurst) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT COUNT(*) FROM `user` WHERE company_id=? AND company_role=3", {v.at("co")}), 1);
     }},
    {"CompanyName",  // creations of one name
     [](SystemConsoles& t, Vars& v) -> std::function<Reply(int)> {
       v["name"] = tarni::testing::UniqueName("Acme");
       return [&t, v](int i) {
         return t.Do(i, "POST", "/tarni/companies",
                     {{"name", v.at("name")}, {"account_quota", 5}, {"storage_quota", 1000}, {"expired_at", Now() + 3600}});
       };
     },
     [](SystemConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n["500/298 The name is already in use"], kBurst - 1) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT COUNT(*) FROM company WHERE name=?", {v.at("name")}), 1);
     }},
    {"CompanyRename",  // the company's name and its users' copy of it change together
     [](SystemConsoles& t, Vars& v) -> std::function<Reply(int)> {
       v["co"] = t.db_.AddCompany(100, 0);
       for (int i = 0; i < 8; ++i) t.db_.AddUser(v["co"], 1);
       return [&t, v](int i) { return t.Do(i, "PUT", "/tarni/companies/" + v.at("co"), {{"name", "N" + N(i) + v.at("co")}}); };
     },
     [](SystemConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], kBurst) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT COUNT(*) FROM `user` u JOIN company c ON c.id = u.company_id WHERE c.id=? AND "
                           "u.company = c.name",
                           {v.at("co")}),
                 8);
     },
     // Crossed renames are rarer than the other faults: more rounds.
     20},
    {"BlacklistRemoval",  // one free account; each call takes another user off
     [](SystemConsoles& t, Vars& v) -> std::function<Reply(int)> {
       v["co"] = t.db_.AddCompany(3, 0);
       for (int i = 0; i < 2; ++i) t.db_.AddUser(v["co"], 1);
       for (int i = 0; i < kBurst; ++i) v["u" + N(i)] = t.db_.AddUser(v["co"], 1, true);
       return [&t, v](int i) { return t.Do(i, "PUT", "/tarni/users/blacklist", {{"remove", {v.at("u" + N(i))}}}); };
     },
     [](SystemConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n["500/252 the company has no free account left"], kBurst - 1) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT COUNT(*) FROM `user` WHERE company_id=? AND user_id NOT IN (SELECT user_id FROM "
                           "yw_black_list)",
                           {v.at("co")}),
                 3);
     }},
};

// Test names and failure messages show the case by its id.
void PrintTo(const Case& c, std::ostream* os) { *os << c.id; }

class Invariant : public SystemConsoles, public ::testing::WithParamInterface<Case> {};

TEST_P(Invariant, HoldsUnderABurstOfOneRequest) {
  const Case& c = GetParam();
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE(std::string(c.id) + ", round " + N(round + 1));
    Vars v;
    auto call = c.prepare(*this, v);
    ASSERT_FALSE(HasFatalFailure());
    auto replies = tarni::testing::Burst(kBurst, call);
    c.check(*this, v, replies);
  }
}

INSTANTIATE_TEST_SUITE_P(SystemConsole, Invariant, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.id); });

}  // namespace
}  // namespace tarni::admin::console::testing
#endif
