/*
 * Drives the server over real loopback connections, and the router directly in one test, through
 * routing, middleware, limits, time-outs, framing and shutdown. A test fills a Router, moves it
 * into a server with the options it needs, and reads the port once the server is up. CallAPI is
 * used where a complete answer is enough, RawConn where exact bytes, pipelining or the closing of
 * the connection matter. Handlers run on server threads, so the state they change for a test is
 * atomic or guarded by a mutex. Time-outs that a test waits for are set short.
 */
#include <csignal>
#include <atomic>
#include <mutex>

#include "utils/utils/http/client.h"
#include "utils/utils/http/tests/test_util.h"

namespace tarni::utils::http {
namespace {

using namespace std::chrono_literals;
using testing::Base;
using testing::RawConn;
using testing::StartServer;

TEST(HttpServer, RoutesParametersAndQuery) {
  Router r;
  // Shows the path parameter and the query value in one answer, so decoding of both can be
  // compared as plain text: "a%20b" comes back as "a b".
  r.GET("/api/files/:id", {[](Context& c) { c.Text(200, "param " + c.req.Param("id") + " q=" + c.req.Query("q")); }});
  // Registered after the route with :id, yet it has to win for its own path: a literal segment
  // goes before a parameter whatever the order of registration.
  r.GET("/api/files/special", {[](Context& c) { c.Text(200, "static"); }});
  r.GET("/api/packages/:id/files/:fid", {[](Context& c) { c.Text(200, c.req.Param("id") + "/" + c.req.Param("fid")); }});
  r.POST("/api/files/:id", {[](Context& c) { c.Text(201, "posted " + c.req.Param("id")); }});
  // The rest of the path is captured with its leading slash, so /static/a/b/c.txt gives
  // "/a/b/c.txt".
  r.GET("/static/*path", {[](Context& c) { c.Text(200, c.req.Param("path")); }});
  auto s = StartServer(std::move(r));
  // Two rows are easy to misread. "a%2Fb" stays one segment and is decoded only afterwards, so :id
  // becomes "a/b". PUT on a path that has other methods gives 405, while a path without any route
  // gives 404.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/files/f1?q=a%20b&x=1", 200, "param f1 q=a b"},
      {"GET", "/api/files/special", 200, "static"},
      {"GET", "/api/files/a%2Fb", 200, "param a/b q="},
      {"GET", "/api/packages/p1/files/f2", 200, "p1/f2"},
      {"POST", "/api/files/f3", 201, "posted f3"},
      {"GET", "/static/a/b/c.txt", 200, "/a/b/c.txt"},
      {"GET", "/api/nothing", 404, "404 page not found"},
      {"PUT", "/api/files/f1", 405, "405 method not allowed"},
  };
  for (const auto& c : cases) {
    auto rsp = CallAPI(c.method, Base(*s) + c.path, "", nullptr, 10s);
    ASSERT_TRUE(rsp.ok()) << rsp.error();
    EXPECT_EQ(rsp->status, c.status) << c.path;
    EXPECT_EQ(rsp->body, c.body) << c.path;
  }
}

// Routes through the same segment positions name them differently; each
// handler reads the names of its own route, whichever route came first.
TEST(HttpRouter, EachRouteReadsItsOwnParameterNames) {
  // Lists the parameters in the order they are stored, so the expected strings check names, values
  // and order together.
  auto echo = HandlersChain{[](Context& c) {
    std::string out;
    for (const auto& [k, v] : c.req.params) out += k + "=" + v + ";";
    c.Text(200, out);
  }};
  Router r;
  // The GET, POST and DELETE routes under /zones share their second segment but call it id,
  // zone_id, zid and key. A router that kept one name for each position would give the first
  // route's name to all of them.
  r.GET("/zones/:id", echo);
  r.GET("/zones/:zone_id/nodes/:node_id", echo);
  r.POST("/zones/:zid/nodes", echo);
  r.DELETE("/zones/:key", echo);  // same node as GET "/zones/:id", another method
  auto g = r.Group("/files");
  g.GET("/*path", echo);
  g.PUT("/*rest", echo);
  struct Case {
    const char* method;
    const char* path;
    const char* params;
  } cases[] = {
      {"GET", "/zones/z1", "id=z1;"},
      {"GET", "/zones/z1/nodes/n2", "zone_id=z1;node_id=n2;"},
      {"POST", "/zones/z1/nodes", "zid=z1;"},
      {"DELETE", "/zones/z1", "key=z1;"},
      {"HEAD", "/zones/z1/nodes/n2", "zone_id=z1;node_id=n2;"},  // HEAD is served by GET, with its names
      {"GET", "/files/a/b", "path=/a/b;"},
      {"PUT", "/files/a/b", "rest=/a/b;"},
  };
  for (const auto& c : cases) {
    // The router is called directly, without a server or socket, so a failure here points at the
    // matching itself.
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response rsp;
    r.Serve(req, rsp);
    EXPECT_EQ(rsp.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(rsp.body, c.params) << c.method << " " << c.path;
    // Serve leaves the parameters on the request, so they can still be asked for by name after it
    // returns.
    if (std::string(c.path) == "/zones/z1/nodes/n2" && std::string(c.method) == "GET") {
      EXPECT_EQ(req.Param("zone_id"), "z1");
      EXPECT_EQ(req.Param("id"), "");  // not a name of this route
    }
  }
}

TEST(HttpServer, TrailingSlashRemovalRoutesTheShortPath) {
  Router r;
  r.StripTrailingSlash(true);
  // Puts the path as the middleware sees it on the answer, which shows that the slash was removed
  // before the chain ran and not merely ignored while matching.
  r.Use([](Context& c) { c.rsp.headers.Set("X-Path", c.req.path); });
  r.GET("/api/items", {[](Context& c) { c.Text(200, "items q=" + c.req.Query("q")); }});
  r.POST("/api/items/:id", {[](Context& c) { c.Text(200, "item " + c.req.Param("id")); }});
  // The root path consists of a slash alone and must survive the removal, as the row for "/"
  // checks.
  r.GET("/", {[](Context& c) { c.Text(200, "root"); }});
  auto s = StartServer(std::move(r));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    // The path the middleware should have seen, which can differ from the one that was matched:
    // "/api/items//" is seen as "/api/items/".
    const char* seen;
  } cases[] = {
      {"GET", "/api/items/?q=1", 200, "items q=1", "/api/items"},
      {"GET", "/api/items", 200, "items q=", "/api/items"},
      {"POST", "/api/items/7/", 200, "item 7", "/api/items/7"},  // a body route: the head checks see it too
      {"GET", "/", 200, "root", "/"},
      {"GET", "/api/items//", 200, "items q=", "/api/items/"},  // one "/" goes; the router skips empty segments
  };
  for (const auto& c : cases) {
    // POST gets a body of one byte, so that case goes the way of a request with a body.
    auto rsp = CallAPI(c.method, Base(*s) + c.path, std::string(c.method) == "POST" ? "x" : "", nullptr, 10s);
    ASSERT_TRUE(rsp.ok()) << rsp.error();
    EXPECT_EQ(rsp->status, c.status) << c.path;
    EXPECT_EQ(rsp->body, c.body) << c.path;
    EXPECT_EQ(rsp->Header("X-Path"), c.seen) << c.path;
  }
}

TEST(HttpServer, OwnAnswersForMissingRoutesAndMethodsRunAfterTheMiddleware) {
  Router r;
  r.Use([](Context& c) {
    // The header is set after Next returns, when the handler has already filled the answer. It
    // still has to reach the client, so nothing may be sent before the whole chain is done.
    c.Next();
    c.rsp.headers.Set("X-Seen", "1");
  });
  // The only method on this path, which makes the GET below a wrong method and not a missing
  // route.
  r.POST("/jobs", {[](Context& c) { c.Json(200, "{}"); }});
  r.NoRoute([](Context& c) { c.Json(404, R"({"data":"Not Found"})"); });
  // Sets a status and no text, so the empty body expected below shows that the default 405 text is
  // not added.
  r.NoMethod([](Context& c) { c.Status(405); });
  auto s = StartServer(std::move(r));
  auto missing = CallAPI("POST", Base(*s) + "/other", "", nullptr, 10s);
  ASSERT_TRUE(missing.ok());
  // The middleware registered with Use also wraps the answer for a path without a route, hence the
  // X-Seen check.
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"data":"Not Found"})");
  EXPECT_EQ(missing->Header("X-Seen"), "1");
  auto method = CallAPI("GET", Base(*s) + "/jobs", "", nullptr, 10s);
  ASSERT_TRUE(method.ok());
  EXPECT_EQ(method->status, 405);
  EXPECT_EQ(method->body, "");
}

