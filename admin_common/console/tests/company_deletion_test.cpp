// Company deletion against MariaDB and Redis, with a manager stand-in that
// deletes the workspaces it is asked to delete: the delete route's checks
// and claim, the progress record DeleteProcess writes page by page, and the
// marker's life through the progress reads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "admin_common/console/company_deletion.h"
#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/tests/fixture.h"
#include "admin_common/tests/loopback.h"
#include "utils/appkit/cache/cache.h"

namespace tarni::admin::console {
namespace {

using admin::testing::Recorder;

// Manager plays the remote side, Core connects a CompanyDeletion to it, and the enqueue callback
// only notes the task, so nothing runs in the background. A test therefore drives the stages
// itself: DeleteCompany claims and queues, DeleteProcess does the work in the test's own thread,
// and GetDeleteTasks reads the record. The company's marker in Redis links these stages, and co_
// names the company that the helpers act on.
class CompanyDeletionTest : public admin::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    NewCompany();
    companies_ = std::make_unique<CompanyRepo>(shared(), shared());
    workspaces_ = std::make_unique<WorkspaceRepo>(shared());
  }
  // Some tests end with the marker still alive, for example after a failed task, and it would
  // otherwise stay in Redis until it expires.
  void TearDown() override {
    (void)appkit::cache::DoDel(DeleteMarkerKey(co_));
    DbTest::TearDown();
  }

  // A company with one zone binding and one user, its administrator.
  void NewCompany() {
    // Replaces co_ and user_, so later helper calls and the marker removal in TearDown apply to
    // the newest company only.
    co_ = NewId();
    user_ = NewId();
    Sql("INSERT INTO company (id, name, account_quota) VALUES (?, ?, 5)", {co_, "del-" + co_});
    Sql("INSERT INTO company_zone (company_id, zone_id) VALUES (?, 'z1')", {co_});
    Sql("INSERT INTO `user` (user_id, user_name, password, email, account, company_id, company, company_role) VALUES "
        "(?, 'u', '', ?, ?, ?, 'del', 3)",
        {user_, user_ + "@x.test", user_, co_});
  }

  void AddWorkspaces(int n) {
    for (int i = 0; i < n; ++i)
      Sql("INSERT INTO project (id, name, company_id, zone_id, storage_quota) VALUES (?, ?, ?, 'z1', 0)",
          {NewId(), "w" + std::to_string(i), co_});
  }

  // The manager: kick-out answers `kick_status`; each workspace deletion
  // notes the progress stored at that moment and deletes the row.
  std::unique_ptr<Recorder> Manager(int kick_status = 200) {
    return std::make_unique<Recorder>([this, kick_status](const std::string& req) {
      if (req.rfind("POST /manager_private/api/v1/kick_out_by_company", 0) == 0) {
        ++kicks_;
        return kick_status == 200 ? Recorder::Reply(200, "{}")
                                  : Recorder::Reply(kick_status, R"({"errno":245,"errmsg":"manager says no"})");
      }
      const std::string del = "DELETE /manager_private/api/v1/projects/";
      if (req.rfind(del, 0) == 0) {
        // The id runs from the end of the prefix to the next space: "DELETE
        // /manager_private/api/v1/projects/abc HTTP/1.1" yields "abc".
        std::string id = req.substr(del.size(), req.find(' ', del.size()) - del.size());
        auto rec = appkit::cache::DoGetJson(task_seen_);
        {
          std::lock_guard<std::mutex> g(mu_);
          // A record without progress notes -1 and an unreadable one -2. Neither is an expected
          // value, so a lost record fails the comparison instead of passing as 0.
          progress_at_delete_.push_back(rec.ok() ? rec->value("progress", -1) : -2);
        }
        (void)shared()->Exec("DELETE FROM project WHERE id=?", {id});
        return Recorder::Reply(200, "{}");
      }
      return Recorder::Reply(404, R"({"errno":1,"errmsg":"no such route"})");
    });
  }

  CompanyDeletion Core(Recorder& mng) {
    // The client is kept in the fixture so that it outlives the returned object. A second call
    // destroys the previous client, so a CompanyDeletion made earlier must be finished with by
    // then.
    mng_ = std::make_unique<rpc::ManageRPC>(rpc::ClientOptions{mng.url(), "key", std::chrono::seconds(5)});
    return CompanyDeletion(*companies_, *workspaces_, *mng_, AdminErrors(),
                           [this](const std::string& task, const std::string& company) {
                             std::lock_guard<std::mutex> g(mu_);
                             queued_.push_back({task, company});
                           });
  }

