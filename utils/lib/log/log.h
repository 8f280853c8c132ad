#pragma once
// Structured text logger: levels, fields, a text formatter and hooks, with a
// `source` field naming the logging statement's file and line.
//
//   namespace slog = tarni::lib::log;
//   slog::Debugln("export", job_id, "done");   // time="2024-05-01 08:30:00" level=debug msg="export j1 done" source="worker.cpp:88"
//   slog::Errorf("delete company %s: %s", id.c_str(), err.c_str());
//   auto& l = slog::Std();
//   l.SetSourced(false);
//   l.Info("no source field now");
//
// Levels: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace; a
// line is written when its level is at most the logger's level (default 5,
// so trace lines are dropped). Fatal* log and then end the process with
// exit status 1. Any thread may log; writes to the output are serialised.
//
// Line format when the output is not a terminal: key=value pairs separated
// by blanks, in the order time, level, msg, then the fields sorted by key; a
// value is quoted when it holds a character other than letters, digits and
// - . _ / @ ^ +. On a terminal: the short upper-case level in colour, the
// time stamp in brackets, the message and the coloured fields.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/log/log.h"

namespace tarni::lib::log {

enum Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

constexpr int kDefaultLogLevel = kDebug;

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string LevelString(int level);
// Accepts those names (and "warn"), any case; false for anything else.
bool ParseLevel(std::string_view name, int* level);

using Fields = std::map<std::string, std::string>;

struct EntryData {
  std::chrono::system_clock::time_point time;
  int level = kInfo;
  std::string message;
  Fields fields;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const EntryData& e) = 0;
};

class TextFormatter : public Formatter {
 public:
  bool full_timestamp = true;
  std::string timestamp_format = "%Y-%m-%d %H:%M:%S";  // strftime, local time
  bool disable_timestamp = false;
  bool disable_colors = false;
  bool force_colors = false;
  bool is_terminal = false;  // set from the output when the logger is made
  std::string Format(const EntryData& e) override;
};

// Text formatter with full "YYYY-MM-DD hh:mm:ss" time stamps, colours on.
std::shared_ptr<TextFormatter> DefaultFormatter();

// Called for each written entry of one of its levels, before formatting.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<int> Levels() const = 0;
  // "" or an error text (printed to standard error; logging goes on).
  virtual std::string Fire(EntryData& e) = 0;
};

// The structured logger: output, formatter, level and hooks.
class StructuredLogger {
 public:
  using Output = std::function<void(std::string_view)>;
  StructuredLogger(Output out, std::shared_ptr<Formatter> f, int level);
  void SetLevel(int l) { level_.store(l, std::memory_order_relaxed); }
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(int l) const { return l <= GetLevel(); }
  void AddHook(std::shared_ptr<Hook> h);
  void SetOutput(Output out);
  void Write(EntryData e);

 private:
  std::atomic<int> level_;
  std::mutex mu_;
  Output out_;
  std::shared_ptr<Formatter> formatter_;
  std::vector<std::shared_ptr<Hook>> hooks_;
};

// An entry: the logger it writes to and the fields it carries.
class Entry {
 public:
  explicit Entry(std::shared_ptr<StructuredLogger> l, Fields f = {}) : logger_(std::move(l)), fields_(std::move(f)) {}
  Entry WithField(std::string key, std::string value) const;
  Entry WithFields(const Fields& f) const;
  // Writes the message at the level (filtered by the logger's level).
  void Log(int level, std::string message) const;
  StructuredLogger& Logger() const { return *logger_; }
  const Fields& fields() const { return fields_; }

 private:
  std::shared_ptr<StructuredLogger> logger_;
  Fields fields_;
};

// Operand of the plain and "ln" forms that also records where the call is.
struct Arg {
  template <class T>
  Arg(const T& v, std::source_location l = std::source_location::current())  // NOLINT: implicit
      : loc(l) {
    std::ostringstream os;
    os << std::boolalpha << v;
    text = os.str();
    is_text = std::is_convertible_v<const T&, std::string_view>;
  }
  std::string text;
  bool is_text = false;
  std::source_location loc;
};

// Format of the "f" forms, recording where the call is.
struct Format {
  Format(const char* f, std::source_location l = std::source_location::current())  // NOLINT: implicit
      : fmt(f), loc(l) {}
  const char* fmt;
  std::source_location loc;
};

namespace detail {
template <class T>
decltype(auto) CArg(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.c_str();
  else
    return v;
}
std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Sprint(const Arg& first, const std::vector<std::string>& rest, const std::vector<bool>& rest_text);
template <class... A>
std::string Plain(const Arg& first, const A&... rest) {
  std::vector<std::string> texts;
  std::vector<bool> is_text;
  auto one = [&](const auto& v) {
    std::ostringstream os;
    os << std::boolalpha << v;
    texts.push_back(os.str());
    is_text.push_back(std::is_convertible_v<const std::decay_t<decltype(v)>&, std::string_view>);
  };
  (one(rest), ...);
  return Sprint(first, texts, is_text);
}
template <class... A>
std::string Line(const Arg& first, const A&... rest) {
  std::string s = first.text;
  auto one = [&](const auto& v) {
    std::ostringstream os;
    os << std::boolalpha << v;
    s += ' ';
    s += os.str();
  };
  (one(rest), ...);
  return s;
}
}  // namespace detail

