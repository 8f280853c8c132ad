#pragma once
// Compact JSON web tokens signed with HMAC-SHA256, the only algorithm these
// programs accept.
//
//   std::string t = SignHS256({{"iss", "tarni"}, {"aud", "zone1"}}, key);
//   nlohmann::json claims;
//   if (auto err = VerifyHS256(t, key, &claims); !err.empty()) ... refuse ...
//
// The header is always {"alg":"HS256","typ":"JWT"}; claims are written with
// their keys in sorted order, so equal claims and key give the same token.
// Verification reads the header and refuses every algorithm but "HS256"
// (also "none" and other HMAC sizes) before it looks at the signature.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarni::transfer::rpc {

// Unpadded base64url.
std::string Base64UrlEncode(std::string_view bytes);
// Empty optional-like: returns false when the text is not unpadded base64url.
bool Base64UrlDecode(std::string_view text, std::string* out);

// HMAC-SHA256 of `data` with `key` (32 raw bytes).
std::string HmacSha256(std::string_view key, std::string_view data);

// The signed token; the claims must be a JSON object.
std::string SignHS256(const nlohmann::json& claims, std::string_view key);

// "" and the claims object in *claims, or the reason of the refusal.
std::string VerifyHS256(std::string_view token, std::string_view key, nlohmann::json* claims);

}  // namespace tarni::transfer::rpc
