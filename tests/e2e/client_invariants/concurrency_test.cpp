// The transfer program's client routes when the same request arrives many
// times at once, spread over two transfer programs on one database and one
// Redis, against the real manager: each case fires one request from threads
// released by one barrier, several rounds, then checks the answers and the
// stored rows.
#include "tests/e2e/client_invariants/world.h"

namespace tarni::manager::testing {
namespace {

// Each case is repeated with fresh data because a race may not show up in a single attempt.
constexpr int kRounds = 3;
// This limit is in MiB, as it is written into the profile, while the company quota below is in
// bytes. Both leave room for exactly five files of 10 MiB.
constexpr uint64_t kArchiveLimitMiB = 50;
constexpr uint64_t kCompanyQuota = 50 * kMiB;

// What one round made for its request.
struct Round {
  // The enterprise cases keep the id of the round's workspace in extra; the express cases leave it
  // empty.
  std::string package, file, extra;
};

// prepare runs once per round, creates the data and returns the single request that all threads
// send. It records the ids in the Round, which check then uses to find the stored rows.
struct Case {
  const char* name;
  int parallel;
  std::function<Request(Round&)> prepare;
  std::function<void(const Round&, const std::vector<Answer>&)> check;
};

// A body that is no JSON object, or one without an errno, counts as 0, which CountOf in turn takes
// as "any error number".
int64_t Errno(const Answer& a) {
  Json j = a.Json();
  return j.is_object() ? j.value("errno", int64_t(0)) : 0;
}

// How many answers had this status (and errno, when not 0).
int CountOf(const std::vector<Answer>& answers, int status, int64_t err = 0) {
  int n = 0;
  for (const auto& a : answers)
    if (a.status == status && (err == 0 || Errno(a) == err)) ++n;
  return n;
}

std::string Bodies(const std::vector<Answer>& answers) {
  std::map<std::string, int> seen;
  // Equal answers are merged into one line with their count, so 16 threads may give just "5 x 200
  // ..." and "11 x 500 ...". Answers that differ in an id stay separate, and long bodies are cut
  // to 200 characters.
  for (const auto& a : answers) ++seen[std::to_string(a.status) + " " + a.body.substr(0, 200)];
  std::string out;
  for (const auto& [k, n] : seen) out += "\n  " + std::to_string(n) + " x " + k;
  return out;
}

class ClientConcurrency : public ClientWorld {
 protected:
  void SetUp() override {
    // The creator may store 100 MiB more.
    SetUpWorld(2, "max_available_traffic = " + std::to_string(int64_t{1} << 40));
    if (HasFatalFailure()) return;
    sender_ = NewUser("sender");
    for (auto* m : {&m1_, &m2_, &m3_}) *m = NewUser("member");
    // The limit is 1 TiB and the used amount is set 100 MiB below it, so a single file of 200 MiB
    // cannot fit.
    Quota(sender_, int64_t{1} << 40, (int64_t{1} << 40) - int64_t(100 * kMiB));
  }
  // The lambda changes the profile the transfer programs are started with, so they share one mode
  // and one archive limit.
  void Start(const std::string& mode) {
    StartTransfers(tdb_->source() + "?parseTime=true", tarni::testing::RequireRedisUrl(),
                   [&](tarni::testing::Profile& p) {
                     p["global"]["mode"] = mode;
                     p["global"]["max_archive_size"] = std::to_string(kArchiveLimitMiB);
                   });
    if (HasFatalFailure()) return;
    // The sign-in needs running transfer programs, and its token is used by every request the
    // cases build.
    token_ = SignInAndBind(sender_);
  }

