// The syslog output against listeners owned by the test: a UDP socket, a
// unix datagram socket and a TCP listener on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "utils/testing/test_env.h"
#include "utils/utils/log/log.h"

namespace tarni::utils::log {
namespace {

// A bound datagram socket that collects messages.
class DatagramListener {
 public:
  static DatagramListener Udp() {
    DatagramListener l;
    l.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel choose a free port, so tests running side by side do not
    // collide; the chosen port goes into addr_.
    EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    l.addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    return l;
  }
  static DatagramListener Unix(const std::string& path) {
    DatagramListener l;
    l.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // snprintf cuts an overlong path instead of writing past sun_path. The path has to fit, since
    // addr_ keeps the full text and senders would otherwise use another name.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    l.addr_ = path;
    return l;
  }
  // The source gives up its descriptor, so its destructor does not close the socket now owned
  // here. Declaring this constructor also removes the implicit copy, which would leave two owners
  // of one descriptor.
  DatagramListener(DatagramListener&& o) noexcept : fd_(o.fd_), addr_(std::move(o.addr_)) { o.fd_ = -1; }
  ~DatagramListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& addr() const { return addr_; }

  // Next message, or empty text after `timeout_ms` without one.
  std::string Receive(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
    // Larger than the biggest UDP payload, so a datagram is not cut short.
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A failed receive and an empty datagram also give empty text, so callers cannot tell them
    // from a timeout.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  DatagramListener() = default;
  int fd_ = -1;
  std::string addr_;
};

struct Message {
  // -1 is no valid priority, so a message that failed to parse cannot match an expected one.
  int pri = -1;
  std::string host, tag, file;
  int pid = 0, line = 0;
  std::string text;
};

// "<PRI>Mmm dd hh:mm:ss [host ]tag[pid]: file:line: text\n"
Message ParseMessage(const std::string& m, bool with_host) {
  // The day is a blank or a digit followed by a digit, because a one-digit day is padded: "Jan  5"
  // but "Jan 15". Since '.' does not match a newline, exactly one newline is accepted, at the very
  // end.
  static const std::regex net(R"(^<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d{2}:\d{2}:\d{2} (\S+) ([^\[ ]+)\[(\d+)\]: ([^:]+):(\d+): (.*)\n$)");
  // The empty group stands where the host would be, so the tag, pid and later fields keep the same
  // group numbers in both patterns and host comes out empty.
  static const std::regex local(R"(^<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d{2}:\d{2}:\d{2} ()([^\[ ]+)\[(\d+)\]: ([^:]+):(\d+): (.*)\n$)");
  std::smatch s;
  Message r;
  if (!std::regex_match(m, s, with_host ? net : local)) {
    ADD_FAILURE() << "not a syslog message of the expected form: '" << m << "'";
    return r;
  }
  r.pri = std::stoi(s[1]);
  r.host = s[2];
  r.tag = s[3];
  r.pid = std::stoi(s[4]);
  r.file = s[5];
  r.line = std::stoi(s[6]);
  r.text = s[7];
  return r;
}

constexpr int kFacilityLocal3 = 19;

// The logger has to let level 9 through, as the callers' limit of 10 does, so that the syslog
// output and not the level filter drops that line. Everything is sent before the first read; the
// datagrams wait in the listener's socket.
void CheckOrderedLines(DatagramListener& l, Logger& lg, bool with_host) {
  struct Sent {
    int level, line;
    std::string text;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 8; ++i) {
    std::string text = "message " + std::to_string(i);
    int line = __LINE__ + 1;
    lg.Output(i, {__FILE__, line}, text);
    sent.push_back({i, line, text});
  }
  // A level outside 0..7 sends nothing; the next line arrives as usual.
  lg.Output(9, {__FILE__, __LINE__}, "not sent");
  int line = __LINE__ + 1;
  // This text brings its own newline. The parser accepts just one, so a message with a second
  // newline would not match.
  lg.Output(kInfo, {__FILE__, line}, "after nine\n");
  sent.push_back({kInfo, line, "after nine"});
  for (const auto& s : sent) {
    std::string raw = l.Receive();
    // ASSERT leaves only this helper; the calling test goes on after it.
    ASSERT_FALSE(raw.empty()) << "no message for " << s.text;
    Message m = ParseMessage(raw, with_host);
    // Facility times eight plus severity: 152 for level 0 up to 159 for level 7.
    EXPECT_EQ(m.pri, kFacilityLocal3 * 8 + s.level) << raw;
    EXPECT_EQ(m.tag, "tarni-test");
    EXPECT_EQ(m.pid, ::getpid());
    // __FILE__ may hold a whole path, but the message is expected to carry only its last element.
    EXPECT_EQ(m.file, "syslog_test.cpp");
    EXPECT_EQ(m.line, s.line);
    EXPECT_EQ(m.text, s.text);  // no bracketed level name
  }
  // A short silence shows that nothing was sent twice and that no stray message follows the last
  // one.
  EXPECT_EQ(l.Receive(200), "");
}

TEST(SyslogMux, UdpSynchronous) {
  auto l = DatagramListener::Udp();
  auto mux = NewSyslogMux("udp", l.addr(), kFacilityLocal3 << 3, "tarni-test", false, 100);
  ASSERT_NE(mux, nullptr);
  Logger lg(10, {mux});
  CheckOrderedLines(l, lg, true);
}

TEST(SyslogMux, UnixDatagramSynchronous) {
  // Declared before the listener and therefore destroyed after it, so the folder object outlives
  // the socket bound inside it.
  tarni::testing::TempDir dir;
  auto l = DatagramListener::Unix(dir.path() + "/log.sock");
  auto mux = NewSyslogMux("unixgram", l.addr(), kFacilityLocal3 << 3, "tarni-test", false, 100);
  ASSERT_NE(mux, nullptr);
  Logger lg(10, {mux});
  CheckOrderedLines(l, lg, true);
}

TEST(SyslogMux, UdpAsynchronousSmallQueueKeepsOrderAndCallerLocation) {
  auto l = DatagramListener::Udp();
  auto mux = NewSyslogMux("udp", l.addr(), kFacilityLocal3 << 3, "tarni-test", true, 2);
  ASSERT_NE(mux, nullptr);
  Logger lg(10, {mux});
  CheckOrderedLines(l, lg, true);
  // Many lines through a queue of two arrive complete and in order.
  for (int i = 0; i < 100; ++i) lg.Output(kDebug, {__FILE__, 1000 + i}, "n" + std::to_string(i));
  for (int i = 0; i < 100; ++i) {
    Message m = ParseMessage(l.Receive(), true);
    ASSERT_EQ(m.text, "n" + std::to_string(i));
    ASSERT_EQ(m.line, 1000 + i);
  }
}

TEST(SyslogMux, AsyncFlushWaitsForQueuedLines) {
  auto l = DatagramListener::Udp();
  auto mux = NewSyslogMux("udp", l.addr(), kFacilityLocal3 << 3, "tarni-test", true, 100);
  ASSERT_NE(mux, nullptr);
  // Fifty lines fit in the queue of 100, so these calls need not wait for room, and lines may
  // still be queued when Flush is called.
  for (int i = 0; i < 50; ++i) mux->Output(kInfo, {__FILE__, i + 1}, "q" + std::to_string(i));
  mux->Flush();
  // The wait is only 100 ms per line because Flush should already have seen them all sent.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(ParseMessage(l.Receive(100), true).text, "q" + std::to_string(i));
}

TEST(SyslogMux, StdLoggerMacrosNameTheCallingStatement) {
  auto l = DatagramListener::Udp();
  auto mux = NewSyslogMux("udp", l.addr(), kFacilityLocal3 << 3, "tarni-test", true, 2);
  ASSERT_NE(mux, nullptr);
  Logger lg(7, {mux});
  // Has to stay directly above the Print call, whose own __LINE__ is expected to equal this value.
  int line = __LINE__ + 1;
  // No blank is put between a string and a number, so the one in "warn 7" comes from the literal
  // itself.
  lg.Print(kWarning, {__FILE__, __LINE__}, "warn ", 7);
  Message m = ParseMessage(l.Receive(), true);
  EXPECT_EQ(m.line, line);
  EXPECT_EQ(m.text, "warn 7");
  EXPECT_EQ(m.pri, kFacilityLocal3 * 8 + kWarning);
}

TEST(SyslogMux, TcpMessagesAreNewlineFramed) {
  int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  auto mux = NewSyslogMux("tcp", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), kFacilityLocal3 << 3,
                          "tarni-test", false, 100);
  ASSERT_NE(mux, nullptr);
  // The kernel completes the connection through the listen backlog, so NewSyslogMux can connect
  // before accept is called. Accepting first would block this single thread for good.
  int conn = ::accept(srv, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  mux->Output(kError, {__FILE__, 10}, "one");
  mux->Output(kNotice, {__FILE__, 11}, "two\n");
  std::string got;
  char buf[4096];
  // TCP keeps no message borders: both messages may come in one read or in pieces, so bytes are
  // gathered until two newlines are there.
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    pollfd p{conn, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  auto nl = got.find('\n');
  // The first newline stays with the first message because the parser requires it; the rest must
  // then be exactly one message.
  Message a = ParseMessage(got.substr(0, nl + 1), true);
  Message b = ParseMessage(got.substr(nl + 1), true);
  EXPECT_EQ(a.text, "one");
  EXPECT_EQ(a.pri, kFacilityLocal3 * 8 + kError);
  EXPECT_EQ(b.text, "two");
  EXPECT_EQ(b.line, 11);
  ::close(conn);
  ::close(srv);
}

TEST(SyslogMux, UnreachableReceiverGivesNull) {
  tarni::testing::TempDir dir;
  EXPECT_EQ(NewSyslogMux("unixgram", dir.path() + "/absent.sock", 8, "t", false, 1), nullptr);
  EXPECT_EQ(NewSyslogMux("tcp", "127.0.0.1:1", 8, "t", false, 1), nullptr);
  // Connecting a UDP socket succeeds even when nobody listens, so the UDP case uses an address
  // without a port instead of an absent receiver.
  EXPECT_EQ(NewSyslogMux("udp", "no-port", 8, "t", false, 1), nullptr);
  EXPECT_EQ(NewSyslogMux("carrier-pigeon", "x:1", 8, "t", false, 1), nullptr);
}

TEST(Logger, NullOutputsAreSkipped) {
  auto l = DatagramListener::Udp();
  auto mux = NewSyslogMux("udp", l.addr(), 8, "tarni-test", false, 1);
  // Nulls stand on both sides of the real output, so one that ended the loop early would be
  // noticed as well as one that was called.
  Logger lg(7, {nullptr, mux, nullptr});
  lg.AddMuxer(nullptr);
  lg.Output(kInfo, {__FILE__, 1}, "once");
  EXPECT_EQ(ParseMessage(l.Receive(), true).text, "once");
  // The line must arrive once only, with no second copy on account of the null entries.
  EXPECT_EQ(l.Receive(200), "");
}

}  // namespace
}  // namespace tarni::utils::log
