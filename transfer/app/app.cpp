/*
 * Builds the transfer server from its settings, connects its services and runs it until a stop
 * signal. Settings come first, then Redis and the database, then the managers, which are made in
 * order of need and joined by watcher lists, and last the HTTP routes. Events travel along these
 * lists: task changes reach the file jobs, file job changes reach the package manager, and that
 * tells logs, notifications, expiry and deletion. One Program object owns everything, and the
 * parts hold plain pointers into it. The background loops must be stopped and the package manager
 * idle before it is destroyed.
 */
#include "transfer/app/app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <memory>
#include <string>

#include "transfer/api/api.h"
#include "transfer/models/package.h"
#include "transfer/models/tables.h"
#include "transfer/service/core/deletion/deletion.h"
#include "transfer/service/core/events/events.h"
#include "transfer/service/core/expiry/expiry.h"
#include "transfer/service/core/filejobs/filejob.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/tasks/task.h"
#include "transfer/service/log/oplog/oplog.h"
#include "transfer/service/log/package/package_log.h"
#include "transfer/service/log/task_log.h"
#include "transfer/service/misc/notify/notify.h"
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
  // Shares ownership of the manager client with the notification, log and deletion parts that also
  // get it.
  explicit ManagerPeer(std::shared_ptr<rpc::Manage> m) : m_(std::move(m)) {}
  utils::Status GetZoneA(const std::string& id, msg::ZoneA* out) override { return m_->GetZoneA(id, out); }
  utils::Status GetUserInfo(const std::string& id, msg::UserInfoEx* out, bool* found) override {
    return m_->GetUserInfo(id, out, found);
  }
  utils::Status GetProject(const std::string& id, msg::Project* out) override {
    return m_->GetProject(id, out);
  }

 private:
  std::shared_ptr<rpc::Manage> m_;
};

// Makes a zone client for each call, because the zone is known only then. Just the tokens and the
// timeout are kept between calls.
class ZonePeer : public core::ZoneClient {
 public:
  ZonePeer(std::shared_ptr<rpc::ZoneTokens> t, std::chrono::milliseconds timeout) : t_(std::move(t)), timeout_(timeout) {}
  utils::Status StopTasks(const msg::ZoneA& zone, const std::vector<std::string>& ids) override {
    return rpc::Zone(zone, t_, timeout_).StopTasks(ids);
  }

 private:
  std::shared_ptr<rpc::ZoneTokens> t_;
  std::chrono::milliseconds timeout_;
};

// The same pattern for deleting stored files. The package manager gets it through its options.
class ZoneFilesPeer : public core::ZoneFilesClient {
 public:
  ZoneFilesPeer(std::shared_ptr<rpc::ZoneTokens> t, std::chrono::milliseconds timeout) : t_(std::move(t)), timeout_(timeout) {}
  utils::Status DeleteFiles(const msg::ZoneA& zone, const std::vector<msg::FileInfo>& files) override {
    return rpc::Zone(zone, t_, timeout_).DeleteFiles(files);
  }

 private:
  std::shared_ptr<rpc::ZoneTokens> t_;
  std::chrono::milliseconds timeout_;
};

// The expiry poller's package-job events.
class ExpiryEvents : public core::PackageJobWatcherBase {
 public:
  // The poller is not owned: Program holds it, and it must exist as long as events can arrive.
  explicit ExpiryEvents(expiry::PackageExpiresByPoll* p) : p_(p) {}
  void OnPackageJobCreate(const std::string& user, const std::string& pkg, int op) override {
    p_->OnPackageJobCreate(user, pkg, op);
  }
  // A job may come without its package loaded; the poller then gets a null pointer in its place.
  void OnPackageJobFinish(core::PackageJob& job) override { p_->OnPackageJobFinish(job.row, job.pkg ? &*job.pkg : nullptr); }
  void OnPackageJobFinishAll(core::PackageJob& job) override { p_->OnPackageJobFinishAll(job.row); }
  void OnPackageJobUnFinishAll(core::PackageJob& job) override { p_->OnPackageJobUnFinishAll(job.row); }
  void OnPackageDeleteWithContext(const core::PackageDeletionContext& ctx) override { p_->OnPackageDelete(ctx.Package.id); }

