// Two figures of the manager data layer, each next to its reference in the
// same run, against the MariaDB and Redis of scripts/services.sh:
//  1. sign-in status of 100 users over 100,000 session keys: the layer's
//     incremental SCAN listing against one KEYS listing per user (same
//     answers checked);
//  2. GetUserQuotaReal over 1,000,000 hourly traffic rows against the same
//     two sum statements run by the mariadb client;
//  3. GetProjects of a user in 500 workspaces (4 members each): cold (list
//     and zone caches deleted) against cached, with and without the
//     administrator lists.
// Run: eval "$(bash scripts/services.sh env)"; build/bench/manager_data/bench_manager_data [sessions|quota|projects]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "manager/models/keys.h"
#include "manager/models/store.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"
#include "utils/appkit/db/db.h"

namespace cache = tarni::appkit::cache;
namespace adb = tarni::appkit::db;
using Clock = std::chrono::steady_clock;

namespace {

// An unset and an empty variable are treated alike. The exit status is 2, which keeps a missing
// environment apart from the status 1 used when a step of the benchmark fails.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) {
    std::fprintf(stderr, "%s is not set: eval \"$(bash scripts/services.sh env)\" first\n", name);
    std::exit(2);
  }
  return v;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The vector comes in by value, so sorting leaves the caller's samples in round order. It must not
// be empty. Five samples give index 2 and seven give index 3, the true middle; an even count would
// give the upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The command ends with the database name, so callers append either " -e ..." or " < file" to it.
// -N drops the column header, and the password travels in the environment of the client instead of
// in its arguments.
std::string ClientCmd(const std::string& db) {
  return "MYSQL_PWD='" + Env("TARNI_TEST_MYSQL_PASSWORD") + "' mariadb -N -h " + Env("TARNI_TEST_MYSQL_HOST") +
         " -P " + Env("TARNI_TEST_MYSQL_PORT") + " -u " + Env("TARNI_TEST_MYSQL_USER") + " " + db;
}

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

void SessionListing() {
  // The cache must be initialised before Get hands out the pool used for seeding and clean-up.
  if (!cache::Init(Env("TARNI_TEST_REDIS_URL"), 10, 240, 5, "").ok()) std::exit(1);
  auto pool = cache::Get();
  const int kKeys = 100000, kUsers = 100;
  std::vector<std::string> users, seeded;
  for (int i = 0; i < kUsers; ++i) users.push_back(tarni::appkit::GetMongoObjectId());
  std::vector<std::vector<std::string>> batch;
  for (int i = 0; i < kKeys; ++i) {
    // Every other queried user holds one session; the rest belong to others.
    const std::string uid = i < kUsers && i % 2 == 0 ? users[i] : tarni::appkit::GetMongoObjectId();
    // The key is the prefix, the user id, an underscore and a random part. The KEYS pattern below
    // depends on this layout, so the two must change together.
    const std::string token = uid + "_" + *tarni::appkit::GetToken();
    seeded.push_back("tm_tk__" + token);
    batch.push_back({"SETEX", seeded.back(), "600", token});
    // A pipeline goes out for every 1,000 commands, 100 in all here. The test for the last index
    // sends the remainder if kKeys is ever not a multiple of 1,000.
    if (batch.size() == 1000 || i == kKeys - 1) {
      if (!pool->Pipeline(batch).ok()) std::exit(1);
      batch.clear();
    }
  }
  // No database is opened for this figure, so the store gets a null handle and may only be asked
  // for answers that come from Redis.
  tarni::manager::Store md(nullptr);
  std::vector<double> scan_ms, keys_ms;
  bool same = true;
  for (int round = 0; round < 5; ++round) {
    // Both methods run in each round over the same unchanged keys, so a slow spell of the server
    // tends to touch both sample sets and not just one.
    auto t0 = Clock::now();
    auto st = md.GetUserAppStatus(users);
    scan_ms.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    std::vector<bool> by_keys;
    for (const auto& u : users) {
      // Redis tests the whole key space for each KEYS call, so 100 users over 100,000 keys cost
      // about 10 million pattern tests per round. The underscore before the star ends the user id,
      // so a longer id with the same start would not match.
      auto k = cache::DoKeys("tm_tk__" + u + "_*");
      // A failed KEYS call counts as "not signed in". For a user who holds a session it therefore
      // shows up as differing answers and does not stop the run.
      by_keys.push_back(k.ok() && !k->empty());
    }
    keys_ms.push_back(Ms(Clock::now() - t0));
    // The status is tested outside both timed spans, but it has to come before the next line,
    // which dereferences the result.
    if (!st.ok()) std::exit(1);
    // Answers are paired by position, so this relies on the layer returning one entry per user in
    // the order of the input. One difference in any round keeps the flag false to the end.
    for (size_t i = 0; i < users.size(); ++i) same = same && (*st)[i].login_status == by_keys[i];
  }
  for (size_t i = 0; i < seeded.size(); i += 1000) {
    std::vector<std::vector<std::string>> del;
    for (size_t j = i; j < std::min(seeded.size(), i + 1000); ++j) del.push_back({"DEL", seeded[j]});
    (void)pool->Pipeline(del);  // best effort: the keys expire in 600 s anyway
  }
  std::printf("session listing, %d users over %d session keys (median of 5):\n", kUsers, kKeys);
  std::printf("  SCAN (GetUserAppStatus) %.1f ms, KEYS %.1f ms, ratio SCAN/KEYS %.2f, same answers: %s\n",
              Median(scan_ms), Median(keys_ms), Median(scan_ms) / Median(keys_ms), same ? "yes" : "NO");
}

