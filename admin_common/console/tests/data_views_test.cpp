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

// The status and the parsed body of one reply. The JSON type keeps the key order, which the
// transfer task test checks.
struct Answer {
  int status = 0;
  nlohmann::ordered_json body;
};

// Runs the handler cores without the consoles' own routes or login: a test picks a scope, Run
// sends one request through a router, and the Answer is compared. What tells the two consoles
// apart here is the ConsoleScope passed in.
class DataViews : public testing::DatasetTest {
 protected:
  void SetUp() override {
    DatasetTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // scopes would be built from ids that were never seeded.
    if (HasFatalFailure()) return;
    deps_ = NewDataViewDeps(shared(), shared(), nullptr);
    a_admin_.id = ds_.admin;
    a_admin_.company_id = ds_.coA;
    b_admin_.id = ds_.badmin;
    b_admin_.company_id = ds_.coB;
  }
  // No caller and no company id, so nothing is narrowed to a company. Absent::kNull makes a
  // missing extra appear as a null key, where the company scope leaves the key out.
  ConsoleScope System() const { return {.errors = &AdminErrors(), .absent = Absent::kNull}; }
  ConsoleScope CompanyA() const { return Company(a_admin_); }
  ConsoleScope CompanyB() const { return Company(b_admin_); }
  static ConsoleScope Company(const User& caller) {
    // The scope holds a pointer to the caller, so the User must outlive it. That is why the
    // administrators are fixture members and not locals of CompanyA and CompanyB.
    return {.errors = &CompanyErrors(), .caller = &caller, .company_id = caller.company_id, .absent = Absent::kOmit};
  }

  using Core = void (*)(http::Context&, const DataViewDeps&, const ConsoleScope&);
  // One request to `core` bound at `route`, as both route tables bind it.
  Answer Run(Core core, const ConsoleScope& scope, const std::string& method, const std::string& route,
             const std::string& target, const std::string& body = "") {
    // The callback given to the router does nothing, so no token is needed and the identity comes
    // from the scope alone.
    http::Router r = NewConsoleRouter([](http::Context&) {});
    // The lambda captures by reference; this holds because the router is local and serves its one
    // request before Run returns.
    r.Handle(method, route, {[&](http::Context& c) { core(c, deps_, scope); }});
    http::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    // Path and query are split by hand, as no server parses the target. Without a '?' substr(0,
    // npos) keeps the whole target as the path and the query stays empty.
    if (q != std::string::npos) {
      req.raw_query = target.substr(q + 1);
      req.query = http::QueryParams(req.raw_query);
    }
    req.body = body;
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    http::Response rsp;
    r.Serve(req, rsp);
    // An empty body is read as JSON null. The last argument turns off exceptions, so a reply that
    // is not JSON gives a discarded value and fails the expectations instead of ending the test
    // with a throw.
    Answer a{rsp.status, nlohmann::ordered_json::parse(rsp.body.empty() ? "null" : rsp.body, nullptr, false)};
    return a;
  }

  DataViewDeps deps_;
  User a_admin_, b_admin_;  // the company administrators the company scopes name
};

// ------------------------------------------------------------------ transfer tasks

