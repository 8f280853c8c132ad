/*
 * Carries the client end of a websocket connection from its upgrade to its close. The accept value
 * computed with the request is what the server's answer is checked against, and the length the
 * check returns marks where frame bytes begin. Those go to Feed in blocks of any size: it hands a
 * whole message over in place where it can, and otherwise StartFrame and EndFrame keep a frame's
 * state across calls. Outgoing frames are queued by pointer, so their bytes must stay put until
 * the release callback runs for them.
 */
#include "ubex/ws_frame.h"

#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "ubex/ubex.h"

namespace tarni::ubex::ws {

namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxUpgradeAnswer = 16384;

std::string Base64(const uint8_t* data, size_t len) {
  // EVP_EncodeBlock also writes a terminating zero, which the extra byte holds and the resize
  // drops. For 16 bytes the room is 4 * 6 + 1 = 25 and the result 24 characters.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Whether a comma-separated header value holds the token (any case).
bool HasToken(const std::string& value, const char* token) {
  size_t pos = 0;
  // Reaching pos == size is allowed: after a trailing comma find gives npos and the last part is
  // empty, which ends the loop. In "keep-alive, Upgrade" the second part is trimmed to "Upgrade"
  // and matches.
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string part = Trim(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (strcasecmp(part.c_str(), token) == 0) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

bool ws_key_is_nonce(const char* key, size_t len) {
  // 16 bytes are five 3-byte groups (20 characters) and one byte left over:
  // two characters and two pad characters.
  if (key == nullptr || len != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  return true;
}

std::string ws_upgrade_request(const char* host, const uint8_t key16[16], std::string* accept) {
  const std::string key = Base64(key16, 16);
  // The digest runs over the base64 text of the key, not its 16 raw bytes, as the text is what the
  // server receives. SHA-1 gives 20 bytes, so the accept value has 28 characters.
  const std::string joined = key + kAcceptGuid;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(joined.data(), joined.size(), md, &md_len, EVP_sha1(), nullptr);
  *accept = Base64(md, md_len);
  std::string r = "GET / HTTP/1.1\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nHost: ";
  r += host;
  r += "\r\nOrigin: http://";
  r += host;
  r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

long ws_upgrade_check(const std::string& head, const std::string& accept) {
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return head.size() > kMaxUpgradeAnswer ? -1 : 0;
  if (end + 4 > kMaxUpgradeAnswer) return -1;
  size_t line_end = head.find("\r\n");
  const std::string status = head.substr(0, line_end);
  // "HTTP/1.1 101 ..."
  if (status.compare(0, 9, "HTTP/1.1 ") != 0 || status.compare(9, 3, "101") != 0 ||
      (status.size() > 12 && status[12] != ' ')) {
    return -1;
  }
  bool upgrade = false, connection = false, accepted = false;
  size_t pos = line_end + 2;
  while (pos < end) {
    size_t next = head.find("\r\n", pos);
    const std::string line = head.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return -1;
    const std::string name = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "Upgrade") == 0) {
      upgrade = strcasecmp(value.c_str(), "websocket") == 0;
    } else if (strcasecmp(name.c_str(), "Connection") == 0) {
      connection = HasToken(value, "upgrade");
    } else if (strcasecmp(name.c_str(), "Sec-WebSocket-Accept") == 0) {
      accepted = value == accept;
    } else if (strcasecmp(name.c_str(), "Sec-WebSocket-Extensions") == 0) {
      return -1;  // none was offered, so none may be in force
    }
  }
  if (!upgrade || !connection || !accepted) return -1;
  return static_cast<long>(end + 4);
}

void ws_append_masked_frame(std::string* out, uint8_t opcode, const uint8_t* payload, size_t len,
                            const uint8_t mask[4]) {
  out->push_back(static_cast<char>(0x80 | opcode));
  // Takes the shortest length form that fits: 125 bytes need one length byte, 126 become 126, 0,
  // 126, and 65536 becomes 127 followed by 0, 0, 0, 0, 0, 1, 0, 0.
  if (len < 126) {
    out->push_back(static_cast<char>(0x80 | len));
  } else if (len < 65536) {
    out->push_back(static_cast<char>(0x80 | 126));
    out->push_back(static_cast<char>(len >> 8));
    out->push_back(static_cast<char>(len));
  } else {
    out->push_back(static_cast<char>(0x80 | 127));
    for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(static_cast<uint64_t>(len) >> (56 - 8 * i)));
  }
  out->append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < len; ++i) out->push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
}

WsFrameWriter::~WsFrameWriter() {
  for (int i = 0; i < n_; ++i) release_(frames_[i].owner, false);
}

bool WsFrameWriter::Add(const uint8_t* data, size_t len, void* owner) {
  if (n_ == kMaxFrames) return false;
  frames_[n_++] = Frame{data, len, owner};
  return true;
}

int WsFrameWriter::Flush(int fd) {
  while (n_ > 0) {
    iovec iov[kMaxFrames];
    // Rebuilt on each round, since n_ and off_ may have moved. Only the first frame can be partly
    // sent, so only it starts at an offset.
    for (int i = 0; i < n_; ++i) {
      const size_t skip = i == 0 ? off_ : 0;
      iov[i].iov_base = const_cast<uint8_t*>(frames_[i].data + skip);
      iov[i].iov_len = frames_[i].len - skip;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n_);
    // No SIGPIPE from a connection the peer has closed: the error ends it.
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
    // Worked through: frames of 100 and 200 bytes with off_ 40, and 160 bytes sent. The first
    // needed 60 and is released, 100 are left, the second moves to the front and off_ becomes 100.
    size_t left = static_cast<size_t>(sent);
    int done = 0;
    while (done < n_ && left >= frames_[done].len - (done == 0 ? off_ : 0)) {
      left -= frames_[done].len - (done == 0 ? off_ : 0);
      release_(frames_[done].owner, true);
      ++done;
    }
    if (done > 0) {
      for (int i = done; i < n_; ++i) frames_[i - done] = frames_[i];
      n_ -= done;
      off_ = 0;
    }
    if (n_ > 0) {
      off_ += left;
      // With nothing left over the send stopped on a frame bound, and the loop tries the rest at
      // once. A send of zero bytes returns too, or the loop could spin.
      if (left > 0 || sent == 0) return 0;  // the socket took only part
    }
  }
  return 1;
}

int WsFrameWriter::Close(int fd, const uint8_t* last, size_t len) {
  // Only a frame partly sent must be finished; those not begun are dropped.
  const bool begun = n_ > 0 && off_ > 0;
  iovec iov[2];
  size_t k = 0, rest = 0;
  if (begun) {
    // Without this rest the peer would read the last frame as payload of the unfinished one.
    rest = frames_[0].len - off_;
    iov[k++] = iovec{const_cast<uint8_t*>(frames_[0].data + off_), rest};
  }
  iov[k++] = iovec{const_cast<uint8_t*>(last), len};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = k;
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  // The release callbacks may change errno, and the caller reads it after a -1.
  const int err = errno;
  // Released in the order the frames were added, as Flush does.
  const bool first_sent = begun && sent >= 0 && static_cast<size_t>(sent) >= rest;
  for (int i = 0; i < n_; ++i) release_(frames_[i].owner, i == 0 && first_sent);
  n_ = 0;
  off_ = 0;
  errno = err;
  if (sent < 0) return err == EAGAIN || err == EWOULDBLOCK ? 0 : -1;
  // With 60 bytes owed on a begun frame and a last frame of 8, only 68 bytes give 1; 62 give 0,
  // though the begun frame was released as sent.
  return static_cast<size_t>(sent) == rest + len ? 1 : 0;
}

WsFrameReader::WsFrameReader(size_t max_message)
    : max_message_(max_message), msg_(new uint8_t[max_message]) {}

// The header is whole in head_: check it and set up the payload.
int WsFrameReader::StartFrame(WsFrameSink* sink) {
  const uint8_t b0 = head_[0], b1 = head_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  uint64_t len = b1 & 0x7F;
  if (len == 126) {
    len = (static_cast<uint64_t>(head_[2]) << 8) | head_[3];
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | head_[2 + i];
    // The top bit must be zero in a 64-bit length. Refusing it here also keeps the sum with
    // msg_len_ below from wrapping.
    if (len >> 63) return UBEX_ERR_MALFORMED;
  }
  const bool control = (opcode_ & 0x08) != 0;
  if (control) {
    // Control frames may come between the pieces of a message, so they have their own buffer and
    // leave msg_len_, gather_ and msg_open_ alone.
    if (!fin_ || len > sizeof(ctrl_)) return UBEX_ERR_MALFORMED;
    if (opcode_ != kWsClose && opcode_ != kWsPing && opcode_ != kWsPong) return UBEX_ERR_MALFORMED;
    ctrl_len_ = 0;
  } else if (opcode_ == kWsBinary) {
    if (msg_open_) return UBEX_ERR_MALFORMED;  // a new message inside another
    msg_len_ = 0;
  } else if (opcode_ != kWsContinuation || !msg_open_) {
    return UBEX_ERR_MALFORMED;  // text, a reserved opcode, or a stray continuation
  }
  // Counts the pieces so far before a byte is copied: with a limit of 100 and 70 gathered, a piece
  // of 30 passes and one of 31 is refused.
  if (!control && msg_len_ + len > max_message_) return UBEX_ERR_RESOURCE;
  left_ = len;
  in_payload_ = true;
  // The room is chosen at the first piece only; asking again at a continuation could scatter one
  // message over two rooms.
  if (!control && !msg_open_) {
    gather_ = sink->GatherRoom();
    if (gather_ == nullptr) gather_ = msg_.get();
  }
  if (!control) msg_open_ = true;
  // An empty frame has no payload byte to bring Feed back to it, so it must end here, or an empty
  // close at the end of a block would wait for further bytes.
  if (left_ == 0) return EndFrame(sink);
  return 0;
}

int WsFrameReader::EndFrame(WsFrameSink* sink) {
  in_payload_ = false;
  head_len_ = 0;
  switch (opcode_) {
    case kWsPing:
      return sink->OnPing(ctrl_, ctrl_len_);
    case kWsClose:
      return sink->OnClose(ctrl_, ctrl_len_);
    case kWsPong:
      return 0;
    default:
      if (!fin_) return 0;
      msg_open_ = false;
      return sink->OnMessage(gather_, msg_len_);
  }
}

int WsFrameReader::Feed(const uint8_t* data, size_t len, WsFrameSink* sink) {
  size_t pos = 0;
  while (pos < len) {
    if (!in_payload_) {
      // Gather the header: 2 bytes, then the length and (never from a
      // server) the mask.
      if (head_len_ < 2) {
        head_[head_len_++] = data[pos++];
        if (head_len_ < 2) continue;
        if ((head_[0] & 0x70) != 0) return UBEX_ERR_MALFORMED;  // no extension is in force
        if ((head_[1] & 0x80) != 0) return UBEX_ERR_MALFORMED;  // a server does not mask
      }
      const uint8_t l7 = head_[1] & 0x7F;
      const size_t need = l7 == 127 ? 10 : l7 == 126 ? 4 : 2;
      size_t take = need - head_len_;
      if (take > len - pos) take = len - pos;
      std::memcpy(head_ + head_len_, data + pos, take);
      head_len_ += take;
      pos += take;
      if (head_len_ < need) return 0;
      // A whole unfragmented binary frame that lies in this block goes out
      // in place.
      const bool fin = (head_[0] & 0x80) != 0;
      const uint8_t op = head_[0] & 0x0F;
      uint64_t flen = l7;
      if (l7 == 126) flen = (static_cast<uint64_t>(head_[2]) << 8) | head_[3];
      if (l7 == 127) {
        flen = 0;
        for (int i = 0; i < 8; ++i) flen = (flen << 8) | head_[2 + i];
      }
      // The pointer handed over lies in the caller's block. flen is compared with what remains
      // rather than added to pos, so a huge length cannot wrap; it falls through to StartFrame,
      // which refuses it.
      if (fin && op == kWsBinary && !msg_open_ && flen <= max_message_ && flen <= len - pos) {
        head_len_ = 0;
        int r = sink->OnMessage(data + pos, static_cast<size_t>(flen));
        pos += static_cast<size_t>(flen);
        if (r != 0) return r;
        continue;
      }
      int r = StartFrame(sink);
      if (r != 0) return r;
      continue;
    }
    size_t take = left_ < len - pos ? static_cast<size_t>(left_) : len - pos;
    if ((opcode_ & 0x08) != 0) {
      std::memcpy(ctrl_ + ctrl_len_, data + pos, take);
      ctrl_len_ += take;
    } else {
      std::memcpy(gather_ + msg_len_, data + pos, take);
      msg_len_ += take;
    }
    pos += take;
    left_ -= take;
    if (left_ == 0) {
      int r = EndFrame(sink);
      if (r != 0) return r;
    }
  }
  return 0;
}

}  // namespace tarni::ubex::ws
