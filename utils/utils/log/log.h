#pragma once
// Leveled logger. Levels are numbered like syslog severities (0 emergency ..
// 7 debug); a line is written when its level is at most the logger's level.
// One process-wide logger, Std(), writes to standard error and may get a
// syslog output at start-up.
//
//   TLOG_ERROR << "open " << path << " failed: " << err;
//   TLOGF_INFO("listening on %s", addr.c_str());
//   TLOG_FATAL << "missing section [db]";   // writes at level 0, exits with status 1
//
//   TLOGP_INFO("copied", n, "bytes");     // print-style: "copied5bytes" rules below
//   TLOGLN_INFO("copied", n, "bytes");    // println-style: "copied 5 bytes\n"
//
// Filtered lines cost one relaxed atomic load: nothing is formatted.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::utils::log {

enum Level : int {
  kEmerg = 0,
  kAlert = 1,
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
};

// "EMERG" .. "DEBUG"; any other level is "LEVEL<n>" (LEVEL9, LEVEL-1).
std::string LevelName(int level);

// Source location of the logging statement.
struct Location {
  const char* file = "";
  int line = 0;
};

// An output of the logger. Output returns an empty string on success or the
// error text; the logger ignores errors (the next line tries again).
class Muxer {
 public:
  virtual ~Muxer() = default;
  virtual std::string Output(int level, const Location& loc, std::string_view text) = 0;
  // Waits (bounded) until lines already handed over have been written; used
  // before the process ends. Synchronous outputs have nothing to wait for.
  virtual void Flush() {}
};

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Print-style text: operands joined, a blank between two operands when
// neither is a string.
template <class... A>
std::string Sprint(const A&... a) {
  std::ostringstream os;
  os << std::boolalpha;
  bool first = true, prev_text = false;
  auto one = [&](const auto& v) {
    constexpr bool text = kIsText<std::decay_t<decltype(v)>>;
    if (!first && !text && !prev_text) os << ' ';
    os << v;
    first = false;
    prev_text = text;
  };
  (one(a), ...);
  return os.str();
}

// Println-style text: operands separated by blanks, a newline at the end.
template <class... A>
std::string Sprintln(const A&... a) {
  std::ostringstream os;
  os << std::boolalpha;
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) os << ' ';
    os << v;
    first = false;
  };
  (one(a), ...);
  os << '\n';
  return os.str();
}
// printf-style text of TLOGF_FATAL, formatted whatever the level.
inline std::string FatalFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string FatalFormat(const char* fmt, ...) {
  va_list ap, copy;
  va_start(ap, fmt);
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

}  // namespace detail

class Logger {
 public:
  // Null entries among `muxers` are skipped.
  Logger(int level, std::vector<std::shared_ptr<Muxer>> muxers);

  void AddMuxer(std::shared_ptr<Muxer> m);  // null is ignored
  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(int level) const { return level <= GetLevel(); }

