// The zone-facing and private routes of the running program, with a
// loopback manager and loopback zones.
#include <gtest/gtest.h>

#include <cctype>
#include <mutex>

#include "transfer/app/tests/program.h"
#include "transfer/models/job.h"
#include "transfer/models/package.h"
#include "transfer/service/rpc/hs256.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"

namespace tarni::transfer::app::testing {
namespace {

namespace http = utils::http;

constexpr const char* kZone = "5f1a2b3c4d5e6f7a8b9c0d1e";
// The manager answers 500 for this id, which must surface as a failure of the service and not as a
// bad token.
constexpr const char* kFailingZone = "5f1a2b3c4d5e6f7a8b9c0d1f";
constexpr const char* kUnknownZone = "5f1a2b3c4d5e6f7a8b9c0d20";
// Returned by the manager as kZone's secret_key and used by Token as its default, so both sides
// derive the same signing key.
constexpr const char* kSecret = "zone-secret-1";

// Signs with the salt followed by the secret, which is the key the program must rebuild from the
// manager's record. Another secret gives a well-formed token with a wrong signature.
std::string Token(const nlohmann::json& claims, const std::string& secret = kSecret) {
  return rpc::SignHS256(claims, std::string(rpc::kDefaultZoneTokenSalt) + secret);
}

// Package events posted to the stand-in manager.
std::mutex g_events_mu;
// Filled on the server's side and read by the tests, hence the mutex. It is not emptied between
// tests, so readers must pick out events by package id.
std::vector<std::string> g_events;

// The manager's zone records.
std::unique_ptr<http::Server> StandInManager() {
  // Serves the three manager calls the tests rely on: events in, zone records and project records
  // out. The caller owns the server and must keep it alive while the program may call it.
  http::Router r;
  r.POST("/manager_private/api/v1/pkg_events", {[](http::Context& c) {
           std::lock_guard lk(g_events_mu);
           g_events.push_back(c.req.body);
           c.Json(200, "\"\"");
         }});
  // An unknown zone is answered with 200 and blank fields, not with 404, so the program has to
  // notice it from the record itself.
  r.GET("/manager_private/api/v1/zones/:id", {[](http::Context& c) {
          const std::string& id = c.req.Param("id");
          if (id == kZone) return c.Json(200, std::string("{\"id\":\"") + kZone + "\",\"Host\":\"\",\"secret_key\":\"" + kSecret + "\"}");
          if (id == kFailingZone) return c.Json(500, R"({"errno":182})");
          c.Json(200, R"({"id":"","name":"","Host":"","description":"","secret_key":""})");
        }});
  // Any project id exists under the name WS, except "missing", which the segment test uses for an
  // unknown workspace.
  r.GET("/manager_private/api/v1/projects/:id", {[](http::Context& c) {
          if (c.req.Param("id") == "missing") return c.Json(404, R"({"errno":300})");
          c.Json(200, "{\"id\":\"" + c.req.Param("id") + "\",\"name\":\"WS\"}");
        }});
  // Port 0 lets the system choose a free port; callers read it with Port() after the start.
  auto s = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
  EXPECT_TRUE(s->Start().ok());
  return s;
}

// A status of 0 means that the call itself failed; it equals no HTTP status, so the caller's check
// fails too.
struct Answer {
  int status = 0;
  std::string body;
};

// Error statuses such as 401 come back as ordinary answers; r.ok() is false just when the call did
// not complete. An empty auth sends no Authorization header at all, which differs from sending an
// empty one.
Answer Post(const std::string& url, const std::string& body, const std::string& auth) {
  http::HeaderMap h;
  if (!auth.empty()) h["Authorization"].push_back(auth);
  auto r = http::CallJSONText("POST", url, &body, &h, std::chrono::seconds(60));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().ToString());
  if (!r.ok()) return {};
  return {r->status, r->body};
}

// gtest builds a new fixture for each test, so each has its own database, process and port.
// Starting is left to the test, because some must change the profile or add rows first.
class ZoneRoutes : public ::testing::Test {
 protected:
  // The order matters: the manager must listen before its port can go into the profile, and the
  // code row must exist before the program starts. A failed wait ends this helper, not the test
  // that called it.
  void StartProgram(bool use_manage_rpc, bool use_cache = false) {
    manager_ = StandInManager();
    db_.Exec("INSERT INTO server_config (tarni_manager_code) VALUES ('center')");
    Profile p = BaseProfile(db_.dsn(), tarni::testing::RequireRedisUrl(), prog_.port());
    // The manager is started and its URL written in both cases, so this switch alone decides
    // whether the program asks it.
    p["rpc"]["use_manage_rpc"] = use_manage_rpc ? "true" : "false";
    p["db"]["use_cache"] = use_cache ? "true" : "false";
    p["rpc"]["manage_url"] = "http://127.0.0.1:" + std::to_string(manager_->Port());
    prog_.WriteProfile(p);
    prog_.Start();
    ASSERT_TRUE(prog_.WaitServing()) << prog_.Log();
  }
  std::string StatesUrl() const { return prog_.Url() + "/tarni/api/v1/tasks/state"; }

