// Packages, files and their jobs against the seeded dataset on the real
// MariaDB and Redis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/tests/dataset.h"

namespace tarni::admin {
namespace {

using testing::At;
using testing::kDay;
using testing::kHour;
using testing::kT0;

using testing::Ids;

class PackageFileTest : public testing::DatasetTest {};

TEST_F(PackageFileTest, PackageFindJoinsFiltersKeysAndPages) {
  PackageRepo repo(shared());
  const testing::Dataset& d = ds_;
  struct Case {
    const char* label;
    std::function<void(PackageQuery&)> set;
    int64_t total;
    std::vector<std::string> ids;
  };
  // Expected ids are in list order. The size case shows the direction: -size gives 400, 300, 200,
  // 100, which is pB1, pA3, pA2, pA1. The totals count the matches before paging, so a page of two
  // can still report 4.
  const std::vector<Case> cases = {
      // The orphan (no workspace row) is in no list with a query.
      {"no key: oldest first", [](PackageQuery&) {}, 4, {d.pA1, d.pA2, d.pA3, d.pB1}},
      {"-create_at: newest first", [](PackageQuery& q) { q.base.orders = {"-create_at"}; }, 4, {d.pB1, d.pA3, d.pA2, d.pA1}},
      {"an empty key: newest first", [](PackageQuery& q) { q.base.orders = {""}; }, 4, {d.pB1, d.pA3, d.pA2, d.pA1}},
      {"title descending", [](PackageQuery& q) { q.base.orders = {"-title"}; }, 4, {d.pA3, d.pA1, d.pA2, d.pB1}},
      {"size column", [](PackageQuery& q) { q.base.orders = {"-size"}; }, 4, {d.pB1, d.pA3, d.pA2, d.pA1}},
      {"live only", [](PackageQuery& q) { q.is_deleted = false; }, 3, {d.pA1, d.pA3, d.pB1}},
      {"deleted only", [](PackageQuery& q) { q.is_deleted = true; }, 1, {d.pA2}},
      {"company", [&](PackageQuery& q) { q.company_id = d.coB; }, 1, {d.pB1}},
      {"workspace", [&](PackageQuery& q) { q.workspace_id = d.wA1; }, 2, {d.pA1, d.pA2}},
      {"filter on the workspace name", [](PackageQuery& q) { q.filter = "banan"; }, 1, {d.pA3}},
      {"filter on the company name", [](PackageQuery& q) { q.filter = "beta_"; }, 1, {d.pB1}},
      // admin uploaded and downloaded pA1: still listed and counted once.
      {"a user's jobs", [&](PackageQuery& q) { q.user_id = d.admin; }, 3, {d.pA1, d.pA2, d.pB1}},
      {"a page of a user's jobs", [&](PackageQuery& q) { q.user_id = d.admin; q.base.limit = 2; q.base.offset = 1; }, 3,
       {d.pA2, d.pB1}},
      {"a user's jobs in a company", [&](PackageQuery& q) { q.user_id = d.admin; q.company_id = d.coA; }, 2, {d.pA1, d.pA2}},
      {"a user's downloads", [&](PackageQuery& q) { q.user_id = d.admin; q.operation = 2; }, 2, {d.pA1, d.pB1}},
      {"operation without user filters nothing", [](PackageQuery& q) { q.operation = 2; }, 4, {d.pA1, d.pA2, d.pA3, d.pB1}},
      {"a page", [](PackageQuery& q) { q.base.orders = {"create_at"}; q.base.limit = 2; q.base.offset = 2; }, 4,
       {d.pA3, d.pB1}},
  };
  // Each case starts from a fresh query, so a filter set by one case cannot carry over into the
  // next.
  for (const auto& c : cases) {
    PackageQuery q;
    c.set(q);
    auto p = repo.Find(&q);
    ASSERT_TRUE(p.ok()) << c.label << ": " << p.error().message;
    EXPECT_EQ(p->total, c.total) << c.label;
    EXPECT_EQ(Ids(p->items), c.ids) << c.label;
    // Cases that set their own limit are done here, because the walk below would overwrite their
    // limit and offset.
    if (q.base.limit > 0) continue;
    // Paged, the same filters and order give the same rows one page after
    // the other, each page with the same total, and nothing past the end.
    // Pages of two, so that a page's rows must also keep their order.
    std::vector<std::string> walked;
    // The bound goes past the total so that a page beyond the end is read too. With 3 matches the
    // offsets are 0, 2 and 4 and the pages hold 2, 1 and 0 rows, which is what the clamp works
    // out.
    for (int64_t offset = 0; offset < c.total + 2; offset += 2) {
      q.base.limit = 2;
      q.base.offset = offset;
      auto page = repo.Find(&q);
      ASSERT_TRUE(page.ok()) << c.label << " at " << offset << ": " << page.error().message;
      EXPECT_EQ(page->total, c.total) << c.label << " at " << offset;
      auto ids = Ids(page->items);
      EXPECT_EQ(static_cast<int64_t>(ids.size()), std::clamp<int64_t>(c.total - offset, 0, 2))
          << c.label << " at " << offset;
      walked.insert(walked.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(walked, c.ids) << c.label << ", paged";
  }
  // Without a query the workspace join plays no part, so the orphan is counted: 5 here against 4
  // in the unfiltered case above. GetByID finds it as well.
  EXPECT_EQ(repo.Find(nullptr)->total, 5);
  auto orphan = repo.GetByID(d.pOrphan);
  ASSERT_TRUE(orphan.ok());
  EXPECT_EQ(orphan->title, "orphan");
  EXPECT_TRUE(IsNotFound(repo.GetByID("nope").error()));
}

TEST_F(PackageFileTest, FileFindCacheAndArchivedSize) {
  FileRepo repo(shared());
  const testing::Dataset& d = ds_;
  // admin also downloaded the file he uploaded: two jobs on fA1a.
  Sql("INSERT INTO file_job (id,file_id,operation,user_id,package_id,start_at,transmission_type) VALUES (?,?,?,?,?,?,?)",
      {testing::Oid(), d.fA1a, 2, d.admin, d.pA1, At(kT0 + 6 * kHour), 1});
  struct Case {
    const char* label;
    std::function<void(FileQuery&)> set;
    int64_t total;
    std::vector<std::string> ids;
  };
  // The filter is a LIKE pattern in which an underscore stands for one character, so a_t finds
  // a.txt, while the dot in c.x is literal and finds nothing. With the extra job above, admin has
  // two jobs on fA1a, yet the file is listed and counted once.
  const std::vector<Case> cases = {
      {"by name", [](FileQuery& q) { q.base.orders = {"name"}; }, 3, {d.fA1b, d.fA1a, d.fB1}},
      {"by name descending", [](FileQuery& q) { q.base.orders = {"-name"}; }, 3, {d.fB1, d.fA1a, d.fA1b}},
      {"a package", [&](FileQuery& q) { q.package_id = d.pA1; q.base.orders = {"name"}; }, 2, {d.fA1b, d.fA1a}},
      {"a filter matching nothing", [](FileQuery& q) { q.filter = "c.x"; }, 0, {}},
      {"a wildcard filter", [](FileQuery& q) { q.filter = "a_t"; }, 1, {d.fA1b}},
      {"a user's jobs, each file once", [&](FileQuery& q) { q.user_id = d.admin; q.base.orders = {"name"}; }, 2,
       {d.fA1a, d.fB1}},
      {"a page of a user's jobs", [&](FileQuery& q) { q.user_id = d.admin; q.base.orders = {"name"}; q.base.limit = 1; q.base.offset = 1; },
       2, {d.fB1}},
      {"a user's uploads", [&](FileQuery& q) { q.user_id = d.admin; q.operation = 1; }, 1, {d.fA1a}},
      {"a user's downloads", [&](FileQuery& q) { q.user_id = d.admin; q.operation = 2; q.base.orders = {"name"}; }, 2,
       {d.fA1a, d.fB1}},
      {"operation alone filters nothing", [](FileQuery& q) { q.operation = 1; }, 3, {}},
  };
  for (const auto& c : cases) {
    FileQuery q;
    c.set(q);
    auto p = repo.Find(&q);
    ASSERT_TRUE(p.ok()) << c.label << ": " << p.error().message;
    EXPECT_EQ(p->total, c.total) << c.label;
    // An empty id list with a nonzero total means that the case gives no order key, so only its
    // total is checked. An empty list with total 0 is still compared.
    if (!c.ids.empty() || c.total == 0) EXPECT_EQ(Ids(p->items), c.ids) << c.label;
  }
  EXPECT_EQ(repo.Find(nullptr)->total, 3);

  const std::string key = FileKey(d.fA1a);
  EXPECT_TRUE(IsNotFound(repo.GetByID("nope").error()));
  // A lookup that finds nothing must leave no cache entry behind, or a row added later under that
  // id could be hidden by it.
  EXPECT_EQ(RedisCli("EXISTS " + FileKey("nope")), "0");
  auto f = repo.GetByID(d.fA1a);
  ASSERT_TRUE(f.ok()) << f.error().message;
  // The row is changed behind the repository's back so that a cached answer can be told from a
  // database read: the second lookup must still say b.txt. Cutting the lifetime to 30 seconds
  // shows that a hit sets it back to 300.
  Sql("UPDATE file SET name='renamed' WHERE id=?", {d.fA1a});
  RedisCli("EXPIRE " + key + " 30");
  auto hit = repo.GetByID(d.fA1a);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->name, "b.txt");
  EXPECT_EQ(hit->create_at, At(kT0));  // the cache keeps the times
  EXPECT_EQ(std::stoi(RedisCli("TTL " + key)), 300);
  // The Redis database outlives the test's own SQL database, so the entry is removed by hand.
  RedisCli("DEL " + key);

  // wA1 holds fA1a and fA1b, 10 + 20 = 30; wB1 adds fB1 with 40. A workspace without files gives
  // 0, not an error. An empty id list means no filter at all, so even the storage row without a
  // file counts: 30 + 40 + 5 = 75.
  EXPECT_EQ(*repo.GetStorageFileSizeByWorkspaceIDs({d.wA1}), 30);
  EXPECT_EQ(*repo.GetStorageFileSizeByWorkspaceIDs({d.wA1, d.wB1}), 70);
  EXPECT_EQ(*repo.GetStorageFileSizeByWorkspaceIDs({d.wA3}), 0);
  EXPECT_EQ(*repo.GetStorageFileSizeByWorkspaceIDs({}), 75);  // every row
}

class JobTest : public testing::DatasetTest {};

TEST_F(JobTest, PackageJobWindowCompanyTransmissionAndNameKey) {
  PackageJobRepo repo(shared());
  const testing::Dataset& d = ds_;
  struct Case {
    const char* label;
    std::function<void(PackageJobQuery&)> set;
    int64_t total;
    std::vector<std::string> ids;
  };
  // Both ends of the window count: dnA1mgr starts exactly at its beginning and upB1 exactly at its
  // end, while upA2 starts 60 seconds too early. dnB1 belongs to both companies, to A through its
  // user and to B through its workspace. The deleted job upA2 is still listed. The name key sorts
  // by package title, so -name puts report before notes.
  const std::vector<Case> cases = {
      // upA3 never started: never listed.
      {"every started job", [](PackageJobQuery& q) { q.base.orders = {"start_at"}; }, 6,
       {d.upA1, d.upA2, d.dnA1mgr, d.dnA1admin, d.upB1, d.dnB1}},
      {"a window", [](PackageJobQuery& q) { q.base.beg = At(kT0 + 2 * kHour); q.base.end = At(kT0 + 4 * kHour); q.base.orders = {"start_at"}; },
       3, {d.dnA1mgr, d.dnA1admin, d.upB1}},
      // Company A: its users' jobs anywhere and any job on its workspaces.
      {"company A", [&](PackageJobQuery& q) { q.company_id = d.coA; q.base.orders = {"start_at"}; }, 5,
       {d.upA1, d.upA2, d.dnA1mgr, d.dnA1admin, d.dnB1}},
      {"company B", [&](PackageJobQuery& q) { q.company_id = d.coB; q.base.orders = {"start_at"}; }, 2, {d.upB1, d.dnB1}},
      {"archive jobs", [](PackageJobQuery& q) { q.transmission_type = 2; }, 1, {d.dnA1admin}},
      {"uploads of two users", [&](PackageJobQuery& q) { q.user_ids = {d.admin, d.badmin}; q.operation = 1; q.base.orders = {"start_at"}; },
       3, {d.upA1, d.upA2, d.upB1}},
      {"a workspace by package title", [&](PackageJobQuery& q) { q.workspace_id = d.wA1; q.base.orders = {"-name", "start_at"}; }, 4,
       {d.upA1, d.dnA1mgr, d.dnA1admin, d.upA2}},
      {"title order without a workspace", [](PackageJobQuery& q) { q.base.orders = {"name", "-start_at"}; q.base.limit = 2; }, 6,
       {d.dnB1, d.upB1}},
  };
  for (const auto& c : cases) {
    PackageJobQuery q;
    // These bounds run from the epoch to now and take in every seeded start time; a case may
    // narrow them, since it is applied afterwards.
    q.base.beg = TimePoint{};
    q.base.end = db::Now();
    c.set(q);
    auto p = repo.Find(&q);
    ASSERT_TRUE(p.ok()) << c.label << ": " << p.error().message;
    EXPECT_EQ(p->total, c.total) << c.label;
    EXPECT_EQ(Ids(p->items), c.ids) << c.label;
  }
  // Without a query even upA3, which has no start time, is counted: 7 instead of 6.
  EXPECT_EQ(repo.Find(nullptr)->total, 7);

  // A deleted job is not found by Get; GetByPackage still returns it.
  EXPECT_TRUE(IsNotFound(repo.Get(d.admin, d.pA2, 1).error()));
  EXPECT_EQ(repo.Get(d.admin, d.pA1, 1)->id, d.upA1);
  // Without an operation the result is split: the upload goes into its own field and the other
  // jobs into the list. pA1 therefore gives upA1 as the upload and the two downloads as jobs.
  auto split = repo.GetByPackage(d.pA2, std::nullopt);
  ASSERT_TRUE(split.ok());
  ASSERT_TRUE(split->upload);
  EXPECT_EQ(split->upload->id, d.upA2);

  split = repo.GetByPackage(d.pA1, std::nullopt);
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split->upload->id, d.upA1);
  EXPECT_EQ(split->jobs.size(), 2u);
  // Asking for downloads alone leaves the upload field unset, so a caller must test it before use.
  split = repo.GetByPackage(d.pA1, 2);
  ASSERT_TRUE(split.ok());
  EXPECT_FALSE(split->upload);
  EXPECT_EQ(split->jobs.size(), 2u);
  // An operation without matching jobs is an empty success, except for uploads: asking for
  // operation 1 where there is none is reported as not found. Asking without an operation on the
  // same package is again an empty success.
  split = repo.GetByPackage(d.pA1, 3);
  ASSERT_TRUE(split.ok());
  EXPECT_FALSE(split->upload);
  EXPECT_TRUE(split->jobs.empty());
  EXPECT_TRUE(IsNotFound(repo.GetByPackage(d.pOrphan, 1).error()));
  EXPECT_TRUE(repo.GetByPackage(d.pOrphan, std::nullopt)->jobs.empty());
}

TEST_F(JobTest, FileJobCompanyOnlyByWorkspaceAndNameKey) {
  FileJobRepo repo(shared());
  const testing::Dataset& d = ds_;
  FileJobQuery q;
  q.base.beg = TimePoint{};
  q.base.end = db::Now();
  // The two matches are the jobs on fA1a in wA1. In the package job list a user's company is
  // enough to match; here only the workspace's company is.
  q.company_id = d.coA;
  auto p = repo.Find(&q);
  ASSERT_TRUE(p.ok()) << p.error().message;
  // A's user downloading on B's workspace is not A's here.
  EXPECT_EQ(p->total, 2);
  q.company_id.clear();
  // The name key means the file name here, not the package title: c.txt comes first in descending
  // order, although its package alpha would come last. The second key then puts badmin's upload at
  // hour 4 before admin's download at hour 5.
  q.base.orders = {"-name", "start_at"};
  p = repo.Find(&q);
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_EQ(p->total, 4);
  EXPECT_EQ(p->items[0].file_id, d.fB1);
  EXPECT_EQ(p->items[0].user_id, d.badmin);
  q.workspace_id = d.wA1;
  q.transmission_type = 2;
  p = repo.Find(&q);
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_EQ(p->total, 1);
  EXPECT_EQ(p->items[0].user_id, d.mgr);
  // Only the end is set. The upload that starts exactly at hour 1 is the one match, so the end
  // belongs to the window.
  q = FileJobQuery{};
  q.base.end = At(kT0 + kHour);
  EXPECT_EQ(repo.Find(&q)->total, 1);

  auto up = repo.Get(d.admin, d.fA1a, 1);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->package_id, d.pA1);
  // In this database admin has only uploaded fA1a; the extra download in the file test went into
  // that test's own database.
  EXPECT_TRUE(IsNotFound(repo.Get(d.admin, d.fA1a, 2).error()));
  auto split = repo.GetByFile(d.fB1, std::nullopt);
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split->upload->user_id, d.badmin);
  ASSERT_EQ(split->jobs.size(), 1u);
  EXPECT_EQ(split->jobs[0].user_id, d.admin);
  EXPECT_TRUE(IsNotFound(repo.GetByFile(d.fA1b, 1).error()));
}

