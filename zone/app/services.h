#pragma once
// The zone's service layer, made once and wired into the API's
// dependencies: node registry with its watchers (storage registry), task
// watchers (task-to-node map), node client, node choice, reports to the
// transfer services and the background worker of stop and delete calls.
//
//   app::ZoneServices svc(opts);        // Redis and the database are open
//   http::Server srv(api::BuildRouter(svc.deps), ...);
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/utils/cache/redis.h"
#include "utils/utils/db/db.h"
#include "utils/utils/pool/worker_pool.h"
#include "zone/api/api.h"
#include "zone/models/models.h"
#include "zone/service/node_client.h"
#include "zone/service/registry.h"
#include "zone/service/reports.h"
#include "zone/service/scheduler.h"
#include "zone/service/side_work.h"
#include "zone/service/storage.h"

namespace tarni::zone::app {

struct ServiceOptions {
  std::shared_ptr<utils::db::Database> db;
  std::shared_ptr<utils::cache::RedisPool> redis;
  std::string redis_key_prefix;
  models::Zone zone;
  std::string zone_token_salt;  // empty: the built-in salt
  std::string service_key;
  std::string node_register_key;  // [api] node_register_key
  std::chrono::seconds keepalive_timeout{30};
  std::chrono::milliseconds node_request_timeout{15000};
  bool mngcenter_auth = true;
  bool node_auth = true;
  std::vector<std::string> trusted_proxies;
  std::string save_format = "workspace_id";
  bool use_mongo = false;
  archive::IndexSettings index;
  service::ExternalScheduler* exschd = nullptr;  // [global] use_exschd; it outlives the services
};

class ZoneServices {
 public:
  explicit ZoneServices(const ServiceOptions& o);
  ~ZoneServices();
  ZoneServices(const ZoneServices&) = delete;
  ZoneServices& operator=(const ZoneServices&) = delete;

  // Threads beside a request's own (parse shares, reads that may overlap);
  // made first, so that it ends after everything that offers it work.
  std::unique_ptr<service::SideWork> side;
  service::NodeManage node_watchers;
  std::unique_ptr<service::NodeRegistry> registry;
  std::unique_ptr<service::StorageManage> storages;
  std::unique_ptr<service::TaskNodeMap> task_nodes;
  service::TaskManage tasks;
  std::unique_ptr<service::ExschdNodeWatch> exschd_nodes;
  std::unique_ptr<service::ExschdTaskWatch> exschd_tasks;
  std::unique_ptr<service::Reporter> reporter;
  std::unique_ptr<service::NodeClient> node_client;
  std::unique_ptr<service::NodeScheduler> scheduler;
  // Made last: it ends (and its jobs finish) before what the jobs use.
  std::unique_ptr<utils::pool::WorkerPool<std::function<utils::Status()>>> background;
  api::Deps deps;
};

}  // namespace tarni::zone::app
