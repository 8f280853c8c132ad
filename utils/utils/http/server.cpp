// The HTTP server: Asio I/O threads read and write, a bounded pool of
// worker threads runs the handlers.
#include "utils/utils/http/server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <csignal>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "utils/utils/log/log.h"
#include "utils/utils/pool/worker_pool.h"

namespace tarni::utils::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The handlers' threads: the shared bounded worker pool, whose idle workers
// sleep until a request is handed over (one wake-up at most, no polling). A
// request that finds the queue full is refused (503).
class WorkerPool {
 public:
  WorkerPool(int n, size_t max_queued)
      : pool_(n, [](std::function<void()> f) {
                f();
                return Status();
              },
              static_cast<int>(std::clamp<size_t>(max_queued, 1, std::numeric_limits<int>::max()))) {
    // Requests come fast and most handlers are short: a few awake workers
    // go from request to request instead of each request waking a sleeping
    // one (a wake-up costs about as much as a small route's whole answer).
    // A worker held up in its handler for a fifth of kWakeAfter (blocked on
    // a database, say) no longer counts as awake, so the next request wakes
    // another at once; a request waits at most about kWakeAfter.
    pool_.WakeLazily(std::min(n, std::max(2, static_cast<int>(std::thread::hardware_concurrency()) / 4)), kWakeAfter);
    pool_.Start();
  }
  bool Submit(std::function<void()> f) { return pool_.PutNoWait(std::move(f)).ok(); }
  void Stop() { pool_.Stop(); }

 private:
  static constexpr std::chrono::microseconds kWakeAfter{250};
  pool::WorkerPool<std::function<void()>> pool_;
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

const char* StatusText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 408: return "request timeout";
    case 413: return "request entity too large";
    case 431: return "request header fields too large";
    default: return "refused";
  }
}

// Request parser on Beast's basic parser: fills a Request straight from the
// wire, checking each field against the limits before anything is stored
// (Beast's own field store throws on a field of 64 KiB or more), counting
// trailers with the head and chunk extensions with the body, and refusing
// framing it cannot trust. `status` tells the answer of a refused request.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& req, size_t head_limit, size_t field_limit, size_t body_max)
      : req_(req), head_limit_(head_limit), field_limit_(field_limit), body_limit_(body_max) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(head_limit, UINT32_MAX)));
    // The limits are kept here, per route. (Beast 1.74 takes "no limit" as
    // a limit of nothing for a Content-Length, hence the largest value.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  int status = 0;  // 0: no refusal of ours (then the Beast error says it)
  void SetBodyLimit(size_t n) { body_limit_ = n; }
  size_t BodyLimit() const { return body_limit_; }
  // A chunk header or trailer line is being waited for (no chunk data).
  bool AtChunkLine() const { return chunked() && data_left_ == 0; }

 private:
  void Refuse(int st, bhttp::error e, beast::error_code& ec) {
    status = st;
    ec = e;
  }
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    std::string_view t(target.data(), target.size());
    // Absolute form ("http://host/path"): the path is what routes.
    auto starts = [&](std::string_view p) { return t.size() >= p.size() && EqualsIgnoreCase(t.substr(0, p.size()), p); };
    if (starts("http://") || starts("https://")) {
      size_t from = t.find("://") + 3;
      size_t slash = t.find_first_of("/?", from);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      req_.target = t.front() == '?' ? "/" + std::string(t) : std::string(t);
    } else {
      req_.target.assign(t.data(), t.size());
    }
    req_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    size_t n = name.size() + value.size();
    if (n > field_limit_) return Refuse(431, bhttp::error::header_limit, ec);
    if (is_header_done()) {  // a trailer: counted with the head, not kept
      trailer_bytes_ += n + 4;
      if (trailer_bytes_ > head_limit_) return Refuse(431, bhttp::error::header_limit, ec);
      return;
    }
    if (f == bhttp::field::host) has_host_ = true;
    if (f == bhttp::field::transfer_encoding) has_te_ = true;
    req_.headers.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& ec) override {
    if (req_.version >= 11 && !has_host_) return Refuse(400, bhttp::error::bad_field, ec);
    // A coding list that does not end in chunked cannot be framed: its body
    // would be read as the next request.
    if (has_te_ && !chunked()) return Refuse(400, bhttp::error::bad_transfer_encoding, ec);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    if (length && *length > body_limit_) return Refuse(413, bhttp::error::body_limit, ec);
    if (length) req_.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    if (req_.body.size() + body.size() > body_limit_) {
      Refuse(413, bhttp::error::body_limit, ec);
      return 0;
    }
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view ext, beast::error_code& ec) override {
    ext_bytes_ += ext.size();
    if (size > body_limit_ || req_.body.size() + ext_bytes_ + size > body_limit_)
      return Refuse(413, bhttp::error::body_limit, ec);
    data_left_ = size;
  }
  size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body, beast::error_code& ec) override {
    if (req_.body.size() + ext_bytes_ + body.size() > body_limit_) {
      Refuse(413, bhttp::error::body_limit, ec);
      return 0;
    }
    req_.body.append(body.data(), body.size());
    data_left_ = remain - body.size();
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& req_;
  size_t head_limit_, field_limit_, body_limit_;
  size_t trailer_bytes_ = 0, ext_bytes_ = 0;
  std::uint64_t data_left_ = 0;
  bool has_host_ = false, has_te_ = false;
};

