/*
 * Talks to Redis over a bounded set of reusable hiredis connections. A command borrows a
 * connection with Acquire, is written by Write, answered through Read and ends in Release; Run
 * joins the middle two and repeats them once if an idle connection turns out to be closed.
 * SendEach and Receive split the same path so that the caller can work while the commands travel,
 * and RedisBatch builds on them to hand replies to handlers. The mutex covers the idle list, the
 * connection count and the closed flag, while network traffic happens outside it. Script runs Lua
 * by digest and falls back to the source.
 */
#include "utils/utils/cache/redis.h"

#include <hiredis/hiredis.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <cstring>

#include "utils/utils/log/log.h"

namespace tarni::utils::cache {

Error NotFoundError() { return Error::NotFound("not found"); }
Error ModelNotExistError() { return Error::NotFound("model not existed"); }

// One connection with what the pool must know to reuse it. It belongs either to the idle list or
// to one borrower, and deleting it closes the socket.
struct RedisConnState {
  redisContext* ctx = nullptr;
  // Set by Release; both the idle time-out and the borrow check measure from it.
  std::chrono::steady_clock::time_point returned_at{};
  bool fresh = true;    // just dialled: no borrow check needed
  bool broken = false;  // an I/O error happened: never reuse
  ~RedisConnState() {
    if (ctx) redisFree(ctx);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns p%40ss into p@ss. A '+' stays a plus, and on failure *out may hold the part decoded so
// far.
bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both hex digits must exist: for "%4", i + 2 is 2, which equals the size, so the input is
    // refused.
    if (i + 2 >= in.size()) return false;
    int h = HexVal(in[i + 1]), l = HexVal(in[i + 2]);
    if (h < 0 || l < 0) return false;
    out->push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

// Copies everything out of the hiredis reply, nested arrays included, so the caller can free the
// original at once. An error inside an array becomes nil; only a top-level error reaches the
// caller as an Error.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    case REDIS_REPLY_ERROR:  // handled by the caller
    case REDIS_REPLY_NIL:
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

// Appends one command given as argument vector.
template <class Seq>
void Append(redisContext* ctx, const Seq& args) {
  // The pointers are borrowed from args just for this call: hiredis formats the command into its
  // own output buffer. Passing lengths keeps values with zero bytes intact. Nothing is sent yet.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data());
}

// Reads one reply; an I/O failure marks the connection broken.
Result<Reply> ReadOne(RedisConnState* c) {
  void* raw = nullptr;
  // When no reply is buffered, redisGetReply first flushes the output buffer, so the first read
  // after Append also does the sending.
  if (redisGetReply(c->ctx, &raw) != REDIS_OK || raw == nullptr) {
    c->broken = true;
    std::string text = std::string("redis: ") + (c->ctx->errstr[0] ? c->ctx->errstr : "connection failed");
    // A socket time-out shows up in hiredis as an I/O error with EAGAIN or EWOULDBLOCK.
    bool timed_out = c->ctx->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
    return Error::Make(timed_out ? ErrorKind::kTimeout : ErrorKind::kConnectionLost, std::move(text));
  }
  auto* r = static_cast<redisReply*>(raw);
  std::optional<Error> err;
  Reply value;
  // An error reply is a complete answer: the command failed but the stream is still in step, so
  // the connection isn't marked broken.
  if (r->type == REDIS_REPLY_ERROR) {
    err = Error::Make(ErrorKind::kStatement, std::string(r->str, r->len));
  } else {
    value = Convert(r);
  }
  freeReplyObject(r);
  if (err) return *err;
  return value;
}

// True when a failure means the peer had closed the connection before this
// exchange (nothing can have run on the server).
bool ClosedByPeer(redisContext* ctx) {
  // A time-out is deliberately not counted here, because the server may still run what it
  // received.
  if (ctx->err == REDIS_ERR_EOF) return true;
  if (ctx->err == REDIS_ERR_IO) {
    std::string_view e = ctx->errstr;
    return e.find("reset by peer") != std::string_view::npos || e.find("Broken pipe") != std::string_view::npos;
  }
  return false;
}

// 1500 ms becomes 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

// After the scheme, u:p%40@h:6380/2 gives user u, password p@, host h, port 6380 and database 2.
// Apart from the host, which becomes localhost, parts that are absent keep the defaults of
// RedisUrl. Errors that quote the URL pass it through MaskRedisUrl, so the password stays out of
// logs.
Result<RedisUrl> ParseRedisUrl(std::string_view url) {
  RedisUrl out;
  constexpr std::string_view kScheme = "redis://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return Error::Invalid("invalid redis URL scheme: " + MaskRedisUrl(url));
  }
  std::string_view rest = url.substr(kScheme.size());
  // Cut first, so that a slash or '@' in the query can't be taken for part of the address.
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  std::string_view hostport = rest;
  // The last '@' ends the user information and the first ':' inside it ends the user name, so a
  // password may contain either character unescaped.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    hostport = rest.substr(at + 1);
    std::string_view user = userinfo, pass;
    bool has_pass = false;
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
      has_pass = true;
    }
    if (!PercentDecode(user, &out.username) || (has_pass && !PercentDecode(pass, &out.password))) {
      return Error::Invalid("invalid redis URL user information: " + MaskRedisUrl(url));
    }
  }
  std::string_view host = hostport, port;
  // Brackets keep the colons of an IPv6 address apart from the port: in [::1]:6380 the bracket
  // closes at 4, host is ::1 and the port is what follows the next colon.
  if (!hostport.empty() && hostport.front() == '[') {  // [v6]:port
    auto close = hostport.find(']');
    if (close == std::string_view::npos) {
      return Error::Invalid("invalid redis URL host: " + MaskRedisUrl(url));
    }
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return Error::Invalid("invalid redis URL host: " + MaskRedisUrl(url));
      }
      port = after.substr(1);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  out.host = host.empty() ? "localhost" : std::string(host);
  if (!port.empty()) {
    // Five digits give at most 99999, so p can't overflow before the range check below.
    if (port.size() > 5) {
      return Error::Invalid("invalid redis URL port: " + MaskRedisUrl(url));
    }
    int p = 0;
    for (char ch : port) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) {
        return Error::Invalid("invalid redis URL port: " + MaskRedisUrl(url));
      }
      p = p * 10 + (ch - '0');
    }
    if (p < 1 || p > 65535) {
      return Error::Invalid("invalid redis URL port: " + MaskRedisUrl(url));
    }
    out.port = p;
  }
  if (!path.empty()) {
    // Nine digits at most fit a 32-bit int. The whole path must be digits, so 0/1 is refused.
    if (path.size() > 9) {
      return Error::Invalid("invalid database: " + std::string(path));
    }
    int db = 0;
    for (char ch : path) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) {
        return Error::Invalid("invalid database: " + std::string(path));
      }
      db = db * 10 + (ch - '0');
    }
    out.db = db;
  }
  return out;
}

