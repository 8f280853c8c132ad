/*
 * Turns log calls into single text lines and hands each one to a set of outputs. Logger filters by
 * level, formats printf-style arguments where needed, and passes the text to its muxers under one
 * mutex; the stderr muxer here builds the final line with FormatLine. Std holds the process-wide
 * logger that the free functions and LineStream use. The fatal and panic paths flush the outputs
 * before they end the process.
 */
#include "utils/utils/log/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarni::utils::log {

namespace {

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The first vsnprintf uses up ap, so a second pass needs the copy. A result of 511 characters fits
// the 512-byte buffer with its terminator; 512 or more takes the second pass into a string of the
// exact size.
std::string VFormat(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return fmt;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, n);
  }
  std::string out(n, '\0');
  std::vsnprintf(out.data(), n + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

class LogMux : public Muxer {
 public:
  std::string Output(int level, const Location& loc, std::string_view text) override {
    const std::string line = FormatLine(level, loc, text, std::time(nullptr));
    // One write per line so that lines of several processes sharing stderr do not interleave.
    size_t off = 0;
    while (off < line.size()) {
      size_t w = std::fwrite(line.data() + off, 1, line.size() - off, stderr);
      if (w == 0) return std::strerror(errno);
      off += w;
    }
    std::fflush(stderr);
    return {};
  }
};

}  // namespace

std::string FormatLine(int level, const Location& loc, std::string_view text, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char head[64];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(text.size() + 96);
  line += head;
  line += BaseName(loc.file);
  line += ':';
  line += std::to_string(loc.line);
  line += ": [";
  line += LevelName(level);
  line += "] ";
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

std::string LevelName(int level) {
  static const char* const kNames[] = {"EMERG", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
  if (level >= 0 && level <= 7) return kNames[level];
  return "LEVEL" + std::to_string(level);
}

Logger::Logger(int level, std::vector<std::shared_ptr<Muxer>> muxers) : level_(level) {
  // Null entries are dropped here and in AddMuxer, so the loops over muxers_ need no check.
  for (auto& m : muxers)
    if (m) muxers_.push_back(std::move(m));
}

void Logger::AddMuxer(std::shared_ptr<Muxer> m) {
  if (!m) return;
  std::lock_guard<std::mutex> g(mu_);
  muxers_.push_back(std::move(m));
}

// The mutex is held across all muxers, so each of them sees the lines in the same order. A muxer
// must not log to this same logger from its Output, as that would deadlock.
void Logger::Output(int level, const Location& loc, std::string_view text) {
  if (!Enabled(level)) return;
  std::lock_guard<std::mutex> g(mu_);
  for (auto& m : muxers_) m->Output(level, loc, text);
}

void Logger::Outputf(int level, const Location& loc, const char* fmt, ...) {
  // Checked before formatting, so a filtered message costs no formatting.
  if (!Enabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = VFormat(fmt, ap);
  va_end(ap);
  Output(level, loc, text);
}

void Logger::Flush() {
  std::vector<std::shared_ptr<Muxer>> ms;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Flushing works on a copy, so a slow flush does not block threads that are logging; the
    // shared pointers keep the muxers alive meanwhile.
    ms = muxers_;
  }
  for (auto& m : ms) m->Flush();
}

void Logger::Fatal(const Location& loc, std::string_view text) {
  if (Enabled(kEmerg)) {
    Output(kEmerg, loc, text);
  } else {
    // With the level filtered out, a temporary stderr muxer still prints the reason for the exit.
    NewLogMux()->Output(kEmerg, loc, text);
  }
  Flush();
  std::fflush(stderr);
  std::exit(1);
}

void Logger::Panic(const Location& loc, std::string_view text) {
  Output(kEmerg, loc, text);
  Flush();
  std::fflush(stderr);
  // abort runs no exit handlers or static destructors, so the flushes must come first.
  std::abort();
}

Logger& Std() {
  // Never destroyed: threads may still log while static objects are torn down.
  static Logger* std_logger = new Logger(kDebug, {NewLogMux()});
  return *std_logger;
}

void SetLevel(int level) { Std().SetLevel(level); }
void AddMuxer(std::shared_ptr<Muxer> m) { Std().AddMuxer(std::move(m)); }

std::shared_ptr<Muxer> NewLogMux() { return std::make_shared<LogMux>(); }

void FatalExit() {
  Std().Flush();
  std::fflush(stderr);
  std::exit(1);
}

LineStream::~LineStream() {
  // The fatal line is written even when level 0 is filtered out.
  if (fatal_) Std().Fatal(loc_, os_.str());
  Std().Output(level_, loc_, os_.str());
}

}  // namespace tarni::utils::log
