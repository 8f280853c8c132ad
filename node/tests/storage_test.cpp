// The file-system entry: folders per storage mode, paths that leave the
// mount, removal with the pruning of emptied folders.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "node/service/deletion.h"
#include "node/service/s3_cache.h"
#include "node/service/storage.h"
#include "node/service/ubex_run.h"
#include "utils/utils/path/path.h"

namespace tarni::node::service {
namespace {

namespace fs = std::filesystem;

class FsEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarni-node-fs-XXXXXX";
    root_ = mkdtemp(tmpl);
    mnt_ = root_ / "mnt";
    fs::create_directories(mnt_);
    auto e = FileSystemEntry::New("disk", "fs", mnt_.string(), 1);
    ASSERT_TRUE(e.ok());
    e_ = *e;
    e_->OnPackageRemoved([this](const std::string& p) { removed_pkgs_.push_back(p); });
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  static msg::FileInfo File(int mode, std::string pkg, std::string path = "", std::string name = "f.bin") {
    msg::FileInfo f;
    f.id = "5f1a2b3c4d5e6f7a8b9c0d1e";
    f.package_id = std::move(pkg);
    f.storage_mode = mode;
    f.profile.path = std::move(path);
    f.profile.name = std::move(name);
    return f;
  }
  fs::path root_, mnt_;
  std::shared_ptr<FileSystemEntry> e_;
  std::vector<std::string> removed_pkgs_;
};

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b", "/a/b"}, {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../..", "/"}, {"", "/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_TRUE(utils::path::Inside("/m", "/m/a", true));
  EXPECT_FALSE(utils::path::Inside("/m", "/m", true));
  EXPECT_TRUE(utils::path::Inside("/m", "/m", false));
  EXPECT_FALSE(utils::path::Inside("/m", "/mx/a", false));
}

TEST(SegmentSize, LastTakesTheRest) {
  msg::FileInfo f;
  f.num_segs = 3;
  f.seg_avg_size = 4;
  f.profile.size = 10;
  EXPECT_EQ(SegmentSize(f, 0), 4u);
  EXPECT_EQ(SegmentSize(f, 1), 4u);
  EXPECT_EQ(SegmentSize(f, 2), 2u);
  EXPECT_EQ(SegmentSize(f, 3), 0u);
  EXPECT_EQ(SegmentSize(f, -1), 0u);
}

TEST_F(FsEntryTest, LayoutsPerStorageMode) {
  auto f0 = File(0, "P");
  EXPECT_EQ(e_->BuildStoragePath(f0), "P/5f1a2b3c4d5e6f7a8b9c0d1e");
  auto w0 = e_->PrepareWritePath(f0);
  ASSERT_TRUE(w0.ok());
  EXPECT_EQ(*w0, (mnt_ / "P/5f1a2b3c4d5e6f7a8b9c0d1e").string());
  EXPECT_TRUE(fs::is_directory(*w0));
  auto f1 = File(1, "P", "a//b/", "n.bin");
  EXPECT_EQ(e_->BuildStoragePath(f1), "P/a/b/n.bin");
  auto w1 = e_->PrepareWritePath(f1);
  ASSERT_TRUE(w1.ok());
  EXPECT_EQ(*w1, (mnt_ / "P/a/b").string());
  // An empty folder part writes into the package folder.
  auto w2 = e_->PrepareWritePath(File(2, "P", ""));
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(*w2, (mnt_ / "P").string());
}