// Turns u:secret@h/0 into u:***@h/0. It does its own splitting instead of using ParseRedisUrl,
// since it also has to mask URLs that the parser rejects.
std::string MaskRedisUrl(std::string_view url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  std::string out(url.substr(0, start));
  if (colon == std::string_view::npos) {
    // A lone user part may be a password for some clients: hide it too.
    out += userinfo.empty() ? "" : "***";
  } else {
    out += userinfo.substr(0, colon);
    out += ":***";
  }
  // `at` counts from the start of the authority, so start is added to get the place in url; the
  // '@' itself is kept.
  out += url.substr(start + at);
  return out;
}

// ---------------------------------------------------------------------------

RedisPool::RedisPool(RedisUrl url, std::string masked, RedisPoolOptions opts)
    : url_(std::move(url)), masked_url_(std::move(masked)), opts_(std::move(opts)) {
  // Options win over the URL. Merging them here lets Dial look at url_ alone.
  if (opts_.password) url_.password = *opts_.password;
  if (opts_.db) url_.db = *opts_.db;
}

// Only idle connections are closed here. Conn and Sent keep a plain pointer to the pool, so they
// must be gone before it is.
RedisPool::~RedisPool() {
  Close();
}

// Doesn't connect: a malformed URL fails here, an unreachable server only at the first borrow.
Result<std::shared_ptr<RedisPool>> RedisPool::Create(const std::string& url, RedisPoolOptions opts) {
  auto parsed = ParseRedisUrl(url);
  if (!parsed.ok()) return parsed.error();
  if (opts.db && (*opts.db < 0)) return Error::Invalid("invalid database: " + std::to_string(*opts.db));
  return std::shared_ptr<RedisPool>(new RedisPool(std::move(*parsed), MaskRedisUrl(url), std::move(opts)));
}