// True when the bytes hold a line break without its CR (chunk lines and
// trailers must end in CR LF; waiting for one would hold the connection).
bool HasBareLf(const beast::flat_buffer& b) {
  auto d = b.data();
  const char* p = static_cast<const char*>(d.data());
  for (size_t i = 0; i < d.size(); ++i)
    if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) return true;
  return false;
}

// True when the unparsed bytes begin with the last chunk ("0", after the
// CR LF of the chunk before): what follows are trailers, which count with
// the head.
bool AtLastChunk(const beast::flat_buffer& b) {
  auto d = b.data();
  std::string_view v(static_cast<const char*>(d.data()), d.size());
  if (v.rfind("\r\n", 0) == 0) v.remove_prefix(2);
  size_t zeros = v.find_first_not_of('0');
  return zeros > 0 && zeros != std::string_view::npos && (v[zeros] == ';' || v[zeros] == '\r');
}

// Counts refused requests (4xx, 503) by status, for a summary line instead
// of a line per refusal.
class RefusalCounter {
 public:
  void Count(int status) {
    if (status >= 400 && status < 600) counts_[static_cast<size_t>(status - 400)].fetch_add(1, std::memory_order_relaxed);
  }
  // "401 x1200, 404 x3" and the total since the last call; "" when none.
  std::string Take(uint64_t* total) {
    std::string out;
    *total = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      uint64_t n = counts_[i].exchange(0, std::memory_order_relaxed);
      if (n == 0) continue;
      if (!out.empty()) out += ", ";
      out += std::to_string(400 + i) + " x" + std::to_string(n);
      *total += n;
    }
    return out;
  }

 private:
  std::array<std::atomic<uint64_t>, 200> counts_{};
};

bool IsRefusal(int status) { return (status >= 400 && status < 500) || status == 503; }

// Body bytes in flight, shared by the connections of one server. A body
// takes its bytes before it is read and gives them back when its handler
// returned or its connection ended. One that does not fit waits in line:
// first come, first served, so a large body is not passed over for ever by
// small ones.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  size_t Limit() const { return limit_; }
  // True when `n` bytes were taken now. Else the caller waits under
  // `ticket`: `granted` runs once the bytes are taken for it (on the thread
  // that gave bytes back), unless Cancel came first.
  bool Take(size_t n, uint64_t ticket, std::function<void()> granted) {
    std::lock_guard<std::mutex> l(mu_);
    if (waiters_.empty() && used_ + n <= limit_) {
      used_ += n;
      return true;
    }
    waiters_.push_back({ticket, n, std::move(granted)});
    return false;
  }
  // True when `ticket` still waited (its `granted` will never run).
  bool Cancel(uint64_t ticket) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->ticket != ticket) continue;
      dropped = std::move(it->granted);
      waiters_.erase(it);
      return true;
    }
    return false;
  }
  void Give(size_t n) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard<std::mutex> l(mu_);
      used_ -= std::min(n, used_);
      while (!waiters_.empty() && used_ + waiters_.front().n <= limit_) {
        used_ += waiters_.front().n;
        run.push_back(std::move(waiters_.front().granted));
        waiters_.pop_front();
      }
    }
    for (auto& f : run) f();
  }

 private:
  struct Waiter {
    uint64_t ticket;
    size_t n;
    std::function<void()> granted;
  };
  const size_t limit_;
  std::mutex mu_;
  size_t used_ = 0;
  std::deque<Waiter> waiters_;
};

