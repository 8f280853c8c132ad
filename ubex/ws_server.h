// The websocket server: listens on one port, turns each connection into a
// session, checks and answers its handshake, and gathers accepted sessions
// into passive transfers by file name for the application to accept.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ubex/ubex.h"
#include "ubex/ws_client.h"
#include "ubex/ws_message.h"

struct lws;
struct lws_context;

namespace tarni::ubex::ws {

struct Server : WsObject {
  std::atomic<int> quit{0};
  char address[32]{};
  int port = 0;
  int32_t max_bitrate = 0;
  int mtu_size = 0;
  int block_size = 0;
  UbexAuthData auth{};
  UbexAuthorizeFn authorize = nullptr;
  StorageOps ops{};
  int encrypt_type = 0;
  lws_context* ctx = nullptr;  // listen and service thread only
  std::shared_ptr<Waker> waker;
  std::thread thread;
  std::mutex mu;
  std::condition_variable accept_cv;
  Client* pending = nullptr;
  Client** pending_last = &pending;
  Client* accepted = nullptr;
  Client** accepted_last = &accepted;
  char name[kNameSize]{};
  // The file size of the handshake being authorised (option 12 of the
  // server handle during the authorisation callback); service thread only.
  std::atomic<uint64_t> file_size{0};
  // Whether that handshake's client puts the file (option 14 there).
  std::atomic<int32_t> client_puts{0};
  bool started = false;
  // Set by close (under the lock): accept hands out nothing more and no new
  // handshake is taken.
  std::atomic<bool> closing{false};
};

// Guards the link of passive transfers to their server (Client::server)
// against the server's close; taken before any server's lock.
std::mutex& server_link_mutex();

Server* server_new();
void* server_handle(Server* s);
Server* handle_to_server(void* object);
int server_start(Server* s);
Client* server_accept(Server* s, int timeout_us);
int server_add_session(Server* s, Session* session);
int server_del_client(Server* s, Client* c);
// Marks a transfer as closing under the server's lock: no handshake joins
// it any more.
void server_close_client(Server* s, Client* c);
void server_close(Server* s);
int handshake_process(Session* s, const MsgHeader* header, const MsgReq* req,
                      const uint8_t* tlvs, size_t tlv_len);
int adjust_bitrate_process(Session* s, const MsgHeader* header, const MsgReq* req);

}  // namespace tarni::ubex::ws
