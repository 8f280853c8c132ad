// The HTTP server: Asio I/O threads read and write, a bounded pool of
// worker threads runs the handlers.
#include "utils/utils/http/server.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "utils/utils/log/log.h"

namespace tarni::utils::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Fixed-size thread pool with a bounded queue. An idle worker polls the
// queue for a short while before it sleeps, and a submitter wakes a worker
// only when one sleeps: under load, handing a request over costs no
// system call.
class WorkerPool {
 public:
  WorkerPool(int n, size_t max_queued) : max_queued_(max_queued) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~WorkerPool() { Stop(); }
  bool Submit(std::function<void()> f) {
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_ || queue_.size() >= max_queued_) return false;
      queue_.push_back(std::move(f));
      queued_.store(queue_.size(), std::memory_order_release);
      wake = sleepers_ > 0;
    }
    if (wake) cv_.notify_one();
    return true;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_ && threads_.empty()) return;
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    queue_.clear();
  }

 private:
  void Run() {
    for (;;) {
      // Poll briefly without the lock.
      for (int spin = 0; spin < 200 && queued_.load(std::memory_order_acquire) == 0; ++spin) std::this_thread::yield();
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> l(mu_);
        ++sleepers_;
        cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
        --sleepers_;
        if (queue_.empty()) return;  // stopping and drained
        f = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
      }
      f();
    }
  }
  size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<size_t> queued_{0};
  int sleepers_ = 0;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

bool ParseAddr(const std::string& addr, std::string& host, unsigned short& port, std::string& err) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    err = "listen address \"" + addr + "\" has no port";
    return false;
  }
  host = addr.substr(0, colon);
  std::string p = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 65535) {
    err = "listen address \"" + addr + "\" has an invalid port";
    return false;
  }
  port = static_cast<unsigned short>(std::stoi(p));
  return true;
}

// Framing fields are the server's; a line break would split the answer.
bool AnswerFieldAllowed(const std::string& k, const std::string& v) {
  if (EqualsIgnoreCase(k, "Content-Length") || EqualsIgnoreCase(k, "Transfer-Encoding") ||
      EqualsIgnoreCase(k, "Connection"))
    return false;
  if (k.empty() || k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
    TLOG_ERROR << "[http] answer header field \"" << k.substr(0, 64) << "\" dropped: invalid characters";
    return false;
  }
  return true;
}


}  // namespace

struct Server::Impl {
  Router router;
  ServerOptions opts;

  // Declared before the io_context: sessions unregister themselves while
  // the io_context destroys its pending handlers.
  std::mutex sessions_mu;
  std::condition_variable sessions_cv;
  struct Session;
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions;
  uint64_t next_id = 0;
  std::atomic<uint64_t> accepted{0};
  std::atomic<bool> stopping{false};

  std::unique_ptr<WorkerPool> pool;
  // One io_context per I/O thread: a connection lives on one of them, so its
  // handlers never run concurrently and the contexts share no locks.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  size_t next_ioc = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::signal_set> signals;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  int port = 0;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool started = false;
  bool stopped = false;
  bool signalled = false;

  Impl(Router r, ServerOptions o) : router(std::move(r)), opts(std::move(o)) {}

  void Accept();
  void Register(const std::shared_ptr<Session>& s);
  void Unregister(uint64_t id) {
    std::lock_guard<std::mutex> l(sessions_mu);
    sessions.erase(id);
    sessions_cv.notify_all();
  }
};

struct Server::Impl::Session : std::enable_shared_from_this<Server::Impl::Session> {
  enum class State { kIdle, kReading, kBusy };

  Session(Server::Impl* srv, tcp::socket sock)
      : srv_(srv), stream_(std::move(sock)), idle_timer_(stream_.get_executor()) {}
  ~Session() { srv_->Unregister(id_); }

  void Begin() { ReadRequest(); }

