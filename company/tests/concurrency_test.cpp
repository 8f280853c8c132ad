// The company console and the system console together under bursts of one
// request: both programs on one database, one Redis and the real manager;
// the calls of a burst are released at once (one latch) and go in turn to
// the company console (as the company's administrator) and to the system
// console (as the operator). Each case runs for several rounds on fresh
// rows, then counts the answers and reads the stored rows: the company's
// account quota (creations, blacklist removals, its lowering by the
// operator) and its storage quota (workspace creations, quota edits, its
// lowering by the operator) hold across the two processes, and the company
// console's sign-in asks for the captcha after three wrong passwords however
// many come at once.
#ifdef TARNI_MANAGER_BIN
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "admin_common/console/testing/console_fixture.h"
#include "utils/testing/burst.h"

namespace tarni::admin::console::testing {
namespace {

using nlohmann::json;
using tarni::testing::ProgramRunner;

constexpr int kRounds = 5;
constexpr int kBurst = 16;
constexpr const char* kNoRoom = "Insufficient remaining storage quota.";
constexpr const char* kNoAccount = "500/252 the company has no free account left";

class BothConsoles : public ::testing::Test {
 public:
  void SetUp() override {
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, 'x', 1, 'root', 'root@example.com', UTC_TIMESTAMP())");
    mgr_ = StartManagerProgram(TARNI_MANAGER_BIN, db_);
    consoles_.Start(db_, mgr_->Url());
  }
  // Call `i` of a burst: even calls through the company console as `admin`,
  // odd ones through the system console.
  Reply Do(int i, const std::string& admin, const std::string& method, const std::string& path, const json& body) {
    return i % 2 == 0 ? consoles_.Co(method, path, body, admin) : consoles_.Sys(method, path, body);
  }
  // A sign-in at the company console with the account of user `uid`.
  Reply SignIn(const std::string& uid, const std::string& password) {
    return consoles_.Co("POST", "/login", {{"account", "a" + uid}, {"password", password}}, uid);
  }

  ConsoleDb db_;
  std::unique_ptr<ProgramRunner> mgr_;
  TwoConsoles consoles_;
};

using Vars = std::map<std::string, std::string>;

struct Case {
  const char* id;
  std::function<std::function<Reply(int)>(BothConsoles&, Vars&)> prepare;
  std::function<void(BothConsoles&, const Vars&, const std::vector<Reply>&)> check;
};

std::string N(int i) { return std::to_string(i); }

// A company with its administrator (in v["admin"]) and `others` more users.
void Company(BothConsoles& t, Vars& v, int64_t accounts, int64_t storage, int others) {
  v["co"] = t.db_.AddCompany(accounts, storage);
  v["admin"] = t.db_.AddUser(v["co"], 3);
  for (int i = 0; i < others; ++i) t.db_.AddUser(v["co"], 1);
}

int64_t Active(BothConsoles& t, const std::string& co) {
  return t.db_.Int("SELECT COUNT(*) FROM `user` WHERE company_id=? AND user_id NOT IN (SELECT user_id FROM yw_black_list)",
                   {co});
}

// The bursts that mix quota lowerings (calls 0, 4, 8 ...) with creations:
// how many of each were answered 200.
std::pair<int, int> Lowerings(const std::vector<Reply>& r) {
  int lowered = 0, created = 0;
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i].status == 200) ++(i % 4 == 0 ? lowered : created);
  return {lowered, created};
}

