// Known answers of the digest, payload keys, payload ciphers and CRC-32.
// Expected values were computed with the openssl command line
// (openssl dgst -sha1/-md5, openssl enc -aes-*-ecb -nopad) and, for the
// CRC, by a bit-by-bit reference (the catalogue check value of "123456789").
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ubex/encryption.h"

namespace tarni::ubex {
namespace {

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

// Plaintext 00 01 .. 1f followed by 8 bytes that travel unciphered.
std::vector<uint8_t> Plain(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(Digest, Sha1AndAuthDigestKnownAnswers) {
  char out[41];
  sha1_str("seg-1", out);
  EXPECT_STREQ(out, "9b531f03647d810685466b3e1dcfd6ee8525b697");
  ASSERT_EQ(ubex_gen_auth("seg-1", out), 0);
  EXPECT_STREQ(out, "e4c213aebaeb21896153be362a15038b8e11206a");
  char again[41];
  ubex_gen_auth("seg-1", again);
  EXPECT_STREQ(out, again);
  ubex_gen_auth("seg-2", again);
  EXPECT_STRNE(out, again);
  EXPECT_EQ(ubex_gen_auth(nullptr, out), -1);
  EXPECT_EQ(ubex_gen_auth("x", nullptr), -1);
}

TEST(Crc32, Mpeg2KnownAnswers) {
  EXPECT_EQ(ubex_crc32("123456789", 9), 0x0376E6E7u);
  EXPECT_EQ(ubex_crc32("", 0), 0xFFFFFFFFu);
  EXPECT_EQ(ubex_crc32("abc", -1), 0xFFFFFFFFu);
}

TEST(PayloadKey, RuleByType) {
  uint8_t dk[64], div[64];
  ubex_default_key_iv(dk, div);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dk)).size(), 15u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(div)).size(), 14u);

  for (int type : {0, 3}) {
    uint8_t k[64], iv[64];
    std::memcpy(k, dk, 64);
    std::memcpy(iv, div, 64);
    EXPECT_EQ(ubex_generate_encrypt_key(type, "file-3", k, iv), 0);
    EXPECT_EQ(0, std::memcmp(k, dk, 64));
    EXPECT_EQ(0, std::memcmp(iv, div, 64));
  }
  for (int type : {1, 2, 5}) {
    uint8_t k[64], iv[64];
    ubex_default_key_iv(k, iv);
    ASSERT_EQ(ubex_generate_encrypt_key(type, "file-3", k, iv), 0);
    EXPECT_EQ(ToHex(k, 16), "395f55ea122b280db6a3c10c396c4085");
    EXPECT_EQ(ToHex(k + 16, 48), std::string(96, '0'));
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(iv)), 16u);
  }
  for (int type : {4, 6, -1}) {
    uint8_t k[64], iv[64];
    ubex_default_key_iv(k, iv);
    EXPECT_EQ(ubex_generate_encrypt_key(type, "file-3", k, iv), UBEX_ERR_INVALID);
    EXPECT_EQ(0, std::memcmp(k, dk, 64));
    EXPECT_EQ(0, std::memcmp(iv, div, 64));
  }
  for (int type = 0; type <= 5; ++type) {
    uint8_t k[64], iv[64];
    EXPECT_EQ(ubex_generate_encrypt_key(type, "", k, iv), UBEX_ERR_INVALID);
    EXPECT_EQ(ubex_generate_encrypt_key(type, nullptr, k, iv), UBEX_ERR_INVALID);
  }
}

struct CipherCase {
  int type;
  const char* name;  // null: the built-in default key
  const char* cipher32;
};

void PrintTo(const CipherCase& c, std::ostream* os) {
  *os << "type " << c.type << " " << (c.name ? c.name : "default key");
}

class CipherKnownAnswer : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CipherKnownAnswer, EnciphersWholeBlocksAndRoundTrips) {
  const CipherCase& c = GetParam();
  uint8_t key[64], iv[64];
  ubex_default_key_iv(key, iv);
  if (c.name) ubex_generate_encrypt_key(c.type, c.name, key, iv);

  std::vector<uint8_t> plain = Plain(40), out(40);
  auto* enc = PayloadCipher::Create(c.type, key, false);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(enc->Apply(plain.data(), 40, out.data()), 40);
  EXPECT_EQ(ToHex(out.data(), 32), c.cipher32);
  EXPECT_EQ(0, std::memcmp(out.data() + 32, plain.data() + 32, 8));  // tail unchanged

  // The receiver deciphers in place with its own context.
  auto* dec = PayloadCipher::Create(c.type, key, true);
  ASSERT_NE(dec, nullptr);
  ASSERT_EQ(dec->Apply(out.data(), 40, out.data()), 40);
  EXPECT_EQ(out, plain);

  // Short payloads travel unchanged.
  std::vector<uint8_t> s = Plain(15), so(15);
  EXPECT_EQ(enc->Apply(s.data(), 15, so.data()), 15);
  EXPECT_EQ(s, so);
  delete enc;
  delete dec;
}

