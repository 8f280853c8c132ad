// The server under clients that send what no well-behaved client would:
// malformed framing, oversized fields, endless extensions and trailers,
// unauthenticated bodies, more connections than descriptors.
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>

#include "utils/utils/http/tests/test_util.h"
#include "utils/utils/log/log.h"

namespace tarni::utils::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::StartServer;
using testing::StatusOf;

// Keeps the log lines that contain "[http]" while a test looks.
class Capture : public log::Muxer {
 public:
  // The instance is built and registered with the log once, on the first call. The static pointer
  // keeps it for the rest of the process, so later tests find the lines of earlier ones and have
  // to search for text that tells them apart.
  static Capture& Get() {
    static std::shared_ptr<Capture> c = [] {
      auto p = std::make_shared<Capture>();
      log::AddMuxer(p);
      return p;
    }();
    return *c;
  }
  // Lines are only recorded: the empty string goes back in both cases. The filter runs before the
  // lock, so log lines of other parts do not wait for the mutex.
  std::string Output(int, const log::Location&, std::string_view text) override {
    if (text.find("[http]") == std::string_view::npos) return {};
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(text);
    return {};
  }
  // Hands out copies made under the lock, so a caller can look through them while server threads
  // go on logging.
  std::vector<std::string> Lines(std::string_view needle) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& s : lines_)
      if (s.find(needle) != std::string::npos) out.push_back(s);
    return out;
  }
  // Waits until `pred` holds over the lines that contain `needle`.
  template <class P>
  bool WaitFor(std::string_view needle, P pred, std::chrono::milliseconds limit = 20s) {
    // The steady clock keeps the limit right even if the wall clock is set while a test waits.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(Lines(needle))) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One more look after the deadline catches a line that was logged during the last sleep.
    return pred(Lines(needle));
  }

 private:
  // Guards lines_, which logging threads append to while the test thread reads.
  std::mutex mu_;
  // Nothing empties this between tests, so counts taken from it cover everything captured since
  // the first Get().
  std::vector<std::string> lines_;
};

// /in answers with the number of body bytes it got, which lets a test prove that a whole body
// arrived. /in keeps the server's default body limit, while /priv brings its own.
Router Routes() {
  Router r;
  r.GET("/ok", {[](Context& c) { c.Text(200, "ok"); }});
  r.POST("/in", {[](Context& c) { c.Text(200, std::to_string(c.req.body.size())); }});
  // The limit of 64 MiB is 67108864 bytes, exactly the length the unauthenticated clients declare
  // below. Their refusal therefore has to come from the key check (401) and not from the size
  // (413).
  r.POST("/priv", {RequireServiceKey("k3y"), [](Context& c) { c.Text(200, std::to_string(c.req.body.size())); }},
         {.max_body_bytes = 64u << 20});
  return r;
}

TEST(HttpHostile, MalformedRequestTable) {
  ServerOptions o;
  o.read_timeout = 30s;  // a case that waits for the time-out would fail on the client's 15 s
  auto s = StartServer(Routes(), o);
  testing::RunHostileRequests(s->Port(), testing::HostileRequests("/ok", 200, "/in"), "/ok", 200);
}

