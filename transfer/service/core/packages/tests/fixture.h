/*
 * Wires real managers to fakes at both ends, so a test can drive file jobs and then compare
 * database rows, Redis entries and recorded events. Progress travels by watcher calls from the
 * task manager to the file-job manager, then to the package-job manager, and ends in a recorder
 * that keeps each notification as text. Requests in the other direction go over real HTTP to the
 * loopback server, which logs stops and deletions under a mutex. The managers hold raw pointers to
 * one another and to fixture members, so teardown destroys them starting from the package end and
 * then removes the test's Redis keys.
 */
#pragma once
// A fresh database and Redis key prefix per test, the file-job, task and
// package-job managers over them, and a loopback stand-in of the manager's
// private API and of the zones' API that records what it was asked.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/models/tests/fixture.h"
#include "transfer/service/core/filejobs/filejob.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/packages/zone_files.h"
#include "transfer/service/rpc/rpc.h"
#include "transfer/service/core/tasks/task.h"
#include "utils/testing/test_env.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"
#include "utils/utils/json/json.h"

namespace tarni::transfer::core::testing {

namespace http = tarni::utils::http;
namespace json = tarni::utils::json;

// The manager and the zones, on one loopback server. Zone z is reached at
// <base>/standin/<z>, so one server stands in for several zones.
inline constexpr const char* kServiceKey = "test-service-key";

// The handlers run on the server's side while the test reads the results, so both call lists are
// guarded by mu_. Some handlers capture this, so the object has to stay at one address for as long
// as the server runs.
class StandIn {
 public:
  // One entry per request, so a test can tell two batches from one large one. The zone comes from
  // the request path, not from the body.
  struct Call {
    std::string zone;
    std::vector<std::string> ids;  // task ids or file ids, in the order sent
  };