// Opens and prepares a connection without touching active_. The caller must already hold a counted
// slot and give it back on failure, and must not hold the mutex, as this can block for the connect
// time-out.
Result<RedisConnState*> RedisPool::Dial() {
  timeval ctv = ToTimeval(opts_.connect_timeout);
  redisContext* ctx = redisConnectWithTimeout(url_.host.c_str(), url_.port, ctv);
  if (ctx == nullptr || ctx->err) {
    Error e = Error::Make(ErrorKind::kConnect,
                          "redis: dial " + masked_url_ + ": " + (ctx ? ctx->errstr : "out of memory"));
    if (ctx) redisFree(ctx);
    TLOG_ERROR << e.message;
    return e;
  }
  redisSetTimeout(ctx, ToTimeval(opts_.io_timeout));
  // Owns ctx from here on, so every failing step below closes the socket on return.
  std::unique_ptr<RedisConnState> c(new RedisConnState);
  c->ctx = ctx;
  // A refused AUTH or SELECT fails the dial as a connect error.
  auto step = [&](const std::vector<std::string>& args, const char* what) -> Status {
    Append(ctx, args);
    auto r = ReadOne(c.get());
    if (!r.ok()) {
      ErrorKind k = r.error().kind == ErrorKind::kStatement ? ErrorKind::kConnect : r.error().kind;
      return Error::Make(k, std::string("redis: ") + what + " " + masked_url_ + ": " + r.error().message);
    }
    return {};
  };
  // AUTH has to come first, because a server that requires a password refuses SELECT before it.
  // Database 0 needs no SELECT: a new connection starts there.
  Status st;
  if (!url_.password.empty()) {
    if (url_.username.empty()) {
      st = step({"AUTH", url_.password}, "AUTH");
    } else {
      st = step({"AUTH", url_.username, url_.password}, "AUTH");
    }
  }
  if (st.ok() && url_.db != 0) st = step({"SELECT", std::to_string(url_.db)}, "SELECT");
  if (st.ok() && opts_.ping_on_dial) st = step({"PING"}, "PING");
  if (!st.ok()) {
    TLOG_ERROR << st.error().message;
    return st.error();
  }
  c->fresh = true;
  return c.release();
}

