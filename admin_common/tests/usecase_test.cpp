// The user and workspace use cases over a loopback stand-in of the
// manager's console routes, reading the seeded dataset.
#include <gtest/gtest.h>

#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/tests/dataset.h"
#include "admin_common/tests/loopback.h"
#include "admin_common/usecase/usecase.h"

namespace tarni::admin {
namespace {

using testing::Recorder;

// Runs UserUseCase and WorkspaceUseCase with a recorder in the manager's place, while lookups go
// to the seeded database. Build wires the repositories, the manager client and both use cases to
// one URL, and a test calls it again to switch managers. The tests then check the requests in
// their order, the rows that had to change or stay, and whether the Outcome is ok, a refusal in
// rpc or a failure.
constexpr const char* kBase = "/manager_private/api/v1/";

// The result ends in " HTTP/1.1", so a handler that matches it as a prefix matches the exact path:
// the line for POST "projects" does not fit a request to "projects/x".
std::string Line(const char* method, const std::string& path) { return std::string(method) + " " + kBase + path + " HTTP/1.1"; }

// The body starts after the blank line that ends the headers, four characters past the match. A
// request without that blank line gives an empty string.
std::string BodyOf(const std::string& request) {
  auto p = request.find("\r\n\r\n");
  return p == std::string::npos ? "" : request.substr(p + 4);
}

class UseCaseTest : public testing::DatasetTest {
 protected:
  // Use cases over a manager at `url`.
  void Build(const std::string& url) {
    // All members are replaced together: the user use case holds the workspace one, and both hold
    // this client, so renewing just one would leave the others talking to the earlier URL.
    mng_ = std::make_shared<rpc::ManageRPC>(rpc::ClientOptions{url, "svc-key", std::chrono::seconds(5)});
    ws_repo_ = std::make_shared<WorkspaceRepo>(shared());
    ws_uc_ = std::make_shared<WorkspaceUseCase>(ws_repo_, mng_);
    user_uc_ = std::make_shared<UserUseCase>(std::make_shared<UserRepo>(shared(), mng_), mng_, ws_uc_,
                                             std::make_shared<SecurityGroupRepo>(shared()));
  }
  // The workspaces `user` created, in the order the repository lists them.
  std::vector<std::string> Created(const std::string& user) {
    UserWorkspaceQuery q;
    // Type 0 selects the memberships as creator, and -1 for limit and offset turns paging off, so
    // the list is complete.
    q.type = 0;
    q.base.limit = -1;
    q.base.offset = -1;
    auto p = ws_repo_->FindByUser(user, &q);
    EXPECT_TRUE(p.ok());
    std::vector<std::string> out;
    for (const auto& m : p->items) out.push_back(m.workspace_id);
    return out;
  }
  // Reads the row anew, so an sg_id set by SQL a moment before is in the record handed to the use
  // case.
  User UserRow(const std::string& id) { return *UserRepo(shared()).GetByID(id); }