 private:
  expiry::PackageExpiresByPoll* p_;
};

// The delayed deletion's package-job events.
class DeletionEvents : public core::PackageJobWatcherBase, public core::PackageRealDeletionScheduler {
 public:
  // One object in two roles: a watcher that hears of deletions, and the scheduler the package
  // manager calls to have a package removed later.
  explicit DeletionEvents(deletion::PackageDeletion* d) : d_(d) {}
  void OnPackageDeleteWithContext(const core::PackageDeletionContext& ctx) override { d_->OnPackageDelete(ctx.Package); }
  void SchedulePackageRealDeletion(const models::Package& pkg) override {
    // The due time counts from the moment of deletion when that is known, otherwise from now, and
    // the grace period is added. Deleted at 1000 with a grace of 600, the package is due at 1600,
    // however late this call comes.
    int64_t at = pkg.deleted_at ? pkg.deleted_at->time_since_epoch().count()
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count();
    (void)d_->Add(pkg.id, at + d_->GraceAtReload(pkg));
  }

 private:
  deletion::PackageDeletion* d_;
};

// Hands on who deleted the package along with the package itself, since the operation log takes
// both.
class OplogEvents : public core::PackageJobWatcherBase {
 public:
  explicit OplogEvents(oplog::LogOperation* l) : l_(l) {}
  void OnPackageDeleteWithContext(const core::PackageDeletionContext& ctx) override {
    l_->OnPackageDelete(&ctx.Package, ctx.DeletedBy);
  }

 private:
  oplog::LogOperation* l_;
};

// The way back from expiry: ExpiryEvents tells the poller about jobs, and this tells the package
// manager that a package has run out.
class ExpiredPackages : public expiry::PackageExpiresWatcher {
 public:
  explicit ExpiredPackages(core::PackageJobManage* p) : p_(p) {}
  void OnPackageExpires(const std::string& id, const std::string& reason) override { p_->OnPackageExpires(id, reason); }

 private:
  core::PackageJobManage* p_;
};

// Members are destroyed from the last to the first, so the scheduler and the API go before the
// managers, and the store and the Redis pool outlast both. The watcher lists also point to members
// declared further down, which are gone sooner than the list that names them. That is why Serve
// ends all background work first. Keep this in mind when moving or adding a member.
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
  std::unique_ptr<ZoneFilesPeer> zone_files;
  std::unique_ptr<core::FileJobManage> file_jobs;
  std::unique_ptr<core::PackageJobManage> packages;
  std::unique_ptr<tasklog::LogTask> log_task;
  std::unique_ptr<tasklog::LogTaskHour> log_task_hour;
  std::unique_ptr<notify::NotificationManage> notifications;
  std::unique_ptr<notify::PrivateKeepalive> keepalive;
  std::unique_ptr<oplog::LogOperation> oplog;
  std::unique_ptr<expiry::PackageExpiresManage> expires_mng;
  std::unique_ptr<expiry::PackageExpiresByPoll> expires_poll;
  std::unique_ptr<deletion::PackageDeletion> deletion;
  std::unique_ptr<ExpiryEvents> expiry_events;
  std::unique_ptr<DeletionEvents> deletion_events;
  std::unique_ptr<OplogEvents> oplog_events;
  std::unique_ptr<ExpiredPackages> expired_packages;
  std::unique_ptr<core::PackageEventManage> events;
  std::unique_ptr<core::LogPackage> log_package;
  std::unique_ptr<core::LogFile> log_file;
  std::unique_ptr<api::Api> api;
  std::unique_ptr<utils::cron::Scheduler> cron;
};

