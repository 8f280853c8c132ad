// The client routes of the running program, with a loopback manager that
// knows the sessions, bindings, workspaces and permissions, and a loopback
// zone that grants transfers without moving anything.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "transfer/api/client_checks.h"
#include "transfer/app/tests/program.h"
#include "transfer/service/rpc/hs256.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"

namespace tarni::transfer::app::testing {
namespace {

namespace http = utils::http;
using nlohmann::json;

constexpr const char* kZone = "5f1a2b3c4d5e6f7a8b9c0d1e";
// The manager hands this out with the zone, and FinishSegments signs with it behind the default
// salt. A report is accepted when both sides derive the same key.
constexpr const char* kSecret = "zone-secret-for-client-tests";
// Also the smallest segment size of the test workspaces, so a file of 3 * kMiB is cut into three
// segments.
constexpr uint64_t kMiB = 1 << 20;

// What the stand-in manager answers and what the stand-in zone was asked.
struct World {
  std::mutex mu;
  std::set<std::string> live;   // session tokens
  std::set<std::string> bound;  // tokens of the active client bindings
  std::map<std::string, json> projects;
  // The presence of a key also decides membership: chk_project_user answers 1 for a pair that has
  // an entry here, whatever its permissions are.
  std::map<std::pair<std::string, std::string>, json> perms;  // (workspace, user) -> permission answer
  // The quota verdict for the next requests. 1 lets them pass; the tests expect -1 to refuse an
  // upload with 112, -2 to refuse a download with 110, and -4 to fail with 262.
  int64_t check_op = 1;
  std::string zone_url;
  // In order of arrival. Reads of the archive are kept under "GET /retrieve", apart from the
  // "/retrieve" posts.
  std::vector<std::pair<std::string, json>> zone_calls;  // route, body

