#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "utils/testing/test_env.h"
#include "utils/utils/cache/redis.h"

namespace tarni::utils::cache {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<RedisPool> MustPool(const std::string& url, RedisPoolOptions o = {}) {
  auto p = RedisPool::Create(url, o);
  EXPECT_TRUE(p.ok()) << p.error().message;
  return (*p);
}

// host:port of the test server, from its URL.
std::string HostPort() {
  auto u = ParseRedisUrl(testing::RequireRedisUrl());
  return u->host + ":" + std::to_string(u->port);
}

TEST(RedisUrl, Parses) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* user;
    const char* pass;
    int db;
  } cases[] = {
      {"redis://127.0.0.1:6380/3", true, "127.0.0.1", 6380, "", "", 3},
      {"redis://localhost", true, "localhost", 6379, "", "", 0},
      {"redis://:s%40cret@h:1/", true, "h", 1, "", "s@cret", 0},
      {"redis://bob:pw@h:2/12", true, "h", 2, "bob", "pw", 12},
      {"redis://[::1]:7000/1", true, "::1", 7000, "", "", 1},
      {"redis://h:1/x", false},
      {"redis://h:99999/0", false},
      {"redis://h:port/0", false},
      {"http://h:1/0", false},
      {"rediss://h:1/0", false},
      {"redis://:bad%zz@h/0", false},
  };
  for (const auto& c : cases) {
    auto r = ParseRedisUrl(c.url);
    EXPECT_EQ(r.ok(), c.ok) << c.url << " " << r.error().message;
    if (!c.ok || !r.ok()) continue;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->username, c.user) << c.url;
    EXPECT_EQ(r->password, c.pass) << c.url;
    EXPECT_EQ(r->db, c.db) << c.url;
  }
}

TEST(RedisUrl, MasksPasswords) {
  EXPECT_EQ(MaskRedisUrl("redis://:topsecret@h:1/2"), "redis://:***@h:1/2");
  EXPECT_EQ(MaskRedisUrl("redis://bob:topsecret@h:1/2"), "redis://bob:***@h:1/2");
  EXPECT_EQ(MaskRedisUrl("redis://h:1/2"), "redis://h:1/2");
  // A parse error never carries the password either.
  auto r = ParseRedisUrl("redis://:topsecret@h:notaport/0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.find("topsecret"), std::string::npos) << r.error().message;
}

TEST(RedisPool, DoAndSelectedDatabase) {
  std::string key = testing::UniqueName("pool_db");
  auto p3 = MustPool("redis://" + HostPort() + "/3");
  auto p0 = MustPool("redis://" + HostPort() + "/0");
  ASSERT_TRUE(p3->Do({"SET", key, "in3", "EX", "60"}).ok());
  auto in3 = p3->Do({"GET", key});
  ASSERT_TRUE(in3.ok());
  EXPECT_EQ(in3->str, "in3");
  auto in0 = p0->Do({"GET", key});
  ASSERT_TRUE(in0.ok());
  EXPECT_TRUE(in0->IsNil());
  // Binary-safe arguments: no text is ever parsed as a command line.
  std::string odd("a b\r\n\0c", 7);
  ASSERT_TRUE(p3->Do({"SET", key, odd}).ok());
  EXPECT_EQ(p3->Do({"GET", key})->str, odd);
  // A Redis error reply comes back as an error.
  auto bad = p3->Do({"HGET", key, "f"});
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("WRONGTYPE"), std::string::npos);
  p3->Do({"DEL", key});
}

TEST(RedisPool, DialErrors) {
  // A database the server does not have fails the dial instead of falling back to 0.
  auto p = MustPool("redis://" + HostPort() + "/999");
  Status e = p->Ping();
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message.find("SELECT"), std::string::npos) << e.error().message;
  EXPECT_EQ(p->GetStats().active, 0);

  // AUTH refused: the dial fails, and the password is not in the error.
  auto pa = MustPool("redis://:hunter2secret@" + HostPort() + "/0");
  Status ea = pa->Ping();
  ASSERT_FALSE(ea.ok());
  EXPECT_NE(ea.error().message.find("AUTH"), std::string::npos) << ea.error().message;
  EXPECT_EQ(ea.error().message.find("hunter2secret"), std::string::npos) << ea.error().message;

  // Nobody listening.
  auto pc = MustPool("redis://127.0.0.1:1/0");
  EXPECT_FALSE(pc->Ping().ok());
}