TEST_F(DataViews, TransferTasksFiltersFlagsScopeAndLiveRates) {
  // A running upload of a file whose row is gone, with its live rate in the task cache.
  std::string tk = Oid(), gone_file = Oid();
  // The row has max_bitrate 50 while the cache entry below says 9; the two differ so that the
  // reply shows which source each field comes from.
  Sql("INSERT INTO task (id,user_id,package_id,file_id,project_id,operation,state,max_bitrate,create_at) "
      "VALUES (?,?,?,?,?,1,1,50,?)",
      {tk, ds_.mem, ds_.pA1, gone_file, ds_.wA1, At(kT0)});
  ASSERT_TRUE(appkit::cache::DoHSetJson(kTaskCacheHash, tk, {{"Bitrate", 777}, {"Maxbitrate", 9}}, 600).ok());

  const std::string unknown_op = "<Error(http:400 code:107 reason:unknown op)>";
  // The totals count this new task along with the seeded ones: 4 in the system console, made up of
  // 3 in company A and 1 in company B. Filters that point outside the caller's company give 200
  // with total 0, not an error. The op letters are matched by case: d is accepted and D is
  // refused.
  struct Case {
    const char* name;
    ConsoleScope scope;
    std::string query;
    int status;
    // One column serves both outcomes, and the status decides how it is read.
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
    // Names the case in a failure message, since the assertions are shared by the whole table.
    SCOPED_TRACE(k.name);
    auto a = Run(&GetTransferTasks, k.scope, "GET", "/t", "/t" + k.query);
    ASSERT_EQ(a.status, k.status) << a.body.dump();
    if (k.status == 200) {
      EXPECT_EQ(a.body["total"], k.total_or_errno);
      for (const auto& t : a.body["tasks"]) {
        // The tasks include one with a cached rate of 777, yet it reads 0 here: the cache value
        // shows up when with_rt is set.
        EXPECT_EQ(t["rt_bitrate"], 0);  // not asked
        // The user is joined on with_extra; without it the key is still there, as null.
        EXPECT_TRUE(t["user"].is_null());
      }
    } else {
      EXPECT_EQ(a.body["errno"], k.total_or_errno);
      EXPECT_EQ(a.body["errmsg"], k.errmsg);
    }
  }
  // Four tasks in pages of 3 leave one for page 2, although the total in the table stays 4.
  EXPECT_EQ(Run(&GetTransferTasks, System(), "GET", "/t", "/t?page_no=2&page_size=3").body["tasks"].size(), 1u);

  // Live rate and joins of the running task; its file row is gone.
  auto a = Run(&GetTransferTasks, CompanyA(), "GET", "/t", "/t?file=" + gone_file + "&with_rt=1&with_extra=true");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // Checked as fatal, because the lines below index the first task.
  ASSERT_EQ(a.body["tasks"].size(), 1u);
  const auto& t = a.body["tasks"][0];
  EXPECT_EQ(t["id"], tk);
  EXPECT_EQ(t["rt_bitrate"], 777);
  // The row's 50 and not the cached 9: the live entry supplies the current rate and leaves the
  // stored maximum alone.
  EXPECT_EQ(t["max_bitrate"], 50);
  EXPECT_EQ(t["create_at"], kT0);
  // The insert sets no start time. The reply then carries the zero time as a number, not null.
  EXPECT_EQ(t["start_at"], kZeroTimeUnix);
  // A joined record whose row is gone is null even in the company scope; leaving keys out applies
  // to fields such as security_group below.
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
    // The same field that is missing in the company reply above is present as null here, which is
    // the effect of Absent::kNull.
    EXPECT_TRUE(o["user"]["security_group"].is_null());
    EXPECT_TRUE(o["workspace"]["company"].is_null());
    std::vector<std::string> keys;
    // Clients may depend on the order of the keys, so positions are checked: id first, rt_bitrate
    // seventeenth, the joined workspace last. A field added before rt_bitrate moves it and has to
    // be reflected here.
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys[16], "rt_bitrate");
    EXPECT_EQ(keys.back(), "workspace");
  }
  (void)appkit::cache::Get()->Do({"HDEL", kTaskCacheHash, tk});
}

// ------------------------------------------------------------------ packages

std::vector<std::string> PackageIds(const nlohmann::ordered_json& body) {
  std::vector<std::string> ids;
  // The ids are kept in reply order, so comparing the lists checks the sorting as well as the
  // filter.
  for (const auto& it : body["packages"]) ids.push_back(it["package"]["id"]);
  return ids;
}

