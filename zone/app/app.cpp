/*
 * Builds the running zone in one fixed sequence. Each Init step reads what earlier steps left in a
 * shared Program value and adds its own handle to it; Serve then blocks on the finished result.
 * Settings are loaded in stages between those steps, so a step may read only the fields whose
 * loader has already run. A step that fails ends the process through TLOG_FATAL instead of
 * returning an error, which is why later steps use the handles without checking them.
 */
#include "zone/app/app.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "utils/utils/cache/redis.h"
#include "utils/utils/cache/store.h"
#include "utils/utils/config/paths.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"
#include "utils/utils/jwt/jwt.h"
#include "utils/utils/log/log.h"
#include "zone/api/api.h"
#include "zone/archive/index.h"
#include "zone/exschd/node_schedule.h"
#include "zone/app/services.h"
#include "zone/models/models.h"
#include "zone/service/archive_folder.h"
#include "zone/settings/settings.h"

namespace tarni::zone::app {

namespace cache = utils::cache;
namespace config = utils::config;
namespace db = utils::db;
namespace http = utils::http;

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kExschdProfile = "/opt/norvane/tarni_saas/zone/exschd.ini";

// Members are destroyed in reverse order of declaration: the services go first, while the
// scheduler they hold by raw pointer still exists. Keep services below exschd.
struct Program {
  config::IniFile ini;
  settings::Settings s;
  std::shared_ptr<cache::RedisPool> redis;
  std::shared_ptr<db::Database> db;
  models::Zone zone;
  std::unique_ptr<exschd::NodeSchedule> exschd;  // [global] use_exschd
  std::unique_ptr<ZoneServices> services;
};

const char* Flag(bool b) { return b ? "true" : "false"; }

// The pool alone does not prove that Redis answers. The ping turns an unreachable server into a
// start-up failure instead of an error on a later request.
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
  o.max_open = p.s.db_max_open;
  // Idle connections are capped by the open limit: with max_open 10 and max_idle 50, the pool is
  // told to keep 10.
  o.max_idle = std::min(p.s.db_max_idle, p.s.db_max_open);
  o.utc = p.s.db_utc;
  o.show_sql = p.s.db_show_sql;
  auto opened = db::Database::Open(p.s.db_driver, p.s.db_source, o);
  if (!opened.ok()) TLOG_FATAL << opened.error().message;
  p.db = std::shared_ptr<db::Database>(std::move(*opened));
  // The tables must be up to date before InitService reads the zone row and the manage centers
  // from them.
  if (auto st = models::SyncTables(*p.db); !st.ok()) TLOG_FATAL << st.error().message;
  if (p.s.db_use_cache)
    TLOGF_WARNING("[db] use_cache: the zone keeps no row cache; every read goes to the database\n");
}

// Used for the check at start and again for the services, so both work with the same index
// settings.
archive::IndexSettings IndexOf(const settings::Settings& s) {
  archive::IndexSettings x;
  x.uri = s.mongo_uri;
  x.dbname = s.mongo_dbname;
  x.collection = s.mongo_collection;
  x.username = s.mongo_username;
  x.password = s.mongo_password;
  x.timeout_seconds = s.mongo_timeout_seconds;
  x.search_limit = s.search_limit;
  return x;
}

// With the index on, one connection at start proves the server reachable
// and makes the collection's indexes.
void InitMongo(Program& p) {
  if (!p.s.use_mongo) return;
  if (auto st = archive::CheckIndex(IndexOf(p.s)); !st.ok())
    TLOG_FATAL << "Failed to connect to MongoDB: " << st.error().message;
}

