// The library's own log: one process-wide level and stream.
//
// A line is "[<ms since epoch>][<same, 32-bit>][<function>, <unit>:<line>]  "
// followed by the message, which carries its own line end. Level 1 error,
// 2 warning, 3 information, 4 debug; a line of level N is written when the
// configured level is at least N.
//
// A source unit defines UBEX_UNIT (its short name, e.g. "recv") before
// including this header; the default is "ubex".
#pragma once

#include <atomic>
#include <cstdio>

#ifndef UBEX_UNIT
#define UBEX_UNIT "ubex"
#endif

namespace tarni::ubex {

inline constexpr int kLogError = 1;
inline constexpr int kLogWarn = 2;
inline constexpr int kLogInfo = 3;
inline constexpr int kLogDebug = 4;

// The process-wide level (0..4, starts at 1) and stream (null: stderr).
extern std::atomic<int> g_LogLevel;
extern std::atomic<FILE*> g_fpLog;

inline bool LogOn(int level) {
  return level >= 1 && level <= g_LogLevel.load(std::memory_order_relaxed);
}

// Writes one line unconditionally (callers check LogOn first; the macro does).
void LogWrite(int level, const char* func, const char* unit, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace tarni::ubex

#define UBEX_LOG(lvl, ...)                                                    \
  do {                                                                        \
    if (::tarni::ubex::LogOn(lvl))                                            \
      ::tarni::ubex::LogWrite(lvl, __func__, UBEX_UNIT, __LINE__, __VA_ARGS__); \
  } while (0)