// A long stream of bytes where the server must stop reading: the answer
// comes, the connection ends, and the process did not grow with the stream.
TEST(HttpHostile, ExtensionsAndTrailersPastTheLimitsKeepMemoryBounded) {
  auto s = StartServer(Routes());
  struct Case {
    const char* name;
    std::string head;
    // The byte repeated after the head; 0 selects the loop that sends whole small chunks instead.
    char fill;
    int status;
  } cases[] = {
      {"chunk extension", "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;", 'e', 413},
      {"many small chunk extensions", "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 413},
      {"trailer", "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: ", 't', 431},
      {"head", "GET /ok HTTP/1.1\r\nHost: x\r\nX-H: ", 'h', 431},
  };
  // Taken after the server has started, so its threads and fixed buffers do not count as growth.
  long before = testing::ProcStatusKb("VmRSS");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s->Port());
    size_t sent;
    if (c.fill) {
      // Up to 256 MiB are on offer, far more than socket buffers take, so a server that stops
      // reading makes the send end early.
      sent = conn.SendStream(c.head, 256u << 20, c.fill);
    } else {  // chunks of one byte with a 60-byte extension each
      // Each piece is 67 bytes on the wire for one byte of body: "1;", 60 of extension, a line
      // end, "z" and a line end. A limit that counted body bytes alone would let nearly all of the
      // stream through. The block below takes 979 pieces, 65593 bytes, to pass 64 KiB.
      std::string piece = "1;" + std::string(60, 'x') + "\r\nz\r\n";
      std::string block;
      while (block.size() < (64 << 10)) block += piece;
      conn.Send(c.head);
      // Only blocks that Send reports as sent are counted, and the first failure ends the loop.
      sent = 0;
      while (sent < (256u << 20) && conn.Send(block)) sent += block.size();
    }
    // Reaching the full 256 MiB would mean that the server went on consuming a request it should
    // already have refused.
    EXPECT_LT(sent, 256u << 20) << "the server read on";
    std::string a = conn.ReadAll();
    EXPECT_EQ(StatusOf(a), c.status) << a.substr(0, 60);
  }
  long grown = testing::ProcStatusKb("VmRSS") - before;
  // VmHWM is the highest resident size the process has had, so it also shows a buffer that grew
  // and was freed before VmRSS was read.
  long peak = testing::ProcStatusKb("VmHWM") - before;
  // The bounds are 48 MiB kept and 96 MiB at the peak, against 1 GiB offered by the four cases
  // together.
  EXPECT_LT(grown, 48 << 10) << "kB";
  EXPECT_LT(peak, 96 << 10) << "kB";
  // A new connection shows that the refusals left the server able to serve.
  auto ok = RawConn(s->Port());
  ok.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(ok.ReadAnswer()), 200);
}

// 40 clients without the key announce 64 MiB bodies on a route that takes
// them: each is refused after its head, and the bodies are never held.
TEST(HttpHostile, UnauthenticatedLargeBodiesRefusedAfterTheHead) {
  ServerOptions o;
  // Fewer workers than the 40 clients, so refusals also have to work when there is no thread for
  // each connection.
  o.workers = 8;
  auto s = StartServer(Routes(), o);
  long before = testing::ProcStatusKb("VmRSS");
  std::vector<std::thread> clients;
  // Counted by the client threads, and compared only after all of them are joined.
  std::atomic<int> refused{0};
  for (int i = 0; i < 40; ++i)
    clients.emplace_back([&] {
      RawConn c(s->Port());
      // The client pushes its body without waiting for the answer, so the 401 has to reach it
      // although it is still sending.
      c.SendStream("POST /priv HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n", 64u << 20, 'b');
      if (StatusOf(c.ReadAll()) == 401) ++refused;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused.load(), 40);
  long peak = testing::ProcStatusKb("VmHWM") - before;
  // Holding all the bodies would take 40 times 64 MiB, which is 2560 MiB; the bound allows a tenth
  // of that.
  EXPECT_LT(peak, 256 << 10) << "kB held for bodies of refused requests";

  // With the key the same route takes its large body.
  RawConn c(s->Port());
  // 8388608 is 8 MiB, the amount streamed after the head.
  c.SendStream("POST /priv HTTP/1.1\r\nHost: x\r\nx-tarni-service-key: k3y\r\nContent-Length: 8388608\r\n\r\n",
               8u << 20, 'b');
  std::string a = c.ReadAnswer();
  EXPECT_EQ(StatusOf(a), 200);
  // The handler answers with the body's size, so this also proves that no byte of it was lost.
  EXPECT_NE(a.find("\r\n\r\n8388608"), std::string::npos);
}

TEST(HttpHostile, PerRouteBodyLimitAndHeadChecksRunOnce) {
  std::atomic<int> checks{0};
  Router r;
  // Wrapped in HeadCheck, the function can run as soon as the head is read. The counter shows that
  // it does not run a second time when the route's chain is served after the body.
  auto check = HeadCheck([&](Context& c) {
    ++checks;
    if (c.req.Header("x-user").empty()) return c.Json(401, "{}");
    c.Set<std::string>("user", c.req.Header("x-user"));
  });
  // Answers with the value the check stored and the body size, or "none" if the value did not
  // survive the step from the head check to the handler.
  auto who = [](Context& c) {
    const std::string* u = c.Get<std::string>("user");
    c.Text(200, (u ? *u : "none") + ":" + std::to_string(c.req.body.size()));
  };
  r.POST("/big", {check, who}, {.max_body_bytes = 4u << 20});
  r.POST("/small", {check, who});
  ServerOptions o;
  // The server's limit is 1000 bytes. /small inherits it, while /big replaces it with 4 MiB, so a
  // body of 3145728 bytes passes on one route and 1001 bytes fail on the other.
  o.max_body_bytes = 1000;
  auto s = StartServer(std::move(r), o);
  struct Case {
    const char* path;
    size_t body;
    bool user;
    int status;
    // Null where only the status matters.
    const char* answer;
  } cases[] = {
      {"/big", 3u << 20, true, 200, "u1:3145728"}, {"/big", 0, true, 200, "u1:0"},
      {"/small", 1000, true, 200, "u1:1000"},       {"/small", 1001, true, 413, nullptr},
      {"/big", (4u << 20) + 1, true, 413, nullptr}, {"/big", 10, false, 401, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.body));
    // Reset for each case, so that the count below belongs to a single request.
    checks = 0;
    RawConn conn(s->Port());
    std::string head = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\n" + (c.user ? "x-user: u1\r\n" : "") +
                       "Content-Length: " + std::to_string(c.body) + "\r\n\r\n";
    conn.Send(head + std::string(c.body, 'a'));
    std::string a = conn.ReadAnswer();
    EXPECT_EQ(StatusOf(a), c.status) << a.substr(0, 60);
    if (c.answer) EXPECT_NE(a.find(std::string("\r\n\r\n") + c.answer), std::string::npos) << a.substr(0, 200);
    // For 413 the number of runs is left open; only requests that pass the size limits must show
    // exactly one.
    if (c.status != 413) EXPECT_EQ(checks.load(), 1);
  }
}

