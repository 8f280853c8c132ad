// A package made through the core is uploaded by signed task-state batches
// from a stand-in zone and reaches finished-all in the running program, with
// its log rows and its expiry timer; two instances with 1 s intervals expire
// and delete a package once.
#include <gtest/gtest.h>

#include "transfer/app/tests/program.h"
#include "transfer/service/core/filejobs/filejob.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/tasks/task.h"
#include "transfer/service/core/unpacker.h"
#include "transfer/service/rpc/hs256.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"

namespace tarni::transfer::app::testing {
namespace {

namespace http = utils::http;

constexpr const char* kZone = "5f1a2b3c4d5e6f7a8b9c0d1e";
constexpr const char* kSecret = "zone-secret-1";

// The program under test runs on its own, while the fixture holds a second connection to the same
// database and Redis. Tests therefore prepare rows through the core, act over HTTP, and read the
// outcome straight from storage.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router r;
    // The answer ignores the requested ID and is the same zone each time; the user and project
    // routes below echo the ID they were asked for.
    r.GET("/manager_private/api/v1/zones/:id", {[](http::Context& c) {
            c.Json(200, std::string("{\"id\":\"") + kZone + "\",\"Host\":\"\",\"secret_key\":\"" + kSecret + "\"}");
          }});
    r.GET("/manager_private/api/v1/user_info", {[](http::Context& c) {
            c.Json(200, "[{\"id\":\"" + c.req.Query("users_id") + "\",\"name\":\"N\"}]");
          }});
    r.GET("/manager_private/api/v1/projects/:id", {[](http::Context& c) {
            c.Json(200, "{\"id\":\"" + c.req.Param("id") + "\",\"name\":\"WS\"}");
          }});
    r.POST("/manager_private/api/v1/pkg_events", {[](http::Context& c) { c.Json(200, "\"\""); }});
    r.POST("/manager_private/api/v1/keepalive", {[](http::Context& c) { c.Json(200, "null"); }});
    // Port 0 lets the system choose a free port. MakeProfile reads the real one back, so the
    // server has to be started before a profile is made.
    manager_ = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    // Start reports success as an empty string.
    ASSERT_EQ(manager_->Start(), "");
    // This code is the audience the first test puts in its token.
    db_.Exec("INSERT INTO server_config (tarni_manager_code) VALUES ('center')");
    auto d = db::Database::Open("mysql", db_.dsn());
    ASSERT_TRUE(d.ok());
    store_ = std::make_unique<models::Store>(std::shared_ptr<db::Database>(std::move(*d)));
    auto pool = utils::cache::NewRedisPool(tarni::testing::RequireRedisUrl());
    ASSERT_TRUE(pool.ok());
    redis_ = (*pool);
  }

  // The profile depends on the instance only through its port. Two programs given such profiles
  // share one database, one Redis and one manager, which the two-instance test relies on.
  Profile MakeProfile(Program& prog) {
    Profile p = BaseProfile(db_.dsn(), tarni::testing::RequireRedisUrl(), prog.port());
    p["rpc"]["use_manage_rpc"] = "true";
    p["rpc"]["manage_url"] = "http://127.0.0.1:" + std::to_string(manager_->Port());
    return p;
  }

  // The core of the test process over the same database and Redis.
  core::CoreEnv Env() {
    core::CoreEnv env;
    // Borrowed from the fixture, which outlives the managers a test builds on this environment.
    env.store = store_.get();
    env.redis = redis_;
    env.locks = std::make_shared<utils::lock::RedisMutexFactory>(redis_);
    return env;
  }

  // Declared first so that it is destroyed last, after the store that is connected to it.
  TestDb db_;
  std::unique_ptr<http::Server> manager_;
  std::unique_ptr<models::Store> store_;
  std::shared_ptr<utils::cache::RedisPool> redis_;
};

