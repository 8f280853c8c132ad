// Workspaces, members, permissions, recipients, groups, settings,
// invitations, download links and workspace logs against the real servers,
// on one seeded fixture: two companies; workspace P1 of company 1 with its
// creator, an administrator, members, a hidden and a blacklisted member;
// workspace P2 of company 2 that shares one member.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <utility>

#include "manager/models/internal.h"
#include "manager/models/keys.h"
#include "manager/models/tests/fixture.h"
#include "utils/appkit/tests/capture_log.h"
#include "utils/testing/burst.h"

namespace tarni::manager {
namespace {

namespace cache = appkit::cache;

// Base of the workspace tests: seeds the companies, users and two workspaces before each test and
// offers helpers to change roles, inject failures and compare rows. The ids are new for each test,
// so cache entries keyed by user or workspace do not carry over.
class WorkspaceTest : public testing::MdTest {
 protected:
  // The order matters: the zone and the server configuration must exist before SaveProject runs,
  // and a user must be a member before his role can be set. The early return keeps the seeding
  // from using a base fixture that failed to start.
  void SetUp() override {
    MdTest::SetUp();
    if (HasFatalFailure()) return;
    c1 = NewId();
    c2 = NewId();
    zone = NewId();
    Sql("INSERT INTO company (id, name) VALUES (?, 'First'), (?, 'Second')", {c1, c2});
    Sql("INSERT INTO zone (id, name, host) VALUES (?, 'zone-a', 'http://zone-a')", {zone});
    // The limits differ from one another, so a test that reads 8, 1024, 4096, 200 or 30 back knows
    // which default was taken.
    Sql("INSERT INTO server_config (version, project_max_segs_num, project_min_seg_size, project_max_seg_size, "
        "max_upload_bps, max_download_bps, package_expire) VALUES ('1', 8, 1024, 4096, 100, 200, 30)");
    // Roles: the creator may do everything; an administrator may add but not
    // remove members; a member may change members but not edit packages.
    for (const char* code : {"001001", "001002", "001003", "001004", "001007", "001008", "001009", "001011"})
      Sql("INSERT INTO project_role_permission (code, role_id, is_allowed) VALUES (?, 0, 1)", {code});
    // A denial is a row with is_allowed 0, not a missing row: role 1 is denied 001004 and role 2
    // is denied 001002. Several tests below depend on exactly these two.
    Sql("INSERT INTO project_role_permission (code, role_id, is_allowed) VALUES ('001003',1,1),('001004',1,0),"
        "('001007',1,1),('001001',2,1),('001002',2,0),('001003',2,1),('001004',2,1)");
    creator = AddUser("creator", c1);
    admin = AddUser("admin", c1);
    member = AddUser("member", c1);
    hidden = AddUser("hidden", c1);
    black = AddUser("black", c1);
    outsider = AddUser("outsider", c1);
    other = AddUser("other", c2);
    auto config = testing::Ok(md().GetServerConfig());
    ASSERT_TRUE(config.has_value());
    p1 = MakeProject("P1", c1, creator, *config);
    p2 = MakeProject("P2", c2, other, *config);
    // Joining gives the ordinary member role. The administrator role and the hidden flag are set
    // afterwards through SetRole.
    for (const auto& u : {admin, member, hidden, black}) ASSERT_TRUE(md().InviteAccept(p1, u).ok());
    ASSERT_TRUE(md().InviteAccept(p2, member).ok());
    SetRole(p1, admin, kRoleAdmin, 0);
    SetRole(p1, hidden, kRoleMember, 1);
    Sql("INSERT INTO yw_black_list (user_id) VALUES (?)", {black});
    // The role lists are keyed by role only; every test seeds the same rows.
    for (int role : {0, 1, 2}) ASSERT_TRUE(cache::DoDel(keys::GetKeyGetRolePermission(role)).ok());
  }

