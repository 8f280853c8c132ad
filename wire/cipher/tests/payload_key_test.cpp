#include "wire/cipher/payload_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

// The block cipher takes 16- and 32-byte keys only, keeps every length and
// its tail, ciphers in place, and one context serves many payloads: its
// output for a block is that of a fresh context.
TEST(PayloadKeyTest, BlockCipherKeysLengthsAndReuse) {
  const uint8_t key[32] = {1, 2, 3};
  EXPECT_EQ(BlockCipher::Create(key, 24, false), nullptr);
  EXPECT_EQ(BlockCipher::Create(key, 0, false), nullptr);
  EXPECT_EQ(BlockCipher::Create(nullptr, 32, false), nullptr);
  for (size_t key_len : {16u, 32u}) {
    auto enc = BlockCipher::Create(key, key_len, false);
    auto dec = BlockCipher::Create(key, key_len, true);
    ASSERT_TRUE(enc && dec) << key_len;
    for (size_t len : {0u, 15u, 16u, 992u, 1000u}) {
      std::vector<uint8_t> in(len), out(len), again(len);
      for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i * 13 + 1);
      ASSERT_TRUE(enc->Apply(in.data(), len, out.data())) << len;
      const size_t whole = len - len % 16;
      EXPECT_TRUE(std::equal(in.begin() + whole, in.end(), out.begin() + whole)) << len;
      if (whole) {
        auto fresh = BlockCipher::Create(key, key_len, false);
        uint8_t one[16];
        ASSERT_TRUE(fresh->Apply(in.data() + whole - 16, 16, one));
        EXPECT_EQ(0, std::memcmp(one, out.data() + whole - 16, 16)) << len;
      }
      again = out;
      ASSERT_TRUE(dec->Apply(again.data(), len, again.data())) << len;
      EXPECT_EQ(again, in) << len;
    }
  }
  // The stored segments' cipher is the block cipher under the payload key
  // zero-extended to 32 bytes.
  uint8_t k32[32] = {0};
  ASSERT_TRUE(PayloadKey(kId, k32));
  auto c = BlockCipher::Create(k32, 32, false);
  const std::string plain(16, 'A');
  uint8_t out[16];
  ASSERT_TRUE(c->Apply(reinterpret_cast<const uint8_t*>(plain.data()), 16, out));
  EXPECT_EQ(Hex(out, 16), "35609a1f43753c81f2f31dc1e8346cd2");
}

}  // namespace
}  // namespace tarni::wire::cipher
