// Through the real programs: a request that names no caller is refused from
// its head, while the client is still sending its body; many large bodies at
// once stay within the program's body budget; one client at its connection
// cap leaves the others served.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "admin_common/console/testing/console_fixture.h"
#include "utils/utils/http/tests/test_util.h"
#include "zone/app/tests/zone_env.h"

namespace tarni::admin::console::testing {
namespace {

namespace ht = utils::http::testing;
using tarni::testing::ProgramRunner;

constexpr const char* kServiceKey = "test-service-key";  // the fixtures' profiles

// The transfer program on the consoles' database, asking the real manager
// about sessions.
void StartTransfer(ProgramRunner& t, const ConsoleDb& db, const std::string& manager_url) {
  std::string redis = tarni::testing::RequireRedisUrl();
  t.WriteProfile({{"log", {{"level", "6"}}},
                  {"log.syslog", {{"enable", "false"}}},
                  {"global", {{"mode", "express"}, {"zone_auth", "true"}}},
                  {"redis", {{"url", redis}}},
                  {"db", {{"driver", "mysql"}, {"source", db.source()}, {"utc", "true"}}},
                  {"rpc", {{"use_manage_rpc", "true"}, {"manage_url", manager_url}, {"service_key", kServiceKey}}},
                  {"api", {{"addr", "127.0.0.1:" + std::to_string(t.port())}}},
                  {"cron.reindex_archived_files", {{"enabled", "false"}}}});
  t.Start();
}

class GuardedBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager with a small body budget and a small per-client cap.
    StartManager(manager_, db_, "http://127.0.0.1:1", {{"max_body_in_flight_mb", "16"}, {"max_client_connections", "8"}});
    ASSERT_TRUE(manager_.WaitServing()) << manager_.Log();
  }
  void TearDown() override { EXPECT_EQ(manager_.Stop(), 0) << manager_.Log(); }

  ConsoleDb db_;
  ProgramRunner manager_{TARNI_MANAGER_BIN, "tarni3/manager"};
};

