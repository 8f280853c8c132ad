/*
 * Builds the zone's HTTP router and the checks that stand before its routes. A check reads the
 * request head and either answers and aborts, or lets the request through, leaving what it learned
 * in the context under the keys below. A handler then decodes and validates the body, calls the
 * node table or the registry, and maps a failure to an answer code. The checks and handlers keep a
 * pointer to Deps, so it must outlive the router.
 */
#include "zone/api/api.h"
#include "zone/api/answer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>

#include "wire/error/error.h"
#include "utils/utils/jwt/jwt.h"
#include "utils/utils/log/log.h"
#include "wire/zone/node_call.h"
#include "wire/zone/records.h"

namespace tarni::zone::api {

namespace http = utils::http;
namespace json = utils::json;
using transfer::service::CommonRsp;
using transfer::service::Error;

namespace {

// Set and Get must name the same key and the same type. Handlers dereference the id without a
// test, so a route that reads it has to stand behind the node check.
constexpr const char* kNodeIdKey = "node_id";
constexpr const char* kNodeRowKey = "node_row";  // the row the token check read
// The issuer of a verified manage center token; not set when that check is switched off.
constexpr const char* kSenderKey = "manage_center";
constexpr const char* kCentersAheadKey = "manage_centers_ahead";
// Unix seconds of a date-time that was never set (year 1, as the consoles expect).
constexpr int64_t kNeverUnix = -62135596800;


// "Bearer <token>", split at single blanks: the token, or "" when the value
// has any other form.
std::string BearerToken(const std::string& value) {
  // Compares everything before the first blank with the whole word, so "Bear x" and "Bearers x"
  // both fail.
  size_t sp = value.find(' ');
  if (sp == std::string::npos || value.compare(0, sp, "Bearer") != 0) return {};
  std::string token = value.substr(sp + 1);
  // A second blank is refused wherever it stands: "Bearer  x" leaves " x", and "Bearer x " leaves
  // "x ".
  if (token.empty() || token.find(' ') != std::string::npos) return {};
  return token;
}

// The abort keeps the route's handler from running after the answer. It does not leave the calling
// check, so callers return right after it.
void Unauthorized(http::Context& c) {
  Answer(c, transfer::service::ErrUnauthorized);
  c.Abort();
}

// Puts the whole body in the debug log, so call it just for routes whose body holds no secret.
void LogBody(const http::Context& c) {
  TLOGF_DEBUG("[http] (%s %s) %s\n", c.req.method.c_str(), c.req.path.c_str(), c.req.body.c_str());
}

// The count goes out unscaled, so TimePoint has to tick in seconds to match kNeverUnix.
int64_t Unix(const std::optional<utils::db::TimePoint>& t) { return t ? t->time_since_epoch().count() : kNeverUnix; }

// Fills the stored columns first, then the live values if the node is online. It has no error
// result: when the registry fails, the node is shown as offline with its stored columns, and a
// list of nodes can still be answered.
msg::NodeDetail FillNodeDetail(const Deps& d, const models::Node& row) {
  msg::NodeDetail nd;
  nd.id = row.id;
  nd.public_address = row.public_ip;
  nd.interface_address = row.interface_addr;
  nd.rx_bandwidth = row.rx_bandwidth;
  nd.tx_bandwidth = row.tx_bandwidth;
  nd.description = row.description;
  nd.last_login_at = Unix(row.last_login_at);
  auto live = d.registry->Get(row.id, &row);
  if (!live.ok()) {
    TLOGF_ERROR("node detail(%s): %s\n", row.id.c_str(), live.error().message.c_str());
    return nd;
  }
  // For an offline node the live fields keep their defaults, even if an entry with older values
  // was found.
  if (!d.registry->IsOnline(*live, false)) return nd;
  nd.is_online = true;
  nd.version = live->version;
  nd.ubex_version = live->ubex_version;
  nd.os = live->os;
  nd.uptime = d.registry->Uptime(*live);
  // A node can be online without having reported usage; the numbers then stay 0.
  if (live->info) {
    const msg::NodeInfo& i = *live->info;
    nd.cpu_usage = i.cpu_usage;
    nd.mem_usage = i.mem_usage;
    nd.total_storage_size = i.total_storage_size;
    nd.free_storage_size = i.free_storage_size;
    nd.rx_bandwidth_usage = i.rx_bandwidth_usage;
    nd.tx_bandwidth_usage = i.tx_bandwidth_usage;
    nd.upload_tasks_num = i.upload_tasks_num;
    nd.download_tasks_num = i.download_tasks_num;
  }
  return nd;
}

}  // namespace

// Forwarding headers count when the direct peer is on the trusted list, compared as exact text.
// Any other peer could write what it likes in them, so its own address is taken.
std::string ClientAddr(const http::Request& req, const std::vector<std::string>& trusted) {
  if (std::find(trusted.begin(), trusted.end(), req.remote_ip) == trusted.end()) return req.remote_ip;
  std::string fwd = req.Header("X-Forwarded-For");
  if (!fwd.empty()) {
    // The first entry of the list is used: "a, b" gives "a". Without a comma, find returns npos
    // and substr takes the whole value.
    std::string first = fwd.substr(0, fwd.find(','));
    // For an entry of blanks alone, npos makes this erase everything. The next line then computes
    // npos + 1 = 0 and erases nothing more, and the empty result falls through to X-Real-Ip.
    first.erase(0, first.find_first_not_of(" \t"));
    first.erase(first.find_last_not_of(" \t") + 1);
    if (!first.empty()) return first;
  }
  const std::string& real = req.Header("X-Real-Ip");
  return real.empty() ? req.remote_ip : real;
}

// Both token checks need only the head: a refused request is answered
// before its body is read.
http::HandlerFunc ManageCenterAuth(const Deps& d) {
  // The lambda outlives this call, so it holds a pointer to the caller's Deps rather than a
  // reference to the parameter.
  const Deps* dp = &d;
  return http::HeadCheck([dp](http::Context& c) {
    const Deps& d = *dp;
    // Leaves before anything is stored, so a route that wants the sender must cope with its
    // absence.
    if (!d.mngcenter_auth) return;
    const std::string& head = c.req.Header("Authorization");
    if (head.empty()) {
      TLOGF_ERROR("[manage center auth] no authorization head");
      return Unauthorized(c);
    }
    std::string token = BearerToken(head);
    if (token.empty()) {
      TLOGF_ERROR("[manage center auth] invalid authorization value");
      return Unauthorized(c);
    }
    // No key is given here, so the claims are unproven until VerifyHS256 below. Until then they
    // serve to refuse early and to log the reason.
    auto claims = utils::jwt::ParseHS256(token);
    if (!claims.ok()) {
      TLOGF_ERROR("[manage center auth] parse jwt failed, %s\n", claims.error().message.c_str());
      return Unauthorized(c);
    }
    auto iss = claims->find("iss");
    if (iss == claims->end() || !iss->is_string() || iss->get<std::string>().empty()) {
      TLOGF_ERROR("[manage center auth] no issuer");
      return Unauthorized(c);
    }
    auto aud = utils::jwt::SingleAudience(*claims);
    if (!aud) {
      TLOGF_ERROR("[manage center auth] no auds");
      return Unauthorized(c);
    }
    // The audience ties the token to this zone; one made out to another zone stops here with its
    // own log line.
    if (*aud != d.zone.id) {
      TLOGF_ERROR("[manage center auth] '%s' is not my ZoneID(%s)", aud->c_str(), d.zone.id.c_str());
      return Unauthorized(c);
    }
    // The key joins the configured salt and this zone's key, in that order; the signing side must
    // build it the same way.
    if (auto v = utils::jwt::VerifyHS256(token, d.zone_token_salt + d.zone.key); !v.ok()) {
      TLOGF_ERROR("[manage center auth] jwt validate failed, %s\n", v.error().message.c_str());
      return Unauthorized(c);
    }
    // Stored last, so a sender in the context comes from a token that passed all the checks above.
    c.Set<std::string>(kSenderKey, iss->get<std::string>());
  });
}

namespace {

// A node token taken from the Authorization header, before its node is read.
struct NodeToken {
  // Kept as received, because the signature can be checked only after the node's row has given the
  // key.
  std::string token;
  // The issuer claim, unproven at this stage.
  std::string id;
};

// The checks of the node token that need no store: the header, the Bearer
// form and the token's parse. Empty (the request answered) when one fails.
std::optional<NodeToken> ParseNodeToken(http::Context& c) {
  // Reads no row and checks no signature. On failure it has already answered and aborted, so a
  // caller just returns on an empty result.
  const std::string& head = c.req.Header("Authorization");
  if (head.empty()) {
    TLOGF_ERROR("[node auth] no authorization head");
    Unauthorized(c);
    return std::nullopt;
  }
  std::string token = BearerToken(head);
  if (token.empty()) {
    TLOGF_ERROR("[node auth] invalid authorization value");
    Unauthorized(c);
    return std::nullopt;
  }
  auto claims = utils::jwt::ParseHS256(token);
  if (!claims.ok()) {
    TLOGF_ERROR("[node auth] parse jwt failed, %s\n", claims.error().message.c_str());
    Unauthorized(c);
    return std::nullopt;
  }
  auto iss = claims->find("iss");
  // A missing or non-text issuer becomes an empty id and is not refused here; the row lookup that
  // follows decides.
  std::string id = iss != claims->end() && iss->is_string() ? iss->get<std::string>() : std::string();
  return NodeToken{std::move(token), std::move(id)};
}

// The rest of the node token's check on its node's row as read: the
// signature under that node's key. The node's id and row go on to the
// route, else the request is answered.
void CheckNodeRow(const Deps& d, http::Context& c, const NodeToken& t, utils::Result<models::Node> row) {
  const std::string& id = t.id;
  const std::string& token = t.token;
  // Two failures are kept apart: a node that does not exist is unauthorized, while a failed read
  // is a database error, so a node does not take a store outage for a bad token.
  if (!row.ok()) {
    if (!models::IsNotExist(row.error())) {
      // The node table cannot be read: a store failure, not a refusal.
      TLOGF_ERROR("[node auth] node %s: %s\n", id.c_str(), row.error().message.c_str());
      Answer(c, transfer::service::ErrDBFailed);
      return c.Abort();
    }
    TLOGF_ERROR("[node auth] node %s not found\n", id.c_str());
    return Unauthorized(c);
  }
  // With node_auth off the signature is skipped, but the node must still exist, and its id and row
  // are still passed on.
  if (d.node_auth) {
    if (auto v = utils::jwt::VerifyHS256(token, service::NodeTokenKey(*row)); !v.ok()) {
      TLOGF_ERROR("[node auth] validate jwt failed, %s\n", v.error().message.c_str());
      return Unauthorized(c);
    }
  }
  c.Set<std::string>(kNodeIdKey, id);
  // The row is moved out last, after the signature check has taken its key from it.
  c.Set<models::Node>(kNodeRowKey, std::move(*row));
}

// The node token of the Authorization header: the node's id and row go on
// to the route, else the request is answered.
void CheckNodeToken(const Deps& d, http::Context& c) {
  // The lookup uses the unproven id to find which key to check with; a token signed under another
  // node's key then fails in CheckNodeRow.
  if (auto t = ParseNodeToken(c)) CheckNodeRow(d, c, *t, models::GetNode(*d.db, t->id));
}

}  // namespace

http::HandlerFunc NodeAuth(const Deps& d) {
  const Deps* dp = &d;
  return http::HeadCheck([dp](http::Context& c) { CheckNodeToken(*dp, c); });
}

http::HandlerFunc TaskStatesAuth(const Deps& d) {
  const Deps* dp = &d;
  return http::HeadCheck([dp](http::Context& c) {
    const Deps& d = *dp;
    // The centers are read only for a token that parses: a request without
    // one is refused before it costs a read.
    auto token = ParseNodeToken(c);
    if (!token) return;
    // One call fetches both the node's row and the manage centers, which the route can pick up
    // later through TaskStatesAhead.
    auto both = models::GetNodeAndManageCenters(*d.db, token->id);
    if (!both.ok()) {
      // No such node: refused. Any other failure may be either table's: the
      // node's row alone decides the check, as a read of its own would, and
      // the groups read their centers by code name.
      CheckNodeRow(d, c, *token, models::IsNotExist(both.error()) ? both.error() : models::GetNode(*d.db, token->id));
      return;
    }
    CheckNodeRow(d, c, *token, std::move(both->node));
    // CheckNodeRow returns nothing, so the abort flag is the one sign of a refusal. Without this
    // test the centers would be stored for a refused request.
    if (c.IsAborted()) return;
    c.Set<service::CentersAhead>(kCentersAheadKey, service::CentersAhead{std::move(both->centers)});
  });
}

// Nothing is stored when the joint read failed and the node's row was read alone, so callers must
// be ready for a missing value.
const service::CentersAhead* TaskStatesAhead(http::Context& c) { return c.Get<service::CentersAhead>(kCentersAheadKey); }

http::HandlerFunc RegisterKeyAuth(const Deps& d) {
  const Deps* dp = &d;
  return http::HeadCheck([dp](http::Context& c) {
    const std::string& key = dp->node_register_key;
    // The empty test comes first: an unset key would equal the empty value of a missing header and
    // let the request in. The comparison takes constant time, so its duration does not tell how
    // much of the key matched.
    if (key.empty() || !http::ConstantTimeEquals(c.req.Header(msg::kRegisterKeyHeader), key)) {
      TLOGF_ERROR("[node register] from %s: %s\n", c.req.remote_ip.c_str(),
                  key.empty() ? "[api] node_register_key is empty: registration is refused"
                              : "no or a wrong registration key");
      return Unauthorized(c);
    }
  });
}

http::HandlerFunc ServiceKeyOrNodeAuth(const Deps& d) {
  const Deps* dp = &d;
  return http::HeadCheck([dp](http::Context& c) {
    const std::string& sent = c.req.Header(http::kServiceKeyHeader);
    // The header's presence picks the check. A wrong service key is refused outright, without a
    // second try as a node token.
    if (sent.empty()) return CheckNodeToken(*dp, c);
    // When the service key matches, no node id or row is put in the context, so routes behind this
    // check cannot count on them.
    if (dp->service_key.empty() || !http::ConstantTimeEquals(sent, dp->service_key)) return Unauthorized(c);
  });
}

http::Router BuildRouter(const Deps& d) {
  const Deps* dp = &d;
  http::Router r;
  r.Use(http::Recovery(""));
  auto g = r.Group(kPrefix);
  // Built once and shared by the routes below; what belongs to a request lives in its context, not
  // in the check.
  auto node_auth = NodeAuth(d);
  auto mc_auth = ManageCenterAuth(d);

  g.GET("/is_alive", {[](http::Context& c) { c.Text(200, "Success"); }});

  // The key check comes before the handler in the list, so a body without the right key is neither
  // logged nor decoded.
  g.POST("/nodes/register", {RegisterKeyAuth(d), [dp](http::Context& c) {
           LogBody(c);
           msg::NodeRegisterReq req;
           if (auto e = msg::DecodeRegister(c.req.body, req); !e.ok()) {
             TLOGF_ERROR("node register: %s\n", e.error().message.c_str());
             return Answer(c, transfer::service::ErrInvalidParam);
           }
           auto reg = dp->registry->Register(req, ClientAddr(c.req, dp->trusted_proxies));
           if (!reg.ok()) {
             TLOGF_ERROR("node register failed: %s\n", reg.error().message.c_str());
             // Kind and code must both match; an invalid argument with another code ends as a
             // database failure below.
             if (reg.error().kind == utils::ErrorKind::kInvalidArgument && reg.error().code == 107)
               return Answer(c, transfer::service::ErrInvalidParam);
             // Another registration of the same cloud instance came first.
             if (reg.error().kind == utils::ErrorKind::kDuplicate) return Answer(c, transfer::service::ErrNotAllowed);
             return Answer(c, transfer::service::ErrDBFailed);
           }
           // The answer carries the password: never logged.
           AnswerResult(c, msg::NodeRegisterRsp{reg->row.id, reg->password}, false);
         }});

  g.POST("/nodes/login", {[dp](http::Context& c) {
           msg::NodeLoginReq req;  // carries the password: the body is not logged
           if (auto e = json::Decode(c.req.body, req); !e.ok()) return Answer(c, transfer::service::ErrInvalidParam);
           // The addresses and storage names are checked before the node table is read, so a
           // malformed login costs no query.
           for (const auto& a : req.interface_addrs)
             if (a.size() > models::kInterfaceAddrMax) return Answer(c, transfer::service::ErrInvalidParam);
           if (!msg::ValidStorages(req.storages)) {
             TLOGF_ERROR("node login(%s): a storage name is empty or holds \"@\", \"/\" or NUL\n", req.id.c_str());
             return Answer(c, transfer::service::ErrInvalidParam);
           }
           TLOGF_INFO("node login: %s\n", req.id.c_str());
           auto row = models::GetNode(*dp->db, req.id);
           if (!row.ok()) {
             if (models::IsNotExist(row.error())) {
               TLOGF_INFO("node not exist\n");
               return Answer(c, transfer::service::ErrResourceNotFound);
             }
             TLOGF_ERROR("node login(%s): %s\n", req.id.c_str(), row.error().message.c_str());
             return Answer(c, transfer::service::ErrDBFailed);
           }
           // Must come before Login, which hands out the token and takes no part in checking the
           // password.
           if (!service::PasswordMatches(*row, req.password)) return Answer(c, transfer::service::ErrUnauthorized);
           auto token = dp->registry->Login(req, *row);
           if (!token.ok()) {
             TLOGF_ERROR("node login(%s) failed: %s\n", req.id.c_str(), token.error().message.c_str());
             return Answer(c, transfer::service::ErrDBFailed);
           }
           // The false keeps the answer, and with it the new token, out of the log.
           AnswerResult(c, msg::NodeLoginRsp{*token, dp->zone.id}, false);
         }});

  g.POST("/nodes/logout", {node_auth, [](http::Context& c) {
           // The node check has stored the id, so it is dereferenced without a test.
           TLOGF_INFO("node logout: %s\n", c.Get<std::string>(kNodeIdKey)->c_str());
           AnswerNull(c);
         }});

  g.POST("/nodes/keepalive", {node_auth, [dp](http::Context& c) {
           msg::NodeKeepaliveReq req;
           if (auto e = msg::DecodeKeepalive(c.req.body, req); !e.ok())
             return Answer(c, transfer::service::ErrInvalidParam);
           // A body such as {} is a valid keep-alive: info is empty, the storage test is skipped,
           // and the registry is still called.
           if (req.info && !msg::ValidStorages(req.info->storages)) {
             TLOGF_ERROR("node keepalive(%s): a storage name is empty or holds \"@\", \"/\" or NUL\n",
                         c.Get<std::string>(kNodeIdKey)->c_str());
             return Answer(c, transfer::service::ErrInvalidParam);
           }
           auto st = dp->registry->Keepalive(*c.Get<std::string>(kNodeIdKey), req.info, c.Get<models::Node>(kNodeRowKey));
           if (!st.ok()) {
             // The kinds are tested from the specific to the general, and what is left counts as a
             // store failure.
             if (st.error().kind == utils::ErrorKind::kPermission) return Answer(c, transfer::service::ErrNotAllowed);
             // A live entry that does not decode is the node's own error;
             // a store that fails is the zone's (500/151).
             if (st.error().kind == utils::ErrorKind::kProtocol)
               return Answer(c, transfer::service::NewError(st.error().message));
             TLOGF_ERROR("node keepalive(%s): %s\n", c.Get<std::string>(kNodeIdKey)->c_str(),
                         st.error().message.c_str());
             return Answer(c, transfer::service::ErrDBFailed);
           }
           AnswerNull(c);
         }});

  g.GET("/nodes", {mc_auth, [dp](http::Context& c) {
          auto rows = models::GetNodes(*dp->db);
          if (!rows.ok()) {
            TLOGF_ERROR("get nodes: %s\n", rows.error().message.c_str());
            return Answer(c, transfer::service::ErrDBFailed);
          }
          msg::NodeList list;
          // Counts the stored rows, offline nodes included, so it equals the length of the list.
          list.total = static_cast<int64_t>(rows->size());
          // Makes a registry lookup for each row, so the cost of this route grows with the number
          // of nodes.
          for (const auto& row : *rows) list.nodes.push_back(FillNodeDetail(*dp, row));
          AnswerResult(c, list, true);
        }});

  g.GET("/nodes/:id", {mc_auth, [dp](http::Context& c) {
          const std::string& id = c.req.Param("id");
          // Tests the form of the id before the query: a malformed id is an invalid parameter, a
          // well-formed one without a row is not found.
          if (!models::IsNodeId(id)) return Answer(c, transfer::service::ErrInvalidParam);
          auto row = models::GetNode(*dp->db, id);
          if (!row.ok()) {
            if (models::IsNotExist(row.error())) return Answer(c, transfer::service::ErrResourceNotFound);
            TLOGF_ERROR("get node(%s): %s\n", id.c_str(), row.error().message.c_str());
            return Answer(c, transfer::service::ErrDBFailed);
          }
          AnswerResult(c, FillNodeDetail(*dp, *row), true);
        }});

  g.PUT("/nodes/:id", {mc_auth, [dp](http::Context& c) {
          const std::string& id = c.req.Param("id");
          LogBody(c);
          msg::NodeEdit edit;
          if (auto e = json::Decode(c.req.body, edit); !e.ok()) {
            TLOGF_ERROR("edit node: %s\n", e.error().message.c_str());
            return Answer(c, transfer::service::ErrInvalidParam);
          }
          // Absent keys pass untested. An empty public_address is let through so that an edit can
          // clear it. The description limit is in bytes, and a bandwidth of 2147483647 passes
          // while 2147483648 is refused.
          if (!models::IsNodeId(id) ||
              (edit.public_address && !edit.public_address->empty() && !models::IsIpAddress(*edit.public_address)) ||
              (edit.description && edit.description->size() > models::kDescriptionMax) ||
              (edit.rx_bandwidth && *edit.rx_bandwidth > INT32_MAX) || (edit.tx_bandwidth && *edit.tx_bandwidth > INT32_MAX))
            return Answer(c, transfer::service::ErrInvalidParam);
          // Read first, so that an unknown node is answered as not found and UpdateNode gets a
          // complete row.
          auto row = models::GetNode(*dp->db, id);
          if (!row.ok()) {
            if (models::IsNotExist(row.error())) return Answer(c, transfer::service::ErrResourceNotFound);
            TLOGF_ERROR("edit node(%s): %s\n", id.c_str(), row.error().message.c_str());
            return Answer(c, transfer::service::ErrDBFailed);
          }
          // Collects the names of the edited columns. A new editable field needs its line here as
          // well as its check above.
          std::vector<std::string> cols;
          // The comma keeps both steps under the one if. The test is on presence, not value, so
          // {"rx_bandwidth":0} sets 0 and lists the column.
          if (edit.public_address) row->public_ip = *edit.public_address, cols.push_back("public_ip");
          if (edit.rx_bandwidth) row->rx_bandwidth = *edit.rx_bandwidth, cols.push_back("rx_bandwidth");
          if (edit.tx_bandwidth) row->tx_bandwidth = *edit.tx_bandwidth, cols.push_back("tx_bandwidth");
          if (edit.description) row->description = *edit.description, cols.push_back("description");
          if (auto st = models::UpdateNode(*dp->db, *row, cols); !st.ok()) {
            TLOGF_ERROR("edit node(%s): %s\n", id.c_str(), st.error().message.c_str());
            return Answer(c, transfer::service::ErrDBFailed);
          }
          AnswerNull(c);
        }});

  // These add their routes to the same group, so they share its prefix. They receive Deps itself
  // and can build their own checks from it.
  AddTransferRoutes(g, d);
  AddArchiveRoutes(g, d);
  AddRelayRoutes(g, d);
  return r;
}

}  // namespace tarni::zone::api
