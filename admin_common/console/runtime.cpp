/*
 * Builds a console's whole state in one Runtime and then serves from it. StartRuntime fills that
 * object step by step, and each step relies on fields set by earlier ones: the services need the
 * URLs read by InitRpc and the platform pool opened by InitDb. The first failing step ends
 * start-up with its error, except for the folders, whose problems are at most logged. RunConsole
 * joins start-up, route building and serving, and turns their outcome into the exit status.
 */
#include "admin_common/console/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "admin_common/console/frame.h"
#include "admin_common/infras/repos/db_repos.h"
#include "manager/login/login.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/config/log_config.h"
#include "utils/utils/config/paths.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace {

using utils::Error;
using utils::config::IniFile;
using utils::config::ParseBool;
using utils::config::ParseInt;

// Gives every start-up text the same error kind; callers return it directly as a Status or a
// Result.
Error Fail(std::string text) { return Error::Invalid(std::move(text)); }

// A section, or the reader's error naming it.
std::optional<std::string> MissingSection(const IniFile& ini, const std::string& name) {
  auto st = ini.RequireSections({std::string_view(name)});
  if (st.ok()) return std::nullopt;
  return st.error().message;
}

utils::Status InitRpc(Runtime& rt) {
  if (auto e = MissingSection(rt.profile, "rpc")) {
    TLOGF_ERROR("Init http error = %s\n", e->c_str());
    return Fail(*e);
  }
  const auto& rpc = rt.profile.Section("rpc");
  rt.manager_url = rpc.String("manager_url");
  if (rt.manager_url.empty()) {
    TLOG_ERROR << "manaer_url is empty!";
    return Fail("manaer_url is empty!\n");
  }
  TLOGF_INFO("init manage service url: '%s'\n", rt.manager_url.c_str());
  rt.transfer_url = rpc.String("transfer_url");
  if (rt.transfer_url.empty()) {
    TLOG_ERROR << "transfer_url is empty!";
    return Fail("transfer_url is empty!\n");
  }
  // Only a console whose descriptor asks for it must configure this URL; for the other one the
  // field stays empty and InitServices creates no notification client.
  if (rt.desc.reads_notification_url) {
    rt.notification_url = rpc.String("notification_url");
    if (rt.notification_url.empty()) {
      TLOG_ERROR << "notification_url is empty!";
      return Fail("notification_url is empty!\n");
    }
  }
  // Unlike the URLs, an empty key does not stop start-up. The same key goes to each service
  // client, so it has to be read before InitServices runs.
  rt.service_key = rpc.String("service_key");
  if (rt.service_key.empty())
    TLOG_WARNING << "[" << rt.desc.name << "] [rpc] service_key is empty: the manager and the transfer service "
                 << "will refuse this console's calls";
  rt.zone_token_salt = rpc.String("zone_token_salt");
  return {};
}

utils::Status InitDb(Runtime& rt) {
  struct Pool {
    const char* section;
    const char* label;
    std::shared_ptr<utils::db::Database>* out;
  } pools[] = {{"db_log", "LogDB", &rt.log_db},
               {"db_tarni", "TarniDB", &rt.tarni_db},
               {"db_report", "ReportDB", &rt.report_db},
               {"db_admin", "AdminDB", &rt.admin_db}};
  // The pools open one after the other, and the first failure ends the loop; those already opened
  // stay in the Runtime and go with it when StartRuntime drops it.
  for (auto& p : pools) {
    if (auto e = MissingSection(rt.profile, p.section)) {
      TLOGF_ERROR("Init db error = %s\n", e->c_str());
      return Fail(*e);
    }
    const auto& sec = rt.profile.Section(p.section);
    std::string driver = sec.String("driver");
    std::string url = sec.String("url");
    auto show = ParseBool(sec.String("show_sql"));
    // A value that is no boolean is refused rather than taken as false, and the message repeats
    // the text found in the profile.
    if (!show) {
      std::string e = "[" + std::string(p.section) + "] show_sql: invalid boolean '" + sec.String("show_sql") + "'";
      TLOGF_ERROR("Init db error = %s\n", e.c_str());
      return Fail(e);
    }
    TLOG_DEBUG << "[DB] Open " << p.label << "!";
    if (driver != "mysql") {
      std::string e = "sql: unknown driver \"" + driver + "\"";
      TLOGF_ERROR("DB open error = %s\n", e.c_str());
      return Fail(e);
    }
    // Statement texts only are logged, never their arguments (password
    // digests and keys are bound values).
    auto opened = utils::db::Database::Open("mysql", url, {.utc = true, .show_sql = *show});
    if (!opened.ok()) {
      TLOGF_ERROR("DB open error = %s\n", opened.error().message.c_str());
      return opened.error();
    }
    std::shared_ptr<utils::db::Database> d(std::move(*opened));
    // A real query proves that the server answers and accepts the login, so a bad URL stops
    // start-up here instead of failing the first request. The pool reaches the Runtime only after
    // this test.
    if (auto ping = d->QueryInt64("SELECT 1"); !ping.ok()) {
      TLOGF_ERROR("DB open error = %s\n", ping.error().message.c_str());
      return ping.error();
    }
    *p.out = std::move(d);
  }
  return {};
}