  // Searches from the back, so a route called several times yields its newest body, and a route
  // never called yields null. It takes mu itself, so a caller must not already hold it.
  json Last(const std::string& route) {
    std::lock_guard lk(mu);
    for (auto it = zone_calls.rbegin(); it != zone_calls.rend(); ++it)
      if (it->first == route) return it->second;
    return nullptr;
  }
};

// Builds one permission answer. An operation of 0 sets no limit in these tests, while 2 marks the
// download-only member; codes are the rights, such as 001001 for creating packages.
json Perm(int64_t operation, std::vector<std::string> codes) {
  return {{"permission", {{"role", 2}, {"operation", operation}, {"upload_max_bps", 0}, {"download_max_bps", 0}}},
          {"role_detail", codes}};
}

// The handlers keep a reference to w, so the World must outlive the returned server. What a test
// changes in w under the lock counts from the next request on.
std::unique_ptr<http::Server> StandInManager(World& w) {
  http::Router r;
  // Both session routes answer with status 200 and put the verdict into "ret". The lambda is
  // copied into each handler, since it is a local of this function and the handlers live on after
  // it returns.
  auto session = [&w](http::Context& c, bool binding) {
    std::lock_guard lk(w.mu);
    const std::string& t = c.req.Header("x-us-token");
    // The binding check looks at the token alone, while the session check also wants auth type
    // "1". That is how a live token sent with type "2" is refused as unauthorized.
    bool ok = binding ? w.bound.count(t) > 0 : (c.req.Header("x-us-authtype") == "1" && w.live.count(t) > 0);
    c.Json(200, ok ? R"({"ret":1})" : R"({"ret":0})");
  };
  r.GET("/manager_private/api/v1/auth", {[session](http::Context& c) { session(c, false); }});
  r.GET("/manager_private/api/v1/chk_app_active", {[session](http::Context& c) { session(c, true); }});
  r.GET("/manager_private/api/v1/projects/:id", {[&w](http::Context& c) {
          std::lock_guard lk(w.mu);
          auto it = w.projects.find(c.req.Param("id"));
          // The test of an unknown workspace expects this 300 to reach the client, though under
          // status 500 instead of 404.
          if (it == w.projects.end()) return c.Json(404, R"({"errno":300})");
          c.Json(200, it->second.dump());
        }});
  r.GET("/manager_private/api/v1/projects/:id/members/permission", {[&w](http::Context& c) {
          std::lock_guard lk(w.mu);
          auto it = w.perms.find({c.req.Param("id"), c.req.Query("user_id")});
          // A user without an entry is no member. When such a user creates a package, the client
          // sees 403 with 106, not this 108.
          if (it == w.perms.end()) return c.Json(404, R"({"errno":108})");
          c.Json(200, it->second.dump());
        }});
  // Splits users_id at the commas and answers a 1 or 0 per name, in the order asked. For "u2,u4"
  // in w1 the first round cuts "u2" and adds 1, the second starts at 3, finds no further comma,
  // adds 0 for "u4" and stops: [1,0].
  r.GET("/manager_private/api/v1/chk_project_user", {[&w](http::Context& c) {
          std::lock_guard lk(w.mu);
          json out = json::array();
          std::string users = c.req.Query("users_id");
          size_t start = 0;
          while (start <= users.size()) {
            size_t comma = users.find(',', start);
            std::string u = users.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // The archive marker is no user and gets no entry, so the answer can be shorter than
            // the list asked: "u2,archive" gives [1].
            if (u != "archive") out.push_back(w.perms.count({c.req.Query("project_id"), u}) ? 1 : 0);
            if (comma == std::string::npos) break;
            start = comma + 1;
          }
          c.Json(200, out.dump());
        }});
  r.GET("/manager_private/api/v1/check_op", {[&w](http::Context& c) {
          std::lock_guard lk(w.mu);
          c.Json(200, json{{"ret", w.check_op}}.dump());
        }});
  r.GET("/manager_private/api/v1/zones/:id", {[&w](http::Context& c) {
          std::lock_guard lk(w.mu);
          // An unknown zone is not an HTTP error here: the answer has status 200 and blank fields.
          if (c.req.Param("id") != kZone) return c.Json(200, R"({"id":"","Host":"","secret_key":""})");
          c.Json(200, json{{"id", kZone}, {"Host", w.zone_url}, {"secret_key", kSecret}}.dump());
        }});
  // The program's event and keepalive posts need an acknowledgement but have no effect on any
  // test, so nothing is recorded.
  for (const char* route : {"/manager_private/api/v1/pkg_events", "/manager_private/api/v1/keepalive"})
    r.POST(route, {[](http::Context& c) { c.Json(200, "\"\""); }});
  r.GET("/manager_private/api/v1/user_info", {[](http::Context& c) { c.Json(200, "[]"); }});
  // Port 0 lets the system choose a free port, so that tests running side by side do not collide.
  // Start asks for the chosen one through Port().
  auto s = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(s->Start().ok());
  return s;
}

// Grants every transfer: the task id of the request, a storage URL in the zone.
std::unique_ptr<http::Server> StandInZone(World& w) {
  // As with the manager, the handlers refer to w, which must outlive the server. Each grant is
  // recorded before it is answered, so a test that has its response can read the matching call
  // with Last.
  http::Router r;
  for (const char* route : {"/upload", "/download", "/ubex_test"}) {
    // A std::string copy for the closure, so that the comparison with "/ubex_test" below compares
    // text and not pointers.
    std::string name = route;
    r.POST(std::string("/zone/api/v1") + route, {[&w, name](http::Context& c) {
             json body = json::parse(c.req.body, nullptr, false);
             {
               // The lock covers just the recording; building the answer uses nothing from w.
               std::lock_guard lk(w.mu);
               w.zone_calls.emplace_back(name, body);
             }
             json out = {{"task_id", body.value("task_id", "")}, {"max_bitrate", 1000}, {"host", "127.0.0.1"},
                         {"port", 9008},  {"token", "node-token"},  {"ubex_backend", body.value("ubex_backend", 0)},
                         {"storage_url", std::string("fs://") + kZone + "/node1/store1/" +
                                             body["file"].value("Id", "")}};
             // Echoed for the protocol test alone, whose caller checks that its operation comes
             // back.
             if (name == "/ubex_test") out["operation"] = body.value("operation", 0);
             c.Json(200, out.dump());
           }});
  }
  // Archived copies: "big" is beyond the retrieve limit, anything else 10 bytes.
  r.POST("/zone/api/v1/retrieve_mongo", {[&w](http::Context& c) {
           json body = json::parse(c.req.body, nullptr, false);
           json result = json::array();
           uint64_t total = 0;
           for (const auto& p : body["file_paths"]) {
             // The cast comes before the shift because 60000 << 20 is 62,914,560,000 bytes, more
             // than a 32-bit int can hold.
             uint64_t size = p == "big" ? (uint64_t{60000} << 20) : 10;
             total += size;
             result.push_back({{"Path", "/mnt/" + p.get<std::string>()}, {"Size", size}});
           }
           c.Json(200, json{{"TotalSize", total}, {"Result", result}}.dump());
         }});
  // Recorded so that the retrieve test can check that the paths from the previous answer, the
  // package and the user are passed on.
  r.POST("/zone/api/v1/retrieve", {[&w](http::Context& c) {
           std::lock_guard lk(w.mu);
           w.zone_calls.emplace_back("/retrieve", json::parse(c.req.body, nullptr, false));
           c.Json(200, "null");
         }});
  // The query parameters are stored as a JSON object, so that Last serves reads and posts alike.
  r.GET("/zone/api/v1/retrieve", {[&w](http::Context& c) {
          std::lock_guard lk(w.mu);
          w.zone_calls.emplace_back("GET /retrieve", json{{"project_name", c.req.Query("project_name")},
                                                          {"company_id", c.req.Query("company_id")},
                                                          {"path", c.req.Query("path")}});
          c.Json(200, R"({"files":[{"name":"x.bin","path":"/x.bin","is_folder":false,"size":10,)"
                      R"("date":"2026-01-01T00:00:00Z","user":"u1"}],"total_num":1})");
        }});
  // Stopping tasks and deleting files are acknowledged without a record; no test looks at these
  // calls.
  r.POST("/zone/api/v1/tasks/stop", {[](http::Context& c) { c.Json(200, "null"); }});
  r.DELETE("/zone/api/v1/files", {[](http::Context& c) { c.Json(200, "null"); }});
  auto s = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
  EXPECT_TRUE(s->Start().ok());
  return s;
}

// Takes j by value, so the request passed in stays as it was and one good request can serve
// several cases. An existing key is replaced, a missing one added.
json With(json j, const std::string& key, json value) {
  j[key] = std::move(value);
  return j;
}

// The status stays 0 when the call itself failed, which matches no expected status. j() does not
// throw on a body that is not JSON but gives a discarded value.
struct Answer {
  int status = 0;
  std::string body;
  json j() const { return json::parse(body, nullptr, false); }
};

// The users: u1 sends, u2 receives, u3 edits and views, u5 may only
// download, u4 is no member. Every "<user>_tok" is a live, bound session.
class ClientRoutes : public ::testing::Test {
 protected:
  // Fills the database and the manager's world before any program runs; each test then calls Start
  // with the mode it needs. Every test gets a fresh fixture, so changes to w_ do not carry over.
  void SetUp() override {
    // "center" is the code name the tests look for in the zone's calls and the audience of the
    // zone token. The 2 is in days and comes back as 172800 seconds in real_delete_expires.
    db_.Exec("INSERT INTO server_config (tarni_manager_code, package_delete_expire) VALUES ('center', 2)");
    // One company per enterprise case: c1 has no expiry, c2 expired long ago, and c3 may hold 1000
    // bytes.
    db_.Exec("INSERT INTO company (id, name, storage_quota, expired_at) VALUES ('c1', 'Open', 0, NULL), "
             "('c2', 'Past', 0, '2001-01-01 00:00:00'), ('c3', 'Small', 1000, NULL)");
    // w4 points to c9, which has no row in company, for the case of the missing company. The same
    // links are repeated in w_.projects below.
    db_.Exec("INSERT INTO project (id, name, company_id) VALUES ('w1', 'W1', 'c1'), ('w2', 'W2', 'c1'), "
             "('w3', 'W3', 'c2'), ('w4', 'W4', 'c9'), ('w5', 'W5', 'c3')");
    std::lock_guard lk(w_.mu);
    for (const char* u : {"u1", "u2", "u3", "u4", "u5"}) {
      // The part before the underscore is the user id, so "u1_tok" is a session of u1.
      w_.live.insert(std::string(u) + "_tok");
      w_.bound.insert(std::string(u) + "_tok");
    }
    // Live but not bound, and u6 is a member of every workspace. A refusal on a changing route can
    // therefore come from the missing binding alone.
    w_.live.insert("u6_unbound");
    // The manager's description of a workspace. With segments of at least 1 MiB and at most 25 of
    // them, a 3 MiB file gets three segments; a package takes its expiry of 7 from here.
    auto ws = [](const std::string& id, const std::string& company, int save_mode) {
      return json{{"id", id},           {"name", "W-" + id},   {"zone_id", kZone},     {"company_id", company},
                  {"min_seg_size", kMiB}, {"max_segs_num", 25}, {"max_seg_size", 0},    {"save_mode", save_mode},
                  {"pkg_expire", 7},    {"pkg_expire_after_download", 0}, {"allow_pkg_level_expiration", 0},
                  {"creater", {{"id", "root"}, {"name", "Root"}}}};
    };
    w_.projects["w1"] = ws("w1", "c1", 0);
    // Save mode 2 makes w2 the archive workspace; the other workspaces have 0 and refuse "archive"
    // as a receiver.
    w_.projects["w2"] = ws("w2", "c1", 2);
    w_.projects["w3"] = ws("w3", "c2", 0);
    w_.projects["w4"] = ws("w4", "c9", 0);
    w_.projects["w5"] = ws("w5", "c3", 0);
    // All workspaces get the same members. u4 is left out on purpose, and u2 has an entry without
    // codes: a member who may receive but not create.
    for (const char* p : {"w1", "w2", "w3", "w4", "w5"}) {
      w_.perms[{p, "u1"}] = Perm(0, {"001001"});
      w_.perms[{p, "u2"}] = Perm(0, {});
      w_.perms[{p, "u3"}] = Perm(0, {"001001", "001002", "001010", "001013"});
      // u5 holds the create code but is limited to operation 2. Its refused creation shows that
      // the operation is checked as well as the code.
      w_.perms[{p, "u5"}] = Perm(2, {"001001"});
      w_.perms[{p, "u6"}] = Perm(0, {"001001"});
    }
  }

