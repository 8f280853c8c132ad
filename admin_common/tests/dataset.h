#pragma once
// One seeded dataset every data-layer case reads: two companies (A and B)
// with users, blacklist rows, workspaces with members and roles, packages,
// files, jobs, tasks, traffic rows and zones, plus an empty company C.
// Every id is a fresh object id so that parallel tests never share a cache
// key. Times are whole seconds around T0 = 2024-03-01 00:00:00 UTC.
//
//   company A ("alpha_co"): users admin(3) mgr(2) mem(1, blacklisted twice)
//                           plain(0, in security group sgA); no zone binding
//   company B ("beta_co"):  users badmin(3) bmem(1, blacklisted once);
//                           bound to zone z1 before the period
//   workspaces  wA1 "apple"  (A): admin 0, mgr 1, mem 2, plain 2
//               wA2 "banana" (A): admin 0
//               wA3 "cherry" (A): no member rows
//               wB1 "date"   (B): badmin 0, admin 2
//               admin also holds role 0 in a workspace whose row is gone
//   packages    pA1 "report" (wA1, live)  pA2 "notes" (wA1, deleted)
//               pA3 "zeta" (wA2, live)    pB1 "alpha" (wB1, live)
//               pOrphan (workspace row missing)
#include <string>
#include <vector>

#include "admin_common/tests/fixture.h"

namespace tarni::admin::testing {

inline constexpr int64_t kT0 = 1709251200;  // 2024-03-01 00:00:00 UTC
inline constexpr int64_t kHour = 3600, kDay = 86400;
inline utils::db::TimePoint At(int64_t unix_seconds) { return utils::db::TimePoint(std::chrono::seconds(unix_seconds)); }

inline std::string Oid() { return appkit::GetMongoObjectId(); }

// The values of one field of a list of records, in list order.
template <class T>
std::vector<std::string> Ids(const std::vector<T>& v, std::string T::*field = &T::id) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.*field);
  return out;
}

struct Dataset {
  std::string coA = Oid(), coB = Oid(), coC = Oid();
  std::string admin = Oid(), mgr = Oid(), mem = Oid(), plain = Oid();
  std::string badmin = Oid(), bmem = Oid();
  std::string wA1 = Oid(), wA2 = Oid(), wA3 = Oid(), wB1 = Oid(),
              wGone = Oid();
  std::string pA1 = Oid(), pA2 = Oid(), pA3 = Oid(), pB1 = Oid(),
              pOrphan = Oid();
  std::string fA1a = Oid(), fA1b = Oid(), fB1 = Oid();
  std::string sgA = "sg-" + Oid(), sgB = "sg-" + Oid();
  std::string z0 = Oid(), z1 = Oid(), z2 = Oid();
  // Settings rows of the memberships (project_user.settings_id).
  std::string s_admin_wA1 = Oid(), s_mgr_wA1 = Oid(), s_mem_wA1 = Oid(),
              s_plain_wA1 = Oid(), s_admin_wA2 = Oid();
  // Job ids.
  std::string upA1 = Oid(), dnA1mgr = Oid(), dnA1admin = Oid(), upA2 = Oid(),
              upA3 = Oid(), upB1 = Oid(), dnB1 = Oid();
};

class DatasetTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    Seed();
  }

  void Seed() {
    const Dataset& d = ds_;
    using utils::db::Value;
    Sql("INSERT INTO company (id,name,short_name,description,account_quota,storage_quota,archive_storage_quota,expired_at,"
        "create_at,update_at,token_api) VALUES (?,?,?,?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?,?,?,?)",
        {d.coA, "alpha_co", "zz_a", "first", 10, 1000, 500, At(kT0 + 365 * kDay), At(kT0 - 30 * kDay), At(kT0 - 30 * kDay), "tok-a",
         d.coB, "beta_co", "aa_b", "second", 5, 2000, 0, At(kT0 + 30 * kDay), At(kT0 - 20 * kDay), At(kT0 - 20 * kDay), "tok-b",
         d.coC, "gamma_co", "mm_c", "empty", 1, 0, 0, Value(), At(kT0 - 10 * kDay), At(kT0 - 10 * kDay), ""});
    auto user = [&](const std::string& id, const std::string& name, const std::string& company_id,
                    const std::string& company, int company_role, int64_t created, const std::string& sg) {
      Sql("INSERT INTO user (user_id,user_name,password,email,mobile_phone,company,company_id,account,role,company_role,sg_id,"
          "language,time_zone,create_at,update_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {id, name, "secret-" + name, name + "@mail.test", "555-" + name, company, company_id, "acc_" + name, 0, company_role,
           sg, "en", 8, At(created), At(created + kHour)});
    };
    user(d.admin, "amy", d.coA, "alpha_co", 3, kT0 - kDay, "");
    user(d.mgr, "bob", d.coA, "alpha_co", 2, kT0 + kHour, "");
    user(d.mem, "cid", d.coA, "alpha_co", 1, kT0 + kHour, "");
    user(d.plain, "dan", d.coA, "alpha_co", 0, kT0 + 2 * kHour, d.sgA);
    user(d.badmin, "eve", d.coB, "beta_co", 3, kT0 - 2 * kDay, d.sgB);
    user(d.bmem, "fay", d.coB, "beta_co", 1, kT0 + 3 * kHour, "");
    // mem is on the blacklist twice (two additions), bmem once.
    Sql("INSERT INTO yw_black_list (user_id,operate_at,operate_id) VALUES (?,?,?),(?,?,?),(?,?,?)",
        {d.mem, At(kT0), "admin", d.mem, At(kT0 + kHour), "admin", d.bmem, At(kT0 + 2 * kHour), "op-b"});
    Sql("INSERT INTO user_login (user_id,state,language,time_zone) VALUES (?,1,'fr',2),(?,0,'de',3)", {d.admin, d.mgr});

    Sql("INSERT INTO zone (id,name,host,secret_key,type,create_at) VALUES (?,?,?,?,?,?),(?,?,?,?,?,?),(?,?,?,?,?,?)",
        {d.z0, "zone-zero", "http://z0", "k0", 0, At(kT0 - 10 * kDay), d.z1, "zone-one", "http://z1", "k1", 1,
         At(kT0 - 10 * kDay), d.z2, "zone-two", "http://z2", "k2", 0, At(kT0 + kDay)});
    Sql("INSERT INTO company_zone (company_id,zone_id,create_at) VALUES (?,?,?)", {d.coB, d.z1, At(kT0 - 5 * kDay)});

    Sql("INSERT INTO security_group (sg_id,name,company_id) VALUES (?,?,?),(?,?,?)", {d.sgA, "ga", d.coA, d.sgB, "gb", d.coB});
    Sql("INSERT INTO security_group_detail (sg_id,sg_detail,type) VALUES (?,?,0),(?,?,0)", {d.sgA, "dev-a", d.sgB, "dev-b"});

    auto ws = [&](const std::string& id, const std::string& name, const std::string& company_id, const std::string& creater,
                  int64_t created, int64_t quota, const std::string& description) {
      Sql("INSERT INTO project (id,name,description,creater,company_id,zone_id,storage_quota,allow_pkg_level_expiration,create_at,"
          "update_at) VALUES (?,?,?,?,?,?,?,1,?,?)",
          {id, name, description, creater, company_id, d.z0, quota, At(created), At(created)});
    };
    ws(d.wA1, "apple", d.coA, d.admin, kT0 - kDay, 100, "fruit xy");
    ws(d.wA2, "banana", d.coA, d.admin, kT0 + kHour, 200, "yellow");
    ws(d.wA3, "cherry", d.coA, d.mgr, kT0 + 2 * kHour, 300, "red");
    ws(d.wB1, "date", d.coB, d.badmin, kT0 + 3 * kHour, 400, "sweet");

    auto member = [&](const std::string& ws_id, const std::string& user_id, int role, const std::string& settings,
                      int64_t joined) {
      Sql("INSERT INTO project_user (id,user_id,project_id,role_id,settings_id,create_at,update_at) VALUES (?,?,?,?,?,?,?)",
          {NewId(), user_id, ws_id, role, settings, At(joined), At(joined)});
    };
    member(d.wA1, d.admin, 0, d.s_admin_wA1, kT0 - kDay);
    member(d.wA1, d.mgr, 1, d.s_mgr_wA1, kT0 + kHour);
    member(d.wA1, d.mem, 2, d.s_mem_wA1, kT0 + 2 * kHour);
    member(d.wA1, d.plain, 2, d.s_plain_wA1, kT0 + 3 * kHour);
    member(d.wA2, d.admin, 0, d.s_admin_wA2, kT0 + kHour);
    member(d.wB1, d.badmin, 0, NewId(), kT0 + 3 * kHour);
    member(d.wB1, d.admin, 2, NewId(), kT0 + 4 * kHour);
    member(d.wGone, d.admin, 0, NewId(), kT0 + 5 * kHour);
    // Permission rows: every wA1 member but plain has one; admin's settings
    // carry two events, one method and one mail.
    Sql("INSERT INTO project_setting (id,operation,upload_max_bps,download_max_bps,is_hide) VALUES (?,0,10,20,0),(?,1,0,0,1),"
        "(?,2,0,0,0),(?,0,0,0,0)",
        {d.s_admin_wA1, d.s_mgr_wA1, d.s_mem_wA1, d.s_admin_wA2});
    Sql("INSERT INTO project_setting_pkg_events (id,code,settings_id) VALUES (?,?,?),(?,?,?),(?,?,?)",
        {"ev1-" + NewId().substr(4), "e1", d.s_admin_wA1, "ev2-" + NewId().substr(4), "e2", d.s_admin_wA1, NewId(), "e9",
         d.s_plain_wA1});
    Sql("INSERT INTO project_setting_pub_methods (id,code,settings_id) VALUES (?,?,?)", {NewId(), "m1", d.s_admin_wA1});
    Sql("INSERT INTO project_default_notification (settings_id,mail) VALUES (?,?)", {d.s_admin_wA1, "n@mail.test"});

    auto pkg = [&](const std::string& id, const std::string& ws_id, const std::string& title, int64_t size, int64_t origin,
                   int files, int files_file, int deleted, int64_t created) {
      Sql("INSERT INTO package (id,project_id,title,size,origin_size,num_files,num_files_file,is_deleted,create_at,update_at) "
          "VALUES (?,?,?,?,?,?,?,?,?,?)",
          {id, ws_id, title, size, origin, files, files_file, deleted, At(created), At(created)});
    };
    pkg(d.pA1, d.wA1, "report", 100, 150, 2, 2, 0, kT0 + kHour);
    pkg(d.pA2, d.wA1, "notes", 200, 250, 3, 1, 1, kT0 + 2 * kHour);
    pkg(d.pA3, d.wA2, "zeta", 300, 350, 1, 1, 0, kT0 + 3 * kHour);
    pkg(d.pB1, d.wB1, "alpha", 400, 450, 1, 1, 0, kT0 + 4 * kHour);
    pkg(d.pOrphan, "no-such-ws", "orphan", 5, 5, 1, 1, 0, kT0 - kHour);

    auto job = [&](const std::string& id, const std::string& pkg_id, int op, const std::string& user_id, int state,
                   Value start, Value finish, int is_deleted, Value deleted_at, int transmission) {
      Sql("INSERT INTO package_job (id,package_id,operation,user_id,state,start_at,finish_at,is_deleted,deleted_at,"
          "transmission_type,create_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
          {id, pkg_id, op, user_id, state, start, finish, is_deleted, deleted_at, transmission, At(kT0)});
    };
    job(d.upA1, d.pA1, 1, d.admin, 2, At(kT0 + kHour), At(kT0 + kHour + 600), 0, Value(), 1);
    job(d.dnA1mgr, d.pA1, 2, d.mgr, 2, At(kT0 + 2 * kHour), At(kT0 + 2 * kHour), 0, Value(), 1);
    job(d.dnA1admin, d.pA1, 2, d.admin, 1, At(kT0 + 3 * kHour), Value(), 0, Value(), 2);
    job(d.upA2, d.pA2, 1, d.admin, 2, At(kT0 + 2 * kHour - 60), At(kT0 + 2 * kHour), 1, At(kT0 + 5 * kHour), 1);
    job(d.upA3, d.pA3, 1, d.mgr, 1, Value(), Value(), 0, Value(), 1);
    job(d.upB1, d.pB1, 1, d.badmin, 2, At(kT0 + 4 * kHour), At(kT0 + 4 * kHour), 0, Value(), 1);
    job(d.dnB1, d.pB1, 2, d.admin, 2, At(kT0 + 5 * kHour), At(kT0 + 5 * kHour), 0, Value(), 3);

    auto file = [&](const std::string& id, const std::string& pkg_id, const std::string& ws_id, const std::string& name) {
      Sql("INSERT INTO file (id,package_id,project_id,name,path,type,size,origin_size,num_segs,seg_avg_size,create_at,update_at) "
          "VALUES (?,?,?,?,?,0,1,1,1,1,?,?)",
          {id, pkg_id, ws_id, name, "/" + name, At(kT0), At(kT0)});
    };
    file(d.fA1a, d.pA1, d.wA1, "b.txt");
    file(d.fA1b, d.pA1, d.wA1, "a.txt");
    file(d.fB1, d.pB1, d.wB1, "c.txt");
    auto fjob = [&](const std::string& file_id, const std::string& pkg_id, int op, const std::string& user_id, int64_t start,
                    int transmission) {
      Sql("INSERT INTO file_job (id,file_id,operation,user_id,package_id,start_at,transmission_type) VALUES (?,?,?,?,?,?,?)",
          {NewId(), file_id, op, user_id, pkg_id, At(start), transmission});
    };
    fjob(d.fA1a, d.pA1, 1, d.admin, kT0 + kHour, 1);
    fjob(d.fA1a, d.pA1, 2, d.mgr, kT0 + 2 * kHour, 2);
    fjob(d.fB1, d.pB1, 1, d.badmin, kT0 + 4 * kHour, 1);
    fjob(d.fB1, d.pB1, 2, d.admin, kT0 + 5 * kHour, 1);
    Sql("INSERT INTO storage_file (file_id,size) VALUES (?,10),(?,20),(?,40),('no-such-file',5)", {d.fA1a, d.fA1b, d.fB1});

    Sql("INSERT INTO task (id,user_id,package_id,file_id,project_id,operation,state) VALUES (?,?,?,?,?,1,1),(?,?,?,?,?,2,2),"
        "(?,?,?,?,?,1,1)",
        {NewId(), d.admin, d.pA1, d.fA1a, d.wA1, NewId(), d.mgr, d.pA1, d.fA1a, d.wA1, NewId(), d.badmin, d.pB1, d.fB1, d.wB1});
    Sql("INSERT INTO log_task (id,project_id,operation,traffic,start_at) VALUES (?,?,1,1000,?),(?,?,2,500,?),(?,?,1,7000,?)",
        {NewId(), d.wA1, At(kT0 + kHour), NewId(), d.wA1, At(kT0 + 2 * kHour), NewId(), d.wB1, At(kT0 + 4 * kHour)});
    // Daily traffic: A on day 0 (twice, the second a second before its end),
    // on day 1 at its very start and on day 3; B on day 0.
    Sql("INSERT INTO cr_overview (company_id,dt,traffic_up,traffic_down) VALUES (?,?,10,1),(?,?,20,2),(?,?,40,4),(?,?,80,8),"
        "(?,?,1000,100)",
        {d.coA, At(kT0 + kHour), d.coA, At(kT0 + kDay - 1), d.coA, At(kT0 + kDay), d.coA, At(kT0 + 3 * kDay), d.coB,
         At(kT0 + kHour)});
  }

  Dataset ds_;
};

}  // namespace tarni::admin::testing
