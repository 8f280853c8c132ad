/*
 * Runs the package expiry poller against a real database and Redis and checks which packages land
 * in its two due-time sets, at what times, and how they are taken out again. The fixture writes
 * package and job rows with chosen times and reads the sets straight from Redis, so expected
 * scores can be computed by hand. Some tests drive the poller directly through `Reload`, its job
 * events or `Check`; the last one starts two pollers on the same keys and lets them compete. Taken
 * packages are observed through a recording watcher registered with the manager.
 */
#include "transfer/service/core/expiry/expiry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "transfer/models/tests/fixture.h"

namespace tarni::transfer::expiry {
namespace {

// Records each announced id and reason in arrival order. `mu` is needed because a served poller
// may announce from another thread while the test polls `Size`.
struct Counter : PackageExpiresWatcher {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  void OnPackageExpires(const std::string& id, const std::string& reason) override {
    std::lock_guard lk(mu);
    seen.emplace_back(id, reason);
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

class ExpiryTest : public models::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    auto pool = utils::cache::NewRedisPool(tarni::testing::RequireRedisUrl());
    // A fatal assertion, since the lines below dereference the pool.
    ASSERT_TRUE(pool.ok());
    env_.store = &store();
    env_.redis = (*pool);
    env_.locks = std::make_shared<utils::lock::RedisMutexFactory>((*pool));
    // A prefix of its own per test keeps leftover sets from other runs on the same Redis out of
    // the exact comparisons below.
    env_.key_prefix = tarni::testing::UniqueName("exp") + ":";
  }

  // A package with an upload job; `finished_at` set makes the upload finished.
  void AddPackage(const std::string& id, int64_t expires, int64_t after_download, int64_t created,
                  std::optional<int64_t> finished_at, int receivers) {
    // `expires` and `after_download` are lifetimes in seconds, while `created` is a Unix time. The
    // tests add them up to get the expected due time.
    Sql("INSERT INTO package (id, project_id, title, expires, expires_after_download, is_deleted, create_at, update_at) "
        "VALUES (?, 'w1', 't', ?, ?, 0, FROM_UNIXTIME(?), NOW())",
        {id, expires, after_download, created});
    // The job id swaps the first two letters of the package id for "up", so it keeps the same
    // length. Packages whose ids differ just in those two letters would therefore collide on the
    // job key.
    Sql("INSERT INTO package_job (id, package_id, operation, user_id, state, finish_at, finish_all_at, is_deleted, "
        "is_disable, create_at, update_at) VALUES (?, ?, 1, 'u1', ?, FROM_UNIXTIME(?), FROM_UNIXTIME(?), 0, 0, "
        "FROM_UNIXTIME(?), NOW())",
        {"up" + id.substr(2), id, finished_at ? 100 : 1, finished_at.value_or(0), finished_at.value_or(0), created});
    // Receivers are download jobs (operation 2). Dropping three characters makes room for "dn" and
    // one digit, so the ids keep their length for up to ten receivers.
    for (int i = 0; i < receivers; ++i)
      Sql("INSERT INTO package_job (id, package_id, operation, user_id, state, is_deleted, is_disable, create_at, "
          "update_at) VALUES (?, ?, 2, ?, 2, 0, 0, NOW(), NOW())",
          {"dn" + std::to_string(i) + id.substr(3), id, "r" + std::to_string(i)});
  }

  // Reads a whole set directly from Redis, independent of the poller's own view. An id that is
  // missing reads as 0 through `operator[]`, which fails an equality check; absence itself is
  // tested with `count`.
  std::map<std::string, int64_t> Members(PackageExpiresByPoll& p, const char* reason) {
    auto r = env_.Redis({"ZRANGE", p.SetKey(reason), "0", "-1", "WITHSCORES"});
    std::map<std::string, int64_t> out;
    // WITHSCORES replies with a flat list of member, score, member, score, so the loop steps by
    // two and needs a full pair.
    for (size_t i = 0; i + 1 < r->elements.size(); i += 2)
      out[r->elements[i].str] = std::stoll(r->elements[i + 1].str);
    return out;
  }