  // The address and account join the name and the new id, so the same name can be used twice, as
  // the joiner of several rounds is. The "digest-" prefix marks the password, so a test can search
  // an answer for it.
  std::string AddUser(const std::string& name, const std::string& company) {
    const std::string id = NewId();
    Sql("INSERT INTO user (user_id, user_name, password, email, account, company_id) VALUES (?,?,?,?,?,?)",
        {id, name, "digest-" + id, name + "-" + id + "@x.org", name + "-" + id, company});
    return id;
  }
  // Reads the generated address back. A missing row and a failed query both give an empty string.
  std::string Email(const std::string& id) {
    auto r = tdb_->db().QueryRow("SELECT email FROM user WHERE user_id=?", {id});
    return r.ok() && *r ? (*r)->Str(0) : "";
  }
  // The creator's name is passed as "name-at-creation" although his user row says otherwise, so a
  // test can tell the stored name from the current one. On failure the id is empty and the test
  // goes on with a recorded failure.
  std::string MakeProject(const std::string& name, const std::string& company, const std::string& owner,
                          const ServerConfig& config) {
    CreateProjectReq req;
    req.name = name;
    req.zone_id = zone;
    req.company_id = company;
    auto p = md().SaveProject(req, owner, "name-at-creation", config);
    EXPECT_TRUE(p.ok());
    return p.ok() ? p->id : "";
  }
  // UpdatePermission takes the membership as the database holds it, so that is read first. The
  // cached member list is deleted afterwards, or later reads could still show the old role.
  void SetRole(const std::string& project, const std::string& user, int64_t role, int64_t hide) {
    auto m = testing::Ok(md().ChkGetMembersByDB(project, user));
    ASSERT_TRUE(m);
    SetPermissionReq req;
    req.user_id = user;
    req.permission.role = role;
    req.permission.is_hide = hide;
    ASSERT_TRUE(md().UpdatePermission(project, req, *m).ok());
    ASSERT_TRUE(cache::DoDel(keys::ProjectUsers(project)).ok());
  }
  // A trigger that fails every row of `table` whose `column` holds `value`.
  void FailRow(const std::string& table, const char* when, const std::string& column, const std::string& value) {
    // A row being deleted has only OLD values in a trigger, one being inserted has NEW, hence the
    // choice of prefix. With "BEFORE DELETE", "user_id" and an id the condition becomes
    // OLD.user_id = that id. The name depends on the table alone, so a second trigger on the same
    // table needs the first one dropped.
    Sql("CREATE TRIGGER fail_" + table + " " + when + " ON " + table + " FOR EACH ROW IF " +
        (std::string(when).find("DELETE") != std::string::npos ? "OLD." : "NEW.") + column + " = '" + value +
        "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected failure'; END IF");
  }
  // Rows of every membership table that belong to P1 (a fingerprint).
  std::string P1Rows() {
    // Gives eight counts joined by commas. Settings are counted through their membership and also
    // in total: a settings row whose membership is gone drops out of the join and shows only in
    // the total. The query without a placeholder must get no argument.
    std::string s;
    for (const char* sql :
         {"SELECT COUNT(*) FROM project_user WHERE project_id=?",
          "SELECT COUNT(*) FROM project_setting s JOIN project_user u ON s.id=u.settings_id WHERE u.project_id=?",
          "SELECT COUNT(*) FROM project_setting_pkg_events e JOIN project_user u ON e.settings_id=u.settings_id "
          "WHERE u.project_id=?",
          "SELECT COUNT(*) FROM project_setting_pub_methods e JOIN project_user u ON e.settings_id=u.settings_id "
          "WHERE u.project_id=?",
          "SELECT COUNT(*) FROM project_setting", "SELECT COUNT(*) FROM project_group WHERE project_id=?",
          "SELECT COUNT(*) FROM project_default_recipients WHERE project_id=?", "SELECT COUNT(*) FROM project WHERE id=?"})
      s += std::to_string(Int(sql, std::string(sql).find('?') == std::string::npos ? utils::db::Args{}
                                                                                       : utils::db::Args{p1})) +
           ",";
    return s;
  }
  // Sorted, so tests compare who is listed and not in which order.
  std::vector<std::string> Ids(const Page<ProjectUser>& page) {
    std::vector<std::string> ids;
    for (const auto& u : page.items) ids.push_back(u.user_info.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::string c1, c2, zone, creator, admin, member, hidden, black, outsider, other, p1, p2;
};

TEST_F(WorkspaceTest, KeyBuildersGiveTheirTextsAndTraceThem) {
  auto root = appkit::AppLogger();
  auto old_level = root->getLevel();
  // The permission key builders log at trace level, so the level is lowered for the capture and
  // put back afterwards for the tests that follow.
  root->setLevel(log4cxx::Level::getTrace());
  appkit::testing::LogCapture cap;
  EXPECT_EQ(keys::GetKeyGetRolePermission(2), "tm_gpor2");
  EXPECT_EQ(keys::GetKeyGetUserProjectPermissions("u1", "p9", 1), "tm_gup_u1_p9_1");
  EXPECT_EQ(keys::GetKeyGetUserProjectPermissions("u1", "p9", 0), "tm_gup_u1_p9_0");
  EXPECT_EQ(keys::Project("p9"), "tm_gp__p9");
  EXPECT_EQ(keys::DefaultRecipients("u1", "p9"), "tm_gdr_u1_p9");
  EXPECT_EQ(keys::Groups("p9", "u1"), "tm_ggs_p9_u1");
  auto lines = cap.Take();
  root->setLevel(old_level);
  // The capture passes the line through the locale, which may turn the
  // full-width colon into other bytes: the head and the key are compared.
  for (const std::string want : {"tm_gpor2", "tm_gup_u1_p9_1", "tm_gup_u1_p9_0"})
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      // The head "[cache key]" is 11 bytes long. The line must start with it, end with the key,
      // and have at least one more byte between them, which stands for the colon whatever bytes it
      // became.
      return l.message.rfind("[cache key]", 0) == 0 && l.message.size() > want.size() &&
             l.message.compare(l.message.size() - want.size(), want.size(), want) == 0 &&
             l.message.size() - want.size() > 11;
    })) << want;
}

TEST_F(WorkspaceTest, SavedWorkspaceTakesServerDefaultsAndHasItsCreatorAsOnlyAdministrator) {
  auto config = testing::Ok(md().GetServerConfig());
  CreateProjectReq req;
  req.name = "defaults";
  req.zone_id = zone;
  req.company_id = c1;
  // Zero means different things for the two fields: a zero segment count takes the server's 8,
  // while a zero expiry is kept as 0. Only an unset expiry takes the server's 30, as the second
  // save shows.
  req.max_segs_num = 0;
  req.pkg_expire = 0;
  auto p = md().SaveProject(req, creator, "name-at-creation", *config);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->max_segs_num, 8);
  EXPECT_EQ(p->min_seg_size, 1024);
  EXPECT_EQ(p->max_download_bandwidth, 200);
  EXPECT_EQ(p->pkg_expire, 0);
  EXPECT_EQ(p->members_num, 1);
  EXPECT_EQ(p->admin_num, 1);
  req.pkg_expire.reset();
  EXPECT_EQ(md().SaveProject(req, creator, "n", *config)->pkg_expire, 30);
  // Creating a workspace also makes the creator's settings, with email as a publishing method,
  // just as a join does.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_setting_pub_methods m JOIN project_user u ON m.settings_id = "
                "u.settings_id WHERE u.project_id=? AND m.code='email' AND m.name='email'",
                {p->id}),
            1);

  // The creator renames himself: the record shows the current name.
  Sql("UPDATE user SET user_name='renamed' WHERE user_id=?", {creator});
  auto got = md().GetProject(p1, ProjectQuery{1, 1});
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->creater.name, "renamed");
  EXPECT_EQ((*got)->company_name, "First");
  EXPECT_EQ((*got)->zone_name, "zone-a");
  ASSERT_TRUE((*got)->stat.has_value());
  // P1 has the creator and four who joined, which makes 5. The administrator count of 2 includes
  // the creator, but the administrator list below leaves him out and holds one user.
  EXPECT_EQ((*got)->stat->members_num, 5);
  EXPECT_EQ((*got)->stat->admin_num, 2);
  ASSERT_TRUE((*got)->admin_list.has_value());
  ASSERT_EQ((*got)->admin_list->size(), 1u);
  EXPECT_EQ((*got)->admin_list->front().id, admin);
  const std::string missing = NewId();
  auto none = md().GetProject(missing, ProjectQuery{});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A workspace that was not found leaves no cache entry, so one created later under that id would
  // not be hidden.
  EXPECT_EQ(Ttl(keys::Project(missing)), -2);
  auto plain = md().GetProject(p1, ProjectQuery{0, 0});
  ASSERT_TRUE(plain.ok() && *plain);
  // Parts that were not asked for stay unset, even though the call before asked for them on the
  // same workspace. In the JSON the list is then an explicit null, not a missing field.
  EXPECT_FALSE((*plain)->stat.has_value());
  EXPECT_FALSE((*plain)->admin_list.has_value());
  EXPECT_NE(json::Encode(**plain).find("\"admin_list\":null"), std::string::npos);
  EXPECT_GT(Ttl(keys::Project(p1)), 0);
  EXPECT_LE(Ttl(keys::Project(p1)), 60);

  // Only project_id: update_at changes alone; a zero limit takes the default.
  SetProjectReq up;
  up.project_id = p1;
  up.max_seg_size = 0;
  ASSERT_TRUE(md().UpdateProject(up).ok());
  // The default is also written back into the request, so the caller sees the limit that was
  // stored.
  EXPECT_EQ(up.max_seg_size, 4096);
  EXPECT_EQ(Int("SELECT max_seg_size FROM project WHERE id=?", {p1}), 4096);
}

TEST_F(WorkspaceTest, WorkspaceListsAreCachedPerQueryAndPagedFromTheWholeList) {
  auto all = md().GetProjects(member, ProjectListQuery{0, 0, "-created", 0, 0});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 2);
  auto shared = md().GetProjects(creator, ProjectListQuery{0, 0, "-created", 2, 0});
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->total, 0);  // type 2 leaves out what he created
  // Type 1 keeps only what the user created. Of the 5 members 2 count as administrators, which
  // leaves 3 for users_num.
  auto created = md().GetProjects(creator, ProjectListQuery{0, 0, "name", 1, 1});
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(created->total, 1);
  EXPECT_EQ(created->items[0].members_num, 5);
  EXPECT_EQ(created->items[0].admin_num, 2);
  EXPECT_EQ(created->items[0].users_num, 3);
  EXPECT_EQ(created->items[0].zone_name, "zone-a");
  // Two query variants are two fields of the one hash.
  ASSERT_TRUE(md().GetProjects(member, ProjectListQuery{0, 0, "name", 0, 0}).ok());
  auto fields = cache::DoHkeys(keys::Projects(member));
  ASSERT_TRUE(fields.ok());
  // A field is named by the sort order, the type and the last number of the query. Page size and
  // page number are not part of it, so one cached list serves every page.
  EXPECT_EQ(Sorted(*fields), Sorted({"-created_0_0", "name_0_0"}));
  // A page starts at size * (num - 1) in a list of two. Page 3 of size 1 starts at 2, just at the
  // end, and is empty; page 2 of size 10 starts at 10, beyond the end, and is an error. Page 0
  // gives both entries.
  struct Case {
    int64_t size, num;
    size_t want;
    bool error;
  } cases[] = {{1, 1, 1, false}, {1, 2, 1, false}, {1, 3, 0, false}, {10, 2, 0, true}, {10, 0, 2, false}};
  for (const auto& c : cases) {
    auto page = md().GetProjects(member, ProjectListQuery{c.size, c.num, "-created", 0, 0});
    ASSERT_EQ(page.ok(), !c.error) << c.size << "/" << c.num;
    if (!page.ok()) {
      EXPECT_EQ(page.error().message, "下标越界");
      continue;
    }
    EXPECT_EQ(page->total, 2);
    EXPECT_EQ(page->items.size(), c.want);
  }
  // For an id without a user row the list is an error, so a wrong id cannot be taken for a user
  // without workspaces.
  auto unknown = md().GetProjects(NewId(), ProjectListQuery{});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "取得project列表时没有取得project拥有着信息。");

  // ClearCacheProjects drops every member's list.
  ASSERT_TRUE(md().ClearCacheProjects(p1).ok());
  EXPECT_EQ(Ttl(keys::Projects(member)), -2);
}

