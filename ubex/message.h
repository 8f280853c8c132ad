// Datagram formats of the core UDP back end: the 32-byte header, data
// packets, handshakes with their TLV records, acks (normal and reset) and
// close packets. Builders write into caller buffers and return the length;
// parsers check every length and range against the datagram they are given
// and never read or write beyond it or beyond their output records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarni::ubex {

constexpr int kHeaderLen = 32;
constexpr int kPktBufSize = 1324;            // one ack packet buffer
constexpr int kMaxDatagram = kPktBufSize + 32;  // what listener and receive loop read
constexpr int kMaxAckDatagram = 1500;        // what the client ack thread reads
constexpr int kMaxBlockSize = 1324;
constexpr int kMaxChannels = 16;
constexpr int kAckBodyFixed = 8;
constexpr int kRstAckLen = kHeaderLen + kAckBodyFixed;  // 40
constexpr int kChanReportLen = 24;
constexpr int kHsRequestBodyCap = 1192;
constexpr int kHsAnswerBodyCap = 992;
constexpr int kHsNameCap = 4096;
constexpr int kHsAuthCap = 128;
constexpr int kHsResumeMaxBytes = 1024;

enum PacketType : uint8_t { kPktData = 0, kPktHandshake = 1, kPktAck = 2, kPktClose = 3 };

// Big-endian loads and stores.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t Get64(const uint8_t* p) { return (uint64_t(Get32(p)) << 32) | Get32(p + 4); }
inline void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void Put64(uint8_t* p, uint64_t v) { Put32(p, uint32_t(v >> 32)); Put32(p + 4, uint32_t(v)); }

// Version bits 7-6 of byte 0 must be 2.
inline bool IsVersion2(const uint8_t* d, size_t len) { return len >= 1 && (d[0] >> 6) == 2; }
inline int PacketKind(const uint8_t* d) { return d[1] & 0x0F; }

// The fields of a packet header, in host order.
struct PacketHeader {
  uint8_t b0 = 0x80;
  uint8_t b1 = 0;
  uint8_t mark = 0;
  uint8_t channels = 0;   // high nibble: timing channel, low nibble: counter channel
  uint16_t sessSeq = 0;
  uint16_t chanSeq = 0;
  uint16_t ackEcho = 0;
  uint32_t sendTime = 0;
  uint32_t sessId = 0;
  uint32_t blockNo = 0;
  uint16_t payloadLen = 0;
  uint32_t chanRate = 0;

  int HighChannel() const { return channels >> 4; }
  int LowChannel() const { return channels & 0x0F; }
};

void WriteHeader(uint8_t* out, const PacketHeader& h);
// False when the datagram is shorter than a header.
bool ReadHeader(const uint8_t* d, size_t len, PacketHeader* h);
inline uint32_t HeaderSessId(const uint8_t* d) { return Get32(d + 16); }

// Data packet header as the sender fills it (payload length and the ack echo
// bit from the sender's state).
void BuildDataHeader(uint8_t* out, int channel, uint16_t sessSeq, uint16_t chanSeq,
                     uint16_t lastAckNo, uint32_t sendTime, uint32_t lastAckTime,
                     uint32_t sessId, uint32_t blockNo, uint16_t payloadLen,
                     uint32_t chanRate, bool enciphered);

// Close packet: 32 bytes. Returns 32.
int BuildClose(uint8_t* out, uint32_t sessId);

// Reset ack: 40 bytes. Returns 40.
int BuildRstAck(uint8_t* out, uint16_t ackNo, uint32_t sendTime, uint32_t sessId,
                bool enciphered);

// Handshake --------------------------------------------------------------

// Handshake request header: byte 0 0xB0 + channel, byte 1 1, channel in the
// high nibble of byte 3, attempt number in bytes 6-7.
void BuildHandshakeHeader(uint8_t* out, uint32_t sessId);
void SetHandshakeChannel(uint8_t* hdr, int channel, uint16_t attempt);

struct HandshakeFields {
  int method = 0;          // 1 put, 0 get
  int errByte = 0;
  int64_t fileSize = 0;
  int32_t blockSize = 0;
  const char* name = nullptr;
  size_t nameLen = 0;
  const uint8_t* auth = nullptr;
  int authLen = 0;
  // Resume record: present when hasResume.
  bool hasResume = false;
  int64_t resumeOffset = 0;
  const uint8_t* resumeBits = nullptr;
  int resumeLen = 0;       // bytes offered; the builder may take fewer
};

// Writes a handshake body into out (capacity cap). The resume record takes at
// most 1024 bitmap bytes and fewer so that the record ends within cap.
// Returns the body length, or -1 when even the fixed part and name do not fit.
int BuildHandshakeBody(uint8_t* out, int cap, const HandshakeFields& f);

struct ParsedHandshake {
  int method = 0;
  int errByte = 0;
  int64_t fileSize = 0;
  int32_t blockSize = 0;
  char name[kHsNameCap] = {};
  int nameLen = 0;
  uint8_t auth[kHsAuthCap] = {};
  int authLen = 0;
  bool hasResume = false;
  int64_t resumeOffset = 0;
  const uint8_t* resumeBits = nullptr;  // points into the parsed body
  int resumeLen = 0;
};

// Maps a handshake error byte to the client's error code (0 for 0).
int RemoteErrToLocal(int errByte);
// Maps a server's local result to the handshake error byte.
int LocalErrToRemote(int err);

// Parses a handshake body. Returns 0, -494 when malformed (wrong letter or
// method, a block size outside 1 to 1324, a put without a positive size, a
// name or authorisation record beyond its field, a resume record shorter
// than 8 bytes) or the mapped code of a non-zero error byte.
int ParseHandshake(const uint8_t* body, int len, ParsedHandshake* out);

// Ack ----------------------------------------------------------------------

struct ChannelReport {
  int channel = 0;
  uint16_t rtt = 0;
  uint16_t jitter = 0;
  uint16_t highSeq = 0;
  uint32_t packets = 0;
  uint32_t lost = 0;
  uint32_t bitrate = 0;
  uint32_t rate = 0;
};

// One ack packet: header, fixed body, the reports, one bitmap record.
// Returns its length; cap must hold it (at most 32 + 8 + 16*28 + 12 + n).
int BuildAck(uint8_t* out, int cap, uint16_t ackNo, uint32_t sendTime, uint32_t sessId,
             bool enciphered, const ChannelReport* reports, int reportCount, bool endFlag,
             uint32_t firstMissing, uint32_t bitOffset, const uint8_t* bits, int bitsLen);

struct ParsedAck {
  uint16_t ackNo = 0;
  uint8_t flags = 0;
  bool reset = false;              // flags 0x20 or 0x40
  ChannelReport reports[kMaxChannels];
  int reportCount = 0;
  int droppedReports = 0;          // reports beyond 16 (ignored)
  bool hasBitmap = false;
  bool endFlag = false;
  uint32_t firstMissing = 0;
  uint32_t bitOffset = 0;
  const uint8_t* bits = nullptr;   // points into the datagram
  int bitsLen = 0;
};

// Parses a whole ack datagram (header included). Returns 0, -500 when it is
// not an ack (shorter than 40 bytes or body not starting 10, 2). Records are
// walked while more than 4 bytes remain; a record whose value runs past the
// datagram ends the walk; a channel report whose value is shorter than 24
// bytes or a bitmap record shorter than 8 is skipped.
int ParseAck(const uint8_t* d, int len, ParsedAck* out);

}  // namespace tarni::ubex
