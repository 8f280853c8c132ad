#pragma once
// Ciphers of segment data. A segment of a file stored encrypted is enciphered
// chunk by chunk under a key derived from the segment id, so that a node can
// serve it like one it received itself:
//
//   default  the Ubex library's type-5 payload cipher: MD5(segment id + the
//            library's key material) zero-extended to 32 bytes, AES-256 on
//            every whole 16-byte block on its own
//   sm4      SM4-CBC under MD5(segment id + its own key material), a fixed
//            IV, the chain restarted on every call
//
// Both keep the length: a final part shorter than 16 bytes is copied as it is.
//
//   auto out = CipherChunk(SegmentCipher(), "64f0...-1", chunk, CipherMode::kEncrypt);
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/utils/status/status.h"

namespace tarni::archive::store {

enum class CipherMode { kEncrypt = 0, kDecrypt = 1 };
enum class CipherVariant { kDefault, kSm4 };

// The variant named by an encrypt type: exactly "sm4" selects SM4, anything
// else ("default", "SM4", "aes") the default variant.
CipherVariant CipherForType(std::string_view encrypt_type);

// The encrypt type this build was configured with (CMake TARNI_ARCHIVE_SM4:
// "sm4", else "default") and the variant it selects.
std::string_view BuildEncryptType();
inline CipherVariant SegmentCipher() { return CipherForType(BuildEncryptType()); }

// MD5(secret + the variant's key material); "secret cannot be empty" (kind
// kInvalidArgument) for an empty secret.
utils::Result<std::array<uint8_t, 16>> GenKey(CipherVariant v, std::string_view secret);

// Enciphers or deciphers `data` under the key of `secret`; same length out.
utils::Result<std::string> CipherChunk(CipherVariant v, std::string_view secret, std::string_view data,
                                       CipherMode mode);

}  // namespace tarni::archive::store