// The two consoles have different default orders: newest first in the system console, oldest first
// in a company. A filter on another company's workspace gives an empty list, while a workspace
// that does not exist is an error in the system console.
TEST_F(DataViews, PackageListFiltersOrderScopeAndErrors) {
  const auto& d = ds_;
  struct Case {
    const char* name;
    ConsoleScope scope;
    std::string query;
    int status;
    std::vector<std::string> ids;  // on 200: the listed packages in order
    // The defaults let the 200 cases stop after the ids.
    int64_t err = 0;
    std::string errmsg;
  } cases[] = {
      {"everything, newest first; no orphan", System(), "", 200, {d.pB1, d.pA3, d.pA2, d.pA1}},
      {"oldest first", System(), "?order_by=create_at", 200, {d.pA1, d.pA2, d.pA3, d.pB1}},
      {"title descending", System(), "?order_by=-title", 200, {d.pA3, d.pA1, d.pA2, d.pB1}},
      {"unknown key", System(), "?order_by=bogus", 400, {}, 107, "invalid param"},
      {"two keys are one unknown key", System(), "?order_by=size,id", 400, {}, 107, "invalid param"},
      {"a page", System(), "?page_no=2&page_size=3", 200, {d.pA1}},
      {"filter on the company name", System(), "?filter=beta", 200, {d.pB1}},
      {"del no: live only", System(), "?del=no", 200, {d.pB1, d.pA3, d.pA1}},
      {"del YES: deleted only", System(), "?del=YES", 200, {d.pA2}},
      {"downloads of amy", System(), "?user=" + d.admin + "&op=d", 200, {d.pB1, d.pA1}},
      {"op without user", System(), "?op=u", 400, {}, 107, "op should be with user id"},
      {"op U", System(), "?user=" + d.admin + "&op=U", 400, {}, 107, "unknown op"},
      {"state without op", System(), "?with_state=1&user=" + d.admin, 400, {}, 107,
       "state should be with userid and operation"},
      {"no such workspace", System(), "?ws=nope", 500, {}, 300, "Workspace not exist"},
      {"company A, oldest first", CompanyA(), "", 200, {d.pA1, d.pA2, d.pA3}},
      {"company A, newest first on request", CompanyA(), "?order_by=-create_at", 200, {d.pA3, d.pA2, d.pA1}},
      {"company A: amy's downloads", CompanyA(), "?user=" + d.admin + "&op=d", 200, {d.pA1}},
      {"company A: a workspace of B", CompanyA(), "?ws=" + d.wB1, 200, {}},
      {"company B", CompanyB(), "", 200, {d.pB1}},
      {"company B: unknown key", CompanyB(), "?order_by=-nope", 400, {}, 107, "invalid param"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = Run(&GetPackages, k.scope, "GET", "/p", "/p" + k.query);
    ASSERT_EQ(a.status, k.status) << a.body.dump();
    if (k.status == 200) {
      // With newest first and pages of 3, page 2 of the four packages holds the oldest, pA1. An
      // order_by of two keys joined by a comma is looked up as one name and refused.
      EXPECT_EQ(PackageIds(a.body), k.ids);
      // The total counts the matches before paging, so it equals the number of listed ids just for
      // queries without page parameters.
      if (k.query.find("page") == std::string::npos) EXPECT_EQ(a.body["total"], k.ids.size());
    } else {
      EXPECT_EQ(a.body["errno"], k.err);
      EXPECT_EQ(a.body["errmsg"], k.errmsg);
    }
  }
  // The paged query lists one package but still reports all 4.
  EXPECT_EQ(Run(&GetPackages, System(), "GET", "/p", "/p?page_no=2&page_size=3").body["total"], 4);
}

TEST_F(DataViews, PackageListEnrichmentsAndDeletionRecords) {
  const auto& d = ds_;
  // The upload gets 70 and the download 30, so a sender and a receiver whose jobs were swapped
  // would show in the figures below.
  Sql("UPDATE file_job SET finished_size=70 WHERE file_id=? AND operation=1", {d.fA1a});
  Sql("UPDATE file_job SET finished_size=30 WHERE file_id=? AND operation=2", {d.fA1a});
  // pA2 was deleted by a user who has since been removed: still listed, without a name.
  Sql("UPDATE package SET deleted_by='removed-user', deleted_at=? WHERE id=?", {At(kT0 + 5 * testing::kHour), d.pA2});
  // The flags are given as 1, yes, t and y on purpose: the list accepts these spellings, unlike
  // active and with_rt of the transfer tasks, where yes is a 400.
  auto a = Run(&GetPackages, System(), "GET", "/p",
               "/p?with_ws=1&with_company=yes&with_sender=t&with_receiver=1&with_state=y&user=" + d.mgr + "&op=d");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The user and op filter selects which packages are listed. It does not narrow the receivers
  // inside them: two are expected below although bob alone was asked for.
  ASSERT_EQ(PackageIds(a.body), (std::vector<std::string>{d.pA1}));  // bob downloads pA1 only
  const auto& it = a.body["packages"][0];
  EXPECT_EQ(it["package"]["workspace"]["id"], d.wA1);
  EXPECT_EQ(it["package"]["workspace"]["company"]["id"], d.coA);
  EXPECT_TRUE(it["package"]["expiration"].is_null());
  EXPECT_EQ(it["sender"]["user"]["username"], "amy");
  EXPECT_EQ(it["sender"]["finished_size"], 70);
  // The count comes before the map, because two entries for one user would collapse into a single
  // key there.
  ASSERT_EQ(it["receivers"].size(), 2u);
  // Compared through a map so that the order of the receivers does not matter. A receiver with
  // nothing finished is still listed, with 0.
  std::map<std::string, int64_t> got;
  for (const auto& r : it["receivers"]) got[r["user"]["username"]] = r["finished_size"];
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"amy", 0}, {"bob", 30}}));
  // The job added by with_state is that of the user in the query, not the sender's.
  EXPECT_EQ(it["job"]["user_id"], d.mgr);
  EXPECT_EQ(it["job"]["user"]["username"], "bob");

  auto del = Run(&GetPackages, System(), "GET", "/p", "/p?del=1");
  ASSERT_EQ(del.status, 200) << del.body.dump();
  ASSERT_EQ(PackageIds(del.body), (std::vector<std::string>{d.pA2}));
  const auto& rec = del.body["packages"][0]["package"]["deletion"];
  EXPECT_EQ(rec["deleted_by"], "removed-user");
  // The id of the removed user stays readable in deleted_by; just the name, which needs the user's
  // row, becomes empty.
  EXPECT_EQ(rec["deleted_by_name"], "");
  EXPECT_EQ(rec["deleted_at"], kT0 + 5 * testing::kHour);
  // Both times are equal for this package: T0 plus five hours.
  EXPECT_EQ(rec["real_delete_expires_at"], kT0 + 5 * testing::kHour);
  // A deleting user who exists is named.
  Sql("UPDATE package SET deleted_by=? WHERE id=?", {d.mgr, d.pA2});
  auto named = Run(&GetPackages, CompanyA(), "GET", "/p", "/p?del=true&with_ws=1");
  ASSERT_EQ(named.status, 200);
  EXPECT_EQ(named.body["packages"][0]["package"]["deletion"]["deleted_by_name"], "bob");
  EXPECT_FALSE(named.body["packages"][0]["package"]["workspace"].contains("company"));  // no company here
  // A package without an upload job has no sender, and still lists.
  Sql("DELETE FROM package_job WHERE package_id=? AND operation=1", {d.pA3});
  auto nos = Run(&GetPackages, CompanyA(), "GET", "/p", "/p?with_sender=1&ws=" + d.wA2);
  ASSERT_EQ(nos.status, 200);
  EXPECT_FALSE(nos.body["packages"][0].contains("sender"));
}