void InitService(Program& p) {
  // The external scheduler reads the zone's node and bucket tables over a
  // MySQL connection of its own: with SQLite it would read nothing.
  if (p.s.use_exschd && p.s.db_driver == "sqlite3")
    TLOG_FATAL << "[global] use_exschd needs the zone database on MySQL; [db] driver is sqlite3";
  if (p.s.use_exschd) {
    auto s = exschd::InitA(utils::config::RootedPath(kExschdProfile));
    if (!s.ok()) TLOG_FATAL << "ex sched init failed: " << s.error().message;
    if (auto st = (*s)->Start(); !st.ok()) TLOG_FATAL << "ex sched init failed: " << st.error().message;
    // Stored only once Start has succeeded. With use_exschd off it stays null, and the services
    // then add no scheduler watchers.
    p.exschd = std::move(*s);
  }
  auto zone = models::GetZone(*p.db);
  if (!zone.ok()) TLOG_FATAL << zone.error().message;
  // The key signs and checks the zone tokens: without it the salt alone
  // would be the key. The transfer services refuse an iss that is no id.
  if (zone->key.empty()) TLOG_FATAL << "zone identity: the key is empty";
  if (!models::IsObjectId(zone->id)) TLOG_FATAL << "zone identity: the id '" << zone->id << "' is not 24 hexadecimal digits";
  p.zone = *zone;
  TLOGF_INFO("zone id: %s\n", p.zone.id.c_str());
  // The list is read only to be logged, yet a failed read still stops the start. An empty list
  // passes.
  auto mcs = models::GetManageCenters(*p.db);
  if (!mcs.ok()) TLOG_FATAL << mcs.error().message;
  for (const auto& m : *mcs)
    TLOGF_INFO("Registered Manage Center: '%s' %s\n", m.codename.c_str(), m.description.c_str());

  // Designated initializers must follow the field order of ServiceOptions. A field added there but
  // left out here takes its default without any error.
  p.services = std::make_unique<ZoneServices>(ServiceOptions{
      .db = p.db,
      .redis = p.redis,
      .redis_key_prefix = p.s.redis_key_prefix,
      .zone = p.zone,
      .zone_token_salt = p.s.zone_token_salt,
      .service_key = p.s.service_key,
      .node_register_key = p.s.node_register_key,
      .keepalive_timeout = p.s.KeepaliveTimeout(),
      .node_request_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(p.s.NodeRequestTimeout()),
      .mngcenter_auth = p.s.mngcenter_auth,
      .node_auth = p.s.node_auth,
      .trusted_proxies = p.s.trusted_proxies,
      .save_format = p.s.save_format,
      .use_mongo = p.s.use_mongo,
      .index = IndexOf(p.s),
      .exschd = p.exschd.get(),
  });
}

int Serve(Program& p) {
  TLOGF_INFO("http run %s\n", p.s.api_addr.c_str());
  http::ServerOptions o;
  // An empty address listens on every interface, port 80.
  o.addr = p.s.api_addr.empty() ? ":80" : p.s.api_addr;
  // Request lines only in debug mode; refusals are summarised either way.
  o.log_requests = p.s.api_debug;
  o.workers = p.s.api_workers;
  // The body budget and the per-client connection cap of [api] (its
  // trusted_proxies are not capped).
  auto st = http::ApplyServerSettings(p.ini.Section("api"), &o);
  // The server is local to Serve, so it is gone before Run's Program destroys the services its
  // routes point into.
  http::Server srv(api::BuildRouter(p.services->deps), o);
  // Start runs only if the [api] settings were accepted; either failure then takes the exit below.
  if (st.ok()) st = srv.Start();
  if (!st.ok()) {
    TLOG_ERROR << st.error().message;
    // _Exit runs no destructors, so the worker threads already started are not joined. It flushes
    // nothing either, so the log has to be written out first.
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
  // Until InitLog has succeeded, errors go to stderr with status 2; from RequireSections on they
  // go through the log.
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
  // Has to come before the three store steps, which take their addresses and limits from p.s.
  settings::InitStores(p.ini, &p.s);
  if (p.s.service_key.empty())
    TLOGF_WARNING("[rpc] service_key is empty: the relays of the archive consumer's reports will refuse every call\n");
  InitRedis(p);
  InitDB(p);
  InitMongo(p);
  if (auto e = settings::InitGlobal(p.ini, &p.s); !e.empty()) TLOG_FATAL << e;
  settings::InitArchive(p.ini, &p.s);
  // Checked once here, so that an unusable format stops the start rather than failing requests
  // that build a save folder.
  if (auto e = service::CheckSaveFormat(p.s.save_format); !e.empty()) TLOG_FATAL << e;
  settings::InitAPI(p.ini, &p.s);
  if (p.s.node_register_key.empty())
    TLOGF_ERROR("[api] node_register_key is empty: every node registration is refused until it is set\n");
  // Runs after the last loader because it copies the settings into the services; a value loaded
  // later would not reach them.
  InitService(p);
  int rc = Serve(p);
  utils::log::Std().Flush();
  return rc;
}

}  // namespace tarni::zone::app
