#pragma once
// Helpers shared by the data layer's sources: JSON cache reads and writes
// that never fail the operation, and trace lines of statements whose secret
// arguments are masked.
#include <initializer_list>
#include <optional>
#include <string>

#include "manager/models/keys.h"
#include "manager/models/records.h"
#include "utils/appkit/appkit.h"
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
void CacheDel(const std::string& key);

// Traces "[sql] <statement> args: a,b,***," with the arguments at the
// `secret` positions (password digests) masked.
void TraceSql(std::string_view sql, const adb::udb::Args& args, std::initializer_list<size_t> secret = {});
std::string ArgText(const adb::udb::Value& v);

// The first cell of the first row as an integer; 0 without rows or on a
// failed query (logged by the row helpers).
int64_t SumOrZero(const adb::Handle& h, std::string_view sql, const adb::udb::Args& args);

// A user record from a row of `user` whose cells are the named columns, in
// that order (an optional prefix such as "a." is ignored); unknown names
// leave nothing set. UserColumns gives the select list of the same names.
using Columns = std::initializer_list<std::string_view>;
UserInfoEx UserFromRow(Columns columns, const adb::TextRow& row);
std::string UserColumns(Columns columns);

// Unix seconds of a stored UTC date-time text; 0 for an empty one.
int64_t StampOf(const std::string& dt);

}  // namespace tarni::manager::internal
