// Messages of the websocket back end: the 4-byte header, request and
// response records, TLVs, the handshake record, and the message buffers and
// queues both ends hold messages in. Nothing here knows about sessions or
// sockets, so the parser can be driven by a fuzzer on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ubex/ubex.h"  // the library error codes of the message handling

namespace tarni::ubex::ws {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the request and response records are little-endian in memory");

inline constexpr uint8_t kMsgMagic = 'Z';
inline constexpr uint8_t kMsgVersion = 1;
inline constexpr uint8_t kMsgRequest = 1;
inline constexpr uint8_t kMsgResponse = 2;
inline constexpr uint8_t kMsgData = 3;

inline constexpr uint8_t kReqHandshake = 1;
inline constexpr uint8_t kReqAdjustBitrate = 3;

inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kReqSize = 16;
inline constexpr size_t kRspSize = 6;
inline constexpr size_t kMaxDataSize = 65536;
inline constexpr size_t kBufferCap = kHeaderSize + kMaxDataSize;  // 65,540
inline constexpr size_t kHeadroom = 16;  // the websocket library frames here

inline constexpr size_t kNameSize = 4096;
inline constexpr size_t kAuthDataSize = 128;

// TLV types of the handshake.
enum TlvType : uint16_t {
  kTlvMethod = 1,
  kTlvFileName = 2,
  kTlvFileSize = 3,
  kTlvAuth = 4,
  kTlvOffset = 6,
  kTlvSize = 7,
  kTlvBitrate = 8,
  kTlvMtu = 10,
};

struct MsgHeader {
  uint8_t magic;
  uint8_t version;
  uint8_t type;
  uint8_t reserved;
};
static_assert(sizeof(MsgHeader) == kHeaderSize);

// Wire layout on a little-endian host: id and value little-endian.
struct __attribute__((packed)) MsgReq {
  uint8_t kind;
  uint8_t reserved;
  uint16_t id;
  int32_t value;
  uint8_t reserved2[8];
};
static_assert(sizeof(MsgReq) == kReqSize);

struct __attribute__((packed)) MsgRsp {
  uint8_t kind;
  uint8_t reserved;
  uint16_t id;
  int16_t code;
};
static_assert(sizeof(MsgRsp) == kRspSize);

struct Tlv {
  uint16_t type;
  uint16_t length;
  const uint8_t* value;
  uint16_t padded;  // 4 + length rounded up to a multiple of 4
};

// In-memory handshake record.
struct Handshake {
  int32_t method;
  char file_name[kNameSize];
  uint64_t file_size;
  uint64_t offset;
  uint64_t size;
  uint8_t auth_data[kAuthDataSize];
  int32_t auth_len;
  uint32_t bitrate;
  uint32_t mtu_size;
};

int msg_build_header(void* buffer, uint8_t type);
int msg_parse_header(MsgHeader* out, const uint8_t* message, size_t length);
int msg_build_req(MsgReq* out, uint8_t kind, uint16_t id);
int msg_parse_req(MsgReq* out, const uint8_t* bytes, size_t length);
int msg_build_rsp(MsgRsp* out, const MsgReq* request, int code);
int msg_parse_rsp(MsgRsp* out, const uint8_t* bytes, size_t length);

void tlv_init(Tlv* tlv);
void tlv_clear(Tlv* tlv);
int tlv_set(Tlv* tlv, uint16_t type, const void* value, size_t length);
int tlv_set_string(Tlv* tlv, uint16_t type, const char* text);
int tlv_put(const Tlv* tlv, uint8_t* out, size_t room);
int tlv_raw_put(uint8_t* out, size_t room, uint16_t type, const void* value, size_t length);
int tlv_parse(Tlv* tlv, const uint8_t* bytes, size_t length);

// Writes the TLVs of the record; the number of bytes written or the error of
// the first TLV that fails.
int handshake_build(const Handshake* record, uint8_t* out, size_t room);
// 0, or -500 at the first TLV that fails or breaks its rule.
int handshake_parse(const uint8_t* bytes, size_t length, Handshake* record);

// A received message split into header, record and what follows the record.
struct ParsedMessage {
  MsgHeader header;
  MsgReq req;         // type 1
  MsgRsp rsp;         // type 2
  const uint8_t* body;  // TLVs (types 1, 2) or data (type 3)
  size_t body_len;
};
// 0, or -494 for a malformed header, a short record or an unknown type.
int msg_split(const uint8_t* message, size_t length, ParsedMessage* out);

// Message buffer: headroom, then the message.
struct Buffer {
  uint8_t room[kHeadroom + kBufferCap];
  uint32_t len;
  Buffer* next;
  uint8_t* data() { return room + kHeadroom; }
  const uint8_t* data() const { return room + kHeadroom; }
};

Buffer* buffer_new();
// A buffer for a data message: only the headroom and the header are
// cleared, as the content is written over in full before it is sent.
Buffer* buffer_new_data();
void buffer_init(Buffer* buffer);
constexpr size_t buffer_cap() { return kBufferCap; }
size_t buffer_space(const Buffer* buffer);
int buffer_input(Buffer* buffer, const void* bytes, size_t length);
void buffer_free(Buffer* buffer);

struct BufferQueue {
  Buffer* first;
  Buffer** last_link;
  int count;
  int64_t total;
};

BufferQueue* buffer_queue_new();
void buffer_queue_push(BufferQueue* queue, Buffer* buffer);
void buffer_queue_push_head(BufferQueue* queue, Buffer* buffer);
Buffer* buffer_queue_pop(BufferQueue* queue);
Buffer* buffer_queue_peek(BufferQueue* queue);
int buffer_queue_empty(const BufferQueue* queue);
void buffer_queue_free(BufferQueue* queue);

}  // namespace tarni::ubex::ws
