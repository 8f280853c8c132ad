// MySQL (MariaDB server) connection over libmariadb prepared statements:
// parameters travel in the binary protocol, never inside the SQL text.
// Each connection keeps its most recently used statements prepared (an LRU
// keyed by SQL text), so a repeated statement costs one execute round trip
// instead of a prepare, an execute and a close.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "utils/utils/db/internal.h"

namespace tarni::utils::db::detail {
namespace {

bool LostCode(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == 2055 /* lost, extended */ ||
         code == 1927 /* connection killed */ || code == ER_SERVER_SHUTDOWN || code == CR_CONN_HOST_ERROR ||
         code == CR_CONNECTION_ERROR || code == 4031 /* disconnected by the server on idle */;
}

ErrorKind KindOf(unsigned code) {
  if (LostCode(code)) return ErrorKind::kConnectionLost;
  if (code == ER_DUP_ENTRY || code == 1586 /* duplicate entry with key name */) return ErrorKind::kDuplicate;
  return ErrorKind::kStatement;
}

void FillTime(MYSQL_TIME& t, const CivilTime& c) {
  std::memset(&t, 0, sizeof t);
  t.year = static_cast<unsigned>(c.year);
  t.month = static_cast<unsigned>(c.month);
  t.day = static_cast<unsigned>(c.day);
  t.hour = static_cast<unsigned>(c.hour);
  t.minute = static_cast<unsigned>(c.minute);
  t.second = static_cast<unsigned>(c.second);
  t.second_part = static_cast<unsigned long>(c.micro);
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
}

bool IsIntType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

bool IsStringType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_GEOMETRY:
    case MYSQL_TYPE_JSON:
      return true;
    default:
      return false;
  }
}

// Statements worth keeping prepared: the row statements programs repeat.
// Schema changes and session commands run once and are not kept.
enum class Verb { kOther, kRead, kWrite };

Verb VerbOf(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' || sql[i] == '(')) ++i;
  auto starts = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      char c = sql[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[k]) return false;
    }
    size_t e = i + word.size();
    return e == sql.size() || !((sql[e] >= 'A' && sql[e] <= 'Z') || (sql[e] >= 'a' && sql[e] <= 'z') || sql[e] == '_');
  };
  if (starts("SELECT") || starts("WITH")) return Verb::kRead;
  if (starts("INSERT") || starts("UPDATE") || starts("DELETE") || starts("REPLACE")) return Verb::kWrite;
  return Verb::kOther;
}

// Tells, after a kept write failed on a lost connection, whether the server
// could have read it: the bytes of the command were never acknowledged by
// the server's host, which had closed the connection already (a FIN or a
// reset came back). The client library closes its socket on such a failure,
// so a second descriptor keeps the socket readable until the probe ends.
class SendProbe {
 public:
  explicit SendProbe(MYSQL* m) {
    int fd = static_cast<int>(mysql_get_socket(m));
    if (fd < 0) return;
    dup_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_ >= 0 && !Info(&acked_before_, nullptr)) {
      close(dup_);
      dup_ = -1;
    }
  }
  ~SendProbe() {
    if (dup_ >= 0) close(dup_);
  }
  SendProbe(const SendProbe&) = delete;
  SendProbe& operator=(const SendProbe&) = delete;

  bool NeverReachedServer() const {
    uint64_t acked = 0;
    uint8_t state = 0;
    if (dup_ < 0 || !Info(&acked, &state)) return false;
    // The kernel's TCP states 7 (closed), 8 (close-wait) and 9 (last-ack).
    const bool closed_by_peer = state == 7 || state == 8 || state == 9;
    return closed_by_peer && acked == acked_before_;
  }

 private:
  bool Info(uint64_t* acked, uint8_t* state) const {
    struct tcp_info ti {};
    socklen_t len = sizeof ti;
    if (getsockopt(dup_, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
        len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof ti.tcpi_bytes_acked)
      return false;
    *acked = ti.tcpi_bytes_acked;
    if (state) *state = ti.tcpi_state;
    return true;
  }

  int dup_ = -1;
  uint64_t acked_before_ = 0;
};

std::mutex g_hook_mu;
std::function<void()> g_kept_hook;
std::atomic<bool> g_kept_hook_set{false};

void RunKeptHook() {
  if (!g_kept_hook_set.load(std::memory_order_acquire)) return;
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(g_hook_mu);
    f = g_kept_hook;
  }
  if (f) f();
}

