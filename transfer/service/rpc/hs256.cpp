/*
 * Signs and checks JSON Web Tokens in the compact form header.claims.signature, using HMAC-SHA256.
 * Signing encodes header and claims as unpadded base64url and appends the MAC of that text.
 * Verifying recomputes the MAC over the token up to its second dot and gives the claims out only
 * when it matches. A refusal is returned as text; an empty text means that the token verified.
 */
#include "transfer/service/rpc/hs256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tarni::transfer::rpc {
namespace {
// The position of a character is its 6-bit value, so the order must agree with `DecodeChar`.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for everything outside the URL alphabet, which includes '+', '/' and the padding '='.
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
    // The casts matter where `char` is signed: a byte such as 0xff would otherwise extend into the
    // bits of its neighbours. "Man" becomes "TWFu".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // Left-over bytes give a short group without padding: one byte gives two characters ("M" becomes
  // "TQ"), two bytes give three.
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

// Accepts one spelling per value: "TQ" decodes to "M", but "TR" is refused because its four spare
// bits are not zero. After a failure `*out` may hold the bytes decoded so far.
bool Base64UrlDecode(std::string_view in, std::string* out) {
  out->clear();
  // A single left-over character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int d = DecodeChar(c);
    if (d < 0) return false;
    // Old bits are never masked off; they move out at the top, and at most the lowest 12 are still
    // in use.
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

std::string SignHS256(const nlohmann::json& claims, std::string_view key) {
  static const std::string header = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  // The MAC covers the encoded text, so the verifier needn't reproduce the same JSON formatting.
  std::string input = header + "." + Base64UrlEncode(claims.dump());
  return input + "." + Base64UrlEncode(HmacSha256(key, input));
}

std::string VerifyHS256(std::string_view token, std::string_view key, nlohmann::json* claims) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return "token is not a compact JWT";
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return "token is not a compact JWT";
  std::string header_text, payload_text, sig;
  if (!Base64UrlDecode(token.substr(0, a), &header_text) || !Base64UrlDecode(token.substr(a + 1, b - a - 1), &payload_text) ||
      !Base64UrlDecode(token.substr(b + 1), &sig))
    return "token is not base64url";
  // With exceptions off, bad JSON gives a discarded value, which the object check catches.
  nlohmann::json header = nlohmann::json::parse(header_text, nullptr, false);
  if (!header.is_object()) return "token header is not a JSON object";
  // The algorithm is fixed here and not chosen by the token, so one that names "none" is refused
  // before its signature is looked at.
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256")
    return "token algorithm is not HS256";
  std::string want = HmacSha256(key, token.substr(0, b));
  // The sizes are compared first because CRYPTO_memcmp reads `want.size()` bytes from both sides.
  // It takes the same time wherever the bytes differ.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0)
    return "token signature is invalid";
  nlohmann::json payload = nlohmann::json::parse(payload_text, nullptr, false);
  if (!payload.is_object()) return "token claims are not a JSON object";
  // `*claims` is written only on success, and a null pointer asks for the check alone.
  if (claims) *claims = std::move(payload);
  return {};
}

}  // namespace tarni::transfer::rpc
