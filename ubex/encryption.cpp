// Authorisation digest, payload keys, payload ciphers and CRC-32.
#include "ubex/encryption.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "wire/cipher/payload_key.h"

#define UBEX_UNIT "encryption"
#include "ubex/ulog.h"

namespace {

// The protocol's built-in values, shared by every client application and
// node (they must not change). They obfuscate; they are not secrets. Kept
// here only (the payload key material is in wire/cipher), and never logged.
constexpr char kSecretSalt[] =
    "pwS3LOqVQIO7Kfkc5Fqkcv5AvJAH4aYQmy3pJmVXQ5Dkd/TTtVDKQJxYnZVhLgr72YzS6qrwctfKD2daAW+DzA==";
// The default key and IV of every new session, on both back ends: cipher
// types 3 and 4 encipher under them, so a segment put over one back end and
// got over the other (or deciphered from storage) needs the same texts.
constexpr char kDefaultKey[] = "Tq7mWd2KfX9pLzR";
constexpr char kDefaultIv[] = "Hn4cVb8JsE1uYo";
static_assert(sizeof(kSecretSalt) - 1 == 88);
static_assert(sizeof(kDefaultKey) - 1 == 15);
static_assert(sizeof(kDefaultIv) - 1 == 14);

void ToHex(const unsigned char* d, unsigned n, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  out[2 * n] = 0;
}

struct CrcTable {
  uint32_t t[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
      t[i] = c;
    }
  }
};

}  // namespace

extern "C" {

void sha1_str(const char* text, char* out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_Digest(text, std::strlen(text), md, &n, EVP_sha1(), nullptr) != 1 || n != 20) {
    // Only an unusable crypto library gets here; an empty digest never
    // matches a client's.
    out[0] = 0;
    return;
  }
  ToHex(md, n, out);
}

int ubex_gen_auth(const char* name, char* out) {
  if (!name || !out) return -1;
  char inner[41];
  sha1_str(name, inner);
  // "%s:%s" of the inner digest and the salt: 40 + 1 + 88 + 1 bytes.
  char joined[41 + sizeof(kSecretSalt)];
  std::snprintf(joined, sizeof(joined), "%s:%s", inner, kSecretSalt);
  sha1_str(joined, out);
  return 0;
}

int ubex_generate_encrypt_key(int type, const char* name, uint8_t* key, uint8_t* iv) {
  if (!name || !*name || !key || !iv) return UBEX_ERR_INVALID;
  UBEX_LOG(tarni::ubex::kLogInfo, "generate encrypt key, type:%d, fn:%s\n", type, name);
  switch (type) {
    case 0:
    case 3:
      return 0;
    case 1:
    case 2:
    case 5: {
      // The key rule the archive programs share (wire/cipher).
      if (!tarni::wire::cipher::PayloadKey(name, key)) return UBEX_ERR_RESOURCE;
      const std::string_view payload_iv = tarni::wire::cipher::PayloadIv();
      std::memset(iv, 0, UBEX_IV_LEN);
      std::memcpy(iv, payload_iv.data(), payload_iv.size());
      return 0;
    }
    default:
      return UBEX_ERR_INVALID;
  }
}

void ubex_default_key_iv(uint8_t* key, uint8_t* iv) {
  if (key) {
    std::memset(key, 0, UBEX_KEY_LEN);
    std::memcpy(key, kDefaultKey, sizeof(kDefaultKey) - 1);
  }
  if (iv) {
    std::memset(iv, 0, UBEX_IV_LEN);
    std::memcpy(iv, kDefaultIv, sizeof(kDefaultIv) - 1);
  }
}

uint32_t ubex_crc32(const void* data, int64_t len) {
  static const CrcTable table;
  uint32_t c = 0xFFFFFFFFu;
  if (len <= 0 || !data) return c;
  auto* p = static_cast<const uint8_t*>(data);
  for (int64_t i = 0; i < len; ++i) c = (c << 8) ^ table.t[((c >> 24) ^ p[i]) & 0xFF];
  return c;
}

void EVPOSSL_Init(void) {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
                      nullptr);
}

}  // extern "C"

namespace tarni::ubex {

PayloadCipher* PayloadCipher::Create(int type, const uint8_t* key, bool decrypt) {
  if (type < 0 || type > 5 || !key) return nullptr;
  auto* p = new (std::nothrow) PayloadCipher();
  if (!p) return nullptr;
  p->type_ = type;
  if (type == 0) return p;
  uint8_t buf[32] = {};
  size_t keyLen = 32;
  if (type == 3 || type == 5) {
    std::memcpy(buf, key, 32);
  } else {
    // Types 1, 2, 4 key with the session key read as a zero-terminated
    // text, exactly as the sending side does.
    const size_t n = strnlen(reinterpret_cast<const char*>(key), 64);
    if (type == 1) keyLen = 16;
    std::memcpy(buf, key, std::min(n, keyLen));
  }
  p->block_ = wire::cipher::BlockCipher::Create(buf, keyLen, decrypt);
  OPENSSL_cleanse(buf, sizeof(buf));
  if (!p->block_) {
    delete p;
    return nullptr;
  }
  return p;
}

PayloadCipher::~PayloadCipher() = default;

int PayloadCipher::Apply(const void* src, int len, void* dst) {
  if (len < 0) return -1;
  if (type_ == 0) {
    if (len > 0 && src != dst) std::memmove(dst, src, len);
    return len;
  }
  return block_->Apply(static_cast<const uint8_t*>(src), size_t(len), static_cast<uint8_t*>(dst)) ? len : -1;
}

}  // namespace tarni::ubex