  // Gives a null value when the record is missing or unreadable; calling value() on that throws,
  // which fails the test at that point.
  nlohmann::json Stored(const std::string& task) {
    auto j = appkit::cache::DoGetJson(task);
    return j.ok() ? *j : nlohmann::json();
  }

  std::string co_, user_;
  std::unique_ptr<CompanyRepo> companies_;
  std::unique_ptr<WorkspaceRepo> workspaces_;
  std::unique_ptr<rpc::ManageRPC> mng_;
  // Guards queued_ and progress_at_delete_ while callbacks and handlers append to them. The tests
  // read both after the calls that fill them have returned.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> queued_;
  std::vector<int64_t> progress_at_delete_;
  // Must be set before DeleteProcess runs, because the manager's handler looks up the progress
  // under this id.
  std::string task_seen_;
  std::atomic<int> kicks_{0};
};

TEST_F(CompanyDeletionTest, ProgressPageByPageThenTheCompanyIsGone) {
  struct Case {
    int workspaces;
    std::vector<int64_t> progress_at_delete;  // the stored progress as each workspace is deleted
  } cases[] = {
      {0, {}},
      {10, std::vector<int64_t>(10, 0)},  // one page: no step between 0 and 100
      {25, [] {
         // With 25 workspaces the first ten deletions see 0, the next ten see 39 and the last five
         // see 79. That is one below the plain shares of 10/25 = 40 and 20/25 = 80 percent.
         std::vector<int64_t> v(10, 0);
         v.insert(v.end(), 10, 39);
         v.insert(v.end(), 5, 79);
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspaces);
    NewCompany();
    AddWorkspaces(c.workspaces);
    auto mng = Manager();
    auto core = Core(*mng);
    auto r = core.DeleteCompany(co_);
    ASSERT_FALSE(r.error) << r.error->Text();
    std::string task = r.body.at("task_id");
    EXPECT_EQ(task.size(), 24u);
    ASSERT_EQ(queued_.size(), 1u);
    EXPECT_EQ(queued_[0], std::make_pair(task, co_));
    // Emptied so that the repeated request further down can be shown to queue nothing.
    queued_.clear();
    // Users released and blacklisted at once, before the task runs.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM `user` WHERE company_id=?", {co_}), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM yw_black_list WHERE user_id=? AND operate_id='admin'", {user_}), 1);
    EXPECT_EQ(kicks_.load(), 1);
    // If the repeated request below logged the users out again, the next case would count 2 here.
    kicks_ = 0;
    // Readable before the worker has taken it.
    auto before = core.GetDeleteTasks(task);
    ASSERT_FALSE(before.error);
    EXPECT_EQ(before.body, nlohmann::json::parse(R"({"state":1,"progress":0,"errno":0,"errmsg":""})"));

    task_seen_ = task;
    progress_at_delete_.clear();
    ASSERT_TRUE(core.DeleteProcess(task, co_).ok());
    EXPECT_EQ(progress_at_delete_, c.progress_at_delete);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM company WHERE id=?", {co_}), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM company_zone WHERE company_id=?", {co_}), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM project WHERE company_id=?", {co_}), 0);

    // While the marker lives a second request answers the same task.
    auto again = core.DeleteCompany(co_);
    ASSERT_FALSE(again.error);
    // The company row is already gone, so the marker must be consulted before the company is
    // looked up; otherwise this would answer kCompanyNotExist.
    EXPECT_EQ(again.body.at("task_id"), task);
    EXPECT_TRUE(queued_.empty());

    // This read has to follow the repeated request, since it ends the marker that the request
    // relies on.
    auto done = core.GetDeleteTasks(task);
    ASSERT_FALSE(done.error);
    EXPECT_EQ(done.body, nlohmann::json::parse(R"({"state":2,"progress":100,"errno":0,"errmsg":""})"));
    // The finished read removed the marker.
    EXPECT_EQ(RedisCli("EXISTS " + DeleteMarkerKey(co_)), "0");
  }
}

