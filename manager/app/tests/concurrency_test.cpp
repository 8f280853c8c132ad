// The manager program under bursts of one request: every call of a burst is
// released at once (one latch), against the real binary, MariaDB and Redis,
// and each case is run for several rounds on fresh rows. After each burst
// the answers are counted and the stored rows checked: the sign-in failure
// counter, the company's storage quota on workspace creation and on quota
// edits, one membership per user and workspace (also where additions of
// several users name them in other orders), one zone per host, one user per
// account, and one bound client per user.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "manager/app/tests/manager_env.h"
#include "utils/testing/burst.h"

namespace tarni::manager::testing {
namespace {

constexpr const char* kP = "/manager_private/api/v1";
constexpr const char* kSaltB64 = "Y29tcGFueS1jb25zb2xlLWtleS0wMTIzNDU2Nzg5";
constexpr int kRounds = 5;

std::string NewId() { return appkit::GetMongoObjectId(); }

// The answers of a burst counted by status and errno ("200", "500/291").
std::map<std::string, int> Tally(const std::vector<Answer>& answers) {
  std::map<std::string, int> n;
  for (const auto& a : answers) {
    auto j = a.Json();
    std::string k = std::to_string(a.status);
    // A failure without an errno is counted under its raw body, so an unexpected answer shows up
    // in the tally as an entry of its own.
    if (a.status != 200) k += "/" + (j.is_object() && j.contains("errno") ? j["errno"].dump() : a.body);
    ++n[k];
  }
  return n;
}

std::string Show(const std::map<std::string, int>& t) {
  std::string s;
  for (const auto& [k, v] : t) s += k + " x" + std::to_string(v) + "  ";
  return s;
}

// The using lines make these helpers public here, since the lambdas in kCases are not members and
// reach them through a Bursts reference.
class Bursts : public ManagerProgram {
 public:
  using ManagerProgram::AddUser;
  using ManagerProgram::Call;
  using ManagerProgram::Int;
  using ManagerProgram::SignIn;
  using ManagerProgram::TokenOf;

