// Turns messages and handshake records into bytes and back, and manages the buffers that hold
// them. msg_split checks the header, copies out the request or response record its type calls for
// and leaves the body as a pointer into the message. A handshake is a run of padded TLVs with
// big-endian numbers; tlv_parse too points into its input. Buffers come from a process-wide pool
// under a mutex. Queues link them by their own next field without a lock: a buffer can be in one
// queue at a time, and sharing a queue needs a lock outside.
#define UBEX_UNIT "ws_message"

#include "ubex/ws_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ubex/ulog.h"

namespace tarni::ubex::ws {

namespace {

uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t LoadBe32(const uint8_t* p) {
  // Widened before the shift: a byte of 0x80 or more moved up by 24 would overflow the int it is
  // promoted to.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t LoadBe64(const uint8_t* p) {
  return (uint64_t{LoadBe32(p)} << 32) | LoadBe32(p + 4);
}

void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void StoreBe32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

void StoreBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The four bytes of type and length plus the value, rounded up to a multiple of four: a value of 4
// bytes takes 8, one of 5 takes 12.
size_t PaddedSize(size_t length) { return (4 + length + 3) & ~size_t{3}; }

}  // namespace

int msg_build_header(void* buffer, uint8_t type) {
  if (buffer == nullptr) return -1;
  auto* p = static_cast<uint8_t*>(buffer);
  p[0] = kMsgMagic;
  p[1] = kMsgVersion;
  p[2] = type;
  p[3] = 0;
  return 0;
}

int msg_parse_header(MsgHeader* out, const uint8_t* message, size_t length) {
  // A header with nothing after it is refused as well, so msg_split has at least one byte past the
  // header.
  if (out == nullptr || message == nullptr || length <= kHeaderSize) return -1;
  if (message[0] != kMsgMagic) return -2;
  std::memcpy(out, message, kHeaderSize);
  return 0;
}

int msg_build_req(MsgReq* out, uint8_t kind, uint16_t id) {
  if (out == nullptr) return -1;
  std::memset(out, 0, sizeof(*out));
  out->kind = kind;
  out->id = id;
  return 0;
}

int msg_parse_req(MsgReq* out, const uint8_t* bytes, size_t length) {
  if (out == nullptr || bytes == nullptr || length < kReqSize) return -1;
  // The bytes go in as they lie, with no change of byte order, unlike the numbers in TLVs.
  std::memcpy(out, bytes, kReqSize);
  return 0;
}

int msg_build_rsp(MsgRsp* out, const MsgReq* request, int code) {
  if (out == nullptr || request == nullptr) return -1;
  std::memset(out, 0, sizeof(*out));
  out->kind = request->kind;
  out->id = request->id;
  // Keeps the low 16 bits as a signed value: -494 becomes 0xFE12 and reads back as -494. A code
  // outside -32768 to 32767 would come out as another one.
  out->code = static_cast<int16_t>(static_cast<uint16_t>(code & 0xFFFF));
  return 0;
}

int msg_parse_rsp(MsgRsp* out, const uint8_t* bytes, size_t length) {
  if (out == nullptr || bytes == nullptr || length < kRspSize) return -1;
  std::memcpy(out, bytes, kRspSize);
  return 0;
}

void tlv_init(Tlv* tlv) {
  if (tlv != nullptr) std::memset(tlv, 0, sizeof(*tlv));
}

void tlv_clear(Tlv* tlv) { tlv_init(tlv); }

int tlv_set(Tlv* tlv, uint16_t type, const void* value, size_t length) {
  // The padded size must fit its 16-bit field.
  if (tlv == nullptr || value == nullptr || length == 0 || PaddedSize(length) > 0xFFFF) return -1;
  // The value is borrowed, not copied, and must last until tlv_put. The longest that passes is
  // 65528 bytes, padded to 65532; one byte more would need 65536.
  tlv->type = type;
  tlv->length = static_cast<uint16_t>(length);
  tlv->value = static_cast<const uint8_t*>(value);
  tlv->padded = static_cast<uint16_t>(PaddedSize(length));
  return 0;
}

int tlv_set_string(Tlv* tlv, uint16_t type, const char* text) {
  if (text == nullptr) return -1;
  return tlv_set(tlv, type, text, std::strlen(text));
}

int tlv_put(const Tlv* tlv, uint8_t* out, size_t room) {
  if (tlv == nullptr || tlv->padded == 0 || tlv->value == nullptr || out == nullptr) return -1;
  if (tlv->padded > room) return -2;
  StoreBe16(out, tlv->type);
  StoreBe16(out + 2, tlv->length);
  std::memcpy(out + 4, tlv->value, tlv->length);
  return 0;
}

int tlv_raw_put(uint8_t* out, size_t room, uint16_t type, const void* value, size_t length) {
  Tlv tlv;
  tlv_init(&tlv);
  int ret = tlv_set(&tlv, type, value, length);
  if (ret != 0) return ret;
  ret = tlv_put(&tlv, out, room);
  if (ret != 0) return ret;
  return tlv.padded;
}

int tlv_parse(Tlv* tlv, const uint8_t* bytes, size_t length) {
  if (tlv == nullptr || bytes == nullptr) return -1;
  if (length < 4) return -2;
  uint16_t type = LoadBe16(bytes);
  uint16_t len = LoadBe16(bytes + 2);
  size_t padded = PaddedSize(len);
  // The padding must be there too, even after the last value: one of 5 bytes needs 12 in the
  // input. A zero length passes here and is left to the caller to judge.
  if (padded > length) return -2;
  tlv->type = type;
  tlv->length = len;
  tlv->value = bytes + 4;
  tlv->padded = static_cast<uint16_t>(padded);
  return 0;
}

int handshake_build(const Handshake* record, uint8_t* out, size_t room) {
  if (record == nullptr || out == nullptr) return -1;
  size_t used = 0;
  // Advances used only when the TLV fitted, so room - used cannot wrap. A record with a
  // 5-character name, a method, a file size and nothing else takes 12 + 8 + 12 = 32 bytes; a
  // non-zero offset adds 12.
  auto put = [&](uint16_t type, const void* value, size_t length) {
    int n = tlv_raw_put(out + used, room - used, type, value, length);
    if (n > 0) used += static_cast<size_t>(n);
    return n;
  };
  uint8_t be[8];
  int n;
  StoreBe32(be, static_cast<uint32_t>(record->method));
  if ((n = put(kTlvMethod, be, 4)) < 0) return n;
  size_t name_len = strnlen(record->file_name, kNameSize);
  if (name_len > 0 && (n = put(kTlvFileName, record->file_name, name_len)) < 0) return n;
  StoreBe64(be, record->file_size);
  if ((n = put(kTlvFileSize, be, 8)) < 0) return n;
  if (record->auth_len > 0) {
    size_t auth_len = static_cast<size_t>(record->auth_len);
    if (auth_len > kAuthDataSize) return -1;
    if ((n = put(kTlvAuth, record->auth_data, auth_len)) < 0) return n;
  }
  // Zero fields from here on are left out. The parser does not touch a field it meets no TLV for,
  // so the receiver's record must start zeroed for both sides to agree.
  if (record->offset != 0) {
    StoreBe64(be, record->offset);
    if ((n = put(kTlvOffset, be, 8)) < 0) return n;
  }
  if (record->size != 0) {
    StoreBe64(be, record->size);
    if ((n = put(kTlvSize, be, 8)) < 0) return n;
  }
  if (record->mtu_size != 0) {
    StoreBe32(be, record->mtu_size);
    if ((n = put(kTlvMtu, be, 4)) < 0) return n;
  }
  // A bitrate is sent for method 0 alone; with another method a set one is dropped without an
  // error.
  if (record->method == 0 && record->bitrate != 0) {
    StoreBe32(be, record->bitrate);
    if ((n = put(kTlvBitrate, be, 4)) < 0) return n;
  }
  return static_cast<int>(used);
}

int handshake_parse(const uint8_t* bytes, size_t length, Handshake* record) {
  // An empty input succeeds and changes nothing. On an error, fields parsed before it stay in the
  // record, so it is not to be used then; a type that comes twice keeps its last value.
  if (record == nullptr || (bytes == nullptr && length > 0)) return UBEX_ERR_INVALID;
  // Traces of the parse, at the debug level of the library's log.
  UBEX_LOG(4, "start len:%d\n", static_cast<int>(length));
  size_t pos = 0;
  while (pos < length) {
    Tlv tlv;
    if (tlv_parse(&tlv, bytes + pos, length - pos) != 0) return UBEX_ERR_INVALID;
    pos += tlv.padded;
    UBEX_LOG(4, "t:%d len:%d\n", tlv.type, tlv.length);
    const uint8_t* v = tlv.value;
    switch (tlv.type) {
      case kTlvMethod: {
        if (tlv.length != 4) return UBEX_ERR_INVALID;
        uint32_t method = LoadBe32(v);
        UBEX_LOG(4, "method:%d\n", static_cast<int>(method));
        // Tested while still unsigned, so 0xFFFFFFFF is refused instead of turning into -1 and
        // passing.
        if (method > 1) return UBEX_ERR_INVALID;
        record->method = static_cast<int32_t>(method);
        break;
      }
      case kTlvFileName:
        // The name must fit the record with its terminator and hold no zero
        // byte, or it would name a different file than the peer asked for.
        if (tlv.length == 0 || tlv.length >= kNameSize) return UBEX_ERR_INVALID;
        if (std::memchr(v, 0, tlv.length) != nullptr) return UBEX_ERR_INVALID;
        std::memcpy(record->file_name, v, tlv.length);
        record->file_name[tlv.length] = '\0';
        break;
      case kTlvFileSize:
        if (tlv.length != 8) return UBEX_ERR_INVALID;
        record->file_size = LoadBe64(v);
        break;
      case kTlvAuth:
        if (tlv.length == 0 || tlv.length > kAuthDataSize) return UBEX_ERR_INVALID;
        std::memset(record->auth_data, 0, kAuthDataSize);
        std::memcpy(record->auth_data, v, tlv.length);
        record->auth_len = tlv.length;
        break;
      case kTlvOffset:
        if (tlv.length != 8) return UBEX_ERR_INVALID;
        record->offset = LoadBe64(v);
        break;
      case kTlvSize:
        if (tlv.length != 8) return UBEX_ERR_INVALID;
        record->size = LoadBe64(v);
        break;
      case kTlvBitrate:
        if (tlv.length != 4) return UBEX_ERR_INVALID;
        record->bitrate = LoadBe32(v);
        break;
      case kTlvMtu:
        if (tlv.length != 4) return UBEX_ERR_INVALID;
        record->mtu_size = LoadBe32(v);
        break;
      default:
        return UBEX_ERR_INVALID;
    }
  }
  return 0;
}

int msg_split(const uint8_t* message, size_t length, ParsedMessage* out) {
  if (out == nullptr) return UBEX_ERR_MALFORMED;
  std::memset(out, 0, sizeof(*out));
  if (msg_parse_header(&out->header, message, length) != 0) return UBEX_ERR_MALFORMED;
  const uint8_t* rest = message + kHeaderSize;
  size_t rest_len = length - kHeaderSize;
  switch (out->header.type) {
    case kMsgResponse:
      if (msg_parse_rsp(&out->rsp, rest, rest_len) != 0) return UBEX_ERR_MALFORMED;
      out->body = rest + kRspSize;
      out->body_len = rest_len - kRspSize;
      return 0;
    case kMsgData:
      out->body = rest;
      out->body_len = rest_len;
      return 0;
    case kMsgRequest:
      if (msg_parse_req(&out->req, rest, rest_len) != 0) return UBEX_ERR_MALFORMED;
      out->body = rest + kReqSize;
      out->body_len = rest_len - kReqSize;
      return 0;
    default:
      return UBEX_ERR_MALFORMED;
  }
}

namespace {

// Message buffers freed lately, reused newest first. A receiving session
// allocates one per message on its service thread while its pump frees
// them after the write: fresh heap blocks of 64 KiB came back from the
// kernel zeroed and faulted in each time the allocator had trimmed its
// heap, where a buffer just freed is still warm in the caches. At most
// kPoolMax (4 MiB) are kept, for all transfers of the process. Under the
// address sanitizer none are, so that a use after free or a double free of
// a buffer is found there instead of being hidden by the reuse.
#if defined(__SANITIZE_ADDRESS__)
#define UBEX_WS_NO_POOL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UBEX_WS_NO_POOL 1
#endif
#endif
#ifdef UBEX_WS_NO_POOL
constexpr int kPoolMax = 0;
#else
constexpr int kPoolMax = 64;
#endif
// The length of a pooled buffer, which no buffer in use has: a buffer freed
// twice is pooled once, not handed to two owners later.
constexpr uint32_t kPooledLen = UINT32_MAX;
std::mutex g_pool_mu;
Buffer* g_pool = nullptr;
int g_pool_count = 0;

Buffer* PoolTake() {
  std::lock_guard<std::mutex> lk(g_pool_mu);
  // The buffer still bears kPooledLen as its length. The caller must reset it, or buffer_free
  // would take the buffer for one already pooled and not take it back.
  Buffer* b = g_pool;
  if (b != nullptr) {
    g_pool = b->next;
    --g_pool_count;
  }
  return b;
}

}  // namespace

Buffer* buffer_new() {
  if (Buffer* b = PoolTake()) {
    std::memset(b, 0, sizeof(*b));
    return b;
  }
  return static_cast<Buffer*>(std::calloc(1, sizeof(Buffer)));
}

Buffer* buffer_new_data() {
  Buffer* b = PoolTake();
  if (b == nullptr) b = static_cast<Buffer*>(std::malloc(sizeof(Buffer)));
  if (b == nullptr) return nullptr;
  // Only the headroom and header are zeroed; the rest may hold bytes of an earlier message, so len
  // must not be raised over bytes not written.
  std::memset(b->room, 0, kHeadroom + kHeaderSize);
  b->len = 0;
  b->next = nullptr;
  return b;
}

void buffer_init(Buffer* buffer) {
  if (buffer != nullptr) std::memset(buffer, 0, sizeof(*buffer));
}

size_t buffer_space(const Buffer* buffer) {
  if (buffer == nullptr) return 0;
  return kBufferCap - buffer->len;
}

int buffer_input(Buffer* buffer, const void* bytes, size_t length) {
  if (buffer == nullptr || bytes == nullptr || length == 0) return -1;
  if (length > buffer_space(buffer)) return -2;
  std::memcpy(buffer->data() + buffer->len, bytes, length);
  buffer->len += static_cast<uint32_t>(length);
  return 0;
}

void buffer_free(Buffer* buffer) {
  if (buffer == nullptr) return;
  {
    // Testing the mark and setting it lie under one lock, so of two threads freeing the same
    // buffer one pools it and the other finds the mark.
    std::lock_guard<std::mutex> lk(g_pool_mu);
    if (buffer->len == kPooledLen) {
      UBEX_LOG(1, "buffer(%p) freed twice\n", static_cast<void*>(buffer));
      return;
    }
    if (g_pool_count < kPoolMax) {
      buffer->len = kPooledLen;
      buffer->next = g_pool;
      g_pool = buffer;
      ++g_pool_count;
      return;
    }
  }
  std::free(buffer);
}

BufferQueue* buffer_queue_new() {
  auto* q = static_cast<BufferQueue*>(std::calloc(1, sizeof(BufferQueue)));
  // last_link is the address of the pointer the next push fills: first while empty, then the next
  // of the last buffer. It points into the queue itself, so a queue must not be copied by value.
  if (q != nullptr) q->last_link = &q->first;
  return q;
}

void buffer_queue_push(BufferQueue* queue, Buffer* buffer) {
  if (queue == nullptr || buffer == nullptr) return;
  buffer->next = nullptr;
  *queue->last_link = buffer;
  queue->last_link = &buffer->next;
  queue->count++;
  // The total counts the length at this moment and pop subtracts the length at that time, so len
  // must not change while queued: 100 pushed and 150 popped would leave the total wrong by 50.
  queue->total += buffer->len;
}

void buffer_queue_push_head(BufferQueue* queue, Buffer* buffer) {
  if (queue == nullptr || buffer == nullptr) return;
  buffer->next = queue->first;
  // Only in an empty queue is the new head also the tail; otherwise the tail stays where it is.
  if (queue->first == nullptr) queue->last_link = &buffer->next;
  queue->first = buffer;
  queue->count++;
  queue->total += buffer->len;
}

Buffer* buffer_queue_pop(BufferQueue* queue) {
  if (queue == nullptr || queue->first == nullptr) return nullptr;
  Buffer* b = queue->first;
  queue->first = b->next;
  // last_link still points into the buffer being handed out; without this the next push would
  // write into a buffer the queue no longer holds.
  if (queue->first == nullptr) queue->last_link = &queue->first;
  b->next = nullptr;
  queue->count--;
  queue->total -= b->len;
  return b;
}

Buffer* buffer_queue_peek(BufferQueue* queue) {
  return queue == nullptr ? nullptr : queue->first;
}

int buffer_queue_empty(const BufferQueue* queue) {
  return (queue == nullptr || queue->first == nullptr) ? 1 : 0;
}

void buffer_queue_free(BufferQueue* queue) {
  if (queue == nullptr) return;
  while (Buffer* b = buffer_queue_pop(queue)) buffer_free(b);
  std::free(queue);
}

}  // namespace tarni::ubex::ws