  // The order matters: the servers must run before their ports are known, zone_url must be set
  // before the program asks for the zone, and the profile must be written before the program
  // starts. ASSERT_TRUE needs the void return type.
  void Start(const std::string& mode = "express", bool use_manage_rpc = true) {
    manager_ = StandInManager(w_);
    zone_ = StandInZone(w_);
    {
      // The manager is already serving at this point, so even this first write takes the lock.
      std::lock_guard lk(w_.mu);
      w_.zone_url = "http://127.0.0.1:" + std::to_string(zone_->Port());
    }
    Profile p = BaseProfile(db_.dsn(), tarni::testing::RequireRedisUrl(), prog_.port());
    p["global"]["mode"] = mode;
    // Turned on so that the program asks check_op in express mode; the quota tests depend on it.
    p["global"]["quota_check"] = "true";
    // Switched off, the program cannot check sessions and answers client routes with 500 and errno
    // 120.
    p["rpc"]["use_manage_rpc"] = use_manage_rpc ? "true" : "false";
    p["rpc"]["manage_url"] = "http://127.0.0.1:" + std::to_string(manager_->Port());
    prog_.WriteProfile(p);
    prog_.Start();
    ASSERT_TRUE(prog_.WaitServing()) << prog_.Log();
  }

  // Sends one request as a client would. An empty token leaves out both session headers, so "no
  // token" means absent headers and not blank ones.
  Answer Call(const std::string& method, const std::string& path, const std::string& body,
              const std::string& token, const std::string& type = "1") {
    http::HeaderMap h;
    if (!token.empty()) {
      h["x-us-authtype"].push_back(type);
      h["x-us-token"].push_back(token);
    }
    // An empty body is passed as null, which stands for a request without a body. The pointer
    // refers to the caller's string and is used within this call.
    const std::string* b = body.empty() ? nullptr : &body;
    auto r = http::CallJSONText(method, prog_.Url() + "/tarni/api/v1" + path, b, &h, std::chrono::seconds(60));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().ToString());
    // The failed call is already reported above. Returning the default answer avoids reading a
    // result that is not there.
    if (!r.ok()) return {};
    return {r->status, r->body};
  }
  // Shorthand for a live, bound session of the user, good for u1 to u5. A null body sends none, as
  // the GET requests want.
  Answer As(const std::string& user, const std::string& method, const std::string& path, const json& body = nullptr) {
    return Call(method, path, body.is_null() ? "" : body.dump(), user + "_tok");
  }

