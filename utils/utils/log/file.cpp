// Rotating file output of the leveled logger.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "utils/utils/log/log.h"

namespace tarni::utils::log {

namespace {

// The day is taken in local time, so it changes at local midnight. NeedRotate compares the text
// for equality and Rotate puts it into the rotated file's name.
std::string DayOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[48];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return b;
}

bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Output holds mu_ while it touches the descriptor, the counters and day_. An fd_ of -1 means that
// no file is open and the next line has to open one.
class FileMux : public Muxer {
 public:
  explicit FileMux(FileMuxOptions o) : o_(std::move(o)) {
    if (!o_.now) o_.now = [] { return std::time(nullptr); };
    auto slash = o_.path.rfind('/');
    // "logs/app.log" gives directory "logs", "/app.log" gives "/", and a bare "app.log" gives ".";
    // DeleteOld scans this directory.
    dir_ = slash == std::string::npos ? "." : o_.path.substr(0, slash == 0 ? 1 : slash);
    base_ = slash == std::string::npos ? o_.path : o_.path.substr(slash + 1);
  }
  ~FileMux() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens (appends to) the file and takes its size, line count and day.
  std::string Open() {
    fd_ = ::open(o_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::string(std::strerror(errno)) + ": " + o_.path;
    struct stat st{};
    size_ = 0;
    lines_ = 0;
    day_ = DayOf(o_.now());
    if (::fstat(fd_, &st) == 0 && st.st_size > 0) {
      size_ = st.st_size;
      // A non-empty file keeps the day of its last change, so with daily rotation a file left from
      // an earlier day is rotated before the first new line.
      day_ = DayOf(st.st_mtime);
      // fd_ is write-only, so counting the existing lines needs a second descriptor.
      int rfd = ::open(o_.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (rfd >= 0) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(rfd, buf, sizeof buf)) > 0)
          for (ssize_t i = 0; i < n; ++i) lines_ += buf[i] == '\n';
        ::close(rfd);
      }
    }
    return {};
  }

  std::string Output(int level, const Location& loc, std::string_view text) override {
    if (level > o_.level) return {};
    const std::time_t now = o_.now();
    const std::string line = FormatLine(level, loc, text, now);
    std::lock_guard<std::mutex> g(mu_);
    // Rotation comes before the write, so a line is never split between two files.
    if (fd_ >= 0 && NeedRotate(now, line.size())) Rotate(now);
    if (fd_ < 0) {
      std::string err = Open();
      if (!err.empty()) return err;
    }
    size_t off = 0;
    while (off < line.size()) {
      ssize_t w = ::write(fd_, line.data() + off, line.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::strerror(errno);
      }
      off += static_cast<size_t>(w);
    }
    size_ += static_cast<int64_t>(line.size());
    ++lines_;
    return {};
  }

 private:
  // A limit of 0 turns that check off. With max_size 100, size_ 90 and a line of 20 bytes, 110
  // exceeds 100 and the file rotates. An empty file is exempt from the size check, so a line
  // longer than the limit is still written.
  bool NeedRotate(std::time_t now, size_t add) const {
    if (o_.daily && DayOf(now) != day_) return true;
    if (o_.max_lines > 0 && lines_ >= o_.max_lines) return true;
    if (o_.max_size > 0 && size_ > 0 && size_ + static_cast<int64_t>(add) > o_.max_size) return true;
    return false;
  }

  // Needs mu_ held. Leaving fd_ at -1 makes Output call Open, which also resets the counters and
  // day_. Until then day_ is the old file's day D, so app.log becomes app.log.D.001, or
  // app.log.D.002 when the first name is taken.
  void Rotate(std::time_t now) {
    ::close(fd_);
    fd_ = -1;
    std::string target;
    for (int n = 1; n < 100000; ++n) {
      char num[16];
      std::snprintf(num, sizeof num, "%03d", n);
      target = o_.path + "." + day_ + "." + num;
      if (!Exists(target)) break;
    }
    if (::rename(o_.path.c_str(), target.c_str()) != 0) {
      // The file stays in use; the next line tries again.
      std::fprintf(stderr, "log: rotating %s failed: %s\n", o_.path.c_str(), std::strerror(errno));
    }
    if (o_.max_days > 0) DeleteOld(now);
  }

  // Deletes rotated files of this path whose last change is older than max_days.
  void DeleteOld(std::time_t now) {
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return;
    const std::string prefix = base_ + ".";
    std::vector<std::string> old;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // The trailing dot in the prefix keeps the live file itself out of the candidates.
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      std::string full = dir_ + "/" + name;
      struct stat st{};
      if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // With max_days 7 the cutoff lies 604800 seconds before now. Names are only collected here,
      // and deleted once the directory scan has ended.
      if (st.st_mtime < now - static_cast<std::time_t>(o_.max_days) * 86400) old.push_back(full);
    }
    ::closedir(d);
    for (const auto& f : old)
      if (::unlink(f.c_str()) != 0)
        std::fprintf(stderr, "log: deleting %s failed: %s\n", f.c_str(), std::strerror(errno));
  }

  FileMuxOptions o_;
  std::string dir_, base_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0, lines_ = 0;
  std::string day_;
};

}  // namespace

// Opening the file here reports an unusable path to the caller as kIo, before any line is logged.
Result<std::shared_ptr<Muxer>> NewFileMux(FileMuxOptions opts) {
  auto m = std::make_shared<FileMux>(std::move(opts));
  std::string err = m->Open();
  if (!err.empty()) return Error::Make(ErrorKind::kIo, err);
  return std::shared_ptr<Muxer>(m);
}

}  // namespace tarni::utils::log
