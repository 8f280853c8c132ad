// The client end's own websocket pieces: the upgrade answer check, the
// reader of the server's frames, fed whole and in every split, and the
// writer of its own frames.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ubex/ubex.h"
#include "ubex/ws_frame.h"

using namespace tarni::ubex::ws;

namespace {

// A server frame (never masked).
std::string Frame(uint8_t first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(127);
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(static_cast<uint64_t>(n) >> (56 - 8 * i)));
  }
  return f + payload;
}

struct Events : WsFrameSink {
  std::vector<std::string> seen;
  // With own_room, messages in pieces are gathered in room; each message is
  // then marked by where it was handed over: in the room ("room:") or in
  // the fed bytes or the reader's own room ("msg:").
  bool own_room = false;
  std::vector<uint8_t> room = std::vector<uint8_t>(65540);
  int OnMessage(const uint8_t* d, size_t n) override {
    const bool in_room = own_room && d == room.data();
    seen.push_back((in_room ? "room:" : "msg:") + std::string(reinterpret_cast<const char*>(d), n));
    return 0;
  }
  uint8_t* GatherRoom() override { return own_room ? room.data() : nullptr; }
  int OnPing(const uint8_t* d, size_t n) override {
    seen.push_back("ping:" + std::string(reinterpret_cast<const char*>(d), n));
    return 0;
  }
  int OnClose(const uint8_t* d, size_t n) override {
    seen.push_back("close:" + std::string(reinterpret_cast<const char*>(d), n));
    return 0;
  }
};

// Feeds the stream in pieces of `step` bytes (0: whole); the first error.
int FeedAll(const std::string& stream, size_t step, Events* ev, size_t max = 65540) {
  WsFrameReader r(max);
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  if (step == 0) return r.Feed(p, stream.size(), ev);
  for (size_t pos = 0; pos < stream.size(); pos += step) {
    int rc = r.Feed(p + pos, std::min(step, stream.size() - pos), ev);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

TEST(WsFrameReader, MessagesAndControlFramesInAnySplit) {
  const std::string big(65540, 'b');
  const std::string mid(300, 'm');
  // A whole message, a fragmented one with a ping between its pieces, a
  // pong (dropped), a message of the largest size and a close.
  const std::string stream = Frame(0x82, "hello") + Frame(0x02, "ab") + Frame(0x89, "p1") +
                             Frame(0x00, mid) + Frame(0x80, "cd") + Frame(0x8A, "x") + Frame(0x82, "") +
                             Frame(0x82, big) + Frame(0x88, "\x03\xe8");
  const std::vector<std::string> want = {"msg:hello", "ping:p1", "msg:ab" + mid + "cd", "msg:",
                                         "msg:" + big, "close:\x03\xe8"};
  for (size_t step : {0, 1, 2, 3, 7, 13, 1000, 65535}) {
    Events ev;
    ASSERT_EQ(FeedAll(stream, step, &ev), 0) << step;
    EXPECT_EQ(ev.seen, want) << step;
  }
  // A sink's own room takes every message that is not whole in one feed:
  // the fragmented one always, the others when a piece boundary cuts them.
  for (size_t step : {0, 1, 7, 1000, 65535}) {
    Events ev;
    ev.own_room = true;
    ASSERT_EQ(FeedAll(stream, step, &ev), 0) << step;
    ASSERT_EQ(ev.seen.size(), want.size()) << step;
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string& w = want[i];
      if (w.rfind("msg:", 0) != 0) {
        EXPECT_EQ(ev.seen[i], w) << step;
        continue;
      }
      const std::string body = w.substr(4);
      // The fragmented one, and any longer than a piece (never whole in one).
      const bool in_pieces = i == 2 || (step != 0 && !body.empty() && body.size() >= step);
      if (in_pieces) {
        EXPECT_EQ(ev.seen[i], "room:" + body) << step << " " << i;
      } else {
        EXPECT_EQ(ev.seen[i].substr(ev.seen[i].find(':') + 1), body) << step << " " << i;
      }
    }
  }
}

TEST(WsFrameReader, RefusesWhatAServerMustNotSend) {
  struct Case {
    const char* what;
    std::string stream;
    int rc;
  } cases[] = {
      {"masked frame", std::string("\x82\x81\x01\x02\x03\x04x", 7), UBEX_ERR_MALFORMED},
      {"reserved bit", Frame(0xC2, "x"), UBEX_ERR_MALFORMED},
      {"text message", Frame(0x81, "x"), UBEX_ERR_MALFORMED},
      {"reserved opcode", Frame(0x83, "x"), UBEX_ERR_MALFORMED},
      {"reserved control opcode", Frame(0x8B, "x"), UBEX_ERR_MALFORMED},
      {"continuation without a message", Frame(0x80, "x"), UBEX_ERR_MALFORMED},
      {"message inside a message", Frame(0x02, "a") + Frame(0x82, "b"), UBEX_ERR_MALFORMED},
      {"fragmented ping", Frame(0x09, "x"), UBEX_ERR_MALFORMED},
      {"long ping", Frame(0x89, std::string(126, 'p')), UBEX_ERR_MALFORMED},
      {"message too long", Frame(0x82, std::string(65541, 'x')), UBEX_ERR_RESOURCE},
      {"fragments too long", Frame(0x02, std::string(65000, 'x')) + Frame(0x80, std::string(541, 'y')),
       UBEX_ERR_RESOURCE},
      {"64-bit length with the top bit", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10), UBEX_ERR_MALFORMED},
  };
  for (const Case& c : cases) {
    for (size_t step : {0, 1}) {
      Events ev;
      EXPECT_EQ(FeedAll(c.stream, step, &ev), c.rc) << c.what << " step " << step;
      EXPECT_TRUE(ev.seen.empty()) << c.what;
    }
  }
}