TEST_F(FsEntryTest, PathsLeavingTheMountAreRefused) {
  for (auto f : {File(1, "P", "../../x"), File(0, "../.."), File(1, "..", "")}) {
    EXPECT_FALSE(e_->PrepareWritePath(f).ok()) << f.package_id << " " << f.profile.path;
    EXPECT_FALSE(e_->PrepareReadPath(f).ok());
  }
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

// Removal targets that are empty or climb out remove nothing.
TEST_F(FsEntryTest, RemovalRefusesEmptyAndTraversal) {
  Touch(mnt_ / "P/keep");
  Touch(root_ / "outside/keep");
  struct Case {
    std::string path, pkg, id;
  } cases[] = {{"", "P", "5f1a2b3c4d5e6f7a8b9c0d1e"},
               {"P/5f1a2b3c4d5e6f7a8b9c0d1e", "P", ""},
               {"..", "", "5f1a2b3c4d5e6f7a8b9c0d1e"},
               {"P/..", "", "5f1a2b3c4d5e6f7a8b9c0d1e"},
               {"../outside", "", "5f1a2b3c4d5e6f7a8b9c0d1e"},
               {"P/x", "../outside", "5f1a2b3c4d5e6f7a8b9c0d1e"},
               {"/", "P", "5f1a2b3c4d5e6f7a8b9c0d1e"}};
  for (const auto& c : cases) {
    msg::StorageUrl u{"fs", "z", "n", "disk", c.path};
    auto f = File(0, c.pkg);
    f.id = c.id;
    EXPECT_FALSE(e_->RemoveFile(u, f).ok()) << c.path << " " << c.pkg;
  }
  EXPECT_TRUE(fs::exists(mnt_ / "P/keep"));
  EXPECT_TRUE(fs::exists(root_ / "outside/keep"));
  EXPECT_TRUE(removed_pkgs_.empty());
}

TEST_F(FsEntryTest, RemovalPrunesEmptiedFolders) {
  // Mode 0: the segment folder goes, and the package folder with it.
  Touch(mnt_ / "P/F/F-1");
  ASSERT_TRUE(e_->RemoveFile({"fs", "z", "n", "disk", "P/F"}, File(0, "P")).ok());
  EXPECT_FALSE(fs::exists(mnt_ / "P"));
  EXPECT_TRUE(fs::exists(mnt_));
  // Mode 1: b and a go, the package folder that holds another file stays.
  Touch(mnt_ / "Q/a/b/n.bin");
  Touch(mnt_ / "Q/a/b/.n.bin.rbm");
  Touch(mnt_ / "Q/other.bin");
  fs::create_directories(mnt_ / "Q/a/empty/deeper");
  ASSERT_TRUE(e_->RemoveFile({"fs", "z", "n", "disk", "Q/a/b/n.bin"}, File(1, "Q", "a/b", "n.bin")).ok());
  EXPECT_FALSE(fs::exists(mnt_ / "Q/a"));
  EXPECT_TRUE(fs::exists(mnt_ / "Q/other.bin"));
  // Climbing stops at the first folder that still holds a file.
  Touch(mnt_ / "R/a/b/n.bin");
  Touch(mnt_ / "R/a/sub/file");
  ASSERT_TRUE(e_->RemoveFile({"fs", "z", "n", "disk", "R/a/b/n.bin"}, File(1, "R", "a/b", "n.bin")).ok());
  EXPECT_FALSE(fs::exists(mnt_ / "R/a/b"));
  EXPECT_TRUE(fs::exists(mnt_ / "R/a/sub/file"));
  // No package: only up to the mount.
  Touch(mnt_ / "x/y/n.bin");
  ASSERT_TRUE(e_->RemoveFile({"fs", "z", "n", "disk", "x/y/n.bin"}, File(1, "", "x/y", "n.bin")).ok());
  EXPECT_FALSE(fs::exists(mnt_ / "x"));
  EXPECT_TRUE(fs::exists(mnt_));
  EXPECT_EQ(removed_pkgs_, (std::vector<std::string>{"P", "Q", "R"}));
}

// Pruning goes folder by folder with rmdir: a folder holding a file, however
// deep, is never removed.
TEST(DeleteEmptyFolder, OnlyEmptyTreesGo) {
  char tmpl[] = "/tmp/tarni-node-prune-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "e/a/b");
  fs::create_directories(root / "e/c");
  auto r = DeleteEmptyFolder((root / "e").string());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(root / "e"));
  fs::create_directories(root / "f/a/b");
  std::ofstream(root / "f/a/b/late") << "x";
  r = DeleteEmptyFolder((root / "f").string());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(root / "f/a/b/late"));
  fs::remove_all(root);
}