  // A package of the sender in `ws` for `receivers`; `num_files` above the
  // files given leaves it open.
  Round NewPackage(const std::string& ws, std::vector<std::string> receivers, Json files, int num_files = 0) {
    Json req = {{"project_id", ws}, {"title", "t"}, {"num_files", num_files}, {"receivers", receivers},
                {"files", files}};
    Answer a = Client(0, {"POST", "/packages", req, token_});
    EXPECT_EQ(a.status, 200) << a.body;
    Json j = a.Json();
    Round r;
    r.package = j.value("id", "");
    // Only the first file's id is kept, and it stays empty for a package created without files.
    if (j["files"].is_array() && !j["files"].empty()) r.file = j["files"][0].value("Id", "");
    return r;
  }

  // The extra text is appended to the query as SQL. Without it disabled rows are counted too, so
  // comparing both counts tells a disabled recipient from an absent one.
  int64_t Receivers(const std::string& pkg, const std::string& user, const char* extra = "") {
    return Int(std::string("SELECT COUNT(*) FROM package_job WHERE package_id=? AND operation=2 AND user_id=?") + extra,
               {pkg, user});
  }

  // Every case, kRounds times; a case's first failing round ends that case.
  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases)
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
        // The count is taken before the round, so failures from earlier cases do not end this one.
        const int before = Failures();
        // The binding is renewed in each round, since a long run of cases would outlast it.
        Bind(sender_, token_);  // a binding lasts 60 s
        Round r;
        Request q = c.prepare(r);
        // If preparing failed fatally, the request may refer to data that does not exist, so the
        // whole run ends here.
        if (::testing::Test::HasFatalFailure()) return;
        std::vector<Answer> answers = Together(q, c.parallel);
        c.check(r, answers);
        // Failures made while preparing count as well. The break leaves only the loop over rounds,
        // so the next case still runs.
        if (Failures() > before) {
          ADD_FAILURE() << c.name << ": answers:" << Bodies(answers);
          break;
        }
      }
  }

  static int Failures() {
    // GoogleTest records no part for a passing EXPECT, so this number rises when a check fails. An
    // explicit SUCCEED in a check would raise it too and look like a failure to Run.
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  std::string sender_, m1_, m2_, m3_, token_;
};