  // Members are destroyed in reverse: first the manager, then the program, and last the database
  // that the program was using.
  TestDb db_;
  Program prog_;
  std::unique_ptr<http::Server> manager_;
};

// Sends one harmless request, an empty batch of states, under different tokens, so the status
// depends on the token check alone.
TEST_F(ZoneRoutes, ZoneTokenCheck) {
  StartProgram(true);
  // The audience has to be the tarni_manager_code that StartProgram inserted, and the issuer is
  // the zone whose record the manager is asked for.
  nlohmann::json good = {{"iss", kZone}, {"aud", "center"}};
  // Header and payload are well formed, and the final dot leaves the signature empty. A checker
  // that believed the token's own alg would take it.
  std::string none = rpc::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + rpc::Base64UrlEncode(good.dump()) + ".";
  // auth is the whole header value, scheme included. A null body means that just the status is
  // compared.
  struct Case {
    const char* name;
    std::string auth;
    int status;
    const char* body;
  } cases[] = {
      {"good token", "Bearer " + Token(good), 200, "[]"},
      {"audience list of one", "Bearer " + Token({{"iss", kZone}, {"aud", {"center"}}}), 200, "[]"},
      {"no header", "", 401, R"({"errno":101,"errmsg":"unauthorized"})"},
      {"no token", "Bearer ", 401, nullptr},
      {"not bearer", "Basic " + Token(good), 401, nullptr},
      {"unsigned (alg none)", "Bearer " + none, 401, nullptr},
      {"wrong key", "Bearer " + Token(good, "other-secret"), 401, nullptr},
      {"wrong audience", "Bearer " + Token({{"iss", kZone}, {"aud", "elsewhere"}}), 401, nullptr},
      {"two audiences", "Bearer " + Token({{"iss", kZone}, {"aud", {"center", "x"}}}), 401, nullptr},
      {"issuer not an id", "Bearer " + Token({{"iss", "../zones/x"}, {"aud", "center"}}), 401, nullptr},
      {"issuer missing", "Bearer " + Token({{"aud", "center"}}), 401, nullptr},
      {"zone unknown to the manager", "Bearer " + Token({{"iss", kUnknownZone}, {"aud", "center"}}, ""), 401, nullptr},
      {"manager fails", "Bearer " + Token({{"iss", kFailingZone}, {"aud", "center"}}), 500,
       R"({"errno":120,"errmsg":"internal service access failed"})"},
  };
  for (const auto& c : cases) {
    Answer a = Post(StatesUrl(), "[]", c.auth);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.body) EXPECT_EQ(a.body, c.body) << c.name;
  }
  // The other zone-facing routes carry the same check.
  for (const char* route : {"/storage_file", "/retrieve_ready", "/transfer_notify", "/files_reindex_callback",
                            "/notify/archived"})
    EXPECT_EQ(Post(prog_.Url() + "/tarni/api/v1" + route, "{}", "").status, 401) << route;
  // An undecodable batch.
  Answer bad = Post(StatesUrl(), "{not json", "Bearer " + Token(good));
  // Sent with the token that passed above, so the refusal comes from decoding the body.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"errno":107,"errmsg":"invalid param"})");
}

// The claims and secret are those of the good token in ZoneTokenCheck and the manager would
// confirm them. With use_manage_rpc off the program has no secret to check against and must
// refuse.
TEST_F(ZoneRoutes, WithoutManagerNoTokenIsTaken) {
  StartProgram(false);
  Answer a = Post(StatesUrl(), "[]", "Bearer " + Token({{"iss", kZone}, {"aud", "center"}}));
  EXPECT_EQ(a.status, 401) << a.body;
}