// Object-storage removal: the cache files of the file id only, removed in
// process; ids and paths that would widen the removal remove nothing.
// An entry that answers CanSave and FreeSize as told, counting the
// questions (an s3 entry's room is its cache's, whatever its bucket has).
class ToldEntry : public StorageEntry {
 public:
  ToldEntry(std::string name, uint64_t room, uint64_t free) : name_(std::move(name)), room(room), free(free) {}
  const std::string& Name() const override { return name_; }
  const std::string& Type() const override { return type_; }
  uint64_t TotalSize() const override { return free; }
  uint64_t FreeSize() const override { return free; }
  std::string String() const override { return name_; }
  bool CanSave(uint64_t size) const override {
    ++asked;
    return room.load() >= size;
  }
  std::atomic<uint64_t> room;
  uint64_t free;
  mutable std::atomic<int> asked{0};

 private:
  std::string name_, type_ = "s3";
};

TEST(FindEntry, CursorStaysOnTheEntryThatFitsAndAsksEachEntry) {
  StorageMng none;
  EXPECT_EQ(none.FindEntry(1), nullptr);

  StorageMng m;
  // A: a bucket with room but a full cache; B: nothing; C: an empty cache
  // before a bucket that reports little free space.
  auto a = std::make_shared<ToldEntry>("A", 0, 1ull << 40);
  auto b = std::make_shared<ToldEntry>("B", 0, 0);
  auto c = std::make_shared<ToldEntry>("C", 100, 10);
  for (const auto& e : {a, b, c}) m.Add(e);
  EXPECT_EQ(m.FindEntry(50), c) << "judged by CanSave, not by the free space";
  EXPECT_EQ(a->asked.load(), 1);
  EXPECT_EQ(b->asked.load(), 1);
  // The cursor stays on C: the next search asks C first and no one else.
  EXPECT_EQ(m.FindEntry(50), c);
  EXPECT_EQ(a->asked.load(), 1);
  EXPECT_EQ(b->asked.load(), 1);
  // C full, A has room again: the search moves on and wraps around.
  c->room = 0;
  a->room = 100;
  EXPECT_EQ(m.FindEntry(50), a);
  EXPECT_EQ(c->asked.load(), 3);
  EXPECT_EQ(m.FindEntry(50), a);
  EXPECT_EQ(b->asked.load(), 1) << "A is first again";
  // Nothing fits: every entry asked once, none found.
  a->room = 0;
  EXPECT_EQ(m.FindEntry(50), nullptr);
  EXPECT_EQ(a->asked.load(), 4);
  EXPECT_EQ(b->asked.load(), 2);
  EXPECT_EQ(c->asked.load(), 4);
}

// Searches at once take turns on the shared cursor: each finds the one
// entry that fits.
TEST(FindEntry, ConcurrentSearchesShareTheCursor) {
  StorageMng m;
  std::vector<std::shared_ptr<ToldEntry>> entries;
  for (int i = 0; i < 5; ++i) {
    entries.push_back(std::make_shared<ToldEntry>("e" + std::to_string(i), i == 3 ? 100 : 0, 0));
    m.Add(entries.back());
  }
  std::atomic<int> ready{0}, right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 50; ++t)
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < 50) std::this_thread::yield();
      if (m.FindEntry(10) == entries[3]) ++right;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 50);
  // Only the first search walked past the others.
  EXPECT_EQ(entries[0]->asked.load(), 1);
}

