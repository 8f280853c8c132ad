#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "utils/utils/http/client.h"
#include "utils/utils/http/tests/test_util.h"
#include "utils/testing/free_port.h"
#include "utils/testing/test_env.h"

extern char** environ;

namespace tarni::utils::http {
namespace {

using namespace std::chrono_literals;
using testing::Base;
using testing::StartServer;

struct Err {
  int http_code = 0;
  int64_t code = 0;
  std::string reason;
  TARNI_JSON(s, f) {
    f("errno", s.code);
    f("errmsg", s.reason);
  }
};
struct Req {
  std::string name;
  int64_t n = 0;
  TARNI_JSON(s, f) {
    f("name", s.name);
    f("n", s.n);
  }
};

// Echoes the request: method, header lines sorted by arrival, body.
void Echo(Context& c) {
  std::string out = c.req.method + "\n";
  for (const auto& [k, v] : c.req.headers.All()) out += k + ": " + v + "\n";
  out += "\n" + c.req.body;
  c.Text(200, out);
}

TEST(HttpClient, JsonCallsAndHeaderReplacement) {
  Router r;
  r.Handle("POST", "/echo", {Echo});
  r.Handle("GET", "/echo", {Echo});
  auto s = StartServer(std::move(r));

  // No value: no body and no content type.
  auto rsp = CallJSONAPI("GET", Base(*s) + "/echo", nullptr, nullptr, 10s);
  ASSERT_TRUE(rsp.ok()) << rsp.error();
  EXPECT_EQ(rsp->body.find("Content-Type"), std::string::npos) << rsp->body;
  EXPECT_EQ(rsp->body.find("Accept"), std::string::npos) << rsp->body;
  EXPECT_EQ(rsp->body.substr(rsp->body.size() - 2), "\n\n");

  // A value: JSON text, its length and the content type, set in the caller's map.
  Req v{"a\"b", 9007199254740993};
  HeaderMap h{{"X-One", {"1"}}, {"content-type", {"text/old"}}};
  rsp = CallJSONAPI("POST", Base(*s) + "/echo", &v, &h, 10s);
  ASSERT_TRUE(rsp.ok()) << rsp.error();
  std::string body = json::Encode(v);
  EXPECT_NE(rsp->body.find("Content-Length: " + std::to_string(body.size()) + "\n"), std::string::npos);
  EXPECT_NE(rsp->body.find("Content-Type: application/json\n"), std::string::npos) << rsp->body;
  EXPECT_EQ(rsp->body.find("text/old"), std::string::npos);
  EXPECT_NE(rsp->body.find("X-One: 1\n"), std::string::npos);
  EXPECT_EQ(rsp->body.substr(rsp->body.size() - body.size()), body);
  EXPECT_EQ(h["Content-Type"], std::vector<std::string>{"application/json"});
  // Host and Content-Length are the only fields beside the caller's.
  int lines = 0;
  for (char ch : rsp->body.substr(0, rsp->body.find("\n\n") + 1)) lines += ch == '\n';
  EXPECT_EQ(lines, 1 + 4) << rsp->body;  // method line + Host, X-One, Content-Type, Content-Length
}

// Methods that may carry a body send an empty one, with its length 0, when
// none is given: nothing is read from elsewhere.
TEST(HttpClient, EmptyBodiesAreSentEmpty) {
  Router r;
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH"}) r.Handle(m, "/echo", {Echo});
  auto s = StartServer(std::move(r));
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH"}) {
    auto rsp = CallJSONAPI(m, Base(*s) + "/echo", nullptr, nullptr, 10s);
    ASSERT_TRUE(rsp.ok()) << m << ": " << rsp.error();
    EXPECT_EQ(rsp->body.rfind(std::string(m) + "\n", 0), 0u) << rsp->body;
    EXPECT_NE(rsp->body.find("Content-Length: 0\n"), std::string::npos) << m << ": " << rsp->body;
    EXPECT_EQ(rsp->body.find("Content-Type"), std::string::npos) << m << ": " << rsp->body;
    EXPECT_EQ(rsp->body.substr(rsp->body.size() - 2), "\n\n") << m;
  }
}

TEST(HttpClient, StatusRule) {
  Router r;
  r.GET("/ok", {[](Context& c) { c.Json(200, R"({"NAME":"x","n":18446744073709551615})"); }});
  r.GET("/ok64", {[](Context& c) { c.Json(200, R"({"name":"x","n":-9223372036854775808})"); }});
  r.GET("/busy", {[](Context& c) { c.Json(403, R"({"errno":115,"errmsg":"upload busy"})"); }});
  r.GET("/fail", {[](Context& c) { c.Json(500, R"({"errno":151,"errmsg":"db failed"})"); }});
  r.GET("/garbage", {[](Context& c) { c.Text(502, "<html>bad gateway</html>"); }});
  auto s = StartServer(std::move(r));

  // A 500 answer is a response, not a transport error.
  auto raw = CallAPI("GET", Base(*s) + "/fail", "", nullptr, 10s);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->status, 500);
  EXPECT_EQ(raw->status_text, "500 Internal Server Error");

