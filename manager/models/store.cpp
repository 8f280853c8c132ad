/*
 * Sets up the Store with its background log writer and defines the helpers its areas share for
 * cache deletes, SQL tracing, transactions and row conversion. InTx runs a body in a transaction
 * and logs a failure; inside it, TxExec and TxQuery trace each statement and return errors as
 * values for the body to pass on. UserColumns and UserFromRow work as a pair over one column list.
 */
#include "manager/models/store.h"

#include "manager/models/internal.h"

namespace tarni::manager {

using namespace internal;

Store::Store(adb::Handle db, adb::Handle admin) : Store(std::move(db), std::move(admin), Options{}) {}

// The base receives this before Store itself is built, so at that point the areas may keep the
// pointer but not call through it.
Store::Store(adb::Handle db, adb::Handle admin, Options options)
    : StoreBase(std::move(db), std::move(admin), StoreAreas{this, this, this, this, this, this, this, this, this}) {
  // The activity log is written behind the request, by one writer over a
  // bounded queue: a burst cannot start unbounded work, and what does not
  // fit is dropped, counted and logged rather than blocking the route.
  log_writer_ = std::make_unique<utils::thread::BoundedWriter<LogOp>>(
      utils::thread::WriterOptions{"log_op", options.log_queue, utils::thread::WhenFull::kDrop},
      [this](LogOp& row) { return InsertLog(row); });
}

// The writer calls InsertLog through this, so it must end before any member or the base is
// destroyed.
Store::~Store() { log_writer_.reset(); }  // writes what is queued, then joins

namespace internal {

Status CacheDel(const std::string& key) {
  auto st = cache::DoDel(key);
  if (!st.ok()) APPLOG_ERROR("cache delete of " << keys::TraceableKey(key) << " failed: " << st.error().message);
  return st;
}

// Goes on after a failure, so one error does not leave later keys stale. If the second and third
// of three deletes fail, all three were tried and the second's error is returned.
Status CacheDels(const std::vector<std::string>& keys) {
  Status first;
  for (const auto& k : keys)
    if (auto st = CacheDel(k); !st.ok() && first.ok()) first = st;
  return first;
}

std::string ArgText(const adb::udb::Value& v) {
  using T = adb::udb::Value::Type;
  switch (v.type()) {
    case T::kNull: return "NULL";
    case T::kInt: return std::to_string(v.int_value());
    case T::kUInt: return std::to_string(v.uint_value());
    case T::kDouble: return std::to_string(v.double_value());
    case T::kText: return v.text();
    default: return "?";
  }
}

// secret holds zero-based positions: with {1}, the arguments a, b, c are traced as "a,***,c,".
// Reordering placeholders means changing the positions too.
void TraceSql(std::string_view sql, const adb::udb::Args& args, std::initializer_list<size_t> secret) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    bool masked = false;
    for (size_t s : secret) masked = masked || s == i;
    text += masked ? std::string("***") : ArgText(args[i]);
    text += ',';
  }
  APPLOG_TRACE("[sql] " << sql << " args: " << text);
}

Status TxExec(adb::udb::Executor& ex, std::string_view sql, const adb::udb::Args& args) {
  TraceSql(sql, args);
  auto r = ex.Exec(sql, args);
  if (!r.ok()) {
    APPLOG_ERROR("[sql] " << sql << " failed: " << r.error().message);
    return r.error();
  }
  return Status{};
}

Status InTx(const adb::Handle& h, const std::function<Status(adb::udb::Tx&)>& fn) {
  Status st = h->InTransaction(fn);
  if (!st.ok()) APPLOG_ERROR("transaction rolled back: " << st.error().message);
  return st;
}

// tries includes the first run: 3 allows two reruns, and 1 or less still runs once. fn starts from
// the beginning each time, so it must reset captured results and do nothing outside the database
// that cannot be repeated.
Status InTxRetryingDeadlocks(const adb::Handle& h, const std::function<Status(adb::udb::Tx&)>& fn, int tries) {
  constexpr int kDeadlock = 1213;  // ER_LOCK_DEADLOCK
  Status st = InTx(h, fn);
  for (int run = 1; run < tries && !st.ok() && st.error().code == kDeadlock; ++run) {
    APPLOG_WARNING("transaction ended by a deadlock, run " << run + 1 << " of " << tries);
    st = InTx(h, fn);
  }
  return st;
}

adb::udb::Result<adb::TextRows> TxQuery(adb::udb::Executor& ex, std::string_view sql, const adb::udb::Args& args) {
  TraceSql(sql, args);
  auto rows = ex.Query(sql, args);
  if (!rows.ok()) {
    APPLOG_ERROR("[sql] " << sql << " failed: " << rows.error().message);
    return rows.error();
  }
  adb::TextRows out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    adb::TextRow t;
    t.reserve(r.size());
    for (size_t i = 0; i < r.size(); ++i) t.push_back(r.Str(i));
    out.push_back(std::move(t));
  }
  return out;
}

adb::udb::Args ArgsWith(adb::udb::Args head, const std::vector<std::string>& tail) {
  for (const auto& t : tail) head.emplace_back(t);
  return head;
}

// Reads only the first column of the first row; no row at all counts as 0.
Result<int64_t> SumOf(const adb::Handle& h, std::string_view sql, const adb::udb::Args& args) {
  auto rows = adb::DoQuery(h, sql, args);
  if (!rows.ok()) return rows.error();
  if (rows->empty() || rows->front().empty()) return int64_t{0};
  return appkit::Atoi64(rows->front()[0]);
}

// Pairs the n-th column name with the n-th value, so the statement must select exactly this list
// in this order. A short row leaves the remaining members at their defaults.
UserInfoEx UserFromRow(Columns columns, const adb::TextRow& row) {
  UserInfoEx u;
  size_t i = 0;
  for (std::string_view c : columns) {
    if (i >= row.size()) break;
    // "u.email" is matched as "email", so joined queries can use the same names.
    if (auto dot = c.find('.'); dot != std::string_view::npos) c.remove_prefix(dot + 1);
    const std::string& v = row[i++];
    if (c == "user_id") u.id = v;
    else if (c == "user_name") u.name = v;
    else if (c == "language") u.language = v;
    else if (c == "time_zone") u.time_zone = appkit::Atoi(v);
    else if (c == "email") u.email = v;
    else if (c == "mobile_phone") u.mobile_phone = v;
    else if (c == "company") u.company = v;
    else if (c == "company_id") u.company_id = v;
    else if (c == "product_code") u.product_code = v;
    else if (c == "pic_url") u.pic_url = v;
    else if (c == "create_at") u.create_at = v;
    else if (c == "password") u.password = v;
    else if (c == "role") u.role = appkit::Atoi(v);
    else if (c == "company_role") u.company_role = appkit::Atoi(v);
    else if (c == "sg_id") u.sg_id = v;
    else if (c == "account") u.account = v;
    else if (c == "is_complete") u.is_complete = appkit::Atoi(v);
  }
  return u;
}

// Keeps table prefixes, which the SQL needs. Names are inserted as they are and must be fixed in
// code.
std::string UserColumns(Columns columns) {
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += ',';
    out.append(c);
  }
  return out;
}

int64_t StampOf(const std::string& dt) { return dt.empty() ? 0 : appkit::Str2TimeStampL(dt); }

}  // namespace internal

}  // namespace tarni::manager