TEST_F(ClientConcurrency, ExpressMode) {
  Start("express");
  ASSERT_FALSE(HasFailure());
  const std::string ws = NewWorkspace(sender_, {m1_, m2_, m3_});
  // A separate workspace serves the archive limit case, so its files are not mixed with those of
  // the other cases.
  const std::string archive_ws = NewWorkspace(sender_, {m1_}, 2);
  auto recipients = [this](const Round& r, Json body) {
    return Request{"PUT", "/packages/" + r.package + "/recipients", std::move(body), token_};
  };
  const std::vector<Case> cases = {
      {"identical additions of a new recipient", 32,
       [&](Round& r) {
         // m2 starts outside the package, so 32 threads race to insert the same first row.
         r = NewPackage(ws, {m1_}, {File("a", 10)});
         return recipients(r, {{"add_users", {m2_}}});
       },
       [&](const Round& r, const std::vector<Answer>& a) {
         EXPECT_EQ(CountOf(a, 200), int(a.size()));
         // The two counts together rule out both a duplicate and an extra disabled row.
         EXPECT_EQ(Receivers(r.package, m2_), 1);
         EXPECT_EQ(Receivers(r.package, m2_, " AND is_disable=0"), 1);
       }},
      {"re-adding a recipient", 16,
       [&](Round& r) {
         // m1 is already a recipient, so the requests must succeed without adding a second row.
         r = NewPackage(ws, {m1_}, {File("a", 10)});
         return recipients(r, {{"add_users", {m1_}}});
       },
       [&](const Round& r, const std::vector<Answer>& a) {
         EXPECT_EQ(CountOf(a, 200), int(a.size()));
         EXPECT_EQ(Receivers(r.package, m1_, " AND is_disable=0"), 1);
       }},
      {"adding and removing one recipient", 16,
       [&](Round& r) {
         r = NewPackage(ws, {m1_, m2_}, {File("a", 10)});
         // The same user stands in both lists of one request, and the checks below show that the
         // removal wins.
         return recipients(r, {{"add_users", {m1_}}, {"remove_users", {m1_}}});
       },
       [&](const Round& r, const std::vector<Answer>& a) {
         EXPECT_EQ(CountOf(a, 200), int(a.size()));
         // The row is kept and marked as disabled, not deleted, and m2's row must remain active.
         EXPECT_EQ(Receivers(r.package, m1_), 1);
         EXPECT_EQ(Receivers(r.package, m1_, " AND is_disable=1"), 1);
         EXPECT_EQ(Receivers(r.package, m2_, " AND is_disable=0"), 1);
       }},
      {"a refused change changes nothing", 16,
       [&](Round& r) {
         r = NewPackage(ws, {m1_}, {File("a", 10)});
         // m3 is a member but never was a recipient of the package.
         return recipients(r, {{"add_users", {m2_}}, {"remove_users", {m3_}}});
       },
       [&](const Round& r, const std::vector<Answer>& a) {
         EXPECT_EQ(CountOf(a, 404, 108), int(a.size()));
         // The valid half of the request must not survive the invalid half: adding m2 leaves no
         // row, although m2 could have been added alone.
         EXPECT_EQ(Receivers(r.package, m2_), 0);
         EXPECT_EQ(Receivers(r.package, m1_, " AND is_disable=0"), 1);
       }},
      {"first upload requests for one segment", 16,
       [&](Round& r) {
         r = NewPackage(ws, {m1_}, {File("data.bin", 3 * kMiB)});
         // The segment is named by the file's id followed by "-1".
         return Request{"POST", "/files/" + r.file + "/transfer", {{"op", "upload"}, {"segments", {r.file + "-1"}}},
                        token_};
       },
       [&](const Round& r, const std::vector<Answer>& a) {
         // A thread may be turned away with 403 and errno 115 while another is at work, but no
         // other outcome is accepted and at least one thread must succeed.
         EXPECT_EQ(CountOf(a, 200) + CountOf(a, 403, 115), int(a.size()));
         EXPECT_GE(CountOf(a, 200), 1);
         std::set<std::string> tasks;
         for (const auto& x : a)
           if (x.status == 200) {
             tasks.insert(x.Json().value("task_id", ""));
             EXPECT_EQ(x.Json()["segments"], Json::array({r.file + "-1"})) << x.body;
           }
         // All successful answers must name the same task, which matches the single task row and
         // the single upload call to the zone checked next.
         EXPECT_EQ(tasks.size(), 1u);
         EXPECT_EQ(Int("SELECT COUNT(*) FROM task WHERE file_id=?", {r.file}), 1);
         EXPECT_EQ(zone_.Calls("/upload " + r.file), 1);
       }},
      {"added files beyond the archive size limit", 16,
       [&](Round& r) {
         // The package announces 40 files and has none, so it stays open while 16 threads add one
         // file each.
         r = NewPackage(archive_ws, {}, Json::array(), 40);
         return Request{"PUT", "/packages/" + r.package + "/files", {{"files", {File("part", 10 * kMiB)}}}, token_};
       },
       [&](const Round& r, const std::vector<Answer>& a) {
         // 50 / 10 gives 5, so 5 of the 16 requests fit and 11 are refused with errno 312.
         const int fit = int(kArchiveLimitMiB / 10);
         EXPECT_EQ(CountOf(a, 200), fit);
         EXPECT_EQ(CountOf(a, 500, 312), int(a.size()) - fit);
         EXPECT_EQ(Int("SELECT COUNT(*) FROM file WHERE package_id=?", {r.package}), fit);
         // The package's own size must agree with its file rows: 5 files of 10 MiB make 52428800
         // bytes. An update lost between two threads would show up here.
         EXPECT_EQ(Int("SELECT size FROM package WHERE id=?", {r.package}), int64_t(fit * 10 * kMiB));
       }},
      {"added files beyond the storage quota", 16,
       [&](Round& r) {
         r = NewPackage(ws, {m1_}, Json::array(), 40);
         // Each request alone exceeds the 100 MiB the sender has left, so the outcome does not
         // depend on which thread comes first.
         return Request{"PUT", "/packages/" + r.package + "/files", {{"files", {File("big", 200 * kMiB)}}}, token_};
       },
       [&](const Round& r, const std::vector<Answer>& a) {
         EXPECT_EQ(CountOf(a, 403, 112), int(a.size()));
         EXPECT_EQ(Int("SELECT COUNT(*) FROM file WHERE package_id=?", {r.package}), 0);
       }},
  };
  Run(cases);
}