TEST(RedisPool, AuthWithUserAndPassword) {
  auto admin = MustPool(testing::RequireRedisUrl());
  std::string user = testing::UniqueName("acl");
  ASSERT_TRUE(admin->Do({"ACL", "SETUSER", user, "on", ">right-pw", "~*", "&*", "+@all"}).ok());
  auto good = MustPool("redis://" + user + ":right-pw@" + HostPort() + "/0");
  EXPECT_TRUE(good->Ping().ok());
  auto who = good->Do({"ACL", "WHOAMI"});
  EXPECT_EQ(who->str, user);
  auto wrong = MustPool("redis://" + user + ":wrong-pw@" + HostPort() + "/0");
  EXPECT_FALSE(wrong->Ping().ok());
  // The password option replaces the URL's.
  RedisPoolOptions o;
  o.password = "right-pw";
  auto opt = MustPool("redis://" + user + "@" + HostPort() + "/0", o);
  EXPECT_TRUE(opt->Ping().ok());
  admin->Do({"ACL", "DELUSER", user});
}

TEST(RedisPool, ActiveLimit) {
  RedisPoolOptions o;
  o.max_active = 2;
  auto p = MustPool(testing::RequireRedisUrl(), o);
  auto a = p->Get();
  auto b = p->Get();
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = p->Get();
  EXPECT_EQ(c.error().kind, ErrorKind::kPoolExhausted);
  EXPECT_EQ(p->GetStats().active, 2);

  // Waiting mode: a borrower waits until a connection comes back.
  RedisPoolOptions w = o;
  w.wait = true;
  w.wait_timeout = 5s;
  auto pw = MustPool(testing::RequireRedisUrl(), w);
  auto x = pw->Get();
  auto y = pw->Get();
  ASSERT_TRUE(x.ok() && y.ok());
  std::thread giver([&] {
    std::this_thread::sleep_for(100ms);
    (*x) = RedisPool::Conn();  // gives the connection back
  });
  auto z = pw->Get();
  EXPECT_TRUE(z.ok()) << z.error().message;
  giver.join();

  // And gives up after its wait time-out.
  RedisPoolOptions s = w;
  s.wait_timeout = 100ms;
  auto ps = MustPool(testing::RequireRedisUrl(), s);
  auto s1 = ps->Get(), s2 = ps->Get();
  auto t0 = std::chrono::steady_clock::now();
  auto s3 = ps->Get();
  EXPECT_EQ(s3.error().kind, ErrorKind::kPoolExhausted);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
}

TEST(RedisPool, IdleLimitAndTimeout) {
  RedisPoolOptions o;
  o.max_idle = 1;
  o.idle_timeout = 150ms;
  auto p = MustPool(testing::RequireRedisUrl(), o);
  {
    auto a = p->Get(), b = p->Get(), c = p->Get();
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(p->GetStats().active, 3);
  }
  EXPECT_EQ(p->GetStats().idle, 1);
  EXPECT_EQ(p->GetStats().active, 1);
  std::this_thread::sleep_for(300ms);
  // The idle connection is past its time-out: the next borrow closes it and dials.
  auto id_before = p->GetStats();
  EXPECT_EQ(id_before.idle, 1);
  auto conn = p->Get();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(p->GetStats().active, 1);
  EXPECT_EQ(p->GetStats().idle, 0);
}

TEST(RedisPool, ConnectionClosedByServerIsReplaced) {
  auto admin = MustPool(testing::RequireRedisUrl());
  auto p = MustPool(testing::RequireRedisUrl());
  long long id = 0;
  {
    auto c = p->Get();
    ASSERT_TRUE(c.ok());
    auto r = c->Do({"CLIENT", "ID"});
    ASSERT_TRUE(r.ok());
    id = r->integer;
  }
  ASSERT_TRUE(admin->Do({"CLIENT", "KILL", "ID", std::to_string(id)}).ok());
  // The borrow check finds the closed connection; the command still succeeds.
  auto r = p->Do({"CLIENT", "ID"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(r->integer, id);
  EXPECT_EQ(p->GetStats().active, 1);
}

// The two-step pipeline: the commands run while the caller does other
// work on the pool, the replies come with their own outcomes; an idle
// connection the server closed is replaced as in one step; a send never
// received closes its connection, and the pool goes on.
TEST(RedisPool, SendThenReceive) {
  auto admin = MustPool(testing::RequireRedisUrl());
  auto p = MustPool(testing::RequireRedisUrl());
  std::string key = testing::UniqueName("sent");
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "idle connection closed by the server" : "live connection");
    if (killed) {
      auto id = p->Do({"CLIENT", "ID"});
      ASSERT_TRUE(id.ok());
      ASSERT_TRUE(admin->Do({"CLIENT", "KILL", "ID", std::to_string(id->integer)}).ok());
    }
    auto sent = p->SendEach({{"SET", key, "1"}, {"HGET", key, "f"}, {"INCR", key}});
    // Meanwhile, on another connection of the pool.
    auto other = p->Do({"PING"});
    ASSERT_TRUE(other.ok()) << other.error().message;
    auto each = sent.Receive();
    ASSERT_EQ(each.size(), 3u);
    EXPECT_TRUE(each[0].ok() && each[0]->IsOk());
    ASSERT_FALSE(each[1].ok());  // a string, not a hash: this command's error only
    EXPECT_EQ(each[1].error().kind, ErrorKind::kStatement);
    ASSERT_TRUE(each[2].ok()) << each[2].error().message;
    EXPECT_EQ(each[2]->integer, 2);
    EXPECT_TRUE(sent.Receive().empty());  // once only
  }
  EXPECT_EQ(p->GetStats().active, 2);  // the two connections in use at once
  {
    auto dropped = p->SendEach({{"INCR", key}});
  }
  EXPECT_EQ(p->GetStats().active, 1);  // closed, not given back with a reply pending
  auto v = p->Do({"GET", key});
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_TRUE(p->SendEach({}).Receive().empty());
  ASSERT_TRUE(p->Do({"DEL", key}).ok());
  p->Close();
  auto closed = p->SendEach({{"PING"}}).Receive();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].error().kind, ErrorKind::kClosed);
}

