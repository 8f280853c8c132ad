// The system console's companies as a program: the list with its figures and
// archive sizes (zone stand-ins that check the zone token), creation with the
// administrator and zones, one company, and edits (quotas, zones,
// administrator swap, expiry). Manager calls go to a stand-in that records
// them, or to the real manager program where the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "admin/api/admin_api.h"
#include "admin_common/console/archive_size.h"
#include "admin_common/console/testing/console_fixture.h"
#include "admin_common/infras/rpc/rpc.h"
#include "admin_common/tests/loopback.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"

namespace tarni::admin::console::testing {
namespace {

using tarni::admin::testing::Recorder;
using tarni::testing::ProgramRunner;

// Fresh ids keep this run's rows, and above all the values cached in the shared Redis, apart from
// those of other runs.
std::string Id() { return appkit::GetMongoObjectId(); }

// The body of a request as JSON (null when it has none).
nlohmann::json BodyOf(const std::string& req) {
  // p + 4 skips the blank line after the headers. Parsing runs without exceptions: a body that is
  // not JSON, or one of no length, gives a discarded value instead of a throw inside the
  // recorder's handler, so test is_object() where the content is uncertain.
  auto p = req.find("\r\n\r\n");
  return p == std::string::npos ? nlohmann::json() : nlohmann::json::parse(req.substr(p + 4), nullptr, false);
}
// Method, path and version without the line end. The keys of answers_ must have exactly this form,
// with " HTTP/1.1" at the end.
std::string LineOf(const std::string& req) { return req.substr(0, req.find("\r\n")); }

// A zone answering archive sizes: `bytes` to a request that carries its token.
class ZoneStandIn {
 public:
  // `bytes` is copied into the handler. A negative value means that the zone gives no usable size:
  // Z2 answers -1, and the console then counts the stored bytes itself.
  ZoneStandIn(std::string id, std::string key, int64_t bytes)
      : id_(std::move(id)), key_(std::move(key)), rec_([this, bytes](const std::string& req) {
          // Counted before the token is checked, so a refused request counts as asked too.
          ++asked_;
          Zone z;
          z.id = id_;
          z.secret_key = key_;
          // Works out the expected token with the program's own ZoneRPC and looks for it as a full
          // header line. The line end in the search keeps a longer token from matching.
          auto token = rpc::ZoneRPC(z, "tarni-test").Token();
          if (!token.ok() || req.find("Authorization: Bearer " + *token + "\r\n") == std::string::npos)
            return Recorder::Reply(401, R"({"errno":101,"errmsg":"bad zone token"})");
          return Recorder::Reply(200, std::to_string(bytes));
        }) {}
  std::string url() const { return rec_.url(); }
  int asked() const { return asked_; }
  const std::string& key() const { return key_; }

 private:
  std::string id_, key_;
  // Atomic, because the handler may count while the test reads.
  std::atomic<int> asked_{0};
  // Declared last, because its handler uses id_, key_ and asked_: it is built after them and
  // destroyed before them.
  Recorder rec_;
};

class Companies : public ::testing::Test {
 protected:
  // Z1 answers 700 bytes and Z2 answers -1, so a list has to deal with a reported size and with
  // one it must work out.
  Companies()
      : z1_("Z1", "zone-secret-one", 700),
        z2_("Z2", "zone-secret-two", -1),
        mng_([this](const std::string& req) { return Manager(req); }) {}