TEST_F(EndToEnd, SignedBatchesFinishAPackage) {
  Program prog;
  prog.WriteProfile(MakeProfile(prog));
  prog.Start();
  ASSERT_TRUE(prog.WaitServing()) << prog.Log();
  ASSERT_TRUE(models::SyncTables(*store_).ok());

  // Events are fetched by user ID from Redis, which may hold data of other runs. A unique sender
  // lets the test require that each event it gets is about this package.
  const std::string sender = tarni::testing::UniqueName("sender");
  core::CoreEnv env = Env();
  core::TaskManage tasks(env);
  core::FileJobManage file_jobs(env);
  core::PackageJobManageOptions po;
  // A borrowed pointer, so file_jobs is declared before the package manager and outlives it.
  po.file_jobs = &file_jobs;
  core::PackageJobManage packages(env, po);
  models::Package pkg;
  pkg.project_id = "ws1";
  pkg.title = "e2e";
  pkg.num_files = pkg.num_files_file = 1;
  pkg.expires = 86400;
  std::vector<models::File> files(1);
  files[0].name = "a.bin";
  files[0].type = models::kFileTypeRegular;
  files[0].size = files[0].origin_size = 100;
  // The empty list means no receivers, so the upload alone is enough to finish the whole package.
  // The file ID is then read back from the stored row.
  auto made = packages.CreatePackage(sender, pkg, files, {}, core::DefaultUnpacker());
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto stored = models::GetPackageFiles(*store_, pkg.id);
  ASSERT_TRUE(stored.ok() && stored->size() == 1u);
  const std::string file_id = (*stored)[0].id;
  models::FileJob fj;
  fj.user_id = sender;
  fj.file_id = file_id;
  fj.package_id = pkg.id;
  // The same operation value goes into the file job, the task and each state report, so that all
  // of them describe one transfer.
  fj.operation = 1;
  ASSERT_TRUE(file_jobs.CreateFileJob(fj).ok());
  models::Task t;
  // Replaces the first two characters of the package ID, so an ID "65ab…" gives "7bab…": the same
  // length and as unique as the package. substr would throw on an ID shorter than two characters.
  t.id = "7b" + pkg.id.substr(2);
  t.user_id = sender;
  t.file_id = file_id;
  t.package_id = pkg.id;
  t.project_id = "ws1";
  t.zone_id = kZone;
  t.operation = 1;
  ASSERT_TRUE(tasks.CreateTask(t).ok());

  // One byte count fills the accumulated, total and current fields alike.
  auto st = [&](int state, const std::string& seg, uint64_t bytes) {
    return nlohmann::json{{"task_id", t.id}, {"file_id", file_id}, {"state", state}, {"segment_id", seg},
                          {"accu_bytes", bytes}, {"total_bytes", bytes}, {"bytes", bytes}, {"operation", 1},
                          {"timestamp", 1700000000}};
  };
  // Two reports with an empty segment ID enclose the two of the single segment. The bytes run 0,
  // 50, 100, 100 and end at the file's size of 100, with state 1 before state 2. The elements are
  // objects, so the braces build a JSON array.
  nlohmann::json batch = {st(1, "", 0), st(1, file_id + "-1", 50), st(2, file_id + "-1", 100), st(2, "", 100)};
  // The key is the salt followed by the zone's secret. Here the braces hold string-keyed pairs, so
  // the JSON library builds an object of claims, not an array.
  std::string token = rpc::SignHS256({{"iss", kZone}, {"aud", "center"}}, std::string(rpc::kDefaultZoneTokenSalt) + kSecret);
  http::HeaderMap h;
  h["Authorization"].push_back("Bearer " + token);
  std::string body = batch.dump();
  auto r = http::CallJSONText("POST", prog.Url() + "/tarni/api/v1/tasks/state", &body, &h, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]");

  // Finished all (no receivers), its expiry timer from the upload's finish,
  // the task's log row.
  int64_t state = -1;
  // Polls for up to about 10 seconds, as the job may finish after the HTTP reply. If no job row is
  // ever found, state stays -1 and the assertion below prints the program's log.
  for (int i = 0; i < 100 && state != models::kPkgJobFinishedAll; ++i) {
    auto up = models::GetUploadPackageJob(*store_, pkg.id);
    if (up.ok()) state = up->state;
    if (state != models::kPkgJobFinishedAll) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(state, models::kPkgJobFinishedAll) << prog.Log();
  auto up = models::GetUploadPackageJob(*store_, pkg.id);
  ASSERT_TRUE(up.ok() && up->finish_at);
  // The set has a fixed name in Redis, so the test removes its own member before it ends.
  auto score = redis_->Do({"ZSCORE", "tarni:packages:expires", pkg.id});
  ASSERT_TRUE(score.ok() && !score->IsNil());
  // The score is a Unix time in seconds: finish plus the package's lifetime. A finish at
  // 1700000000 would give 1700086400. The sum is right only because finish_at counts in seconds.
  EXPECT_EQ(std::stoll(score->str), up->finish_at->time_since_epoch().count() + 86400);
  int64_t task_rows = 0;
  for (int i = 0; i < 50 && task_rows == 0; ++i) {
    task_rows = *db_.db().QueryInt64("SELECT COUNT(*) FROM log_task WHERE task_id=?", {t.id});
    if (!task_rows) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(task_rows, 1);
  // The sender's package events, drained through the private route.
  http::HeaderMap key;
  http::AddServiceKey(key, "test-service-key");
  nlohmann::json events;
  // Collects until a reply brings at least one event, for at most 50 tries. The JSON value starts
  // as null, which counts as empty and becomes an array on the first push_back.
  for (int i = 0; i < 50; ++i) {
    auto ev = http::CallJSONText("GET", prog.Url() + "/transfer_private/api/v1/events?user_id=" + sender, nullptr, &key,
                                 std::chrono::seconds(10));
    ASSERT_TRUE(ev.ok());
    ASSERT_EQ(ev->status, 200) << ev->body;
    // With exceptions off, malformed text parses to a discarded value. That is not an array, so
    // the next assertion fails and shows the body.
    auto part = nlohmann::json::parse(ev->body, nullptr, false);
    ASSERT_TRUE(part.is_array()) << ev->body;
    for (auto& e : part) events.push_back(e);
    if (!events.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e["topic"], "pkg");
    EXPECT_EQ(e["pkg"]["package_id"], pkg.id);
  }
  // The package log row of the finished upload.
  int64_t pkg_rows = 0;
  for (int i = 0; i < 50 && pkg_rows == 0; ++i) {
    pkg_rows = *db_.db().QueryInt64("SELECT COUNT(*) FROM log_package WHERE package_id=?", {pkg.id});
    if (!pkg_rows) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(pkg_rows, 1);
  (void)redis_->Do({"ZREM", "tarni:packages:expires", pkg.id});
  EXPECT_EQ(prog.Stop(), 0);
}

// Both instances watch the same Redis and database and so compete for one package. The archive
// rows, the operation log and the text logs must each show a single handling.
TEST_F(EndToEnd, TwoInstancesExpireAndDeleteOnce) {
  // No program is running yet to serve this database, and the package is created before either
  // starts, so the tables must be made first.
  ASSERT_TRUE(models::SyncTables(*store_).ok());
  core::CoreEnv env = Env();
  core::FileJobManage file_jobs(env);
  core::PackageJobManageOptions po;
  po.file_jobs = &file_jobs;
  core::PackageJobManage packages(env, po);
  models::Package pkg;
  pkg.project_id = "ws1";
  pkg.title = "short";
  pkg.expires = 1;
  pkg.real_delete_expires = 1;
  std::vector<models::File> files;
  ASSERT_TRUE(packages.CreatePackage("sender", pkg, files, {}, core::DefaultUnpacker()).ok());
  // Due now in the shared set, as the creation's watcher would have put it.
  ASSERT_TRUE(redis_->Do({"ZADD", "tarni:packages:expires", "1", pkg.id}).ok());

  // The score of 1 set above is a Unix time long past, so the package is already due when the
  // first instance checks.
  Program a, b;
  // Both are started before either is waited for, so their start-up and first checks can overlap.
  // The loop takes pointers because an initializer list of objects would copy them.
  for (Program* p : {&a, &b}) {
    Profile prof = MakeProfile(*p);
    prof["global"]["pkg_expires_check_interval"] = "1";
    prof["global"]["pkg_delete_expires_check_interval"] = "1";
    p->WriteProfile(prof);
    p->Start();
  }
  ASSERT_TRUE(a.WaitServing()) << a.Log();
  ASSERT_TRUE(b.WaitServing()) << b.Log();
  // Expired ("expires" deletion) and then really deleted with its archive copy.
  int64_t archived = 0;
  // Waits up to about 15 seconds for both stages, expiry and real deletion, whose delays and check
  // intervals are 1 second each.
  for (int i = 0; i < 150 && archived == 0; ++i) {
    archived = *db_.db().QueryInt64("SELECT COUNT(*) FROM archive_package WHERE package_id=?", {pkg.id});
    if (!archived) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // At 1 second intervals this leaves each instance about two more checks, in which a repeated
  // deletion would show up in the counts below.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // more ticks of both
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
  EXPECT_EQ(archived, 1) << a.Log() << b.Log();
  EXPECT_EQ(*db_.db().QueryInt64("SELECT COUNT(*) FROM archive_package WHERE package_id=?", {pkg.id}), 1);
  EXPECT_EQ(*db_.db().QueryInt64("SELECT COUNT(*) FROM package WHERE id=?", {pkg.id}), 0);
  EXPECT_EQ(*db_.db().QueryInt64("SELECT COUNT(*) FROM log_op WHERE action=23 AND project_id='ws1' AND data LIKE ?",
                                 {"%" + pkg.id + "%"}),
            1);
  std::string logs = a.Log() + b.Log();
  size_t takes = 0;
  // Counts the message over both logs joined together. One instance logging it gives 1; if each
  // logged it once, the result would be 2 and the test would fail.
  for (size_t at = logs.find(pkg.id + " expires reason:expires"); at != std::string::npos;
       at = logs.find(pkg.id + " expires reason:expires", at + 1))
    ++takes;
  EXPECT_EQ(takes, 1u);
}

// One request to the private route must mark the workspace's packages deleted, schedule their real
// deletion, refresh the cached workspace and log each deletion.
TEST_F(EndToEnd, WorkspaceDeletionDeletesItsPackages) {
  Program prog;
  prog.WriteProfile(MakeProfile(prog));
  prog.Start();
  ASSERT_TRUE(prog.WaitServing()) << prog.Log();
  // The cache key and the log count below are looked up by this ID, so it has to differ between
  // runs.
  const std::string ws = tarni::testing::UniqueName("w").substr(0, 20);
  core::CoreEnv env = Env();
  core::FileJobManage file_jobs(env);
  core::PackageJobManageOptions po;
  po.file_jobs = &file_jobs;
  core::PackageJobManage packages(env, po);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    models::Package pkg;
    pkg.project_id = ws;
    pkg.title = "p" + std::to_string(i);
    std::vector<models::File> files;
    ASSERT_TRUE(packages.CreatePackage("owner", pkg, files, {"r1"}, core::DefaultUnpacker()).ok());
    ids.push_back(pkg.id);
  }
  http::HeaderMap key;
  http::AddServiceKey(key, "test-service-key");
  std::string body = R"({"operator_id":"op1","project":{"id":")" + ws + R"(","name":"WS9","creater":{"id":"c1"}}})";
  auto r = http::CallJSONText("DELETE", prog.Url() + "/transfer_private/api/v1/project/" + ws, &body, &key,
                              std::chrono::seconds(30));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200) << r->body;
  for (const auto& id : ids) {
    // The row stays in the table and is only marked, with the operator taken from the request
    // body. This is checked without polling, so it must be done by the time the reply arrives.
    EXPECT_EQ(*db_.db().QueryInt64("SELECT COUNT(*) FROM package WHERE id=? AND is_deleted=1 AND deleted_by='op1'", {id}),
              1);
    // Scheduled for the real deletion, 15 days on.
    auto score = redis_->Do({"ZSCORE", "tarni:package_deletion", id});
    // The schedule may appear a little after the reply, so it is polled for up to about 5 seconds.
    for (int i = 0; i < 100 && (!score.ok() || score->IsNil()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      score = redis_->Do({"ZSCORE", "tarni:package_deletion", id});
    }
    ASSERT_TRUE(score.ok() && !score->IsNil()) << id << prog.Log();
    // 1296000 is 15 times 86400 seconds. The 120 seconds allow for the time between the request
    // and this check: with a clock at 1700000000, the score must exceed 1701295880.
    EXPECT_GT(std::stoll(score->str), std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch()).count() +
                                                1296000 - 120);
    (void)redis_->Do({"ZREM", "tarni:package_deletion", id});
  }
  auto cached = redis_->Do({"GET", "tarni:project:" + ws});
  ASSERT_TRUE(cached.ok() && !cached->IsNil());
  EXPECT_NE(cached->str.find("WS9"), std::string::npos);
  // The operation log has a deletion row per package, named from the
  // workspace cache or the manager.
  int64_t rows = 0;
  // Waits for both rows, up to about 5 seconds. The unique workspace ID keeps rows of other runs
  // out of the exact count.
  for (int i = 0; i < 100 && rows < 2; ++i) {
    rows = *db_.db().QueryInt64("SELECT COUNT(*) FROM log_op WHERE action=4 AND operator_id='op1' AND project_id=?",
                                {ws});
    if (rows < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(prog.Stop(), 0);
}

}  // namespace
}  // namespace tarni::transfer::app::testing
