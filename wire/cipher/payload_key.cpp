#include "wire/cipher/payload_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tarni::wire::cipher {

namespace {

// The protocol's built-in values (they must not change).
constexpr char kKeyMaterial[] = "sZNnJ4dQnG0T3ttOXI3Z5zY5DpUBJdt90PjyCRdGkxxZphNk";
constexpr char kPayloadIv[] = "HrklfIGRBqFwbCJg";
static_assert(sizeof(kKeyMaterial) - 1 == 48);
static_assert(sizeof(kPayloadIv) - 1 == 16);

}  // namespace

bool PayloadKey(std::string_view name, uint8_t out[kPayloadKeyLen]) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), name.data(), name.size()) != 1 ||
      EVP_DigestUpdate(md.get(), kKeyMaterial, sizeof(kKeyMaterial) - 1) != 1 ||
      EVP_DigestFinal_ex(md.get(), d, &n) != 1 || n != kPayloadKeyLen) {
    return false;
  }
  std::memcpy(out, d, kPayloadKeyLen);
  return true;
}

std::string_view PayloadIv() { return std::string_view(kPayloadIv, sizeof(kPayloadIv) - 1); }

bool SegmentCipher(std::string_view name, std::string_view in, bool decrypt, std::string& out) {
  unsigned char key[32] = {0};  // the digest, then zeros
  if (!PayloadKey(name, key)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const bool keyed = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, decrypt ? 0 : 1) == 1 &&
                     EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
  std::memset(key, 0, sizeof(key));
  if (!keyed) return false;
  out.assign(in.size(), '\0');
  const size_t whole = in.size() - in.size() % 16;
  // ECB blocks are independent: long data goes through in pieces that fit an int.
  constexpr size_t kPiece = size_t(1) << 30;
  for (size_t at = 0; at < whole; at += kPiece) {
    const size_t n = std::min(kPiece, whole - at);
    int got = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + at), &got,
                         reinterpret_cast<const unsigned char*>(in.data() + at), static_cast<int>(n)) != 1 ||
        got != static_cast<int>(n)) {
      return false;
    }
  }
  std::memcpy(out.data() + whole, in.data() + whole, in.size() - whole);
  return true;
}

}  // namespace tarni::wire::cipher
