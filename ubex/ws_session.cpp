#define UBEX_UNIT "ws_session"

#include "ubex/ws_session.h"

#include <libwebsockets.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ubex/bitmap.h"
#include "ubex/encryption.h"
#include "ubex/ulog.h"
#include "ubex/util.h"
#include "ubex/ws_client.h"
#include "ubex/ws_server.h"
#include "wire/cipher/payload_key.h"

static_assert(LWS_PRE <= tarni::ubex::ws::kHeadroom, "message headroom too small for framing");
// A client frame of the largest message: 2 + 8 length bytes and the mask.
static_assert(14 <= tarni::ubex::ws::kHeadroom, "message headroom too small for a client frame");

namespace tarni::ubex::ws {

namespace {

// The payload cipher of a pump: whole 16-byte units of each piece go through
// AES in ECB, the rest of a piece stays plain. Type 1 is AES-128 under the
// first 16 key bytes, the others AES-256 under the first 32, the key bytes
// taken as they are on both ends.
std::unique_ptr<wire::cipher::BlockCipher> MakeCipher(const Session* s, bool decrypt) {
  if (s->encrypt_type == 0) return nullptr;
  return wire::cipher::BlockCipher::Create(s->key, s->encrypt_type == 1 ? 16 : 32, decrypt);
}

// Ciphers a piece in place, block by block, then the rest as one unit.
int CipherPiece(wire::cipher::BlockCipher* c, uint8_t* data, size_t len, size_t block) {
  if (c == nullptr) return 0;
  size_t pos = 0;
  while (pos < len) {
    size_t unit = len - pos >= block ? block : len - pos;
    if (!c->Apply(data + pos, unit, data + pos)) return -1;
    pos += unit;
  }
  return 0;
}

size_t BlockSizeOf(const Session* s) {
  int b = s->transfer != nullptr ? s->transfer->block_size : 0;
  return b > 0 ? static_cast<size_t>(b) : 992;
}

}  // namespace

// Four mask bytes for the next frame of a client session.
bool session_next_mask(Session* s, lws* wsi, uint8_t mask[4]) {
  if (s->mask_pos + 4 > sizeof(s->mask_pool)) {
    if (lws_get_random(lws_get_context(wsi), s->mask_pool, sizeof(s->mask_pool)) !=
        sizeof(s->mask_pool)) {
      return false;
    }
    s->mask_pos = 0;
  }
  std::memcpy(mask, s->mask_pool + s->mask_pos, 4);
  s->mask_pos += 4;
  return true;
}

int session_flush_out(Session* s, lws* wsi) {
  if (s->out.empty()) return 1;
  // What the library itself still holds (a control frame) goes first.
  if (lws_partial_buffered(wsi)) {
    lws_callback_on_writable(wsi);
    return 0;
  }
  int r = s->out.Flush(lws_get_socket_fd(wsi));
  if (r < 0) {
    UBEX_LOG(1, "session(%p) send failed: %s\n", static_cast<void*>(s), std::strerror(errno));
    return -1;
  }
  if (r == 0) lws_callback_on_writable(wsi);
  return r;
}

void session_close_frame(Session* s, lws* wsi, const uint8_t* payload, size_t len) {
  // Before the server's upgrade answer the connection is no websocket yet.
  if (!s->upgraded) return;
  uint8_t mask[4];
  if (!session_next_mask(s, wsi, mask)) return;  // closed without a close frame
  std::string frame;
  ws_append_masked_frame(&frame, kWsClose, payload, len, mask);
  if (lws_partial_buffered(wsi)) {
    // The library still holds the rest of a control frame (and the writer
    // nothing): the close goes behind it, through the library.
    lws_write(wsi, reinterpret_cast<unsigned char*>(frame.data()), frame.size(), LWS_WRITE_RAW);
    return;
  }
  // Behind the frame partly written if the socket takes its rest now;
  // frames held whole are dropped, as the connection ends.
  s->out.Close(lws_get_socket_fd(wsi), reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

void session_close_reason(Session* s, lws* wsi, int status) {
  if (session_is_passive(s)) {
    lws_close_reason(wsi, static_cast<lws_close_status>(status), nullptr, 0);
    return;
  }
  const uint8_t code[2] = {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
  session_close_frame(s, wsi, code, status != 0 ? 2 : 0);
}

namespace {

// How long a stopped client's socket may take nothing and send nothing
// before the stop ends the connection without waiting for it.
constexpr std::chrono::milliseconds kStopStallLimit{2000};

}  // namespace

bool session_stop_stalled(Session* s) {
  lws* wsi = s->wsi;
  if (session_is_passive(s) || wsi == nullptr || !s->stop_requested.load()) return false;
  if (s->stop_ended) return true;  // its close is under way
  const int fd = lws_get_socket_fd(wsi);
  const auto now = std::chrono::steady_clock::now();
  // A socket that is merely full most of the time (a busy link) still
  // sends: its unsent bytes change from one step to the next, and it turns
  // writable again, when the writable callback finishes the frame and
  // writes the close. Only a socket that took nothing and sent nothing for
  // a while is held by a peer that reads nothing.
  int unsent = -1;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0) unsent = -1;
  pollfd p{fd, POLLOUT, 0};
  const bool takes = ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
  if (!s->stop_seen || takes || unsent != s->stop_unsent) {
    s->stop_seen = true;
    s->stop_unsent = unsent;
    s->stop_since = now;
    return false;  // the caller asks for the writable callback
  }
  if (now - s->stop_since < kStopStallLimit) return false;
  UBEX_LOG(3, "session(%p) stopped with its socket full\n", static_cast<void*>(s));
  if (!lws_partial_buffered(wsi) && !s->out.empty()) s->out.Flush(fd);  // what the socket takes now
  session_close_reason(s, wsi, LWS_CLOSE_STATUS_NORMAL);
  lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
  s->stop_ended = true;
  return true;
}

uint8_t* ws_frame_masked(uint8_t* message, size_t len, const uint8_t mask[4], size_t* frame_len) {
  // Mask 32 bytes at a time (vector registers), then in 8-byte words: the
  // key repeats every 4 bytes from the first payload byte on.
  typedef uint64_t Vec __attribute__((vector_size(32)));
  uint64_t word;
  uint8_t key8[8];
  for (int i = 0; i < 8; ++i) key8[i] = mask[i & 3];
  std::memcpy(&word, key8, 8);
  const Vec key32 = {word, word, word, word};
  size_t pos = 0;
  for (; pos + 32 <= len; pos += 32) {
    Vec v;
    std::memcpy(&v, message + pos, 32);
    v ^= key32;
    std::memcpy(message + pos, &v, 32);
  }
  for (; pos + 8 <= len; pos += 8) {
    uint64_t v;
    std::memcpy(&v, message + pos, 8);
    v ^= word;
    std::memcpy(message + pos, &v, 8);
  }
  for (; pos < len; ++pos) message[pos] ^= mask[pos & 3];
  size_t head = len < 126 ? 2 : len < 65536 ? 4 : 10;
  uint8_t* f = message - head - 4;
  f[0] = 0x80 | 0x02;  // FIN, binary
  if (head == 2) {
    f[1] = static_cast<uint8_t>(0x80 | len);
  } else if (head == 4) {
    f[1] = 0x80 | 126;
    f[2] = static_cast<uint8_t>(len >> 8);
    f[3] = static_cast<uint8_t>(len);
  } else {
    f[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) f[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (56 - 8 * i));
  }
  std::memcpy(f + head, mask, 4);
  *frame_len = head + 4 + len;
  return f;
}

Session* session_new(Client* transfer) {
  auto* s = new (std::nothrow) Session();
  if (s == nullptr) return nullptr;
  s->send_q = buffer_queue_new();
  s->recv_q = buffer_queue_new();
  if (s->send_q == nullptr || s->recv_q == nullptr) {
    session_free(s);
    return nullptr;
  }
  uint8_t key[UBEX_KEY_LEN];
  uint8_t iv[UBEX_IV_LEN];
  ubex_default_key_iv(key, iv);
  std::memcpy(s->key, key, sizeof(s->key));
  std::memcpy(s->iv, iv, sizeof(s->iv));
  s->transfer = transfer;
  s->hs.method = -1;
  return s;
}

int session_is_passive(const Session* s) { return s != nullptr && s->server != nullptr ? 1 : 0; }

bool waker_wake(Waker* w) {
  if (w == nullptr) return false;
  std::lock_guard<std::mutex> lk(w->mu);
  if (w->ctx == nullptr) return false;
  lws_cancel_service(w->ctx);
  return true;
}

void session_wake_pumps(Session* s) {
  { std::lock_guard<std::mutex> lk(s->send_mu); }
  s->send_cv.notify_all();
  { std::lock_guard<std::mutex> lk(s->recv_mu); }
  s->recv_cv.notify_all();
}

bool session_wake(Session* s) { return s != nullptr && waker_wake(s->waker.get()); }

int session_process_message(Session* s, const uint8_t* message, size_t length) {
  ParsedMessage p;
  int r = msg_split(message, length, &p);
  if (r != 0) {
    if (length > kHeaderSize && message[0] == kMsgMagic &&
        (message[2] < kMsgRequest || message[2] > kMsgData)) {
      UBEX_LOG(1, "unknown msg type:%d\n", message[2]);
    }
    return UBEX_ERR_MALFORMED;
  }
  switch (p.header.type) {
    case kMsgResponse:
      return session_process_rsp(s, &p.rsp, p.body, p.body_len);
    case kMsgData:
      return session_process_data(s, p.body, p.body_len);
    default:
      return session_process_req(s, &p.header, &p.req, p.body, p.body_len);
  }
}

namespace {

// Queues a data message held in b (its data at b->data(), b->len bytes) for
// the receive pump; takes b. 0, or the error that closes the connection.
// Data is taken only by the receiving side of an accepted handshake, so a
// peer cannot queue anything before it is authorised.
int QueueData(Session* s, Buffer* b);

}  // namespace

int session_receive(Session* s, lws* wsi, const void* in, size_t len) {
  bool whole = lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0;
  if (s->rx_msg == nullptr && whole) {
    return session_process_message(s, static_cast<const uint8_t*>(in), len);
  }
  // A message in pieces: gather it up to the largest message size, its
  // 4-byte header just before the buffer's data, so that a data message
  // goes to the receive queue in this buffer without another copy.
  if (s->rx_msg == nullptr) {
    s->rx_msg = buffer_new_data();
    if (s->rx_msg == nullptr) return UBEX_ERR_RESOURCE;
  }
  Buffer* b = s->rx_msg;
  uint8_t* base = b->data() - kHeaderSize;
  if (len > kBufferCap - b->len) {
    UBEX_LOG(1, "session(%p) message longer than %zu bytes\n", static_cast<void*>(s), kBufferCap);
    buffer_free(s->rx_msg);
    s->rx_msg = nullptr;
    return UBEX_ERR_RESOURCE;
  }
  if (len > 0) std::memcpy(base + b->len, in, len);
  b->len += static_cast<uint32_t>(len);
  if (!whole) return 0;
  s->rx_msg = nullptr;
  return session_process_gathered(s, b, b->len);
}

int session_process_gathered(Session* s, Buffer* b, size_t length) {
  const uint8_t* message = b->data() - kHeaderSize;
  ParsedMessage p;
  if (msg_split(message, length, &p) == 0 && p.header.type == kMsgData) {
    b->len = static_cast<uint32_t>(p.body_len);  // p.body is b->data()
    return QueueData(s, b);
  }
  int r = session_process_message(s, message, length);
  buffer_free(b);
  return r;
}

int session_process_data(Session* s, const uint8_t* data, size_t length) {
  if (length > kBufferCap) return UBEX_ERR_RESOURCE;
  Buffer* b = buffer_new_data();
  if (b == nullptr) return UBEX_ERR_RESOURCE;
  if (length > 0) buffer_input(b, data, length);
  return QueueData(s, b);
}

namespace {

int QueueData(Session* s, Buffer* b) {
  if (!s->handshaked.load() || s->hs.method != 0) {
    buffer_free(b);
    return UBEX_ERR_INVALID;
  }
  int64_t total;
  {
    std::lock_guard<std::mutex> lk(s->recv_mu);
    buffer_queue_push(s->recv_q, b);
    total = s->recv_q->total;
  }
  s->recv_cv.notify_all();
  if (total > kRecvQueueHigh && !s->rx_flow_off && s->wsi != nullptr) {
    UBEX_LOG(2, "session(%p) rx flow control 0\n", static_cast<void*>(s));
    lws_rx_flow_control(s->wsi, 0);
    s->rx_flow_off = true;
  }
  return 0;
}

}  // namespace

int session_need_write(Session* s) {
  if (!s->connected.load() || s->wsi == nullptr) return 0;
  if (s->stop_requested.load()) return 1;
  uint32_t len;
  {
    std::lock_guard<std::mutex> lk(s->send_mu);
    Buffer* b = buffer_queue_peek(s->send_q);
    if (b == nullptr) return s->end_after_drain.load() ? 1 : 0;
    len = b->len;
  }
  if (!s->handshaked.load() || s->hs.method == 0) return 1;
  if (s->transfer == nullptr) return 0;
  std::lock_guard<std::mutex> lk(s->transfer->bucket_mu);
  if (s->transfer->bucket.last_update == 0) return 0;
  return token_bucket_can_consume(&s->transfer->bucket, len) > 0 ? 1 : 0;
}

int session_on_timer(Session* s, lws* wsi, const char* timeout_text) {
  if (s == nullptr) return 0;
  if (s->handshaked.load()) {
    if (s->hs.method == 1) {
      session_calc_bitrate(s);
      {
        std::lock_guard<std::mutex> lk(s->stat_mu);
        s->stat.bitrate = static_cast<int32_t>(s->smoothed);
      }
      lws_set_timer_usecs(wsi, LWS_USEC_PER_SEC);
    }
    return 0;
  }
  UBEX_LOG(2, timeout_text, static_cast<void*>(s));
  session_close_reason(s, wsi, LWS_CLOSE_STATUS_NOSTATUS);
  lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
  return -1;
}

void session_calc_bitrate(Session* s) {
  uint32_t now = TimeNowJiffies(&s->clock_base);
  if (s->last_br_time == 0) {
    s->last_br_time = now;
    return;
  }
  if (now - s->last_br_time >= 1000 && static_cast<int32_t>(now - s->last_br_time) > 0) {
    uint64_t sample = static_cast<uint64_t>(s->bits_since) * 1000 / (now - s->last_br_time);
    if (s->smoothed == 0) {
      s->smoothed = static_cast<int64_t>(sample);
    } else {
      s->smoothed = static_cast<int64_t>(sample * 3 / 5) + s->smoothed * 2 / 5;
    }
    s->last_br_time = now;
    s->bits_since = 0;
  }
}

namespace {

bool IsData(const Buffer* m) { return m->len > kHeaderSize && m->data()[2] == kMsgData; }

void Count(Session* s, int64_t written, bool data);
void Pace(Session* s, int64_t written);

// Writes one message taken from the send queue as one binary websocket
// message, counts it and frees it; -1 when the write failed (the
// connection is to be closed).
int WriteMessage(Session* s, lws* wsi, Buffer* b) {
  // Read the type first: a client masks the message in place as it writes.
  const bool data = IsData(b);
  if (!session_is_passive(s)) {
    // A client's connection is a raw socket: its frames are built and
    // masked here, many bytes at a time (the library's own masking goes
    // byte by byte), and written by the session itself.
    uint8_t mask[4];
    if (!session_next_mask(s, wsi, mask)) {
      buffer_free(b);
      return -1;
    }
    // The frame joins those the callback sends together (the caller
    // flushes them); it is counted and its buffer freed once the socket
    // took it whole (session_frame_done).
    size_t frame_len;
    uint8_t* frame = ws_frame_masked(b->data(), b->len, mask, &frame_len);
    if (!s->out.Add(frame, frame_len, b)) {
      buffer_free(b);
      return -1;
    }
    s->out_counts.emplace_back(static_cast<int64_t>(b->len), data);
    // The pace is kept by what is committed to the socket, so that the
    // callback's next message waits for its tokens.
    Pace(s, b->len);
    return 0;
  }
  const int n = lws_write(wsi, b->data(), b->len, LWS_WRITE_BINARY);
  if (n < static_cast<int>(b->len)) {
    session_close_reason(s, wsi, LWS_CLOSE_STATUS_NOSTATUS);
    buffer_free(b);
    return -1;
  }
  // The library takes the whole message or fails: the part the socket did
  // not take at once it keeps and sends before the next writable callback.
  Count(s, b->len, data);
  Pace(s, b->len);
  buffer_free(b);
  return 0;
}

// Counts a message of len bytes the connection took.
void Count(Session* s, int64_t written, bool data) {
  if (data) {
    int64_t content = written - static_cast<int64_t>(kHeaderSize);
    s->bits_since += content * 8;
    session_calc_bitrate(s);
    std::lock_guard<std::mutex> lk(s->stat_mu);
    s->stat.totalBytes += content;
    s->stat.totalPayload += content;
    s->stat.totalTraffic += written;
    s->stat.bitrate = static_cast<int32_t>(s->smoothed);
  } else {
    std::lock_guard<std::mutex> lk(s->stat_mu);
    s->stat.totalTraffic += written;
  }
}

// Takes a message of len bytes from the transfer's rate budget.
void Pace(Session* s, int64_t written) {
  if (s->transfer == nullptr) return;
  std::lock_guard<std::mutex> lk(s->transfer->bucket_mu);
  token_bucket_consume(&s->transfer->bucket, written);
}

}  // namespace

void session_frame_done(Session* s, Buffer* b, bool sent) {
  if (!s->out_counts.empty()) {
    const auto [len, data] = s->out_counts.front();
    s->out_counts.pop_front();
    if (sent) Count(s, len, data);
  }
  buffer_free(b);
}

namespace {

// Takes the next message to write off the send queue; wakes the send pump
// when the queue has just drained to its low mark.
Buffer* PopToWrite(Session* s) {
  bool wake;
  Buffer* b;
  {
    std::lock_guard<std::mutex> lk(s->send_mu);
    const int64_t before = s->send_q->total;
    b = buffer_queue_pop(s->send_q);
    wake = before > kSendQueueLow && s->send_q->total <= kSendQueueLow;
  }
  if (wake) s->send_cv.notify_all();
  return b;
}

// Messages one writable callback may write while the socket takes them
// (1 MiB of data messages): fewer polls per byte, and the socket's buffer is
// kept full.
constexpr int kWritesPerCallback = 16;
static_assert(kWritesPerCallback <= WsFrameWriter::kMaxFrames, "a client holds one callback's frames");

}  // namespace

int session_on_writable(Session* s, lws* wsi) {
  // A client's writable callback has finished the frames it held before it
  // comes here: nothing may come between the parts of a frame, and a
  // session ends only once they are out.
  const bool client = !session_is_passive(s);
  const bool stop = s->stop_requested.load() != 0;
  Buffer* b = nullptr;
  bool ending = stop;
  {
    std::lock_guard<std::mutex> lk(s->send_mu);
    if (stop) {
      // At a stop the data still queued is dropped, but a message of
      // another kind (a handshake response, an adjust request or its
      // answer) goes out first: a peer whose handshake was answered learns
      // the answer even when the transfer ends at once (an empty file).
      while ((b = buffer_queue_peek(s->send_q)) != nullptr && IsData(b)) {
        buffer_free(buffer_queue_pop(s->send_q));
      }
      b = buffer_queue_pop(s->send_q);
    } else if (s->end_after_drain.load()) {
      ending = buffer_queue_empty(s->send_q) != 0;
    }
  }
  if (b == nullptr && ending) {
    int64_t done;
    {
      std::lock_guard<std::mutex> lk(s->stat_mu);
      done = s->stat.totalBytes;
    }
    s->result = done == static_cast<int64_t>(s->hs.file_size) ? 1 : 2;
    s->send_cv.notify_all();
    if (s->transfer != nullptr) client_notify(s->transfer);
    return -1;
  }
  if (b == nullptr) {
    if (!session_need_write(s)) return 0;
    b = PopToWrite(s);
  } else {
    s->send_cv.notify_all();
  }
  if (b == nullptr) return 0;
  if (WriteMessage(s, wsi, b) != 0) return -1;
  // More while the pacing allows it and the socket takes it at once (a
  // stop writes its messages one by one). A client gathers its frames and
  // sends them together below; a server's library writes each at once.
  for (int i = 1; i < kWritesPerCallback && !stop; ++i) {
    if (!session_need_write(s) || s->stop_requested.load()) break;
    if (client ? s->out.full() : lws_send_pipe_choked(wsi)) break;
    b = PopToWrite(s);
    if (b == nullptr) break;
    if (WriteMessage(s, wsi, b) != 0) return -1;
  }
  if (client) {
    int r = session_flush_out(s, wsi);
    if (r < 0) return -1;
    if (r == 0) return 0;  // called again once the socket takes more
  }
  if (stop || session_need_write(s)) lws_callback_on_writable(wsi);
  return 0;
}

int session_send_buf(Session* s, Buffer* buffer, int at_head) {
  if (s == nullptr || buffer == nullptr || buffer->len == 0) return UBEX_ERR_INVALID;
  std::lock_guard<std::mutex> lk(s->send_mu);
  if (at_head) {
    buffer_queue_push_head(s->send_q, buffer);
  } else {
    buffer_queue_push(s->send_q, buffer);
  }
  return 0;
}

int session_send_request(Session* s, uint8_t kind, int32_t value, const Handshake* tlvs) {
  Buffer* b = buffer_new();
  if (b == nullptr) return UBEX_ERR_RESOURCE;
  msg_build_header(b->data(), kMsgRequest);
  b->len = kHeaderSize + kReqSize;
  if (tlvs != nullptr) {
    int n = handshake_build(tlvs, b->data() + b->len, buffer_space(b));
    if (n < 0) {
      buffer_free(b);
      return UBEX_ERR_RESOURCE;
    }
    b->len += static_cast<uint32_t>(n);
  }
  {
    // The id is taken under the queue lock: requests come from the service
    // thread and from the application's thread.
    std::lock_guard<std::mutex> lk(s->send_mu);
    MsgReq req;
    msg_build_req(&req, kind, s->req_counter++);
    req.value = value;
    std::memcpy(b->data() + kHeaderSize, &req, kReqSize);
    buffer_queue_push(s->send_q, b);
  }
  session_wake(s);
  return 0;
}

void send_routine(Session* s) {
  Client* t = s->transfer;
  const StorageOps& ops = t->ops;
  int result = 0;
  void* file = nullptr;
  std::unique_ptr<wire::cipher::BlockCipher> cipher;
  size_t block = BlockSizeOf(s);
  uint64_t remaining = s->hs.file_size;
  if (s->encrypt_type != 0) {
    cipher = MakeCipher(s, false);
    if (cipher == nullptr) {
      UBEX_LOG(1, "session(%p) evpssl create failed\n", static_cast<void*>(s));
      result = UBEX_ERR_RESOURCE;
      goto out;
    }
  }
  {
    std::lock_guard<std::mutex> lk(t->bucket_mu);
    token_bucket_set_bitrate(&t->bucket, t->max_bitrate.load());
  }
  file = ops.Open != nullptr ? ops.Open(s->hs.file_name, UBEX_IO_READ, ops.pPrivData) : nullptr;
  if (file == nullptr) {
    UBEX_LOG(1, "session(%p) open file %s failed\n", static_cast<void*>(s), s->hs.file_name);
    result = UBEX_ERR_STORAGE;
    goto out;
  }
  if (s->hs.offset != 0) {
    if (ops.Seek(file, static_cast<int64_t>(s->hs.offset), UBEX_SEEK_SET, ops.pPrivData) < 0) {
      UBEX_LOG(1, "session(%p) seek %llu failed\n", static_cast<void*>(s),
               static_cast<unsigned long long>(s->hs.offset));
      result = UBEX_ERR_STORAGE;
      goto out;
    }
    remaining -= s->hs.offset;
    std::lock_guard<std::mutex> lk(s->stat_mu);
    s->stat.totalBytes += static_cast<int64_t>(s->hs.offset);
  }
  UBEX_LOG(3, "session(%p) send file %s, size:%llu, offset:%lld, encrypt:%d, block_size:%d\n",
           static_cast<void*>(s), s->hs.file_name, static_cast<unsigned long long>(remaining),
           static_cast<long long>(s->hs.offset), s->encrypt_type, static_cast<int>(block));
  {
    std::lock_guard<std::mutex> lk(t->bucket_mu);
    token_bucket_update(&t->bucket, client_now_ms(t));
  }
  {
    // Each message is read straight into its own buffer, behind the room
    // for its header and the websocket frame: the bytes are copied once,
    // by the storage, and the message goes out from there.
    const size_t piece_max = kMaxDataSize / block * block;
    bool read_end = false;
    while (!read_end && s->connected.load() && !s->stop_requested.load()) {
      size_t piece = remaining < piece_max ? static_cast<size_t>(remaining) : piece_max;
      if (piece == 0) {
        UBEX_LOG(4, "%s read end\n", s->hs.file_name);
        break;
      }
      Buffer* b = buffer_new_data();
      if (b == nullptr) {
        result = UBEX_ERR_RESOURCE;
        break;
      }
      msg_build_header(b->data(), kMsgData);
      uint8_t* dst = b->data() + kHeaderSize;
      // A short read is read on until the piece is whole, so that every
      // message but the last holds whole cipher blocks.
      size_t filled = 0;
      while (filled < piece) {
        int64_t got = ops.Read(file, dst + filled, static_cast<int64_t>(piece - filled), ops.pPrivData);
        if (got < 0) {
          result = UBEX_ERR_STORAGE;
          break;
        }
        if (got == 0) {
          UBEX_LOG(4, "%s read end\n", s->hs.file_name);
          read_end = true;
          break;
        }
        filled += static_cast<uint64_t>(got) > piece - filled ? piece - filled : static_cast<size_t>(got);
      }
      if (result != 0 || filled == 0) {
        buffer_free(b);
        break;
      }
      remaining -= filled;
      if (CipherPiece(cipher.get(), dst, filled, block) != 0) {
        buffer_free(b);
        result = UBEX_ERR_RESOURCE;
        break;
      }
      b->len = static_cast<uint32_t>(kHeaderSize + filled);
      bool was_empty;
      {
        std::unique_lock<std::mutex> lk(s->send_mu);
        if (s->send_q->total > kSendQueueHigh) {
          // Full: wait until the service thread has written it down to the
          // low mark (it wakes the pump only there, not at every message).
          s->send_cv.wait(lk, [&] {
            return s->send_q->total <= kSendQueueLow || !s->connected.load() || s->stop_requested.load();
          });
        }
        was_empty = buffer_queue_empty(s->send_q);
        buffer_queue_push(s->send_q, b);
      }
      // The writable chain stops with an empty queue; restart it. The pump
      // runs on at once: the queue's bound above holds it back (a pause per
      // message cost a sleep and a wake-up every 64 KiB).
      if (was_empty) session_wake(s);
    }
  }
out:
  if (file != nullptr) ops.Close(file, ops.pPrivData);
  if (result != 0) {
    s->last_error = result;
    // A failed pump ends its session, so neither end waits for data that
    // will not come: once the messages already queued (the handshake
    // response among them) are out, the writable step closes the
    // connection and the peer keeps what it received for a resume.
    s->end_after_drain = 1;
    session_wake(s);
  }
  UBEX_LOG(3, "session:%p send routine quit\n", static_cast<void*>(s));
}

void recv_routine(Session* s) {
  Client* t = s->transfer;
  const StorageOps& ops = t->ops;
  size_t block = BlockSizeOf(s);
  const uint64_t file_size = s->hs.file_size;
  uint64_t received = 0;
  uint64_t start = s->hs.offset;
  bool store_failed = false;
  // The session's result is published only when the pump ends, after the
  // resume file: whoever sees it set may rely on both.
  int result = 0;
  void* file = nullptr;
  std::unique_ptr<wire::cipher::BlockCipher> cipher;
  if (s->encrypt_type != 0) {
    cipher = MakeCipher(s, true);
    if (cipher == nullptr) {
      UBEX_LOG(1, "session(%p) create evpssl failed\n", static_cast<void*>(s));
      s->last_error = UBEX_ERR_RESOURCE;
      result = 2;
      goto out;
    }
  }
  file = ops.Open(s->hs.file_name, UBEX_IO_READWRITE, ops.pPrivData);
  if (file == nullptr) {
    s->last_error = UBEX_ERR_STORAGE;
    result = 2;
    UBEX_LOG(1, "session(%p) open file %s failed\n", static_cast<void*>(s), s->hs.file_name);
    goto out;
  }
  if (s->hs.offset != 0) {
    if (ops.Seek(file, static_cast<int64_t>(s->hs.offset), UBEX_SEEK_SET, ops.pPrivData) < 0) {
      s->last_error = UBEX_ERR_STORAGE;
      result = 2;
      UBEX_LOG(1, "session(%p) seek %llu failed\n", static_cast<void*>(s),
               static_cast<unsigned long long>(s->hs.offset));
      goto out;
    }
    received = s->hs.offset;
    std::lock_guard<std::mutex> lk(s->stat_mu);
    s->stat.totalBytes += static_cast<int64_t>(s->hs.offset);
  }
  UBEX_LOG(3, "session(%p) recv file %s, offset:%lld, encrypt:%d, block_size:%d\n",
           static_cast<void*>(s), s->hs.file_name, static_cast<long long>(s->hs.offset),
           s->encrypt_type, static_cast<int>(block));
  // An empty range is complete as soon as the file is in place.
  if (received >= file_size) result = 1;
  while (result == 0) {
    Buffer* b = nullptr;
    bool more;
    int64_t queued;
    {
      std::unique_lock<std::mutex> lk(s->recv_mu);
      s->recv_cv.wait_for(lk, std::chrono::seconds(1), [&] {
        return !buffer_queue_empty(s->recv_q) || !s->connected.load();
      });
      b = buffer_queue_pop(s->recv_q);
      queued = s->recv_q->total;
    }
    // Let the service loop resume reading once the queue has drained.
    if (b != nullptr && queued <= kRecvQueueLow && queued + b->len > kRecvQueueLow) session_wake(s);
    if (b != nullptr) {
      uint64_t len = b->len;
      bool done = false;
      if (len > file_size - received) {
        UBEX_LOG(2, "received size(%llu) was greater than file size(%llu)\n",
                 static_cast<unsigned long long>(received + len),
                 static_cast<unsigned long long>(file_size));
        len = file_size - received;
        done = true;
      }
      CipherPiece(cipher.get(), b->data(), b->len, block);
      int64_t w = len == 0 ? 0 : ops.Write(file, b->data(), static_cast<int64_t>(len), ops.pPrivData);
      buffer_free(b);
      if (w < 0 || static_cast<uint64_t>(w) != len) {
        s->last_error = UBEX_ERR_STORAGE;
        store_failed = true;
        result = 2;
        break;
      }
      received += len;
      {
        std::lock_guard<std::mutex> lk(s->stat_mu);
        s->stat.totalBytes += w;
        s->stat.totalPayload += w;
        s->stat.totalTraffic += w;
      }
      s->bits_since += w * 8;
      if (done || received == file_size) result = 1;
    }
    session_calc_bitrate(s);
    {
      std::lock_guard<std::mutex> lk(s->stat_mu);
      s->stat.bitrate = static_cast<int32_t>(s->smoothed);
    }
    {
      std::lock_guard<std::mutex> lk(s->recv_mu);
      more = !buffer_queue_empty(s->recv_q);
    }
    if (result == 0 && !more && !s->connected.load()) break;
  }
  if (ops.Close(file, ops.pPrivData) != 0 && result == 1) {
    // The data may not have reached the disk: not complete.
    s->last_error = UBEX_ERR_STORAGE;
    store_failed = true;
    result = 2;
  }
  file = nullptr;
  if (result == 1) {
    DeleteRBMFile(&ops, s->hs.file_name);
  } else {
    if (!store_failed) s->last_error = UBEX_ERR_PEER_RESET;
    result = 2;
    if (received != start) {
      UBEX_LOG(3, "[ws] save rbm for %s, offset:%llu, block_size:%d\n", s->hs.file_name,
               static_cast<unsigned long long>(received), static_cast<int>(block));
      if (s->rbm == nullptr) {
        s->rbm = CreateBitmapList(static_cast<int64_t>(file_size), static_cast<int64_t>(received),
                                  static_cast<uint32_t>(block), 0);
      }
      if (s->rbm != nullptr) {
        {
          // A prefix only: no block marks, the start offset is the count.
          std::lock_guard<std::mutex> lk(s->rbm->lock);
          s->rbm->startOffset = static_cast<int64_t>(received);
          s->rbm->firstBlock = 0;
          s->rbm->firstIncomplete = 0;
          s->rbm->endByte = 0;
        }
        SaveRBMFile(s->rbm, &ops, s->hs.file_name);
      }
    }
  }
out:
  if (file != nullptr) ops.Close(file, ops.pPrivData);
  s->result = result != 0 ? result : 2;
  s->recv_pump_running = 0;
  client_notify(t);
  UBEX_LOG(3, "session:%p recv routine quit\n", static_cast<void*>(s));
}

int session_start_pump(Session* s) {
  try {
    if (s->hs.method == 1) {
      s->pump = std::thread(send_routine, s);
    } else {
      s->recv_pump_running = 1;
      s->pump = std::thread(recv_routine, s);
    }
  } catch (...) {
    s->recv_pump_running = 0;
    return UBEX_ERR_RESOURCE;
  }
  return 0;
}

void session_stop(Session* s) {
  UBEX_LOG(3, "session(%p) stop\n", static_cast<void*>(s));
  s->stop_requested = 1;
  session_wake_pumps(s);
  session_wake(s);
}

void session_close(Session* s) {
  Client* t = s->transfer;
  UBEX_LOG(4, "session(%p) of client(%p) close step 1\n", static_cast<void*>(s), static_cast<void*>(t));
  s->stop_requested = 1;
  session_wake_pumps(s);
  session_wake(s);
  // The closed callback posts once; keep waking the loop while waiting. A
  // loop that has ended delivers the closes of its connections while it
  // destroys its context, so after it is gone the wait is bounded.
  int after_end = 0;
  while (!s->close_sem.try_acquire_for(std::chrono::milliseconds(100))) {
    if (!session_wake(s) && ++after_end >= 100) {
      UBEX_LOG(2, "session(%p) no close from its ended service loop\n", static_cast<void*>(s));
      s->connected = 0;
      session_wake_pumps(s);
      s->close_sem.release();
    }
  }
  s->close_sem.release();  // a later close of the same session passes at once
  UBEX_LOG(4, "session(%p) of client(%p) close step 2\n", static_cast<void*>(s), static_cast<void*>(t));
  if (s->pump.joinable()) {
    UBEX_LOG(4, "session(%p) of client(%p) close step 3\n", static_cast<void*>(s), static_cast<void*>(t));
    s->pump.join();
  }
  UBEX_LOG(4, "session(%p) of client(%p) close over\n", static_cast<void*>(s), static_cast<void*>(t));
}

void session_free(Session* s) {
  if (s == nullptr) return;
  if (s->pump.joinable()) s->pump.join();
  buffer_queue_free(s->send_q);
  buffer_queue_free(s->recv_q);
  buffer_free(s->rx_msg);
  if (s->rbm != nullptr) DestroyBitmapList(s->rbm);
  delete s;
}

namespace {

struct Tick {
  lws_sorted_usec_list_t sul;
  lws_context* ctx;
};

void OnTick(lws_sorted_usec_list_t* sul) {
  Tick* t = lws_container_of(sul, Tick, sul);
  lws_sul_schedule(t->ctx, 0, &t->sul, OnTick, 100 * LWS_US_PER_MS);
}

}  // namespace

void ws_service_loop(Waker* waker, bool (*keep_running)(void*), void (*step)(void*), void* arg) {
  // The library's service call waits for socket activity or its own timers
  // only, so a 100 ms timer bounds every turn; other threads wake it early
  // with lws_cancel_service.
  lws_context* ctx;
  {
    std::lock_guard<std::mutex> lk(waker->mu);
    ctx = waker->ctx;
  }
  Tick tick{};
  tick.ctx = ctx;
  lws_sul_schedule(ctx, 0, &tick.sul, OnTick, 100 * LWS_US_PER_MS);
  while (keep_running(arg)) {
    if (lws_service(ctx, 0) < 0) break;
    step(arg);
  }
  lws_sul_schedule(ctx, 0, &tick.sul, nullptr, LWS_SET_TIMER_USEC_CANCEL);
  {
    std::lock_guard<std::mutex> lk(waker->mu);
    waker->ctx = nullptr;
  }
  lws_context_destroy(ctx);
}

}  // namespace tarni::ubex::ws