  // One file entry as a client announces it; type 1 is a file and 0 a folder entry. The size is
  // signed so that a test can send -1; values from 2^63 on are put in afterwards through With.
  static json File(const std::string& name, int64_t size, const std::string& path = "", int type = 1) {
    return {{"name", name}, {"size", size}, {"type", type}, {"path", path}, {"origin_size", size}};
  }
  // The title carries blanks so that each created package also exercises the trimming. The counts
  // equal the files given, so the package is complete at once; a test that adds files later must
  // raise num_files.
  static json NewPackage(const std::string& ws, std::vector<std::string> receivers, json files) {
    return {{"project_id", ws}, {"title", "  Report  "}, {"notes", "n"}, {"num_files", files.size()},
            {"num_files_file", files.size()}, {"receivers", receivers}, {"files", files}};
  }
  // u1's package in w1 for u2 with one file of `size` bytes: package and file id.
  std::pair<std::string, std::string> MakePackage(uint64_t size = 3 * kMiB) {
    Answer a = As("u1", "POST", "/packages", NewPackage("w1", {"u2"}, {File("data.bin", int64_t(size))}));
    EXPECT_EQ(a.status, 200) << a.body;
    json j = a.j();
    // The package's key is "id", but a file's key is "Id". A wrong spelling would quietly give an
    // empty id through value().
    return {j.value("id", ""), j["files"][0].value("Id", "")};
  }
  // Runs a query with one integer as its result, also for plain columns such as a size. A failed
  // query gives -1, which equals no real count.
  int64_t Count(const std::string& sql, const db::Args& args = {}) {
    auto n = db_.db().QueryInt64(sql, args);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }
  // Waits for an op-log row of the action (the log is written in the background).
  bool WaitLog(int action, const std::string& operator_id) {
    // 300 rounds of 50 ms allow about 15 seconds before giving up; the first match returns at
    // once.
    for (int i = 0; i < 300; ++i) {
      if (Count("SELECT COUNT(*) FROM log_op WHERE action=? AND operator_id=?", {int64_t(action), operator_id}) > 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Reports the segments of an upload task finished, as the zone relays a node's reports.
  void FinishSegments(const std::string& task, const std::string& file, std::vector<int> numbers, int state = 2) {
    // The batch opens with an entry for the whole file, without a segment_id and in state 1,
    // followed by one entry per number. In state 2 a segment counts as complete with 1048576
    // bytes; in any other state it reports half, 524288.
    json batch = json::array();
    batch.push_back({{"task_id", task}, {"file_id", file}, {"state", 1}, {"operation", 1}, {"timestamp", 1700000000}});
    for (int n : numbers)
      batch.push_back({{"task_id", task}, {"file_id", file}, {"state", state}, {"operation", 1},
                       {"segment_id", file + "-" + std::to_string(n)}, {"accu_bytes", state == 2 ? kMiB : kMiB / 2},
                       {"bytes", kMiB},
                       {"timestamp", 1700000001}});
    http::HeaderMap h;
    // This route is for zones and takes no user session. The token names the zone as issuer and
    // the program's code name as audience, and its key is the default salt followed by the zone's
    // secret.
    h["Authorization"].push_back("Bearer " + rpc::SignHS256({{"iss", kZone}, {"aud", "center"}},
                                                            std::string(rpc::kDefaultZoneTokenSalt) + kSecret));
    std::string body = batch.dump();
    auto r = http::CallJSONText("POST", prog_.Url() + "/tarni/api/v1/tasks/state", &body, &h, std::chrono::seconds(60));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_EQ(r->body, "[]");
  }

  // Declared first and so destroyed last, since the handlers of both servers refer to it. Members
  // go in reverse order: the servers, then the program, the database and at the end w_.
  World w_;
  TestDb db_;
  Program prog_;
  std::unique_ptr<http::Server> manager_, zone_;
};

// These five are compared as whole bodies, so spelling and field order are part of what is
// checked.
const char* const kUnauthorized = R"({"errno":101,"errmsg":"unauthorized"})";
const char* const kNotActive = R"({"errno":119,"errmsg":"App is not actived"})";
// The same answer stands for an id that does not exist and for one the caller has no right to, so
// a caller cannot tell the two apart.
const char* const kNotFound = R"({"errno":108,"errmsg":"resouece not found"})";
const char* const kInvalid = R"({"errno":107,"errmsg":"invalid param"})";
const char* const kNotAllowed = R"({"errno":106,"errmsg":"not allowed"})";

struct Route {
  const char* method;
  const char* path;
  bool changes;  // carries the client-binding check
};
// p1 and f1 exist in no table: the session and binding checks must answer before anything is
// looked up. A client route missing from this list is not covered by the two tests that loop over
// it.
const Route kRoutes[] = {
    {"POST", "/packages", true},
    {"PUT", "/packages/p1/files", true},
    {"PUT", "/packages/p1/recipients", true},
    {"POST", "/packages/p1/transfer", true},
    {"POST", "/packages/p1/transfer_error", true},
    {"DELETE", "/packages/p1", true},
    {"DELETE", "/packages", true},
    {"POST", "/files/f1/transfer", true},
    {"POST", "/retrieve", true},
    {"POST", "/ubex_test", true},
    {"GET", "/packages?project_id=w1", false},
    {"GET", "/packages/p1", false},
    {"GET", "/packages/p1/files", false},
    {"GET", "/files/f1", false},
    {"GET", "/projects/w1/archive", false},
};

TEST_F(ClientRoutes, EveryRouteAuthenticatesAndTheChangingOnesNeedTheBinding) {
  Start();
  // Each case fails for its own reason: no headers at all, a token the manager does not know, a
  // known token sent with type 2, and a token without an underscore.
  struct Case {
    const char* name;
    std::string token, type;
  } refused[] = {
      {"no token", "", "1"},
      {"dead session", "u1_dead", "1"},
      {"wrong auth type", "u1_tok", "2"},
      {"token without user part", "tok", "1"},
  };
  for (const auto& r : kRoutes) {
    for (const auto& c : refused) {
      // The body "{}" is incomplete for most changing routes, so a 401 here also shows that the
      // session is checked before the body.
      Answer a = Call(r.method, r.path, "{}", c.token, c.type);
      EXPECT_EQ(a.status, 401) << r.method << " " << r.path << ": " << c.name;
      EXPECT_EQ(a.body, kUnauthorized) << r.method << " " << r.path << ": " << c.name;
    }
    // A live session whose client is not the bound one may read, not change.
    Answer a = Call(r.method, r.path, "{}", "u6_unbound");
    // A changing route must stop at the binding with 403 and 119.
    if (r.changes) {
      EXPECT_EQ(a.status, 403) << r.method << " " << r.path;
      EXPECT_EQ(a.body, kNotActive) << r.method << " " << r.path;
    } else {
      // The ids do not exist, so a reading route may well answer with an error. What counts is
      // that it got past the session and was not held to the binding.
      EXPECT_NE(a.status, 401) << r.method << " " << r.path << ": " << a.body;
      EXPECT_NE(a.body, kNotActive) << r.method << " " << r.path;
    }
  }
}

TEST_F(ClientRoutes, WithoutTheManagerNobodyIsAuthenticated) {
  // The session is as good as in the other tests; the one difference is that the program may not
  // ask the manager.
  Start("express", false);
  // Reading and changing routes alike must fail as an internal error, neither letting the caller
  // in nor calling the session unauthorized.
  for (const auto& r : kRoutes) {
    Answer a = Call(r.method, r.path, "{}", "u1_tok");
    EXPECT_EQ(a.status, 500) << r.path;
    EXPECT_EQ(a.body, R"({"errno":120,"errmsg":"internal service access failed"})") << r.path;
  }
}

TEST_F(ClientRoutes, CreatePackageChecks) {
  Start();
  // Each case takes a good request and spoils one thing. Bad input answers 400 with 107, a missing
  // right 403 with 106, and an unknown workspace or a receiver who is no member 500 with 300 or
  // 301.
  struct Case {
    const char* name;
    std::string user;
    json body;
    int status;
    int64_t err;
  } cases[] = {
      {"no title", "u1", With(NewPackage("w1", {"u2"}, {File("a", 1)}), "title", "  "), 400, 107},
      {"name with slash", "u1", NewPackage("w1", {"u2"}, {File("a/b", 1)}), 400, 107},
      {"name dot-dot", "u1", NewPackage("w1", {"u2"}, {File("..", 1)}), 400, 107},
      {"path climbing", "u1", NewPackage("w1", {"u2"}, {File("a", 1, "x/../../etc")}), 400, 107},
      {"absolute path", "u1", NewPackage("w1", {"u2"}, {File("a", 1, "/etc")}), 400, 107},
      {"negative size", "u1", NewPackage("w1", {"u2"}, {File("a", -1)}), 400, 107},
      {"folder entry with data", "u1", NewPackage("w1", {"u2"}, {File("a", 1, "", 0)}), 400, 107},
      {"receiver retrieve", "u1", NewPackage("w1", {"retrieve"}, {File("a", 1)}), 400, 107},
      {"receiver archive outside archive mode", "u1", NewPackage("w1", {"archive"}, {File("a", 1)}), 400, 107},
      {"unknown workspace", "u1", NewPackage("w9", {"u2"}, {File("a", 1)}), 500, 300},
      {"not a member", "u4", NewPackage("w1", {"u2"}, {File("a", 1)}), 403, 106},
      {"no create permission", "u2", NewPackage("w1", {"u1"}, {File("a", 1)}), 403, 106},
      {"download-only member", "u5", NewPackage("w1", {"u2"}, {File("a", 1)}), 403, 106},
      {"receiver not a member", "u1", NewPackage("w1", {"u2", "u4"}, {File("a", 1)}), 500, 301},
      {"size of 2^63", "u1", NewPackage("w1", {"u2"}, {With(File("a", 0), "size", uint64_t{1} << 63)}), 400, 107},
      {"original size of 2^63", "u1", NewPackage("w1", {"u2"}, {With(File("a", 1), "origin_size", uint64_t{1} << 63)}),
       400, 107},
      {"sizes adding up to 2^63", "u1",
       NewPackage("w1", {"u2"}, {File("a", int64_t{1} << 62), File("b", int64_t{1} << 62)}), 400, 107},
      {"title over 255 characters", "u1", With(NewPackage("w1", {"u2"}, {File("a", 1)}), "title", std::string(256, 't')),
       400, 107},
      {"notes over 255 characters", "u1",
       With(NewPackage("w1", {"u2"}, {File("a", 1)}), "notes", [] {
         // Builds 256 characters of two bytes each, one character over the limit. Its counterpart
         // of 255 characters is accepted in the title test further down.
         std::string n;
         for (int i = 0; i < 256; ++i) n += "\xC3\xA9";
         return n;
       }()),
       400, 107},
      {"file name over 255 characters", "u1", NewPackage("w1", {"u2"}, {File(std::string(256, 'f'), 1)}), 400, 107},
      {"digest method over 32 characters", "u1",
       NewPackage("w1", {"u2"}, {With(File("a", 1), "digest_method", std::string(33, 'd'))}), 400, 107},
      {"file count beyond 32 bits", "u1",
       With(NewPackage("w1", {"u2"}, {File("a", 1)}), "num_files_dir", int64_t{1} << 31), 400, 107},
  };
  // The errno is read with 0 as default, so an answer without one fails the comparison instead of
  // throwing.
  for (auto& c : cases) {
    Answer a = As(c.user, "POST", "/packages", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.j().value("errno", int64_t(0)), c.err) << c.name << ": " << a.body;
  }
  // A refused request must leave no package row behind, whichever check stopped it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM package"), 0);

  // A good one: trimmed title, repeated receivers once, the workspace's expiry, files cut into segments.
  Answer a = As("u1", "POST", "/packages", NewPackage("w1", {"u2", "u2", "u3"}, {File("a.bin", 3 * kMiB), File("b", 0)}));
  ASSERT_EQ(a.status, 200) << a.body;
  json j = a.j();
  EXPECT_EQ(j["title"], "Report");
  // The request names no expiry, so the 7 comes from the workspace's pkg_expire.
  EXPECT_EQ(j["expiration"]["expires"], 7);
  ASSERT_EQ(j["files"].size(), 2u);
  // 3 MiB divided by the smallest segment of 1 MiB gives 3, well below the workspace's limit of
  // 25.
  EXPECT_EQ(j["files"][0]["NumSegs"], 3);
  EXPECT_EQ(j["files"][0]["SegAvgSize"], kMiB);
  std::string id = j["id"];
  // Operation 2 is a recipient's job. The receivers u2, u2 and u3 give two rows, one per distinct
  // user.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM package_job WHERE package_id=? AND operation=2", {id}), 2);
  // The 2 days of server_config, stored in seconds: 2 * 86400 = 172800.
  EXPECT_EQ(Count("SELECT real_delete_expires FROM package WHERE id=?", {id}), 2 * 86400);
  // Action 3 is what creating a package logs.
  EXPECT_TRUE(WaitLog(3, "u1"));

  // An archive workspace archives without being asked; naming it there is fine too.
  a = As("u1", "POST", "/packages", NewPackage("w2", {"u2", "archive"}, {File("a", 10)}));
  ASSERT_EQ(a.status, 200) << a.body;
  // Operation 1 is the sender's job, and it carries the save mode 2 of the workspace w2.
  EXPECT_EQ(Count("SELECT save_mode FROM package_job WHERE package_id=? AND operation=1", {a.j()["id"].get<std::string>()}), 2);
}

// Titles of the widest column fit, counted in characters, not bytes.
TEST_F(ClientRoutes, TitleOfTheColumnsWidthInCharactersIsStored) {
  Start();
  // 255 characters in 510 bytes: a limit counted in bytes would refuse this title.
  std::string title;
  for (int i = 0; i < 255; ++i) title += "\xC3\xA9";  // 255 x "é", 510 bytes
  Answer a = As("u1", "POST", "/packages", With(NewPackage("w1", {"u2"}, {File("a", 1)}), "title", title));
  ASSERT_EQ(a.status, 200) << a.body;
  // The title must come back whole, neither cut nor re-encoded.
  EXPECT_EQ(a.j()["title"], title);
}

// Added files meet the checks of a new package, and the core's refusals
// answer as bad input, never as a database failure.
TEST_F(ClientRoutes, AddFilesChecks) {
  Start();
  // Announces three files but sends one, which keeps the package open for two more.
  Answer made = As("u1", "POST", "/packages", With(NewPackage("w1", {"u2"}, {File("a", 10)}), "num_files", 3));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string pkg = made.j()["id"];
  // Adds files to the one package of this test, as u1 unless another user is named.
  auto add = [&](json files, const std::string& user = "u1") {
    return As(user, "PUT", "/packages/" + pkg + "/files", {{"files", std::move(files)}});
  };
  struct Case {
    const char* name;
    json files;
    // The quota answer in force while the case runs. It is 1 wherever another check is meant to
    // refuse, so that the quota cannot mask it.
    int64_t check_op;
    int status;
    int64_t err;
  } cases[] = {
      {"size of 2^63", {With(File("b", 0), "size", uint64_t{1} << 63)}, 1, 400, 107},
      {"sizes adding up to 2^63", {File("b", int64_t{1} << 62), File("c", int64_t{1} << 62)}, 1, 400, 107},
      {"file name over 255 characters", {File(std::string(256, 'b'), 1)}, 1, 400, 107},
      {"storage quota used up", {File("b", 10)}, -1, 403, 112},
      {"quota check failing", {File("b", 10)}, -4, 500, 262},
      {"more files than announced", {File("b", 1), File("c", 1), File("d", 1)}, 1, 400, 107},
  };
  // The package holds one file throughout, since every case is refused. That is why the last one
  // is too many: 1 stored + 3 new = 4, with 3 announced.
  for (const auto& c : cases) {
    {
      std::lock_guard lk(w_.mu);
      w_.check_op = c.check_op;
    }
    Answer a = add(c.files);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.j().value("errno", int64_t(0)), c.err) << c.name << ": " << a.body;
  }
  // Still the first file alone: a refused list with several files adds none of them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file WHERE package_id=?", {pkg}), 1);
  {
    std::lock_guard lk(w_.mu);
    // Set back explicitly, so that what follows does not depend on which case came last.
    w_.check_op = 1;
  }
  EXPECT_EQ(add({File("b", 1)}, "u2").body, kNotFound);  // a receiver has no upload job
  ASSERT_EQ(add({File("b", 1), File("c", 1)}).status, 200);
  // All three files are in: the package is closed.
  Answer a = add({File("d", 1)});
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.body, kInvalid);
  // The fourth file was refused, so the three announced ones remain.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file WHERE package_id=?", {pkg}), 3);
  // The package size grows with each added file: 10 + 1 + 1 = 12.
  EXPECT_EQ(Count("SELECT size FROM package WHERE id=?", {pkg}), 12);
}

TEST_F(ClientRoutes, ExpressQuotaAnswers) {
  Start();
  // -1 means the quota is used up and is the client's to solve, hence 403. The -4 and -9 are
  // failures of the check itself and answer 500 with 262.
  struct Case {
    int64_t ret;
    int status;
    int64_t err;
  } cases[] = {{-1, 403, 112}, {-4, 500, 262}, {-9, 500, 262}, {1, 200, 0}};
  for (const auto& c : cases) {
    {
      std::lock_guard lk(w_.mu);
      w_.check_op = c.ret;
    }
    Answer a = As("u1", "POST", "/packages", NewPackage("w1", {"u2"}, {File("a", 10)}));
    EXPECT_EQ(a.status, c.status) << c.ret << ": " << a.body;
    // A success carries no errno, so it is looked at for refusals only.
    if (c.err) EXPECT_EQ(a.j()["errno"], c.err) << c.ret;
  }
}

TEST_F(ClientRoutes, EnterpriseModeCompanyChecks) {
  Start("enterprise");
  {
    std::lock_guard lk(w_.mu);
    w_.check_op = -1;  // not asked in this mode
  }
  // The order of the two w5 cases matters: the 900 bytes accepted first count as used storage, and
  // so the 200 bytes after them exceed the company's 1000.
  struct Case {
    const char* ws;
    int64_t size;
    int status;
    int64_t err;
  } cases[] = {
      {"w1", 10, 200, 0},    // no expiry set: never expires
      {"w3", 10, 500, 292},  // expired
      {"w4", 10, 500, 290},  // no company row
      {"w5", 900, 200, 0},   // inside the company's storage
      {"w5", 200, 500, 291}, // 900 + 200 > 1000
  };
  for (const auto& c : cases) {
    Answer a = As("u1", "POST", "/packages", NewPackage(c.ws, {"u2"}, {File("a", c.size)}));
    EXPECT_EQ(a.status, c.status) << c.ws << " " << c.size << ": " << a.body;
    if (c.err) EXPECT_EQ(a.j()["errno"], c.err) << c.ws;
  }
}

TEST_F(ClientRoutes, UploadAndDownloadOwnershipSegmentsAndCodeName) {
  Start();
  auto [pkg, file] = MakePackage();
  // Segment ids are the file id, a dash and a number starting at 1, so this file has "-1" to "-3".
  const std::string seg1 = file + "-1";
  // Only the sender uploads; bad segment ids are refused.
  EXPECT_EQ(As("u3", "POST", "/files/" + file + "/transfer", {{"op", "upload"}, {"segments", {seg1}}}).body, kNotFound);
  EXPECT_EQ(As("u2", "POST", "/files/" + file + "/transfer", {{"op", "upload"}, {"segments", {seg1}}}).body, kNotFound);
  // An unknown file gets the same answer as a file of somebody else.
  EXPECT_EQ(As("u1", "POST", "/files/nofile/transfer", {{"op", "upload"}, {"segments", {seg1}}}).body, kNotFound);
  // In turn: a number past the three segments, one below the first, a segment of another file, and
  // an id without a number.
  for (const std::string& bad : std::vector<std::string>{file + "-4", file + "-0", "x-1", file})
    EXPECT_EQ(As("u1", "POST", "/files/" + file + "/transfer", {{"op", "upload"}, {"segments", {bad}}}).body, kInvalid)
        << bad;
  EXPECT_EQ(As("u1", "POST", "/files/" + file + "/transfer", {{"op", "sideways"}, {"segments", {seg1}}}).body, kInvalid);
  // Without segments an upload with nothing received is not finished.
  EXPECT_EQ(As("u1", "POST", "/files/" + file + "/transfer", {{"op", "upload"}}).body, kInvalid);
  // A recipient cannot download what is not stored yet.
  EXPECT_EQ(As("u2", "POST", "/files/" + file + "/transfer", {{"op", "download"}, {"segments", {seg1}}}).body, kNotFound);

  Answer a = As("u1", "POST", "/files/" + file + "/transfer",
                {{"op", "upload"}, {"segments", {seg1, file + "-2", file + "-3"}}, {"ubex_backend", 1}});
  ASSERT_EQ(a.status, 200) << a.body;
  json t = a.j();
  EXPECT_EQ(t["host"], "127.0.0.1");
  EXPECT_EQ(t["port"], 9008);
  EXPECT_EQ(t["ubex_backend"], 1);
  EXPECT_EQ(t["segments"].size(), 3u);
  // The zone returns the task id it was sent, so this is the program's own id and the one the
  // reports below must carry.
  std::string task = t["task_id"];
  json up = w_.Last("/upload");
  EXPECT_EQ(up["manage_center_codename"], "center");
  // The zone is told the size of the whole file, not of the segments asked for.
  EXPECT_EQ(up["Size"], 3 * kMiB);
  EXPECT_EQ(up["user_id"], "u1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task WHERE id=? AND user_id='u1' AND operation=1", {task}), 1);
  // The storage URL from the zone's grant must have been written to the file, which is where the
  // later download starts from.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file WHERE id=? AND storage LIKE 'fs://%'", {file}), 1);
  EXPECT_TRUE(WaitLog(5, "u1"));