const char kT1[] = "0b1e0cb6b3abc1c7bf3ddfce83971b8a3b1924a6cb74f19d507f5bf27c535103";
const char kT2[] = "55bc1b1fe0e13391a319d889f8aa26a447d7e48bfb62c3a74fd9650d31a47339";
const char kT3[] = "c1ae5e05fa38b2927005d7ef2374ea7f8bc3bc9ce2fd1bc905ae44a7400412e1";
const char kZero128[] = "7aca0fd9bcd6ec7c9f97466616e6a282358d5b59adb65d04107676586f473446";
const char kT5Zero[] = "8b346aa3d5cc3977add679b00de6c5a38c593ab7511c0fe755da2ad07d19936c";

INSTANTIATE_TEST_SUITE_P(
    Types, CipherKnownAnswer,
    ::testing::Values(CipherCase{1, "file-3", kT1}, CipherCase{2, "file-3", kT2},
                      CipherCase{3, "file-3", kT3}, CipherCase{4, nullptr, kT3},
                      CipherCase{5, "file-3", kT2},
                      // "z-27" derives a key starting with a zero byte: types 1
                      // and 2 cut it to nothing (all-zero key) on both sides,
                      // type 5 keeps it whole.
                      CipherCase{1, "z-27", kZero128}, CipherCase{5, "z-27", kT5Zero}),
    [](const ::testing::TestParamInfo<CipherCase>& i) {
      std::string n = "type" + std::to_string(i.param.type) + "_";
      for (const char* p = i.param.name ? i.param.name : "default"; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

// Each whole 16-byte block of a payload is enciphered on its own (ECB) and
// the last (length mod 16) bytes travel as they are, in every type.
TEST(PayloadCipher, WholeBlocksAreEncipheredAndTheTailTravelsUnchanged) {
  struct {
    int len;
    int blocks;
  } cases[] = {{15, 0}, {16, 1}, {31, 1}, {992, 62}, {1000, 62}};
  for (int type = 1; type <= 5; ++type) {
    uint8_t key[64], iv[64];
    ubex_default_key_iv(key, iv);
    ubex_generate_encrypt_key(type, "seg-5", key, iv);
    auto* enc = PayloadCipher::Create(type, key, false);
    ASSERT_NE(enc, nullptr) << type;
    for (auto& c : cases) {
      std::vector<uint8_t> in(c.len), out(c.len);
      for (int i = 0; i < c.len; ++i) in[i] = static_cast<uint8_t>(i * 13 + 1);
      ASSERT_EQ(enc->Apply(in.data(), c.len, out.data()), c.len);
      for (int blk = 0; blk < c.blocks; ++blk) {
        // The block enciphered alone gives the same bytes.
        uint8_t one[16];
        auto* fresh = PayloadCipher::Create(type, key, false);
        ASSERT_EQ(fresh->Apply(in.data() + 16 * blk, 16, one), 16);
        delete fresh;
        EXPECT_EQ(0, std::memcmp(one, out.data() + 16 * blk, 16)) << type << " " << c.len;
        EXPECT_NE(0, std::memcmp(in.data() + 16 * blk, out.data() + 16 * blk, 16));
      }
      const int tail = 16 * c.blocks;
      EXPECT_EQ(0, std::memcmp(in.data() + tail, out.data() + tail, c.len - tail))
          << type << " " << c.len;
    }
    delete enc;
  }
}

TEST(PayloadCipher, TypeZeroCopiesAndBadTypesAreRefused) {
  uint8_t key[64] = {};
  auto* p = PayloadCipher::Create(0, key, false);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> in = Plain(1000), out(1000);
  EXPECT_EQ(p->Apply(in.data(), 1000, out.data()), 1000);
  EXPECT_EQ(in, out);
  delete p;
  EXPECT_EQ(PayloadCipher::Create(6, key, false), nullptr);
  EXPECT_EQ(PayloadCipher::Create(-1, key, false), nullptr);
  EXPECT_EQ(PayloadCipher::Create(1, nullptr, false), nullptr);
}

TEST(PayloadCipher, ReusedContextEqualsFreshContextPerPacket) {
  // One context per session must give the bytes a new key schedule per
  // packet gives: every packet enciphered by a long-lived context equals the
  // same packet enciphered by a context made just for it.
  uint8_t key[64], iv[64];
  ubex_default_key_iv(key, iv);
  ubex_generate_encrypt_key(2, "seg-77", key, iv);
  auto* session = PayloadCipher::Create(2, key, false);
  ASSERT_NE(session, nullptr);
  for (int pkt = 0; pkt < 5; ++pkt) {
    std::vector<uint8_t> in(992 + pkt * 3), a(in.size()), b(in.size());
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + pkt);
    ASSERT_EQ(session->Apply(in.data(), static_cast<int>(in.size()), a.data()), static_cast<int>(in.size()));
    auto* fresh = PayloadCipher::Create(2, key, false);
    ASSERT_EQ(fresh->Apply(in.data(), static_cast<int>(in.size()), b.data()), static_cast<int>(in.size()));
    EXPECT_EQ(a, b);
    delete fresh;
  }
  delete session;
}

}  // namespace
}  // namespace tarni::ubex
