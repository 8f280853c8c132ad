/*
 * Builds the service objects in dependency order and publishes them to the API as raw pointers in
 * deps, while ZoneServices keeps ownership. Two watcher lists, node_watchers and tasks, pass
 * changes on to the storage registry, the task map and, if configured, the external scheduler. The
 * pointers in deps are valid only as long as this object lives.
 */
#include "zone/app/services.h"

#include "utils/utils/cache/store.h"
#include "utils/utils/jwt/jwt.h"

namespace tarni::zone::app {

namespace {
constexpr int kBackgroundWorkers = 4;
constexpr int kBackgroundQueue = 1024;  // jobs beyond this are dropped and logged
// A choice among 1,000 changed entries parses in eight shares (the caller's
// one of them) with the node-table read beside them.
constexpr int kSideThreads = 8;
}  // namespace

ZoneServices::ZoneServices(const ServiceOptions& o) {
  // Resolved once, so the reporter and the routes use the same salt when the setting is empty.
  std::string salt = o.zone_token_salt.empty() ? utils::jwt::kDefaultZoneTokenSalt : o.zone_token_salt;
  side = std::make_unique<service::SideWork>(kSideThreads);
  // The registry takes the address of node_watchers, a member that already exists here; its
  // watchers are added below.
  registry = std::make_unique<service::NodeRegistry>(service::RegistryOptions{
      .db = o.db,
      .nodes = utils::cache::NewRedisMap(o.redis, o.redis_key_prefix + "tarni:nodes"),
      .keepalive_timeout = o.keepalive_timeout,
      .watchers = &node_watchers,
      .now = {},
      .side = side.get(),
  });
  storages = std::make_unique<service::StorageManage>(o.redis, o.redis_key_prefix);
  node_watchers.AddWatcher(storages.get());
  task_nodes = std::make_unique<service::TaskNodeMap>(o.redis, o.redis_key_prefix);
  tasks.AddWatcher(task_nodes.get());
  // Without an external scheduler both watch objects stay null and are never added to the lists.
  if (o.exschd) {
    exschd_nodes = std::make_unique<service::ExschdNodeWatch>(o.exschd);
    node_watchers.AddWatcher(exschd_nodes.get());
    exschd_tasks = std::make_unique<service::ExschdTaskWatch>(o.exschd);
    tasks.AddWatcher(exschd_tasks.get());
  }
  reporter = std::make_unique<service::Reporter>(service::ReportOptions{.db = o.db, .zone = o.zone, .zone_token_salt = salt});
  node_client = std::make_unique<service::NodeClient>(o.zone.id, o.node_request_timeout);
  scheduler = std::make_unique<service::NodeScheduler>(service::SchedulerDeps{
      .db = o.db, .registry = registry.get(), .storages = storages.get(), .exschd = o.exschd,
      .side = side.get(), .restrict_to_last_storage = true});
  // Up to four jobs run at once. Jobs queued by the routes reach node_client through deps.
  background = std::make_unique<utils::pool::WorkerPool<std::function<utils::Status()>>>(
      kBackgroundWorkers, [](std::function<utils::Status()> job) { return job(); }, kBackgroundQueue);
  // No job can arrive yet: the routes see the pool only through deps, filled below.
  background->Start();

  api::Deps& d = deps;
  d.mngcenter_auth = o.mngcenter_auth;
  d.node_auth = o.node_auth;
  d.trusted_proxies = o.trusted_proxies;
  d.zone = o.zone;
  d.zone_token_salt = salt;
  d.db = o.db;
  d.registry = registry.get();
  d.scheduler = scheduler.get();
  d.task_nodes = task_nodes.get();
  d.tasks = &tasks;
  d.reporter = reporter.get();
  d.node_client = node_client.get();
  d.background = background.get();
  d.save_format = o.save_format;
  d.service_key = o.service_key;
  d.node_register_key = o.node_register_key;
  d.use_mongo = o.use_mongo;
  d.index = o.index;
}

// Members end in reverse order of declaration, so reordering the fields changes what a finishing
// job can still use.
ZoneServices::~ZoneServices() = default;

}  // namespace tarni::zone::app