  // Two of three segments arrive: still not finishable; the third: finished.
  FinishSegments(task, file, {1, 2});
  // Segment 3 is still missing, so the closing request, one without segments, is refused.
  EXPECT_EQ(As("u1", "POST", "/files/" + file + "/transfer", {{"op", "upload"}}).body, kInvalid);
  // While the file is transferring, three repeated requests are answered, then "upload busy".
  FinishSegments(task, file, {3}, 1);
  // A report without a final state is applied in the background: wait for it.
  for (int i = 0; i < 400 && As("u1", "GET", "/files/" + file).j()["job"]["state"] != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // An ASSERT, because the counting of repeated requests below makes sense only once the file is
  // known to be transferring. The wait before it makes at most 400 tries, 25 ms apart.
  ASSERT_EQ(As("u1", "GET", "/files/" + file).j()["job"]["state"], 1);
  // Segment 3 is half received, so it may be asked for again: tries 1 to 3 get 200, the fourth
  // 403.
  for (int i = 1; i <= 4; ++i) {
    a = As("u1", "POST", "/files/" + file + "/transfer", {{"op", "upload"}, {"segments", {file + "-3"}}});
    EXPECT_EQ(a.status, i <= 3 ? 200 : 403) << i << ": " << a.body;
  }
  // Here a still holds the answer to the fourth try.
  EXPECT_EQ(a.body, R"({"errno":115,"errmsg":"upload busy"})");
  // Carries the same timestamp as the half report before it, and must nevertheless move the
  // segment from state 1 to 2.
  FinishSegments(task, file, {3});
  EXPECT_EQ(As("u1", "POST", "/files/" + file + "/transfer", {{"op", "upload"}}).status, 200);
  Answer got = As("u1", "GET", "/files/" + file);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.j()["job"]["state"], 2) << got.body;
  // The list counts from 0, so index 2 is the segment "-3".
  EXPECT_EQ(got.j()["job"]["segments"][2]["state"], 2) << got.body;