// The address a client is counted under: an IPv4 peer of a dual-stack
// socket as IPv4.
std::string ClientKey(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Large bodies live in pages of their own (mapped per allocation, given
// back to the system when freed), and not in the allocator's arenas, which
// keep what they once held. glibc raises its mapping threshold to the size
// of each large block freed, so after a run of large bodies they would all
// land in the arenas; a fixed threshold keeps it where it is.
void BoundAllocatorArenas() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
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
  // Open connections per client address (guarded by sessions_mu), and the
  // connections closed at once because their client held its cap.
  std::unordered_map<std::string, size_t> per_client;
  std::atomic<uint64_t> over_client_cap{0};
  // Near the connection cap a sweep closes connections that wait too long
  // for a request (armed on I/O thread 0 with sweep_timer, guarded by
  // sessions_mu).
  size_t near_cap = 0;
  bool sweep_armed = false;
  // Declared before the sessions' contexts: a session gives its bytes back
  // when it ends.
  BodyBudget budget;
  std::atomic<uint64_t> budget_tickets{0};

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

  // Connection cap: at the cap the acceptor waits (guarded by sessions_mu)
  // and the next connection that ends starts it again; further clients
  // wait in the listen queue.
  size_t max_connections = 0;
  bool accept_paused = false;
  // Out of descriptors: accept again after a pause, and log that at most
  // once a second, with how often it happened (I/O thread 0 only).
  std::optional<asio::steady_timer> accept_timer;
  uint64_t accept_failures = 0;
  std::chrono::steady_clock::time_point accept_logged{};

  RefusalCounter refusals;
  std::optional<asio::steady_timer> summary_timer;
  std::optional<asio::steady_timer> sweep_timer;

  Impl(Router r, ServerOptions o) : router(std::move(r)), opts(std::move(o)), budget(opts.body_budget_bytes) {}

  void Accept();
  void OnAcceptFailure(const beast::error_code& ec);
  // False when the client holds its cap (the connection is not taken).
  bool Register(const std::shared_ptr<Session>& s, const std::string& client);
  void Unregister(uint64_t id, const std::string& client) {
    std::lock_guard<std::mutex> l(sessions_mu);
    if (sessions.erase(id) == 0) return;
    if (auto it = per_client.find(client); it != per_client.end() && --it->second == 0) per_client.erase(it);
    sessions_cv.notify_all();
    if (accept_paused && sessions.size() < max_connections && !stopping.load()) {
      accept_paused = false;
      asio::post(*iocs[0], [this] { Accept(); });
    }
  }
  bool CapExempt(const std::string& client) const {
    if (opts.max_client_connections == 0 || client == "127.0.0.1" || client == "::1") return true;
    return std::find(opts.trusted_proxies.begin(), opts.trusted_proxies.end(), client) != opts.trusted_proxies.end();
  }
  void ArmSweep();
  void SummariseRefusals() {
    uint64_t total = 0;
    std::string by_status = refusals.Take(&total);
    if (total > 0)
      TLOG_WARNING << "[http] refused " << total << " requests in the last "
                << std::chrono::duration_cast<std::chrono::seconds>(opts.refusal_summary_interval).count()
                << "s: " << by_status;
    if (uint64_t n = over_client_cap.exchange(0); n > 0)
      TLOG_WARNING << "[http] closed " << n << " connections of clients at their cap of "
                   << opts.max_client_connections << " in the last "
                   << std::chrono::duration_cast<std::chrono::seconds>(opts.refusal_summary_interval).count() << "s";
  }
  void ArmSummary() {
    summary_timer->expires_after(opts.refusal_summary_interval);
    summary_timer->async_wait([this](beast::error_code ec) {
      if (ec || stopping.load()) return;
      SummariseRefusals();
      ArmSummary();
    });
  }
  // Counts a refusal, or logs the request line when asked to.
  void NoteAnswer(int status, const Request* req, const Response* rsp, std::chrono::steady_clock::time_point start) {
    if (IsRefusal(status)) return refusals.Count(status);
    if (!opts.log_requests || !req) return;
    auto took = std::chrono::steady_clock::now() - start;
    if (opts.request_logger && rsp) {
      try {
        opts.request_logger(*req, *rsp, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
      } catch (const std::exception& e) {
        TLOG_ERROR << "[http] request logger failed: " << e.what();
      }
      return;
    }
    double ms = std::chrono::duration<double, std::milli>(took).count();
    TLOGF_INFO("[http] %d | %.3fms | %s | %s %s", status, ms, req->remote_ip.c_str(), req->method.c_str(),
               req->path.c_str());
  }
};

struct Server::Impl::Session : std::enable_shared_from_this<Server::Impl::Session> {
  enum class State { kIdle, kReading, kBusy };

  Session(Server::Impl* srv, tcp::socket sock, std::string client)
      : srv_(srv),
        stream_(std::move(sock)),
        buffer_(srv->opts.max_header_bytes + kReadChunk),
        client_(std::move(client)),
        idle_timer_(stream_.get_executor()),
        read_timer_(stream_.get_executor()),
        budget_timer_(stream_.get_executor()) {}
  ~Session() {
    ReleaseLease();
    srv_->Unregister(id_, client_);
  }

  void Begin() { ReadRequest(); }

  // Closes the connection when it waits for a request and has received
  // nothing of it yet (`force`: in any state). Called on stop.
  void CloseIfIdle(bool force) { CloseIfWaited(force, std::chrono::nanoseconds(0)); }

  // The same for a connection that has waited for its request at least
  // `least` (the sweep near the connection cap).
  void CloseIfWaited(bool force, std::chrono::nanoseconds least) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), force, least] {
      // The lock keeps a worker that is writing an answer or arming the
      // next read from racing with the close.
      std::lock_guard<std::mutex> l(self->sock_mu_);
      State st = self->state_.load();
      bool waiting = st == State::kIdle || (st == State::kReading && self->buffer_.size() == 0 && self->parser_ &&
                                            !self->parser_->got_some() && !self->body_phase_);
      auto since = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(self->waiting_since_.load(std::memory_order_relaxed)));
      if (force || (waiting && std::chrono::steady_clock::now() - since >= least)) self->CloseLocked();
    });
  }

  Server::Impl* srv_;
  uint64_t id_ = 0;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;  // at most a head at its limit and one read more
  bhttp::response<bhttp::string_body> rsp_;
  std::atomic<State> state_{State::kReading};
  std::string remote_ip_;
  const std::string client_;  // the address the per-client cap counts

  // A worker answers a keep-alive request itself: it writes the answer on
  // the socket and arms the read of the next request and its idle timer,
  // so the connection's I/O thread is not woken to do it. sock_mu_ orders
  // those steps against closes from the I/O thread. The idle timer is not
  // set and cancelled per request: once armed it stays armed, and when it
  // fires it closes the connection if it has waited the idle time-out for
  // its next request, else it is set again to when that wait would end.
  std::mutex sock_mu_;
  bool closed_ = false;  // guarded by sock_mu_
  asio::steady_timer idle_timer_;
  bool idle_armed_ = false;  // guarded by sock_mu_
  std::string wire_;     // serialized answer of the worker path
  size_t wire_sent_ = 0;
  // When the connection began to wait for its next request (steady clock ticks).
  std::atomic<int64_t> waiting_since_{0};

  void MarkWaiting() {
    waiting_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Between requests the connection keeps no more than a read's room: a
  // head at its limit or a large answer is not held while it idles.
  void ShrinkBuffers() {
    if (buffer_.size() == 0 && buffer_.capacity() > 2 * kReadChunk) buffer_.shrink_to_fit();
    if (wire_.capacity() > (64u << 10)) std::string().swap(wire_);
  }

  void WaitNext() {
    if (srv_->stopping.load()) return Close();
    if (buffer_.size() > 0) return ReadRequest();  // pipelined request already here
    std::string().swap(rsp_.body());  // the answer written is not held while the connection idles
    ShrinkBuffers();
    MarkWaiting();
    state_ = State::kIdle;
    stream_.expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ReadRequest();
    });
  }

  // ------------------------------------------------------------ reading
  // The request is parsed from buffer_ (bounded: a head at its limit and a
  // little more) by our own read loop, so that every limit is checked as
  // the bytes come: the head first; then, when a body follows, the route's
  // body limit and head checks before the body is read.
  static constexpr size_t kReadChunk = 16384;

  std::shared_ptr<Request> req_;
  std::optional<RequestParser> parser_;
  bool body_phase_ = false;
  bool read_pending_ = false;
  bool timed_out_ = false;
  bool deadline_armed_ = false;
  uint64_t request_gen_ = 0;  // tells a stale read deadline from the current one
  std::chrono::steady_clock::time_point started_;
  asio::steady_timer read_timer_;

  void ReadRequest() {
    state_ = State::kReading;
    ++request_gen_;
    started_ = std::chrono::steady_clock::now();
    waiting_since_.store(started_.time_since_epoch().count(), std::memory_order_relaxed);
    body_begun_ = false;
    req_ = std::make_shared<Request>();
    parser_.emplace(*req_, srv_->opts.max_header_bytes, std::min<size_t>(srv_->opts.max_field_bytes, 65000),
                    srv_->opts.max_body_bytes);
    parser_->eager(false);
    body_phase_ = false;
    timed_out_ = false;
    deadline_armed_ = false;
    stream_.expires_never();
    Guarded([this] { Pump(); });
  }

  // Runs a step of the connection; an exception ends this connection only.
  template <class F>
  void Guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      TLOG_ERROR << "[http] connection from " << remote_ip_ << " ended: " << e.what();
      Close();
    }
  }

  bool RequestBegan() const { return buffer_.size() > 0 || (parser_ && parser_->got_some()); }

  void Pump() {
    while (buffer_.size() > 0) {
      beast::error_code ec;
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == bhttp::error::need_more) break;
      if (ec) return Refused(ec);
      if (!body_phase_ && parser_->is_header_done()) return OnHead();
      if (parser_->is_done()) return Dispatch();
      if (n == 0) break;
    }
    if (body_phase_ && parser_->is_done()) return Dispatch();
    if (body_phase_ && parser_->AtChunkLine() && HasBareLf(buffer_)) return Fail(400);
    if (buffer_.size() >= buffer_.max_size())
      return Fail(!body_phase_ || (parser_->AtChunkLine() && AtLastChunk(buffer_)) ? 431 : 413);
    if (timed_out_) return Fail(408);
    ArmDeadline();
    size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
    if (body_phase_ && parser_->chunked() && !LeaseChunked(room)) return;
    read_pending_ = true;
    stream_.socket().async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->read_pending_ = false;
      self->Guarded([&] { self->OnData(ec, n); });
    });
  }

  // The whole request, from its first byte, within the read time-out.
  void ArmDeadline() {
    if (deadline_armed_) return;
    deadline_armed_ = true;
    read_timer_.expires_at(started_ + srv_->opts.read_timeout);
    read_timer_.async_wait([self = shared_from_this(), gen = request_gen_](beast::error_code ec) {
      if (ec || gen != self->request_gen_) return;
      self->timed_out_ = true;
      beast::error_code ignored;
      if (self->read_pending_) self->stream_.socket().cancel(ignored);  // OnData answers 408
    });
  }

  void OnData(beast::error_code ec, size_t n) {
    if (timed_out_ && !ec && n == 0) ec = asio::error::operation_aborted;
    if (ec) {
      if (timed_out_ && RequestBegan()) return Fail(408);
      // The peer left (or the server stops): nothing to answer.
      return Close();
    }
    buffer_.commit(n);
    if (srv_->stopping.load() && !parser_->got_some() && !body_phase_) return Close();
    Pump();
  }

  void Refused(const beast::error_code& ec) {
    if (parser_->status) return Fail(parser_->status);
    if (ec == bhttp::error::header_limit) return Fail(431);
    if (ec == bhttp::error::body_limit) return Fail(413);
    return Fail(400);
  }

  // The head is read and a body may follow.
  void OnHead() {
    body_phase_ = true;
    Request& req = *req_;
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);  // segments are decoded by the router
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.query = QueryParams(req.raw_query);
    if (remote_ip_.empty()) {
      beast::error_code e2;
      auto ep = stream_.socket().remote_endpoint(e2);
      if (!e2) remote_ip_ = ep.address().to_string();
    }
    req.remote_ip = remote_ip_;
    if (parser_->is_done()) return Dispatch();  // no body: the whole chain runs at once
    Router::HeadInfo route = srv_->router.Head(req);
    if (route.max_body_bytes > 0) parser_->SetBodyLimit(route.max_body_bytes);
    auto len = parser_->content_length();
    if (len && *len > parser_->BodyLimit()) return Fail(413);
    parser_->eager(true);
    // A body that came whole with its head (within one read) is read
    // already: the chain runs its checks itself, without a hop to a worker.
    bool whole = len && buffer_.size() >= *len;
    if (!route.has_head_checks || whole || srv_->opts.workers <= 0) {
      if (route.has_head_checks && !whole && !CheckHead()) return;
      return ReadBody();
    }
    state_ = State::kBusy;
    auto check = [self = shared_from_this()] {
      bool pass = self->CheckHead();  // answers a refusal itself
      if (pass) asio::post(self->stream_.get_executor(), [self] { self->Guarded([&] { self->ResumeBody(); }); });
    };
    if (!srv_->pool->Submit(check)) Busy();
  }

  void ResumeBody() {
    state_ = State::kReading;
    ReadBody();
  }

  // Runs the route's head checks; on a refusal answers it (from whichever
  // thread) and closes after it, without reading the body. Exceptions of a
  // check answer 500.
  bool CheckHead() {
    auto rsp = std::make_shared<Response>();
    bool pass = false;
    try {
      pass = srv_->router.CheckHead(*req_, *rsp);
    } catch (const std::exception& e) {
      TLOG_ERROR << "[http] " << req_->method << " " << req_->path << " failed: " << e.what();
      *rsp = Response{500, {}, "500 internal server error"};
    } catch (...) {
      TLOG_ERROR << "[http] " << req_->method << " " << req_->path << " failed: unknown exception";
      *rsp = Response{500, {}, "500 internal server error"};
    }
    if (pass) return true;
    int status = rsp->status == 0 ? 200 : rsp->status;
    srv_->NoteAnswer(status, req_.get(), rsp.get(), started_);
    bool head = req_->method == "HEAD";
    unsigned v = req_->version;
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), rsp, head, v] {
      self->lingering_ = true;  // the body is still coming: drop it for a while so the client sees the answer
      self->Write(*rsp, false, head, v);
    });
    return false;
  }

  // ------------------------------------------------------------ budget
  // The bytes of the body budget this request holds.
  std::atomic<size_t> lease_{0};
  bool body_begun_ = false;       // the body's first lease is taken
  bool budget_waiting_ = false;   // I/O thread
  uint64_t budget_ticket_ = 0;
  asio::steady_timer budget_timer_;

  void ReleaseLease() {
    if (size_t n = lease_.exchange(0)) srv_->budget.Give(n);
  }

  // Makes the lease cover `want` bytes. False when the connection waits
  // for them (it goes on in OnLeased) or was answered (413: more than the
  // whole budget).
  bool Lease(size_t want) {
    size_t have = lease_.load();
    if (want <= have) return true;
    if (want > srv_->budget.Limit()) {
      Fail(413);
      return false;
    }
    size_t more = want - have;
    uint64_t ticket = ++srv_->budget_tickets;
    auto granted = [self = shared_from_this(), more] {
      asio::post(self->stream_.get_executor(), [self, more] { self->Guarded([&] { self->OnLeased(more); }); });
    };
    if (srv_->budget.Take(more, ticket, granted)) {
      lease_ += more;
      return true;
    }
    state_ = State::kBusy;
    budget_waiting_ = true;
    budget_ticket_ = ticket;
    budget_timer_.expires_after(srv_->opts.body_budget_wait);
    budget_timer_.async_wait([self = shared_from_this(), ticket](beast::error_code ec) {
      if (ec || !self->budget_waiting_ || self->budget_ticket_ != ticket) return;
      if (!self->srv_->budget.Cancel(ticket)) return;  // granted meanwhile: OnLeased is on its way
      self->budget_waiting_ = false;
      self->Guarded([&] { self->Fail(503); });
    });
    return false;
  }

  void OnLeased(size_t more) {
    lease_ += more;
    budget_waiting_ = false;
    budget_timer_.cancel();
    {
      std::lock_guard<std::mutex> l(sock_mu_);
      if (closed_) return ReleaseLease();
    }
    state_ = State::kReading;
    if (!body_begun_) return ReadBody();
    Pump();
  }

  // A chunked body leases as it grows: before each read, room for the body
  // and what the read may bring, in doubling steps, its storage reserved to
  // the lease. Its limit is at most the whole budget, which the parser
  // enforces (413), so the body never grows past its lease.
  bool LeaseChunked(size_t room) {
    const size_t held = req_->body.size();
    const size_t have = lease_.load();
    if (held + room <= have || have >= parser_->BodyLimit()) return true;
    size_t want = std::min(parser_->BodyLimit(), std::max({held + room, 2 * have, size_t{64} << 10}));
    if (!Lease(want)) return false;
    req_->body.reserve(want);
    return true;
  }

  void ReadBody() {
    if (!body_begun_) {
      auto len = parser_->content_length();
      if (!len) parser_->SetBodyLimit(std::min(parser_->BodyLimit(), srv_->budget.Limit()));
      size_t first = len ? static_cast<size_t>(*len) : std::min(parser_->BodyLimit(), size_t{64} << 10);
      if (!Lease(first)) return;
      body_begun_ = true;
      if (!len) req_->body.reserve(first);
    }
    const std::string& expect = req_->Header("Expect");
    if (req_->version >= 11 && EqualsIgnoreCase(expect, "100-continue") && buffer_.size() == 0) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(srv_->opts.write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->stream_.expires_never();
                          self->Guarded([&] { self->Pump(); });
                        });
      return;
    }
    Pump();
  }

  void Busy() {
    ReleaseLease();
    srv_->NoteAnswer(503, nullptr, nullptr, started_);
    Response busy{503, {}, "503 service unavailable"};
    lingering_ = !parser_->is_done();  // a body still coming is dropped for a while, as for a refusal
    Write(busy, false, req_->method == "HEAD", req_->version);
  }

  // The whole request is read: the handlers run on a worker.
  void Dispatch() {
    state_ = State::kBusy;
    read_timer_.cancel();
    auto req = std::move(req_);
    auto start = started_;
    bool keep = parser_->keep_alive();
    bool head = req->method == "HEAD";

    auto run = [self = shared_from_this(), req, keep, head, start] {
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
      self->srv_->NoteAnswer(rsp->status == 0 ? 200 : rsp->status, req.get(), rsp.get(), start);
      // The body is done with: its memory and its share of the budget go back.
      std::string().swap(req->body);
      self->ReleaseLease();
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
      req_ = req;
      Busy();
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
    ShrinkBuffers();
    MarkWaiting();
    state_.store(State::kIdle);
    if (!idle_armed_) ArmIdleLocked(std::chrono::steady_clock::now() + srv_->opts.idle_timeout);
    stream_.socket().async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      if (self->srv_->stopping.load()) return self->Close();
      self->ReadRequest();
    });
  }

  // The idle timer (caller holds sock_mu_). It does not hold the session:
  // a connection that ends otherwise is not kept until it fires.
  void ArmIdleLocked(std::chrono::steady_clock::time_point at) {
    idle_armed_ = true;
    idle_timer_.expires_at(at);
    idle_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      std::lock_guard<std::mutex> l(self->sock_mu_);
      self->idle_armed_ = false;
      if (self->closed_ || self->state_.load() != State::kIdle) return;  // the next wait arms it again
      auto since = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(self->waiting_since_.load(std::memory_order_relaxed)));
      auto end = since + self->srv_->opts.idle_timeout;
      if (std::chrono::steady_clock::now() >= end) return self->CloseLocked();
      self->ArmIdleLocked(end);
    });
  }

  // Answers a request that cannot be read and closes the connection. The
  // client may still be sending: the rest is read and dropped for a short
  // while so that it sees the answer instead of a reset.
  void Fail(int status) {
    state_ = State::kBusy;
    read_timer_.cancel();
    ReleaseLease();
    lingering_ = true;
    srv_->refusals.Count(status);
    Response r{status, {}, StatusText(status)};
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
    if (budget_waiting_ && srv_->budget.Cancel(budget_ticket_)) budget_waiting_ = false;
    ReleaseLease();
    // The read deadline holds the session until it fires (the whole read
    // time-out); a connection that ends without a request would keep a
    // stopping server waiting for its grace period. The timer is the I/O
    // thread's, so its cancel runs there.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->read_timer_.cancel();
      self->budget_timer_.cancel();
    });
  }
};