// A command added by AddChosen is built when the batch is written out, in
// its place among the others; when the idle connection turns out closed by
// the server and the batch goes out again on a new one, it is built once
// more, and that is what runs. A batch that cannot borrow a connection
// builds nothing.
TEST(RedisBatch, ChosenCommandIsBuiltAtTheWrite) {
  auto admin = MustPool(testing::RequireRedisUrl());
  auto p = MustPool(testing::RequireRedisUrl());
  const std::string key = testing::UniqueName("chosen");
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "idle connection closed by the server" : "live connection");
    ASSERT_TRUE(p->Do({"DEL", key}).ok());  // leaves one idle connection
    if (killed) {
      auto id = p->Do({"CLIENT", "ID"});
      ASSERT_TRUE(id.ok());
      ASSERT_TRUE(admin->Do({"CLIENT", "KILL", "ID", std::to_string(id->integer)}).ok());
    }
    std::string word = "early";
    int built = 0;
    std::vector<std::string> order;
    std::optional<Result<Reply>> got;
    RedisBatch b;
    b.Add({"SET", key, "a"}, [&](Result<Reply> r) {
      EXPECT_TRUE(r.ok() && r->IsOk());
      order.push_back("SET");
    });
    b.AddChosen(
        [&] {
          ++built;
          return RedisPool::ArgVec{"APPEND", key, word + std::to_string(built)};
        },
        [&](Result<Reply> r) {
          EXPECT_TRUE(r.ok()) << r.error().message;
          order.push_back("APPEND");
        });
    b.Add({"GET", key}, [&](Result<Reply> r) {
      got = std::move(r);
      order.push_back("GET");
    });
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(built, 0);  // nothing built when added
    word = "late";
    b.Send(*p);
    EXPECT_EQ(built, 1);  // built with the connection in hand
    b.Wait();
    EXPECT_EQ(built, killed ? 2 : 1);  // built again for the re-send
    ASSERT_TRUE(got.has_value() && got->ok());
    EXPECT_EQ((*got)->str, killed ? "alate2" : "alate1");  // only the last one ran
    EXPECT_EQ(order, (std::vector<std::string>{"SET", "APPEND", "GET"}));
  }
  ASSERT_TRUE(p->Do({"DEL", key}).ok());
  p->Close();
  int built = 0;
  std::optional<Result<Reply>> got;
  RedisBatch b;
  b.AddChosen(
      [&] {
        ++built;
        return RedisPool::ArgVec{"PING"};
      },
      [&](Result<Reply> r) { got = std::move(r); });
  b.Run(*p);
  EXPECT_EQ(built, 0);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().kind, ErrorKind::kClosed);
}

TEST(RedisPool, PipelineAndClose) {
  auto p = MustPool(testing::RequireRedisUrl());
  std::string key = testing::UniqueName("pipe");
  auto r = p->Pipeline({{"SET", key, "1"}, {"INCR", key}, {"GET", key}, {"DEL", key}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[1].integer, 2);
  EXPECT_EQ((*r)[2].str, "2");
  p->Close();
  EXPECT_EQ(p->Do({"PING"}).error().kind, ErrorKind::kClosed);
}

TEST(RedisScript, RunsAndReloads) {
  auto p = MustPool(testing::RequireRedisUrl());
  Script s("return tonumber(ARGV[1]) + 1");
  auto r = s.Run(*p, {}, {"41"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->integer, 42);
  ASSERT_TRUE(p->Do({"SCRIPT", "FLUSH"}).ok());
  r = s.Run(*p, {}, {"1"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->integer, 2);
}

}  // namespace
}  // namespace tarni::utils::cache
