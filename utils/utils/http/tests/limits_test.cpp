// What one client, or many, may hold of the server: bodies before the caller
// is known, body bytes in flight, connections per client address and
// connections that only wait; and what the head checks hand on.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "utils/utils/config/ini.h"
#include "utils/utils/http/tests/test_util.h"

namespace tarni::utils::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::StartServer;
using testing::StatusOf;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A head check as the programs' sign-in checks are: it reads a field,
// refuses without it, hands the caller on and renews a token on the answer.
HandlerFunc SignIn(std::atomic<int>* runs) {
  return HeadCheck([runs](Context& c) {
    ++*runs;
    const std::string& who = c.req.Header("x-token");
    if (who.empty()) return c.Json(401, R"({"errno":101})");
    c.Set<std::string>("user", who);
    c.rsp.headers.Set("New_token", "renewed-" + who);
  });
}

void Who(Context& c) {
  const std::string* u = c.Get<std::string>("user");
  c.Text(200, (u ? *u : "none") + ":" + std::to_string(c.req.body.size()));
}

// The refusal comes while the client is still sending: the server decided
// on the head and did not wait for the body (30 MiB on a route that takes
// it; a path without a route, behind a global check, takes the server's
// default limit, and a body past a limit is refused first).
TEST(HttpLimits, UnauthenticatedBodyIsRefusedWhileTheClientSends) {
  std::atomic<int> runs{0};
  Router r;
  r.Use(SignIn(&runs));
  r.POST("/pic", {Who}, {.max_body_bytes = 32u << 20});
  auto s = StartServer(std::move(r));
  struct Case {
    const char* path;
    size_t body;
    int status;
  } cases[] = {{"/pic", 30u << 20, 401}, {"/no-such-route", 60u << 10, 401}, {"/no-such-route", 30u << 20, 413}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.body));
    auto a = testing::SendAndAwaitEarlyAnswer(s->Port(), std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\n",
                                             c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_LT(a.sent_before, 1024u);
  }
  // Signed in, the same body is read and served.
  RawConn c(s->Port());
  c.SendStream("POST /pic HTTP/1.1\r\nHost: x\r\nx-token: u1\r\nContent-Length: 31457280\r\n\r\n", 30u << 20, 'b');
  std::string ok = c.ReadAnswer();
  EXPECT_EQ(StatusOf(ok), 200);
  EXPECT_NE(ok.find("\r\n\r\nu1:31457280"), std::string::npos);
}

