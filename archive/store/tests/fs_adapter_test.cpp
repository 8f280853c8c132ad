/*
 * Runs FSAdapter on real folders: copying, moving within and across file systems, deleting, and
 * listing with sorting and paging. Each test builds its files first, calls the adapter or the path
 * helpers beside it, then reads the disk back to compare. Moves across file systems start in
 * /dev/shm, and one test races two of them towards a single destination. The listing test fixes
 * modification times by hand so that the order by date does not depend on when the files were
 * written.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "archive/store/adapter.h"
#include "archive/store/fsutil.h"
#include "archive/store/tests/test_files.h"
#include "utils/testing/test_env.h"

namespace tarni::archive::store {
namespace {

using testfiles::ReadAll;
using testfiles::WriteAll;



// Sets access and modification time alike, to whole seconds, and acts on a symbolic link itself
// instead of its target. A failed ASSERT here ends only this helper, not the calling test.
void SetMtime(const std::string& p, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// GoogleTest builds a new fixture for each test, so each gets its own temporary folder and
// adapter. Path turns a relative name into one below that folder.
class FSAdapterTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  FSAdapter fs_;
  std::string Path(const std::string& rel) const { return tmp_.path() + "/" + rel; }
};

TEST_F(FSAdapterTest, CopyFile) {
  WriteAll(Path("src/a.bin"), "short");
  // The old content is longer than the new on purpose: writing "short" over it without truncating
  // would leave 20 old bytes at the end.
  WriteAll(Path("dst/deep/a.bin"), "a much longer old content");
  ASSERT_TRUE(fs_.Connect().ok());
  // Missing parents are made; an existing destination is cut to the source.
  ASSERT_TRUE(fs_.CopyFile(Path("src/a.bin"), Path("new/x/y/a.bin"), true).ok());
  EXPECT_EQ(ReadAll(Path("new/x/y/a.bin")), "short");
  ASSERT_TRUE(fs_.CopyFile(Path("src/a.bin"), Path("dst/deep/a.bin"), false).ok());
  EXPECT_EQ(ReadAll(Path("dst/deep/a.bin")), "short");
  EXPECT_TRUE(Exists(Path("src/a.bin")));
  // A folder as source is refused with a message that names it.
  auto s = fs_.CopyFile(Path("src"), Path("dst/folder"), true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, Path("src") + " is not a regular file");
  EXPECT_FALSE(fs_.CopyFile(Path("missing"), Path("dst/m"), true).ok());
}

TEST_F(FSAdapterTest, MoveFileAcrossFileSystems) {
  // /dev/shm is a tmpfs, the test folder a disk: rename fails with EXDEV.
  testing::TempDir disk;
  // This folder lies outside the TempDir objects, so the test removes it itself at the end.
  std::string shm = "/dev/shm/" + testing::UniqueName("archive_move");
  // An odd size, 3 MiB and 5 bytes, so that a copy in even-sized chunks has to handle a short last
  // one.
  std::string data(3 * 1024 * 1024 + 5, 'm');
  WriteAll(shm + "/f.bin", data);
  WriteAll(shm + "/tree/a/b.txt", "b");
  ASSERT_TRUE(fs_.MoveFile(shm + "/f.bin", disk.path() + "/x/y/f.bin", true).ok());
  EXPECT_EQ(ReadAll(disk.path() + "/x/y/f.bin"), data);
  EXPECT_FALSE(Exists(shm + "/f.bin"));
  // A folder tree moves as well.
  ASSERT_TRUE(MovePath(shm + "/tree", disk.path() + "/tree").ok());
  EXPECT_EQ(ReadAll(disk.path() + "/tree/a/b.txt"), "b");
  EXPECT_FALSE(Exists(shm + "/tree"));
  // Same file system: a plain rename.
  ASSERT_TRUE(fs_.MoveFile(disk.path() + "/x/y/f.bin", disk.path() + "/z/f.bin", false).ok());
  EXPECT_TRUE(Exists(disk.path() + "/z/f.bin"));
  EXPECT_FALSE(fs_.MoveFile(shm + "/gone", disk.path() + "/g", true).ok());
  ASSERT_TRUE(RemoveAll(shm).ok());
}

// Two workers moving across file systems at the same moment, here even to
// one destination: each move copies into a temporary file of its own, so
// both succeed and the destination holds one source whole, never a mix.
TEST_F(FSAdapterTest, ConcurrentMovesAcrossFileSystemsKeepTheirTemporaryFilesApart) {
  testing::TempDir disk;
  std::string shm = "/dev/shm/" + testing::UniqueName("archive_moves");
  const std::string a(2 * 1024 * 1024, 'a'), b(2 * 1024 * 1024, 'b');
  const std::string dst = disk.path() + "/out/f.bin";
  // The outcome of a race depends on timing, so it is run ten times.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The sources are written anew in each round because a successful move takes them away.
    WriteAll(shm + "/a.bin", a);
    WriteAll(shm + "/b.bin", b);
    std::mutex mu;
    std::condition_variable cv;
    int ready = 0;
    utils::Status got[2];
    auto mover = [&](int i, const std::string& src) {
      {
        // A starting gate: each thread counts itself in and waits until both have arrived. The
        // lock ends with this block, before the move, since holding it would make the moves run
        // one after the other.
        std::unique_lock lk(mu);
        ++ready;
        cv.notify_all();
        cv.wait(lk, [&] { return ready == 2; });
      }
      // Each thread writes its own slot, and the slots are read only after both joins, so they
      // need no lock.
      got[i] = fs_.MoveFile(src, dst, true);
    };
    std::thread ta(mover, 0, shm + "/a.bin"), tb(mover, 1, shm + "/b.bin");
    ta.join();
    tb.join();
    EXPECT_TRUE(got[0].ok()) << got[0].error().message;
    EXPECT_TRUE(got[1].ok()) << got[1].error().message;
    const std::string have = ReadAll(dst);
    EXPECT_TRUE(have == a || have == b) << "a mix of " << have.size() << " bytes";
    size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(disk.path() + "/out"))
      left += e.path().filename().string() != "f.bin";
    EXPECT_EQ(left, 0u) << "temporary files left beside the destination";
  }
  ASSERT_TRUE(RemoveAll(shm).ok());
}

TEST_F(FSAdapterTest, DeleteAndExists) {
  WriteAll(Path("a"), "1");
  auto e = fs_.FileExists(Path("a"));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(*e);
  ASSERT_TRUE(fs_.DeleteFile(Path("a")).ok());
  // A missing file is a successful answer of false, not an error.
  e = fs_.FileExists(Path("a"));
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(*e);
  // Deleting what is already gone is an error, unlike asking whether it exists.
  EXPECT_FALSE(fs_.DeleteFile(Path("a")).ok());
  ASSERT_TRUE(MkdirAll(Path("emptydir")).ok());
  // DeleteFile also takes an empty folder.
  EXPECT_TRUE(fs_.DeleteFile(Path("emptydir")).ok());
}

TEST_F(FSAdapterTest, ListFilesSizesSortingAndPaging) {
  const std::string root = Path("arch");
  for (int i = 0; i < 10; ++i) {
    std::string p = root + "/ws/f" + std::to_string(i);
    WriteAll(p, std::string(i * 100, 'x'));
    // Multiplying by 7 modulo 10 gives the offsets 0, 7, 4, 1, 8, 5, 2, 9, 6, 3: all distinct, and
    // in another order than the names.
    SetMtime(p, 1700000000 + (i * 7) % 10);
  }
  WriteAll(root + "/ws/sub/a", std::string(1000, 'a'));
  WriteAll(root + "/ws/sub/deeper/b", std::string(234, 'b'));
  ASSERT_EQ(::link((root + "/ws/sub/a").c_str(), (root + "/ws/sub/a-link").c_str()), 0);  // counted once
  ASSERT_TRUE(MkdirAll(root + "/ws/empty").ok());
  // The folder times are set last, because creating an entry inside a folder updates its
  // modification time. They lie outside the range of the files, making sub the oldest entry and
  // empty the newest.
  SetMtime(root + "/ws/sub", 1600000000);
  SetMtime(root + "/ws/empty", 1800000000);

  auto all = fs_.ListFiles(root, "/ws", "name", "asc", 0, 100);
  ASSERT_TRUE(all.ok()) << all.error();
  // Ten files and the two folders; what lies deeper, such as sub/a, is not listed.
  ASSERT_EQ(all->total_num, 12);
  ASSERT_EQ(all->files.size(), 12u);
  // Folders are sorted by name among the files, so empty comes before f0 and sub comes last.
  EXPECT_EQ(all->files[0].name, "empty");
  EXPECT_EQ(all->files[0].path, "/ws/empty/");
  EXPECT_TRUE(all->files[0].is_folder);
  const FSObject& sub = all->files[11];
  EXPECT_EQ(sub.name, "sub");
  EXPECT_EQ(sub.path, "/ws/sub/");
  // The expected size includes the folders' own st_size, which differs between file systems, so it
  // is read from the disk and not written as a constant.
  struct stat d1, d2;
  ASSERT_EQ(::lstat((root + "/ws/sub").c_str(), &d1), 0);
  ASSERT_EQ(::lstat((root + "/ws/sub/deeper").c_str(), &d2), 0);
  EXPECT_EQ(sub.size, uint64_t(d1.st_size + d2.st_size + 1000 + 234)) << "the apparent size, hard links once";
  EXPECT_EQ(all->files[1].path, "/ws/f0");
  // Index 3 is f2, as empty takes index 0, and f2 holds 2 * 100 bytes.
  EXPECT_EQ(all->files[3].size, 200u);

  // Offset 5, limit 10 over 12: entries 6 to 12.
  auto page = fs_.ListFiles(root, "ws", "name", "", 5, 10);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total_num, 12);
  ASSERT_EQ(page->files.size(), 7u);
  // An empty order sorts by name as "asc" does: offset 5 gives f4 in both lists.
  EXPECT_EQ(page->files[0].name, all->files[5].name);
  auto past = fs_.ListFiles(root, "ws", "name", "", 40, 10);
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->files.empty());
  // An offset past the end gives an empty page, not an error, and the total still counts all
  // entries.
  EXPECT_EQ(past->total_num, 12);

  auto newest = fs_.ListFiles(root, "ws", "date", "desc", 0, 2);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(newest->files[0].name, "empty");
  auto oldest = fs_.ListFiles(root, "ws", "date", "asc", 0, 1);
  ASSERT_TRUE(oldest.ok());
  EXPECT_EQ(oldest->files[0].name, "sub");
  // Any other key keeps the order found.
  auto found = fs_.ListFiles(root, "ws", "size", "desc", 0, 100);
  ASSERT_TRUE(found.ok());
  // Only the count is checked, since the order in which a folder yields its entries is not fixed.
  EXPECT_EQ(found->files.size(), 12u);

  // A folder from outside data stays under the root.
  EXPECT_FALSE(fs_.ListFiles(root, "../..", "name", "", 0, 10).ok());
  // This path starts inside the root, but its two ".." steps climb one level above it.
  EXPECT_FALSE(fs_.ListFiles(root, "ws/../../x", "name", "", 0, 10).ok());
  EXPECT_FALSE(fs_.ListFiles(root, "missing", "name", "", 0, 10).ok());
}

}  // namespace
}  // namespace tarni::archive::store
