#include "utils/utils/cache/redis.h"

#include <hiredis/hiredis.h>

#include <cctype>
#include <cstring>

#include "utils/utils/log/log.h"

namespace tarni::utils::cache {

const Error ErrNotFound("not found");
const Error ErrModelNotExist("model not existed");
const Error ErrPoolExhausted("redis: connection pool exhausted");
const Error ErrPoolClosed("redis: connection pool closed");

struct RedisConnState {
  redisContext* ctx = nullptr;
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

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int h = HexVal(in[i + 1]), l = HexVal(in[i + 2]);
    if (h < 0 || l < 0) return false;
    out->push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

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
  if (redisGetReply(c->ctx, &raw) != REDIS_OK || raw == nullptr) {
    c->broken = true;
    return {{}, Error(std::string("redis: ") + (c->ctx->errstr[0] ? c->ctx->errstr : "connection failed"))};
  }
  auto* r = static_cast<redisReply*>(raw);
  Result<Reply> out;
  if (r->type == REDIS_REPLY_ERROR) {
    out.err = Error(std::string(r->str, r->len));
  } else {
    out.value = Convert(r);
  }
  freeReplyObject(r);
  return out;
}

// True when a failure means the peer had closed the connection before this
// exchange (nothing can have run on the server).
bool ClosedByPeer(redisContext* ctx) {
  if (ctx->err == REDIS_ERR_EOF) return true;
  if (ctx->err == REDIS_ERR_IO) {
    std::string_view e = ctx->errstr;
    return e.find("reset by peer") != std::string_view::npos || e.find("Broken pipe") != std::string_view::npos;
  }
  return false;
}

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

Result<RedisUrl> ParseRedisUrl(std::string_view url) {
  Result<RedisUrl> out;
  constexpr std::string_view kScheme = "redis://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    out.err = Error("invalid redis URL scheme: " + MaskRedisUrl(url));
    return out;
  }
  std::string_view rest = url.substr(kScheme.size());
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  std::string_view hostport = rest;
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
    if (!PercentDecode(user, &out.value.username) || (has_pass && !PercentDecode(pass, &out.value.password))) {
      out.err = Error("invalid redis URL user information: " + MaskRedisUrl(url));
      return out;
    }
  }
  std::string_view host = hostport, port;
  if (!hostport.empty() && hostport.front() == '[') {  // [v6]:port
    auto close = hostport.find(']');
    if (close == std::string_view::npos) {
      out.err = Error("invalid redis URL host: " + MaskRedisUrl(url));
      return out;
    }
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        out.err = Error("invalid redis URL host: " + MaskRedisUrl(url));
        return out;
      }
      port = after.substr(1);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  out.value.host = host.empty() ? "localhost" : std::string(host);
  if (!port.empty()) {
    if (port.size() > 5) {
      out.err = Error("invalid redis URL port: " + MaskRedisUrl(url));
      return out;
    }
    int p = 0;
    for (char ch : port) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) {
        out.err = Error("invalid redis URL port: " + MaskRedisUrl(url));
        return out;
      }
      p = p * 10 + (ch - '0');
    }
    if (p < 1 || p > 65535) {
      out.err = Error("invalid redis URL port: " + MaskRedisUrl(url));
      return out;
    }
    out.value.port = p;
  }
  if (!path.empty()) {
    if (path.size() > 9) {
      out.err = Error("invalid database: " + std::string(path));
      return out;
    }
    int db = 0;
    for (char ch : path) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) {
        out.err = Error("invalid database: " + std::string(path));
        return out;
      }
      db = db * 10 + (ch - '0');
    }
    out.value.db = db;
  }
  return out;
}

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
  out += url.substr(start + at);
  return out;
}

// ---------------------------------------------------------------------------

RedisPool::RedisPool(RedisUrl url, std::string masked, RedisPoolOptions opts)
    : url_(std::move(url)), masked_url_(std::move(masked)), opts_(std::move(opts)) {
  if (opts_.password) url_.password = *opts_.password;
  if (opts_.db) url_.db = *opts_.db;
}

RedisPool::~RedisPool() {
  Close();
}

Result<std::shared_ptr<RedisPool>> RedisPool::Create(const std::string& url, RedisPoolOptions opts) {
  Result<std::shared_ptr<RedisPool>> out;
  auto parsed = ParseRedisUrl(url);
  if (parsed.err) {
    out.err = parsed.err;
    return out;
  }
  if (opts.db && (*opts.db < 0)) {
    out.err = Error("invalid database: " + std::to_string(*opts.db));
    return out;
  }
  out.value.reset(new RedisPool(std::move(parsed.value), MaskRedisUrl(url), std::move(opts)));
  return out;
}

