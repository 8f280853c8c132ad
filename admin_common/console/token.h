#pragma once
// The consoles' tokens: HS256 compact tokens with "iss", "iat" and
// "exp" = iat + 1800, signed and checked with the console's key, and the
// bearer check and renewal both authentication middlewares run.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin_common/console/errors.h"
#include "utils/utils/http/server.h"
#include "utils/utils/status/status.h"

namespace tarni::admin::console {

// Renewal window: a token with less than this many seconds left is renewed.
inline constexpr int64_t kRenewBeforeSeconds = 300;

class TokenRepo {
 public:
  explicit TokenRepo(std::string key) : key_(std::move(key)) {}
  // The token for `iss` and its expiry (Unix seconds).
  utils::Result<std::pair<std::string, int64_t>> New(const std::string& iss, int64_t now = 0) const;
  // The claims of a token signed with the key whose "exp" (when present) has
  // not passed and whose "nbf" (when present) has; else the verifier's text.
  utils::Result<nlohmann::json> Validate(const std::string& token, int64_t now = 0) const;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// Steps shared by both middlewares: the header must be "Bearer <token>"
// (split at every blank: exactly two parts), and the token must validate.
struct BearerResult {
  nlohmann::json claims;
  std::optional<ConsoleError> error;  // 401/101 with the reason
  std::string log;                    // the level-3 line of a refusal
};
BearerResult CheckBearer(const std::string& header_value, const TokenRepo& tokens);

// The "exp" claim as Unix seconds; none when absent or not a number.
std::optional<int64_t> ExpiryOf(const nlohmann::json& claims);
// True when the token must be renewed: fewer than 300 s left.
bool NeedsRenewal(int64_t exp, int64_t now);

}  // namespace tarni::admin::console
