// The transfer service's manager client (rpc::Manage) against the real
// manager binary, the package-event mail through the real notification
// program to an SMTP sink, and the workspace deletion of the manager
// against the real transfer program.
#include <gtest/gtest.h>

#include <regex>

#include "manager/app/tests/manager_env.h"
#include "notification/tests/notify_env.h"
#include "transfer/app/tests/program.h"
#include "transfer/service/rpc/rpc.h"

namespace tarni::manager::testing {
namespace {

namespace rpc = transfer::rpc;
namespace msg = transfer::msg;
namespace cache = appkit::cache;

// The value is stored in the zone row by SetUp and searched for later: GetZoneA has to return it,
// while a keyless answer and the manager's log must not contain it.
constexpr const char* kZoneSecret = "zone-secret-0123456789abcdef";
constexpr const char* kPrivate = "/manager_private/api/v1";

// A workspace with its creator and a member, a user outside it, a
// blacklisted user, a zone, the role codes and the quota rows of the creator.
class ManagerRpc : public ManagerProgram {
 protected:
  // Builds the fixture in dependency order: permission rows, zone, users, then the workspace,
  // which needs the zone, the creator and the server configuration. An ASSERT that fails inside
  // the base SetUp only returns from that function, so HasFatalFailure is asked before going on.
  void SetUp() override {
    ManagerProgram::SetUp();
    if (HasFatalFailure()) return;
    // Role 0 gets all four codes and role 2 only 001001 and 001010. The permission test relies on
    // the gap: the member must lack 001002 and the creator must have 001013.
    for (const char* code : {"001001", "001002", "001010", "001013"})
      Sql("INSERT INTO project_role_permission (code, role_id, is_allowed) VALUES (?, 0, 1)", {code});
    Sql("INSERT INTO project_role_permission (code, role_id, is_allowed) VALUES ('001001', 2, 1), ('001010', 2, 1)");
    // The rows above go straight into the database, so permissions cached in Redis for these roles
    // are dropped; an entry left from before would otherwise be able to hide them.
    for (int role : {0, 1, 2}) ASSERT_TRUE(cache::DoDel(keys::GetKeyGetRolePermission(role)).ok());
    zone_ = appkit::GetMongoObjectId();
    Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES (?, 'z1', 'http://zone.test', 'd', ?, 0)",
        {zone_, kZoneSecret});
    // Each account gets the last 12 of the 24 hex characters of a fresh ObjectId, so that accounts
    // of different tests and runs do not collide. The passwords all end in "pw-1", which lets one
    // search of an answer cover every one of them.
    creator_ = AddUser(appkit::GetMongoObjectId().substr(12), "creator-pw-1");
    member_ = AddUser(appkit::GetMongoObjectId().substr(12), "member-pw-1");
    outsider_ = AddUser(appkit::GetMongoObjectId().substr(12), "outsider-pw-1");
    black_ = AddUser(appkit::GetMongoObjectId().substr(12), "black-pw-1");
    Sql("INSERT INTO yw_black_list (user_id) VALUES (?)", {black_});
    Sql("UPDATE user SET time_zone = 8, mobile_phone = '555' WHERE user_id = ?", {member_});
    store_ = std::make_unique<Store>(tdb_->shared());
    auto config = store_->GetServerConfig();
    // Two levels are checked because the call can fail or succeed without a configuration; the
    // double dereference below needs both.
    ASSERT_TRUE(config.ok() && config->has_value());
    CreateProjectReq req;
    req.name = "ws-" + zone_.substr(16);
    req.zone_id = zone_;
    auto p = store_->SaveProject(req, creator_, "creator", **config);
    ASSERT_TRUE(p.ok()) << p.error().message;
    project_ = p->id;
    // Accepting the invitation makes the member part of the workspace with role 2, while the
    // creator holds role 0. The outsider and the blacklisted user are left out on purpose.
    ASSERT_TRUE(store_->InviteAccept(project_, member_).ok());
  }

  // The store shares the test database handle, so it is let go before the base class takes its
  // environment down.
  void TearDown() override {
    store_.reset();
    ManagerProgram::TearDown();
  }