// Tries in this order: reuse an idle connection, dial a new one if the limit allows, then wait for
// a Release or fail. Each wake-up starts again from the top, since another thread may have taken
// the connection or closed the pool meanwhile.
Result<RedisConnState*> RedisPool::Acquire() {
  std::vector<RedisConnState*> expired;
  std::optional<Error> err;
  RedisConnState* got = nullptr;
  {
    std::unique_lock lk(mu_);
    // Fixed once, so repeated wake-ups don't lengthen the total wait.
    auto deadline = Clock::now() + opts_.wait_timeout;
    for (;;) {
      if (closed_) {
        err = Error::Make(ErrorKind::kClosed, "redis: connection pool closed");
        break;
      }
      auto now = Clock::now();
      // Drop idle connections past their idle time-out (the oldest are at the back).
      while (opts_.idle_timeout.count() > 0 && !idle_.empty() &&
             now - idle_.back()->returned_at > opts_.idle_timeout) {
        expired.push_back(idle_.back());
        idle_.pop_back();
        // active_ counts idle and borrowed connections together, so it drops whenever one leaves
        // the pool for good. The sockets are closed later, outside the lock.
        --active_;
      }
      if (!idle_.empty()) {
        // The most recently returned connection goes out first, which lets surplus ones age at the
        // back until the time-out removes them.
        RedisConnState* c = idle_.front();
        idle_.pop_front();
        // A negative setting never checks and 0 checks at every borrow. With 1000 ms, a connection
        // returned 400 ms ago is used as it is, and one returned 3000 ms ago gets a PING first.
        c->fresh = opts_.test_on_borrow_after.count() < 0 ||
                   (opts_.test_on_borrow_after.count() > 0 && now - c->returned_at < opts_.test_on_borrow_after);
        got = c;
        break;
      }
      if (opts_.max_active <= 0 || active_ < opts_.max_active) {
        // The slot is taken before unlocking; otherwise threads dialling at the same time could
        // together exceed max_active.
        ++active_;
        lk.unlock();
        for (auto* e : expired) delete e;
        expired.clear();
        auto d = Dial();
        if (!d.ok()) {
          std::lock_guard g(mu_);
          // The failed dial gives its slot back, and one waiter may try in its place.
          --active_;
          cv_.notify_one();
        }
        return d;
      }
      if (!opts_.wait ||
          (cv_.wait_until(lk, deadline) == std::cv_status::timeout && Clock::now() >= deadline)) {
        err = Error::Make(ErrorKind::kPoolExhausted, "redis: connection pool exhausted");
        break;
      }
    }
  }
  // Several slots may have become free at once, so all waiters are woken.
  if (!expired.empty()) cv_.notify_all();
  for (auto* e : expired) delete e;
  if (err) return *err;
  return got;
}

// Accepts null because Read leaves the borrower with no connection after a failed redial; that
// slot has been given back already.
void RedisPool::Release(RedisConnState* c) {
  if (c == nullptr) return;
  std::vector<RedisConnState*> drop;
  {
    std::lock_guard lk(mu_);
    // A broken connection may still hold replies to old commands, so it must not serve another
    // borrower.
    if (c->broken || closed_ || opts_.max_idle <= 0) {
      drop.push_back(c);
      --active_;
    } else {
      c->returned_at = Clock::now();
      idle_.push_front(c);
      // The longest idle ones go first. With max_idle 2 and two already idle, the connection just
      // returned stays and the back one is closed.
      while (static_cast<int>(idle_.size()) > opts_.max_idle) {
        drop.push_back(idle_.back());
        idle_.pop_back();
        --active_;
      }
    }
  }
  cv_.notify_one();
  for (auto* d : drop) delete d;
}

// Appends the commands to `c` (a PING in front when the connection is due
// for its borrow check) and returns whether that PING was added.
bool RedisPool::Write(RedisConnState* c, const std::vector<ArgVec>* cmds, Args* one) {
  // Cleared after one use, so a Conn that runs many commands pays for the check only once per
  // borrow.
  bool check = !c->fresh;
  c->fresh = true;
  // The PING shares the buffer with the commands and so costs no extra round trip.
  if (check) Append(c->ctx, std::initializer_list<std::string_view>{"PING"});
  if (cmds) {
    for (const auto& cmd : *cmds) Append(c->ctx, cmd);
  } else {
    Append(c->ctx, *one);
  }
  return check;
}

