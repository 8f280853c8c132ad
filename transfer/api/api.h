#pragma once
// The transfer service's HTTP interface for the zones and for the system's
// own programs:
//   zone-facing, under "/tarni/api/v1", each checked by `ZoneAuth` when zone
//   authentication is on: tasks/state, storage_file, retrieve_ready,
//   transfer_notify, files_reindex_callback, notify/archived;
//   client, under "/tarni/api/v1" (client.h);
//   private, under "/transfer_private/api/v1", behind the installation's
//   service key: active_task_traffic, events, project/:id (DELETE) and
//   packages (DELETE).
// Every request is logged and a throwing handler answers 500.
//
//   api::Api a(deps);
//   http::Server srv(a.BuildRouter(), {.addr = addr});
//
// The core operations that live in other parts of the service are handed in
// as functions (`Hooks`); a route whose operation is not given answers 500
// "internal service access failed".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/api/client.h"
#include "wire/transfer/records.h"
#include "transfer/models/store.h"
#include "wire/error/error.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/http/server.h"
#include "utils/utils/pool/worker_pool.h"

namespace tarni::transfer::core {
class TaskManage;
}

namespace tarni::transfer::api {

// A hook's outcome: a service error in the status form of wire/error/error.h
// (service::ToStatus of a table entry), answered as service::ToAnswer gives it.
using Status = utils::Status;

struct ActiveTraffic {
  int64_t size = 0, traffic_up = 0, traffic_down = 0;
  TARNI_JSON(s, f) {
    f("size", s.size);
    f("traffic_up", s.traffic_up);
    f("traffic_down", s.traffic_down);
  }
};

// Core operations of other parts of the service.
struct Hooks {
  // "segment_ready": the retrieved package becomes downloadable for the user.
  std::function<Status(const msg::TransferNotification&)> segment_ready;
  // "failed_archive", "finish_archive", "failed_retrieve": a package event for the user.
  std::function<Status(const msg::TransferNotification&)> archive_notice;
  std::function<Status(const msg::NotifyFileArchivedReq&)> file_archived;
  // The user's pending package events as a JSON list (drained).
  std::function<std::string(const std::string& user_id)> package_events;
  // Sums of the active hour tasks of one workspace.
  std::function<Status(const std::string& project_id, ActiveTraffic*)> active_traffic;
  // Deletes one package in the name of `deleted_by`.
  std::function<Status(const std::string& package_id, const std::string& deleted_by)> delete_package;
  // Ids of the live packages of a workspace.
  std::function<Status(const std::string& project_id, std::vector<std::string>*)> workspace_packages;
  // Whether a task of the package is running (state 1).
  std::function<Status(const std::string& package_id, bool*)> package_busy;
  // Whether a task of the workspace is running (state 1).
  std::function<Status(const std::string& project_id, bool*)> workspace_busy;
};

struct Deps {
  bool zone_auth = true;
  bool use_manage_rpc = false;
  bool show_req = false;
  bool show_rsp = false;
  std::string codename;       // the service's code name (server_config tarni_manager_code)
  std::string service_key;    // [rpc] service_key
  std::string zone_token_salt = rpc::kDefaultZoneTokenSalt;
  std::chrono::milliseconds zone_timeout{15000};
  std::chrono::milliseconds reindex_timeout{15000};
  models::Store* store = nullptr;
  std::shared_ptr<utils::cache::RedisPool> redis;
  std::shared_ptr<rpc::Manage> manage;
  std::shared_ptr<rpc::ZoneTokens> tokens;
  core::TaskManage* tasks = nullptr;
  Hooks hooks;
  ClientDeps client;  // the client routes (client.h)
};

// Body of a re-index request: every workspace of the company, or the one named.
struct ReindexRequest {
  std::string company_name, workspace_name;
  TARNI_JSON(s, f) {
    f("company_name", s.company_name);
    f("workspace_name", s.workspace_name);
  }
};

class Api {
 public:
  explicit Api(Deps deps);
  ~Api();

  utils::http::Router BuildRouter();

  // The zone-token check: "" to go on, or writes 401/500 and stops the chain.
  void ZoneAuth(utils::http::Context& c);
  // Asks every zone (in table order) to rebuild its archived-file index; the
  // first zone that fails ends the run with "zone access failed".
  Status ReindexArchivedFilesProcess(const ReindexRequest* req);

  // The route handlers.
  void UpdateTaskStates(utils::http::Context& c);
  void CreateStorageFile(utils::http::Context& c);
  void AppendDone(utils::http::Context& c);
  void TransferNotify(utils::http::Context& c);
  void FilesRedindexCallback(utils::http::Context& c);
  void ArchivedNotify(utils::http::Context& c);
  void GetActiveTaskTraffic(utils::http::Context& c);
  void GetEvents(utils::http::Context& c);
  void ProjectBusy(utils::http::Context& c);
  void DeleteProject(utils::http::Context& c);
  void PrivateDeletePackages(utils::http::Context& c);

  const Deps& deps() const { return d_; }

 private:
  void Answer(utils::http::Context& c, const service::CommonRsp& rsp) const;
  void Fail(utils::http::Context& c, const service::Error& e) const;
  void Fail(utils::http::Context& c, const utils::Error& e) const { Fail(c, service::ToAnswer(e)); }
  Deps d_;
  // Task-state batches without a final state are processed here.
  std::unique_ptr<utils::pool::WorkerPool<std::string>> background_;
};

}  // namespace tarni::transfer::api
