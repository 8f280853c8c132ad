/*
 * Delivers one message over one SMTP connection, either plain, with TLS from the start, or
 * upgraded by STARTTLS. Send drives the dialogue in its fixed order: connect, greeting, EHLO, TLS,
 * login, envelope, data, QUIT. Conn owns the socket and the TLS session and offers the same Write,
 * ReadReply and Cmd with or without TLS, under one deadline for the dialogue. A failed step
 * returns its error and Conn's destructor closes the connection; only a failed EHLO or QUIT is
 * tolerated. Separate sends share just the TLS context.
 */
#include "notification/email/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace tarni::notification::email {

namespace {

using utils::Error;
using utils::ErrorKind;
using utils::Status;
using Clock = std::chrono::steady_clock;

Error Fail(ErrorKind k, std::string msg) { return Error::Make(k, std::move(msg)); }

// Empties OpenSSL's per-thread error queue while joining its entries, so that old errors do not
// turn up in a later message.
std::string TlsErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char b[256];
    ERR_error_string_n(e, b, sizeof b);
    if (!out.empty()) out += "; ";
    out += b;
  }
  return out.empty() ? "unknown error" : out;
}

// One shared client context: system trust store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), peer verification on.
SSL_CTX* ClientContext() {
  // Built on first use; the language makes this initialisation run once even when several threads
  // arrive together. A failed creation is kept as null, which StartTls reports.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) {
      SSL_CTX_set_default_verify_paths(c);
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    }
    return c;
  }();
  return ctx;
}

// One server reply, possibly of several lines under the same code. Text joins them for error
// messages: code 250 with the lines "A" and "B" gives "250 A\nB".
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // texts after "ddd-" / "ddd "
  std::string Text() const {
    std::string t = std::to_string(code);
    for (size_t i = 0; i < lines.size(); ++i) t += (i ? "\n" : " ") + lines[i];
    return t;
  }
};

// One connection for one send. Call Dial first, then StartTls if wanted, then the read and write
// methods. The total limit starts to run at construction, and the destructor releases the TLS
// session before the socket it uses.
class Conn {
 public:
  Conn(const Limits& l) : limits_(l), end_(Clock::now() + l.total) {}
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool tls() const { return ssl_ != nullptr; }

