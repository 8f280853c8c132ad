// Provisioning on both engines: rows written once, a second run updates
// them; bad arguments are refused.
#include <gtest/gtest.h>

#include <fstream>

#include "utils/testing/temp_db.h"
#include "zone/models/models.h"
#include "zone/tools/provision.h"

namespace tarni::zone::tools {
namespace {

TEST(ZoneProvision, ArgsAndTwoRuns) {
  tarni::testing::TempDir dir;
  std::string key_file = dir.path() + "/key";
  // The line break must be trimmed, since the stored key is compared with "secret-key" below; the
  // second file trims down to nothing and must be refused.
  std::ofstream(key_file) << "secret-key\n";
  std::ofstream(dir.path() + "/empty") << "\n";
  struct Bad {
    std::vector<std::string> args;
  } bads[] = {
      {{"--id", "xyz", "--key-file", key_file}},
      {{"--id", "5f1a2b3c4d5e6f7a8b9c0d1e"}},
      {{"--id", "5f1a2b3c4d5e6f7a8b9c0d1e", "--key-file", dir.path() + "/empty"}},
      {{"--id", "5f1a2b3c4d5e6f7a8b9c0d1e", "--key-file", key_file, "--center", "nourl"}},
      {{"--id"}},
  };
  // Each list breaks a different rule: a malformed id, no key file, an empty key, a center without
  // '=' and an option without its value. The rest of each list is valid up to that point, so that
  // rule is what refuses it.
  for (const auto& b : bads) EXPECT_FALSE(ParseArgs(b.args).ok());

  for (const char* driver : {"mysql", "sqlite3"}) {
    SCOPED_TRACE(driver);
    tarni::testing::TempDatabase t(driver, "zprov");
    auto p = ParseArgs({"--id", "5f1a2b3c4d5e6f7a8b9c0d1e", "--key-file", key_file, "--center",
                        "tarni-local=http://127.0.0.1:18090", "--bucket", "b1"});
    ASSERT_TRUE(p.ok()) << p.error().message;
    ASSERT_TRUE(Apply(t.db(), *p).ok());
    // Same codename with a new URL, so the second Apply takes the UPDATE path; an insert would
    // leave two centers.
    p->centers[0].url = "http://127.0.0.1:18091";
    auto st = Apply(t.db(), *p);
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto z = models::GetZone(t.db());
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(z->id, "5f1a2b3c4d5e6f7a8b9c0d1e");
    EXPECT_EQ(z->key, "secret-key");
    auto mcs = models::GetManageCenters(t.db());
    ASSERT_TRUE(mcs.ok());
    ASSERT_EQ(mcs->size(), 1u);
    EXPECT_EQ((*mcs)[0].url, "http://127.0.0.1:18091");
    // Still one after two runs, as the second finds "b1" and skips it.
    EXPECT_EQ(*t.db().QueryInt64("SELECT COUNT(*) FROM bucket WHERE enable=1 AND forbidden=0"), 1);
  }
}

}  // namespace
}  // namespace tarni::zone::tools
