// The standard-error output, the level filter and Fatal, observed on the real
// standard error of a child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "utils/utils/log/log.h"
#include "utils/utils/log/tests/child_process.h"

namespace tarni::utils::log {
namespace {

// Each scenario prints the source line of each logging statement on standard
// output, so the parent can check the file:line of the standard-error lines.
#define MARK() std::printf("%d\n", __LINE__)

// The loop runs two past the last named level: all ten marks reach standard output, while the
// default logger drops levels 8 and 9, so the parent compares ten marks with eight log lines.
void ScenarioLevels() {
  for (int lv = 0; lv <= 9; ++lv) {
    // Mark and statement share one source line so that __LINE__ has the same value in both; on
    // separate lines the parent's comparison of line numbers would fail.
    MARK(); TLOG(lv) << "level " << lv;
  }
}

void ScenarioLevel3() {
  SetLevel(3);
  MARK(); TLOG_INFO << "info dropped";
  MARK(); TLOG_DEBUG << "debug dropped";
  MARK(); TLOG_ERROR << "error kept";
  MARK(); TLOGF_INFO("info %s", "dropped");
  std::fflush(stdout);
  // The fatal statement does not return, so the buffered mark is flushed before it and does not
  // depend on how the process exits.
  MARK(); std::fflush(stdout); TLOG_FATAL << "the end";
  // Reached only if the fatal statement returned; it would then add a sixth line to standard
  // output, where the parent expects five.
  std::printf("after fatal\n");
}

// A limit of 10 lets level 9 through, which the default limit drops, so the fallback name can be
// seen in a real output line.
void ScenarioLevel10() {
  SetLevel(10);
  MARK(); TLOG(9) << "nine";
}

void ScenarioForms() {
  MARK(); TLOGF_WARNING("n=%d s=%s", 42, "x");
  // Of the five gaps between these operands only 1, 2 and 3.5, true have no string on either side,
  // so the expected text is "a1 2b3.5 true".
  MARK(); TLOGP_INFO("a", 1, 2, "b", 3.5, true);
  MARK(); TLOGLN_NOTICE("x", 1, "y");
  MARK(); TLOG_ERROR << "ends in newline\n";
}

void ScenarioFatalf() {
  MARK(); std::fflush(stdout); TLOGF_FATAL("bye %d", 5);
}

void ScenarioFatalFiltered() {
  // With the limit at -1 even level 0 lies above it, so the filter would drop an ordinary line of
  // any named level.
  SetLevel(-1);
  MARK(); std::fflush(stdout); TLOG_FATAL << "still written";
}

// Async syslog output to the parent's UDP listener, then Fatal: the queued
// lines and the fatal line itself reach the listener before the exit.
void ScenarioFatalAsyncSyslog() {
  const char* addr = std::getenv("TARNI_LOG_CHILD_SYSLOG");
  // The facility sits above the three severity bits: 19 << 3 is 152, which is also the priority of
  // a severity 0 line. The queue holds only two entries, so lines can still be waiting when the
  // fatal statement runs.
  auto mux = NewSyslogMux("udp", addr ? addr : "", 19 << 3, "tarni-child", true, 2);
  // Status 98 here and 99 for an unknown scenario name differ from the 1 of a fatal line, so a
  // failed set-up cannot pass for the expected exit.
  if (!mux) std::exit(98);
  AddMuxer(mux);
  for (int i = 0; i < 20; ++i) TLOG_INFO << "queued " << i;
  MARK(); std::fflush(stdout); TLOG_FATAL << "fatal via syslog";
}

int RunChildScenarioIfAsked() {
  const char* s = std::getenv("TARNI_LOG_CHILD");
  if (s == nullptr) return 0;
  std::string name = s;
  if (name == "levels") ScenarioLevels();
  else if (name == "level3") ScenarioLevel3();
  else if (name == "level10") ScenarioLevel10();
  else if (name == "forms") ScenarioForms();
  else if (name == "fatalf") ScenarioFatalf();
  else if (name == "fatal_filtered") ScenarioFatalFiltered();
  else if (name == "fatal_async_syslog") ScenarioFatalAsyncSyslog();
  else std::exit(99);
  std::fflush(stdout);
  std::exit(0);
}
// This initializer runs before main, so a process with TARNI_LOG_CHILD set plays its scenario and
// exits without starting any test. In the parent the variable is unset and the call just returns
// 0.
const int kChildRan = RunChildScenarioIfAsked();

// A final newline adds no empty element: "a\nb\n" gives two lines and an empty text gives none. A
// blank line in the middle does count, so a doubled newline changes the size.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream is(text);
  for (std::string l; std::getline(is, l);) out.push_back(l);
  return out;
}

struct Parsed {
  int line = 0;
  std::string level, text;
};

// "YYYY/MM/DD hh:mm:ss stderr_test.cpp:LINE: [LEVEL] text"
Parsed Parse(const std::string& l) {
  // The level group takes digits and '-' beside capitals, so that names made from a number, such
  // as LEVEL9, match too.
  static const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} stderr_test\.cpp:(\d+): \[([A-Z0-9-]+)\] (.*)$)");
  std::smatch m;
  Parsed p;
  if (!std::regex_match(l, m, re)) {
    ADD_FAILURE() << "line does not have the standard form: '" << l << "'";
    return p;
  }
  p.line = std::stoi(m[1]);
  p.level = m[2];
  p.text = m[3];
  return p;
}

