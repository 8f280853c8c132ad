// The client end of a websocket connection over a raw socket: the upgrade
// request and the check of its answer, and a frame reader that takes the
// server's frames from the connection's bytes in blocks (a whole frame that
// lies in one read is handed over in place, without a copy). The client
// frames its own messages (ws_frame_masked); control frames it sends are
// built here. Nothing here touches sockets, so the reader can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarni::ubex::ws {

// The upgrade request of a client: GET "/" with the host and origin given,
// asking for no subprotocol and no extension. key16 is 16 random bytes; the
// answer's Sec-WebSocket-Accept must match them (ws_upgrade_check).
std::string ws_upgrade_request(const char* host, const uint8_t key16[16], std::string* accept);

// Looks for the end of the server's upgrade answer in head. 0 when more
// bytes are needed; the length of the answer (through its empty line) when
// it is a valid switch to the websocket protocol for `accept`; -1 when it is
// not (another status, a missing or wrong header, an extension, or longer
// than 16 KiB).
long ws_upgrade_check(const std::string& head, const std::string& accept);

// Whether a Sec-WebSocket-Key value of len bytes is a 16-byte nonce in
// base64: 24 characters, 22 of the base64 alphabet then "==", so that it
// decodes to exactly 16 bytes. A server answers any other key with 400.
bool ws_key_is_nonce(const char* key, size_t len);

// Opcodes of RFC 6455.
inline constexpr uint8_t kWsContinuation = 0x0;
inline constexpr uint8_t kWsText = 0x1;
inline constexpr uint8_t kWsBinary = 0x2;
inline constexpr uint8_t kWsClose = 0x8;
inline constexpr uint8_t kWsPing = 0x9;
inline constexpr uint8_t kWsPong = 0xA;

// Appends a masked client frame (FIN set) of the opcode and payload.
void ws_append_masked_frame(std::string* out, uint8_t opcode, const uint8_t* payload, size_t len,
                            const uint8_t mask[4]);

// Frames waiting to be written to a non-blocking stream socket. A flush
// hands all of them to the kernel in one gathered send (header and payload
// of each frame lie together, so one buffer each); what the socket did not
// take stays, the first frame from where the send stopped, for the next
// flush. A frame's owner is released once the frame has gone out whole, or
// when the writer goes away.
class WsFrameWriter {
 public:
  static constexpr int kMaxFrames = 16;
  // Called once per frame, in the order they were added: sent is true when
  // the socket took the whole frame, false when the writer went away first.
  using Release = std::function<void(void* owner, bool sent)>;
  explicit WsFrameWriter(Release release) : release_(std::move(release)) {}
  ~WsFrameWriter();
  WsFrameWriter(const WsFrameWriter&) = delete;
  WsFrameWriter& operator=(const WsFrameWriter&) = delete;
  bool empty() const { return n_ == 0; }
  bool full() const { return n_ == kMaxFrames; }
  // Queues a frame of len bytes at data; false when kMaxFrames are held.
  bool Add(const uint8_t* data, size_t len, void* owner);
  // 1 when every frame went out, 0 when the socket is full (flush again once
  // it is writable), -1 when the send failed (errno tells why).
  int Flush(int fd);
  // Ends the writing with one last frame (a close frame) at once, without
  // waiting for the socket: the frames held whole are dropped (released as
  // not sent), the rest of a frame partly sent goes first, and the last
  // frame follows it in the same send, so that it lands on a frame bound.
  // 1 when the last frame went out whole, 0 when the socket did not take it
  // all now (the connection is to end without it), -1 when the send failed.
  // Nothing is held afterwards.
  int Close(int fd, const uint8_t* last, size_t len);

 private:
  struct Frame {
    const uint8_t* data;
    size_t len;
    void* owner;
  };
  Release release_;
  Frame frames_[kMaxFrames]{};
  int n_ = 0;
  size_t off_ = 0;  // bytes of frames_[0] already sent
};

// What the reader hands over. Each returns 0 to go on, or a non-zero
// result that ends the feed (and the connection) with that result.
class WsFrameSink {
 public:
  virtual ~WsFrameSink() = default;
  // A whole binary message.
  virtual int OnMessage(const uint8_t* data, size_t len) = 0;
  // Where to gather a message that comes in pieces: room for the reader's
  // largest message, which stays the sink's until OnMessage hands it back
  // whole (or the feed fails); nullptr for the reader's own room.
  virtual uint8_t* GatherRoom() { return nullptr; }
  // A ping's payload: answer with a pong of the same payload.
  virtual int OnPing(const uint8_t* data, size_t len) = 0;
  // The peer closes: its close payload (status code and reason, or empty).
  virtual int OnClose(const uint8_t* data, size_t len) = 0;
};

// Reads the frames a server sends. Protocol errors (a masked frame, a
// reserved bit, an unknown opcode, a text message, a fragmented or long
// control frame, a continuation without a message) give -494; a message
// longer than max_message gives -498.
class WsFrameReader {
 public:
  explicit WsFrameReader(size_t max_message);
  int Feed(const uint8_t* data, size_t len, WsFrameSink* sink);

 private:
  int StartFrame(WsFrameSink* sink);
  int EndFrame(WsFrameSink* sink);

  const size_t max_message_;
  std::unique_ptr<uint8_t[]> msg_;  // the reader's own room for a message in pieces
  uint8_t* gather_ = nullptr;        // where the current message is gathered
  size_t msg_len_ = 0;
  bool msg_open_ = false;  // a data message is under way (fragments)
  uint8_t head_[14];
  size_t head_len_ = 0;
  bool in_payload_ = false;
  uint8_t opcode_ = 0;
  bool fin_ = false;
  uint64_t left_ = 0;  // payload bytes of the current frame still to come
  uint8_t ctrl_[125];
  size_t ctrl_len_ = 0;
};

}  // namespace tarni::ubex::ws
