#pragma once
// The node HTTP interface under "/node/api/v1": the zone asks for upload and
// download tasks, stops tasks and deletes files. Every route requires the
// zone's credential for this node (wire/zone/node_call.h); the node holds no
// installation service key. A handler fault answers 500 with an empty body
// and the server goes on.
#include <functional>
#include <string>

#include "node/service/task_mng.h"
#include "node/service/tasks.h"
#include "utils/utils/http/server.h"
#include "wire/zone/node_call.h"

namespace tarni::node::api {

struct Deps {
  // What the node knows of itself (zone id, node id, password digest) at the
  // moment of a request: the zone's credential is checked against it.
  std::function<zone::msg::NodeCallIdentity()> identity;
  service::TaskManage* mng = nullptr;
  service::TransferTasks* tasks = nullptr;
  bool archive_enabled = false;
  bool debug = false;  // logs request and answer bodies
};

// The check of every node route: the zone's credential for this node, else
// 401 {"errno":101,"errmsg":"unauthorized"}. It reads only the request head
// (BuildRouter runs it as the routes' head check, before any body is read).
utils::http::HandlerFunc ZoneCallAuth(std::function<zone::msg::NodeCallIdentity()> identity);

utils::http::Router BuildRouter(const Deps& d);

}  // namespace tarni::node::api
