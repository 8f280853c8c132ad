// One websocket connection of a transfer of the websocket back end: its
// message queues, its pump thread (send or receive), its statistics and how
// it ended. The server and the client make sessions, attach them to their
// connections and start the pumps after the handshake.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "ubex/ubex.h"
#include "ubex/ws_frame.h"
#include "ubex/ws_message.h"

struct lws;
struct lws_context;

namespace tarni::ubex {
struct BitmapList;
}

namespace tarni::ubex::ws {

struct Client;
struct Server;

// The wake-up of one service loop. The loop's owner and every session of
// the loop share it, so a session that outlives the loop's context (an
// accepted transfer still open after its server closed) wakes nothing
// instead of touching a destroyed context.
struct Waker {
  std::mutex mu;
  lws_context* ctx = nullptr;  // none once the loop has ended
};
// Wakes the loop; false when it has ended.
bool waker_wake(Waker* w);

// Message queue limits of a session. The send queue is shallow, so that a
// message is still in the processor's cache when the service thread frames
// and writes it: a queue of tens of MiB behind a socket that is always full
// sent every byte through memory once more. The send pump stops producing
// above the high mark and goes on once the queue has drained to the low
// one. The receiving end stops reading the connection above its high mark
// and reads again at its low one; the storage's writes are usually the
// slower side, so the queue sits at the mark, and each stop makes the
// server's library set aside the rest of its read block (a copy): the gap
// between the marks keeps those stops rare.
inline constexpr int64_t kSendQueueHigh = 2097152;   // 2 MiB
inline constexpr int64_t kSendQueueLow = 1048576;    // 1 MiB
inline constexpr int64_t kRecvQueueHigh = 16777216;  // 16 MiB
inline constexpr int64_t kRecvQueueLow = 8388608;    // 8 MiB

struct Session;
// A held frame of the client's is done: counted when sent, and freed.
void session_frame_done(Session* s, Buffer* b, bool sent);

struct Session {
  Server* server = nullptr;
  Client* transfer = nullptr;
  std::atomic<int> stop_requested{0};
  // Set by a send pump that failed: the session ends once what it had
  // queued has been written.
  std::atomic<int> end_after_drain{0};
  std::atomic<int> connected{0};
  std::atomic<int> handshaked{0};
  lws* wsi = nullptr;           // service thread only
  std::shared_ptr<Waker> waker;  // to wake the service loop from other threads
  Handshake hs{};
  uint16_t req_counter = 0;
  BufferQueue* send_q = nullptr;
  BufferQueue* recv_q = nullptr;
  std::counting_semaphore<16> close_sem{0};
  std::mutex send_mu;
  std::condition_variable send_cv;
  std::mutex recv_mu;
  std::condition_variable recv_cv;
  std::thread pump;
  // 1 while the receive pump runs: it still writes what was queued after
  // the connection has gone, so the session is not over before it ends.
  std::atomic<int> recv_pump_running{0};
  std::atomic<int> result{0};  // 0 running, 1 complete, 2 incomplete
  std::mutex stat_mu;
  UbexStat stat{};
  timeval clock_base{};
  // Bit-rate estimate: the sending side updates it on the service thread,
  // the receiving side on its pump thread.
  uint32_t last_br_time = 0;
  int64_t bits_since = 0;
  int64_t smoothed = 0;
  std::atomic<int> last_error{0};
  BitmapList* rbm = nullptr;
  int64_t pending_bitrate = 0;
  int encrypt_type = 0;
  uint8_t key[64]{};
  uint8_t iv[64]{};
  Session* next = nullptr;
  // Reassembly of a message that arrives in pieces (from the server's
  // library or the client's frame reader), gathered from b->data() - 4 on.
  Buffer* rx_msg = nullptr;
  bool rx_flow_off = false;  // service thread only
  // Client side: random frame masks, drawn from the library's random source
  // in batches (service thread only).
  uint8_t mask_pool[256]{};
  size_t mask_pos = sizeof(mask_pool);
  // Client side, on its raw connection (service thread only): the server's
  // upgrade answer until it is whole, then the frame reader of the
  // server's frames; control frames (pong, close) waiting to be written.
  bool upgraded = false;
  std::string upgrade_accept;
  std::string rx_head;
  std::unique_ptr<WsFrameReader> reader;
  std::string ctrl_out;
  bool stop_ended = false;  // a stop has ended the connection (session_stop_stalled)
  // A stop's watch of its socket (session_stop_stalled): seen once, the
  // socket's unsent bytes then and since when they have not changed.
  bool stop_seen = false;
  int stop_unsent = -1;
  std::chrono::steady_clock::time_point stop_since{};
  // Client side (service thread only): messages taken off the send queue,
  // framed and masked, that the socket has not taken whole yet; written
  // together with one gathered send per writable callback.
  // What each held frame counts once the socket took it whole (its length
  // and whether it is a data message), oldest first: a frame that never
  // went out is not counted as sent.
  std::deque<std::pair<int64_t, bool>> out_counts;
  WsFrameWriter out{[this](void* b, bool sent) { session_frame_done(this, static_cast<Buffer*>(b), sent); }};
};

Session* session_new(Client* transfer);
int session_is_passive(const Session* s);
int session_process_message(Session* s, const uint8_t* message, size_t length);
int session_process_data(Session* s, const uint8_t* data, size_t length);
// Processes a message of `length` bytes gathered into b from pieces, its
// 4-byte header just before b->data(): a data message is queued in b itself
// (no copy), any other processed; takes b.
int session_process_gathered(Session* s, Buffer* b, size_t length);
int session_need_write(Session* s);
int session_on_writable(Session* s, lws* wsi);
void session_calc_bitrate(Session* s);
// The connection timer of either end: once a second a sending session
// refreshes its bit rate; before the handshake it means the handshake timed
// out, so the connection is closed (-1) after logging `timeout_text`.
int session_on_timer(Session* s, lws* wsi, const char* timeout_text);
void send_routine(Session* s);
void recv_routine(Session* s);
int session_send_buf(Session* s, Buffer* buffer, int at_head);
// Frames a message in its headroom as a masked binary websocket frame, as a
// client sends it: FIN, opcode 2, the mask bit, the payload length and the
// 4-byte mask, with the message masked in place. Answers the frame's first
// byte and its total length.
uint8_t* ws_frame_masked(uint8_t* message, size_t len, const uint8_t mask[4], size_t* frame_len);
// Draws the mask of the next frame a client session writes; false when the
// random source fails.
bool session_next_mask(Session* s, lws* wsi, uint8_t mask[4]);
// Writes the frames a client session holds in `out`: 1 when none is left, 0
// when the socket is full (a writable callback is asked for), -1 when the
// connection failed.
int session_flush_out(Session* s, lws* wsi);
// Closes the connection with a status (0: none): the library's close on a
// server connection; a close frame written at once on a client's.
void session_close_reason(Session* s, lws* wsi, int status);
// Writes a client's close frame of the payload (status and reason) at once,
// on the next frame bound: behind the rest of a frame partly written if the
// socket takes it now, the frames held whole dropped. Without room the
// connection ends with no close frame.
void session_close_frame(Session* s, lws* wsi, const uint8_t* payload, size_t len);
// A client session asked to stop whose socket has taken nothing and sent
// nothing for about two seconds (a peer that reads nothing): the stop does
// not wait for a writable callback that never comes. What the socket takes
// goes out; the close frame is written where it may be and the connection
// ends. True when it was ended; false while the writable callback goes on
// with the stop (the caller asks for it) or none was asked.
bool session_stop_stalled(Session* s);
void session_stop(Session* s);
void session_close(Session* s);
void session_free(Session* s);

// Starts the pump of a handshaked session (send when its method is 1);
// -498 when the thread cannot be started.
int session_start_pump(Session* s);
// Queues a request of the session (a new id), with optional TLVs, and wakes
// the service loop; -498 when no buffer can be made.
int session_send_request(Session* s, uint8_t kind, int32_t value, const Handshake* tlvs);
// Takes one piece of a websocket message the server's library received;
// processes it once whole. 0, or the non-zero result that closes the
// connection.
int session_receive(Session* s, lws* wsi, const void* in, size_t len);
// Wakes both pumps after a change of the flags they wait on (connected,
// stop requested). The locks are taken first, so a pump that has just found
// the flags unchanged is already waiting and gets the wake-up.
void session_wake_pumps(Session* s);
// Wakes the service loop of the session's context (any thread); false when
// that loop has ended.
bool session_wake(Session* s);
// Runs the service loop of the waker's context on the calling thread until
// keep_running answers false or servicing fails: the websocket library's
// service with a 100 ms tick, then step. At the end the waker lets go of
// the context and the context is destroyed.
void ws_service_loop(Waker* waker, bool (*keep_running)(void*), void (*step)(void*), void* arg);

// Defined by the server and client units: request and response handling.
int session_process_req(Session* s, const MsgHeader* header, const MsgReq* req,
                        const uint8_t* tlvs, size_t tlv_len);
int session_process_rsp(Session* s, const MsgRsp* rsp, const uint8_t* tlvs, size_t tlv_len);

}  // namespace tarni::ubex::ws