  // The download: quota, ownership, the uploader and the code name.
  {
    std::lock_guard lk(w_.mu);
    // Refuses downloads; the expected errno is 110, where an upload without quota gets 112.
    w_.check_op = -2;
  }
  a = As("u2", "POST", "/files/" + file + "/transfer", {{"op", "download"}, {"segments", {seg1}}});
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.j()["errno"], 110);
  {
    std::lock_guard lk(w_.mu);
    w_.check_op = 1;
  }
  // u4 is no member at all. u3 on the next line may view the package but has no recipient's job in
  // it, and viewing does not allow downloading.
  EXPECT_EQ(As("u4", "POST", "/files/" + file + "/transfer", {{"op", "download"}, {"segments", {seg1}}}).body, kNotFound);
  EXPECT_EQ(As("u3", "POST", "/files/" + file + "/transfer", {{"op", "download"}, {"segments", {seg1}}}).body, kNotFound);
  a = As("u2", "POST", "/files/" + file + "/transfer", {{"op", "download"}, {"segments", {seg1}}});
  ASSERT_EQ(a.status, 200) << a.body;
  json down = w_.Last("/download");
  EXPECT_EQ(down["manage_center_codename"], "center");
  // The zone needs the sender here, although the request comes from u2.
  EXPECT_EQ(down["UploaderId"], "u1");
  EXPECT_TRUE(WaitLog(6, "u2"));
  // The segments a client already holds count; a reset clears them.
  a = As("u2", "POST", "/files/" + file + "/transfer",
         {{"op", "download"}, {"segments", {file + "-2"}}, {"done_segs", {seg1}}});
  ASSERT_EQ(a.status, 200) << a.body;
  got = As("u2", "GET", "/files/" + file);
  // Segment 1 was named in done_segs and counts as finished, while segment 2 was only asked for
  // and stays at 0. Each recipient's progress is kept in that user's own job.
  EXPECT_EQ(got.j()["job"]["segments"][0]["state"], 2) << got.body;
  EXPECT_EQ(got.j()["job"]["segments"][1]["state"], 0) << got.body;
  a = As("u2", "POST", "/files/" + file + "/transfer", {{"op", "download"}, {"segments", {seg1}}, {"reset", 1}});
  ASSERT_EQ(a.status, 200) << a.body;
  got = As("u2", "GET", "/files/" + file);
  // Segment 1 goes from 2 back to 0, although the same request asks for it again.
  EXPECT_EQ(got.j()["job"]["segments"][0]["state"], 0) << got.body;
  // The closing request of a download finishes the recipient's job.
  EXPECT_EQ(As("u2", "POST", "/files/" + file + "/transfer", {{"op", "download"}}).status, 200);
  got = As("u2", "GET", "/files/" + file);
  // No segment report was sent for this download. Unlike an upload, it is closed on the client's
  // word.
  EXPECT_EQ(got.j()["job"]["state"], 2) << got.body;

