// The transfer program's client routes while its own Redis or MariaDB is
// down, against the real manager (whose stores stay up): every route answers
// a 5xx with its errno, or 200 when it did all its work without that store;
// never a refusal. Nothing is stored or sent to the zone meanwhile, and once
// the store is back the same requests succeed without a restart of the
// program. The transfer program's stores are private to this test.
#include "tests/e2e/client_invariants/world.h"
#include "utils/testing/private_servers.h"
#include "utils/testing/sql_script.h"

namespace tarni::manager::testing {
namespace {

using tarni::testing::PrivateMariaDb;
using tarni::testing::PrivateRedis;
using tarni::testing::StoreDown;

// What one case made before the store went down.
struct Made {
  std::string package, file, open_package;
};

struct RouteCase {
  const char* name;
  std::function<Request(const Made&)> request;
  // The answer while each store is down: 0 when the route needs nothing of
  // that store and answers 200; else the status, with the errno.
  int redis_status;
  int64_t redis_errno;
  int db_status;
  int64_t db_errno;
};

class ClientStoresDown : public ClientWorld {
 protected:
  void SetUp() override {
    SetUpWorld(1, "max_available_traffic = " + std::to_string(int64_t{1} << 40));
    if (HasFatalFailure()) return;
    sender_ = NewUser("sender");
    m1_ = NewUser("member");
    m2_ = NewUser("member");
    Quota(sender_, int64_t{1} << 40, 0);
    ws_ = NewWorkspace(sender_, {m1_, m2_});

    // The transfer program's own database: the schema and its configuration row.
    auto env = db_.Env();
    dsn_ = env.user + ":" + env.password + "@tcp(127.0.0.1:" + std::to_string(env.port) + ")/" + env.database;
    auto d = utils::db::Database::Open("mysql", dsn_, utils::db::Options{.utc = true});
    ASSERT_TRUE(d.ok()) << d.error().message;
    tdb2_ = std::shared_ptr<utils::db::Database>(std::move(*d));
    auto st = tarni::testing::ApplySqlScript(*tdb2_, TARNI_PLATFORM_SQL);
    ASSERT_TRUE(st.ok()) << st.error().message;
    ASSERT_TRUE(tdb2_->Exec("INSERT INTO server_config (tarni_manager_code, package_delete_expire) VALUES ('test', 0)")
                    .ok());
    StartTransfers(dsn_ + "?parseTime=true", redis_.Url());
    if (HasFatalFailure()) return;
    sender_token_ = SignInAndBind(sender_);
    m1_token_ = SignInAndBind(m1_);
  }

  int64_t Count(const std::string& sql, const utils::db::Args& args = {}) {
    auto n = tdb2_->QueryInt64(sql, args);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message);
    return n.ok() ? *n : -1;
  }
  // The transfer program's rows that any route changes.
  std::vector<int64_t> Snapshot() {
    return {Count("SELECT COUNT(*) FROM package WHERE is_deleted=0"), Count("SELECT COUNT(*) FROM file"),
            Count("SELECT COUNT(*) FROM package_job WHERE is_disable=0 AND is_deleted=0"),
            Count("SELECT COUNT(*) FROM file_job"), Count("SELECT COUNT(*) FROM task"),
            Count("SELECT COALESCE(SUM(state), 0) FROM file_job")};
  }

  // A package of the sender for m1 with a stored 2-segment file, its upload
  // finished; and an open package for added files.
  Made Make() {
    Made m;
    Json req = {{"project_id", ws_}, {"title", "t"}, {"receivers", {m1_}}, {"files", {File("f.bin", 2 * kMiB)}}};
    Answer a = Client(0, {"POST", "/packages", req, sender_token_});
    EXPECT_EQ(a.status, 200) << a.body;
    m.package = a.Json().value("id", "");
    m.file = a.Json()["files"][0].value("Id", "");
    req = {{"project_id", ws_}, {"title", "open"}, {"num_files", 5}, {"receivers", {m1_}}, {"files", Json::array()}};
    a = Client(0, {"POST", "/packages", req, sender_token_});
    EXPECT_EQ(a.status, 200) << a.body;
    m.open_package = a.Json().value("id", "");
    // The file is stored: the zone granted a storage URL at the first upload request.
    a = Client(0, {"POST", "/files/" + m.file + "/transfer", {{"op", "upload"}, {"segments", {m.file + "-1"}}},
                   sender_token_});
    EXPECT_EQ(a.status, 200) << a.body;
    return m;
  }