// The codes are part of the contract: -1 caller may not change members, -2 unknown user, -3
// already a member, -4 not a member, -5 the creator, -6 oneself. Rows that break two rules fix the
// order: adding an unknown user while removing oneself gives -2, not -6.
TEST_F(WorkspaceTest, MemberChangeCodesAreDecidedByTheFirstFailingTest) {
  const std::string ghost = NewId();
  struct Case {
    const char* what;
    std::string caller;
    SetMemberReq req;
    int want;
  } cases[] = {
      {"caller no member", outsider, {{}, {}}, -1},
      {"role lacks removal", admin, {{outsider}, {}}, -1},
      {"unknown added before self-removal", creator, {{ghost}, {creator}}, -2},
      {"self-removal", creator, {{}, {creator}}, -6},
      {"unknown removed", creator, {{}, {ghost}}, -2},
      {"added already a member", creator, {{member}, {}}, -3},
      {"removed no member", creator, {{}, {outsider}}, -4},
      {"removed twice", creator, {{}, {member, member}}, -4},
      {"removed creator", member, {{}, {creator}}, -5},
      {"fine", creator, {{outsider}, {hidden}}, 0},
  };
  // The administrator is refused although his request only adds someone. The ordinary member gets
  // as far as -5, because his role allows 001004 and the creator is protected by a test of his
  // own.
  for (const auto& c : cases) {
    auto [code, removed] = testing::Ok(md().ChkUpdateMember(p1, c.caller, c.req));
    EXPECT_EQ(code, c.want) << c.what;
    if (c.want == 0) {
      // The check also returns the memberships to be removed. UpdateMember takes them as its
      // input, and their settings ids lead to the settings rows.
      ASSERT_EQ(removed.size(), 1u);
      EXPECT_EQ(removed[0].user_id, hidden);
      EXPECT_EQ(removed[0].role_id, "2");
      EXPECT_FALSE(removed[0].settings_id.empty());
    }
  }
}

TEST_F(WorkspaceTest, MemberChangesJoinAndRemoveInOneTransaction) {
  // hidden owns a group and a recipient list and is in another's group.
  CreateGroupReq g{p1, "his", {UserInfo{member, ""}}};
  // Rows are laid in both directions, hidden as owner and hidden as someone else's entry, because
  // a removal has to clear both kinds.
  ASSERT_TRUE(md().SaveGroup(g, hidden).ok());
  CreateGroupReq g2{p1, "theirs", {UserInfo{hidden, ""}}};
  auto theirs = md().SaveGroup(g2, member);
  ASSERT_TRUE(theirs.ok());
  ASSERT_TRUE(md().UpdateDefaultRecipients(hidden, p1, SetMemberReq{{member}, {}}).ok());
  ASSERT_TRUE(md().UpdateDefaultRecipients(member, p1, SetMemberReq{{hidden}, {}}).ok());
  Sql("INSERT INTO user_project_permissions (user_id, project_id, role_id, permission_id, is_allowed) VALUES "
      "(?, ?, 2, '001009', 1)",
      {hidden, p1});

  SetMemberReq req{{outsider}, {hidden}};
  auto [code, removed] = testing::Ok(md().ChkUpdateMember(p1, creator, req));
  ASSERT_EQ(code, 0);
  // A failure on the last statement of the removal leaves all as it was.
  const std::string before = P1Rows();
  FailRow("project_group", "BEFORE DELETE", "user_id", hidden);
  auto st = md().UpdateMember(p1, req, removed);
  ASSERT_FALSE(st.ok());
  // The join of the outsider belongs to the same transaction, so the failed removal takes it back
  // as well. The two reads below check each person by himself, since equal counts could hide a
  // swap.
  EXPECT_EQ(P1Rows(), before);
  EXPECT_TRUE(testing::Ok(md().ChkGetMembersByDB(p1, hidden)).has_value());
  EXPECT_FALSE(testing::Ok(md().ChkGetMembersByDB(p1, outsider)).has_value());
  Sql("DROP TRIGGER fail_project_group");

  ASSERT_TRUE(md().UpdateMember(p1, req, removed).ok());
  // The purge follows the commit. Done earlier, a reader could fill the entry again from the old
  // rows.
  EXPECT_EQ(md().ProjectAddUserCacheClear({outsider}, p1).ok(), 1);
  EXPECT_EQ(Ttl(keys::ProjectUsers(p1)), -2);
  EXPECT_FALSE(testing::Ok(md().ChkGetMembersByDB(p1, hidden)).has_value());
  // The new member gets the ordinary role, although the request named none.
  EXPECT_EQ(testing::Ok(md().ChkGetMembersByDB(p1, outsider))->role_id, kRoleMember);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_group WHERE user_id=?", {hidden}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_group_member WHERE user_id=?", {hidden}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_default_recipients WHERE user_id=? OR recipient_id=?", {hidden, hidden}),
            0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user_project_permissions WHERE user_id=?", {hidden}), 1);  // kept

  // Rejoining gives a fresh settings row with "new" and "email".
  ASSERT_TRUE(md().InviteAccept(p1, hidden).ok());
  auto events = testing::Ok(md().GetSettingEvents(hidden));
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(*events->sub_pkgevts, std::vector<std::string>{"new"});
  EXPECT_EQ(*events->pub_methods, std::vector<std::string>{"email"});
  // 001009 is no code of role 2. It comes from the personal row that outlived the removal, so a
  // returning member has his old grants again.
  auto codes = testing::Ok(md().GetAllPermissions(kRoleMember, hidden, p1));
  EXPECT_NE(std::find(codes.begin(), codes.end(), "001009"), codes.end());

  // A join that fails on its last statement leaves no membership.
  FailRow("project_setting_pub_methods", "BEFORE INSERT", "code", "email");
  EXPECT_FALSE(md().InviteAccept(p2, outsider).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_user WHERE project_id=? AND user_id=?", {p2, outsider}), 0);

  // Leaving: the creator cannot, a member can, in one transaction.
  EXPECT_EQ(testing::Ok(md().ChkLeaveProject(p1, creator)).first, -2);
  EXPECT_EQ(testing::Ok(md().ChkLeaveProject(p1, NewId())).first, -1);
  auto [leave, leaver] = testing::Ok(md().ChkLeaveProject(p1, outsider));
  ASSERT_EQ(leave, 0);
  // The membership found by ChkLeaveProject is handed on, so the check has to come first. It
  // answers -2 for the creator and -1 for someone who is no member.
  ASSERT_TRUE(md().UpdateLeaveProject(p1, *leaver).ok());
  EXPECT_FALSE(testing::Ok(md().ChkGetMembersByDB(p1, outsider)).has_value());
}

// The invitation accept has no route of the manager yet: its joins meet the
// database at once from threads. One joins; the others find him a member
// (kDuplicate, the already-a-member case), and no second row or settings
// row is left behind. Several rounds, each with a user of its own.
TEST_F(WorkspaceTest, InviteAcceptsOfOneUserAtOnceMakeOneMembership) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const std::string joiner = AddUser("joiner", c1);
    // Counted over the whole table, because a settings row left by a losing join has no membership
    // that would lead to it.
    const int64_t settings_before = Int("SELECT COUNT(*) FROM project_setting");
    // Sixteen threads accept for the same user. Whatever a check before the insert may see, only
    // one insert can succeed, so one answer is ok and fifteen are kDuplicate. Any other error
    // fails the test with its text.
    auto results = tarni::testing::Burst(16, [&](int) { return md().InviteAccept(p1, joiner); });
    int ok = 0, member = 0;
    for (const auto& st : results) {
      if (st.ok()) ++ok;
      else if (st.error().Is(ErrorKind::kDuplicate)) ++member;
      else ADD_FAILURE() << st.error();
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(member, 15);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM project_user WHERE project_id=? AND user_id=?", {p1, joiner}), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM project_setting"), settings_before + 1);
  }
}