// Must run before InitDB, whose table cache uses the pool, and before InitService, which hands out
// the locks. The steps after each fatal log line count on it not returning.
void InitRedis(Program& p) {
  TLOGF_INFO("[init redis] url:'%s'", cache::MaskRedisUrl(p.s.redis_url).c_str());
  auto pool = cache::NewRedisPool(p.s.redis_url);
  if (!pool.ok()) TLOG_FATAL << pool.error().message;
  auto conn = (*pool)->Get();
  if (!conn.ok()) TLOG_FATAL << conn.error().message;
  // A pool can be made without the server being reachable, so one PING shows at start-up whether
  // Redis answers.
  auto pong = conn->Do({"PING"});
  (*conn) = cache::RedisPool::Conn();  // the test connection goes back either way
  if (!pong.ok()) TLOG_FATAL << pong.error().message;
  p.redis = (*pool);
  // Most locks are taken on the way to an answer: a Redis failure answers
  // the caller at once (500) rather than after every try, when the work
  // could still go on behind an answer the caller may have stopped waiting
  // for. The background steps try again on their next round.
  p.locks = std::make_shared<utils::lock::RedisMutexFactory>(
      p.redis, utils::lock::MutexOptions{.stop_on_store_error = true});
}

// Opens the database, tests it, brings the tables up to date and only then attaches the cache.
// InitService reads the server configuration straight afterwards, so the tables must be in place
// by then.
void InitDB(Program& p) {
  TLOGF_INFO("[init DB] url:'%s %s' show_sql:%s, utc:%s, cache:%s\n", p.s.db_driver.c_str(),
             db::MaskSource(p.s.db_source).c_str(), p.s.db_show_sql ? "true" : "false", p.s.db_utc ? "true" : "false",
             p.s.db_use_cache ? "true" : "false");
  db::Options o;
  // Up to 200 connections may be open at once, and at most 20 are kept while idle.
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
  // The cache sits on the Redis pool, so p.redis has to be set already.
  if (p.s.db_use_cache) models::CacheTables(*p.store, models::InitRedisCache(p.redis, 100000));
}

