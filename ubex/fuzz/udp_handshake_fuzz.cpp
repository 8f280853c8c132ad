// libFuzzer target: a handshake body through the parser, then what parsed
// built again and parsed a second time to the same fields.
#include <cstring>
#include <vector>

#include "ubex/message.h"

using namespace tarni::ubex;

// Parsed fields are range-checked first, because the rebuild reads the name, auth data and resume
// bits through those lengths. Input the parser refuses ends the run quietly; once a body has been
// built, a refusal or a changed field traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * 1500) return 0;
  std::vector<uint8_t> body(data, data + size);
  static ParsedHandshake a, b;
  a = ParsedHandshake{};
  if (ParseHandshake(body.data(), int(body.size()), &a) != 0) return 0;
  if (a.method != 0 && a.method != 1) __builtin_trap();
  if (a.blockSize < 1 || a.blockSize > kMaxBlockSize) __builtin_trap();
  if (a.nameLen < 0 || a.nameLen > kHsNameCap) __builtin_trap();
  if (a.authLen < 0 || a.authLen > kHsAuthCap) __builtin_trap();
  if (a.resumeLen < 0) __builtin_trap();
  // The resume bits are not copied out: they point into body, which must therefore live until the
  // last comparison.
  if (a.resumeLen > 0 &&
      (a.resumeBits < body.data() || a.resumeBits + a.resumeLen > body.data() + body.size()))
    __builtin_trap();
  // Build what parsed; a name shorter than its field round-trips.
  const int nameLen = int(strnlen(a.name, size_t(a.nameLen)));
  HandshakeFields f;
  f.method = a.method;
  f.fileSize = a.fileSize;
  f.blockSize = a.blockSize;
  f.name = a.name;
  f.nameLen = size_t(nameLen);
  f.auth = a.authLen > 0 ? a.auth : nullptr;
  f.authLen = a.authLen;
  f.hasResume = a.hasResume;
  f.resumeOffset = a.resumeOffset;
  f.resumeBits = a.resumeBits;
  f.resumeLen = a.resumeLen;
  std::vector<uint8_t> out(kHsRequestBodyCap);
  const int n = BuildHandshakeBody(out.data(), int(out.size()), f);
  if (n < 0) return 0;  // a name too long for one request
  if (n > int(out.size())) __builtin_trap();
  out.resize(size_t(n));
  b = ParsedHandshake{};
  if (ParseHandshake(out.data(), n, &b) != 0) __builtin_trap();
  if (b.method != a.method || b.fileSize != a.fileSize || b.blockSize != a.blockSize) __builtin_trap();
  // The terminator is checked as well, so a longer name cannot pass on its prefix: with nameLen 5,
  // bytes 0 to 4 must match and byte 5 must be zero.
  if (std::strncmp(a.name, b.name, size_t(nameLen)) != 0 || b.name[nameLen] != 0) __builtin_trap();
  if (b.authLen != a.authLen || std::memcmp(a.auth, b.auth, size_t(a.authLen)) != 0) __builtin_trap();
  if (b.hasResume != a.hasResume || (a.hasResume && b.resumeOffset != a.resumeOffset)) __builtin_trap();
  // The rebuilt bitmap may be shorter but not longer, and what remains must be a prefix: 60 bytes
  // back from 100 pass if they equal the first 60.
  if (b.resumeLen > a.resumeLen ||
      (b.resumeLen > 0 && std::memcmp(a.resumeBits, b.resumeBits, size_t(b.resumeLen)) != 0))
    __builtin_trap();
  return 0;
}