// A users filter takes any number of ids: a list longer than one
// statement's 65,535 placeholders (a company's every user) gives the page,
// the count and the export's ids that the short list gives, with ids
// compared as the column compares them.
TEST_F(JobTest, UsersFilterOfAnyLengthListsTheSameJobs) {
  PackageJobRepo repo(shared());
  const testing::Dataset& d = ds_;
  // Builds a list of n ids with the wanted ones in the middle, so that they are found neither
  // first nor last. For n = 10000 and two wanted ids there are 9998 fillers, 4999 on each side;
  // for n = 2 there are none.
  auto padded = [](std::vector<std::string> wanted, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i + wanted.size() < n; ++i) out.push_back("nobody-" + std::to_string(i));
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size() / 2), wanted.begin(), wanted.end());
    return out;
  };
  // The upper-case copy matches the stored id only if ids are compared without regard to case, so
  // comparing them byte by byte in C++ would lose upB1.
  std::string upper = d.badmin;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // With the overlong id added below, the lists hold 3, 10001, 10002 and 70001 ids. The last is
  // more than one statement's placeholders can carry.
  for (size_t n : {size_t{2}, size_t{10000}, size_t{10001}, size_t{70000}}) {
    PackageJobQuery q;
    q.base.beg = TimePoint{};
    q.base.end = db::Now();
    q.operation = 1;
    q.base.orders = {"start_at"};
    q.user_ids = padded({d.admin, upper}, n);
    q.user_ids.push_back(std::string(2000, 'x'));  // longer than any id: matches none
    auto p = repo.Find(&q);
    ASSERT_TRUE(p.ok()) << n << " ids: " << p.error().message;
    EXPECT_EQ(p->total, 3) << n << " ids";
    EXPECT_EQ(Ids(p->items), (std::vector<std::string>{d.upA1, d.upA2, d.upB1})) << n << " ids";
    // With a limit of 2 the total must stay 3, since it counts the matches and not the ids on the
    // page.
    q.base.limit = 2;
    auto ids = repo.FindIDs(q);
    ASSERT_TRUE(ids.ok()) << n << " ids: " << ids.error().message;
    EXPECT_EQ(ids->total, 3) << n << " ids";
    EXPECT_EQ(ids->ids, (std::vector<std::string>{d.upA1, d.upA2})) << n << " ids";
    // A list in which no id matches must give no jobs. Dropping the filter instead would list
    // everybody's uploads.
    q.user_ids = padded({}, n);
    EXPECT_EQ(repo.Find(&q)->total, 0) << n << " ids, none of them a user";
  }
}

