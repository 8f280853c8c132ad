#pragma once
// The zone API under "/zone/api/v1": liveness, node registration, login,
// logout and keep-alive, and the consoles' node list, detail and edit.
//
//   api::Deps d{...};
//   http::Server srv(api::BuildRouter(d), {.addr = s.api_addr});
//
// Checks: `ManageCenterAuth` (zone token: "Bearer <HS256 token>", non-empty
// iss, exactly one aud equal to this zone's id, key = zone-token salt +
// zone key) on the consoles' routes, `NodeAuth` (node token, its iss names a
// node row; the signature is verified when node_auth is on) on the node
// routes behind login. Failures answer 401 {"errno":101,"errmsg":"unauthorized"}.
#include <memory>
#include <string>
#include <vector>

#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"
#include "zone/models/models.h"
#include "zone/service/registry.h"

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
};

// The two checks, usable in front of any route.
utils::http::HandlerFunc ManageCenterAuth(const Deps& d);
utils::http::HandlerFunc NodeAuth(const Deps& d);

// The caller's address: the first X-Forwarded-For entry, else X-Real-Ip,
// when the connection comes from a trusted proxy; else the peer address.
std::string ClientAddr(const utils::http::Request& req, const std::vector<std::string>& trusted_proxies);

// The router with every route of this layer. `d` must outlive it.
utils::http::Router BuildRouter(const Deps& d);

}  // namespace tarni::zone::api