// A stopped upload into the object-storage entry leaves its partial
// segment and its resume file in the cache: the removal of the file takes
// both, and their rows, and nothing of another file.
TEST(S3EntryRemoval, PartialSegmentsAndResumeFilesGo) {
  char tmpl[] = "/tmp/tarni-node-s3p-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  auto d = utils::db::Database::Open("sqlite3", (root / "node.db").string(), {.quiet = true});
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(CreateS3CacheTable(**d).ok());
  auto e = S3Entry::New("b", (root / "bucket").string(), (root / "cache").string(), "", d->get());
  ASSERT_TRUE(e.ok());
  const std::string id = "5f1a2b3c4d5e6f7a8b9c0d1e", other = "6f1a2b3c4d5e6f7a8b9c0d1e";
  msg::FileInfo f;
  f.id = id;
  f.package_id = "abc";
  f.num_segs = 3;
  f.seg_start_no = 1;
  f.seg_avg_size = 100;
  f.profile.size = 250;
  auto touch = [](const fs::path& p) { std::ofstream(p) << "partial"; };
  for (const std::string& n : {id + "-2", "." + id + "-2.rbm", "." + id + "-3.rbm", other + "-1", "." + other + "-1.rbm",
                               "." + id + "-x.rbm"})
    touch(root / "cache" / n);
  ASSERT_TRUE((*e)->AddRecord(f, id + "-2").ok());
  auto g = f;
  g.id = other;
  ASSERT_TRUE((*e)->AddRecord(g, other + "-1").ok());
  ASSERT_TRUE((*e)->RemoveFile({"s3", "z", "n", "b", "cba/" + id}, f).ok());
  std::set<std::string> left;
  for (const auto& x : fs::directory_iterator(root / "cache")) left.insert(x.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{other + "-1", "." + other + "-1.rbm", "." + id + "-x.rbm"}));
  EXPECT_EQ((*e)->CacheUsedSize(), 100u) << "only the other file's segment is counted";
  fs::remove_all(root);
}

TEST(S3EntryRemoval, TargetsStayBelowTheirFolders) {
  char tmpl[] = "/tmp/tarni-node-s3-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  auto e = S3Entry::New("b", (root / "bucket").string(), (root / "cache").string());
  ASSERT_TRUE(e.ok());
  const std::string id = "5f1a2b3c4d5e6f7a8b9c0d1e";
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  touch(root / "cache" / (id + "-1"));
  touch(root / "cache" / (id + "-2"));
  touch(root / "cache" / (id + "-x"));
  touch(root / "cache" / "other-1");
  touch(root / "bucket/cba/" / id / (id + "-1"));
  touch(root / "bucket/zyx/keep");
  msg::FileInfo f;
  f.id = id;
  f.package_id = "abc";
  struct Case {
    std::string id, path;
  } bad[] = {{"", "cba/" + id}, {"*", "cba/" + id}, {"../cache", "cba/" + id}, {id, ""}, {id, ".."}, {id, "../cache"}};
  for (const auto& c : bad) {
    auto g = f;
    g.id = c.id;
    EXPECT_FALSE((*e)->RemoveFile({"s3", "z", "n", "b", c.path}, g).ok()) << c.id << " " << c.path;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "cache"), fs::directory_iterator()), 4);
  ASSERT_TRUE((*e)->RemoveFile({"s3", "z", "n", "b", "cba/" + id}, f).ok());
  EXPECT_FALSE(fs::exists(root / "cache" / (id + "-1")));
  EXPECT_FALSE(fs::exists(root / "cache" / (id + "-2")));
  EXPECT_TRUE(fs::exists(root / "cache" / (id + "-x")));
  EXPECT_TRUE(fs::exists(root / "cache/other-1"));
  EXPECT_FALSE(fs::exists(root / "bucket/cba"));
  EXPECT_TRUE(fs::exists(root / "bucket/zyx/keep"));
  fs::remove_all(root);
}