void QuotaReal() {
  const std::string db = "tarni_bench_md";
  // This client connects to the configured database because the scratch one does not exist yet. It
  // is also the one that drops the scratch database at the end, while in_db works inside it.
  const std::string client = ClientCmd(Env("TARNI_TEST_MYSQL_DATABASE"));
  // Dropping first lets a run start cleanly after an earlier one that exited before its own final
  // drop.
  if (Run(client + " -e 'DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + " CHARACTER SET utf8mb4'") != 0)
    std::exit(1);
  const std::string in_db = ClientCmd(db);
  // TARNI_PLATFORM_SQL has to expand to a string literal, since it is joined to the text before it
  // at compile time. The schema must be loaded before the seed inserts rows.
  if (Run(in_db + " < " TARNI_PLATFORM_SQL) != 0) std::exit(1);
  // This is the id the seed builds for seq % 1000 = 7, so 1,000 of the 1,000,000 rows belong to
  // the measured user. Changing the id pattern in the seed means changing it here too.
  const std::string uid = "u00000000000000000000007";
  auto seed_start = Clock::now();
  // seq_1_to_1000000 is a virtual table of MariaDB's sequence engine. finish_at cycles through
  // 1,440 hours, 60 days from 2026-03-01, and the summed window from 2026-03-10 up to 2026-04-01
  // takes hours 216 to 743 of them, a little over a third.
  const std::string seed =
      "INSERT INTO log_task_hour (id, root_user_id, operation, finish_at, traffic, size) "
      "SELECT LPAD(HEX(seq), 24, '0'), CONCAT('u', LPAD(seq % 1000, 23, '0')), 1 + seq % 2, "
      "'2026-03-01 00:00:00' + INTERVAL (seq % 1440) HOUR, seq % 5000, seq % 7000 FROM seq_1_to_1000000; "
      "INSERT INTO user (user_id, password, create_at) VALUES ('" + uid + "', 'x', '2026-01-01 00:00:00'); "
      "INSERT INTO js_user_quota_status (calculate_dt) VALUES ('2026-03-10 00:00:00'); "
      "INSERT INTO js_user_quota (user_id, available_traffic) VALUES ('" + uid + "', 1000000000);";
  if (Run(in_db + " -e \"" + seed + "\"") != 0) std::exit(1);
  std::printf("seeded 1,000,000 hourly rows in %.1f s\n", Ms(Clock::now() - seed_start) / 1000);

  auto h = adb::OpenDB(Env("TARNI_TEST_MYSQL_USER") + ":" + Env("TARNI_TEST_MYSQL_PASSWORD") + "@tcp(" +
                           Env("TARNI_TEST_MYSQL_HOST") + ":" + Env("TARNI_TEST_MYSQL_PORT") + ")/" + db,
                       0, 4, 4);
  if (!h.ok()) std::exit(1);
  tarni::manager::Store md(*h);
  // A fixed time keeps the window, and so the summed rows, the same whatever day the benchmark
  // runs.
  const std::string now = "2026-04-01 00:00:00";
  // The lower bound repeats the calculate_dt seeded above and the upper one is the same "now" the
  // layer receives. If either drifts, the two sides no longer sum the same range.
  const std::string sums =
      "select sum(traffic) from log_task_hour where finish_at >= '2026-03-10 00:00:00' and finish_at < '" + now +
      "' and root_user_id = '" + uid + "' and operation = 2; select sum(size) from log_task_hour where finish_at >= "
      "'2026-03-10 00:00:00' and finish_at < '" + now + "' and root_user_id = '" + uid + "' and operation = 1;";
  std::vector<double> layer_ms, client_ms;
  int64_t available = 0;
  for (int round = 0; round < 7; ++round) {
    (void)cache::DoDel(tarni::manager::keys::UserQuotaReal(uid));
    // The cached quota is deleted just before the clock starts, so that a round does not get the
    // answer stored by the one before.
    auto t0 = Clock::now();
    auto q = md.GetUserQuotaReal(uid, now);
    layer_ms.push_back(Ms(Clock::now() - t0));
    // There are two ways to have no quota here: the call failed, or it succeeded with an empty
    // optional. Both must be ruled out before the value is read.
    if (!q.ok() || !q->has_value()) std::exit(1);
    available = (*q)->available_traffic;
    t0 = Clock::now();
    if (Run(in_db + " -e \"" + sums + "\" > /dev/null") != 0) std::exit(1);
    client_ms.push_back(Ms(Clock::now() - t0));
  }
  // Each client sample also pays for a shell, a process start and a login. Timing a trivial
  // statement the same way shows how much of it that is.
  std::vector<double> start_ms;
  for (int round = 0; round < 7; ++round) {
    auto t0 = Clock::now();
    (void)Run(in_db + " -e 'select 1' > /dev/null");
    start_ms.push_back(Ms(Clock::now() - t0));
  }
  std::printf("GetUserQuotaReal over 1,000,000 hourly rows (median of 7; available %lld):\n",
              static_cast<long long>(available));
  // The client start is printed for the reader but not subtracted, so the ratio compares the layer
  // with the full client time. Below 1 the layer is faster.
  std::printf("  layer %.1f ms, mariadb client (the two sums) %.1f ms (of which client start %.1f ms), ratio %.2f\n",
              Median(layer_ms), Median(client_ms), Median(start_ms), Median(layer_ms) / Median(client_ms));
  (void)Run(client + " -e 'DROP DATABASE IF EXISTS " + db + "'");
}

void ProjectList() {
  const std::string db = "tarni_bench_md_ws";
  const std::string client = ClientCmd(Env("TARNI_TEST_MYSQL_DATABASE"));
  if (Run(client + " -e 'DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + " CHARACTER SET utf8mb4'") != 0)
    std::exit(1);
  const std::string in_db = ClientCmd(db);
  if (Run(in_db + " < " TARNI_PLATFORM_SQL) != 0) std::exit(1);
  const std::string uid = tarni::appkit::GetMongoObjectId();
  const std::string zone = tarni::appkit::GetMongoObjectId();
  // 500 workspaces; the user created every tenth, is administrator of every
  // seventh and a member of the rest; three other members in each.
  const std::string seed =
      "INSERT INTO zone (id, name, host) VALUES ('" + zone + "', 'z', 'http://z'); "
      "INSERT INTO user (user_id, user_name, password, email, account) VALUES ('" + uid + "', 'bench', 'x', "
      "'bench@x.org', 'bench'); "
      "INSERT INTO user (user_id, user_name, password, email, account) SELECT CONCAT('o', LPAD(seq, 23, '0')), "
      "CONCAT('other', seq), 'x', CONCAT('o', seq, '@x.org'), CONCAT('o', seq) FROM seq_1_to_3; "
      "INSERT INTO project (id, name, creater, zone_id, company_id, create_at) SELECT CONCAT('p', LPAD(seq, 23, "
      "'0')), CONCAT('ws', seq), IF(seq % 10 = 0, '" + uid + "', 'o00000000000000000000001'), '" + zone +
      "', 'c', '2026-01-01 00:00:00' + INTERVAL seq MINUTE FROM seq_1_to_500; "
      "INSERT INTO project_user (id, user_id, project_id, role_id, settings_id) SELECT CONCAT('m', LPAD(seq, 23, "
      "'0')), '" + uid + "', CONCAT('p', LPAD(seq, 23, '0')), IF(seq % 10 = 0, 0, IF(seq % 7 = 0, 1, 2)), "
      "CONCAT('s', LPAD(seq, 23, '0')) FROM seq_1_to_500; "
      "INSERT INTO project_user (id, user_id, project_id, role_id, settings_id) SELECT CONCAT('n', LPAD(p.seq * 10 "
      "+ o.seq, 23, '0')), CONCAT('o', LPAD(o.seq, 23, '0')), CONCAT('p', LPAD(p.seq, 23, '0')), IF(o.seq = 1 AND "
      "p.seq % 10 != 0, 0, 2), CONCAT('t', LPAD(p.seq * 10 + o.seq, 23, '0')) FROM seq_1_to_500 p, seq_1_to_3 o; "
      "INSERT INTO project_setting (id) SELECT settings_id FROM project_user;";
  // With 500 workspaces the user creates 50, administers 64 (71 multiples of 7 less the 7 that are
  // also multiples of 70) and is a plain member of 386. Ids of the other members are workspace *
  // 10 + member, so workspace 12 with member 3 gives 123 and none collide. The last insert adds a
  // settings row for each of the 2,000 memberships.
  if (Run(in_db + " -e \"" + seed + "\"") != 0) std::exit(1);
  auto h = adb::OpenDB(Env("TARNI_TEST_MYSQL_USER") + ":" + Env("TARNI_TEST_MYSQL_PASSWORD") + "@tcp(" +
                           Env("TARNI_TEST_MYSQL_HOST") + ":" + Env("TARNI_TEST_MYSQL_PORT") + ")/" + db,
                       0, 4, 4);
  if (!h.ok()) std::exit(1);
  tarni::manager::Store md(*h);
  for (int64_t with_admin : {0, 1}) {
    // Only the last field changes between the two passes; the page and the sort order stay the
    // same, so the two printed rows differ by the administrator lists alone.
    const tarni::manager::ProjectListQuery q{20, 1, "-created", 0, with_admin};
    std::vector<double> cold_ms, warm_ms;
    int64_t total = 0;
    for (int round = 0; round < 5; ++round) {
      (void)cache::DoDel(tarni::manager::keys::Projects(uid));
      (void)cache::DoDel(tarni::manager::keys::ZoneA(zone));
      // Both cache entries are gone before this clock starts, and the second call follows at once
      // with the same query, so it can be served from what the first one stored.
      auto t0 = Clock::now();
      auto cold = md.GetProjects(uid, q);
      cold_ms.push_back(Ms(Clock::now() - t0));
      t0 = Clock::now();
      auto warm = md.GetProjects(uid, q);
      warm_ms.push_back(Ms(Clock::now() - t0));
      // Cold and cached must agree on the total, the page length and the first id, or the timing
      // would compare different answers. The lengths are compared before the first items are read.
      if (!cold.ok() || !warm.ok() || cold->total != 500 || warm->total != 500 ||
          warm->items.size() != cold->items.size() || warm->items[0].id != cold->items[0].id)
        std::exit(1);
      total = cold->total;
    }
    std::printf("GetProjects, first page of %lld workspaces%s (median of 5):\n", static_cast<long long>(total),
                with_admin ? " with administrator lists" : "");
    // This ratio is cold over cached, so larger means the cache gains more, the reverse of the
    // other two figures where smaller favours the layer.
    std::printf("  cold %.1f ms, cached %.2f ms, ratio %.0f\n", Median(cold_ms), Median(warm_ms),
                Median(cold_ms) / Median(warm_ms));
  }
  (void)cache::DoDel(tarni::manager::keys::Projects(uid));
  (void)Run(client + " -e 'DROP DATABASE IF EXISTS " + db + "'");
}

}  // namespace

// With an argument only that figure runs: sessions, quota or projects.
int main(int argc, char** argv) {
  // A word other than the three names matches none of the tests below, so nothing runs and the
  // exit status is 0.
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "sessions") SessionListing();
  if (only.empty() || only == "quota") QuotaReal();
  if (only.empty() || only == "projects") {
    // In a full run SessionListing has already initialised the cache. When this figure runs alone
    // it has to be done here, before the first cache delete.
    if (only == "projects" && !cache::Init(Env("TARNI_TEST_REDIS_URL"), 10, 240, 5, "").ok()) return 1;
    ProjectList();
  }
  return 0;
}
