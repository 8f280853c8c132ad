// A transfer of the websocket back end: one file moving over one or more
// connections (sessions). The client side makes an active transfer that
// connects, handshakes and pumps; the server makes a passive transfer per
// file name and hands it out through accept.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ubex/ubex.h"
#include "ubex/ws_bucket.h"
#include "ubex/ws_message.h"

struct lws;
struct lws_context;

namespace tarni::ubex::ws {

struct Server;
struct Session;
struct Waker;

// What a handle of the websocket back end holds: a transfer (type 0) or a
// server (type 1).
struct WsObject {
  int handle_type;
};

struct Client : WsObject {
  std::atomic<int> stop_requested{0};
  char address[32]{};
  int port = 0;
  std::atomic<int32_t> max_bitrate{0};
  int mtu_size = 0;
  int block_size = 0;
  UbexAuthData auth{};
  UbexAuthorizeFn authorize = nullptr;
  StorageOps ops{};
  int encrypt_type = 0;
  std::atomic<int> last_error{0};
  // Passive transfers: the server that made it. Dereferenced only under the
  // server link lock (server_link_mutex); none once the transfer is detached
  // from a closing server.
  Server* server = nullptr;
  bool passive = false;
  // Handed to the application by accept; closing: its close has begun, so
  // no further connection joins it (both guarded by the server's lock).
  bool app_owned = false;
  bool closing = false;
  // Owners of the object: the application's handle (or, while pending, the
  // server) and a closing server for the time it closes the transfer.
  std::atomic<int> refs{1};
  // Serialises closes of the transfer (its handle and a closing server).
  std::mutex close_mu;
  lws_context* ctx = nullptr;  // client side: start and service thread only
  std::shared_ptr<Waker> waker;  // client side: wakes the service loop
  std::atomic<int> running{0};
  std::thread thread;
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  std::mutex list_mu;
  Session* sessions = nullptr;
  Session** last_link = &sessions;
  token_bucket bucket{};
  std::mutex bucket_mu;
  timeval clock_base{};
  int method = 0;
  char file_name[kNameSize]{};
  uint64_t file_size = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  Client* next = nullptr;
  // Client side: the periodic wake-up of the service loop.
  void* sul = nullptr;
};

Client* client_new(Server* server);
int client_is_passive(const Client* c);
int client_start(Client* c, const char* name, int method, int64_t offset, int64_t size);
int client_wait(Client* c);
int client_get_stat(Client* c, UbexStat* out);
int client_set_bitrate(Client* c, int32_t bitrate);
int client_stop(Client* c);
int client_close(Client* c);
// Drops one owner of the transfer; the last one frees it.
void client_free(Client* c);
int client_add_session(Client* c, Session* s);
void client_serve(Client* c);
int session_handshake(Session* s);
int sessions_all_handshaked(Client* c);
int sessions_all_over(Client* c);
Client* handle_to_client(void* object);
void* client_handle(Client* c);
// Wakes whoever waits on the transfer's wait condition.
void client_notify(Client* c);
// Milliseconds of the transfer's clock (the bucket's time base).
uint32_t client_now_ms(Client* c);

int handle_set_opt(void* object, int opt, const void* value, int len);
int handle_get_opt(void* object, int opt, void* value, int len);
void handle_set_mtu_size(void* object, int mtu);
void handle_set_addr(void* object, const char* address, int port);

}  // namespace tarni::ubex::ws