  // Returns a client bound to the manager's current URL. The key is a parameter because one test
  // needs a wrong one, and the mail test runs the manager with the notification environment's key
  // instead of kServiceKey.
  rpc::Manage Client(const std::string& key) {
    rpc::Settings s;
    s.use_manage_rpc = true;
    s.manage_url = prog_->Url();
    s.service_key = key;
    s.manager_timeout = std::chrono::seconds(20);
    return rpc::Manage(s);
  }

  // A session of the user in Redis, as sign-in makes it.
  std::string Session(const std::string& user_id) {
    // A token is the user id, an underscore and a random part. The same string serves as the key's
    // input and as the stored value, and the entry lives for kTokenSeconds.
    const std::string token = user_id + "_" + *appkit::GetToken();
    EXPECT_TRUE(cache::DoStrSet(keys::Token(token), token, kTokenSeconds).ok());
    return token;
  }
  // Makes this token the user's active one by writing the binding through the store, without going
  // through the manager. A user's other sessions stay in Redis but do not count as active.
  void Bind(const std::string& user_id, const std::string& token) {
    ActiveAppReq req;
    req.user_id = user_id;
    req.token = token;
    ASSERT_TRUE(store_->CacheActiveApp(ActiveApp{req, user_id, token}).ok());
  }

  // The raw answer of a private route, with the service key.
  Answer Private(const std::string& method, const std::string& path, const std::string& body = "") {
    // Fits only a manager that runs with kServiceKey; tests that start it with another key, or
    // need more headers, build the header map themselves and use Call.
    http::HeaderMap h;
    http::AddServiceKey(h, kServiceKey);
    return Call(method, std::string(kPrivate) + path, body, "", h);
  }

  std::string zone_, creator_, member_, outsider_, black_, project_;
  // Works in the test process on the database the manager is tested with, to prepare state and to
  // look at results without the HTTP routes.
  std::unique_ptr<Store> store_;
};

TEST_F(ManagerRpc, SessionsBindingsAndKeepalive) {
  StartManager();
  rpc::Manage m = Client(kServiceKey);
  const std::string token = Session(member_);
  // Starts at a value that no case expects, so a call that succeeds without setting the result
  // fails the first comparison.
  int64_t ret = -1;
  struct AuthCase {
    const char* name;
    std::string type, token;
    int64_t want;
  } auth[] = {
      {"live session", "1", token, 1},
      {"other auth type", "0", token, 0},
      {"unknown token", "1", member_ + "_" + std::string(40, 'a'), 0},
      {"no token", "1", "", 0},
  };
  for (const auto& c : auth) {
    ASSERT_TRUE(m.UserAuth(c.type, c.token, &ret).ok()) << c.name;
    EXPECT_EQ(ret, c.want) << c.name;
  }
  // The check renews the session.
  Expire(keys::Token(token), 100);
  ASSERT_TRUE(m.UserAuth("1", token, &ret).ok());
  // The lifetime was cut to 100 s just before, far outside 7200 ± 30, so only a renewal by the
  // check can pass.
  EXPECT_NEAR(Ttl(keys::Token(token)), 7200, 30);

  ASSERT_TRUE(m.CheckAppActive("1", token, &ret).ok());
  EXPECT_EQ(ret, 0) << "no binding yet";
  Bind(member_, token);
  ASSERT_TRUE(m.CheckAppActive("1", token, &ret).ok());
  EXPECT_EQ(ret, 1);
  // This second session of the same user is just as alive in Redis; it is refused only because the
  // binding names the first token.
  const std::string other = Session(member_);
  ASSERT_TRUE(m.CheckAppActive("1", other, &ret).ok());
  EXPECT_EQ(ret, 0) << "a session that is not the bound one";
  // No user id can be split off this token, and the answer is still a plain 0 instead of an error.
  ASSERT_TRUE(m.CheckAppActive("1", "no-underscore", &ret).ok());
  EXPECT_EQ(ret, 0);

  // Keep-alive renews the binding (60 s) and its session (7200 s).
  Expire(keys::ActiveApp(member_), 5);
  Expire(keys::Token(token), 100);
  ASSERT_TRUE(m.PrivateKeepalive(member_).ok());
  // The window is 55 to 65 s, so the 5 s set above cannot pass for a renewed binding.
  EXPECT_NEAR(Ttl(keys::ActiveApp(member_)), 60, 5);
  EXPECT_NEAR(Ttl(keys::Token(token)), 7200, 30);
  // The outsider was never bound, so there is nothing to renew and the client passes on error 163.
  auto st = m.PrivateKeepalive(outsider_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, 163);
  Answer bad = Private("POST", "/keepalive", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"errno":158})");

