/*
 * Pins the wire format and limits of the message layer by spelling out expected bytes by hand and
 * comparing them with what the builders produce or feeding them to the parsers. Small helpers
 * assemble big-endian TLVs independently of the code under test, so a builder and parser that
 * share a mistake still fail. The later tests cover what carries those messages: bounded buffers,
 * the queue that takes ownership of them, the token bucket that paces bytes, and the websocket
 * frame written in front of a buffer's payload. Freed buffers wait on a reuse list that no test
 * holds a handle to, so one test's frees can supply another's buffers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ubex/ws_bucket.h"
#include "ubex/ws_message.h"
#include "ubex/ws_session.h"

using namespace tarni::ubex::ws;

namespace {

// The length field counts the value alone, not the 4 header bytes or the zero padding. A 6-byte
// value gives 4 + 6 = 10 bytes, padded to 12, with 6 in the length field. An empty value gives
// just the header.
std::vector<uint8_t> WireTlv(uint16_t type, std::vector<uint8_t> v) {
  std::vector<uint8_t> out = {uint8_t(type >> 8), uint8_t(type), uint8_t(v.size() >> 8),
                              uint8_t(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}

std::vector<uint8_t> Be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Fills from the last byte backwards, shifting v down each turn, so the lowest byte ends up at
// index 7.
std::vector<uint8_t> Be64(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = uint8_t(v);
  return out;
}

// Parts are joined with no padding between them, which lets a case append stray bytes after a
// well-formed TLV.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Method starts at -1 because 0 is a valid method; after a parse, a 0 there can only have come
// from the wire.
Handshake Fresh() {
  Handshake h;
  std::memset(&h, 0, sizeof(h));
  h.method = -1;
  return h;
}

}  // namespace

// The header is 4 bytes long, yet exactly 4 bytes are refused with -1: something must follow it. A
// wrong first byte has its own result, -2.
TEST(WsMessage, HeaderNeedsMoreThanFourBytesAndTheMagic) {
  MsgHeader h;
  const uint8_t four[] = {'Z', 1, 3, 0};
  EXPECT_EQ(msg_parse_header(&h, four, 4), -1);
  const uint8_t bad[] = {'Y', 1, 3, 0, 7};
  EXPECT_EQ(msg_parse_header(&h, bad, 5), -2);
  const uint8_t v2[] = {'Z', 2, 3, 9, 7};  // version and reserved are not checked
  ASSERT_EQ(msg_parse_header(&h, v2, 5), 0);
  EXPECT_EQ(h.version, 2);
  EXPECT_EQ(h.reserved, 9);
  EXPECT_EQ(msg_build_header(nullptr, 1), -1);
}

// The third byte selects the record and with it the least number of bytes after the header: 16 for
// type 1, 6 for type 2, 1 for type 3. Types 0 and 4 are refused even though a byte follows, so the
// failure there is due to the type and not the length.
TEST(WsMessage, SplitRefusesShortRecordsAndUnknownTypes) {
  struct Case {
    std::vector<uint8_t> msg;
    int want;
  } cases[] = {
      {{'Z', 1, 3, 0}, UBEX_ERR_MALFORMED},                         // data needs a byte
      {{'Z', 1, 3, 0, 42}, 0},                                  // one data byte
      {Cat({{'Z', 1, 1, 0}, std::vector<uint8_t>(15)}), UBEX_ERR_MALFORMED},  // short request
      {Cat({{'Z', 1, 1, 0}, std::vector<uint8_t>(16)}), 0},
      {Cat({{'Z', 1, 2, 0}, std::vector<uint8_t>(5)}), UBEX_ERR_MALFORMED},   // short response
      {Cat({{'Z', 1, 2, 0}, std::vector<uint8_t>(6)}), 0},
      {{'Z', 1, 4, 0, 0}, UBEX_ERR_MALFORMED},
      {{'Z', 1, 0, 0, 0}, UBEX_ERR_MALFORMED},
  };
  for (auto& c : cases) {
    ParsedMessage p;
    EXPECT_EQ(msg_split(c.msg.data(), c.msg.size(), &p), c.want) << int(c.msg[2]) << " " << c.msg.size();
  }
}

// These records are little-endian, unlike the big-endian handshake TLVs. The id 0x1234 goes out as
// 34 12, and 1000000 = 0x0F4240 as 40 42 0F 00. The struct is copied as raw bytes, so its memory
// layout has to match the wire.
TEST(WsMessage, RequestAndResponseByteOrder) {
  MsgReq req;
  ASSERT_EQ(msg_build_req(&req, kReqAdjustBitrate, 0x1234), 0);
  req.value = 1000000;
  uint8_t bytes[16];
  std::memcpy(bytes, &req, 16);
  // The eight bytes not listed are zero, so the builder must also clear the part of the record it
  // has no value for.
  const uint8_t want[16] = {3, 0, 0x34, 0x12, 0x40, 0x42, 0x0F, 0x00};
  EXPECT_EQ(std::memcmp(bytes, want, 16), 0);

  MsgRsp rsp;
  ASSERT_EQ(msg_build_rsp(&rsp, &req, -479), 0);
  uint8_t rb[6];
  std::memcpy(rb, &rsp, 6);
  MsgRsp back;
  // The negative code must survive the trip through bytes with its sign.
  ASSERT_EQ(msg_parse_rsp(&back, rb, 6), 0);
  EXPECT_EQ(back.kind, 3);
  EXPECT_EQ(back.id, 0x1234);
  EXPECT_EQ(back.code, -479);
  EXPECT_EQ(msg_parse_rsp(&back, rb, 5), -1);
  EXPECT_EQ(msg_build_rsp(&back, nullptr, 0), -1);
}

// Five value bytes need 4 + 5 = 9, rounded up to 12. Room is judged by the padded size, so 11
// bytes fail with -2 although the unpadded TLV would fit.
TEST(WsMessage, TlvPaddingAndRoom) {
  uint8_t out[16];
  std::memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(tlv_raw_put(out, 11, 2, "abcde", 5), -2);
  std::memset(out, 0, sizeof(out));
  EXPECT_EQ(tlv_raw_put(out, 12, 2, "abcde", 5), 12);
  const uint8_t want[12] = {0, 2, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, want, 12), 0);

  Tlv t;
  tlv_init(&t);
  EXPECT_EQ(tlv_put(&t, out, 16), -1);  // unset
  EXPECT_EQ(tlv_set(&t, 1, "x", 0), -1);
  EXPECT_EQ(tlv_set(&t, 1, nullptr, 1), -1);
  EXPECT_EQ(tlv_set_string(&t, 1, nullptr), -1);

  // A TLV whose padding is missing at the end of the message.
  EXPECT_EQ(tlv_parse(&t, want, 9), -2);
  // Nine bytes hold the whole value but not its padding, and three do not even hold the header;
  // both give -2.
  EXPECT_EQ(tlv_parse(&t, want, 3), -2);
  ASSERT_EQ(tlv_parse(&t, want, 12), 0);
  EXPECT_EQ(t.padded, 12);
  EXPECT_EQ(t.length, 5);
}

// The order on the wire is not numeric: type 10 (the mtu) comes before type 8 (the bit rate). A
// size of 0 is left out, so no type 7 appears. The lengths are 8 + 8 + 12 + 12 + 12 + 8 + 8 = 68
// bytes.
TEST(WsMessage, HandshakeRoundTripInWireOrder) {
  Handshake h = Fresh();
  h.method = 0;
  std::strcpy(h.file_name, "f0-1");
  h.file_size = 0x0102030405060708ULL;
  h.offset = 992;
  h.size = 0;
  std::memcpy(h.auth_data, "secret", 6);
  h.auth_len = 6;
  h.bitrate = 8000000;
  h.mtu_size = 1024;
  uint8_t out[512] = {};
  int n = handshake_build(&h, out, sizeof(out));
  auto want = Cat({WireTlv(1, Be32(0)), WireTlv(2, {'f', '0', '-', '1'}), WireTlv(3, Be64(h.file_size)),
                   WireTlv(4, {'s', 'e', 'c', 'r', 'e', 't'}), WireTlv(6, Be64(992)), WireTlv(10, Be32(1024)),
                   WireTlv(8, Be32(8000000))});
  ASSERT_EQ(n, int(want.size()));
  EXPECT_EQ(std::memcmp(out, want.data(), want.size()), 0);

  Handshake back = Fresh();
  ASSERT_EQ(handshake_parse(out, n, &back), 0);
  EXPECT_EQ(back.method, 0);
  EXPECT_STREQ(back.file_name, "f0-1");
  EXPECT_EQ(back.file_size, h.file_size);
  EXPECT_EQ(back.offset, 992u);
  EXPECT_EQ(back.auth_len, 6);
  EXPECT_EQ(back.bitrate, 8000000u);
  EXPECT_EQ(back.mtu_size, 1024u);

  // A put leaves the bit rate out; a room too small fails with the TLV's error.
  h.method = 1;
  n = handshake_build(&h, out, sizeof(out));
  EXPECT_EQ(n, int(want.size()) - 8);
  // Method and name take 16 of the 20 bytes; the file size needs 12 more, so the build stops
  // there.
  EXPECT_EQ(handshake_build(&h, out, 20), -2);
}

// Fixed-width values must have exactly their width: 4 bytes for method, bit rate and mtu, 8 for
// file size, offset and size. Names run from 1 to 4095 bytes without a zero byte, auth data from 1
// to 128. An empty input is accepted and sets nothing. The three-byte method is padded correctly,
// so it is its length field that gets it refused.
TEST(WsMessage, HandshakeParseRules) {
  std::string long_name(4096, 'a');
  struct Case {
    const char* what;
    std::vector<uint8_t> tlvs;
    int want;
  } cases[] = {
      {"empty", {}, 0},
      {"method 2", WireTlv(1, Be32(2)), UBEX_ERR_INVALID},
      {"method 3 bytes", WireTlv(1, {0, 0, 1}), UBEX_ERR_INVALID},
      {"empty name", {0, 2, 0, 0}, UBEX_ERR_INVALID},
      {"name of 4096 bytes", WireTlv(2, std::vector<uint8_t>(long_name.begin(), long_name.end())), UBEX_ERR_INVALID},
      {"name of 4095 bytes", WireTlv(2, std::vector<uint8_t>(4095, 'b')), 0},
      {"name with a zero byte", WireTlv(2, {'a', 0, 'b'}), UBEX_ERR_INVALID},
      {"file size 4 bytes", WireTlv(3, Be32(1)), UBEX_ERR_INVALID},
      {"offset 4 bytes", WireTlv(6, Be32(1)), UBEX_ERR_INVALID},
      {"size 4 bytes", WireTlv(7, Be32(1)), UBEX_ERR_INVALID},
      {"bit rate 8 bytes", WireTlv(8, Be64(1)), UBEX_ERR_INVALID},
      {"mtu 8 bytes", WireTlv(10, Be64(1)), UBEX_ERR_INVALID},
      {"empty auth", {0, 4, 0, 0}, UBEX_ERR_INVALID},
      {"auth of 129 bytes", WireTlv(4, std::vector<uint8_t>(129, 1)), UBEX_ERR_INVALID},
      {"auth of 128 bytes", WireTlv(4, std::vector<uint8_t>(128, 1)), 0},
      {"type 5", WireTlv(5, Be32(0)), UBEX_ERR_INVALID},
      {"type 9", WireTlv(9, Be32(0)), UBEX_ERR_INVALID},
      {"type 0", WireTlv(0, Be32(0)), UBEX_ERR_INVALID},
      {"missing padding", {0, 2, 0, 1, 'a'}, UBEX_ERR_INVALID},
      {"trailing bytes", Cat({WireTlv(1, Be32(1)), {0, 0}}), UBEX_ERR_INVALID},
  };
  for (auto& c : cases) {
    Handshake h = Fresh();
    EXPECT_EQ(handshake_parse(c.tlvs.data(), c.tlvs.size(), &h), c.want) << c.what;
  }
}

// A repeated type overwrites the earlier value, so 7 replaces 5. Parsing writes straight into the
// handshake and does not roll back: in the second input the 9 stays although method 2 then fails
// the call. A caller must check the result before using any field.
TEST(WsMessage, HandshakeParseTakesTheLastValueAndKeepsEarlierFields) {
  auto tlvs = Cat({WireTlv(3, Be64(5)), WireTlv(1, Be32(1)), WireTlv(3, Be64(7))});
  Handshake h = Fresh();
  ASSERT_EQ(handshake_parse(tlvs.data(), tlvs.size(), &h), 0);
  EXPECT_EQ(h.file_size, 7u);
  EXPECT_EQ(h.method, 1);

  auto bad = Cat({WireTlv(3, Be64(9)), WireTlv(1, Be32(2))});
  h = Fresh();
  EXPECT_EQ(handshake_parse(bad.data(), bad.size(), &h), UBEX_ERR_INVALID);
  EXPECT_EQ(h.file_size, 9u);
}

// The capacity of 65540 is room for a 4-byte header and 65536 bytes of data. Input is all or
// nothing: with 4 bytes held, 65537 more are refused with -2 and the length stays 4, while 65536
// fill the buffer exactly.
TEST(WsMessage, BufferInputBounds) {
  Buffer* b = buffer_new();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(buffer_cap(), 65540u);
  EXPECT_EQ(buffer_space(b), 65540u);
  std::vector<uint8_t> big(65540, 7);
  EXPECT_EQ(buffer_input(b, big.data(), 0), -1);
  EXPECT_EQ(buffer_input(nullptr, big.data(), 1), -1);
  ASSERT_EQ(buffer_input(b, big.data(), 4), 0);
  EXPECT_EQ(buffer_input(b, big.data(), 65537), -2);
  EXPECT_EQ(b->len, 4u);
  ASSERT_EQ(buffer_input(b, big.data(), 65536), 0);
  EXPECT_EQ(buffer_space(b), 0u);
  buffer_free(b);
}

TEST(WsMessage, QueueKeepsOrderCountAndTotal) {
  BufferQueue* q = buffer_queue_new();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(buffer_queue_empty(q), 1);
  EXPECT_EQ(buffer_queue_empty(nullptr), 1);
  Buffer* a = buffer_new();
  Buffer* b = buffer_new();
  Buffer* c = buffer_new();
  // Setting the lengths directly is enough, since the queue's total is the sum of len and not of
  // stored data.
  a->len = 10;
  b->len = 20;
  c->len = 30;
  buffer_queue_push(q, a);
  buffer_queue_push(q, b);
  buffer_queue_push_head(q, c);
  EXPECT_EQ(q->count, 3);
  EXPECT_EQ(q->total, 60);
  EXPECT_EQ(buffer_queue_peek(q), c);
  EXPECT_EQ(buffer_queue_pop(q), c);
  EXPECT_EQ(buffer_queue_pop(q), a);
  EXPECT_EQ(buffer_queue_pop(q), b);
  EXPECT_EQ(buffer_queue_pop(q), nullptr);
  EXPECT_EQ(q->total, 0);
  // The tail link is reset, so pushing after emptying works.
  buffer_queue_push(q, a);
  buffer_queue_push(q, b);
  EXPECT_EQ(buffer_queue_pop(q), a);
  // A popped buffer belongs to the caller again, so a and c are freed here, while b is still
  // queued and goes with the queue.
  buffer_free(a);
  buffer_free(c);
  buffer_queue_free(q);  // frees b
}

// A buffer freed twice while it waits for reuse is kept once, so two later
// takers never share it. (Under the address sanitizer nothing is kept: the
// sanitizer itself reports a double free there.)
TEST(WsMessage, BufferFreedTwiceIsReusedOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "buffers are not reused under the address sanitizer";
#else
  // Fill the reuse list (it keeps at most 64), then take two back, so it
  // has room for the first free below.
  std::vector<Buffer*> many;
  for (int i = 0; i < 80; ++i) many.push_back(buffer_new());
  for (Buffer* b : many) buffer_free(b);
  Buffer* a = buffer_new();
  Buffer* other = buffer_new_data();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(other, nullptr);
  buffer_free(a);
  buffer_free(a);  // the fault: ignored, not kept a second time
  // Had the second free been kept too, the list would hold the same buffer twice and these two
  // calls could both return it.
  Buffer* x = buffer_new();
  Buffer* y = buffer_new_data();
  EXPECT_NE(x, y);
  EXPECT_EQ(x->len, 0u);
  EXPECT_EQ(y->len, 0u);
  buffer_free(x);
  buffer_free(y);
  buffer_free(other);
#endif
}

// At 8,000,000 bit/s the bucket gains 1,000,000 bytes a second, or 1000 per millisecond; the burst
// is five seconds of that. The 10 ms from 1000 to 1010 therefore add 10000 tokens. Consuming is
// all or nothing: 10001 gets 0 and takes nothing, then 4000 leaves 6000.
TEST(WsBucket, RefillConsumeAndBurst) {
  token_bucket b;
  token_bucket_init(&b);
  token_bucket_set_bitrate(&b, 8000000);
  EXPECT_EQ(b.burst, 5000000u);
  token_bucket_update(&b, 1000);  // first update only records the time
  EXPECT_EQ(b.tokens, 0u);
  EXPECT_EQ(token_bucket_can_consume(&b, 1), 0);
  token_bucket_update(&b, 1010);
  EXPECT_EQ(b.tokens, 10000u);
  EXPECT_EQ(token_bucket_consume(&b, 10001), 0);
  EXPECT_EQ(token_bucket_consume(&b, 4000), 4000);
  EXPECT_EQ(b.tokens, 6000u);
  EXPECT_EQ(token_bucket_consume(&b, 0), -1);
  EXPECT_EQ(token_bucket_can_consume(nullptr, 5), -1);
  EXPECT_EQ(token_bucket_update(nullptr, 5), -1);

  // Above the burst no more tokens are added.
  token_bucket_update(&b, 11010);
  uint64_t full = b.tokens;
  EXPECT_GE(full, 5000000u);
  token_bucket_update(&b, 12010);
  EXPECT_EQ(b.tokens, full);

  // Unlimited: everything granted, nothing taken.
  token_bucket_set_bitrate(&b, 0);
  EXPECT_EQ(token_bucket_consume(&b, 1 << 30), 1 << 30);
  EXPECT_EQ(b.tokens, full);
}

TEST(WsBucket, LowRateStillGrantsTheLargestMessage) {
  // Five seconds at 80 kbit/s are 50,000 bytes, less than one full data
  // message: the bucket must still fill up to one.
  token_bucket b;
  token_bucket_init(&b);
  token_bucket_set_bitrate(&b, 80000);
  token_bucket_update(&b, 1000);
  uint32_t now = 1000;
  // Each turn adds 100 ms at 10 bytes per ms, so 1000 tokens; 65540 needs 66 turns, or 6600 ms.
  // The limit of 200 turns ends the loop if the bucket stops filling short of that.
  for (int i = 0; i < 200 && token_bucket_can_consume(&b, 65540) == 0; ++i) {
    now += 100;
    token_bucket_update(&b, now);
  }
  EXPECT_EQ(token_bucket_can_consume(&b, 65540), 65540);
  // About 6.5 s of tokens at that rate, not more than a few turns extra.
  EXPECT_LT(now - 1000, 7000u);
}

// The lengths sit on both sides of each class bound: 125 and 126, 65535 and 65536. In the second
// byte 0x80 marks the frame as masked, so 13 becomes 0x8d; longer lengths follow big-endian, 1000
// as 03 e8.
TEST(WsFrame, ClientFrameHeaderAndMaskFollowTheWebsocketRules) {
  // Payload length classes of a websocket frame: 7-bit, 16-bit (126) and
  // 64-bit (127) length fields, each followed by the 4 mask bytes.
  struct Case {
    size_t len;
    std::vector<uint8_t> head;  // the bytes before the mask
  };
  const std::vector<Case> cases = {
      {1, {0x82, 0x81}},
      {13, {0x82, 0x80 | 13}},
      {125, {0x82, 0x80 | 125}},
      {126, {0x82, 0xfe, 0x00, 126}},
      {1000, {0x82, 0xfe, 0x03, 0xe8}},
      {65535, {0x82, 0xfe, 0xff, 0xff}},
      {65536, {0x82, 0xff, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {65540, {0x82, 0xff, 0, 0, 0, 0, 0, 0x01, 0x00, 0x04}},
  };
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Buffer* b = buffer_new();
    ASSERT_NE(b, nullptr);
    // Masking changes the payload in place, so a plain copy is kept to compare with.
    std::vector<uint8_t> plain(c.len);
    for (size_t i = 0; i < c.len; ++i) plain[i] = uint8_t(i * 7 + 3);
    std::memcpy(b->data(), plain.data(), c.len);
    size_t frame_len = 0;
    uint8_t* f = ws_frame_masked(b->data(), c.len, mask, &frame_len);
    const size_t head = c.head.size();
    // The header is placed so that it ends right where the payload begins, which avoids moving the
    // payload. It must still start inside the buffer's room; the longest one here takes 10 + 4 =
    // 14 bytes.
    ASSERT_EQ(f + head + 4, b->data());
    ASSERT_GE(f, b->room);
    EXPECT_EQ(frame_len, head + 4 + c.len);
    EXPECT_EQ(std::vector<uint8_t>(f, f + head), c.head);
    EXPECT_EQ(std::vector<uint8_t>(f + head, f + head + 4), std::vector<uint8_t>(mask, mask + 4));
    // Every payload byte i is XORed with mask byte i mod 4.
    size_t wrong = 0;
    // For example, byte 5 is 5 * 7 + 3 = 0x26 and uses mask byte 1, 0xfa, giving 0xdc. Counting
    // mismatches yields one result per case instead of up to 65540 failures.
    for (size_t i = 0; i < c.len; ++i) wrong += b->data()[i] != (plain[i] ^ mask[i % 4]);
    EXPECT_EQ(wrong, 0u);
    buffer_free(b);
  }
}