// Goes through no key, a wrong key and the right one, over two methods and two routes. The first
// two must end in 401, the last must get as far as the handler.
TEST_F(ZoneRoutes, PrivateRoutesNeedTheServiceKey) {
  StartProgram(true);
  http::HeaderMap h;
  auto r = http::CallJSONText("GET", prog_.Url() + "/transfer_private/api/v1/events?user_id=u1", nullptr, &h,
                              std::chrono::seconds(10));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 401);
  http::HeaderMap wrong;
  http::AddServiceKey(wrong, "not-the-key");
  r = http::CallJSONText("DELETE", prog_.Url() + "/transfer_private/api/v1/packages", nullptr, &wrong,
                         std::chrono::seconds(10));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 401);
  http::HeaderMap right;
  // The same value as service_key in BaseProfile; the two must change together.
  http::AddServiceKey(right, "test-service-key");
  // Leaves out user_id on purpose: the 400 proves that the handler was reached without any rows
  // being needed.
  r = http::CallJSONText("GET", prog_.Url() + "/transfer_private/api/v1/events", nullptr, &right,
                         std::chrono::seconds(10));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);  // past the key: the missing user id
  EXPECT_EQ(r->body, R"({"errno":107,"errmsg":"invalid param"})");
}

// The answer to a batch is the list of reports the zone must send again. An empty list therefore
// covers both accepted and dropped reports, and the held lock below brings about the one case that
// returns something.
TEST_F(ZoneRoutes, TaskStatesAcceptedDroppedAndRefused) {
  StartProgram(true);
  // The letter in this id is needed: the last part changes its case, and an id of digits alone
  // would come out unchanged.
  const std::string task = "6a0000000000000000000001";
  db_.Exec("INSERT INTO task (id, user_id, file_id, package_id, project_id, zone_id, operation, state, create_at, "
           "update_at) VALUES (?, 'u1', 'f1', 'p1', 'w1', ?, 1, 0, NOW(), NOW())",
           {task, std::string(kZone)});
  std::string auth = "Bearer " + Token({{"iss", kZone}, {"aud", "center"}});
  // Builds a report as a zone sends it. The file, operation and timestamp are fixed; the parts
  // below vary the task, the state and the segment.
  auto state = [&](const std::string& id, int st, const std::string& seg) {
    nlohmann::json j = {{"task_id", id}, {"file_id", "f1"}, {"state", st}, {"segment_id", seg},
                        {"operation", 1},  {"timestamp", 1700000000}};
    return j;
  };
  // A start of a known task is accepted, a report of an unknown task dropped.
  nlohmann::json batch = {state(task, 1, ""), state("6a00000000000000000000ff", 1, "")};
  // Both reports go in one batch, so an unknown task must neither fail the request nor hold back
  // the known one.
  Answer a = Post(StatesUrl(), batch.dump(), auth);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");

  // While the task's lock is held elsewhere its final report cannot be
  // applied, and the zone gets it back.
  auto pool = utils::cache::NewRedisPool(tarni::testing::RequireRedisUrl());
  ASSERT_TRUE(pool.ok());
  // The lock and queue names must match the program's own keys exactly, or the test would hold a
  // lock that the program does not look at.
  std::string lock = "tarni:task:" + task + ":lock";
  // The start's run (in the background) is over first: its release would
  // otherwise take the test's key away. A failed EXISTS counts as present.
  const std::string queue = "tarni:task:" + task + ":states";
  auto gone = [&](const std::string& key) {
    auto r = (*pool)->Do({"EXISTS", key});
    return r.ok() && r->integer == 0;
  };
  // Polls every 10 ms for up to 60 seconds until queue and lock are gone in the same round. The
  // steady clock keeps the deadline right if the system time is changed.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !(gone(queue) && gone(lock)) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asked again because the loop also ends at its deadline; two checks tell which of the keys
  // stayed.
  ASSERT_TRUE(gone(queue)) << "the start's background run did not pop its report";
  ASSERT_TRUE(gone(lock)) << "the start's background run did not give its lock back";
  // PX 60000 makes the key expire after 60 seconds, so an aborted test does not leave the task
  // locked. That is as long as Post waits for its answer.
  ASSERT_TRUE((*pool)->Do({"SET", lock, "held-by-test", "PX", "60000"}).ok());
  nlohmann::json fin = {state(task, 2, "f1-1")};
  a = Post(StatesUrl(), fin.dump(), auth);
  // Read before the key is deleted. Had the lock expired or changed hands, the returned report
  // would prove nothing.
  EXPECT_EQ((*pool)->Do({"GET", lock})->str, "held-by-test") << "the test's lock was held throughout";
  (void)(*pool)->Do({"DEL", lock});
  EXPECT_EQ(a.status, 200);
  // With exceptions off, bad JSON gives a discarded value that is not an array, so the next check
  // fails and prints the body.
  nlohmann::json back = nlohmann::json::parse(a.body, nullptr, false);
  ASSERT_TRUE(back.is_array()) << a.body;
  ASSERT_EQ(back.size(), 1u) << a.body;
  // Task, segment and state must come back as sent, since the zone will repeat the report from
  // them.
  EXPECT_EQ(back[0]["task_id"], task);
  EXPECT_EQ(back[0]["segment_id"], "f1-1");
  EXPECT_EQ(back[0]["state"], 2);

  // A report whose id differs from the row's only in case (the id column
  // compares without it) is the row's: applied under the row's own id.
  std::string upper = task;
  // Turns 6a0...01 into 6A0...01. The cast is needed because toupper is undefined for negative
  // char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  nlohmann::json stop = {state(upper, 3, "")};
  a = Post(StatesUrl(), stop.dump(), auth);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");
  // finish_at was left out of the insert, so a value here comes from the end report. The row is
  // read right after the answer without polling: the report has to be applied by then.
  auto row = db_.db().QueryRow("SELECT `finish_at` IS NOT NULL FROM `task` WHERE `id`=?", {task});
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Int64(0), 1) << "the end report was applied to the row";
  // Redis keys do distinguish case, so a report queued under the upper-case id would sit in a
  // second queue beside the task's real one.
  EXPECT_EQ((*pool)->Do({"EXISTS", "tarni:task:" + upper + ":states"})->integer, 0);
}

