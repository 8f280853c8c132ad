// A console's routes bound from its table: every row gets its handler in the
// table's order, and a table and handlers that disagree stop the binding.
#include <gtest/gtest.h>

#include <stdexcept>

#include "admin_common/console/routes.h"

namespace tarni::admin::console {
namespace {

namespace http = utils::http;

// The text is captured by value, so the handler stays valid after the argument is gone.
http::HandlersChain Answer(const std::string& text) {
  return {[text](http::Context& c) { c.rsp.status = 200; c.rsp.body = text; }};
}

// Runs one request through the router in memory and joins status and body, so a single comparison
// such as "200 get a" checks both.
std::string Serve(http::Router& r, const std::string& method, const std::string& path) {
  http::Request req;
  req.method = method;
  req.path = path;
  http::Response rsp;
  r.Serve(req, rsp);
  return std::to_string(rsp.status) + " " + rsp.body;
}

TEST(RouteSet, BindsEveryRowOfTheTable) {
  RouteSet set;
  set.GET("/a", Answer("get a"));
  set.POST("/a", Answer("post a"));
  set.DELETE("/b/:id", Answer("delete b"));
  http::Router r;
  // The rows stand in another order than the handlers were added, so the answers below hold only
  // if rows are matched by method and path. The group's prefix comes before each path: /b/:id
  // answers /p/b/7.
  set.BindTable(r.Group("/p"), {{"DELETE", "/b/:id", false}, {"GET", "/a", true}, {"POST", "/a", false}});
  EXPECT_EQ(Serve(r, "GET", "/p/a"), "200 get a");
  EXPECT_EQ(Serve(r, "POST", "/p/a"), "200 post a");
  EXPECT_EQ(Serve(r, "DELETE", "/p/b/7"), "200 delete b");
}

TEST(RouteSet, RefusesATableThatDisagreesWithTheHandlers) {
  struct Case {
    const char* name;
    std::vector<RouteRow> table;
    const char* message;
  };
  // Each table is held against a single handler, GET /a, and the exact message shows which
  // disagreement was found.
  const std::vector<Case> cases = {
      {"a row without handler", {{"GET", "/a", false}, {"GET", "/c", false}}, "route GET /c of the table has no handler"},
      {"a handler without row", {}, "route GET /a is not in the route table"},
      {"a row twice", {{"GET", "/a", false}, {"GET", "/a", false}}, "route GET /a listed twice in the table"},
      {"another method", {{"POST", "/a", false}}, "route POST /a of the table has no handler"},
  };
  for (const auto& c : cases) {
    // A fresh set and router for each case keep one failed binding from affecting the next.
    RouteSet set;
    set.GET("/a", Answer("a"));
    http::Router r;
    try {
      set.BindTable(r.Group("/p"), c.table);
      ADD_FAILURE() << c.name << ": bound";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  // A second handler for the same method and path is refused when it is added, before any table is
  // involved.
  RouteSet twice;
  twice.GET("/a", Answer("a"));
  EXPECT_THROW(twice.GET("/a", Answer("again")), std::logic_error);
}

}  // namespace
}  // namespace tarni::admin::console