bool Server::Impl::Register(const std::shared_ptr<Server::Impl::Session>& s, const std::string& client) {
  std::lock_guard<std::mutex> l(sessions_mu);
  size_t& held = per_client[client];
  if (held >= opts.max_client_connections && !CapExempt(client)) {
    over_client_cap.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ++held;
  s->id_ = ++next_id;
  sessions[s->id_] = s;
  if (sessions.size() >= near_cap && !sweep_armed && !stopping.load()) {
    sweep_armed = true;
    asio::post(*iocs[0], [this] { ArmSweep(); });
  }
  return true;
}

// Near the connection cap, connections that wait for a request give their
// place up early: once a sweep finds they waited idle_timeout_near_cap.
void Server::Impl::ArmSweep() {
  auto period = std::clamp<std::chrono::milliseconds>(opts.idle_timeout_near_cap / 4, std::chrono::milliseconds(50),
                                                      std::chrono::milliseconds(1000));
  sweep_timer->expires_after(period);
  sweep_timer->async_wait([this](beast::error_code ec) {
    if (ec || stopping.load()) return;
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard<std::mutex> l(sessions_mu);
      if (sessions.size() < near_cap) {
        sweep_armed = false;
        return;
      }
      live.reserve(sessions.size());
      for (auto& [id, w] : sessions)
        if (auto p = w.lock()) live.push_back(std::move(p));
    }
    for (auto& p : live) p->CloseIfWaited(false, opts.idle_timeout_near_cap);
    ArmSweep();
  });
}