TEST_F(CompanyDeletionTest, RefusalsChangeNothing) {
  auto mng = Manager();
  auto core = Core(*mng);
  // A live package: 293, nobody logged out or released, no claim left.
  std::string ws = NewId();
  // The package refers to its project, not to the company, so the check has to go through the
  // company's workspaces to find it.
  Sql("INSERT INTO project (id, name, company_id, zone_id, storage_quota) VALUES (?, 'w', ?, 'z1', 0)", {ws, co_});
  Sql("INSERT INTO package (id, project_id, title, is_deleted) VALUES (?, ?, 'p', 0)", {NewId(), ws});
  auto live = core.DeleteCompany(co_);
  ASSERT_TRUE(live.error);
  EXPECT_EQ(live.error->code, 293);
  EXPECT_EQ(live.error->http, 500);
  // The package check comes before the kick-out; in the other order users would be logged out for
  // a deletion that is then refused.
  EXPECT_EQ(kicks_.load(), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM `user` WHERE company_id=?", {co_}), 1);
  EXPECT_EQ(RedisCli("EXISTS " + DeleteMarkerKey(co_)), "0");

  auto missing = core.DeleteCompany("no-such-company");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, kCompanyNotExist);
  EXPECT_TRUE(queued_.empty());

  auto unknown = core.GetDeleteTasks(NewId());
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->http, 404);
  EXPECT_EQ(unknown.error->code, kNotFound);
  EXPECT_EQ(unknown.error->reason, "task id not exist!");
  std::string junk = NewId();
  // The key expires by itself after 60 seconds, since TearDown removes only the marker.
  RedisCli("SET " + junk + " not-json EX 60");
  auto undecodable = core.GetDeleteTasks(junk);
  ASSERT_TRUE(undecodable.error);
  EXPECT_EQ(undecodable.error->reason, "task id not exist!");
}

TEST_F(CompanyDeletionTest, ManagerRefusalPassesThroughAndGivesTheClaimBack) {
  auto refusing = Manager(403);
  auto core = Core(*refusing);
  auto r = core.DeleteCompany(co_);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->http, 403);
  EXPECT_EQ(r.error->code, 245);
  EXPECT_EQ(r.error->reason, "manager says no");
  // The users are released only after the manager has agreed, so a refusal leaves them in the
  // company.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM `user` WHERE company_id=?", {co_}), 1);
  // A marker left here would make the retry answer the id of a task that was never queued.
  EXPECT_EQ(RedisCli("EXISTS " + DeleteMarkerKey(co_)), "0");
  // A retry with a willing manager starts the task.
  auto willing = Manager();
  auto core2 = Core(*willing);
  auto retry = core2.DeleteCompany(co_);
  ASSERT_FALSE(retry.error);
  // One entry in total: the refused attempt queued nothing.
  EXPECT_EQ(queued_.size(), 1u);
}

TEST_F(CompanyDeletionTest, TwoRequestsAtOnceStartOneTask) {
  auto mng = Manager();
  auto core = Core(*mng);
  constexpr int kRequests = 6;
  std::vector<std::string> ids(kRequests);
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kRequests; ++i)
    ts.emplace_back([&, i] {
      // Each thread waits until all six have arrived, so the calls overlap as closely as possible
      // instead of running one after another.
      ++ready;
      while (ready.load() < kRequests) std::this_thread::yield();
      auto r = core.DeleteCompany(co_);
      // Each thread writes only its own element, so no lock is needed. An error becomes text,
      // which shows up in the comparison.
      ids[i] = r.error ? "error: " + r.error->Text() : r.body.at("task_id").get<std::string>();
    });
  for (auto& t : ts) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Six identical errors would also compare equal, so this count is what shows that a task was
  // started, and just once.
  EXPECT_EQ(queued_.size(), 1u);
  EXPECT_EQ(kicks_.load(), 1);
}

TEST_F(CompanyDeletionTest, AFailedTaskKeepsItsMarkerWhilePolled) {
  AddWorkspaces(3);
  auto mng = Manager();
  auto core = Core(*mng);
  auto r = core.DeleteCompany(co_);
  ASSERT_FALSE(r.error);
  std::string task = r.body.at("task_id");
  // The manager is gone before the task runs.
  mng.reset();
  // The client in mng_ still exists; only its peer is gone, so the workspace deletions fail to
  // connect and the process reports an error.
  ASSERT_FALSE(core.DeleteProcess(task, co_).ok());
  auto stored = Stored(task);
  // State 1 is also what a waiting task shows, so a reader can tell a failure only by the non-zero
  // errno.
  EXPECT_EQ(stored.value("state", 0), 1);
  EXPECT_EQ(stored.value("errno", 0), 100);
  EXPECT_FALSE(stored.value("errmsg", std::string()).empty());
  // Cut to 5 seconds so that a lifetime above 3000 after the poll can come only from a renewal.
  RedisCli("EXPIRE " + DeleteMarkerKey(co_) + " 5");
  auto polled = core.GetDeleteTasks(task);
  ASSERT_FALSE(polled.error);
  EXPECT_EQ(polled.body.at("errno"), 100);
  EXPECT_GT(std::stoi(RedisCli("TTL " + DeleteMarkerKey(co_))), 3000);  // renewed
  EXPECT_EQ(Int("SELECT COUNT(*) FROM company WHERE id=?", {co_}), 1);  // the row stays
}

}  // namespace
}  // namespace tarni::admin::console
