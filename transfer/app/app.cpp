#include "transfer/app/app.h"

#include <cstdio>
#include <memory>
#include <string>

#include "transfer/api/api.h"
#include "transfer/models/package.h"
#include "transfer/models/tables.h"
#include "transfer/service/core/tasks/task.h"
#include "transfer/service/core/tasks/task_expires.h"
#include "transfer/service/rpc/rpc.h"
#include "transfer/settings/settings.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/cron/cron.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"
#include "utils/utils/lock/redis_lock.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::app {

namespace cache = utils::cache;
namespace config = utils::config;
namespace db = utils::db;
namespace http = utils::http;

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kReindexJob = "reindex_archived_files";

// The task manager's calls to the manager and the zones, through the clients.
class ManagerPeer : public core::ManagerClient {
 public:
  explicit ManagerPeer(std::shared_ptr<rpc::Manage> m) : m_(std::move(m)) {}
  std::optional<service::Error> GetZoneA(const std::string& id, msg::ZoneA* out) override { return m_->GetZoneA(id, out); }
  std::optional<service::Error> GetUserInfo(const std::string& id, msg::UserInfoEx* out, bool* found) override {
    return m_->GetUserInfo(id, out, found);
  }
  std::optional<service::Error> GetProject(const std::string& id, msg::Project* out) override {
    return m_->GetProject(id, out);
  }

 private:
  std::shared_ptr<rpc::Manage> m_;
};

class ZonePeer : public core::ZoneClient {
 public:
  ZonePeer(std::shared_ptr<rpc::ZoneTokens> t, std::chrono::milliseconds timeout) : t_(std::move(t)), timeout_(timeout) {}
  std::optional<service::Error> StopTasks(const msg::ZoneA& zone, const std::vector<std::string>& ids) override {
    return rpc::Zone(zone, t_, timeout_).StopTasks(ids);
  }

 private:
  std::shared_ptr<rpc::ZoneTokens> t_;
  std::chrono::milliseconds timeout_;
};

struct Program {
  config::IniFile ini;
  settings::Settings s;
  std::string service_key;
  std::string zone_token_salt = rpc::kDefaultZoneTokenSalt;
  std::shared_ptr<cache::RedisPool> redis;
  std::shared_ptr<utils::lock::RedisMutexFactory> locks;
  std::unique_ptr<models::Store> store;
  std::string codename;
  std::shared_ptr<rpc::Manage> manage;
  std::shared_ptr<rpc::ZoneTokens> tokens;
  std::unique_ptr<ManagerPeer> manager_peer;
  std::unique_ptr<ZonePeer> zone_peer;
  std::unique_ptr<core::TaskManage> tasks;
  std::unique_ptr<core::TaskExpiresManage> task_expires;
  std::unique_ptr<api::Api> api;
  std::unique_ptr<utils::cron::Scheduler> cron;
};

void InitRedis(Program& p) {
  TLOGF_INFO("[init redis] url:'%s'", cache::MaskRedisUrl(p.s.redis_url).c_str());
  auto pool = cache::NewRedisPool(p.s.redis_url);
  if (!pool.ok()) TLOG_FATAL << pool.err.message();
  auto conn = pool.value->Get();
  if (!conn.ok()) TLOG_FATAL << conn.err.message();
  auto pong = conn.value.Do({"PING"});
  conn.value = cache::RedisPool::Conn();  // the test connection goes back either way
  if (!pong.ok()) TLOG_FATAL << pong.err.message();
  p.redis = pool.value;
  p.locks = std::make_shared<utils::lock::RedisMutexFactory>(p.redis);
}

void InitDB(Program& p) {
  TLOGF_INFO("[init DB] url:'%s %s' show_sql:%s, utc:%s, cache:%s\n", p.s.db_driver.c_str(),
             db::MaskSource(p.s.db_source).c_str(), p.s.db_show_sql ? "true" : "false", p.s.db_utc ? "true" : "false",
             p.s.db_use_cache ? "true" : "false");
  db::Options o;
  o.max_open = 200;
  o.max_idle = 20;
  o.utc = p.s.db_utc;
  o.show_sql = p.s.db_show_sql;
  auto opened = db::Database::Open(p.s.db_driver, p.s.db_source, o);
  if (!opened.ok()) {
    TLOGF_ERROR("initDB NewEngine error: %s", opened.error().message.c_str());
    TLOG_FATAL << opened.error().message;
  }
  // Opening makes no connection: one statement shows whether the server is there.
  if (auto ping = (*opened)->Query("SELECT 1"); !ping.ok()) {
    TLOGF_ERROR("initDB NewEngine error: %s", ping.error().message.c_str());
    TLOG_FATAL << ping.error().message;
  }
  p.store = std::make_unique<models::Store>(std::shared_ptr<db::Database>(std::move(*opened)));
  if (auto st = models::SyncTables(*p.store); !st.ok()) TLOG_FATAL << st.error().message;
  if (p.s.db_use_cache) models::CacheTables(*p.store, models::InitRedisCache(p.redis, 100000));
}

