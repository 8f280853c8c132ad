/*
 * Collects handlers by exact method and path, then moves them onto the router in the table's
 * order. The views must have offered their handlers through Handle before BindTable runs, because
 * a row is matched only against what the set already holds.
 */
#include "admin_common/console/routes.h"

#include <algorithm>
#include <stdexcept>

namespace tarni::admin::console {

void RouteSet::Handle(std::string_view method, std::string_view path, utils::http::HandlersChain h,
                      utils::http::RouteOptions o) {
  auto same = [&](const Offered& e) { return e.method == method && e.path == path; };
  if (std::any_of(offered_.begin(), offered_.end(), same))
    throw std::logic_error("route " + std::string(method) + " " + std::string(path) + " offered twice");
  offered_.push_back({std::string(method), std::string(path), std::move(h), o});
}

void RouteSet::BindTable(const utils::http::RouterGroup& g, const std::vector<RouteRow>& table) {
  for (const RouteRow& row : table) {
    auto it = std::find_if(offered_.begin(), offered_.end(),
                           [&](const Offered& e) { return e.method == row.method && e.path == row.path; });
    const std::string name = std::string(row.method) + " " + row.path;
    if (it == offered_.end()) throw std::logic_error("route " + name + " of the table has no handler");
    // Tested before the move below: after the first binding the entry's handlers have been moved
    // out, and a second row must not bind what is left.
    if (it->bound) throw std::logic_error("route " + name + " listed twice in the table");
    it->bound = true;
    g.Handle(it->method, it->path, std::move(it->handlers), it->options);
  }
  for (const Offered& e : offered_)
    if (!e.bound) throw std::logic_error("route " + e.method + " " + e.path + " is not in the route table");
}

}  // namespace tarni::admin::console