utils::Status InitCache(Runtime& rt) {
  if (auto e = MissingSection(rt.profile, "redis")) {
    TLOGF_ERROR("Init redis error = %s\n", e->c_str());
    return Fail(*e);
  }
  const auto& sec = rt.profile.Section("redis");
  std::string url = sec.String("url");
  if (url.empty()) return Fail("redis url is empty!\n");
  auto idles = ParseInt(sec.String("max_idles"));
  auto idle_timeout = ParseInt(sec.String("idle_timeout"));
  // When both numbers are bad, only max_idles is named.
  if (!idles || !idle_timeout) {
    std::string e = !idles ? "[redis] max_idles is not an integer" : "[redis] idle_timeout is not an integer";
    TLOGF_ERROR("Init redis error = %s\n", e.c_str());
    return Fail(e);
  }
  return appkit::cache::Init(url, static_cast<int>(*idles), static_cast<int>(*idle_timeout), 7, "");
}

utils::Status InitServices(Runtime& rt) {
  rt.mng = std::make_unique<rpc::ManageRPC>(rt.ManagerOptions());
  rt.transfer = std::make_unique<rpc::TransferRPC>(rpc::ClientOptions{rt.transfer_url, rt.service_key});
  if (rt.desc.reads_notification_url)
    rt.notify = std::make_unique<rpc::NotificationRPC>(rpc::ClientOptions{rt.notification_url, rt.service_key});
  // This repository is needed only for the one read below; what lasts is the system id copied into
  // the Runtime.
  ServerConfigRepo configs(rt.tarni_db);
  auto sc = configs.GetServerConfig();
  if (!sc.ok()) return sc.error();
  // The system id is the first part of the token key, so an empty one must not get through: the
  // key would then be the suffix alone.
  if (sc->system_id.empty()) return Fail("server configuration has no system id");
  rt.system_id = sc->system_id;
  std::string suffix = rt.profile.Section("rpc").String(rt.desc.suffix_key);
  if (suffix.empty()) {
    suffix = rt.desc.default_suffix;
    TLOG_WARNING << "[" << rt.desc.name << "] [rpc] " << rt.desc.suffix_key
                 << " is not set: tokens are signed with the system id (readable in the database) and the built-in "
                    "suffix; set a secret of your own";
  }
  // The two parts are joined without a separator: system id "abc" and suffix "-x" give the key
  // "abc-x". A change to either part changes the key.
  rt.tokens = std::make_unique<TokenRepo>(rt.system_id + suffix);
  return {};
}

// The folders; a problem is logged as the console's rules say and never ends start-up.
void InitCommon(Runtime& rt) {
  // The order matters: without tarni_manager both folders stay empty, while without static_path
  // the picture path is still read before the return and only the export folder stays empty.
  for (const char* s : {"tarni_manager", "static_path"}) {
    if (auto e = MissingSection(rt.profile, s)) {
      TLOGF_ERROR("init Common err = %s\n", e->c_str());
      if (std::string(s) == "static_path") rt.pic_path = rt.profile.Section("tarni_manager").String("pic_path");
      return;
    }
  }
  rt.pic_path = rt.profile.Section("tarni_manager").String("pic_path");
  // An empty picture path also leaves the export folder unset, since reportpath is read only after
  // this test.
  if (rt.pic_path.empty()) return;
  rt.export_dir = rt.profile.Section("static_path").String("reportpath");
  if (rt.export_dir.empty()) {
    if (rt.desc.logs_empty_reportpath) TLOGF_ERROR("init Common err = %s\n", "init Common error,reportpath is empty!\n");
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(rt.export_dir, ec)) {
    // If the folder cannot be created, export_dir keeps its value, and the console starts with
    // just a warning.
    std::filesystem::create_directories(rt.export_dir, ec);
    if (ec) TLOG_WARNING << "[" << rt.desc.name << "] report folder " << rt.export_dir << ": " << ec.message();
  }
}

}  // namespace

