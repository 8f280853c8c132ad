// Syslog output: a small RFC 3164 sender of its own, because syslog(3) can
// only reach the local daemon and the logger must also send to a network
// address (udp, tcp) or a unix socket.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "utils/utils/log/bounded_queue.h"
#include "utils/utils/log/log.h"

namespace tarni::utils::log {

namespace {

// Returns a pointer into `path` itself, so the result lives just as long as the argument:
// "/src/log/a.cpp" gives "a.cpp", and a path without a slash comes back whole.
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Reads errno, so it has to run straight after the failed call, before a close() can change the
// value.
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// One connection to a syslog receiver, re-dialled after a failed send.
class SyslogConn {
 public:
  SyslogConn(std::string network, std::string raddr, int priority, std::string tag)
      : network_(std::move(network)), raddr_(std::move(raddr)), priority_(priority), tag_(std::move(tag)) {
    if (tag_.empty()) tag_ = program_invocation_short_name;
    char host[256] = {0};
    // The zeroed buffer and the length of one byte less keep a terminator in place even if a long
    // name is cut.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
    hostname_ = host;
    // Keeps the first label only: "web1.lan" becomes "web1". A name that starts with a dot is left
    // alone, as cutting it would leave nothing.
    if (auto dot = hostname_.find('.'); dot != std::string::npos && dot > 0) hostname_.resize(dot);
  }
  ~SyslogConn() { Close(); }

  // Locks and dials. SendWithRetry calls ConnectLocked directly because it already runs under mu_,
  // and std::mutex must not be locked twice by one thread.
  std::string Connect() {
    std::lock_guard<std::mutex> g(mu_);
    return ConnectLocked();
  }

  // Sends one message at `severity`; on failure tries once more on a new
  // connection and returns the error text of the last attempt.
  std::string Write(int severity, std::string_view msg) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> packets{Format(severity, msg)};
    return SendWithRetry(packets);
  }

  // Several messages with one system call where the transport allows.
  std::string WriteBatch(const std::vector<std::pair<int, std::string>>& msgs) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> packets;
    packets.reserve(msgs.size());
    for (const auto& m : msgs) packets.push_back(Format(m.first, m.second));
    return SendWithRetry(packets);
  }

 private:
  // Builds one message such as "<11>Mar  5 07:08:09 web1 app[42]: a.cpp:12: text". It reads local_
  // and stream_, which the last dial set, so callers hold mu_.
  std::string Format(int severity, std::string_view msg) const {
    // The severity replaces the low three bits of the priority: 14 with severity 3 gives 8 | 3 =
    // 11.
    int pri = (priority_ & ~7) | (severity & 7);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    // %e pads the day with a blank ("Mar  5"), as RFC 3164 wants, where %d would write a zero.
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string out;
    out.reserve(msg.size() + 64 + tag_.size() + hostname_.size());
    out += '<';
    out += std::to_string(pri);
    out += '>';
    out += stamp;
    out += ' ';
    if (!local_) {
      out += hostname_;
      out += ' ';
    }
    out += tag_;
    out += '[';
    out += std::to_string(::getpid());
    out += "]: ";
    out.append(msg);
    // A stream has no message boundaries, so the newline is what separates two messages at the
    // receiver.
    if (stream_ && (out.empty() || out.back() != '\n')) out += '\n';
    return out;
  }

  // Sends `packets` from the first unsent one; on a failure re-dials once and
  // sends the rest on the new connection.
  std::string SendWithRetry(const std::vector<std::string>& packets) {
    // Survives the first attempt, so the second goes on where it stopped: if 2 of 5 datagrams went
    // out, the new connection starts with the third.
    size_t sent = 0;
    std::string err;
    if (fd_ >= 0) {
      err = SendAll(packets, &sent);
      if (err.empty()) return {};
      Close();
    }
    err = ConnectLocked();
    if (!err.empty()) return err;
    err = SendAll(packets, &sent);
    // Leaves fd_ at -1, so the next write skips the first attempt and dials at once.
    if (!err.empty()) Close();
    return err;
  }

