// The counting, summing and member operations of the company repository.
// Every figure is read from the shared tables at the time of the call;
// nothing here is cached.
#include "admin_common/infras/repos/list_query.h"
#include "admin_common/infras/repos/db_repos.h"
#include "utils/utils/log/log.h"

namespace tarni::admin {

namespace {

// The SQL in GetStatTraffic spells out 86400 itself, so the two must be changed together.
constexpr int64_t kDaySeconds = 86400;

// A sum whose failure is logged before it is returned.
Result<int64_t> LoggedSum(db::Executor& ex, const std::string& sql, const db::Args& args) {
  auto r = ex.QueryInt64(sql, args);
  if (!r.ok()) TLOG_ERROR << r.error().message;
  return r;
}

}  // namespace

// Order columns carry the "user." prefix because GetMembers joins user_login, which has a user_id
// of its own; an unqualified one would be ambiguous.
const OrderRule& CompanyMembersOrderRule() {
  // password is never an order column.
  static const OrderRule r{{"user_id", "user_name", "email", "mobile_phone", "account", "role", "company_role",
                            "company_id", "create_at", "update_at"},
                           "user.user_name",
                           "user.",
                           "name",
                           "user.user_id"};
  return r;
}

// Counts first, then reads one page. An empty company_id lists the users of all companies.
Result<Page<CompanyMember>> CompanyRepo::GetMembers(const CompanyMembersQuery& q) {
  db::Where w;
  if (!q.company_id.empty()) w.And("user.company_id=?", q.company_id);
  if (!q.filter.empty()) {
    std::string p = LikePattern(q.filter);
    w.And("user.user_id LIKE ? OR user.user_name LIKE ?", p, p);
  }
  // Passes roles 2 and 3. The OR is a single condition and must stay grouped, or it would let
  // users in past the company and filter conditions.
  if (q.only_manager) w.And("user.company_role=2 or user.company_role=3");
  // The count and the page share this text and its arguments, so both apply the same conditions.
  // The left join keeps users without a user_login row; their state, language and time_zone come
  // back NULL.
  const std::string from = " FROM user left join user_login on user_login.user_id = user.user_id" + w.Sql();
  auto total = db_->QueryInt64("SELECT COUNT(*)" + from, w.args());
  if (!total.ok()) {
    TLOG_ERROR << "Count error = " << total.error().message;
    return total.error();
  }
  std::string sql =
      "SELECT user.user_id, user.user_name, user.email, user.mobile_phone, user.company_role, user.company_id, "
      "user.create_at, user.update_at, user_login.state, user_login.language, user_login.time_zone" +
      from + OrderBy(WithTie(CompanyMembersOrderRule(), OrderTermsSkipping(CompanyMembersOrderRule(), q.base.orders)));
  // A copy, because AppendPage is given both the text and the arguments to extend. It has to come
  // after the ORDER BY, which SQL expects before the limit.
  db::Args args = w.args();
  AppendPage(sql, args, &q.base);
  auto rows = db_->Query(sql, args);
  if (!rows.ok()) {
    TLOG_ERROR << "Limit error = " << rows.error().message;
    return rows.error();
  }
  Page<CompanyMember> out{*total, {}};
  out.items.reserve(rows->size());
  for (const auto& row : *rows) {
    // Cells are read by position in the SELECT list: 0 is user_id, 6 create_at, 10 time_zone. A
    // column inserted in the middle shifts all later indexes.
    auto create = row.Time(6), update = row.Time(7);
    // One member lacking either time fails the whole call, even if the rest of the page is
    // complete.
    if (!create || !update) {
      TLOG_ERROR << "scan error = member " << row.Str(0) << " has no creation or update time";
      return Error::Invalid("member row without create_at or update_at");
    }
    CompanyMember m;
    m.user.id = row.Str(0);
    m.user.user_name = row.Str(1);
    m.user.email = row.Str(2);
    m.user.phone_number = row.Str(3);
    m.user.company_role = row.Int64(4);
    m.user.company_id = row.Str(5);
    // The number is in TimePoint's own tick, so changing that type would change the unit of both
    // fields.
    m.create_at = create->time_since_epoch().count();
    m.update_at = update->time_since_epoch().count();
    m.user.online = row.Int64(8);
    m.user.language = row.Str(9);
    m.user.time_zone = row.Int64(10);
    out.items.push_back(std::move(m));
  }
  return out;
}

// The general role follows from the company role in the same statement: company_role 0 sets role
// 1, while 2 or 3 sets role 0. An unknown user_id changes no row and still succeeds.
Status CompanyRepo::PutMembersRole(const CompanyMemberRole& change) {
  auto r = db_->Exec("UPDATE user SET company_role=?, role=? WHERE user_id = ?",
                     {change.company_role, change.company_role == 0 ? 1 : 0, change.user_id});
  if (!r.ok()) return r.error();
  return {};
}

// Counts blacklisted users and deleted packages as well, which the statistics of Find leave out,
// so the two sets of figures can differ for the same company.
Result<CompanyStat> CompanyRepo::GetStat(const std::string& id) {
  CompanyStat s;
  auto m = db_->QueryInt64("SELECT COUNT(*) FROM user WHERE company_id=?", {id});
  if (!m.ok()) return m.error();
  auto w = db_->QueryInt64("SELECT COUNT(*) FROM project WHERE company_id=?", {id});
  if (!w.ok()) return w.error();
  auto p = db_->QueryInt64("SELECT COUNT(*) FROM package JOIN project ON package.project_id=project.id WHERE project.company_id=?",
                           {id});
  if (!p.ok()) return p.error();
  s.members_cnt = *m;
  s.workspaces_cnt = *w;
  s.packages_cnt = *p;
  return s;
}

// Totals from q.beg, in seconds, up to now, for one company or for all when company_id is empty.
// Each figure has its own time column: creation for users, workspaces and zones, job finish for
// packages, start for storage and traffic. The first failing query ends the call without partial
// totals.
Result<CompanyTotals> CompanyRepo::GetTotals(const CompanyTotalQuery& q) {
  const bool by_company = !q.company_id.empty();
  const TimePoint beg{std::chrono::seconds(q.beg)};
  // Read once, so all the windows below end at the same instant.
  const TimePoint now = db::Now();
  // "[(cond) AND ]" and its argument when the totals are one company's.
  auto scoped = [&](const std::string& company_cond, const std::string& window, db::Args& args) {
    // Refills args from scratch in placeholder order: the company id if there is one, then beg and
    // now. A window must therefore hold exactly two placeholders, and company_cond exactly one.
    args.clear();
    std::string where = " WHERE ";
    if (by_company) {
      where += "(" + company_cond + ") AND ";
      args.emplace_back(q.company_id);
    }
    args.emplace_back(beg);
    args.emplace_back(now);
    return where + "(" + window + ")";
  };
  CompanyTotals t;
  db::Args a;

  // The window text closes the bracket that scoped opens and starts a second one, giving
  // "(create_at between ? and ?) AND (user_id not in (...))". Changing the brackets in scoped
  // breaks this statement.
  std::string sql = "SELECT COUNT(*) FROM user" +
                    scoped("company_id=?", "create_at between ? and ?) AND (user_id not in (select user_id from yw_black_list)", a);
  auto users = db_->QueryInt64(sql, a);
  if (!users.ok()) return users.error();
  t.user_count = *users;

  sql = "SELECT COUNT(*) FROM project" + scoped("company_id=?", "create_at between ? and ?", a);
  auto ws = db_->QueryInt64(sql, a);
  if (!ws.ok()) return ws.error();
  t.workspaces_count = *ws;

  // The rows are finished jobs, not packages: a package with two such jobs in the window counts
  // twice and adds its sizes twice. The project is joined only when a company has to be matched.
  const std::string pkg_from =
      std::string(" FROM package") + (by_company ? " JOIN project on project.id=package.project_id" : "") +
      " JOIN package_job on package_job.package_id=package.id" +
      scoped("project.company_id=?", "package_job.operation = 1 AND package_job.finish_at between ? and ?", a);
  auto pkgs = db_->QueryInt64("SELECT COUNT(*)" + pkg_from, a);
  if (!pkgs.ok()) return pkgs.error();
  t.packages_count = *pkgs;
  // Reuses pkg_from together with the arguments scoped left in a, so no other call of scoped may
  // come between the two queries.
  auto files = db_->QueryRow(
      "SELECT IFNULL(sum(package.origin_size),0),IFNULL(sum(package.num_files),0),IFNULL(sum(package.num_files_file),0)" +
          pkg_from,
      a);
  if (!files.ok()) return files.error();
  if (*files) {
    t.files_size = (*files)->Int64(0);
    t.files_count = (*files)->Int64(1);
    t.files_count_file = (*files)->Int64(2);
  }

  // Zones: the company's bindings made in the period when it has any,
  // else the type-0 zones created in the period.
  int64_t bindings = 0;
  // Counted without the time window, since it only decides which table is used. A company with
  // three bindings, all made before beg, gets 0 zones and not the type-0 count.
  if (by_company) {
    auto n = db_->QueryInt64("SELECT COUNT(*) FROM company_zone WHERE company_id=?", {q.company_id});
    if (!n.ok()) return n.error();
    bindings = *n;
  }
  Result<int64_t> zones = int64_t{0};
  if (bindings > 0) {
    zones = db_->QueryInt64("SELECT COUNT(*) FROM company_zone WHERE (company_id=?) AND (create_at between ? and ?)",
                            {q.company_id, beg, now});
  } else {
    zones = db_->QueryInt64("SELECT COUNT(*) FROM zone WHERE (type=0) AND (create_at between ? and ?)", {beg, now});
  }
  if (!zones.ok()) return zones.error();
  t.zones_count = *zones;

  // The inner join to project drops jobs that have no package or whose package has no project, in
  // spite of the left join before it.
  sql = "SELECT IFNULL(sum(package.size),0) FROM package_job left JOIN package on package.id=package_job.package_id "
        "JOIN project on package.project_id=project.id" +
        scoped("project.company_id=?",
               "operation = 1 AND package_job.is_deleted != 1 AND package.is_deleted != 1 AND package_job.start_at "
               "between ? and ?",
               a);
  auto storage = LoggedSum(*db_, sql, a);
  if (!storage.ok()) return storage.error();
  t.storage_size = *storage;

  const std::string traffic_from = std::string(" FROM log_task") +
                                   (by_company ? " left JOIN project on project.id=log_task.project_id" : "");
  // Operation 1 is summed as upload and operation 2, below, as download; each call of scoped fills
  // a anew for its own statement.
  sql = "SELECT IFNULL(sum(traffic),0)" + traffic_from +
        scoped("project.company_id=?", "operation = 1 AND log_task.start_at between ? and ?", a);
  auto up = LoggedSum(*db_, sql, a);
  if (!up.ok()) return up.error();
  t.upload_traffic = *up;
  sql = "SELECT IFNULL(sum(traffic),0)" + traffic_from +
        scoped("project.company_id=?", "operation = 2 AND log_task.start_at between ? and ?", a);
  auto down = LoggedSum(*db_, sql, a);
  if (!down.ok()) return down.error();
  t.download_traffic = *down;
  return t;
}

Result<std::vector<StatTraffic>> CompanyRepo::GetStatTraffic(const GetStatTrafficQuery& q) {
  // Days of 86400 s from beg (a UTC day, whatever beg's time of day), one
  // entry for each day whose start is at most end. One grouped statement
  // sums every day of the window; days without rows stay at zero.
  std::vector<StatTraffic> out;
  // A reversed period gives an empty list, not an error, and keeps the day count below at 1 or
  // more.
  if (q.end < q.beg) return out;
  // With beg 0, an end of 86399 gives 1 day and an end of 86400 gives 2, because the second day
  // starts exactly at end.
  const int64_t days = (q.end - q.beg) / kDaySeconds + 1;
  // Checked before the resize, so the length of the period cannot demand an unbounded list.
  if (days > kMaxTrafficDays) return Error::Invalid("traffic period longer than " + std::to_string(kMaxTrafficDays) + " days");
  out.resize(static_cast<size_t>(days));
  for (int64_t i = 0; i < days; ++i) out[static_cast<size_t>(i)].dt = q.beg + i * kDaySeconds;
  const TimePoint beg{std::chrono::seconds(q.beg)};
  // Exclusive, and on a whole day: with beg 0 and end 86400 it is 172800, so the last day is
  // summed in full even past end.
  const TimePoint stop{std::chrono::seconds(q.beg + days * kDaySeconds)};
  // The day number is also the index into out: a row 90000 seconds after beg has FLOOR(90000 /
  // 86400) = 1 and lands in the second entry.
  std::string sql =
      "SELECT FLOOR(TIMESTAMPDIFF(SECOND, ?, dt) / 86400) AS d, sum(traffic_up) as up, sum(traffic_down) as down "
      "FROM cr_overview WHERE ";
  // The first placeholder stands in the SELECT list, so beg comes first, then the company id if
  // any, then beg again and stop for the range.
  db::Args args{beg};
  if (!q.company_id.empty()) {
    sql += "(company_id=?) AND ";
    args.emplace_back(q.company_id);
  }
  sql += "(dt >= ? and dt < ?) GROUP BY d";
  args.emplace_back(beg);
  args.emplace_back(stop);
  // Runs on report_, whereas the other queries here run on db_.
  auto rows = report_->Query(sql, args);
  if (!rows.ok()) return rows.error();
  for (const auto& row : *rows) {
    const int64_t d = row.Int64(0);
    if (d < 0 || d >= days) continue;  // cannot happen inside the window; never index outside it
    out[static_cast<size_t>(d)].upload_traffic = row.Int64(1);
    out[static_cast<size_t>(d)].download_traffic = row.Int64(2);
  }
  return out;
}

// A null query lists all tasks. Otherwise each filled field narrows the list, and operation is
// tested for presence, so 0 is a value to match and not "any".
Result<Page<TransferTask>> CompanyRepo::GetTransferTasks(const TransferTasksQuery* q) {
  const auto& f = TransferTask::Schema();
  if (q == nullptr) return ToPage<TransferTask>(RunOrderedList(*db_, f.table().ColumnList(), " FROM task", {}, nullptr, ""));
  std::string from = " FROM task";
  db::Where w;
  if (!q->user.empty()) w.And("task.user_id=?", q->user);
  if (!q->file.empty()) w.And("task.file_id=?", q->file);
  if (q->operation) w.And("task.operation=?", *q->operation);
  if (q->active) w.And("task.state=1");
  // The project is joined only for this filter. The task columns are selected with their table
  // prefix so that they stay unambiguous once project is joined.
  if (!q->company_id.empty()) {
    from += " JOIN project on task.project_id = project.id";
    w.And("project.company_id=?", q->company_id);
  }
  // The store's order: the query's window and order keys do not apply.
  BaseQuery paging;
  paging.limit = q->base.limit;
  paging.offset = q->base.offset;
  return ToPage<TransferTask>(RunOrderedList(*db_, f.table().ColumnList("task"), from + w.Sql(), w.args(), &paging, ""));
}

// The same sum that Update checks under hold_allocated, but read without a lock, so it may be out
// of date when used; a quota change has to rely on the check in Update.
Result<int64_t> CompanyRepo::GetStorageAllocated(const std::string& id) {
  auto n = db_->QueryInt64("SELECT COUNT(*) FROM project WHERE company_id=?", {id});
  if (!n.ok()) return n.error();
  if (*n == 0) return int64_t{0};
  return db_->QueryInt64("SELECT IFNULL(SUM(storage_quota),0) FROM project WHERE company_id=?", {id});
}

// The storage sum of GetTotals without its time window: a package counts once for each matching
// job. An empty id sums over all companies.
Result<int64_t> CompanyRepo::GetStorageUsed(const std::string& id) {
  std::string sql =
      "SELECT IFNULL(sum(package.size),0) FROM package_job left JOIN package on package.id=package_job.package_id "
      "JOIN project on package.project_id=project.id WHERE ";
  db::Args args;
  if (!id.empty()) {
    sql += "(project.company_id=?) AND ";
    args.emplace_back(id);
  }
  sql += "(operation = 1 AND package_job.is_deleted != 1 AND package.is_deleted != 1)";
  return db_->QueryInt64(sql, args);
}

}  // namespace tarni::admin