// Reads the replies of `n` commands written by Write. When the borrow
// check's PING finds the connection closed by the server and `may_redial`,
// the connection is replaced by a new one and *again is set: nothing of this
// try reached the server, and the caller writes the commands once more.
Result<std::vector<Reply>> RedisPool::Read(RedisConnState*& c, size_t n, bool check, bool may_redial, bool* again,
                                           std::vector<Result<Reply>>* each) {
  *again = false;
  // The PING's answer comes first and must be taken off before the others, or every reply would be
  // matched to the wrong command.
  if (check) {
    auto pong = ReadOne(c);
    if (!pong.ok() && c->broken && may_redial && ClosedByPeer(c->ctx)) {
      TLOG_DEBUG << "redis: idle connection to " << masked_url_ << " was closed; dialling a new one";
      delete c;
      c = nullptr;
      auto d = Dial();
      if (!d.ok()) {
        {
          std::lock_guard lk(mu_);
          // The lost connection's slot was meant for the new one. As the dial failed it is
          // returned here, and c stays null so that Release won't count it twice.
          --active_;
        }
        cv_.notify_one();
        return d.error();
      }
      c = *d;
      *again = true;
      return std::vector<Reply>{};
    }
    // Any other loss, such as a time-out, is reported and not retried, because the commands may
    // have run.
    if (c->broken) return pong.error();
  }
  std::vector<Reply> replies;
  replies.reserve(n);
  std::optional<Error> first_err;
  for (size_t i = 0; i < n; ++i) {
    auto r = ReadOne(c);
    if (!r.ok()) {
      // Reading goes on after a command's error: the remaining replies must leave the stream
      // before the connection can be reused.
      if (!first_err) first_err = r.error();
      if (c->broken) {
        // The connection is unusable: stop reading; the commands not
        // answered get the connection's error.
        if (each)
          while (each->size() < n) each->push_back(r.error());
        break;
      }
      if (each) each->push_back(r.error());
      replies.emplace_back();
      continue;
    }
    if (each) each->push_back(*r);
    replies.push_back(std::move(*r));
  }
  // One failed command turns the whole result into its error, although the others ran; callers
  // that need each outcome pass `each`.
  if (first_err) return *first_err;
  return replies;
}

// Runs the commands on `c`. A connection due for its borrow check gets a PING
// in front of the commands; when that PING finds the connection closed by the
// server, the connection is replaced by a new one and the commands are sent
// once more (nothing of the first try reached the server).
Result<std::vector<Reply>> RedisPool::Run(RedisConnState*& c, const std::vector<ArgVec>* cmds, Args* one,
                                          std::vector<Result<Reply>>* each) {
  const size_t n = cmds ? cmds->size() : 1;
  // The second round runs on a newly dialled connection, which is fresh and gets no PING, so Read
  // can't ask for a third.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool check = Write(c, cmds, one);
    bool again = false;
    auto r = Read(c, n, check, attempt == 0, &again, each);
    if (again) continue;
    return r;
  }
  return Error::Internal("redis: no attempt left");
}

// Never reports failure directly: a failed borrow is kept in err_ with conn_ null, and Receive
// gives that error to every command.
RedisPool::Sent RedisPool::SendEach(std::vector<ArgVec> cmds, BeforeWrite before_write) {
  Sent s;
  s.pool_ = this;
  s.cmds_ = std::move(cmds);
  s.before_write_ = std::move(before_write);
  if (s.cmds_.empty()) return s;
  auto c = Acquire();
  if (!c.ok()) {
    s.err_ = c.error();
    return s;
  }
  s.conn_ = *c;
  // After the borrow (which may have waited or dialled), right before the write.
  if (s.before_write_) s.before_write_(s.cmds_);
  s.checked_ = Write(s.conn_, &s.cmds_, nullptr);
  // Flush now, so that the commands travel while the caller works; a write
  // failure shows when the replies are read.
  int done = 0;
  // One call may write only part of the buffer; done becomes 1 once it is empty.
  while (!done && redisBufferWrite(s.conn_->ctx, &done) == REDIS_OK) {
  }
  return s;
}