  auto a = CallService<Req, Err>("GET", Base(*s) + "/ok64", nullptr, nullptr, 10s);
  ASSERT_FALSE(a.failure) << *a.failure;
  EXPECT_FALSE(a.error);
  EXPECT_EQ(a.result.n, INT64_MIN);
  // uint64 max does not fit the int64 field: a decoding failure, not a result.
  a = CallService<Req, Err>("GET", Base(*s) + "/ok", nullptr, nullptr, 10s);
  EXPECT_TRUE(a.failure);
  a = CallService<Req, Err>("GET", Base(*s) + "/busy", nullptr, nullptr, 10s);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->http_code, 403);
  EXPECT_EQ(a.error->code, 115);
  EXPECT_EQ(a.error->reason, "upload busy");
  a = CallService<Req, Err>("GET", Base(*s) + "/garbage", nullptr, nullptr, 10s);
  ASSERT_TRUE(a.failure);
  EXPECT_FALSE(a.error);
  a = CallService<Req, Err>("GET", "http://127.0.0.1:1/none", nullptr, nullptr, 10s);
  EXPECT_TRUE(a.failure);
}

TEST(HttpClient, ConnectionReusedAcrossCallsAndThreads) {
  Router r;
  r.GET("/x", {[](Context& c) { c.Text(200, "x"); }});
  auto s = StartServer(std::move(r));
  for (int i = 0; i < 2; ++i) {
    auto rsp = CallAPI("GET", Base(*s) + "/x", "", nullptr, 10s);
    ASSERT_TRUE(rsp.ok());
  }
  EXPECT_EQ(s->AcceptedConnections(), 1u);
  std::thread t([&] { EXPECT_TRUE(CallAPI("GET", Base(*s) + "/x", "", nullptr, 10s).ok()); });
  t.join();
  EXPECT_EQ(s->AcceptedConnections(), 1u);
  // A call with its own connection does not reuse, and keeps nothing.
  for (int i = 0; i < 2; ++i) {
    auto rsp = Perform("GET", Base(*s) + "/x", "", {}, CallOptions{10s, true});
    ASSERT_TRUE(rsp.ok());
  }
  EXPECT_EQ(s->AcceptedConnections(), 3u);
}

// A call leaves from its source address; a kept connection serves later
// calls from the same address only.
TEST(HttpClient, SourceAddress) {
  Router r;
  r.GET("/ip", {[](Context& c) { c.Text(200, c.req.remote_ip); }});
  auto s = StartServer(std::move(r));
  // The call without an address after the one from .6 finds no kept
  // connection of its own (the .6 call took its handle): a new one.
  struct Case {
    std::string source, seen;
    uint64_t accepted;
  } cases[] = {{"127.0.0.5", "127.0.0.5", 1}, {"127.0.0.5", "127.0.0.5", 1}, {"", "127.0.0.1", 2},
               {"127.0.0.6", "127.0.0.6", 3}, {"", "127.0.0.1", 4},           {"127.0.0.5", "127.0.0.5", 4}};
  for (const auto& c : cases) {
    CallOptions o;
    o.timeout = 10s;
    o.source_address = c.source;
    auto rsp = Perform("GET", Base(*s) + "/ip", "", {}, o);
    ASSERT_TRUE(rsp.ok()) << c.source << ": " << rsp.error().message;
    EXPECT_EQ(rsp->body, c.seen);
    EXPECT_EQ(s->AcceptedConnections(), c.accepted) << c.source;
  }
  CallOptions bad;
  bad.timeout = 5s;
  bad.source_address = "192.0.2.1";  // no interface holds it
  auto rsp = Perform("GET", Base(*s) + "/ip", "", {}, bad);
  ASSERT_FALSE(rsp.ok());
  EXPECT_EQ(rsp.error().kind, ErrorKind::kConnect);
}

// A server that sends the head of an answer at once and the body never.
// Answers every connection with `answer` (after reading the request), then
// closes it, or with `hold_open` keeps it open, silent, until the end.
class RawServer {
 public:
  explicit RawServer(std::string answer, bool hold_open = false) : answer_(std::move(answer)), hold_(hold_open) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        if (!answer_.empty()) (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        while (hold_ && !done_) std::this_thread::sleep_for(10ms);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    t_.join();
  }
  int port() const { return port_; }

 private:
  std::string answer_;
  bool hold_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread t_;
};

