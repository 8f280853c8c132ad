/*
 * Runs the account side of the store against a real database and cache: saving and finding users,
 * partial updates, one-time identity codes, the paged user list and the checks made at sign-in.
 * The tests write through the store or by plain SQL, then read back through the other way, so that
 * a fault on one side is not hidden by the same fault on the other. Some of them change
 * process-wide settings, such as the password salt, directory login and the log level, which have
 * to be put back afterwards.
 */
#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <atomic>
#include <thread>

#include "manager/login/login.h"
#include "manager/models/keys.h"
#include "manager/models/tests/fixture.h"
#include "utils/appkit/tests/capture_log.h"

namespace tarni::manager {
namespace {

namespace cache = appkit::cache;

class AccountTest : public testing::MdTest {
 protected:
  // Directory login and the salt outlive a single test, so they are reset even when an assertion
  // has ended the test early. Otherwise a later test would compute other digests or find accounts
  // by address.
  void TearDown() override {
    login::testing_hooks::SetUsingLdap(std::nullopt);
    appkit::SetPasswordSalt(appkit::kDefaultPasswordSalt);
    MdTest::TearDown();
  }
  // The name is always "N" plus the account, which later queries rely on ('Nbob' for bob). A
  // failed save is reported without ending the test and gives an empty id.
  std::string AddUser(const std::string& account, const std::string& email, const std::string& password = "pw") {
    NewUserReq r;
    r.account = account;
    r.email = email;
    r.password = password;
    r.user_name = "N" + account;
    auto id = md().SaveUser(r);
    EXPECT_TRUE(id.ok()) << account;
    return id.value_or("");
  }
};

TEST_F(AccountTest, StoresTheDigestOfTheConfiguredSaltAndFindsAccountsByteForByte) {
  utils::config::IniFile profile;
  ASSERT_TRUE(utils::config::LoadText("[rpc]\npassword_salt = 0123456789abcdef0123456789abcdef\n", "p", &profile).ok());
  // Must come before the first AddUser: the digest is made when the user is saved, and the known
  // answer below holds only for this salt together with "Secret-1".
  login::ApplyPasswordSalt(profile);
  const std::string alice = AddUser("Alice", "alice@x.org", "Secret-1");
  const std::string lower = AddUser("alice", "lower@x.org");
  auto byMail = testing::Ok(md().GetUserInfoByEmailNoCache("alice@x.org", ""));
  ASSERT_TRUE(byMail.has_value());
  EXPECT_EQ(byMail->id, alice);
  EXPECT_EQ(byMail->is_complete, 1);
  EXPECT_EQ(byMail->password, "64b12f6eaf0c6e5f08c1a1a880482720");  // the known answer
  auto upper = testing::Ok(md().GetUserInfoByEmailNoCache("", "Alice"));
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->id, alice);
  auto small = testing::Ok(md().GetUserInfoByEmailNoCache("", "alice"));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->id, lower);
  // Neither an address nor an account matches in other letter case, which is also why "Alice" and
  // "alice" could both be saved.
  EXPECT_FALSE(testing::Ok(md().GetUserInfoByEmailNoCache("ALICE@x.org", "")).has_value());
  EXPECT_FALSE(testing::Ok(md().GetUserInfoByEmailNoCache("", "ALICE")).has_value());