  // Calls a private route with the service key in the header. The empty argument is the place
  // where ClientBinding passes a session token.
  Answer Priv(const std::string& method, const std::string& path, const std::string& body) {
    http::HeaderMap h;
    h[http::kServiceKeyHeader] = {kServiceKey};
    return Call(method, std::string(kP) + path, body, "", h);
  }
  std::string AddCompany(int64_t storage_quota) {
    std::string id = NewId();
    // The id in the name keeps the rows of different rounds apart.
    Sql("INSERT INTO company (id, name, storage_quota) VALUES (?, ?, ?)", {id, "co-" + id, storage_quota});
    return id;
  }
  std::string AddZone(const std::string& company) {
    std::string id = NewId();
    Sql("INSERT INTO zone (id, name, host, secret_key, type) VALUES (?, 'zone', ?, ?, 1)",
        {id, "http://" + id + ".test", "zone-key-" + id});
    // The zone is tied to the company by this row as well as by its own, and its host is built
    // from the fresh id so that it collides with no other.
    Sql("INSERT INTO company_zone (company_id, zone_id) VALUES (?, ?)", {company, id});
    return id;
  }
  std::string CreateProject(const std::string& owner, const std::string& company, const std::string& zone,
                            int64_t quota) {
    // Goes through the program's own route and not through SQL, so the workspace comes with
    // whatever rows the program makes for it.
    Answer a = Priv("POST", "/projects",
                    json::Value{{"user_id", owner}, {"name", "w-" + NewId()}, {"zone_id", zone},
                                {"company_id", company}, {"storage_quota", quota}}
                        .dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json()["project"]["id"];
  }
};

// One case: `prepare` makes the round's rows and returns the call of a
// burst; `check` reads the answers and the stored state.
struct Case {
  const char* id;  // the test's name
  const char* name;
  // The number of calls released together; the function that prepare returns gets the index of its
  // call.
  int n;
  // The returned function runs in parallel with itself, so it must not write to the map. The cases
  // capture copies of what they need and only the test object by reference.
  std::function<std::function<Answer(int)>(Bursts&, std::map<std::string, std::string>&)> prepare;
  std::function<void(Bursts&, std::map<std::string, std::string>&, const std::vector<Answer>&)> check;
};

const Case kCases[] = {
      {"WebSignIn", "web sign-in: wrong passwords by account and by e-mail share one counter", 40,
       [](Bursts& t, auto& v) -> std::function<Answer(int)> {
         // An object id has 24 characters; its second half keeps the account short and still new
         // in each round.
         v["account"] = "acc" + NewId().substr(12);
         t.AddUser(v["account"], "right-password-1");
         return [&t, account = v["account"]](int i) {
           json::Value b = {{"password", "wrong"}, {"os_type", "linux"}, {"device_uuid", "dev-1"}};
           // Odd calls name the user by e-mail and even ones by account, 20 of each. With a
           // counter for each name, six password checks would get through instead of three.
           if (i % 2) b["email"] = account + "@mail.test";
           else b["account"] = account;
           return t.Call("POST", "/tarni/api/v1/login", b.dump());
         };
       },
       [](Bursts& t, auto& v, const std::vector<Answer>& a) {
         auto n = Tally(a);
         // Three password checks at most; every other attempt is asked for the captcha.
         EXPECT_EQ(n["500/202"], 3) << Show(n);
         // 40 attempts less the 3 that were checked leave 37.
         EXPECT_EQ(n["400/198"], 37) << Show(n);
         // The right password now needs the captcha too, by either name.
         EXPECT_EQ(t.SignIn(v["account"], "right-password-1").Json()["errno"], 198);
       }},
      {"AdminSignIn", "company administrators' sign-in: account and e-mail count on one counter", 40,
       [](Bursts& t, auto& v) -> std::function<Answer(int)> {
         v["account"] = "adm" + NewId().substr(12);
         t.AddUser(v["account"], "right-password-1");
         return [&t, account = v["account"]](int i) {
           json::Value b = {{"password", "wrong"}, {"token_salt", kSaltB64}};
           if (i % 2) b["email"] = account + "@mail.test";
           else b["account"] = account;
           return t.Priv("POST", "/login", b.dump());
         };
       },
       [](Bursts& t, auto& v, const std::vector<Answer>& a) {
         // A set drops repeated values, so two failures that were given the same count would make
         // it smaller than 40.
         std::set<int64_t> counts;
         for (const auto& x : a) {
           EXPECT_EQ(x.status, 500) << x.body;
           EXPECT_EQ(x.Json()["errno"], 202) << x.body;
           counts.insert(x.Json()["err_cnt"].get<int64_t>());
         }
         // Every failure counted once, on one counter: 1 to 40, each once.
         EXPECT_EQ(counts.size(), 40u);
         // Forty different whole numbers with a lowest of 1 and a highest of 40 can only be 1 to
         // 40 without a gap.
         EXPECT_EQ(*counts.begin(), 1);
         EXPECT_EQ(*counts.rbegin(), 40);
         // The web sign-in counts on the same counter.
         EXPECT_EQ(t.SignIn(v["account"], "right-password-1").Json()["errno"], 198);
       }},
      {"WorkspaceCreation", "workspace creation: 600 each against a company quota of 1000", 16,
       [](Bursts& t, auto& v) -> std::function<Answer(int)> {
         // One workspace of 600 fits into 1000 and a second would need 1200, so exactly one
         // creation may succeed.
         v["company"] = t.AddCompany(1000);
         v["zone"] = t.AddZone(v["company"]);
         v["owner"] = t.AddUser("own" + NewId().substr(12), "owner-pw-123", v["company"]);
         return [&t, v](int i) {
           return t.Priv("POST", "/projects",
                         json::Value{{"user_id", v.at("owner")}, {"name", "w" + std::to_string(i)},
                                     {"zone_id", v.at("zone")}, {"company_id", v.at("company")}, {"storage_quota", 600}}
                             .dump());
         };
       },
       [](Bursts& t, auto& v, const std::vector<Answer>& a) {
         auto n = Tally(a);
         EXPECT_EQ(n["200"], 1) << Show(n);
         EXPECT_EQ(n["500/291"], 15) << Show(n);
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM project WHERE company_id = ?", {v["company"]}), 1);
         // The stored sum is checked besides the answers, so a refused call that still left a row
         // would be noticed.
         EXPECT_EQ(t.Int("SELECT SUM(storage_quota) FROM project WHERE company_id = ?", {v["company"]}), 600);
       }},
      {"WorkspaceQuotaEdit", "workspace quota edits: each raises its own workspace by 490 of 840 free", 16,
       [](Bursts& t, auto& v) -> std::function<Answer(int)> {
         v["company"] = t.AddCompany(1000);
         v["zone"] = t.AddZone(v["company"]);
         v["owner"] = t.AddUser("own" + NewId().substr(12), "owner-pw-123", v["company"]);
         // Sixteen workspaces of 10 take 160 of the 1000 and leave 840. One raise from 10 to 500
         // uses 490 and leaves 350, too little for a second.
         for (int i = 0; i < 16; ++i) v["w" + std::to_string(i)] = t.CreateProject(v["owner"], v["company"], v["zone"], 10);
         return [&t, v](int i) {
           // Each call edits a different workspace, so guarding the edited row alone would not
           // hold the limit; the check has to cover the company's whole sum.
           return t.Priv("PUT", "/projects/" + v.at("w" + std::to_string(i)), json::Value{{"storage_quota", 500}}.dump());
         };
       },
       [](Bursts& t, auto& v, const std::vector<Answer>& a) {
         auto n = Tally(a);
         EXPECT_EQ(n["200"], 1) << Show(n);
         EXPECT_EQ(n["500/291"], 15) << Show(n);
         // One workspace at 500 and fifteen at 10 make 650.
         EXPECT_EQ(t.Int("SELECT SUM(storage_quota) FROM project WHERE company_id = ?", {v["company"]}), 650);
       }},
      {"MemberAddition", "member additions: one user added to one workspace", 16,
       [](Bursts& t, auto& v) -> std::function<Answer(int)> {
         // Company and workspace both get a quota of 0, because this case is about membership and
         // not about storage.
         v["company"] = t.AddCompany(0);
         v["zone"] = t.AddZone(v["company"]);
         v["owner"] = t.AddUser("own" + NewId().substr(12), "owner-pw-123", v["company"]);
         v["member"] = t.AddUser("mem" + NewId().substr(12), "member-pw-123", v["company"]);
         v["ws"] = t.CreateProject(v["owner"], v["company"], v["zone"], 0);
         return [&t, v](int) {
           return t.Priv("PUT", "/projects/" + v.at("ws") + "/members",
                         json::Value{{"add_users", {v.at("member")}}}.dump());
         };
       },
       [](Bursts& t, auto& v, const std::vector<Answer>& a) {
         auto n = Tally(a);
         // The one that joins; the others meet the member as the route's "already a member".
         EXPECT_EQ(n["200"], 1) << Show(n);
         EXPECT_EQ(n["400/158"], 15) << Show(n);
         // The row is counted for this pair of workspace and user, so a membership stored twice
         // shows even if the answers look right.
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM project_user WHERE project_id = ? AND user_id = ?", {v["ws"], v["member"]}),
                   1);
         // No settings row is left behind by the joins that lost.
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM project_setting s WHERE NOT EXISTS (SELECT 1 FROM project_user u WHERE "
                         "u.settings_id = s.id)"),
                   0);
       }},
      {"MembersInTwoOrders", "member additions: eight users added to one workspace, named in two orders", 16,
       [](Bursts& t, auto& v) -> std::function<Answer(int)> {
         v["company"] = t.AddCompany(0);
         v["zone"] = t.AddZone(v["company"]);
         v["owner"] = t.AddUser("own" + NewId().substr(12), "owner-pw-123", v["company"]);
         json::Value users = json::Value::array();
         for (int i = 0; i < 8; ++i) users.push_back(t.AddUser("mem" + NewId().substr(12), "member-pw-123", v["company"]));
         v["ws"] = t.CreateProject(v["owner"], v["company"], v["zone"], 0);
         json::Value reversed = json::Value::array();
         // The same eight users from last to first.
         for (auto it = users.rbegin(); it != users.rend(); ++it) reversed.push_back(*it);
         return [&t, ws = v["ws"], users, reversed](int i) {
           // Half of the calls name the users in reverse. Transactions that take the same rows in
           // opposite orders can block each other, and a request that failed that way would show
           // in the tally as something other than 200 or 400/158.
           return t.Priv("PUT", "/projects/" + ws + "/members",
                         json::Value{{"add_users", i % 2 ? reversed : users}}.dump());
         };
       },
       [](Bursts& t, auto& v, const std::vector<Answer>& a) {
         auto n = Tally(a);
         // One addition of the eight; the others find them members, as one request after it would.
         EXPECT_EQ(n["200"], 1) << Show(n);
         EXPECT_EQ(n["400/158"], 15) << Show(n);
         // The owner is left out of the count, so the figure is the eight added users, each stored
         // once.
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM project_user WHERE project_id = ? AND user_id <> ?", {v["ws"], v["owner"]}),
                   8);
         // Looks for settings rows that no membership refers to, which a join undone only in part
         // would leave behind.
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM project_setting s WHERE NOT EXISTS (SELECT 1 FROM project_user u WHERE "
                         "u.settings_id = s.id)"),
                   0);
       }},
      {"ZoneCreation", "zone creations: one host, each with a key of its own", 16,
       [](Bursts& t, auto& v) -> std::function<Answer(int)> {
         v["host"] = "http://" + NewId() + ".test";
         return [&t, host = v["host"]](int i) {
           return t.Priv("POST", "/zone",
                         json::Value{{"name", "z" + std::to_string(i)}, {"host", host},
                                     {"secret_key", "zone-key-" + std::to_string(i) + "-" + host.substr(7, 12)},
                                     {"zone_type", 1}}
                             .dump());
         };
       },
       [](Bursts& t, auto& v, const std::vector<Answer>& a) {
         auto n = Tally(a);
         EXPECT_EQ(n["200"], 1) << Show(n);
         EXPECT_EQ(n["400/245"], 15) << Show(n);
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM zone WHERE host = ?", {v["host"]}), 1);
       }},
      {"UserCreation", "user creations: one account and e-mail", 16,
       [](Bursts& t, auto& v) -> std::function<Answer(int)> {
         v["account"] = "new" + NewId().substr(12);
         return [&t, account = v["account"]](int) {
           // Account and e-mail both collide, and the expected 175 shows that the losers are
           // refused for the account.
           return t.Priv("POST", "/user",
                         json::Value{{"account", account}, {"user_name", "New"}, {"email", account + "@mail.test"},
                                     {"password", "new-password-1"}, {"role", 1}}
                             .dump());
         };
       },
       [](Bursts& t, auto& v, const std::vector<Answer>& a) {
         auto n = Tally(a);
         // The one that is stored; the others meet it as the account that is taken.
         EXPECT_EQ(n["200"], 1) << Show(n);
         EXPECT_EQ(n["400/175"], 15) << Show(n);
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM user WHERE account = ?", {v["account"]}), 1);
       }},
      {"UserEdit", "user edits: sixteen users each given one new account", 16,
       [](Bursts& t, auto& v) -> std::function<Answer(int)> {
         v["account"] = "new" + NewId().substr(12);
         // The users are sixteen separate rows, so the edits share no row that could make them
         // wait for one another; only the new account is common to them.
         for (int i = 0; i < 16; ++i) v["u" + std::to_string(i)] = t.AddUser("old" + NewId().substr(12), "old-password-1");
         return [&t, v](int i) {
           return t.Priv("PUT", "/user/" + v.at("u" + std::to_string(i)),
                         json::Value{{"account", v.at("account")}}.dump());
         };
       },
       [](Bursts& t, auto& v, const std::vector<Answer>& a) {
         auto n = Tally(a);
         EXPECT_EQ(n["200"], 1) << Show(n);
         EXPECT_EQ(n["400/175"], 15) << Show(n);
         // Fifteen users must still have their old account, so the new one is found once.
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM user WHERE account = ?", {v["account"]}), 1);
       }},
      {"ClientBinding", "client activations: sixteen sessions of one user, none forced", 16,
       [](Bursts& t, auto& v) -> std::function<Answer(int)> {
         v["account"] = "cli" + NewId().substr(12);
         v["user"] = t.AddUser(v["account"], "client-pw-123");
         for (int i = 0; i < 16; ++i) {
           // All sessions are opened before the burst, so the activations alone compete. Each call
           // then uses its own token and device id.
           v["t" + std::to_string(i)] = t.TokenOf(t.SignIn(v["account"], "client-pw-123"));
           // An empty token would make the comparison with the stored binding at the end
           // meaningless.
           EXPECT_FALSE(v["t" + std::to_string(i)].empty());
         }
         return [&t, v](int i) {
           return t.Call("POST", "/tarni/api/v1/app/activate",
                         json::Value{{"os_type", "linux"}, {"app_version", "1"}, {"device_uuid", "d" + std::to_string(i)},
                                     {"compatibility", 15}, {"is_force", 0}}
                             .dump(),
                         v.at("t" + std::to_string(i)));
         };
       },
       [](Bursts& t, auto& v, const std::vector<Answer>& a) {
         auto n = Tally(a);
         // One client is bound; every other one is told that another client holds the binding.
         EXPECT_EQ(n["200"], 1) << Show(n);
         EXPECT_EQ(n["409/161"], 15) << Show(n);
         // The answers stand in the order of the call index, so the position of the one 200 also
         // names the token that won.
         for (size_t i = 0; i < a.size(); ++i) {
           if (a[i].status != 200) continue;
           auto bound = appkit::cache::DoGetJson(keys::ActiveApp(v["user"]));
           ASSERT_TRUE(bound.ok());
           // It is not enough that one call was answered 200: the binding in Redis must hold that
           // very session and not one that was refused.
           EXPECT_EQ((*bound)["token"], v["t" + std::to_string(i)]);
         }
       }},
};

