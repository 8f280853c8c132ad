// The client routes of the real transfer program against the real manager:
// sessions and bindings, workspace membership and permission codes, the
// quota rule, with a stand-in zone that grants transfers and moves nothing.
#include <gtest/gtest.h>

#include <mutex>

#include "manager/app/tests/manager_env.h"
#include "transfer/app/tests/program.h"

namespace tarni::manager::testing {
namespace {

namespace cache = appkit::cache;
using nlohmann::json;

class ClientWithManager : public ManagerProgram {
 protected:
  void SetUp() override {
    ManagerProgram::SetUp();
    if (HasFatalFailure()) return;
    // Role 0 gets all four codes, role 2 only 001010, and role 1 gets none here.
    for (const char* code : {"001001", "001002", "001010", "001013"})
      Sql("INSERT INTO project_role_permission (code, role_id, is_allowed) VALUES (?, 0, 1)", {code});
    Sql("INSERT INTO project_role_permission (code, role_id, is_allowed) VALUES ('001010', 2, 1)");
    // The rows above went in by plain SQL, which does not touch the cache, so permission lists
    // cached earlier for these roles are dropped.
    for (int role : {0, 1, 2}) ASSERT_TRUE(cache::DoDel(keys::GetKeyGetRolePermission(role)).ok());
    // The creator may still store 600 bytes and download 500.
    Sql("UPDATE server_config SET max_available_traffic = 1000");
    Sql("INSERT INTO js_user_quota_status (calculate_dt) VALUES (UTC_TIMESTAMP())");

    http::Router r;
    for (const char* route : {"/upload", "/download"}) {
      std::string name = route;
      // The route name is captured by value because the loop's string is gone by the time a
      // request arrives.
      r.POST(std::string("/zone/api/v1") + route, {[this, name](http::Context& c) {
               json body = json::parse(c.req.body, nullptr, false);
               {
                 // The handler runs on the server's side while the test body reads through Last,
                 // so both take mu_ around calls_.
                 std::lock_guard lk(mu_);
                 // Only the latest body of each route is kept; a second upload request would
                 // overwrite the first.
                 calls_[name] = body;
               }
               // zone_ is read when a request comes in, so the id assigned further down, after the
               // server has started, is the one sent.
               json out = {{"task_id", body.value("task_id", "")}, {"host", "127.0.0.1"}, {"port", 9008},
                           {"storage_url", "fs://" + zone_ + "/node1/store1/x"}};
               c.Json(200, out.dump());
             }});
    }
    // Port 0 lets the system pick a free port, so the zone row can be written only after Start,
    // when Port() is known.
    zone_srv_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    ASSERT_TRUE(zone_srv_->Start().ok());
    zone_ = appkit::GetMongoObjectId();
    Sql("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES (?, 'z1', ?, 'd', "
        "'zone-secret-0123456789abcdef', 0)",
        {zone_, "http://127.0.0.1:" + std::to_string(zone_srv_->Port())});
    creator_ = AddUser(appkit::GetMongoObjectId().substr(12), "creator-pw-1");
    member_ = AddUser(appkit::GetMongoObjectId().substr(12), "member-pw-1");
    outsider_ = AddUser(appkit::GetMongoObjectId().substr(12), "outsider-pw-1");
    Sql("INSERT INTO js_user_quota (user_id, available_traffic, calculate_dt, use_size) "
        "VALUES (?, 500, UTC_TIMESTAMP(), 400)",
        {creator_});
    store_ = std::make_unique<Store>(tdb_->shared());
    auto config = store_->GetServerConfig();
    // Both checks are needed before **config below: the read may fail, or succeed without finding
    // a row.
    ASSERT_TRUE(config.ok() && config->has_value());
    CreateProjectReq req;
    req.name = "ws-" + zone_.substr(16);
    req.zone_id = zone_;
    auto p = store_->SaveProject(req, creator_, "creator", **config);
    ASSERT_TRUE(p.ok()) << p.error().message;
    project_ = p->id;
    // Only member_ joins. outsider_ stays out of the workspace, which the refusals in the test
    // depend on.
    ASSERT_TRUE(store_->InviteAccept(project_, member_).ok());

    auto profile = transfer::app::testing::BaseProfile(tdb_->source() + "?parseTime=true",
                                                       tarni::testing::RequireRedisUrl(), transfer_prog_.port());
    profile["rpc"]["service_key"] = kServiceKey;
    profile["rpc"]["use_manage_rpc"] = "true";
    profile["rpc"]["manage_url"] = prog_->Url();
    profile["global"]["quota_check"] = "true";
    transfer_prog_.WriteProfile(profile);
    transfer_prog_.Start();
    ASSERT_TRUE(transfer_prog_.WaitServing()) << transfer_prog_.Log();
    StartManager({}, transfer_prog_.Url());
  }

  void TearDown() override {
    EXPECT_EQ(transfer_prog_.Stop(), 0) << transfer_prog_.Log();
    // store_ was built on the base fixture's shared database, so it is let go before the base
    // tears that down.
    store_.reset();
    ManagerProgram::TearDown();
  }

