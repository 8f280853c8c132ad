#include "wire/cipher/payload_key.h"

#include <gtest/gtest.h>

#include <string>

namespace tarni::wire::cipher {
namespace {

std::string Hex(const void* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<const unsigned char*>(p)[i];
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

constexpr char kId[] = "64f0a1b2c3d4e5f607182930-1";

// Known answers: peers that do not run this code (older nodes and client
// applications) derive the same key and cipher the same bytes.
TEST(PayloadKeyTest, KnownKeyAndBlock) {
  uint8_t key[kPayloadKeyLen];
  ASSERT_TRUE(PayloadKey(kId, key));
  EXPECT_EQ(Hex(key, sizeof(key)), "e1ec1289c9458199c00e2b2be4efa8be");
  EXPECT_EQ(PayloadIv().size(), 16u);
  std::string out;
  ASSERT_TRUE(SegmentCipher(kId, std::string(16, 'A'), false, out));
  EXPECT_EQ(Hex(out.data(), out.size()), "35609a1f43753c81f2f31dc1e8346cd2");
}

// Every length keeps its size and its unciphered tail and comes back.
TEST(PayloadKeyTest, SegmentCipherKeepsLengthAndTail) {
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 33u, 4096u, 4111u}) {
    std::string plain(len, '\0');
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 7 + 3);
    std::string enc, dec;
    ASSERT_TRUE(SegmentCipher(kId, plain, false, enc));
    ASSERT_EQ(enc.size(), len);
    const size_t whole = len - len % 16;
    EXPECT_EQ(enc.substr(whole), plain.substr(whole)) << len;
    if (whole) EXPECT_NE(enc.substr(0, whole), plain.substr(0, whole)) << len;
    ASSERT_TRUE(SegmentCipher(kId, enc, true, dec));
    EXPECT_EQ(dec, plain) << len;
  }
}

}  // namespace
}  // namespace tarni::wire::cipher