void Runtime::Release() {
  // A pool that was never opened is null and is passed over. Close acts on the shared Database
  // object, so holders of a copied pointer find it closed too; call this only once serving has
  // ended.
  for (auto* d : {&log_db, &tarni_db, &report_db})
    if (*d) (*d)->Close();
}

utils::Result<std::unique_ptr<Runtime>> StartRuntime(const ConsoleDescriptor& desc) {
  auto rt = std::make_unique<Runtime>();
  // Copied before the steps run, as they read the descriptor from the Runtime and not from the
  // argument.
  rt->desc = desc;
  std::string path = utils::config::RootedPath(desc.profile_path);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail("stat " + path + ": " + std::strerror(errno));
  // The stat above makes a missing profile end with the system's own reason; this call then reads
  // and parses it. Everything below takes its settings from the loaded profile.
  if (auto st = utils::config::LoadFiles({{path, true}}, &rt->profile); !st.ok()) return st.error();
  manager::login::ApplyPasswordSalt(rt->profile);
  if (auto ls = utils::config::ApplyLogSettings(rt->profile); !ls.ok()) return ls.status.error();
  if (auto e = MissingSection(rt->profile, "http")) {
    TLOGF_ERROR("Init http error = %s\n", e->c_str());
    return Fail(*e);
  }
  rt->addr = rt->profile.Section("http").String("addr");
  if (rt->addr.empty()) return Fail("init http addr is empty!");
  if (auto s = InitRpc(*rt); !s.ok()) return s.error();
  if (auto s = InitDb(*rt); !s.ok()) return s.error();
  if (auto s = InitCache(*rt); !s.ok()) return s.error();
  if (auto s = InitServices(*rt); !s.ok()) return s.error();
  InitCommon(*rt);
  rt->static_dir = utils::config::RootedPath("/opt/norvane/tarni3/tarni_admin/background/static/");
  return rt;
}

int Serve(Runtime& rt, utils::http::Router router) {
  // A grace of zero means that a stop does not wait for requests still running.
  utils::http::ServerOptions so{.addr = rt.addr, .shutdown_grace = std::chrono::milliseconds(0)};
  // [http] debug writes the access record of each answered request.
  so.request_logger = WriteAccessRecord;
  // Has to come before the Server is built, because the server takes its options at construction.
  if (auto st = utils::http::ApplyServerSettings(rt.profile.Section("http"), &so); !st.ok()) {
    TLOG_ERROR << st.error().message;
    return 1;
  }
  utils::http::Server srv(std::move(router), so);
  TLOGF_DEBUG("addr = %s\n", rt.addr.c_str());
  if (auto st = srv.Start(); !st.ok()) {
    TLOG(utils::log::kEmerg) << st.error().message;
    return 1;
  }
  TLOG_INFO << "[" << rt.desc.name << "] http run on port " << srv.Port();
  utils::http::ServeUntilStopSignal(srv);
  std::cout << "\nterminated" << std::endl;
  // Pools and cache are closed only after ServeUntilStopSignal has returned; closing them earlier
  // would take them from handlers still at work.
  rt.Release();
  appkit::cache::Close();
  return 0;
}

int RunConsole(const ConsoleDescriptor& desc, const std::function<utils::http::Router(Runtime&)>& routes) {
  // Done before anything can start a thread: new threads inherit the signal mask, so SIGTERM and
  // SIGINT stay blocked in them and are left to the wait in Serve.
  utils::http::BlockStopSignals();
  auto rt = StartRuntime(desc);
  if (!rt.ok()) {
    std::cerr << rt.error().message << std::endl;
    return 2;
  }
  // The routes are built only once the Runtime is complete, and before the server starts. The
  // Runtime lives in this function until Serve returns, so handlers may keep references to it.
  return Serve(**rt, routes(**rt));
}

}  // namespace tarni::admin::console