  // Reads: a job in the package or the view permission.
  EXPECT_EQ(As("u4", "GET", "/files/" + file).body, kNotFound);
  // u5 is a member of the workspace, but has neither a job in the package nor more than the create
  // code.
  EXPECT_EQ(As("u5", "GET", "/packages/" + pkg + "/files").body, kNotFound);
  EXPECT_EQ(As("u3", "GET", "/packages/" + pkg + "/files").status, 200);
  EXPECT_EQ(As("u4", "GET", "/packages/" + pkg).body, kNotFound);
  Answer p = As("u2", "GET", "/packages/" + pkg);
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.j()["sender"]["user"]["id"], "u1");
  Answer list = As("u2", "GET", "/packages?project_id=w1&op=download");
  ASSERT_EQ(list.status, 200) << list.body;
  // The list holds what u2 is to receive, which is this one package.
  EXPECT_EQ(list.j()["total"], 1);
  EXPECT_EQ(list.j()["packages"][0]["id"], pkg);
}

TEST_F(ClientRoutes, RecipientsResetReportsAndDeletion) {
  Start();
  // With 10 bytes the file is a single small one; this test is about who may do what, not about
  // segments.
  auto [pkg, file] = MakePackage(10);
  // Recipients: the sender or an editor; members only; no markers.
  EXPECT_EQ(As("u2", "PUT", "/packages/" + pkg + "/recipients", {{"add_users", {"u5"}}}).body, kNotFound);
  // As an editor u3 passes the check of rights, so the 301 is about u4 not being a member.
  EXPECT_EQ(As("u3", "PUT", "/packages/" + pkg + "/recipients", {{"add_users", {"u4"}}}).j()["errno"], 301);
  EXPECT_EQ(As("u1", "PUT", "/packages/" + pkg + "/recipients", {{"add_users", {"retrieve"}}}).body, kInvalid);
  EXPECT_EQ(As("u1", "PUT", "/packages/" + pkg + "/recipients", {{"add_users", {"archive"}}}).body, kInvalid);
  EXPECT_EQ(As("u3", "PUT", "/packages/" + pkg + "/recipients", {{"add_users", {"u5"}}}).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM package_job WHERE package_id=? AND user_id='u5' AND operation=2", {pkg}), 1);
  // Adding a recipient again changes nothing; removing a member who never
  // was one is refused and changes nothing else of the request.
  EXPECT_EQ(As("u1", "PUT", "/packages/" + pkg + "/recipients", {{"add_users", {"u5"}}}).status, 200);
  // u6 is a member and could be added, but u3 never was a recipient. The request must be applied
  // as a whole or not at all.
  EXPECT_EQ(As("u1", "PUT", "/packages/" + pkg + "/recipients", {{"add_users", {"u6"}}, {"remove_users", {"u3"}}}).body,
            kNotFound);
  // One row for u5 and none for u6, which covers both the repeated adding and the refused request.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM package_job WHERE package_id=? AND user_id IN ('u5', 'u6')", {pkg}), 1);
  // Removing twice: the second changes nothing.
  EXPECT_EQ(As("u1", "PUT", "/packages/" + pkg + "/recipients", {{"remove_users", {"u5"}}}).status, 200);
  EXPECT_EQ(As("u1", "PUT", "/packages/" + pkg + "/recipients", {{"remove_users", {"u5"}}}).status, 200);
  // Removing a recipient keeps the job and marks it disabled, so the row is still found.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM package_job WHERE package_id=? AND user_id='u5' AND is_disable=1", {pkg}), 1);

  // Reset: the caller's own job only.
  EXPECT_EQ(As("u4", "POST", "/packages/" + pkg + "/transfer", {{"op", "upload"}}).body, kNotFound);
  // An op other than upload or download is bad input, even from a party of the package.
  EXPECT_EQ(As("u1", "POST", "/packages/" + pkg + "/transfer", {{"op", "both"}}).body, kInvalid);
  EXPECT_EQ(As("u1", "POST", "/packages/" + pkg + "/transfer", {{"op", "upload"}}).status, 200);

  // Transfer-error reports from a party of the package.
  EXPECT_EQ(As("u4", "POST", "/packages/" + pkg + "/transfer_error", {{"operation", 1}, {"errno", 15}}).body, kNotFound);
  EXPECT_EQ(As("u1", "POST", "/packages/" + pkg + "/transfer_error", {{"operation", 1}, {"errno", 15}}).status, 200);

  // The protocol test goes to the workspace's zone with the code name.
  EXPECT_EQ(As("u4", "POST", "/ubex_test", {{"project_id", "w1"}, {"operation", 1}}).body, kNotAllowed);
  Answer u = As("u1", "POST", "/ubex_test", {{"project_id", "w1"}, {"operation", 2}, {"max_bytes", 100}});
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.j()["operation"], 2);
  EXPECT_EQ(w_.Last("/ubex_test")["manage_center_codename"], "center");

  // Deletion: a recipient may not, a list with one foreign package deletes nothing, the sender may.
  auto [other, other_file] = MakePackage(10);
  EXPECT_EQ(As("u2", "DELETE", "/packages/" + pkg).body, kNotFound);
  // u2 receives both packages but sent neither. Being a recipient gives no right to delete.
  EXPECT_EQ(As("u2", "DELETE", "/packages", json{other, pkg}).body, kNotFound);
  // Both packages must survive the refused list.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM package WHERE is_deleted=0"), 2);
  EXPECT_EQ(As("u1", "DELETE", "/packages/" + pkg).status, 200);
  EXPECT_EQ(As("u3", "DELETE", "/packages", json{other}).status, 200);  // the editor
  // Deletion marks the rows instead of removing them, hence the condition on is_deleted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM package WHERE is_deleted=0"), 0);
  // Action 4 is the deletion, logged under the user who did it: u1 for its own package, u3 for the
  // one deleted as editor.
  EXPECT_TRUE(WaitLog(4, "u1"));
  EXPECT_TRUE(WaitLog(4, "u3"));
  // A package already marked deleted is treated as not there, so a second deletion does not
  // succeed again.
  EXPECT_EQ(As("u1", "DELETE", "/packages/" + pkg).body, kNotFound);
}