// Two transactions take the rows of two companies in opposite orders. The
// other one has changed more rows, so the server ends ours to break the
// deadlock; ours then runs again and commits after the other one.
TEST_F(WorkspaceTest, ATransactionEndedByADeadlockRunsAgain) {
  auto db = tdb_->shared();
  // The latches force the crossing: the other transaction holds c1 before ours takes c2, and it
  // asks for c2 only once ours holds it. Without them one could finish before the other starts,
  // and no deadlock would occur.
  std::latch other_holds_c1(1), we_hold_c2(1);
  bool other_told = false, we_told = false;
  // A latch must not be counted down below zero, and each teller can be called twice, by the
  // transaction and after it. The flag lets only the first call through. Each flag is touched by
  // one thread, so it needs no lock.
  auto tell_other_holds = [&] { if (!std::exchange(other_told, true)) other_holds_c1.count_down(); };
  auto tell_we_hold = [&] { if (!std::exchange(we_told, true)) we_hold_c2.count_down(); };
  Status other_st;
  std::thread other([&] {
    other_st = db->InTransaction([&](utils::db::Tx& tx) -> Status {
      // InnoDB prefers to roll back the transaction that changed fewer rows. Thirty inserts make
      // this one the heavier, so the victim is predictable.
      for (int i = 0; i < 30; ++i)
        if (auto r = tx.Exec("INSERT INTO yw_black_list (user_id) VALUES (?)", {NewId()}); !r.ok()) return r.error();
      if (auto r = tx.Exec("UPDATE company SET description='other' WHERE id=?", {c1}); !r.ok()) return r.error();
      tell_other_holds();
      we_hold_c2.wait();
      if (auto r = tx.Exec("UPDATE company SET description='other' WHERE id=?", {c2}); !r.ok()) return r.error();
      return Status{};
    });
    // Called again after the transaction, in case it failed before reaching its first call. Our
    // thread would otherwise wait forever.
    tell_other_holds();
  });
  int runs = 0;
  Status st = internal::InTxRetryingDeadlocks(db, [&](utils::db::Tx& tx) -> Status {
    // Only the first run waits for the crossing. The callback may run more than once, so nothing
    // in it may count on being the first.
    if (++runs == 1) other_holds_c1.wait();
    if (auto s = internal::TxExec(tx, "UPDATE company SET description='ours' WHERE id=?", {c2}); !s.ok()) return s;
    tell_we_hold();
    return internal::TxExec(tx, "UPDATE company SET description='ours' WHERE id=?", {c1});
  });
  // Releases the other thread if our transaction ended before it held c2. Without this the join
  // below could hang.
  tell_we_hold();
  other.join();
  ASSERT_TRUE(other_st.ok()) << other_st.error();
  ASSERT_TRUE(st.ok()) << st.error();
  // One run ended by the deadlock and one that committed. Both companies then say 'ours', which
  // shows that the second run came after the other transaction's commit.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM company WHERE id IN (?, ?) AND description='ours'", {c1, c2}), 2);
}

TEST_F(WorkspaceTest, MemberListsHideHiddenAndBlacklistedUsersFromOrdinaryMembers) {
  // Listed a second time: the member list still names him once.
  Sql("INSERT INTO yw_black_list (user_id) VALUES (?)", {black});
  auto full = md().GetMembers(p1, MemberListQuery{0, 0, "created", 1, 1});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(Ids(*full), Sorted({creator, admin, member, hidden, black}));
  // The full list hides no one but marks the blacklisted user, and no entry carries a password,
  // although each user row has one.
  for (const auto& u : full->items) {
    EXPECT_EQ(u.user_info.is_black_user, u.user_info.id == black ? 1 : 0);
    EXPECT_TRUE(u.user_info.password.empty());
    ASSERT_TRUE(u.permission && u.settings);
    EXPECT_EQ(*u.settings->sub_pkgevts, std::vector<std::string>{"new"});
    if (u.user_info.id == hidden) {
      EXPECT_EQ(u.permission->is_hide, 1);
    }
  }
  // The hidden member still sees himself, but the blacklisted one is missing even from his own
  // view. Each viewer sees the creator, the administrator and the ordinary member.
  struct Case {
    std::string viewer;
    std::vector<std::string> want;
  } cases[] = {
      {member, Sorted({creator, admin, member})},
      {hidden, Sorted({creator, admin, member, hidden})},
      {black, Sorted({creator, admin, member})},
  };
  for (const auto& c : cases) {
    auto seen = md().GetMembersWithNoHide(c.viewer, p1, MemberListQuery{0, 0, "", 1, 0});
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(Ids(*seen), c.want) << c.viewer;
    // The hidden member's own entry also reads 0, so this list does not tell him that he is
    // hidden.
    for (const auto& u : seen->items) EXPECT_EQ(u.permission->is_hide, 0);
  }
  // A page past the last member is empty, not an error.
  auto past = md().GetMembers(p1, MemberListQuery{2, 4, "", 0, 0});
  // Page 4 of size 2 starts at 6, past the 5 members. The workspace list gives an error for such a
  // page; this one gives an empty page and the full total.
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past->total, 5);
  EXPECT_TRUE(past->items.empty());
}

TEST_F(WorkspaceTest, PermissionCodesMergeRoleAndPersonalOverrides) {
  Sql("INSERT INTO user_project_permissions (user_id, project_id, role_id, permission_id, is_allowed) VALUES "
      "(?, ?, 2, '001002', 1), (?, ?, 2, '001009', 1), (?, ?, 2, '001001', 0)",
      {member, p1, member, p1, member, p1});
  // The codes of the role come first in their order, then the personal grants it lacks. The
  // personal row that denies 001001 takes nothing away: the code stays because the role allows it.
  EXPECT_EQ(testing::Ok(md().GetAllPermissions(kRoleMember, member, p1)),
            (std::vector<std::string>{"001001", "001003", "001004", "001002", "001009"}));
  // The result keeps the first list as it is and appends what is new in the second, each value
  // once: b and a are already there, and the repeated c is added a single time.
  EXPECT_EQ(merge({"a", "b"}, {"b", "c", "c", "a", "d"}), (std::vector<std::string>{"a", "b", "c", "d"}));

  // ChkGetPermission looks at the asking member's role only.
  EXPECT_EQ(testing::Ok(md().ChkGetPermission(admin, p1, member, {"001007", "001007"})).code, -2);
  // Named once the code passes; named twice, as in the line above, the same code is refused.
  // Callers have to pass each code once.
  EXPECT_EQ(testing::Ok(md().ChkGetPermission(admin, p1, member, {"001007"})).code, 0);
  // The member has a personal grant for 001002, but his role denies it, and the answer is still
  // -2.
  EXPECT_EQ(testing::Ok(md().ChkGetPermission(member, p1, admin, {"001002"})).code, -2);
  EXPECT_EQ(testing::Ok(md().ChkGetPermission(outsider, p1, "", {})).code, -1);
  // An empty target means the caller himself. The codes are then not held against him: 001999 is
  // in no role, and the answer is still 0 with member and target both filled.
  auto self = testing::Ok(md().ChkGetPermission(member, p1, "", {"001999"}));
  EXPECT_EQ(self.code, 0);
  ASSERT_TRUE(self.member && self.target);
  EXPECT_EQ(self.target->id, member);
  EXPECT_EQ(testing::Ok(md().ChkGetPermission(admin, p1, outsider, {})).code, -1);
}