// A peer that takes the TCP connection but never answers the TLS hello is
// given up after the handshake limit, well before the call's own time-out.
TEST(HttpClient, TlsHandshakeHasItsOwnLimit) {
  RawServer silent("", true);
  CallOptions o;
  o.timeout = 30s;
  o.tls_handshake_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto rsp = Perform("GET", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", "", {}, o);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(rsp.ok());
  EXPECT_EQ(rsp.error().kind, ErrorKind::kTimeout) << rsp.error();
  EXPECT_NE(rsp.error().message.find("TLS handshake"), std::string::npos) << rsp.error();
  EXPECT_LT(took, 10s);
  EXPECT_EQ(CallOptions{}.tls_handshake_timeout, 10s);  // the default
}

// An answer over the size limit is refused with kTooLarge, whether its
// length is announced or it simply runs on until the peer closes.
TEST(HttpClient, AnswersOverTheSizeLimitAreRefused) {
  const std::string body(2000, 'x');
  RawServer announced("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n" + body);
  RawServer unannounced("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  struct Case {
    const RawServer* server;
    size_t limit;
    bool ok;
  } cases[] = {
      {&announced, 1000, false}, {&unannounced, 1000, false}, {&announced, 2000, true}, {&unannounced, 2000, true}};
  for (const auto& c : cases) {
    CallOptions o;
    o.timeout = 10s;
    o.max_response_bytes = c.limit;
    auto rsp = Perform("GET", "http://127.0.0.1:" + std::to_string(c.server->port()) + "/", "", {}, o);
    if (c.ok) {
      ASSERT_TRUE(rsp.ok()) << rsp.error();
      EXPECT_EQ(rsp->body, body);
    } else {
      ASSERT_FALSE(rsp.ok()) << c.limit;
      EXPECT_EQ(rsp.error().kind, ErrorKind::kTooLarge) << rsp.error();
    }
  }
  EXPECT_EQ(CallOptions{}.max_response_bytes, kDefaultMaxResponseBytes);
}

TEST(HttpClient, TimeOutCoversTheBody) {
  RawServer st("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true);
  auto t0 = std::chrono::steady_clock::now();
  auto rsp = CallAPI("GET", "http://127.0.0.1:" + std::to_string(st.port()) + "/", "", nullptr, 300ms);
  ASSERT_FALSE(rsp.ok());
  EXPECT_EQ(rsp.error().kind, ErrorKind::kTimeout) << rsp.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  Router r;  // a handler slower than the caller's time-out
  r.GET("/slow", {[](Context& c) {
    std::this_thread::sleep_for(600ms);
    c.Text(200, "late");
  }});
  auto s = StartServer(std::move(r));
  rsp = CallAPI("GET", Base(*s) + "/slow", "", nullptr, 200ms);
  ASSERT_FALSE(rsp.ok());
  EXPECT_EQ(rsp.error().kind, ErrorKind::kTimeout) << rsp.error();
}

TEST(HttpClient, InvalidRequestsFailWithoutSending) {
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
    auto rsp = CallAPI("GET", url, "", nullptr, 2s);
    EXPECT_FALSE(rsp.ok()) << url;
  }
  EXPECT_FALSE(CallAPI("GE T", "http://127.0.0.1:1/", "", nullptr, 2s).ok());
  HeaderMap bad{{"X-A", {"v\r\nInjected: 1"}}};
  EXPECT_FALSE(CallAPI("GET", "http://127.0.0.1:1/", "", &bad, 2s).ok());
}

// TLS against a local certificate authority made here with openssl.
class TlsPeer {
 public:
  explicit TlsPeer(const std::string& dir) : dir_(dir) {
    Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test ca",
         "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"});
    std::ofstream(dir + "/ext.cnf") << "subjectAltName=DNS:localhost\n";
    Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", dir + "/srv.key",
         "-out", dir + "/srv.csr"});
    Run({"openssl", "x509", "-req", "-in", dir + "/srv.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", dir + "/ext.cnf", "-out", dir + "/srv.pem"});
    // A free port for openssl s_server.
    port_ = tarni::testing::FreePort();
    pid_ = Spawn({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                  dir + "/srv.pem", "-key", dir + "/srv.key"});
    for (int i = 0; i < 1000; ++i) {
      testing::RawConn c(port_, 100);
      if (c.ok()) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~TlsPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string ca() const { return dir_ + "/ca.pem"; }

 private:
  static pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  static void Run(const std::vector<std::string>& args) {
    pid_t p = Spawn(args);
    int st = 0;
    ::waitpid(p, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << args[0] << " " << args[1];
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(HttpClient, TlsIsVerified) {
  tarni::testing::TempDir dir;
  TlsPeer peer(dir.path());
  std::string url = "https://localhost:" + std::to_string(peer.port()) + "/";
  // Unknown authority: refused.
  ::unsetenv("SSL_CERT_FILE");
  auto rsp = CallAPI("GET", url, "", nullptr, 10s);
  EXPECT_FALSE(rsp.ok());
  // Trusted authority: the call goes through.
  ::setenv("SSL_CERT_FILE", peer.ca().c_str(), 1);
  rsp = CallAPI("GET", url, "", nullptr, 10s);
  ASSERT_TRUE(rsp.ok()) << rsp.error();
  EXPECT_EQ(rsp->status, 200);
  // Trusted authority but a name the certificate does not hold: refused.
  rsp = CallAPI("GET", "https://127.0.0.1:" + std::to_string(peer.port()) + "/", "", nullptr, 10s);
  EXPECT_FALSE(rsp.ok());
  // Own-connection calls verify too.
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(Perform("GET", url, "", {}, CallOptions{10s, true}).ok());
}

}  // namespace
}  // namespace tarni::utils::http