  // Advances *sent past what was handed to the kernel. A stream batch is joined and counts as a
  // whole, so after an error it is repeated from its first unsent packet; datagrams are counted
  // one by one.
  std::string SendAll(const std::vector<std::string>& packets, size_t* sent) {
    if (stream_) {
      std::string joined;
      for (size_t i = *sent; i < packets.size(); ++i) joined += packets[i];
      std::string err = Send(joined);
      if (err.empty()) *sent = packets.size();
      return err;
    }
    // Each round sends at most 64 datagrams, so 150 take at least three calls (64, 64, 22).
    while (*sent < packets.size()) {
      mmsghdr hdr[64];
      iovec iov[64];
      unsigned n = 0;
      for (size_t i = *sent; i < packets.size() && n < 64; ++i, ++n) {
        // iov_base is not const because receiving uses the same struct; sending only reads the
        // bytes.
        iov[n].iov_base = const_cast<char*>(packets[i].data());
        iov[n].iov_len = packets[i].size();
        std::memset(&hdr[n], 0, sizeof hdr[n]);
        hdr[n].msg_hdr.msg_iov = &iov[n];
        hdr[n].msg_hdr.msg_iovlen = 1;
      }
      // Returns how many datagrams went out, which may be fewer than n; the loop then rebuilds the
      // arrays from there. MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a
      // SIGPIPE that could end the process.
      int r = ::sendmmsg(fd_, hdr, n, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoText("syslog send");
      }
      *sent += static_cast<size_t>(r);
    }
    return {};
  }

  std::string Send(const std::string& packet) {
    if (!stream_) {
      ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
      if (n < 0) return ErrnoText("syslog send");
      return {};
    }
    // A stream send may take only part of the buffer: if 4096 of 10000 bytes are accepted, the
    // next call starts at offset 4096.
    size_t off = 0;
    while (off < packet.size()) {
      ssize_t n = ::send(fd_, packet.data() + off, packet.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoText("syslog send");
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }

  // Resetting fd_ makes a second call harmless; otherwise it could close a number that the process
  // has since reused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sets fd_ and stream_ only on success, so a failed attempt leaves fd_ at -1 and the caller may
  // try the next path.
  std::string ConnectUnix(const std::string& path, int type) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The >= reserves a byte for the terminating zero, which the zero-initialised struct supplies.
    if (path.empty() || path.size() >= sizeof sa.sun_path) return "syslog: bad unix socket path \"" + path + "\"";
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoText("syslog socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // The text is built before close(), which may overwrite errno.
      std::string err = ErrnoText("dial " + std::string(type == SOCK_DGRAM ? "unixgram " : "unix ") + path);
      ::close(fd);
      return err;
    }
    fd_ = fd;
    stream_ = type == SOCK_STREAM;
    return {};
  }

  // Splits raddr_ into host and port, then tries the resolved addresses in turn until one
  // connects. The error returned is that of the last attempt.
  std::string ConnectInet(int type, int family) {
    std::string host, port;
    if (!raddr_.empty() && raddr_[0] == '[') {
      auto close = raddr_.find(']');
      // Checks that a colon follows the bracket before the port is cut out. In "[::1]:514" the
      // bracket is at 4, so the host is "::1" and the port starts at 6.
      if (close == std::string::npos || close + 1 >= raddr_.size() || raddr_[close + 1] != ':')
        return "syslog: bad address \"" + raddr_ + "\"";
      host = raddr_.substr(1, close - 1);
      port = raddr_.substr(close + 2);
    } else {
      // Without brackets the last colon separates the port.
      auto colon = raddr_.rfind(':');
      if (colon == std::string::npos) return "syslog: address \"" + raddr_ + "\": missing port";
      host = raddr_.substr(0, colon);
      port = raddr_.substr(colon + 1);
    }
    if (port.empty()) return "syslog: address \"" + raddr_ + "\": missing port";
    if (host.empty()) host = "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = type;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return "dial " + network_ + " " + raddr_ + ": " + ::gai_strerror(rc);
    std::string err = "dial " + network_ + " " + raddr_ + ": no address";
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        err = ErrnoText("syslog socket");
        continue;
      }
      // For a datagram socket, connect only fixes the peer address, so success does not show that
      // a receiver is listening.
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        err.clear();
        break;
      }
      err = ErrnoText("dial " + network_ + " " + raddr_);
      ::close(fd);
    }
    ::freeaddrinfo(res);
    return err;
  }

  // The caller holds mu_. The old connection goes first, so after any failure fd_ is -1.
  std::string ConnectLocked() {
    Close();
    if (network_.empty() && raddr_.empty()) {
      local_ = true;
      std::string err = "unix syslog delivery error";
      // Up to six attempts, two socket types for each path. Their own errors are dropped in favour
      // of one general text.
      for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
          if (ConnectUnix(path, type).empty()) return {};
        }
      }
      return err;
    }
    local_ = false;
    if (network_ == "udp") return ConnectInet(SOCK_DGRAM, AF_UNSPEC);
    if (network_ == "udp4") return ConnectInet(SOCK_DGRAM, AF_INET);
    if (network_ == "udp6") return ConnectInet(SOCK_DGRAM, AF_INET6);
    if (network_ == "tcp") return ConnectInet(SOCK_STREAM, AF_UNSPEC);
    if (network_ == "tcp4") return ConnectInet(SOCK_STREAM, AF_INET);
    if (network_ == "tcp6") return ConnectInet(SOCK_STREAM, AF_INET6);
    if (network_ == "unixgram") return ConnectUnix(raddr_, SOCK_DGRAM);
    if (network_ == "unix") return ConnectUnix(raddr_, SOCK_STREAM);
    return "dial " + network_ + ": unknown network " + network_;
  }

  const std::string network_, raddr_;
  const int priority_;
  std::string tag_, hostname_;
  // Guards the three connection fields below and keeps messages from different threads from mixing
  // on a stream.
  std::mutex mu_;
  int fd_ = -1;
  bool stream_ = false;
  bool local_ = false;
};

