/*
 * Runs ApplyLogSettings on settings given as text and checks the returned LogSetup together with
 * the state of a local logger, so the process-wide logger stays out of it. The success case sends
 * real messages to a UDP socket on the loopback interface; the failure cases check that errors
 * come back and whether the level was changed.
 */
#include "utils/utils/config/log_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/testing/test_env.h"

namespace tarni::utils::config {
namespace {

// The error text of a status, "" when ok.
std::string Msg(const Status& s) { return s.ok() ? "" : s.error().message; }

// A syslog receiver for one test. Binding happens in the constructor, so addr is ready to be put
// into the settings and messages sent before Receive wait in the socket.
struct UdpListener {
  int fd = -1;
  std::string addr;
  UdpListener() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The port was left at 0 for the system to choose, so it has to be read back after the bind.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~UdpListener() { ::close(fd); }
  // Returns one datagram, or an empty string when none arrives in time.
  std::string Receive(int timeout_ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

IniFile Ini(const std::string& text) {
  IniFile ini;
  EXPECT_EQ(Msg(LoadText(text, "t.ini", &ini)), "");
  return ini;
}

// The loggers start at 0, a level no case expects, so an untouched logger would fail. An absent,
// unreadable or empty level gives 7, and an empty tag does no harm while syslog is off.
TEST(ApplyLogSettings, LevelAndDefaults) {
  struct Case {
    const char* text;
    int want_level;
  } cases[] = {{"[log]\nlevel = 3\n[log.syslog]\n", 3},
               {"[log]\n[log.syslog]\n", 7},
               {"[log]\nlevel = loud\n[log.syslog]\n", 7},
               {"[log]\nlevel =\n[log.syslog]\nenable = false\ntag =\n", 7}};
  for (const auto& c : cases) {
    log::Logger lg(0, {});
    LogSetup r = ApplyLogSettings(Ini(c.text), lg);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.status.error().message);
    EXPECT_FALSE(r.syslog_added);
    EXPECT_EQ(lg.GetLevel(), c.want_level) << c.text;
  }
}

// None of these texts sets a level, so applying the settings would change the logger from 5 to the
// default 7. Finding 5 afterwards proves that the function returned before touching it.
TEST(ApplyLogSettings, StartUpFailures) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[log.syslog]\n", "section \"log\" does not exist"},
      {"[log]\n", "section \"log.syslog\" does not exist"},
      {"[log]\n[log.syslog]\nenable = true\ntag = t\n", "invalid syslog facility: ''"},
      {"[log]\n[log.syslog]\nenable = true\nfacility = local3\ntag = t\n", "invalid syslog facility: 'local3'"},
      // The tag is checked before any dial: the address below is never tried.
      {"[log]\n[log.syslog]\nenable = true\nfacility = 19\nnetwork = tcp\naddr = 127.0.0.1:1\ntag =\n",
       "no tag defines in syslog"},
  };
  for (const auto& c : cases) {
    log::Logger lg(5, {});
    LogSetup r = ApplyLogSettings(Ini(c.text), lg);
    EXPECT_EQ(r.ok() ? "" : r.status.error().message, c.want) << c.text;
    EXPECT_EQ(lg.GetLevel(), 5);
  }
}

// Runs once with direct and once with asynchronous sending; both must deliver the same message.
TEST(ApplyLogSettings, AddsSyslogOutputWithFacilityAndTag) {
  for (const char* async : {"false", "true"}) {
    UdpListener l;
    log::Logger lg(0, {});
    LogSetup r = ApplyLogSettings(Ini("[log]\nlevel = 6\n[log.syslog]\nenable = yes\nnetwork = udp\naddr = " + l.addr +
                                      "\nfacility = 16\ntag = tarni-zone\nasync = " + async + "\nbufsize = 2\n"),
                                  lg);
    ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.status.error().message);
    EXPECT_TRUE(r.syslog_added);
    // Sent before the error message, so if the level 6 filter let it through, it would be the
    // first datagram received.
    lg.Output(log::kDebug, {__FILE__, 1}, "dropped by the level");
    lg.Output(log::kError, {__FILE__, 2}, "sent");
    std::string m = l.Receive();
    EXPECT_EQ(m.rfind("<131>", 0), 0u) << m;  // 16 * 8 + 3
    EXPECT_NE(m.find(" tarni-zone[" + std::to_string(::getpid()) + "]: log_config_test.cpp:2: sent\n"),
              std::string::npos)
        << m;
    // The short wait confirms that nothing follows the one expected message.
    EXPECT_EQ(l.Receive(200), "");
  }
}

// The socket path lies in a fresh folder where nothing listens, so connecting fails at once. The
// level must still be applied.
TEST(ApplyLogSettings, UnreachableSyslogIsSkipped) {
  tarni::testing::TempDir dir;
  log::Logger lg(0, {});
  LogSetup r = ApplyLogSettings(Ini("[log]\nlevel = 4\n[log.syslog]\nenable = on\nnetwork = unixgram\naddr = " +
                                    dir.path() + "/none.sock\nfacility = 1\ntag = t\n"),
                                lg);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.status.error().message);
  EXPECT_TRUE(r.syslog_enabled);
  EXPECT_FALSE(r.syslog_added);
  EXPECT_EQ(lg.GetLevel(), 4);
}

}  // namespace
}  // namespace tarni::utils::config