TEST_F(ClientRoutes, RetrieveAndArchiveListing) {
  Start();
  // The good request from which the refused ones below are derived; With leaves it unchanged for
  // the real call.
  json req = {{"project_id", "w1"}, {"title", " back "}, {"paths", {"a/x.bin", "y.bin"}}};
  EXPECT_EQ(As("u1", "POST", "/retrieve", req).body, kNotAllowed);  // no 001013
  EXPECT_EQ(As("u3", "POST", "/retrieve", With(req, "paths", {"../x"})).body, kInvalid);
  EXPECT_EQ(As("u3", "POST", "/retrieve", With(req, "paths", json::array())).body, kInvalid);
  // A stored copy whose name is no file name (here the zone answers a
  // folder path): no package of it.
  const int64_t packages = Count("SELECT COUNT(*) FROM package");
  EXPECT_EQ(As("u3", "POST", "/retrieve", With(req, "paths", {"a/x.bin", "sub/"})).body, kInvalid);
  // "a/x.bin" in the same list was fine, yet no package may be created for part of the request.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM package"), packages);
  Answer a = As("u3", "POST", "/retrieve", With(req, "paths", {"big"}));
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.j()["errno"], 311);
  a = As("u3", "POST", "/retrieve", req);
  ASSERT_EQ(a.status, 200) << a.body;
  std::string pkg = a.j()["id"];
  EXPECT_EQ(a.j()["title"], "back");
  json sent = w_.Last("/retrieve");
  EXPECT_EQ(sent["package_id"], pkg);
  EXPECT_EQ(sent["user_id"], "u3");
  // Each path asked for becomes a file entry of its own.
  ASSERT_EQ(sent["files"].size(), 2u);
  // The path the zone gave in its first answer, "/mnt/" + "a/x.bin", and not the one the client
  // sent.
  EXPECT_EQ(sent["files"][0]["paths"][0], "/mnt/a/x.bin");
  // The sender's job of a retrieved package is told apart by transmission type 3.
  EXPECT_EQ(Count("SELECT transmission_type FROM package_job WHERE package_id=? AND operation=1", {pkg}), 3);
  EXPECT_TRUE(WaitLog(7, "u3"));

  EXPECT_EQ(As("u1", "GET", "/projects/w1/archive?path=a").body, kNotAllowed);
  a = As("u3", "GET", "/projects/w1/archive?path=a");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.j()["total_num"], 1);
  json q = w_.Last("GET /retrieve");
  // The zone is asked by the workspace's name as the manager gives it, "W-w1", not by its id and
  // not by the "W1" of the project table.
  EXPECT_EQ(q["project_name"], "W-w1");
  EXPECT_EQ(q["company_id"], "c1");
  EXPECT_EQ(q["path"], "a");
}

// Plain function checks that need no running program, hence TEST and not TEST_F.
TEST(ClientChecks, NamesPathsAndTokens) {
  using namespace tarni::transfer::api;
  // Dots are refused only when "." or ".." is the whole name, so "..a" and "a.." pass.
  for (const char* ok : {"a", "a b.txt", "..a", "a..", "ü"}) EXPECT_TRUE(ValidFileName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(ValidFileName(bad)) << bad;
  // An empty path means no subfolder. In "a/..b" the dots belong to a longer name and do not
  // climb.
  for (const char* ok : {"", "a", "a/b", "./a", "a/..b"}) EXPECT_TRUE(ValidRelativePath(ok)) << ok;
  // Any ".." part is refused, even in "a/../b", which would end up inside the folder. The
  // backslash is refused too, since some systems read it as a separator.
  for (const char* bad : {"/a", "..", "a/..", "../a", "a/../b", "a\\b"}) EXPECT_FALSE(ValidRelativePath(bad)) << bad;
  // The length is given because the text would otherwise end at the zero byte and be checked as
  // plain "a".
  EXPECT_FALSE(ValidFileName(std::string_view("a\0b", 3)));
  EXPECT_EQ(UserOfToken("u1_abc"), "u1");
  // The first underscore ends the user part; later ones belong to the rest of the token.
  EXPECT_EQ(UserOfToken("u1_a_b"), "u1");
  // Nothing before the underscore, or no underscore at all as on the next line, gives an empty
  // user.
  EXPECT_EQ(UserOfToken("_abc"), "");
  EXPECT_EQ(UserOfToken("abc"), "");
  auto files = [](std::vector<uint64_t> sizes) {
    std::vector<msg::FileProfile> out;
    for (uint64_t s : sizes) out.push_back({.name = "f", .size = s, .origin_size = s});
    return out;
  };
  uint64_t total = 0;
  // (2^62 - 1) + 2^62 = 2^63 - 1, the largest sum a signed 64-bit column can hold. One byte more
  // is refused below.
  EXPECT_TRUE(SumSizes(files({(uint64_t{1} << 62) - 1, uint64_t{1} << 62}), &total));
  EXPECT_EQ(total, (uint64_t{1} << 63) - 1);
  EXPECT_FALSE(SumSizes(files({uint64_t{1} << 62, uint64_t{1} << 62}), &total));
  // 2^64 - 1 plus 2 wraps around to 1, so a test of the finished sum alone would let it through.
  EXPECT_FALSE(SumSizes(files({~uint64_t{0}, 2}), &total));  // would wrap to 1
  EXPECT_TRUE(FitsChars(std::string(255, 'a'), 255));
  EXPECT_FALSE(FitsChars(std::string(256, 'a'), 255));
  // Four bytes but two characters, which is what the limit counts.
  EXPECT_TRUE(FitsChars("\xC3\xA9\xC3\xA9", 2));
  // Tabs and line ends are trimmed like blanks, and the blank inside the text stays.
  EXPECT_EQ(Trim("  a b \t\n"), "a b");
  EXPECT_EQ(Trim(" \t "), "");
}

}  // namespace
}  // namespace tarni::transfer::app::testing
