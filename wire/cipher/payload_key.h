#pragma once
// The payload key of the Ubex protocol's cipher types 1, 2 and 5, which
// every client application, node and the archive programs share: MD5 of a
// name (a file's segment id) and the built-in key material. The archive
// stores segments enciphered with the type-5 cipher (SegmentCipher), so that
// a node serves a stored segment as one it received over Ubex.
//
// The key material and the IV text are fixed values that every peer must
// share. They obfuscate payloads; they are not a secret. Never logged.
//
//   uint8_t key[wire::cipher::kPayloadKeyLen];
//   if (!wire::cipher::PayloadKey(segment_id, key)) ... digest failed ...
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_cipher_ctx_st;  // OpenSSL's cipher context

namespace tarni::wire::cipher {

inline constexpr size_t kPayloadKeyLen = 16;

// MD5(name + key material) into out; false when the digest cannot be made.
bool PayloadKey(std::string_view name, uint8_t out[kPayloadKeyLen]);

// The IV text of the same cipher types (16 characters).
std::string_view PayloadIv();

// The type-5 cipher of a stored segment: AES-256-ECB on every whole 16-byte
// block on its own, under the payload key of `name` zero-extended to 32
// bytes; the last (size mod 16) bytes are copied as they are, so the length
// is kept. false when the key or the cipher fails (out is then unspecified).
bool SegmentCipher(std::string_view name, std::string_view in, bool decrypt, std::string& out);

// The cipher of every payload above and of the Ubex protocol's types 1 to 5:
// AES in ECB on every whole 16-byte block on its own, under a 16-byte key
// (AES-128) or a 32-byte one (AES-256); the last (len mod 16) bytes are
// copied as they are, so the length is kept. Keyed once for any number of
// payloads (one key schedule per transfer, not per packet).
class BlockCipher {
 public:
  // Null when key_len is neither 16 nor 32 or the context cannot be made or
  // keyed.
  static std::unique_ptr<BlockCipher> Create(const uint8_t* key, size_t key_len, bool decrypt);
  ~BlockCipher();
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;

  // len bytes from in to out (which may be the same memory); false when the
  // cipher failed (out is then unspecified).
  bool Apply(const uint8_t* in, size_t len, uint8_t* out);

 private:
  BlockCipher() = default;
  evp_cipher_ctx_st* ctx_ = nullptr;
};

}  // namespace tarni::wire::cipher