// The server dropped a statement handle (or asks for a new prepare): the
// statement did not run, and preparing it again is the cure.
bool StaleStatement(unsigned code) { return code == ER_UNKNOWN_STMT_HANDLER || code == ER_NEED_REPREPARE; }

// Output buffers of one result column.
struct OutCol {
  enum class Kind { kInt, kDouble, kTime, kText } kind = Kind::kText;
  bool is_unsigned = false;
  long long i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

class MysqlConn final : public Conn {
 public:
  MysqlConn(MYSQL* m, bool utc, int cache_size)
      : m_(m), utc_(utc), cache_size_(cache_size > 0 ? static_cast<size_t>(cache_size) : 0) {}
  ~MysqlConn() override {
    // Statements first: they belong to the connection's handle.
    ClearCache();
    mysql_close(m_);
  }

  Result<Rows> Query(std::string_view sql, const Args& args) override {
    Rows rows;
    Status s = Run(sql, args, &rows, nullptr);
    if (!s.ok()) return s.error();
    return rows;
  }

  Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    ExecResult r;
    Status s = Run(sql, args, nullptr, &r);
    if (!s.ok()) return s.error();
    return r;
  }

  Status Begin() override { return Simple("START TRANSACTION", ErrorKind::kTransaction); }
  Status Commit() override { return Simple("COMMIT", ErrorKind::kTransaction); }
  Status Rollback() override { return Simple("ROLLBACK", ErrorKind::kTransaction); }
  bool Alive() override {
    if (broken_) return false;
    if (mysql_ping(m_) != 0) broken_ = true;
    return !broken_;
  }

  Status Simple(const char* sql, ErrorKind kind) {
    retryable_ = false;
    if (mysql_real_query(m_, sql, std::strlen(sql)) != 0) {
      Error e = ConnError(kind);
      // Only the start of a transaction is safe to send again elsewhere.
      retryable_ = broken_ && std::strcmp(sql, "START TRANSACTION") == 0;
      return e;
    }
    return Status();
  }

 private:
  Error ConnError(ErrorKind kind) {
    unsigned code = mysql_errno(m_);
    if (code >= 2000 && code < 3000) broken_ = true;
    if (LostCode(code)) {
      broken_ = true;
      kind = ErrorKind::kConnectionLost;
    }
    return MakeError(kind == ErrorKind::kStatement ? KindOf(code) : kind, static_cast<int>(code), mysql_error(m_));
  }

  Error StmtError(MYSQL_STMT* st) {
    unsigned code = mysql_stmt_errno(st);
    // A changed result shape leaves the connection in step once the
    // statement is closed (which reads the pending rows).
    if (code >= 2000 && code < 3000 && code != CR_NEW_STMT_METADATA) broken_ = true;
    if (LostCode(code)) broken_ = true;
    return MakeError(KindOf(code), static_cast<int>(code), mysql_stmt_error(st));
  }

  // A statement kept prepared in the cache.
  struct Cached {
    std::string sql;
    MYSQL_STMT* st;
  };

  void ClearCache() {
    for (Cached& c : lru_) mysql_stmt_close(c.st);
    index_.clear();
    lru_.clear();
  }

  void Forget(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return;
    MYSQL_STMT* st = it->second->st;
    auto node = it->second;
    index_.erase(it);
    lru_.erase(node);
    mysql_stmt_close(st);
  }

  // Takes over a freshly prepared statement; the least recently used one
  // beyond the bound is closed.
  void Keep(std::string_view sql, MYSQL_STMT* st) {
    lru_.push_front(Cached{std::string(sql), st});
    index_.emplace(lru_.front().sql, lru_.begin());
    while (lru_.size() > cache_size_) {
      Cached& last = lru_.back();
      index_.erase(last.sql);
      mysql_stmt_close(last.st);
      lru_.pop_back();
    }
  }

  MYSQL_STMT* Lookup(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->st;
  }