void InitRPCAndAPI(Program& p) {
  settings::InitRPC(p.ini, &p.s);
  settings::InitAPI(p.ini, &p.s);
  const auto& rpc = p.ini.Section("rpc");
  p.service_key = rpc.String("service_key");
  p.zone_token_salt = rpc.String("zone_token_salt", rpc::kDefaultZoneTokenSalt);
}

void InitService(Program& p) {
  auto cfg = models::GetServerConfig(*p.store);
  if (!cfg.ok()) TLOG_FATAL << cfg.error().message;
  if (cfg->tarni_manager_code.empty()) TLOG_FATAL << "ManageCenter code should not be empty!";
  p.codename = cfg->tarni_manager_code;
  TLOGF_INFO("[init manage center codename]: '%s'\n", p.codename.c_str());

  rpc::Settings rs;
  rs.use_manage_rpc = p.s.use_manage_rpc;
  rs.manage_url = p.s.manage_url;
  rs.manager_timeout = p.s.ManagerTimeout();
  rs.zone_timeout = p.s.ZoneTimeout();
  rs.reindex_timeout = p.s.ReindexTimeout();
  rs.service_key = p.service_key;
  rs.zone_token_salt = p.zone_token_salt;
  p.manage = std::make_shared<rpc::Manage>(rs);
  p.tokens = std::make_shared<rpc::ZoneTokens>(p.zone_token_salt, p.codename);
  p.manager_peer = std::make_unique<ManagerPeer>(p.manage);
  p.zone_peer = std::make_unique<ZonePeer>(p.tokens, rs.zone_timeout);

  core::CoreEnv env;
  env.store = p.store.get();
  env.redis = p.redis;
  env.locks = p.locks;
  core::TaskManageOptions to;
  to.manager = p.manager_peer.get();
  to.zone = p.zone_peer.get();
  p.tasks = std::make_unique<core::TaskManage>(env, to);
  core::TaskExpiresOptions te;
  te.interval = std::chrono::seconds(p.s.task_expires_check_interval);
  p.task_expires = std::make_unique<core::TaskExpiresManage>(env, p.tasks.get(), te);
  p.tasks->AddWatcher(p.task_expires.get());

  api::Deps d;
  d.zone_auth = p.s.zone_auth;
  d.use_manage_rpc = p.s.use_manage_rpc;
  d.show_req = p.s.show_req;
  d.show_rsp = p.s.show_rsp;
  d.codename = p.codename;
  d.service_key = p.service_key;
  d.zone_token_salt = p.zone_token_salt;
  d.zone_timeout = rs.zone_timeout;
  d.reindex_timeout = rs.reindex_timeout;
  d.store = p.store.get();
  d.redis = p.redis;
  d.manage = p.manage;
  d.tokens = p.tokens;
  d.tasks = p.tasks.get();
  p.api = std::make_unique<api::Api>(std::move(d));
}

void InitCron(Program& p) {
  if (!p.s.reindex_enabled) return;
  p.cron = std::make_unique<utils::cron::Scheduler>();
  api::Api* a = p.api.get();
  std::string err = p.cron->AddFunc(p.s.reindex_spec, [a] {
    auto e = a->ReindexArchivedFilesProcess(nullptr);
    TLOGF_INFO("[CRON] job of %s done with err: %s", kReindexJob, e ? e->String().c_str() : "<nil>");
  });
  if (!err.empty()) {
    TLOGF_ERROR("cron.AddFunc failed for %s: %s", kReindexJob, err.c_str());
    TLOG_FATAL << err;
  }
  TLOGF_INFO("cron.AddFunc succeeded for %s with spec %s", kReindexJob, p.s.reindex_spec.c_str());
  p.cron->Start();
}

int Serve(Program& p) {
  p.task_expires->Serve();
  TLOGF_INFO("http run %s\n", p.s.api_addr.c_str());
  http::ServerOptions o;
  o.addr = p.s.api_addr;
  o.handle_signals = true;
  http::Server srv(p.api->BuildRouter(), o);
  if (std::string err = srv.Start(); !err.empty()) {
    TLOG_ERROR << err;
    utils::log::Std().Flush();
    return 1;
  }
  srv.Wait();
  TLOG_INFO << "transfer stopping";
  if (p.cron) p.cron->Stop();
  p.task_expires->Stop();
  return 0;
}

}  // namespace

int Run() {
  TLOG_INFO << "Start ...\n";
  Program p;
  if (auto e = settings::InitConfig(&p.ini); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  if (auto l = settings::InitLog(p.ini); !l.ok()) {
    std::fprintf(stderr, "%s\n", l.error.c_str());
    return 1;
  }
  TLOGF_INFO("Start transfer %s\n", kVersion);
  if (auto e = settings::InitGlobal(p.ini, &p.s); !e.empty()) TLOG_FATAL << e;
  settings::InitStores(p.ini, &p.s);
  InitRedis(p);
  InitDB(p);
  InitRPCAndAPI(p);
  InitService(p);
  InitCron(p);
  int rc = Serve(p);
  utils::log::Std().Flush();
  return rc;
}

}  // namespace tarni::transfer::app