  void SetUp() override {
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, ?, 1, 'root', 'root@example.com', UTC_TIMESTAMP())",
            {appkit::Pbkdf2("Passw0rd!")});
    // Z1 and Z2 have type 0 and are open to a company without bindings. Z3 has type 1, so a
    // company can use it only when bound to it, and its host has nobody listening.
    db_.Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES "
            "('Z1', 'alpha', ?, '', ?, 0), ('Z2', 'beta', ?, '', ?, 0), ('Z3', 'gamma', 'http://127.0.0.1:1', '', 'k3', 1)",
            {z1_.url(), z1_.key(), z2_.url(), z2_.key()});
    Start(mng_.url());
  }
  // The archive sizes cached in Redis outlive the test, so they are deleted under each id in
  // made_. A failed delete is ignored: it is clean-up and no part of what is tested.
  void TearDown() override {
    for (const auto& id : made_) (void)appkit::cache::DoDel(ArchiveStorageKey(id));
  }
  void Start(const std::string& manager_url) {
    prog_ = std::make_unique<ProgramRunner>(TARNI_ADMIN_BIN, "tarni3/admin");
    prog_->WriteProfile(db_.Profile(prog_->port(), manager_url, kAdminSuffix, prog_->root()));
    prog_->Start();
    ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  }

  // The manager stand-in: every call recorded; an answer set for a request
  // line is given to it, any other call is accepted.
  std::string Manager(const std::string& req) {
    // Held for the whole call, on_call_ included. A callback must therefore not use Calls(),
    // Answer() or ForgetCalls(), which would lock the same non-recursive mutex again.
    std::lock_guard<std::mutex> g(mu_);
    // Recorded before an answer is chosen, so calls that get refused are listed as well.
    calls_.push_back(req);
    if (on_call_) on_call_(req);
    // The whole request line has to match. A set answer serves every later call with that line
    // until it is replaced or answers_ is cleared.
    auto it = answers_.find(LineOf(req));
    if (it != answers_.end()) return it->second;
    // Creating a user is answered with a new user_id. The blank after "user" keeps edits of the
    // form /user/<id> from matching this prefix.
    if (LineOf(req).rfind("POST /manager_private/api/v1/user ", 0) == 0)
      return Recorder::Reply(200, nlohmann::json({{"user_id", Id()}}).dump());
    return Recorder::Reply(200, "{}");
  }
  // `line` is the full request line, version included; a part of it would never be found.
  void Answer(const std::string& line, int status, const std::string& body) {
    std::lock_guard<std::mutex> g(mu_);
    answers_[line] = Recorder::Reply(status, body);
  }
  // Returns a copy, since calls may still be added while the test looks through the list.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // Empties the record only; the answers that were set stay in force.
  void ForgetCalls() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return OperatorCall(*prog_, method, path, body);
  }
  // A company row (a fresh id: the archive sizes are cached in the shared Redis).
  std::string Company(const std::string& name, const std::string& expiry = "UTC_TIMESTAMP() + INTERVAL 1 DAY",
                      int64_t storage_quota = 1000) {
    std::string id = Id();
    made_.push_back(id);
    // `expiry` is SQL text pasted into the statement, so a test can count from the database's
    // clock; pass expressions only, as the other values are bound. The default lies a day ahead,
    // because reading an expired company logs out and blacklists its users.
    db_.Sql("INSERT INTO company (id, name, account_quota, storage_quota, expired_at, create_at) VALUES (?, ?, 10, ?, " +
                expiry + ", UTC_TIMESTAMP())",
            {id, name, storage_quota});
    return id;
  }
  // One id serves as user id, name, account and first part of the e-mail, so it has to be unique
  // among all companies of a test. Role 3 marks the administrator, 1 a member.
  void User(const std::string& id, const std::string& company, int64_t company_role) {
    db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company_role) VALUES "
            "(?, ?, 'x', ?, ?, ?, ?)",
            {id, id, id + "@acme.test", id, company, company_role});
  }
  // `quota` counts towards the company's allocated storage, and may be 0. `stored` gives the
  // workspace archived bytes, which matter when its zone reports no size.
  std::string Workspace(const std::string& company, const std::string& zone, int64_t quota, int64_t stored = 0) {
    std::string ws = Id();
    db_.Sql("INSERT INTO project (id, name, company_id, zone_id, storage_quota) VALUES (?, 'w', ?, ?, ?)",
            {ws, company, zone, quota});
    // The 1s in the file row are filler. The size that counts is the one in storage_file: 40 and 2
    // there give the 42 of the list test.
    if (stored > 0) {
      std::string file = Id();
      db_.Sql("INSERT INTO file (id, project_id, name, path, type, size, origin_size, num_segs, seg_avg_size) VALUES "
              "(?, ?, 'f', '/f', 1, 1, 1, 1, 1)",
              {file, ws});
      db_.Sql("INSERT INTO storage_file (file_id, size) VALUES (?, ?)", {file, stored});
    }
    return ws;
  }
  // Through its workspace a package adds to the packages and the used storage of the company,
  // unless it is marked deleted. The package_job row ties it to a user.
  void Package(const std::string& ws, const std::string& user, int64_t size, bool deleted = false) {
    std::string pkg = Id();
    db_.Sql("INSERT INTO package (id, project_id, title, size, is_deleted) VALUES (?, ?, 't', ?, ?)",
            {pkg, ws, size, deleted ? 1 : 0});
    db_.Sql("INSERT INTO package_job (id, package_id, operation, user_id) VALUES (?, ?, 1, ?)", {Id(), pkg, user});
  }
  int64_t Count(const std::string& sql, const utils::db::Args& args = {}) { return db_.Int(sql, args); }

  ConsoleDb db_;
  ZoneStandIn z1_, z2_;
  // Guards calls_ and answers_, which the recorder's handler and the test both touch.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> answers_;
  std::function<void(const std::string&)> on_call_;  // what the manager does before it answers
  // Declared after the lock, the record and the answers, because its handler calls Manager(),
  // which uses them: they exist before the first request and outlive the last.
  Recorder mng_;
  std::unique_ptr<ProgramRunner> prog_;
  // Ids whose cached sizes TearDown removes. Company() adds its own; a company made through the
  // API has to be added by the test.
  std::vector<std::string> made_;
};

// A valid body without administrator and zones, from which the cases change one thing each.
nlohmann::json CreateBody(const std::string& name) {
  return {{"name", name}, {"account_quota", 5}, {"storage_quota", 100}, {"expired_at", Now() + 86400}};
}

