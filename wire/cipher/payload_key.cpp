/*
 * Turns a name into an AES key and runs data through AES in ECB mode without changing its length.
 * SegmentCipher joins the steps: PayloadKey hashes the name, BlockCipher::Create keys an OpenSSL
 * context for one direction, and Apply pushes the bytes through it. With ECB and no padding,
 * nothing carries over between successful Apply calls, so one context can serve many payloads.
 * OpenSSL failures come back as false or null.
 */
#include "wire/cipher/payload_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tarni::wire::cipher {

namespace {

// The protocol's built-in values (they must not change).
constexpr char kKeyMaterial[] = "sZNnJ4dQnG0T3ttOXI3Z5zY5DpUBJdt90PjyCRdGkxxZphNk";
constexpr char kPayloadIv[] = "HrklfIGRBqFwbCJg";
// sizeof counts the terminating NUL, which must stay out of the digest and the IV text, hence the
// - 1 wherever these arrays are used.
static_assert(sizeof(kKeyMaterial) - 1 == 48);
static_assert(sizeof(kPayloadIv) - 1 == 16);

}  // namespace

bool PayloadKey(std::string_view name, uint8_t out[kPayloadKeyLen]) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // The name is hashed before the key material; the other order gives a different key. out is
  // written only after every step succeeds.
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

std::unique_ptr<BlockCipher> BlockCipher::Create(const uint8_t* key, size_t key_len, bool decrypt) {
  const EVP_CIPHER* type = key_len == 16 ? EVP_aes_128_ecb() : key_len == 32 ? EVP_aes_256_ecb() : nullptr;
  if (!type || !key) return nullptr;
  std::unique_ptr<BlockCipher> c(new BlockCipher());
  c->ctx_ = EVP_CIPHER_CTX_new();
  // Padding must be off: Apply never finalizes the context and expects as many bytes back as it
  // put in.
  if (!c->ctx_ || EVP_CipherInit_ex(c->ctx_, type, nullptr, key, nullptr, decrypt ? 0 : 1) != 1 ||
      EVP_CIPHER_CTX_set_padding(c->ctx_, 0) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return c;
}

BlockCipher::~BlockCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool BlockCipher::Apply(const uint8_t* in, size_t len, uint8_t* out) {
  if (len > 0 && (!in || !out)) return false;
  const size_t whole = len - len % 16;
  // ECB blocks are independent: long data goes through in pieces that fit an int.
  constexpr size_t kPiece = size_t(1) << 30;
  // kPiece is a multiple of 16, so every piece ends on a block boundary.
  for (size_t at = 0; at < whole; at += kPiece) {
    const size_t n = std::min(kPiece, whole - at);
    int got = 0;
    if (EVP_CipherUpdate(ctx_, out + at, &got, in + at, static_cast<int>(n)) != 1 || got != static_cast<int>(n)) {
      ERR_clear_error();
      return false;
    }
  }
  // For len 1000, whole is 992 and these are the last 8 bytes; in place they are already there.
  if (len > whole && in != out) std::memmove(out + whole, in + whole, len - whole);
  return true;
}

bool SegmentCipher(std::string_view name, std::string_view in, bool decrypt, std::string& out) {
  uint8_t key[32] = {0};  // the digest, then zeros
  if (!PayloadKey(name, key)) return false;
  std::unique_ptr<BlockCipher> c = BlockCipher::Create(key, sizeof key, decrypt);
  OPENSSL_cleanse(key, sizeof key);
  if (!c) return false;
  // Apply needs out at full size; in must not view out's own storage, which this overwrites.
  out.assign(in.size(), '\0');
  return c->Apply(reinterpret_cast<const uint8_t*>(in.data()), in.size(), reinterpret_cast<uint8_t*>(out.data()));
}

}  // namespace tarni::wire::cipher