  std::vector<RouteCase> Cases() {
    auto pkg = [](const Made& m, const std::string& tail = "") { return "/packages/" + m.package + tail; };
    // Redis keeps the package jobs' locks and cached forms, the file jobs'
    // and the tasks': a route that changes a job needs it, a route that
    // stores new rows or only reads does not.
    return {
        {"create a package",
         [&](const Made&) {
           return Request{"POST", "/packages",
                          {{"project_id", ws_}, {"title", "t"}, {"receivers", {m1_}}, {"files", {File("a", 10)}}},
                          sender_token_};
         },
         0, 0, 500, 151},
        {"add files",
         [&](const Made& m) {
           return Request{"PUT", "/packages/" + m.open_package + "/files", {{"files", {File("b", 10)}}}, sender_token_};
         },
         500, 151, 500, 151},
        {"add a recipient",
         [&](const Made& m) { return Request{"PUT", pkg(m, "/recipients"), {{"add_users", {m2_}}}, sender_token_}; },
         0, 0, 500, 151},
        {"remove a recipient",
         [&](const Made& m) { return Request{"PUT", pkg(m, "/recipients"), {{"remove_users", {m1_}}}, sender_token_}; },
         500, 151, 500, 151},
        {"reset the upload",
         [&](const Made& m) { return Request{"POST", pkg(m, "/transfer"), {{"op", "upload"}}, sender_token_}; }, 500,
         151, 500, 151},
        {"report a transfer error",
         [&](const Made& m) {
           return Request{"POST", pkg(m, "/transfer_error"), {{"operation", 2}, {"errno", 7}, {"errmsg", "x"}},
                          m1_token_};
         },
         0, 0, 500, 151},
        {"delete a package", [&](const Made& m) { return Request{"DELETE", pkg(m), nullptr, sender_token_}; }, 500,
         151, 500, 151},
        {"delete packages",
         [&](const Made& m) { return Request{"DELETE", "/packages", Json::array({m.package}), sender_token_}; }, 500,
         151, 500, 151},
        {"list packages",
         [&](const Made&) { return Request{"GET", "/packages?project_id=" + ws_, nullptr, sender_token_}; }, 0, 0,
         500, 151},
        {"read a package", [&](const Made& m) { return Request{"GET", pkg(m), nullptr, m1_token_}; }, 0, 0, 500, 151},
        {"read a package's files", [&](const Made& m) { return Request{"GET", pkg(m, "/files"), nullptr, m1_token_}; },
         0, 0, 500, 151},
        {"read a file", [&](const Made& m) { return Request{"GET", "/files/" + m.file, nullptr, sender_token_}; }, 0,
         0, 500, 151},
        {"start an upload",
         [&](const Made& m) {
           return Request{"POST", "/files/" + m.file + "/transfer",
                          {{"op", "upload"}, {"segments", {m.file + "-2"}}}, sender_token_};
         },
         500, 151, 500, 151},
        {"start a download",
         [&](const Made& m) {
           return Request{"POST", "/files/" + m.file + "/transfer",
                          {{"op", "download"}, {"segments", {m.file + "-1"}}}, m1_token_};
         },
         500, 151, 500, 151},
    };
  }

  // Every case's request while `server` is down, then again once it is back.
  void Probe(tarni::testing::StoppableServer& server, bool redis) {
    auto cases = Cases();
    std::vector<Made> made;
    for (size_t i = 0; i < cases.size(); ++i) made.push_back(Make());
    ASSERT_FALSE(HasFailure());
    const auto before = Snapshot();
    {
      StoreDown down(server);
      for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const int status = redis ? c.redis_status : c.db_status;
        const int64_t err = redis ? c.redis_errno : c.db_errno;
        Rebind();
        // With the database up, a refused request must have changed no row.
        const auto rows = redis ? Snapshot() : std::vector<int64_t>{};
        const int zone_calls = zone_.Calls("/upload " + made[i].file) + zone_.Calls("/download " + made[i].file);
        Answer a = Client(0, c.request(made[i]));
        Json j = a.Json();
        if (status == 0) {
          EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
          continue;
        }
        EXPECT_EQ(a.status, status) << c.name << ": " << a.body;
        EXPECT_EQ(j.is_object() ? j.value("errno", int64_t(0)) : 0, err) << c.name << ": " << a.body;
        if (redis) EXPECT_EQ(Snapshot(), rows) << c.name << ": rows changed";
        EXPECT_EQ(zone_.Calls("/upload " + made[i].file) + zone_.Calls("/download " + made[i].file), zone_calls)
            << c.name << ": the zone was asked";
      }
    }
    // Every request failed while the database was down: no row changed.
    if (!redis) EXPECT_EQ(Snapshot(), before);
    // The store is back: the same requests succeed, the program was not restarted.
    for (size_t i = 0; i < cases.size(); ++i) {
      Rebind();
      Answer a = Client(0, cases[i].request(made[i]));
      EXPECT_EQ(a.status, 200) << cases[i].name << " after the restart: " << a.body;
    }
  }

  void Rebind() {
    Bind(sender_, sender_token_);
    Bind(m1_, m1_token_);
  }

  PrivateRedis redis_;
  PrivateMariaDb db_;
  std::shared_ptr<utils::db::Database> tdb2_;
  std::string dsn_, sender_, m1_, m2_, ws_, sender_token_, m1_token_;
};

TEST_F(ClientStoresDown, RedisDown) { Probe(redis_, true); }

TEST_F(ClientStoresDown, MariaDbDown) { Probe(db_, false); }

}  // namespace
}  // namespace tarni::manager::testing