TEST_F(WorkspaceTest, UpdatePermissionsMakesTheAllowedOverridesEqualTheListOrNothing) {
  Sql("INSERT INTO user_project_permissions (user_id, project_id, role_id, permission_id, is_allowed) VALUES "
      "(?, ?, 2, '001002', 1), (?, ?, 2, '001009', 1), (?, ?, 2, '001011', 0)",
      {member, p1, member, p1, member, p1});
  // Writes the rows as one text ordered by permission code, such as "001002=0 001009=1 ", so one
  // comparison covers both the set of rows and their flags.
  auto rows = [&] {
    std::string s;
    auto r = tdb_->db().Query("SELECT permission_id, is_allowed FROM user_project_permissions WHERE user_id=? "
                              "ORDER BY permission_id",
                              {member});
    for (const auto& row : *r) s += row.Str(0) + "=" + row.Str(1) + " ";
    return s;
  };
  // Warm the caches: the change must purge them.
  EXPECT_EQ(testing::Ok(md().GetUserProjectPermissions(*tdb_->shared(), member, p1, 1, true)).size(), 2u);
  const std::string before = rows();
  FailRow("user_project_permissions", "BEFORE INSERT", "permission_id", "001013");
  // The list asks for three kinds of change: 001002 is switched off, 001011 switched on, and
  // 001013 has no row and must be inserted. The trigger fails that insert, so the other two have
  // to be undone.
  EXPECT_FALSE(md().UpdatePermissions(*tdb_->shared(), 2, member, p1, {"001009", "001011", "001013"}, true).ok());
  EXPECT_EQ(rows(), before);  // the update of 001002 and 001011 were rolled back
  Sql("DROP TRIGGER fail_user_project_permissions");
  ASSERT_TRUE(md().UpdatePermissions(*tdb_->shared(), 2, member, p1, {"001009", "001011", "001013"}, true).ok());
  EXPECT_EQ(rows(), "001002=0 001009=1 001011=1 001013=1 ");
  // The lists cached earlier held two codes. Three here mean that the change dropped them.
  EXPECT_EQ(Sorted(testing::Ok(md().GetUserProjectPermissions(*tdb_->shared(), member, p1, 1, true))),
            Sorted({"001009", "001011", "001013"}));
  ASSERT_TRUE(md().UpdatePermissions(*tdb_->shared(), 2, member, p1, {}, true).ok());
  // An empty list switches every grant off but keeps the rows, with is_allowed 0.
  EXPECT_EQ(rows(), "001002=0 001009=0 001011=0 001013=0 ");
}

TEST_F(WorkspaceTest, RolePermissionsComeFromTheTableWhileTheirCacheCannotBeWritten) {
  // Against a Redis that is not there: the read misses, the write fails, and
  // the rows read from the table answer: the outage neither refuses nor grants.
  cache::Close();
  // Init succeeds although nothing listens at that address, so the outage shows only in the later
  // cache calls, which is the case under test.
  ASSERT_TRUE(cache::Init("redis://127.0.0.1:1", 2, 10, 0, "").ok());
  auto perms = testing::Ok(md().GetPermissionOfRole(kRoleCreator));
  auto code = testing::Ok(md().ChkUpdateMember(p1, creator, SetMemberReq{{outsider}, {}})).first;
  auto check = testing::Ok(md().ChkGetPermission(creator, p1, member, {"001007"}));
  auto denied = testing::Ok(md().ChkGetPermission(member, p1, admin, {"001002"}));
  // The answers are collected first and the real cache is restored before they are checked. A
  // failed assertion in between would leave the process with the dead cache for the tests that
  // follow.
  cache::Close();
  ASSERT_TRUE(cache::Init(tarni::testing::RequireRedisUrl(), 20, 240, 0, "").ok());
  ASSERT_TRUE(perms.has_value());
  // The creator has eight allowed codes in the seeded table. The refusal of 001002 for the member
  // shows that denials hold during the outage too.
  EXPECT_EQ(perms->permission_list.size(), 8u);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(denied.code, -2);
  EXPECT_EQ(testing::Ok(md().ChkUpdateMember(p1, creator, SetMemberReq{{outsider}, {}})).first, 0);
  // With Redis back, the check reads the table once more and can now cache the role list.
  EXPECT_GT(Ttl(keys::GetKeyGetRolePermission(kRoleCreator)), 7000);
}

TEST_F(WorkspaceTest, RemoveProjectDeletesEveryWorkspaceRowOrNone) {
  ASSERT_TRUE(md().SaveGroup(CreateGroupReq{p1, "g", {UserInfo{member, ""}}}, admin).ok());
  ASSERT_TRUE(md().UpdateDefaultRecipients(admin, p1, SetMemberReq{{member}, {}}).ok());
  ASSERT_TRUE(md().UpdateDefaultNotification(admin, UpdateDefaultNotificationReq{{{"n@x.org"}}}).ok());
  Sql("INSERT INTO user_project_permissions (user_id, project_id, role_id, permission_id, is_allowed) VALUES "
      "(?, ?, 1, '001009', 1)",
      {admin, p1});
  const std::string before = P1Rows();
  FailRow("project_group", "BEFORE DELETE", "project_id", p1);
  // Groups are only part of what a deletion covers. When their delete fails, the members,
  // settings, recipients and the workspace itself must all be there again.
  EXPECT_FALSE(md().RemoveProject(p1).ok());
  EXPECT_EQ(P1Rows(), before);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_group_member"), 1);
  Sql("DROP TRIGGER fail_project_group");
  ASSERT_TRUE(md().RemoveProject(p1).ok());
  // The fifth number counts all settings rows, so the 2 belongs to P2. A larger number would mean
  // that settings of P1 were left without a membership.
  EXPECT_EQ(P1Rows(), "0,0,0,0," + std::to_string(2) + ",0,0,0,");  // P2's two members keep their settings
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_group_member"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_default_notification"), 0);
  // The personal permission row stays after the workspace is gone, as it does when a member is
  // removed.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user_project_permissions WHERE project_id=?", {p1}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_user WHERE project_id=?", {p2}), 2);
}