TEST_F(Companies, CreateRefusesBadRequestsBeforeAnyRow) {
  // Rows for the duplicate cases. This user's e-mail and account differ, so a clash on the e-mail
  // (296) can be told from one on the account (297).
  db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account) VALUES ('u1', 'u', 'x', 'other@x.io', "
          "'taken@acme.test')");
  Company("Taken");
  // A null value removes the key, which is how a case asks for a missing field; a JSON null cannot
  // be sent this way.
  auto with = [](std::initializer_list<std::pair<const char*, nlohmann::json>> keys, bool drop_name = false) {
    nlohmann::json b = CreateBody("Fresh");
    if (drop_name) b.erase("name");
    for (const auto& [k, v] : keys) {
      if (v.is_null()) b.erase(k);
      else b[k] = v;
    }
    return b;
  };
  const nlohmann::json admin = {{"admin_email", "boss@acme.test"}, {"admin_password", "Passw0rd!"}};
  // Supplies the administrator's keys where the case gives none of its own, so a case names only
  // the one it spoils.
  auto with_admin = [&](std::initializer_list<std::pair<const char*, nlohmann::json>> keys) {
    nlohmann::json b = with(keys);
    for (auto it = admin.begin(); it != admin.end(); ++it)
      if (!b.contains(it.key())) b[it.key()] = it.value();
    // with() has already dropped the keys given as null, and the loop above put them back from the
    // defaults. They are removed once more here, or "no password" would send one.
    for (const auto& [k, v] : keys)
      if (v.is_null()) b.erase(k);
    return b;
  };
  struct Case {
    const char* name;
    nlohmann::json body;
    int status;
    int64_t code;
    const char* text;  // null: the table's text
  } cases[] = {
      {"no name", with({}, true), 400, 107, "name  is empty!"},
      {"blank name", with({{"name", "   "}}), 400, 107, "name is invalid"},
      {"256-byte name", with({{"name", std::string(256, 'n')}}), 400, 107, "name is invalid"},
      {"name of a number", with({{"name", 5}}), 400, 107, nullptr},
      {"long short name", with({{"short_name", std::string(256, 's')}}), 400, 107, "shortName is invalid"},
      {"long description", with({{"description", std::string(256, 'd')}}), 400, 107, "Description is invalid"},
      {"storage quota 0", with({{"storage_quota", 0}}), 400, 107, "StorageQuota is invalid. It must be greater than 0."},
      {"archive quota -1", with({{"archive_storage_quota", -1}}), 400, 107,
       "ArchiveStorageQuota is invalid. It must be non negative."},
      {"long picture", with({{"pic_url", std::string(256, 'p')}}), 400, 107, "PicUrl is invalid"},
      {"no account quota", with({{"account_quota", nullptr}}), 400, 107, "accountquota or expiredat is empty!"},
      {"no expiry", with({{"expired_at", nullptr}}), 400, 107, "accountquota or expiredat is empty!"},
      {"account quota 0", with({{"account_quota", 0}}), 400, 107, "accountquota is invalid!"},
      {"expiry a second ago", with({{"expired_at", Now() - 1}}), 400, 107, "expired_at is invalid!"},
      {"not an e-mail", with_admin({{"admin_email", "boss.acme.test"}}), 400, 107, "is not email!"},
      {"an operator's e-mail", with_admin({{"admin_email", "root@example.com"}}), 500, 296, nullptr},
      {"a user's e-mail", with_admin({{"admin_email", "other@x.io"}}), 500, 296, nullptr},
      {"short e-mail", with_admin({{"admin_email", "a@b.cd"}}), 400, 107, "admin length short!"},
      {"a user's account", with_admin({{"admin_email", "taken@acme.test"}}), 500, 297, nullptr},
      {"no password", with_admin({{"admin_password", nullptr}}), 400, 107, "admin password is empty"},
      {"empty password", with_admin({{"admin_password", ""}}), 400, 107, "admin password is empty"},
      {"e-mail beyond the account limit", with_admin({{"admin_email", std::string(40, 'b') + "@acme.test"}}), 400, 107,
       "admin email is too long"},
      {"unknown zone", with({{"zones", {"Z1", "Z9"}}}), 400, 107, "zone Z9 not exist!"},
      {"name taken", with({{"name", " Taken "}}), 500, 298, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Do("POST", "/tarni/companies", c.body.dump()), c.status, c.code, c.text ? c.text : "");
  }
  // Counted once after all the cases. The one company is the seeded "Taken", so no refused request
  // left a row or a binding, or reached the manager.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM company"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM company_zone"), 0);
  EXPECT_TRUE(Calls().empty());

  // A slash is refused in the fixed-name edition only.
  auto slash = CreateBody("a/b").dump();
  // The configuration is cached under "serverconfig". Without deleting that key after the update,
  // the program could go on with the former server_type.
  db_.Sql("UPDATE server_config SET server_type='Velmor'");
  (void)appkit::cache::Get()->Do({"DEL", "serverconfig"});
  ExpectError(Do("POST", "/tarni/companies", slash), 400, 303, "/ Slash character not allowed in company name");
  db_.Sql("UPDATE server_config SET server_type='private'");
  (void)appkit::cache::Get()->Do({"DEL", "serverconfig"});
  // The same body as before, so the edition alone makes the difference.
  auto ok = Do("POST", "/tarni/companies", slash);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM company WHERE name='a/b'"), 1);
}