// Three loopback zones record their calls and the second one fails. The job's order and its stop
// are then read from that record.
TEST_F(ZoneRoutes, CronReindexAsksZonesInOrderAndStopsAtTheFirstFailure) {
  // The handlers refer to mu and calls, so both are declared before the servers and outlive them.
  std::mutex mu;
  std::vector<std::string> calls;
  auto zone = [&](const std::string& name, int status) {
    http::Router r;
    // name and status are copied because they are parameters of zone() and end with it, while the
    // handler runs later.
    r.POST("/zone/api/v1/reindex_files_mongodb", {[&, name, status](http::Context& c) {
             {
               std::lock_guard lk(mu);
               // Leaves an entry such as "z1 null auth": the zone, the body, and whether an
               // Authorization header came along, without its value.
               calls.push_back(name + " " + c.req.body + " " + (c.req.Header("Authorization").empty() ? "-" : "auth"));
             }
             if (status == 200) return c.Json(200, "null");
             c.Json(status, R"({"errno":100,"errmsg":"down"})");
           }});
    auto s = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    EXPECT_TRUE(s->Start().ok());
    return s;
  };
  // z3 would answer well, so a missing call to it can be put down to the stop after z2.
  auto z1 = zone("z1", 200), z2 = zone("z2", 500), z3 = zone("z3", 200);
  auto host = [](const std::unique_ptr<http::Server>& s) { return "http://127.0.0.1:" + std::to_string(s->Port()); };
  // Goes in before the program starts. The ids a1, a2, a3 fix the expected order, and the hosts
  // carry the ports the servers were given.
  db_.Exec("INSERT INTO zone (id, name, host, secret_key) VALUES ('a1', 'z1', ?, 'k1'), ('a2', 'z2', ?, 'k2'), "
           "('a3', 'z3', ?, 'k3')",
           {host(z1), host(z2), host(z3)});
  // Does the steps of StartProgram by hand, because the cron section must be changed before the
  // profile is written. use_manage_rpc stays false here, so the zones come from the table.
  manager_ = StandInManager();
  db_.Exec("INSERT INTO server_config (tarni_manager_code) VALUES ('center')");
  Profile p = BaseProfile(db_.dsn(), tarni::testing::RequireRedisUrl(), prog_.port());
  // A run is due each second, so the test need not wait long for the first one.
  p["cron.reindex_archived_files"] = {{"enabled", "true"}, {"spec", "@every 1s"}};
  prog_.WriteProfile(p);
  prog_.Start();
  ASSERT_TRUE(prog_.WaitServing()) << prog_.Log();
  // Logged when a run has ended with its error, so by then z1 and z2 have been called.
  ASSERT_TRUE(prog_.WaitLog("[CRON] job of reindex_archived_files done with err: <Error(http:500 code:150"))
      << prog_.Log();
  // Stopped before calls is examined, so that no further run adds to it.
  EXPECT_EQ(prog_.Stop(), 0);
  std::lock_guard lk(mu);
  // More than two calls are fine, since the job may have run again; the first two belong to the
  // first run.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "z1 null auth");
  EXPECT_EQ(calls[1], "z2 null auth");
  // rfind with position 0 tests for a prefix: it returns 0 just when the entry begins with z3.
  // Later runs are covered as well.
  for (const auto& c : calls) EXPECT_NE(c.rfind("z3", 0), 0u) << c;
  EXPECT_NE(prog_.Log().find("[RedindexArchivedFiles] sendZonePost with /reindex_files_mongodb to zone ID a2 error:"),
            std::string::npos);
}

