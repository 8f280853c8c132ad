#pragma once
// A console's routes come from its one route table: the views offer their
// handlers to a RouteSet, and the set binds them on the router row by row,
// so that a route the table does not list, or a row without a handler,
// stops the console at start-up instead of going unnoticed.
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/http/server.h"

namespace tarni::admin::console {

// One route of a console's table: method, path below the console's prefix,
// and whether it answers without a token.
struct RouteRow {
  const char* method;
  const char* path;
  bool is_public;
};

// The handlers a console's views offer, gathered before they are bound.
class RouteSet {
 public:
  void Handle(std::string_view method, std::string_view path, utils::http::HandlersChain h,
              utils::http::RouteOptions o = {});
  void GET(std::string_view path, utils::http::HandlersChain h, utils::http::RouteOptions o = {}) {
    Handle("GET", path, std::move(h), o);
  }
  void POST(std::string_view path, utils::http::HandlersChain h, utils::http::RouteOptions o = {}) {
    Handle("POST", path, std::move(h), o);
  }
  void PUT(std::string_view path, utils::http::HandlersChain h, utils::http::RouteOptions o = {}) {
    Handle("PUT", path, std::move(h), o);
  }
  void DELETE(std::string_view path, utils::http::HandlersChain h, utils::http::RouteOptions o = {}) {
    Handle("DELETE", path, std::move(h), o);
  }

  // Binds the handler of every row of `table` on `g`, in the table's order.
  // Throws std::logic_error naming the route when a row has no handler, a
  // handler has no row, or a route is offered or listed twice.
  void BindTable(const utils::http::RouterGroup& g, const std::vector<RouteRow>& table);

 private:
  struct Offered {
    std::string method, path;
    utils::http::HandlersChain handlers;
    utils::http::RouteOptions options;
    bool bound = false;
  };
  std::vector<Offered> offered_;
};

}  // namespace tarni::admin::console