  // Between statements the server sends nothing unasked; data or a hang-up
  // waiting on the socket means it closed the connection while it was idle
  // (KILL, wait_timeout, shutdown). Checked without a round trip.
  bool ServerHungUp() {
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(m_));
    if (p.fd < 0) return false;
    p.events = POLLIN;
    return poll(&p, 1, 0) > 0;
  }

  Status Run(std::string_view sql, const Args& args, Rows* rows, ExecResult* res) {
    retryable_ = false;
    if (broken_) return MakeError(ErrorKind::kConnectionLost, 0, "connection is broken");
    Verb verb = cache_size_ > 0 ? VerbOf(sql) : Verb::kOther;
    if (verb != Verb::kOther) {
      if (MYSQL_STMT* st = Lookup(sql)) {
        // A connection closed while idle goes through a fresh prepare, which
        // fails before anything runs and so may be retried elsewhere.
        if (ServerHungUp()) return RunFresh(sql, args, rows, res, Verb::kOther);
        RunKeptHook();
        std::optional<SendProbe> probe;
        if (verb == Verb::kWrite) probe.emplace(m_);
        Status s = Execute(st, args, rows, res);
        if (s.ok()) return s;
        if (broken_) {
          // The session can also end between that check and the send. The
          // call may run again on another connection when this one surely
          // did not run it: a read changes nothing when it runs twice, a
          // write only when the server never got it.
          retryable_ = LostCode(static_cast<unsigned>(s.error().code)) &&
                       (verb == Verb::kRead || (probe && probe->NeverReachedServer()));
          return s;
        }
        unsigned code = static_cast<unsigned>(s.error().code);
        if (code == CR_NEW_STMT_METADATA) {
          // The table changed shape since the prepare: the read ran but its
          // rows do not fit the kept columns. Closing the statement reads
          // them off the wire; a fresh prepare reads again with the new ones.
          // Only reads are kept with a result, so nothing is written twice.
          Forget(sql);
          return RunFresh(sql, args, rows, res, verb);
        }
        if (!StaleStatement(code)) return s;
        Forget(sql);
      }
    }
    return RunFresh(sql, args, rows, res, verb);
  }

  // Prepares and runs a statement; keeps it when `verb` says it is worth it.
  Status RunFresh(std::string_view sql, const Args& args, Rows* rows, ExecResult* res, Verb verb) {
    MYSQL_STMT* st = nullptr;
    for (int attempt = 0;; ++attempt) {
      st = mysql_stmt_init(m_);
      if (!st) return MakeError(ErrorKind::kStatement, 0, "out of memory");
      if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) == 0) break;
      unsigned code = mysql_stmt_errno(st);
      if (code == ER_MAX_PREPARED_STMT_COUNT_REACHED && attempt == 0 && !lru_.empty()) {
        // The server-wide limit of open statements: give ours back, try once more.
        mysql_stmt_close(st);
        ClearCache();
        continue;
      }
      if (code == ER_UNSUPPORTED_PS && args.empty()) {
        mysql_stmt_close(st);
        return RunText(sql, rows, res);
      }
      Error e = StmtError(st);
      mysql_stmt_close(st);
      // A connection that died while idle fails here, before anything ran.
      retryable_ = LostCode(static_cast<unsigned>(e.code));
      return e;
    }
    // A write that returns rows (RETURNING) is not kept: it could not be
    // run again safely should the table change shape under it.
    bool keep = verb == Verb::kRead || (verb == Verb::kWrite && mysql_stmt_field_count(st) == 0);
    if (!keep) {
      struct Closer {
        MYSQL_STMT* st;
        ~Closer() { mysql_stmt_close(st); }
      } closer{st};
      return Execute(st, args, rows, res);
    }
    Keep(sql, st);
    Status s = Execute(st, args, rows, res);
    if (!s.ok() && !broken_ && s.error().code == CR_NEW_STMT_METADATA) Forget(sql);
    return s;
  }

  // Runs a prepared statement once. Leaves it ready for the next run: its
  // stored result is freed on every path.
  Status Execute(MYSQL_STMT* st, const Args& args, Rows* rows, ExecResult* res) {
    struct FreeResult {
      MYSQL_STMT* st;
      ~FreeResult() { mysql_stmt_free_result(st); }
    } free_result{st};
    unsigned long nparams = mysql_stmt_param_count(st);
    if (nparams != args.size()) {
      return MakeError(ErrorKind::kInvalidArgument, 0,
                       "statement has " + std::to_string(nparams) + " placeholders but " +
                           std::to_string(args.size()) + " arguments were given");
    }
    std::vector<MYSQL_BIND> binds(nparams);
    std::vector<MYSQL_TIME> times(nparams);
    std::vector<unsigned long> lengths(nparams);
    std::vector<long long> ints(nparams);
    std::vector<unsigned long long> uints(nparams);
    std::vector<double> doubles(nparams);
    for (size_t i = 0; i < nparams; ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Value& v = args[i];
      switch (v.type()) {
        case Value::Type::kNull:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Value::Type::kInt:
          ints[i] = v.int_value();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Value::Type::kUInt:
          uints[i] = v.uint_value();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &uints[i];
          b.is_unsigned = 1;
          break;
        case Value::Type::kDouble:
          doubles[i] = v.double_value();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Value::Type::kText:
          lengths[i] = static_cast<unsigned long>(v.text().size());
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(v.text().data());
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
        case Value::Type::kTime:
          FillTime(times[i], ToCivil(TimePoint(std::chrono::seconds(v.int_value())), utc_));
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
        case Value::Type::kCivil:
          FillTime(times[i], v.civil());
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
      }
    }
    if (nparams > 0 && mysql_stmt_bind_param(st, binds.data()) != 0) return StmtError(st);
    if (mysql_stmt_execute(st) != 0) return StmtError(st);

    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) {
      if (mysql_stmt_errno(st) != 0) return StmtError(st);
      if (res) {
        my_ulonglong n = mysql_stmt_affected_rows(st);
        res->affected_rows = n == static_cast<my_ulonglong>(-1) ? 0 : n;
        res->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
      }
      return Status();
    }
    struct MetaFree {
      MYSQL_RES* r;
      ~MetaFree() { mysql_free_result(r); }
    } meta_free{meta};
    // The whole result is read before any row is handed out, so a stream
    // that breaks off gives an error, never a shortened result.
    my_bool update_max = 1;
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_store_result(st) != 0) return StmtError(st);
    if (!rows) {
      if (res) res->affected_rows = mysql_stmt_num_rows(st);
      return Status();
    }
    unsigned nf = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // Column names as this execute reported them: a statement kept from an
    // earlier prepare has its types brought up to date by the client
    // library, but not its names (a renamed column).
    const MYSQL_FIELD* named = m_->fields && m_->field_count == nf ? m_->fields : fields;
    auto rm = std::make_shared<RowMeta>();
    rm->utc = utc_;
    std::vector<OutCol> cols(nf);
    std::vector<MYSQL_BIND> out(nf);
    for (unsigned i = 0; i < nf; ++i) {
      rm->columns.emplace_back(named[i].name, named[i].name_length);
      OutCol& c = cols[i];
      MYSQL_BIND& b = out[i];
      std::memset(&b, 0, sizeof b);
      enum_field_types t = fields[i].type;
      if (IsIntType(t)) {
        c.kind = OutCol::Kind::kInt;
        c.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.is_unsigned;
      } else if (t == MYSQL_TYPE_DOUBLE || t == MYSQL_TYPE_FLOAT) {
        c.kind = OutCol::Kind::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
      } else if (t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_DATETIME2 ||
                 t == MYSQL_TYPE_TIMESTAMP2) {
        c.kind = OutCol::Kind::kTime;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.t;
      } else {
        c.kind = OutCol::Kind::kText;
        size_t cap = IsStringType(t) ? static_cast<size_t>(fields[i].max_length) + 1 : 64;
        c.buf.resize(cap);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.buf.data();
        b.buffer_length = static_cast<unsigned long>(c.buf.size());
      }
      b.length = &c.length;
      b.is_null = &c.is_null;
      b.error = &c.error;
    }
    if (mysql_stmt_bind_result(st, out.data()) != 0) return StmtError(st);
    rows->reserve(static_cast<size_t>(mysql_stmt_num_rows(st)));
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return StmtError(st);
      if (rc == MYSQL_DATA_TRUNCATED) {
        // A text column longer than its buffer: read it again whole.
        for (unsigned i = 0; i < nf; ++i) {
          OutCol& c = cols[i];
          if (c.kind != OutCol::Kind::kText || c.is_null || c.length <= c.buf.size()) continue;
          c.buf.resize(c.length + 1);
          out[i].buffer = c.buf.data();
          out[i].buffer_length = static_cast<unsigned long>(c.buf.size());
          if (mysql_stmt_fetch_column(st, &out[i], i, 0) != 0) return StmtError(st);
        }
        if (mysql_stmt_bind_result(st, out.data()) != 0) return StmtError(st);
      }
      std::vector<Value> cells;
      cells.reserve(nf);
      for (unsigned i = 0; i < nf; ++i) {
        const OutCol& c = cols[i];
        if (c.is_null) {
          cells.emplace_back();
          continue;
        }
        switch (c.kind) {
          case OutCol::Kind::kInt:
            if (c.is_unsigned && static_cast<unsigned long long>(c.i) > static_cast<unsigned long long>(LLONG_MAX)) {
              cells.emplace_back(static_cast<unsigned long long>(c.i));
            } else {
              cells.emplace_back(static_cast<long long>(c.i));
            }
            break;
          case OutCol::Kind::kDouble:
            cells.emplace_back(c.d);
            break;
          case OutCol::Kind::kTime:
            cells.emplace_back(CivilTime{static_cast<int>(c.t.year), static_cast<int>(c.t.month),
                                         static_cast<int>(c.t.day), static_cast<int>(c.t.hour),
                                         static_cast<int>(c.t.minute), static_cast<int>(c.t.second),
                                         static_cast<int>(c.t.second_part)});
            break;
          case OutCol::Kind::kText:
            cells.emplace_back(std::string(c.buf.data(), std::min<size_t>(c.length, c.buf.size())));
            break;
        }
      }
      rows->emplace_back(rm, std::move(cells));
    }
    return Status();
  }

  // Statements the server cannot prepare (only without arguments): the text
  // protocol, every cell as text.
  Status RunText(std::string_view sql, Rows* rows, ExecResult* res) {
    if (mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
      return ConnError(ErrorKind::kStatement);
    MYSQL_RES* r = mysql_store_result(m_);
    if (!r) {
      if (mysql_field_count(m_) != 0) return ConnError(ErrorKind::kStatement);
      if (res) {
        res->affected_rows = mysql_affected_rows(m_);
        res->last_insert_id = static_cast<int64_t>(mysql_insert_id(m_));
      }
      return Status();
    }
    struct Free {
      MYSQL_RES* r;
      ~Free() { mysql_free_result(r); }
    } free_r{r};
    if (!rows) return Status();
    unsigned nf = mysql_num_fields(r);
    MYSQL_FIELD* fields = mysql_fetch_fields(r);
    auto rm = std::make_shared<RowMeta>();
    rm->utc = utc_;
    for (unsigned i = 0; i < nf; ++i) rm->columns.emplace_back(fields[i].name, fields[i].name_length);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      unsigned long* lens = mysql_fetch_lengths(r);
      std::vector<Value> cells;
      for (unsigned i = 0; i < nf; ++i) {
        if (!row[i]) {
          cells.emplace_back();
        } else {
          cells.emplace_back(std::string(row[i], lens[i]));
        }
      }
      rows->emplace_back(rm, std::move(cells));
    }
    if (mysql_errno(m_) != 0) return ConnError(ErrorKind::kStatement);
    return Status();
  }

  MYSQL* m_;
  bool utc_;
  size_t cache_size_;
  std::list<Cached> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> index_;  // keys point into lru_
};

}  // namespace