  // With directory login, an address that no e-mail matches is tried as an account.
  login::testing_hooks::SetUsingLdap(false);
  // The same call before and after the switch shows that the fallback to accounts depends on
  // directory login alone; the fallback is just as strict about case.
  EXPECT_FALSE(testing::Ok(md().GetUserInfoByEmailNoCache("Alice", "")).has_value());
  login::testing_hooks::SetUsingLdap(true);
  auto dir = testing::Ok(md().GetUserInfoByEmailNoCache("Alice", ""));
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->id, alice);
  EXPECT_FALSE(testing::Ok(md().GetUserInfoByEmailNoCache("aLice", "")).has_value());

  // Duplicate account or address: nothing stored.
  NewUserReq dup;
  dup.account = "Alice";
  dup.email = "other@x.org";
  dup.password = "x";
  auto refused = md().SaveUser(dup);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(utils::ErrorKind::kDuplicate)) << refused.error();
  // Still the two users from the start, so the refused save left no row behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user"), 2);

  auto found = md().GetUserByAccount("alice");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->id, lower);
  auto none = md().GetUserByAccount("nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(AccountTest, UpdatesChangeOnlyTheGivenFieldsAndTracesMaskDigestsAndTokens) {
  const std::string id = AddUser("bob", "bob@x.org");
  auto root = appkit::AppLogger();
  auto old_level = root->getLevel();
  // SQL and cache keys are looked for in the trace output, so the level is raised for the calls
  // under test and set back once the lines are taken.
  root->setLevel(log4cxx::Level::getTrace());
  appkit::testing::LogCapture cap;
  UpdateUserReq up;
  up.user_id = id;
  up.password = "New-pass-2";
  up.mobile_phone = "123";
  ASSERT_TRUE(md().UpdateUser(up).ok());
  ASSERT_TRUE(md().UpdateUserPassword(id, "Third-3").ok());
  NewUserReq r;
  r.account = "carl";
  r.email = "carl@x.org";
  r.password = "Carl-pw-4";
  EXPECT_TRUE(md().SaveUser(r).ok());
  const std::string token = id + "_" + *appkit::GetToken();
  ASSERT_TRUE(cache::DoStrSet(keys::Token(token), token, 60).ok());
  EXPECT_TRUE(testing::Ok(md().DoAuth(1, token)).has_value());
  EXPECT_TRUE(md().SaveIdCode("code-" + id, UserInfoB{id, "bob", "bob@x.org", 1}).ok());
  auto lines = cap.Take();
  root->setLevel(old_level);

  bool traced_sql = false, traced_key = false;
  for (const auto& l : lines) {
    // The id has 24 characters and the underscore is one more, so substr(25) is the random part of
    // the token. The id itself may appear in a trace; the digests, this part and the identity code
    // may not.
    for (const std::string& secret : {appkit::Pbkdf2("New-pass-2"), appkit::Pbkdf2("Third-3"),
                                      appkit::Pbkdf2("Carl-pw-4"), token.substr(25), std::string("code-") + id})
      EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
    EXPECT_EQ(l.message.find("pass-2"), std::string::npos);
    traced_sql = traced_sql || l.message.find("password = ?") != std::string::npos;
    traced_key = traced_key || l.message.find("tm_tk__" + id + "_***") != std::string::npos;
  }
  // Proves that the statements and the masked key really were traced. Without it the searches
  // above would also pass on an empty log.
  EXPECT_TRUE(traced_sql);
  EXPECT_TRUE(traced_key);

  // The password is from the second update, the phone from the first and the name from AddUser, so
  // neither update touched what it was not given.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user WHERE user_id=? AND mobile_phone='123' AND password=? AND user_name='Nbob'",
                {id, appkit::Pbkdf2("Third-3")}),
            1);
  EXPECT_TRUE(md().UpdateUserPassword(NewId(), "x").ok());  // no such user: ran, changed nothing
  UserReq mine;
  mine.user_name = "Robert";
  mine.company = "ignored";
  ASSERT_TRUE(md().UpdateUserInfo(id, mine).ok());
  // The company in the request is not stored, while the name next to it is.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user WHERE user_id=? AND user_name='Robert' AND company=''", {id}), 1);
}

