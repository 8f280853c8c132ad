// A get the server refuses removes only a local file it made itself.
#include <fstream>
#include <sstream>

#include "ubex/tests/udp_e2e/e2e_util.h"
#include "utils/testing/test_env.h"

namespace {

using namespace e2e;
using tarni::testing::TempDir;

// The client's storage: the standard one, with a file its Stat cannot
// look at, or another get of the same name that makes the file just
// before this get's own creation.
struct Local {
  static inline StorageOps real{};
  static inline bool statFails = false;
  static inline bool madeMeanwhile = false;
  static int Stat(const char* name, int flags, int64_t* size, void* priv) {
    if (statFails && !(flags & UBEX_IO_WHOLE_FILE)) return -1;
    return real.Stat(name, flags, size, priv);
  }
  static int Create(const char* name, int64_t size, int flags, void* priv) {
    if (madeMeanwhile && !(flags & UBEX_IO_WHOLE_FILE)) (void)real.Create(name, 0, 0, priv);
    return real.Create(name, size, flags, priv);
  }
};

TEST(UbexRefusedGet, RemovesOnlyAFileItMadeItself) {
  struct Case {
    const char* what;
    const char* before;  // the local file's content before the get, null: none
    bool statFails;
    bool madeMeanwhile;
    bool kept;
  };
  const Case cases[] = {
      {"no local file: the one it made goes", nullptr, false, false, false},
      {"a local file it cannot look at stays", "earlier bytes", true, false, true},
      {"an empty local file it cannot look at stays", "", true, false, true},
      {"a file another get made meanwhile stays", nullptr, false, true, true},
      {"a local file it can look at stays", "earlier bytes", false, false, true},
  };
  TempDir srvDir;
  Server srv(srvDir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir cliDir;
    const std::string path = cliDir.path() + "/g-none";
    if (c.before) std::ofstream(path, std::ios::binary) << c.before;
    StorageOps* st = Storage(cliDir.path());
    Local::real = *st;
    Local::statFails = c.statFails;
    Local::madeMeanwhile = c.madeMeanwhile;
    StorageOps ops = *st;
    ops.Stat = Local::Stat;
    ops.Create = Local::Create;
    UbexHandle h = ubex_open(0, UBEX_BACKEND_UDP);
    ASSERT_EQ(ubex_setCallbacks(h, &ops), 0);
    // The server has no such file.
    EXPECT_NE(ubex_getFile(h, "127.0.0.1", srv.port(), "g-none"), 0);
    ubex_close(h);
    EXPECT_EQ(Exists(path), c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadAll(path), c.before ? c.before : "");
    }
    EXPECT_FALSE(Exists(cliDir.path() + "/.g-none.rbm"));
    std_storage_free(st);
  }
}

}  // namespace
