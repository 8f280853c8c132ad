#pragma once
// The HS256 tokens of utils/utils/jwt, in the text-error form the transfer
// service's callers use ("" when the token verifies).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/utils/jwt/jwt.h"

namespace tarni::transfer::rpc {

using utils::jwt::Base64UrlDecode;
using utils::jwt::Base64UrlEncode;
using utils::jwt::HmacSha256;

// The signed token, "" when the claims cannot be encoded.
inline std::string SignHS256(const nlohmann::json& claims, std::string_view key) {
  auto r = utils::jwt::SignHS256(claims, key);
  return r.ok() ? *r : std::string();
}

// "" and the claims object in *claims, or the reason of the refusal.
inline std::string VerifyHS256(std::string_view token, std::string_view key, nlohmann::json* claims) {
  auto r = utils::jwt::VerifyHS256(token, key);
  if (!r.ok()) return r.error().message;
  if (claims) *claims = std::move(*r);
  return {};
}

}  // namespace tarni::transfer::rpc
