// The data-view cores (transfer tasks, packages) in both scopes, on the
// seeded dataset in MariaDB and the task cache in Redis.
#include <gtest/gtest.h>

#include "admin_common/console/data_views.h"
#include "admin_common/console/frame.h"
#include "admin_common/tests/dataset.h"
#include "utils/appkit/cache/cache.h"

namespace tarni::admin::console {
namespace {

namespace http = utils::http;
using testing::At;
using testing::kT0;
using testing::Oid;

struct Answer {
  int status = 0;
  nlohmann::ordered_json body;
};

class DataViews : public testing::DatasetTest {
 protected:
  void SetUp() override {
    DatasetTest::SetUp();
    if (HasFatalFailure()) return;
    deps_ = NewDataViewDeps(shared(), shared(), nullptr);
  }
  DataViewScope System() const { return {"", "admin", &AdminErrors(), Absent::kNull}; }
  DataViewScope CompanyA() const { return {ds_.coA, ds_.admin, &CompanyErrors(), Absent::kOmit}; }
  DataViewScope CompanyB() const { return {ds_.coB, ds_.badmin, &CompanyErrors(), Absent::kOmit}; }

  using Core = void (*)(http::Context&, const DataViewDeps&, const DataViewScope&);
  // One request to `core` bound at `route`, as both route tables bind it.
  Answer Run(Core core, const DataViewScope& scope, const std::string& method, const std::string& route,
             const std::string& target, const std::string& body = "") {
    http::Router r = NewConsoleRouter([](http::Context&) {});
    r.Handle(method, route, {[&](http::Context& c) { core(c, deps_, scope); }});
    http::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      req.raw_query = target.substr(q + 1);
      req.query = http::QueryParams(req.raw_query);
    }
    req.body = body;
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    http::Response rsp;
    r.Serve(req, rsp);
    Answer a{rsp.status, nlohmann::ordered_json::parse(rsp.body.empty() ? "null" : rsp.body, nullptr, false)};
    return a;
  }

  DataViewDeps deps_;
};

// ------------------------------------------------------------------ transfer tasks

TEST_F(DataViews, TransferTasksFiltersFlagsScopeAndLiveRates) {
  // A running upload of a file whose row is gone, with its live rate in the task cache.
  std::string tk = Oid(), gone_file = Oid();
  Sql("INSERT INTO task (id,user_id,package_id,file_id,project_id,operation,state,max_bitrate,create_at) "
      "VALUES (?,?,?,?,?,1,1,50,?)",
      {tk, ds_.mem, ds_.pA1, gone_file, ds_.wA1, At(kT0)});
  ASSERT_TRUE(appkit::cache::DoHSetJson(kTaskCacheHash, tk, {{"Bitrate", 777}, {"Maxbitrate", 9}}, 600).ok());

  const std::string unknown_op = "<Error(http:400 code:107 reason:unknown op)>";
  struct Case {
    const char* name;
    DataViewScope scope;
    std::string query;
    int status;
    int64_t total_or_errno;  // total on 200, errno otherwise
    std::string errmsg;
  } cases[] = {
      {"everything", System(), "", 200, 4, ""},
      {"running, T", System(), "?active=T", 200, 3, ""},
      {"running, yes is no boolean", System(), "?active=yes", 400, 107,
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"downloads", System(), "?op=d", 200, 1, ""},
      {"op D", System(), "?op=D", 400, 107, unknown_op},
      {"one file", System(), "?file=" + ds_.fA1a, 200, 2, ""},
      {"paging keeps the total", System(), "?page_no=2&page_size=3", 200, 4, ""},
      {"half a page pair", System(), "?page_no=1", 400, 107,
       "<Error(http:400 code:107 reason:invalid pagination params)>"},
      {"with_mb must parse", System(), "?with_mb=x", 400, 107, "strconv.ParseBool: parsing \"x\": invalid syntax"},
      {"with_rt must parse", System(), "?with_rt=yes", 400, 107, "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"company A", CompanyA(), "", 200, 3, ""},
      {"company B", CompanyB(), "", 200, 1, ""},
      {"company B: a user with tasks only in A", CompanyB(), "?user=" + ds_.admin, 200, 0, ""},
      {"company B: a file of A", CompanyB(), "?file=" + ds_.fA1a, 200, 0, ""},
      {"company A: op x", CompanyA(), "?op=x", 400, 107, unknown_op},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = Run(&GetTransferTasks, k.scope, "GET", "/t", "/t" + k.query);
    ASSERT_EQ(a.status, k.status) << a.body.dump();
    if (k.status == 200) {
      EXPECT_EQ(a.body["total"], k.total_or_errno);
      for (const auto& t : a.body["tasks"]) {
        EXPECT_EQ(t["rt_bitrate"], 0);  // not asked
        EXPECT_TRUE(t["user"].is_null());
      }
    } else {
      EXPECT_EQ(a.body["errno"], k.total_or_errno);
      EXPECT_EQ(a.body["errmsg"], k.errmsg);
    }
  }
  EXPECT_EQ(Run(&GetTransferTasks, System(), "GET", "/t", "/t?page_no=2&page_size=3").body["tasks"].size(), 1u);

  // Live rate and joins of the running task; its file row is gone.
  auto a = Run(&GetTransferTasks, CompanyA(), "GET", "/t", "/t?file=" + gone_file + "&with_rt=1&with_extra=true");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(a.body["tasks"].size(), 1u);
  const auto& t = a.body["tasks"][0];
  EXPECT_EQ(t["id"], tk);
  EXPECT_EQ(t["rt_bitrate"], 777);
  EXPECT_EQ(t["max_bitrate"], 50);
  EXPECT_EQ(t["create_at"], kT0);
  EXPECT_EQ(t["start_at"], kZeroTimeUnix);
  EXPECT_TRUE(t["file"].is_null());
  EXPECT_EQ(t["user"]["id"], ds_.mem);
  EXPECT_FALSE(t["user"].contains("security_group"));  // the company console leaves it out
  EXPECT_EQ(t["package"]["id"], ds_.pA1);
  EXPECT_EQ(t["package"]["create_at"], kT0 + testing::kHour);
  EXPECT_EQ(t["workspace"]["id"], ds_.wA1);
  // A task without a cached rate: 0; the key order of the record.
  auto others = Run(&GetTransferTasks, System(), "GET", "/t", "/t?file=" + ds_.fA1a + "&with_rt=T&with_extra=1");
  ASSERT_EQ(others.status, 200);
  for (const auto& o : others.body["tasks"]) {
    EXPECT_EQ(o["rt_bitrate"], 0);
    EXPECT_EQ(o["file"]["id"], ds_.fA1a);
    EXPECT_TRUE(o["user"]["security_group"].is_null());
    EXPECT_TRUE(o["workspace"]["company"].is_null());
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys[16], "rt_bitrate");
    EXPECT_EQ(keys.back(), "workspace");
  }
  (void)appkit::cache::Get()->Do({"HDEL", kTaskCacheHash, tk});
}

}  // namespace
}  // namespace tarni::admin::console
