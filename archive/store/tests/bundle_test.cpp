/*
 * Checks a bundle format, a header of per-file records followed by the file contents back to back,
 * through round trips, exact bytes and refusals. Source files are created in a temporary folder,
 * packed with Append, examined as raw bytes or through ReadBundleHeader, and unpacked with
 * Unappend. Bundles built by hand with Unhex or RawBundle go straight to Unappend, so it also
 * meets headers that disagree with their contents. Each test gets its own fixture and folder, but
 * cases looped inside one test share that folder, so files left by one case are seen by the next.
 */
#include "archive/store/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "archive/store/fsutil.h"
#include "archive/store/tests/test_files.h"
#include "utils/testing/test_env.h"

namespace tarni::archive::store {
namespace {

using testfiles::ReadAll;
using testfiles::WriteAll;



std::string Hex(std::string_view s) {
  static const char* h = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned because a plain char may be negative, and then c >> 4 would
  // index before the digit table.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

// Takes two digits at a time and skips single spaces and commas between pairs, so "00 04, 2F"
// gives three bytes. A lone last character is ignored, and std::stoi throws on a pair that does
// not start with a hex digit.
std::string Unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ' || s[i] == ',') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// The bundle of one file /a.txt holding "hello", byte for byte.
const char kGoldenHex[] =
    "00 04 00 00, 00 01 00 00, 00 01 00 20, 00 02 00 06 2F 61 2E 74 78 74 00 00, "
    "00 03 00 08 05 00 00 00 00 00 00 00, 00 04 00 04 A4 81 00 00, 68 65 6C 6C 6F";

// A bundle from raw records (path, recorded size) and a content blob.
std::string RawBundle(const std::vector<std::pair<std::string, uint64_t>>& recs, std::string_view contents) {
  // The first member stays empty because no file on disk stands behind these records. Sizes are
  // recorded as given and never compared with the contents, which lets a test claim 6 bytes and
  // supply 5.
  std::vector<File> files;
  for (const auto& [p, sz] : recs) files.push_back(File{"", p, sz});
  auto h = BundleHeader(files);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a string.
  EXPECT_TRUE(h.ok());
  return *h + std::string(contents);
}

class BundleTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::string Path(const std::string& rel) const { return tmp_.path() + "/" + rel; }
};

TEST_F(BundleTest, AppendWritesTheGoldenBytes) {
  WriteAll(Path("src/a.txt"), "hello");
  auto out = Append({Path("src/a.txt")}, Path("out/one.bundle"), Path("work"), "", 0);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, Path("out/one.bundle"));
  // The golden text goes through Unhex and back so that its commas turn into the plain spacing Hex
  // writes; a mismatch is then printed as readable hex.
  EXPECT_EQ(Hex(ReadAll(*out)), Hex(Unhex(kGoldenHex)));
  // The temporary folder of the header is gone again.
  auto left = DirNotEmpty(Path("work"));
  // DirNotEmpty fails for a missing folder and ignores subfolders without files, so these two
  // checks require that the work folder still exists and holds no file.
  ASSERT_TRUE(left.ok());
  EXPECT_FALSE(*left);
}

TEST_F(BundleTest, GoldenBytesExtract) {
  WriteAll(Path("in.bundle"), Unhex(kGoldenHex));
  auto files = Unappend(Path("in.bundle"), Path("work"), Path("dst"), 0);
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "/a.txt");
  EXPECT_EQ((*files)[0].size, 5u);
  EXPECT_EQ((*files)[0].abs, Path("dst/a.txt"));
  EXPECT_EQ(ReadAll(Path("dst/a.txt")), "hello");
}

TEST_F(BundleTest, HeaderPadding) {
  // Path lengths 4 (no padding) and 6 (2 bytes): the record lengths are
  // 24 + the path rounded up to 4.
  struct Case {
    std::string path;
    // The value expected in the record's own length field, which leaves out the 4 bytes of type
    // and length before it. For "/abcde" the 6 path bytes are padded to 8, giving 24 + 8 = 32.
    size_t record_len;
  } cases[] = {{"/abc", 28}, {"/abcde", 32}, {"/a", 28}, {"/abcdefg", 32}};
  for (const auto& c : cases) {
    auto h = BundleHeader({File{"", c.path, 1}});
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->size(), 8 + 4 + c.record_len) << c.path;
    // Bytes 10 and 11 hold the length with the high byte first, so 28 is stored as 00 1C. The
    // casts keep a byte of 0x80 or more from being sign-extended before the two are joined.
    EXPECT_EQ(static_cast<unsigned char>((*h)[10]) << 8 | static_cast<unsigned char>((*h)[11]), c.record_len) << c.path;
  }
}