TEST(WsUpgrade, AnswerMustSwitchWithTheRightAccept) {
  // The example of RFC 6455: the nonce "the sample nonce".
  uint8_t key[16];
  std::memcpy(key, "the sample nonce", 16);
  std::string accept;
  const std::string req = ws_upgrade_request("127.0.0.1", key, &accept);
  EXPECT_NE(req.find("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), std::string::npos);
  EXPECT_EQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(req.rfind("GET / HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(req.find("Host: 127.0.0.1\r\n"), std::string::npos);
  EXPECT_EQ(req.find("Sec-WebSocket-Protocol"), std::string::npos);

  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n"
                         "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: " +
                         accept + "\r\n\r\n";
  EXPECT_EQ(ws_upgrade_check(ok, accept), static_cast<long>(ok.size()));
  EXPECT_EQ(ws_upgrade_check(ok + "\x82\x01z", accept), static_cast<long>(ok.size()));
  EXPECT_EQ(ws_upgrade_check(ok.substr(0, ok.size() - 1), accept), 0) << "not whole yet";
  struct {
    const char* what;
    std::string answer;
  } bad[] = {
      {"other status", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                           accept + "\r\n\r\n"},
      {"status 1010", "HTTP/1.1 1010\r\n\r\n"},
      {"wrong accept", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                       "AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"},
      {"no upgrade", "HTTP/1.1 101 x\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n"},
      {"no connection", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n"},
      {"an extension", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                           accept + "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n"},
      {"line without colon", "HTTP/1.1 101 x\r\nUpgrade websocket\r\n\r\n"},
      {"endless headers", "HTTP/1.1 101 x\r\n" + std::string(17000, 'a')},
  };
  for (const auto& b : bad) EXPECT_EQ(ws_upgrade_check(b.answer, accept), -1) << b.what;
}

// The client's gathered writes: frames of every length class, sent in
// groups over a socket pair with a small send buffer and read in pieces of
// several sizes, arrive whole and in order; each frame's owner is released
// exactly once, after the last of its bytes went out, and a writer that goes
// away releases what it still holds.
TEST(WsFrameWriter, PartialSendsKeepFramesWholeAndInOrder) {
  struct Case {
    std::vector<size_t> frames;  // lengths, added in this order
    size_t read_step;            // bytes the peer reads at a time
  };
  const std::vector<Case> cases = {
      {{1}, 1},
      {{7, 125, 126, 1000}, 3},
      {{65550, 65550, 65550}, 4096},
      {{65550, 10, 65550, 1, 200000}, 65536},
      {std::vector<size_t>(WsFrameWriter::kMaxFrames, 65550), 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames.size());
    SCOPED_TRACE(c.read_step);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    static std::vector<int> released;
    static std::vector<bool> sent;
    released.clear();
    sent.clear();
    std::vector<std::vector<uint8_t>> data;
    std::string expect;
    {
      WsFrameWriter w([](void* owner, bool whole) {
        released.push_back(static_cast<int>(reinterpret_cast<intptr_t>(owner)));
        sent.push_back(whole);
      });
      for (size_t i = 0; i < c.frames.size(); ++i) {
        data.emplace_back(c.frames[i]);
        for (size_t k = 0; k < c.frames[i]; ++k) data[i][k] = static_cast<uint8_t>(i * 31 + k * 7);
        expect.append(reinterpret_cast<const char*>(data[i].data()), data[i].size());
        ASSERT_TRUE(w.Add(data[i].data(), data[i].size(), reinterpret_cast<void*>(static_cast<intptr_t>(i))));
      }
      EXPECT_TRUE(w.full() == (c.frames.size() == size_t(WsFrameWriter::kMaxFrames)));
      std::string got;
      std::vector<uint8_t> piece(c.read_step);
      int r = 0;
      while ((r = w.Flush(sv[0])) == 0) {
        ssize_t n = read(sv[1], piece.data(), piece.size());
        ASSERT_GT(n, 0);
        got.append(reinterpret_cast<const char*>(piece.data()), static_cast<size_t>(n));
        // Every frame whose bytes all arrived is released, no other.
        size_t whole = 0, end = 0;
        while (whole < c.frames.size() && end + c.frames[whole] <= got.size()) end += c.frames[whole++];
        EXPECT_LE(released.size(), c.frames.size());
        EXPECT_GE(released.size(), whole);
      }
      ASSERT_EQ(r, 1);
      EXPECT_TRUE(w.empty());
      shutdown(sv[0], SHUT_WR);
      for (ssize_t n; (n = read(sv[1], piece.data(), piece.size())) > 0;) {
        got.append(reinterpret_cast<const char*>(piece.data()), static_cast<size_t>(n));
      }
      EXPECT_TRUE(got == expect);
      std::vector<int> order(c.frames.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
      EXPECT_EQ(released, order);
      // A full writer refuses another frame; one left with frames releases them.
      for (int i = 0; i < WsFrameWriter::kMaxFrames; ++i) {
        ASSERT_TRUE(w.Add(data[0].data(), 1, reinterpret_cast<void*>(static_cast<intptr_t>(100 + i))));
      }
      EXPECT_TRUE(w.full());
      EXPECT_FALSE(w.Add(data[0].data(), 1, nullptr));
    }
    EXPECT_EQ(released.size(), c.frames.size() + WsFrameWriter::kMaxFrames);
    // Only the frames the socket took count as sent.
    std::vector<bool> want_sent(c.frames.size(), true);
    want_sent.resize(c.frames.size() + WsFrameWriter::kMaxFrames, false);
    EXPECT_EQ(sent, want_sent);
    close(sv[0]);
    close(sv[1]);
  }
}

// A peer that has gone away is an error of the send, not a signal.
TEST(WsFrameWriter, ClosedPeerFailsTheFlush) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  static int released = 0, released_sent = 0;
  released = released_sent = 0;
  std::vector<uint8_t> bytes(100, 1);
  {
    WsFrameWriter w([](void*, bool sent) {
      ++released;
      released_sent += sent;
    });
    ASSERT_TRUE(w.Add(bytes.data(), bytes.size(), nullptr));
    EXPECT_EQ(w.Flush(sv[0]), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(w.empty());
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(released_sent, 0);  // a frame that never went out is not sent
  close(sv[0]);
}

// The last frame (a close frame) is written at once at a frame bound: held
// frames not begun are dropped, the rest of one partly sent goes first when
// the socket takes it, and a socket that takes nothing now or a gone peer
// ends the writing without it. Nothing is held afterwards; only frames that
// went out whole count as sent.
TEST(WsFrameWriter, CloseEndsOnAFrameBoundWithoutWaiting) {
  enum Socket { kRoom, kFull, kPeerGone };
  struct Case {
    const char* what;
    std::vector<size_t> frames;  // held, in this order
    bool begun;                  // the first one partly sent before the close
    Socket socket;               // at the close
    int want;                    // Close's result
    bool first_sent;             // the first frame counts as sent
  };
  const std::vector<Case> cases = {
      {"nothing held", {}, false, kRoom, 1, false},
      {"whole frames held", {10, 65550, 3}, false, kRoom, 1, false},
      {"one partly sent, room for its rest", {100000, 20}, true, kRoom, 1, true},
      {"one partly sent, socket full", {100000, 20}, true, kFull, 0, false},
      {"whole frames held, socket full", {100000}, false, kFull, 0, false},
      {"peer gone", {10}, false, kPeerGone, -1, false},
  };
  const std::string last = "\x88\x82" "abcd" "\x62\x8a";  // a masked close, status 1000
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    static std::vector<std::pair<int, bool>> released;
    released.clear();
    std::vector<std::vector<uint8_t>> data;
    std::string got;
    std::vector<uint8_t> piece(1 << 20);
    auto drain = [&] {
      for (ssize_t n; (n = recv(sv[1], piece.data(), piece.size(), MSG_DONTWAIT)) > 0;) {
        got.append(reinterpret_cast<const char*>(piece.data()), static_cast<size_t>(n));
      }
    };
    {
      WsFrameWriter w([](void* owner, bool sent) {
        released.emplace_back(static_cast<int>(reinterpret_cast<intptr_t>(owner)), sent);
      });
      for (size_t i = 0; i < c.frames.size(); ++i) {
        data.emplace_back(c.frames[i], static_cast<uint8_t>('A' + i));
        ASSERT_TRUE(w.Add(data[i].data(), data[i].size(), reinterpret_cast<void*>(static_cast<intptr_t>(i))));
      }
      if (c.begun) {
        ASSERT_EQ(w.Flush(sv[0]), 0) << "the first frame must not fit the socket";
        ASSERT_TRUE(released.empty());
      } else if (c.socket == kFull) {
        // Fill the socket with bytes of no frame of the writer's.
        std::vector<uint8_t> fill(4096, 'x');
        for (size_t n : {fill.size(), size_t{1}}) {
          while (send(sv[0], fill.data(), n, MSG_DONTWAIT) > 0) {
          }
        }
      }
      if (c.socket == kRoom) {
        drain();
        int big = 1 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
      } else if (c.socket == kPeerGone) {
        close(sv[1]);
        sv[1] = -1;
      }
      EXPECT_EQ(w.Close(sv[0], reinterpret_cast<const uint8_t*>(last.data()), last.size()), c.want);
      EXPECT_TRUE(w.empty());
      if (sv[1] >= 0 && c.socket == kRoom) {
        drain();
        std::string want = c.begun ? std::string(c.frames[0], 'A') : std::string();
        want += last;
        EXPECT_TRUE(got == want) << got.size() << " bytes, " << want.size() << " wanted";
      }
    }
    // Every held frame released once, in order, the writer holding none.
    ASSERT_EQ(released.size(), c.frames.size());
    for (size_t i = 0; i < released.size(); ++i) {
      EXPECT_EQ(released[i].first, static_cast<int>(i));
      EXPECT_EQ(released[i].second, i == 0 && c.first_sent);
    }
    close(sv[0]);
    if (sv[1] >= 0) close(sv[1]);
  }
}