// Clearing pool_ first makes the result single-use: a second call returns an empty list.
std::vector<Result<Reply>> RedisPool::Sent::Receive() {
  if (!pool_) return {};
  RedisPool& pool = *pool_;
  pool_ = nullptr;
  if (cmds_.empty()) return {};
  if (!conn_) return std::vector<Result<Reply>>(cmds_.size(), err_.value_or(Error::Internal("redis: not sent")));
  return pool.ReceiveEach(*this);
}

// Ends the exchange begun by SendEach and gives the connection back, with one result for each
// command in order.
std::vector<Result<Reply>> RedisPool::ReceiveEach(Sent& s) {
  std::vector<Result<Reply>> each;
  each.reserve(s.cmds_.size());
  bool again = false;
  auto out = Read(s.conn_, s.cmds_.size(), s.checked_, true, &again, &each);
  if (again) {
    // On the new connection, which needs no check; the dial took time, so
    // the commands chosen at the write are chosen once more.
    if (s.before_write_) s.before_write_(s.cmds_);
    out = Run(s.conn_, &s.cmds_, nullptr, &each);
  }
  Release(s.conn_);
  s.conn_ = nullptr;
  // A failed redial leaves no result at all, so its error is filled in for each command.
  if (!out.ok() && each.size() < s.cmds_.size()) each.resize(s.cmds_.size(), out.error());
  return each;
}

RedisPool::Sent::Sent(Sent&& o) noexcept
    : pool_(o.pool_),
      conn_(o.conn_),
      cmds_(std::move(o.cmds_)),
      checked_(o.checked_),
      err_(std::move(o.err_)),
      before_write_(std::move(o.before_write_)) {
  // The source must forget the connection, or both destructors would release it.
  o.pool_ = nullptr;
  o.conn_ = nullptr;
}

RedisPool::Sent::~Sent() {
  if (pool_ && conn_) {
    // Replies never read are still on their way: the connection cannot
    // serve another command, so it is closed rather than given back.
    conn_->broken = true;
    pool_->Release(conn_);
  }
}

// The arguments must stay valid until this returns, as a redial writes them a second time.
Result<Reply> RedisPool::Do(Args args) {
  auto c = Acquire();
  if (!c.ok()) return c.error();
  RedisConnState* conn = *c;
  auto r = Run(conn, nullptr, &args);
  Release(conn);
  if (!r.ok()) return r.error();
  if (r->empty()) return Reply{};
  return std::move(r->front());
}

Result<Reply> RedisPool::Do(const ArgVec& args) {
  std::vector<ArgVec> cmds{args};
  auto r = Pipeline(cmds);
  if (!r.ok()) return r.error();
  if (r->empty()) return Reply{};
  return std::move(r->front());
}

// A pipeline is not a transaction: with three commands and an error in the second, the third still
// runs, though the caller sees only the error.
Result<std::vector<Reply>> RedisPool::Pipeline(const std::vector<ArgVec>& cmds) {
  if (cmds.empty()) return std::vector<Reply>{};
  auto c = Acquire();
  if (!c.ok()) return c.error();
  RedisConnState* conn = *c;
  auto out = Run(conn, &cmds, nullptr);
  Release(conn);
  return out;
}

// Unlike Pipeline, keeps the outcomes apart, so one refused command doesn't hide the replies of
// the others.
std::vector<Result<Reply>> RedisPool::PipelineEach(const std::vector<ArgVec>& cmds) {
  std::vector<Result<Reply>> each;
  if (cmds.empty()) return each;
  auto c = Acquire();
  if (!c.ok()) return std::vector<Result<Reply>>(cmds.size(), c.error());
  RedisConnState* conn = *c;
  each.reserve(cmds.size());
  auto out = Run(conn, &cmds, nullptr, &each);
  Release(conn);
  // A failure before any reply was read (a dial or the idle check) is every
  // command's error.
  if (!out.ok() && each.size() < cmds.size()) each.resize(cmds.size(), out.error());
  return each;
}

// cmds_ and handlers_ grow together; a reply finds its handler by index.
void RedisBatch::Add(RedisPool::ArgVec cmd, Handler on_reply) {
  cmds_.push_back(std::move(cmd));
  handlers_.push_back(std::move(on_reply));
}