TEST(HttpHostile, ExpectContinueGetsInterimAnswer) {
  auto s = StartServer(Routes());
  RawConn c(s->Port());
  c.Send("POST /in HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string interim;
  char buf[64];
  // The interim answer is read by hand up to its blank line, because the final answer cannot come
  // before the body is sent.
  while (interim.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "no interim answer";
    interim.append(buf, static_cast<size_t>(n));
  }
  // Compared whole: nothing may follow the interim answer while the server waits for the five
  // bytes.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  std::string a = c.ReadAnswer();
  EXPECT_EQ(StatusOf(a), 200);
  EXPECT_NE(a.find("\r\n\r\n5"), std::string::npos);

  // A refused request gets its final answer at once instead.
  RawConn r(s->Port());
  // The body is never sent. The 401 has to come from the head alone, with no 100 Continue before
  // it.
  r.Send("POST /priv HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(StatusOf(r.ReadAnswer()), 401);
}

TEST(HttpHostile, ReadTimeoutAnswers408WhenARequestBegan) {
  ServerOptions o;
  // Short enough to expire within the test, while the client still waits for the answer.
  o.read_timeout = 300ms;
  auto s = StartServer(Routes(), o);
  struct Case {
    const char* name;
    const char* sent;
    int status;  // 0: closed without an answer
  } cases[] = {
      {"half a head", "GET /ok HTTP/1.1\r\nHost: x\r\n", 408},
      {"half a body", "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 408},
      {"half a chunked body", "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 408},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s->Port());
    conn.Send(c.sent);
    bool closed = false;
    // The closed flag tells an end made by the server from a read that merely ran out of time,
    // which matters most for the case with an empty answer.
    std::string a = conn.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(StatusOf(a), c.status) << a.substr(0, 60);
  }
}

TEST(HttpHostile, ConnectionsPastTheCapWaitAndAreServed) {
  ServerOptions o;
  // The four held connections below use up the cap, so the fifth client depends on one of them
  // ending.
  o.max_connections = 4;
  auto s = StartServer(Routes(), o);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(s->Port()));
    held.back()->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(StatusOf(held.back()->ReadAnswer()), 200);  // accepted, kept open
  }
  RawConn extra(s->Port());  // waits in the listen queue
  // The kernel completes the connect from the listen queue, so it succeeds although the server has
  // not accepted it.
  ASSERT_TRUE(extra.ok());
  extra.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  // Still four: the request already sent on the extra connection does not make the server go past
  // its cap.
  EXPECT_EQ(s->AcceptedConnections(), 4u);
  held.erase(held.begin());  // one ends: the waiting one is taken
  EXPECT_EQ(StatusOf(extra.ReadAnswer()), 200);
  EXPECT_EQ(s->AcceptedConnections(), 5u);
}

// With every descriptor in use the acceptor pauses instead of spinning, says
// so at most once a second with a count, and serves the waiting clients as
// soon as descriptors are free again.
TEST(HttpHostile, OutOfDescriptorsBacksOffAndLogsOncePerSecond) {
  // Registered before the server starts, so no accept report can be missed.
  Capture::Get();
  ServerOptions o;
  // Set far above the descriptor limit used below, so the lack of descriptors and not the cap
  // stops the acceptor.
  o.max_connections = 100000;
  auto s = StartServer(Routes(), o);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> clients;
  // These sockets are made while descriptors are still to be had; connect and send need no new
  // ones later.
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  // The sanitizers' first check of a call on a type needs a descriptor:
  // those calls are made once while there are descriptors.
  Capture::Get().WaitFor("[http] accept:", [](const auto&) { return true; });
  // Only the soft limit changes. The hard limit stays as it was, so the old value can be put back,
  // and at most 4096 descriptors have to be filled.
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Opens until the call fails, which leaves no descriptor for the server's next accept.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  auto t0 = std::chrono::steady_clock::now();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  // Two reports are needed, because the check on the text below reads the count of failures since
  // an earlier report.
  bool twice = Capture::Get().WaitFor("[http] accept:", [](const auto& l) { return l.size() >= 2; });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto lines = Capture::Get().Lines("[http] accept:");
  // Descriptors and limit are restored before the assertion: a failed ASSERT leaves the function
  // at once, and the rest of the process would have to run without descriptors.
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(twice);
  // One line at the start and one for each full second: after 1.2 seconds two lines pass and three
  // fail.
  EXPECT_LE(static_cast<double>(lines.size()), secs + 1.0);
  EXPECT_NE(lines.back().find("times since the last report"), std::string::npos) << lines.back();
  for (int fd : clients) {
    // Bounds the wait at 15 seconds, so a client that is never served fails the test and does not
    // hang it.
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // "HTTP/1.1 200" is 12 characters long, so anything longer holds the complete status.
    EXPECT_GT(n, 12);
    if (n > 12) EXPECT_EQ(StatusOf(std::string(buf, static_cast<size_t>(n))), 200);
    ::close(fd);
  }
}

TEST(HttpHostile, RefusalsAreSummarisedAndRequestLinesOnlyWhenAsked) {
  Capture::Get();
  // The quiet round has to come first. Captured lines are kept, so request lines from the other
  // round would break its demand for none.
  for (bool lines : {false, true}) {
    SCOPED_TRACE(lines ? "log_requests" : "quiet");
    ServerOptions o;
    o.log_requests = lines;
    o.refusal_summary_interval = 200ms;
    auto s = StartServer(Routes(), o);
    // The port makes the path differ between servers, so old lines are unlikely to match it.
    std::string tag = "/nothing-" + std::to_string(s->Port());
    RawConn c(s->Port());
    for (int i = 0; i < 50; ++i) {
      c.Send("GET " + tag + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(StatusOf(c.ReadAnswer()), 404);
    }
    // The tag goes into the query of a served request too. The check that no line contains it
    // therefore also demands that a request line leaves out the query.
    c.Send("GET /ok?p=" + tag + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(StatusOf(c.ReadAnswer()), 200);
    s->Stop();  // the last summary is written on stop
    EXPECT_TRUE(Capture::Get().Lines(tag).empty()) << "a refusal was logged on its own line";
    long total = 0;
    for (const auto& l : Capture::Get().Lines("[http] refused ")) {
      auto p = l.find("404 x");
      // In a summary with "404 x50" the number starts five characters after the match, and stol
      // stops at the first character that is not a digit.
      if (p != std::string::npos) total += std::stol(l.substr(p + 5));
    }
    // At least, not exactly: the sum runs over every summary captured so far, those of the first
    // round included.
    EXPECT_GE(total, 50);
    size_t ok_lines = Capture::Get().Lines("| GET /ok").size();
    if (lines) {
      EXPECT_GE(ok_lines, 1u);
    } else {
      EXPECT_EQ(ok_lines, 0u);
    }
  }
}

}  // namespace
}  // namespace tarni::utils::http
