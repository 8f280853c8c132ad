#define UBEX_UNIT "ws_server"

#include "ubex/ws_server.h"

#include <libwebsockets.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "ubex/bitmap.h"
#include "ubex/storage.h"
#include "ubex/ulog.h"
#include "ubex/ws_frame.h"
#include "ubex/ws_session.h"

namespace tarni::ubex::ws {

namespace {

constexpr int kServiceBuffer = 1048576;

int BlockSizeForMtu(uint32_t mtu) {
  if (mtu == 1052) return 980;
  if (mtu == 1024) return 992;
  return 1316;
}

void OnServerClosed(Session* s, lws* wsi) {
  UBEX_LOG(3, "session(%p) LWS closed\n", static_cast<void*>(s));
  lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
  lws_set_wsi_user(wsi, nullptr);
  s->wsi = nullptr;
  s->connected = 0;
  if (s->handshaked.load()) {
    session_wake_pumps(s);
    UBEX_LOG(4, "session(%p) LWS closed 1\n", static_cast<void*>(s));
    UBEX_LOG(4, "session(%p) LWS closed 2\n", static_cast<void*>(s));
    if (s->transfer != nullptr) client_notify(s->transfer);
    UBEX_LOG(4, "session(%p) LWS closed 3\n", static_cast<void*>(s));
    s->close_sem.release();
    UBEX_LOG(4, "session(%p) LWS closed 4\n", static_cast<void*>(s));
  } else {
    session_free(s);
  }
  UBEX_LOG(4, "session(%p) LWS closed over\n", static_cast<void*>(s));
}

int CallbackServer(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  auto* s = static_cast<Session*>(user);
  switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
      // The upgrade is parsed but not answered yet: a key that is no 16-byte
      // nonce is a bad request, not a websocket connection.
      char key[64];
      const int n = lws_hdr_total_length(wsi, WSI_TOKEN_KEY);
      if (n <= 0 || n >= static_cast<int>(sizeof key) ||
          lws_hdr_copy(wsi, key, sizeof key, WSI_TOKEN_KEY) != n ||
          !ws_key_is_nonce(key, static_cast<size_t>(n))) {
        UBEX_LOG(3, "upgrade refused: Sec-WebSocket-Key is no 16-byte nonce\n");
        lws_return_http_status(wsi, HTTP_STATUS_BAD_REQUEST, nullptr);
        return -1;
      }
      return 0;
    }
    case LWS_CALLBACK_ESTABLISHED: {
      lws_context* ctx = lws_get_context(wsi);
      auto* srv = static_cast<Server*>(lws_context_user(ctx));
      Session* ns = session_new(nullptr);
      if (ns == nullptr) return -1;
      UBEX_LOG(4, "session(%p) connected\n", static_cast<void*>(ns));
      ns->wsi = wsi;
      ns->waker = srv->waker;
      ns->connected = 1;
      ns->server = srv;
      lws_set_wsi_user(wsi, ns);
      lws_set_timer_usecs(wsi, 5 * LWS_USEC_PER_SEC);
      return 0;
    }
    case LWS_CALLBACK_CLOSED:
      if (s != nullptr) OnServerClosed(s, wsi);
      return 0;
    case LWS_CALLBACK_RECEIVE: {
      if (s == nullptr) return -1;
      int r = session_receive(s, wsi, in, len);
      if (r != 0) {
        UBEX_LOG(1, "process message failed, ret:%d\n", r);
        lws_close_reason(wsi, LWS_CLOSE_STATUS_NOSTATUS, nullptr, 0);
        return -1;
      }
      return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE:
      if (s != nullptr && session_on_writable(s, wsi) < 0) return -1;
      return 0;
    case LWS_CALLBACK_TIMER:
      return session_on_timer(s, wsi, "session(%p) handshake timeout\n");
    default:
      return 0;
  }
}

const lws_protocols kServerProtocols[] = {
    {"ubex", CallbackServer, 0, kServiceBuffer, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Idle connections are pinged every 5 s and dropped when nothing valid came
// for 10 s.
const lws_retry_bo_t kServerRetry = {nullptr, 0, 0, 5, 10, 0};

bool ServerRunning(void* arg) { return static_cast<Server*>(arg)->quit.load() == 0; }

void ServeStops(Client* c) {
  // A transfer that gets no service step still has to deliver a stop or the
  // end of a failed send pump.
  std::lock_guard<std::mutex> lk(c->list_mu);
  for (Session* s = c->sessions; s != nullptr; s = s->next) {
    if ((s->stop_requested.load() || s->end_after_drain.load()) && s->wsi != nullptr) {
      lws_callback_on_writable(s->wsi);
    }
  }
}

void ServerStep(void* arg) {
  auto* srv = static_cast<Server*>(arg);
  std::lock_guard<std::mutex> lk(srv->mu);
  for (Client* c = srv->accepted; c != nullptr; c = c->next) client_serve(c);
  for (Client* c = srv->pending; c != nullptr; c = c->next) ServeStops(c);
}

void ServerRunRoutine(Server* srv) {
  UBEX_LOG(4, "[ws] server run\n");
  ws_service_loop(srv->waker.get(), ServerRunning, ServerStep, srv);
  UBEX_LOG(3, "server lws service thread quit\n");
}

// Queues a response to the request whose header and record are given. The
// answer to a handshake goes to the head of the queue: the transfer is
// handed out through accept before the answer is made, and the application
// may queue a message on the session at once (an adjust request when it sets
// the rate), which the peer takes only after its handshake has been
// answered. Only this service thread takes messages off the queue and
// writes them, so none of those has gone out yet.
int QueueResponse(Session* s, const MsgHeader* header, const MsgReq* req, int code,
                  const Handshake* tlvs) {
  Buffer* b = buffer_new();
  if (b == nullptr) return UBEX_ERR_RESOURCE;
  std::memcpy(b->data(), header, kHeaderSize);
  b->data()[2] = kMsgResponse;
  MsgRsp rsp;
  msg_build_rsp(&rsp, req, code);
  std::memcpy(b->data() + kHeaderSize, &rsp, kRspSize);
  b->len = kHeaderSize + kRspSize;
  if (tlvs != nullptr) {
    int n = handshake_build(tlvs, b->data() + b->len, buffer_space(b));
    if (n < 0) {
      buffer_free(b);
      return UBEX_ERR_RESOURCE;
    }
    b->len += static_cast<uint32_t>(n);
  }
  session_send_buf(s, b, req->kind == kReqHandshake ? 1 : 0);
  if (s->wsi != nullptr) lws_callback_on_writable(s->wsi);
  return 0;
}

}  // namespace

Server* server_new() {
  auto* s = new (std::nothrow) Server();
  if (s == nullptr) {
    UBEX_LOG(1, "out of memeory\n");
    return nullptr;
  }
  s->handle_type = 1;
  return s;
}

void* server_handle(Server* s) { return static_cast<WsObject*>(s); }

Server* handle_to_server(void* object) {
  auto* o = static_cast<WsObject*>(object);
  if (o == nullptr || o->handle_type != 1) return nullptr;
  return static_cast<Server*>(o);
}

int server_start(Server* srv) {
  if (srv->started) return UBEX_ERR_STATE;
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  info.port = srv->port;
  info.protocols = kServerProtocols;
  info.gid = static_cast<gid_t>(-1);
  info.uid = static_cast<uid_t>(-1);
  info.pt_serv_buf_size = kServiceBuffer;
  info.max_http_header_pool = 256;
  info.timeout_secs = 5;
  info.retry_and_idle_policy = &kServerRetry;
  info.user = srv;
  auto waker = std::make_shared<Waker>();
  srv->ctx = lws_create_context(&info);
  if (srv->ctx == nullptr) {
    UBEX_LOG(1, "create context failed\n");
    return UBEX_ERR_SOCKET;
  }
  waker->ctx = srv->ctx;
  srv->waker = waker;
  UBEX_LOG(3, "[ws] listen port:%d\n", srv->port);
  try {
    srv->thread = std::thread(ServerRunRoutine, srv);
  } catch (...) {
    waker->ctx = nullptr;
    lws_context_destroy(srv->ctx);
    srv->ctx = nullptr;
    return UBEX_ERR_RESOURCE;
  }
  srv->started = true;
  return 0;
}

Client* server_accept(Server* srv, int timeout_us) {
  std::unique_lock<std::mutex> lk(srv->mu);
  bool got = srv->accept_cv.wait_for(lk, std::chrono::microseconds(timeout_us < 0 ? 0 : timeout_us),
                                     [&] { return srv->pending != nullptr || srv->closing.load(); });
  if (!got || srv->pending == nullptr || srv->closing.load()) return nullptr;
  Client* c = srv->pending;
  c->app_owned = true;
  srv->pending = c->next;
  if (srv->pending == nullptr) srv->pending_last = &srv->pending;
  c->next = nullptr;
  *srv->accepted_last = c;
  srv->accepted_last = &c->next;
  return c;
}

namespace {

bool Unlink(Client** head, Client*** last, Client* c) {
  for (Client** link = head; *link != nullptr; link = &(*link)->next) {
    if (*link == c) {
      *link = c->next;
      if (*last == &c->next) *last = link;
      c->next = nullptr;
      return true;
    }
  }
  return false;
}

}  // namespace

int server_add_session(Server* srv, Session* session) {
  {
    std::lock_guard<std::mutex> lk(srv->mu);
    if (srv->closing.load()) return UBEX_ERR_STATE;
    for (Client** list : {&srv->accepted, &srv->pending}) {
      for (Client* c = *list; c != nullptr; c = c->next) {
        if (!c->closing && std::strncmp(c->file_name, session->hs.file_name, kNameSize) == 0) {
          client_add_session(c, session);
          return 0;
        }
      }
    }
  }
  UBEX_LOG(3, "no client found, create client to add session(%p)\n", static_cast<void*>(session));
  Client* c = client_new(srv);
  if (c == nullptr) return UBEX_ERR_RESOURCE;
  client_add_session(c, session);
  {
    std::lock_guard<std::mutex> lk(srv->mu);
    if (!srv->closing.load()) {
      c->next = nullptr;
      *srv->pending_last = c;
      srv->pending_last = &c->next;
      srv->accept_cv.notify_all();
      return 0;
    }
  }
  // The server began to close meanwhile: the new transfer is dropped before
  // anyone saw it, and the session is freed with its connection.
  {
    std::lock_guard<std::mutex> lk(c->list_mu);
    c->sessions = nullptr;
    c->last_link = &c->sessions;
  }
  session->transfer = nullptr;
  client_free(c);
  return UBEX_ERR_STATE;
}

void server_close_client(Server* srv, Client* c) {
  std::lock_guard<std::mutex> lk(srv->mu);
  c->closing = true;
}

int server_del_client(Server* srv, Client* c) {
  if (srv == nullptr || c == nullptr) return UBEX_ERR_INVALID;
  std::lock_guard<std::mutex> lk(srv->mu);
  if (!Unlink(&srv->accepted, &srv->accepted_last, c)) Unlink(&srv->pending, &srv->pending_last, c);
  return 0;
}

std::mutex& server_link_mutex() {
  static std::mutex m;
  return m;
}

void server_close(Server* srv) {
  UBEX_LOG(3, "server(%p) close\n", static_cast<void*>(srv));
  // The transfers of the lists, pending ones first. Accepted ones belong to
  // the application's handles: the server closes their connections and
  // detaches them, and the later close of such a handle only frees it. A
  // reference of the server's own keeps each one alive while it is closed
  // here, even when its handle is closed at the same time.
  struct Held {
    Client* c;
    bool app_owned;
  };
  std::vector<Held> all;
  {
    std::lock_guard<std::mutex> lk(srv->mu);
    srv->closing = true;
    for (Client** list : {&srv->pending, &srv->accepted}) {
      for (Client* c = *list; c != nullptr; c = c->next) {
        c->refs.fetch_add(1);
        all.push_back({c, c->app_owned});
      }
    }
  }
  srv->accept_cv.notify_all();
  // Closed while the service thread still runs: it delivers the closes and
  // keeps serving the transfers until each one unlinks itself.
  for (const Held& h : all) client_close(h.c);
  UBEX_LOG(3, "server(%p) all clients close\n", static_cast<void*>(srv));
  srv->quit = 1;
  if (srv->thread.joinable()) {
    waker_wake(srv->waker.get());
    srv->thread.join();
    srv->ctx = nullptr;  // destroyed by the service thread
  }
  UBEX_LOG(3, "server(%p) lws serve thread joined\n", static_cast<void*>(srv));
  // Nothing may point at the server once it is gone; any transfer still in
  // a list here was made while the close began and was never handed out.
  std::vector<Client*> left;
  {
    std::lock_guard<std::mutex> link(server_link_mutex());
    std::lock_guard<std::mutex> lk(srv->mu);
    for (Client** list : {&srv->pending, &srv->accepted}) {
      while (Client* c = *list) {
        *list = c->next;
        c->next = nullptr;
        c->server = nullptr;
        left.push_back(c);
      }
    }
    srv->pending_last = &srv->pending;
    srv->accepted_last = &srv->accepted;
  }
  for (Client* c : left) {
    bool held = false;
    for (const Held& h : all) held = held || h.c == c;
    if (held) continue;  // closed above, freed below
    client_close(c);
    client_free(c);
  }
  for (const Held& h : all) {
    if (!h.app_owned) client_free(h.c);  // the server owned a pending one
    client_free(h.c);                    // the reference taken above
  }
  UBEX_LOG(3, "server(%p) close and freed\n", static_cast<void*>(srv));
  delete srv;
}

int session_process_req(Session* s, const MsgHeader* header, const MsgReq* req,
                        const uint8_t* tlvs, size_t tlv_len) {
  if (session_is_passive(s) && !s->handshaked.load()) {
    if (req->kind == kReqHandshake) return handshake_process(s, header, req, tlvs, tlv_len);
    return UBEX_ERR_INVALID;
  }
  if (req->kind == kReqAdjustBitrate && s->handshaked.load()) {
    return adjust_bitrate_process(s, header, req);
  }
  return UBEX_ERR_INVALID;
}

int handshake_process(Session* s, const MsgHeader* header, const MsgReq* req,
                      const uint8_t* tlvs, size_t tlv_len) {
  Server* srv = s->server;
  Handshake& h = s->hs;
  std::memset(&h, 0, sizeof(h));
  h.method = -1;
  int r = handshake_parse(tlvs, tlv_len, &h);
  if (r != 0) return r;
  size_t name_len = strnlen(h.file_name, kNameSize);
  if (h.method < 0 || name_len == 0) {
    UBEX_LOG(1, "handshake failed, method:%d, filename len:%d\n", h.method, static_cast<int>(name_len));
    return UBEX_ERR_INVALID;
  }
  if (!ubex_storage_name_ok(h.file_name, 0)) {
    UBEX_LOG(1, "handshake failed, file name refused\n");
    return UBEX_ERR_INVALID;
  }
  if (h.mtu_size == 0) {
    UBEX_LOG(1, "handshake failed, mtu_size:%d\n", static_cast<int>(h.mtu_size));
    return UBEX_ERR_INVALID;
  }
  if (h.offset > h.file_size || h.size > h.file_size - h.offset) {
    UBEX_LOG(1, "handshake failed, file_size:%llu, size:%llu, offset:%llu\n",
             static_cast<unsigned long long>(h.file_size), static_cast<unsigned long long>(h.size),
             static_cast<unsigned long long>(h.offset));
    return UBEX_ERR_INVALID;
  }
  UBEX_LOG(4, "Remote method is: %d\n", h.method);
  srv->client_puts = h.method == 1 ? 1 : 0;
  h.method = h.method == 0 ? 1 : 0;
  UBEX_LOG(3, "My method is: %d\n", h.method);
  std::memcpy(srv->name, h.file_name, kNameSize);
  srv->file_size = h.file_size;

  int result = 0;
  if (srv->authorize != nullptr) {
    UbexHandleRec rec;
    ubex_backend_init(&rec);
    ubex_backend_set(&rec, server_handle(srv), UBEX_BACKEND_WS);
    if (srv->authorize(&rec, h.auth_data, h.auth_len > 0 ? h.auth_len : 0) != 0) {
      UBEX_LOG(3, "session(%p) auth failed\n", static_cast<void*>(s));
      result = UBEX_ERR_AUTH;
      s->last_error = result;
    }
  }
  const StorageOps& ops = srv->ops;
  if (result == 0 && (ops.Open == nullptr || ops.Close == nullptr || ops.Stat == nullptr ||
                      ops.Create == nullptr || ops.Delete == nullptr)) {
    result = UBEX_ERR_UNSUPPORTED;
    s->last_error = result;
  }
  if (result == 0 && h.method == 1) {
    void* f = ops.Open(h.file_name, UBEX_IO_READ, ops.pPrivData);
    int64_t sz = 0;
    if (f == nullptr) {
      result = UBEX_ERR_UNSUPPORTED;
    } else {
      ops.Close(f, ops.pPrivData);
      if (ops.Stat(h.file_name, 0, &sz, ops.pPrivData) < 0 || sz < 0 ||
          h.offset > static_cast<uint64_t>(sz)) {
        // Also refused: a resume point past the end of the file we hold.
        result = UBEX_ERR_UNSUPPORTED;
      }
    }
    if (result != 0) {
      s->last_error = result;
    } else {
      h.file_size = static_cast<uint64_t>(sz);
      if (s->wsi != nullptr) lws_set_timer_usecs(s->wsi, LWS_USEC_PER_SEC);
      UBEX_LOG(3, "get offset %lld from peer for file %s\n", static_cast<long long>(h.offset), h.file_name);
    }
  } else if (result == 0) {
    void* f = ops.Open(h.file_name, UBEX_IO_READ, ops.pPrivData);
    if (f == nullptr) {
      DeleteRBMFile(&ops, h.file_name);
    } else {
      ops.Close(f, ops.pPrivData);
    }
    // Create also when the object exists (it is left as it is then), as
    // the UDP back end does: the storage refuses a size that is not the
    // segment's.
    if (ops.Create(h.file_name, static_cast<int64_t>(h.file_size), 0, ops.pPrivData) < 0) {
      result = UBEX_ERR_UNSUPPORTED;
      s->last_error = result;
    }
    if (result == 0) {
      // Only a resume file written for this file size and block size counts.
      BitmapList* bm = LoadRBMFileFor(&ops, h.file_name, static_cast<int64_t>(h.file_size),
                                      static_cast<uint32_t>(BlockSizeForMtu(h.mtu_size)));
      if (bm != nullptr) {
        UBEX_LOG(3, "load rbm for %s, offset:%lld\n", h.file_name, static_cast<long long>(h.offset));
        h.offset = static_cast<uint64_t>(bm->startOffset);
        s->rbm = bm;
      }
    }
  }

  if (result == 0) {
    UBEX_LOG(3, "session(%p) handshaked ok\n", static_cast<void*>(s));
    s->handshaked = 1;
    if (server_add_session(srv, s) != 0) {
      s->handshaked = 0;  // freed with its connection
      return UBEX_ERR_RESOURCE;
    }
    Client* c = s->transfer;
    uint32_t max = static_cast<uint32_t>(c->max_bitrate.load());
    if (h.method == 1 && h.bitrate != 0 && (max == 0 || max > h.bitrate)) {
      client_set_bitrate(c, static_cast<int32_t>(h.bitrate));
    }
    Handshake reply;
    std::memset(&reply, 0, sizeof(reply));
    reply.method = h.method;
    reply.file_size = h.file_size;
    reply.offset = h.offset;
    reply.bitrate = static_cast<uint32_t>(c->max_bitrate.load());
    r = QueueResponse(s, header, req, 0, &reply);
    if (r != 0) return r;
    if (session_start_pump(s) != 0) return UBEX_ERR_RESOURCE;
    return 0;
  }
  r = QueueResponse(s, header, req, result, nullptr);
  return r;
}

int adjust_bitrate_process(Session* s, const MsgHeader* header, const MsgReq* req) {
  int32_t value = req->value;
  Client* c = s->transfer;
  if (c == nullptr || c->method != 1) {
    s->pending_bitrate = value;
  } else {
    int32_t max = c->max_bitrate.load();
    if (max == 0 || (value > 0 && value < max)) client_set_bitrate(c, value);
  }
  return QueueResponse(s, header, req, 0, nullptr);
}

}  // namespace tarni::ubex::ws

// ---- entry table of the websocket back end ----

namespace {

using namespace tarni::ubex::ws;

void* WsOpen(int passive) {
  if (passive == 0) return client_handle(client_new(nullptr));
  if (passive == 1) return server_handle(server_new());
  return nullptr;
}

int WsClose(void* impl) {
  if (Client* c = handle_to_client(impl)) {
    int r = client_close(c);
    client_free(c);
    return r;
  }
  if (Server* s = handle_to_server(impl)) {
    server_close(s);
    return 0;
  }
  return UBEX_ERR_INVALID;
}

int WsSetCallbacks(void* impl, const StorageOps* storage) {
  if (storage == nullptr) return UBEX_ERR_INVALID;
  if (Client* c = handle_to_client(impl)) c->ops = *storage;
  else if (Server* s = handle_to_server(impl)) s->ops = *storage;
  return 0;
}

int WsBind(void* impl, const char* addr, uint16_t port) {
  Server* s = handle_to_server(impl);
  if (s == nullptr) return UBEX_ERR_NO_HANDLE;
  std::snprintf(s->address, sizeof(s->address), "%s", addr != nullptr ? addr : "");
  s->port = port;
  return 0;
}

int WsListen(void* impl, int) {
  Server* s = handle_to_server(impl);
  if (s == nullptr) return UBEX_ERR_NO_HANDLE;
  return server_start(s);
}

void* WsAccept(void* impl, int timeout_us) {
  Server* s = handle_to_server(impl);
  if (s == nullptr) return nullptr;
  Client* c = server_accept(s, timeout_us);
  return c != nullptr ? client_handle(c) : nullptr;
}

int WsPutFile(void* impl, const char* host, uint16_t port, const char* name, int64_t offset,
              int64_t size) {
  Client* c = handle_to_client(impl);
  if (c == nullptr) return UBEX_ERR_NO_HANDLE;
  handle_set_addr(c, host, port);
  return client_start(c, name, 1, offset, size);
}

int WsGetFile(void* impl, const char* host, uint16_t port, const char* name) {
  Client* c = handle_to_client(impl);
  if (c == nullptr) return UBEX_ERR_NO_HANDLE;
  handle_set_addr(c, host, port);
  return client_start(c, name, 0, 0, 0);
}

int WsStop(void* impl) {
  Client* c = handle_to_client(impl);
  if (c == nullptr) return UBEX_ERR_NO_HANDLE;
  return client_stop(c);
}

int WsGetName(void* impl, char* buf, int len) {
  if (buf == nullptr || len <= 0) return UBEX_ERR_INVALID;
  std::memset(buf, 0, static_cast<size_t>(len));
  const char* name;
  if (Server* s = handle_to_server(impl)) name = s->name;
  else if (Client* c = handle_to_client(impl)) name = c->file_name;
  else return UBEX_ERR_NO_HANDLE;
  size_t n = strnlen(name, kNameSize);
  if (n >= static_cast<size_t>(len)) return UBEX_ERR_INVALID;
  std::memcpy(buf, name, n);
  return 0;
}

int WsGetLastError(void* impl) {
  Client* c = handle_to_client(impl);
  if (c == nullptr) return UBEX_ERR_NO_HANDLE;
  std::lock_guard<std::mutex> lk(c->list_mu);
  return c->sessions != nullptr ? c->sessions->last_error.load() : 0;
}

int WsWait(void* impl) {
  Client* c = handle_to_client(impl);
  if (c == nullptr) return UBEX_ERR_NO_HANDLE;
  return client_wait(c);
}

const UbexOps kWsImpl = {
    WsOpen,      WsClose,  WsSetCallbacks, nullptr,        nullptr,       WsBind,
    WsListen,    WsAccept, WsPutFile,      WsGetFile,      handle_set_opt, handle_get_opt,
    WsStop,      WsGetName, WsGetLastError, WsWait,        nullptr,
};

}  // namespace

extern "C" void ws_backend_init(void) {
  // The websocket library's own notices are not the library's log.
  lws_set_log_level(LLL_ERR, nullptr);
  ubex_backend_register(UBEX_BACKEND_WS, &kWsImpl);
}
