// Handle interface over a fake back end, the registry, version and log.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "ubex/ubex.h"
#include "ubex/ulog.h"

namespace {

// Runs the public handle calls against operation tables whose functions work on plain Fake
// objects, so a test can see what reached the back end and choose what it answers. The pointer
// FakeOpen returns travels as the impl of the handle, and tests cast it back to read the recorded
// values or to set the next close result. The registry and the log settings are shared by the
// whole process, so tests register a table before they open a handle, and the fixture gives each
// test its own log file.
struct Fake {
  int passive = -1;
  int closeResult = 0;
  int closes = 0;
  int lastOpt = -1;
  bool acceptGivesConnection = false;
};
Fake* g_last = nullptr;
// The connection FakeAccept hands out. It has static storage, so FakeClose must recognise its
// address and leave it undeleted.
Fake g_conn;

void* FakeOpen(int passive) {
  g_last = new Fake;
  g_last->passive = passive;
  return g_last;
}
// A nonzero closeResult returns before the delete, so the object outlives a failed close and the
// same handle can be closed again.
int FakeClose(void* impl) {
  auto* f = static_cast<Fake*>(impl);
  ++f->closes;
  if (f->closeResult != 0) return f->closeResult;
  if (f != &g_conn) delete f;
  return 0;
}
int FakeSetOpt(void* impl, int opt, const void*, int) {
  static_cast<Fake*>(impl)->lastOpt = opt;
  return 0;
}
int FakeGetName(void*, char* buf, int len) {
  std::snprintf(buf, static_cast<size_t>(len), "seg-9");
  return 0;
}
// A null return plays the timeout. It comes at once, so a timeout argument of 1000 costs the test
// no time.
void* FakeAccept(void* impl, int) {
  return static_cast<Fake*>(impl)->acceptGivesConnection ? &g_conn : nullptr;
}
int FakeWait(void*) { return EVT_COMPLETE; }

// The empty braces leave every slot that is not assigned here null, and the tests for missing
// operations depend on that.
UbexOps FullOps() {
  UbexOps o{};
  o.open = FakeOpen;
  o.close = FakeClose;
  o.setOpt = FakeSetOpt;
  o.getName = FakeGetName;
  o.accept = FakeAccept;
  o.wait = FakeWait;
  return o;
}
UbexOps g_ops0 = FullOps();
UbexOps g_ops1 = FullOps();  // a back end without addInterface

std::string Captured(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof(buf), f)) s.append(buf, n);
  return s;
}

// ctest runs each test in a process of its own, but the whole executable may
// also run in one process, where an earlier test already holds the slot: the
// slot then counts as ours when it holds these very operations.
bool Registered(UBEX_BACKEND_TYPE type, UbexOps* ops) {
  int rc = ubex_backend_register(type, ops);
  return rc == 0 || ubex_backend_ops(type) == ops;
}

class Handle : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ubex_setLogFile(log_);
    // Set again for each test because the level outlasts a test: VersionAndLogLevel leaves it at
    // 0, which would silence later ones.
    ubex_setLogLevel(1);
  }
  void TearDown() override {
    // Detach first, so that the library does not hold a pointer to a closed file.
    ubex_setLogFile(nullptr);
    std::fclose(log_);
  }
  FILE* log_ = nullptr;
};

// Type 1 is a valid slot with nothing in it, type 2 is outside the range. Both give a null handle,
// so only the log text tells the failures apart.
TEST_F(Handle, OpenBeforeRegistrationAndWithBadTypeLogsAndFails) {
  // Each test runs in its own process: the registry starts empty here.
  EXPECT_EQ(ubex_open(0, 1), nullptr);
  EXPECT_EQ(ubex_open(0, 2), nullptr);
  std::string out = Captured(log_);
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(^\[\d+\]\[\d+\]\[ubex_open, ubex:\d+\]  Unsupport backend type 1\n)")))
      << out;
  EXPECT_NE(out.find("]  Invalid backend type 2\n"), std::string::npos) << out;
}

