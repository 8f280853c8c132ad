/*
 * Enciphers and deciphers stored segments with one of two ciphers, picked by the caller as a
 * CipherVariant. CipherChunk is the entry point: it checks the secret and passes the data either
 * to SM4 in CBC mode, done here with OpenSSL, or to the AES cipher of the wire code. Keys are
 * derived from the secret anew on each call and no state is kept between calls.
 */
#include "archive/store/cipher.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "wire/cipher/payload_key.h"

#ifndef TARNI_ARCHIVE_ENCRYPT_TYPE
#error "TARNI_ARCHIVE_ENCRYPT_TYPE is set by archive/store/CMakeLists.txt"
#endif

namespace tarni::archive::store {

using utils::Error;
using utils::Result;

namespace {

// Fixed values of the SM4 variant (48 letters and digits; 16 for the IV).
// They obfuscate stored segments; they are not a secret.
constexpr char kSm4KeyMaterial[] = "q7WcR2mKx9TnB4vLp0ZsJ8dHf3YgN6aEu1XoC5iMt2PrVbQk";
constexpr char kSm4Iv[] = "Lm4Xq8ZtR2vN6pKc";
// The sizes leave out the closing zero byte. SM4 in CBC mode reads exactly 16 IV bytes. Changing
// either value would keep existing SM4 segments from deciphering to their original data.
static_assert(sizeof(kSm4KeyMaterial) - 1 == 48);
static_assert(sizeof(kSm4Iv) - 1 == 16);

Error EmptySecret() { return Error::Invalid("secret cannot be empty"); }

// Hashes the secret followed by the material, in that order. An MD5 digest has 16 bytes, just the
// length of an SM4 key.
Result<std::array<uint8_t, 16>> Md5Key(std::string_view secret, std::string_view material) {
  std::array<uint8_t, 16> key{};
  unsigned n = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char d[EVP_MAX_MD_SIZE];
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), secret.data(), secret.size()) != 1 ||
      EVP_DigestUpdate(md.get(), material.data(), material.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), d, &n) != 1 || n != 16) {
    return Error::Internal("MD5 digest failed");
  }
  std::memcpy(key.data(), d, 16);
  return key;
}

// Serves GenKey only; DefaultCipher hands the secret itself to the wire code.
Result<std::array<uint8_t, 16>> DefaultKey(std::string_view secret) {
  std::array<uint8_t, 16> out{};
  if (!wire::cipher::PayloadKey(secret, out.data())) return Error::Internal("segment key derivation failed");
  return out;
}

Result<std::string> DefaultCipher(std::string_view secret, std::string_view data, CipherMode mode) {
  // The payload cipher of the Ubex protocol's type 5, so a node deciphers the
  // segment as one it received.
  std::string out;
  if (!wire::cipher::SegmentCipher(secret, data, mode == CipherMode::kDecrypt, out))
    return Error::Internal("AES cipher failed");
  return out;
}

// The output is as long as the input, in both directions. Only whole 16-byte blocks go through the
// cipher and the rest is copied as it is: of 100 bytes, 96 are enciphered and 4 copied.
Result<std::string> Sm4Cipher(std::string_view secret, std::string_view data, CipherMode mode) {
  auto key = Md5Key(secret, std::string_view(kSm4KeyMaterial, sizeof(kSm4KeyMaterial) - 1));
  if (!key.ok()) return key.error();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const int enc = mode == CipherMode::kEncrypt ? 1 : 0;
  // Padding is turned off to keep the length. As only whole blocks are fed in, each update returns
  // all its bytes and no final call is needed.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key->data(),
                                reinterpret_cast<const unsigned char*>(kSm4Iv), enc) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Error::Internal("SM4 cipher set-up failed");
  }
  std::string out(data.size(), '\0');
  const size_t whole = data.size() - data.size() % 16;
  constexpr size_t kPiece = size_t(1) << 30;  // multiple of 16; the CBC chain carries over
  for (size_t at = 0; at < whole; at += kPiece) {
    size_t n = std::min(kPiece, whole - at);
    int got = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + at), &got,
                         reinterpret_cast<const unsigned char*>(data.data() + at), static_cast<int>(n)) != 1 ||
        got != static_cast<int>(n)) {
      return Error::Internal("SM4 cipher failed");
    }
  }
  std::memcpy(out.data() + whole, data.data() + whole, data.size() - whole);
  return out;
}

}  // namespace

// The match is exact: "SM4" in capitals, an empty name or an unknown one selects the default.
CipherVariant CipherForType(std::string_view encrypt_type) {
  return encrypt_type == "sm4" ? CipherVariant::kSm4 : CipherVariant::kDefault;
}

std::string_view BuildEncryptType() { return TARNI_ARCHIVE_ENCRYPT_TYPE; }

Result<std::array<uint8_t, 16>> GenKey(CipherVariant v, std::string_view secret) {
  if (secret.empty()) return EmptySecret();
  if (v == CipherVariant::kSm4) return Md5Key(secret, std::string_view(kSm4KeyMaterial, sizeof(kSm4KeyMaterial) - 1));
  return DefaultKey(secret);
}

// With SM4 each call starts again from the fixed IV, so data must be deciphered in the same pieces
// in which it was enciphered. The check for zero bytes in the secret is made here but not in
// GenKey.
Result<std::string> CipherChunk(CipherVariant v, std::string_view secret, std::string_view data, CipherMode mode) {
  if (secret.empty()) return EmptySecret();
  if (secret.find('\0') != std::string_view::npos) return Error::Invalid("secret holds a NUL byte");
  return v == CipherVariant::kSm4 ? Sm4Cipher(secret, data, mode) : DefaultCipher(secret, data, mode);
}

}  // namespace tarni::archive::store
