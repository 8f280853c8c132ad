// Folders and record checks shared by the jobs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/jobs/jobs.h"
#include "archive/store/fsutil.h"
#include "archive/jobs/tests/zone_standin.h"

namespace tarni::archive {
namespace {

// The result is normalised: doubled slashes collapse and a closing slash is added, so "//a//b"
// under the temp folder comes back as "/a/b/". Passing that result in again must return it
// unchanged, and an empty path is an error.
TEST(JobFolders, EnsureFolderNormalisesAndCreates) {
  tarni::testing::TempDir d;
  auto a = EnsureFolder(d.path() + "//a//b");
  ASSERT_TRUE(a.ok()) << a.error().ToString();
  EXPECT_EQ(*a, d.path() + "/a/b/");
  EXPECT_TRUE(store::Exists(d.path() + "/a/b"));
  auto same = EnsureFolder(*a);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *a);
  EXPECT_FALSE(EnsureFolder("").ok());
}

// The base folder is not made by the test, and the later mkdir under it works because the calls
// before it have created it. Asking for "s3tmp" three times gives "s3tmp", "s3tmp-1" and
// "s3tmp-2".
TEST(JobFolders, GenUniqueFolderPathCountsUp) {
  tarni::testing::TempDir d;
  const std::string base = d.path() + "/base";
  auto first = GenUniqueFolderPath(base, "s3tmp");
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  EXPECT_EQ(*first, base + "/s3tmp");
  EXPECT_EQ(*GenUniqueFolderPath(base, "s3tmp"), base + "/s3tmp-1");
  EXPECT_EQ(*GenUniqueFolderPath(base, "s3tmp"), base + "/s3tmp-2");
  ASSERT_EQ(::mkdir((base + "/x-9").c_str(), 0755), 0);
  // A taken name that already ends in a number has that number raised: "x-9" gives "x-10", not
  // "x-9-1".
  EXPECT_EQ(*GenUniqueFolderPath(base, "x-9"), base + "/x-10");
  EXPECT_EQ(*GenUniqueFolderPath(base, ""), base + "/tmp_folder");
  EXPECT_FALSE(GenUniqueFolderPath(base, "../up").ok());
}

TEST(JobRecordChecks, IdsNamesAndPathsUnderRoots) {
  EXPECT_TRUE(IsRecordId("64f0a1b2c3d4e5f60718293a"));
  // The last entry is 24 characters long like a real id, so a length check alone would let it
  // through.
  for (const char* bad : {"", "64f0a1b2c3d4e5f60718293", "64f0a1b2c3d4e5f60718293g", "../../../../../../etc/pw"})
    EXPECT_FALSE(IsRecordId(bad)) << bad;
  EXPECT_TRUE(IsOneElement("a b.txt"));
  for (const char* bad : {"", ".", "..", "a/b", "/a"}) EXPECT_FALSE(IsOneElement(bad)) << bad;

  tarni::testing::TempDir d;
  ASSERT_EQ(::mkdir((d.path() + "/root").c_str(), 0755), 0);
  // root/out/passwd lies under root as text but leads to /etc, so CheckUnder has to look at links
  // on disk as well.
  ASSERT_EQ(::symlink("/etc", (d.path() + "/root/out").c_str()), 0);
  const std::string root = d.path() + "/root";
  EXPECT_EQ(*CheckUnder(root, root + "/a//b/./c"), root + "/a/b/c");
  // The root itself is refused, and so is "rootx", which shares its leading characters but is a
  // sibling folder.
  for (std::string bad : {root, root + "/../x", d.path() + "/rootx/a", std::string("/etc/passwd"), root + "/out/passwd",
                          root + "/a/../../x"})
    EXPECT_FALSE(CheckUnder(root, bad).ok()) << bad;
}

}  // namespace
}  // namespace tarni::archive
