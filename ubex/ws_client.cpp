#define UBEX_UNIT "ws_client"

#include "ubex/ws_client.h"

#include <libwebsockets.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "ubex/bitmap.h"
#include "ubex/encryption.h"
#include "ubex/storage.h"
#include "ubex/ulog.h"
#include "ubex/util.h"
#include "ubex/ws_frame.h"
#include "ubex/ws_server.h"
#include "ubex/ws_session.h"

namespace tarni::ubex::ws {

namespace {

constexpr int kServiceBuffer = 1048576;

int BlockSizeForMtu(int mtu) {
  if (mtu == 1052) return 980;
  if (mtu == 1024) return 992;
  return 1316;
}

void OnSessionClosed(Session* s, lws* wsi) {
  Client* c = s->transfer;
  lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
  lws_set_wsi_user(wsi, nullptr);
  s->wsi = nullptr;
  if (!s->handshaked.load()) {
    session_free(s);
    return;
  }
  UBEX_LOG(3, "session(%p) ws closed\n", static_cast<void*>(s));
  s->connected = 0;
  session_wake_pumps(s);
  if (c != nullptr) client_notify(c);
  s->close_sem.release();
}

// Hands the server's frames of a client connection to the session.
class ClientSink : public WsFrameSink {
 public:
  ClientSink(Session* s, lws* wsi) : s_(s), wsi_(wsi) {}
  int OnMessage(const uint8_t* data, size_t len) override {
    Buffer* b = s_->rx_msg;
    if (b != nullptr && data == b->data() - kHeaderSize) {
      // Gathered from pieces into the session's buffer: a data message is
      // queued in it as it is.
      s_->rx_msg = nullptr;
      return session_process_gathered(s_, b, len);
    }
    return session_process_message(s_, data, len);
  }
  uint8_t* GatherRoom() override {
    if (s_->rx_msg == nullptr) s_->rx_msg = buffer_new_data();
    return s_->rx_msg != nullptr ? s_->rx_msg->data() - kHeaderSize : nullptr;
  }
  int OnPing(const uint8_t* data, size_t len) override {
    uint8_t mask[4];
    if (!session_next_mask(s_, wsi_, mask)) return UBEX_ERR_RESOURCE;
    ws_append_masked_frame(&s_->ctrl_out, kWsPong, data, len, mask);
    lws_callback_on_writable(wsi_);
    return 0;
  }
  int OnClose(const uint8_t* data, size_t len) override {
    // Answer with the same status and end the connection.
    session_close_frame(s_, wsi_, data, len >= 2 ? 2 : 0);
    closed_ = true;
    return -1;
  }
  bool closed() const { return closed_; }