  // Without the installation's key nothing is answered.
  rpc::Manage stranger = Client("wrong-key");
  st = stranger.UserAuth("1", token, &ret);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, 101);
}

TEST_F(ManagerRpc, WorkspacesMembersAndPermissions) {
  StartManager();
  rpc::Manage m = Client(kServiceKey);
  std::vector<int64_t> in;
  // Four ids go in and three results come out: "archive" gets no entry, so the member's result is
  // at index 2, not 3. The rest keep the order of the request.
  ASSERT_TRUE(m.CheckUsers(project_, {creator_, outsider_, "archive", member_}, &in).ok());
  EXPECT_EQ(in, (std::vector<int64_t>{1, 0, 1}));
  // Each query leaves out one of the two parameters, and either gap alone is refused.
  for (const char* q : {"/chk_project_user?users_id=a", "/chk_project_user?project_id=p"}) {
    Answer a = Private("GET", q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_EQ(a.body, R"({"errno":158})") << q;
  }

  msg::Project p;
  ASSERT_TRUE(m.GetProject(project_, &p).ok());
  EXPECT_EQ(p.id, project_);
  EXPECT_EQ(p.zone_id, zone_);
  EXPECT_EQ(p.creater.id, creator_);
  // A fresh id has no workspace row. This is an error, unlike the lookup of an unknown zone, which
  // succeeds with an empty record.
  auto missing = m.GetProject(appkit::GetMongoObjectId(), &p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, 300);

  msg::GetProjectPermissionRsp perm;
  ASSERT_TRUE(m.GetUserPermission(project_, member_, &perm).ok());
  EXPECT_EQ(perm.permission.role, 2);
  EXPECT_TRUE(perm.Has("001001"));
  EXPECT_TRUE(perm.Has("001010"));
  EXPECT_FALSE(perm.Has("001002"));
  // The record still holds the member's answer from above; role 0 and code 001013 show that it was
  // replaced.
  ASSERT_TRUE(m.GetUserPermission(project_, creator_, &perm).ok());
  EXPECT_EQ(perm.permission.role, 0);
  EXPECT_TRUE(perm.Has("001013"));
  auto outside = m.GetUserPermission(project_, outsider_, &perm);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().code, 108);
  Answer no_user = Private("GET", "/projects/" + project_ + "/members/permission");
  EXPECT_EQ(no_user.status, 400);
}

