#include "utils/lib/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <ctime>

namespace tarni::lib::log {

std::string LevelString(int level) {
  switch (level) {
    case kPanic: return "panic";
    case kFatal: return "fatal";
    case kError: return "error";
    case kWarn: return "warning";
    case kInfo: return "info";
    case kDebug: return "debug";
    case kTrace: return "trace";
    default: return "unknown";
  }
}

bool ParseLevel(std::string_view name, int* level) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, int> kNames[] = {{"panic", kPanic}, {"fatal", kFatal}, {"error", kError},
                                                       {"warn", kWarn},   {"warning", kWarn}, {"info", kInfo},
                                                       {"debug", kDebug}, {"trace", kTrace}};
  for (const auto& [s, l] : kNames)
    if (n == s) {
      *level = l;
      return true;
    }
  return false;
}

namespace {

bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Double-quoted with escapes for quotes, backslashes and control characters.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void AppendKV(std::string& out, std::string_view k, std::string_view v) {
  if (!out.empty()) out += ' ';
  out.append(k);
  out += '=';
  if (NeedsQuoting(v))
    out += Quote(v);
  else
    out.append(v);
}

std::string TimeText(std::chrono::system_clock::time_point t, const std::string& fmt) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
  return std::string(buf, n);
}

int ColorOf(int level) {
  switch (level) {
    case kDebug:
    case kTrace: return 37;
    case kWarn: return 33;
    case kError:
    case kFatal:
    case kPanic: return 31;
    default: return 36;
  }
}

}  // namespace

std::string TextFormatter::Format(const EntryData& e) {
  std::string msg = e.message;
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  bool colors = force_colors || (is_terminal && !disable_colors);
  std::string ts = disable_timestamp ? "" : TimeText(e.time, timestamp_format);
  std::string out;
  if (!colors) {
    if (!disable_timestamp) AppendKV(out, "time", ts);
    AppendKV(out, "level", LevelString(e.level));
    if (!msg.empty()) AppendKV(out, "msg", msg);
    for (const auto& [k, v] : e.fields) AppendKV(out, k, v);  // std::map: sorted by key
    out += '\n';
    return out;
  }
  std::string lv = LevelString(e.level).substr(0, 4);
  std::transform(lv.begin(), lv.end(), lv.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  int color = ColorOf(e.level);
  char head[64];
  snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m", color, lv.c_str());
  out = head;
  if (!disable_timestamp) out += "[" + ts + "]";
  out += ' ';
  out += msg;
  if (msg.size() < 44) out.append(44 - msg.size(), ' ');
  for (const auto& [k, v] : e.fields) {
    char kb[32];
    snprintf(kb, sizeof kb, " \x1b[%dm", color);
    out += kb;
    out += k;
    out += "\x1b[0m=";
    out += NeedsQuoting(v) ? Quote(v) : v;
  }
  out += '\n';
  return out;
}

std::shared_ptr<TextFormatter> DefaultFormatter() {
  auto f = std::make_shared<TextFormatter>();
  f->full_timestamp = true;
  f->timestamp_format = "%Y-%m-%d %H:%M:%S";
  return f;
}

StructuredLogger::StructuredLogger(Output out, std::shared_ptr<Formatter> f, int level)
    : level_(level), out_(std::move(out)), formatter_(std::move(f)) {}

void StructuredLogger::AddHook(std::shared_ptr<Hook> h) {
  if (!h) return;
  std::lock_guard<std::mutex> l(mu_);
  hooks_.push_back(std::move(h));
}

void StructuredLogger::SetOutput(Output out) {
  std::lock_guard<std::mutex> l(mu_);
  out_ = std::move(out);
}

void StructuredLogger::Write(EntryData e) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& h : hooks_) {
    auto lv = h->Levels();
    if (std::find(lv.begin(), lv.end(), e.level) == lv.end()) continue;
    std::string err = h->Fire(e);
    if (!err.empty()) fprintf(stderr, "Failed to fire hook: %s\n", err.c_str());
  }
  std::string line = formatter_->Format(e);
  if (out_) out_(line);
}

Entry Entry::WithField(std::string key, std::string value) const {
  Fields f = fields_;
  f[std::move(key)] = std::move(value);
  return Entry(logger_, std::move(f));
}

Entry Entry::WithFields(const Fields& add) const {
  Fields f = fields_;
  for (const auto& [k, v] : add) f[k] = v;
  return Entry(logger_, std::move(f));
}

void Entry::Log(int level, std::string message) const {
  if (!logger_->Enabled(level)) return;
  logger_->Write(EntryData{std::chrono::system_clock::now(), level, std::move(message), fields_});
}

namespace detail {
std::string Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

// Operands joined, a blank between two operands when neither is a text.
std::string Sprint(const Arg& first, const std::vector<std::string>& rest, const std::vector<bool>& rest_text) {
  std::string s = first.text;
  bool prev_text = first.is_text;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (!prev_text && !rest_text[i]) s += ' ';
    s += rest[i];
    prev_text = rest_text[i];
  }
  return s;
}
}  // namespace detail

std::string Logger::SetLevel(std::string_view name) {
  int l = 0;
  if (!ParseLevel(name, &l)) return "not a valid log level: \"" + std::string(name) + "\"";
  e_.Logger().SetLevel(l);
  return {};
}

Entry Logger::EntryAt(const std::source_location& loc) const {
  if (!sourced_) return e_;
  std::string file = loc.file_name() ? loc.file_name() : "";
  int line = static_cast<int>(loc.line());
  if (file.empty()) {
    file = "<???>";
    line = 1;
  } else if (auto p = file.rfind('/'); p != std::string::npos) {
    file = file.substr(p + 1);
  }
  return e_.WithField("source", file + ":" + std::to_string(line));
}

void Logger::Emit(int level, const std::source_location& loc, std::string msg) const {
  EntryAt(loc).Log(level, std::move(msg));
}

void Logger::Exit() {
  utils::log::Std().Flush();
  std::fflush(stderr);
  std::exit(1);
}

Logger NewLogger() {
  auto f = DefaultFormatter();
  f->is_terminal = isatty(STDERR_FILENO) == 1;
  auto sl = std::make_shared<StructuredLogger>(
      [](std::string_view s) { fwrite(s.data(), 1, s.size(), stderr); }, f, kDefaultLogLevel);
  return Logger(Entry(sl), true);
}

Logger& Std() {
  static Logger* l = new Logger(NewLogger());
  return *l;
}

}  // namespace tarni::lib::log