TEST_F(Companies, ARefusedAdministratorLeavesNoCompany) {
  // The manager is sent the new company's id along with the administrator, and whatever has been
  // written by then must be gone after a refusal. The test goes through three outcomes: refusals,
  // an answer lost after the user was made, and a retry that succeeds.
  nlohmann::json body = CreateBody("Acme");
  body["admin_email"] = "boss@acme.test";
  body["admin_password"] = "Passw0rd!";
  body["zones"] = {"Z1", "Z1"};  // named twice: bound once
  struct Case {
    const char* name;
    int status;
    std::string answer;
    int64_t code;
  } cases[] = {
      {"refused", 400, R"({"errno":175})", 175},
      {"store failure", 500, R"({"errno":240})", 240},
      {"no JSON answer", 502, "<html>bad gateway</html>", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("POST /manager_private/api/v1/user HTTP/1.1", c.status, c.answer);
    // A refusal with a number is passed on with its status and errno, such as 400 with 175. An
    // answer that is not JSON carries no number and becomes 500 with errno 100, whatever its own
    // status was.
    ExpectError(Do("POST", "/tarni/companies", body.dump()), c.code == 100 ? 500 : c.status, c.code);
    // Checked in each round, because the next one uses the same name and would get 298 from a
    // company left behind.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM company WHERE name='Acme'"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM company_zone"), 0);
  }
  // The user was made but the answer was lost on the way: the company is kept, with its zones.
  on_call_ = [this](const std::string& req) {
    // Writes the user as the manager would, while the last answer set above, the HTML page, is
    // still what the console receives. The console can learn only from the database that the user
    // exists, and has to answer 200. Calls without an account are left alone.
    auto b = BodyOf(req);
    if (b.is_object() && b.contains("account"))
      db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company_role) VALUES "
              "(?, 'boss', 'x', ?, ?, ?, 3)",
              {Id(), b["email"].get<std::string>(), b["account"].get<std::string>(), b["company_id"].get<std::string>()});
  };
  body["name"] = "Lost";
  body["admin_email"] = "lost@acme.test";
  ASSERT_EQ(Do("POST", "/tarni/companies", body.dump()).status, 200);
  std::string lost = db_.Str("SELECT id FROM company WHERE name='Lost'");
  made_.push_back(lost);
  EXPECT_EQ(db_.Str("SELECT company_id FROM `user` WHERE account='lost@acme.test'"), lost);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM company_zone WHERE company_id=?", {lost}), 1);
  on_call_ = nullptr;
  body["name"] = "Acme";
  body["admin_email"] = "boss@acme.test";

  // The name is free for the retry, which the manager accepts.
  answers_.clear();
  // Leaves the record empty, so that the one call counted below is the retry.
  ForgetCalls();
  auto ok = Do("POST", "/tarni/companies", body.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string id = db_.Str("SELECT id FROM company WHERE name='Acme'");
  made_.push_back(id);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The whole e-mail becomes the account, and the part before the @ sign the user name. Role
  // number 3 in the company makes him its administrator.
  auto sent = BodyOf(calls[0]);
  EXPECT_EQ(sent["account"], "boss@acme.test");
  EXPECT_EQ(sent["username"], "boss");
  EXPECT_EQ(sent["password"], "Passw0rd!");
  EXPECT_EQ(sent["company_role"], 3);
  EXPECT_EQ(sent["role"], 0);
  EXPECT_EQ(sent["company_id"], id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM company_zone WHERE company_id=? AND zone_id='Z1'", {id}), 1);
  // The password passes through the console in two requests, the operator's and the one to the
  // manager, and must not show in the log for either.
  EXPECT_EQ(prog_->Log().find("Passw0rd!"), std::string::npos);
}

TEST_F(Companies, ListWithFiguresArchiveSizesAndZones) {
  // Alpha gets users, workspaces, packages and zones while Bravo gets none, so each figure is seen
  // both filled and empty.
  std::string a = Company("Alpha"), b = Company("Bravo");
  User("ua1", a, 3);
  User("ua2", a, 1);
  User("ua3", a, 1);
  // A blacklisted user is not counted as a member: of Alpha's three users two remain in
  // members_cnt.
  db_.Sql("INSERT INTO yw_black_list (user_id) VALUES ('ua3')");
  // The quotas 30 + 20 + 0 give the 50 allocated, and the packages 11 + 5 the 16 used. The stored
  // 40 and 2 bytes enter only the archive size of Z2.
  std::string w1 = Workspace(a, "Z1", 30), w2 = Workspace(a, "Z2", 20, 40);
  Workspace(a, "Z2", 0, 2);
  Package(w1, "ua1", 11);
  Package(w2, "ua2", 5);
  Package(w2, "ua2", 1000, true);  // deleted: neither counted nor used
  db_.Sql("INSERT INTO company_zone (company_id, zone_id, create_at) VALUES (?, 'Z1', UTC_TIMESTAMP()), "
          "(?, 'Z2', UTC_TIMESTAMP())",
          {a, a});

  // The flags take several spellings; 1, yes, t and true all appear in these tests.
  auto r = Do("GET", "/tarni/companies?with_stat=1&with_zone=yes&order_by=name");
  ASSERT_EQ(r.status, 200) << r.body;
  // Both zone keys contain this word, so a single search shows that neither is sent to the client.
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
  auto j = r.Json();
  EXPECT_EQ(j["total"], 2);
  ASSERT_EQ(j["companies"].size(), 2u);
  const auto& ca = j["companies"][0];
  EXPECT_EQ(ca["id"], a);
  EXPECT_EQ(ca["stat"], nlohmann::json::parse(R"({"members_cnt":2,"workspaces_cnt":3,"packages_cnt":2})"));
  EXPECT_EQ(ca["admin"]["id"], "ua1");
  EXPECT_EQ(ca["storage_allocated"], 50);
  EXPECT_EQ(ca["storage_used"], 16);
  EXPECT_EQ(ca["archive_storage_used"], 700 + 42);  // Z1's answer, then Z2's -1 replaced by its stored bytes
  ASSERT_EQ(ca["zones"].size(), 2u);
  EXPECT_TRUE(ca["zones"][0]["stat"].is_null());
  const auto& cb = j["companies"][1];
  EXPECT_TRUE(cb["admin"].is_null());
  EXPECT_EQ(cb["archive_storage_used"], 0);
  EXPECT_EQ(cb["storage_allocated"], 0);
  ASSERT_EQ(cb["zones"].size(), 2u);  // nothing bound: the type-0 zones
  // One request for each zone, although two of Alpha's workspaces lie on Z2: the zone is asked for
  // a company, not for a workspace.
  EXPECT_EQ(z1_.asked(), 1);
  EXPECT_EQ(z2_.asked(), 1);

  // Within 60 s the sizes come from the cache; without the flags no figures or zones.
  auto plain = Do("GET", "/tarni/companies");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.Json()["companies"][0]["archive_storage_used"], 742);
  EXPECT_TRUE(plain.Json()["companies"][0]["stat"].is_null());
  EXPECT_TRUE(plain.Json()["companies"][0]["zones"].empty());
  EXPECT_EQ(z1_.asked(), 1);
  EXPECT_EQ(z2_.asked(), 1);

  // The ids are compared in order. A leading minus reverses the sorting: by members_num Bravo with
  // 0 comes before Alpha with 2, and the other way round with the minus. The ids are made at run
  // time, so max and min work out the expected order.
  struct Order {
    const char* query;
    std::vector<std::string> ids;
  } orders[] = {
      {"?with_stat=1&order_by=-members_num", {a, b}},
      {"?with_stat=1&order_by=members_num", {b, a}},
      {"?order_by=-name", {b, a}},
      {"?order_by=xname", {a, b}},  // any key holding "name" without figures
      {"?order_by=-id", {std::max(a, b), std::min(a, b)}},
      {"?filter=rav", {b}},
      {"?order_by=name&page_no=2&page_size=1", {b}},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.query);
    auto l = Do("GET", std::string("/tarni/companies") + o.query);
    ASSERT_EQ(l.status, 200) << l.body;
    std::vector<std::string> ids;
    // Needs a name of its own: operator[] returns a reference into the object, and a temporary
    // would be destroyed before the loop runs.
    const auto lj = l.Json();
    for (const auto& c : lj["companies"]) ids.push_back(c["id"]);
    EXPECT_EQ(ids, o.ids);
  }
  ExpectError(Do("GET", "/tarni/companies?order_by=token_api"), 400, 107, "invalid param");
  // The key that was accepted without figures is refused as soon as they are asked for.
  ExpectError(Do("GET", "/tarni/companies?with_stat=1&order_by=xname"), 400, 107, "invalid param");
  ExpectError(Do("GET", "/tarni/companies?page_no=1"), 400, 107);

  // A workspace on a zone the company may not use fails the whole list.
  std::string c = Company("Charlie");
  // Charlie has no bindings and so may use the type-0 zones only, and Z3 is not one of them. Alpha
  // and Bravo are fine, but they are not returned either.
  Workspace(c, "Z3", 0);
  ExpectError(Do("GET", "/tarni/companies"), 500, 151, "tarni_admin GetCompanies failed to get zone with id Z3");
}

