// The private servers of a test stop and start on demand: refused while
// stopped, answering on the same port afterwards, MariaDB with its data kept.
#include <hiredis/hiredis.h>
#include <mysql.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "utils/testing/private_servers.h"

namespace tarni::testing {
namespace {

using RedisPtr = std::unique_ptr<redisContext, void (*)(redisContext*)>;

// A refused connection still gives a context, with the reason in err and errstr, so callers test
// err rather than the pointer.
RedisPtr ConnectRedis(int port) {
  timeval tv{5, 0};
  return RedisPtr(redisConnectWithTimeout("127.0.0.1", port, tv), redisFree);
}

std::string RedisCommand(redisContext* c, const char* cmd) {
  auto* r = static_cast<redisReply*>(redisCommand(c, cmd));
  // A null reply means the exchange itself failed. The bracketed text can't equal an expected
  // answer, so the comparison fails and shows the reason.
  if (r == nullptr) return "<error: " + std::string(c->errstr) + ">";
  // Status, string and error replies carry str; an integer reply doesn't and is returned in
  // decimal.
  std::string out = r->str ? std::string(r->str, r->len) : std::to_string(r->integer);
  freeReplyObject(r);
  return out;
}

TEST(PrivateServers, RedisIsRefusedWhileDownAndAnswersAfter) {
  PrivateRedis redis;
  // A fatal assertion inside a constructor only leaves that constructor, so the test body has to
  // check for it.
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(redis.Url(), "redis://127.0.0.1:" + std::to_string(redis.port()) + "/0");
  auto c = ConnectRedis(redis.port());
  ASSERT_EQ(c->err, 0) << c->errstr;
  EXPECT_EQ(RedisCommand(c.get(), "SET k v"), "OK");
  {
    // The server is expected to be down for as long as this object lives; the end of the block
    // brings it back.
    StoreDown down(redis);
    EXPECT_FALSE(redis.running());
    auto refused = ConnectRedis(redis.port());
    EXPECT_NE(refused->err, 0);
  }
  EXPECT_TRUE(redis.running());
  // A new connection is needed, because the socket behind `c` belonged to the server process
  // before the stop.
  auto again = ConnectRedis(redis.port());
  ASSERT_EQ(again->err, 0) << again->errstr;
  EXPECT_EQ(RedisCommand(again.get(), "PING"), "PONG");
}

using MysqlPtr = std::unique_ptr<MYSQL, void (*)(MYSQL*)>;

// The handle is returned even when connecting fails, so that the caller can still read mysql_error
// from it; success is reported only through *ok.
MysqlPtr ConnectMysql(const MysqlEnv& env, bool* ok) {
  MYSQL* db = mysql_init(nullptr);
  unsigned int timeout = 5;
  // The time-out takes effect only if set between mysql_init and mysql_real_connect.
  mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  *ok = mysql_real_connect(db, env.host.c_str(), env.user.c_str(), env.password.c_str(), env.database.c_str(),
                           static_cast<unsigned>(env.port), nullptr, 0) != nullptr;
  return MysqlPtr(db, mysql_close);
}

TEST(PrivateServers, MariadbIsRefusedWhileDownAndKeepsItsData) {
  PrivateMariaDb db;
  ASSERT_FALSE(HasFatalFailure());
  bool ok = false;
  {
    auto c = ConnectMysql(db.Env(), &ok);
    ASSERT_TRUE(ok) << mysql_error(c.get());
    ASSERT_EQ(mysql_query(c.get(), "CREATE TABLE kept (id INT PRIMARY KEY)"), 0) << mysql_error(c.get());
    ASSERT_EQ(mysql_query(c.get(), "INSERT INTO kept VALUES (7)"), 0) << mysql_error(c.get());
  }
  {
    StoreDown down(db);
    auto refused = ConnectMysql(db.Env(), &ok);
    // ok was true from the first connection, so this also relies on ConnectMysql overwriting it.
    EXPECT_FALSE(ok);
  }
  auto c = ConnectMysql(db.Env(), &ok);
  ASSERT_TRUE(ok) << mysql_error(c.get());
  ASSERT_EQ(mysql_query(c.get(), "SELECT id FROM kept"), 0) << mysql_error(c.get());
  MYSQL_RES* res = mysql_store_result(c.get());
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  ASSERT_NE(row, nullptr);
  // The text protocol delivers numbers as strings, and row points into res, so the comparison
  // comes before the free.
  EXPECT_STREQ(row[0], "7");
  mysql_free_result(res);
}

}  // namespace
}  // namespace tarni::testing