TEST_F(ManagerRpc, UsersZonesAndQuota) {
  // These rows supply the numbers for the quota cases below: a ceiling of 1000, and for the
  // creator 500 available and 400 used. The member gets no quota row, which is a case of its own.
  Sql("UPDATE server_config SET max_available_traffic = 1000");
  Sql("INSERT INTO js_user_quota_status (calculate_dt) VALUES (UTC_TIMESTAMP())");
  Sql("INSERT INTO js_user_quota (user_id, available_traffic, calculate_dt, use_size) "
      "VALUES (?, 500, UTC_TIMESTAMP(), 400)",
      {creator_});
  StartManager();
  rpc::Manage m = Client(kServiceKey);

  // Users in order; an unknown id is an empty record that still decodes.
  const std::string unknown = appkit::GetMongoObjectId();
  std::vector<msg::UserInfoEx> users;
  ASSERT_TRUE(m.GetUsersInfo({member_, unknown, black_}, &users).ok());
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].id, member_);
  EXPECT_EQ(users[0].time_zone, 8);
  EXPECT_EQ(users[0].mobile_phone, "555");
  EXPECT_EQ(users[1].id, "");
  EXPECT_EQ(users[1].time_zone, 0);
  msg::UserInfoEx one;
  bool found = false;
  ASSERT_TRUE(m.GetUserInfo(unknown, &one, &found).ok());
  EXPECT_TRUE(one.id.empty());
  // The raw JSON is read as well because the decoded records would not show surplus fields, such
  // as a password, or a wrong type in the empty record.
  Answer raw = Private("GET", "/user_info?users_id=" + member_ + "," + unknown + "," + black_);
  ASSERT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body.find("password"), std::string::npos) << raw.body;
  EXPECT_EQ(raw.body.find("pw-1"), std::string::npos);
  auto list = raw.Json();
  ASSERT_EQ(list.size(), 3u);
  // The type is checked along with the value, so a null or a string in place of the number 0 does
  // not pass.
  for (const char* k : {"time_zone", "role", "company_role", "is_black_user"})
    EXPECT_TRUE(list[1][k].is_number_integer() && list[1][k] == 0) << k << " " << list[1].dump();
  for (const char* k : {"id", "name", "language", "email", "create_at", "sg_id"})
    EXPECT_EQ(list[1][k], "") << k;
  EXPECT_EQ(list[2]["is_black_user"], 1);
  EXPECT_EQ(list[0]["is_black_user"], 0);
  EXPECT_EQ(Private("GET", "/user_info").status, 400);

  msg::ZoneA z;
  ASSERT_TRUE(m.GetZoneA(zone_, &z).ok());
  EXPECT_EQ(z.id, zone_);
  EXPECT_EQ(z.host, "http://zone.test");
  EXPECT_EQ(z.secret_key, kZoneSecret);
  // The lookup also leaves the zone in Redis for about two hours.
  EXPECT_NEAR(Ttl(keys::ZoneA(zone_)), 7200, 30);
  msg::ZoneA none;
  ASSERT_TRUE(m.GetZoneA(appkit::GetMongoObjectId(), &none).ok());
  EXPECT_TRUE(none.id.empty() && none.secret_key.empty());
  // The key is answered behind the service key only, and never logged.
  Answer keyless = Call("GET", std::string(kPrivate) + "/zones/" + zone_);
  EXPECT_EQ(keyless.status, 401);
  EXPECT_EQ(keyless.body.find(kZoneSecret), std::string::npos);

  // available 500, used 400 of at most 1000 (size factor and overdraw 1).
  struct QuotaCase {
    const char* name;
    std::string user;
    int64_t op, size;
    int64_t want;
  } quota[] = {
      {"upload within", creator_, 1, 600, 1},
      {"upload beyond", creator_, 1, 601, -1},
      {"download within", creator_, 2, 500, 1},
      {"download beyond", creator_, 2, 501, -2},
      {"no size", creator_, 1, 0, 1},
      {"op 3", creator_, 3, 1, -3},
      {"empty user", "", 1, 1, -3},
      {"no quota row", member_, 1, 1, -4},
  };
  for (const auto& c : quota) {
    // No case expects 0, so a result left unset shows up as a failure.
    int64_t ret = 0;
    ASSERT_TRUE(m.CheckTransfer(c.user, c.op, c.size, &ret).ok()) << c.name;
    EXPECT_EQ(ret, c.want) << c.name;
  }
  // A negative size counts as a bad argument, with the same -3 as an unknown op, and is not taken
  // as a small transfer.
  Answer neg = Private("GET", "/check_op?user_id=" + creator_ + "&op_type=1&size=-5");
  EXPECT_EQ(neg.body, R"({"ret":-3})");
  EXPECT_EQ(prog_->Log().find(kZoneSecret), std::string::npos);
}