// Whole files go to the bucket once every segment's marker is there.
TEST(S3EntryMarkers, CopyAfterTheLastSegment) {
  char tmpl[] = "/tmp/tarni-node-s3m-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  auto e = S3Entry::New("b", (root / "bucket").string(), (root / "cache").string());
  ASSERT_TRUE(e.ok());
  msg::FileInfo f;
  f.id = "5f1a2b3c4d5e6f7a8b9c0d1e";
  f.package_id = "abc123";
  f.storage_mode = 1;
  f.num_segs = 3;
  f.seg_start_no = 1;
  f.profile.path = "d";
  f.profile.name = "n.bin";
  auto dir = (*e)->PrepareWritePath(f);
  ASSERT_TRUE(dir.ok());
  std::ofstream(*dir + "/n.bin") << "whole";
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE((*e)->SegmentUploadOK(f.id + "-" + std::to_string(i), f).ok());
  EXPECT_FALSE(fs::exists(root / "bucket/321cba/d/n.bin"));
  ASSERT_TRUE((*e)->SegmentUploadOK(f.id + "-3", f).ok());
  std::ifstream in(root / "bucket/321cba/d/n.bin");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "whole");
  EXPECT_FALSE(fs::exists(*dir));
  fs::remove_all(root);
}

// The s3_cache rows of an object-storage entry: one per segment (mode 0)
// or file (modes 1 and 2), the first size kept, summed per cache folder as
// the cache use; a row goes with its cache copy and stays while a failed
// bucket copy keeps the cache copy; a removal drops the file's rows only.
class S3CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarni-node-s3c-XXXXXX";
    root_ = mkdtemp(tmpl);
    auto d = utils::db::Database::Open("sqlite3", (root_ / "node.db").string(), {.quiet = true});
    ASSERT_TRUE(d.ok()) << d.error().message;
    db_ = std::move(*d);
    ASSERT_TRUE(CreateS3CacheTable(*db_).ok());
    ASSERT_TRUE(CreateS3CacheTable(*db_).ok());  // again at the next start
    auto e = S3Entry::New("b", (root_ / "bucket").string(), (root_ / "cache").string(), (root_ / "tmp").string(),
                          db_.get());
    ASSERT_TRUE(e.ok());
    e_ = *e;
    e_->SetRetryWait(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  msg::FileInfo File(int mode, std::string id = "5f1a2b3c4d5e6f7a8b9c0d1e") const {
    msg::FileInfo f;
    f.id = std::move(id);
    f.package_id = "abc123";
    f.storage_mode = mode;
    f.num_segs = 3;
    f.seg_start_no = 1;
    f.seg_avg_size = 1000;
    f.profile.size = 2500;
    f.profile.path = "d";
    f.profile.name = "n.bin";
    return f;
  }
  std::vector<std::pair<std::string, int64_t>> Rows() const {
    std::vector<std::pair<std::string, int64_t>> out;
    auto rows = db_->Query("SELECT resource_id, size FROM s3_cache ORDER BY resource_id");
    EXPECT_TRUE(rows.ok());
    if (rows.ok())
      for (const auto& r : *rows) out.emplace_back(r.Str(0), r.Int64(1));
    return out;
  }
  using RowList = std::vector<std::pair<std::string, int64_t>>;
  fs::path root_;
  std::unique_ptr<utils::db::Database> db_;
  std::shared_ptr<S3Entry> e_;
};

TEST_F(S3CacheTest, RecordsAndCacheUse) {
  auto f = File(0);
  const std::string s1 = f.id + "-1", s3 = f.id + "-3";
  ASSERT_TRUE(e_->AddRecord(f, s1).ok());
  ASSERT_TRUE(e_->AddRecord(f, s3).ok());
  auto bigger = f;
  bigger.seg_avg_size = 9999;
  ASSERT_TRUE(e_->AddRecord(bigger, s1).ok());  // the first size stays
  auto whole = File(1, "6f1a2b3c4d5e6f7a8b9c0d1e");
  ASSERT_TRUE(e_->AddRecord(whole, whole.id + "-2").ok());
  EXPECT_EQ(Rows(), (RowList{{s1, 1000}, {s3, 500}, {whole.id, 2500}}));
  EXPECT_EQ(e_->CacheUsedSize(), 4000u);
  EXPECT_FALSE(e_->AddRecord(f, "other-1").ok());
  // Another entry's cache folder counts on its own.
  auto other = S3Entry::New("b2", (root_ / "bucket2").string(), (root_ / "cache2").string(), "", db_.get());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->CacheUsedSize(), 0u);
  ASSERT_TRUE(e_->DelRecord(whole, "").ok());
  EXPECT_EQ(e_->CacheUsedSize(), 1500u);
}