  core::CoreEnv env_;
};

TEST_F(ExpiryTest, ReloadAndEventsFillTheSets) {
  int64_t now = env_.Now();
  AddPackage("aa0000000000000000000001", 86400, 0, now - 100, std::nullopt, 0);      // unfinished: from creation
  AddPackage("aa0000000000000000000002", 86400, 0, now - 100, now - 50, 0);         // finished: from the finish
  AddPackage("aa0000000000000000000003", 0, 0, now - 100, std::nullopt, 0);          // kept forever
  AddPackage("aa0000000000000000000004", 10, -1, now - 100, now - 50, 1);           // after download: -1 is 1 s
  AddPackage("aa0000000000000000000005", 10, 3600, now - 100, now - 50, 0);         // no receivers
  PackageExpiresManage mng;
  // `Serve` is not called here, so nothing polls in the background and the sets change just
  // through the calls below.
  PackageExpiresByPoll poll(env_, std::chrono::seconds(0), &mng);
  ASSERT_TRUE(poll.Reload().ok());
  auto ex = Members(poll, kReasonExpires);
  EXPECT_EQ(ex["aa0000000000000000000001"], now - 100 + 86400);
  EXPECT_EQ(ex["aa0000000000000000000002"], now - 50 + 86400);
  EXPECT_EQ(ex.count("aa0000000000000000000003"), 0u);
  auto ad = Members(poll, kReasonExpiresAfterDownload);
  // The after-download lifetime counts from the upload's finish: finished at now - 50 with -1 read
  // as one second gives now - 49.
  EXPECT_EQ(ad["aa0000000000000000000004"], now - 50 + 1);
  EXPECT_EQ(ad.count("aa0000000000000000000005"), 0u);

  // A new receiver undoes the after-download expiry; deletion leaves both sets.
  models::PackageJob up;
  // The event carries no more than the package and the upload operation, which is enough for the
  // poller to find the entry to remove.
  up.package_id = "aa0000000000000000000004";
  up.operation = 1;
  poll.OnPackageJobUnFinishAll(up);
  EXPECT_EQ(Members(poll, kReasonExpiresAfterDownload).count("aa0000000000000000000004"), 0u);
  poll.OnPackageDelete("aa0000000000000000000001");
  EXPECT_EQ(Members(poll, kReasonExpires).count("aa0000000000000000000001"), 0u);
}

// The package-job events put a package into the sets at the due times of
// its lifetimes, and leave it out where it has none.
TEST_F(ExpiryTest, EventsScheduleTheLifetimes) {
  int64_t now = env_.Now();
  // One row per combination of lifetimes, receivers and event. An empty optional means the package
  // must be absent from that set after the step. With a lifetime of 100, creation at now - 200
  // gives a due time of now - 100, and the finish at now - 10 moves it to now + 90.
  struct Case {
    const char* id;
    int64_t expires, after_download;
    int receivers;
    bool receivers_disabled;
    int event_operation;
    std::optional<int64_t> want_expires_at_create, want_expires_at_finish;
    // The offset counts from the moment `OnPackageJobFinishAll` is called, not from the `now`
    // taken at the top of the test.
    std::optional<int64_t> want_after_download;  // seconds after now
  } cases[] = {
      {"ac0000000000000000000001", 100, 3600, 1, false, 1, now - 200 + 100, now - 10 + 100, 3600},
      {"ac0000000000000000000002", 100, -1, 2, false, 1, now - 200 + 100, now - 10 + 100, 1},  // -1: 1 s
      {"ac0000000000000000000003", 0, 3600, 1, false, 1, std::nullopt, std::nullopt, 3600},   // kept forever
      {"ac0000000000000000000004", 100, 3600, 0, false, 1, now - 200 + 100, now - 10 + 100, std::nullopt},
      {"ac0000000000000000000005", 100, 3600, 1, true, 1, now - 200 + 100, now - 10 + 100, std::nullopt},
      {"ac0000000000000000000006", 100, 0, 1, false, 1, now - 200 + 100, now - 10 + 100, std::nullopt},
      {"ac0000000000000000000007", 100, 3600, 1, false, 2, std::nullopt, std::nullopt, std::nullopt},  // download job
  };
  PackageExpiresManage mng;
  PackageExpiresByPoll poll(env_, std::chrono::seconds(0), &mng);
  // The cases share one poller and one pair of sets; distinct ids keep them from affecting each
  // other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    AddPackage(c.id, c.expires, c.after_download, now - 200, std::nullopt, c.receivers);
    if (c.receivers_disabled) Sql("UPDATE package_job SET is_disable=1 WHERE package_id=? AND operation=2", {c.id});
    poll.OnPackageJobCreate("u1", c.id, c.event_operation);
    auto ex = Members(poll, kReasonExpires);
    if (c.want_expires_at_create) EXPECT_EQ(ex[c.id], *c.want_expires_at_create);
    else EXPECT_EQ(ex.count(c.id), 0u);

    models::PackageJob job;
    job.package_id = c.id;
    job.operation = c.event_operation;
    job.state = 100;
    // The stored upload row stays unfinished, so the new due time can come just from the finish
    // time carried by the event.
    job.finish_at = models::TimePoint(std::chrono::seconds(now - 10));
    poll.OnPackageJobFinish(job, nullptr);
    ex = Members(poll, kReasonExpires);
    if (c.want_expires_at_finish) EXPECT_EQ(ex[c.id], *c.want_expires_at_finish);  // replaces the earlier time
    else EXPECT_EQ(ex.count(c.id), 0u);

    // The clock may move on during the call, so the due time is checked against a range. With
    // readings 1000 and 1001 and a delay of 3600, both 4600 and 4601 pass.
    int64_t before = env_.Now();
    poll.OnPackageJobFinishAll(job);
    int64_t after = env_.Now();
    auto ad = Members(poll, kReasonExpiresAfterDownload);
    if (c.want_after_download) {
      EXPECT_GE(ad[c.id], before + *c.want_after_download);
      EXPECT_LE(ad[c.id], after + *c.want_after_download);
    } else {
      EXPECT_EQ(ad.count(c.id), 0u);
    }
  }
}

TEST_F(ExpiryTest, DueInBothSetsIsTakenOnceAsExpires) {
  PackageExpiresManage mng;
  Counter c;
  mng.AddWatcher(&c);
  // A null watcher must not disturb the announcements to the real one, which the count of two
  // below confirms.
  mng.AddWatcher(nullptr);
  PackageExpiresByPoll poll(env_, std::chrono::seconds(0), &mng);
  // p1 is due in both sets, p2 in one, and p3 lies beyond the times checked. No package rows exist
  // for these ids, so `Check` has to work from the sets alone.
  ASSERT_TRUE(poll.AddPackageExpires("p1", kReasonExpires, 100).ok());
  ASSERT_TRUE(poll.AddPackageExpires("p1", kReasonExpiresAfterDownload, 100).ok());
  ASSERT_TRUE(poll.AddPackageExpires("p2", kReasonExpiresAfterDownload, 150).ok());
  ASSERT_TRUE(poll.AddPackageExpires("p3", kReasonExpires, 10'000).ok());
  auto taken = poll.Check(200);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], std::make_pair(std::string("p1"), std::string(kReasonExpires)));
  EXPECT_EQ(taken[1], std::make_pair(std::string("p2"), std::string(kReasonExpiresAfterDownload)));
  EXPECT_EQ(c.Size(), 2u);
  // Taking p1 as "expires" must also have cleared its after-download entry, or this later check
  // would return it a second time.
  EXPECT_TRUE(poll.Check(300).empty());
  EXPECT_EQ(Members(poll, kReasonExpires).count("p3"), 1u);
}

// Many due packages: each is taken once (those due in both sets as
// "expires"), and the check costs a few round trips per page of them, not
// one per package, so its lock is held for two round trips at a time.
TEST_F(ExpiryTest, ManyDuePackagesAreTakenByPages) {
  struct Case {
    int expires, after_download, in_both;
  };
  // `in_both` reuses the first "e" ids, so it must not exceed `expires`, and it adds nothing to
  // the expected total: 250, 130 and 40 give 380 packages.
  for (const Case& c : {Case{0, 0, 0}, Case{99, 1, 0}, Case{250, 130, 40}, Case{100, 100, 100}}) {
    SCOPED_TRACE(std::to_string(c.expires) + " / " + std::to_string(c.after_download) + " / " +
                 std::to_string(c.in_both));
    // Each case gets empty sets and a fresh counter, set before the poller is built from `env_`.
    env_.key_prefix = tarni::testing::UniqueName("exp") + ":";
    env_.counters = std::make_shared<core::Counters>();
    PackageExpiresManage mng;
    Counter seen;
    mng.AddWatcher(&seen);
    PackageExpiresByPoll poll(env_, std::chrono::seconds(0), &mng);
    for (int i = 0; i < c.expires; ++i)
      ASSERT_TRUE(poll.AddPackageExpires("e" + std::to_string(i), kReasonExpires, 100 + i).ok());
    for (int i = 0; i < c.after_download; ++i)
      ASSERT_TRUE(poll.AddPackageExpires("d" + std::to_string(i), kReasonExpiresAfterDownload, 100 + i).ok());
    for (int i = 0; i < c.in_both; ++i)
      ASSERT_TRUE(poll.AddPackageExpires("e" + std::to_string(i), kReasonExpiresAfterDownload, 100).ok());
    ASSERT_TRUE(poll.AddPackageExpires("later", kReasonExpires, 10'000).ok());
    // Drops the commands spent on filling the sets, so the budget below covers `Check` alone.
    env_.counters->redis = 0;

    auto taken = poll.Check(5000);
    ASSERT_EQ(taken.size(), static_cast<size_t>(c.expires + c.after_download));
    // The map collapses repeated ids, so equal sizes prove that no package was returned twice.
    std::map<std::string, std::string> by_id(taken.begin(), taken.end());
    EXPECT_EQ(by_id.size(), taken.size());  // none twice
    for (int i = 0; i < c.in_both; ++i) EXPECT_EQ(by_id["e" + std::to_string(i)], kReasonExpires);
    EXPECT_EQ(seen.Size(), taken.size());
    // Per set: a read and a removal per full or partial page, and one last
    // read that comes back empty after a full page.
    const uint64_t pages = (c.expires + 99) / 100 + (c.after_download + 99) / 100 + 2;
    EXPECT_LE(env_.counters->redis.load(), 2 * pages);
    EXPECT_EQ(Members(poll, kReasonExpires), (std::map<std::string, int64_t>{{"later", 10'000}}));
    EXPECT_TRUE(Members(poll, kReasonExpiresAfterDownload).empty());
    EXPECT_TRUE(poll.Check(6000).empty());
  }
}

TEST_F(ExpiryTest, TwoInstancesTakeADuePackageOnce) {
  int64_t now = env_.Now();
  // Both are overdue from the start: the first was due at now - 29 by its creation, the second at
  // now - 19 by its finish.
  AddPackage("ab0000000000000000000001", 1, 0, now - 30, std::nullopt, 0);
  AddPackage("ab0000000000000000000002", 1, 0, now - 30, now - 20, 0);
  PackageExpiresManage mng_a, mng_b;
  Counter a, b;
  mng_a.AddWatcher(&a);
  mng_b.AddWatcher(&b);
  // Both pollers use the same store, Redis and key prefix but separate managers, so a package
  // taken twice shows up as two records across `a` and `b`.
  PackageExpiresByPoll pa(env_, std::chrono::seconds(1), &mng_a), pb(env_, std::chrono::seconds(1), &mng_b);
  mng_a.SetImpl(&pa);
  mng_b.SetImpl(&pb);
  mng_a.Serve();
  mng_b.Serve();
  // Waits up to ten seconds for both packages. The extra ticks afterwards give a second take the
  // chance to appear.
  for (int i = 0; i < 100 && a.Size() + b.Size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Several more ticks of both instances.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The loop below reads `seen` without taking `mu`, so it has to come after both pollers are
  // stopped.
  pa.Stop();
  pb.Stop();
  // A multiset keeps repeats, so a package announced by both instances fails the comparison.
  std::multiset<std::string> ids;
  for (auto* c : {&a, &b})
    for (const auto& [id, reason] : c->seen) {
      ids.insert(id);
      EXPECT_EQ(reason, kReasonExpires);
    }
  EXPECT_EQ(ids, (std::multiset<std::string>{"ab0000000000000000000001", "ab0000000000000000000002"}));
}

}  // namespace
}  // namespace tarni::transfer::expiry