TEST(HttpServer, BodiesOnEveryMethod) {
  Router r;
  auto echo = [](Context& c) { c.Text(200, c.req.method + ":" + c.req.body); };
  // One handler under five methods. GET and DELETE are the interesting ones, because their bodies
  // are easily dropped by a client or a server.
  for (const char* m : {"GET", "DELETE", "POST", "PUT", "PATCH"}) r.Handle(m, "/echo", {echo});
  auto s = StartServer(std::move(r));
  for (const char* m : {"GET", "DELETE", "POST", "PUT", "PATCH"}) {
    auto rsp = CallAPI(m, Base(*s) + "/echo", R"({"ids":["a","b"]})", nullptr, 10s);
    ASSERT_TRUE(rsp.ok()) << rsp.error();
    // The method in front of the body proves that the request was not turned into another method
    // on the way.
    EXPECT_EQ(rsp->body, std::string(m) + R"(:{"ids":["a","b"]})");
  }
}

TEST(HttpServer, MiddlewareOrderChecksAndValues) {
  std::mutex mu;
  std::vector<std::string> trace;
  // Called from the handlers on server threads, so the lock is needed even though requests are
  // sent one after another.
  auto mark = [&](std::string s) {
    std::lock_guard<std::mutex> l(mu);
    trace.push_back(std::move(s));
  };
  Router r;
  // Calling Next runs the rest of the chain inside this function, which is why "global-out" comes
  // after the handler.
  r.Use([&](Context& c) {
    mark("global-in");
    c.Next();
    mark("global-out");
  });
  // This one returns without calling Next, and the chain goes on by itself. Next is needed only by
  // a function with work to do afterwards.
  auto g = r.Group("/g", {[&](Context& c) { mark("group"); }});
  auto check = [&](Context& c) {
    mark("check");
    // Writing an answer here ends the chain: the handler is skipped, as the second trace shows.
    if (c.req.Header("x-user").empty()) return c.Json(401, R"({"errno":101})");
    c.Set<std::string>("user", c.req.Header("x-user"));
  };
  g.GET("/h", {check, [&](Context& c) {
                 mark("handler");
                 // Get gives a pointer, null when nothing was stored under the name, so it is
                 // tested before use.
                 const std::string* u = c.Get<std::string>("user");
                 c.Text(200, u ? *u : "none");
               }});
  auto s = StartServer(std::move(r));

  // The header map holds a list of values for each name, hence the inner braces.
  HeaderMap h{{"x-user", {"u7"}}};
  auto rsp = CallAPI("GET", Base(*s) + "/g/h", "", &h, 10s);
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(rsp->body, "u7");
  {
    // The block gives the mutex back before the next request. Holding it would stop the handlers
    // in mark, and the call would run into its time-out.
    std::lock_guard<std::mutex> l(mu);
    // The answer leaves only after the chain has ended, so "global-out" is already in the trace
    // when CallAPI returns.
    EXPECT_EQ(trace, (std::vector<std::string>{"global-in", "group", "check", "handler", "global-out"}));
    trace.clear();
  }
  rsp = CallAPI("GET", Base(*s) + "/g/h", "", nullptr, 10s);
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(rsp->status, 401);
  std::lock_guard<std::mutex> l(mu);
  // "global-out" is present although the check refused: functions already entered still finish
  // their work after Next.
  EXPECT_EQ(trace, (std::vector<std::string>{"global-in", "group", "check", "global-out"}));
}

