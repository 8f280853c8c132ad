#pragma once
// The node HTTP interface under "/node/api/v1": the zone asks for upload and
// download tasks, stops tasks and deletes files. Every route requires the
// installation's service key; a handler fault answers 500 with an empty
// body and the server goes on.
#include <string>

#include "node/service/task_mng.h"
#include "node/service/tasks.h"
#include "utils/utils/http/server.h"

namespace tarni::node::api {

struct Deps {
  std::string service_key;
  service::TaskManage* mng = nullptr;
  service::TransferTasks* tasks = nullptr;
  bool archive_enabled = false;
  bool debug = false;  // logs request and answer bodies
};

utils::http::Router BuildRouter(const Deps& d);

}  // namespace tarni::node::api