void RedisBatch::AddChosen(Chooser choose, Handler on_reply) {
  // The index is taken before the placeholder is added: with two commands queued it is 2, the slot
  // the next line creates.
  choosers_.emplace_back(cmds_.size(), std::move(choose));
  cmds_.emplace_back();  // filled in at the write
  handlers_.push_back(std::move(on_reply));
}

void RedisBatch::Run(RedisPool& pool) {
  Send(pool);
  Wait();
}

// Takes the whole queue along, so commands added after this belong to the next exchange. The pool
// must live until Wait has run.
void RedisBatch::Send(RedisPool& pool) {
  Wait();  // one exchange in flight at a time
  sent_handlers_ = std::move(handlers_);
  handlers_.clear();
  RedisPool::BeforeWrite before_write;
  if (!choosers_.empty()) {
    before_write = [choosers = std::move(choosers_)](std::vector<RedisPool::ArgVec>& cmds) {
      // A redial runs this again, so a chooser may be called twice for one command and must stand
      // that.
      for (const auto& [i, choose] : choosers) cmds[i] = choose();
    };
  }
  choosers_.clear();
  sent_.emplace(pool.SendEach(std::move(cmds_), std::move(before_write)));
  cmds_.clear();
}

// Hands each result to its handler in the order the commands were added. The batch's own state is
// emptied before the first handler runs, so a handler may add to the batch or send it again.
void RedisBatch::Wait() {
  if (!sent_) return;
  auto each = sent_->Receive();
  sent_.reset();
  auto handlers = std::move(sent_handlers_);
  sent_handlers_.clear();
  for (size_t i = 0; i < handlers.size(); ++i) {
    // A command without a handler still had its reply read; only the result is dropped.
    if (!handlers[i]) continue;
    handlers[i](i < each.size() ? std::move(each[i]) : Result<Reply>(Error::Internal("redis: no reply")));
  }
}

Status RedisPool::Ping() {
  return Do({"PING"}).status();
}

// Lends one connection for several exchanges, as needed for state tied to a connection. It counts
// against max_active until the Conn goes.
Result<RedisPool::Conn> RedisPool::Get() {
  auto c = Acquire();
  if (!c.ok()) return c.error();
  Conn out;
  out.pool_ = this;
  out.conn_ = *c;
  return out;
}

// May be called again without effect. Borrowed connections keep working and are closed when
// Release sees closed_.
void RedisPool::Close() {
  std::deque<RedisConnState*> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    active_ -= static_cast<int>(idle.size());
  }
  // Wakes waiters in Acquire, which then fail with kClosed instead of sitting out their time-out.
  cv_.notify_all();
  for (auto* c : idle) delete c;
}

RedisPool::Stats RedisPool::GetStats() {
  std::lock_guard lk(mu_);
  // The first number includes idle connections: 5 and 3 mean that 2 are borrowed.
  return Stats{active_, static_cast<int>(idle_.size())};
}

RedisPool::Conn::Conn(Conn&& o) noexcept : pool_(o.pool_), conn_(o.conn_) {
  o.pool_ = nullptr;
  o.conn_ = nullptr;
}

RedisPool::Conn& RedisPool::Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back to the pool before it is overwritten; without this its
    // slot would be lost.
    if (pool_ && conn_) pool_->Release(conn_);
    pool_ = o.pool_;
    conn_ = o.conn_;
    o.pool_ = nullptr;
    o.conn_ = nullptr;
  }
  return *this;
}

RedisPool::Conn::~Conn() {
  if (pool_ && conn_) pool_->Release(conn_);
}

Result<Reply> RedisPool::Conn::Do(Args args) {
  if (!conn_) return Error::Make(ErrorKind::kClosed, "redis: no connection");
  // Run takes conn_ by reference and may replace it, or leave it null after a failed redial; later
  // calls then return kClosed.
  auto r = pool_->Run(conn_, nullptr, &args);
  if (!r.ok()) return r.error();
  if (r->empty()) return Reply{};
  return std::move(r->front());
}