TEST(HttpServer, ThrowingHandlerAnswers500AndServerGoesOn) {
  Router r;
  // Placed in front of the routes so that it encloses their handlers and can turn an exception
  // into an answer.
  r.Use(Recovery());
  r.GET("/boom", {[](Context&) { throw std::runtime_error("broken handler"); }});
  r.GET("/ok", {[](Context& c) { c.Text(200, "fine"); }});
  Router bare;  // without Recovery the server itself still answers 500
  // Throws an int, which a handler for std::exception would not catch, so the server needs a catch
  // for everything.
  bare.GET("/boom", {[](Context&) -> void { throw 42; }});
  auto s = StartServer(std::move(r));
  auto b = StartServer(std::move(bare));
  // Repeated, because a worker thread lost to the first exception might go unnoticed after a
  // single round.
  for (int i = 0; i < 3; ++i) {
    auto rsp = CallAPI("GET", Base(*s) + "/boom", "", nullptr, 10s);
    ASSERT_TRUE(rsp.ok());
    EXPECT_EQ(rsp->status, 500);
    auto ok = CallAPI("GET", Base(*s) + "/ok", "", nullptr, 10s);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->body, "fine");
    auto rb = CallAPI("GET", Base(*b) + "/boom", "", nullptr, 10s);
    ASSERT_TRUE(rb.ok());
    EXPECT_EQ(rb->status, 500);
  }
}