TEST(StderrOutput, DefaultLoggerWritesLevelsZeroToSeven) {
  auto r = testing::RunChild("levels");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto marks = Lines(r.out);
  auto lines = Lines(r.err);
  // Both sizes are asserted rather than expected because the loop below indexes the two vectors up
  // to 7.
  ASSERT_EQ(marks.size(), 10u);
  ASSERT_EQ(lines.size(), 8u) << r.err;
  const char* names[] = {"EMERG", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
  for (int i = 0; i < 8; ++i) {
    Parsed p = Parse(lines[i]);
    EXPECT_EQ(p.level, names[i]);
    EXPECT_EQ(p.text, "level " + std::to_string(i));
    EXPECT_EQ(p.line, std::stoi(marks[i]));
  }
}

TEST(StderrOutput, Level3DropsInfoAndDebugAndFatalEndsWithStatus1) {
  auto r = testing::RunChild("level3");
  EXPECT_EQ(r.exit_status, 1);
  auto marks = Lines(r.out);
  auto lines = Lines(r.err);
  ASSERT_EQ(marks.size(), 5u) << r.out;  // nothing after the fatal line
  ASSERT_EQ(lines.size(), 2u) << r.err;
  Parsed e = Parse(lines[0]);
  EXPECT_EQ(e.level, "ERROR");
  EXPECT_EQ(e.text, "error kept");
  // Dropped statements print a mark too, so the index follows statement order: marks[2] belongs to
  // the error line and marks[4] to the fatal one.
  EXPECT_EQ(e.line, std::stoi(marks[2]));
  Parsed f = Parse(lines[1]);
  EXPECT_EQ(f.level, "EMERG");
  EXPECT_EQ(f.text, "the end");
  EXPECT_EQ(f.line, std::stoi(marks[4]));
}

TEST(StderrOutput, LevelOutsideTableIsNamedByNumber) {
  auto r = testing::RunChild("level10");
  ASSERT_EQ(r.exit_status, 0);
  auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  Parsed p = Parse(lines[0]);
  EXPECT_EQ(p.level, "LEVEL9");
  EXPECT_EQ(p.text, "nine");
}

TEST(StderrOutput, PrintfPrintAndPrintlnForms) {
  auto r = testing::RunChild("forms");
  ASSERT_EQ(r.exit_status, 0);
  // One output line per statement: a text that ends in a newline gets no second one.
  auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 4u) << r.err;
  EXPECT_EQ(Parse(lines[0]).text, "n=42 s=x");
  EXPECT_EQ(Parse(lines[0]).level, "WARNING");
  // Print style: a blank only between two operands that are both not strings.
  EXPECT_EQ(Parse(lines[1]).text, "a1 2b3.5 true");
  EXPECT_EQ(Parse(lines[2]).text, "x 1 y");
  EXPECT_EQ(Parse(lines[3]).text, "ends in newline");
  EXPECT_EQ(r.err.find("\n\n"), std::string::npos);
  // back() needs a non-empty string, which the asserted count of four lines ensures.
  EXPECT_EQ(r.err.back(), '\n');
}

TEST(StderrOutput, FatalfEndsWithStatus1) {
  auto r = testing::RunChild("fatalf");
  EXPECT_EQ(r.exit_status, 1);
  auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  Parsed p = Parse(lines[0]);
  EXPECT_EQ(p.level, "EMERG");
  EXPECT_EQ(p.text, "bye 5");
  // at(0) throws when the child printed no mark, which fails the test instead of reading past an
  // empty vector.
  EXPECT_EQ(p.line, std::stoi(Lines(r.out).at(0)));
}

TEST(StderrOutput, FatalLineIsWrittenEvenWhenLevelZeroIsFiltered) {
  auto r = testing::RunChild("fatal_filtered");
  EXPECT_EQ(r.exit_status, 1);
  auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(Parse(lines[0]).text, "still written");
}

TEST(StderrOutput, FatalFlushesTheAsyncSyslogQueue) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left 0, so the kernel picks a free one; getsockname reads it back for the address
  // handed to the child.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::setenv("TARNI_LOG_CHILD_SYSLOG", ("127.0.0.1:" + std::to_string(ntohs(sa.sin_port))).c_str(), 1);
  // The socket is bound before the child starts, so its datagrams wait in the kernel's receive
  // buffer until the loop below reads them.
  auto r = testing::RunChild("fatal_async_syslog");
  ::unsetenv("TARNI_LOG_CHILD_SYSLOG");
  EXPECT_EQ(r.exit_status, 1) << r.err;
  std::vector<std::string> got;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A quiet second ends the collection, so a lost line shows as a short count and not as a hang.
    // A passing run also spends this second after the last message.
    if (::poll(&p, 1, 1000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Twenty queued lines and the fatal one, which must come last because it is checked at index 20.
  ASSERT_EQ(got.size(), 21u);
  // The newline in the pattern keeps "queued 1" from matching "queued 10".
  for (int i = 0; i < 20; ++i) EXPECT_NE(got[i].find(": queued " + std::to_string(i) + "\n"), std::string::npos) << got[i];
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(got[20].rfind("<152>", 0), 0u) << got[20];  // facility 19, severity 0
  EXPECT_NE(got[20].find("stderr_test.cpp:" + Lines(r.out).at(0) + ": fatal via syslog\n"), std::string::npos)
      << got[20];
}

}  // namespace
}  // namespace tarni::utils::log