// What a head check Set and put on the answer reaches the route and the
// answer alike, whether it ran before the body (a body that comes later),
// with a body that came whole with its head, or without a body.
TEST(HttpLimits, HeadCheckValuesAndAnswerFieldsGoOn) {
  std::atomic<int> runs{0};
  Router r;
  r.POST("/x", {SignIn(&runs), Who});
  r.GET("/x", {SignIn(&runs), Who});
  ServerOptions o;
  o.workers = 2;
  auto s = StartServer(std::move(r), o);
  struct Case {
    const char* name;
    std::string first, later;
    const char* answer;
  } cases[] = {
      // The body follows the interim answer, which comes after the checks.
      {"body after its head",
       "POST /x HTTP/1.1\r\nHost: x\r\nx-token: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello",
       "a:5"},
      {"body with its head", "POST /x HTTP/1.1\r\nHost: x\r\nx-token: b\r\nContent-Length: 5\r\n\r\nhello", "", "b:5"},
      {"no body", "GET /x HTTP/1.1\r\nHost: x\r\nx-token: c\r\n\r\n", "", "c:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs = 0;
    RawConn conn(s->Port());
    conn.Send(c.first);
    if (!c.later.empty()) {
      std::string interim;
      char ch;
      while (interim.find("\r\n\r\n") == std::string::npos && ::recv(conn.fd(), &ch, 1, 0) == 1) interim += ch;
      ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
      EXPECT_EQ(runs.load(), 1) << "the check ran before the body was asked for";
      conn.Send(c.later);
    }
    std::string a = conn.ReadAnswer();
    EXPECT_EQ(StatusOf(a), 200) << a;
    EXPECT_NE(a.find(std::string("New_token: renewed-") + c.answer[0]), std::string::npos) << a;
    EXPECT_NE(a.find(std::string("\r\n\r\n") + c.answer), std::string::npos) << a;
    EXPECT_EQ(runs.load(), 1);
  }
}

// 32 clients send 2 MiB bodies at once against a budget of 8 MiB: bodies
// wait for room, none is refused, and the bodies held by the handlers never
// add up to more than the budget.
TEST(HttpLimits, BodyBudgetHoldsWithManyClients) {
  std::atomic<size_t> held{0}, most{0};
  Router r;
  r.POST("/in", {[&](Context& c) {
           size_t now = held += c.req.body.size();
           size_t m = most.load();
           while (now > m && !most.compare_exchange_weak(m, now)) {
           }
           std::this_thread::sleep_for(10ms);
           held -= c.req.body.size();
           c.Text(200, std::to_string(c.req.body.size()));
         }},
         {.max_body_bytes = 4u << 20});
  ServerOptions o;
  o.workers = 16;
  o.body_budget_bytes = 8u << 20;
  o.body_budget_wait = 60s;
  auto s = StartServer(std::move(r), o);
  constexpr int kClients = 32;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      RawConn c(s->Port(), 60000);
      c.SendStream("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n", 2u << 20, 'b');
      if (StatusOf(c.ReadAnswer()) == 200) ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_LE(most.load(), o.body_budget_bytes);
  EXPECT_GT(most.load(), 0u);
}

// A body that finds no room within the wait is answered 503; one larger
// than the whole budget 413; a chunked body takes its room as it grows.
TEST(HttpLimits, BodyBudgetRefusals) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> holding{0};
  Router r;
  r.POST("/hold", {[&](Context& c) {
           ++holding;
           std::unique_lock<std::mutex> l(mu);
           cv.wait(l, [&] { return release; });
           c.Text(200, std::to_string(c.req.body.size()));
         }},
         {.max_body_bytes = 4u << 20});
  r.POST("/in", {[](Context& c) { c.Text(200, std::to_string(c.req.body.size())); }}, {.max_body_bytes = 4u << 20});
  ServerOptions o;
  o.body_budget_bytes = 1u << 20;
  o.body_budget_wait = 300ms;
  auto s = StartServer(std::move(r), o);

  RawConn holder(s->Port());
  holder.SendStream("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", 1u << 20, 'h');
  for (int i = 0; i < 500 && holding.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding.load(), 1);
  {
    SCOPED_TRACE("no room within the wait");
    RawConn c(s->Port());
    c.Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    EXPECT_EQ(StatusOf(c.ReadAnswer()), 503);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(StatusOf(holder.ReadAnswer()), 200);
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"larger than the budget", "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"room again", "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s->Port());
    conn.Send(c.request);
    EXPECT_EQ(StatusOf(conn.ReadAnswer()), c.status);
  }
  auto chunked = [&](size_t total) {
    RawConn conn(s->Port());
    conn.Send("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string piece = "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
    for (size_t sent = 0; sent < total && conn.Send(piece); sent += 0x4000) {
    }
    conn.Send("0\r\n\r\n");
    return conn.ReadAnswer();
  };
  std::string small = chunked(512u << 10);
  EXPECT_EQ(StatusOf(small), 200);
  EXPECT_NE(small.find("\r\n\r\n524288"), std::string::npos);
  EXPECT_EQ(StatusOf(chunked(3u << 20)), 413) << "a chunked body past the budget";
}

// One client holds its cap of connections: its next one is closed at
// once, while another client is served; 127.0.0.1 and trusted proxies are
// not capped.
TEST(HttpLimits, PerClientCapLeavesOthersServed) {
  Router r;
  r.GET("/ok", {[](Context& c) { c.Text(200, "ok"); }});
  ServerOptions o;
  o.max_client_connections = 3;
  o.trusted_proxies = {"127.0.0.4"};
  o.refusal_summary_interval = 100ms;
  auto s = StartServer(std::move(r), o);
  auto served = [&](RawConn& c) {
    c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    return StatusOf(c.ReadAnswer()) == 200;
  };
  std::vector<std::unique_ptr<RawConn>> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(std::make_unique<RawConn>(s->Port(), 15000, "127.0.0.2"));
    ASSERT_TRUE(first.back()->ok());
    EXPECT_TRUE(served(*first.back())) << i;
  }
  RawConn over(s->Port(), 15000, "127.0.0.2");
  over.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(over.ReadAll(&closed), "");
  EXPECT_TRUE(closed) << "the connection past the cap stays open";
  RawConn other(s->Port(), 15000, "127.0.0.3");
  EXPECT_TRUE(served(other)) << "another client is not served while the first holds its cap";
  for (const char* exempt : {"127.0.0.1", "127.0.0.4"}) {
    SCOPED_TRACE(exempt);
    std::vector<std::unique_ptr<RawConn>> many;
    for (int i = 0; i < 5; ++i) {
      many.push_back(std::make_unique<RawConn>(s->Port(), 15000, exempt));
      EXPECT_TRUE(served(*many.back())) << i;
    }
  }
  // Once one of its connections ends, the first client gets one again.
  first.erase(first.begin());
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    RawConn c(s->Port(), 15000, "127.0.0.2");
    again = served(c);
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
}