// A package of another company gets the same 404, code and text as an id that does not exist, so a
// company administrator cannot tell the two apart. A package whose workspace is gone opens in the
// system console and is not found in a company, since no workspace ties it to one.
TEST_F(DataViews, OnePackageInBothScopes) {
  const auto& d = ds_;
  struct Case {
    const char* name;
    ConsoleScope scope;
    // The id fills the :id part of the route, and the query is appended to it as is.
    std::string id, query;
    int status;
    int64_t err = 0;
    std::string errmsg;
  } cases[] = {
      {"a package", System(), d.pA1, "", 200},
      {"no such package", System(), "nope", "", 404, 108, "not found"},
      {"orphan in the system console", System(), d.pOrphan, "?with_ws=1", 200},
      {"orphan in a company", CompanyA(), d.pOrphan, "", 404, 108, "not found"},
      {"another company's package", CompanyB(), d.pA1, "", 404, 108, "not found"},
      {"own package", CompanyB(), d.pB1, "?with_ws=1&with_sender=1&with_receivers=1", 200},
      {"state without op", CompanyA(), d.pA1, "?with_state=1&user=" + d.mgr, 400, 107,
       "state should be with userid and operation"},
      {"state, op x", System(), d.pA1, "?with_state=1&user=" + d.mgr + "&op=x", 400, 107, "invalid op"},
      {"state, no such job", System(), d.pA1, "?with_state=1&user=" + d.plain + "&op=u", 404, 108, "not found"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Two different failures of with_state are told apart: an op that is missing or unknown is a
    // 400, and a valid op for which the user has no job is a 404.
    auto a = Run(&GetPackage, k.scope, "GET", "/p/:id", "/p/" + k.id + k.query);
    ASSERT_EQ(a.status, k.status) << a.body.dump();
    if (k.status == 200) {
      EXPECT_EQ(a.body["package"]["id"], k.id);
      EXPECT_EQ(a.body["package"]["downloadable_at"], 0);
    } else {
      EXPECT_EQ(a.body["errno"], k.err);
      EXPECT_EQ(a.body["errmsg"], k.errmsg);
    }
  }
  // Asked with with_ws, the lost workspace is written as null and the package is still returned.
  auto orphan = Run(&GetPackage, System(), "GET", "/p/:id", "/p/" + d.pOrphan + "?with_ws=1");
  EXPECT_TRUE(orphan.body["package"]["workspace"].is_null());
  auto b = Run(&GetPackage, CompanyB(), "GET", "/p/:id", "/p/" + d.pB1 + "?with_ws=1&with_sender=1&with_receivers=1");
  EXPECT_EQ(b.body["package"]["workspace"]["id"], d.wB1);
  EXPECT_EQ(b.body["sender"]["user"]["username"], "eve");
  ASSERT_EQ(b.body["receivers"].size(), 1u);
  EXPECT_EQ(b.body["receivers"][0]["user"]["username"], "amy");
  // bob's download job is found from the three parts of the query: package, user and op. Its id is
  // compared with the seeded one.
  auto st = Run(&GetPackage, System(), "GET", "/p/:id", "/p/" + d.pA1 + "?with_state=1&user=" + d.mgr + "&op=d");
  EXPECT_EQ(st.body["job"]["id"], d.dnA1mgr);
}

// The company check comes before the call to the transfer service. With a service that cannot
// answer, the reply tells how far a request got: 400 with code 107 means it was refused
// beforehand, 500 with code 100 means the service was called.
TEST_F(DataViews, CompanyDeletionRefusesOtherCompaniesPackages) {
  const auto& d = ds_;
  rpc::TransferRPC unreachable({"http://127.0.0.1:1", "k", std::chrono::seconds(2)});
  // deps_ holds a pointer to this local, which is enough because each Run in this test finishes
  // before the local goes away.
  deps_.transfer = &unreachable;
  struct Case {
    const char* name;
    ConsoleScope scope;
    // The request body is a JSON array of package ids; an object is refused with 400 before any id
    // is looked at.
    std::string body;
    int status;
    int64_t err;
    std::string errmsg;  // "" : any text
  } cases[] = {
      {"another company's package", CompanyA(), "[\"" + d.pB1 + "\"]", 400, 107, "package doesn't belong to the company"},
      {"own and another's", CompanyA(), "[\"" + d.pA1 + "\",\"" + d.pB1 + "\"]", 400, 107,
       "package doesn't belong to the company"},
      {"a package whose workspace is gone", CompanyA(), "[\"" + d.pOrphan + "\"]", 400, 107,
       "package doesn't belong to the company"},
      {"no array", CompanyA(), "{\"a\":1}", 400, 107, ""},
      {"own and unknown: the service is asked", CompanyA(), "[\"" + d.pA1 + "\",\"nope\"]", 500, 100, ""},
      {"system console: the service is asked", System(), "[\"" + d.pB1 + "\"]", 500, 100, ""},
  };
  // One foreign package refuses the whole request, even next to an own one. An unknown id does not
  // count as foreign: own plus unknown passes the check and reaches the service. The system
  // console has no company to check against, so pB1 goes straight through.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = Run(&DeletePackages, k.scope, "DELETE", "/p", "/p", k.body);
    ASSERT_EQ(a.status, k.status) << a.body.dump();
    EXPECT_EQ(a.body["errno"], k.err);
    // The texts of a parse error or a failed connection are not fixed here, so cases with an empty
    // errmsg check the status and code alone.
    if (!k.errmsg.empty()) EXPECT_EQ(a.body["errmsg"], k.errmsg);
  }
  // Neither the refused requests nor those that failed at the service may mark a package as
  // deleted in the database.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM package WHERE is_deleted=1"), 1);  // only the seeded one
}

