// libFuzzer target: one received websocket message through the parser the
// session's message handler uses, then the handshake TLVs when it carries
// any. Every read must stay within the message.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ubex/ws_message.h"

using namespace tarni::ubex::ws;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The handshake parser traces to standard output; keep the run quiet.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the message's length, so that any overread is caught.
  std::vector<uint8_t> msg(data, data + size);
  ParsedMessage parsed;
  if (msg_split(msg.data(), msg.size(), &parsed) != 0) return 0;
  if (parsed.header.type == kMsgRequest || parsed.header.type == kMsgResponse) {
    static Handshake record;
    std::memset(&record, 0, sizeof(record));
    record.method = -1;
    if (handshake_parse(parsed.body, parsed.body_len, &record) == 0) {
      if (strnlen(record.file_name, kNameSize) >= kNameSize) __builtin_trap();
      if (record.auth_len < 0 || record.auth_len > static_cast<int>(kAuthDataSize)) __builtin_trap();
      // What parses must build again within one buffer.
      static uint8_t out[kBufferCap];
      if (handshake_build(&record, out, sizeof(out)) < 0 && record.method >= 0) __builtin_trap();
    }
  } else if (parsed.header.type == kMsgData) {
    Buffer* b = buffer_new();
    if (b != nullptr) {
      int r = buffer_input(b, parsed.body, parsed.body_len);
      if (parsed.body_len <= kBufferCap && r != 0) __builtin_trap();
      buffer_free(b);
    }
  }
  return 0;
}