TEST_F(BundleTest, IgnoredBytesAndUpperSizeBytesAreNotExamined) {
  std::string b = Unhex(kGoldenHex);
  // Bytes 4 and 5 are left alone because they hold the file count; only the bytes around them are
  // changed.
  b[0] = '\x7f';
  b[3] = '\x11';
  b[6] = '\x22';
  b[7] = '\x33';
  // The index is 8 for the bundle header, 4 for the record header, 12 for the padded path element,
  // 4 for the size element's header and 4 for its low half, so byte 32. If it were read, the size
  // would be far beyond the 5 bytes present.
  b[8 + 4 + 12 + 4 + 4] = '\x09';  // upper half of the size element
  WriteAll(Path("odd.bundle"), b);
  auto files = Unappend(Path("odd.bundle"), Path("work"), Path("dst"), 0);
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(ReadAll(Path("dst/a.txt")), "hello");
}

TEST_F(BundleTest, RandomTreeRoundTrip) {
  // A fixed seed builds the same tree on every run, so a failure can be repeated.
  std::mt19937 rng(20260101);
  std::map<std::string, std::string> want;  // recorded path -> content
  for (int i = 0; i < 60; ++i) {
    std::string rel = "tree";
    int depth = rng() % 4;
    for (int d = 0; d < depth; ++d) rel += "/d" + std::to_string(rng() % 3);
    // The running number keeps every file name distinct, and every third file has no extension.
    rel += "/f" + std::to_string(i) + (i % 3 ? ".bin" : "");
    std::string data(rng() % 70000, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    WriteAll(Path("src/" + rel), data);
    want["/" + rel] = data;
  }
  ASSERT_TRUE(MkdirAll(Path("src/tree/empty/deeper")).ok());  // folders are not recorded
  auto out = Append({Path("src/tree")}, Path("out/t.bundle"), Path("work"), "", 0);
  ASSERT_TRUE(out.ok()) << out.error();
  auto header = ReadBundleHeader(*out);
  ASSERT_TRUE(header.ok()) << header.error();
  ASSERT_EQ(header->size(), want.size());
  // Depth first, names in byte order: the recorded order is sorted.
  std::vector<std::string> recorded;
  for (const auto& f : *header) recorded.push_back(f.path);
  // Comparing whole paths matches a walk by name here because folders start with d and files with
  // f. With a folder "a" beside "a.txt" the two orders would differ, as '.' sorts before '/'.
  EXPECT_TRUE(std::is_sorted(recorded.begin(), recorded.end()));

  auto files = Unappend(*out, Path("work"), Path("dst"), 0);
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), want.size());
  for (const auto& f : *files) {
    // Looked up with count first, because want[f.path] would quietly insert an empty entry for an
    // unknown path.
    ASSERT_TRUE(want.count(f.path)) << f.path;
    EXPECT_EQ(f.abs, Path("dst") + f.path);
    EXPECT_EQ(ReadAll(f.abs), want[f.path]) << f.path;
  }
  EXPECT_FALSE(Exists(Path("dst/tree/empty")));
}

TEST_F(BundleTest, BaseFolderAndSeveralPaths) {
  WriteAll(Path("cur/docs/x.txt"), "x");
  WriteAll(Path("cur/r.pdf"), "pdf");
  auto out = Append({Path("cur/docs"), Path("cur/r.pdf")}, Path("out/b"), Path("work"), Path("cur"), 0);
  ASSERT_TRUE(out.ok()) << out.error();
  auto h = ReadBundleHeader(*out);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].path, "/docs/x.txt");
  EXPECT_EQ((*h)[1].path, "/r.pdf");
}

TEST_F(BundleTest, TakenPathsGetFreeVariants) {
  WriteAll(Path("src/a.txt"), "new");
  // The bundle path itself.
  WriteAll(Path("out/x.tar.gz"), "old");
  auto out = Append({Path("src/a.txt")}, Path("out/x.tar.gz"), Path("work"), "", 0);
  ASSERT_TRUE(out.ok()) << out.error();
  // The number goes before the first dot, not the last, so a double extension such as .tar.gz
  // stays whole.
  EXPECT_EQ(*out, Path("out/x-1.tar.gz"));
  EXPECT_EQ(ReadAll(Path("out/x.tar.gz")), "old");

  // Extraction: a.txt taken -> a-1.txt; a-1.txt taken too -> a-2.txt.
  WriteAll(Path("dst/a.txt"), "1");
  WriteAll(Path("dst/a-1.txt"), "2");
  auto files = Unappend(*out, Path("work"), Path("dst"), 0);
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ((*files)[0].abs, Path("dst/a-2.txt"));
  EXPECT_EQ(ReadAll(Path("dst/a-2.txt")), "new");

  // A clash inside a folder moves that file (only) to a new top folder.
  WriteAll(Path("dst/docs/x.txt"), "old");
  WriteAll(Path("b.bundle"), RawBundle({{"/docs/x.txt", 1}, {"/docs/y.txt", 1}}, "XY"));
  files = Unappend(Path("b.bundle"), Path("work"), Path("dst"), 0);
  ASSERT_TRUE(files.ok()) << files.error();
  // Only the top folder is renamed, so x.txt keeps its name, while y.txt has no clash and still
  // joins the existing docs folder.
  EXPECT_EQ((*files)[0].abs, Path("dst/docs-1/x.txt"));
  EXPECT_EQ((*files)[1].abs, Path("dst/docs/y.txt"));

  // A trailing "-number" is counted up instead of getting a second suffix, but "-b" is no number,
  // so "a-b" becomes "a-b-1".
  struct Case {
    std::string taken, want;
  } names[] = {{"a-b", "a-b-1"}, {"a-b-7", "a-b-8"}, {"report.pdf", "report-1.pdf"}};
  for (const auto& c : names) {
    WriteAll(Path("v/" + c.taken), "");
    auto f = FreePath(Path("v"), c.taken);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, Path("v/" + c.want));
  }
}