// Test names and failure messages show the case by its id.
void PrintTo(const Case& c, std::ostream* os) { *os << c.id; }

// Joins the helpers of Bursts with the case parameter, so that one test body serves the whole
// table.
class Invariant : public Bursts, public ::testing::WithParamInterface<Case> {};

// Starts the program once per case and then repeats prepare, burst and check for five rounds,
// since a race may not show in a single burst. The trace adds the case and round to a failure
// message.
TEST_P(Invariant, HoldsUnderABurstOfOneRequest) {
  StartManager();
  const Case& c = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round + 1));
    // A new map in each round keeps ids of the round before from leaking into this one.
    std::map<std::string, std::string> v;
    auto call = c.prepare(*this, v);
    // Stops before the burst when preparing failed fatally, as the calls would then work on
    // incomplete rows.
    ASSERT_FALSE(HasFatalFailure());
    auto answers = tarni::testing::Burst(c.n, call);
    c.check(*this, v, answers);
  }
}

// The id becomes part of the test name, as in
// Manager/Invariant.HoldsUnderABurstOfOneRequest/WebSignIn, so the ids must be unique and made of
// letters, digits or underscores; the longer name field has spaces and serves only the trace.
INSTANTIATE_TEST_SUITE_P(Manager, Invariant, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.id); });


}  // namespace
}  // namespace tarni::manager::testing
