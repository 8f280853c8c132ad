/*
 * Makes and checks the token a zone presents when it calls a node. Both functions build the
 * signing key by the same concatenation, so a token verifies when the two sides hold the same
 * digest. The check goes from the node's own identity to the header's form, then the signature,
 * then the claims.
 */
#include "wire/zone/node_call.h"

#include "utils/utils/jwt/jwt.h"

namespace tarni::zone::msg {

namespace jwt = utils::jwt;
using utils::Error;
using utils::ErrorKind;

std::string NodePasswordDigest(std::string_view password) { return jwt::Sha256Hex(password); }

utils::Result<std::string> NodeCallToken(const std::string& zone_id, const std::string& node_id,
                                         const std::string& password_digest) {
  if (zone_id.empty() || node_id.empty() || password_digest.empty())
    return Error::Invalid("node call credential: zone id, node id and password digest are required");
  return jwt::SignHS256({{"iss", zone_id}, {"aud", node_id}}, std::string(kNodeCallSalt) + password_digest);
}

utils::Status CheckNodeCall(std::string_view authorization, const NodeCallIdentity& me) {
  auto refuse = [](const char* why) { return Error::Make(ErrorKind::kPermission, why); };
  // With an empty digest the key would be the salt alone, so this comes before any look at the
  // token.
  if (me.zone_id.empty() || me.node_id.empty() || me.password_digest.empty())
    return refuse("the node has not logged in at its zone yet");
  if (authorization.empty()) return refuse("no authorization head");
  constexpr std::string_view kBearer = "Bearer ";
  // substr clamps to the length, so a header shorter than the prefix compares unequal.
  if (authorization.substr(0, kBearer.size()) != kBearer) return refuse("invalid authorization value");
  std::string_view token = authorization.substr(kBearer.size());
  if (token.empty() || token.find(' ') != std::string_view::npos) return refuse("invalid authorization value");
  // The claims are read from the verified result, so aud and iss below are covered by the
  // signature.
  auto claims = jwt::VerifyHS256(token, std::string(kNodeCallSalt) + me.password_digest);
  if (!claims.ok()) return refuse("the credential is not signed for this node");
  auto aud = jwt::SingleAudience(*claims);
  if (!aud || *aud != me.node_id) return refuse("the credential names another node");
  auto iss = claims->find("iss");
  if (iss == claims->end() || !iss->is_string() || iss->get<std::string>() != me.zone_id)
    return refuse("the credential names another zone");
  return {};
}

}  // namespace tarni::zone::msg
