/*
 * Translates packet headers, handshake bodies and acks between host values and big-endian bytes.
 * There is no shared state: each function works only on the buffers and records passed to it. A
 * handshake header is laid down once and then stamped per channel and attempt, while its body is
 * built and parsed separately as a fixed 16-byte part followed by type-length-value records. Both
 * kinds of ack share one header writer and one parser, which tells them apart by a flag byte.
 * Builder and parser offsets mirror each other, so a layout change has to be made on both sides.
 * Parsed bitmaps are pointers into the input buffer, which must outlive their use.
 */
#include "ubex/message.h"

#include <algorithm>

#include "ubex/ubex.h"

namespace tarni::ubex {

// Fills all 32 bytes without clearing the buffer first, so the two unused gaps (bytes 10-11 and
// 26-27) are zeroed explicitly; otherwise a reused buffer would send stale bytes.
void WriteHeader(uint8_t* o, const PacketHeader& h) {
  o[0] = h.b0;
  o[1] = h.b1;
  o[2] = h.mark;
  o[3] = h.channels;
  Put16(o + 4, h.sessSeq);
  Put16(o + 6, h.chanSeq);
  Put16(o + 8, h.ackEcho);
  Put16(o + 10, 0);
  Put32(o + 12, h.sendTime);
  Put32(o + 16, h.sessId);
  Put32(o + 20, h.blockNo);
  Put16(o + 24, h.payloadLen);
  Put16(o + 26, 0);
  Put32(o + 28, h.chanRate);
}

// Checks only the length: version and packet kind are left to the caller, and the two gaps are
// skipped. On false, h is untouched.
bool ReadHeader(const uint8_t* d, size_t len, PacketHeader* h) {
  if (len < static_cast<size_t>(kHeaderLen)) return false;
  h->b0 = d[0];
  h->b1 = d[1];
  h->mark = d[2];
  h->channels = d[3];
  h->sessSeq = Get16(d + 4);
  h->chanSeq = Get16(d + 6);
  h->ackEcho = Get16(d + 8);
  h->sendTime = Get32(d + 12);
  h->sessId = Get32(d + 16);
  h->blockNo = Get32(d + 20);
  h->payloadLen = Get16(d + 24);
  h->chanRate = Get32(d + 28);
  return true;
}

void BuildDataHeader(uint8_t* out, int channel, uint16_t sessSeq, uint16_t chanSeq,
                     uint16_t lastAckNo, uint32_t sendTime, uint32_t lastAckTime,
                     uint32_t sessId, uint32_t blockNo, uint16_t payloadLen,
                     uint32_t chanRate, bool enciphered) {
  PacketHeader h;
  h.b0 = 0x80;
  // The kind sits in the low nibble, so the flag bits above it do not disturb PacketKind. The
  // unsigned difference survives a wrap of the clock: sendTime 5 and lastAckTime 0xFFFFFFFB give
  // 10, which sets 0x80. An ack time later than sendTime gives a huge difference and leaves the
  // bit clear.
  h.b1 = static_cast<uint8_t>(kPktData | (enciphered ? 0x10 : 0) |
                              (uint32_t(sendTime - lastAckTime) <= 14 ? 0x80 : 0));
  h.mark = 30;
  // Data packets use the same channel for both nibbles: channel 5 gives 0x55.
  h.channels = static_cast<uint8_t>(((channel & 0x0F) << 4) | (channel & 0x0F));
  h.sessSeq = sessSeq;
  h.chanSeq = chanSeq;
  h.ackEcho = lastAckNo;
  h.sendTime = sendTime;
  h.sessId = sessId;
  h.blockNo = blockNo;
  h.payloadLen = payloadLen;
  h.chanRate = chanRate;
  WriteHeader(out, h);
}

int BuildClose(uint8_t* out, uint32_t sessId) {
  std::memset(out, 0, kHeaderLen);
  out[0] = 0x80;
  out[1] = kPktClose;
  Put32(out + 16, sessId);
  return kHeaderLen;
}

// Common start of both ack kinds. The memset matters because only bytes 0-2 and 12-19 are set
// here; sequence numbers, block number and payload length stay zero.
static void AckHeader(uint8_t* out, uint32_t sendTime, uint32_t sessId, bool enciphered) {
  std::memset(out, 0, kHeaderLen);
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>(kPktAck | (enciphered ? 0x10 : 0));
  out[2] = 30;
  Put32(out + 12, sendTime);
  Put32(out + 16, sessId);
}

int BuildRstAck(uint8_t* out, uint16_t ackNo, uint32_t sendTime, uint32_t sessId,
                bool enciphered) {
  AckHeader(out, sendTime, sessId, enciphered);
  uint8_t* b = out + kHeaderLen;
  b[0] = 10;
  b[1] = 2;
  Put16(b + 2, ackNo);
  Put16(b + 4, 0xFFFF);
  // This bit makes ParseAck report a reset and return before it looks for records.
  b[6] = 0x40;
  b[7] = 0;
  return kRstAckLen;
}

void BuildHandshakeHeader(uint8_t* out, uint32_t sessId) {
  std::memset(out, 0, kHeaderLen);
  out[0] = 0xB0;
  out[1] = kPktHandshake;
  Put32(out + 16, sessId);
}

// Changes only the fields that differ between sends, so one header from BuildHandshakeHeader can
// be reused for each channel and attempt. Byte 0 is rebuilt from 0xB0 rather than or-ed into, or
// bits of the previous channel would remain.
void SetHandshakeChannel(uint8_t* hdr, int channel, uint16_t attempt) {
  hdr[0] = static_cast<uint8_t>(0xB0 | (channel & 0x0F));
  hdr[3] = static_cast<uint8_t>((channel & 0x0F) << 4);
  Put16(hdr + 6, attempt);
  Put16(hdr + 8, 0);
}

int BuildHandshakeBody(uint8_t* out, int cap, const HandshakeFields& f) {
  const size_t nameLen = f.name ? f.nameLen : 0;
  // Rounds the name up to a multiple of four: 5 bytes take 8. An empty name still gets a record,
  // with four zero bytes as its value.
  const size_t padded = nameLen == 0 ? 4 : (nameLen + 3) / 4 * 4;
  // The record length is 16 bits wide; a name of 65533 bytes would pad to 65536 and wrap to 0.
  if (padded > 0xFFFF) return -1;
  size_t need = 16 + 4 + padded;
  if (f.authLen > 0) need += 4 + static_cast<size_t>(f.authLen);
  // Everything except the resume record must fit, and this is settled before the first write, so a
  // failed call leaves out unchanged.
  if (cap < 0 || need > static_cast<size_t>(cap)) return -1;
  out[0] = 'Z';
  out[1] = static_cast<uint8_t>(f.method);
  out[2] = static_cast<uint8_t>(f.errByte);
  out[3] = 0;
  Put64(out + 4, static_cast<uint64_t>(f.fileSize));
  Put32(out + 12, static_cast<uint32_t>(f.blockSize));
  size_t pos = 16;
  out[pos] = 1;
  out[pos + 1] = 0;
  Put16(out + pos + 2, static_cast<uint16_t>(padded));
  std::memset(out + pos + 4, 0, padded);
  if (nameLen) std::memcpy(out + pos + 4, f.name, nameLen);
  pos += 4 + padded;
  if (f.authLen > 0) {
    out[pos] = 2;
    out[pos + 1] = 0;
    Put16(out + pos + 2, static_cast<uint16_t>(f.authLen));
    std::memcpy(out + pos + 4, f.auth, static_cast<size_t>(f.authLen));
    pos += 4 + static_cast<size_t>(f.authLen);
  }
  // The resume record is optional: with fewer than 12 bytes left it is dropped and the call still
  // succeeds.
  if (f.hasResume && pos + 12 <= static_cast<size_t>(cap)) {
    int n = std::max(0, std::min(f.resumeLen, kHsResumeMaxBytes));
    // Trims the bitmap to the room left. With cap 992 and pos 32, an offer of 2000 bytes is first
    // limited to 1024 and then to 948, so the record ends exactly at 992.
    n = std::min<int>(n, cap - static_cast<int>(pos) - 12);
    out[pos] = 3;
    out[pos + 1] = 0;
    Put16(out + pos + 2, static_cast<uint16_t>(8 + n));
    Put64(out + pos + 4, static_cast<uint64_t>(f.resumeOffset));
    if (n > 0) std::memcpy(out + pos + 12, f.resumeBits, static_cast<size_t>(n));
    pos += 12 + static_cast<size_t>(n);
  }
  return static_cast<int>(pos);
}

int RemoteErrToLocal(int errByte) {
  switch (errByte) {
    case 0: return 0;
    case 1: return UBEX_ERR_PEER_UNSUPPORTED;
    case 2: return UBEX_ERR_PEER_STORAGE;
    case 4: return UBEX_ERR_PEER_BUSY;
    case 5: return UBEX_ERR_PEER_AUTH;
    default: return UBEX_ERR_PEER_OTHER;
  }
}

// Inverse of RemoteErrToLocal for the codes listed. Any other error travels as 6, which the far
// side maps to UBEX_ERR_PEER_OTHER.
int LocalErrToRemote(int err) {
  switch (err) {
    case 0: return 0;
    case UBEX_ERR_UNSUPPORTED: return 1;
    case UBEX_ERR_STORAGE: return 2;
    case UBEX_ERR_STATE: return 4;
    case UBEX_ERR_AUTH: return 5;
    default: return 6;
  }
}

int ParseHandshake(const uint8_t* body, int len, ParsedHandshake* out) {
  if (!body || len < 16) return UBEX_ERR_MALFORMED;
  if (body[0] != 'Z' || body[1] > 1) return UBEX_ERR_MALFORMED;
  out->method = body[1];
  out->errByte = body[2];
  // An error answer ends the parse here: sizes and records in out keep their earlier values and
  // must not be read.
  if (out->errByte != 0) return RemoteErrToLocal(out->errByte);
  out->fileSize = static_cast<int64_t>(Get64(body + 4));
  out->blockSize = static_cast<int32_t>(Get32(body + 12));
  // The signed cast turns values from 0x80000000 up negative, so the lower bound rejects those
  // too.
  if (out->blockSize < 1 || out->blockSize > kMaxBlockSize) return UBEX_ERR_MALFORMED;
  if (out->method == 1 && out->fileSize < 1) return UBEX_ERR_MALFORMED;
  if (out->fileSize < 0) return UBEX_ERR_MALFORMED;
  // Records may be absent, so their fields are reset for a reused out. resumeOffset is not, and
  // counts only when hasResume is set.
  out->nameLen = 0;
  out->name[0] = 0;
  out->authLen = 0;
  out->hasResume = false;
  out->resumeBits = nullptr;
  out->resumeLen = 0;
  int pos = 16;
  while (len - pos >= 4) {
    const int type = body[pos];
    const int vlen = Get16(body + pos + 2);
    // Keeps pos at or below len, so the subtractions never go negative. Records read before this
    // point stay valid and the result is still 0.
    if (vlen > len - pos - 4) break;  // value beyond the body: stop here
    const uint8_t* v = body + pos + 4;
    switch (type) {
      case 1: {
        // The name is zero-padded; its text ends at the first zero.
        int n = 0;
        while (n < vlen && v[n] != 0) ++n;
        // Leaves room for the terminator: the longest accepted name is 4095 bytes.
        if (n >= kHsNameCap) return UBEX_ERR_MALFORMED;
        // Only padding may follow the first zero: a name with a zero byte
        // inside would be cut and could land on another name's file.
        for (int i = n; i < vlen; ++i)
          if (v[i] != 0) return UBEX_ERR_MALFORMED;
        std::memcpy(out->name, v, static_cast<size_t>(n));
        out->name[n] = 0;
        out->nameLen = n;
        break;
      }
      case 2:
        if (vlen < 1 || vlen > kHsAuthCap) return UBEX_ERR_MALFORMED;
        std::memcpy(out->auth, v, static_cast<size_t>(vlen));
        out->authLen = vlen;
        break;
      case 3:
        if (vlen < 8) return UBEX_ERR_MALFORMED;
        out->hasResume = true;
        out->resumeOffset = static_cast<int64_t>(Get64(v));
        if (out->resumeOffset < 0) return UBEX_ERR_MALFORMED;
        out->resumeBits = vlen > 8 ? v + 8 : nullptr;
        out->resumeLen = vlen - 8;
        break;
      // Unknown types are stepped over by their length, so a body may carry records this parser
      // does not know. A repeated known type overwrites the earlier one.
      default:
        break;
    }
    pos += 4 + vlen;
  }
  return 0;
}

int BuildAck(uint8_t* out, int cap, uint16_t ackNo, uint32_t sendTime, uint32_t sessId,
             bool enciphered, const ChannelReport* reports, int reportCount, bool endFlag,
             uint32_t firstMissing, uint32_t bitOffset, const uint8_t* bits, int bitsLen) {
  if (reportCount < 0) reportCount = 0;
  if (reportCount > kMaxChannels) reportCount = kMaxChannels;
  // An end ack carries no bitmap, whatever the caller passed; its record shrinks to the two 32-bit
  // fields.
  if (bitsLen < 0 || endFlag) bitsLen = 0;
  // Computed after the clamping, so it matches what is written: 2 reports and 100 bitmap bytes
  // need 32 + 8 + 56 + 12 + 100 = 208.
  const int need = kHeaderLen + kAckBodyFixed + reportCount * (4 + kChanReportLen) + 12 + bitsLen;
  if (need > cap) return -1;
  AckHeader(out, sendTime, sessId, enciphered);
  uint8_t* b = out + kHeaderLen;
  b[0] = 10;
  b[1] = 2;
  Put16(b + 2, ackNo);
  Put16(b + 4, 0);
  b[6] = 0;
  b[7] = 0;
  int pos = kHeaderLen + kAckBodyFixed;
  for (int i = 0; i < reportCount; ++i) {
    const ChannelReport& r = reports[i];
    uint8_t* p = out + pos;
    p[0] = 2;
    p[1] = static_cast<uint8_t>(r.channel);
    Put16(p + 2, kChanReportLen);
    Put16(p + 4, r.rtt);
    Put16(p + 6, r.jitter);
    Put16(p + 8, r.highSeq);
    Put16(p + 10, 0);
    Put32(p + 12, r.packets);
    Put32(p + 16, r.lost);
    Put32(p + 20, r.bitrate);
    Put32(p + 24, r.rate);
    pos += 4 + kChanReportLen;
  }
  uint8_t* p = out + pos;
  p[0] = 3;
  p[1] = endFlag ? 1 : 0;
  Put16(p + 2, static_cast<uint16_t>(8 + bitsLen));
  Put32(p + 4, firstMissing);
  Put32(p + 8, bitOffset);
  if (bitsLen) std::memcpy(p + 12, bits, static_cast<size_t>(bitsLen));
  pos += 12 + bitsLen;
  return pos;
}

int ParseAck(const uint8_t* d, int len, ParsedAck* out) {
  if (!d || len < kRstAckLen) return UBEX_ERR_INVALID;
  const uint8_t* b = d + kHeaderLen;
  if (b[0] != 10 || b[1] != 2) return UBEX_ERR_INVALID;
  out->ackNo = Get16(b + 2);
  out->flags = b[6];
  out->reset = (out->flags & 0x60) != 0;
  out->reportCount = 0;
  out->droppedReports = 0;
  out->hasBitmap = false;
  out->endFlag = false;
  out->bits = nullptr;
  out->bitsLen = 0;
  // A reset carries only the ack number and flags; the cleared fields above tell the caller there
  // are no reports and no bitmap.
  if (out->reset) return 0;
  int pos = kHeaderLen + kAckBodyFixed;
  while (len - pos > 4) {
    const int type = d[pos];
    // The second record byte depends on the type: the channel in a report, the end flag in a
    // bitmap record.
    const int chan = d[pos + 1];
    const int vlen = Get16(d + pos + 2);
    if (vlen > len - pos - 4) break;
    const uint8_t* v = d + pos + 4;
    // Longer values are accepted and their extra bytes ignored, since the step below uses the
    // length in the record.
    if (type == 2 && vlen >= kChanReportLen) {
      if (out->reportCount < kMaxChannels) {
        ChannelReport& r = out->reports[out->reportCount++];
        r.channel = chan;
        r.rtt = Get16(v);
        r.jitter = Get16(v + 2);
        r.highSeq = Get16(v + 4);
        r.packets = Get32(v + 8);
        r.lost = Get32(v + 12);
        r.bitrate = Get32(v + 16);
        r.rate = Get32(v + 20);
      } else {
        // Reports beyond the array are counted but not stored, and the walk goes on because the
        // bitmap record comes after them.
        ++out->droppedReports;
      }
    } else if (type == 3 && vlen >= 8) {
      out->hasBitmap = true;
      out->endFlag = chan == 1;
      out->firstMissing = Get32(v);
      out->bitOffset = Get32(v + 4);
      out->bits = vlen > 8 ? v + 8 : nullptr;
      out->bitsLen = vlen - 8;
    }
    pos += 4 + vlen;
  }
  return 0;
}

}  // namespace tarni::ubex