TEST(HttpServer, HeaderAndBodyLimits) {
  Router r;
  r.POST("/in", {[](Context& c) { c.Text(200, std::to_string(c.req.body.size())); }});
  ServerOptions o;
  // Both limits are far below the defaults, so small requests are enough to pass them: 8000 header
  // bytes against 4096 here.
  o.max_header_bytes = 4096;
  o.max_body_bytes = 1000;
  auto s = StartServer(std::move(r), o);

  {  // head too large
    RawConn c(s->Port());
    ASSERT_TRUE(c.ok());
    c.Send("POST /in HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n");
    std::string a = c.ReadAll();
    // Searching with rfind from position 0 matches only at the very start, so this tests for a
    // prefix; 0u means found there.
    EXPECT_EQ(a.rfind("HTTP/1.1 431", 0), 0u) << a.substr(0, 40);
  }
  {  // declared body too large: answered before the body is sent
    RawConn c(s->Port());
    // No body byte follows. The server has to answer from the declared 5000 alone, or ReadAll
    // would wait until a time-out.
    c.Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
    std::string a = c.ReadAll();
    EXPECT_EQ(a.rfind("HTTP/1.1 413", 0), 0u) << a.substr(0, 40);
  }
  // Through the client, a large body that is being sent still gets the answer.
  auto rsp = CallAPI("POST", Base(*s) + "/in", std::string(200000, 'b'), nullptr, 10s);
  // The call has to succeed as a transfer: a server that simply closed while the client was still
  // writing could turn the 413 into a connection error.
  ASSERT_TRUE(rsp.ok()) << rsp.error();
  EXPECT_EQ(rsp->status, 413);
  {  // chunked body beyond the limit
    RawConn c(s->Port());
    // 7d0 is hexadecimal for 2000. A chunked request declares no total, so here the limit can only
    // be noticed while the chunks are read.
    c.Send("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'c') +
           "\r\n0\r\n\r\n");
    std::string a = c.ReadAll();
    EXPECT_EQ(a.rfind("HTTP/1.1 413", 0), 0u) << a.substr(0, 40);
  }
  // Exactly the limit of 1000 is accepted; only more than that is refused.
  rsp = CallAPI("POST", Base(*s) + "/in", std::string(1000, 'd'), nullptr, 10s);
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(rsp->status, 200);
  EXPECT_EQ(rsp->body, "1000");
  {  // garbage request line
    RawConn c(s->Port());
    // Ended with a blank line, so the server has a complete head to judge and does not wait for
    // more.
    c.Send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(c.ReadAll().rfind("HTTP/1.1 400", 0), 0u);
  }
}

