// Profile loading, CheckErr, stack traces, fault texts and file tests.
#include <execinfo.h>
#include <cxxabi.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"

namespace tarni::appkit {

namespace {

// Guards g_default_config, which MakeDefaultConfig may replace from any thread.
std::mutex g_default_mu;
std::optional<Config> g_default_config;

// "binary(mangled+0x1f) [0x...]" with the name demangled when possible.
std::string Demangle(const char* sym) {
  std::string s = sym;
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol, such as "app(+0x1f) [0x...]", has nothing to demangle and is
  // returned unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return s;
  // "app(_Z3foov+0x1f)" becomes "app(foo()+0x1f)"; the demangler's buffer comes from malloc, hence
  // the free below.
  std::string out = s.substr(0, open + 1) + d + s.substr(plus);
  std::free(d);
  return out;
}

std::string FormatFrames(void* const* frames, int n) {
  std::string out;
  // The result is one allocated block, so a single free releases all the texts; when it is null,
  // each frame prints as "?".
  char** syms = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += syms ? Demangle(syms[i]) : "?";
    out += '\n';
  }
  std::free(syms);
  return out;
}

// Frames of the calling thread, growing the frame buffer while it fills up.
std::string CurrentFrames(int skip) {
  std::vector<void*> frames(64);
  int n = 0;
  for (;;) {
    n = backtrace(frames.data(), static_cast<int>(frames.size()));
    // A completely full buffer may have cut the stack short, so it is doubled (64, 128, ...) until
    // there is room to spare.
    if (n < static_cast<int>(frames.size())) break;
    frames.resize(frames.size() * 2);
  }
  if (skip > n) skip = n;
  return FormatFrames(frames.data() + skip, n - skip);
}

// Capture of another thread's frames: the thread is sent kCaptureSignal and
// its handler records its own backtrace into the slot meant for it.
const int kCaptureSignal = SIGRTMIN + 4;
// Mailbox between StackTrace and the signal handler: tid names the thread that may write, and n
// stays -1 until its frames are stored.
struct CaptureSlot {
  pid_t tid = 0;
  void* frames[128];
  std::atomic<int> n{-1};
};
std::atomic<CaptureSlot*> g_slot{nullptr};
std::mutex g_capture_mu;

void CaptureHandler(int) {
  int saved = errno;
  CaptureSlot* slot = g_slot.load(std::memory_order_acquire);
  // A late signal from a thread that was given up on finds another tid or a null slot here, and
  // leaves the current capture alone.
  if (slot != nullptr && slot->tid == static_cast<pid_t>(::syscall(SYS_gettid)))
    slot->n.store(backtrace(slot->frames, 128), std::memory_order_release);
  errno = saved;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

Config NewConfig(std::string profile) { return Config(std::move(profile)); }

void MakeDefaultConfig(const Config& c) {
  std::lock_guard<std::mutex> g(g_default_mu);
  g_default_config = c;
}

utils::Status Config::Load(utils::config::IniFile* out) const {
  // Testing first yields a not-found error that names the path.
  if (!FileIsExist(profile_)) return utils::Error::NotFound("文件不存在: " + profile_);
  return utils::config::LoadFiles({{profile_, false}}, out);
}

// An empty err means success. Kind 1 logs the message and stack, then throws Fault; kind 2 logs
// the same and returns; other kinds log one info line.
void CheckErr(std::string_view err, int kind, std::source_location loc) {
  if (err.empty()) return;
  std::string msg = std::string(err) + " -- " + loc.file_name() + ":" + std::to_string(loc.line());
  if (kind == 1 || kind == 2) {
    APPLOG_CRITICAL(msg);
    APPLOG_CRITICAL(StackTrace(false));
    if (kind == 1) throw Fault(std::string(err));
    return;
  }
  APPLOG_INFO(msg);
}

std::string StackTrace(bool all) {
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  // Skipping one frame leaves out CurrentFrames itself.
  std::string out = "thread " + std::to_string(self) + " [" + ThreadName(self) + "]:\n" + CurrentFrames(1);
  if (!all) return out;
  // g_slot serves one capture at a time, so concurrent full traces take turns.
  std::lock_guard<std::mutex> g(g_capture_mu);
  static std::once_flag installed;
  std::call_once(installed, [] {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder outside the signal handler
    struct sigaction sa {};
    sa.sa_handler = CaptureHandler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kCaptureSignal, &sa, nullptr);
  });
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  std::vector<pid_t> tids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (tid > 0 && tid != self) tids.push_back(tid);
  }
  ::closedir(dir);
  for (pid_t tid : tids) {
    out += "\nthread " + std::to_string(tid) + " [" + ThreadName(tid) + "]:\n";
    auto slot = std::make_unique<CaptureSlot>();
    slot->tid = tid;
    // The slot must be published before the signal goes out, or the handler would find nothing to
    // fill.
    g_slot.store(slot.get(), std::memory_order_release);
    bool got = false;
    if (::syscall(SYS_tgkill, ::getpid(), tid, kCaptureSignal) == 0) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < deadline) {
        // The acquire pairs with the handler's release, so once n is 0 or more the frames are
        // visible too.
        if (slot->n.load(std::memory_order_acquire) >= 0) {
          got = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    g_slot.store(nullptr, std::memory_order_release);
    if (got) {
      out += FormatFrames(slot->frames, slot->n.load());
    } else {
      out += "  (no frames: the thread did not answer)\n";
      // The handler may still run later: keep the slot alive for the process.
      slot.release();
    }
  }
  return out;
}

// Rethrows the stored fault to learn its type: exceptions give what(), strings their own text, and
// anything else, like no fault at all, the fixed text.
std::string Panic2Error(std::exception_ptr fault) {
  if (!fault) return "Unknow panic";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "Unknow panic";
  } catch (...) {
    return "Unknow panic";
  }
}

bool FileIsExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool FileExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT counts as absent. A path that cannot be examined, say for lack of permission,
  // counts as existing here, while FileIsExist says false.
  return errno != ENOENT;
}

}  // namespace tarni::appkit