void SetKeptStatementHook(std::function<void()> f) {
  std::lock_guard<std::mutex> l(g_hook_mu);
  g_kept_hook_set.store(static_cast<bool>(f), std::memory_order_release);
  g_kept_hook = std::move(f);
}

Result<std::unique_ptr<Conn>> OpenMysql(const MysqlSource& src, bool utc, int statement_cache) {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return MakeError(ErrorKind::kConnect, 0, "mysql_init failed");
  unsigned int ct = static_cast<unsigned>((src.connect_timeout.count() + 999) / 1000);
  if (ct > 0) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
  unsigned int rt = static_cast<unsigned>((src.read_timeout.count() + 999) / 1000);
  if (rt > 0) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &rt);
  unsigned int wt = static_cast<unsigned>((src.write_timeout.count() + 999) / 1000);
  if (wt > 0) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &wt);
  my_bool reconnect = 0;  // a silent reconnect would lose session state mid-transaction
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, src.charset.c_str());
  const char* host = src.unix_socket.empty() ? src.host.c_str() : "localhost";
  if (!mysql_real_connect(m, host, src.user.c_str(), src.password.c_str(),
                          src.database.empty() ? nullptr : src.database.c_str(),
                          static_cast<unsigned>(src.port),
                          src.unix_socket.empty() ? nullptr : src.unix_socket.c_str(), 0)) {
    Error e = MakeError(ErrorKind::kConnect, static_cast<int>(mysql_errno(m)), mysql_error(m));
    mysql_close(m);
    return e;
  }
  auto conn = std::make_unique<MysqlConn>(m, utc, statement_cache);
  if (utc) {
    // NOW() and TIMESTAMP columns then agree with the UTC values written.
    if (Status s = conn->Simple("SET time_zone='+00:00'", ErrorKind::kConnect); !s.ok()) return s.error();
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace tarni::utils::db::detail