class Logger {
 public:
  Logger(Entry e, bool sourced) : e_(std::move(e)), sourced_(sourced) {}

  // "" or the error for an unknown level name.
  std::string SetLevel(std::string_view name);
  void AddHook(std::shared_ptr<Hook> h) { e_.Logger().AddHook(std::move(h)); }
  const Entry& GetEntry() const { return e_; }
  void SetSourced(bool on) { sourced_ = on; }
  bool Sourced() const { return sourced_; }
  // The entry a call logs with: with the `source` field when sourced.
  Entry EntryAt(const std::source_location& loc) const;
  bool Enabled(int level) const { return e_.Logger().Enabled(level); }

#define TARNI_SLOG_LEVEL_(Name, lvl)                                                                  \
  template <class... A>                                                                              \
  void Name(const Arg& first, const A&... rest) const {                                              \
    if (Enabled(lvl)) Emit(lvl, first.loc, detail::Plain(first, rest...));                           \
  }                                                                                                  \
  template <class... A>                                                                              \
  void Name##f(Format f, const A&... a) const {                                                     \
    if (Enabled(lvl)) Emit(lvl, f.loc, FormatText(f.fmt, a...));                                     \
  }                                                                                                  \
  template <class... A>                                                                              \
  void Name##ln(const Arg& first, const A&... rest) const {                                         \
    if (Enabled(lvl)) Emit(lvl, first.loc, detail::Line(first, rest...));                            \
  }
  TARNI_SLOG_LEVEL_(Trace, kTrace)
  TARNI_SLOG_LEVEL_(Debug, kDebug)
  TARNI_SLOG_LEVEL_(Info, kInfo)
  TARNI_SLOG_LEVEL_(Warn, kWarn)
  TARNI_SLOG_LEVEL_(Error, kError)
#undef TARNI_SLOG_LEVEL_
  template <class... A>
  [[noreturn]] void Fatal(const Arg& first, const A&... rest) const {
    Emit(kFatal, first.loc, detail::Plain(first, rest...));
    Exit();
  }
  template <class... A>
  [[noreturn]] void Fatalf(Format f, const A&... a) const {
    Emit(kFatal, f.loc, FormatText(f.fmt, a...));
    Exit();
  }
  template <class... A>
  [[noreturn]] void Fatalln(const Arg& first, const A&... rest) const {
    Emit(kFatal, first.loc, detail::Line(first, rest...));
    Exit();
  }

  void Emit(int level, const std::source_location& loc, std::string msg) const;

 private:
  template <class... A>
  static std::string FormatText(const char* fmt, const A&... a) {
    if constexpr (sizeof...(A) == 0)
      return detail::Printf("%s", fmt);
    else
      return detail::Printf(fmt, detail::CArg(a)...);
  }
  [[noreturn]] static void Exit();
  Entry e_;
  bool sourced_;
};

// A logger on standard error with DefaultFormatter, kDefaultLogLevel, no
// fields, sourced.
Logger NewLogger();
// The package's default logger.
Logger& Std();

// Package functions on Std().
#define TARNI_SLOG_PKG_(Name)                                  \
  template <class... A>                                       \
  void Name(const Arg& first, const A&... rest) {             \
    Std().Name(first, rest...);                               \
  }                                                           \
  template <class... A>                                       \
  void Name##f(Format f, const A&... a) {                     \
    Std().Name##f(f, a...);                                   \
  }
TARNI_SLOG_PKG_(Trace)
TARNI_SLOG_PKG_(Debug)
TARNI_SLOG_PKG_(Info)
TARNI_SLOG_PKG_(Warn)
TARNI_SLOG_PKG_(Error)
TARNI_SLOG_PKG_(Fatal)
#undef TARNI_SLOG_PKG_
template <class... A>
void Debugln(const Arg& first, const A&... rest) { Std().Debugln(first, rest...); }
template <class... A>
void Infoln(const Arg& first, const A&... rest) { Std().Infoln(first, rest...); }
template <class... A>
void Warnln(const Arg& first, const A&... rest) { Std().Warnln(first, rest...); }
template <class... A>
void Errorln(const Arg& first, const A&... rest) { Std().Errorln(first, rest...); }
template <class... A>
[[noreturn]] void Fatalln(const Arg& first, const A&... rest) { Std().Fatalln(first, rest...); }

}  // namespace tarni::lib::log