  // Hands `text` to every muxer in order, under the logger's mutex, so all
  // outputs see lines in the same order. Does nothing when filtered out.
  void Output(int level, const Location& loc, std::string_view text);
  void Outputf(int level, const Location& loc, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  // Print-style and println-style forms (see detail::Sprint / Sprintln).
  template <class... A>
  void Print(int level, const Location& loc, const A&... a) {
    if (Enabled(level)) Output(level, loc, detail::Sprint(a...));
  }
  template <class... A>
  void Println(int level, const Location& loc, const A&... a) {
    if (Enabled(level)) Output(level, loc, detail::Sprintln(a...));
  }

  // Writes `text` at level 0 (also when level 0 is filtered out), flushes
  // the outputs and ends the process with exit status 1.
  [[noreturn]] void Fatal(const Location& loc, std::string_view text);
  // Writes `text` at level 0 and aborts the process (core dump, no clean-up).
  [[noreturn]] void Panic(const Location& loc, std::string_view text);

  // Flush of every output, in order (see Muxer::Flush).
  void Flush();

 private:
  std::atomic<int> level_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Muxer>> muxers_;
};

// The process-wide default logger: level 7, one standard-error output.
Logger& Std();
void SetLevel(int level);
void AddMuxer(std::shared_ptr<Muxer> m);

// One output line: "YYYY/MM/DD hh:mm:ss file.cpp:12: [LEVEL] text\n" at `now`
// (local time; newline added unless the text ends with one).
std::string FormatLine(int level, const Location& loc, std::string_view text, std::time_t now);

// Standard-error output: "YYYY/MM/DD hh:mm:ss file.cpp:12: [LEVEL] text\n"
// (local time; newline added unless the text ends with one).
std::shared_ptr<Muxer> NewLogMux();

// Syslog output (RFC 3164 messages "<PRI>Mmm dd hh:mm:ss host tag[pid]: ...").
// `network` and `raddr` empty: the local daemon (/dev/log, datagram then
// stream; no host name in the message); otherwise "udp"/"udp4"/"udp6" or
// "tcp"/"tcp4"/"tcp6" with "host:port" ("[v6addr]:port"), or "unixgram" /
// "unix" (stream) with a socket path. Stream messages end with a newline.
// `priority` carries the facility (facility << 3); each line's severity is
// its level (0..7; other levels send nothing). The message is the caller's
// "file.cpp:12: text" without the level name. An empty tag is the program
// name. A failed send closes the connection and is retried once on a fresh
// one; later lines dial again.
// Async mode: lines are queued (capacity `buf_size`, at least 1; a full queue
// makes the logging call wait) and written in order by one background thread
// that the mux owns (stopped, after draining, when the mux goes).
// Returns null after printing the dial error on standard error.
std::shared_ptr<Muxer> NewSyslogMux(const std::string& network, const std::string& raddr, int priority,
                                    const std::string& tag, bool async, int buf_size);

// File output with rotation. Lines at levels above `level` are not written.
// The file is rotated (renamed to "<path>.<YYYY-MM-DD>.<NNN>", the date of
// the day the file was started, NNN counting from 001) before a line when
// `daily` and the local day changed, when it holds `max_lines` lines
// (0: no limit), or when the line would take it beyond `max_size` bytes
// (0: no limit; a single longer line still gets a file of its own). After a
// rotation, rotated files of this path older than `max_days` days are
// deleted (0: kept). Lines go out with one write(2) each, unbuffered.
struct FileMuxOptions {
  std::string path;
  int level = kDebug;
  bool daily = true;
  int max_days = 7;
  int64_t max_lines = 0;
  int64_t max_size = 0;
  // Clock of the day rotation and the age test (tests inject one).
  std::function<std::time_t()> now;
};
// The output, or the error (kind io) when the file cannot be opened.
Result<std::shared_ptr<Muxer>> NewFileMux(FileMuxOptions opts);

// Ends the process with exit status 1 after flushing the outputs of Std().
[[noreturn]] void FatalExit();

// Collects one line for the stream macros and writes it when destroyed.
class LineStream {
 public:
  LineStream(int level, const char* file, int line, bool fatal = false)
      : level_(level), loc_{file, line}, fatal_(fatal) {}
  ~LineStream();
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;
  std::ostringstream& stream() { return os_; }

 private:
  int level_;
  Location loc_;
  bool fatal_;
  std::ostringstream os_;
};

// Turns the stream expression of TLOG into a void operand of ?:, so that the
// macro is one expression and nests safely in an unbraced if/else.
struct Voidify {
  void operator&(std::ostream&) {}
};

}  // namespace tarni::utils::log

#define TLOG(level)                                 \
  !::tarni::utils::log::Std().Enabled(level) ? (void)0 \
      : ::tarni::utils::log::Voidify() &               \
            ::tarni::utils::log::LineStream((level), __FILE__, __LINE__).stream()