// Every guarded route of every program answers a caller it cannot name
// after the head: the client has sent under a kilobyte of its body when the
// answer comes (401; 413 first for a body past the route's limit).
TEST_F(GuardedBodies, UnknownCallersAreAnsweredBeforeTheirBodies) {
  TwoConsoles consoles;
  consoles.Start(db_, manager_.Url());
  ASSERT_FALSE(HasFatalFailure());
  ProgramRunner transfer(TARNI_TRANSFER_BIN, "tarni3/transfer");
  StartTransfer(transfer, db_, manager_.Url());
  ASSERT_TRUE(transfer.WaitServing()) << transfer.Log();
  zone::testing::ZoneEnv zone("sqlite3");
  zone.StartServing();
  ASSERT_FALSE(HasFatalFailure());

  const std::string no_session = "x-us-authtype: 1\r\nx-us-token: 5f0000000000000000000001_nosuchsession\r\n";
  struct Case {
    const char* name;
    int port;
    std::string head;  // request line and fields, without the length
    size_t body;
    int status;
  } cases[] = {
      {"system console picture", consoles.admin().port(), "POST /admin/api/v1/pic HTTP/1.1\r\n", 30u << 20, 401},
      {"system console, no route", consoles.admin().port(), "POST /admin/api/v1/nothing HTTP/1.1\r\n", 60u << 10,
       401},
      {"system console list past its limit", consoles.admin().port(),
       "PUT /admin/api/v1/tarni/users/blacklist HTTP/1.1\r\n", 30u << 20, 413},
      {"company console picture", consoles.company().port(), "POST /tarni_admin/api/v1/pic HTTP/1.1\r\n",
       30u << 20, 401},
      {"company console, a bad token", consoles.company().port(),
       "POST /tarni_admin/api/v1/pic HTTP/1.1\r\nX-TARNI-ADMIN-AUTH: Bearer not.a.token\r\n", 30u << 20, 401},
      {"client route, no session", transfer.port(), "POST /tarni/api/v1/packages HTTP/1.1\r\n" + no_session,
       1000000, 401},
      {"client route, no token", transfer.port(), "PUT /tarni/api/v1/packages/p1/files HTTP/1.1\r\n", 1000000, 401},
      {"client route past its limit", transfer.port(), "POST /tarni/api/v1/packages HTTP/1.1\r\n" + no_session,
       30u << 20, 413},
      {"manager web session", manager_.port(), "POST /tarni/api/v1/keepalive HTTP/1.1\r\n" + no_session, 60000, 401},
      {"manager service route", manager_.port(), "POST /manager_private/api/v1/pkg_events HTTP/1.1\r\n", 8000000,
       401},
      {"zone node token", zone.prog.port(), "POST /zone/api/v1/nodes/tasks/state HTTP/1.1\r\n", 1000000, 401},
      {"zone node token, unknown node", zone.prog.port(),
       "POST /zone/api/v1/nodes/keepalive HTTP/1.1\r\nAuthorization: Bearer " +
           *utils::jwt::SignHS256({{"iss", "5f00000000000000000000aa"}}, "k") + "\r\n",
       60000, 401},
      {"zone manage-centre token", zone.prog.port(), "POST /zone/api/v1/upload HTTP/1.1\r\n", 1000000, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ht::SendAndAwaitEarlyAnswer(c.port, c.head + "Host: x\r\n", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_LT(a.sent_before, 1024u);
  }
  // Each program lived through it and still serves.
  for (int port : {consoles.admin().port(), consoles.company().port(), transfer.port(), manager_.port(),
                   zone.prog.port()}) {
    ht::RawConn c(port);
    c.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ht::StatusOf(c.ReadAnswer()), 0) << port;
  }
  // Refusals are counted, not logged one by one: the consoles write no
  // access record at their default level.
  EXPECT_EQ(transfer.Stop(), 0) << transfer.Log();
  EXPECT_EQ(consoles.admin().Log().find("\"latency_human\""), std::string::npos);
}

// 100 clients send 4 MiB bodies at once to a route that takes 8 MiB: the
// manager (budget 16 MiB) holds no more than its budget and a fixed
// overhead, and every client gets an answer.
TEST_F(GuardedBodies, BodyBudgetHoldsWithAHundredClients) {
  const std::string pid = std::to_string(manager_.pid());
  const long before = ht::ProcStatusKb("VmRSS", pid);
  ASSERT_GT(before, 0);
  constexpr int kClients = 100;
  constexpr size_t kBody = 4u << 20;
  std::atomic<int> answered{0}, read{0}, connected{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      ht::RawConn c(manager_.port(), 120000);
      // All connect first, then all send at once: the bodies are in flight together.
      ++connected;
      while (!go.load()) std::this_thread::yield();
      c.SendStream("POST /manager_private/api/v1/pkg_events HTTP/1.1\r\nHost: x\r\nx-tarni-service-key: " +
                       std::string(kServiceKey) + "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n",
                   kBody, 'x');
      int st = ht::StatusOf(c.ReadAnswer());
      if (st == 400 || st == 503) ++answered;  // the body is no JSON: 400 once read; 503 when it waited too long
      if (st == 400) ++read;
    });
  while (connected.load() < kClients) std::this_thread::yield();
  go = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_GT(read.load(), 0);
  const long peak = ht::ProcStatusKb("VmHWM", pid);
  // Without the budget the bodies alone would be 400 MiB.
  EXPECT_LT(peak - before, (16 + 48) << 10) << "kB held by the manager for " << kClients << " bodies";
  std::printf("manager grew by %ld kB for %d bodies of %zu bytes\n", peak - before, kClients, kBody);
}

// One client holds its cap of connections (8 here); its next connection is
// closed at once, while another client is served.
TEST_F(GuardedBodies, OneClientAtItsCapLeavesOthersServed) {
  auto served = [&](ht::RawConn& c) {
    c.Send("GET /tarni/api/v1/zones HTTP/1.1\r\nHost: x\r\n\r\n");
    return ht::StatusOf(c.ReadAnswer()) == 401;  // the session check answers
  };
  std::vector<std::unique_ptr<ht::RawConn>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<ht::RawConn>(manager_.port(), 15000, "127.0.0.2"));
    ASSERT_TRUE(served(*held.back())) << i;
  }
  ht::RawConn over(manager_.port(), 15000, "127.0.0.2");
  over.Send("GET /tarni/api/v1/zones HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(over.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  ht::RawConn other(manager_.port(), 15000, "127.0.0.3");
  EXPECT_TRUE(served(other)) << "a second client waits while the first holds its cap";
  for (auto& c : held) EXPECT_TRUE(served(*c)) << "the first client's connections still serve";
}

}  // namespace
}  // namespace tarni::admin::console::testing