Result<RedisConnState*> RedisPool::Dial() {
  Result<RedisConnState*> out;
  timeval ctv = ToTimeval(opts_.connect_timeout);
  redisContext* ctx = redisConnectWithTimeout(url_.host.c_str(), url_.port, ctv);
  if (ctx == nullptr || ctx->err) {
    out.err = Error("redis: dial " + masked_url_ + ": " + (ctx ? ctx->errstr : "out of memory"));
    if (ctx) redisFree(ctx);
    TLOG_ERROR << out.err.message();
    return out;
  }
  redisSetTimeout(ctx, ToTimeval(opts_.io_timeout));
  std::unique_ptr<RedisConnState> c(new RedisConnState);
  c->ctx = ctx;
  auto step = [&](const std::vector<std::string>& args, const char* what) -> Error {
    Append(ctx, args);
    auto r = ReadOne(c.get());
    if (r.err) return Error(std::string("redis: ") + what + " " + masked_url_ + ": " + r.err.message());
    return {};
  };
  Error err;
  if (!url_.password.empty()) {
    if (url_.username.empty()) {
      err = step({"AUTH", url_.password}, "AUTH");
    } else {
      err = step({"AUTH", url_.username, url_.password}, "AUTH");
    }
  }
  if (!err && url_.db != 0) err = step({"SELECT", std::to_string(url_.db)}, "SELECT");
  if (!err && opts_.ping_on_dial) err = step({"PING"}, "PING");
  if (err) {
    TLOG_ERROR << err.message();
    out.err = err;
    return out;
  }
  c->fresh = true;
  out.value = c.release();
  return out;
}

Result<RedisConnState*> RedisPool::Acquire() {
  std::vector<RedisConnState*> expired;
  Result<RedisConnState*> out;
  {
    std::unique_lock lk(mu_);
    auto deadline = Clock::now() + opts_.wait_timeout;
    for (;;) {
      if (closed_) {
        out.err = ErrPoolClosed;
        break;
      }
      auto now = Clock::now();
      // Drop idle connections past their idle time-out (the oldest are at the back).
      while (opts_.idle_timeout.count() > 0 && !idle_.empty() &&
             now - idle_.back()->returned_at > opts_.idle_timeout) {
        expired.push_back(idle_.back());
        idle_.pop_back();
        --active_;
      }
      if (!idle_.empty()) {
        RedisConnState* c = idle_.front();
        idle_.pop_front();
        c->fresh = opts_.test_on_borrow_after.count() < 0 ||
                   (opts_.test_on_borrow_after.count() > 0 && now - c->returned_at < opts_.test_on_borrow_after);
        out.value = c;
        break;
      }
      if (opts_.max_active <= 0 || active_ < opts_.max_active) {
        ++active_;
        lk.unlock();
        for (auto* e : expired) delete e;
        expired.clear();
        auto d = Dial();
        if (d.err) {
          std::lock_guard g(mu_);
          --active_;
          cv_.notify_one();
        }
        return d;
      }
      if (!opts_.wait) {
        out.err = ErrPoolExhausted;
        break;
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        out.err = ErrPoolExhausted;
        break;
      }
    }
  }
  if (!expired.empty()) cv_.notify_all();
  for (auto* e : expired) delete e;
  return out;
}

