/*
 * Checks the structured logger by the exact text it writes. Capture routes a logger's output into
 * a string, so the logger tests look for whole lines or parts of them there. The formatter tests
 * skip the logger and hand an EntryData straight to TextFormatter. The fatal call ends its
 * process, so it runs as a death test and is matched on standard error.
 */
#include "utils/lib/log/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace slog = tarni::lib::log;

namespace {

struct Capture {
  // Must stay declared before logger: members are initialised in declaration order, and the
  // constructor passes this pointer to Make.
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  slog::Logger logger;
  Capture() : logger(Make(out)) {}
  static slog::Logger Make(std::shared_ptr<std::string> out) {
    auto sl = std::make_shared<slog::StructuredLogger>([out](std::string_view s) { out->append(s); },
                                                       slog::DefaultFormatter(), slog::kDefaultLogLevel);
    return slog::Logger(slog::Entry(sl), true);
  }
};

TEST(StructuredLog, DebuglnWritesOneLineWithSource) {
  Capture c;
  // The call and __LINE__ share one line so that both give the same number.
  c.logger.Debugln("export", 42); int line = __LINE__;
  std::regex re(R"re(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" level=debug msg="export 42" source="slog_test.cpp:(\d+)"\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*c.out, m, re)) << *c.out;
  EXPECT_EQ(std::stoi(m[1]), line);
}

TEST(StructuredLog, LevelsAndForms) {
  Capture c;
  c.logger.Trace("hidden");
  c.logger.Tracef("hidden %d", 1);
  EXPECT_EQ(*c.out, "");
  c.logger.SetSourced(false);
  c.logger.Errorf("zone %s failed: %d", std::string("z1"), 7);
  // Info puts a blank only between neighbours that are both non-strings, hence "ab1 2c"; Warnln
  // below separates every pair.
  c.logger.Info("a", "b", 1, 2, "c");
  c.logger.Warnln("x", 1, "y");
  std::string o = *c.out;
  EXPECT_NE(o.find(R"(level=error msg="zone z1 failed: 7")"), std::string::npos) << o;
  EXPECT_NE(o.find("level=info msg=\"ab1 2c\"\n"), std::string::npos) << o;
  EXPECT_NE(o.find(R"(level=warning msg="x 1 y")"), std::string::npos) << o;
  EXPECT_EQ(o.find("source="), std::string::npos);
  EXPECT_EQ(c.logger.SetLevel("trace"), "");
  c.out->clear();
  c.logger.Trace("now");
  EXPECT_NE(c.out->find("level=trace msg=now"), std::string::npos);
  EXPECT_NE(c.logger.SetLevel("loud"), "");
}

TEST(StructuredLog, FieldsSortedAndQuoted) {
  slog::TextFormatter f;
  f.disable_timestamp = true;
  // The message's trailing newline is dropped, and the empty value of mid is written without
  // quotes.
  slog::EntryData e{{}, slog::kError, "a \"q\"\n", {{"zeta", "plain-1.2_x/y@z^+"}, {"alpha", "has space"}, {"mid", ""}}};
  EXPECT_EQ(f.Format(e), R"(level=error msg="a \"q\"" alpha="has space" mid= zeta=plain-1.2_x/y@z^+)" "\n");
}

TEST(StructuredLog, TerminalFormUsesColours) {
  slog::TextFormatter f;
  f.force_colors = true;
  f.disable_timestamp = true;
  slog::EntryData e{{}, slog::kError, "boom", {{"source", "a.cpp:1"}}};
  std::string s = f.Format(e);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(s.rfind("\x1b[31mERRO\x1b[0m boom", 0), 0u) << s;
  EXPECT_NE(s.find("\x1b[31msource\x1b[0m=\"a.cpp:1\""), std::string::npos) << s;
}

struct CountHook : slog::Hook {
  int fired = 0;
  std::vector<int> Levels() const override { return {slog::kError}; }
  std::string Fire(slog::EntryData& e) override {
    ++fired;
    // Seeing this field in the output shows that hooks run before the entry is formatted.
    e.fields["hooked"] = "1";
    return {};
  }
};

TEST(StructuredLog, HooksFireForTheirLevels) {
  Capture c;
  auto h = std::make_shared<CountHook>();
  c.logger.AddHook(h);
  c.logger.Info("not hooked");
  c.logger.Error("hooked");
  EXPECT_EQ(h->fired, 1);
  EXPECT_NE(c.out->find("hooked=1"), std::string::npos);
}

TEST(StructuredLogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(slog::Fatalf("end %d", 1), ::testing::ExitedWithCode(1), "level=fatal msg=\"end 1\"");
}

}  // namespace
