#pragma once
// Start-up of a console program, driven by its descriptor: the profile and
// its failure table, logging, the four database pools, Redis (database 7),
// the service clients, the token key and the picture and report folders;
// then serving until SIGTERM or SIGINT.
//
//   auto rt = console::StartRuntime(kAdminConsole);     // ends the process on a start-up failure
//   console::Serve(*rt, BuildRoutes(*rt));              // until the stop signal; the exit status
#include <memory>
#include <optional>
#include <string>

#include "admin_common/console/errors.h"
#include "admin_common/console/token.h"
#include "admin_common/infras/rpc/rpc.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

// What differs between the system console and the company console.
struct ConsoleDescriptor {
  std::string name;          // "admin" or "company" (log lines)
  std::string profile_path;  // the fixed path; TARNI_ROOT applies
  // The token key is the installation's system id followed by a suffix:
  // [rpc] <suffix_key>, or the built-in default (a warning says so).
  std::string suffix_key;
  std::string default_suffix;
  bool reads_notification_url = false;
  bool logs_empty_reportpath = false;
  const ErrorTable* errors = nullptr;
};

struct Runtime {
  ConsoleDescriptor desc;
  utils::config::IniFile profile;
  std::string addr;
  std::string manager_url, transfer_url, notification_url, service_key, zone_token_salt;
  std::shared_ptr<utils::db::Database> log_db, tarni_db, report_db, admin_db;
  std::unique_ptr<rpc::ManageRPC> mng;
  std::unique_ptr<rpc::TransferRPC> transfer;
  std::unique_ptr<rpc::NotificationRPC> notify;
  std::string system_id;
  std::unique_ptr<TokenRepo> tokens;
  std::string pic_path, export_dir;
  std::string static_dir;  // the system console's static files

  const ErrorTable& errors() const { return *desc.errors; }
  rpc::ClientOptions ManagerOptions() const { return {manager_url, service_key, std::chrono::seconds(3)}; }
  void Release();  // closes the log, platform and report pools
};

// The start-up steps; a failure is the text the process ends with.
utils::Result<std::unique_ptr<Runtime>> StartRuntime(const ConsoleDescriptor& desc);

// Serves `router` on the runtime's address until SIGTERM or SIGINT (exit 0:
// the pools are closed, requests are not waited for), or until serving
// fails (logged at level 0, exit 1).
int Serve(Runtime& rt, utils::http::Router router);

// The whole program: start-up (a failure is written to standard error and
// ends the process with status 2), `routes` builds the route table, then Serve.
int RunConsole(const ConsoleDescriptor& desc,
               const std::function<utils::http::Router(Runtime&)>& routes);

}  // namespace tarni::admin::console