TEST_F(ClientConcurrency, EnterpriseMode) {
  Start("enterprise");
  ASSERT_FALSE(HasFailure());
  // Each round a company of its own with room for five 10 MiB files.
  auto company_ws = [&] {
    const std::string company = appkit::GetMongoObjectId();
    Sql("INSERT INTO company (id, name, account_quota, storage_quota, create_at, update_at) "
        "VALUES (?, ?, 100, ?, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
        {company, "company-" + company, int64_t(kCompanyQuota)});
    return NewWorkspace(sender_, {m1_}, 0, company);
  };
  auto company_used = [&](const std::string& ws) {
    // Starts from the given workspace, finds its company and adds up the packages of all the
    // company's workspaces that are not deleted. COALESCE turns the NULL that SUM gives for no
    // packages into 0.
    return Int("SELECT COALESCE(SUM(p.size), 0) FROM package p JOIN project w ON p.project_id = w.id "
               "JOIN project c ON c.company_id = w.company_id WHERE c.id = ? AND p.is_deleted = 0",
               {ws});
  };
  // 52428800 / 10485760 = 5, so five requests fit and fill the quota exactly.
  const int fit = int(kCompanyQuota / (10 * kMiB));
  const std::vector<Case> cases = {
      {"new packages beyond the company's storage", 16,
       [&](Round& r) {
         // The workspace id is stored first because the request built next refers to it.
         r.extra = company_ws();
         return Request{"POST", "/packages",
                        {{"project_id", r.extra}, {"title", "t"}, {"receivers", {m1_}},
                         {"files", {File("part", 10 * kMiB)}}},
                        token_};
       },
       [&](const Round& r, const std::vector<Answer>& a) {
         // With 16 threads, 5 succeed and 11 get errno 291. More than 5 would mean that threads
         // checked the free space before seeing each other's packages.
         EXPECT_EQ(CountOf(a, 200), fit);
         EXPECT_EQ(CountOf(a, 500, 291), int(a.size()) - fit);
         EXPECT_EQ(Int("SELECT COUNT(*) FROM package WHERE project_id=?", {r.extra}), fit);
         EXPECT_EQ(company_used(r.extra), int64_t(kCompanyQuota));
       }},
      {"added files beyond the company's storage", 16,
       [&](Round& r) {
         r.extra = company_ws();
         // NewPackage returns a Round without the workspace id, so the round is rebuilt from the
         // new package and the old id. The right side is evaluated before the assignment
         // overwrites r.
         r = Round{NewPackage(r.extra, {m1_}, Json::array(), 40).package, "", r.extra};
         return Request{"PUT", "/packages/" + r.package + "/files", {{"files", {File("part", 10 * kMiB)}}}, token_};
       },
       [&](const Round& r, const std::vector<Answer>& a) {
         EXPECT_EQ(CountOf(a, 200), fit);
         EXPECT_EQ(CountOf(a, 500, 291), int(a.size()) - fit);
         // All additions go to one package here, so the file rows are counted, whereas the
         // previous case counts packages.
         EXPECT_EQ(Int("SELECT COUNT(*) FROM file WHERE package_id=?", {r.package}), fit);
         EXPECT_EQ(company_used(r.extra), int64_t(kCompanyQuota));
       }},
  };
  Run(cases);
}

}  // namespace
}  // namespace tarni::manager::testing
