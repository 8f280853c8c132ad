/*
 * Pins down the byte layout of the handshake, ack, data and close messages and the rules their
 * parsers apply. Most tests build a message with the library's builder, check its size or raw
 * bytes, then parse it and compare the fields. The checks at fixed offsets matter because a
 * builder and parser changed together would still agree with each other. Malformed input comes
 * from patching, cutting or extending a well-formed message, so each case departs from it in a
 * known place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ubex/message.h"
#include "ubex/ubex.h"

namespace tarni::ubex {
namespace {

// Builds a handshake body and trims the buffer to the length the builder returned, so body.size()
// is the encoded length. The defaults form an acceptable message; a refusal case therefore
// overrides only the values it is about.
std::vector<uint8_t> Hs(int method, const std::string& name, const std::string& auth = "",
                        int64_t size = 100, int32_t bs = 992) {
  std::vector<uint8_t> buf(kHsRequestBodyCap);
  HandshakeFields f;
  f.method = method;
  f.fileSize = size;
  f.blockSize = bs;
  f.name = name.data();
  f.nameLen = name.size();
  f.auth = reinterpret_cast<const uint8_t*>(auth.data());
  f.authLen = static_cast<int>(auth.size());
  int n = BuildHandshakeBody(buf.data(), static_cast<int>(buf.size()), f);
  EXPECT_GT(n, 0);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The 32-byte header, 16 fixed body bytes, a 4-byte record head and "abc" padded to 4 add up to
// 56.
TEST(UbexMessage, PutRequestOfThreeCharNameIs56Bytes) {
  auto body = Hs(1, "abc");
  EXPECT_EQ(kHeaderLen + body.size(), 56u);
}

// Names are padded to a multiple of four with a minimum of four, so an empty name still takes 4
// bytes, "abcd" gets no extra padding and "abcde" takes 8.
TEST(UbexMessage, NameRecordPadding) {
  struct Case { std::string name; int vlen; } cases[] = {{"", 4}, {"abcd", 4}, {"abcde", 8}, {"abc", 4}};
  for (const auto& c : cases) {
    auto body = Hs(0, c.name);
    // The name record starts at offset 16, right after the fixed part, and its 16-bit length sits
    // two bytes into the record head. That length includes the padding, while the parsed nameLen
    // does not.
    EXPECT_EQ(Get16(body.data() + 18), c.vlen) << c.name;
    EXPECT_EQ(body.size(), 16u + 4u + static_cast<size_t>(c.vlen)) << c.name;
    ParsedHandshake p;
    ASSERT_EQ(ParseHandshake(body.data(), static_cast<int>(body.size()), &p), 0);
    EXPECT_EQ(std::string(p.name, static_cast<size_t>(p.nameLen)), c.name);
  }
}

// The resume record comes last and gets whatever room is left. The fixed part, the padded name and
// the auth take 72 bytes, and the record's head and 64-bit offset take 12, so 992 - 72 - 12 = 908
// of the 2000 bitmap bytes survive. The cut is silent: the builder still succeeds, and the reader
// must go by resumeLen.
TEST(UbexMessage, HandshakeRoundTripWithAuthAndResume) {
  std::vector<uint8_t> buf(kHsAnswerBodyCap);
  std::vector<uint8_t> bits(2000, 0xAB);
  std::string name = "seg-3";
  std::string auth(40, 'd');
  HandshakeFields f;
  f.method = 1;
  f.fileSize = 123456789;
  f.blockSize = 1316;
  f.name = name.data();
  f.nameLen = name.size();
  f.auth = reinterpret_cast<const uint8_t*>(auth.data());
  f.authLen = 40;
  f.hasResume = true;
  f.resumeOffset = 800 * 1316;
  f.resumeBits = bits.data();
  f.resumeLen = static_cast<int>(bits.size());
  int n = BuildHandshakeBody(buf.data(), static_cast<int>(buf.size()), f);
  ASSERT_GT(n, 0);
  EXPECT_LE(n, kHsAnswerBodyCap);
  ParsedHandshake p;
  ASSERT_EQ(ParseHandshake(buf.data(), n, &p), 0);
  EXPECT_EQ(p.method, 1);
  EXPECT_EQ(p.fileSize, 123456789);
  EXPECT_EQ(p.blockSize, 1316);
  // Building the string without a length relies on the parser leaving a zero after the name.
  EXPECT_EQ(std::string(p.name), name);
  EXPECT_EQ(p.authLen, 40);
  ASSERT_TRUE(p.hasResume);
  EXPECT_EQ(p.resumeOffset, 800 * 1316);
  // The record is cut to fit the 992-byte answer buffer.
  EXPECT_EQ(p.resumeLen, kHsAnswerBodyCap - (16 + 4 + 8 + 4 + 40) - 12);
  EXPECT_EQ(p.resumeBits[0], 0xAB);
}

TEST(UbexMessage, ParseHandshakeRefusals) {
  // Byte 0 is the letter, byte 1 the method and byte 2 the error code. Block sizes 1 to 1324 mark
  // the accepted range for both methods, but a file size of 0 is refused only for a put. The error
  // cases patch an otherwise acceptable body, so the code alone decides the result.
  struct Case { const char* what; std::vector<uint8_t> body; int want; } cases[] = {
      {"too short", {'Z', 1, 0}, UBEX_ERR_MALFORMED},
      {"wrong letter", [] { auto b = Hs(1, "x"); b[0] = 'Y'; return b; }(), UBEX_ERR_MALFORMED},
      {"method 2", [] { auto b = Hs(1, "x"); b[1] = 2; return b; }(), UBEX_ERR_MALFORMED},
      {"put size 0", Hs(1, "x", "", 0), UBEX_ERR_MALFORMED},
      {"get block size 0", Hs(0, "x", "", 0, 0), UBEX_ERR_MALFORMED},
      {"put block size 1325", Hs(1, "x", "", 10, 1325), UBEX_ERR_MALFORMED},
      {"get block size 1325", Hs(0, "x", "", 0, 1325), UBEX_ERR_MALFORMED},
      {"err 1", [] { auto b = Hs(0, "x"); b[2] = 1; return b; }(), UBEX_ERR_PEER_UNSUPPORTED},
      {"err 2", [] { auto b = Hs(0, "x"); b[2] = 2; return b; }(), UBEX_ERR_PEER_STORAGE},
      {"err 3", [] { auto b = Hs(0, "x"); b[2] = 3; return b; }(), UBEX_ERR_PEER_OTHER},
      {"err 4", [] { auto b = Hs(0, "x"); b[2] = 4; return b; }(), UBEX_ERR_PEER_BUSY},
      {"err 5", [] { auto b = Hs(0, "x"); b[2] = 5; return b; }(), UBEX_ERR_PEER_AUTH},
      {"err 6", [] { auto b = Hs(0, "x"); b[2] = 6; return b; }(), UBEX_ERR_PEER_OTHER},
      {"block size 1", Hs(0, "x", "", 0, 1), 0},
      {"block size 1324", Hs(1, "x", "", 5, 1324), 0},
  };
  for (auto& c : cases) {
    ParsedHandshake p;
    EXPECT_EQ(ParseHandshake(c.body.data(), static_cast<int>(c.body.size()), &p), c.want) << c.what;
  }
}

TEST(UbexMessage, OversizedOrTruncatedRecords) {
  // An auth record claiming more than the body holds ends the walk: no auth.
  auto b = Hs(1, "name", "0123456789");
  auto cut = b;
  // At most nine of the ten auth bytes remain, fewer than the record head claims. The name record
  // came earlier and is kept.
  cut.resize(cut.size() - 3);
  ParsedHandshake p;
  ASSERT_EQ(ParseHandshake(cut.data(), static_cast<int>(cut.size()), &p), 0);
  EXPECT_EQ(p.authLen, 0);
  EXPECT_STREQ(p.name, "name");
  // Auth of 129 bytes is refused.
  std::vector<uint8_t> big = Hs(1, "n");
  // A record head is a type byte, a zero and a big-endian 16-bit length. The value is filled to
  // its full 129 bytes so that the refusal comes from the size limit and not from truncation.
  std::vector<uint8_t> rec = {2, 0, 0, 129};
  rec.resize(4 + 129, 'a');
  big.insert(big.end(), rec.begin(), rec.end());
  EXPECT_EQ(ParseHandshake(big.data(), static_cast<int>(big.size()), &p), UBEX_ERR_MALFORMED);
  // A resume record shorter than 8 bytes is refused.
  std::vector<uint8_t> r = Hs(0, "n");
  std::vector<uint8_t> rr = {3, 0, 0, 4, 0, 0, 0, 0};
  r.insert(r.end(), rr.begin(), rr.end());
  EXPECT_EQ(ParseHandshake(r.data(), static_cast<int>(r.size()), &p), UBEX_ERR_MALFORMED);
  // A name of 4096 bytes does not fit the 4096-byte field with its zero.
  std::string longName(4096, 'n');
  // Exactly enough room for the fixed part, the record head and the name, so the builder succeeds
  // and the refusal is the parser's.
  std::vector<uint8_t> lb(16 + 4 + 4096);
  HandshakeFields f;
  f.method = 0;
  f.blockSize = 992;
  f.name = longName.data();
  f.nameLen = longName.size();
  int n = BuildHandshakeBody(lb.data(), static_cast<int>(lb.size()), f);
  ASSERT_GT(n, 0);
  EXPECT_EQ(ParseHandshake(lb.data(), n, &p), UBEX_ERR_MALFORMED);
  // A cut record head (3 bytes) is ignored.
  std::vector<uint8_t> h = Hs(0, "abc");
  h.push_back(2);
  h.push_back(0);
  h.push_back(0);
  EXPECT_EQ(ParseHandshake(h.data(), static_cast<int>(h.size()), &p), 0);
}

TEST(UbexMessage, ErrorByteMappings) {
  // The mapping loses detail: malformed, resource and invalid errors share byte 6, so the peer
  // sees just "other" for them.
  struct Case { int local; int byte; int client; } cases[] = {
      {0, 0, 0}, {UBEX_ERR_UNSUPPORTED, 1, UBEX_ERR_PEER_UNSUPPORTED}, {UBEX_ERR_STORAGE, 2, UBEX_ERR_PEER_STORAGE}, {UBEX_ERR_STATE, 4, UBEX_ERR_PEER_BUSY}, {UBEX_ERR_AUTH, 5, UBEX_ERR_PEER_AUTH},
      {UBEX_ERR_MALFORMED, 6, UBEX_ERR_PEER_OTHER}, {UBEX_ERR_RESOURCE, 6, UBEX_ERR_PEER_OTHER}, {UBEX_ERR_INVALID, 6, UBEX_ERR_PEER_OTHER}};
  for (auto& c : cases) {
    EXPECT_EQ(LocalErrToRemote(c.local), c.byte) << c.local;
    EXPECT_EQ(RemoteErrToLocal(c.byte), c.client) << c.byte;
  }
  // No local error in the table yields 3, and 200 is an unassigned value; both must still become
  // an error, not success.
  EXPECT_EQ(RemoteErrToLocal(3), UBEX_ERR_PEER_OTHER);
  EXPECT_EQ(RemoteErrToLocal(200), UBEX_ERR_PEER_OTHER);
}

TEST(UbexMessage, AckWithOneChannelAndTenBitmapBytesIs90Bytes) {
  uint8_t buf[kPktBufSize];
  ChannelReport r;
  r.channel = 3;
  r.rtt = 20;
  r.jitter = 2;
  r.highSeq = 65535;
  r.packets = 1000;
  r.lost = 7;
  r.bitrate = 8000000;
  r.rate = 1000000;
  // The bitmap starts at block 800, and its length need not be a multiple of four to come back as
  // 10.
  uint8_t bits[10] = {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  int n = BuildAck(buf, sizeof buf, 77, 1234, 0xCAFE, false, &r, 1, false, 800, 800, bits, 10);
  EXPECT_EQ(n, 90);
  ParsedAck a;
  ASSERT_EQ(ParseAck(buf, n, &a), 0);
  EXPECT_EQ(a.ackNo, 77);
  EXPECT_FALSE(a.reset);
  ASSERT_EQ(a.reportCount, 1);
  EXPECT_EQ(a.reports[0].channel, 3);
  EXPECT_EQ(a.reports[0].highSeq, 65535);
  EXPECT_EQ(a.reports[0].lost, 7u);
  EXPECT_EQ(a.reports[0].rate, 1000000u);
  ASSERT_TRUE(a.hasBitmap);
  EXPECT_FALSE(a.endFlag);
  EXPECT_EQ(a.firstMissing, 800u);
  EXPECT_EQ(a.bitsLen, 10);
  EXPECT_EQ(a.bits[0], 0xF0);
  // Every truncation parses without reading beyond the datagram.
  for (int len = 0; len < n; ++len) {
    // A heap copy of exactly len bytes lets a memory checker such as AddressSanitizer catch a read
    // past the cut, which would go unnoticed in buf. Below 40 bytes, the header plus the 8-byte
    // ack part, the datagram is refused; from there on a cut record is dropped and the rest still
    // parses.
    std::vector<uint8_t> c(buf, buf + len);
    ParsedAck x;
    int rc = ParseAck(c.data(), len, &x);
    if (len < 40) EXPECT_EQ(rc, UBEX_ERR_INVALID);
    else EXPECT_EQ(rc, 0);
  }
}

// An end ack leaves out the bitmap bytes even though four are passed in: 32 + 8 + 12 = 52 bytes,
// where the last 12 are a 4-byte record head and 8 bytes of value.
TEST(UbexMessage, EndAckCarriesBitmapRecordOfLength8) {
  uint8_t buf[kPktBufSize];
  uint8_t bits[4] = {};
  int n = BuildAck(buf, sizeof buf, 1, 0, 1, true, nullptr, 0, true, 5, 0, bits, 4);
  EXPECT_EQ(n, 32 + 8 + 12);
  EXPECT_EQ(Get16(buf + 42), 8);
  ParsedAck a;
  ASSERT_EQ(ParseAck(buf, n, &a), 0);
  EXPECT_TRUE(a.endFlag);
  EXPECT_EQ(a.bitsLen, 0);
  EXPECT_EQ(buf[1], 0x12);
}

TEST(UbexMessage, ResetAckAndClose) {
  uint8_t buf[64];
  EXPECT_EQ(BuildRstAck(buf, 9, 55, 0x1234, false), 40);
  ParsedAck a;
  ASSERT_EQ(ParseAck(buf, 40, &a), 0);
  EXPECT_TRUE(a.reset);
  EXPECT_EQ(a.ackNo, 9);
  buf[38] = 0x20;  // 0x20 counts as a reset too
  ASSERT_EQ(ParseAck(buf, 40, &a), 0);
  EXPECT_TRUE(a.reset);
  // Byte 32 is the first after the header; a wrong value there makes the whole ack invalid,
  // although its length is right.
  buf[32] = 11;
  EXPECT_EQ(ParseAck(buf, 40, &a), UBEX_ERR_INVALID);
  EXPECT_EQ(BuildClose(buf, 0xAABBCCDD), 32);
  EXPECT_EQ(buf[0], 0x80);
  EXPECT_EQ(buf[1], 3);
  EXPECT_EQ(HeaderSessId(buf), 0xAABBCCDDu);
  // Bytes 16 to 19 hold the session id. The buffer still carries the reset ack, so BuildClose has
  // to write the zeros itself.
  for (int i = 2; i < 32; ++i) {
    if (i < 16 || i > 19) {
      EXPECT_EQ(buf[i], 0) << i;
    }
  }
}

// The echo bit depends on the unsigned difference send - lastAck: 14 sets it, 15 does not.
// Wraparound is handled, as 5 - 0xFFFFFFF8 gives 13, while 10 - 20 becomes a huge number and
// leaves the bit clear.
TEST(UbexMessage, DataHeaderEchoBitAndChannels) {
  uint8_t h[32];
  struct Case { uint32_t send, lastAck; bool echo; } cases[] = {
      {100, 86, true}, {100, 85, false}, {100, 100, true}, {5, 0xFFFFFFF8u, true}, {10, 20, false}};
  for (auto& c : cases) {
    BuildDataHeader(h, 7, 1, 2, 3, c.send, c.lastAck, 9, 10, 992, 5000, true);
    EXPECT_EQ((h[1] & 0x80) != 0, c.echo) << c.send << " " << c.lastAck;
    EXPECT_EQ(h[1] & 0x10, 0x10);
    // Channel 7 fills both the high and the low four bits of byte 3.
    EXPECT_EQ(h[3], 0x77);
    PacketHeader p;
    ASSERT_TRUE(ReadHeader(h, 32, &p));
    EXPECT_EQ(p.HighChannel(), 7);
    EXPECT_EQ(p.LowChannel(), 7);
    EXPECT_EQ(p.blockNo, 10u);
    EXPECT_EQ(p.chanRate, 5000u);
  }
  // The null output is fine only because the length is checked before anything is written.
  EXPECT_FALSE(ReadHeader(h, 31, nullptr));
  // The version is the top two bits, which must be binary 10: 0x40 has 01 and 0xC0 has 11, while
  // 0xB5 passes whatever its lower six bits hold.
  uint8_t v[1] = {0x40};
  EXPECT_FALSE(IsVersion2(v, 1));
  v[0] = 0xC0;
  EXPECT_FALSE(IsVersion2(v, 1));
  v[0] = 0xB5;
  EXPECT_TRUE(IsVersion2(v, 1));
}

}  // namespace
}  // namespace tarni::ubex