  // A live session of the user, bound as his active client when asked.
  std::string Session(const std::string& user_id, bool bind) {
    // The token is the user id, an underscore and a generated part; the test's unknown session has
    // the same form but was never stored.
    const std::string token = user_id + "_" + *appkit::GetToken();
    EXPECT_TRUE(cache::DoStrSet(keys::Token(token), token, kTokenSeconds).ok());
    // Without the binding the token is still a live session, which is how one user can hold a
    // bound and an unbound session side by side.
    if (bind) {
      ActiveAppReq req;
      req.user_id = user_id;
      req.token = token;
      EXPECT_TRUE(store_->CacheActiveApp(ActiveApp{req, user_id, token}).ok());
    }
    return token;
  }

  Answer Client(const std::string& method, const std::string& path, const json& body, const std::string& token) {
    http::HeaderMap h{{"x-us-authtype", {"1"}}, {"x-us-token", {token}}};
    // A null body is sent as no body at all, not as the JSON text "null".
    std::string text = body.is_null() ? "" : body.dump();
    auto r = http::CallJSONText(method, transfer_prog_.Url() + "/tarni/api/v1" + path, text.empty() ? nullptr : &text,
                                &h, std::chrono::seconds(30));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().ToString());
    // A transport failure has been recorded by now; the empty Answer lets the caller go on without
    // reading a missing result.
    if (!r.ok()) return {};
    return {r->status, r->body};
  }
  json NewPackage(std::vector<std::string> receivers, int64_t size) {
    return {{"project_id", project_}, {"title", "t"}, {"num_files", 1}, {"receivers", receivers},
            {"files", {{{"name", "f.bin"}, {"size", size}, {"type", 1}, {"origin_size", size}}}}};
  }
  // Returns a copy made under the lock. For a route not called yet it is null, so a comparison on
  // one of its fields fails instead of throwing.
  json Last(const std::string& route) {
    std::lock_guard lk(mu_);
    return calls_[route];
  }

  std::string zone_, creator_, member_, outsider_, project_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<http::Server> zone_srv_;
  transfer::app::testing::Program transfer_prog_;
  std::mutex mu_;
  std::map<std::string, json> calls_;
};

// The steps build on each other: the refused requests come first, the one accepted package
// supplies the file and segment ids, and the creator's upload must precede the download, which
// needs a stored file.
TEST_F(ClientWithManager, SessionsMembershipPermissionsAndQuota) {
  const std::string creator = Session(creator_, true), member = Session(member_, true);
  const std::string outsider = Session(outsider_, true), unbound = Session(member_, false);

  // Sessions: an unknown one is refused, an unbound one may read but not change.
  Answer a = Client("POST", "/packages", NewPackage({member_}, 100), creator_ + "_" + std::string(40, 'a'));
  EXPECT_EQ(a.status, 401) << a.body;
  a = Client("POST", "/packages", NewPackage({member_}, 100), unbound);
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.body, R"({"errno":119,"errmsg":"App is not actived"})");

  // Membership and the create permission (the member's role lacks 001001).
  EXPECT_EQ(Client("POST", "/packages", NewPackage({outsider_}, 100), creator).status, 500);
  // The receiver here is a workspace member, so the refusal comes from the sender's permission and
  // not from the receiver list.
  EXPECT_EQ(Client("POST", "/packages", NewPackage({creator_}, 100), member).status, 403);
  EXPECT_EQ(Client("POST", "/packages", NewPackage({member_}, 100), outsider).status, 403);
  // The creator's storage: 400 used of 1000.
  a = Client("POST", "/packages", NewPackage({member_}, 700), creator);
  // 400 used plus 700 is 1100, over the limit of 1000; the 100 bytes of the next request give 500
  // and fit.
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.body, R"({"errno":112,"errmsg":"less storage quota"})");
  a = Client("POST", "/packages", NewPackage({member_}, 100), creator);
  ASSERT_EQ(a.status, 200) << a.body << transfer_prog_.Log();
  json pkg = json::parse(a.body);
  const std::string file = pkg["files"][0]["Id"];
  const std::string seg = file + "-1";

  // Only the sender uploads; the zone hears the service's code name.
  json up = {{"op", "upload"}, {"segments", {seg}}};
  // Being a recipient is not enough to upload, and the answer is 404 rather than 403.
  EXPECT_EQ(Client("POST", "/files/" + file + "/transfer", up, member).status, 404);
  a = Client("POST", "/files/" + file + "/transfer", up, creator);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Last("/upload")["manage_center_codename"], "test");

  // Reads: the recipient and the creator (001010) may, the outsider not.
  EXPECT_EQ(Client("GET", "/files/" + file, nullptr, member).status, 200);
  EXPECT_EQ(Client("GET", "/files/" + file, nullptr, unbound).status, 200);
  EXPECT_EQ(Client("GET", "/files/" + file, nullptr, outsider).status, 404);

  // The download of the stored file, in the recipient's name, the uploader named.
  a = Client("POST", "/files/" + file + "/transfer", {{"op", "download"}, {"segments", {seg}}}, member);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Last("/download")["UploaderId"], creator_);
  // The member's identical request has just succeeded, so this 404 is due to who asks and not to a
  // file that is not stored.
  EXPECT_EQ(Client("POST", "/files/" + file + "/transfer", {{"op", "download"}, {"segments", {seg}}}, outsider).status,
            404);
}

}  // namespace
}  // namespace tarni::manager::testing
