// Company statistics and membership reads of the administration data layer
// on a seeded platform (1,000 companies, 10,000 users, 5,000 workspaces,
// 100,000 packages, 1,000,000 package jobs, a year of daily traffic per
// company), against the MariaDB and Redis of scripts/services.sh. Each
// figure is measured next to its reference in the same run:
//  1. CompanyRepo::Find with statistics (page of 20 by "-members_num") and
//     CompanyRepo::GetTotals (one company, one year) against the same
//     statements run directly on utils/utils/db: p50 and p99, ratio;
//  2. a one-year GetStatTraffic (one grouped statement) against the former
//     loop of one statement per day: ratio;
//  3. WorkspaceRepo::FindMembers on a 1,000-member page (the members'
//     permissions and setting lists read per page) against the reads made
//     one member at a time: ratio.
// Run: eval "$(bash scripts/services.sh env)"; build/bench/admin_common/bench_admin_company
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "admin_common/infras/repos/db_repos.h"
#include "bench/admin_common/bench_util.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"

namespace admin = tarni::admin;
namespace db = tarni::utils::db;
namespace cache = tarni::appkit::cache;
using Clock = std::chrono::steady_clock;

using bench_admin::Check;
using bench_admin::Env;
using bench_admin::ApplyScript;
using bench_admin::CheckR;
using bench_admin::Id;
using bench_admin::Insert;

