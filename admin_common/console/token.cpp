/*
 * Issues the consoles' signed tokens and decides whether a request's bearer header is accepted.
 * The header is split and its token validated against the key, which yields either the claims or a
 * 401 error with a log line. Expiry is then read from those claims and compared with the renewal
 * window. Signing and checking share the key held by the repo, so a token passes only under the
 * key that signed it.
 */
#include "admin_common/console/token.h"

#include <chrono>

#include "manager/login/authenticator.h"
#include "utils/utils/jwt/jwt.h"

namespace tarni::admin::console {

namespace {
// Zero means the current time, so 0 cannot be passed as a real moment.
int64_t Now(int64_t now) {
  if (now != 0) return now;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

utils::Result<std::pair<std::string, int64_t>> TokenRepo::New(const std::string& iss, int64_t now) const {
  // The clock is read once, so the signing time and the returned expiry start from the same
  // second.
  now = Now(now);
  auto t = manager::login::SignPrivilegedToken(iss, key_, now);
  if (!t.ok()) return t.error();
  if (t->empty()) return utils::Error::Internal("token is empty");
  return std::make_pair(*t, now + manager::login::kPrivilegedTokenSeconds);
}

utils::Result<nlohmann::json> TokenRepo::Validate(const std::string& token, int64_t now) const {
  now = Now(now);
  // A token without "exp" is accepted here; one that has it is checked against now.
  auto claims = utils::jwt::VerifyHS256(token, key_, {.require_exp = false, .now = now});
  if (!claims.ok()) {
    if (claims.error().code == utils::jwt::kExpiredCode) return utils::Error::Make(utils::ErrorKind::kPermission, "token is expired");
    return claims.error();
  }
  if (claims->contains("nbf")) {
    const auto& nbf = (*claims)["nbf"];
    // The bound is strict: with nbf 1000 the token is refused at 1000 and accepted from 1001. A
    // value that is not a number is refused too.
    if (!nbf.is_number() || now <= nbf.get<double>())
      return utils::Error::Make(utils::ErrorKind::kPermission, "token is not yet valid");
  }
  return claims;
}

BearerResult CheckBearer(const std::string& header_value, const TokenRepo& tokens) {
  BearerResult r;
  if (header_value.empty()) {
    r.error = ConsoleError{401, kUnauthorized, "No authorization header"};
    r.log = "[TarniAdminAuthMiddleware] No authorization header";
    return r;
  }
  // Split at every blank: "Bearer  x" gives three parts and is refused.
  std::vector<std::string> parts;
  // "Bearer x" gives "Bearer" and "x"; a trailing blank adds an empty third part and so fails the
  // count.
  size_t start = 0;
  while (true) {
    size_t sp = header_value.find(' ', start);
    parts.push_back(header_value.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  if (parts.size() != 2 || parts[0] != "Bearer") {
    r.error = ConsoleError{401, kUnauthorized, "Authorization header is malformat"};
    r.log = "[TarniAdminAuthMiddleware] Authorization header is malformat";
    return r;
  }
  auto claims = tokens.Validate(parts[1]);
  if (!claims.ok()) {
    r.error = ConsoleError{401, kUnauthorized, claims.error().message};
    r.log = "[TarniAdminAuthMiddleware] Unauthorized Error = " + claims.error().message;
    return r;
  }
  r.claims = std::move(*claims);
  return r;
}

std::optional<int64_t> ExpiryOf(const nlohmann::json& claims) {
  auto it = claims.find("exp");
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  // A fractional expiry is cut to whole seconds: 1800.9 becomes 1800.
  return static_cast<int64_t>(it->get<double>());
}

// With exp 1000, now 700 leaves exactly 300 s and gives false, while 701 gives true. An expired
// token gives true as well.
bool NeedsRenewal(int64_t exp, int64_t now) { return exp < now + kRenewBeforeSeconds; }

}  // namespace tarni::admin::console