TEST_F(Handle, RegistryKeepsTheFirstRegistration) {
  EXPECT_EQ(ubex_backend_register(0, nullptr), -1);
  EXPECT_EQ(ubex_backend_register(2, &g_ops0), -1);
  EXPECT_EQ(ubex_backend_register(0, &g_ops0), 0);
  EXPECT_EQ(ubex_backend_register(0, &g_ops1), -2);
  EXPECT_EQ(ubex_backend_ops(0), &g_ops0);
  UbexHandleRec rec;
  ubex_backend_init(&rec);
  EXPECT_EQ(rec.impl, nullptr);
  EXPECT_EQ(ubex_backend_set(&rec, &g_conn, 0), 0);
  EXPECT_EQ(rec.ops, &g_ops0);
  EXPECT_EQ(ubex_backend_set(&rec, &g_conn, 2), UBEX_ERR_INVALID);
  EXPECT_EQ(ubex_backend_set(nullptr, &g_conn, 0), UBEX_ERR_INVALID);
  // Still 0 after the refused call with type 2: a failed set leaves the record as it was.
  EXPECT_EQ(ubex_get_backend(&rec), 0);
  EXPECT_EQ(ubex_get_backend(nullptr), UBEX_ERR_INVALID);
}

TEST_F(Handle, OperationsReachTheBackEndAndMissingSlotsGive477) {
  g_ops1.addInterface = nullptr;
  ASSERT_TRUE(Registered(0, &g_ops0));
  ASSERT_TRUE(Registered(1, &g_ops1));
  ubex_global_init();  // built-in back ends find their slots taken
  UbexHandle ws = ubex_open(1, 1);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ubex_get_backend(ws), 1);
  EXPECT_EQ(static_cast<Fake*>(ws->impl)->passive, 1);
  EXPECT_EQ(ubex_addInterface(ws, "eth0"), UBEX_ERR_NO_HANDLE);
  EXPECT_EQ(ubex_bind(ws, "0.0.0.0", 1), UBEX_ERR_NO_HANDLE);
  int v = 5;
  EXPECT_EQ(ubex_setOpt(ws, UBEX_OPT_ENCRYPT, &v, sizeof(v)), 0);
  EXPECT_EQ(static_cast<Fake*>(ws->impl)->lastOpt, UBEX_OPT_ENCRYPT);
  char name[16];
  EXPECT_EQ(ubex_getName(ws, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "seg-9");
  EXPECT_EQ(ubex_wait(ws), EVT_COMPLETE);
  EXPECT_EQ(ubex_getLastError(nullptr), UBEX_ERR_NO_HANDLE);
  EXPECT_EQ(ubex_close(nullptr), UBEX_ERR_NO_HANDLE);

  // A failing close keeps the handle usable.
  static_cast<Fake*>(ws->impl)->closeResult = UBEX_ERR_STATE;
  EXPECT_EQ(ubex_close(ws), UBEX_ERR_STATE);
  EXPECT_EQ(ubex_getName(ws, name, sizeof(name)), 0);
  // The cast is valid only because the failed close kept the Fake. After the next close succeeds,
  // ws must not be used.
  static_cast<Fake*>(ws->impl)->closeResult = 0;
  EXPECT_EQ(ubex_close(ws), 0);
}

TEST_F(Handle, AcceptTimeoutCreatesNoHandle) {
  ASSERT_TRUE(Registered(0, &g_ops0));
  UbexHandle srv = ubex_open(1, 0);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(ubex_accept(srv, 1000), nullptr);
  static_cast<Fake*>(srv->impl)->acceptGivesConnection = true;
  UbexHandle c = ubex_accept(srv, 1000);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->impl, &g_conn);
  EXPECT_EQ(c->ops, &g_ops0);
  EXPECT_EQ(ubex_close(c), 0);
  EXPECT_EQ(ubex_close(srv), 0);
  EXPECT_EQ(ubex_accept(nullptr, 0), nullptr);
}

TEST_F(Handle, VersionAndLogLevel) {
  int a = 0, b = 0, c = 0;
  ubex_getVersion(&a, &b, &c);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 18);
  EXPECT_STREQ(ubex_getVersionText(), "3.0.18");
  ubex_setLogLevel(3);
  ubex_setLogLevel(5);
  // 5 and later -1 are ignored, not clamped: the level stays at 3 both times.
  EXPECT_EQ(ubex_getLogLevel(), 3);
  ubex_setLogLevel(-1);
  EXPECT_EQ(ubex_getLogLevel(), 3);

  // A line of level N is written only when the level is at least N.
  UBEX_LOG(tarni::ubex::kLogDebug, "hidden %d\n", 1);
  UBEX_LOG(tarni::ubex::kLogInfo, "shown %d\n", 2);
  ubex_setLogLevel(0);
  UBEX_LOG(tarni::ubex::kLogError, "silent\n");
  std::string out = Captured(log_);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(out.find("silent"), std::string::npos);
  // TestBody is the function googletest generates for the test, so the prefix carries the name of
  // the function that logs.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[TestBody, ubex:\d+\]  shown 2\n)"))) << out;
}

}  // namespace