  // Closes the connection when it waits for a request and has received
  // nothing of it yet (`force`: in any state). Called on stop.
  void CloseIfIdle(bool force) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
      // The lock keeps a worker that is writing an answer or arming the
      // next read from racing with the close.
      std::lock_guard<std::mutex> l(self->sock_mu_);
      State st = self->state_.load();
      bool waiting = st == State::kIdle || (st == State::kReading && self->buffer_.size() == 0 && self->parser_ &&
                                            !self->parser_->got_some());
      if (force || waiting) self->CloseLocked();
    });
  }

  Server::Impl* srv_;
  uint64_t id_ = 0;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> rsp_;
  std::atomic<State> state_{State::kReading};
  std::string remote_ip_;

  // A worker answers a keep-alive request itself: it writes the answer on
  // the socket and arms the read of the next request and its idle timer,
  // so the connection's I/O thread is not woken to do it. sock_mu_ orders
  // those steps against closes from the I/O thread; idle_gen_ tells a
  // stale idle timer from the current one.
  std::mutex sock_mu_;
  bool closed_ = false;  // guarded by sock_mu_
  asio::steady_timer idle_timer_;
  std::atomic<uint64_t> idle_gen_{0};
  std::string wire_;     // serialized answer of the worker path
  size_t wire_sent_ = 0;

  void WaitNext() {
    if (srv_->stopping.load()) return Close();
    if (buffer_.size() > 0) return ReadRequest();  // pipelined request already here
    state_ = State::kIdle;
    stream_.expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ReadRequest();
    });
  }

  void ReadRequest() {
    state_ = State::kReading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(srv_->opts.max_body_bytes);
    stream_.expires_after(srv_->opts.read_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return Fail(431, "request header fields too large");
    if (ec == bhttp::error::body_limit) return Fail(413, "request entity too large");
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      return Close();
    if (ec) {
      // A malformed request gets 400; a connection that ends mid-request is closed.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::partial_message)
        return Fail(400, "bad request");
      return Close();
    }
    state_ = State::kBusy;
    stream_.expires_never();
    auto req = std::make_shared<Request>();
    auto& m = parser_->get();
    req->method = std::string(m.method_string());
    req->target = std::string(m.target());
    size_t q = req->target.find('?');
    std::string_view raw_path = std::string_view(req->target).substr(0, q);
    req->path = std::string(raw_path);  // segments are decoded by the router
    if (q != std::string::npos) req->raw_query = req->target.substr(q + 1);
    req->query = QueryParams(req->raw_query);
    for (const auto& f : m) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    req->body = std::move(m.body());
    req->version = m.version();
    if (remote_ip_.empty()) {
      beast::error_code e2;
      auto ep = stream_.socket().remote_endpoint(e2);
      if (!e2) remote_ip_ = ep.address().to_string();
    }
    req->remote_ip = remote_ip_;
    bool keep = m.keep_alive();
    bool head = m.method() == bhttp::verb::head;

    auto run = [self = shared_from_this(), req, keep, head] {
      auto rsp = std::make_shared<Response>();
      try {
        self->srv_->router.Serve(*req, *rsp);
      } catch (const std::exception& e) {
        TLOG_ERROR << "[http] " << req->method << " " << req->path << " failed: " << e.what();
        *rsp = Response{500, {}, "500 internal server error"};
      } catch (...) {
        TLOG_ERROR << "[http] " << req->method << " " << req->path << " failed: unknown exception";
        *rsp = Response{500, {}, "500 internal server error"};
      }
      if (self->srv_->opts.workers > 0) {
        if (!self->AnswerFromWorker(*rsp, keep, head, req->version))
          asio::post(self->stream_.get_executor(),
                     [self, rsp, keep, head, v = req->version] { self->Write(*rsp, keep, head, v); });
      } else {
        self->Write(*rsp, keep, head, req->version);
      }
    };
    if (srv_->opts.workers <= 0) return run();
    if (!srv_->pool->Submit(run)) {
      Response busy{503, {}, "503 service unavailable"};
      Write(busy, false, head, req->version);
    }
  }

  // Worker thread, after the handler: writes the answer of a keep-alive
  // request straight to the socket and arms the next read. False when the
  // answer must go through the I/O thread instead (a HEAD request, a
  // closing connection, a pipelined request already buffered, a stopping
  // server, an unusual status). A short write hands the rest to the I/O
  // thread, which finishes it under the write time-out.
  bool AnswerFromWorker(Response& r, bool keep, bool head, unsigned version) {
    int status = r.status == 0 ? 200 : r.status;
    if (!keep || head || srv_->stopping.load() || buffer_.size() > 0 || status < 100 || status > 999) return false;
    SerializeAnswer(r, status, version);
    std::unique_lock<std::mutex> l(sock_mu_);
    if (closed_) return true;
    int fd = stream_.socket().native_handle();
    while (wire_sent_ < wire_.size()) {
      ssize_t n = ::send(fd, wire_.data() + wire_sent_, wire_.size() - wire_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        wire_sent_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        l.unlock();
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->FinishWire(); });
        return true;
      }
      // The peer is gone; the I/O thread closes (the stream's timer is its own).
      l.unlock();
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
      return true;
    }
    ArmNextReadLocked();
    return true;
  }

  // The same bytes the I/O-thread path writes for a keep-alive answer.
  void SerializeAnswer(Response& r, int status, unsigned version) {
    wire_.clear();
    wire_sent_ = 0;
    wire_.reserve(r.body.size() + 160);
    wire_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    wire_ += std::to_string(status);
    wire_ += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    wire_.append(reason.data(), reason.size());
    wire_ += "\r\n";
    bool has_type = false;
    for (auto& [k, v] : r.headers.All()) {
      if (!AnswerFieldAllowed(k, v)) continue;
      if (EqualsIgnoreCase(k, "Content-Type")) has_type = true;
      wire_ += k;
      wire_ += ": ";
      wire_ += v;
      wire_ += "\r\n";
    }
    if (!has_type && !r.body.empty()) wire_ += "Content-Type: text/plain; charset=utf-8\r\n";
    if (version == 10) wire_ += "Connection: keep-alive\r\n";
    wire_ += "Content-Length: ";
    wire_ += std::to_string(r.body.size());
    wire_ += "\r\n\r\n";
    wire_ += r.body;
  }

  // I/O thread: the rest of an answer the worker could not write at once.
  void FinishWire() {
    stream_.expires_after(srv_->opts.write_timeout);
    asio::async_write(stream_, asio::buffer(wire_.data() + wire_sent_, wire_.size() - wire_sent_),
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->AfterWrite(ec, true); });
  }

  // Waits for the next request with the idle time-out (caller holds sock_mu_).
  void ArmNextReadLocked() {
    state_.store(State::kIdle);
    uint64_t gen = ++idle_gen_;
    idle_timer_.expires_after(srv_->opts.idle_timeout);
    idle_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec) return;
      std::lock_guard<std::mutex> l(self->sock_mu_);
      if (self->idle_gen_.load() == gen && self->state_.load() == State::kIdle) self->CloseLocked();
    });
    stream_.socket().async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      {
        std::lock_guard<std::mutex> l(self->sock_mu_);
        ++self->idle_gen_;
        self->idle_timer_.cancel();
      }
      if (ec) return self->Close();
      self->buffer_.commit(n);
      if (self->srv_->stopping.load()) return self->Close();
      self->ReadRequest();
    });
  }

  // Answers a request that cannot be read and closes the connection. The
  // client may still be sending: the rest is read and dropped for a short
  // while so that it sees the answer instead of a reset.
  void Fail(int status, const char* text) {
    state_ = State::kBusy;
    lingering_ = true;
    Response r{status, {}, text};
    Write(r, false, false, 11);
  }

  bool lingering_ = false;
  size_t drained_ = 0;
  std::unique_ptr<char[]> drain_;

  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!drain_) {
      drain_.reset(new char[16384]);
      stream_.expires_after(std::chrono::seconds(2));
    }
    stream_.async_read_some(asio::buffer(drain_.get(), 16384), [self = shared_from_this()](beast::error_code e, size_t n) {
      self->drained_ += n;
      if (e || self->drained_ > (8u << 20)) return self->Close();
      self->Linger();
    });
  }

  void Write(Response& r, bool keep, bool head, unsigned version) {
    state_ = State::kBusy;
    rsp_ = {};
    rsp_.version(version);
    rsp_.result(static_cast<unsigned>(r.status == 0 ? 200 : r.status));
    bool has_type = false;
    for (auto& [k, v] : r.headers.All()) {
      if (!AnswerFieldAllowed(k, v)) continue;
      if (EqualsIgnoreCase(k, "Content-Type")) has_type = true;
      rsp_.insert(k, v);
    }
    if (!has_type && !r.body.empty()) rsp_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    size_t len = r.body.size();
    if (!head) rsp_.body() = std::move(r.body);
    bool keep_alive = keep && !srv_->stopping.load();
    rsp_.keep_alive(keep_alive);
    rsp_.content_length(len);
    stream_.expires_after(srv_->opts.write_timeout);
    if (head) {
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(rsp_);
      sr->split(true);
      bhttp::async_write_header(stream_, *sr, [self = shared_from_this(), sr, keep_alive](beast::error_code ec, size_t) {
        self->AfterWrite(ec, keep_alive);
      });
      return;
    }
    bhttp::async_write(stream_, rsp_, [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
      self->AfterWrite(ec, keep_alive);
    });
  }

  void AfterWrite(beast::error_code ec, bool keep_alive) {
    if (!ec && lingering_) return Linger();
    if (ec || !keep_alive) return Close();
    WaitNext();
  }

  void Close() {
    std::lock_guard<std::mutex> l(sock_mu_);
    CloseLocked();
  }

  void CloseLocked() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    idle_timer_.cancel();
  }
};

