// Authorisation digest, payload keys, payload ciphers and CRC-32 of the
// Ubex library, on OpenSSL 3 EVP.
//
// The built-in salt, key material, IV text and session defaults below are
// fixed values that every client application and node must share. They
// obfuscate payloads; they are not a secret (cipher types 1 to 5 are not
// confidentiality). They are never logged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ubex/ubex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UBEX_KEY_LEN 64
#define UBEX_IV_LEN 64

/* SHA-1 of text as 40 lower-case hex characters and a zero (out: 41 bytes). */
void sha1_str(const char* text, char* out);
/* ubex_gen_auth is declared in ubex/ubex.h. */

/* Payload key rule. key and iv are the session's 64-byte buffers.
 * Types 0, 3: unchanged, 0. Types 1, 2, 5: MD5(name + key material) over
 * key[0..15], iv = the IV text zero-filled, 0. Type 4 and others: -500.
 * Empty or missing name: -500. */
int ubex_generate_encrypt_key(int type, const char* name, uint8_t* key, uint8_t* iv);

/* Fills a new session's key and iv (64 bytes each) with the built-in
 * default texts (15 and 14 characters), zero-filled. */
void ubex_default_key_iv(uint8_t* key, uint8_t* iv);

/* CRC-32/MPEG-2; len <= 0 gives 0xFFFFFFFF. */
uint32_t ubex_crc32(const void* data, int64_t len);

/* Loads the crypto library's ciphers, digests and configuration once. */
void EVPOSSL_Init(void);

#ifdef __cplusplus
}

#include <memory>

#include "wire/cipher/payload_key.h"

namespace tarni::ubex {

// The payload cipher of one session and direction, keyed once (one EVP
// context for the whole transfer instead of a key schedule per packet).
//
// Keys by type: 1 AES-128-ECB, 2 and 4 AES-256-ECB, each under the session
// key cut at its first zero byte and zero-padded; 3 and 5 AES-256-ECB under
// the first 32 key bytes as they are. Both directions use the same key, so
// a receiver of type 1, 2 or 4 whose derived key starts with a zero byte
// deciphers with the all-zero key the sender used. In every type the last
// (len mod 16) bytes travel unciphered: the block cipher of wire/cipher,
// which the archive's stored segments use too.
class PayloadCipher {
 public:
  // Null when the type is outside 0..5 or the context cannot be made or
  // keyed: the caller ends the transfer with an error (-498).
  static PayloadCipher* Create(int type, const uint8_t* key /*64*/, bool decrypt);
  ~PayloadCipher();
  PayloadCipher(const PayloadCipher&) = delete;
  PayloadCipher& operator=(const PayloadCipher&) = delete;

  // Enciphers or deciphers len bytes from src into dst (may be the same);
  // len on success, -1 when the cipher failed (end the transfer).
  int Apply(const void* src, int len, void* dst);
  int type() const { return type_; }

 private:
  PayloadCipher() = default;
  int type_ = 0;
  std::unique_ptr<wire::cipher::BlockCipher> block_;  // null for type 0
};

}  // namespace tarni::ubex
#endif
