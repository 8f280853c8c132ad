/*
 * Builds the text of one mail and the encodings it needs. Message::Bytes writes the headers
 * through FormatMailbox and Base64Encode, then the body as base64; DotStuff afterwards turns that
 * text into what is sent after the DATA command. ValidateAddress has to run before Bytes, because
 * addresses go into the headers as they are. The functions share no state, apart from the process
 * time zone that the Date header uses.
 */
#include "notification/email/message.h"

#include <cstdio>

namespace tarni::notification::email {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool PrintableAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// The day and month names are fixed tables, so the process locale cannot change them. The offset
// is split into hours and minutes after its sign is taken off: -12600 seconds is -210 minutes and
// prints as -0330.
std::string Rfc1123Z(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char b[64];
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return b;
}
}  // namespace

// Takes three bytes at a time as a 24-bit number and cuts it into four 6-bit indexes. One byte
// left over gives two characters and "==", two give three and "=": "M" (77) yields indexes 19 and
// 16, so "TQ==".
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view in, std::string* out) {
  out->clear();
  if (in.size() % 4 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < in.size(); i += 4) {
    int a = val(in[i]), b = val(in[i + 1]);
    if (a < 0 || b < 0) return false;
    bool last = i + 4 == in.size();
    // -2 marks padding, which counts only in the last group; elsewhere '=' is -1 and fails. "TQ=="
    // gives a=19, b=16 and one byte, 19<<2 | 16>>4 = 77, which is "M". A padded third character
    // needs a padded fourth.
    int c = in[i + 2] == '=' && last ? -2 : val(in[i + 2]);
    int d = in[i + 3] == '=' && last ? -2 : val(in[i + 3]);
    if (c == -1 || d == -1 || (c == -2 && d != -2)) return false;
    out->push_back(static_cast<char>(a << 2 | b >> 4));
    if (c >= 0) out->push_back(static_cast<char>((b & 15) << 4 | c >> 2));
    if (d >= 0) out->push_back(static_cast<char>((c & 3) << 6 | d));
  }
  return true;
}

utils::Status ValidateAddress(std::string_view a) {
  // CR and LF are shown as escapes and other control characters as '?', so the error text stays on
  // one line.
  auto bad = [&](const char* why) {
    std::string shown;
    for (unsigned char c : a) {
      if (c == '\r') shown += "\\r";
      else if (c == '\n') shown += "\\n";
      else if (c < 0x20 || c == 0x7f) shown += '?';
      else shown += static_cast<char>(c);
    }
    return utils::Error::Invalid("invalid mail address \"" + shown + "\": " + why);
  };
  if (a.empty()) return bad("empty");
  if (a.size() > 254) return bad("too long");
  // The last @ is taken as the separator, and the loop below rejects an earlier one: in "a@b@c" at
  // is 3 and the @ at index 1 fails.
  size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return bad("not local@domain");
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char c = a[i];
    if (c < 0x21 || c == 0x7f) return bad("blank or control character");
    if (std::string_view("<>()[],;:\"\\").find(static_cast<char>(c)) != std::string_view::npos)
      return bad("forbidden character");
    if (c == '@' && i != at) return bad("more than one @");
  }
  return {};
}

std::string FormatMailbox(const Mailbox& m) {
  const std::string addr = "<" + m.address + ">";
  if (m.name.empty()) return addr;
  // A name with control characters or bytes outside ASCII goes to the base64 form, so a line break
  // in it cannot start a new header.
  if (PrintableAscii(m.name)) {
    std::string q = "\"";
    for (char c : m.name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\" " + addr;
  }
  return "=?UTF-8?B?" + Base64Encode(m.name) + "?= " + addr;
}

std::string Message::Bytes(std::time_t now) const {
  std::string out;
  out.reserve(Body.size() / 3 * 4 + Body.size() / 57 * 2 + 512);
  out += "From: " + FormatMailbox(From) + "\r\n";
  out += "Date: " + Rfc1123Z(now) + "\r\n";
  out += "To: ";
  for (size_t i = 0; i < To.size(); ++i) {
    if (i) out += ',';
    out += To[i];
  }
  out += "\r\n";
  // The subject is encoded even when it is plain ASCII, so line breaks in it stay inside the
  // header.
  out += "Subject: =?UTF-8?B?" + Base64Encode(Subject) + "?=\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: " + BodyContentType + "; charset=utf-8\r\n";
  // Base64 in lines of 76: any body (a line of thousands of bytes, UTF-8)
  // goes through a server that keeps to the 998-byte line limit and takes
  // no 8-bit data.
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string b64 = Base64Encode(Body);
  // 76 characters carry 57 body bytes: a body of 100 bytes gives 136 characters, in lines of 76
  // and 60.
  for (size_t at = 0; at < b64.size(); at += 76) {
    out.append(b64, at, 76);
    out += "\r\n";
  }
  if (b64.empty()) out += "\r\n";
  return out;
}

std::string DotStuff(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 32 + 8);
  // True at the start, so that a dot in the very first position is doubled too. "a\n.b" becomes
  // "a\r\n..b\r\n.\r\n".
  bool line_start = true;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (line_start && c == '.') out += '.';
    line_start = false;
    if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      line_start = true;
    } else if (c == '\n' || c == '\r') {
      out += "\r\n";
      line_start = true;
    } else {
      out += c;
    }
  }
  // The final dot must stand on a line of its own, so an unfinished last line is ended first.
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace tarni::notification::email
