#pragma once
// Compact JSON web tokens signed with HMAC-SHA256, the only algorithm these
// programs accept, and the zone tokens made with them.
//
//   auto t = jwt::SignHS256({{"iss", "tarni"}, {"aud", "zone1"}}, key);
//   auto claims = jwt::VerifyHS256(*t, key);
//   if (!claims.ok()) ... refuse: claims.error().message ...
//
// The header is always {"alg":"HS256","typ":"JWT"}; claims are written with
// their keys in sorted order, so equal claims and key give the same token.
// Reading refuses every algorithm but "HS256" (also "none" and other HMAC
// sizes) before it looks at the signature. A verified token whose claims
// carry "exp" is refused once that second has come; tokens that must expire
// (the privileged tokens of the consoles) are verified with `require_exp`.
//
// Zone tokens: claims "iss" (the signer's name) and "aud" (the zone id), no
// time claims, key = a 21-character salt shared by every program followed by
// the zone's secret key.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/utils/status/status.h"

namespace tarni::utils::jwt {

// The zone-token salt built into every program that makes or checks zone tokens.
inline constexpr const char* kDefaultZoneTokenSalt = "Nv7qR2xK9mTz4LpW8sYdB";

// Unpadded base64url.
std::string Base64UrlEncode(std::string_view bytes);
// False when the text is not canonical unpadded base64url.
bool Base64UrlDecode(std::string_view text, std::string* out);

// HMAC-SHA256 of `data` with `key` (32 raw bytes).
std::string HmacSha256(std::string_view key, std::string_view data);
// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// The signed token; the claims must be a JSON object of UTF-8 texts
// (kInvalidArgument otherwise).
Result<std::string> SignHS256(const nlohmann::json& claims, std::string_view key);

// The claims object of a well-formed HS256 token, without checking its
// signature (kInvalidArgument for a malformed token or another algorithm).
Result<nlohmann::json> ParseHS256(std::string_view token);
// Error code of a refused token whose "exp" has passed (kind kPermission).
inline constexpr int kExpiredCode = 1;

struct VerifyOptions {
  // Refuse a token without a numeric "exp" claim.
  bool require_exp = false;
  // The current Unix time in seconds; 0 takes the system clock.
  int64_t now = 0;
};

// The claims object of a token whose signature verifies with `key`
// (kPermission for a bad signature, kPermission with kExpiredCode when its
// "exp" is not after now, kInvalidArgument for a malformed token or an "exp"
// that is not a number). "exp" is checked only after the signature.
Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view key, const VerifyOptions& options = {});

// The one audience of the claims: "aud" as a text, or as a list of exactly
// one text; none otherwise.
std::optional<std::string> SingleAudience(const nlohmann::json& claims);

// Zone tokens of one signer, kept in memory per zone id with a digest of the
// key that signed them, and signed anew when the zone's key changes.
class ZoneTokenCache {
 public:
  explicit ZoneTokenCache(std::string salt = kDefaultZoneTokenSalt) : salt_(std::move(salt)) {}
  // The token with claims {"iss": iss, "aud": zone_id} under salt + secret_key.
  Result<std::string> Get(const std::string& iss, const std::string& zone_id, std::string_view secret_key);
  // A fresh token, not kept.
  Result<std::string> Sign(const std::string& iss, const std::string& zone_id, std::string_view secret_key) const;
  // Key of the tokens of a zone with this secret key.
  std::string Key(std::string_view secret_key) const { return salt_ + std::string(secret_key); }
  const std::string& salt() const { return salt_; }
  // Tokens signed so far (the cache spares the others).
  uint64_t signed_count() const;

 private:
  std::string salt_;
  mutable std::mutex mu_;
  struct Entry {
    std::string key_digest, token;
  };
  std::map<std::string, Entry> cache_;  // "<iss>\n<zone id>" -> entry
  mutable uint64_t signed_ = 0;
};

}  // namespace tarni::utils::jwt