// A "new" package event reaches the real notification program: the member
// who subscribes gets his mail with a download link whose token names the
// package and him; the creator's notification address gets its copy.
TEST_F(ManagerRpc, NewPackageEventMailsADownloadLink) {
  notification::testing::NotifyEnv env;
  env.CreateTables();
  ASSERT_FALSE(HasFatalFailure());
  env.SetMailServer({.port = env.sinks().plain});
  env.Start();
  ASSERT_FALSE(HasFatalFailure());
  Sql("UPDATE user SET email = ? WHERE user_id = ?", {env.Addr("member"), member_});
  Sql("UPDATE user SET email = ? WHERE user_id = ?", {env.Addr("creator"), creator_});
  // The addresses were changed by SQL behind the cache, so the cached user records are removed;
  // otherwise the mail could go by the old data.
  ASSERT_TRUE(store_->RemoveUserInfoCache(member_).ok());
  ASSERT_TRUE(store_->RemoveUserInfoCache(creator_).ok());
  // Notification settings hang on the membership, not on the user, so the settings id is read from
  // the creator's row in this workspace and the "monitor" address is attached to it.
  auto creator_settings = tdb_->db().QueryRow(
      "SELECT settings_id FROM project_user WHERE user_id = ? AND project_id = ?", {creator_, project_});
  ASSERT_TRUE(creator_settings.ok() && *creator_settings);
  Sql("INSERT INTO project_default_notification (settings_id, mail) VALUES (?, ?)",
      {(*creator_settings)->Str(0), env.Addr("monitor")});
  const std::string pkg = appkit::GetMongoObjectId();
  Sql("INSERT INTO package (id, project_id, title, is_deleted) VALUES (?, ?, 'the-title', 0)", {pkg, project_});
  Sql("INSERT INTO package_job (id, package_id, operation, user_id) VALUES (?, ?, 2, ?)",
      {appkit::GetMongoObjectId(), pkg, member_});
  // Has to be set before StartManager. The manager and the notification program must share one
  // service key, so from here on the calls use env.key().
  profile_extra_["rpc"] = {{"service_key", env.key()}, {"notification_url", env.prog().Url()}};
  StartManager();
  rpc::Manage m = Client(env.key());

  // The outsider is named among the users too, yet only two mails are expected: one for the member
  // and one for the monitor address.
  json::Value ev = {{"users", {member_, outsider_}},
                    {"ev_type", "new"},
                    {"ev_time", 1700000000},
                    {"package",
                     {{"id", pkg},
                      {"title", "the-title"},
                      {"project_id", project_},
                      {"sender", {{"user", {{"id", creator_}, {"name", "creator"}}}}}}}};
  ASSERT_TRUE(m.NotifyPackageEvent(ev.dump()).ok());
  // The sink keeps earlier mails, so the expected totals grow through the test, 2, then 4, then 6,
  // and each step looks only at the indices from the previous total on.
  json::Value mails = env.Mails("plain", 2);
  ASSERT_EQ(mails.size(), 2u) << prog_->Log() << env.prog().Log();
  EXPECT_EQ(mails[0]["rcpt"][0], env.Addr("member"));
  EXPECT_EQ(mails[1]["rcpt"][0], env.Addr("monitor"));
  std::smatch link;
  // Kept in a named string because the match results point into it; it has to live as long as link
  // is used.
  const std::string body = mails[0]["body"];
  ASSERT_TRUE(std::regex_search(body, link, std::regex("http://links\\.test/download/([0-9a-f]{40})"))) << body;
  auto looked = store_->GetPkgInfoByToken(link[1].str());
  ASSERT_TRUE(looked.ok());
  auto& [code, record] = *looked;
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(record && record->pkg_info && record->user_info);
  EXPECT_EQ(record->pkg_info->id, pkg);
  EXPECT_EQ(record->user_info->id, member_);
  // 604800 s is seven days (7 × 86400). Both the token's record and the package's list of download
  // users get that lifetime.
  EXPECT_NEAR(Ttl(keys::PkgDownload(link[1].str())), 604800, 60);
  EXPECT_NEAR(Ttl(keys::PkgDownloadUsers(pkg)), 604800, 60);
  // Redis answers -2 for the lifetime of a key that does not exist. A lock left behind would make
  // the next events of this package be dropped.
  EXPECT_EQ(Ttl(keys::LockPackage(pkg)), -2) << "the lock is released";

  // A deletion by the sender himself is not mailed; one by someone else is.
  auto member_settings = tdb_->db().QueryRow(
      "SELECT settings_id FROM project_user WHERE user_id = ? AND project_id = ?", {member_, project_});
  ASSERT_TRUE(member_settings.ok() && *member_settings);
  // Subscribes the member to this event code through his own settings row.
  Sql("INSERT INTO project_setting_pkg_events (id, code, settings_id) VALUES (?, 'upload_pkg_delete', ?)",
      {appkit::GetMongoObjectId(), (*member_settings)->Str(0)});
  json::Value by_sender = ev;
  by_sender["ev_type"] = "upload_pkg_delete";
  by_sender["upload_pkg_delete"] = {{"deleted_by", {{"id", creator_}, {"name", "creator"}}}};
  // Each event gets its own title, so the text of a mail tells which deletion caused it. Both
  // events are sent before the mails are read.
  by_sender["package"]["title"] = "self-deleted-title";
  ASSERT_TRUE(m.NotifyPackageEvent(by_sender.dump()).ok());
  json::Value by_other = by_sender;
  by_other["upload_pkg_delete"]["deleted_by"] = {{"id", outsider_}, {"name", "outsider"}};
  by_other["package"]["title"] = "deleted-by-other-title";
  ASSERT_TRUE(m.NotifyPackageEvent(by_other.dump()).ok());
  mails = env.Mails("plain", 4);
  ASSERT_EQ(mails.size(), 4u) << prog_->Log() << env.prog().Log();
  EXPECT_EQ(mails[2]["rcpt"][0], env.Addr("member"));
  for (size_t i = 2; i < 4; ++i) {
    const std::string text = mails[i]["subject"].get<std::string>() + mails[i]["body"].get<std::string>();
    EXPECT_NE(text.find("deleted-by-other-title"), std::string::npos) << text;
    EXPECT_EQ(text.find("self-deleted-title"), std::string::npos) << text;
  }

  // Undecodable events and unknown workspaces are refused.
  http::HeaderMap h;
  http::AddServiceKey(h, env.key());
  Answer bad = Call("POST", std::string(kPrivate) + "/pkg_events", "{", "", h);
  EXPECT_EQ(bad.status, 400);
  json::Value elsewhere = ev;
  elsewhere["package"]["project_id"] = appkit::GetMongoObjectId();
  auto st = m.NotifyPackageEvent(elsewhere.dump());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, 158);
  // An event of a package whose lock is held is dropped with 200.
  ASSERT_TRUE(cache::DoStrSet(keys::LockPackage(pkg), "1", 60).ok());
  Answer held = Call("POST", std::string(kPrivate) + "/pkg_events", ev.dump(), "", h);
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, "\"\"");
  ASSERT_TRUE(cache::DoDel(keys::LockPackage(pkg)).ok());

  // A hostname set through the server configuration is the link host of the
  // next mail at once.
  Answer moved = Call("PUT", std::string(kPrivate) + "/server_config", R"({"hostname":"https://moved.test"})", "", h);
  ASSERT_EQ(moved.status, 200) << moved.body;
  ev["package"]["title"] = "after-the-move";
  ASSERT_TRUE(m.NotifyPackageEvent(ev.dump()).ok());
  mails = env.Mails("plain", 6);
  ASSERT_EQ(mails.size(), 6u) << prog_->Log() << env.prog().Log();
  // The order of the last two mails is not assumed. The flag keeps the loop from passing when
  // neither of them went to the member.
  bool member_mailed = false;
  for (size_t i = 4; i < 6; ++i) {
    if (mails[i]["rcpt"][0] != env.Addr("member")) continue;
    member_mailed = true;
    const std::string text = mails[i]["body"];
    EXPECT_TRUE(std::regex_search(text, std::regex("https://moved\\.test/download/[0-9a-f]{40}"))) << text;
    EXPECT_EQ(text.find("links.test"), std::string::npos) << text;
  }
  EXPECT_TRUE(member_mailed);
}