// Stores two copies, then reports on both as a zone's reindex would, and reads the results from
// the database.
TEST_F(ZoneRoutes, StoredCopiesAndTheirReindexCallback) {
  StartProgram(true);
  std::string auth = "Bearer " + Token({{"iss", kZone}, {"aud", "center"}});
  Answer a = Post(prog_.Url() + "/tarni/api/v1/storage_file",
                  R"({"MntPath":"/mnt/a/","StorageFiles":[{"FileId":"f1","Path":"x/1","Size":5,"UserId":"u1"},)"
                  R"({"FileId":"f2","Path":"x/2","Size":7,"UserId":"u1"}]})",
                  auth);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null");
  // MntPath and Path are joined as they stand: "/mnt/a/" and "x/1" give "/mnt/a/x/1", the form the
  // callback uses to name the copy.
  EXPECT_EQ(*db_.db().QueryInt64("SELECT COUNT(*) FROM storage_file WHERE path IN ('/mnt/a/x/1','/mnt/a/x/2')"), 2);
  // Valid JSON of the wrong shape, an array in place of an object, is refused like undecodable
  // text.
  EXPECT_EQ(Post(prog_.Url() + "/tarni/api/v1/storage_file", "[1,2]", auth).status, 400);

  // A missing copy goes; a copy whose check failed stays.
  a = Post(prog_.Url() + "/tarni/api/v1/files_reindex_callback",
           R"({"results":[{"file":{"file_path":"/mnt/a/x/1"},"exists":false,"error_string":""},)"
           R"({"file":{"file_path":"/mnt/a/x/2"},"exists":false,"error_string":"io error"}]})",
           auth);
  EXPECT_EQ(a.status, 200) << a.body;
  // The row is kept and marked by deleted_at, so a plain count of rows would not show the
  // deletion.
  EXPECT_EQ(*db_.db().QueryInt64("SELECT COUNT(*) FROM storage_file WHERE path='/mnt/a/x/1' AND deleted_at IS NOT NULL"),
            1);
  // Both results said exists:false; the error_string alone saves this copy, because a failed check
  // does not show that the file is gone.
  EXPECT_EQ(*db_.db().QueryInt64("SELECT COUNT(*) FROM storage_file WHERE path='/mnt/a/x/2' AND deleted_at IS NULL"), 1);

  // Four kinds of bad input under a good token: an unknown event type, an empty file list, text
  // that is not JSON, and JSON cut short. They share one answer.
  struct Case {
    const char* route;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"/transfer_notify", R"({"EvType":"bogus","UserId":"u1"})", 400, R"({"errno":107,"errmsg":"invalid param"})"},
      {"/retrieve_ready", R"({"user_id":"u1","append_files":[]})", 400, R"({"errno":107,"errmsg":"invalid param"})"},
      {"/notify/archived", "not json", 400, R"({"errno":107,"errmsg":"invalid param"})"},
      {"/files_reindex_callback", "{", 400, R"({"errno":107,"errmsg":"invalid param"})"},
  };
  for (const auto& c : cases) {
    Answer r = Post(prog_.Url() + "/tarni/api/v1" + c.route, c.body, auth);
    EXPECT_EQ(r.status, c.status) << c.route;
    EXPECT_EQ(r.body, c.answer) << c.route;
  }
  // The answer does not name the refused type, so the log is where it can be found.
  EXPECT_NE(prog_.Log().find("transferNotify: Not accept bogus as EvType"), std::string::npos);
}

// The refusal rests on the task table: the test inserts a task in state 1 for busy-pkg but no
// package row.
TEST_F(ZoneRoutes, PrivateDeletionRefusesAPackageInTransfer) {
  StartProgram(true);
  db_.Exec("INSERT INTO task (id, user_id, file_id, package_id, project_id, zone_id, operation, state, create_at, "
           "update_at) VALUES ('6c0000000000000000000001', 'u1', 'f1', 'busy-pkg', 'w1', 'z', 1, 1, NOW(), NOW())");
  http::HeaderMap key;
  http::AddServiceKey(key, "test-service-key");
  // The second package has no task; one busy package is enough to refuse the whole request.
  std::string body = R"(["busy-pkg","other"])";
  auto r = http::CallJSONText("DELETE", prog_.Url() + "/transfer_private/api/v1/packages", &body, &key,
                              std::chrono::seconds(10));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"errno":299,"errmsg":"The package being transferred is not allowed to be deleted"})");
  // Packages that do not exist are skipped.
  body = R"(["nope1","nope2"])";
  r = http::CallJSONText("DELETE", prog_.Url() + "/transfer_private/api/v1/packages", &body, &key,
                         std::chrono::seconds(10));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  // An empty project list is a bad parameter, not a request for all projects.
  r = http::CallJSONText("GET", prog_.Url() + "/transfer_private/api/v1/active_task_traffic?project_ids=", nullptr, &key,
                         std::chrono::seconds(10));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  // Two ids separated by a comma. w1 has the task from above, for which no file row was stored,
  // and w2 has nothing, so the answer is zeros and not an error.
  r = http::CallJSONText("GET", prog_.Url() + "/transfer_private/api/v1/active_task_traffic?project_ids=w1,w2", nullptr,
                         &key, std::chrono::seconds(10));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"size":0,"traffic_up":0,"traffic_down":0})");
}