// Owns a copy of the text, because the caller's view may be gone when the background thread gets
// to it.
struct Item {
  int level;
  Location loc;
  std::string s;
};

// A non-null queue_ marks async mode: Output then only queues, and the writer thread sends whole
// batches. Without it, Output sends on the calling thread.
class SyslogMux : public Muxer {
 public:
  SyslogMux(std::unique_ptr<SyslogConn> conn, bool async, int buf_size) : conn_(std::move(conn)) {
    if (async) {
      // The sign is tested before the cast, which would turn a negative size into a huge capacity.
      queue_ = std::make_unique<BoundedQueue<Item>>(buf_size > 0 ? static_cast<size_t>(buf_size) : 1);
      writer_ = std::thread([this] {
        std::vector<Item> items;
        std::vector<std::pair<int, std::string>> msgs;
        // PopAll returns false only when the queue is closed and drained, which ends the thread.
        while (queue_->PopAll(&items)) {
          for (const auto& it : items)
            if (it.level >= 0 && it.level <= 7) msgs.emplace_back(it.level, FormatLine(it.loc, it.s));
          if (!msgs.empty()) conn_->WriteBatch(msgs);
          // Comes after the send, so that WaitIdle covers lines taken but not yet sent. It counts
          // items, not msgs, since lines of other levels were taken too.
          queue_->Done(items.size());
          items.clear();
          msgs.clear();
        }
      });
    }
  }

  ~SyslogMux() override {
    if (queue_) {
      // Must precede the join: the thread would otherwise wait in PopAll for ever.
      queue_->Close();
      writer_.join();
    }
  }

  // Only synchronous mode reports a send error; a queued line returns success before it is sent.
  std::string Output(int level, const Location& loc, std::string_view text) override {
    if (!queue_) return Write(level, loc, text);
    // The file name points at a string literal, so it outlives the queue.
    queue_->Push(Item{level, loc, std::string(text)});
    return {};
  }

  void Flush() override {
    // The limit keeps a stuck receiver from holding up the end of the process.
    if (queue_) queue_->WaitIdle(std::chrono::seconds(5));
  }

 private:
  // "file.cpp:12: text\n": the caller's location, no level name.
  static std::string FormatLine(const Location& loc, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 32);
    line += BaseName(loc.file);
    line += ':';
    line += std::to_string(loc.line);
    line += ": ";
    line.append(text);
    if (line.back() != '\n') line += '\n';
    return line;
  }

  std::string Write(int level, const Location& loc, std::string_view text) {
    // Without this test Format would fold level 9 into severity 1, as it keeps only three bits.
    if (level < 0 || level > 7) return {};
    return conn_->Write(level, FormatLine(loc, text));
  }

  std::unique_ptr<SyslogConn> conn_;  // its own mutex orders the writes
  std::unique_ptr<BoundedQueue<Item>> queue_;
  std::thread writer_;
};

}  // namespace

std::shared_ptr<Muxer> NewSyslogMux(const std::string& network, const std::string& raddr, int priority,
                                    const std::string& tag, bool async, int buf_size) {
  auto conn = std::make_unique<SyslogConn>(network, raddr, priority, tag);
  // Dialling first means that no background thread starts when the receiver cannot be reached.
  std::string err = conn->Connect();
  if (!err.empty()) {
    std::string line = err + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return nullptr;
  }
  return std::make_shared<SyslogMux>(std::move(conn), async, buf_size);
}

}  // namespace tarni::utils::log
