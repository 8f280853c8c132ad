// ubexcp and the stop signals: one that comes before the transfer starts
// ends the run without a handshake; a second one ends a run at once.
#include <fstream>
#include <sstream>

#include "ubex/tests/udp_e2e/e2e_util.h"
#include "utils/testing/test_env.h"

#ifdef UBEX_TOOLS_DIR
namespace {

using namespace e2e;
using tarni::testing::TempDir;

// Datagrams waiting on the silent port now.
int Waiting(const SilentPort& p) {
  int n = 0;
  char b[2048];
  while (recv(p.fd, b, sizeof b, MSG_DONTWAIT) > 0) ++n;
  return n;
}

std::vector<std::string> Ubexcp(const std::string& op, uint16_t port, const std::string& dir) {
  return {std::string(UBEX_TOOLS_DIR) + "/ubexcp", op, "127.0.0.1", std::to_string(port), "f-1", "-d", dir,
          "-v", "0"};
}

// A signal pending when ubexcp starts: no datagram goes out, the line and
// the status name the signal, and a get's local file and resume file from
// an earlier run stay as they were.
TEST(UbexcpSignals, SignalBeforeTheTransferEndsItWithoutAHandshake) {
  for (const char* op : {"put", "get"}) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(op) + " signal " + std::to_string(sig));
      TempDir dir;
      const std::string file = dir.path() + "/f-1", rbm = dir.path() + "/.f-1.rbm";
      std::ofstream(file, std::ios::binary) << "earlier bytes";
      std::ofstream(rbm, std::ios::binary) << "earlier bits";
      SilentPort peer;
      Proc p(Ubexcp(op, peer.port, dir.path()), {sig});
      EXPECT_EQ(p.Line(60000), "error " + std::to_string(UBEX_ERR_STOPPED) + " signal " + std::to_string(sig));
      const int status = p.Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
      // The child has exited: anything it sent over loopback is queued.
      EXPECT_EQ(Waiting(peer), 0);
      EXPECT_EQ(ReadAll(file), "earlier bytes");
      EXPECT_EQ(ReadAll(rbm), "earlier bits");
    }
  }
}

// A get whose handshake gets no answer does not end at the first signal
// (the handshake runs its attempts out); the second ends it at once, with
// the handshake's attempts not run out.
TEST(UbexcpSignals, SecondSignalEndsTheRunAtOnce) {
  TempDir dir;
  SilentPort peer;
  Proc p(Ubexcp("get", peer.port, dir.path()));
  pollfd pf{peer.fd, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 60000), 1) << "no handshake came";
  const int first = Waiting(peer);
  p.Kill(SIGINT);
  p.Kill(SIGTERM);
  EXPECT_EQ(p.Line(60000), "error " + std::to_string(UBEX_ERR_STOPPED) + " signal " + std::to_string(SIGTERM));
  const int status = p.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  // Four attempts a second apart make a whole handshake.
  EXPECT_LT(first + Waiting(peer), 4);
}

}  // namespace
#endif