TEST_F(AccountTest, AnIdentityCodeIsTakenOnceEvenByConcurrentCallers) {
  const std::string code = "ic-" + NewId();
  ASSERT_TRUE(md().SaveIdCode(code, UserInfoB{"u", "n", "e@x.org", 1}).ok());
  // Codes have to live for at least about half an hour; the bound leaves some room for the time
  // the test itself takes.
  EXPECT_GT(Ttl(keys::IdCode(code)), 1700);
  auto first = testing::Ok(md().GetIdCode(code));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->email, "e@x.org");
  // The first read consumed the code, so the second finds nothing, and does so without an error.
  EXPECT_FALSE(testing::Ok(md().GetIdCode(code)).has_value());

  // A read followed by a separate delete could hand the code to two callers. Four threads ask for
  // the same code in each of 20 rounds, as one round could miss the overlap, and exactly one of
  // them may get it.
  for (int round = 0; round < 20; ++round) {
    const std::string c = code + "-" + std::to_string(round);
    ASSERT_TRUE(md().SaveIdCode(c, UserInfoB{"u", "n", "e", 1}).ok());
    std::atomic<int> got{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { got += testing::Ok(md().GetIdCode(c)).has_value() ? 1 : 0; });
    for (auto& t : ts) t.join();
    EXPECT_EQ(got.load(), 1) << round;
  }
}

TEST_F(AccountTest, SolutionUsersArePagedInMemoryAndFiltersActAsPatterns) {
  for (int i = 0; i < 25; ++i) Sql("INSERT INTO user (user_id, user_name, password, account) VALUES (?, ?, 'x', ?)",
                                  {NewId(), "user" + std::to_string(100 + i), "acc" + std::to_string(i)});
  Sql("INSERT INTO user (user_id, user_name, password, account) VALUES (?, 'axb', 'x', 'zz')", {NewId()});
  // 25 names match "user", so page 3 of size 10 holds the last five, user120 to user124. The extra
  // user axb does not match and must not be in the total.
  SolutionUsersQuery q{.page_size = 10, .page_no = 3, .sort = "name", .name = "user"};
  auto p = md().GetSolutionUsers(q);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->total, 25);
  ASSERT_EQ(p->users.size(), 5u);
  EXPECT_EQ(p->users.front().name, "user120");
  // Page 4 would start at row 31 of 25, which is an error and not an empty page.
  q.page_no = 4;
  auto out = md().GetSolutionUsers(q);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "下标越界");
  // The underscore stands for any one character as in SQL LIKE, so "a_b" finds axb.
  auto pattern = md().GetSolutionUsers({.page_size = 10, .page_no = 1, .name = "a_b"});
  ASSERT_TRUE(pattern.ok());
  ASSERT_EQ(pattern->total, 1);
  EXPECT_EQ(pattern->users[0].name, "axb");
  // A page size of 0 still counts all 25 + 1 users but returns none of them.
  auto zero = md().GetSolutionUsers({.page_size = 0, .page_no = 0});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->total, 26);
  EXPECT_TRUE(zero->users.empty());
}

TEST_F(AccountTest, SignInChecksReadTheConsoleTables) {
  struct Case {
    const char* value;
    bool want;
  } smtp[] = {{"1", true}, {"2", false}, {"0", false}};
  EXPECT_FALSE(testing::Ok(md().ChkSmtp()));  // no row
  // The table is emptied before each case so that a single row decides. Only the value 1 switches
  // mail on; 2 is as good as off.
  for (const auto& c : smtp) {
    Sql("DELETE FROM mail_server_config");
    Sql("INSERT INTO mail_server_config (is_enable) VALUES (?)", {c.value});
    EXPECT_EQ(testing::Ok(md().ChkSmtp()), c.want) << c.value;
  }
  const std::string black = NewId();
  Sql("INSERT INTO yw_black_list (user_id) VALUES (?)", {black});
  EXPECT_TRUE(testing::Ok(md().IsBlaskUser(black)));
  EXPECT_FALSE(testing::Ok(md().IsBlaskUser(NewId())));
  UserInfoEx u;
  // A user without a security group may use any device. Once sg_id is set, only devices listed for
  // that group pass.
  EXPECT_TRUE(testing::Ok(md().ChkSecurityGroup(u, "any device")));
  u.sg_id = "sg1";
  Sql("INSERT INTO security_group_detail (sg_id, sg_detail) VALUES ('sg1', 'dev-1')");
  EXPECT_TRUE(testing::Ok(md().ChkSecurityGroup(u, "dev-1")));
  EXPECT_FALSE(testing::Ok(md().ChkSecurityGroup(u, "dev-2")));
}

}  // namespace
}  // namespace tarni::manager