// Announces a retrieved file of known size and checks the segments in the answer and the file row
// that is updated on the way.
TEST_F(ZoneRoutes, RetrieveReadyCutsTheFileIntoSegments) {
  StartProgram(true);
  {
    // Uses the models on the same database as the running program, so the row is there when the
    // request arrives.
    models::Store store(db_.shared());
    std::vector<models::File> files(1);
    // Must equal the Id in the request. Size, storage and path are not set, so the values read
    // back later come from the request.
    files[0].id = "6d0000000000000000000001";
    files[0].package_id = "p1";
    files[0].project_id = "w1";
    files[0].name = "a.bin";
    files[0].type = models::kFileTypeRegular;
    ASSERT_TRUE(models::InsertFiles(store, store.db(), files).ok());
  }
  std::string auth = "Bearer " + Token({{"iss", kZone}, {"aud", "center"}});
  const uint64_t size = 120ull << 20;  // 50 + 50 + 20 MiB with the default segmenting
  // The second entry carries nothing but an Id, and the answer is expected to hold no segments for
  // it.
  std::string body = R"({"user_id":"u7","append_files":[{"info":{"Id":"6d0000000000000000000001","ProjectId":"w1",)"
                     R"("Storage":"fs://z1/n1/s1/a.bin","size":)" +
                     std::to_string(size) + R"(,"path":"dir/a.bin","composition":0},"paths":[]},)" +
                     R"({"info":{"Id":"ignored"}}]})";
  Answer a = Post(prog_.Url() + "/tarni/api/v1/retrieve_ready", body, auth);
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["user_id"], "u7");
  // One entry for two appended files: the bare one was left out without failing the request.
  ASSERT_EQ(j["segment_infos"].size(), 1u);
  const auto& si = j["segment_infos"][0];
  ASSERT_EQ(si["segments"].size(), 3u) << a.body;
  // A segment's id is the file id, a dash and a number that starts at 1, so the third segment ends
  // in -3.
  EXPECT_EQ(si["segments"][0]["id"], "6d0000000000000000000001-1");
  EXPECT_EQ(si["segments"][2]["id"], "6d0000000000000000000001-3");
  // The last segment takes the rest: 120 MiB less two of 50 MiB leaves 20 MiB, or 20971520 bytes.
  EXPECT_EQ(si["segments"][2]["size"], 20ull << 20);
  // The request held no NumSegs; the program adds it to the file it sends back.
  EXPECT_EQ(si["append_file"]["info"]["NumSegs"], 3);
  auto row = db_.db().QueryRow("SELECT size, storage, path FROM file WHERE id='6d0000000000000000000001'");
  ASSERT_TRUE(row.ok() && row->has_value());
  // The announced size, storage and path must be saved in the existing row as well as echoed in
  // the answer.
  EXPECT_EQ((*row)->UInt64(0), size);
  EXPECT_EQ((*row)->Str(1), "fs://z1/n1/s1/a.bin");
  EXPECT_EQ((*row)->Str(2), "dir/a.bin");
  // The workspace is unknown to the manager.
  body = R"({"user_id":"u7","append_files":[{"info":{"Id":"x","ProjectId":"missing","size":1}}]})";
  a = Post(prog_.Url() + "/tarni/api/v1/retrieve_ready", body, auth);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"errno":120,"errmsg":"internal service access failed"})");
}

