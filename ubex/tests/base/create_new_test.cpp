// The standard storage's Create says, when asked, whether it made the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ubex/storage.h"
#include "utils/testing/test_env.h"

namespace tarni::ubex {
namespace {

TEST(StdStorage, CreateNewSaysWhetherItMadeTheFile) {
  struct Case {
    const char* what;
    bool whole;  // the names are segments of one file
    const char* name;
    int64_t size;
    int first, again;
  };
  const Case cases[] = {
      {"plain file", false, "c-1", 10, 1, 0},
      {"segment of one whole file (shared by its segments' transfers)", true, "seg-1", 100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    StdStorageInfo info{};
    std::snprintf(info.path, sizeof(info.path), "%s", dir.path().c_str());
    info.is_no_slice = c.whole ? 1 : 0;
    std::snprintf(info.filename, sizeof(info.filename), "%s", "whole.bin");
    info.filesize = 250;
    info.seg_per_size = 100;
    info.seg_start_no = 1;
    info.seg_cnt = 3;
    StorageOps* ops = std_storage_new(&info);
    EXPECT_EQ(ops->Create(c.name, c.size, UBEX_IO_CREATE_NEW, ops->pPrivData), c.first);
    EXPECT_EQ(ops->Create(c.name, c.size, UBEX_IO_CREATE_NEW, ops->pPrivData), c.again);
    // Without the flag a made file is 0 as before.
    EXPECT_EQ(ops->Create("other-2", c.whole ? 100 : 5, 0, ops->pPrivData), 0);
    std_storage_free(ops);
  }
}

}  // namespace
}  // namespace tarni::ubex
