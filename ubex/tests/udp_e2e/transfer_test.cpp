// Put and get over loopback through the public handle interface, and the
// handshake refusals as a crafted UDP peer sees them.
#include "ubex/message.h"
#include "ubex/tests/udp_e2e/e2e_util.h"
#include "utils/testing/test_env.h"

namespace {

using namespace e2e;

constexpr int64_t kLarge = kSanitized ? (8 << 20) : (256 << 20);

class UbexTransfer : public ::testing::TestWithParam<int64_t> {};

TEST_P(UbexTransfer, PutThenGetKeepsBytes) {
  tarni::testing::TempDir srvDir, cliDir;
  const int64_t size = GetParam();
  const std::string name = "seg-1";
  WriteRandom(cliDir.path() + "/" + name, size, uint32_t(size));
  Server srv(srvDir.path());
  {
    Client c(cliDir.path());
    ASSERT_EQ(ubex_putFile(c.h, "127.0.0.1", srv.port(), name.c_str(), 0, 0), 0);
  }
  // The server's receive timer finishes the file once the close arrives.
  srv.WaitEvents(1, 10000);
  ASSERT_EQ(srv.events().size(), 1u);
  EXPECT_EQ(srv.events()[0], EVT_COMPLETE);
  EXPECT_EQ(Sha256(srvDir.path() + "/" + name), Sha256(cliDir.path() + "/" + name));
  EXPECT_NE(access((srvDir.path() + "/." + name + ".rbm").c_str(), F_OK), 0);
  // And back.
  tarni::testing::TempDir getDir;
  {
    Client c(getDir.path());
    ASSERT_EQ(ubex_getFile(c.h, "127.0.0.1", srv.port(), name.c_str()), 0);
    const UbexStat st = Stat(c.h);
    EXPECT_EQ(st.totalBytes, size);
    EXPECT_EQ(st.totalPayload, size);
  }
  EXPECT_EQ(Sha256(getDir.path() + "/" + name), Sha256(cliDir.path() + "/" + name));
}

INSTANTIATE_TEST_SUITE_P(Sizes, UbexTransfer,
                         ::testing::Values(int64_t(1), int64_t(992) * 64, int64_t(992) * 64 + 17, kLarge));

// Crafted UDP peer -----------------------------------------------------------

std::vector<uint8_t> Request(uint32_t id, int method, const std::string& name, int64_t size,
                             int32_t bs = 992) {
  std::vector<uint8_t> d(tarni::ubex::kHeaderLen + tarni::ubex::kHsRequestBodyCap);
  tarni::ubex::BuildHandshakeHeader(d.data(), id);
  tarni::ubex::SetHandshakeChannel(d.data(), 0, 1);
  tarni::ubex::HandshakeFields f;
  f.method = method;
  f.fileSize = size;
  f.blockSize = bs;
  f.name = name.data();
  f.nameLen = name.size();
  int n = tarni::ubex::BuildHandshakeBody(d.data() + 32, tarni::ubex::kHsRequestBodyCap, f);
  d.resize(size_t(32 + n));
  return d;
}

int Exchange(uint16_t port, const std::vector<uint8_t>& d) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  send(fd, d.data(), d.size(), 0);
  pollfd p{fd, POLLIN, 0};
  int rc = -1;
  if (poll(&p, 1, 3000) == 1) {
    uint8_t buf[1500];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 35) rc = buf[34];
  }
  close(fd);
  return rc;
}

int RefuseAll(UbexHandle, const void*, int) { return 1; }

TEST(UbexHandshake, RefusalBytes) {
  tarni::testing::TempDir dir;
  Server srv(dir.path());
  EXPECT_EQ(Exchange(srv.port(), Request(11, 0, "missing", 0)), 1);
  std::vector<uint8_t> bare(32);
  tarni::ubex::BuildHandshakeHeader(bare.data(), 12);
  EXPECT_EQ(Exchange(srv.port(), bare), 6);  // a header without a body is malformed
  EXPECT_EQ(Exchange(srv.port(), Request(13, 0, "x", 0, 0)), 6);      // block size 0
  EXPECT_EQ(Exchange(srv.port(), Request(14, 1, "x", 10, 1325)), 6);  // block size too large
  EXPECT_EQ(Exchange(srv.port(), Request(15, 1, "x", int64_t(1) << 50, 1)), 6);  // beyond the bitmap
  Server auth(dir.path(), RefuseAll);
  EXPECT_EQ(Exchange(auth.port(), Request(16, 1, "seg-2", 100)), 5);
  tarni::testing::TempDir bad;
  Server broken(bad.path() + "/no/such/dir");
  EXPECT_EQ(Exchange(broken.port(), Request(17, 1, "seg-2", 100)), 2);
}