namespace {

// Both values are in milliseconds.
struct Figures {
  double p50 = 0, p99 = 0;
};
// Milliseconds per call of fn over n calls.
Figures Measure(int n, const std::function<void()>& fn) {
  fn();  // warm up
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Needs n of at least 1, as an empty list has no element to return. Up to 100 calls the p99 is
  // simply the slowest one: for n = 30 the index is 30 * 99 / 100 = 29, the last. The p50 is then
  // index 15, the upper of the two middle values.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace

int main() {
  const std::string base = Env("TARNI_TEST_MYSQL_USER") + ":" + Env("TARNI_TEST_MYSQL_PASSWORD") + "@tcp(" +
                           Env("TARNI_TEST_MYSQL_HOST") + ":" + Env("TARNI_TEST_MYSQL_PORT") + ")/";
  // The process id keeps runs on the same server apart, each with its own database to create and
  // drop.
  const std::string name = "bench_company_" + std::to_string(::getpid());
  auto admin_db = db::Database::Open("mysql", base + Env("TARNI_TEST_MYSQL_DATABASE"), {.quiet = true});
  CheckR(admin_db, "open");
  CheckR((*admin_db)->Exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4"), "create database");
  auto opened = db::Database::Open("mysql", base + name, {.max_open = 8, .utc = true, .quiet = true});
  CheckR(opened, "open bench database");
  std::shared_ptr<db::Database> d(std::move(*opened));
  ApplyScript(*d, TARNI_PLATFORM_SQL);
  Check(cache::Init(Env("TARNI_TEST_REDIS_URL"), 20, 240, 7, "").ok(), "redis");

  // kJobsPer counts jobs per package, the other three count per company: 1,000 companies with 100
  // packages of 10 jobs make the 1,000,000 jobs.
  constexpr int64_t kCompanies = 1000, kUsersPer = 10, kWsPer = 5, kPkgPer = 100, kJobsPer = 10;
  constexpr int64_t kUsers = kCompanies * kUsersPer, kWs = kCompanies * kWsPer, kPkgs = kCompanies * kPkgPer;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Goes back 365 days and rounds down to midnight UTC, so that day i of the data starts at
  // year_ago + i * 86400. With now = 1,700,000,000 the result is 1,668,384,000. Rounding down also
  // keeps all 365 days from lying in the future.
  const int64_t year_ago = (now - 365 * 86400) / 86400 * 86400;
  auto at = [](int64_t s) { return db::TimePoint(std::chrono::seconds(s)); };

  auto t0 = Clock::now();
  // The number after the statement is its column count, and the callback must append exactly that
  // many values for row i. This holds for each Insert below.
  Insert(*d, "INSERT INTO company (id,name,short_name,account_quota,storage_quota,create_at,update_at)", 7, kCompanies,
         [&](int64_t i, db::Args& a) {
           // 7 shares no factor with 1,000, so the names are distinct but do not follow the ids.
           a.insert(a.end(), {Id("c", i), "company-" + std::to_string(i * 7 % kCompanies), "s" + std::to_string(i), 100,
                              int64_t{1} << 40, at(year_ago), at(year_ago)});
         });
  Insert(*d, "INSERT INTO user (user_id,user_name,password,company_id,company,account,email,company_role,create_at,update_at)", 10,
         kUsers, [&](int64_t i, db::Args& a) {
           // Users are numbered in blocks of ten per company: user 123 belongs to company 12. The
           // first of each block gets role 3, the others role 1.
           int64_t c = i / kUsersPer;
           a.insert(a.end(), {Id("u", i), "user-" + std::to_string(i), "p", Id("c", c), "company", "acc" + std::to_string(i),
                              "u" + std::to_string(i) + "@m", i % kUsersPer == 0 ? 3 : 1, at(year_ago + i * 60), at(year_ago)});
         });
  // Blocks users 7, 57, 107 and so on, 200 in all. They fall into companies 0, 5, 10 and so on, so
  // every fifth company counts nine members instead of ten, which gives the sort by members
  // something to separate.
  Insert(*d, "INSERT INTO yw_black_list (user_id,operate_at,operate_id)", 3, kUsers / 50,
         [&](int64_t i, db::Args& a) { a.insert(a.end(), {Id("u", i * 50 + 7), at(now), "admin"}); });
  Insert(*d, "INSERT INTO project (id,name,company_id,creater,storage_quota,create_at,update_at)", 7, kWs,
         [&](int64_t i, db::Args& a) {
           // Dividing before multiplying gives the first user of the workspace's company:
           // workspace 12 belongs to company 2, whose first user is 20.
           a.insert(a.end(), {Id("w", i), "ws-" + std::to_string(i), Id("c", i / kWsPer), Id("u", i / kWsPer * kUsersPer), 1000,
                              at(year_ago + i * 600), at(year_ago)});
         });
  Insert(*d, "INSERT INTO package (id,project_id,title,size,origin_size,num_files,num_files_file,is_deleted,create_at)", 9, kPkgs,
         [&](int64_t i, db::Args& a) {
           // The workspace must belong to the package's own company, hence c * kWsPer plus 0 to 4:
           // package 1234 goes to company 12 and workspace 64. Every tenth package is marked
           // deleted, so the filters on is_deleted have rows to remove.
           int64_t c = i / kPkgPer;
           a.insert(a.end(), {Id("p", i), Id("w", c * kWsPer + i % kWsPer), "pkg-" + std::to_string(i), 1000 + i, 2000 + i, 3, 2,
                              i % 10 == 0 ? 1 : 0, at(year_ago + (i % 365) * 86400)});
         });
  Insert(*d, "INSERT INTO package_job (id,package_id,operation,user_id,state,start_at,finish_at,is_deleted,transmission_type)", 9,
         kPkgs * kJobsPer, [&](int64_t i, db::Args& a) {
           // Job 12345 is job 5 of package 1234 in company 12, so it has operation 2, user 125 and
           // day 139. Only k = 0 gets operation 1, so each package has one such job, and a join on
           // that operation counts no package twice.
           int64_t p = i / kJobsPer, k = i % kJobsPer, c = p / kPkgPer;
           int64_t start = year_ago + (p % 365) * 86400 + k * 60;
           a.insert(a.end(), {Id("j", i), Id("p", p), k == 0 ? 1 : 2, Id("u", c * kUsersPer + k), 2, at(start), at(start + 30), 0, 1});
         });
  Insert(*d, "INSERT INTO log_task (id,project_id,operation,traffic,start_at)", 5, kPkgs, [&](int64_t i, db::Args& a) {
    int64_t c = i / kPkgPer;
    // Operations 1 and 2 alternate, and as there are five workspaces per company, each workspace
    // gets both kinds.
    a.insert(a.end(), {Id("l", i), Id("w", c * kWsPer + i % kWsPer), i % 2 + 1, 100 + i % 1000, at(year_ago + (i % 365) * 86400)});
  });
  // One row per company and day, dated an hour after midnight so that it lies well inside its day
  // and not on the border between two.
  Insert(*d, "INSERT INTO cr_overview (company_id,dt,traffic_up,traffic_down)", 4, kCompanies * 365, [&](int64_t i, db::Args& a) {
    a.insert(a.end(), {Id("c", i / 365), at(year_ago + (i % 365) * 86400 + 3600), 10 + i % 7, 5 + i % 3});
  });
  // One workspace with 1,000 members, each with a permission and three setting lists.
  const std::string big_ws = Id("w", kWs);
  // Index kWs is one past the last seeded workspace, so the id is free. The workspace belongs to
  // company 0, but its members are users 0 to 999 and so come from the first 100 companies.
  CheckR(d->Exec("INSERT INTO project (id,name,company_id,create_at,update_at) VALUES (?,'big',?,NOW(),NOW())", {big_ws, Id("c", 0)}),
         "big workspace");
  Insert(*d, "INSERT INTO project_user (id,user_id,project_id,role_id,settings_id,create_at,update_at)", 7, 1000,
         [&](int64_t i, db::Args& a) {
           // Member i is user i with setting i. The one-by-one reads below rely on this when they
           // build the setting ids from the loop counter. Member 0 alone has role 0.
           a.insert(a.end(), {Id("m", i), Id("u", i), big_ws, i == 0 ? 0 : 2, Id("s", i), at(now), at(now)});
         });
  Insert(*d, "INSERT INTO project_setting (id,operation,upload_max_bps,download_max_bps,is_hide)", 5, 1000,
         [&](int64_t i, db::Args& a) { a.insert(a.end(), {Id("s", i), 0, 100, 200, 0}); });
  // Rows 2k and 2k + 1 give setting k the codes e0 and e1; the members check below expects exactly
  // these two events.
  Insert(*d, "INSERT INTO project_setting_pkg_events (id,code,settings_id)", 3, 2000,
         [&](int64_t i, db::Args& a) { a.insert(a.end(), {Id("e", i), "e" + std::to_string(i % 2), Id("s", i / 2)}); });
  Insert(*d, "INSERT INTO project_setting_pub_methods (id,code,settings_id)", 3, 1000,
         [&](int64_t i, db::Args& a) { a.insert(a.end(), {Id("q", i), "m", Id("s", i)}); });
  Insert(*d, "INSERT INTO project_default_notification (settings_id,mail)", 2, 1000,
         [&](int64_t i, db::Args& a) { a.insert(a.end(), {Id("s", i), "n@m"}); });
  // Refreshes the optimiser's statistics after the bulk inserts, so the plans being timed are
  // chosen for the real table sizes.
  CheckR(d->Exec("ANALYZE TABLE company, user, yw_black_list, project, package, package_job, log_task, cr_overview, project_user"),
         "analyze");
  std::printf("seeded in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());

  admin::CompanyRepo companies(d, d);
  const int n = 30;

  // 1a. Company list with statistics.
  admin::CompanyQuery cq;
  cq.with_stat = true;
  cq.base.orders = {"-members_num"};
  cq.base.limit = 20;
  cq.base.offset = 40;
  auto repo_find = Measure(n, [&] { CheckR(companies.Find(&cq), "find"); });
  // Shared by the count and the page statement. The left joins keep companies that have no users,
  // workspaces or packages, with NULL as their count. Grouping each table in its own subquery
  // keeps the joins from multiplying one count by another.
  const std::string from =
      " FROM company left JOIN (select company_id,count(*) as members_cnt from user WHERE user.user_id NOT IN (SELECT user_id "
      "FROM yw_black_list) group by user.company_id) as u on u.company_id=company.id left JOIN (select company_id,count(*) as "
      "ws_cnt from project group by project.company_id) as ws on ws.company_id=company.id left JOIN (select "
      "project.company_id,count(*) as pkg_cnt from package join project on project.id=package.project_id AND package.is_deleted "
      "!= 1 group by project.company_id) as pkg on pkg.company_id=company.id";
  // Two statements make up one call, since the list needs the total as well as the page of rows.
  auto bare_find = Measure(n, [&] {
    CheckR(d->QueryInt64("SELECT COUNT(*)" + from), "count");
    CheckR(d->Query("SELECT company.*,u.members_cnt,ws.ws_cnt,pkg.pkg_cnt" + from + " ORDER BY u.members_cnt DESC LIMIT 20 OFFSET 40"),
           "page");
  });
  std::printf("company Find with statistics (1,000 companies, page of 20): repository p50 %.2f ms p99 %.2f ms, bare p50 %.2f ms "
              "p99 %.2f ms, ratio %.3f\n",
              repo_find.p50, repo_find.p99, bare_find.p50, bare_find.p99, repo_find.p50 / bare_find.p50);

  // 1b. Totals of one company over a year.
  const std::string co = Id("c", 123);
  // Company 123 has none of the blocked users, because its number is no multiple of 5, so all ten
  // of its users count. Its users, workspaces and packages all date from the year asked for.
  auto repo_totals = Measure(n, [&] { CheckR(companies.GetTotals(admin::CompanyTotalQuery{year_ago, co}), "totals"); });
  auto bare_totals = Measure(n, [&] {
    // The statements given w take their values in the same order: company, start, end.
    db::Args w{co, at(year_ago), at(now)};
    CheckR(d->QueryInt64("SELECT COUNT(*) FROM user WHERE (company_id=?) AND (create_at between ? and ?) AND (user_id not in "
                         "(select user_id from yw_black_list))",
                         w),
           "users");
    CheckR(d->QueryInt64("SELECT COUNT(*) FROM project WHERE (company_id=?) AND (create_at between ? and ?)", w), "ws");
    // Carries no filter on deleted packages, so for this company it matches all 100. The storage
    // sum further down does leave them out and adds up 90.
    const std::string pk = " FROM package JOIN project on project.id=package.project_id JOIN package_job on "
                           "package_job.package_id=package.id WHERE (project.company_id=?) AND (package_job.operation = 1 AND "
                           "package_job.finish_at between ? and ?)";
    CheckR(d->QueryInt64("SELECT COUNT(*)" + pk, w), "packages");
    CheckR(d->QueryRow("SELECT IFNULL(sum(package.origin_size),0),IFNULL(sum(package.num_files),0),"
                       "IFNULL(sum(package.num_files_file),0)" + pk, w),
           "files");
    CheckR(d->QueryInt64("SELECT COUNT(*) FROM company_zone WHERE company_id=?", {co}), "bindings");
    CheckR(d->QueryInt64("SELECT COUNT(*) FROM zone WHERE (type=0) AND (create_at between ? and ?)", {at(year_ago), at(now)}), "zones");
    CheckR(d->QueryInt64("SELECT IFNULL(sum(package.size),0) FROM package_job left JOIN package on package.id=package_job.package_id "
                         "JOIN project on package.project_id=project.id WHERE (project.company_id=?) AND (operation = 1 AND "
                         "package_job.is_deleted != 1 AND package.is_deleted != 1 AND package_job.start_at between ? and ?)",
                         w),
           "storage");
    // One statement per operation, as the two traffic sums are separate figures. The company has
    // 50 log rows of each kind.
    for (int op : {1, 2}) {
      CheckR(d->QueryInt64("SELECT IFNULL(sum(traffic),0) FROM log_task left JOIN project on project.id=log_task.project_id WHERE "
                           "(project.company_id=?) AND (operation = " + std::to_string(op) + " AND log_task.start_at between ? and ?)",
                           w),
             "traffic");
    }
  });
  std::printf("company GetTotals (one company, one year): repository p50 %.2f ms p99 %.2f ms, bare p50 %.2f ms p99 %.2f ms, "
              "ratio %.3f\n",
              repo_totals.p50, repo_totals.p99, bare_totals.p50, bare_totals.p99, repo_totals.p50 / bare_totals.p50);

  // 2. A year of daily traffic: one grouped statement against one per day.
  admin::GetStatTrafficQuery tq{year_ago, year_ago + 364 * 86400, "", "", co};
  // Declared outside the timed calls so that the series of each way's last run can be compared
  // afterwards.
  std::vector<admin::StatTraffic> grouped_series, loop_series;
  auto grouped = Measure(n, [&] {
    auto s = companies.GetStatTraffic(tq);
    CheckR(s, "traffic");
    grouped_series = *s;
  });
  // Fewer calls than for the grouped statement, as each one sends 365 statements; with the warm-up
  // that is already 2,190.
  auto per_day = Measure(5, [&] {
    // Measure calls this several times, and without the clear each run would add another 365
    // points and the comparison below would fail.
    loop_series.clear();
    for (int64_t day = tq.beg; day <= tq.end; day += 86400) {
      // The window includes its start and excludes its end, so a row at midnight counts for one
      // day only. IFNULL turns a day without rows into zeros, so the row always has two numbers to
      // read.
      auto row = d->QueryRow(
          "SELECT IFNULL(sum(traffic_up),0) as up,IFNULL(sum(traffic_down),0) as down FROM cr_overview WHERE (company_id=?) AND "
          "(dt >= ? and dt < ?)",
          {co, at(day), at(day + 86400)});
      CheckR(row, "day");
      loop_series.push_back({(*row)->Int64(0), (*row)->Int64(1), day});
    }
  });
  // Compares the JSON text of the two series, which covers every field and the order of the days.
  // The ratio means something only if both ways give the same answer.
  Check(tarni::utils::json::Encode(grouped_series) == tarni::utils::json::Encode(loop_series), "the same series");
  std::printf("GetStatTraffic, one year (365 days): grouped p50 %.2f ms, per-day loop p50 %.2f ms, ratio %.1f\n", grouped.p50,
              per_day.p50, per_day.p50 / grouped.p50);

  // 3. A 1,000-member page.
  admin::WorkspaceRepo workspaces(d);
  admin::WorkspaceMembersQuery mq;
  mq.base.limit = 1000;
  auto batched = Measure(10, [&] {
    auto p = workspaces.FindMembers(big_ws, &mq);
    CheckR(p, "members");
    // Looks into the second member to prove that the setting lists were loaded too; a page of bare
    // member rows would be quicker but would not be the same work.
    Check(p->items.size() == 1000 && p->items[1].setting->sub_pkg_evts.size() == 2, "members page");
  });
  // One call sends 4,001 statements: one for the page and four for each of the 1,000 members.
  // Three measured calls are therefore enough.
  auto one_by_one = Measure(3, [&] {
    CheckR(d->Query("SELECT project_user.*,user.* FROM project_user JOIN user ON user.user_id = project_user.user_id WHERE "
                    "project_user.project_id=? ORDER BY role_id asc LIMIT 1000",
                    {big_ws}),
           "member rows");
    for (int64_t i = 0; i < 1000; ++i) {
      const std::string s = Id("s", i);
      CheckR(d->QueryRow("SELECT id,operation,upload_max_bps,download_max_bps,is_hide FROM project_setting WHERE id=? LIMIT 1", {s}),
             "permission");
      CheckR(d->Query("SELECT code FROM project_setting_pkg_events WHERE settings_id=?", {s}), "events");
      CheckR(d->Query("SELECT code FROM project_setting_pub_methods WHERE settings_id=?", {s}), "methods");
      CheckR(d->Query("SELECT mail FROM project_default_notification WHERE settings_id=?", {s}), "mails");
    }
  });
  // Here and for the daily traffic the slower way is divided by the faster, so the ratio tells how
  // many times quicker the combined reads are. The ratios of part 1 are repository over bare
  // statements, where 1 means no added cost.
  std::printf("FindMembers, 1,000-member page: per-page reads p50 %.1f ms, per-member reads p50 %.1f ms, ratio %.1f\n", batched.p50,
              one_by_one.p50, one_by_one.p50 / batched.p50);

  (void)(*admin_db)->Exec("DROP DATABASE `" + name + "`");
  return 0;
}