void Server::Impl::Register(const std::shared_ptr<Server::Impl::Session>& s) {
  std::lock_guard<std::mutex> l(sessions_mu);
  s->id_ = ++next_id;
  sessions[s->id_] = s;
}

void Server::Impl::Accept() {
  asio::io_context& target = *iocs[next_ioc++ % iocs.size()];
  acceptor->async_accept(target, [this](beast::error_code ec, tcp::socket sock) {
    if (stopping.load() || !acceptor->is_open()) return;
    if (!ec) {
      accepted.fetch_add(1);
      beast::error_code e2;
      sock.set_option(tcp::no_delay(true), e2);
      auto s = std::make_shared<Server::Impl::Session>(this, std::move(sock));
      Register(s);
      s->Begin();
    } else if (ec == asio::error::no_descriptors) {
      TLOG_ERROR << "[http] accept: " << ec.message();
    }
    Accept();
  });
}

Server::Server(Router router, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(opts))) {}

Server::~Server() { Stop(); }

std::string Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> l(s.state_mu);
    if (s.started) return "server already started";
  }
  std::string host, err;
  unsigned short port = 0;
  if (!ParseAddr(s.opts.addr, host, port, err)) return err;
  beast::error_code ec;
  tcp::endpoint ep;
  int n = s.opts.io_threads > 0 ? s.opts.io_threads
                                : static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  for (int i = 0; i < n; ++i) s.iocs.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& main_ioc = *s.iocs[0];
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    tcp::resolver res(main_ioc);
    auto r = res.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || r.empty()) return "resolve listen host " + host + ": " + ec.message();
    ep = *r.begin();
  }
  s.acceptor.emplace(main_ioc);
  s.acceptor->open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6: every IPv4 interface
    ep = tcp::endpoint(tcp::v4(), port);
    ec.clear();
    s.acceptor->open(ep.protocol(), ec);
  }
  if (ec) return "open listen socket: " + ec.message();
  s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6() && host.empty()) s.acceptor->set_option(asio::ip::v6_only(false), ec);
  s.acceptor->bind(ep, ec);
  if (ec) return "listen on " + s.opts.addr + ": " + ec.message();
  s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen on " + s.opts.addr + ": " + ec.message();
  s.port = s.acceptor->local_endpoint().port();

  if (s.opts.workers > 0) s.pool = std::make_unique<WorkerPool>(s.opts.workers, s.opts.max_queued);
  if (s.opts.handle_signals) {
    s.signals.emplace(main_ioc, SIGTERM, SIGINT);
    s.signals->async_wait([&s](beast::error_code e, int sig) {
      if (e) return;
      TLOG_INFO << "[http] signal " << sig << ": stopping";
      std::lock_guard<std::mutex> l(s.state_mu);
      s.signalled = true;
      s.state_cv.notify_all();
    });
  }
  for (auto& c : s.iocs) s.work.push_back(asio::make_work_guard(*c));
  s.Accept();
  for (auto& c : s.iocs) s.threads.emplace_back([ctx = c.get()] { ctx->run(); });
  {
    std::lock_guard<std::mutex> l(s.state_mu);
    s.started = true;
  }
  TLOG_INFO << "[http] listening on " << s.opts.addr << " (port " << s.port << ")";
  return {};
}

