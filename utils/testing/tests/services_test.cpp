// The test servers that scripts/services.sh starts are real and reachable:
// one query on MariaDB, one PING (and a key round trip) on Redis.
#include <hiredis/hiredis.h>
#include <mysql.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "utils/testing/test_env.h"

namespace tarni::testing {
namespace {

TEST(TestServices, MariadbAnswersAQuery) {
  MysqlEnv env = RequireMysql();
  MYSQL* db = mysql_init(nullptr);
  ASSERT_NE(db, nullptr);
  // Owned before the connect, so a failing assertion below still closes the handle.
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> guard(db, mysql_close);
  unsigned int timeout = 10;
  mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  ASSERT_NE(mysql_real_connect(db, env.host.c_str(), env.user.c_str(), env.password.c_str(), env.database.c_str(),
                               static_cast<unsigned>(env.port), nullptr, 0),
            nullptr)
      << mysql_error(db);
  ASSERT_EQ(mysql_query(db, "SELECT 1 + 1, VERSION()"), 0) << mysql_error(db);
  MYSQL_RES* res = mysql_store_result(db);
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "2");
  // MariaDB puts its name in the version string, so a different MySQL-compatible server would not
  // pass here.
  EXPECT_NE(std::string(row[1]).find("MariaDB"), std::string::npos) << row[1];
  mysql_free_result(res);

  // The test user may create its own tables.
  std::string table = UniqueName("svc");
  // Fatal, since the next statements need the table. Those only use EXPECT, so the DROP still runs
  // when the INSERT fails.
  ASSERT_EQ(mysql_query(db, ("CREATE TABLE " + table + " (id INT PRIMARY KEY)").c_str()), 0) << mysql_error(db);
  EXPECT_EQ(mysql_query(db, ("INSERT INTO " + table + " VALUES (7)").c_str()), 0) << mysql_error(db);
  EXPECT_EQ(mysql_query(db, ("DROP TABLE " + table).c_str()), 0) << mysql_error(db);
}

TEST(TestServices, RedisAnswersPing) {
  std::string url = RequireRedisUrl();  // redis://host:port/db
  const std::string scheme = "redis://";
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(url.rfind(scheme, 0), 0u) << url;
  std::string rest = url.substr(scheme.size());
  std::string hostport = rest.substr(0, rest.find('/'));
  std::string db = rest.find('/') == std::string::npos ? "0" : rest.substr(rest.find('/') + 1);
  auto colon = hostport.rfind(':');
  ASSERT_NE(colon, std::string::npos) << url;
  std::string host = hostport.substr(0, colon);
  int port = std::stoi(hostport.substr(colon + 1));

  timeval tv{10, 0};
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
  ASSERT_NE(c, nullptr);
  // A context whose connect failed must be freed too, so the guard comes before the check of err.
  std::unique_ptr<redisContext, void (*)(redisContext*)> guard(c, redisFree);
  ASSERT_EQ(c->err, 0) << c->errstr;
  // Wraps each reply in an owner, so an assertion that leaves the test early doesn't leak it. The
  // format arguments go to hiredis unchanged.
  auto cmd = [&](auto... args) {
    return std::unique_ptr<redisReply, void (*)(void*)>(static_cast<redisReply*>(redisCommand(c, args...)),
                                                        freeReplyObject);
  };
  auto pong = cmd("PING");
  ASSERT_NE(pong, nullptr) << c->errstr;
  ASSERT_EQ(pong->type, REDIS_REPLY_STATUS);
  EXPECT_STREQ(pong->str, "PONG");

  auto sel = cmd("SELECT %s", db.c_str());
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->type, REDIS_REPLY_STATUS);
  std::string key = UniqueName("svc");
  // The 60 second expiry removes the key even if the test stops before its DEL.
  auto set = cmd("SET %s %s EX 60", key.c_str(), "v1");
  ASSERT_NE(set, nullptr);
  auto get = cmd("GET %s", key.c_str());
  ASSERT_NE(get, nullptr);
  ASSERT_EQ(get->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(get->str, get->len), "v1");
  auto del = cmd("DEL %s", key.c_str());
  ASSERT_NE(del, nullptr);
  // DEL answers with the number of keys it removed, so 1 shows that the key was still there.
  EXPECT_EQ(del->integer, 1);
}

}  // namespace
}  // namespace tarni::testing