TEST_F(BundleTest, EmptyBundles) {
  ASSERT_TRUE(MkdirAll(Path("src/only/folders")).ok());
  auto out = Append({Path("src/only")}, Path("e.bundle"), Path("work"), "", 0);
  ASSERT_TRUE(out.ok()) << out.error();
  // With no files the bundle is just the 8 header bytes with a count of zero.
  EXPECT_EQ(Hex(ReadAll(*out)), "00 04 00 00 00 00 00 00");
  auto files = Unappend(*out, Path("work"), Path("dst"), 0);
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_TRUE(files->empty());
  auto left = DirNotEmpty(Path("work"));
  ASSERT_TRUE(left.ok());
  EXPECT_FALSE(*left);
}

TEST_F(BundleTest, AppendRefusesWhatTheFormatCannotHold) {
  // A missing path fails before anything is written.
  auto out = Append({Path("nope")}, Path("m.bundle"), Path("work"), "", 0);
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(Exists(Path("m.bundle")));

  // 4 GiB: a sparse file of exactly 4,294,967,296 bytes.
  {
    int fd = ::open(Path("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data. The size is 2^32, one more than the low 32
    // bits of the size element can express, and those are the bits extraction relies on.
    ASSERT_EQ(::ftruncate(fd, 4294967296LL), 0);
    ::close(fd);
  }
  out = Append({Path("big")}, Path("big.bundle"), Path("work"), "", 0);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, utils::ErrorKind::kTooLarge);
  EXPECT_FALSE(Exists(Path("big.bundle")));
  ::unlink(Path("big").c_str());

  // 65,536 files.
  ASSERT_TRUE(MkdirAll(Path("many")).ok());
  // Empty files are enough, since the limit is on the count: 65,536 is one more than the 16-bit
  // count can hold. Each descriptor is closed at once so the loop does not run out of them.
  for (int i = 0; i < 65536; ++i) {
    int fd = ::open(Path("many/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  out = Append({Path("many")}, Path("many.bundle"), Path("work"), "", 0);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, utils::ErrorKind::kTooLarge);
  EXPECT_FALSE(Exists(Path("many.bundle")));
  // One fewer fits.
  ::unlink(Path("many/0").c_str());
  out = Append({Path("many")}, Path("many.bundle"), Path("work"), "", 0);
  ASSERT_TRUE(out.ok()) << out.error();
  auto h = ReadBundleHeader(*out);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->size(), 65535u);

  // The header refuses what it cannot record.
  EXPECT_FALSE(BundleHeader({File{"", std::string(65509, 'a'), 0}}).ok());
  // The record length has 16 bits. A path of 65,508 bytes needs no padding and gives 65,532, while
  // 65,509 is padded to 65,512 and gives 65,536, one too many.
  EXPECT_TRUE(BundleHeader({File{"", std::string(65508, 'a'), 0}}).ok());
  EXPECT_FALSE(BundleHeader(std::vector<File>(65536, File{"", "/a", 0})).ok());
}

TEST_F(BundleTest, HostileBundlesAreRefusedBeforeWriting) {
  std::string golden = Unhex(kGoldenHex);
  std::string bad_tag = golden;
  bad_tag[9] = 9;  // record type
  std::string bad_inner = golden;
  bad_inner[13] = 7;  // first inner element type
  ASSERT_EQ(::symlink("/", Path("escape").c_str()), 0);
  ASSERT_TRUE(MkdirAll(Path("dst")).ok());
  // The link points at a folder created just below, so a write through it would succeed and show
  // up as outside/x.txt.
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("dst/link").c_str()), 0);
  ASSERT_TRUE(MkdirAll(Path("outside")).ok());

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"parent escape", RawBundle({{"/ok.txt", 1}, {"/../x", 1}}, "ab")},
      {"deep parent escape", RawBundle({{"/a/../../x", 1}}, "a")},
      {"absolute-looking", RawBundle({{"//../etc/x", 1}}, "a")},
      {"through a symlink", RawBundle({{"/link/x.txt", 1}}, "a")},
      {"names the root", RawBundle({{"/", 1}}, "a")},
      {"NUL in path", RawBundle({{std::string("/a\0b", 4), 1}}, "a")},
      {"truncated contents", RawBundle({{"/a", 3}, {"/b", 3}}, "abcde")},
      {"truncated header", golden.substr(0, 20)},
      {"shorter than 8 bytes", golden.substr(0, 6)},
      {"wrong record type", bad_tag},
      {"wrong inner type", bad_inner},
  };
  for (const auto& c : cases) {
    std::string b = Path(std::string("h-") + c.name);
    WriteAll(b, c.bytes);
    auto files = Unappend(b, Path("work"), Path("dst"), 0);
    EXPECT_FALSE(files.ok()) << c.name;
    auto names = ListNames(Path("dst"), true);
    ASSERT_TRUE(names.ok());
    // The link made above is the only entry allowed in dst. This also covers bundles whose first
    // record is valid, such as /ok.txt before /../x: every record has to be checked before the
    // first file is created.
    EXPECT_EQ(*names, std::vector<std::string>{"link"}) << c.name << ": nothing may be written";
    EXPECT_FALSE(Exists(Path("outside/x.txt"))) << c.name;
    // From dst, both parent escapes would land on this path, one level above it.
    EXPECT_FALSE(Exists(Path("x"))) << c.name;
  }
  EXPECT_FALSE(Exists(Path("dst/a"))) << "a truncated bundle wrote its first file";
}