void Server::Impl::Accept() {
  asio::io_context& target = *iocs[next_ioc++ % iocs.size()];
  acceptor->async_accept(target, [this](beast::error_code ec, tcp::socket sock) {
    if (stopping.load() || !acceptor->is_open()) return;
    if (ec) return OnAcceptFailure(ec);
    try {
      if (accept_failures > 0) {
        TLOG_WARNING << "[http] accept works again after " << accept_failures << " more failures";
        accept_failures = 0;
      }
      accepted.fetch_add(1);
      beast::error_code e2;
      sock.set_option(tcp::no_delay(true), e2);
      auto peer = sock.remote_endpoint(e2);
      std::string client = e2 ? std::string() : ClientKey(peer.address());
      auto s = std::make_shared<Server::Impl::Session>(this, std::move(sock), client);
      // A client at its cap: the connection closes with the session.
      if (Register(s, client)) {
        // The session's handlers all run on its own context's thread; the
        // accept runs on the first context's, so the first read starts there.
        asio::post(s->stream_.get_executor(), [s] { s->Guarded([&] { s->Begin(); }); });
      }
    } catch (const std::exception& e) {
      // The connection is dropped (its socket closes with it); the server goes on.
      TLOG_ERROR << "[http] accepting a connection failed: " << e.what();
    }
    {
      std::lock_guard<std::mutex> l(sessions_mu);
      if (sessions.size() >= max_connections) {
        accept_paused = true;  // Unregister starts accepting again
        return;
      }
    }
    Accept();
  });
}

