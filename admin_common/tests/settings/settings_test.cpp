// The server configuration and the mail-server settings: one row each, read
// through the Redis cache under fixed keys.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/tests/fixture.h"
#include "utils/testing/program.h"
#include "utils/utils/log/log.h"

namespace tarni::admin {
namespace {

// Exercises ServerConfigRepo and SmtpServerRepo, whose reads try Redis first, fall back to the
// single database row and cache what they found, and whose edits write the row and drop the key.
// SetUp and TearDown delete both keys, since they are fixed and would carry a record from one test
// into the next. Some tests change state of the whole process, such as the cache pool or
// descriptor 2, and put it back before they end.
class SettingsTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    RedisCli(std::string("DEL ") + kServerConfigKey + " " + kSmtpServerKey);
  }
  void TearDown() override {
    RedisCli(std::string("DEL ") + kServerConfigKey + " " + kSmtpServerKey);
    DbTest::TearDown();
  }
  void SeedConfig() {
    // No system_id is given, so the first read has to make one. overdraw_n and over_draw_n are two
    // separate columns with different values, 1.25 and 1.5, so mixing them up would show.
    Sql("INSERT INTO server_config (version, tarni_manager_code, overdraw_n, size_n, over_draw_n, server_name, "
        "hostname, system_start_dt, update_at) VALUES ('2.0','mc',1.25,3,1.5,'srv','h','2020-01-02 03:04:05',"
        "'2021-01-02 03:04:05')");
  }
};

TEST_F(SettingsTest, ServerConfigGetsOneSystemIdAndCachesTheWholeRecord) {
  ServerConfigRepo repo(shared());
  auto none = repo.GetServerConfig();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNotFound(none.error()));
  // The failed lookup leaves nothing in the cache; otherwise the row seeded next would stay
  // hidden.
  EXPECT_EQ(RedisCli(std::string("EXISTS ") + kServerConfigKey), "0");

  SeedConfig();
  auto first = repo.GetServerConfig();
  ASSERT_TRUE(first.ok()) << first.error().message;
  // A random UUID in text form has 36 characters, with the version digit 4 at index 14. The read
  // also stores the new id in the row, as the query below confirms.
  EXPECT_EQ(first->system_id.size(), 36u);
  EXPECT_EQ(first->system_id[14], '4');
  EXPECT_EQ(Str("SELECT system_id FROM server_config"), first->system_id);
  // The decimal is kept as text in the record and in JSON, so it is not rounded or reformatted on
  // the way.
  EXPECT_EQ(first->overdraw_n, "1.25");
  EXPECT_EQ(json::ToValue(*first)["overdraw_n"], "1.25");

  // Cutting the lifetime to 10 seconds makes the renewal visible: more than 250 seconds left after
  // the next read means that the read set it anew.
  RedisCli(std::string("EXPIRE ") + kServerConfigKey + " 10");
  auto cached = repo.GetServerConfig();
  ASSERT_TRUE(cached.ok());
  EXPECT_GT(std::stoi(RedisCli(std::string("TTL ") + kServerConfigKey)), 250);
  // Served from Redis, it is the same record as read from the database.
  EXPECT_EQ(cached->system_start_dt, first->system_start_dt);
  EXPECT_EQ(cached->update_at, first->update_at);
  ASSERT_TRUE(cached->update_at.has_value());
  // Comparing the encoded cache form covers all the fields it carries, beyond the times checked
  // one by one above.
  EXPECT_EQ(json::Encode(CacheForm<ServerConfig>{*cached}), json::Encode(CacheForm<ServerConfig>{*first}));

  // An edit changes only its two columns and drops the key.
  ASSERT_TRUE(repo.EditServerConfig("new-host", "new-name").ok());
  EXPECT_EQ(RedisCli(std::string("EXISTS ") + kServerConfigKey), "0");
  EXPECT_EQ(Str("SELECT update_at FROM server_config"), "2021-01-02 03:04:05");
  auto after = repo.GetServerConfig();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->host_name, "new-host");
  EXPECT_EQ(after->server_name, "new-name");
  EXPECT_EQ(after->system_id, first->system_id);
}