  // The routes have to be complete before the server is built, because the router is moved into
  // it. base_ is filled last, since the port is known only after Start; the zone handler reads it
  // when a request arrives.
  StandIn() {
    http::Router r;
    // The manager's private routes want the service key, the zones a token.
    r.Use([](http::Context& c) {
      const auto& path = c.req.path;
      // rfind(prefix, 0) == 0 is a prefix test. The service key must match exactly, while a zone
      // request needs just a value starting with "Bearer "; the token after it is not compared
      // with anything.
      if (path.rfind("/manager_private/", 0) == 0 && c.req.Header(http::kServiceKeyHeader) != kServiceKey)
        return c.Json(401, R"({"errno":101})");
      if (path.rfind("/standin/", 0) == 0 && c.req.Header("Authorization").rfind("Bearer ", 0) != 0)
        return c.Json(401, R"({"errno":101,"errmsg":"unauthorized"})");
    });
    // Every id is answered with a zone whose host leads back to this server. For id "z1" the host
    // is <base>/standin/z1, so a later stop or deletion for that zone is recorded under "z1".
    r.GET("/manager_private/api/v1/zones/:id", {[this](http::Context& c) {
            msg::ZoneA z;
            z.id = c.req.Param("id");
            z.name = "zone " + z.id;
            z.host = base_ + "/standin/" + z.id;
            z.secret_key = "k-" + z.id;
            c.Json(200, json::Encode(z));
          }});
    // Replies with a list of one user, built from the query value as a whole, so every id asked
    // for is found.
    r.GET("/manager_private/api/v1/user_info", {[](http::Context& c) {
            std::vector<msg::UserInfoEx> out;
            msg::UserInfoEx u;
            u.id = c.req.Query("users_id");
            u.name = "name of " + u.id;
            out.push_back(u);
            c.Json(200, json::Encode(out));
          }});
    // The owner is derived from the project id: "ws1", which Create uses, is owned by "root-ws1".
    r.GET("/manager_private/api/v1/projects/:id", {[](http::Context& c) {
            msg::Project p;
            p.id = c.req.Param("id");
            p.name = "workspace " + p.id;
            p.creater.id = "root-" + p.id;
            p.creater.name = "root of " + p.id;
            c.Json(200, json::Encode(p));
          }});
    // The body is decoded before the lock is taken, and a malformed one gets a 400 and leaves no
    // entry in stops_.
    r.POST("/standin/:zone/zone/api/v1/tasks/stop", {[this](http::Context& c) {
             std::vector<std::string> ids;
             if (auto e = json::Decode(c.req.body, ids); !e.ok()) return c.Json(400, R"({"errno":107})");
             std::lock_guard g(mu_);
             stops_.push_back({c.req.Param("zone"), ids});
             c.Json(200, "null");
           }});
    // The zone receives whole file records, but just their ids are kept, in the order sent. The
    // entry is built first so that the lock covers no more than the append.
    r.DELETE("/standin/:zone/zone/api/v1/files", {[this](http::Context& c) {
               std::vector<msg::FileInfo> files;
               if (auto e = json::Decode(c.req.body, files); !e.ok()) return c.Json(400, R"({"errno":107})");
               Call call{c.req.Param("zone"), {}};
               for (const auto& f : files) call.ids.push_back(f.id);
               std::lock_guard g(mu_);
               deletes_.push_back(std::move(call));
               c.Json(200, "null");
             }});
    // The zone's deletion route takes lists (batches of 200 files), as the real one does.
    server_ = std::make_unique<http::Server>(
        std::move(r), http::ServerOptions{.addr = "127.0.0.1:0", .max_body_bytes = http::kListBodyBytes});
    // ASSERT macros return from the function and cannot be used in a constructor, hence EXPECT.
    // Port 0 lets the system pick a free port, which keeps parallel test runs from colliding.
    EXPECT_TRUE(server_->Start().ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  // Stopping comes first because mu_ and the call lists are declared after server_ and so are
  // destroyed before it; a handler still running then would touch dead members.
  ~StandIn() { server_->Stop(); }

  const std::string& base() const { return base_; }
  // Returns a copy made under the lock, so the caller can inspect it while further requests come
  // in.
  std::vector<Call> stops() {
    std::lock_guard g(mu_);
    return stops_;
  }
  std::vector<Call> deletes() {
    std::lock_guard g(mu_);
    return deletes_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::string base_;
  std::mutex mu_;
  std::vector<Call> stops_, deletes_;
};

// The core's peer interfaces over the transfer program's clients.
class RpcManager : public ManagerClient {
 public:
  explicit RpcManager(rpc::Settings s) : m_(std::move(s)) {}
  utils::Status GetZoneA(const std::string& id, msg::ZoneA* out) override {
    return m_.GetZoneA(id, out);
  }
  utils::Status GetUserInfo(const std::string& id, msg::UserInfoEx* out, bool* found) override {
    return m_.GetUserInfo(id, out, found);
  }
  utils::Status GetProject(const std::string& id, msg::Project* out) override {
    return m_.GetProject(id, out);
  }

 private:
  rpc::Manage m_;
};

// The zone arrives with each call, so a client is built per call; what persists is the token
// source, the same object that the file-deletion client gets in SetUp.
class RpcStopper : public ZoneClient {
 public:
  RpcStopper(std::shared_ptr<rpc::ZoneTokens> tokens, std::chrono::milliseconds timeout)
      : tokens_(std::move(tokens)), timeout_(timeout) {}
  utils::Status StopTasks(const msg::ZoneA& zone, const std::vector<std::string>& ids) override {
    rpc::Zone z(zone, tokens_, timeout_);
    return z.StopTasks(ids);
  }

 private:
  std::shared_ptr<rpc::ZoneTokens> tokens_;
  std::chrono::milliseconds timeout_;
};

// Records every package-job notification as a short text.
class Recorder : public PackageJobWatcher {
 public:
  void OnPackageBecomeDownloadable(PackageJob& j) override { Add("downloadable " + j.row.package_id); }
  // The last number counts the download jobs in the context: "delete <package> s 0" is a deletion
  // by s with none.
  void OnPackageDeleteWithContext(const PackageDeletionContext& c) override {
    Add("delete " + c.Package.id + " " + c.DeletedBy + " " + std::to_string(c.DownloadJobs.size()));
  }
  // Records sizes instead of contents: package, number of receivers, operation, number of files.
  void OnPackageJobAddFiles(const std::string& p, const std::vector<std::string>& r, int op,
                            const std::vector<models::File>& f) override {
    Add("addfiles " + p + " " + std::to_string(r.size()) + " " + std::to_string(op) + " " + std::to_string(f.size()));
  }
  // The operation is written as its number, 1 for an upload and 2 for a download, as in "create s
  // 1" and "create r1 2". The second argument is left out of the text.
  void OnPackageJobCreate(const std::string& u, const std::string&, int op) override {
    Add("create " + u + " " + std::to_string(op));
  }
  // The job notifications from here to unfinishall record the user alone, so a test that gives one
  // user several jobs cannot tell them apart by text.
  void OnPackageJobFinish(PackageJob& j) override { Add("finish " + j.row.user_id); }
  void OnPackageJobFinishAll(PackageJob& j) override { Add("finishall " + j.row.user_id); }
  void OnPackageJobRunning(PackageJob& j) override { Add("running " + j.row.user_id); }
  void OnPackageJobStart(PackageJob& j) override { Add("start " + j.row.user_id); }
  void OnPackageJobUnFinishAll(PackageJob& j) override { Add("unfinishall " + j.row.user_id); }
  void OnPackageReceiversRemoved(const std::string&, const std::vector<std::string>& ids,
                                 const std::string& remover) override {
    std::string s = "removed";
    for (const auto& i : ids) s += " " + i;
    Add(s + " by " + remover);
  }

  std::vector<std::string> events() {
    std::lock_guard g(mu_);
    return events_;
  }
  // Events other than progress, in order.
  std::vector<std::string> Milestones() {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.rfind("running", 0) != 0) out.push_back(e);
    return out;
  }
  // Compares the whole text, so "finish s" does not count "finishall s".
  int Count(const std::string& e) {
    int n = 0;
    for (auto& x : events()) n += x == e;
    return n;
  }
  void Clear() {
    std::lock_guard g(mu_);
    events_.clear();
  }

 private:
  // Steps put off by a busy lock can report while the test thread is reading, so the append takes
  // the same mutex as the readers.
  void Add(std::string s) {
    std::lock_guard g(mu_);
    events_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Keeps a copy of each package as it was when handed over and deletes nothing, so a test can check
// that hand-over separately from the deletion itself.
class Scheduler : public PackageRealDeletionScheduler {
 public:
  void SchedulePackageRealDeletion(const models::Package& p) override {
    std::lock_guard g(mu_);
    scheduled_.push_back(p);
  }
  std::vector<models::Package> scheduled() {
    std::lock_guard g(mu_);
    return scheduled_;
  }

 private:
  std::mutex mu_;
  std::vector<models::Package> scheduled_;
};

class PkgTest : public models::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A failed ASSERT inside the base SetUp leaves that function only, so the failure has to be
    // checked here before the store is used.
    if (HasFatalFailure()) return;
    auto pool = cache::NewRedisPool(tarni::testing::RequireRedisUrl());
    ASSERT_TRUE(pool.ok()) << pool.error().message;
    redis_ = (*pool);
    prefix_ = tarni::testing::UniqueName("pkt") + ":";
    // The environment must be complete before the managers are built from it. Sharing the store,
    // the pool, the lock factory and the prefix makes them see the same rows, keys and locks.
    env_.store = &store();
    env_.redis = redis_;
    env_.locks = std::make_shared<utils::lock::RedisMutexFactory>(redis_, LockOptions());
    env_.key_prefix = prefix_;
    stand_in_ = std::make_unique<StandIn>();
    // The transfer program's own clients of the manager and the zones.
    rpc::Settings rs;
    rs.manage_url = stand_in_->base();
    rs.service_key = kServiceKey;
    rs.manager_timeout = rs.zone_timeout = std::chrono::milliseconds(5000);
    manager_ = std::make_unique<RpcManager>(rs);
    auto tokens = std::make_shared<rpc::ZoneTokens>(rs.zone_token_salt, "test-transfer");
    stopper_ = std::make_unique<RpcStopper>(tokens, rs.zone_timeout);
    zone_files_ = std::make_unique<RpcZoneFiles>(tokens, rs.zone_timeout);
    TaskManageOptions to;
    to.manager = manager_.get();
    to.zone = stopper_.get();
    to.cache_sweep = std::chrono::milliseconds(0);
    tasks_ = std::make_unique<TaskManage>(env_, to);
    FileJobManageOptions fo;
    fo.cache_sweep = std::chrono::milliseconds(0);
    file_jobs_ = std::make_unique<FileJobManage>(env_, fo);
    PackageJobManageOptions po = PackageOptions();
    po.cache_sweep = std::chrono::milliseconds(0);
    po.manager = manager_.get();
    po.zone_files = zone_files_.get();
    po.file_jobs = file_jobs_.get();
    po.real_deletion = &scheduler_;
    // tasks_ is looked up when the callback runs, not when it is made, so the task manager has to
    // outlive the package manager.
    po.tasks_stop = [this](const std::string& z, const std::vector<std::string>& ids) {
      return tasks_->TasksStop(z, ids);
    };
    packages_ = std::make_unique<PackageJobManage>(env_, po);
    // These links form the chain that the tests rely on: a task report changes a file job, which
    // changes a package job, which notifies rec_. Without one of them, everything further along
    // would stay silent.
    tasks_->AddWatcher(file_jobs_.get());
    file_jobs_->AddWatcher(packages_.get());
    packages_->AddWatcher(&rec_);
  }

  // The package manager goes first because it holds pointers to the file-job manager and calls
  // into the task manager. The server goes after all three, so that it is there for requests made
  // until then. The redis_ test covers a SetUp that ended before connecting.
  void TearDown() override {
    packages_.reset();
    file_jobs_.reset();
    tasks_.reset();
    stand_in_.reset();
    if (redis_) {
      // SCAN returns a new cursor and a page of keys; "0" both starts the walk and marks its end.
      // A page may be empty while the cursor is not "0", so the cursor alone decides when to stop.
      // An error ends the cleanup early.
      std::string cursor = "0";
      do {
        auto r = redis_->Do({"SCAN", cursor, "MATCH", prefix_ + "*", "COUNT", "1000"});
        if (!r.ok() || r->elements.size() != 2) break;
        cursor = r->elements[0].str;
        for (const auto& k : r->elements[1].elements) (void)redis_->Do({"DEL", k.str});
      } while (cursor != "0");
    }
    DbTest::TearDown();
  }

  // SetUp calls this and PackageOptions, by which time the derived object is complete, so
  // overrides take effect. Calling them from the constructor would reach the base versions.
  virtual utils::lock::MutexOptions LockOptions() const { return {}; }
  // SetUp sets the peers, callbacks and cache_sweep after this returns, so values for those fields
  // given in an override are overwritten.
  virtual PackageJobManageOptions PackageOptions() const {
    PackageJobManageOptions o;
    o.use_manage_rpc = true;
    return o;
  }

  // A package of `n` regular files of `size` bytes announcing `announced` files.
  std::string Create(const std::string& sender, const std::vector<std::string>& receivers, int n,
                     int64_t announced = -1, uint64_t size = 1000) {
    models::Package p;
    p.project_id = "ws1";
    p.title = "t";
    // A negative count means "as many as created". Create("s", {}, 2, 3) stores two files but
    // announces three, which leaves room for a later addition.
    p.num_files = announced < 0 ? n : announced;
    p.num_files_file = p.num_files;
    std::vector<models::File> files(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      files[static_cast<size_t>(i)].name = "f" + std::to_string(i);
      files[static_cast<size_t>(i)].type = models::kFileTypeRegular;
      files[static_cast<size_t>(i)].size = files[static_cast<size_t>(i)].origin_size = size;
    }
    // CreatePackage writes the new id into p, which is why p is read afterwards. The expectation
    // does not stop the test, so a failed creation still returns whatever p.id holds.
    Status e = packages_->CreatePackage(sender, p, files, receivers, DefaultUnpacker());
    EXPECT_TRUE(e.ok()) << e.error().message;
    return p.id;
  }

  // A failed read is recorded and gives an empty list, which turns the loops in MakeFileJobs and
  // FinishAll into no-ops.
  std::vector<models::File> Files(const std::string& pkg) {
    auto f = models::GetPackageFiles(store(), pkg);
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : std::vector<models::File>{};
  }

  // One file job per file of the package for the user.
  void MakeFileJobs(const std::string& pkg, const std::string& user, int op) {
    for (const auto& f : Files(pkg)) {
      models::FileJob t;
      t.user_id = user;
      t.file_id = f.id;
      t.package_id = pkg;
      t.operation = op;
      ASSERT_TRUE(file_jobs_->CreateFileJob(t).ok());
    }
  }

  // Finishes the files one at a time, so the package job passes through its intermediate states:
  // with two files it is paused after the first. The tests create the file jobs beforehand. A
  // failed ASSERT leaves this helper, not the test that called it.
  void FinishAll(const std::string& pkg, const std::string& user, int op) {
    for (const auto& f : Files(pkg)) {
      Status e = file_jobs_->FileJobForceFinish(user, f.id, op);
      ASSERT_TRUE(e.ok()) << e.error().message;
    }
  }

  // Reads the database row, not the cached form. The unscoped query also returns jobs marked
  // deleted or disabled, which the archive and removed-receiver tests need.
  models::PackageJob Job(const std::string& pkg, const std::string& user, int op) {
    auto j = models::GetPackageJobUnscoped(store(), user, pkg, op);
    EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().message);
    return j.ok() ? *j : models::PackageJob{};
  }
  int64_t State(const std::string& pkg, const std::string& user, int op) { return Job(pkg, user, op).state; }

  models::Package Pkg(const std::string& id) {
    auto p = models::GetPackageByID(store(), id);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : models::Package{};
  }

  // HEXISTS answers 1 or 0; a failed command counts as absent. The hash name goes to Redis as
  // given, so the caller supplies the full key.
  bool HashHas(const std::string& hash, const std::string& field) {
    auto r = redis_->Do({"HEXISTS", hash, field});
    return r.ok() && r->integer == 1;
  }

  std::shared_ptr<cache::RedisPool> redis_;
  std::string prefix_;
  CoreEnv env_;
  std::unique_ptr<StandIn> stand_in_;
  std::unique_ptr<RpcManager> manager_;
  std::unique_ptr<RpcStopper> stopper_;
  std::unique_ptr<RpcZoneFiles> zone_files_;
  std::unique_ptr<TaskManage> tasks_;
  std::unique_ptr<FileJobManage> file_jobs_;
  std::unique_ptr<PackageJobManage> packages_;
  // rec_ and scheduler_ are declared after packages_, which points to both, so by default they
  // would be destroyed before it. The explicit reset in TearDown reverses that order.
  Recorder rec_;
  Scheduler scheduler_;
};

}  // namespace tarni::transfer::core::testing