Result<Reply> RedisPool::Conn::Do(const ArgVec& args) {
  std::vector<ArgVec> cmds{args};
  auto r = Pipeline(cmds);
  if (!r.ok()) return r.error();
  if (r->empty()) return Reply{};
  return std::move(r->front());
}

Result<std::vector<Reply>> RedisPool::Conn::Pipeline(const std::vector<ArgVec>& cmds) {
  if (!conn_) return Error::Make(ErrorKind::kClosed, "redis: no connection");
  if (cmds.empty()) return std::vector<Reply>{};
  return pool_->Run(conn_, &cmds, nullptr);
}

Result<std::shared_ptr<RedisPool>> NewRedisPool2(const std::string& url, int max_idle,
                                                 std::chrono::milliseconds idle_timeout) {
  RedisPoolOptions o;
  o.max_idle = max_idle;
  o.idle_timeout = idle_timeout;
  return RedisPool::Create(url, o);
}

Result<std::shared_ptr<RedisPool>> NewRedisPool(const std::string& url) {
  // Keeps up to 5000 idle connections, each for at most ten seconds without use.
  return NewRedisPool2(url, 5000, std::chrono::seconds(10));
}

// Loads the script once and remembers its digest. The round trip runs outside the lock, so two
// threads may both load it, but the same source gives the same digest.
Result<std::string> Script::Sha(RedisPool& pool) const {
  {
    std::lock_guard lk(mu_);
    if (!sha_.empty()) return sha_;
  }
  auto loaded = pool.Do({"SCRIPT", "LOAD", src_});
  if (!loaded.ok()) return loaded.error();
  std::lock_guard lk(mu_);
  sha_ = loaded->str;
  return sha_;
}

bool Script::Forgotten(const Result<Reply>& r) const {
  // The server names a forgotten script by this reply prefix (its protocol,
  // not an error text of ours).
  if (r.ok() || r.error().kind != ErrorKind::kStatement || r.error().message.rfind("NOSCRIPT", 0) != 0) return false;
  std::lock_guard lk(mu_);
  // Forces the next Sha call to load the script again.
  sha_.clear();
  return true;
}

// For callers that send the command themselves, as in a batch; they must pass the reply to
// Forgotten. EVAL and EVALSHA share one layout, so only the first two words change.
Result<RedisPool::ArgVec> Script::ShaCommand(RedisPool& pool, const std::vector<std::string>& keys,
                                             const std::vector<std::string>& args) const {
  auto sha = Sha(pool);
  if (!sha.ok()) return sha.error();
  RedisPool::ArgVec cmd = EvalCommand(keys, args);
  cmd[0] = "EVALSHA";
  cmd[1] = std::move(*sha);
  return cmd;
}

Result<Reply> Script::Run(RedisPool& pool, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) const {
  auto sha_cmd = ShaCommand(pool, keys, args);
  if (!sha_cmd.ok()) return sha_cmd.error();
  std::vector<std::string> cmd = std::move(*sha_cmd);
  auto r = pool.Do(cmd);
  // NOSCRIPT means that nothing ran, so sending the script again can't apply it twice. EVAL
  // carries the source and also puts it back in the server's cache.
  if (Forgotten(r)) {
    cmd[0] = "EVAL";
    cmd[1] = src_;
    r = pool.Do(cmd);
  }
  return r;
}

// Keys a and b with argument 5 give EVAL, the source, 2, a, b, 5. The count tells the server where
// the keys end.
RedisPool::ArgVec Script::EvalCommand(const std::vector<std::string>& keys, const std::vector<std::string>& args) const {
  RedisPool::ArgVec cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("EVAL");
  cmd.push_back(src_);
  cmd.push_back(std::to_string(keys.size()));
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace tarni::utils::cache