// Follows a zone's notice through the program to the manager: it comes in as a transfer_notify
// request and must leave as a pkg_events post.
TEST_F(ZoneRoutes, ArchiveNoticeBecomesAPackageEvent) {
  StartProgram(true);
  const std::string pkg_id = "6e0000000000000000000001";
  {
    // The notice names the package by id alone; the title expected in the event has to come from
    // this row.
    models::Store store(db_.shared());
    models::Package p;
    p.id = pkg_id;
    p.project_id = "w1";
    p.title = "archived";
    ASSERT_TRUE(p.Insert(store, store.db()).ok());
    models::PackageJob up;
    up.package_id = pkg_id;
    up.operation = 1;
    // The uploader differs from the notice's u5, so the check of users shows which of the two is
    // told.
    up.user_id = "sender";
    ASSERT_TRUE(up.Insert(store, store.db()).ok());
  }
  std::string auth = "Bearer " + Token({{"iss", kZone}, {"aud", "center"}});
  Answer a = Post(prog_.Url() + "/tarni/api/v1/transfer_notify",
                  R"({"EvType":"failed_archive","UserId":"u5","PackageId":")" + pkg_id +
                      R"(","Errno":500,"Errmsg":"disk full"})",
                  auth);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null");
  nlohmann::json ev;
  // The event may arrive after the answer, so it is looked for up to 100 times with 50 ms between,
  // about 5 seconds.
  for (int i = 0; i < 100 && ev.is_null(); ++i) {
    {
      std::lock_guard lk(g_events_mu);
      // Events of other tests may be in the list too, so the match is by package id. A missing key
      // reads as null here and just does not match.
      for (const auto& e : g_events) {
        auto j = nlohmann::json::parse(e, nullptr, false);
        if (j.is_object() && j["package"]["id"] == pkg_id) ev = j;
      }
    }
    // Sleeps outside the lock, or the manager's handler could not add the event being waited for.
    if (ev.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["ev_type"], "failed_archive");
  // The user named in the notice, not the package's uploader.
  EXPECT_EQ(ev["users"], nlohmann::json({"u5"}));
  EXPECT_EQ(ev["failed_archive"]["errno"], 500);
  EXPECT_EQ(ev["failed_archive"]["errmsg"], "disk full");
  EXPECT_EQ(ev["package"]["title"], "archived");
  EXPECT_TRUE(ev["transfer_error"].is_null());
}


// Follows one segment_ready notice through its effects, namely the package flag, the download jobs
// and the user's event, and then repeats it to show that it does not pile up jobs.
TEST_F(ZoneRoutes, SegmentReadyMakesTheRetrievedPackageDownloadable) {
  StartProgram(true);
  const std::string pkg_id = "6f0000000000000000000001";
  const std::string file_id = "6f0000000000000000000002";
  {
    // Sets up a package as its sender left it: uploaded, with one file, and with no download job
    // for u9 yet.
    models::Store store(db_.shared());
    models::Package p;
    p.id = pkg_id;
    p.project_id = "w1";
    p.title = "retrieved";
    ASSERT_TRUE(p.Insert(store, store.db()).ok());
    models::PackageJob up;
    up.package_id = pkg_id;
    up.operation = 1;
    up.user_id = "sender";
    ASSERT_TRUE(up.Insert(store, store.db()).ok());
    std::vector<models::File> files(1);
    files[0].id = file_id;
    files[0].package_id = pkg_id;
    files[0].project_id = "w1";
    files[0].name = "r.bin";
    files[0].type = models::kFileTypeRegular;
    ASSERT_TRUE(models::InsertFiles(store, store.db(), files).ok());
  }
  std::string auth = "Bearer " + Token({{"iss", kZone}, {"aud", "center"}});
  const std::string body =
      R"({"EvType":"segment_ready","UserId":"u9","PackageId":")" + pkg_id + R"(","FileID":")" + file_id + R"("})";
  // Reads u9's download jobs afresh at each call, so that the states after the different notices
  // can be compared. A failed query is reported and gives no rows.
  auto job_rows = [&] {
    auto rows = db_.db().Query(
        "SELECT transmission_type, is_disable FROM package_job WHERE package_id=? AND user_id='u9' AND operation=2",
        {pkg_id});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : db::Rows{};
  };
  Answer a = Post(prog_.Url() + "/tarni/api/v1/transfer_notify", body, auth);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "null");
  auto down = db_.db().QueryInt64("SELECT is_downloadable FROM package WHERE id=?", {pkg_id});
  ASSERT_TRUE(down.ok());
  // The insert above did not set this flag, so the notice did.
  EXPECT_EQ(*down, 1);
  auto jobs = job_rows();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Int64(0), 3);  // a retrieve download
  auto file_jobs = db_.db().QueryInt64("SELECT COUNT(*) FROM file_job WHERE user_id='u9' AND file_id=?", {file_id});
  ASSERT_TRUE(file_jobs.ok());
  EXPECT_GE(*file_jobs, 1);
  // The new download job tells the user the package can be fetched.
  nlohmann::json ev;
  for (int i = 0; i < 100 && ev.is_null(); ++i) {
    {
      std::lock_guard lk(g_events_mu);
      for (const auto& e : g_events) {
        auto j = nlohmann::json::parse(e, nullptr, false);
        // Also matches on the type, since other events about the same package may be in the list.
        if (j.is_object() && j["package"]["id"] == pkg_id && j["ev_type"] == "new") ev = j;
      }
    }
    if (ev.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["users"], nlohmann::json({"u9"}));

  // A second notice keeps the one job; a withdrawn job is enabled again.
  a = Post(prog_.Url() + "/tarni/api/v1/transfer_notify", body, auth);
  // The same body as before, so a zone that repeats its notice is answered as if it were the
  // first.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(job_rows().size(), 1u);
  // Withdraws the job directly in the table. The next notice must revive this row and not add a
  // second one beside it.
  db_.Exec("UPDATE package_job SET is_disable=1, disable_by='sender' WHERE package_id=? AND user_id='u9'", {pkg_id});
  a = Post(prog_.Url() + "/tarni/api/v1/transfer_notify", body, auth);
  ASSERT_EQ(a.status, 200) << a.body;
  jobs = job_rows();
  ASSERT_EQ(jobs.size(), 1u);
  // Column 1 is is_disable, back at 0 after the notice.
  EXPECT_EQ(jobs[0].Int64(1), 0);

  // A package that does not exist is a database failure; an unknown type is refused.
  a = Post(prog_.Url() + "/tarni/api/v1/transfer_notify",
           R"({"EvType":"segment_ready","UserId":"u9","PackageId":"6f00000000000000000000ff"})", auth);
  // This id ends in ff and was not inserted. The type is a valid one, so the request gets past the
  // check that refuses "other" below and fails at the database.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"errno":151,"errmsg":"db failed"})");
  a = Post(prog_.Url() + "/tarni/api/v1/transfer_notify", R"({"EvType":"other","UserId":"u9"})", auth);
  EXPECT_EQ(a.status, 400);
  // Waits for the line, since it may reach the log after the answer has been read.
  EXPECT_TRUE(prog_.WaitLog("transferNotify: Not accept other as EvType"));
}