 private:
  Session* s_;
  lws* wsi_;
  bool closed_ = false;
};

// Bytes of a client connection: first the server's upgrade answer, then
// its frames. 0, or -1 to close the connection.
int ClientReceive(Session* s, lws* wsi, const uint8_t* in, size_t len) {
  if (!s->upgraded) {
    s->rx_head.append(reinterpret_cast<const char*>(in), len);
    long n = ws_upgrade_check(s->rx_head, s->upgrade_accept);
    if (n == 0) return 0;
    if (n < 0) {
      UBEX_LOG(1, "session(%p) websocket upgrade refused\n", static_cast<void*>(s));
      return -1;
    }
    s->upgraded = true;
    s->reader = std::make_unique<WsFrameReader>(kBufferCap);
    std::string rest = s->rx_head.substr(static_cast<size_t>(n));
    s->rx_head.clear();
    s->rx_head.shrink_to_fit();
    UBEX_LOG(4, "session connnected\n");
    if (session_handshake(s) != 0) return -1;  // the closed callback frees it
    lws_callback_on_writable(wsi);
    if (rest.empty()) return 0;
    return ClientReceive(s, wsi, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  }
  ClientSink sink(s, wsi);
  int r = s->reader->Feed(in, len, &sink);
  if (r == 0 || sink.closed()) return r == 0 ? 0 : -1;
  UBEX_LOG(1, "session(%p) process message failed, ret:%d\n", static_cast<void*>(s), r);
  session_close_reason(s, wsi, LWS_CLOSE_STATUS_NORMAL);
  return -1;
}

// The client's connection is a raw socket on which the client speaks the
// websocket protocol itself: it sends the upgrade request, checks the
// answer, frames and masks what it sends and reads the server's frames in
// blocks. The wire is that of any websocket client.
int CallbackClient(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  auto* s = static_cast<Session*>(user);
  lws_context* ctx = lws_get_context(wsi);
  auto* c = ctx != nullptr ? static_cast<Client*>(lws_context_user(ctx)) : nullptr;
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      UBEX_LOG(3, "ws connection error: %s\n", in != nullptr ? static_cast<const char*>(in) : "");
      if (s != nullptr) OnSessionClosed(s, wsi);
      return 0;
    case LWS_CALLBACK_RAW_CLOSE:
      if (s != nullptr) OnSessionClosed(s, wsi);
      return 0;
    case LWS_CALLBACK_RAW_CONNECTED: {
      if (c == nullptr) return -1;
      Session* ns = session_new(c);
      if (ns == nullptr) return -1;
      ns->wsi = wsi;
      ns->waker = c->waker;
      ns->connected = 1;
      lws_set_wsi_user(wsi, ns);
      uint8_t key[16];
      if (lws_get_random(ctx, key, sizeof(key)) != sizeof(key)) return -1;
      ns->ctrl_out = ws_upgrade_request(c->address, key, &ns->upgrade_accept);
      lws_callback_on_writable(wsi);
      lws_set_timer_usecs(wsi, 5 * LWS_USEC_PER_SEC);
      return 0;
    }
    case LWS_CALLBACK_RAW_RX:
      if (s == nullptr) return -1;
      // A stop has ended the connection (its close written, a frame maybe
      // cut): nothing more is read or written before the library kills it.
      if (s->stop_ended) return -1;
      return ClientReceive(s, wsi, static_cast<const uint8_t*>(in), len);
    case LWS_CALLBACK_RAW_WRITEABLE: {
      if (s == nullptr) return 0;
      if (s->stop_ended) return -1;  // no second close into a cut frame
      // Frames partly written go out whole before anything else.
      if (int r = session_flush_out(s, wsi); r <= 0) return r;
      if (!s->ctrl_out.empty()) {
        // The upgrade request or a pong: alone in this callback, the
        // session's messages follow in the next one.
        std::string out;
        out.swap(s->ctrl_out);
        int n = lws_write(wsi, reinterpret_cast<unsigned char*>(out.data()), out.size(), LWS_WRITE_RAW);
        if (n < static_cast<int>(out.size())) return -1;
        if (s->upgraded) lws_callback_on_writable(wsi);
        return 0;
      }
      if (!s->upgraded) return 0;
      if (session_on_writable(s, wsi) < 0) {
        session_close_reason(s, wsi, LWS_CLOSE_STATUS_NORMAL);
        return -1;
      }
      return 0;
    }
    case LWS_CALLBACK_TIMER:
      return session_on_timer(s, wsi, "session(%p) handshak timeout\n");
    default:
      return 0;
  }
}

const lws_protocols kClientProtocols[] = {
    {"ubex", CallbackClient, 0, kServiceBuffer, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

bool ClientRunning(void* arg) { return static_cast<Client*>(arg)->running.load() == 1; }
void ClientStep(void* arg) { client_serve(static_cast<Client*>(arg)); }

void ClientRunRoutine(Client* c) {
  UBEX_LOG(4, "connect %s:%d\n", c->address, c->port);
  lws_client_connect_info info;
  std::memset(&info, 0, sizeof(info));
  info.context = c->ctx;
  info.address = c->address;
  info.port = c->port;
  info.ssl_connection = 0;
  info.path = "/";
  info.host = c->address;
  info.origin = c->address;
  info.protocol = nullptr;
  info.local_protocol_name = "ubex";
  info.method = "RAW";  // the websocket protocol is spoken on the raw socket
  info.ietf_version_or_minus_one = -1;
  if (lws_client_connect_via_info(&info) == nullptr) {
    UBEX_LOG(1, "ws connect failed\n");
    UBEX_LOG(1, "client start connect failed: %d\n", UBEX_ERR_SOCKET);
  }
  ws_service_loop(c->waker.get(), ClientRunning, ClientStep, c);
  UBEX_LOG(4, "client thread quit\n");
}

}  // namespace

void client_notify(Client* c) {
  if (c == nullptr) return;
  { std::lock_guard<std::mutex> lk(c->wait_mu); }
  c->wait_cv.notify_all();
}

uint32_t client_now_ms(Client* c) { return TimeNowJiffies(&c->clock_base); }

Client* client_new(Server* server) {
  auto* c = new (std::nothrow) Client();
  if (c == nullptr) return nullptr;
  c->handle_type = 0;
  handle_set_mtu_size(c, 1024);
  token_bucket_init(&c->bucket);
  if (server != nullptr) {
    c->server = server;
    c->passive = true;
    c->ops = server->ops;
    c->authorize = server->authorize;
    c->encrypt_type = server->encrypt_type;
    if (server->mtu_size > 0) c->mtu_size = server->mtu_size;
    if (server->block_size > 0) c->block_size = server->block_size;
    c->auth = server->auth;
    c->max_bitrate = server->max_bitrate;
  }
  return c;
}

int client_is_passive(const Client* c) { return c != nullptr && c->passive ? 1 : 0; }

Client* handle_to_client(void* object) {
  auto* o = static_cast<WsObject*>(object);
  if (o == nullptr || o->handle_type != 0) return nullptr;
  return static_cast<Client*>(o);
}

void* client_handle(Client* c) { return static_cast<WsObject*>(c); }

int sessions_all_handshaked(Client* c) {
  std::lock_guard<std::mutex> lk(c->list_mu);
  if (c->sessions == nullptr) return 0;
  for (Session* s = c->sessions; s != nullptr; s = s->next) {
    if (!s->handshaked.load()) return 0;
  }
  return 1;
}

int sessions_all_over(Client* c) {
  std::lock_guard<std::mutex> lk(c->list_mu);
  for (Session* s = c->sessions; s != nullptr; s = s->next) {
    // A receiving session is over only when its pump has written what was
    // queued, saved any resume file and set its result; any other session
    // when it has a result or its connection is gone.
    if (s->recv_pump_running.load()) return 0;
    if (s->result.load() != 0) continue;
    if (s->connected.load()) return 0;
  }
  return 1;
}

int client_start(Client* c, const char* name, int method, int64_t offset, int64_t size) {
  UBEX_LOG(4, " client start , file:%s, method:%d, offset:%lld, size:%lld\n", name, method,
           static_cast<long long>(offset), static_cast<long long>(size));
  if (name == nullptr || name[0] == '\0' || std::strlen(name) >= kNameSize) return UBEX_ERR_INVALID;
  std::memcpy(c->file_name, name, std::strlen(name) + 1);
  c->method = method;
  const StorageOps& ops = c->ops;
  if (ops.Open == nullptr || ops.Close == nullptr || ops.Stat == nullptr) return UBEX_ERR_UNSUPPORTED;
  if (method == 1) {
    void* f = ops.Open(name, UBEX_IO_READ, ops.pPrivData);
    if (f == nullptr) return UBEX_ERR_UNSUPPORTED;
    ops.Close(f, ops.pPrivData);
    int64_t sz = 0;
    if (ops.Stat(name, 0, &sz, ops.pPrivData) < 0 || sz < 0) return UBEX_ERR_UNSUPPORTED;
    c->file_size = static_cast<uint64_t>(sz);
  } else {
    void* f = ops.Open(name, UBEX_IO_READ, ops.pPrivData);
    if (f != nullptr) {
      ops.Close(f, ops.pPrivData);
      // A resume file is used only when it was written for a file of the
      // local file's size and this transfer's block size.
      int64_t local = 0;
      if (ops.Stat(name, 0, &local, ops.pPrivData) == 0 && local > 0) {
        BitmapList* bm = LoadRBMFileFor(&ops, name, local, static_cast<uint32_t>(c->block_size));
        if (bm != nullptr) {
          c->file_size = static_cast<uint64_t>(bm->fileSize);
          c->offset = static_cast<uint64_t>(bm->startOffset);
          UBEX_LOG(3, "load rbm for %s, offset:%lld\n", name, static_cast<long long>(c->offset));
          DestroyBitmapList(bm);
        }
      } else {
        DeleteRBMFile(&ops, name);
      }
    } else {
      DeleteRBMFile(&ops, name);
    }
  }

  lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = kClientProtocols;
  info.gid = static_cast<gid_t>(-1);
  info.uid = static_cast<uid_t>(-1);
  info.pt_serv_buf_size = kServiceBuffer;
  info.user = c;
  if (c->thread.joinable() || c->running.load() != 0) return UBEX_ERR_STATE;  // one start per transfer
  auto waker = std::make_shared<Waker>();
  c->ctx = lws_create_context(&info);
  if (c->ctx == nullptr) {
    UBEX_LOG(1, "create lws context failed\n");
    return UBEX_ERR_SOCKET;
  }
  waker->ctx = c->ctx;
  c->waker = waker;
  c->running = 1;
  try {
    c->thread = std::thread(ClientRunRoutine, c);
  } catch (...) {
    c->running = 0;
    waker->ctx = nullptr;
    lws_context_destroy(c->ctx);
    c->ctx = nullptr;
    return UBEX_ERR_RESOURCE;
  }
  {
    std::unique_lock<std::mutex> lk(c->wait_mu);
    bool ready = c->wait_cv.wait_for(lk, std::chrono::milliseconds(5000), [&] {
      return sessions_all_handshaked(c) || c->stop_requested.load() || c->last_error.load() != 0;
    });
    if (!ready) return UBEX_ERR_TIMEOUT;
  }
  if (c->stop_requested.load()) return UBEX_ERR_SOCKET;
  if (c->last_error.load() != 0) return c->last_error.load();
  int ev = client_wait(c);
  if (ev == EVT_INTERRUPT && c->last_error.load() == 0) c->last_error = UBEX_ERR_PEER_RESET;
  if (ev == EVT_COMPLETE) return 0;
  return c->last_error.load();
}

int client_wait(Client* c) {
  {
    std::unique_lock<std::mutex> lk(c->wait_mu);
    while (!sessions_all_over(c)) {
      UBEX_LOG(4, "in client(%p) wait\n", static_cast<void*>(c));
      c->wait_cv.wait(lk);
    }
  }
  int ev = EVT_NONE;
  {
    std::lock_guard<std::mutex> lk(c->list_mu);
    for (Session* s = c->sessions; s != nullptr; s = s->next) {
      if (s->result.load() == 0) {
        int64_t done;
        {
          std::lock_guard<std::mutex> sl(s->stat_mu);
          done = s->stat.totalBytes;
        }
        s->result = done == static_cast<int64_t>(s->hs.file_size) ? 1 : 2;
        UBEX_LOG(4, "session(%p) done %lld of %llu\n", static_cast<void*>(s),
                 static_cast<long long>(done), static_cast<unsigned long long>(s->hs.file_size));
      }
      ev = s->result.load();
      if (c->last_error.load() == 0) c->last_error = s->last_error.load();
      if (ev == EVT_INTERRUPT) break;
    }
  }
  UBEX_LOG(4, "client(%p) wait over, event:%d\n", static_cast<void*>(c), ev);
  return ev;
}

int client_get_stat(Client* c, UbexStat* out) {
  if (c == nullptr || out == nullptr) return UBEX_ERR_INVALID;
  std::memset(out, 0, sizeof(*out));
  std::lock_guard<std::mutex> lk(c->list_mu);
  for (Session* s = c->sessions; s != nullptr; s = s->next) {
    std::lock_guard<std::mutex> sl(s->stat_mu);
    out->totalBytes += s->stat.totalBytes;
    out->totalPayload += s->stat.totalPayload;
    out->totalTraffic += s->stat.totalTraffic;
    out->bitrate += s->stat.bitrate;
  }
  return 0;
}

int client_set_bitrate(Client* c, int32_t bitrate) {
  UBEX_LOG(3, "client(%p, method:%d) set max bitrate:%d\n", static_cast<void*>(c), c->method, bitrate);
  c->max_bitrate = bitrate;
  std::lock_guard<std::mutex> lk(c->list_mu);
  if (c->sessions == nullptr) return 0;
  if (c->method == 1) {
    std::lock_guard<std::mutex> bl(c->bucket_mu);
    token_bucket_set_bitrate(&c->bucket, bitrate);
  } else {
    Session* s = c->sessions;
    if (s->connected.load()) {
      if (session_send_request(s, kReqAdjustBitrate, bitrate, nullptr) != 0) return UBEX_ERR_RESOURCE;
      UBEX_LOG(4, "send to peer maxbitrate: %d\n", bitrate);
    }
  }
  return 0;
}

int client_stop(Client* c) {
  UBEX_LOG(3, "[ws] client(%p) stop\n", static_cast<void*>(c));
  c->stop_requested = 1;
  {
    std::lock_guard<std::mutex> lk(c->list_mu);
    for (Session* s = c->sessions; s != nullptr; s = s->next) session_stop(s);
  }
  client_notify(c);
  return 0;
}

int client_add_session(Client* c, Session* s) {
  if (client_is_passive(c)) {
    // A further session of the same file brings the same values; they are
    // written only when they change, so readers on other threads (getName,
    // the options) never race with a rewrite of what they read.
    if (std::strncmp(c->file_name, s->hs.file_name, kNameSize) != 0) {
      std::memcpy(c->file_name, s->hs.file_name, kNameSize);
    }
    if (c->method != s->hs.method) c->method = s->hs.method;
    if (c->file_size != s->hs.file_size) c->file_size = s->hs.file_size;
    const int mtu = static_cast<int>(s->hs.mtu_size);
    if (mtu != 0 && (c->mtu_size != mtu || c->block_size != BlockSizeForMtu(mtu))) {
      handle_set_mtu_size(c, mtu);
    }
  }
  s->transfer = c;
  s->server = c->server;
  s->encrypt_type = c->encrypt_type;
  if (s->encrypt_type != 0) ubex_generate_encrypt_key(s->encrypt_type, c->file_name, s->key, s->iv);
  std::lock_guard<std::mutex> lk(c->list_mu);
  s->next = nullptr;
  *c->last_link = s;
  c->last_link = &s->next;
  return 0;
}

void client_serve(Client* c) {
  {
    std::lock_guard<std::mutex> lk(c->list_mu);
    for (Session* s = c->sessions; s != nullptr; s = s->next) {
      // A stop on a socket that has taken nothing for a while ends here,
      // as no writable callback may come for a peer that reads nothing
      // more; otherwise the writable callback asked for below goes on.
      if (session_stop_stalled(s)) continue;
      if (session_need_write(s)) lws_callback_on_writable(s->wsi);
      if (s->handshaked.load() && s->hs.method == 0 && s->rx_flow_off && s->wsi != nullptr) {
        int64_t total;
        {
          std::lock_guard<std::mutex> rl(s->recv_mu);
          total = s->recv_q->total;
        }
        if (total <= kRecvQueueLow) {
          lws_rx_flow_control(s->wsi, 1);
          s->rx_flow_off = false;
        }
      }
    }
  }
  if (c->method == 1) {
    std::lock_guard<std::mutex> bl(c->bucket_mu);
    if (c->bucket.last_update != 0) token_bucket_update(&c->bucket, client_now_ms(c));
  }
}

int session_handshake(Session* s) {
  Client* c = s->transfer;
  Handshake& h = s->hs;
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.file_name, c->file_name, kNameSize);
  h.method = c->method;
  h.file_size = c->file_size;
  h.offset = c->offset;
  h.size = c->size;
  h.bitrate = static_cast<uint32_t>(c->max_bitrate.load());
  std::memcpy(h.auth_data, c->auth.data, kAuthDataSize);
  h.auth_len = c->auth.len;
  h.mtu_size = static_cast<uint32_t>(c->mtu_size);
  return session_send_request(s, kReqHandshake, 0, &h);
}

int session_process_rsp(Session* s, const MsgRsp* rsp, const uint8_t* tlvs, size_t tlv_len) {
  UBEX_LOG(3, "session(%p) handle rsp:%d code:%d\n", static_cast<void*>(s), rsp->kind, rsp->code);
  if (rsp->kind != kReqHandshake) return rsp->code;
  // Only an active session that still waits for its handshake takes one.
  if (session_is_passive(s) || s->transfer == nullptr || s->handshaked.load()) return UBEX_ERR_INVALID;
  Client* c = s->transfer;
  if (rsp->code != 0) {
    s->last_error = rsp->code;
    c->last_error = rsp->code;
    client_notify(c);
    return rsp->code;
  }
  if (s->hs.method == 1 && s->wsi != nullptr) lws_set_timer_usecs(s->wsi, LWS_USEC_PER_SEC);
  if (tlv_len > 0) {
    Handshake peer;
    std::memset(&peer, 0, sizeof(peer));
    peer.method = -1;
    peer.file_size = s->hs.file_size;
    handshake_parse(tlvs, tlv_len, &peer);
    s->hs.file_size = peer.file_size;
    s->hs.offset = peer.offset;
    s->hs.bitrate = peer.bitrate;
  }
  if (s->hs.offset > s->hs.file_size) return UBEX_ERR_INVALID;
  if (s->hs.method == 0 && c->offset != 0 && s->hs.file_size != c->file_size) {
    // The resume file was written for another version of the file: drop it
    // so that the next attempt starts over.
    UBEX_LOG(1, "session(%p) peer file size %llu does not match the resumed %llu\n",
             static_cast<void*>(s), static_cast<unsigned long long>(s->hs.file_size),
             static_cast<unsigned long long>(c->file_size));
    DeleteRBMFile(&c->ops, c->file_name);
    s->last_error = UBEX_ERR_STORAGE;
    c->last_error = UBEX_ERR_STORAGE;
    client_notify(c);
    return UBEX_ERR_STORAGE;
  }
  // A get learns the file's size from the server (option 12 reads it).
  if (s->hs.method == 0 && c->file_size != s->hs.file_size) c->file_size = s->hs.file_size;
  if (s->hs.method == 1) {
    UBEX_LOG(3, "get offset %llu from peer for file %s, file_size:%llu\n",
             static_cast<unsigned long long>(s->hs.offset), s->hs.file_name,
             static_cast<unsigned long long>(s->hs.file_size));
    uint32_t peer_rate = s->hs.bitrate;
    uint32_t max = static_cast<uint32_t>(c->max_bitrate.load());
    if (peer_rate != 0 && (max == 0 || max > peer_rate)) {
      client_set_bitrate(c, static_cast<int32_t>(peer_rate));
    }
  }
  s->handshaked = 1;
  client_add_session(c, s);
  int32_t max = c->max_bitrate.load();
  if (max == 0 || (s->pending_bitrate != 0 && s->pending_bitrate < max)) {
    client_set_bitrate(c, static_cast<int32_t>(s->pending_bitrate));
  }
  s->pending_bitrate = 0;
  client_notify(c);
  if (s->hs.method == 0) {
    const StorageOps& ops = c->ops;
    const int64_t size = static_cast<int64_t>(s->hs.file_size);
    void* f = ops.Open(s->hs.file_name, UBEX_IO_READ, ops.pPrivData);
    if (f != nullptr) ops.Close(f, ops.pPrivData);
    // Create first, also over an existing object (left as it is then): the
    // storage refuses a size that is not its segment's before anything is
    // removed or written.
    if (ops.Create(s->hs.file_name, size, 0, ops.pPrivData) < 0) {
      s->last_error = UBEX_ERR_STORAGE;
      return UBEX_ERR_STORAGE;
    }
    // Starting over: a local file of another size is made anew, so no
    // stale tail survives the download.
    int64_t local = 0;
    if (f != nullptr && s->hs.offset == 0 && ops.Stat(s->hs.file_name, 0, &local, ops.pPrivData) == 0 &&
        local != size) {
      if (ops.Delete(s->hs.file_name, 0, ops.pPrivData) != 0 ||
          ops.Create(s->hs.file_name, size, 0, ops.pPrivData) < 0) {
        s->last_error = UBEX_ERR_STORAGE;
        return UBEX_ERR_STORAGE;
      }
    }
  }
  if (session_start_pump(s) != 0) return UBEX_ERR_RESOURCE;
  return 0;
}

int client_close(Client* c) {
  std::lock_guard<std::mutex> closing(c->close_mu);
  UBEX_LOG(3, "client(%p) close start\n", static_cast<void*>(c));
  if (c->passive) {
    // From here on a new connection for the same file makes a transfer of
    // its own, so every session this close must end is in the list below.
    std::lock_guard<std::mutex> lk(server_link_mutex());
    if (c->server != nullptr) server_close_client(c->server, c);
  }
  std::vector<Session*> list;
  {
    std::lock_guard<std::mutex> lk(c->list_mu);
    for (Session* s = c->sessions; s != nullptr; s = s->next) list.push_back(s);
  }
  for (Session* s : list) session_close(s);
  UBEX_LOG(3, "client(%p) all sessions close\n", static_cast<void*>(c));
  c->running = 0;
  if (c->thread.joinable()) {
    waker_wake(c->waker.get());
    c->thread.join();
    c->ctx = nullptr;  // destroyed by the service thread
  }
  if (c->passive) {
    // A transfer detached from a closed server has nothing to unlink.
    std::lock_guard<std::mutex> lk(server_link_mutex());
    if (c->server != nullptr) server_del_client(c->server, c);
    c->server = nullptr;
  }
  UBEX_LOG(3, "client(%p) close end\n", static_cast<void*>(c));
  return 0;
}

void client_free(Client* c) {
  if (c == nullptr) return;
  if (c->refs.fetch_sub(1) != 1) return;  // a closing server still holds it
  UBEX_LOG(4, "client(%p) star to free\n", static_cast<void*>(c));
  {
    std::lock_guard<std::mutex> lk(c->list_mu);
    while (Session* s = c->sessions) {
      c->sessions = s->next;
      UBEX_LOG(4, "session(%p) free\n", static_cast<void*>(s));
      session_free(s);
    }
    c->last_link = &c->sessions;
  }
  UBEX_LOG(4, "client(%p) freed\n", static_cast<void*>(c));
  delete c;
}

void handle_set_mtu_size(void* object, int mtu) {
  auto* o = static_cast<WsObject*>(object);
  if (o == nullptr) return;
  int block = BlockSizeForMtu(mtu);
  if (o->handle_type == 0) {
    auto* c = static_cast<Client*>(o);
    c->mtu_size = mtu;
    c->block_size = block;
  } else {
    auto* s = static_cast<Server*>(o);
    s->mtu_size = mtu;
    s->block_size = block;
  }
}

void handle_set_addr(void* object, const char* address, int port) {
  Client* c = handle_to_client(object);
  if (c == nullptr || address == nullptr) return;
  std::snprintf(c->address, sizeof(c->address), "%s", address);
  c->port = port;
}

int handle_set_opt(void* object, int opt, const void* value, int len) {
  auto* o = static_cast<WsObject*>(object);
  if (o == nullptr || value == nullptr || len == 0) return UBEX_ERR_INVALID;
  if (opt == UBEX_OPT_FILE_SIZE || opt == UBEX_OPT_CLIENT_PUTS) return UBEX_ERR_NO_HANDLE;  // read only
  if (opt < 0 || opt > 10) return UBEX_ERR_INVALID;
  Client* c = handle_to_client(o);
  Server* sv = handle_to_server(o);
  auto int_value = [&](int32_t* out) {
    if (len != 4) return false;
    std::memcpy(out, value, 4);
    return true;
  };
  int32_t v = 0;
  switch (opt) {
    case 0:
      // The 64-bit form (length 8) that the UDP back end takes above
      // 2.15 Gbit/s; this back end's rates are 32-bit, so it is held there.
      if (len == 8) {
        int64_t b = 0;
        std::memcpy(&b, value, 8);
        v = int32_t(std::clamp<int64_t>(b, 0, INT32_MAX));
      } else if (!int_value(&v)) {
        return UBEX_ERR_INVALID;
      }
      if (v < 0) v = 0;
      if (sv != nullptr) {
        sv->max_bitrate = v;
        return 0;
      }
      return client_set_bitrate(c, v);
    case 5:
      if (!int_value(&v)) return UBEX_ERR_INVALID;
      if (sv != nullptr) sv->block_size = v; else c->block_size = v;
      return 0;
    case 6:
      if (!int_value(&v)) return UBEX_ERR_INVALID;
      if (v < 0 || v > 5) return UBEX_ERR_NO_HANDLE;
      if (sv != nullptr) sv->encrypt_type = v; else c->encrypt_type = v;
      return 0;
    case 7:
      if (!int_value(&v)) return UBEX_ERR_INVALID;
      handle_set_mtu_size(o, v);
      return 0;
    case 8: {
      if (len != static_cast<int>(sizeof(UbexAuthData))) return UBEX_ERR_INVALID;
      UbexAuthData a;
      std::memcpy(&a, value, sizeof(a));
      if (a.len < 0 || a.len > UBEX_AUTH_DATA_MAX) return UBEX_ERR_INVALID;
      if (sv != nullptr) sv->auth = a; else c->auth = a;
      return 0;
    }
    case 9: {
      if (len != 8) return UBEX_ERR_INVALID;
      auto fn = reinterpret_cast<UbexAuthorizeFn>(const_cast<void*>(value));
      if (sv != nullptr) sv->authorize = fn; else c->authorize = fn;
      return 0;
    }
    default:
      return UBEX_ERR_NO_HANDLE;
  }
}

int handle_get_opt(void* object, int opt, void* value, int len) {
  auto* o = static_cast<WsObject*>(object);
  if (o == nullptr || value == nullptr || len == 0) return UBEX_ERR_INVALID;
  if ((opt < 0 || opt > 10) && opt != UBEX_OPT_FILE_SIZE && opt != UBEX_OPT_CLIENT_PUTS) return UBEX_ERR_INVALID;
  Client* c = handle_to_client(o);
  Server* sv = handle_to_server(o);
  auto put = [&](int32_t v) {
    if (len != 4) return UBEX_ERR_INVALID;
    std::memcpy(value, &v, 4);
    return 0;
  };
  switch (opt) {
    case 0:
      return put(sv != nullptr ? sv->max_bitrate : c->max_bitrate.load());
    case 4:
      if (c == nullptr) return UBEX_ERR_NO_HANDLE;
      if (len != static_cast<int>(sizeof(UbexStat))) return UBEX_ERR_INVALID;
      return client_get_stat(c, static_cast<UbexStat*>(value));
    case 5:
      return put(sv != nullptr ? sv->block_size : c->block_size);
    case 6:
      return put(sv != nullptr ? sv->encrypt_type : c->encrypt_type);
    case 7:
      return put(sv != nullptr ? sv->mtu_size : c->mtu_size);
    case UBEX_OPT_FILE_SIZE: {
      // On a server: the size the handshake being authorised announced; on
      // a transfer: its file size.
      if (len != static_cast<int>(sizeof(int64_t))) return UBEX_ERR_INVALID;
      int64_t v = static_cast<int64_t>(sv != nullptr ? sv->file_size.load() : c->file_size);
      std::memcpy(value, &v, sizeof(v));
      return 0;
    }
    case UBEX_OPT_CLIENT_PUTS: {
      // A passive transfer holds its own (the server's) method, 1 = send.
      if (sv != nullptr) return put(sv->client_puts.load());
      return put(c->passive ? (c->method == 0 ? 1 : 0) : (c->method == 1 ? 1 : 0));
    }
    default:
      return UBEX_ERR_NO_HANDLE;
  }
}

}  // namespace tarni::ubex::ws
