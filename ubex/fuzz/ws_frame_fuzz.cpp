// libFuzzer target: the client's reader of a server's websocket frames and
// its check of the upgrade answer. The bytes are fed once whole and once in
// pieces whose sizes come from the first input byte; both feeds must hand
// over the same messages and control frames and end with the same result.
#include <string>
#include <vector>

#include "ubex/ws_frame.h"

using namespace tarni::ubex::ws;

namespace {

struct Record : WsFrameSink {
  std::vector<std::string> seen;
  size_t max;
  explicit Record(size_t m) : max(m) {}
  int OnMessage(const uint8_t* d, size_t n) override {
    if (n > max) __builtin_trap();
    seen.push_back("m" + std::string(reinterpret_cast<const char*>(d), n));
    return 0;
  }
  int OnPing(const uint8_t* d, size_t n) override {
    if (n > 125) __builtin_trap();
    seen.push_back("p" + std::string(reinterpret_cast<const char*>(d), n));
    return 0;
  }
  int OnClose(const uint8_t* d, size_t n) override {
    if (n > 125) __builtin_trap();
    seen.push_back("c" + std::string(reinterpret_cast<const char*>(d), n));
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = static_cast<size_t>(data[0] % 64) + 1;
  // Copies of exactly the input's length, so that any overread is caught.
  std::vector<uint8_t> in(data + 1, data + size);
  const size_t max = 4096;

  Record whole(max);
  WsFrameReader a(max);
  int ra = a.Feed(in.data(), in.size(), &whole);

  Record pieces(max);
  WsFrameReader b(max);
  int rb = 0;
  for (size_t pos = 0; pos < in.size() && rb == 0; pos += step) {
    std::vector<uint8_t> piece(in.begin() + static_cast<long>(pos),
                               in.begin() + static_cast<long>(std::min(in.size(), pos + step)));
    rb = b.Feed(piece.data(), piece.size(), &pieces);
  }
  if (ra != rb || whole.seen != pieces.seen) __builtin_trap();

  std::string head(in.begin(), in.end());
  (void)ws_upgrade_check(head, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  return 0;
}