const Case kCases[] = {
    {"UserCreation",  // one free account
     [](BothConsoles& t, Vars& v) -> std::function<Reply(int)> {
       Company(t, v, 3, 0, 1);
       return [&t, v](int i) {
         const std::string who = "new" + N(i) + v.at("co");
         return t.Do(i, v.at("admin"), "POST", "/tarni/users",
                     {{"username", "New"}, {"email", who + "@new.test"}, {"account", who}, {"password", "Passw0rd!"},
                      {"company_id", v.at("co")}, {"company_role", 1}});
       };
     },
     [](BothConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n[kNoAccount], kBurst - 1) << Show(n);
       EXPECT_EQ(Active(t, v.at("co")), 3);
     }},
    {"BlacklistRemoval",  // one free account; each call takes another user off
     [](BothConsoles& t, Vars& v) -> std::function<Reply(int)> {
       Company(t, v, 3, 0, 1);
       for (int i = 0; i < kBurst; ++i) v["u" + N(i)] = t.db_.AddUser(v.at("co"), 1, true);
       return [&t, v](int i) { return t.Do(i, v.at("admin"), "PUT", "/tarni/users/blacklist", {{"remove", {v.at("u" + N(i))}}}); };
     },
     [](BothConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n[kNoAccount], kBurst - 1) << Show(n);
       EXPECT_EQ(Active(t, v.at("co")), 3);
     }},
    {"WorkspaceCreation",  // 50,000 each on 99,900 free
     [](BothConsoles& t, Vars& v) -> std::function<Reply(int)> {
       Company(t, v, 10, 100000, 0);
       v["zone"] = t.db_.AddZone(v["co"]);
       t.db_.AddWorkspace(v["co"], v["zone"], v["admin"], 100);
       return [&t, v](int i) {
         return t.Do(i, v.at("admin"), "POST", "/tarni/workspaces",
                     {{"name", "w" + N(i)}, {"company_id", v.at("co")}, {"user_id", v.at("admin")},
                      {"zone_id", v.at("zone")}, {"storage_quota", 50000}});
       };
     },
     [](BothConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n[std::string("400/107 ") + kNoRoom], kBurst - 1) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT SUM(storage_quota) FROM project WHERE company_id=?", {v.at("co")}), 50100);
     }},
    {"WorkspaceQuotaEdit",  // each of 16 workspaces of 10 raised to 500, 840 free
     [](BothConsoles& t, Vars& v) -> std::function<Reply(int)> {
       Company(t, v, 10, 1000, 0);
       v["zone"] = t.db_.AddZone(v["co"]);
       for (int i = 0; i < kBurst; ++i) v["w" + N(i)] = t.db_.AddWorkspace(v["co"], v["zone"], v["admin"], 10);
       return [&t, v](int i) {
         return t.Do(i, v.at("admin"), "PUT", "/tarni/workspaces/" + v.at("w" + N(i)), {{"storage_quota", 500}});
       };
     },
     [](BothConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       EXPECT_EQ(n["200"], 1) << Show(n);
       EXPECT_EQ(n[std::string("400/107 ") + kNoRoom], kBurst - 1) << Show(n);
       EXPECT_EQ(t.db_.Int("SELECT SUM(storage_quota) FROM project WHERE company_id=?", {v.at("co")}), 650);
     }},
    {"WrongPasswords",  // sign-ins of the company's administrator at the company console, all wrong
     [](BothConsoles& t, Vars& v) -> std::function<Reply(int)> {
       Company(t, v, 3, 0, 0);
       return [&t, v](int) { return t.SignIn(v.at("admin"), "wrong-password"); };
     },
     [](BothConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto n = Tally(r);
       // Three passwords reach the manager; every other attempt is asked for the captcha.
       EXPECT_EQ(n["400/202"], 3) << Show(n);
       EXPECT_EQ(n["400/198"], kBurst - 3) << Show(n);
       std::set<int64_t> counts;
       for (const auto& x : r)
         if (x.Json().value("errno", int64_t{0}) == 202) counts.insert(x.Json().value("err_cnt", int64_t{0}));
       EXPECT_EQ(counts, (std::set<int64_t>{1, 2, 3}));
       auto rec = appkit::cache::DoGetJson("tm_lec" + v.at("admin"));
       ASSERT_TRUE(rec.ok()) << rec.error().message;
       EXPECT_EQ(rec->value("err_cnt", int64_t{0}), 3) << rec->dump();
       EXPECT_EQ(rec->value("errno", int64_t{0}), 202) << rec->dump();
       // The next attempt needs the captcha too.
       ExpectError(t.SignIn(v.at("admin"), "wrong-password"), 400, 198);
     }},
    {"AccountQuotaLowering",  // 2 accounts in use of 10: 4 edits lower the quota to 2, 12 users are created
     [](BothConsoles& t, Vars& v) -> std::function<Reply(int)> {
       Company(t, v, 10, 0, 1);
       return [&t, v](int i) {
         if (i % 4 == 0)
           return t.consoles_.Sys("PUT", "/tarni/companies/" + v.at("co"), {{"account_quota", 2}});
         const std::string who = "new" + N(i) + v.at("co");
         return t.Do(i, v.at("admin"), "POST", "/tarni/users",
                     {{"username", "New"}, {"email", who + "@new.test"}, {"account", who}, {"password", "Passw0rd!"},
                      {"company_id", v.at("co")}, {"company_role", 1}});
       };
     },
     [](BothConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto [lowered, created] = Lowerings(r);
       const int64_t quota = t.db_.Int("SELECT account_quota FROM company WHERE id=?", {v.at("co")});
       // Never more accounts in use than the quota, whichever came first.
       EXPECT_LE(Active(t, v.at("co")), quota) << Show(Tally(r));
       EXPECT_EQ(Active(t, v.at("co")), 2 + created) << Show(Tally(r));
       EXPECT_EQ(quota, lowered > 0 ? 2 : 10) << Show(Tally(r));
     }},
    {"StorageQuotaLowering",  // 100 allocated of 100,000: 4 edits lower the quota to 100, 12 workspaces of 1,000
     [](BothConsoles& t, Vars& v) -> std::function<Reply(int)> {
       Company(t, v, 10, 100000, 0);
       v["zone"] = t.db_.AddZone(v["co"]);
       t.db_.AddWorkspace(v["co"], v["zone"], v["admin"], 100);
       return [&t, v](int i) {
         if (i % 4 == 0)
           return t.consoles_.Sys("PUT", "/tarni/companies/" + v.at("co"), {{"storage_quota", 100}});
         return t.Do(i, v.at("admin"), "POST", "/tarni/workspaces",
                     {{"name", "w" + N(i)}, {"company_id", v.at("co")}, {"user_id", v.at("admin")},
                      {"zone_id", v.at("zone")}, {"storage_quota", 1000}});
       };
     },
     [](BothConsoles& t, const Vars& v, const std::vector<Reply>& r) {
       auto [lowered, created] = Lowerings(r);
       const int64_t quota = t.db_.Int("SELECT storage_quota FROM company WHERE id=?", {v.at("co")});
       const int64_t allocated = t.db_.Int("SELECT SUM(storage_quota) FROM project WHERE company_id=?", {v.at("co")});
       // Never more allocated than the quota, whichever came first.
       EXPECT_LE(allocated, quota) << Show(Tally(r));
       EXPECT_EQ(allocated, 100 + 1000 * created) << Show(Tally(r));
       EXPECT_EQ(quota, lowered > 0 ? 100 : 100000) << Show(Tally(r));
     }},
};

// Test names and failure messages show the case by its id.
void PrintTo(const Case& c, std::ostream* os) { *os << c.id; }

class Invariant : public BothConsoles, public ::testing::WithParamInterface<Case> {};

TEST_P(Invariant, HoldsUnderABurstOfOneRequest) {
  const Case& c = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(std::string(c.id) + ", round " + N(round + 1));
    Vars v;
    auto call = c.prepare(*this, v);
    ASSERT_FALSE(HasFatalFailure());
    auto replies = tarni::testing::Burst(kBurst, call);
    c.check(*this, v, replies);
  }
}

INSTANTIATE_TEST_SUITE_P(BothConsoles, Invariant, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.id); });

}  // namespace
}  // namespace tarni::admin::console::testing
#endif