TEST(HttpServer, SlowAndHalfClosedClientsAreClosedOthersServed) {
  Router r;
  r.GET("/ok", {[](Context& c) { c.Text(200, "ok"); }});
  r.POST("/ok", {[](Context& c) { c.Text(200, "got " + c.req.body); }});
  ServerOptions o;
  // Both time-outs are 400 ms: the first is for requests that have begun, the second for
  // connections that wait without one.
  o.read_timeout = 400ms;
  o.idle_timeout = 400ms;
  auto s = StartServer(std::move(r), o);

  RawConn slow(s->Port());
  ASSERT_TRUE(slow.Send("GET /ok HTTP/1.1\r\nHost: x\r\n"));  // never finished
  RawConn slow_body(s->Port());
  // Three of the ten declared bytes, so the head is complete and the server is left waiting for
  // the body.
  ASSERT_TRUE(slow_body.Send("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  RawConn idle(s->Port());  // connects and says nothing

  // Meanwhile other connections are served.
  auto rsp = CallAPI("GET", Base(*s) + "/ok", "", nullptr, 10s);
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(rsp->body, "ok");

  // Those that began a request are told 408; the silent one is just closed.
  for (auto [c, status] : {std::pair{&slow, "HTTP/1.1 408"}, {&slow_body, "HTTP/1.1 408"}, {&idle, ""}}) {
    // Measured anew for each connection. All three time-outs run side by side, so later ones may
    // already have ended.
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    std::string a = c->ReadAll(&closed);
    EXPECT_TRUE(closed);
    // Twelve characters cover "HTTP/1.1 408". For the silent connection the answer is empty, and
    // so is the expected text.
    EXPECT_EQ(a.substr(0, 12), status);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }

  {  // a half-closed client that sent its whole request still gets the answer
    RawConn c(s->Port());
    c.Send("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    // Ends only the sending direction. The server sees the end of the stream, while the client can
    // still receive.
    c.ShutdownWrite();
    bool closed = false;
    std::string a = c.ReadAll(&closed);
    EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(a.find("got hi"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  {  // a half-closed client with half a request is closed without an answer
    RawConn c(s->Port());
    // Two of 20 bytes and then the end of the stream: the request can never become complete, so
    // there is nothing to answer.
    c.Send("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nhi");
    c.ShutdownWrite();
    bool closed = false;
    EXPECT_EQ(c.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
  }
  // The slow and broken connections must not have used up anything that later clients need.
  rsp = CallAPI("GET", Base(*s) + "/ok", "", nullptr, 10s);
  ASSERT_TRUE(rsp.ok());
}

TEST(HttpServer, KeepAliveAndPipelining) {
  Router r;
  r.GET("/n/:v", {[](Context& c) { c.Text(200, c.req.Param("v")); }});
  auto s = StartServer(std::move(r));
  RawConn c(s->Port());
  // Both requests go out in one send, so the second may already lie in the server's buffer while
  // the first is answered. It has to be kept and served without waiting for more bytes.
  c.Send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string a1 = c.ReadAnswer();
  EXPECT_NE(a1.find("\r\n\r\n1"), std::string::npos);
  std::string a2 = c.ReadAnswer();
  EXPECT_NE(a2.find("\r\n\r\n2"), std::string::npos) << a2;
  // Connection: close makes the server end the connection after this answer, which the empty
  // ReadAll below confirms.
  c.Send("GET /n/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string a3 = c.ReadAnswer();
  EXPECT_NE(a3.find("\r\n\r\n3"), std::string::npos);
  bool closed = false;
  EXPECT_EQ(c.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  // All three answers came over the same connection.
  EXPECT_EQ(s->AcceptedConnections(), 1u);
}

TEST(HttpServer, StopWaitsForBusyRequestAndClosesIdle) {
  // Set by the handler and polled by the test, so it has to be atomic.
  std::atomic<bool> entered{false};
  Router r;
  r.GET("/slow", {[&](Context& c) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    c.Text(200, "done");
  }});
  auto s = StartServer(std::move(r));
  // Never sends anything. Stop has to close it without waiting for a request.
  RawConn idle(s->Port());
  std::string answer;
  // The slow request needs a thread of its own, because the test calls Stop while it is under way.
  // The answer string is read only after the join, so it needs no lock.
  std::thread t([&] {
    auto rsp = CallAPI("GET", Base(*s) + "/slow", "", nullptr, 10s);
    if (rsp.ok()) answer = rsp->body;
  });
  // Waits up to 5 seconds for the handler to be entered. Stopping earlier could refuse the request
  // before it was busy, and the test would then show nothing.
  for (int i = 0; i < 1000 && !entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(entered);
  s->Stop();
  t.join();
  // The handler was still sleeping when Stop was called, so this text proves that a running
  // request is finished and its answer delivered.
  EXPECT_EQ(answer, "done");
  bool closed = false;
  idle.ReadAll(&closed);
  EXPECT_TRUE(closed);
  // After the stop nothing listens on the port, so the call has to fail as a whole, not return a
  // status.
  auto rsp = CallAPI("GET", Base(*s) + "/slow", "", nullptr, 2s);
  EXPECT_FALSE(rsp.ok());
}

TEST(HttpServer, ListenAddressForms) {
  // Port 0 lets the system choose a free port, so the tests do not collide. The real number comes
  // from Port() after the start.
  for (const char* addr : {"127.0.0.1:0", ":0", "[::1]:0", "localhost:0"}) {
    Router r;
    r.GET("/", {[](Context& c) { c.Text(200, "root"); }});
    ServerOptions o;
    o.addr = addr;
    o.workers = 1;
    o.io_threads = 1;
    // Built directly and not through StartServer, because the address and the result of Start are
    // what is tested here.
    Server s(std::move(r), o);
    ASSERT_TRUE(s.Start().ok()) << addr;
    EXPECT_GT(s.Port(), 0);
    std::string host = std::string(addr) == "[::1]:0" ? "[::1]" : "127.0.0.1";
    auto rsp = CallAPI("GET", "http://" + host + ":" + std::to_string(s.Port()) + "/", "", nullptr, 10s);
    ASSERT_TRUE(rsp.ok()) << addr << " " << rsp.error();
    EXPECT_EQ(rsp->body, "root");
  }
  // No port at all, a port above 65535, and a port that is not a number. The constructor accepts
  // them, and Start reports the failure.
  for (const char* bad : {"nohost", "1.2.3.4:99999", ":x"}) {
    Server s(Router(), ServerOptions{.addr = bad});
    EXPECT_FALSE(s.Start().ok()) << bad;
  }
}

TEST(HttpServer, ServiceKeyMiddleware) {
  Router r;
  r.GET("/p", {RequireServiceKey("s3cret-key"), [](Context& c) { c.Text(200, "in"); }});
  // An empty key must not mean "no check": this route refuses everybody, even a caller who sends
  // an empty key that would compare as equal.
  r.GET("/none", {RequireServiceKey(""), [](Context& c) { c.Text(200, "in"); }});
  auto s = StartServer(std::move(r));
  struct Case {
    const char* path;
    const char* key;  // null: no header
    int status;
  } cases[] = {
      {"/p", "s3cret-key", 200}, {"/p", nullptr, 401},  {"/p", "s3cret-kez", 401},
      {"/p", "s3cret-key2", 401}, {"/p", "", 401},       {"/none", "", 401},
      {"/none", "anything", 401},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    // A null key sends no header at all, which is a different case from a header with an empty
    // value; both have to be refused.
    if (c.key) AddServiceKey(h, c.key);
    auto rsp = CallAPI("GET", Base(*s) + c.path, "", &h, 10s);
    ASSERT_TRUE(rsp.ok());
    EXPECT_EQ(rsp->status, c.status) << c.path << " " << (c.key ? c.key : "(none)");
    if (c.status == 401) {
      // The same body whatever was wrong, so a caller cannot tell a missing key from a wrong one.
      EXPECT_EQ(rsp->body, R"({"errno":101,"errmsg":"unauthorized"})");
    }
  }
  // The pairs cover a difference in the last character and a prefix on either side, so neither
  // argument's length alone may decide how much is compared.
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("ab", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abcd", "abc"));
}

}  // namespace
}  // namespace tarni::utils::http

namespace tarni::utils::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpServer, KeepAliveConnectionClosedAfterIdleTimeout) {
  Router r;
  r.GET("/ok", {[](Context& c) { c.Text(200, "ok"); }});
  ServerOptions o;
  // Starts to count once the answer is out, since the client then sends nothing more.
  o.idle_timeout = 300ms;
  auto s = testing::StartServer(std::move(r), o);
  testing::RawConn c(s->Port());
  c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadAnswer().find("\r\n\r\nok"), std::string::npos);
  bool closed = false;
  // Empty as well as closed: between requests no new one has begun, so no 408 is sent before the
  // close.
  EXPECT_EQ(c.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
}

// The idle time-out counts from the end of the last answer, not from the
// connection's first wait: a connection asked more often than that stays
// open across several time-outs' length, then closes once it was silent for
// one (answers written by a worker and by the I/O thread alike).
TEST(HttpServer, IdleTimeoutCountsFromTheLastAnswer) {
  // With 0 the handlers run on the I/O threads, otherwise on the worker pool. The two paths finish
  // an answer on different threads, and both have to restart the idle time.
  for (int workers : {64, 0}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    Router r;
    r.GET("/ok", {[](Context& c) { c.Text(200, "ok"); }});
    ServerOptions o;
    // Far more than the gaps, so a loaded machine cannot close it early.
    o.idle_timeout = 3000ms;
    o.workers = workers;
    auto s = testing::StartServer(std::move(r), o);
    testing::RawConn c(s->Port());
    // Ten requests 400 ms apart: open longer than one time-out in all.
    for (int i = 0; i < 10; ++i) {
      // Nine gaps of 400 ms make 3600 ms, more than the time-out of 3000 ms, while each gap alone
      // is far below it. Counting from the first wait would close the connection before the last
      // request.
      if (i > 0) std::this_thread::sleep_for(400ms);
      c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(c.ReadAnswer().find("\r\n\r\nok"), std::string::npos) << "request " << i;
    }
    bool closed = false;
    EXPECT_EQ(c.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
    // One accepted connection rules out that a close in between was hidden by a new connection.
    EXPECT_EQ(s->AcceptedConnections(), 1u);
  }
}

TEST(HttpServer, SigtermStopsCleanly) {
  Router r;
  r.GET("/ok", {[](Context& c) { c.Text(200, "ok"); }});
  ServerOptions o;
  // Without this the signal would meet its default action and end the whole test process.
  o.handle_signals = true;
  auto s = testing::StartServer(std::move(r), o);
  ASSERT_TRUE(CallAPI("GET", testing::Base(*s) + "/ok", "", nullptr, 10s).ok());
  // Wait blocks until the server has stopped, so it gets a thread of its own while this one raises
  // the signal.
  std::thread waiter([&] { s->Wait(); });
  ::raise(SIGTERM);
  waiter.join();  // returns once the signal stopped the server
  EXPECT_FALSE(CallAPI("GET", testing::Base(*s) + "/ok", "", nullptr, 2s).ok());
}

}  // namespace
}  // namespace tarni::utils::http

namespace tarni::utils::http {
namespace {

TEST(HttpServer, AnswerHeadersCannotSplitTheAnswer) {
  Router r;
  r.GET("/h", {[](Context& c) {
    // The query value is decoded to "a", a line end and "Injected: 1". Written out as it is, it
    // would add a second field to the answer.
    c.rsp.headers.Set("X-Token", c.req.Query("v"));
    // The server sets the framing itself: "body" has four bytes, so the client must see 4 and not
    // 999, or it would wait for bytes that never come.
    c.rsp.headers.Set("Content-Length", "999");
    c.rsp.headers.Set("X-Fine", "yes");
    c.Text(200, "body");
  }});
  auto s = testing::StartServer(std::move(r));
  auto rsp = CallAPI("GET", testing::Base(*s) + "/h?v=a%0D%0AInjected:%201", "", nullptr, std::chrono::seconds(10));
  ASSERT_TRUE(rsp.ok()) << rsp.error();
  EXPECT_EQ(rsp->body, "body");
  EXPECT_EQ(rsp->Header("Injected"), "");
  // The field with the line break is left out whole, not shortened to "a"; the harmless one next
  // to it stays.
  EXPECT_EQ(rsp->Header("X-Token"), "");
  EXPECT_EQ(rsp->Header("X-Fine"), "yes");
  EXPECT_EQ(rsp->Header("Content-Length"), "4");
}

}  // namespace
}  // namespace tarni::utils::http

namespace tarni::utils::http {
namespace {

// Handlers on the I/O threads (workers 0) and on the worker pool, whose
// threads write the answer themselves, give the same bytes on the wire.
TEST(HttpServer, AnswerBytesSameWithAndWithoutWorkers) {
  struct Case {
    std::string request;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET /a HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"},
      {"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  // Makes a new router for each server, since the server takes it over by move.
  auto make_router = [] {
    Router r;
    r.GET("/a", {[](Context& c) {
      c.rsp.headers.Set("X-Answer", "yes");
      c.rsp.headers.Set("Content-Length", "999");  // framing stays the server's
      c.rsp.headers.Set("Bad", "a\r\nInjected: 1");
      c.Json(201, R"({"k":1})");
    }});
    // A 204 carries no body, so the client has to find the end of this answer from the head alone.
    r.GET("/empty", {[](Context& c) { c.Status(204); }});
    return r;
  };
  for (const auto& tc : cases) {
    // One answer for each worker setting, compared byte by byte after both servers have run.
    std::string answers[2];
    int i = 0;
    for (int workers : {0, 4}) {
      ServerOptions o;
      o.workers = workers;
      auto s = StartServer(make_router(), o);
      RawConn c(s->Port());
      ASSERT_TRUE(c.Send(tc.request));
      answers[i] = c.ReadAnswer();
      // The connection stays open for the next request.
      ASSERT_TRUE(c.Send(tc.request));
      // The second answer on the same connection must equal the first. This also covers HTTP/1.0,
      // where the connection stays open only because the request asked for keep-alive.
      EXPECT_EQ(c.ReadAnswer(), answers[i]) << "workers " << workers;
      ++i;
    }
    // Two failed reads would be equal as well, so an empty answer is ruled out first.
    EXPECT_FALSE(answers[0].empty()) << tc.request;
    EXPECT_EQ(answers[0], answers[1]) << tc.request;
    EXPECT_EQ(answers[1].find("Injected"), std::string::npos);
  }
}

// An answer larger than the socket buffers, to a client that reads late:
// the worker writes what fits and the I/O thread finishes it; the
// connection then serves the next request and still closes when idle.
TEST(HttpServer, LargeAnswerToSlowReaderCompletesAndKeepsConnection) {
  // 24 MiB, which the handler uses by reference. It is declared before the server and therefore
  // outlives it.
  const std::string big(24u << 20, 'z');
  Router r;
  r.GET("/big", {[&](Context& c) { c.Text(200, big); }});
  r.GET("/ok", {[](Context& c) { c.Text(200, "ok"); }});
  ServerOptions o;
  o.idle_timeout = 1500ms;
  auto s = StartServer(std::move(r), o);
  RawConn c(s->Port());
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Nothing is read during this pause, so the socket buffers fill up and the write comes to a halt
  // partway.
  std::this_thread::sleep_for(200ms);
  std::string a = c.ReadAnswer();
  ASSERT_GT(a.size(), big.size());
  // Compares the last 24 MiB with the original, which checks the body in full without parsing the
  // head.
  EXPECT_EQ(a.substr(a.size() - big.size()), big);
  // The next request shows that the connection went back to reading after the delayed write was
  // finished.
  ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string ok = c.ReadAnswer();
  EXPECT_NE(ok.find("\r\n\r\nok"), std::string::npos) << ok.substr(0, 300);
  bool closed = false;
  // The idle close has to work again as well: a connection still marked as writing would stay open
  // past the 1500 ms.
  EXPECT_EQ(c.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(s->AcceptedConnections(), 1u);
}

// Many connections each sending requests one after another through the
// worker path while the server stops: no answer is torn, every connection
// ends.
TEST(HttpServer, WorkerAnsweredConnectionsEndOnStop) {
  Router r;
  r.GET("/n", {[](Context& c) { c.Text(200, "n"); }});
  auto s = StartServer(std::move(r));
  std::vector<std::thread> ts;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // The client gives up after 5000 ms, so a connection left hanging by the stop cannot block
      // the join for good.
      RawConn c(s->Port(), 5000);
      for (;;) {
        // A failed send and an empty answer are the two proper ends, since the stop can come
        // before or after the request went out.
        if (!c.Send("GET /n HTTP/1.1\r\nHost: x\r\n\r\n")) return;
        std::string a = c.ReadAnswer();
        if (a.empty()) return;
        // An answer that has begun must be complete, even if the server is stopping; a torn one
        // would lack its body.
        EXPECT_NE(a.find("\r\n\r\nn"), std::string::npos) << a;
        answered.fetch_add(1);
      }
    });
  }
  while (answered.load() < 200) std::this_thread::sleep_for(1ms);
  // Called after 200 answers, when the eight loops are still sending, so the stop meets
  // connections in different states.
  s->Stop();
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace tarni::utils::http

namespace tarni::utils::http {
namespace {

// A client that keeps its connection open after answers (keep-alive) must
// not hold a stopping server for the grace period: between requests the
// connection is idle and closes at once.
TEST(HttpServer, StopClosesKeptAliveConnectionsAtOnce) {
  Router r;
  r.GET("/n", {[](Context& c) { c.Text(200, "n"); }});
  r.POST("/p", {[](Context& c) { c.Text(200, "{}"); }});
  ServerOptions o;
  // Much longer than the bound on Stop below, so a connection wrongly counted as busy shows up as
  // a long wait.
  o.shutdown_grace = std::chrono::seconds(30);
  auto s = StartServer(std::move(r), o);
  RawConn raw(s->Port());
  ASSERT_TRUE(raw.Send("GET /n HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(raw.ReadAnswer().find("\r\n\r\nn"), std::string::npos);
  // A request with a body as well as one without, because the connection has to return to idle
  // after either kind.
  ASSERT_TRUE(raw.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_NE(raw.ReadAnswer().find("{}"), std::string::npos);
  // libcurl keeps its connection in the handle's cache after the call.
  auto rsp = CallAPI("GET", Base(*s) + "/n", "", nullptr, 5s);
  ASSERT_TRUE(rsp.ok());
  // A client that connects and goes without a word (a readiness probe).
  const auto accepted = s->AcceptedConnections();
  {
    // The scope ends at once and closes the socket, so the server sees a connection that ends
    // without a request.
    RawConn probe(s->Port());
  }
  // Waits up to 5 seconds for the accept. Stopping earlier could leave the probe in the listen
  // queue, and its case would not be tested.
  for (int i = 0; i < 500 && s->AcceptedConnections() == accepted; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(s->AcceptedConnections(), accepted);
  std::this_thread::sleep_for(100ms);  // let the server read the end of the probe
  auto t0 = std::chrono::steady_clock::now();
  s->Stop();
  // 20 seconds lie below the grace of 30, so waiting out the grace fails, while a slow machine
  // still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  bool closed = false;
  raw.ReadAll(&closed);
  // The kept-alive connection was ended by the server, not left open behind a quick Stop.
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tarni::utils::http
