/*
 * Exercises the application helpers: profile loading, error checks, stack traces, conversions,
 * hashes, ids, time strings, text functions and the wait for a stop signal. Many tests hold a
 * LogCapture and call Take() after a step; it hands over the lines gathered since the last Take(),
 * so the counts belong to that step alone. Tests that change process-wide state, such as the
 * random source, the password salt or the time zone, set it back before they end. Where a check
 * needs another user or a real signal, it runs in a forked child that reports through its exit
 * status.
 */
#include "utils/appkit/appkit.h"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "utils/appkit/tests/capture_log.h"
#include "utils/testing/test_env.h"

namespace tarni::appkit {
namespace {

using testing::LogCapture;

TEST(ConfigLoad, MissingProfileIsRefusedWithItsPath) {
  tarni::testing::TempDir dir;
  std::string path = dir.path() + "/profile.ini";
  utils::config::IniFile ini;
  // The file was never created, so Load must fail before parsing.
  auto missing = NewConfig(path).Load(&ini);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, utils::ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message, "文件不存在: " + path);
}

TEST(ConfigLoad, ReadsTheProfile) {
  tarni::testing::TempDir dir;
  std::string path = dir.path() + "/profile.ini";
  std::ofstream(path) << "[redis]\nurl = redis://127.0.0.1:6379/0\n[db]\nshow_sql = on\n";
  Config c(path);
  MakeDefaultConfig(c);
  utils::config::IniFile ini;
  ASSERT_TRUE(c.Load(&ini).ok());
  EXPECT_EQ(ini.Section("redis").String("url"), "redis://127.0.0.1:6379/0");
  EXPECT_TRUE(ini.Section("db").Bool("show_sql"));
  std::ofstream(path) << "[db\n";
  auto bad = c.Load(&ini);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, path + ":1: unclosed section");
}

TEST(CheckErr, KindsDecideLevelsAndFault) {
  LogCapture cap;
  CheckErr("", 1);  // no error: nothing
  EXPECT_TRUE(cap.Take().empty());

  // CheckErr takes its location from the caller, so the expected number is that of the next line;
  // the two must stay adjacent.
  int line = __LINE__ + 1;
  CheckErr("boom", 2);
  auto lines = cap.Take();
  // Kind 2 logs the message first and the stack second, and returns without throwing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "FATAL");
  EXPECT_EQ(lines[0].message, std::string("boom -- ") + __FILE__ + ":" + std::to_string(line));
  EXPECT_EQ(lines[1].level, "FATAL");
  EXPECT_NE(lines[1].message.find("thread "), std::string::npos);

  try {
    CheckErr("bad thing", 1);
    FAIL() << "kind 1 must raise";
  } catch (const Fault& f) {
    // The fault carries the bare text; the file and line go to the log alone.
    EXPECT_STREQ(f.what(), "bad thing");
  }
  // Both lines were logged before the throw.
  EXPECT_EQ(cap.Take().size(), 2u);

  line = __LINE__ + 1;
  CheckErr("note", 3);
  lines = cap.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].message, std::string("note -- ") + __FILE__ + ":" + std::to_string(line));
}

TEST(StackTrace, AllThreadsListsOtherThreads) {
  std::atomic<bool> stop{false};
  // The trace waits for this flag, because the thread is later looked up by its name.
  std::atomic<bool> named{false};
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "apk-sleeper");
    named = true;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!named) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string one = StackTrace(false);
  std::string all = StackTrace(true);
  stop = true;
  t.join();
  EXPECT_EQ(std::count(one.begin(), one.end(), ':') >= 1, true);
  // Counts thread headings, which stand at the start of the text or after a newline; the same word
  // inside a frame is not counted.
  auto threads = [](const std::string& s) {
    size_t n = 0;
    for (size_t p = s.find("thread "); p != std::string::npos; p = s.find("thread ", p + 1))
      if (p == 0 || s[p - 1] == '\n') ++n;
    return n;
  };
  EXPECT_EQ(threads(one), 1u);
  EXPECT_GE(threads(all), 2u);
  // The sleeping thread answered with its frames (threads of a sanitizer
  // runtime block the capture signal and are listed without frames).
  size_t at = all.find("[apk-sleeper]:\n");
  ASSERT_NE(at, std::string::npos) << all;
  // Cuts out the part from this thread's heading to the next one. For the last thread, find gives
  // npos and substr runs to the end.
  std::string section = all.substr(at, all.find("\nthread ", at) - at);
  EXPECT_EQ(section.find("did not answer"), std::string::npos) << section;
  // The thread spends nearly all its time sleeping, so a sleep function should show among its
  // frames.
  EXPECT_NE(section.find("sleep"), std::string::npos) << section;
}