TEST_F(S3CacheTest, RowsGoWithTheCacheCopy) {
  auto f = File(0);
  const std::string s1 = f.id + "-1", s2 = f.id + "-2";
  for (const auto& s : {s1, s2}) {
    std::ofstream(root_ / "cache" / s) << "seg";
    ASSERT_TRUE(e_->AddRecord(f, s).ok());
  }
  // The bucket cannot take segment 2: a folder stands where it would go.
  fs::create_directories(root_ / "bucket/321cba" / f.id / s2);
  ASSERT_TRUE(e_->SegmentUploadOK(s1, f).ok());
  EXPECT_FALSE(e_->SegmentUploadOK(s2, f).ok());
  EXPECT_FALSE(fs::exists(root_ / "cache" / s1));
  EXPECT_TRUE(fs::exists(root_ / "cache" / s2));
  EXPECT_EQ(Rows(), (RowList{{s2, 1000}}));

  // Whole files: the row goes after the last marker, with the copy (mode
  // 1) or as the archive takes the file (mode 2).
  for (int mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    auto w = File(mode, mode == 1 ? "7f1a2b3c4d5e6f7a8b9c0d1e" : "8f1a2b3c4d5e6f7a8b9c0d1e");
    auto dir = e_->PrepareWritePath(w);
    ASSERT_TRUE(dir.ok());
    std::ofstream(*dir + "/n.bin") << "whole";
    ASSERT_TRUE(e_->AddRecord(w, w.id + "-1").ok());
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(e_->SegmentUploadOK(w.id + "-" + std::to_string(i), w).ok());
    EXPECT_EQ(Rows().size(), 2u);
    ASSERT_TRUE(e_->SegmentUploadOK(w.id + "-3", w).ok());
    EXPECT_EQ(Rows(), (RowList{{s2, 1000}}));
  }

  // A removal of the file drops the rows of its segments, no other file's.
  auto g = File(0, "9f1a2b3c4d5e6f7a8b9c0d1e");
  ASSERT_TRUE(e_->AddRecord(g, g.id + "-1").ok());
  ASSERT_TRUE(e_->RemoveFile({"s3", "z", "n", "b", "321cba/" + f.id}, f).ok());
  EXPECT_FALSE(fs::exists(root_ / "cache" / s2));
  EXPECT_EQ(Rows(), (RowList{{g.id + "-1", 1000}}));
}

// A package is noted once; rows of 180 days or more go at a purge.
TEST(DeletionTable, OnceAndPurged) {
  char tmpl[] = "/tmp/tarni-node-del-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  auto db = utils::db::Database::Open("sqlite3", (root / "node.db").string(), {});
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto& d = **db;
  ASSERT_TRUE(CreateDeletionTable(d).ok());
  ASSERT_TRUE(CreateDeletion(d, "pkgA", "pkg", false).ok());
  ASSERT_TRUE(d.Exec("UPDATE deletion SET create_at=datetime('now','-200 days')").ok());
  ASSERT_TRUE(CreateDeletion(d, "pkgA", "pkg", false).ok());  // kept as it is
  auto rows = d.Query("SELECT resource_id, resource_type FROM deletion");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Str(1), "pkg");
  ASSERT_TRUE(CreateDeletion(d, "pkgB", "pkg", true).ok());
  rows = d.Query("SELECT resource_id FROM deletion");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Str(0), "pkgB");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarni::node::service
