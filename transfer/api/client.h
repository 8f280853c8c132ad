#pragma once
// The client routes of the transfer service, under "/tarni/api/v1": packages
// (create, add files, recipients, reset, delete, list, read), file transfers
// and their progress, transfer-error reports, the protocol test, archive
// listing and retrieval.
//
// Every route first authenticates the caller with the manager
// ("x-us-authtype" and "x-us-token" passed on unchanged; the user id is the
// token's part before "_"); the changing routes also require the caller's
// client binding to be the active one. Without the manager ([rpc]
// use_manage_rpc off) nobody can be authenticated and every client route
// answers 500/120.
//
//   api::Deps d;                        // d.client carries the core managers
//   api::MountClientRoutes(router, d);  // from Api::BuildRouter
#include <cstdint>
#include <functional>
#include <string>

#include "transfer/service/misc/notify/notify.h"
#include "utils/utils/http/server.h"

namespace tarni::transfer::core {
class PackageJobManage;
class FileJobManage;
}  // namespace tarni::transfer::core
namespace tarni::transfer::oplog {
class LogOperation;
}

namespace tarni::transfer::api {

struct Deps;

// What the client routes use beyond the common dependencies.
struct ClientDeps {
  core::PackageJobManage* packages = nullptr;
  core::FileJobManage* file_jobs = nullptr;
  oplog::LogOperation* oplog = nullptr;
  // Queues a package event for the manager (transfer-error reports).
  std::function<void(notify::NotificationPackageEvent)> notify;
  // [global] quota_check and mode (0 express, 1 enterprise).
  bool quota_check = true;
  int mode = 0;
  // [global] max_retrieve_size and max_archive_size, in bytes.
  uint64_t max_retrieve_size = uint64_t{51200} << 20;
  uint64_t max_archive_size = uint64_t{51200} << 20;
  // Upload requests for a file job that is already transferring: this many
  // repeats are answered, further ones refused "upload busy" until the job
  // leaves the transferring state.
  int64_t upload_busy_limit = 3;
};

// Adds the client routes to the router; `d` must outlive it.
void MountClientRoutes(utils::http::Router& r, const Deps& d);

}  // namespace tarni::transfer::api