TEST_F(BundleTest, AppendFollowsFileLinksAndRefusesOthers) {
  WriteAll(Path("data/real.txt"), "real");
  ASSERT_EQ(::symlink(Path("data/real.txt").c_str(), Path("src-link.txt").c_str()), 0);
  auto out = Append({Path("src-link.txt")}, Path("l.bundle"), Path("work"), "", 0);
  ASSERT_TRUE(out.ok()) << out.error();
  auto h = ReadBundleHeader(*out);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].path, "/src-link.txt");
  // The size is that of the target's content, "real", while the recorded path above keeps the
  // link's own name.
  EXPECT_EQ((*h)[0].size, 4u);
  // A link to a folder is no file: refused before anything is written.
  ASSERT_EQ(::symlink(Path("data").c_str(), Path("dir-link").c_str()), 0);
  out = Append({Path("dir-link")}, Path("d.bundle"), Path("work"), "", 0);
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(Exists(Path("d.bundle")));
}

TEST_F(BundleTest, MoveFolderToDstPathAndDirNotEmpty) {
  ASSERT_TRUE(MkdirAll(Path("t/a/b")).ok());
  auto e = DirNotEmpty(Path("t"));
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(*e) << "only folders";
  WriteAll(Path("t/a/b/f"), "f");
  WriteAll(Path("t/keep"), "k");
  e = DirNotEmpty(Path("t"));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(*e);
  // A missing folder is an error, not an empty folder.
  EXPECT_FALSE(DirNotEmpty(Path("none")).ok());
  // Moving one file out leaves another file behind: the folder stays.
  ASSERT_TRUE(MoveFolderToDstPath(Path("t"), "a/b/f", Path("out/deep/f"), true).ok());
  EXPECT_EQ(ReadAll(Path("out/deep/f")), "f");
  EXPECT_TRUE(Exists(Path("t/keep")));
  // Once only folders remain, it goes.
  ASSERT_TRUE(MoveFolderToDstPath(Path("t"), "keep", Path("out/keep"), true).ok());
  EXPECT_FALSE(Exists(Path("t")));
  // The source folder was removed by the previous move, so there is nothing left to move and the
  // call has to fail.
  EXPECT_FALSE(MoveFolderToDstPath(Path("t"), "gone", Path("out/gone"), true).ok());
}

TEST_F(BundleTest, RateLimitedExtractionStillCorrect) {
  // The 17 extra bytes make the length odd, so copying in blocks of any even size ends with a
  // short one.
  std::string data(3 * 1024 * 1024 + 17, 'z');
  WriteAll(Path("src/big.bin"), data);
  auto out = Append({Path("src/big.bin")}, Path("r.bundle"), Path("work"), "", 64.0 * 1024 * 1024);
  ASSERT_TRUE(out.ok()) << out.error();
  auto files = Unappend(*out, Path("work"), Path("dst"), 64.0 * 1024 * 1024);
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(ReadAll(Path("dst/big.bin")), data);
}

}  // namespace
}  // namespace tarni::archive::store
