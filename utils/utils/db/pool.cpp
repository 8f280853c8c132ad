// Connection pool, Database, transactions.
#include <algorithm>

#include "utils/utils/db/internal.h"
#include "utils/utils/log/log.h"

namespace tarni::utils::db {
namespace detail {

namespace {
// An idle connection unused for this long is pinged before it is handed out,
// since the server may have closed it (wait_timeout).
constexpr auto kPingAfterIdle = std::chrono::seconds(30);

// A max_lifetime of zero or less turns the age limit off. Age counts from creation, not from last
// use: with a limit of 60 s, a connection made exactly 60 s ago has expired, however busy it was.
bool Expired(const Conn& c, const Options& o, Clock::time_point now) {
  return o.max_lifetime.count() > 0 && now - c.created >= o.max_lifetime;
}
}  // namespace

// Receives only the statement text, so argument values do not reach the log.
void PoolState::LogSql(std::string_view sql) const {
  if (options.show_sql) {
    TLOG_DEBUG << "[sql]: " << sql;
  }
}

// Takes an idle connection that passes its checks, else opens a new one while max_open allows,
// else waits. The mutex is dropped around closing, pinging and connecting, so that slow work does
// not hold up other callers. `open` covers idle and handed-out connections as well as those still
// being opened.
Result<std::unique_ptr<Conn>> PoolState::Acquire() {
  std::unique_lock<std::mutex> lk(mu);
  // Fixed once per call, so a caller that wakes up and loses the connection to another thread does
  // not start its wait afresh.
  auto deadline = Clock::now() + options.wait_timeout;
  bool counted_wait = false;
  for (;;) {
    if (closed) return MakeError(ErrorKind::kInvalidArgument, 0, "database is closed");
    while (!idle.empty()) {
      std::unique_ptr<Conn> c = std::move(idle.back());  // most recently used first
      idle.pop_back();
      auto now = Clock::now();
      if (Expired(*c, options, now) || c->broken()) {
        --open;
        lk.unlock();
        c.reset();
        lk.lock();
        continue;
      }
      // The connection has already left `idle`, so no other thread can pick it while the lock is
      // released for the ping. It stays counted in `open`.
      if (now - c->idle_since >= kPingAfterIdle) {
        lk.unlock();
        bool alive = c->Alive();
        lk.lock();
        if (!alive) {
          --open;
          lk.unlock();
          c.reset();
          lk.lock();
          continue;
        }
      }
      return c;
    }
    if (options.max_open <= 0 || open < options.max_open) {
      // The slot is reserved before the lock is released. With max_open 2 and one connection open,
      // the first caller raises the count to 2 and the second waits; counting after connecting
      // would let both through.
      ++open;
      lk.unlock();
      auto r = factory();
      if (!r.ok()) {
        lk.lock();
        --open;
        cv.notify_one();
        return r.error();
      }
      return std::move(r.value());
    }
    if (!counted_wait) {
      ++waits;
      counted_wait = true;
    }
    // A timeout ends the call only if there is still neither an idle connection nor a free slot;
    // otherwise the loop goes round again. Any other wake-up, spurious ones included, just repeats
    // the checks.
    if (cv.wait_until(lk, deadline) == std::cv_status::timeout && idle.empty() &&
        !(options.max_open <= 0 || open < options.max_open)) {
      return MakeError(ErrorKind::kPoolTimeout, 0,
                       "no free database connection within " +
                           std::to_string(options.wait_timeout.count()) + " ms (max_open " +
                           std::to_string(options.max_open) + ")");
    }
  }
}

void PoolState::Release(std::unique_ptr<Conn> c) {
  if (!c) return;
  std::unique_lock<std::mutex> lk(mu);
  auto now = Clock::now();
  // A negative max_idle counts as 0, which keeps nothing. With max_idle 2 and two connections
  // idle, a third one returned is closed.
  if (closed || c->broken() || Expired(*c, options, now) ||
      static_cast<int>(idle.size()) >= std::max(0, options.max_idle)) {
    --open;
    lk.unlock();
    c.reset();
    // Closing frees a slot under max_open, so a waiter can make progress here just as it can when
    // a connection becomes idle.
    cv.notify_one();
    return;
  }
  c->idle_since = now;
  idle.push_back(std::move(c));
  lk.unlock();
  cv.notify_one();
}

}  // namespace detail

// ---------------------------------------------------------------- Tx

Tx::Tx(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// The moved-from object is left with a null conn_, which marks it as finished, so its destructor
// rolls nothing back.
Tx::Tx(Tx&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // The transaction held so far must end before its connection is overwritten; its roll-back
    // result is dropped because an assignment cannot report it.
    if (conn_) Rollback().ok();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Tx::~Tx() {
  if (conn_) {
    Status s = Rollback();
    if (!s.ok()) {
      TLOG_ERROR << "[db] roll-back of an unfinished transaction failed: " << s.error().message;
    }
  }
}

namespace {
Error Finished() { return detail::MakeError(ErrorKind::kTransaction, 0, "transaction already finished"); }
}  // namespace

Result<Rows> Tx::Query(std::string_view sql, const Args& args) {
  if (!conn_) return Finished();
  pool_->LogSql(sql);
  return conn_->Query(sql, args);
}

Result<ExecResult> Tx::Exec(std::string_view sql, const Args& args) {
  if (!conn_) return Finished();
  pool_->LogSql(sql);
  return conn_->Exec(sql, args);
}

// Moving conn_ out leaves it null, and that is how the other methods tell that the transaction has
// finished.
void Tx::Release(bool) { pool_->Release(std::move(conn_)); }

// The transaction is finished whatever the outcome: a failed commit cannot be tried again on this
// object. The caller gets the commit's error, not that of the roll-back after it.
Status Tx::Commit() {
  if (!conn_) return Finished();
  Status s = conn_->Commit();
  if (!s.ok()) {
    // The transaction is not committed: undo what the engine still holds.
    conn_->Rollback().ok();
  }
  Release(!s.ok());
  return s;
}

Status Tx::Rollback() {
  if (!conn_) return Finished();
  Status s = conn_->Rollback();
  if (!s.ok()) {
    // A connection whose transaction state is unknown is not reused.
    std::unique_ptr<detail::Conn> drop = std::move(conn_);
    // This path bypasses PoolState::Release, so the count is lowered and a waiter woken by hand.
    // The lock is declared after `drop` and so is released first; the connection then closes
    // outside the mutex.
    std::lock_guard<std::mutex> lk(pool_->mu);
    --pool_->open;
    pool_->cv.notify_one();
    return s;
  }
  Release(false);
  return s;
}

// ---------------------------------------------------------------- Lease

Database::Lease::Lease(std::shared_ptr<detail::PoolState> p, std::unique_ptr<detail::Conn> c)
    : pool_(std::move(p)), conn_(std::move(c)),
      exec_(std::make_unique<detail::ConnExecutor>(conn_.get(), pool_.get())) {}

// The executor holds raw pointers to the connection and the pool state. Moving the owning pointers
// does not move those objects, so exec_ stays valid in the new lease.
Database::Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), exec_(std::move(o.exec_)) {}

Database::Lease::~Lease() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
}

Executor& Database::Lease::exec() { return *exec_; }

// ---------------------------------------------------------------- Database

Database::Database(std::shared_ptr<detail::PoolState> pool) : pool_(std::move(pool)) {}

Database::~Database() { Close(); }

// Checks the arguments and stores a factory, but connects to nothing. A wrong host or password
// therefore shows up at the first Acquire, not here.
Result<std::unique_ptr<Database>> Database::Open(std::string_view driver, std::string_view source,
                                                 Options options) {
  auto pool = std::make_shared<detail::PoolState>();
  pool->options = options;
  if (driver == "mysql") {
    auto src = ParseMysqlSource(source);
    if (!src.ok()) return src.error();
    pool->engine = Engine::kMysql;
    pool->masked_source = MaskSource(source);
    bool utc = options.utc;
    int cache = options.statement_cache;
    pool->factory = [s = *src, utc, cache]() { return detail::OpenMysql(s, utc, cache); };
  } else if (driver == "sqlite3" || driver == "sqlite") {
    if (source.empty()) return detail::MakeError(ErrorKind::kInvalidArgument, 0, "empty SQLite path");
    pool->engine = Engine::kSqlite;
    pool->masked_source = std::string(source);
    // The factory runs long after this call, when the view may no longer be valid, so it captures
    // its own copy of the path.
    std::string path(source);
    if (path == ":memory:") pool->options.max_open = 1;  // each connection would be its own database
    bool utc = options.utc, wal = options.sqlite_wal, create = options.sqlite_create;
    pool->factory = [path, utc, wal, create]() { return detail::OpenSqlite(path, utc, wal, create); };
  } else {
    return detail::MakeError(ErrorKind::kInvalidArgument, 0, "unknown database driver \"" + std::string(driver) + "\"");
  }
  if (!pool->options.quiet) TLOG_INFO << "[db opened] " << driver << " " << pool->masked_source;
  return std::unique_ptr<Database>(new Database(std::move(pool)));
}

Engine Database::engine() const { return pool_->engine; }
const Options& Database::options() const { return pool_->options; }
const std::string& Database::masked_source() const { return pool_->masked_source; }

// A pooled connection that the server closed while it sat idle fails
// before the statement reaches the server; such a call runs once more on
// another connection. Nothing is retried once a statement may have run.
template <class F>
static auto WithConn(detail::PoolState& pool, F&& fn) -> decltype(fn(std::declval<detail::Conn&>())) {
  for (int attempt = 0;; ++attempt) {
    // The connection goes back before a second attempt starts. With max_open 1, holding on to it
    // would make the retry wait for its own slot.
    auto c = pool.Acquire();
    if (!c.ok()) return c.error();
    auto r = fn(**c);
    bool again = !r.ok() && (*c)->retryable() && attempt == 0;
    pool.Release(std::move(c.value()));
    if (!again) return r;
  }
}

Result<Rows> Database::Query(std::string_view sql, const Args& args) {
  pool_->LogSql(sql);
  return WithConn(*pool_, [&](detail::Conn& c) { return c.Query(sql, args); });
}

Result<ExecResult> Database::Exec(std::string_view sql, const Args& args) {
  pool_->LogSql(sql);
  return WithConn(*pool_, [&](detail::Conn& c) { return c.Exec(sql, args); });
}

// Repeats a failed start once, like WithConn, but cannot use it: on success the connection must
// stay with the Tx instead of returning to the pool.
Result<Tx> Database::Begin() {
  for (int attempt = 0;; ++attempt) {
    auto c = pool_->Acquire();
    if (!c.ok()) return c.error();
    if (Status s = (*c)->Begin(); !s.ok()) {
      bool again = (*c)->retryable() && attempt == 0;
      pool_->Release(std::move(c.value()));
      if (again) continue;
      return s.error();
    }
    return Tx(pool_, std::move(c.value()));
  }
}

// Commits if fn succeeds and rolls back if it fails. fn's own error is returned even when the
// roll-back fails too; that second error is only logged.
Status Database::InTransaction(const std::function<Status(Tx&)>& fn) {
  auto tx = Begin();
  if (!tx.ok()) return tx.error();
  Status s = fn(*tx);
  if (!s.ok()) {
    if (!tx->finished()) {
      if (Status rb = tx->Rollback(); !rb.ok()) {
        TLOG_ERROR << "[db] roll-back failed: " << rb.error().message;
      }
    }
    return s;
  }
  // fn may have ended the transaction itself; committing again would turn its success into a
  // "transaction already finished" error.
  if (tx->finished()) return Status();
  return tx->Commit();
}

Result<Database::Lease> Database::Acquire() {
  auto c = pool_->Acquire();
  if (!c.ok()) return c.error();
  return Lease(pool_, std::move(c.value()));
}

// Closes idle connections only. Those in use stay counted and are closed by PoolState::Release
// when they come back, since `closed` is set. A Tx or Lease shares ownership of the pool state and
// can outlive the Database.
void Database::Close() {
  // Declared outside the locked block so that the connections are destroyed after the mutex is
  // released.
  std::deque<std::unique_ptr<detail::Conn>> drop;
  {
    std::lock_guard<std::mutex> lk(pool_->mu);
    pool_->closed = true;
    pool_->open -= static_cast<int>(pool_->idle.size());
    drop.swap(pool_->idle);
  }
  // All waiters must wake, since each has to see `closed` and return its error instead of sleeping
  // until its deadline.
  pool_->cv.notify_all();
}

PoolStats Database::Stats() const {
  std::lock_guard<std::mutex> lk(pool_->mu);
  PoolStats s;
  s.open = pool_->open;
  s.idle = static_cast<int>(pool_->idle.size());
  // Includes connections being opened or pinged: with 5 open and 3 idle, 2 are in use.
  s.in_use = s.open - s.idle;
  s.waits = pool_->waits;
  return s;
}

}  // namespace tarni::utils::db