// ------------------------------------------------------------------ package files and one file

TEST_F(DataViews, PackageFilesAndOneFile) {
  const auto& d = ds_;
  Sql("UPDATE file_job SET finished_size=70 WHERE file_id=? AND operation=1", {d.fA1a});
  const std::string unknown_op = "<Error(http:400 code:107 reason:unknown op)>";
  // By name a.txt comes before b.txt, that is fA1b before fA1a. The ids are generated, so the
  // default order by id is written with min and max rather than as a fixed pair. A sort column may
  // also carry its direction after a space, sent as %20.
  struct Case {
    const char* name;
    ConsoleScope scope;
    std::string target;
    int status;
    std::vector<std::string> ids;  // files listed, in order
    int64_t err = 0;
    std::string errmsg;
  } lists[] = {
      {"by id ascending", System(), "/p/" + d.pA1 + "/files", 200, {std::min(d.fA1a, d.fA1b), std::max(d.fA1a, d.fA1b)}},
      {"by name", System(), "/p/" + d.pA1 + "/files?order_by=name", 200, {d.fA1b, d.fA1a}},
      {"by name, descending", CompanyA(), "/p/" + d.pA1 + "/files?order_by=-name", 200, {d.fA1a, d.fA1b}},
      {"column with direction", System(), "/p/" + d.pA1 + "/files?order_by=path%20desc", 200, {d.fA1a, d.fA1b}},
      {"unknown key", System(), "/p/" + d.pA1 + "/files?order_by=bogus", 400, {}, 107, "invalid param"},
      {"files of bob", System(), "/p/" + d.pA1 + "/files?user=" + d.mgr, 200, {d.fA1a}},
      {"op without user", System(), "/p/" + d.pA1 + "/files?op=d", 400, {}, 107, "op should be with user id"},
      {"op x", System(), "/p/" + d.pA1 + "/files?op=x&user=" + d.mgr, 400, {}, 107, "unknown op"},
      {"state without op", System(), "/p/" + d.pA1 + "/files?with_state=1&user=" + d.mgr, 400, {}, 107,
       "state should be with userid and operation"},
      {"no such package", System(), "/p/nope/files", 404, {}, 108, "not found"},
      {"orphan package in the system console", System(), "/p/" + d.pOrphan + "/files?with_ws=1", 200, {}},
      {"orphan package in a company", CompanyA(), "/p/" + d.pOrphan + "/files", 404, {}, 108, "not found"},
      {"another company's package", CompanyB(), "/p/" + d.pA1 + "/files", 404, {}, 108, "not found"},
      {"sender of a package without upload job", System(), "/p/" + d.pA3 + "/files?with_sender=1", 500, {}, 100,
       "not found"},
  };
  // Must run before the loop: the last case needs pA3 without an upload job. The table above holds
  // just strings, so building it earlier does no harm.
  Sql("DELETE FROM package_job WHERE package_id=? AND operation=1", {d.pA3});
  for (const auto& k : lists) {
    SCOPED_TRACE(k.name);
    auto a = Run(&GetPackageFiles, k.scope, "GET", "/p/:id/files", k.target);
    ASSERT_EQ(a.status, k.status) << a.body.dump();
    if (k.status == 200) {
      std::vector<std::string> ids;
      for (const auto& it : a.body["files"]) ids.push_back(it["file"]["id"]);
      EXPECT_EQ(ids, k.ids);
      // No case here uses paging, so the total always equals the number of files listed.
      EXPECT_EQ(a.body["total"], k.ids.size());
    } else {
      EXPECT_EQ(a.body["errno"], k.err);
      EXPECT_EQ(a.body["errmsg"], k.errmsg);
    }
  }
  // Enrichments: the sender's file job or its placeholder, one receiver entry per download job.
  auto a = Run(&GetPackageFiles, CompanyA(), "GET", "/p/:id/files",
               "/p/" + d.pA1 + "/files?order_by=name&with_sender=1&with_receivers=1&with_pkg=1&with_ws=1&with_state=1"
               "&user=" + d.mgr + "&op=d");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // As with packages, the user and op filter selects the files and leaves both receivers of the
  // chosen file in place.
  ASSERT_EQ(a.body["files"].size(), 1u);  // bob downloads b.txt only
  const auto& it = a.body["files"][0];
  EXPECT_EQ(it["sender"]["finished_size"], 70);
  EXPECT_EQ(it["sender"]["user"]["username"], "amy");
  ASSERT_EQ(it["receivers"].size(), 2u);
  // Package and workspace are nested in the file record, while sender, receivers and job stand
  // beside it.
  EXPECT_EQ(it["job"]["user_id"], d.mgr);
  EXPECT_EQ(it["file"]["package"]["id"], d.pA1);
  EXPECT_EQ(it["file"]["workspace"]["id"], d.wA1);
  auto all = Run(&GetPackageFiles, System(), "GET", "/p/:id/files", "/p/" + d.pA1 + "/files?order_by=name&with_sender=1&with_receivers=1");
  ASSERT_EQ(all.status, 200);
  // The package has jobs but this file has none of its own, so each entry is filled in from the
  // package job: operation 1 for the sender, state 0 and an empty id because no file job row
  // exists.
  const auto& a_txt = all.body["files"][0];  // no file job on a.txt: placeholders
  EXPECT_EQ(a_txt["sender"]["id"], "");
  EXPECT_EQ(a_txt["sender"]["operation"], 1);
  EXPECT_EQ(a_txt["sender"]["state"], 0);
  for (const auto& r : a_txt["receivers"]) {
    EXPECT_EQ(r["finished_size"], 0);
    // A placeholder receiver still names the file it stands for, so a client can treat it like a
    // stored file job.
    EXPECT_EQ(r["file_id"], d.fA1b);
  }

  // State needs a user first and an op second, and each has its own message. After that a missing
  // package job is a 404, but a package job without a file job is a 200 with a placeholder, as for
  // fA1b and bob.
  struct One {
    const char* name;
    ConsoleScope scope;
    std::string id, query;
    int status;
    int64_t err = 0;
    std::string errmsg;
  } ones[] = {
      {"a file", System(), d.fA1a, "?with_pkg=1&with_ws=1&with_sender=1&with_receivers=1", 200},
      {"no such file", System(), "nope", "", 404, 108, "not found"},
      {"another company's file", CompanyB(), d.fA1a, "", 404, 108, "not found"},
      {"own file", CompanyB(), d.fB1, "?with_ws=1", 200},
      {"state without user", System(), d.fA1a, "?with_state=1", 400, 107, "state should be with user"},
      {"state without op", System(), d.fA1a, "?with_state=1&user=" + d.mgr, 400, 107, "state should be with op"},
      {"state, op x", CompanyA(), d.fA1a, "?with_state=1&user=" + d.mgr + "&op=x", 400, 107, unknown_op},
      {"state, no package job", System(), d.fA1a, "?with_state=1&user=" + d.plain + "&op=d", 404, 108, "not found"},
      {"state, placeholder job", System(), d.fA1b, "?with_state=1&user=" + d.mgr + "&op=d", 200},
  };
  for (const auto& k : ones) {
    SCOPED_TRACE(k.name);
    auto r = Run(&GetFile, k.scope, "GET", "/f/:id", "/f/" + k.id + k.query);
    ASSERT_EQ(r.status, k.status) << r.body.dump();
    if (k.status == 200) {
      EXPECT_EQ(r.body["file"]["id"], k.id);
    } else {
      EXPECT_EQ(r.body["errno"], k.err);
      EXPECT_EQ(r.body["errmsg"], k.errmsg);
    }
  }
  auto ph = Run(&GetFile, System(), "GET", "/f/:id", "/f/" + d.fA1b + "?with_state=1&user=" + d.mgr + "&op=d");
  // An empty id marks the placeholder; the user is nevertheless filled in from the query's user.
  EXPECT_EQ(ph.body["job"]["id"], "");
  EXPECT_EQ(ph.body["job"]["user"]["username"], "bob");
  auto full = Run(&GetFile, System(), "GET", "/f/:id", "/f/" + d.fA1a + "?with_pkg=1&with_ws=1&with_sender=1&with_receivers=1");
  EXPECT_EQ(full.body["file"]["package"]["id"], d.pA1);
  EXPECT_TRUE(full.body["file"]["workspace"]["company"].is_null());
  // The 70 set at the top of the test belongs to this file's upload job, so the single file view
  // and the list agree.
  EXPECT_EQ(full.body["sender"]["finished_size"], 70);
  EXPECT_EQ(full.body["receivers"].size(), 2u);
}

