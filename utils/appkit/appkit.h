#pragma once
// The application kit's root helpers shared by the manager, the consoles and
// the zone's external scheduler: profile loading, error reporting with the
// caller's location, file tests, JSON text, number conversions, UTC
// date-time texts, tokens and password hashes, object ids, text checks and
// waiting for the stop signal. Every function may be called from any thread.
// Logging goes through applog.h.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "utils/utils/config/ini.h"

namespace tarni::appkit {

// ---- profile ----

// The INI profile of a program.
class Config {
 public:
  explicit Config(std::string profile) : profile_(std::move(profile)) {}
  const std::string& profile() const { return profile_; }
  // "" and the parsed file in `out`; or "文件不存在: <path>" when the file
  // cannot be examined (nothing is opened), or the INI reader's error.
  utils::Status Load(utils::config::IniFile* out) const;

 private:
  std::string profile_;
};
Config NewConfig(std::string profile);
// Keeps `c` as the package default (written once at start-up).
void MakeDefaultConfig(const Config& c);

// ---- errors and faults ----

// The fault raised by CheckErr with kind 1; what() is the error's text.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing when `err` is empty. Otherwise the message is err + " -- " +
// the caller's source file + ":" + line. Kind 1: the message and
// StackTrace(false) at critical level, then throws Fault(err). Kind 2: the
// two critical lines only. Any other kind: the message at info level.
void CheckErr(std::string_view err, int kind, std::source_location loc = std::source_location::current());

// The call stack of the current thread as text, or of every thread of the
// process when `all` (threads that block the capture signal, or do not
// answer within a second, are listed without frames).
std::string StackTrace(bool all);

// Text of a caught fault: its what() for a std::exception, the text for a
// thrown std::string or C string, "Unknow panic" for none or anything else.
std::string Panic2Error(std::exception_ptr fault);

// ---- files ----

// True when the path can be examined (stat succeeds).
bool FileIsExist(const std::string& path);
// True unless the examination fails because the path does not exist.
bool FileExist(const std::string& path);

// ---- values and numbers ----

// JSON text of a value (anything nlohmann::json takes); a null value gives
// "", and an encoding error is logged at error level and gives "".
std::string ObjToStrJson(const nlohmann::json& v);
namespace detail {
void LogEncodeError(const char* what);
}
template <class T>
std::string ObjToStr(const T& v) {
  try {
    return ObjToStrJson(nlohmann::json(v));
  } catch (const std::exception& e) {
    detail::LogEncodeError(e.what());
    return {};
  }
}

// Empty text gives 0. Otherwise the decimal integer / floating-point value;
// a parse error goes to CheckErr kind 2 (the caller's location) and the
// parser's result is returned: 0 for text that is not a number, the nearest
// limit for an integer out of range (+-inf for a float).
int64_t Atoi(std::string_view text, std::source_location loc = std::source_location::current());
int64_t Atoi64(std::string_view text, std::source_location loc = std::source_location::current());
double Atof64(std::string_view text, std::source_location loc = std::source_location::current());
std::string Itoa(int v);
std::string Itoa64(int64_t v);
// Decimal text without fraction digits (rounded half to even).
std::string F64toa(double v);

namespace detail {
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, double>) return "double";
  else if constexpr (std::is_same_v<T, float>) return "float";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, char>) return "char";
  else if constexpr (std::is_same_v<T, unsigned>) return "unsigned";
  else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) return "uint64";
  else return typeid(T).name();
}
template <class T>
void AppendArg(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_convertible_v<const D&, std::string_view>) out.append(std::string_view(v));
  else if constexpr (std::is_same_v<D, int> || std::is_same_v<D, long> || std::is_same_v<D, long long>)
    out += std::to_string(v);
  else out += TypeName<D>();
  out += ',';
}
}  // namespace detail

