#pragma once
// Helpers shared by the data layer's sources: JSON cache reads and writes
// of read-through caches (which never fail the operation: the table answers),
// reads of records that live only in Redis (which do), cache deletions that
// report their failure, and trace lines of statements whose secret arguments
// are masked.
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>

#include "manager/models/keys.h"
#include "manager/models/records.h"
#include "manager/models/store_base.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/paging.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/appkit/db/db.h"

namespace tarni::manager::internal {

namespace adb = appkit::db;
namespace cache = appkit::cache;

// The cached record, or none for an absent key, a Redis failure or a value
// that is not the record's JSON (a miss, overwritten by the next read).
template <class T>
std::optional<T> CacheGet(const std::string& key) {
  auto j = cache::DoGetJson(key);
  if (!j.ok()) return std::nullopt;
  T v{};
  if (auto st = json::FromValue(*j, v); !st.ok()) {
    APPLOG_WARNING("cache value of " << keys::TraceableKey(key) << " is no record: " << st.error().message);
    return std::nullopt;
  }
  return v;
}
template <class T>
std::optional<T> CacheHGet(const std::string& key, const std::string& field) {
  auto j = cache::DoHGetJson(key, field);
  if (!j.ok()) return std::nullopt;
  T v{};
  if (!json::FromValue(*j, v).ok()) return std::nullopt;
  return v;
}
// Writes the record; a failure is logged and otherwise ignored (the caller
// still has its record). True when written.
template <class T>
bool CacheSet(const std::string& key, const T& v, long long seconds) {
  auto st = cache::DoSetJson(key, json::ToValue(v), seconds);
  if (!st.ok()) APPLOG_ERROR("cache write of " << keys::TraceableKey(key) << " failed: " << st.error().message);
  return st.ok();
}
template <class T>
bool CacheHSet(const std::string& key, const std::string& field, const T& v, long long seconds) {
  auto st = cache::DoHSetJson(key, field, json::ToValue(v), seconds);
  if (!st.ok()) APPLOG_ERROR("cache write of " << keys::TraceableKey(key) << " failed: " << st.error().message);
  return st.ok();
}
// The record of a key that only Redis holds: none when absent or not the
// record's JSON (logged), the Redis error when Redis could not be asked.
template <class T>
Result<std::optional<T>> CacheRead(const std::string& key) {
  auto j = cache::DoGetJson(key);
  if (!j.ok()) {
    if (j.error().Is(ErrorKind::kNotFound) || j.error().Is(ErrorKind::kProtocol)) return std::optional<T>{};
    return j.error();
  }
  T v{};
  if (auto st = json::FromValue(*j, v); !st.ok()) {
    APPLOG_WARNING("cache value of " << keys::TraceableKey(key) << " is no record: " << st.error().message);
    return std::optional<T>{};
  }
  return std::optional<T>(std::move(v));
}
// Writes a record that only Redis holds; the error is logged and returned.
template <class T>
Status CacheStore(const std::string& key, const T& v, long long seconds) {
  auto st = cache::DoSetJson(key, json::ToValue(v), seconds);
  if (!st.ok()) APPLOG_ERROR("cache write of " << keys::TraceableKey(key) << " failed: " << st.error().message);
  return st;
}
// Deletes a key; a failure is logged and returned (the copy stays).
Status CacheDel(const std::string& key);
// Deletes every key, also after a failure; the first failure.
Status CacheDels(const std::vector<std::string>& keys);

// Traces "[sql] <statement> args: a,b,***," with the arguments at the
// `secret` positions (password digests) masked.
void TraceSql(std::string_view sql, const adb::udb::Args& args, std::initializer_list<size_t> secret = {});
std::string ArgText(const adb::udb::Value& v);

// The first cell of the first row as an integer (a sum: 0 without rows or
// for NULL); the error of a failed query.
Result<int64_t> SumOf(const adb::Handle& h, std::string_view sql, const adb::udb::Args& args);

// A user record from a row of `user` whose cells are the named columns, in
// that order (an optional prefix such as "a." is ignored); unknown names
// leave nothing set. UserColumns gives the select list of the same names.
using Columns = std::initializer_list<std::string_view>;
UserInfoEx UserFromRow(Columns columns, const adb::TextRow& row);
std::string UserColumns(Columns columns);

// One statement of a transaction (or of any executor), traced; a failure
// is logged at error level with the statement and returned.
Status TxExec(adb::udb::Executor& ex, std::string_view sql, const adb::udb::Args& args = {});
// The statements run in `fn` form one transaction of the handle's database:
// committed when fn answers ok, rolled back (and logged) otherwise.
Status InTx(const adb::Handle& h, const std::function<Status(adb::udb::Tx&)>& fn);
// InTx, run again when the server ended the transaction to break a deadlock
// (MySQL error 1213), at most `tries` runs in all. The server rolled the
// whole transaction back, so a run starts from what the other transaction
// committed; `fn` must make its changes anew each time it runs.
Status InTxRetryingDeadlocks(const adb::Handle& h, const std::function<Status(adb::udb::Tx&)>& fn, int tries = 4);
// Query rows as texts through any executor; a failure is logged.
adb::udb::Result<adb::TextRows> TxQuery(adb::udb::Executor& ex, std::string_view sql,
                                        const adb::udb::Args& args = {});
// Args of `head` followed by the texts of `tail`.
adb::udb::Args ArgsWith(adb::udb::Args head, const std::vector<std::string>& tail);

// One page of a whole list: with both size and number non-zero the entries
// from size × (number − 1) up to min(total, size × number), an error
// "下标越界" when the start lies past the end (with `clamp_start` the start
// is first lowered to the total, so a page past the end is empty); with
// either 0 the whole list. A page outside the bounds of
// utils/appkit/paging.h (negative, too large, an offset that would
// overflow) is refused (kInvalidArgument).
template <class T>
Result<Page<T>> PageOf(std::vector<T> all, int64_t size, int64_t num, bool clamp_start) {
  Page<T> p;
  p.total = static_cast<int64_t>(all.size());
  if (size == 0 || num == 0) {
    p.items = std::move(all);
    return p;
  }
  auto w = appkit::PageByNumber(num, size);
  if (!w.ok()) return Error{ErrorKind::kInvalidArgument, 0, w.error().message};
  int64_t end = std::min<int64_t>(p.total, w->offset + w->limit);
  int64_t start = w->offset;
  if (clamp_start && start > p.total) start = p.total;
  if (start < 0) start = 0;
  if (end < start) return Error{ErrorKind::kInvalidArgument, 0, "下标越界"};
  p.items.assign(std::make_move_iterator(all.begin() + start), std::make_move_iterator(all.begin() + end));
  return p;
}

// The joining sequence of a new member (role 2) with a new settings row
// holding the event "new" and the method "email"; the settings rows alone
// for the creator of a workspace.
Status JoinMember(adb::udb::Executor& tx, const std::string& project_id, const std::string& user_id,
                  const std::string& now);
Status AddMemberSettings(adb::udb::Executor& tx, const std::string& settings_id, const std::string& now);
// The removal sequence of a member: his membership, settings, notification
// addresses, recipient lists, groups and places in groups of the workspace.
Status RemoveMember(adb::udb::Executor& tx, const std::string& project_id, const std::string& user_id,
                    const std::string& settings_id);

// Unix seconds of a stored UTC date-time text; 0 for an empty one.
int64_t StampOf(const std::string& dt);

// An UPDATE of the columns a change gives: Set adds "column = ?" for each
// value that is present; Finish always sets update_at to now and ends the
// statement with the where text and its arguments.
class PartialUpdate {
 public:
  explicit PartialUpdate(std::string_view table) : sql_("update " + std::string(table) + " set ") {}
  template <class T>
  void Set(const char* column, const std::optional<T>& v) {
    if (v) Add(column, *v);
  }
  template <class T>
  void Add(const char* column, T&& v) {
    sql_ += std::string(" ") + column + " = ?,";
    args_.emplace_back(std::forward<T>(v));
  }
  // The position the next argument takes (to mask a secret in a trace).
  size_t NextArg() const { return args_.size(); }
  void Finish(std::string_view where = {}, adb::udb::Args where_args = {}) {
    sql_ += " update_at = ?";
    args_.emplace_back(appkit::GetNowUTC2());
    if (!where.empty()) sql_ += " " + std::string(where);
    for (auto& a : where_args) args_.push_back(std::move(a));
  }
  const std::string& sql() const { return sql_; }
  const adb::udb::Args& args() const { return args_; }

 private:
  std::string sql_;
  adb::udb::Args args_;
};

}  // namespace tarni::manager::internal