  Status Dial(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string ps = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), ps.c_str(), &hints, &res);
    if (rc != 0) return Fail(ErrorKind::kConnect, "dial tcp " + host + ":" + ps + ": " + gai_strerror(rc));
    std::string last = "no address";
    // One limit covers all the addresses tried, so a host with many dead addresses does not
    // multiply the connect timeout.
    auto limit = std::min(Clock::now() + limits_.connect, end_);
    for (addrinfo* a = res; a; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
      // A non-blocking connect reports EINPROGRESS and goes on in the background; poll waits until
      // the socket becomes writable, or until the limit.
      if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count());
        r = ms > 0 ? ::poll(&p, 1, ms) : 0;
        if (r == 1) {
          int err = 0;
          socklen_t n = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
          // Writable does not mean connected: SO_ERROR holds the real result. It is copied to
          // errno so that the shared failure path below can report it.
          r = err == 0 ? 0 : (errno = err, -1);
        } else if (r == 0) {
          errno = ETIMEDOUT;
          r = -1;
        }
      }
      if (r == 0) {
        // Back to blocking mode, because later reads and writes get their time limits from
        // SO_RCVTIMEO and SO_SNDTIMEO.
        int fl = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        fd_ = fd;
        freeaddrinfo(res);
        return {};
      }
      // The text is taken before close, which may change errno.
      last = errno == ETIMEDOUT ? "connection timed out" : std::strerror(errno);
      ::close(fd);
    }
    freeaddrinfo(res);
    return Fail(ErrorKind::kConnect, "dial tcp " + host + ":" + ps + ": " + last);
  }

  Status StartTls(const std::string& host) {
    SSL_CTX* ctx = ClientContext();
    if (!ctx) return Fail(ErrorKind::kInternal, "tls: " + TlsErrors());
    ssl_ = SSL_new(ctx);
    if (!ssl_) return Fail(ErrorKind::kInternal, "tls: " + TlsErrors());
    X509_VERIFY_PARAM* vp = SSL_get0_param(ssl_);
    in6_addr a6;
    in_addr a4;
    // A literal IP address is checked against the addresses in the certificate. A host name is
    // checked against its names and is also sent as SNI, which does not allow address literals.
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(vp, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(vp, host.c_str(), 0);
    }
    SSL_set_fd(ssl_, fd_);
    // The handshake runs on the blocking socket, so these timeouts are what bounds its waits.
    if (auto st = SetTimeout(limits_.reply); !st.ok()) return st;
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
      // The verification result is more telling than the general handshake error, so it is
      // preferred when it names a problem.
      long vr = SSL_get_verify_result(ssl_);
      std::string why = vr != X509_V_OK ? std::string("certificate verification failed: ") +
                                              X509_verify_cert_error_string(vr)
                                        : TlsErrors();
      if (errno == EAGAIN || errno == EWOULDBLOCK) why = "handshake timed out";
      return Fail(ErrorKind::kConnect, "tls: " + why);
    }
    return {};
  }

  Status Write(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      // Set anew on each pass, because the time left until the deadline shrinks while a large
      // message is written.
      if (auto st = SetTimeout(limits_.reply); !st.ok()) return st;
      ssize_t w;
      if (ssl_) {
        ERR_clear_error();
        // SSL_write takes an int length, so a call is given at most 1 MiB and the loop sends the
        // rest.
        int n = SSL_write(ssl_, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
        w = n > 0 ? n : -1;
      } else {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error. SSL_write has no such flag, which
        // is why Run ignores SIGPIPE.
        w = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      }
      if (w < 0) {
        if (errno == EINTR && !ssl_) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrorKind::kTimeout, "smtp: write timed out");
        return Fail(ErrorKind::kConnectionLost, std::string("smtp: write: ") + (ssl_ ? TlsErrors() : std::strerror(errno)));
      }
      off += static_cast<size_t>(w);
    }
    return {};
  }

  // Reads lines until one has a space, or nothing, after the code: "250-A" continues and "250 B"
  // ends. The lines must agree on the code, and a reply that goes on past 1000 lines is refused so
  // that a server cannot make it grow without end.
  Status ReadReply(Reply* r) {
    r->code = 0;
    r->lines.clear();
    for (;;) {
      std::string line;
      if (auto st = ReadLine(&line); !st.ok()) return st;
      if (line.size() < 3 || !isdigit((unsigned char)line[0]) || !isdigit((unsigned char)line[1]) ||
          !isdigit((unsigned char)line[2]) || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return Fail(ErrorKind::kProtocol, "smtp: short or malformed reply: " + line.substr(0, 80));
      int code = std::stoi(line.substr(0, 3));
      if (r->code != 0 && code != r->code) return Fail(ErrorKind::kProtocol, "smtp: reply codes differ: " + line.substr(0, 80));
      r->code = code;
      r->lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (line.size() == 3 || line[3] == ' ') return {};
      if (r->lines.size() > 1000) return Fail(ErrorKind::kProtocol, "smtp: reply too long");
    }
  }

  // Sends a command (without CR LF) and reads its reply; `want` is the
  // first digit a good reply starts with.
  Status Cmd(const std::string& line, int want, Reply* r) {
    if (auto st = Write(line + "\r\n"); !st.ok()) return st;
    if (auto st = ReadReply(r); !st.ok()) return st;
    // Dividing by 100 leaves the first digit: 354 matches want 3. On a mismatch r still holds the
    // reply, and its text becomes the error.
    if (r->code / 100 != want) return Fail(ErrorKind::kStatement, r->Text());
    return {};
  }

 private:
  Status SetTimeout(std::chrono::milliseconds per_op) {
    // The shorter of the per-operation limit and the time left applies: with 2500 ms left and a
    // limit of 60000 ms, the socket gets 2 s and 500000 µs.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    if (left.count() <= 0) return Fail(ErrorKind::kTimeout, "smtp: the send took longer than its time limit");
    auto ms = std::min(per_op, left);
    timeval tv{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
    // A zero timeval would switch the socket timeout off, so it is raised to 1 ms.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return {};
  }

  // Returns one line without its line end. Bytes received after the newline stay in buf_ for the
  // next call, since one read may bring several lines.
  Status ReadLine(std::string* line) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buf_.erase(0, nl + 1);
        return {};
      }
      // Bounds the memory used for a server that sends no newline.
      if (buf_.size() > 64 * 1024) return Fail(ErrorKind::kProtocol, "smtp: reply line too long");
      if (auto st = SetTimeout(limits_.reply); !st.ok()) return st;
      char tmp[4096];
      ssize_t n;
      if (ssl_) {
        ERR_clear_error();
        int k = SSL_read(ssl_, tmp, sizeof tmp);
        // ZERO_RETURN is an orderly TLS close and maps to 0, as recv reports a closed connection;
        // other failures become -1.
        n = k > 0 ? k : (SSL_get_error(ssl_, k) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
      } else {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
      }
      if (n == 0) return Fail(ErrorKind::kConnectionLost, "smtp: connection closed by the server");
      if (n < 0) {
        if (errno == EINTR && !ssl_) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The socket timeout may have come from either limit, so the clock tells which of the
          // two ran out.
          bool total = Clock::now() >= end_;
          return Fail(ErrorKind::kTimeout, total ? "smtp: the send took longer than its time limit"
                                                 : "smtp: timed out waiting for the server's reply");
        }
        return Fail(ErrorKind::kConnectionLost, std::string("smtp: read: ") + (ssl_ ? TlsErrors() : std::strerror(errno)));
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  Limits limits_;
  Clock::time_point end_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

std::set<std::string> Extensions(const Reply& r, std::string* auth_line) {
  std::set<std::string> ext;
  // Starts at 1 because the first line of an EHLO reply is the greeting. Keywords are put in upper
  // case for the lookups in Send: "size 1000" is stored as "SIZE".
  for (size_t i = 1; i < r.lines.size(); ++i) {
    std::string l = r.lines[i];
    std::string k = l.substr(0, l.find(' '));
    for (auto& c : k) c = static_cast<char>(toupper((unsigned char)c));
    ext.insert(k);
    if (k == "AUTH") *auth_line = l;
  }
  return ext;
}

Status Authenticate(Conn& c, const Auth& a, const std::string& host) {
  Reply r;
  // Credentials go out only under TLS or to the local host, so this check must stay ahead of both
  // mechanisms.
  if (!c.tls() && !IsLocalHost(host)) return Fail(ErrorKind::kPermission, "unencrypted connection");
  if (a.mech == AuthMech::kPlain) {
    // The credentials belong to one host and are refused for another.
    if (a.host != host) return Fail(ErrorKind::kPermission, "wrong host name");
    // PLAIN separates its three fields with NUL bytes. They are built as one-character strings
    // because appending the literal "\0" would add nothing.
    std::string resp = a.identity + std::string(1, '\0') + a.username + std::string(1, '\0') + a.password;
    return c.Cmd("AUTH PLAIN " + Base64Encode(resp), 2, &r);
  }
  // LOGIN: the account goes with the command; each 334 challenge asks for
  // the user name or the password.
  if (auto st = c.Write("AUTH LOGIN " + Base64Encode(a.username) + "\r\n"); !st.ok()) return st;
  // The user name is already sent, so the usual run takes two rounds, a password challenge and
  // then 235; the cap stops a server that keeps asking.
  for (int rounds = 0; rounds < 4; ++rounds) {
    if (auto st = c.ReadReply(&r); !st.ok()) return st;
    if (r.code == 235) return {};
    if (r.code != 334) return Fail(ErrorKind::kPermission, r.Text());
    std::string challenge;
    // A challenge that is not base64 becomes "?", which matches neither prompt and so leads to the
    // cancel branch.
    if (!Base64Decode(r.lines.empty() ? "" : r.lines[0], &challenge)) challenge = "?";
    std::string answer;
    if (challenge == "Password:") {
      answer = a.password;
    } else if (challenge == "Username:") {
      answer = a.username;
    } else {
      // Cancels the exchange before giving up (RFC 4954).
      Reply ignored;
      (void)c.Cmd("*", 5, &ignored);
      return Fail(ErrorKind::kProtocol, "Unkown fromServer");
    }
    if (auto st = c.Write(Base64Encode(answer) + "\r\n"); !st.ok()) return st;
  }
  return Fail(ErrorKind::kProtocol, "smtp: too many LOGIN challenges");
}

}  // namespace

bool IsLocalHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

Status Send(const Endpoint& ep, const Auth& auth, const Message& msg, const Limits& limits) {
  // The addresses are checked before dialling. They are later placed between < and > in commands,
  // where a line break would start another command.
  if (auto st = ValidateAddress(msg.From.address); !st.ok()) return st;
  if (msg.To.empty()) return Error::Invalid("smtp: no recipients");
  for (const auto& to : msg.To)
    if (auto st = ValidateAddress(to); !st.ok()) return st;

  Conn c(limits);
  if (auto st = c.Dial(ep.host, ep.port); !st.ok()) return st;
  if (ep.implicit_tls)
    if (auto st = c.StartTls(ep.host); !st.ok()) return st;
  Reply r;
  if (auto st = c.ReadReply(&r); !st.ok()) return st;
  if (r.code != 220) return Fail(ErrorKind::kStatement, r.Text());

  bool ehlo = true;
  std::string auth_line;
  std::set<std::string> ext;
  if (c.Cmd("EHLO localhost", 2, &r).ok()) {
    ext = Extensions(r, &auth_line);
  } else {
    // For servers that know only HELO. ext stays empty then, so STARTTLS is not tried and the AUTH
    // check below is skipped.
    ehlo = false;
    if (auto st = c.Cmd("HELO localhost", 2, &r); !st.ok()) return st;
  }
  if (!ep.implicit_tls && ext.count("STARTTLS")) {
    if (auto st = c.Cmd("STARTTLS", 2, &r); !st.ok()) return st;
    if (auto st = c.StartTls(ep.host); !st.ok()) return st;
    // The server must be asked again once TLS is up: the new reply replaces what was learnt over
    // the plain connection, and AUTH is often offered only now.
    if (auto st = c.Cmd("EHLO localhost", 2, &r); !st.ok()) return st;
    auth_line.clear();
    ext = Extensions(r, &auth_line);
  }
  if (auth.mech != AuthMech::kNone) {
    if (!ep.implicit_tls && ehlo && !ext.count("AUTH"))
      return Fail(ErrorKind::kStatement, "smtp: server doesn't support AUTH");
    if (auto st = Authenticate(c, auth, ep.host); !st.ok()) return st;
  }
  std::string mail = "MAIL FROM:<" + msg.From.address + ">";
  if (ext.count("8BITMIME")) mail += " BODY=8BITMIME";
  if (ext.count("SMTPUTF8")) mail += " SMTPUTF8";
  if (auto st = c.Cmd(mail, 2, &r); !st.ok()) return st;
  // The first refused recipient ends the send before DATA, so the others do not get the message
  // either.
  for (const auto& to : msg.Tolist())
    if (auto st = c.Cmd("RCPT TO:<" + to + ">", 2, &r); !st.ok()) return st;
  if (auto st = c.Cmd("DATA", 3, &r); !st.ok()) return st;
  // DotStuff adds the closing "." line, and only after that line does the server give its verdict
  // on the message.
  if (auto st = c.Write(DotStuff(msg.Bytes())); !st.ok()) return st;
  if (auto st = c.ReadReply(&r); !st.ok()) return st;
  if (r.code / 100 != 2) return Fail(ErrorKind::kStatement, r.Text());
  // The message is accepted; a failing QUIT does not change that.
  Reply bye;
  (void)c.Cmd("QUIT", 2, &bye);
  return {};
}

}  // namespace tarni::notification::email