TEST(Panic2Error, FaultValues) {
  EXPECT_EQ(Panic2Error(nullptr), "Unknow panic");
  EXPECT_EQ(Panic2Error(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
  EXPECT_EQ(Panic2Error(std::make_exception_ptr(std::string("text"))), "text");
  EXPECT_EQ(Panic2Error(std::make_exception_ptr("c text")), "c text");
  // An int is neither an exception nor a text, so the fixed text is returned.
  EXPECT_EQ(Panic2Error(std::make_exception_ptr(42)), "Unknow panic");
}

// The two tests agree on present and absent files and differ when the path cannot be examined.
TEST(FileTests, UnreadableDirectoryDiffers) {
  tarni::testing::TempDir dir;
  std::string file = dir.path() + "/f";
  std::ofstream(file) << "x";
  EXPECT_TRUE(FileIsExist(file));
  EXPECT_TRUE(FileExist(file));
  EXPECT_FALSE(FileIsExist(dir.path() + "/absent"));
  EXPECT_FALSE(FileExist(dir.path() + "/absent"));
  std::string locked = dir.path() + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  std::ofstream(locked + "/inner") << "x";
  // With no permissions on the directory, looking up inner fails with EACCES rather than ENOENT.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // Root examines every directory: run the checks as an unprivileged user.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, since the right to do so is gone once the user id is dropped.
    // Exit status 2 tells a failed switch from a failed check, which gives 1.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    bool ok = !FileIsExist(locked + "/inner") && FileExist(locked + "/inner");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(locked.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ObjToStr, JsonText) {
  EXPECT_EQ(ObjToStr(nlohmann::json{{"a", 1}, {"b", "x"}}), R"({"a":1,"b":"x"})");
  EXPECT_EQ(ObjToStr(std::vector<int>{1, 2}), "[1,2]");
  // A null gives empty text, not the JSON word null.
  EXPECT_EQ(ObjToStr(nullptr), "");
  LogCapture cap;
  EXPECT_EQ(ObjToStr(std::string("\xff\xfe")), "");  // not UTF-8: an encoding error
  auto lines = cap.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
}

TEST(Conversions, IntegersTable) {
  // Text that is not wholly a number gives 0 and is logged, while empty text gives 0 silently.
  // Values out of range stop at the nearest limit and are logged: 9223372036854775808 becomes
  // INT64_MAX.
  struct Case {
    const char* text;
    int64_t want;
    bool logs;
  } cases[] = {{"", 0, false},
               {"42", 42, false},
               {"-17", -17, false},
               {"+5", 5, false},
               {"12a", 0, true},
               {"a", 0, true},
               {" 1", 0, true},
               {"0x10", 0, true},
               {"9223372036854775807", INT64_MAX, false},
               {"9223372036854775808", INT64_MAX, true},
               {"-9223372036854775808", INT64_MIN, false},
               {"-99999999999999999999", INT64_MIN, true}};
  LogCapture cap;
  for (const auto& c : cases) {
    EXPECT_EQ(Atoi(c.text), c.want) << c.text;
    EXPECT_EQ(Atoi64(c.text), c.want) << c.text;
    auto lines = cap.Take();
    // Each failing call logs the message and the stack at critical level.
    EXPECT_EQ(lines.size(), c.logs ? 4u : 0u) << c.text;
    for (const auto& l : lines) EXPECT_EQ(l.level, "FATAL");
  }
}

TEST(Conversions, FloatsAndTexts) {
  LogCapture cap;
  EXPECT_EQ(Atof64(""), 0);
  EXPECT_EQ(Atof64("2.5"), 2.5);
  EXPECT_EQ(Atof64("-1e3"), -1000);
  EXPECT_TRUE(cap.Take().empty());
  EXPECT_EQ(Atof64("1.5x"), 0);
  EXPECT_EQ(cap.Take().size(), 2u);
  // Overflow yields infinity and is still reported.
  EXPECT_TRUE(std::isinf(Atof64("1e999")));
  EXPECT_EQ(cap.Take().size(), 2u);

  EXPECT_EQ(Itoa(-5), "-5");
  EXPECT_EQ(Itoa64(INT64_MIN), "-9223372036854775808");
  // Rounding goes to the nearest integer, and halves go to the even one: 2.5 gives 2 and 3.5 gives
  // 4. The 1e20 row lies beyond int64_t, so the conversion cannot pass through that type.
  struct F {
    double v;
    const char* want;
  } fl[] = {{0, "0"}, {2.4, "2"}, {2.5, "2"}, {3.5, "4"}, {-7.9, "-8"}, {1e20, "100000000000000000000"}};
  for (const auto& f : fl) EXPECT_EQ(F64toa(f.v), f.want) << f.v;
}

TEST(Args2Str, TextsIntsAndTypeNames) {
  // Strings and integers appear by value, other types by type name, and each argument is followed
  // by a comma, the last one too.
  EXPECT_EQ(Args2Str("a", 5, 1.5), "a,5,double,");
  EXPECT_EQ(Args2Str(std::string("x"), int64_t{-3}, true), "x,-3,bool,");
  EXPECT_EQ(Args2Str(), "");
}

TEST(Hashes, Sha1AndTokens) {
  EXPECT_EQ(Sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = GetToken();
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->size(), 40u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert reports false for a value already present, so a repeated token fails here.
    EXPECT_TRUE(seen.insert(*t).second);
  }
}

TEST(Hashes, GetTokenFailsLoudlyWhenRandomFails) {
  LogCapture cap;
  // A non-empty text from the hook means failure, and it must reach the log.
  testing_hooks::g_random_source = [](unsigned char*, size_t) { return std::string("getrandom: ENOSYS"); };
  auto t = GetToken();
  // Null brings back the real source, which the last check of this test relies on.
  testing_hooks::g_random_source = nullptr;
  EXPECT_FALSE(t.has_value());
  auto lines = cap.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "FATAL");
  EXPECT_NE(lines[0].message.find("getrandom: ENOSYS"), std::string::npos);
  EXPECT_TRUE(GetToken().has_value());
}

// Known answers from: openssl kdf -keylen 16 -kdfopt digest:SHA256
//   -kdfopt pass:tarni-secret -kdfopt salt:<salt> -kdfopt iter:9999 PBKDF2
TEST(Hashes, Pbkdf2KnownAnswers) {
  EXPECT_STREQ(kDefaultPasswordSalt, "7d4a24e47f6136fda2e6c2d1b5d9d5d7");
  EXPECT_EQ(Pbkdf2("tarni-secret"), "8b3fe45e2062abf80e03f2a6b47cda9b");
  EXPECT_EQ(Pbkdf2("tarni-secret", kDefaultPasswordSalt), "8b3fe45e2062abf80e03f2a6b47cda9b");
  // The same password under another salt gives a different hash.
  EXPECT_EQ(Pbkdf2("tarni-secret", "another-salt"), "45084c6f7f461bc510ddd3275af8eb3e");
  // The salt is a setting: changing it changes every hash.
  SetPasswordSalt("another-salt");
  EXPECT_EQ(Pbkdf2("tarni-secret"), "45084c6f7f461bc510ddd3275af8eb3e");
  // The salt is shared by the whole process, so the default is restored before the following
  // checks and tests.
  SetPasswordSalt(kDefaultPasswordSalt);
  EXPECT_EQ(PasswordSalt(), kDefaultPasswordSalt);
  // 16 derived bytes are written as 32 hex digits.
  EXPECT_EQ(Pbkdf2("x").size(), 32u);
  EXPECT_EQ(Pbkdf2("x"), Pbkdf2("x"));
  EXPECT_NE(Pbkdf2("x"), Pbkdf2("y"));
}

TEST(ObjectIds, FormAndOrder) {
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  std::string a = GetMongoObjectId(), b = GetMongoObjectId();
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // The first 8 hex digits are the creation time in Unix seconds, so they must lie between the two
  // clock readings.
  int64_t t = std::stoll(a.substr(0, 8), nullptr, 16);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(a.substr(8, 10), b.substr(8, 10));  // same process part
  // The last 6 digits are a counter of 24 bits. Adding 0x1000000 before the remainder allows for a
  // wrap: from ffffff to 000000, 0 - 16777215 + 16777216 is 1.
  EXPECT_EQ((std::stoll(b.substr(18), nullptr, 16) - std::stoll(a.substr(18), nullptr, 16) + 0x1000000) % 0x1000000, 1);
}

TEST(TimeStrings, FormatAndParseTable) {
  // The rows are checked in both directions and cover a leap day, a time before 1970 and both ends
  // of the four-digit years.
  struct Case {
    int64_t unix;
    const char* text;
  } cases[] = {{0, "1970-01-01 00:00:00"},
               {1625061909, "2021-06-30 14:05:09"},
               {951782400, "2000-02-29 00:00:00"},
               {-1, "1969-12-31 23:59:59"},
               {253402300799, "9999-12-31 23:59:59"},
               {kZeroTimeUnix, "0001-01-01 00:00:00"}};
  ::setenv("TZ", "Asia/Tokyo", 1);  // the host's zone must not matter
  ::tzset();
  for (const auto& c : cases) {
    EXPECT_EQ(TimeStamp2StrL(c.unix), c.text);
    EXPECT_EQ(Str2TimeStampL(c.text), c.unix) << c.text;
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(TimeStrings, UnreadableTextsGiveTheZeroTimeAndLog) {
  LogCapture cap;
  // Fields need their full width, the date must exist in the calendar, and hour 24, second 60 and
  // a trailing blank are refused.
  for (const char* bad : {"", "2021-6-30 14:05:09", "2021-02-29 00:00:00", "2021-13-01 00:00:00",
                          "2021-01-01T00:00:00", "2021-01-01 24:00:00", "2021-01-01 00:00:60", "x",
                          "2021-01-01 00:00:00 "}) {
    // This is 0001-01-01 00:00:00 in Unix seconds, which stands for an unreadable text.
    EXPECT_EQ(Str2TimeStampL(bad), -62135596800) << bad;
    EXPECT_EQ(cap.Take().size(), 2u) << bad;
  }
  // A fraction is accepted after the seconds but does not show in the count of whole seconds.
  EXPECT_EQ(Str2TimeL("2021-01-01 00:00:00.5").time_since_epoch().count(), 1609459200);
}

TEST(TimeStrings, DtDiffAndNow) {
  using std::chrono::minutes;
  // The result is the second time minus the first, so swapping them changes the sign.
  EXPECT_EQ(DtDiff("2021-01-01 00:00:00", "2021-01-01 00:01:00"), minutes(1));
  EXPECT_EQ(DtDiff("2021-01-01 00:01:00", "2021-01-01 00:00:00"), -minutes(1));
  EXPECT_EQ(DtDiff("2021-01-01 00:00:00", "2021-01-01 00:00:00.25"), std::chrono::milliseconds(250));
  // Far from the zero time the difference saturates instead of wrapping.
  EXPECT_EQ(DtDiff("bad", "2021-01-01 00:00:00").count(), INT64_MAX);
  // "bad" is read as the zero time, one second before the other argument; close by, the difference
  // is exact.
  EXPECT_EQ(DtDiff("bad", "0001-01-01 00:00:01"), std::chrono::seconds(1));

  int64_t now = GetNowUTC2Num();
  int64_t sys = static_cast<int64_t>(std::time(nullptr));
  // The clock may tick between the two readings, so a small gap is allowed.
  EXPECT_LE(std::llabs(now - sys), 2);
  EXPECT_EQ(GetNowUTC2().size(), 19u);
  EXPECT_EQ(GetNowUTC("%Y").size(), 4u);
  EXPECT_EQ(TimeDiff(1000, 400), 600);
}

TEST(Texts, LengthsAndSubstrings) {
  EXPECT_EQ(Len("abc"), 3u);
  EXPECT_EQ(Len("héllo"), 5u);
  EXPECT_EQ(Len("文件不存在"), 5u);
  // Positions count characters, not bytes, and end is exclusive. A range that leaves the text
  // gives an empty string instead of being clipped: 2 to 5 of "abc" is "", not "c".
  struct Case {
    const char* text;
    int64_t start, end;
    const char* want;
  } cases[] = {{"abc", 1, 2, "b"},      {"abc", 0, 3, "abc"},       {"abc", 2, 5, ""},  {"abc", -1, 2, ""},
               {"abc", 2, 1, ""},       {"abc", 3, 3, ""},          {"文件不存在", 1, 3, "件不"},
               {"héllo", 1, 2, "é"}};
  for (const auto& c : cases) EXPECT_EQ(Substring(c.text, c.start, c.end), c.want) << c.text << c.start << c.end;

  // A single trailing slash is removed, even when there are more.
  EXPECT_EQ(DelSlash("http://h//"), "http://h/");
  EXPECT_EQ(DelSlash("/"), "");
  EXPECT_EQ(DelSlash(""), "");
  EXPECT_EQ(DelSlash("a"), "a");
  std::string s = "v";
  EXPECT_EQ(NvlStr(&s), "v");
  EXPECT_EQ(NvlStr(static_cast<const std::string*>(nullptr)), "");
  EXPECT_EQ(NvlStr(std::optional<std::string>()), "");
}

TEST(Texts, EmailAndPasswordCharacters) {
  // The domain needs a dot with text on both sides of every dot, so localhost and a doubled or
  // trailing dot are refused; so is a plus sign before the @.
  struct Case {
    const char* text;
    bool want;
  } emails[] = {{"alice@example.test", true}, {"a.b_c-d@mail.example.co", true}, {"alice@localhost", false},
                {"@example.test", false},     {"alice@.test", false},             {"alice@example..test", false},
                {"alice@example.test.", false}, {"al ice@example.test", false},   {"a@b@c.d", false},
                {"a+b@example.test", false}};
  for (const auto& c : emails) EXPECT_EQ(IsEmail(c.text), c.want) << c.text;
  // A password must be non-empty and made of ASCII letters, digits and the listed signs; blank,
  // dash, equals sign and colon are not among them.
  struct Pw {
    const char* text;
    bool want;
  } pws[] = {{"Abc123", true}, {"~!@#%&_<>,/|{}\\.+$*()^?[]", true}, {"", false},
             {"with space", false}, {"dash-", false}, {"eq=", false}, {"colon:", false}, {"é", false}};
  for (const auto& c : pws) EXPECT_EQ(IsLetterNumber(c.text), c.want) << c.text;
}

// The child waits for the stop signal; the parent sends it once the
// child's handler is in place (visible in /proc/<pid>/status).
TEST(WaitEndSignal, PrintsTheSignalAndReturns) {
  // Both signals must be caught, give their number as the result and print their own word.
  for (int sig : {SIGTERM, SIGINT}) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      // Standard output is now the pipe, so the parent can read what is printed here.
      int got = WaitEndSignal();
      std::fflush(stdout);
      ::_exit(got == sig ? 0 : 3);
    }
    ::close(out[1]);
    bool caught = false;
    for (int i = 0; i < 1000 && !caught; ++i) {
      std::ifstream st("/proc/" + std::to_string(pid) + "/status");
      for (std::string l; std::getline(st, l);) {
        if (l.rfind("SigCgt:", 0) == 0) {
          // SigCgt is a hex mask of caught signals in which signal n has bit n - 1: SIGINT (2) is
          // 0x2 and SIGTERM (15) is 0x4000. Both bits must be set.
          unsigned long long mask = std::stoull(l.substr(7), nullptr, 16);
          caught = (mask >> (SIGTERM - 1) & 1) && (mask >> (SIGINT - 1) & 1);
        }
      }
      if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without handlers in place, the signal would end the child by default action, so it is not
    // sent until the mask shows them.
    ASSERT_TRUE(caught);
    ::kill(pid, sig);
    std::string text;
    char buf[256];
    // The loop ends when the child exits, as the parent has closed its own write end and no writer
    // is left.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, sig == SIGTERM ? "\nterminated\n" : "\ninterrupt\n");
  }
}

}  // namespace
}  // namespace tarni::appkit