// ------------------------------------------------------------------ package-job and file-job queries

TEST_F(DataViews, JobQueriesFiltersScopeAndEnrichment) {
  const auto& d = ds_;
  // amy's download of pB1 ran three tasks from two addresses.
  int n = 0;
  // The first element spells out std::pair so that the type of the list can be deduced; the other
  // two convert to it. One address appears twice and the rates do not divide evenly, to check both
  // the removal of duplicates and the rounding.
  for (auto [peer, rate] : {std::pair{"1.1.1.1", 10}, {"2.2.2.2", 20}, {"1.1.1.1", 31}})
    Sql("INSERT INTO task (id,user_id,package_id,file_id,project_id,operation,state,peer_ip,avg_bitrate,create_at) "
        "VALUES (?,?,?,?,?,2,2,?,?,?)",
        {Oid(), d.admin, d.pB1, d.fB1, d.wB1, std::string(peer), rate, At(kT0 + ++n)});
  const std::string unknown_op = "<Error(http:400 code:107 reason:unknown op)>";
  // The 6 jobs split into 3 uploads and 3 downloads. The type 259 acts as 3, since 259 - 256 = 3
  // in eight bits, and text that is no number drops the filter. A begin after the end gives an
  // empty list, not an error. In the case with a bad sort key and half a page pair, the sort key
  // is reported, so it is checked first.
  struct Case {
    const char* name;
    ConsoleScope scope;
    // Package jobs and file jobs share the filters, so the core to run is part of the case.
    Core core;
    std::string query;
    int status;
    int64_t total_or_errno;
    std::string errmsg_or_first;  // errmsg, or the first job's id on 200 ("" : not checked)
  } cases[] = {
      {"every started job", System(), &GetPackageJobs, "", 200, 6, ""},
      {"uploads", System(), &GetPackageJobs, "?op=u", 200, 3, ""},
      {"op up", System(), &GetPackageJobs, "?op=up", 400, 107, unknown_op},
      {"op U", System(), &GetFileJobs, "?op=U", 400, 107, unknown_op},
      {"beg no integer", System(), &GetPackageJobs, "?beg=x", 400, 107, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"beg after end", System(), &GetPackageJobs, "?beg=" + std::to_string(kT0 + 9 * testing::kHour) + "&end=" +
                                                       std::to_string(kT0), 200, 0, ""},
      {"transmission type 259 is 3", System(), &GetPackageJobs, "?transmission_type=259", 200, 1, d.dnB1},
      {"transmission type abc is any", System(), &GetPackageJobs, "?transmission_type=abc", 200, 6, ""},
      {"two users", System(), &GetPackageJobs, "?users=" + d.mgr + "," + d.badmin, 200, 2, ""},
      {"no such ws", System(), &GetPackageJobs, "?ws=nope", 404, 108, "ws not found"},
      {"ws of B", System(), &GetPackageJobs, "?ws=" + d.wB1, 200, 2, ""},
      {"latest first", System(), &GetPackageJobs, "?order_by=-start_at", 200, 6, d.dnB1},
      {"one key only", System(), &GetPackageJobs, "?order_by=start_at,state", 400, 107, "invalid param"},
      {"company B filter", System(), &GetPackageJobs, "?company=" + d.coB, 200, 2, ""},
      {"file jobs", System(), &GetFileJobs, "", 200, 4, ""},
      {"file jobs: bad key before paging", System(), &GetFileJobs, "?order_by=nope&page_no=1", 400, 107, "invalid param"},
      {"company A console", CompanyA(), &GetPackageJobs, "?company=" + d.coB, 200, 5, ""},
      {"company A: ws of B", CompanyA(), &GetPackageJobs, "?ws=" + d.wB1, 400, 107, "ws not found in company"},
      {"company A: no such ws", CompanyA(), &GetFileJobs, "?ws=nope", 404, 108, "ws not found"},
      {"company B file jobs", CompanyB(), &GetFileJobs, "", 200, 2, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Company A gets 5 of the 6 jobs although its query names company B: the parameter does not
    // move the scope. Asking for a workspace of B is a 400 there, and one that does not exist is a
    // 404.
    auto a = Run(k.core, k.scope, "GET", "/j", "/j" + k.query);
    ASSERT_EQ(a.status, k.status) << a.body.dump();
    if (k.status == 200) {
      EXPECT_EQ(a.body["total"], k.total_or_errno);
      // The two cores put their list under different keys, so the key is chosen by comparing the
      // function pointer.
      const char* list = k.core == &GetFileJobs ? "file_jobs" : "package_jobs";
      if (!k.errmsg_or_first.empty()) EXPECT_EQ(a.body[list][0]["id"], k.errmsg_or_first);
    } else {
      EXPECT_EQ(a.body["errno"], k.total_or_errno);
      EXPECT_EQ(a.body["errmsg"], k.errmsg_or_first);
    }
  }
  // Looks a job up by field, since its place in the list is not fixed. When nothing matches it
  // returns JSON null, whose fields compare unequal to the expected values, so a missing job fails
  // the test without a crash.
  auto find = [](const nlohmann::ordered_json& list, const std::string& key, const std::string& value) {
    for (const auto& j : list)
      if (j[key] == value) return j;
    return nlohmann::ordered_json();
  };
  auto sys = Run(&GetPackageJobs, System(), "GET", "/j", "/j?ws=" + d.wB1);
  auto dn = find(sys.body["package_jobs"], "id", d.dnB1);
  // The mean of 10, 20 and 31 is 61 / 3 = 20.33, and the fraction is dropped.
  EXPECT_EQ(dn["average_speed"], 20);
  // The address used by two tasks is listed once.
  EXPECT_EQ(dn["ip_addrs"], nlohmann::ordered_json({"1.1.1.1", "2.2.2.2"}));
  EXPECT_EQ(dn["sender"], "eve");
  EXPECT_EQ(dn["recipients"], nlohmann::ordered_json({"amy"}));
  EXPECT_EQ(dn["package"]["workspace"]["id"], d.wB1);
  EXPECT_EQ(dn["user"]["username"], "amy");
  EXPECT_EQ(dn["user"]["create_at"], 0);
  // A job without tasks.
  auto up = find(Run(&GetPackageJobs, System(), "GET", "/j", "/j").body["package_jobs"], "id", d.dnA1admin);
  EXPECT_EQ(up["average_speed"], 0);
  // Without tasks the addresses are null, not an empty array, while the speed is a plain 0.
  EXPECT_TRUE(up["ip_addrs"].is_null());
  auto co = Run(&GetPackageJobs, CompanyA(), "GET", "/j", "/j?users=" + d.admin + "&op=d");
  // amy belongs to company A but this download is of a package of B. The job is listed in her
  // company's console, which explains the fifth job counted above.
  auto dnA = find(co.body["package_jobs"], "id", d.dnB1);
  // The workspace inside the package is null in this reply, and the job's own workspace field
  // carries it. In the system reply above it was read from inside the package.
  EXPECT_TRUE(dnA["package"]["workspace"].is_null());
  EXPECT_EQ(dnA["workspace"]["id"], d.wB1);
  auto fj = Run(&GetFileJobs, CompanyB(), "GET", "/j", "/j?op=d");
  ASSERT_EQ(fj.body["file_jobs"].size(), 1u);
  // The single file job left by op=d in company B. Sender and speed are worked out for it as for
  // the package job: the same three tasks give 20 again.
  const auto& f = fj.body["file_jobs"][0];
  EXPECT_EQ(f["file"]["id"], d.fB1);
  EXPECT_EQ(f["workspace"]["id"], d.wB1);
  EXPECT_EQ(f["package"]["id"], d.pB1);
  EXPECT_EQ(f["sender"], "eve");
  EXPECT_EQ(f["average_speed"], 20);
}

}  // namespace
}  // namespace tarni::admin::console
