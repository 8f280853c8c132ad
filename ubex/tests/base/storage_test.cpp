// Standard storage in both modes and the dummy storage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ubex/storage.h"
#include "utils/testing/test_env.h"

namespace tarni::ubex {
namespace {

// Checks the file-backed storage in its two modes, one file per segment and one shared whole file,
// and then the dummy storage that keeps no data. A test describes the layout with Info, passes it
// to std_storage_new, calls the returned operations with their pPrivData, and looks at the disk
// itself through ReadAll, DiskBytes or stat. The default layout is 250 bytes in segments of 100
// numbered from 1 to 3, so the last segment has only 50 bytes. Freeing the storage belongs to the
// tested behaviour, since it can change the permissions of the whole file.
StdStorageInfo Info(const std::string& dir, bool whole) {
  StdStorageInfo i{};
  std::snprintf(i.path, sizeof(i.path), "%s", dir.c_str());
  i.is_no_slice = whole ? 1 : 0;
  std::snprintf(i.filename, sizeof(i.filename), "%s", "whole.bin");
  i.filesize = 250;
  i.seg_per_size = 100;
  i.seg_start_no = 1;
  i.seg_cnt = 3;
  return i;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Space really allocated, as opposed to st_size: a sparse file has a large size but few blocks.
// st_blocks counts units of 512 bytes whatever the block size of the file system. A missing file
// gives -1.
int64_t DiskBytes(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

TEST(SegNo, NamesToNumbers) {
  struct {
    const char* name;
    // The space and the second dash matter because strtol alone would accept them, reading 5 and
    // -5. 99999999999 does not fit an int and has to fail instead of wrapping.
    int want;
  } cases[] = {{"abc-12", 12},
               {"0123456789abcdef0123456789ab0007", 7},
               {"abc", -1},
               {"abc-x1", -1},
               {"abc- 5", -1},
               {"abc--5", -1},
               {"abc-99999999999", -1},
               {"", -1}};
  for (auto& c : cases) EXPECT_EQ(get_seg_no(c.name), c.want) << c.name;
  EXPECT_EQ(get_seg_no(nullptr), -1);
  // Segment 3 counted from 1 starts at (3 - 1) * 100 = 200.
  EXPECT_EQ(get_seg_offset(3, 1, 100), 200);
  // A number below the first segment gives 0, not -100.
  EXPECT_EQ(get_seg_offset(0, 1, 100), 0);
  // The product is about 1.5 * 10^14, so the multiplication has to be done in 64 bits.
  EXPECT_EQ(get_seg_offset(70000, 0, 1u << 31), int64_t{70000} << 31);
}

TEST(StdStorage, RefusesUnsafeNamesInEveryOperation) {
  testing::TempDir dir;
  StdStorageInfo info = Info(dir.path(), false);
  StorageOps* ops = std_storage_new(&info);
  ASSERT_NE(ops, nullptr);
  // One character more than the longest accepted name, which is checked further down with 255.
  std::string longName(256, 'a');
  const char* bad[] = {"", "a/b", "..", ".", ".hidden", "a\\b", "../x-1", longName.c_str(), "x-1/",
                       "/etc-1"};
  // Each operation receives the name separately, so each has to refuse it; a check in Create alone
  // would leave the other three open to it.
  for (const char* n : bad) {
    int64_t size = 0;
    EXPECT_EQ(ops->Create(n, 10, 0, ops->pPrivData), -1) << n;
    EXPECT_EQ(ops->Open(n, UBEX_IO_WRITE, ops->pPrivData), nullptr) << n;
    EXPECT_EQ(ops->Stat(n, 0, &size, ops->pPrivData), -1) << n;
    EXPECT_NE(ops->Delete(n, 0, ops->pPrivData), 0) << n;
  }
  EXPECT_EQ(ubex_storage_name_ok(std::string(255, 'a').c_str(), 0), 1);
  // Resume files are whole-file objects named ".<name>.rbm".
  EXPECT_EQ(ubex_storage_name_ok(".seg-1.rbm", UBEX_IO_WHOLE_FILE), 1);
  // The whole-file flag permits a leading dot, but the two directory names and any slash stay
  // refused.
  EXPECT_EQ(ubex_storage_name_ok("..", UBEX_IO_WHOLE_FILE), 0);
  EXPECT_EQ(ubex_storage_name_ok(".", UBEX_IO_WHOLE_FILE), 0);
  EXPECT_EQ(ubex_storage_name_ok(".a/.rbm", UBEX_IO_WHOLE_FILE), 0);
  std_storage_free(ops);
}

TEST(StdStorage, SegmentFilesRoundTrip) {
  testing::TempDir dir;
  StdStorageInfo info = Info(dir.path(), false);
  StorageOps* ops = std_storage_new(&info);
  void* priv = ops->pPrivData;
  ASSERT_EQ(ops->Create("seg-1", 4096, 0, priv), 0);
  EXPECT_GE(DiskBytes(dir.path() + "/seg-1"), 4096);  // reserved, not sparse
  int64_t size = 0;
  ASSERT_EQ(ops->Stat("seg-1", 0, &size, priv), 0);
  EXPECT_EQ(size, 4096);

  void* f = ops->Open("seg-1", UBEX_IO_READWRITE, priv);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ops->WriteAt(f, 10, "hello", 5, priv), 5);
  char buf[5];
  EXPECT_EQ(ops->ReadAt(f, 10, buf, 5, priv), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(ops->Close(f, priv), 0);
  EXPECT_EQ(ops->Close(nullptr, priv), 0);

  // Create of an existing path leaves it alone.
  ASSERT_EQ(ops->Create("seg-1", 10, 0, priv), 0);
  // The second Create asked for 10 bytes. Had it resized or emptied the file, bytes 10 to 14 would
  // be gone.
  EXPECT_EQ(ReadAll(dir.path() + "/seg-1").substr(10, 5), "hello");

  EXPECT_EQ(ops->Open("seg-1", 3, priv), nullptr);
  EXPECT_EQ(ops->Open("missing-1", UBEX_IO_READ, priv), nullptr);
  EXPECT_EQ(ops->Stat("missing-1", 0, &size, priv), -1);
  EXPECT_EQ(ops->Delete("seg-1", 0, priv), 0);
  // Deleting a file that is already gone is an error, not a success.
  EXPECT_NE(ops->Delete("seg-1", 0, priv), 0);
  std_storage_free(ops);
}

// On tmpfs a new file takes its size without its pages: reserving them would
// write the whole file's worth of zeroed memory before the first block.
TEST(StdStorage, CreateOnTmpfsSetsTheSizeWithoutReserving) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/dev/shm/ubex-storage-XXXXXX";
  if (!mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  const std::string dir = tmpl;
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole file" : "segment file");
    StdStorageInfo info = Info(dir, whole);
    info.filesize = int64_t{64} << 20;
    info.seg_per_size = uint64_t{32} << 20;
    info.seg_cnt = 2;
    StorageOps* ops = std_storage_new(&info);
    const std::string file = dir + "/" + (whole ? "whole.bin" : "seg-1");
    // The size passed is that of one segment in whole-file mode and of the full file in segment
    // mode. Either way the file must come out at 64 MiB, in the first case because the size is
    // taken from info.filesize.
    ASSERT_EQ(ops->Create("seg-1", whole ? int64_t{32} << 20 : int64_t{64} << 20, 0, ops->pPrivData), 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, int64_t{64} << 20);
    EXPECT_LT(DiskBytes(file), int64_t{1} << 20);
    // Removed in each round because the rmdir at the end works only on an empty directory.
    unlink(file.c_str());
    std_storage_free(ops);
  }
  rmdir(dir.c_str());
}

TEST(StdStorage, WholeFileMapsSegmentsAndRefusesOutOfRange) {
  testing::TempDir dir;
  StdStorageInfo info = Info(dir.path(), true);
  info.filemode = 0644;
  StorageOps* ops = std_storage_new(&info);
  void* priv = ops->pPrivData;
  const std::string whole = dir.path() + "/whole.bin";

  // Creating the middle segment with 100 bytes makes the complete file of 250.
  ASSERT_EQ(ops->Create("f-2", 100, 0, priv), 0);
  struct stat st {};
  ASSERT_EQ(stat(whole.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 250);

  int64_t size = 0;
  struct {
    const char* name;
    int64_t size;
  } stats[] = {{"f-1", 100}, {"f-2", 100}, {"f-3", 50}};
  // The third segment gets what is left: 250 - 2 * 100 = 50.
  for (auto& s : stats) {
    ASSERT_EQ(ops->Stat(s.name, 0, &size, priv), 0) << s.name;
    EXPECT_EQ(size, s.size) << s.name;
  }
  // 0 and 4 lie just outside the range 1 to 3, and the last name has no number at all.
  for (const char* n : {"f-0", "f-4", "f-99", "nonumber"}) {
    EXPECT_EQ(ops->Stat(n, 0, &size, priv), -1) << n;
    EXPECT_EQ(ops->Open(n, UBEX_IO_READWRITE, priv), nullptr) << n;
    EXPECT_EQ(ops->Create(n, 10, 0, priv), -1) << n;
  }

  // Both segments are open on the same file at once, and offset 0 of each must land at its own
  // start, 100 and 200.
  void* f2 = ops->Open("f-2", UBEX_IO_READWRITE, priv);
  void* f3 = ops->Open("f-3", UBEX_IO_READWRITE, priv);
  ASSERT_NE(f2, nullptr);
  ASSERT_NE(f3, nullptr);
  EXPECT_EQ(ops->WriteAt(f2, 0, "BB", 2, priv), 2);
  EXPECT_EQ(ops->WriteAt(f3, 0, "CC", 2, priv), 2);
  EXPECT_EQ(ops->Close(f2, priv), 0);
  EXPECT_EQ(ops->Close(f3, priv), 0);
  // Opening a segment for writing does not empty the shared file.
  void* w = ops->Open("f-1", UBEX_IO_WRITE, priv);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ops->Close(w, priv), 0);
  // Read only after all handles are closed, since written data may still sit in a buffer until
  // then.
  std::string data = ReadAll(whole);
  ASSERT_EQ(data.size(), 250u);
  EXPECT_EQ(data.substr(100, 2), "BB");
  EXPECT_EQ(data.substr(200, 2), "CC");

  // A second Create leaves the written file alone.
  ASSERT_EQ(ops->Create("f-3", 50, 0, priv), 0);
  EXPECT_EQ(ReadAll(whole).substr(100, 2), "BB");

  // Single segment: Stat gives the segment size, not the file size.
  StdStorageInfo one = info;
  // The file still has 250 bytes, so a size worked out as the remainder for the last segment would
  // give 250 where 100 is expected.
  one.seg_cnt = 1;
  ASSERT_EQ(std_storage_set(ops, &one), 0);
  ASSERT_EQ(ops->Stat("f-1", 0, &size, priv), 0);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(std_storage_set(nullptr, &one), -1);

  // Takes the permissions away from 0644, so that finding 0644 after the free proves that the free
  // set them.
  chmod(whole.c_str(), 0600);
  std_storage_free(ops);
  ASSERT_EQ(stat(whole.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A segment of the whole file takes only its own size (0: a download that
// does not know it yet); the check comes before the file is made or found.
TEST(StdStorage, WholeFileCreateRefusesAnotherSizeThanTheSegments) {
  testing::TempDir dir;
  StdStorageInfo info = Info(dir.path(), true);
  StorageOps* ops = std_storage_new(&info);
  void* priv = ops->pPrivData;
  const std::string whole = dir.path() + "/whole.bin";
  // The order of the cases matters. The first five are refused while no file exists, f-2 with 100
  // then creates it, and the final one shows that the size of the full file is refused for a
  // segment even when the file is there.
  struct {
    const char* name;
    int64_t size;
    int rc;
  } cases[] = {{"f-1", 101, -1}, {"f-1", 99, -1}, {"f-3", 100, -1}, {"f-3", 250, -1},
               {"f-2", -1, -1},  {"f-2", 100, 0}, {"f-3", 50, 0},   {"f-1", 0, 0},
               {"f-2", 250, -1}};
  struct stat st {};
  for (auto& c : cases) {
    // The refusals before the first accepted Create leave no file behind.
    if (c.rc == 0 && c.size == 100) EXPECT_NE(stat(whole.c_str(), &st), 0);
    EXPECT_EQ(ops->Create(c.name, c.size, 0, priv), c.rc) << c.name << " " << c.size;
  }
  ASSERT_EQ(stat(whole.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 250);
  // Segment files and whole-file access are not checked.
  StdStorageInfo seg = Info(dir.path(), false);
  StorageOps* sops = std_storage_new(&seg);
  EXPECT_EQ(sops->Create("g-1", 12345, 0, sops->pPrivData), 0);
  // A whole-file object of 36 bytes matches no segment size and is still accepted.
  EXPECT_EQ(ops->Create(".g-1.rbm", 36, UBEX_IO_WHOLE_FILE, priv), 0);
  std_storage_free(sops);
  std_storage_free(ops);
}

TEST(StdStorage, FreeSetsPermissionsOnlyOnAWholeFileWithAMode) {
  struct {
    bool whole;
    int32_t filemode;
    unsigned want;
  } cases[] = {{true, 0644, 0644}, {true, 0, 0600}, {false, 0644, 0600}};
  for (auto& c : cases) {
    testing::TempDir dir;
    StdStorageInfo info = Info(dir.path(), c.whole);
    info.filemode = c.filemode;
    // Built in segment mode too, so the third case can show that a file of this name is left alone
    // there.
    const std::string whole = dir.path() + "/whole.bin";
    { std::ofstream(whole) << "x"; }
    // Gives a known starting mode that does not depend on the umask.
    chmod(whole.c_str(), 0600);
    std_storage_free(std_storage_new(&info));
    struct stat st {};
    ASSERT_EQ(stat(whole.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want) << c.whole << " " << c.filemode;
  }
}

TEST(StdStorage, TraceLinesGoToStandardError) {
  testing::TempDir dir;
  StdStorageInfo info = Info(dir.path(), false);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The capture has to be running already, because creating the storage writes a trace line
  // itself.
  StorageOps* ops = std_storage_new(&info);
  EXPECT_EQ(ops->Open("seg-1", 3, ops->pPrivData), nullptr);
  ASSERT_EQ(ops->Create("seg-1", 0, 0, ops->pPrivData), 0);
  void* f = ops->Open("seg-1", UBEX_IO_READ, ops->pPrivData);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ops->Close(f, ops->pPrivData), 0);
  std_storage_free(ops);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  const std::string path = dir.path() + "/seg-1";
  const std::string lines[] = {"[storage new] ", "StdStorage, get_filename: " + path + "\n",
        "open " + path + " with mode:3 failed\n", "StdStorage my_open, name:seg-1, flags:0, ",
        "my_open filename:" + path + " offset:0\n", "in close\n", "StdStorage my_close seg-1\n",
        "fp closed\n", "[storage free] "};
  // Each line is searched for separately, so the order and any extra output are not checked.
  for (const std::string& line : lines)
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

TEST(StdStorage, ConcurrentCreateOfOneWholeFileNeverTruncates) {
  testing::TempDir dir;
  StdStorageInfo info = Info(dir.path(), true);
  info.filesize = 1 << 20;
  info.seg_per_size = 1 << 18;
  info.seg_cnt = 4;
  StorageOps* ops = std_storage_new(&info);
  void* priv = ops->pPrivData;
  // One task has already written its segment when the others create.
  ASSERT_EQ(ops->Create("f-1", 0, 0, priv), 0);
  void* f = ops->Open("f-1", UBEX_IO_READWRITE, priv);
  ASSERT_EQ(ops->WriteAt(f, 0, "DATA", 4, priv), 4);
  ASSERT_EQ(ops->Close(f, priv), 0);
  std::vector<std::thread> ts;
  // Eight threads alternate between two segments of the same file. If any of them truncated it on
  // creation, the four bytes at the start would be lost.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { EXPECT_EQ(ops->Create(i % 2 ? "f-2" : "f-3", 0, 0, priv), 0); });
  for (auto& t : ts) t.join();
  std::string data = ReadAll(dir.path() + "/whole.bin");
  ASSERT_EQ(data.size(), size_t{1} << 20);
  EXPECT_EQ(data.substr(0, 4), "DATA");
  std_storage_free(ops);
}

TEST(StdStorage, CloseReportsFailedFlush) {
  // /dev/full accepts the open but every flush fails with ENOSPC.
  StdStorageInfo info = Info("/dev", false);
  StorageOps* ops = std_storage_new(&info);
  void* f = ops->Open("full", UBEX_IO_WRITE | UBEX_IO_WHOLE_FILE, ops->pPrivData);
  ASSERT_NE(f, nullptr);
  // The single byte fits the stream buffer, so the write reports success and the device error
  // appears only at the flush. Close therefore has to pass on the flush result, or the loss would
  // go unnoticed.
  EXPECT_EQ(ops->Write(f, "x", 1, ops->pPrivData), 1);  // buffered
  EXPECT_EQ(ops->Close(f, ops->pPrivData), -1);
  std_storage_free(ops);
}

TEST(DummyStorage, StoresNothingAndReportsItsSize) {
  // Larger than 32 bits can hold, so a narrowed size would show up in Stat.
  StorageOps* ops = dummy_storage_new(123456789012);
  void* priv = ops->pPrivData;
  int64_t size = 0;
  ASSERT_EQ(ops->Stat("any", 0, &size, priv), 0);
  EXPECT_EQ(size, 123456789012);
  void* f = ops->Open("any", 0, priv);
  EXPECT_STREQ(static_cast<const char*>(f), "dummy io handle");
  char buf[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(ops->ReadAt(f, 0, buf, 4, priv), 4);
  // ReadAt reports the full count but does not touch the buffer.
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(ops->WriteAt(f, 0, buf, 4, priv), 4);
  EXPECT_EQ(ops->Create("x", 1, 0, priv), 0);
  EXPECT_EQ(ops->Close(f, priv), 0);
  dummy_storage_free(ops);
}

}  // namespace
}  // namespace tarni::ubex