  std::shared_ptr<rpc::ManageRPC> mng_;
  std::shared_ptr<WorkspaceRepo> ws_repo_;
  std::shared_ptr<WorkspaceUseCase> ws_uc_;
  std::shared_ptr<UserUseCase> user_uc_;
};

TEST_F(UseCaseTest, ClearUserDataDeletesOnlyCreatedWorkspacesThenLeavesTheGroup) {
  Recorder manager(200, "{}");
  Build(manager.url());
  Sql("UPDATE user SET sg_id=? WHERE user_id=?", {ds_.sgA, ds_.admin});
  const auto created = Created(ds_.admin);
  // The two he created; the one he is a member of and the vanished one are not asked for.
  ASSERT_EQ(created.size(), 2u);
  auto r = user_uc_->ClearUserData(UserRow(ds_.admin));
  ASSERT_TRUE(r.ok()) << (r.failure ? r.failure->message : r.rpc->Text());
  // The full list of requests is compared, so an extra request or another order would fail too.
  EXPECT_EQ(manager.lines(), (std::vector<std::string>{Line("DELETE", "projects/" + created[0]),
                                                        Line("DELETE", "projects/" + created[1])}));
  EXPECT_EQ(Str("SELECT IFNULL(sg_id,'') FROM user WHERE user_id=?", {ds_.admin}), "");
  // Another user in the same group keeps his place: the one user is taken out, the group itself is
  // not emptied.
  EXPECT_EQ(Str("SELECT IFNULL(sg_id,'') FROM user WHERE user_id=?", {ds_.plain}), ds_.sgA);

  // Without a group and without created workspaces nothing is asked or changed.
  Recorder idle(200, "{}");
  Build(idle.url());
  ASSERT_TRUE(user_uc_->ClearUserData(UserRow(ds_.mgr)).ok());
  EXPECT_TRUE(idle.lines().empty());
}

// The workspaces are deleted one after another and the group is left last. A refusal in the middle
// therefore ends the run with the earlier deletions done and the group still in place.
TEST_F(UseCaseTest, ClearUserDataStopsAtTheFirstRefusalAndKeepsTheGroup) {
  // No request is sent through this manager. Build is needed here just to have the repository list
  // the workspaces, because the recorder below must know which id to refuse.
  Build("http://127.0.0.1:1");
  const auto created = Created(ds_.admin);
  ASSERT_EQ(created.size(), 2u);
  // The manager's answer to a workspace with a package in transmission.
  const std::string refused = created[1];
  Recorder manager([&](const std::string& req) {
    if (req.rfind(Line("DELETE", "projects/" + refused), 0) == 0)
      return Recorder::Reply(500, R"({"errno":299,"errmsg":"The package being transferred is not allowed to be deleted"})");
    return Recorder::Reply(200, "{}");
  });
  Build(manager.url());
  Sql("UPDATE user SET sg_id=? WHERE user_id=?", {ds_.sgA, ds_.admin});
  // A third created workspace, listed after the refused one.
  const std::string third = "zz" + NewId().substr(2);
  Sql("INSERT INTO project (id,name,company_id,create_at,update_at) VALUES (?,'third',?,NOW(),NOW())", {third, ds_.coA});
  // Role 0 makes him the creator, so the membership falls under type 0 and ClearUserData would get
  // to it after the refused one.
  Sql("INSERT INTO project_user (id,user_id,project_id,role_id,settings_id,create_at,update_at) VALUES "
      "('zzzzzzzzzzzzzzzzzzzzzzzz',?,?,0,'',NOW(),NOW())",
      {ds_.admin, third});
  const auto listed = Created(ds_.admin);
  ASSERT_EQ(listed.size(), 3u);
  ASSERT_EQ(listed.back(), third);

  auto r = user_uc_->ClearUserData(UserRow(ds_.admin));
  ASSERT_TRUE(r.rpc) << "the manager's refusal is returned";
  EXPECT_EQ(r.rpc->http_code, 500);
  EXPECT_EQ(r.rpc->code, 299);
  // The first stays deleted, the third is not asked for, the group is kept.
  EXPECT_EQ(manager.lines(), (std::vector<std::string>{Line("DELETE", "projects/" + listed[0]),
                                                        Line("DELETE", "projects/" + listed[1])}));
  // Adding the third workspace did not move the refused one: it is still second, so exactly one
  // deletion comes before it.
  EXPECT_EQ(listed[1], refused);
  EXPECT_EQ(Str("SELECT IFNULL(sg_id,'') FROM user WHERE user_id=?", {ds_.admin}), ds_.sgA);

  // An unreachable manager is a failure, not a refusal.
  Build("http://127.0.0.1:1");
  auto down = user_uc_->ClearUserData(UserRow(ds_.admin));
  EXPECT_TRUE(down.failure);
  EXPECT_FALSE(down.rpc);
}

// The manager answers each route in its own form, and the use cases copy the new ids back into the
// caller's records. What was sent is read from the last request after each call.
TEST_F(UseCaseTest, CreateAndEditWorkspaceAndCreateUserSendTheManagerForms) {
  std::vector<std::string> bodies;
  Recorder manager([&](const std::string& req) {
    if (req.rfind(Line("POST", "projects"), 0) == 0)
      return Recorder::Reply(200, R"({"project":{"id":"w-new","name":"n","members_num":1}})");
    if (req.rfind(Line("POST", "user"), 0) == 0) return Recorder::Reply(200, R"({"user_id":"u-new"})");
    return Recorder::Reply(200, "{}");
  });
  Build(manager.url());
  Workspace w;
  w.name = "n";
  w.creater_id = ds_.admin;
  w.allow_pkg_level_expiration = true;
  w.zone_id = ds_.z0;
  auto r = ws_uc_->CreateWorkspace(nullptr, w);
  ASSERT_TRUE(r.ok());
  // The record is passed by reference, and its id is filled from project.id in the answer.
  EXPECT_EQ(w.id, "w-new");
  auto sent = json::Value::parse(BodyOf(manager.last()));
  EXPECT_EQ(sent["allow_pkg_level_expiration"], 1);  // a number, never true
  EXPECT_EQ(sent["user_id"], ds_.admin);
  EXPECT_EQ(sent["zone_id"], ds_.z0);
  // The creator goes out as user_id; the record's own field name must not appear.
  EXPECT_FALSE(sent.contains("creater"));

  w.id = "a/../b";
  w.allow_pkg_level_expiration = false;
  ASSERT_TRUE(ws_uc_->EditWorkSpace(nullptr, w).ok());
  EXPECT_EQ(manager.lines().back(), Line("PUT", "projects/a%2F..%2Fb"));
  sent = json::Value::parse(BodyOf(manager.last()));
  // The edit sends user_id empty, although creater_id is still set in the record.
  EXPECT_EQ(sent["user_id"], "");
  EXPECT_EQ(sent["allow_pkg_level_expiration"], 0);

  rpc::CreateUserReq u;
  u.user_name = "new";
  ASSERT_TRUE(user_uc_->CreateUser(nullptr, u).ok());
  EXPECT_EQ(u.id, "u-new");

  // The repository changes a password through the manager, not by writing to the user table, so it
  // is given the client as well.
  UserRepo users(shared(), mng_);
  ASSERT_TRUE(users.EditPassword(ds_.mgr, "n3w").ok());
  EXPECT_EQ(manager.lines().back(), Line("PUT", "password"));
  EXPECT_EQ(json::Value::parse(BodyOf(manager.last())), json::Value::parse(R"({"user_id":")" + ds_.mgr + R"(","password_new":"n3w"})"));
  // The client's own call with a Password struct ends in the same body key as the repository's
  // method.
  ASSERT_TRUE(mng_->Password(rpc::Password{ds_.mgr, "again"}).ok());
  EXPECT_EQ(json::Value::parse(BodyOf(manager.last()))["password_new"], "again");
}

TEST_F(UseCaseTest, RefusalsLeaveTheRecordsUntouched) {
  Recorder manager([](const std::string& req) {
    // Status 200 with JSON but without "project": a success the use case cannot take an id from.
    if (req.rfind(Line("POST", "projects"), 0) == 0) return Recorder::Reply(200, R"({"other":1})");
    return Recorder::Reply(400, R"({"errno":158,"errmsg":"bad"})");
  });
  Build(manager.url());
  Workspace w;
  w.name = "n";
  auto r = ws_uc_->CreateWorkspace(nullptr, w);
  EXPECT_TRUE(r.failure) << "a success without the created workspace";
  // The id is written just when the answer holds one, so after the failed call the record still
  // looks uncreated.
  EXPECT_TRUE(w.id.empty());
  rpc::CreateUserReq u;
  u.id = "kept";
  auto c = user_uc_->CreateUser(nullptr, u);
  ASSERT_TRUE(c.rpc);
  EXPECT_EQ(c.rpc->code, 158);
  // The same holds for a refusal: the id the caller put in is not cleared or overwritten.
  EXPECT_EQ(u.id, "kept");
  auto e = UserRepo(shared(), mng_).EditPassword(ds_.mgr, "x");
  ASSERT_TRUE(e.rpc);
  EXPECT_EQ(e.rpc->http_code, 400);
}

}  // namespace
}  // namespace tarni::admin
