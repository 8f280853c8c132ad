/*
 * Exercises the segment cipher through CipherChunk and GenKey and compares its output with
 * independent calculations. Round trips over several lengths show that size and tail are kept,
 * while the refusal of an empty id and the mapping from type name to variant are checked on their
 * own. The default variant is also deciphered with the ubex payload cipher, and single blocks of
 * both variants are rebuilt with raw OpenSSL from the key that GenKey returns, so a change of key
 * derivation or chaining shows up here.
 */
#include "archive/store/cipher.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "archive/store/tests/test_files.h"
#include "ubex/encryption.h"

namespace tarni::archive::store {
namespace {

using testfiles::RandomBytes;


// One block through an ECB cipher under `key`, with raw EVP.
std::string EcbBlock(const EVP_CIPHER* c, const uint8_t* key, std::string_view block, bool enc) {
  // The smart pointer frees the context on return, and the failed EXPECTs do not leave the
  // function early.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), c, nullptr, key, nullptr, enc ? 1 : 0), 1);
  // With padding on, a decrypting update would hold back the last full block. Without it the 16
  // bytes come out of the single update, so no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(16, '\0');
  int n = 0;
  // Reads exactly 16 bytes whatever the size of the view, so callers must pass a full block.
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                             reinterpret_cast<const unsigned char*>(block.data()), 16), 1);
  return out;
}

const CipherVariant kBoth[] = {CipherVariant::kDefault, CipherVariant::kSm4};

TEST(SegmentCipher, KeepsLengthAndTheTailAndRoundTrips) {
  const std::string id = "64f0a1b2c3d4e5f607182930-1";
  for (auto v : kBoth) {
    // The lengths lie around the 16-byte block: nothing, a tail alone, one exact block, and blocks
    // with a tail. 100003 is 6250 blocks and 3 bytes over.
    for (size_t len : {0u, 15u, 16u, 17u, 31u, 4096u, 100003u}) {
      std::string plain = RandomBytes(len, static_cast<unsigned>(len));
      auto enc = CipherChunk(v, id, plain, CipherMode::kEncrypt);
      ASSERT_TRUE(enc.ok()) << enc.error();
      ASSERT_EQ(enc->size(), len);
      // For length 31 this gives 16: one block is enciphered and the last 15 bytes stay plain.
      const size_t whole = len - len % 16;
      EXPECT_EQ(enc->substr(whole), plain.substr(whole)) << "the tail is copied";
      // Below 16 bytes nothing is enciphered, so input and output are equal and the inequality
      // would fail.
      if (whole) {
        EXPECT_NE(enc->substr(0, 16), plain.substr(0, 16));
      }
      auto dec = CipherChunk(v, id, *enc, CipherMode::kDecrypt);
      ASSERT_TRUE(dec.ok());
      EXPECT_EQ(*dec, plain) << "variant " << int(v) << " length " << len;
    }
  }
}

TEST(SegmentCipher, EmptyIdFails) {
  for (auto v : kBoth) {
    auto r = CipherChunk(v, "", "0123456789abcdef", CipherMode::kEncrypt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "secret cannot be empty");
    EXPECT_FALSE(GenKey(v, "").ok());
  }
}

TEST(SegmentCipher, VariantChoice) {
  EXPECT_EQ(CipherForType("sm4"), CipherVariant::kSm4);
  // The match is exact and case-sensitive: "SM4" in capitals falls back to the default, as does an
  // empty name.
  for (auto t : {"default", "SM4", "aes", ""}) EXPECT_EQ(CipherForType(t), CipherVariant::kDefault) << t;
  // The build option picks the variant of this build.
  EXPECT_EQ(BuildEncryptType(), TARNI_ARCHIVE_EXPECT_ENCRYPT_TYPE);
  EXPECT_EQ(SegmentCipher(), CipherForType(TARNI_ARCHIVE_EXPECT_ENCRYPT_TYPE));
}

TEST(SegmentCipher, DefaultIsUbexTypeFive) {
  const std::string id = "5f1e2d3c4b5a69788796a5b4-3";
  // 809 bytes: 50 whole blocks and a 9-byte tail, so the library's cipher must agree on the tail
  // too.
  std::string plain = RandomBytes(50 * 16 + 9, 7);
  auto enc = CipherChunk(CipherVariant::kDefault, id, plain, CipherMode::kEncrypt);
  ASSERT_TRUE(enc.ok());

  // A node deciphers it with the library's own type-5 payload cipher.
  uint8_t key[UBEX_KEY_LEN] = {0}, iv[UBEX_IV_LEN] = {0};
  ASSERT_EQ(ubex_generate_encrypt_key(5, id.c_str(), key, iv), 0);
  std::unique_ptr<ubex::PayloadCipher> c(ubex::PayloadCipher::Create(5, key, true));
  ASSERT_TRUE(c);
  std::string back(enc->size(), '\0');
  ASSERT_EQ(c->Apply(enc->data(), static_cast<int>(enc->size()), back.data()), static_cast<int>(enc->size()));
  EXPECT_EQ(back, plain);

  // The construction itself: the 16-byte key zero-extended to 32 bytes,
  // AES-256 on each block on its own.
  auto k = GenKey(CipherVariant::kDefault, id);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(std::memcmp(k->data(), key, 16), 0);
  // AES-256 reads 32 key bytes, so the upper 16 must be present and zero.
  uint8_t k32[32] = {0};
  std::memcpy(k32, k->data(), 16);
  // Taking the second block, not the first, also shows that nothing from block 1 enters it.
  EXPECT_EQ(enc->substr(16, 16), EcbBlock(EVP_aes_256_ecb(), k32, plain.substr(16, 16), true));
}

TEST(SegmentCipher, EqualBlocksShowTheModes) {
  const std::string id = "aa-1";
  std::string two(32, 'Q');
  auto d = CipherChunk(CipherVariant::kDefault, id, two, CipherMode::kEncrypt);
  auto s = CipherChunk(CipherVariant::kSm4, id, two, CipherMode::kEncrypt);
  ASSERT_TRUE(d.ok() && s.ok());
  EXPECT_EQ(d->substr(0, 16), d->substr(16, 16)) << "no chaining in the default variant";
  EXPECT_NE(s->substr(0, 16), s->substr(16, 16)) << "CBC in the SM4 variant";
  // CBC: block 2 = SM4(P2 xor C1) under the derived key.
  auto k = GenKey(CipherVariant::kSm4, id);
  ASSERT_TRUE(k.ok());
  std::string x(16, '\0');
  // Undoes the chaining by hand: the second plain block is mixed with the first cipher block, so
  // one ECB call must give the second cipher block without knowing the IV.
  for (int i = 0; i < 16; ++i) x[i] = static_cast<char>(two[16 + i] ^ (*s)[i]);
  EXPECT_EQ(s->substr(16, 16), EcbBlock(EVP_sm4_ecb(), k->data(), x, true));
  // Each call restarts the chain: enciphering the halves apart gives the same first block twice.
  auto h1 = CipherChunk(CipherVariant::kSm4, id, two.substr(0, 16), CipherMode::kEncrypt);
  auto h2 = CipherChunk(CipherVariant::kSm4, id, two.substr(16), CipherMode::kEncrypt);
  ASSERT_TRUE(h1.ok() && h2.ok());
  EXPECT_EQ(*h1, *h2);
  // Different segment ids give different keys.
  auto other = CipherChunk(CipherVariant::kDefault, "aa-2", two, CipherMode::kEncrypt);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *d);
}

}  // namespace
}  // namespace tarni::archive::store
