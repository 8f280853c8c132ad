// libFuzzer target: one received websocket message through the parser the
// session's message handler uses, then the handshake TLVs when it carries
// any. Every read must stay within the message.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ubex/ulog.h"
#include "ubex/ws_message.h"

using namespace tarni::ubex::ws;

// The parser traces through the library's log; the target is built from
// the message unit alone, so it brings the log's state and a writer that
// drops the lines (the debug level is on, so the trace calls run).
namespace tarni::ubex {
std::atomic<int> g_LogLevel{4};
std::atomic<FILE*> g_fpLog{nullptr};
void LogWrite(int, const char*, const char*, int, const char*, ...) {}
}  // namespace tarni::ubex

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
