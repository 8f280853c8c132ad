/*
 * Starts the manager, keeps it running until a stop signal, then shuts it down in order. Settings
 * come first, then logging, the two database pools, Redis and the server configuration row,
 * because each later step reads what an earlier one set up. The web server and the storage cron
 * borrow raw pointers to the store, so the store is declared before both and destroyed after them.
 * A failed step ends the start at once: 2 for settings or log configuration, 1 for what follows.
 */
#include "manager/app/app.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

#include <log4cxx/xml/domconfigurator.h>

#include "manager/app/settings.h"
#include "manager/app/storage_cron.h"
#include "manager/app/web.h"
#include "manager/login/ldap_profile.h"
#include "manager/login/login.h"
#include "manager/models/store.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/appkit/captcha/captcha.h"
#include "utils/appkit/db/db.h"
#include "utils/utils/http/server.h"

namespace tarni::manager::app {

namespace http = utils::http;

namespace {

// Idle lifetime of pooled database connections, seconds.
constexpr int kDbLifetimeSeconds = 3600;

// Ends a failed start: the reason at critical level.
int StartFailed(const std::string& why) {
  APPLOG_CRITICAL(why);
  return 1;
}

}  // namespace

int Run() {
  // Comes before the pools, the server and the cron are started, because a new thread inherits the
  // signal mask of the thread that creates it.
  http::BlockStopSignals();
  // A write to a connection the peer has closed would otherwise raise SIGPIPE and end the process;
  // ignored, the write just returns an error.
  std::signal(SIGPIPE, SIG_IGN);
  auto loaded = LoadSettings();
  if (!loaded.ok()) {
    // Goes to stderr because logging is configured only further down, from a path that these
    // settings supply.
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 2;
  }
  Settings& s = *loaded;
  if (!appkit::FileIsExist(s.log_xml)) {
    std::fprintf(stderr, "log configuration %s not found\n", s.log_xml.c_str());
    return 2;
  }
  log4cxx::xml::DOMConfigurator::configure(s.log_xml);
  login::ApplyPasswordSalt(s.profile);
  // An empty key is logged but does not stop the start.
  if (s.service_key.empty()) APPLOG_ERROR("[rpc] service_key is empty: the private API refuses every call");

  auto tarni_db = appkit::db::OpenDB(s.db_tarni.url, kDbLifetimeSeconds, s.db_tarni.max_open, s.db_tarni.max_idle);
  if (!tarni_db.ok()) return StartFailed("db_tarni: " + tarni_db.error().message);
  auto admin_db = appkit::db::OpenDB(s.db_admin.url, kDbLifetimeSeconds, s.db_admin.max_open, s.db_admin.max_idle);
  if (!admin_db.ok()) return StartFailed("db_admin: " + admin_db.error().message);
  if (auto st = appkit::cache::Init(s.redis_url, 100, 240, kRedisDb, s.redis_password); !st.ok())
    return StartFailed("redis: " + st.error().message);
  appkit::captcha::InitCaptcha();

  Store store(*tarni_db, *admin_db);
  auto config = store.GetServerConfig();
  if (!config.ok()) return StartFailed("get server config error: " + config.error().message);
  // A read that succeeds but finds no row also ends the start, since the link host below comes
  // from that row.
  if (!config->has_value()) return StartFailed("get server config error.");
  const std::string link_host = (*config)->host_name;
  APPLOG_INFO("link host " << link_host);

  // Directory sign-in, when configured: its one security warning at start.
  std::unique_ptr<login::LdapLoginAuthenticator> ldap;
  if (login::IsUsingLdap()) {
    auto profile = login::LoadLdapProfile();
    if (!profile.ok()) return StartFailed("directory profile: " + profile.error().message);
    ldap = std::make_unique<login::LdapLoginAuthenticator>(*profile);
  }
  APPLOG_INFO("storage check " << (s.storage_cron_enabled ? "enabled" : "disabled") << ", threshold "
                               << s.storage_threshold_percent << "%");

  WebDeps deps;
  deps.store = &store;
  deps.service_key = s.service_key;
  deps.transfer_url = s.transfer_url;
  deps.transfer_timeout = std::chrono::seconds(s.transfer_timeout_s);
  // Stays null when directory sign-in is off; ldap is declared before the server, so the borrowed
  // pointer outlives it.
  deps.ldap = ldap.get();
  deps.notification_url = s.notification_url;
  deps.notification_timeout = std::chrono::seconds(s.notification_timeout_s);
  // Shared rather than copied: WebDeps is passed on by value, and a host name changed through the
  // private API must reach each copy.
  deps.link_host = std::make_shared<LinkHost>(link_host);
  deps.pkg_download_path = s.pkg_download_path;
  http::ServerOptions so;
  so.addr = s.http_addr;
  // The body budget and the per-client connection cap of [http].
  if (auto st = http::ApplyServerSettings(s.profile.Section("http"), &so); !st.ok()) return StartFailed(st.error().message);
  http::Server srv(BuildRouter(deps), so);
  if (auto st = srv.Start(); !st.ok()) return StartFailed("http: " + st.error().message);
  APPLOG_INFO("http run " << s.http_addr);
  std::printf("http run %s\n", s.http_addr.c_str());
  // Stdout is block buffered when it is not a terminal, so without the flush the line could stay
  // unseen while the server runs.
  std::fflush(stdout);
  std::unique_ptr<StorageCron> storage_cron;
  if (s.storage_cron_enabled) {
    StorageCronOptions co;
    co.store = &store;
    co.notification_url = s.notification_url;
    co.service_key = s.service_key;
    co.zone_token_salt = s.zone_token_salt;
    co.threshold_percent = s.storage_threshold_percent;
    co.zone_timeout = std::chrono::seconds(s.zone_timeout_s);
    co.notification_timeout = std::chrono::seconds(s.notification_timeout_s);
    storage_cron = std::make_unique<StorageCron>(co);
    if (auto st = storage_cron->Start(s.storage_cron_spec); !st.ok())
      return StartFailed("[cron.check_company_storage_near_full] spec: " + st.error().message);
  }
  http::ServeUntilStopSignal(srv);
  // The cron works through the store and stops first; only then are the queued log rows drained
  // and the cache closed.
  if (storage_cron) storage_cron->Stop();
  APPLOG_INFO("manager stopping");
  store.DrainLog();
  appkit::cache::Close();
  return 0;
}

}  // namespace tarni::manager::app