TEST_F(Companies, OneCompanyAndReadingAnExpiredOne) {
  std::string a = Company("Alpha");
  User("ua1", a, 3);
  Workspace(a, "Z1", 25);
  // The binding is to Z2 while the workspace lies on Z1. A company with bindings lists just those,
  // so one zone is expected and not the two of type 0.
  db_.Sql("INSERT INTO company_zone (company_id, zone_id, create_at) VALUES (?, 'Z2', UTC_TIMESTAMP())", {a});
  struct Case {
    const char* query;
    bool stat, zones;
  } cases[] = {{"", false, false}, {"?with_stat=t&with_zone=1", true, true}, {"?with_zone=true", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Do("GET", "/tarni/companies/" + a + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.Json();
    EXPECT_EQ(j["admin"]["id"], "ua1");
    EXPECT_EQ(j["storage_allocated"], 25);
    EXPECT_EQ(j["stat"].is_null(), !c.stat);
    EXPECT_EQ(j["zones"].size(), c.zones ? 1u : 0u);
  }
  ExpectError(Do("GET", "/tarni/companies/" + Id()), 404, 108);
  EXPECT_EQ(z1_.asked(), 0);  // no archive size here

  // Read after its expiry: every user is logged out and blacklisted, after the reply.
  std::string old = Company("Old", "UTC_TIMESTAMP() - INTERVAL 1 HOUR");
  User("uo1", old, 3);
  User("uo2", old, 1);
  ForgetCalls();
  ASSERT_EQ(Do("GET", "/tarni/companies/" + old).status, 200);
  // Up to 400 rounds of 50 ms, about 20 seconds, ending as soon as both users are there. After a
  // time-out the loop just ends, and the check below reports it.
  for (int i = 0; i < 400 && Count("SELECT COUNT(*) FROM yw_black_list WHERE user_id IN ('uo1','uo2')") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM yw_black_list WHERE user_id IN ('uo1','uo2')"), 2);
  // Once the blacklist is filled the kick-out must have been sent. It has to be the first call
  // since ForgetCalls().
  auto calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(LineOf(calls[0]), "POST /manager_private/api/v1/kick_out_by_company HTTP/1.1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM yw_black_list WHERE user_id='ua1'"), 0);  // the live company's stay

  // An edit of the expired company takes its administrator, only him, off the blacklist.
  ASSERT_EQ(Do("PUT", "/tarni/companies/" + old, nlohmann::json({{"expired_at", Now() + 3600}}).dump()).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM yw_black_list WHERE user_id='uo1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM yw_black_list WHERE user_id='uo2'"), 1);
}

TEST_F(Companies, EditQuotaRules) {
  // "Empty" has no workspaces, so its allocated sum is 0. That makes a storage quota of 0
  // acceptable in an edit, although creation refuses it, and leaves -1 as the first value below
  // the limit.
  std::string a = Company("Alpha"), empty = Company("Empty");
  Company("Other");
  User("ua1", a, 3);
  User("ua2", a, 1);
  User("ua3", a, 1);
  db_.Sql("INSERT INTO yw_black_list (user_id) VALUES ('ua3')");
  Workspace(a, "Z1", 30);
  Workspace(a, "Z1", 20);
  // Alpha's workspaces allocate 30 + 20 = 50, and two of its three users are live, so 49 and 50,
  // and 1 and 2, lie on either side of the limits. An expiry in the past is accepted here, unlike
  // on creation, so an operator can end a company by an edit.
  struct Case {
    const char* name;
    std::string company;
    nlohmann::json body;
    const char* refused;  // null: accepted
  } cases[] = {
      {"storage below the allocated sum", a, {{"storage_quota", 49}},
       "Storage quotas cannot be smaller than those allocated."},
      {"storage at the allocated sum", a, {{"storage_quota", 50}}, nullptr},
      {"storage 0 without workspace quotas", empty, {{"storage_quota", 0}}, nullptr},
      {"negative storage", empty, {{"storage_quota", -1}}, "Storage quotas cannot be smaller than those allocated."},
      {"negative archive quota", a, {{"archive_storage_quota", -1}}, "ArchiveStorageQuota is invalid. It must be non negative."},
      {"accounts below the live users", a, {{"account_quota", 1}}, "set account quota insufficient"},
      {"accounts at the live users (the blacklisted one not counted)", a, {{"account_quota", 2}}, nullptr},
      {"negative accounts", a, {{"account_quota", -1}}, "AccountQuota is invalid"},
      {"negative expiry", a, {{"expired_at", -1}}, "ExpiredAt is invalid"},
      {"expiry in the past", a, {{"expired_at", 1}}, nullptr},
      {"blank name", a, {{"name", "  "}}, "Name is invalid"},
      {"its own name", a, {{"name", "Alpha"}}, nullptr},
      {"long description", a, {{"description", std::string(256, 'd')}}, "Description is invalid"},
      {"255-byte short name", a, {{"short_name", std::string(255, 's')}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetCalls();
    auto r = Do("PUT", "/tarni/companies/" + c.company, c.body.dump());
    if (c.refused) {
      ExpectError(r, 400, 107, c.refused);
      EXPECT_TRUE(Calls().empty());
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      // An accepted edit tells the manager to reload the company, once. A refused one must not
      // reach the manager, as nothing was changed.
      auto calls = Calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(LineOf(calls[0]), "POST /manager_private/api/v1/reload_company/" + c.company + " HTTP/1.1");
    }
  }
  // The cases act on the same row one after another, so the last accepted values are left and no
  // refused one: 50, 2, and an expiry of 1, which is one second after the start of 1970 in UTC.
  EXPECT_EQ(Count("SELECT storage_quota FROM company WHERE id=?", {a}), 50);
  EXPECT_EQ(Count("SELECT account_quota FROM company WHERE id=?", {a}), 2);
  EXPECT_EQ(db_.Str("SELECT DATE_FORMAT(expired_at, '%Y-%m-%d %H:%i:%s') FROM company WHERE id=?", {a}), "1970-01-01 00:00:01");
  // Another company's name is a clash, while sending its own name was accepted above, so the
  // duplicate check leaves out the company being edited.
  ExpectError(Do("PUT", "/tarni/companies/" + a, R"({"name":"Other"})"), 500, 298);
  ExpectError(Do("PUT", "/tarni/companies/" + Id(), "{}"), 404, 108);
  ExpectError(Do("PUT", "/tarni/companies/" + a, R"({"storage_quota":"x"})"), 400, 107);

  // A manager refusal of the reload is answered; the company stays written.
  Answer("POST /manager_private/api/v1/reload_company/" + a + " HTTP/1.1", 500, R"({"errno":182})");
  // The manager's failure without a number of its own is the console's store failure.
  ExpectError(Do("PUT", "/tarni/companies/" + a, R"({"short_name":"AL"})"), 500, 151, "database error");
  EXPECT_EQ(db_.Str("SELECT short_name FROM company WHERE id=?", {a}), "AL");

  // Without the allocated sum the storage rule cannot be checked: refused.
  db_.Sql("ALTER TABLE project RENAME COLUMN storage_quota TO storage_quota_x");
  // Renaming the column makes the query for the sum fail while the company can still be read. A
  // quota of 10 is below 50 as well, but the answer has to be the store failure and not the 400 of
  // a quota that is too small.
  ExpectError(Do("PUT", "/tarni/companies/" + a, R"({"storage_quota":10})"), 500, 151);
  EXPECT_EQ(Count("SELECT storage_quota FROM company WHERE id=?", {a}), 50);
}

TEST_F(Companies, ZoneReconciliation) {
  std::string a = Company("Alpha"), b = Company("Bravo");
  // Both companies hold Z1, so removing Alpha's binding by zone alone would also take Bravo's
  // away.
  db_.Sql("INSERT INTO company_zone (company_id, zone_id, create_at) VALUES (?, 'Z1', UTC_TIMESTAMP()), "
          "(?, 'Z2', UTC_TIMESTAMP()), (?, 'Z1', UTC_TIMESTAMP())",
          {a, a, b});
  // Sorted in the query, so the result can be compared with a list in a fixed order.
  auto bound = [&](const std::string& id) {
    auto rows = db_.shared()->Query("SELECT zone_id FROM company_zone WHERE company_id=? ORDER BY zone_id", {id});
    std::vector<std::string> out;
    if (rows.ok())
      for (const auto& r : *rows) out.push_back(r.Str(0));
    return out;
  };
  // The list sent replaces the bindings, starting from what the row before left. From Z1 and Z2
  // the first row drops one, keeps one and adds Z3, which is named twice and bound once. The empty
  // list removes them all, which differs from sending no "zones" key.
  struct Case {
    const char* zones;
    std::vector<std::string> after;
  } cases[] = {
      {R"(["Z2","Z3","Z3"])", {"Z2", "Z3"}},
      {R"(["Z1"])", {"Z1"}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zones);
    ASSERT_EQ(Do("PUT", "/tarni/companies/" + a, std::string(R"({"zones":)") + c.zones + "}").status, 200);
    EXPECT_EQ(bound(a), c.after);
    EXPECT_EQ(bound(b), std::vector<std::string>{"Z1"});  // another company's binding stays
  }
  ASSERT_EQ(Do("PUT", "/tarni/companies/" + a, R"({"zones":["Z2"]})").status, 200);
  ASSERT_EQ(Do("PUT", "/tarni/companies/" + a, R"({"name":"Alpha2"})").status, 200);  // no "zones": kept
  EXPECT_EQ(bound(a), std::vector<std::string>{"Z2"});
  ExpectError(Do("PUT", "/tarni/companies/" + a, R"({"zones":["Z9"]})"), 400, 107, "zone Z9 not exist!");
  // The unknown zone was refused before any binding was touched, so Z2 is still there.
  EXPECT_EQ(bound(a), std::vector<std::string>{"Z2"});
}

TEST_F(Companies, AdministratorSwap) {
  std::string a = Company("Alpha"), b = Company("Bravo");
  User("boss", a, 3);
  User("next", a, 1);
  User("stranger", b, 1);
  const std::string mng = "/manager_private/api/v1/";
  // Picks the user edits out of the recorded calls, in the order they were sent, as pairs of user
  // id and body. Reload calls are left out.
  auto edits = [&]() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& c : Calls())
      if (LineOf(c).rfind("PUT " + mng + "user/", 0) == 0) {
        std::string line = LineOf(c);
        // The id starts after "PUT " (4), the prefix in mng (24) and "user/" (5), at position 33,
        // and ends at the next blank. For "next" that blank is at 37, which gives a length of 37 -
        // 33 = 4.
        std::string user = line.substr(4 + mng.size() + 5, line.find(' ', 4) - 4 - mng.size() - 5);
        out.push_back({user, BodyOf(c)});
      }
    return out;
  };
  // The administrator named again: no change, no call.
  ASSERT_EQ(Do("PUT", "/tarni/companies/" + a, R"({"admin_id":"boss"})").status, 200);
  EXPECT_TRUE(edits().empty());

  ExpectError(Do("PUT", "/tarni/companies/" + a, R"({"admin_id":"nobody"})"), 500, 195);
  ExpectError(Do("PUT", "/tarni/companies/" + a, R"({"admin_id":"stranger"})"), 400, 107,
              "User does not belong to company!");
  EXPECT_TRUE(edits().empty());

  // A failed promotion gives the old administrator his role back; nothing else is written.
  Answer("PUT " + mng + "user/next HTTP/1.1", 500, R"({"errno":240})");
  // short_name is sent along to show that the rest of the request is not written when the swap
  // fails.
  auto r = Do("PUT", "/tarni/companies/" + a, R"({"admin_id":"next","short_name":"AL"})");
  ExpectError(r, 500, 240);  // the manager's refusal, as it answered
  auto e = edits();
  // Demote boss, try to promote next, then promote boss again. The demotion goes first so that the
  // two are not administrators at the same time, which is why a failed promotion has to be undone.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].first, "boss");
  EXPECT_EQ(e[0].second["company_role"], 1);
  EXPECT_EQ(e[1].first, "next");
  EXPECT_EQ(e[1].second["company_role"], 3);
  EXPECT_EQ(e[1].second["role"], 0);
  EXPECT_EQ(e[2].first, "boss");
  EXPECT_EQ(e[2].second["company_role"], 3);
  EXPECT_EQ(db_.Str("SELECT IFNULL(short_name,'') FROM company WHERE id=?", {a}), "");

  // A failed demotion promotes nobody.
  ForgetCalls();
  // The refusal set for next is still in force, but it is never reached: the failed demotion ends
  // the swap after one edit, and there is nothing to undo.
  Answer("PUT " + mng + "user/boss HTTP/1.1", 500, R"({"errno":240})");
  ExpectError(Do("PUT", "/tarni/companies/" + a, R"({"admin_id":"next"})"), 500, 240);
  ASSERT_EQ(edits().size(), 1u);
}

}  // namespace
}  // namespace tarni::admin::console::testing

// ------------------------------------------------------------------ with the real manager

#ifdef TARNI_MANAGER_BIN
namespace tarni::admin::console::testing {
namespace {

// Runs the real manager and the console on one database, so a request to the console can be
// followed through to the rows the manager writes.
class CompaniesWithManager : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Sql("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
            "(1, ?, 1, 'root', 'root@example.com', UTC_TIMESTAMP())",
            {appkit::Pbkdf2("Passw0rd!")});
    // Nobody listens at these hosts. That is enough here, because the test reads single companies
    // and never the list, and only the list asks the zones for archive sizes.
    db_.Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES "
            "('Z1', 'alpha', 'http://127.0.0.1:1', '', 'zone-secret-one!', 0), "
            "('Z2', 'beta', 'http://127.0.0.1:2', '', 'zone-secret-two!', 1)");
    // Started and serving before the console's profile is written, since its address goes into
    // that profile.
    mgr_ = StartManagerProgram(TARNI_MANAGER_BIN, db_);
    ASSERT_TRUE(mgr_->WaitServing()) << mgr_->Log();
    prog_ = std::make_unique<ProgramRunner>(TARNI_ADMIN_BIN, "tarni3/admin");
    prog_->WriteProfile(db_.Profile(prog_->port(), mgr_->Url(), kAdminSuffix, prog_->root()));
    prog_->Start();
    ASSERT_TRUE(prog_->WaitServing()) << prog_->Log();
  }
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return OperatorCall(*prog_, method, path, body);
  }
  ConsoleDb db_;
  // prog_ is declared after mgr_, so the console is destroyed before the manager it calls.
  std::unique_ptr<ProgramRunner> mgr_, prog_;
};

