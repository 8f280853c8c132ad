#include "utils/utils/jwt/jwt.h"

#include <chrono>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tarni::utils::jwt {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string Base64UrlEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool Base64UrlDecode(std::string_view in, std::string* out) {
  out->clear();
  if (in.size() % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int d = DecodeChar(c);
    if (d < 0) return false;
    acc = (acc << 6) | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(char((acc >> bits) & 0xff));
    }
  }
  // Left-over bits must be zero (a canonical encoding).
  return (acc & ((1u << bits) - 1)) == 0;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Result<std::string> SignHS256(const nlohmann::json& claims, std::string_view key) {
  if (!claims.is_object()) return Error::Invalid("token claims are not a JSON object");
  static const std::string header = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string body;
  try {
    body = claims.dump();
  } catch (const std::exception& e) {  // a text that is not UTF-8
    return Error::Invalid(std::string("token claims cannot be encoded: ") + e.what());
  }
  std::string input = header + "." + Base64UrlEncode(body);
  return input + "." + Base64UrlEncode(HmacSha256(key, input));
}

namespace {

struct Parts {
  std::string_view signed_part;
  std::string sig;
  nlohmann::json claims;
};

Result<Parts> Split(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return Error::Invalid("token is not a compact JWT");
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return Error::Invalid("token is not a compact JWT");
  std::string header_text, payload_text;
  Parts p;
  if (!Base64UrlDecode(token.substr(0, a), &header_text) ||
      !Base64UrlDecode(token.substr(a + 1, b - a - 1), &payload_text) || !Base64UrlDecode(token.substr(b + 1), &p.sig))
    return Error::Invalid("token is not base64url");
  nlohmann::json header = nlohmann::json::parse(header_text, nullptr, false);
  if (!header.is_object()) return Error::Invalid("token header is not a JSON object");
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256")
    return Error::Invalid("token algorithm is not HS256");
  p.claims = nlohmann::json::parse(payload_text, nullptr, false);
  if (!p.claims.is_object()) return Error::Invalid("token claims are not a JSON object");
  p.signed_part = token.substr(0, b);
  return p;
}

}  // namespace

Result<nlohmann::json> ParseHS256(std::string_view token) {
  auto p = Split(token);
  if (!p.ok()) return p.error();
  return std::move(p->claims);
}

Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view key, const VerifyOptions& options) {
  auto p = Split(token);
  if (!p.ok()) return p.error();
  std::string want = HmacSha256(key, p->signed_part);
  if (p->sig.size() != want.size() || CRYPTO_memcmp(p->sig.data(), want.data(), want.size()) != 0)
    return Error::Make(ErrorKind::kPermission, "token signature is invalid");
  auto exp = p->claims.find("exp");
  if (exp == p->claims.end()) {
    if (options.require_exp) return Error::Invalid("token has no exp claim");
    return std::move(p->claims);
  }
  // NumericDate: seconds, possibly with a fraction. A token is good until
  // the second named by exp begins.
  if (!exp->is_number()) return Error::Invalid("token exp claim is not a number");
  const int64_t now = options.now != 0 ? options.now
                                       : std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
  const double expires = exp->get<double>();
  if (!(static_cast<double>(now) < expires))
    return Error::Make(ErrorKind::kPermission, "token has expired", kExpiredCode);
  return std::move(p->claims);
}

std::optional<std::string> SingleAudience(const nlohmann::json& claims) {
  auto it = claims.find("aud");
  if (it == claims.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array() && it->size() == 1 && (*it)[0].is_string()) return (*it)[0].get<std::string>();
  return std::nullopt;
}

Result<std::string> ZoneTokenCache::Sign(const std::string& iss, const std::string& zone_id,
                                         std::string_view secret_key) const {
  {
    std::lock_guard lk(mu_);
    ++signed_;
  }
  return SignHS256({{"iss", iss}, {"aud", zone_id}}, Key(secret_key));
}

Result<std::string> ZoneTokenCache::Get(const std::string& iss, const std::string& zone_id,
                                        std::string_view secret_key) {
  std::string digest = Sha256Hex(Key(secret_key));
  std::string slot = iss + "\n" + zone_id;
  {
    std::lock_guard lk(mu_);
    auto it = cache_.find(slot);
    if (it != cache_.end() && it->second.key_digest == digest) return it->second.token;
  }
  auto token = Sign(iss, zone_id, secret_key);
  if (!token.ok()) return token.error();
  std::lock_guard lk(mu_);
  cache_[slot] = Entry{digest, *token};
  return *token;
}

uint64_t ZoneTokenCache::signed_count() const {
  std::lock_guard lk(mu_);
  return signed_;
}

}  // namespace tarni::utils::jwt
