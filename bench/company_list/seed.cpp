// Seeds a fresh database for the company-list benchmark and writes the
// system console's profile for it: 1,000 companies (one administrator and
// nine members each, every fiftieth user blacklisted), 5,000 workspaces on
// two type-0 zones served by a zone stand-in, 100,000 packages with their
// upload jobs, the configuration row and one operator. Prints the operator's
// bearer token on standard output.
//
//   tarni_company_list_seed <TARNI_ROOT> <console port> <zone stand-in URL>
//   tarni_company_list_seed --drop <database>      (when the run is over)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/admin_common/bench_util.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/db/db.h"
#include "utils/utils/jwt/jwt.h"

namespace db = tarni::utils::db;
using bench_admin::Check;
using bench_admin::Env;
using bench_admin::ApplyScript;
using bench_admin::CheckR;
using bench_admin::Id;
using bench_admin::Insert;

namespace {

// Stored in the configuration row and used as the first part of the token's signing key. The two
// must stay equal, or the console would check the token with another key.
constexpr const char* kSystemId = "5b0e7c1a-2f3d-4e6a-9b8c-7d6e5f4a3b2c";
// Second part of the signing key; the profile hands the same text to the console as
// token_key_suffix.
constexpr const char* kSuffix = "benchsuffix";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--drop") {
    const std::string b = Env("TARNI_TEST_MYSQL_USER") + ":" + Env("TARNI_TEST_MYSQL_PASSWORD") + "@tcp(" +
                          Env("TARNI_TEST_MYSQL_HOST") + ":" + Env("TARNI_TEST_MYSQL_PORT") + ")/";
    const std::string victim = argv[2];
    // rfind with position 0 is a starts-with test: "bench_company_list_4242" passes, while any
    // name without the prefix is refused.
    Check(victim.rfind("bench_company_list_", 0) == 0, "only a benchmark database is dropped");
    // Connects to the standing test database, not to the one being dropped.
    auto d = db::Database::Open("mysql", b + Env("TARNI_TEST_MYSQL_DATABASE"), {.quiet = true});
    CheckR(d, "open");
    CheckR((*d)->Exec("DROP DATABASE IF EXISTS `" + victim + "`"), "drop database");
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <TARNI_ROOT> <console port> <zone stand-in URL>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1], port = argv[2], zone_url = argv[3];
  const std::string base = Env("TARNI_TEST_MYSQL_USER") + ":" + Env("TARNI_TEST_MYSQL_PASSWORD") + "@tcp(" +
                           Env("TARNI_TEST_MYSQL_HOST") + ":" + Env("TARNI_TEST_MYSQL_PORT") + ")/";
  // Printed at the end, so the caller can pass it to --drop after the run.
  const std::string name = "bench_company_list_" + std::to_string(::getpid());
  // The new database does not exist yet, so it has to be created over a connection to the standing
  // one. A second handle then opens it.
  auto admin_db = db::Database::Open("mysql", base + Env("TARNI_TEST_MYSQL_DATABASE"), {.quiet = true});
  CheckR(admin_db, "open");
  CheckR((*admin_db)->Exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4"), "create database");
  auto opened = db::Database::Open("mysql", base + name, {.max_open = 8, .utc = true, .quiet = true});
  CheckR(opened, "open bench database");
  auto& d = **opened;
  ApplyScript(d, TARNI_PLATFORM_SQL);

  // These give 10,000 users and 5,000 workspaces, with 20 packages in each workspace and so 100
  // for each company. The row formulas below rely on the exact divisions.
  constexpr int64_t kCompanies = 1000, kUsersPer = 10, kWsPer = 5, kPkgs = 100000;
  constexpr int64_t kUsers = kCompanies * kUsersPer, kWs = kCompanies * kWsPer;
  // Started after the schema is in place, so the reported time covers only the inserts and the
  // ANALYZE.
  auto t0 = std::chrono::steady_clock::now();
  CheckR(d.Exec("INSERT INTO server_config (version, compatibility_s, compatibility_e, tarni_manager_code, "
                "project_max_segs_num, project_min_seg_size, project_max_seg_size, calcu_traffic_interval, package_expire, "
                "package_delete_expire, system_start_dt, overdraw_n, size_n, server_name, server_type, hostname, "
                "update_at, system_id) VALUES ('3.1.0', 1, 100, 'bench-code', 10, 1, 10, 3600, 7, 30, UTC_TIMESTAMP(), 1, 1, "
                "'bench', 'private', 'http://127.0.0.1', UTC_TIMESTAMP(), ?)",
                {std::string(kSystemId)}),
         "server config");
  CheckR(d.Exec("INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined) VALUES "
                "(1, 'x', 1, 'root', 'root@bench.test', UTC_TIMESTAMP())"),
         "operator");
  CheckR(d.Exec("INSERT INTO zone (id, name, host, description, secret_key, type) VALUES "
                "('ZA', 'a', ?, '', 'bench-zone-key-a', 0), ('ZB', 'b', ?, '', 'bench-zone-key-b', 0)",
                {zone_url, zone_url}),
         "zones");
  // The callback appends the values of row `i`. Their number and order must match the column list,
  // and the 8 is the column count. The storage quota of 1 << 40 bytes is 1 TiB.
  Insert(d, "INSERT INTO company (id,name,short_name,account_quota,storage_quota,expired_at,create_at,update_at)", 8,
         kCompanies, [&](int64_t i, db::Args& a) {
           a.insert(a.end(), {Id("c", i), "company-" + std::to_string(i), "s", 100, int64_t{1} << 40,
                              "2099-01-01 00:00:00", db::Now(), db::Now()});
         });
  // Ten consecutive users share a company, and the first of each ten gets role 3. User 50 is the
  // administrator of company 5, and user 57 is one of its members.
  Insert(d, "INSERT INTO user (user_id,user_name,password,company_id,company,account,email,company_role)", 8, kUsers,
         [&](int64_t i, db::Args& a) {
           a.insert(a.end(), {Id("u", i), "user-" + std::to_string(i), "p", Id("c", i / kUsersPer), "company",
                              "acc" + std::to_string(i), "u" + std::to_string(i) + "@m", i % kUsersPer == 0 ? 3 : 1});
         });
  // Picks users 7, 57, 107 and so on up to 9,957. The index always ends in 7, so no administrator
  // is blacklisted.
  Insert(d, "INSERT INTO yw_black_list (user_id,operate_at,operate_id)", 3, kUsers / 50,
         [&](int64_t i, db::Args& a) { a.insert(a.end(), {Id("u", i * 50 + 7), db::Now(), "admin"}); });
  // Workspace 7 belongs to company 1 (7 / 5), is created by that company's administrator, user 10,
  // and lies in ZA because 7 is odd. The zones get 2,500 workspaces each.
  Insert(d, "INSERT INTO project (id,name,company_id,zone_id,creater,storage_quota)", 6, kWs, [&](int64_t i, db::Args& a) {
    a.insert(a.end(), {Id("w", i), "ws", Id("c", i / kWsPer), i % 2 ? "ZA" : "ZB", Id("u", i / kWsPer * kUsersPer), 1000});
  });
  // Packages are dealt to the workspaces in turn. As 5,000 is a multiple of 10, the deleted tenth
  // gathers in whole workspaces: all 20 packages of workspace 10 are deleted, and none of
  // workspace 11.
  Insert(d, "INSERT INTO package (id,project_id,title,size,is_deleted)", 5, kPkgs, [&](int64_t i, db::Args& a) {
    a.insert(a.end(), {Id("p", i), Id("w", i % kWs), "pkg", 1000 + i, i % 10 == 0 ? 1 : 0});
  });
  // One job for each package, owned by the administrator of its company. Package 12,007 is in
  // workspace 2,007, hence company 401 and user 4,010.
  Insert(d, "INSERT INTO package_job (id,package_id,operation,user_id,state)", 5, kPkgs, [&](int64_t i, db::Args& a) {
    a.insert(a.end(), {Id("j", i), Id("p", i), 1, Id("u", (i % kWs) / kWsPer * kUsersPer), 2});
  });
  // Refreshes the optimizer's statistics after the bulk load, so that query plans reflect the
  // filled tables.
  CheckR(d.Exec("ANALYZE TABLE company, user, yw_black_list, project, package, package_job"), "analyze");
  std::fprintf(stderr, "seeded %s in %.1f s\n", name.c_str(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  // The console's profile on this database.
  const std::string dir = root + "/tarni3/admin";
  // Creates the profile folder as well as pics; the stream below would not create missing folders.
  std::filesystem::create_directories(dir + "/pics");
  std::ofstream p(dir + "/profile.ini");
  p << "[log]\nlevel = 3\n[log.syslog]\nenable = false\n[http]\naddr = 127.0.0.1:" << port << "\n"
    << "[rpc]\nmanager_url = http://127.0.0.1:1\ntransfer_url = http://127.0.0.1:1\nnotification_url = http://127.0.0.1:1\n"
    << "service_key = bench-service-key\ntoken_key_suffix = " << kSuffix << "\n";
  // All four database sections name the one seeded database.
  for (const char* s : {"db_log", "db_tarni", "db_report", "db_admin"})
    p << "[" << s << "]\ndriver = mysql\nurl = " << base << name << "\nshow_sql = false\n";
  p << "[redis]\nurl = " << Env("TARNI_TEST_REDIS_URL") << "\nmax_idles = 20\nidle_timeout = 240\n"
    << "[tarni_manager]\npic_path = " << dir << "/pics\n[static_path]\nreportpath = " << dir << "/reports\n";
  // Closed before the token is printed, so a caller that waits for that line finds the profile
  // complete.
  p.close();

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The issuer joins the id and username of the operator row inserted above. The token lasts 1,800
  // s, so the measurement has to finish within half an hour of seeding.
  auto token = tarni::utils::jwt::SignHS256({{"iss", "1-root"}, {"iat", now}, {"exp", now + 1800}},
                                            std::string(kSystemId) + kSuffix);
  CheckR(token, "token");
  // Database name and token share one line on standard output; progress goes to standard error, so
  // a script can split this line directly.
  std::printf("%s %s\n", name.c_str(), token->c_str());
  return 0;
}
