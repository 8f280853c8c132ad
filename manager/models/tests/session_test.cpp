/*
 * Seeds sessions and client bindings in Redis and users in the database, calls the store's
 * session, user cache, sign-in and activity log methods, and checks both the answers and what they
 * left behind. Renewals show only in a key's remaining life, so tests seed short lives and then
 * expect long ones. Session and binding meet in the token: it is the value stored under its own
 * key and also the token held by the user's binding. Users get fresh ids, which keeps one test's
 * keys apart from another's.
 */
#include <gtest/gtest.h>

#include "manager/models/keys.h"
#include "manager/models/tests/fixture.h"

namespace tarni::manager {
namespace {

namespace cache = appkit::cache;

class SessionTest : public testing::MdTest {
 protected:
  // The token is the user id, one underscore and a random part. DoAuth answers the user id for
  // such a token, so the prefix has to be the id of the user the test then expects.
  std::string NewToken(const std::string& uid) { return uid + "_" + *appkit::GetToken(); }
  ActiveApp App(const std::string& uid, const std::string& token) {
    ActiveApp a;
    a.user_id = uid;
    a.token = token;
    a.req = ActiveAppReq{};
    a.req->app_id = "client";
    return a;
  }
};

// The token is stored with 100 seconds to live, so a life above 7000 afterwards can only come from
// the renewal inside DoAuth.
TEST_F(SessionTest, DoAuthAcceptsOnlyAStoredWellFormedTokenAndRenewsItsSession) {
  const std::string uid = NewId(), token = NewToken(uid);
  ASSERT_TRUE(cache::DoStrSet(keys::Token(token), token, 100).ok());
  auto who = testing::Ok(md().DoAuth(1, token));
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(*who, uid);
  EXPECT_GT(Ttl(keys::Token(token)), 7000);

  // This token is well formed and its key exists, but the value under the key is another text.
  // Existence of the key alone must not sign anyone in.
  const std::string other = NewToken(uid);
  ASSERT_TRUE(cache::DoStrSet(keys::Token(other), "something else", 100).ok());
  ASSERT_TRUE(cache::DoStrSet(keys::Token("nounderscore"), "nounderscore", 100).ok());
  const std::string two = uid + "_a_b";
  ASSERT_TRUE(cache::DoStrSet(keys::Token(two), two, 100).ok());
  // Each row breaks one condition: a type other than 1, an empty token, no underscore, two
  // underscores, a stored value that differs, and a well-formed token that was not stored. A
  // refusal is an empty answer, not an error.
  struct Case {
    int type;
    std::string token;
  } refused[] = {{2, token}, {0, token}, {1, ""}, {1, "nounderscore"}, {1, two}, {1, other}, {1, NewToken(uid)}};
  for (const auto& c : refused) {
    EXPECT_FALSE(testing::Ok(md().DoAuth(c.type, c.token)).has_value()) << c.type << " " << c.token;
  }
  auto [active, id] = testing::Ok(md().ChkAppActive("nounderscore"));
  EXPECT_FALSE(active);
  EXPECT_EQ(id, "");
}

// Keep-alive answers seen here: 1 renews the binding, -1 finds none, -3 finds another client's
// token bound, and -4 tells a client that it was displaced.
TEST_F(SessionTest, BindingLivesSixtySecondsAndTheKeepAliveAnswersByItsState) {
  const std::string uid = NewId(), a = NewToken(uid), b = NewToken(uid);
  EXPECT_EQ(testing::Ok(md().DoKeepAlive(a, uid)), -1);  // no binding
  ASSERT_TRUE(md().CacheActiveApp(App(uid, a)).ok());
  EXPECT_GT(Ttl(keys::ActiveApp(uid)), 50);
  EXPECT_LE(Ttl(keys::ActiveApp(uid)), 60);
  // Client A is bound, so the question put for B is answered true. ChkAppActive then separates the
  // two tokens: both yield the user id, but only A's is active.
  EXPECT_TRUE(testing::Ok(md().ChkActiveApp(App(uid, b))));
  EXPECT_EQ(testing::Ok(md().ChkAppActive(a)), std::make_pair(true, uid));
  EXPECT_EQ(testing::Ok(md().ChkAppActive(b)), std::make_pair(false, uid));
  // Cut to 10 seconds so that the life above 50 two lines below proves the renewal.
  ASSERT_TRUE(cache::DoExpire(keys::ActiveApp(uid), 10).ok());
  EXPECT_EQ(testing::Ok(md().DoKeepAlive(a, uid)), 1);
  EXPECT_GT(Ttl(keys::ActiveApp(uid)), 50);

  // Client B forces its activation: A is displaced, told once, then sees B.
  ASSERT_TRUE(md().CacheActiveAppRemove(uid).ok());
  EXPECT_GT(Ttl(keys::ActiveAppRemoved(uid)), 50);
  ASSERT_TRUE(md().CacheActiveApp(App(uid, b)).ok());
  // The first call takes the notice left by the removal and answers -4. The second finds no notice
  // and compares tokens, which gives -3 because B is bound.
  EXPECT_EQ(testing::Ok(md().DoKeepAlive(a, uid)), -4);
  EXPECT_EQ(testing::Ok(md().DoKeepAlive(a, uid)), -3);
  EXPECT_EQ(testing::Ok(md().DoKeepAlive(b, uid)), 1);
  // B's binding lapses (deleted here): A gets -1.
  ASSERT_TRUE(cache::DoDel(keys::ActiveApp(uid)).ok());
  EXPECT_EQ(testing::Ok(md().DoKeepAlive(a, uid)), -1);
  // Displaced with no one bound after it: -4, then -1.
  ASSERT_TRUE(md().CacheActiveApp(App(uid, a)).ok());
  ASSERT_TRUE(md().CacheActiveAppRemove(uid).ok());
  EXPECT_EQ(testing::Ok(md().DoKeepAlive(a, uid)), -4);
  EXPECT_EQ(testing::Ok(md().DoKeepAlive(a, uid)), -1);
  EXPECT_TRUE(md().CacheActiveAppRemove(uid).ok());  // nothing bound: nothing to do
}

// The call gets only the user id, yet with a binding in place it renews two keys: the binding from
// 5 seconds and the session of the bound token from 100. Without a binding it answers false and
// leaves the session's life alone.
TEST_F(SessionTest, PrivateKeepAliveRenewsBindingAndSessionOnlyWhileBound) {
  const std::string uid = NewId(), token = NewToken(uid);
  ASSERT_TRUE(cache::DoStrSet(keys::Token(token), token, 100).ok());
  EXPECT_FALSE(testing::Ok(md().DoKeepAlivePrivate(uid)));
  EXPECT_LE(Ttl(keys::Token(token)), 100);  // unchanged
  ASSERT_TRUE(md().CacheActiveApp(App(uid, token)).ok());
  ASSERT_TRUE(cache::DoExpire(keys::ActiveApp(uid), 5).ok());
  EXPECT_TRUE(testing::Ok(md().DoKeepAlivePrivate(uid)));
  EXPECT_GT(Ttl(keys::ActiveApp(uid)), 50);
  EXPECT_GT(Ttl(keys::Token(token)), 7000);
}

TEST_F(SessionTest, AppStatusRefusesPatternIdsAndFindsSessionsByScanning) {
  const std::string signed_in = NewId(), bound = NewId(), nobody = NewId();
  const std::string token = NewToken(signed_in);
  ASSERT_TRUE(cache::DoStrSet(keys::Token(token), token, 100).ok());
  ASSERT_TRUE(md().CacheActiveApp(App(bound, NewToken(bound))).ok());
  auto st = md().GetUserAppStatus({signed_in, bound, nobody});
  ASSERT_TRUE(st.ok()) << st.error().message;
  ASSERT_EQ(st->size(), 3u);
  // Answers come in the order of the ids asked. A session and a binding are independent: the first
  // user has only a session, the second only a binding.
  EXPECT_TRUE((*st)[0].login_status);
  EXPECT_FALSE((*st)[0].app_status);
  EXPECT_FALSE((*st)[1].login_status);
  EXPECT_TRUE((*st)[1].app_status);
  EXPECT_FALSE((*st)[2].login_status || (*st)[2].app_status);
  // One user alone takes the scan that stops at his first session; an app
  // record that is no record counts as none.
  auto alone = md().GetUserAppStatus({signed_in});
  ASSERT_TRUE(alone.ok() && alone->size() == 1u);
  EXPECT_TRUE((*alone)[0].login_status);
  ASSERT_TRUE(cache::DoStrSet(keys::ActiveApp(nobody), "not json", 100).ok());
  auto again = md().GetUserAppStatus({bound, nobody});
  ASSERT_TRUE(again.ok() && again->size() == 2u);
  EXPECT_TRUE((*again)[0].app_status);
  EXPECT_FALSE((*again)[1].app_status);
  auto empty = md().GetUserAppStatus({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // The lookup scans by pattern, so an id with pattern characters could match other users'
  // sessions. One bad id fails the whole call even beside a good one, and "x" shows that plain
  // text of the wrong form is refused too.
  for (const char* bad : {"*", "5f1e2d3c4b5a69788776655*", "[a-f]*", "x"}) {
    auto r = md().GetUserAppStatus({signed_in, bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST_F(SessionTest, UserInfoIsCachedForAWeekWithoutThePasswordDigest) {
  const std::string uid = NewId();
  EXPECT_FALSE(testing::Ok(md().GetUserInfo(uid)).has_value());
  EXPECT_EQ(Ttl(keys::UserInfo(uid)), -2);  // nothing cached
  Sql("INSERT INTO user (user_id, user_name, password, email, account, role) VALUES (?, 'Bo', ?, ?, ?, 1)",
      {uid, appkit::Pbkdf2("pw"), uid + "@x.org", uid});
  auto u = testing::Ok(md().GetUserInfo(uid));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->name, "Bo");
  EXPECT_EQ(u->role, 1);
  EXPECT_TRUE(u->password.empty());
  // A week is 604800 seconds; the bound leaves 800 for the time the test takes.
  EXPECT_GT(Ttl(keys::UserInfo(uid)), 604000);
  auto raw = cache::DoStrGet(keys::UserInfo(uid));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find(appkit::Pbkdf2("pw")), std::string::npos);
  // Here the caller hands over a record that does carry the digest, so CacheUserInfo itself has to
  // leave it out.
  UserInfoEx with = *u;
  with.password = appkit::Pbkdf2("pw");
  ASSERT_TRUE(md().CacheUserInfo(with).ok());
  raw = cache::DoStrGet(keys::UserInfo(uid));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find(appkit::Pbkdf2("pw")), std::string::npos);

  ASSERT_TRUE(testing::Ok(md().GetUserInfoByMail(uid + "@x.org")).has_value());
  // The purge also drops the workspace member lists, workspace lists and
  // groups that show the user, and the entry of the address before a change.
  const std::string ws = NewId(), group = NewId();
  Sql("INSERT INTO project_user (id, user_id, project_id) VALUES (?, ?, ?)", {NewId(), uid, ws});
  Sql("INSERT INTO project_group_member (id, user_id, group_id) VALUES (?, ?, ?)", {NewId(), uid, group});
  Sql("UPDATE user SET email=? WHERE user_id=?", {"new-" + uid + "@x.org", uid});
  for (const std::string& k : {keys::ProjectUsers(ws), keys::Projects(uid), keys::Group(group),
                               keys::UserByMail("new-" + uid + "@x.org")})
    ASSERT_TRUE(cache::DoStrSet(k, "{}", 600).ok());
  // The row now holds only the new address, while the old one survives in what was cached before.
  // The purge has to reach the entries of both.
  md().RemoveUserInfoCache(uid).ok();
  for (const std::string& k : {keys::UserInfo(uid), keys::UserByMail(uid + "@x.org"), keys::ProjectUsers(ws),
                               keys::Projects(uid), keys::Group(group), keys::UserByMail("new-" + uid + "@x.org")})
    EXPECT_EQ(Ttl(k), -2) << k;
}

TEST_F(SessionTest, SignInRecordIsInsertedThenSetBackToSignedIn) {
  UserInfoEx u;
  u.id = NewId();
  u.name = "Cy";
  u.email = "cy@x.org";
  LoginReq req;
  req.os_type = "linux";
  ASSERT_TRUE(md().RefreshUserLogin(u, req).ok());
  EXPECT_EQ(Int("SELECT state FROM user_login WHERE user_id=?", {u.id}), 1);
  // State 0 is set by hand, so the 1 read after the second sign-in comes from that call, which
  // also has to record the new os_type.
  Sql("UPDATE user_login SET state=0 WHERE user_id=?", {u.id});
  req.os_type = "mac";
  ASSERT_TRUE(md().RefreshUserLogin(u, req).ok());
  EXPECT_EQ(Int("SELECT state FROM user_login WHERE user_id=?", {u.id}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user_login WHERE user_id=? AND os_type='mac'", {u.id}), 1);
}

TEST_F(SessionTest, ActivityLogRowsAreWrittenByTheBoundedWriter) {
  for (int i = 0; i < 20; ++i) {
    LogOp op;
    op.operator_id = "admin";
    op.action = kActionLogin;
    op.details = "Login!";
    // 1551769449 is 2019-03-05 07:04:09 in UTC, the text looked for below. A write in local time
    // would miss it.
    op.operation_at = 1551769449 + i;
    ASSERT_TRUE(md().SaveLog(op).ok());
  }
  // SaveLog only queues a row; the counts below hold once the queue has been written out.
  md().DrainLog();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM log_op WHERE action=1"), 20);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM log_op WHERE operation_at='2019-03-05 07:04:09'"), 1);
  auto c = md().LogCounts();
  EXPECT_EQ(c.written, 20u);
  EXPECT_EQ(c.dropped, 0u);
}

TEST_F(SessionTest, ActivityLogRowsBeyondTheQueueAreDroppedAndCounted) {
  // A database that is not there: each write waits for its connect to fail,
  // so the queue of one fills at once.
  auto dead = appkit::db::OpenDB("u:p@tcp(127.0.0.1:1)/none", 0, 1, 1);
  ASSERT_TRUE(dead.ok());
  Store small(*dead, nullptr, Store::Options{.log_queue = 1});
  int refused = 0;
  for (int i = 0; i < 50; ++i)
    if (!small.SaveLog(LogOp{}).ok()) ++refused;
  small.DrainLog();
  auto c = small.LogCounts();
  EXPECT_GT(refused, 0);
  EXPECT_EQ(c.dropped, static_cast<uint64_t>(refused));
  // No row can be written, so each of the 50 calls ends either as refused at the full queue or as
  // accepted and then failed in the write.
  EXPECT_EQ(c.failed + c.dropped, 50u);
}

}  // namespace
}  // namespace tarni::manager

namespace tarni::manager {
namespace {

// A password change, by either route, ends every session of the user and
// his client binding (the bound client is told at its next keep-alive);
// another user's session stays.
TEST_F(SessionTest, PasswordChangeEndsSessionsAndBinding) {
  // Both routes run the same checks: UpdateUser with a password set, and UpdateUserPassword. Only
  // session a is bound, so the end of b shows that sessions are found without the binding.
  for (bool full_update : {false, true}) {
    const std::string uid = NewId(), other = NewId();
    Sql("INSERT INTO user (user_id, user_name, password, email, account) VALUES (?, 'u', 'x', ?, ?)",
        {uid, uid + "@m.test", uid});
    const std::string a = NewToken(uid), b = NewToken(uid), keep = NewToken(other);
    for (const auto& t : {a, b, keep}) ASSERT_TRUE(cache::DoStrSet(keys::Token(t), t, 100).ok());
    ASSERT_TRUE(md().CacheActiveApp(App(uid, a)).ok());
    if (full_update) {
      UpdateUserReq up;
      up.user_id = uid;
      up.password = "New-pass-2";
      ASSERT_TRUE(md().UpdateUser(up).ok());
    } else {
      ASSERT_TRUE(md().UpdateUserPassword(uid, "New-pass-2").ok());
    }
    EXPECT_EQ(Ttl(keys::Token(a)), -2) << full_update;
    EXPECT_EQ(Ttl(keys::Token(b)), -2) << full_update;
    EXPECT_GT(Ttl(keys::Token(keep)), 0) << full_update;
    EXPECT_FALSE(testing::Ok(md().DoAuth(1, a)).has_value());
    EXPECT_EQ(testing::Ok(md().DoKeepAlive(a, uid)), -4) << full_update;
  }
}

}  // namespace
}  // namespace tarni::manager