void Server::Impl::OnAcceptFailure(const beast::error_code& ec) {
  int e = ec.category() == boost::system::system_category() ? ec.value() : 0;
  bool exhausted = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
  if (!exhausted) return Accept();  // one connection's trouble (aborted, reset): the next one
  ++accept_failures;
  auto now = std::chrono::steady_clock::now();
  if (now - accept_logged >= std::chrono::seconds(1)) {
    TLOG_ERROR << "[http] accept: " << ec.message() << " (" << accept_failures
               << " times since the last report); pausing accepts for 100ms";
    accept_failures = 0;
    accept_logged = now;
  }
  accept_timer->expires_after(std::chrono::milliseconds(100));
  accept_timer->async_wait([this](beast::error_code te) {
    if (te || stopping.load()) return;
    Accept();
  });
}

Server::Server(Router router, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(opts))) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> l(s.state_mu);
    if (s.started) return Error::Invalid("server already started");
  }
  std::string host, err;
  unsigned short port = 0;
  if (!ParseAddr(s.opts.addr, host, port, err)) return Error::Invalid(err);
  beast::error_code ec;
  tcp::endpoint ep;
  int n = s.opts.io_threads > 0 ? s.opts.io_threads
                                : static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  for (int i = 0; i < n; ++i) {
    s.iocs.push_back(std::make_unique<asio::io_context>(1));
    // Asio makes a context's reactor (three descriptors) on its first I/O
    // object; made now, it cannot fail later, when descriptors run out.
    asio::steady_timer warm(*s.iocs.back());
  }
  asio::io_context& main_ioc = *s.iocs[0];
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    tcp::resolver res(main_ioc);
    auto r = res.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || r.empty()) return Error::Make(ErrorKind::kIo, "resolve listen host " + host + ": " + ec.message(), ec.value());
    ep = *r.begin();
  }
  s.acceptor.emplace(main_ioc);
  s.acceptor->open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6: every IPv4 interface
    ep = tcp::endpoint(tcp::v4(), port);
    ec.clear();
    s.acceptor->open(ep.protocol(), ec);
  }
  if (ec) return Error::Make(ErrorKind::kIo, "open listen socket: " + ec.message(), ec.value());
  s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6() && host.empty()) s.acceptor->set_option(asio::ip::v6_only(false), ec);
  s.acceptor->bind(ep, ec);
  if (ec) return Error::Make(ErrorKind::kIo, "listen on " + s.opts.addr + ": " + ec.message(), ec.value());
  s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Make(ErrorKind::kIo, "listen on " + s.opts.addr + ": " + ec.message(), ec.value());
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
  s.max_connections = s.opts.max_connections;
  if (s.max_connections == 0) {
    rlimit rl{};
    size_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 1u << 20;
    s.max_connections = limit > s.opts.reserve_descriptors + 16 ? limit - s.opts.reserve_descriptors : 16;
  }
  s.near_cap = s.max_connections - s.max_connections / 8;
  BoundAllocatorArenas();
  s.accept_timer.emplace(main_ioc);
  s.summary_timer.emplace(main_ioc);
  s.sweep_timer.emplace(main_ioc);
  for (auto& c : s.iocs) s.work.push_back(asio::make_work_guard(*c));
  s.Accept();
  s.ArmSummary();
  for (auto& c : s.iocs)
    s.threads.emplace_back([ctx = c.get()] {
      // Connections catch their own exceptions; whatever still escapes a
      // handler ends with that handler (and its connection), not the server.
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          TLOG_ERROR << "[http] I/O handler failed: " << e.what() << "; serving on";
        } catch (...) {
          TLOG_ERROR << "[http] I/O handler failed: unknown exception; serving on";
        }
      }
    });
  {
    std::lock_guard<std::mutex> l(s.state_mu);
    s.started = true;
  }
  TLOG_INFO << "[http] listening on " << s.opts.addr << " (port " << s.port << ", at most " << s.max_connections
            << " connections)";
  return Status::Ok();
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
    if (s.accept_timer) s.accept_timer->cancel();
    if (s.summary_timer) s.summary_timer->cancel();
    if (s.sweep_timer) s.sweep_timer->cancel();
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
  s.SummariseRefusals();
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