int Server::Port() const { return impl_->port; }

uint64_t Server::AcceptedConnections() const { return impl_->accepted.load(); }

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> l(s.state_mu);
    if (!s.started || s.stopped) return;
    s.stopped = true;
  }
  s.stopping.store(true);
  asio::post(*s.iocs[0], [&s] {
    beast::error_code ec;
    if (s.acceptor) s.acceptor->close(ec);
    if (s.signals) s.signals->cancel(ec);
  });
  // Idle connections go now; busy ones close after their answer; whatever
  // is left after the grace period is closed.
  auto close_all = [&s](bool force) {
    std::vector<std::shared_ptr<Server::Impl::Session>> live;
    {
      std::lock_guard<std::mutex> l(s.sessions_mu);
      for (auto& [id, w] : s.sessions)
        if (auto p = w.lock()) live.push_back(std::move(p));
    }
    for (auto& p : live) p->CloseIfIdle(force);
  };
  close_all(false);
  bool drained;
  {
    std::unique_lock<std::mutex> l(s.sessions_mu);
    drained = s.sessions_cv.wait_for(l, s.opts.shutdown_grace, [&] { return s.sessions.empty(); });
  }
  if (!drained) {
    close_all(true);
    std::unique_lock<std::mutex> l(s.sessions_mu);
    s.sessions_cv.wait_for(l, std::chrono::seconds(1), [&] { return s.sessions.empty(); });
  }
  if (s.pool) s.pool->Stop();
  s.work.clear();
  for (auto& c : s.iocs) c->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  {
    std::lock_guard<std::mutex> l(s.state_mu);
    s.state_cv.notify_all();
  }
  TLOG_INFO << "[http] stopped " << s.opts.addr;
}

void Server::Wait() {
  Impl& s = *impl_;
  bool sig = false;
  {
    std::unique_lock<std::mutex> l(s.state_mu);
    s.state_cv.wait(l, [&] { return !s.started || s.stopped || s.signalled; });
    sig = s.signalled && !s.stopped;
  }
  if (sig) Stop();
}

std::string Server::ListenAndServe() {
  if (auto e = Start(); !e.empty()) return e;
  Wait();
  return {};
}

}  // namespace tarni::utils::http