// Jobs tied on every order key come in the order of their ids, in the last
// key's direction, so that walking the pages gives each of them once.
TEST_F(JobTest, TiedJobsComeOncePerWalkInIdOrder) {
  // The seeded jobs start no later than hour 5, so a window on this one instant holds just the
  // rows added here.
  const TimePoint tied = At(kT0 + 50 * kHour);
  // Multiplying by 37 modulo 101, a prime, turns 1 to 100 into the same numbers in another order:
  // 37, 74, 10 and so on. The ids are thus inserted out of order, and rows returned in insertion
  // order would fail the comparison. seq_1_to_100 is a MariaDB sequence table.
  Sql("INSERT INTO package_job (id,package_id,operation,user_id,state,start_at,transmission_type) "
      "SELECT CONCAT('tj', LPAD((seq * 37) MOD 101, 22, '0')), CONCAT('tp', seq), 2, ?, 2, ?, 1 FROM seq_1_to_100",
      {ds_.admin, tied});
  Sql("INSERT INTO file_job (id,file_id,operation,user_id,package_id,state,start_at,transmission_type) "
      "SELECT CONCAT('tk', LPAD((seq * 37) MOD 101, 22, '0')), CONCAT('tf', seq), 2, ?, 'tp', 2, ?, 1 FROM seq_1_to_100",
      {ds_.admin, tied});
  PackageJobRepo pkg_jobs(shared());
  FileJobRepo file_jobs(shared());
  // The last key decides the direction of the ids: start_at followed by -state expects them
  // descending. State is 2 in all the added rows and finish_at is unset, so these keys are ties as
  // well.
  struct Case {
    std::vector<std::string> keys;
    bool descending;
  } cases[] = {{{"-start_at"}, true}, {{"start_at"}, false}, {{"state"}, false}, {{"-state"}, true},
               {{"start_at", "-state"}, true}, {{"-finish_at"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.back());
    // The expected walk holds the 22 digits of each id without its two-letter prefix, so one list
    // serves both package and file jobs.
    std::vector<std::string> want;
    for (int i = 1; i <= 100; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%022d", i);
      want.push_back(id);
    }
    if (c.descending) std::reverse(want.begin(), want.end());
    std::vector<std::string> pkg_walk, file_walk;
    // 100 is not a multiple of 7, so the walk takes 15 pages and the last, at offset 98, holds two
    // rows. A row repeated or skipped at a page border shows up in the comparison.
    for (int64_t offset = 0; offset < 100; offset += 7) {
      JobQuery q;
      // A window whose two ends are equal still matches, because both ends are inclusive.
      q.base.beg = q.base.end = tied;
      q.base.orders = c.keys;
      q.base.limit = 7;
      q.base.offset = offset;
      auto p = pkg_jobs.Find(&q);
      ASSERT_TRUE(p.ok()) << p.error().message;
      EXPECT_EQ(p->total, 100);
      for (const auto& j : p->items) pkg_walk.push_back(j.id.substr(2));
      auto f = file_jobs.Find(&q);
      ASSERT_TRUE(f.ok()) << f.error().message;
      EXPECT_EQ(f->total, 100);
      for (const auto& j : f->items) file_walk.push_back(j.id.substr(2));
    }
    EXPECT_EQ(pkg_walk, want);
    EXPECT_EQ(file_walk, want);
  }
}

// The other paged lists order tied rows by their unique column too: a walk
// through the pages of packages, users and security groups created at one
// instant gives each of them once, in that column's order.
TEST_F(JobTest, TiedRowsOfOtherListsComeOncePerWalk) {
  const TimePoint tied = At(kT0 + 60 * kHour);
  Sql("INSERT INTO package (id,project_id,title,is_deleted,create_at,update_at) "
      "SELECT CONCAT('tq', LPAD((seq * 37) MOD 101, 22, '0')), ?, 'same', 0, ?, ? FROM seq_1_to_100",
      {ds_.wA1, tied, tied});
  Sql("INSERT INTO user (user_id,user_name,password,company_id,company_role,create_at,update_at) "
      "SELECT CONCAT('tu', LPAD((seq * 37) MOD 101, 22, '0')), 'same', 'x', ?, 1, ?, ? FROM seq_1_to_100",
      {ds_.coC, tied, tied});
  Sql("INSERT INTO security_group (sg_id,name,company_id,create_at,update_at) "
      "SELECT CONCAT('tg', LPAD((seq * 37) MOD 101, 22, '0')), 'same', ?, ?, ? FROM seq_1_to_100",
      {ds_.coC, tied, tied});
  PackageRepo packages(shared());
  UserRepo users(shared());
  SecurityGroupRepo groups(shared());
  using Walk = std::function<std::vector<std::string>(const std::vector<std::string>& keys, int64_t offset)>;
  // One page of 7 of a list: the listed rows' unique ids without their prefix.
  auto pager = [](auto& repo, auto query, auto id_of) -> Walk {
    // The repository is held by reference and must outlive the returned function. The query is
    // copied, and each page changes a copy of its own, so the calls do not affect one another.
    return [&repo, query, id_of](const std::vector<std::string>& keys, int64_t offset) {
      auto q = query;
      q.base.orders = keys;
      q.base.limit = 7;
      q.base.offset = offset;
      auto p = repo.Find(&q);
      // An ASSERT macro returns without a value and cannot be used in a function that returns a
      // list, so a failed page is recorded and comes back empty.
      EXPECT_TRUE(p.ok()) << p.error().message;
      std::vector<std::string> ids;
      if (p.ok())
        for (const auto& x : p->items) ids.push_back(id_of(x).substr(2));
      return ids;
    };
  };
  // wA1 also holds pA1 and pA2. The added packages share the title same, and tq occurs only in
  // their ids, so this filter picks them by id and leaves the seeded ones out.
  PackageQuery pq;
  pq.workspace_id = ds_.wA1;
  pq.filter = "tq";
  // Company C starts with no users and no security groups, so filtering by company is enough to
  // get only the added rows.
  UserQuery uq;
  uq.company_id = ds_.coC;
  SecurityGroupQuery gq;
  gq.company_id = ds_.coC;
  const Walk package_page = pager(packages, pq, [](const Package& x) { return x.id; });
  const Walk user_page = pager(users, uq, [](const User& x) { return x.id; });
  // A group is identified by its sg_id here, as its id field is the number that the database
  // counts up.
  const Walk group_page = pager(groups, gq, [](const SecurityGroup& x) { return x.sg_id; });
  struct Case {
    const char* list;
    const Walk* page;
    std::vector<std::string> keys;
    bool descending;
    bool in_insert_order;  // the unique column is an auto-increment id, not the listed key
  } cases[] = {{"packages", &package_page, {"-create_at"}, true, false}, {"packages", &package_page, {}, false, false},
               {"packages", &package_page, {"name"}, false, false},      {"users", &user_page, {"create_at"}, false, false},
               {"users", &user_page, {"-company_role"}, true, false},    {"users", &user_page, {"-name"}, true, false},
               {"groups", &group_page, {"-create_at"}, true, true},      {"groups", &group_page, {"name"}, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " " + (c.keys.empty() ? "" : c.keys.back()));
    std::vector<std::string> want;
    for (int i = 1; i <= 100; ++i) {
      char id[32];
      // Groups tie on that number, so they come in the order of insertion. The i-th row carries i
      // * 37 modulo 101, which makes the expected walk begin 37, 74, 10; the other lists expect 1,
      // 2, 3.
      std::snprintf(id, sizeof id, "%022d", c.in_insert_order ? (i * 37) % 101 : i);
      want.push_back(id);
    }
    if (c.descending) std::reverse(want.begin(), want.end());
    std::vector<std::string> walk;
    for (int64_t offset = 0; offset < 100; offset += 7) {
      auto ids = (*c.page)(c.keys, offset);
      walk.insert(walk.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(walk, want);
  }
}

}  // namespace
}  // namespace tarni::admin