// Has to come before InitService, which copies the service key and the token salt into the clients
// it builds; a value read later would not reach them.
void InitRPCAndAPI(Program& p) {
  settings::InitRPC(p.ini, &p.s);
  settings::InitAPI(p.ini, &p.s);
  const auto& rpc = p.ini.Section("rpc");
  p.service_key = rpc.String("service_key");
  p.zone_token_salt = rpc.String("zone_token_salt", rpc::kDefaultZoneTokenSalt);
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The routes' operations in the core.
void Hooks(Program& p, api::Hooks* h) {
  // Every hook captures this pointer and looks up its manager when it is called. The Program lives
  // in Run and outlasts the API that holds the hooks.
  Program* pp = &p;
  // Handles a notice that data is ready for a user to download. It can come many times for one
  // package, so each step first looks at what is there: the package flag, the download job, then
  // the file jobs.
  h->segment_ready = [pp](const msg::TransferNotification& n) -> api::Status {
    models::Store& s = *pp->store;
    auto pkg = models::GetPackage(s, n.package_id);
    if (!pkg.ok()) return service::ToStatus(service::ErrDBFailed);
    if (!pkg->is_downloadable)
      if (auto st = pkg->SaveDownloadable(s, true); !st.ok()) return service::ToStatus(service::ErrDBFailed);
    // The user's download job: made when missing, enabled again when it was
    // withdrawn or removed earlier.
    auto existing = models::GetPackageJobUnscoped(s, n.user_id, n.package_id, 2);
    bool fresh = !existing.ok() && models::IsNotExist(existing.error());
    if (!existing.ok() && !fresh) return service::ToStatus(service::ErrDBFailed);
    if (!fresh && (existing->is_disable || existing->is_deleted)) {
      // The row is reset directly in the store, so the package manager's cached copy is dropped
      // afterwards; otherwise it could go on with the disabled job.
      if (auto st = models::ResetPackageJob(s, s.db(), n.user_id, n.package_id, 2, false); !st.ok())
        return service::ToStatus(service::ErrDBFailed);
      (void)pp->packages->DelCache(existing->id);
    }
    if (fresh) {
      auto made = models::CreateRetrievePackageJob(s, n.package_id, n.user_id, 2);
      if (!made.ok()) return service::ToStatus(service::ErrDBFailed);
    }
    // Runs on each notice, not only the first, because every notice can name another file.
    if (auto e = pp->file_jobs->UpsertRetrieveFileJobsForDownload(n.package_id, n.user_id, n.file_id); !e.ok())
      return service::ToStatus(service::ErrDBFailed);
    // Watchers are told only when this call created the job. A second notice for the same package
    // finds the job, fresh is false, and the user is not told again. A job that was merely enabled
    // again is not announced either.
    if (fresh) {
      core::PackageJob job;
      job.row.package_id = n.package_id;
      pp->packages->NotifyPkgBecomeDownloadable(job);
    }
    return {};
  };
  // Turns a notice into an event for one user. The event type decides which part is filled:
  // finish_archive gets a state, failed_archive an error, and any other type is reported as a
  // failed retrieve.
  h->archive_notice = [pp](const msg::TransferNotification& n) -> api::Status {
    notify::NotificationPackageEvent ev;
    ev.users = {n.user_id};
    ev.ev_type = n.ev_type;
    ev.ev_time = NowUnix();
    // Only the id is set; the rest of the package is not loaded for this event.
    ev.package.id = n.package_id;
    if (n.ev_type == "finish_archive") {
      msg::TransferState st;
      st.user.id = n.user_id;
      ev.finish_archive = st;
    } else {
      msg::TransferError te;
      te.package_id = n.package_id;
      te.err_no = n.err_no;
      te.err_msg = n.err_msg;
      if (n.ev_type == "failed_archive") ev.failed_archive = te;
      else ev.failed_retrieve = te;
    }
    pp->notifications->Input(std::move(ev));
    return {};
  };
  h->file_archived = [pp](const msg::NotifyFileArchivedReq& r) -> api::Status {
    if (auto e = pp->file_jobs->FileJobNotifyArchived(r.user_id, r.file_id, r.instant_removal); !e.ok())
      return service::ToStatus(service::ErrDBFailed);
    return {};
  };
  // Adds up what the running tasks of a project have moved in the current hour. The totals run
  // from the start of the task, so the value at the start of the hour is subtracted: 900 now and
  // 600 then count as 300.
  h->active_traffic = [pp](const std::string& project, api::ActiveTraffic* out) -> api::Status {
    auto hours = pp->log_task_hour->GetActiveHourTasks(project);
    if (!hours.ok()) return service::ToStatus(service::ErrDBFailed);
    for (const auto& th : (*hours)) {
      // An hour entry may have no task; without one its direction is unknown, so it is skipped.
      if (!th.task) continue;
      if (th.task->row.operation == 1) {
        // Only uploads add to the size, as they bring new data; a download counts as traffic
        // alone.
        out->size += int64_t(th.RTTotalBytes - th.SizeStart);
        out->traffic_up += int64_t(th.RTTotalTraffic - th.TrafficStart);
      } else if (th.task->row.operation == 2) {
        out->traffic_down += int64_t(th.RTTotalTraffic - th.TrafficStart);
      }
    }
    return {};
  };
  h->package_events = [pp](const std::string& user) {
    std::vector<core::Event> list = core::GetPackageEvents(pp->packages->env(), user);
    // The topic is overwritten on every event, so the client receives one fixed topic whatever the
    // core had set.
    for (auto& e : list) e.Topic = "pkg";
    return utils::json::Encode(list);
  };
  h->delete_package = [pp](const std::string& id, const std::string& by) -> api::Status {
    // The manager's own message is passed on here, while most other hooks answer any failure with
    // the general database error.
    if (auto e = pp->packages->PackageDelete(id, by); !e.ok()) return service::ToStatus(service::NewError(e.error().message));
    return {};
  };
  // Appends the ids to the caller's list without clearing it. Packages already marked as deleted
  // are left out.
  h->workspace_packages = [pp](const std::string& project, std::vector<std::string>* out) -> api::Status {
    auto rows = pp->store->db().Query("SELECT `id` FROM `package` WHERE `project_id`=? AND `is_deleted`=0", {project});
    if (!rows.ok()) return service::ToStatus(service::ErrDBFailed);
    for (const auto& r : *rows) out->push_back(r.Str(0));
    return {};
  };
  // Busy means at least one task of the project in state 1. On a query error busy is not written,
  // so the caller must look at the status first.
  h->workspace_busy = [pp](const std::string& project, bool* busy) -> api::Status {
    auto n = pp->store->db().QueryInt64("SELECT COUNT(*) FROM `task` WHERE `project_id`=? AND `state`=1", {project});
    if (!n.ok()) return service::ToStatus(service::ErrDBFailed);
    *busy = *n > 0;
    return {};
  };
  // The same question for a single package.
  h->package_busy = [pp](const std::string& id, bool* busy) -> api::Status {
    auto n = pp->store->db().QueryInt64("SELECT COUNT(*) FROM `task` WHERE `package_id`=? AND `state`=1", {id});
    if (!n.ok()) return service::ToStatus(service::ErrDBFailed);
    *busy = *n > 0;
    return {};
  };
}

// Order matters throughout: a part is made after those whose pointers it takes. The watcher lists
// follow once all parts exist, and the API comes last, so no request can meet a half-built
// service.
void InitService(Program& p) {
  auto cfg = models::GetServerConfig(*p.store);
  if (!cfg.ok()) TLOG_FATAL << cfg.error().message;
  // The code goes into the zone tokens and into every transfer request sent to a zone, so the
  // server does not start without it.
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
  // Built from the salt and the code name, so both have to be final here. The zone adapters and
  // the API share this one object.
  p.tokens = std::make_shared<rpc::ZoneTokens>(p.zone_token_salt, p.codename);
  p.manager_peer = std::make_unique<ManagerPeer>(p.manage);
  p.zone_peer = std::make_unique<ZonePeer>(p.tokens, rs.zone_timeout);

  // The surroundings that the core managers share. The store is a plain pointer owned by Program,
  // while the pool and the locks are shared.
  core::CoreEnv env;
  env.store = p.store.get();
  env.redis = p.redis;
  env.locks = p.locks;
  const bool rpc_on = p.s.use_manage_rpc;
  core::TaskManageOptions to;
  to.manager = p.manager_peer.get();
  to.zone = p.zone_peer.get();
  p.tasks = std::make_unique<core::TaskManage>(env, to);
  core::TaskExpiresOptions te;
  te.interval = std::chrono::seconds(p.s.task_expires_check_interval);
  // Linked in both directions: it gets the task manager here and is added to that manager's
  // watchers further down.
  p.task_expires = std::make_unique<core::TaskExpiresManage>(env, p.tasks.get(), te);
  p.file_jobs = std::make_unique<core::FileJobManage>(env);
  tasklog::TaskLogOptions lo;
  lo.use_manage_rpc = rpc_on;
  lo.manager = p.manager_peer.get();
  p.log_task = std::make_unique<tasklog::LogTask>(env, lo);
  p.log_task_hour = std::make_unique<tasklog::LogTaskHour>(env, p.tasks.get(), lo);
  p.keepalive = std::make_unique<notify::PrivateKeepalive>(p.manage, rpc_on);
  p.notifications = std::make_unique<notify::NotificationManage>(*p.store, p.manage, rpc_on);
  p.oplog = std::make_unique<oplog::LogOperation>(*p.store, p.manage, p.redis, rpc_on);

  // Package expiry and the delayed deletion.
  p.expires_mng = std::make_unique<expiry::PackageExpiresManage>();
  // The poller needs the expiry manager and the manager needs the poller, so the manager is made
  // empty first and is given its implementation afterwards.
  p.expires_poll = std::make_unique<expiry::PackageExpiresByPoll>(
      env, std::chrono::seconds(p.s.pkg_expires_check_interval), p.expires_mng.get());
  p.expires_mng->SetImpl(p.expires_poll.get());
  deletion::Options dopt;
  dopt.interval = std::chrono::seconds(p.s.pkg_delete_expires_check_interval);
  dopt.use_archive = p.s.pkg_delete_use_archive;
  dopt.mode = p.s.mode;
  dopt.use_manage_rpc = rpc_on;
  // The package manager does not exist yet: it needs deletion_events, which in turn needs this
  // object. The callback therefore looks up p.packages when it runs, and returns an error if it is
  // called before the manager is there.
  p.deletion = std::make_unique<deletion::PackageDeletion>(
      env, dopt,
      [&p](const std::string& id) {
        return p.packages ? p.packages->RealDeletePackage(id) : core::Status(core::Error::Internal("package manager not ready"));
      },
      p.manage);
  p.deletion_events = std::make_unique<DeletionEvents>(p.deletion.get());

  p.zone_files = std::make_unique<ZoneFilesPeer>(p.tokens, rs.zone_timeout);
  core::PackageJobManageOptions po;
  po.use_manage_rpc = rpc_on;
  po.manager = p.manager_peer.get();
  po.zone_files = p.zone_files.get();
  core::TaskManage* tasks = p.tasks.get();
  // Gives the package manager only the one task operation it needs, as a function. The pointer
  // stays valid because tasks is owned by Program.
  po.tasks_stop = [tasks](const std::string& zone, const std::vector<std::string>& ids) { return tasks->TasksStop(zone, ids); };
  po.file_jobs = p.file_jobs.get();
  po.real_deletion = p.deletion_events.get();
  p.packages = std::make_unique<core::PackageJobManage>(env, po);
  p.expiry_events = std::make_unique<ExpiryEvents>(p.expires_poll.get());
  p.oplog_events = std::make_unique<OplogEvents>(p.oplog.get());
  p.expired_packages = std::make_unique<ExpiredPackages>(p.packages.get());
  p.events = std::make_unique<core::PackageEventManage>(env, p.packages.get(), p.manager_peer.get());
  core::LogOptions plo;
  plo.use_manage_rpc = rpc_on;
  plo.manager = p.manager_peer.get();
  p.log_package = std::make_unique<core::LogPackage>(env, plo);
  p.log_file = std::make_unique<core::LogFile>(env, plo);

  // The watcher lists, complete before the first request.
  p.tasks->AddWatcher(p.file_jobs.get());
  p.tasks->AddWatcher(p.task_expires.get());
  p.tasks->AddWatcher(p.log_task.get());
  p.tasks->AddWatcher(p.log_task_hour.get());
  p.tasks->AddWatcher(p.keepalive.get());
  p.file_jobs->AddWatcher(p.packages.get());
  p.file_jobs->AddWatcher(p.log_file.get());
  // The package manager is the hub: each part that must act on a created, finished or deleted
  // package hangs on this list. A new one is added here, before the API is built.
  p.packages->AddWatcher(p.events.get());
  p.packages->AddWatcher(p.expiry_events.get());
  p.packages->AddWatcher(p.log_package.get());
  p.packages->AddWatcher(p.notifications.get());
  p.packages->AddWatcher(p.deletion_events.get());
  p.packages->AddWatcher(p.oplog_events.get());
  // Closes the circle for expiry: jobs are reported to the poller, and expired packages come back
  // to the package manager.
  p.expires_mng->AddWatcher(p.expired_packages.get());

  // Everything the routes may use is gathered here. Plain pointers stay owned by Program; the
  // pool, manager client and tokens are shared.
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
  Hooks(p, &d.hooks);
  d.client.packages = p.packages.get();
  d.client.file_jobs = p.file_jobs.get();
  d.client.oplog = p.oplog.get();
  notify::NotificationManage* notifications = p.notifications.get();
  // The route for transfer errors tests whether this function is set and refuses the request
  // without it.
  d.client.notify = [notifications](notify::NotificationPackageEvent ev) { notifications->Input(std::move(ev)); };
  d.client.quota_check = p.s.quota_check;
  d.client.mode = p.s.mode;
  d.client.max_retrieve_size = p.s.MaxRetrieveSizeBytes();
  d.client.max_archive_size = p.s.MaxArchiveSizeBytes();
  // The dependencies are moved, so the hooks and client fields must all be filled in before this
  // line.
  p.api = std::make_unique<api::Api>(std::move(d));
}

// With the job disabled p.cron stays null, which is why Serve tests it before stopping. Needs
// p.api, so it runs after InitService.
void InitCron(Program& p) {
  if (!p.s.reindex_enabled) return;
  p.cron = std::make_unique<utils::cron::Scheduler>();
  // A plain pointer is enough: the scheduler is declared after the API in Program and is destroyed
  // before it.
  api::Api* a = p.api.get();
  utils::Status added = p.cron->AddFunc(p.s.reindex_spec, [a] {
    // The outcome is only logged. A failed run does not end the schedule, and the next one starts
    // at its usual time.
    utils::Status st = a->ReindexArchivedFilesProcess(nullptr);
    TLOGF_INFO("[CRON] job of %s done with err: %s", kReindexJob,
               st.ok() ? "<nil>" : service::AnswerText(st.error()).c_str());
  });
  // A schedule that cannot be read stops the start-up instead of leaving the server running
  // without the job.
  if (!added.ok()) {
    TLOGF_ERROR("cron.AddFunc failed for %s: %s", kReindexJob, added.error().message.c_str());
    TLOG_FATAL << added.error().message;
  }
  TLOGF_INFO("cron.AddFunc succeeded for %s with spec %s", kReindexJob, p.s.reindex_spec.c_str());
  if (auto st = p.cron->Start(); !st.ok()) TLOG_FATAL << "cron start: " << st.error().message;
}

// Starts the three background loops, then serves requests and blocks until the stop signal. After
// that it winds down in the opposite spirit: no new requests, no new background rounds, and last
// the work already queued.
int Serve(Program& p) {
  p.expires_mng->Serve();
  p.deletion->Serve();
  p.task_expires->Serve();
  TLOGF_INFO("http run %s\n", p.s.api_addr.c_str());
  http::ServerOptions o;
  o.addr = p.s.api_addr;
  // Request lines only in debug mode; refusals are summarised either way.
  o.log_requests = p.s.api_debug;
  // The body budget and the per-client connection cap of [api].
  auto st = http::ApplyServerSettings(p.ini.Section("api"), &o);
  http::Server srv(p.api->BuildRouter(), o);
  if (st.ok()) st = srv.Start();
  if (!st.ok()) {
    TLOG_ERROR << st.error().message;
    // The immediate exit runs no destructors and no exit handlers, so log lines still in memory
    // have to be written out now.
    utils::log::Std().Flush();
    // Nothing was served: end at once, as the other start-up failures do,
    // without waiting for the background writers.
    std::_Exit(1);
  }
  // The first SIGTERM or SIGINT (also one that came during the start-up)
  // stops the server.
  http::ServeUntilStopSignal(srv);
  TLOG_INFO << "transfer stopping";
  // The sources of new work stop first: the scheduled job, then the expiry, deletion and task
  // loops. Only then does waiting for the package manager make sense, since an expiry round could
  // otherwise queue more work behind it.
  if (p.cron) p.cron->Stop();
  p.expires_poll->Stop();
  p.deletion->Stop();
  p.task_expires->Stop();
  // The package manager's queued work still calls its watchers: it ends
  // before they are destroyed.
  p.packages->WaitIdle();
  return 0;
}

}  // namespace