TEST_F(WorkspaceTest, DeletionChecksFailWhenTheyCannotRun) {
  // True means the user may be deleted. The creator may not, since a workspace is his; the member
  // only joined and may.
  EXPECT_FALSE(testing::Ok(md().ChkDeleteProject(creator)));
  EXPECT_TRUE(testing::Ok(md().ChkDeleteProject(member)));
  const std::string pkg = NewId();
  Sql("INSERT INTO package (id, project_id, title) VALUES (?, ?, 't')", {pkg, p1});
  Sql("INSERT INTO package_job (id, package_id, operation, user_id, state, is_deleted) VALUES (?, ?, 1, ?, 1, 0)",
      {NewId(), pkg, member});
  // One job of the member on a package blocks his deletion, while the administrator, who has none,
  // is free.
  EXPECT_FALSE(testing::Ok(md().ChkDeletePackage(member)));
  EXPECT_TRUE(testing::Ok(md().ChkDeletePackage(admin)));
  // An empty workspace id asks about all workspaces. With an id only jobs on packages of that
  // workspace count, so P2 answers false for the same job.
  EXPECT_TRUE(*md().ChkExistTransferTask(member, ""));
  EXPECT_TRUE(*md().ChkExistTransferTask(member, p1));
  EXPECT_FALSE(*md().ChkExistTransferTask(member, p2));
  // A name has to be unique within its company only: "P1" is taken in the first company and free
  // in the second.
  EXPECT_TRUE(*md().ChkProjectNameDuplicated(c1, "P1"));
  EXPECT_FALSE(*md().ChkProjectNameDuplicated(c2, "P1"));
  // Renaming the tables makes the queries fail without losing the rows, which the reads further
  // down need again.
  Sql("RENAME TABLE project TO project_gone, package_job TO package_job_gone");
  // A check that cannot run is its error, never a "may delete".
  EXPECT_FALSE(md().ChkDeleteProject(member).ok());
  EXPECT_FALSE(md().ChkDeletePackage(admin).ok());
  EXPECT_FALSE(md().ChkExistTransferTask(member, "").ok());
  EXPECT_FALSE(md().ChkProjectNameDuplicated(c1, "P1").ok());
  Sql("RENAME TABLE project_gone TO project, package_job_gone TO package_job");
  auto listed = md().GetProjectsbyCompanyID(c1);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // This list shows the name stored with the workspace, where GetProject shows the user's current
  // name.
  EXPECT_EQ((*listed)[0].creater.name, "name-at-creation");
  EXPECT_EQ((*listed)[0].max_segs_num, 8);
  EXPECT_FALSE(md().GetProjectsbyCompanyID("").ok());
}

TEST_F(WorkspaceTest, RecipientsAndGroupsAreReadOnlyByTheirOwnerAlsoFromTheCache) {
  // A recipient need not be a member: the outsider is accepted. An unknown id gives -2 whether it
  // is added or removed, and an empty request is fine.
  struct Case {
    SetMemberReq req;
    int want;
  } checks[] = {
      {{{outsider}, {}}, 0}, {{{NewId()}, {}}, -2}, {{{}, {NewId()}}, -2}, {{{}, {}}, 0},
  };
  for (const auto& c : checks) EXPECT_EQ(testing::Ok(md().ChkUpdateDefaultRecipients(p1, member, c.req)), c.want);
  EXPECT_EQ(testing::Ok(md().ChkUpdateDefaultRecipients(p1, outsider, SetMemberReq{})), -1);
  auto empty = md().GetDefaultRecipients(member, p1);
  EXPECT_TRUE(empty.ok() && empty->empty());
  // An empty list is not cached, so the first recipient added later shows at once.
  EXPECT_EQ(Ttl(keys::DefaultRecipients(member, p1)), -2);
  // The outsider is both added and removed in one request. Additions come first and removals
  // after, so only the administrator is left.
  ASSERT_TRUE(md().UpdateDefaultRecipients(member, p1, SetMemberReq{{admin, outsider}, {outsider}}).ok());
  EXPECT_EQ(testing::Ok(md().ChkUpdateDefaultRecipients(p1, member, SetMemberReq{{admin}, {}})), -3);
  auto list = testing::Ok(md().GetDefaultRecipients(member, p1));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, admin);
  EXPECT_EQ(list[0].name, "admin");
  // The rows are deleted behind the store's back. Whatever still names the administrator
  // afterwards comes from the cache, and another user's list must not be served from that entry.
  Sql("DELETE FROM project_default_recipients");
  EXPECT_EQ(testing::Ok(md().GetDefaultRecipients(member, p1)).size(), 1u);  // from the cache
  EXPECT_TRUE(testing::Ok(md().GetDefaultRecipients(admin, p1)).empty());
  EXPECT_EQ(testing::Ok(md().GetRecipientsOwner(p1)), std::vector<std::string>{});

  auto g = md().SaveGroup(CreateGroupReq{p1, "team", {UserInfo{admin, ""}}}, member);
  ASSERT_TRUE(g.ok());
  auto lonely = md().SaveGroup(CreateGroupReq{p1, "alone", {}}, member);
  ASSERT_TRUE(lonely.ok());
  auto mine = md().GetGroup(member, *g, GroupQuery{1, "name"});
  ASSERT_TRUE(mine.ok() && *mine);
  EXPECT_EQ((*mine)->members.size(), 1u);
  // Another member gets nothing, from the database and from the warm cache.
  auto theirs = md().GetGroup(admin, *g, GroupQuery{1, "name"});
  // The group is cached by now through its owner's read. Someone else gets an empty answer and no
  // error, so the owner test also covers the cached copy.
  ASSERT_TRUE(theirs.ok());
  EXPECT_FALSE(theirs->has_value());
  // A rename by someone other than the owner reports success but changes no row. The caller cannot
  // tell from the status that nothing was written.
  ASSERT_TRUE(md().UpdateGroup(admin, *g, SetGroupReq{"taken"}).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_group WHERE group_name='taken'"), 0);

  auto groups = md().GetGroups(member, GroupListQuery{p1, 1, "name", "-name"});
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->group_list.size(), 2u);
  // "-name" sorts downwards, so "team" comes before "alone". The group without members is listed
  // too, and its JSON has an empty array.
  EXPECT_EQ(groups->group_list[0].name, "team");
  EXPECT_EQ(groups->group_list[0].members.size(), 1u);
  EXPECT_TRUE(groups->group_list[1].members.empty());
  EXPECT_NE(json::Encode(groups->group_list[1]).find("\"members\":[]"), std::string::npos);
  auto bare = md().GetGroups(member, GroupListQuery{p1, 0, "name", "created"});
  for (const auto& grp : bare->group_list) EXPECT_TRUE(grp.members.empty());
  EXPECT_TRUE(md().GetGroups(admin, GroupListQuery{p1, 1, "", ""})->group_list.empty());
  EXPECT_EQ(Sorted(testing::Ok(md().GetGroupsAll(p1))), Sorted({*g, *lonely}));

  // -1 is a caller outside the workspace, -3 an added user who is no member or is named twice, and
  // -4 one who is already in the group. The last row swaps a member in and another out and passes.
  struct GroupCase {
    std::string caller;
    SetMemberReq req;
    int want;
  } gcases[] = {
      {outsider, {{}, {}}, -1}, {member, {{outsider}, {}}, -3}, {member, {{hidden, hidden}, {}}, -3},
      {member, {{admin}, {}}, -4}, {member, {{hidden}, {admin}}, 0},
  };
  for (const auto& c : gcases) EXPECT_EQ(testing::Ok(md().ChkUpdateGroupMembers(*g, p1, c.caller, c.req)), c.want);
  ASSERT_TRUE(md().UpdateGroupMembers(*g, SetMemberReq{{hidden}, {admin}}).ok());
  // The group had the administrator. Adding hidden and removing him leaves one row, where a missed
  // removal would leave two.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_group_member WHERE group_id=?", {*g}), 1);
  ASSERT_TRUE(md().RemoveGroup(*g).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_group_member WHERE group_id=?", {*g}), 0);
}