void RedisPool::Release(RedisConnState* c) {
  if (c == nullptr) return;
  std::vector<RedisConnState*> drop;
  {
    std::lock_guard lk(mu_);
    if (c->broken || closed_ || opts_.max_idle <= 0) {
      drop.push_back(c);
      --active_;
    } else {
      c->returned_at = Clock::now();
      idle_.push_front(c);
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

// Runs the commands on `c`. A connection due for its borrow check gets a PING
// in front of the commands; when that PING finds the connection closed by the
// server, the connection is replaced by a new one and the commands are sent
// once more (nothing of the first try reached the server).
Result<std::vector<Reply>> RedisPool::Run(RedisConnState*& c, const std::vector<ArgVec>* cmds, Args* one) {
  Result<std::vector<Reply>> out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool check = !c->fresh;
    c->fresh = true;
    if (check) Append(c->ctx, std::initializer_list<std::string_view>{"PING"});
    size_t n = 0;
    if (cmds) {
      for (const auto& cmd : *cmds) Append(c->ctx, cmd);
      n = cmds->size();
    } else {
      Append(c->ctx, *one);
      n = 1;
    }
    if (check) {
      auto pong = ReadOne(c);
      if (pong.err && c->broken && attempt == 0 && ClosedByPeer(c->ctx)) {
        TLOG_DEBUG << "redis: idle connection to " << masked_url_ << " was closed; dialling a new one";
        delete c;
        c = nullptr;
        auto d = Dial();
        if (d.err) {
          {
            std::lock_guard lk(mu_);
            --active_;
          }
          cv_.notify_one();
          out.err = d.err;
          return out;
        }
        c = d.value;
        continue;
      }
      if (c->broken) {
        out.err = pong.err;
        return out;
      }
    }
    out.value.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto r = ReadOne(c);
      if (r.err) {
        if (!out.err) out.err = r.err;
        if (c->broken) return out;  // the connection is unusable: stop reading
      }
      out.value.push_back(std::move(r.value));
    }
    return out;
  }
  return out;
}

Result<Reply> RedisPool::Do(Args args) {
  Result<Reply> out;
  auto c = Acquire();
  if (c.err) {
    out.err = c.err;
    return out;
  }
  RedisConnState* conn = c.value;
  auto r = Run(conn, nullptr, &args);
  Release(conn);
  out.err = r.err;
  if (!r.value.empty()) out.value = std::move(r.value.front());
  return out;
}

Result<Reply> RedisPool::Do(const ArgVec& args) {
  std::vector<ArgVec> cmds{args};
  auto r = Pipeline(cmds);
  Result<Reply> out;
  out.err = r.err;
  if (!r.value.empty()) out.value = std::move(r.value.front());
  return out;
}

Result<std::vector<Reply>> RedisPool::Pipeline(const std::vector<ArgVec>& cmds) {
  Result<std::vector<Reply>> out;
  if (cmds.empty()) return out;
  auto c = Acquire();
  if (c.err) {
    out.err = c.err;
    return out;
  }
  RedisConnState* conn = c.value;
  out = Run(conn, &cmds, nullptr);
  Release(conn);
  return out;
}

Error RedisPool::Ping() {
  auto r = Do({"PING"});
  return r.err;
}

Result<RedisPool::Conn> RedisPool::Get() {
  Result<Conn> out;
  auto c = Acquire();
  if (c.err) {
    out.err = c.err;
    return out;
  }
  out.value.pool_ = this;
  out.value.conn_ = c.value;
  return out;
}

void RedisPool::Close() {
  std::deque<RedisConnState*> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    active_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  for (auto* c : idle) delete c;
}

RedisPool::Stats RedisPool::GetStats() {
  std::lock_guard lk(mu_);
  return Stats{active_, static_cast<int>(idle_.size())};
}

RedisPool::Conn::Conn(Conn&& o) noexcept : pool_(o.pool_), conn_(o.conn_) {
  o.pool_ = nullptr;
  o.conn_ = nullptr;
}

RedisPool::Conn& RedisPool::Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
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
  Result<Reply> out;
  if (!conn_) {
    out.err = Error("redis: no connection");
    return out;
  }
  auto r = pool_->Run(conn_, nullptr, &args);
  out.err = r.err;
  if (!r.value.empty()) out.value = std::move(r.value.front());
  return out;
}

Result<Reply> RedisPool::Conn::Do(const ArgVec& args) {
  std::vector<ArgVec> cmds{args};
  auto r = Pipeline(cmds);
  Result<Reply> out;
  out.err = r.err;
  if (!r.value.empty()) out.value = std::move(r.value.front());
  return out;
}

Result<std::vector<Reply>> RedisPool::Conn::Pipeline(const std::vector<ArgVec>& cmds) {
  Result<std::vector<Reply>> out;
  if (!conn_) {
    out.err = Error("redis: no connection");
    return out;
  }
  if (cmds.empty()) return out;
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
  return NewRedisPool2(url, 5000, std::chrono::seconds(10));
}

Result<Reply> Script::Run(RedisPool& pool, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) const {
  std::string sha;
  {
    std::lock_guard lk(mu_);
    sha = sha_;
  }
  if (sha.empty()) {
    auto loaded = pool.Do({"SCRIPT", "LOAD", src_});
    if (loaded.err) return loaded;
    sha = loaded.value.str;
    std::lock_guard lk(mu_);
    sha_ = sha;
  }
  std::vector<std::string> cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("EVALSHA");
  cmd.push_back(sha);
  cmd.push_back(std::to_string(keys.size()));
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto r = pool.Do(cmd);
  if (r.err && r.err.message().rfind("NOSCRIPT", 0) == 0) {
    {
      std::lock_guard lk(mu_);
      sha_.clear();
    }
    cmd[0] = "EVAL";
    cmd[1] = src_;
    r = pool.Do(cmd);
  }
  return r;
}

}  // namespace tarni::utils::cache
