#pragma once
// Internals shared by the engine connections, the pool and the schema sync.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "utils/utils/db/db.h"

namespace tarni::utils::db::detail {

// One open connection of an engine. Used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<Rows> Query(std::string_view sql, const Args& args) = 0;
  virtual Result<ExecResult> Exec(std::string_view sql, const Args& args) = 0;
  virtual Status Begin() = 0;
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
  // Checks that the server still answers (MySQL ping; SQLite: always ok).
  virtual bool Alive() = 0;
  // True once the connection failed in a way that makes it unusable.
  bool broken() const { return broken_; }
  // True when the last failure was a lost connection noticed before the
  // statement reached the server (nothing ran), so running it again on
  // another connection is safe.
  bool retryable() const { return retryable_; }
  Clock::time_point created = Clock::now();
  Clock::time_point idle_since = Clock::now();

 protected:
  bool broken_ = false;
  bool retryable_ = false;
};

using ConnFactory = std::function<Result<std::unique_ptr<Conn>>()>;

// The pool behind a Database; shared with its Tx and Lease objects so they
// may outlive the Database handle.
struct PoolState {
  Engine engine = Engine::kMysql;
  Options options;
  std::string masked_source;
  ConnFactory factory;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Conn>> idle;
  int open = 0;  // in use + idle + being opened
  int64_t waits = 0;
  bool closed = false;

  Result<std::unique_ptr<Conn>> Acquire();
  void Release(std::unique_ptr<Conn> c);
  void LogSql(std::string_view sql) const;
};

// Executor over one borrowed connection (Lease, schema sync).
class ConnExecutor final : public Executor {
 public:
  ConnExecutor(Conn* c, const PoolState* p) : c_(c), p_(p) {}
  Result<Rows> Query(std::string_view sql, const Args& args = {}) override {
    p_->LogSql(sql);
    return c_->Query(sql, args);
  }
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) override {
    p_->LogSql(sql);
    return c_->Exec(sql, args);
  }
 private:
  Conn* c_;
  const PoolState* p_;
};

// Engine connections.
Result<std::unique_ptr<Conn>> OpenMysql(const MysqlSource& src, bool utc, int statement_cache);
Result<std::unique_ptr<Conn>> OpenSqlite(const std::string& path, bool utc, bool wal = true, bool create = true);

// Time conversions between instants and DATETIME calendar values.
CivilTime ToCivil(TimePoint t, bool utc);
std::optional<TimePoint> FromCivil(const CivilTime& c, bool utc);
// "YYYY-MM-DD HH:MM:SS[.ffffff]" (also "YYYY-MM-DDTHH:MM:SS", and a plain date).
std::optional<CivilTime> ParseCivil(std::string_view text);
std::string FormatCivil(const CivilTime& c);

Error MakeError(ErrorKind kind, int code, std::string message);

// Test seam: called on a MySQL connection after its idle check and before a
// kept statement is executed (null: nothing), so a test can end the session
// inside that window. Not for program use.
void SetKeptStatementHook(std::function<void()> f);

}  // namespace tarni::utils::db::detail