TEST_F(WorkspaceTest, SettingsAreWrittenAcrossAllMembershipsInOneTransaction) {
  EXPECT_FALSE(testing::Ok(md().GetSettingEvents(outsider)).has_value());
  EXPECT_TRUE(md().UpdateSettingEvents(outsider, SetSettingsEventsReq{}).ok());  // no membership: nothing to write
  SetSettingsEventsReq change;
  // An empty list is a value of its own: it clears the events.
  change.settings.sub_pkgevts = std::vector<std::string>{};
  change.settings.pub_methods = std::vector<std::string>{"email", "sms"};
  // Counts the event rows over all workspaces of the member. He is in P1 and P2 and each join gave
  // him "new", so the count starts at 2.
  auto events_of = [&] {
    return Int("SELECT COUNT(*) FROM project_setting_pkg_events e JOIN project_user u ON e.settings_id = "
               "u.settings_id WHERE u.user_id=?",
               {member});
  };
  // The second membership fails: the first keeps its rows.
  FailRow("project_setting_pub_methods", "BEFORE INSERT", "code", "sms");
  EXPECT_FALSE(md().UpdateSettingEvents(member, change).ok());
  EXPECT_EQ(events_of(), 2);
  Sql("DROP TRIGGER fail_project_setting_pub_methods");
  ASSERT_TRUE(md().UpdateSettingEvents(member, change).ok());
  EXPECT_EQ(events_of(), 0);
  // Two memberships with two methods each make 4 rows. The code is stored as the name too, which
  // the query demands of each row it counts.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_setting_pub_methods m JOIN project_user u ON m.settings_id = "
                "u.settings_id WHERE u.user_id=? AND m.code=m.name",
                {member}),
            4);
  auto got = testing::Ok(md().GetSettingEvents(member));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->sub_pkgevts->empty());
  EXPECT_EQ(Sorted(*got->pub_methods), Sorted({"email", "sms"}));

  const std::string known = Email(admin);
  ASSERT_TRUE(md().UpdateDefaultNotification(member, UpdateDefaultNotificationReq{{{known, "nobody@x.org"}}}).ok());
  // Two addresses for each of two memberships give 4 rows, while the read below merges them into
  // two users.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_default_notification"), 4);
  auto list = testing::Ok(md().GetDefaultNotification(member));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->users.size(), 2u);
  for (const auto& u : list->users) {
    // An address that belongs to a user is returned with his id and name. An unknown address is
    // kept and comes back with the address alone.
    if (u.email == known) {
      EXPECT_EQ(u.id, admin);
      EXPECT_EQ(u.name, "admin");
    } else {
      EXPECT_TRUE(u.id.empty() && u.name.empty());
    }
  }
  EXPECT_FALSE(testing::Ok(md().GetDefaultNotification(outsider)).has_value());
}

TEST_F(WorkspaceTest, InvitationChecksCarryNoPasswordDigest) {
  // Puts an invitation straight into the cache under a new code, with the inviter's digest planted
  // in it. An answer without the digest then proves that ChkInvite strips it, not that it was
  // never there.
  auto invite_for = [&](const std::string& email) {
    const std::string code = NewId() + NewId();
    InviteInfo info;
    info.project_id = p1;
    info.user_to = email;
    UserInfoEx inviter;
    inviter.id = creator;
    inviter.password = "digest-" + creator;
    info.user_info_invite = inviter;
    EXPECT_TRUE(cache::DoSetJson(keys::Invite(code), json::ToValue(info), 600).ok());
    return code;
  };
  EXPECT_EQ(testing::Ok(md().ChkInvite(NewId())).first, -1);
  // An address without an account may join with 0, a member gives -2, and a registered user who is
  // no member gives -3. The invitation comes back in all three cases, so each is searched for the
  // digest.
  struct Case {
    std::string email;
    int want;
  } cases[] = {{"new@x.org", 0}, {Email(member), -2}, {Email(outsider), -3}};
  for (const auto& c : cases) {
    auto [code, info] = testing::Ok(md().ChkInvite(invite_for(c.email)));
    EXPECT_EQ(code, c.want) << c.email;
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->user_to, c.email);
    EXPECT_EQ(json::Encode(*info).find("digest-"), std::string::npos) << json::Encode(*info);
  }

  for (int i = 0; i < 2; ++i) EXPECT_EQ(md().AddProjectInviteRecord(p1, creator, "a@x.org").first, 1);
  EXPECT_EQ(md().AddProjectInviteRecord(p1, creator, "b@x.org").first, 1);
  EXPECT_EQ(md().AddProjectInviteRecord(p1, admin, "c@x.org").first, 1);
  auto all = md().GetProjectInviteRecord(p1, creator, 1, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 2);
  EXPECT_EQ(all->items.size(), 2u);
  EXPECT_GT(all->items[0].create_at, 0);
  // Page 2 of size 1 is the second record. Page 0 in the call above returned both in spite of the
  // size of 1.
  auto second = md().GetProjectInviteRecord(p1, creator, 1, 2);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->items.size(), 1u);
}

TEST_F(WorkspaceTest, DownloadLinksResolveOnlyForLivePackagesAndMembers) {
  const std::string pkg = NewId();
  Sql("INSERT INTO package (id, project_id, title, is_deleted) VALUES (?, ?, 't', 0)", {pkg, p1});
  Sql("INSERT INTO package_job (id, package_id, operation, user_id, state, is_disable) VALUES (?, ?, 2, ?, 0, 0)",
      {NewId(), pkg, member});
  // Stores a download link for the given user straight in the cache, without checking that he may
  // have one. The tests can so make links for users whom GetPkgInfoByToken has to refuse.
  auto token_for = [&](const std::string& user) {
    const std::string token = NewId();
    PkgDownload d;
    d.user_info = UserInfoPub{user};
    Package p;
    p.id = pkg;
    p.project_id = p1;
    d.pkg_info = p;
    EXPECT_TRUE(cache::DoSetJson(keys::PkgDownload(token), json::ToValue(d), 600).ok());
    return token;
  };
  EXPECT_EQ(testing::Ok(md().GetPkgInfoByToken(NewId())).first, -1);
  auto ok = testing::Ok(md().GetPkgInfoByToken(token_for(member)));
  EXPECT_EQ(ok.first, 0);
  EXPECT_TRUE(ok.second.has_value());
  EXPECT_EQ(testing::Ok(md().GetPkgInfoByToken(token_for(admin))).first, -3);  // no job of his
  // A disabled job counts like no job: the member gets the same -3 as the administrator, who has
  // none.
  Sql("UPDATE package_job SET is_disable=1");
  EXPECT_EQ(testing::Ok(md().GetPkgInfoByToken(token_for(member))).first, -3);
  Sql("UPDATE package_job SET is_disable=0");
  // The job stays usable and only the membership goes, so -4 is the membership test alone. The
  // package is withheld with it.
  Sql("DELETE FROM project_user WHERE user_id=? AND project_id=?", {member, p1});
  auto left = testing::Ok(md().GetPkgInfoByToken(token_for(member)));
  EXPECT_EQ(left.first, -4);
  EXPECT_FALSE(left.second.has_value());
  Sql("UPDATE package SET is_deleted=1");
  // The user is no longer a member either, yet the answer is -2: the deleted package is noticed
  // before the membership.
  EXPECT_EQ(testing::Ok(md().GetPkgInfoByToken(token_for(member))).first, -2);
}