TEST_F(CompaniesWithManager, CreateWithAdministratorAndZonesThenSwapHim) {
  // A name unique to the run, so that nothing kept outside this database can clash with it.
  const std::string email = tarni::testing::UniqueName("boss") + "@acme.test";
  // The blanks around the name have to be cut off, as the row is looked up as "Acme" below. Z2 has
  // type 1 and is bound only because the request names it.
  nlohmann::json body = {{"name", " Acme "},      {"short_name", "AC"},   {"account_quota", 5},
                         {"storage_quota", 1000},  {"expired_at", Now() + 3600}, {"zones", {"Z2", "Z1"}},
                         {"admin_email", email},   {"admin_password", "Passw0rd!"}};
  auto r = Do("POST", "/tarni/companies", body.dump());
  ASSERT_EQ(r.status, 200) << r.body << mgr_->Log();
  // The reply carries no id, so the test finds the company by its name.
  EXPECT_EQ(r.body, "");
  std::string id = db_.Str("SELECT id FROM company WHERE name='Acme'");
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM company_zone WHERE company_id=?", {id}), 2);
  std::string boss = db_.Str("SELECT user_id FROM `user` WHERE account=?", {email});
  EXPECT_EQ(db_.Int("SELECT company_role FROM `user` WHERE user_id=?", {boss}), 3);
  EXPECT_EQ(db_.Str("SELECT company_id FROM `user` WHERE user_id=?", {boss}), id);
  // The digest equals that of the plain password, so it reached the manager unchanged and was
  // hashed once.
  EXPECT_EQ(db_.Str("SELECT password FROM `user` WHERE user_id=?", {boss}), appkit::Pbkdf2("Passw0rd!"));

  auto one = Do("GET", "/tarni/companies/" + id + "?with_zone=1");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Json()["admin"]["email"], email);
  EXPECT_EQ(one.Json()["zones"].size(), 2u);
  EXPECT_EQ(one.body.find("zone-secret"), std::string::npos);

  // The manager refuses an e-mail already in use; the console refuses it first.
  body["name"] = "Acme2";
  // The name is new and the e-mail is not, so 296 can only come from the e-mail.
  ExpectError(Do("POST", "/tarni/companies", body.dump()), 500, 296);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM company WHERE name='Acme2'"), 0);
  // Without an administrator the company is made and its zones bound.
  body.erase("admin_email");
  body.erase("admin_password");
  ASSERT_EQ(Do("POST", "/tarni/companies", body.dump()).status, 200);
  std::string id2 = db_.Str("SELECT id FROM company WHERE name='Acme2'");
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM company_zone WHERE company_id=?", {id2}), 2);
  EXPECT_TRUE(Do("GET", "/tarni/companies/" + id2).Json()["admin"].is_null());

  // The swap through the manager: the old administrator becomes a member.
  db_.Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company_role, role) VALUES "
          "('0123456789abcdef0123456a', 'Next', 'x', ?, ?, ?, 1, 1)",
          {"next-" + email, "next-" + email, id});
  // Swap and rename go in one request, so the manager's user edits and its reload of the company
  // are both exercised.
  auto swap = Do("PUT", "/tarni/companies/" + id, R"({"admin_id":"0123456789abcdef0123456a","name":"Acme One"})");
  ASSERT_EQ(swap.status, 200) << swap.body << mgr_->Log();
  EXPECT_EQ(db_.Int("SELECT company_role FROM `user` WHERE user_id=?", {boss}), 1);
  EXPECT_EQ(db_.Int("SELECT company_role FROM `user` WHERE user_id='0123456789abcdef0123456a'"), 3);
  EXPECT_EQ(db_.Int("SELECT role FROM `user` WHERE user_id='0123456789abcdef0123456a'"), 0);
  // The user row carries the company's name as well, so a rename has to reach the users and not
  // just the company table.
  EXPECT_EQ(db_.Str("SELECT company FROM `user` WHERE user_id=?", {boss}), "Acme One");
  EXPECT_EQ(Do("GET", "/tarni/companies/" + id).Json()["admin"]["id"], "0123456789abcdef0123456a");
  // This fixture has no TearDown, so values cached under the two ids are removed here.
  for (const auto& cid : {id, id2}) (void)appkit::cache::DoDel(ArchiveStorageKey(cid));
}

}  // namespace
}  // namespace tarni::admin::console::testing
#endif