#define TLOG_CRITICAL TLOG(::tarni::utils::log::kCritical)
#define TLOG_ERROR TLOG(::tarni::utils::log::kError)
#define TLOG_WARNING TLOG(::tarni::utils::log::kWarning)
#define TLOG_NOTICE TLOG(::tarni::utils::log::kNotice)
#define TLOG_INFO TLOG(::tarni::utils::log::kInfo)
#define TLOG_DEBUG TLOG(::tarni::utils::log::kDebug)
// Level 0, then the process ends with status 1 (also when level 0 is filtered).
#define TLOG_FATAL ::tarni::utils::log::LineStream(::tarni::utils::log::kEmerg, __FILE__, __LINE__, true).stream()

#define TLOG_PRINT_(method, level, ...)                                                    \
  do {                                                                                   \
    auto& tlog_l_ = ::tarni::utils::log::Std();                                          \
    if (tlog_l_.Enabled(level)) tlog_l_.method((level), {__FILE__, __LINE__}, __VA_ARGS__); \
  } while (0)

// Print-style: TLOGP_INFO("n=", n) -> "n=5"; TLOGP_INFO(1, 2) -> "1 2".
#define TLOGP(level, ...) TLOG_PRINT_(Print, level, __VA_ARGS__)
#define TLOGP_CRITICAL(...) TLOGP(::tarni::utils::log::kCritical, __VA_ARGS__)
#define TLOGP_ERROR(...) TLOGP(::tarni::utils::log::kError, __VA_ARGS__)
#define TLOGP_WARNING(...) TLOGP(::tarni::utils::log::kWarning, __VA_ARGS__)
#define TLOGP_NOTICE(...) TLOGP(::tarni::utils::log::kNotice, __VA_ARGS__)
#define TLOGP_INFO(...) TLOGP(::tarni::utils::log::kInfo, __VA_ARGS__)
#define TLOGP_DEBUG(...) TLOGP(::tarni::utils::log::kDebug, __VA_ARGS__)
// Println-style: operands separated by blanks, newline at the end.
#define TLOGLN(level, ...) TLOG_PRINT_(Println, level, __VA_ARGS__)
#define TLOGLN_CRITICAL(...) TLOGLN(::tarni::utils::log::kCritical, __VA_ARGS__)
#define TLOGLN_ERROR(...) TLOGLN(::tarni::utils::log::kError, __VA_ARGS__)
#define TLOGLN_WARNING(...) TLOGLN(::tarni::utils::log::kWarning, __VA_ARGS__)
#define TLOGLN_NOTICE(...) TLOGLN(::tarni::utils::log::kNotice, __VA_ARGS__)
#define TLOGLN_INFO(...) TLOGLN(::tarni::utils::log::kInfo, __VA_ARGS__)
#define TLOGLN_DEBUG(...) TLOGLN(::tarni::utils::log::kDebug, __VA_ARGS__)

#define TLOGF(level, ...)                                                                    \
  do {                                                                                       \
    auto& tlog_l_ = ::tarni::utils::log::Std();                                              \
    if (tlog_l_.Enabled(level)) tlog_l_.Outputf((level), {__FILE__, __LINE__}, __VA_ARGS__); \
  } while (0)

#define TLOGF_CRITICAL(...) TLOGF(::tarni::utils::log::kCritical, __VA_ARGS__)
#define TLOGF_ERROR(...) TLOGF(::tarni::utils::log::kError, __VA_ARGS__)
#define TLOGF_WARNING(...) TLOGF(::tarni::utils::log::kWarning, __VA_ARGS__)
#define TLOGF_NOTICE(...) TLOGF(::tarni::utils::log::kNotice, __VA_ARGS__)
#define TLOGF_INFO(...) TLOGF(::tarni::utils::log::kInfo, __VA_ARGS__)
#define TLOGF_DEBUG(...) TLOGF(::tarni::utils::log::kDebug, __VA_ARGS__)
// Level 0, then the process ends with status 1 (also when level 0 is filtered).
#define TLOGF_FATAL(...) \
  ::tarni::utils::log::Std().Fatal({__FILE__, __LINE__}, ::tarni::utils::log::detail::FatalFormat(__VA_ARGS__))