Status Server::ListenAndServe() {
  if (auto st = Start(); !st.ok()) return st;
  Wait();
  return Status::Ok();
}

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status ApplyServerSettings(const config::Section& section, ServerOptions* o) {
  auto bad = [&](const char* key) {
    return Error::Invalid("[" + section.name() + "] " + key + ": \"" + section.Get(key).value_or("") +
                          "\" is not a valid value");
  };
  if (auto v = section.Get("debug"); v && !v->empty()) {
    auto b = config::ParseBool(*v);
    if (!b) return bad("debug");
    o->log_requests = *b;
  }
  if (auto v = section.Get("max_body_in_flight_mb"); v && !v->empty()) {
    auto n = config::ParseInt(*v);
    if (!n || *n < 1 || *n > (int64_t{1} << 20)) return bad("max_body_in_flight_mb");
    o->body_budget_bytes = static_cast<size_t>(*n) << 20;
  }
  if (auto v = section.Get("max_client_connections"); v && !v->empty()) {
    auto n = config::ParseInt(*v);
    if (!n || *n < 0) return bad("max_client_connections");
    o->max_client_connections = static_cast<size_t>(*n);
  }
  if (section.Has("trusted_proxies")) o->trusted_proxies = section.List("trusted_proxies");
  return Status::Ok();
}

void ServeUntilStopSignal(Server& srv) {
  std::thread waiter([&srv] {
    sigset_t set = StopSignals();
    int sig = 0;
    sigwait(&set, &sig);
    TLOG_INFO << "[http] signal " << sig << ": stopping";
    srv.Stop();
  });
  srv.Wait();
  waiter.join();
}

}  // namespace tarni::utils::http
