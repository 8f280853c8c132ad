#pragma once
// The zone API under "/zone/api/v1": liveness, node registration, login,
// logout, keep-alive and task states, the consoles' node list, detail and
// edit, the transfer services' upload, download, stop, delete and protocol
// test (zone token), and the relays of the nodes' and the archive
// consumer's reports to the transfer service (the consumer's service key;
// transfer notices also a node token). A registration needs the operator's
// key (RegisterKeyAuth); the zone's own calls to nodes carry each node's
// credential (wire/zone/node_call.h).
//
//   api::Deps d{...};
//   http::Server srv(api::BuildRouter(d), {.addr = s.api_addr});
//
// Checks: `ManageCenterAuth` (zone token: "Bearer <HS256 token>", non-empty
// iss, exactly one aud equal to this zone's id, key = zone-token salt +
// zone key) on the consoles' routes, `NodeAuth` (node token, its iss names a
// node row; the signature is verified when node_auth is on) on the node
// routes behind login. Failures answer 401 {"errno":101,"errmsg":"unauthorized"}
// (a node table that cannot be read 500/151). Both are head checks: a
// request they refuse is answered before its body is read.
#include <memory>
#include <string>
#include <vector>

#include <functional>

#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"
#include "utils/utils/pool/worker_pool.h"
#include "zone/archive/index.h"
#include "zone/models/models.h"
#include "zone/service/node_client.h"
#include "zone/service/registry.h"
#include "zone/service/reports.h"
#include "zone/service/scheduler.h"
#include "zone/service/storage.h"

namespace tarni::zone::api {

inline constexpr const char* kPrefix = "/zone/api/v1";

struct Deps {
  bool mngcenter_auth = true;
  bool node_auth = true;
  // Peers whose X-Forwarded-For / X-Real-Ip name the caller.
  std::vector<std::string> trusted_proxies;
  models::Zone zone;
  std::string zone_token_salt;
  std::shared_ptr<utils::db::Database> db;
  service::NodeRegistry* registry = nullptr;

  // Node choice, the task map and watchers, the transfer services, the nodes.
  service::NodeScheduler* scheduler = nullptr;
  service::TaskNodeMap* task_nodes = nullptr;
  service::TaskManage* tasks = nullptr;
  service::Reporter* reporter = nullptr;
  const service::NodeClient* node_client = nullptr;
  // Stop and delete calls to the nodes, run after the answer.
  utils::pool::WorkerPool<std::function<utils::Status()>>* background = nullptr;
  std::string save_format = "workspace_id";  // [archive] save_format
  std::string service_key;                   // [rpc] service_key: the consumer's relays require it
  std::string node_register_key;             // [api] node_register_key: registration requires it
  // [db] use_mongo and the archive index's connection settings.
  bool use_mongo = false;
  archive::IndexSettings index;
};

// The two checks, usable in front of any route. NodeAuth answers 401 for a
// token that does not verify or names no node row, and 500/151 when the
// node table cannot be read (a store failure is never a refusal).
utils::http::HandlerFunc ManageCenterAuth(const Deps& d);
utils::http::HandlerFunc NodeAuth(const Deps& d);
// NodeAuth of the task-state route: the manage_center rows are read in the
// same statement as the node row (a read without effects; the check's
// answer is that of the node row alone, also when the statement fails), and
// handed to the route (TaskStatesAhead) when the check passes.
utils::http::HandlerFunc TaskStatesAuth(const Deps& d);
// The rows TaskStatesAuth read ahead; null when none were.
const service::CentersAhead* TaskStatesAhead(utils::http::Context& c);
// The registration's check: the header x-tarni-register-key equal to
// [api] node_register_key (constant-time), else 401/101; an empty key
// refuses every registration. It reads only the request head.
utils::http::HandlerFunc RegisterKeyAuth(const Deps& d);
// Either caller of a relay that both the nodes and the archive consumer
// post: the service key when the header x-tarni-service-key is sent, else a
// node token (NodeAuth).
utils::http::HandlerFunc ServiceKeyOrNodeAuth(const Deps& d);

// The caller's address: the first X-Forwarded-For entry, else X-Real-Ip,
// when the connection comes from a trusted proxy; else the peer address.
std::string ClientAddr(const utils::http::Request& req, const std::vector<std::string>& trusted_proxies);

// The transfer-facing routes and the nodes' task states (transfer_routes.cpp).
void AddTransferRoutes(const utils::http::RouterGroup& g, const Deps& d);

// The archive routes: listing, retrieval, expansion, re-index, sizes
// (archive_routes.cpp).
void AddArchiveRoutes(const utils::http::RouterGroup& g, const Deps& d);

// The five relays of reports to the transfer service, from one table
// (relays.cpp): transfer notices, archived files, ready retrievals, stored
// files and re-index results (the last two keep the archive index in step).
void AddRelayRoutes(const utils::http::RouterGroup& g, const Deps& d);

// The router with every route of this layer. `d` must outlive it.
utils::http::Router BuildRouter(const Deps& d);

}  // namespace tarni::zone::api