// Near the connection cap, connections that only wait are closed after
// idle_timeout_near_cap, so a client waiting in the listen queue is served
// long before the idle and read time-outs; a connection with a request
// under way is left alone.
TEST(HttpLimits, WaitingConnectionsGiveWayNearTheCap) {
  Router r;
  r.GET("/ok", {[](Context& c) { c.Text(200, "ok"); }});
  ServerOptions o;
  o.max_connections = 8;
  o.idle_timeout_near_cap = 300ms;
  auto s = StartServer(std::move(r), o);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<RawConn>(s->Port(), 2000));
    if (i % 2 == 0) {  // idle keep-alive after an answer, or new and silent
      idle.back()->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(StatusOf(idle.back()->ReadAnswer()), 200);
    }
  }
  RawConn busy(s->Port());
  busy.Send("GET /ok HTTP/1.1\r\nHost: x\r\n");  // half a head
  RawConn last(s->Port());
  for (int i = 0; i < 200 && s->AcceptedConnections() < 8; ++i) std::this_thread::sleep_for(10ms);
  RawConn queued(s->Port(), 20000);
  auto t0 = std::chrono::steady_clock::now();
  queued.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(queued.ReadAnswer()), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  // Closed until the server is below the mark again (those that had
  // waited long enough at the sweep).
  int closed_idle = 0;
  for (auto& c : idle) {
    bool closed = false;
    c->ReadAll(&closed);
    closed_idle += closed;
  }
  EXPECT_GE(closed_idle, 1);
  busy.Send("\r\n");
  EXPECT_EQ(StatusOf(busy.ReadAnswer()), 200) << "a request under way was cut";
}

// After many large bodies the process gives their memory back.
TEST(HttpLimits, LargeBodiesGiveTheirMemoryBack) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
  Router r;
  r.POST("/in", {[](Context& c) { c.Text(200, std::to_string(c.req.body.size())); }}, {.max_body_bytes = 2u << 20});
  ServerOptions o;
  o.workers = 16;
  o.io_threads = 4;
  o.body_budget_bytes = 512u << 20;
  auto s = StartServer(std::move(r), o);
  long before = testing::ProcStatusKb("VmRSS");
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 100; ++i)
      clients.emplace_back([&] {
        RawConn c(s->Port(), 60000);
        c.SendStream("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", 1u << 20, 'b');
        if (StatusOf(c.ReadAnswer()) == 200) ++ok;
      });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 100);
  }
  long after = testing::ProcStatusKb("VmRSS");
  EXPECT_LT(after - before, 48 << 10) << "kB kept after the bodies ended";
}

TEST(HttpLimits, RequestLoggerFollowsTheServersRule) {
  std::mutex mu;
  std::vector<std::string> lines;
  Router r;
  r.GET("/ok", {[](Context& c) { c.Text(200, "ok"); }});
  ServerOptions o;
  o.log_requests = true;
  o.request_logger = [&](const Request& req, const Response& rsp, std::chrono::nanoseconds took) {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(std::to_string(rsp.status) + " " + req.path + (took.count() > 0 ? "" : " no time"));
  };
  auto s = StartServer(std::move(r), o);
  RawConn c(s->Port());
  for (const char* path : {"/ok", "/nothing", "/ok"}) {
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadAnswer();
  }
  s->Stop();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"200 /ok", "200 /ok"})) << "a refusal was logged on its own";
}

TEST(HttpLimits, ServerSettingsFromAProfile) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;
    bool ok;
    size_t budget, per_client;
    bool debug;
    std::vector<std::string> proxies;
  } cases[] = {
      {{}, true, ServerOptions{}.body_budget_bytes, ServerOptions{}.max_client_connections, false, {}},
      {{{"max_body_in_flight_mb", "64"}, {"max_client_connections", "0"}, {"debug", "true"}},
       true, 64u << 20, 0, true, {}},
      {{{"trusted_proxies", "10.0.0.1, 10.0.0.2"}}, true, ServerOptions{}.body_budget_bytes,
       ServerOptions{}.max_client_connections, false, {"10.0.0.1", "10.0.0.2"}},
      {{{"max_body_in_flight_mb", "0"}}, false, 0, 0, false, {}},
      {{{"max_client_connections", "many"}}, false, 0, 0, false, {}},
      {{{"debug", "perhaps"}}, false, 0, 0, false, {}},
  };
  for (const auto& c : cases) {
    config::Section sec("api");
    for (const auto& [k, v] : c.keys) sec.Set(k, v);
    ServerOptions o;
    Status st = ApplyServerSettings(sec, &o);
    EXPECT_EQ(st.ok(), c.ok) << (c.keys.empty() ? "" : c.keys[0].first);
    if (!c.ok) {
      EXPECT_NE(st.error().message.find(c.keys[0].first), std::string::npos) << st.error().message;
      continue;
    }
    EXPECT_EQ(o.body_budget_bytes, c.budget);
    EXPECT_EQ(o.max_client_connections, c.per_client);
    EXPECT_EQ(o.log_requests, c.debug);
    EXPECT_EQ(o.trusted_proxies, c.proxies);
  }
}

}  // namespace
}  // namespace tarni::utils::http