// Each text unchanged, each int / 64-bit int in decimal, any other value as
// its type's name ("double", "bool" ...), each followed by ",".
template <class... A>
std::string Args2Str(const A&... a) {
  std::string out;
  (detail::AppendArg(out, a), ...);
  return out;
}

// ---- tokens and hashes ----

// SHA-1 of the bytes as 40 lower-case hex digits.
std::string Sha1(std::string_view text);
// Sha1 of the text form of a new random version-4 UUID (randomness from the
// operating system's CSPRNG, getrandom). nullopt, logged at critical
// level, when the random source fails: never a weak token.
std::optional<std::string> GetToken();

// The built-in password salt (32 lower-case hex digits), the default of
// PasswordSalt(). Stored hashes of every program depend on the salt in use.
extern const char* const kDefaultPasswordSalt;
// The process-wide salt: kDefaultPasswordSalt until SetPasswordSalt (called
// once at start-up from the program's settings).
std::string PasswordSalt();
void SetPasswordSalt(std::string salt);
// PBKDF2-HMAC-SHA256, 9999 iterations, 16-byte key, as 32 lower-case hex
// digits; the salt is PasswordSalt() unless given.
std::string Pbkdf2(std::string_view password);
std::string Pbkdf2(std::string_view password, std::string_view salt);

// A new 12-byte object id as 24 lower-case hex digits: 4 bytes of Unix
// seconds (big-endian), 5 bytes that stand for the machine and the process
// (random once per process), 3 bytes of a counter that starts at random.
std::string GetMongoObjectId();

namespace testing_hooks {
// Tests only: replaces the random source of GetToken (null: getrandom). The
// function fills the buffer and returns "" or an error text.
extern std::string (*g_random_source)(unsigned char*, size_t);
}  // namespace testing_hooks

// ---- time (UTC date-time texts "YYYY-MM-DD hh:mm:ss") ----

using Seconds = std::chrono::sys_seconds;
// The first instant of year 1: the result of a text that does not parse.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

std::string TimeStamp2StrL(int64_t unix_seconds);
// Parse errors go to CheckErr kind 2 and give the zero time (year 1).
// A fraction after the seconds (".123") is accepted and dropped.
Seconds Str2TimeL(std::string_view text, std::source_location loc = std::source_location::current());
int64_t Str2TimeStampL(std::string_view text, std::source_location loc = std::source_location::current());
// The current UTC time formatted with a strftime layout (e.g. "%Y%m%d").
std::string GetNowUTC(const char* strftime_layout);
std::string GetNowUTC2();
int64_t GetNowUTC2Num();
// second - first, nanosecond resolution (saturated at the int64 limits); a
// text that does not parse counts as the zero time, without any log.
std::chrono::nanoseconds DtDiff(std::string_view first, std::string_view second);
// Seconds from `earlier` to `later` (later - earlier).
int64_t TimeDiff(int64_t later, int64_t earlier);

// ---- texts ----

// Number of characters (UTF-8 code points; a stray byte counts as one).
size_t Len(std::string_view text);
// Characters [start, end); "" when start < 0, end > Len or start > end.
std::string Substring(std::string_view text, int64_t start, int64_t end);
// The text without one trailing "/".
std::string DelSlash(std::string_view text);
std::string NvlStr(const std::string* text);
std::string NvlStr(const std::optional<std::string>& text);
// ^[a-zA-Z0-9._-]+@[a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)+$
bool IsEmail(std::string_view text);
// One or more of A-Z a-z 0-9 and ~ ! @ # % & _ < > , / | { } \ . + $ * ( ) ^ ? [ ]
bool IsLetterNumber(std::string_view text);

// ---- process ----

// Waits for SIGINT or SIGTERM: one thread waits for the first of them and
// prints an empty line and the signal's description ("interrupt" or
// "terminated") on standard output; the call returns the signal number after
// that thread has reported. The default action of both signals is back in
// place afterwards, so a second signal ends the process.
int WaitEndSignal();

}  // namespace tarni::appkit