// Names that would be cut or could not be resumed are refused (byte 6),
// never shortened onto another name's file; the longest usable name works.
TEST(UbexHandshake, UnusableNamesAreRefused) {
  tarni::testing::TempDir dir;
  Server srv(dir.path());
  const struct {
    const char* label;
    std::string name;
    int errByte;
  } cases[] = {
      {"zero inside", std::string("seg-7\0other", 11), 6},
      {"251 bytes", std::string(251, 'n'), 6},
      {"parent folder", "../seg-8", 6},
      {"250 bytes", std::string(250, 'n'), 0},
  };
  uint32_t id = 31;
  for (const auto& c : cases) EXPECT_EQ(Exchange(srv.port(), Request(id++, 1, c.name, 100)), c.errByte) << c.label;
  // The client refuses them before sending anything.
  tarni::testing::TempDir cdir;
  Client cl(cdir.path());
  EXPECT_EQ(ubex_putFile(cl.h, "127.0.0.1", srv.port(), std::string(251, 'n').c_str(), 0, 100), UBEX_ERR_INVALID);
  EXPECT_EQ(ubex_getFile(cl.h, "127.0.0.1", srv.port(), std::string(251, 'n').c_str()), UBEX_ERR_INVALID);
}

// A node compares the size a put announces with its segment's before it
// accepts the connection.
int OnlyHundredBytes(UbexHandle h, const void*, int) {
  int64_t size = -1;
  if (ubex_getOpt(h, UBEX_OPT_FILE_SIZE, &size, sizeof size) != 0) return 1;
  return size == 100 ? 0 : 1;
}

TEST(UbexHandshake, AuthorisationSeesTheAnnouncedSize) {
  tarni::testing::TempDir dir;
  Server srv(dir.path(), OnlyHundredBytes);
  EXPECT_EQ(Exchange(srv.port(), Request(21, 1, "seg-3", 101)), 5);
  EXPECT_EQ(Exchange(srv.port(), Request(22, 1, "seg-4", 100)), 0);
}

TEST(UbexHandshake, ClientErrorCodes) {
  tarni::testing::TempDir dir, cdir;
  Server srv(dir.path());
  Client c(cdir.path());
  EXPECT_EQ(ubex_getFile(c.h, "127.0.0.1", srv.port(), "missing"), UBEX_ERR_PEER_UNSUPPORTED);
  Server auth(dir.path(), RefuseAll);
  WriteRandom(cdir.path() + "/seg-5", 5000, 5);
  Client c2(cdir.path());
  EXPECT_EQ(ubex_putFile(c2.h, "127.0.0.1", auth.port(), "seg-5", 0, 0), UBEX_ERR_PEER_AUTH);
  // Nobody listening: four attempts, then a time-out.
  Client c3(cdir.path());
  SilentPort silent;
  EXPECT_EQ(ubex_putFile(c3.h, "127.0.0.1", silent.port, "seg-5", 0, 0), UBEX_ERR_TIMEOUT);
}

TEST(UbexHandshake, BusyWhenBacklogFull) {
  tarni::testing::TempDir dir;
  WriteRandom(dir.path() + "/seg-9", 1 << 20, 9);
  StorageOps* st = Storage(dir.path());
  UbexHandle h = ubex_open(1, UBEX_BACKEND_UDP);
  ubex_setCallbacks(h, st);
  const uint16_t port = BindFreePort(h);
  ASSERT_NE(port, 0);
  ASSERT_EQ(ubex_listen(h, 1), 0);
  EXPECT_EQ(Exchange(port, Request(21, 0, "seg-9", 0)), 0);
  EXPECT_EQ(Exchange(port, Request(22, 0, "seg-9", 0)), 4);
  ubex_close(h);
  std_storage_free(st);
}

}  // namespace
