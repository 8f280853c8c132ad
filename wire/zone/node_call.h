#pragma once
// The credential of the zone's calls to a node's API, meant for that node
// alone: the header "Authorization: Bearer <token>", where the token is an
// HS256 token with the claims "iss" = the zone id and "aud" = the node id,
// signed with a fixed salt followed by the hex SHA-256 digest of the node's
// password. The zone keeps that digest in the node's row, the node computes
// it from the password it got at registration, so neither side holds a
// secret of the other nodes, and a new registration voids the old credential.
//
//   zone:  auto t = NodeCallToken(zone.id, row.id, row.password);   // row: digest
//          h["Authorization"] = "Bearer " + *t;
//   node:  if (!CheckNodeCall(req.Header("Authorization"), me).ok()) -> 401
#include <string>
#include <string_view>

#include "utils/utils/status/status.h"

namespace tarni::zone::msg {

// The header of a node's registration that carries the operator's
// registration key (the zone's [api] node_register_key, the node's
// [global] register_key).
inline constexpr const char* kRegisterKeyHeader = "x-tarni-register-key";

// The 20-character salt of the zone-to-node credential (not the node-token
// salt: a node token never passes as a zone call, nor the other way round).
inline constexpr const char* kNodeCallSalt = "Zn4dC7wQ2tLx9HbR5kVm";

// The hex SHA-256 digest of a node password, as the zone's node row keeps it.
std::string NodePasswordDigest(std::string_view password);

// The token of the zone `zone_id` for the node `node_id` whose password has
// the given digest. An empty id or digest is refused (kInvalidArgument).
utils::Result<std::string> NodeCallToken(const std::string& zone_id, const std::string& node_id,
                                         const std::string& password_digest);

// What the node knows of itself.
struct NodeCallIdentity {
  std::string zone_id;          // from the login answer
  std::string node_id;
  std::string password_digest;  // NodePasswordDigest of its password
};

// Checks the value of a request's "Authorization" header: exactly "Bearer "
// and one token, signed with this node's key, with "aud" this node's id and
// "iss" its zone's id. kPermission when refused (the text says why; it
// never holds the token), also when the node does not know its identity yet.
utils::Status CheckNodeCall(std::string_view authorization, const NodeCallIdentity& me);

}  // namespace tarni::zone::msg