// Rows read by the routes go to the shared row cache only when it is on.
TEST(RowCache, OnlyWithUseCache) {
  // Both settings are tried: a cached row with the switch off is as much a failure as a missing
  // one with it on.
  struct Case {
    bool use_cache;
    bool cached;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.use_cache);
    // Database and program are new for each round, because the program reads use_cache from the
    // profile it starts with.
    TestDb db;
    db.Exec("INSERT INTO server_config (tarni_manager_code) VALUES ('center')");
    Program prog;
    Profile p = BaseProfile(db.dsn(), tarni::testing::RequireRedisUrl(), prog.port());
    // With the zone check off, the notices below can be posted without a token and no manager is
    // needed.
    p["global"]["zone_auth"] = "false";
    p["db"]["use_cache"] = c.use_cache ? "true" : "false";
    prog.WriteProfile(p);
    // Gives 70...a0 with the cache off and 70...a1 with it on. Redis is shared by the rounds, so
    // one id for both could let them see each other's field.
    const std::string pkg_id = std::string("70") + (c.use_cache ? "00000000000000000000a1" : "00000000000000000000a0");
    auto redis = utils::cache::NewRedisPool(tarni::testing::RequireRedisUrl());
    ASSERT_TRUE(redis.ok());
    (void)(*redis)->Do({"HDEL", "xormRedis", "package:" + pkg_id});
    // Started after the field was deleted, so a field found later was put there in this round and
    // not left by an earlier run.
    prog.Start();
    ASSERT_TRUE(prog.WaitServing()) << prog.Log();
    {
      // The row is written by the test straight to the database, which leaves filling the cache to
      // the program.
      models::Store store(db.shared());
      models::Package row;
      row.id = pkg_id;
      row.project_id = "w1";
      ASSERT_TRUE(row.Insert(store, store.db()).ok());
    }
    const std::string body = R"({"EvType":"segment_ready","UserId":"u1","PackageId":")" + pkg_id + R"("})";
    // The first notice changes the row (and drops it from the cache); the second only reads it.
    for (int i = 0; i < 2; ++i) {
      // One notice would not do for the cached case: its change drops the row from the cache, and
      // the read that follows in the second puts it there.
      Answer a = Post(prog.Url() + "/tarni/api/v1/transfer_notify", body, "");
      ASSERT_EQ(a.status, 200) << a.body;
    }
    auto has = (*redis)->Do({"HEXISTS", "xormRedis", "package:" + pkg_id});
    ASSERT_TRUE(has.ok());
    // HEXISTS gives 1 when the field is present, so this compares presence with what the setting
    // promises.
    EXPECT_EQ(has->integer == 1, c.cached);
    (void)(*redis)->Do({"HDEL", "xormRedis", "package:" + pkg_id});
    EXPECT_EQ(prog.Stop(), 0);
  }
}

}  // namespace
}  // namespace tarni::transfer::app::testing