// Two child processes wait at a pipe, are released together and each read a configuration without
// a system_id. Whichever stores its id first, both have to return the stored one.
TEST_F(SettingsTest, TwoConsoleProcessesReadingAnEmptySystemIdAgreeOnOne) {
  SeedConfig();
  // go is the starting gate the children block on; out carries the ids they got back to the
  // parent.
  int go[2], out[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(out), 0);
  auto env = tarni::testing::RequireMysql();
  // The data source name is built before the fork, so that each child can open a connection of its
  // own to this test's database instead of using the parent's.
  std::string dsn = env.user + ":" + env.password + "@tcp(" + env.host + ":" + std::to_string(env.port) + ")/" +
                    Str("SELECT DATABASE()");
  std::vector<pid_t> kids;
  for (int i = 0; i < 2; ++i) {
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      // A console of its own: its own connections and no cache (every read is a miss).
      char c;
      // Blocks until the parent writes; each child takes one byte. The exit codes 2 to 5 tell
      // which step failed, and _exit keeps the child from running the parent's exit handlers and
      // test code.
      if (read(go[0], &c, 1) != 1) _exit(2);
      auto d = db::Database::Open("mysql", dsn, db::Options{.utc = true, .quiet = true});
      if (!d.ok()) _exit(3);
      ServerConfigRepo repo(std::shared_ptr<db::Database>(std::move(*d)));
      auto sc = repo.GetServerConfig();
      if (!sc.ok()) _exit(4);
      std::string line = sc->system_id + "\n";
      // The line is 37 bytes written in one call. A pipe takes a write that short as a whole, so
      // the two ids cannot be interleaved.
      if (write(out[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
      _exit(0);
    }
    kids.push_back(p);
  }
  appkit::cache::Close();  // the children must not share the parent's Redis connections
  ASSERT_EQ(write(go[1], "xx", 2), 2);
  for (pid_t p : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  InitCache();
  // The parent has to close its own write end first: a read returns 0 at the end just when no
  // writer is left, and the loop below would wait forever.
  close(out[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  const std::string stored = Str("SELECT system_id FROM server_config");
  ASSERT_EQ(stored.size(), 36u);
  EXPECT_EQ(got, stored + "\n" + stored + "\n");
}

// Follows a mail password through create, cached read and edit. The ordinary read never hands it
// out, FindStored does, and an update with an empty password means "keep the old one".
TEST_F(SettingsTest, MailSettingsAreCachedWithoutThePasswordAndEditsKeepIt) {
  SmtpServerRepo repo(shared());
  auto none = repo.Find();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNotFound(none.error()));
  SmtpServer s;
  s.is_enable = true;
  s.host = "smtp.example";
  s.port = 465;
  s.account = "mailer";
  s.password = "c2VjcmV0LXB3";  // base64 of the SMTP password
  EXPECT_TRUE(repo.Update(s).ok());  // no row: nothing changes, no error
  EXPECT_EQ(Int("SELECT COUNT(*) FROM mail_server_config"), 0);

  s.create_at = s.update_at = db::Now();
  ASSERT_TRUE(repo.Create(s).ok());
  auto found = repo.Find();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->host, "smtp.example");
  // This is the first read, straight from the database, and the password is already blank; it does
  // not depend on the cache having dropped it.
  EXPECT_EQ(found->password, "");
  std::string copy = RedisCli(std::string("GET ") + kSmtpServerKey);
  EXPECT_NE(copy.find("smtp.example"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("c2VjcmV0LXB3"), std::string::npos) << copy;
  // Not just the value but the field's name is absent from the cached copy.
  EXPECT_EQ(copy.find("password"), std::string::npos) << copy;
  auto cached = repo.Find();
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->update_at, found->update_at);
  ASSERT_TRUE(cached->update_at.has_value());

  // The stored row for an edit; an edit without a password keeps it.
  auto stored = repo.FindStored();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->password, "c2VjcmV0LXB3");
  // The record comes from the cache, so its password is empty, as in an edit where nobody typed a
  // new one.
  SmtpServer edit = *cached;
  edit.host = "smtp2.example";
  ASSERT_TRUE(repo.Update(edit).ok());
  // With the key gone, the next Find reads the new host from the database.
  EXPECT_EQ(RedisCli(std::string("EXISTS ") + kSmtpServerKey), "0");
  EXPECT_EQ(Str("SELECT password FROM mail_server_config"), "c2VjcmV0LXB3");
  EXPECT_EQ(repo.Find()->host, "smtp2.example");
  edit.password = "bmV3";
  ASSERT_TRUE(repo.Update(edit).ok());
  EXPECT_EQ(Str("SELECT password FROM mail_server_config"), "bmV3");
}

// Sends the program's own stderr to a file while a database that logs its statements creates and
// updates the mail settings, then searches that file for the two password values.
TEST_F(SettingsTest, SqlLoggingNeverWritesPasswordValues) {
  auto env = tarni::testing::RequireMysql();
  std::string dsn = env.user + ":" + env.password + "@tcp(" + env.host + ":" + std::to_string(env.port) + ")/" +
                    Str("SELECT DATABASE()");
  auto opened = db::Database::Open("mysql", dsn, db::Options{.utc = true, .show_sql = true, .quiet = true});
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<db::Database> logged(std::move(*opened));
  utils::log::SetLevel(utils::log::kDebug);
  fflush(stderr);
  tarni::testing::TempDir dir;
  const std::string path = dir.path() + "/stderr.log";
  // A copy of descriptor 2 is kept to restore it later. Redirecting the descriptor itself catches
  // output from the logger and from stdio alike.
  int saved = dup(2);
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), 2);
  {
    SmtpServerRepo repo(logged);
    SmtpServer s;
    s.host = "smtp.example";
    s.password = "UGTjj3yzasCXSSt2AM==";
    (void)repo.Create(s);
    s.password = "U2Ntl05hAuEobMR=";
    (void)repo.Update(s);
  }
  // Both buffers have to be emptied before descriptor 2 is restored, or late lines would go to the
  // real stderr and escape the search.
  utils::log::Std().Flush();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(f);
  std::string text = tarni::testing::ReadWholeFile(path);
  // This also proves that the capture worked; on an empty file the two checks below would pass
  // without showing anything.
  EXPECT_NE(text.find("mail_server_config"), std::string::npos) << text;  // statements are logged
  EXPECT_EQ(text.find("UGTjj3yzasCXSSt2AM=="), std::string::npos) << text;
  EXPECT_EQ(text.find("U2Ntl05hAuEobMR="), std::string::npos) << text;
  // The second password did reach the table, so its absence from the log is not due to a failed
  // write.
  EXPECT_EQ(Str("SELECT password FROM mail_server_config"), "U2Ntl05hAuEobMR=");
}

TEST_F(SettingsTest, ReadsFallThroughToTheDatabaseWhenRedisIsDown) {
  SeedConfig();
  // This process's pool now points at a port where nothing listens.
  ASSERT_TRUE(appkit::cache::Init("redis://127.0.0.1:1", 2, 10, testing::kRedisDb, "").ok());
  ServerConfigRepo repo(shared());
  auto a = repo.GetServerConfig();
  ASSERT_TRUE(a.ok()) << a.error().message;
  auto b = repo.GetServerConfig();
  ASSERT_TRUE(b.ok());
  // The first read stored the id it made, so the second finds the same one in the database without
  // help from the cache.
  EXPECT_EQ(a->system_id, b->system_id);
  ASSERT_TRUE(repo.EditServerConfig("h2", "n2").ok());  // the failed key deletion is only logged
  EXPECT_EQ(repo.GetServerConfig()->host_name, "h2");
  SmtpServerRepo smtp(shared());
  EXPECT_TRUE(IsNotFound(smtp.Find().error()));
  // Points the pool back at the test Redis for the tests that follow in this process.
  InitCache();
}

}  // namespace
}  // namespace tarni::admin
