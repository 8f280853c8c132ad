// Traffic balances, ticket lists and top-ups.
#include <thread>

#include "manager/models/internal.h"
#include "manager/models/store_members.h"
#include "manager/models/store_quota.h"
#include "manager/models/store_sessions.h"
#include "manager/models/tables.h"

namespace tarni::manager {

using namespace internal;

namespace {
const char* const kTicketExists = "已经存在该单据。";
const char* const kNoLock = "DoCalTrafficInsert 没有取得共享锁。";
const char* const kNoBalance = "DoCalTrafficInsert 没有取得用户当前流量余额。";
}  // namespace

// Projects the stored balance forward to `now` without writing it back. The row in js_user_quota
// is the starting point, and traffic, sizes and tickets logged since the last calculation are
// added or taken off. The cache key holds only the user, so a hit answers with the figures
// computed for an earlier `now`.
Result<std::optional<UserQuota>> QuotaStore::GetUserQuotaReal(const std::string& user_id, const std::string& now) {
  const std::optional<UserQuota> none;
  const std::string key = keys::UserQuotaReal(user_id);
  if (auto hit = CacheGet<UserQuota>(key)) return hit;
  // The calculation time comes from a table read without a user filter, so one value opens the
  // window for all users. With no row there is no window to sum over, and the answer is none.
  auto status = adb::DoQuery(db_, "select calculate_dt from js_user_quota_status");
  if (!status.ok()) return status.error();
  if (status->empty()) return none;
  const std::string s = status->front()[0];
  auto stored =
      adb::DoQuery(db_, "select calculate_dt,available_traffic,use_size from js_user_quota  where user_id = ? ", user_id);
  if (!stored.ok()) return stored.error();
  if (stored->empty()) return none;
  const auto& last = stored->back();
  const std::string c = last[0];
  // Both figures are as of the last calculation; the sums below bring them up to `now`. The stored
  // traffic may be negative when the user is in debt.
  const int64_t a0 = appkit::Atoi64(last[1]), u0 = appkit::Atoi64(last[2]);
  // Every sum must be read: one left at 0 by a failed query would make the
  // balance look larger than it is.
  auto d = SumOf(db_,
                 "select sum(traffic) from log_task_hour where finish_at >= ? and finish_at < ? and "
                 "root_user_id = ? and operation = 2",
                 {s, now, user_id});
  if (!d.ok()) return d.error();
  // Sizes logged under operation 1 raise the used size, while the traffic of operation 2 above
  // lowers the balance.
  auto p = SumOf(db_,
                 "select sum(size) from log_task_hour where finish_at >= ? and finish_at < ? and "
                 "root_user_id = ? and operation = 1",
                 {s, now, user_id});
  if (!p.ok()) return p.error();
  // Deleted files: the finished sizes of this user's own file deletions in
  // the window, summed (not one row of any user).
  auto f = SumOf(db_,
                 "select sum(finish_size) from log_file where operation_at >= ? and operation_at < ? "
                 "and operation = 4 and state in (?) and user_id = ?",
                 {s, now, "2", user_id});
  if (!f.ok()) return f.error();
  // Tickets recorded but not yet credited are missing from the stored balance, so they are added
  // here. Once DoCalTrafficInsert sets activate to 1 the ticket drops out of this sum, as its
  // traffic is then in available_traffic, and it is not counted twice.
  auto n = SumOf(db_, "select sum(traffic) from js_user_quota_insert where end_at >= ? and activate = 0 and user_id = ?",
                 {s, user_id});
  if (!n.ok()) return n.error();
  // What was still left on tickets that ended inside the window is lost to the user and comes off
  // the balance.
  auto e = SumOf(db_, "select sum(traffic) from js_user_quota_detail where end_at >= ? and end_at < ? and user_id = ?",
                 {s, now, user_id});
  if (!e.ok()) return e.error();
  auto user = areas_.sessions->GetUserInfo(user_id);
  if (!user.ok()) return user.error();
  if (!user->has_value()) return none;
  // This total has no time window and no activate filter: it covers each ticket recorded for the
  // user, expired ones included.
  auto b = SumOf(db_, "select sum(traffic) from js_user_quota_insert where user_id = ?", {user_id});
  if (!b.ok()) return b.error();
  UserQuota q;
  q.user_id = user_id;
  // With 1000 stored, 200 in uncredited tickets, 300 used and 50 left on expired tickets, the
  // result is 1000 + 200 - 300 - 50 = 850.
  q.available_traffic = a0 + *n - *d - *e;
  q.use_size = u0 + *p - *f;
  q.register_period =
      std::chrono::duration<double>(appkit::DtDiff((*user)->create_at, now)).count();
  q.traffic_buy_all = *b;
  q.calculate_dt = c;
  CacheSet(key, q, kQuotaSeconds);
  return std::optional<UserQuota>(std::move(q));
}

// Reads the stored row past the cache, so QueryQuotaDetail can start from fresh figures even while
// GetUserQuota still holds an older copy.
Result<std::optional<UserQuota>> QuotaStore::ReadUserQuota(const std::string& user_id) {
  auto rows = adb::DoQuery(
      db_, "select available_traffic,calculate_dt,debt_traffic,use_size from js_user_quota where user_id = ?", user_id);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<UserQuota>{};
  const auto& r = rows->back();
  UserQuota q;
  q.user_id = user_id;
  q.available_traffic = appkit::Atoi64(r[0]);
  q.calculate_dt = r[1];
  q.debt_traffic = appkit::Atoi64(r[2]);
  q.use_size = appkit::Atoi64(r[3]);
  return std::optional<UserQuota>(std::move(q));
}

Result<std::optional<UserQuota>> QuotaStore::GetUserQuota(const std::string& user_id) {
  const std::string key = keys::UserQuota(user_id);
  if (auto hit = CacheGet<UserQuota>(key)) return hit;
  auto q = ReadUserQuota(user_id);
  // Only a found row is cached. A missing row or a failed read is tried again on the next call.
  if (q.ok() && q->has_value()) CacheSet(key, **q, kQuotaSeconds);
  return q;
}

// Adds the ticket list to the stored balance. Each sort order is its own field of one hash per
// user, so an unknown `sort` gets the default order but is cached under its own name.
Result<std::optional<UserQuota>> QuotaStore::QueryQuotaDetail(const std::string& user_id, const std::string& sort) {
  const std::string key = keys::QuotaDetail(user_id);
  if (auto hit = CacheHGet<UserQuota>(key, sort)) return hit;
  auto read = ReadUserQuota(user_id);
  if (!read.ok() || !read->has_value()) return read;
  // Points into `read`, so the tickets appended below are part of both the cached value and the
  // returned one.
  UserQuota* q = &**read;
  std::string next_id;
  auto next = adb::DoQuery(db_,
                           "select ticket_id,traffic,start_at,end_at,type,id from js_user_quota_detail where "
                           "user_id = ? and traffic > 0 order by end_at,type limit 1",
                           user_id);
  if (!next.ok()) return next.error();
  // The ticket in use is the one with traffic left that ends first, with ties broken by the lower
  // type. It is found by a separate query so that it doesn't depend on the requested order.
  if (!next->empty()) next_id = next->front()[5];
  std::string order = " order by start_at desc";
  // `sort` only selects one of these fixed clauses; its text never enters the SQL.
  if (sort == "-use") order = " order by end_at desc,type desc";
  else if (sort == "created") order = " order by start_at asc";
  else if (sort == "use") order = " order by end_at,type ";
  // Used-up tickets are left out, except those of type 100, which are listed whatever they have
  // left. The left join keeps a ticket that has no matching row in js_user_quota_insert.
  auto rows = adb::DoQuery(db_,
                           "select a.ticket_id,a.traffic,a.start_at,a.end_at,a.type,a.id, b.traffic traffic_all,"
                           "b.product_id,b.product_name,b.product_desc,b.expires from js_user_quota_detail a left "
                           "join js_user_quota_insert b on a.ticket_id = b.ticket_id where a.user_id = ? and "
                           "((a.traffic > 0 and a.type <> 100) or (a.type = 100) )" +
                               order,
                           user_id);
  // A list cut short by a failed query is never answered (nor cached).
  if (!rows.ok()) return rows.error();
  for (const auto& r : *rows) {
    UserQuotaDetail d;
    d.ticket_id = r[0];
    d.traffic = appkit::Atoi64(r[1]);
    d.start_at = r[2];
    d.end_at = r[3];
    d.start_at_stamp = StampOf(d.start_at);
    d.end_at_stamp = StampOf(d.end_at);
    d.type = appkit::Atoi64(r[4]);
    d.id = appkit::Atoi64(r[5]);
    // Tickets of this type show a fixed total instead of the recorded amount.
    d.traffic_all = d.type == kTicketTypeAlways ? kTicketTypeAlwaysTraffic : appkit::Atoi64(r[6]);
    // When no ticket has traffic left, next_id is empty and none is marked active.
    d.active = !next_id.empty() && r[5] == next_id ? 1 : 0;
    d.product_id = r[7];
    d.product_name = r[8];
    d.product_desc = r[9];
    d.expires = appkit::Atoi64(r[10]);
    q->detail.push_back(std::move(d));
  }
  CacheHSet(key, sort, *q, kQuotaSeconds);
  return read;
}

// A ticket has to be recorded here before DoCalTrafficInsert can credit it, because that method
// updates the row written now.
std::pair<int, Status> QuotaStore::SaveQuotaInsert(const UserQuotaInsert& t) {
  // The ticket id is the table's key: of two recordings of one ticket, also
  // concurrent ones, exactly one succeeds.
  tables::QuotaInsert row{t.ticket_id, t.traffic,       appkit::TimeStamp2StrL(t.start_at),
                          appkit::TimeStamp2StrL(t.end_at), t.type, t.user_id, appkit::GetNowUTC2(), 0,
                          t.product_id, t.product_name, t.product_desc, t.expires};
  auto r = tables::QuotaInsert::Schema().Insert(*db_, row);
  if (r.ok()) return {1, Status{}};
  // A duplicate gets its own code and is not logged as an error, so a caller can tell a repeated
  // ticket from a database failure.
  if (r.error().Is(ErrorKind::kDuplicate)) return {-1, Error::Make(ErrorKind::kDuplicate, kTicketExists)};
  APPLOG_ERROR("SaveQuotaInsert " << r.error().message);
  return {-2, r.error()};
}

// Credits a recorded ticket under a shared lock that is taken before the transaction and released
// after it. The lock key holds no user id, so credits for different users also wait for each
// other.
std::pair<int, Status> QuotaStore::DoCalTrafficInsert(const UserQuotaInsert& ticket) {
  APPLOG_TRACE("DoCalTrafficInsert quotaInsert:" << json::Encode(ticket));
  const std::string lock_key = keys::LockCalTraffic();
  auto lock = cache::LockStart(lock_key, 3, 10);
  if (!lock.ok()) {
    APPLOG_WARNING(kNoLock);
    return {-1, Error::Make(ErrorKind::kLockBusy, kNoLock)};
  }
  // The heartbeat runs beside the transaction and uses lock_key and lock by reference, so both
  // must outlive the thread.
  std::thread heart([&] { (void)cache::LockHeart(lock_key, *lock, 3, 1800.0); });
  int code = 1;
  UserQuota balance;
  UserQuotaInsert credited = ticket;
  Status st = db_->InTransaction([&](adb::udb::Tx& tx) -> Status {
    // `for update` keeps the row locked until the transaction ends. The new balance is written as
    // an absolute value computed from this read, so a change in between would be overwritten.
    auto rows = tx.Query(
        "select available_traffic,calculate_dt,debt_traffic,use_size from js_user_quota where user_id = ? for update",
        {ticket.user_id});
    if (!rows.ok()) return rows.error();  // -3: the batch failed
    if (rows->empty()) {
      // The transaction hands back only a Status; this variable carries out the difference between
      // a missing balance row (-2) and other failures (-3).
      code = -2;
      return Error::NotFound(kNoBalance);
    }
    const auto& r = rows->back();
    balance.user_id = ticket.user_id;
    balance.available_traffic = r.Int64(size_t{0});
    balance.calculate_dt = r.Str(size_t{1});
    balance.debt_traffic = r.Int64(size_t{2});
    balance.use_size = r.Int64(size_t{3});
    // The debt is paid first; what is left of the ticket goes to its row.
    const int64_t a = balance.available_traffic, t = ticket.traffic;
    int64_t left = t;
    // With a balance of -30 and a ticket of 100, 70 is left for the ticket's row. With -150 the
    // debt takes the whole ticket and 0 is left. A balance of 0 or more leaves the ticket
    // untouched.
    if (a < 0 && t > 0) left = -a < t ? t + a : 0;
    credited.traffic = left;
    // Only a recorded, not yet credited ticket is credited: the flag changes
    // in the same transaction as the balance, so a ticket credits once.
    auto flag = tx.Exec("update js_user_quota_insert set activate = 1 where ticket_id = ? and activate = 0",
                        {ticket.ticket_id});
    if (!flag.ok()) return flag.error();
    // No row changes when the ticket was never recorded or its flag is already 1. Returning here
    // comes before the detail row and the balance are written.
    if (flag->affected_rows != 1)
      return Error::Make(ErrorKind::kDuplicate, "ticket is not recorded or already credited");
    tables::QuotaDetail detail{0,           ticket.ticket_id, left, appkit::TimeStamp2StrL(ticket.start_at),
                               appkit::TimeStamp2StrL(ticket.end_at), ticket.type, ticket.user_id,
                               appkit::GetMongoObjectId()};
    auto ins = tables::QuotaDetail::Schema().Insert(tx, detail);
    if (!ins.ok()) return ins.error();
    // The balance grows by the full ticket, not by `left`, because the negative balance already
    // contains the debt: -150 + 100 gives -50.
    balance.available_traffic = a + t;
    auto upd = tx.Exec("update js_user_quota set  available_traffic = ? where user_id = ?",
                       {balance.available_traffic, ticket.user_id});
    if (!upd.ok()) return upd.error();
    return Status{};
  });
  if (auto end = cache::LockEnd(lock_key, *lock); !end.ok())
    APPLOG_ERROR("DoCalTrafficInsert lock release: " << end.error().message);
  // The join must come before each return below, since destroying a thread that is still joinable
  // terminates the program.
  heart.join();
  if (code == -2) {
    APPLOG_ERROR(kNoBalance);
    return {-2, st};
  }
  if (!st.ok()) {
    APPLOG_ERROR("DoCalTrafficInsert " << st.error().message);
    return {-3, st};
  }
  APPLOG_TRACE("DoCalTrafficInsert quota:" << json::Encode(balance));
  APPLOG_TRACE("DoCalTrafficInsert quotaInsert2:" << json::Encode(credited));
  return {1, Status{}};
}

// True when the requester is in the workspace's member list and the owner is in it with role 0. No
// traffic figure is read.
Result<bool> QuotaStore::ChkGetUserAvailableTraffic(const std::string& requester_id, const std::string& owner_id,
                                               const std::string& project_id) {
  const std::string key = keys::ProjectUsers(project_id);
  auto users = CacheGet<ProjectUsers>(key);
  if (!users) {
    auto read = areas_.members->ReadProjectUsers(project_id, "");
    if (!read.ok()) return read.error();
    // An empty list is answered without being cached, so the next call reads the tables again.
    if (read->user_list.empty()) return false;
    users = std::move(*read);
    CacheSet(key, *users, kProjectUsersSeconds);
  }
  int count = 0;
  for (const auto& u : users->user_list) {
    if (u.id == requester_id) ++count;
    if (u.id == owner_id) {
      if (u.role_id != 0) return false;
      ++count;
    }
  }
  // One hit is for the requester and one for the owner; a requester who is himself the owner
  // scores both on the same entry. The count relies on the list holding each user once.
  return count == 2;
}

}  // namespace tarni::manager