// The workspace deletion asks the real transfer program: refused while a
// task runs, nothing removed; then the packages go first and the rows after;
// with the transfer program down the workspace stays.
TEST_F(ManagerRpc, WorkspaceDeletionWaitsForTheTransferService) {
  transfer::app::testing::Program transfer;
  // The transfer program gets the test's own database and Redis, so both programs see the same
  // packages and tasks, and the same service key, so that it accepts the manager's calls. The
  // profile has to be written before Start.
  auto profile = transfer::app::testing::BaseProfile(tdb_->source() + "?parseTime=true",
                                                     tarni::testing::RequireRedisUrl(), transfer.port());
  profile["rpc"]["service_key"] = kServiceKey;
  transfer.WriteProfile(profile);
  transfer.Start();
  ASSERT_TRUE(transfer.WaitServing()) << transfer.Log();
  const std::string pkg = appkit::GetMongoObjectId();
  Sql("INSERT INTO package (id, project_id, title, is_deleted) VALUES (?, ?, 'p', 0)", {pkg, project_});
  Sql("INSERT INTO package_job (id, package_id, operation, user_id, state) VALUES (?, ?, 1, ?, 2)",
      {appkit::GetMongoObjectId(), pkg, creator_});
  const std::string task = appkit::GetMongoObjectId();
  // State 1 makes this task count as running and blocks the deletion; setting it to 2 further down
  // is the only change made before the deletion goes through.
  Sql("INSERT INTO task (id, user_id, package_id, project_id, operation, state) VALUES (?, ?, ?, ?, 1, 1)",
      {task, creator_, pkg, project_});
  StartManager({}, transfer.Url());
  // These two headers name the operator; the same id and name are looked for in the audit row at
  // the end.
  http::HeaderMap audit{{"operator_id", {creator_}}, {"operator_name", {"the-operator"}}};
  http::AddServiceKey(audit, kServiceKey);
  const std::string route = std::string(kPrivate) + "/projects/" + project_;

  Answer busy = Call("DELETE", route, "", "", audit);
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body, R"({"errno":299})");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project WHERE id = ?", {project_}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM package WHERE id = ? AND is_deleted = 0", {pkg}), 1);
  // The transfer program refuses on its own as well.
  {
    http::HeaderMap key;
    http::AddServiceKey(key, kServiceKey);
    std::string body = R"({"operator_id":"op","project":{"id":")" + project_ + R"("}})";
    // Goes past the manager straight to the transfer program, which shows that the refusal is its
    // own and that it leaves the package alone.
    auto r = http::CallJSONText("DELETE", transfer.Url() + "/transfer_private/api/v1/project/" + project_, &body,
                                &key, std::chrono::seconds(20));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("299"), std::string::npos) << r->body;
    EXPECT_EQ(Int("SELECT COUNT(*) FROM package WHERE id = ? AND is_deleted = 0", {pkg}), 1);
  }

  Sql("UPDATE task SET state = 2 WHERE id = ?", {task});
  Answer done = Call("DELETE", route, "", "", audit);
  EXPECT_EQ(done.status, 200) << done.body << prog_->Log() << transfer.Log();
  EXPECT_EQ(done.body, "{}");
  // The package row stays and is only marked deleted, while the workspace and its memberships are
  // really removed.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM package WHERE id = ? AND is_deleted = 1", {pkg}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project WHERE id = ?", {project_}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_user WHERE project_id = ?", {project_}), 0);
  // The audit row is written in the background: given a minute.
  int64_t audited = 0;
  // Polls every 25 ms and stops at the first hit. If the row does not come within the minute,
  // audited is still 0 and the check after the loop fails.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       audited == 0 && std::chrono::steady_clock::now() < until;) {
    audited = Int("SELECT COUNT(*) FROM log_op WHERE action = 8 AND operator_id = ? AND operator_name = "
                  "'the-operator' AND project_id = ?",
                  {creator_, project_});
    if (audited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(audited, 1);
  Answer again = Call("DELETE", route, "", "", audit);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"errno":300})");
  (void)cache::DoDel("tarni:project:" + project_);

  // A second workspace, the transfer program gone: 120 and it stays.
  auto config = store_->GetServerConfig();
  ASSERT_TRUE(config.ok() && config->has_value());
  CreateProjectReq req;
  req.name = "second";
  req.zone_id = zone_;
  auto second = store_->SaveProject(req, creator_, "creator", **config);
  ASSERT_TRUE(second.ok());
  // The program has to be down before the next request; the exit status 0 also shows that it
  // stopped in order.
  EXPECT_EQ(transfer.Stop(), 0);
  Answer down = Call("DELETE", std::string(kPrivate) + "/projects/" + second->id, "", "", audit);
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, R"({"errno":120})");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project WHERE id = ?", {second->id}), 1);
  // One row is the full membership here: only the creator belongs to this workspace, as the member
  // accepted an invitation to the first one only.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_user WHERE project_id = ?", {second->id}), 1);
}

}  // namespace
}  // namespace tarni::manager::testing
