#include "zone/app/app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "utils/utils/cache/redis.h"
#include "utils/utils/cache/store.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"
#include "utils/utils/jwt/jwt.h"
#include "utils/utils/log/log.h"
#include "zone/api/api.h"
#include "zone/models/models.h"
#include "zone/service/archive_folder.h"
#include "zone/service/node_client.h"
#include "zone/service/registry.h"
#include "zone/service/reports.h"
#include "zone/service/scheduler.h"
#include "zone/service/storage.h"
#include "zone/settings/settings.h"

namespace tarni::zone::app {

namespace cache = utils::cache;
namespace config = utils::config;
namespace db = utils::db;
namespace http = utils::http;

namespace {

constexpr const char* kVersion = "1.0.0";

struct Program {
  config::IniFile ini;
  settings::Settings s;
  std::shared_ptr<cache::RedisPool> redis;
  std::shared_ptr<db::Database> db;
  models::Zone zone;
  service::NodeManage watchers;
  std::unique_ptr<service::NodeRegistry> registry;
  std::unique_ptr<service::StorageManage> storages;
  std::unique_ptr<service::TaskNodeMap> task_nodes;
  service::TaskManage tasks;
  std::unique_ptr<service::Reporter> reporter;
  std::unique_ptr<service::NodeClient> node_client;
  std::unique_ptr<service::NodeScheduler> scheduler;
  // Stop and delete calls to the nodes; made last, so it ends (and its
  // jobs finish) before what the jobs use.
  std::unique_ptr<utils::pool::WorkerPool<std::function<utils::Status()>>> background;
  api::Deps deps;
};

const char* Flag(bool b) { return b ? "true" : "false"; }

void InitRedis(Program& p) {
  TLOGF_INFO("[init redis] url:'%s'", cache::MaskRedisUrl(p.s.redis_url).c_str());
  auto pool = cache::NewRedisPool2(p.s.redis_url, 5000, std::chrono::seconds(10));
  if (!pool.ok()) TLOG_FATAL << pool.error().message;
  if (auto st = (*pool)->Ping(); !st.ok()) TLOG_FATAL << st.error().message;
  p.redis = *pool;
}

void InitDB(Program& p) {
  TLOGF_INFO("[init DB] url:'%s %s' show_sql:%s, utc:%s, cache:%s\n", p.s.db_driver.c_str(),
             db::MaskSource(p.s.db_source).c_str(), Flag(p.s.db_show_sql), Flag(p.s.db_utc), Flag(p.s.db_use_cache));
  db::Options o;
  o.max_open = 200;
  o.max_idle = 20;
  o.utc = p.s.db_utc;
  o.show_sql = p.s.db_show_sql;
  auto opened = db::Database::Open(p.s.db_driver, p.s.db_source, o);
  if (!opened.ok()) TLOG_FATAL << opened.error().message;
  p.db = std::shared_ptr<db::Database>(std::move(*opened));
  if (auto st = models::SyncTables(*p.db); !st.ok()) TLOG_FATAL << st.error().message;
  if (p.s.db_use_cache)
    TLOGF_WARNING("[db] use_cache: the zone keeps no row cache; every read goes to the database\n");
  if (p.s.use_mongo)
    TLOGF_WARNING("[db] use_mongo: the archive index is not part of this zone build; MongoDB is not used\n");
}

void InitService(Program& p) {
  p.registry = std::make_unique<service::NodeRegistry>(service::RegistryOptions{
      .db = p.db,
      .nodes = cache::NewRedisMap(p.redis, p.s.redis_key_prefix + "tarni:nodes"),
      .keepalive_timeout = p.s.KeepaliveTimeout(),
      .watchers = &p.watchers,
      .now = {},
  });
  if (p.s.use_exschd) TLOGF_WARNING("[global] use_exschd: the external scheduler is not part of this zone build\n");
  // The node watchers: the storage registry; the task watchers: the task map.
  p.storages = std::make_unique<service::StorageManage>(p.redis, p.s.redis_key_prefix);
  p.watchers.AddWatcher(p.storages.get());
  p.task_nodes = std::make_unique<service::TaskNodeMap>(p.redis, p.s.redis_key_prefix);
  p.tasks.AddWatcher(p.task_nodes.get());
  p.node_client = std::make_unique<service::NodeClient>(
      p.s.service_key, std::chrono::duration_cast<std::chrono::milliseconds>(p.s.NodeRequestTimeout()));
  p.scheduler = std::make_unique<service::NodeScheduler>(service::SchedulerDeps{
      .db = p.db, .registry = p.registry.get(), .storages = p.storages.get(), .exschd = nullptr,
      .restrict_to_last_storage = true});
  p.background = std::make_unique<utils::pool::WorkerPool<std::function<utils::Status()>>>(
      4, [](std::function<utils::Status()> job) { return job(); }, 1024);
  p.background->Start();
  auto zone = models::GetZone(*p.db);
  if (!zone.ok()) TLOG_FATAL << zone.error().message;
  // The key signs and checks the zone tokens: without it the salt alone
  // would be the key. The transfer services refuse an iss that is no id.
  if (zone->key.empty()) TLOG_FATAL << "zone identity: the key is empty";
  if (!models::IsObjectId(zone->id)) TLOG_FATAL << "zone identity: the id '" << zone->id << "' is not 24 hexadecimal digits";
  p.zone = *zone;
  TLOGF_INFO("zone id: %s\n", p.zone.id.c_str());
  auto mcs = models::GetManageCenters(*p.db);
  if (!mcs.ok()) TLOG_FATAL << mcs.error().message;
  for (const auto& m : *mcs)
    TLOGF_INFO("Registered Manage Center: '%s' %s\n", m.codename.c_str(), m.description.c_str());

  std::string salt = p.s.zone_token_salt.empty() ? utils::jwt::kDefaultZoneTokenSalt : p.s.zone_token_salt;
  p.reporter = std::make_unique<service::Reporter>(service::ReportOptions{.db = p.db, .zone = p.zone, .zone_token_salt = salt});

  api::Deps& d = p.deps;
  d.mngcenter_auth = p.s.mngcenter_auth;
  d.node_auth = p.s.node_auth;
  d.trusted_proxies = p.s.trusted_proxies;
  d.zone = p.zone;
  d.zone_token_salt = p.s.zone_token_salt.empty() ? utils::jwt::kDefaultZoneTokenSalt : p.s.zone_token_salt;
  d.db = p.db;
  d.registry = p.registry.get();
  d.scheduler = p.scheduler.get();
  d.task_nodes = p.task_nodes.get();
  d.tasks = &p.tasks;
  d.reporter = p.reporter.get();
  d.node_client = p.node_client.get();
  d.background = p.background.get();
  d.save_format = p.s.save_format;
  d.service_key = p.s.service_key;
}

int Serve(Program& p) {
  TLOGF_INFO("http run %s\n", p.s.api_addr.c_str());
  http::ServerOptions o;
  // An empty address listens on every interface, port 80.
  o.addr = p.s.api_addr.empty() ? ":80" : p.s.api_addr;
  // Request lines only in debug mode; refusals are summarised either way.
  o.log_requests = p.s.api_debug;
  http::Server srv(api::BuildRouter(p.deps), o);
  if (auto st = srv.Start(); !st.ok()) {
    TLOG_ERROR << st.error().message;
    utils::log::Std().Flush();
    std::_Exit(1);
  }
  http::ServeUntilStopSignal(srv);
  TLOG_INFO << "zone stopping";
  return 0;
}

}  // namespace

int Run() {
  // Blocked before any thread exists, so that only the server's waiter
  // takes the stop signal.
  http::BlockStopSignals();
  TLOG_INFO << "Start ...\n";
  Program p;
  if (auto e = settings::InitConfig(&p.ini); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 2;
  }
  if (auto l = settings::InitLog(p.ini); !l.ok()) {
    std::fprintf(stderr, "%s\n", l.status.error().message.c_str());
    return 2;
  }
  if (auto e = settings::RequireSections(p.ini); !e.empty()) TLOG_FATAL << e;
  TLOGF_INFO("Start zone %s\n", kVersion);
  settings::InitStores(p.ini, &p.s);
  if (p.s.service_key.empty())
    TLOGF_WARNING("[rpc] service_key is empty: calls to the nodes' service routes will be refused\n");
  InitRedis(p);
  InitDB(p);
  if (auto e = settings::InitGlobal(p.ini, &p.s); !e.empty()) TLOG_FATAL << e;
  settings::InitArchive(p.ini, &p.s);
  if (auto e = service::CheckSaveFormat(p.s.save_format); !e.empty()) TLOG_FATAL << e;
  settings::InitAPI(p.ini, &p.s);
  InitService(p);
  int rc = Serve(p);
  utils::log::Std().Flush();
  return rc;
}

}  // namespace tarni::zone::app