TEST_F(WorkspaceTest, WorkspaceLogIsPagedFromItsOwnCacheEntry) {
  const int64_t base = 1800000000;
  // Thirty entries one second apart, with the number as operator, so an entry's operator tells its
  // place in time.
  for (int i = 0; i < 30; ++i)
    Sql("INSERT INTO log_op (id, action, project_id, operation_at, operator_id) VALUES (?, 3, ?, ?, ?)",
        {NewId(), p1, appkit::TimeStamp2StrL(base + i), std::to_string(i)});
  // This row lies in the same workspace and time range but has action 1, so it must not raise the
  // total of 30 to 31.
  Sql("INSERT INTO log_op (id, action, project_id, operation_at) VALUES (?, 1, ?, ?)",
      {NewId(), p1, appkit::TimeStamp2StrL(base + 5)});  // a sign-in: not a member's entry
  Sql("INSERT INTO log_op (id, action, project_id, operation_at) VALUES (?, 11, ?, ?)",
      {NewId(), p2, appkit::TimeStamp2StrL(base + 5)});
  ProjectLogQuery q{20, 2, base, base + 100, p1};
  auto page = md().GetProjectLogData(q);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 30);
  ASSERT_EQ(page->items.size(), 10u);
  // Newest first, page 1 of size 20 holds operators 29 down to 10, so page 2 begins with 9 and has
  // ten entries.
  EXPECT_EQ(page->items.front().operator_id, "9");  // newest first
  EXPECT_EQ(page->items.front().operation_at, base + 9);
  // Page 3 would start at 40, past the 30 entries, and is an error like in the workspace list.
  q.page_num = 3;
  auto past = md().GetProjectLogData(q);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message, "下标越界");
  auto other = md().GetProjectLogData(ProjectLogQuery{0, 0, base, base + 100, p2});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->total, 1);
  Sql("DELETE FROM log_op");
  // The table is empty now, so 30 can only come from the cache. The page size differs from the
  // first call, which shows that the entry holds the whole range and pages are cut from it.
  EXPECT_EQ(md().GetProjectLogData(ProjectLogQuery{0, 0, base, base + 100, p1})->total, 30);  // cached
  EXPECT_GT(Ttl(keys::ProjectLog(p1, appkit::TimeStamp2StrL(base), appkit::TimeStamp2StrL(base + 100))), 500);
  auto empty = md().GetProjectLogData(ProjectLogQuery{0, 0, base + 1000, base + 2000, p1});
  EXPECT_EQ(empty->total, 0);
  // An empty range is not cached, so entries written to it later are seen.
  EXPECT_EQ(Ttl(keys::ProjectLog(p1, appkit::TimeStamp2StrL(base + 1000), appkit::TimeStamp2StrL(base + 2000))), -2);
}

// A zone is deleted only while no workspace lies in it, whichever manager
// process creates workspaces in it meanwhile: 50 creations and deletions at
// once, ten zones each deleted once while four creations name it, through
// two stores (two connection pools, as two processes have). For each zone
// either the deletion finds a workspace and leaves the zone, or it removes
// the zone and no creation stored a workspace in it (they find no zone);
// no answer is a store failure.
TEST_F(WorkspaceTest, AZoneAndTheWorkspacesCreatedInItMeanwhileExcludeEachOther) {
  // Opened on the same database as the fixture's store but with connections of its own, so the two
  // stores share no state in the process and meet only in the database and the cache.
  auto second_db = utils::db::Database::Open("mysql", tdb_->source(), utils::db::Options{.utc = true});
  ASSERT_TRUE(second_db.ok()) << second_db.error();
  Store second(std::shared_ptr<utils::db::Database>(std::move(*second_db)));
  Store* stores[] = {&md(), &second};
  const ServerConfig config = *testing::Ok(md().GetServerConfig());
  constexpr int kZones = 10;
  int deleted = 0, kept = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    std::vector<std::string> zones;
    for (int k = 0; k < kZones; ++k) {
      zones.push_back(NewId());
      Sql("INSERT INTO zone (id, name, host) VALUES (?, 'racing', ?)", {zones.back(), "http://" + zones.back()});
    }
    struct Outcome {
      bool ok = false, not_found = false, removed = false;
      std::string error;
    };
    // Ops 0-9 delete zones 0-9; op i >= 10 creates a workspace in zone i % 10.
    auto outcomes = tarni::testing::Burst(50, [&](int i) {
      Outcome o;
      Store& st = *stores[(i + round) % 2];
      const std::string& z = zones[static_cast<size_t>(i % kZones)];
      // RemoveZone reports two things: the status says whether it could run, and the value says
      // whether the zone is gone. A zone that is in use is an ok status with false.
      if (i < kZones) {
        auto r = st.RemoveZone(z);
        o.ok = r.ok();
        if (r.ok()) o.removed = *r;
        else o.error = r.error().message;
        return o;
      }
      CreateProjectReq req;
      req.name = "w" + std::to_string(i);
      req.zone_id = z;
      if (i % 3 != 0) req.company_id = c1;  // some without a company: no company lock
      auto p = st.SaveProject(req, creator, "creator", config);
      o.ok = p.ok();
      if (!p.ok()) {
        // A missing zone is the one refusal allowed to a creation. Lock or connection errors keep
        // not_found false and fail the test below with their text.
        o.not_found = p.error().Is(ErrorKind::kNotFound);
        o.error = p.error().message;
      }
      return o;
    });
    for (int k = 0; k < kZones; ++k) {
      SCOPED_TRACE("zone " + std::to_string(k));
      const Outcome& deletion = outcomes[static_cast<size_t>(k)];
      ASSERT_TRUE(deletion.ok) << deletion.error;
      int created = 0;
      // Steps through the creations of zone k: for k = 3 these are operations 13, 23, 33 and 43.
      for (size_t i = kZones + k; i < outcomes.size(); i += kZones) {
        const Outcome& o = outcomes[i];
        if (o.ok) ++created;
        else EXPECT_TRUE(o.not_found) << o.error;
      }
      // The rows must agree with the answers: as many workspaces as creations that reported
      // success, and the zone present exactly when its deletion said it was kept.
      EXPECT_EQ(Int("SELECT COUNT(*) FROM project WHERE zone_id=?", {zones[k]}), created);
      EXPECT_EQ(Int("SELECT COUNT(*) FROM zone WHERE id=?", {zones[k]}), deletion.removed ? 0 : 1);
      if (deletion.removed) {
        ++deleted;
        EXPECT_EQ(created, 0);
      } else {
        ++kept;
        // A zone that was kept was there all the time, so none of its four creations had a reason
        // to fail.
        EXPECT_EQ(created, 4);
      }
    }
  }
  // Which one wins depends on the scheduling; both forms are checked.
  std::printf("zones deleted: %d, kept: %d\n", deleted, kept);
}

// A zone with a workspace stays; one without goes with its cached record;
// a workspace is not created in a zone that is gone.
TEST_F(WorkspaceTest, AZoneGoesOnlyWithoutWorkspacesAndTakesNoneAfterwards) {
  EXPECT_FALSE(testing::Ok(md().RemoveZone(zone)));  // P1 and P2 lie in it
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zone WHERE id=?", {zone}), 1);
  const std::string empty = NewId();
  Sql("INSERT INTO zone (id, name, host) VALUES (?, 'empty', 'http://empty')", {empty});
  // Fills the cache entry that the deletion has to remove. Without this read the EXISTS test below
  // would pass even if nothing were purged.
  ASSERT_TRUE(testing::Ok(md().GetZoneA(empty)).has_value());  // cached
  EXPECT_TRUE(testing::Ok(md().RemoveZone(empty)));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zone WHERE id=?", {empty}), 0);
  // Redis is asked directly, because a read through the store would not show whether the answer
  // came from the cache.
  auto cached = cache::Get()->Do({"EXISTS", keys::ZoneA(empty)});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->integer, 0);
  // Deleting a zone that is already gone is answered like a deletion, so a caller may repeat it.
  EXPECT_TRUE(testing::Ok(md().RemoveZone(empty)));  // nothing left to remove
  CreateProjectReq req;
  req.name = "late";
  req.zone_id = empty;
  req.company_id = c1;
  auto late = md().SaveProject(req, creator, "creator", *testing::Ok(md().GetServerConfig()));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrorKind::kNotFound)) << late.error();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project WHERE zone_id=?", {empty}), 0);
  // A check that cannot run is its error, neither "in use" nor "removed".
  Sql("DROP TABLE project");
  EXPECT_FALSE(md().RemoveZone(zone).ok());
  // Without the workspace table it is unknown whether the zone is in use. The zone must then stay,
  // since P1 and P2 were created in it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zone WHERE id=?", {zone}), 1);
}

}  // namespace
}  // namespace tarni::manager