// The start-up steps depend on each other from top to bottom, as each reads what the earlier ones
// left in p. The return value is the exit code: 1 when the configuration or the log cannot be set
// up, otherwise what Serve returns.
int Run() {
  // Blocked before any thread exists, so that every thread inherits it and
  // the stop signal is taken only by the server's waiter.
  http::BlockStopSignals();
  TLOG_INFO << "Start ...\n";
  Program p;
  // Until the log has been set up from the configuration, failures go to standard error with a
  // plain return. From InitGlobal on they are fatal log lines.
  if (auto e = settings::InitConfig(&p.ini); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  if (auto l = settings::InitLog(p.ini); !l.ok()) {
    std::fprintf(stderr, "%s\n", l.status.error().message.c_str());
    return 1;
  }
  TLOGF_INFO("Start transfer %s\n", kVersion);
  if (auto e = settings::InitGlobal(p.ini, &p.s); !e.empty()) TLOG_FATAL << e;
  // The store settings have to be in p.s before the next two calls, which connect with them.
  settings::InitStores(p.ini, &p.s);
  InitRedis(p);
  InitDB(p);
  InitRPCAndAPI(p);
  InitService(p);
  InitCron(p);
  int rc = Serve(p);
  // Written out while p still exists; its members are destroyed only after the return.
  utils::log::Std().Flush();
  return rc;
}

}  // namespace tarni::transfer::app
