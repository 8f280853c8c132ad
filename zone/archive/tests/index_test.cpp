// The archive index against the MongoDB-wire test server
// (TARNI_TEST_MONGO_URI from scripts/services.sh env).
#include "zone/archive/index.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <set>

#include "utils/testing/test_env.h"

namespace tarni::zone::archive {
namespace {

// Each test gets its own collection, since the exact totals and set comparisons below hold only
// when no other test's documents are in it.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.uri = tarni::testing::RequireEnv("TARNI_TEST_MONGO_URI");
    s_.dbname = "tarni_test";
    s_.collection = tarni::testing::UniqueName("archive");
    auto idx = MongoIndex::Connect(s_);
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use idx_
    // without checking it for null.
    ASSERT_TRUE(idx.ok()) << idx.error();
    idx_ = std::move(*idx);
    ASSERT_TRUE(idx_->EnsureIndexes().ok());
  }

  public:
  // Public because the plain TEST below does not derive from the fixture and still calls it. Every
  // record carries the same file_id, so entries are told apart by path and filename alone.
  static tmsg::StorageFile Rec(const std::string& path, uint64_t size, const std::string& user = "u1",
                               const std::string& pkg = "p1", const std::string& ws = "ws01", int64_t t = 1700000000) {
    tmsg::StorageFile r;
    r.file_id = "0123456789abcdef01234567";
    r.package_id = pkg;
    r.project_id = ws;
    r.path = path;
    r.size = size;
    r.user_id = user;
    r.created_at = r.updated_at = tmsg::Rfc3339Time::FromUnix(t);
    return r;
  }

  protected:
  Status Record(const std::string& mnt, std::vector<tmsg::StorageFile> recs, BatchUndo* undo = nullptr) {
    BatchUndo local;
    tmsg::StorageFileAndMntPath b;
    b.mnt_path = mnt;
    b.storage_files = std::move(recs);
    return idx_->RecordBatch(b, undo ? undo : &local);
  }

  // Every document as "path|filename|folder".
  std::set<std::string> All() {
    // A set makes the comparison independent of the order in which the server returns documents.
    auto all = idx_->GetAll();
    EXPECT_TRUE(all.ok());
    std::set<std::string> out;
    for (const auto& d : *all) out.insert(d.path + "|" + d.filename + (d.is_folder ? "|d" : "|f"));
    return out;
  }

  // Kept after connecting because the duplicates test opens its own driver client on the same
  // database and collection.
  IndexSettings s_;
  std::unique_ptr<MongoIndex> idx_;
};

TEST(ArchiveIndexPaths, DocumentsAndFolderChains) {
  struct Case {
    std::string path, want_path, want_name;
    bool folder;
    std::vector<std::pair<std::string, std::string>> chain;
  };
  // Chains run from the outermost folder inwards, and the top segment yields no folder of its own.
  // A path ending in "/" is itself a folder and so closes its own chain. In ws01/b/x/b/ the name
  // b/ occurs twice, and only the holding path, /ws01/ or /ws01/b/x/, tells the two apart.
  const std::vector<Case> cases = {
      {"f.txt", "", "f.txt", false, {}},
      {"ws01/reports/q1.pdf", "ws01/reports/", "q1.pdf", false, {{"/ws01/", "reports/"}}},
      {"ws01/a/b/", "ws01/a/", "b/", true, {{"/ws01/", "a/"}, {"/ws01/a/", "b/"}}},
      {"ws01/b/x/b/", "ws01/b/x/", "b/", true, {{"/ws01/", "b/"}, {"/ws01/b/", "x/"}, {"/ws01/b/x/", "b/"}}},
      {"ws01/a/b/f", "ws01/a/b/", "f", false, {{"/ws01/", "a/"}, {"/ws01/a/", "b/"}}},
  };
  for (const auto& c : cases) {
    MongoFS d = ToMongoFS(IndexTest::Rec(c.path, 5), "/mnt/");
    EXPECT_EQ(d.path, c.want_path) << c.path;
    EXPECT_EQ(d.filename, c.want_name) << c.path;
    EXPECT_EQ(d.is_folder, c.folder) << c.path;
    auto chain = GetFolderCombination(c.path);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : chain) got.emplace_back(f.path, f.last_folder);
    EXPECT_EQ(got, c.chain) << c.path;
  }
  EXPECT_EQ(ToStorageFile(ToMongoFS(IndexTest::Rec("ws01/a/f", 7), "/mnt/")).path, "/mnt/ws01/a/f");
}

TEST_F(IndexTest, BatchWritesEachFolderOnceAndMountPathForms) {
  // The second pass sends the same files with the mount path lacking its final slash; it has to
  // resolve to the same entries.
  for (std::string mnt : {"/data/archive/", "/data/archive"}) {
    SCOPED_TRACE(mnt);
    ASSERT_TRUE(Record(mnt, {Rec("ws01/a/b/f1", 1), Rec("ws01/a/b/f2", 2), Rec("ws01/a/b/f3", 3)}).ok());
    EXPECT_EQ(All(), (std::set<std::string>{"ws01/a/b/|f1|f", "ws01/a/b/|f2|f", "ws01/a/b/|f3|f", "ws01/|a/|d",
                                            "ws01/a/|b/|d"}));
    auto all = idx_->GetAll();
    ASSERT_TRUE(all.ok());
    // All() would merge equal entries, whereas this vector keeps copies, so the count of three
    // files plus a/ and b/ is what exposes an added document.
    EXPECT_EQ(all->size(), 5u);  // the second mount-path form rewrote, not added
    for (const auto& d : *all) {
      EXPECT_EQ(d.mnt_path, "/data/archive/");
      if (d.is_folder) EXPECT_EQ(d.size, 0u);
    }
  }
}

TEST_F(IndexTest, SecondReportReplacesKeepingTheIdWhoeverReports) {
  ASSERT_TRUE(Record("/m/", {Rec("ws01/a/f", 10, "u1")}).ok());
  auto before = idx_->GetAll();
  ASSERT_TRUE(before.ok());
  std::string id;
  for (const auto& d : *before)
    if (d.filename == "f") id = d.id;
  // First the same user reports a new size, then another user does; both must land on the document
  // whose id was taken above.
  for (const auto& [user, size] : std::vector<std::pair<std::string, uint64_t>>{{"u1", 20}, {"u2", 30}}) {
    ASSERT_TRUE(Record("/m/", {Rec("ws01/a/f", size, user)}).ok());
    auto after = idx_->GetAll();
    ASSERT_TRUE(after.ok());
    // The file and its folder a/; ws01 has no document.
    ASSERT_EQ(after->size(), 2u);
    for (const auto& d : *after)
      if (d.filename == "f") {
        EXPECT_EQ(d.id, id);
        EXPECT_EQ(d.size, size);
        EXPECT_EQ(d.user_id, user);
      }
  }
}

TEST_F(IndexTest, UndoTakesBackOnlyThisBatch) {
  // An earlier good batch of the same package, with a shared folder.
  ASSERT_TRUE(Record("/m/", {Rec("ws01/a/f1", 1)}).ok());
  // Only the second batch's undo record is kept, so what the first batch inserted is unknown to
  // UndoBatch.
  BatchUndo undo;
  ASSERT_TRUE(Record("/m/", {Rec("ws01/a/f2", 2), Rec("ws01/a/new/f3", 3)}, &undo).ok());
  EXPECT_EQ(undo.file_ids.size(), 2u);
  ASSERT_EQ(undo.folders.size(), 1u);  // a/ existed; new/ is this batch's
  ASSERT_TRUE(idx_->UndoBatch(undo).ok());
  EXPECT_EQ(All(), (std::set<std::string>{"ws01/a/|f1|f", "ws01/|a/|d"}));
}

TEST_F(IndexTest, DeleteByPathCascadesOverEmptiedFolders) {
  ASSERT_TRUE(Record("/m/", {Rec("ws01/a/b/only", 1)}).ok());
  // With its only file gone b/ is empty, and removing b/ empties a/, so the cascade clears both.
  // The mount path is given without its slash here and with it below.
  ASSERT_TRUE(idx_->DeleteFileByPath("/m", "ws01/a/b/", "only").ok());
  EXPECT_TRUE(All().empty());

  ASSERT_TRUE(Record("/m/", {Rec("ws01/a/b/only", 1), Rec("ws01/a/keep", 1)}).ok());
  // The climb stops after b/, because a/ still holds keep.
  ASSERT_TRUE(idx_->DeleteFileByPath("/m/", "ws01/a/b/", "only").ok());
  EXPECT_EQ(All(), (std::set<std::string>{"ws01/a/|keep|f", "ws01/|a/|d"}));
}

TEST_F(IndexTest, ListingSearchPagingAndSort) {
  std::vector<tmsg::StorageFile> recs;
  // Names f100 to f134 all have three digits, so text order, numeric order and time order agree,
  // and the sort checks below can share the same files.
  for (int i = 0; i < 35; ++i) recs.push_back(Rec("ws01/" + std::string(1, 'a') + "/f" + std::to_string(100 + i), 1, "u1", "p1", "ws01", 1700000000 + i));
  ASSERT_TRUE(Record("/m/", recs).ok());
  // Two decoys for the searches: a name full of pattern characters, and a workspace whose name
  // merely begins with ws01.
  ASSERT_TRUE(Record("/m/", {Rec("ws01/x/we(ird*name", 1), Rec("ws012/a/f100", 1)}).ok());

  struct Case {
    int64_t offset, size;
    size_t want;
  };
  // A last page of 5, an offset past the end, and an offset exactly at the end. The total stays 35
  // throughout, whatever the page holds.
  for (const auto& c : std::vector<Case>{{0, 30, 30}, {30, 30, 5}, {40, 30, 0}, {35, 1, 0}}) {
    auto p = idx_->ListDir("ws01/a/", "updated_at", -1, c.offset, c.size);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->total, 35);
    EXPECT_EQ(p->docs.size(), c.want) << c.offset;
  }
  auto newest = idx_->ListDir("ws01/a/", "updated_at", -1, 0, 1);
  EXPECT_EQ(newest->docs.at(0).filename, "f134");
  auto az = idx_->ListDir("ws01/a/", "filename", 1, 0, 2);
  EXPECT_EQ(az->docs.at(0).filename, "f100");
  auto za = idx_->ListDir("ws01/a/", "filename", -1, 0, 2);
  EXPECT_EQ(za->docs.at(0).filename, "f134");
  EXPECT_FALSE(idx_->ListDir("ws01/a/", "filename", 1, -1, 2).ok());
  EXPECT_FALSE(idx_->ListDir("ws01/a/", "filename", 1, 0, -2).ok());

  // The keyword must match literally and without regard to case; read as a regular expression, its
  // unclosed parenthesis would be invalid.
  auto lit = idx_->Search("ws01", "(IRD*", "filename", 1, 0, 30);
  ASSERT_TRUE(lit.ok());
  ASSERT_EQ(lit->total, 1);
  EXPECT_EQ(lit->docs[0].filename, "we(ird*name");
  auto sub = idx_->Search("ws01", "f100", "filename", 1, 0, 30);
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(sub->total, 1);  // not the one under ws012/
  EXPECT_EQ(sub->docs[0].path, "ws01/a/");
}

TEST_F(IndexTest, ExpansionTotalsAndDuplicates) {
  ASSERT_TRUE(Record("/m/", {Rec("ws01/a/f1", 10), Rec("ws01/a/b/f2", 20), Rec("ws01/c/f3", 40, "u1", "p2", "ws01")}).ok());
  ASSERT_TRUE(Record("/m/", {Rec("ws02/a/g", 5, "u1", "p3", "ws02")}).ok());
  // a/ expands through its subfolder to f1 and f2, 10 + 20, and c/f3 adds 40, giving 70. The
  // missing path adds nothing and is no error.
  auto x = idx_->GetArchives("ws01", {"a/", "c/f3", "missing/"});
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->total_size, 70u);
  ASSERT_EQ(x->result.size(), 3u);
  for (const auto& d : x->result) EXPECT_FALSE(d.is_folder);

  struct Case {
    std::vector<std::string> ids;
    int64_t want;
  };
  // An empty id list must total 0 rather than the whole collection.
  for (const auto& c : std::vector<Case>{{{}, 0}, {{"nothing"}, 0}, {{"ws01"}, 70}, {{"ws01", "ws02"}, 75}}) {
    auto t = idx_->GetWorkspacesArchiveTotalSize(c.ids);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, c.want);
  }

  // Two concurrent reports can both insert (no lock guards the test and
  // the write): three copies put in directly, past the write path.
  mongoc_client_t* cl = mongoc_client_new(s_.uri.c_str());
  ASSERT_NE(cl, nullptr);
  mongoc_collection_t* coll = mongoc_client_get_collection(cl, s_.dbname.c_str(), s_.collection.c_str());
  for (int i = 0; i < 3; ++i) {
    bson_t* doc = BCON_NEW("path", BCON_UTF8("ws01/d/"), "filename", BCON_UTF8("dup"), "is_folder", BCON_BOOL(false));
    bson_error_t e;
    // Accepted only while the server does not enforce uniqueness on (path, filename). The driver
    // does not take ownership of the document, hence the destroy on each turn.
    EXPECT_TRUE(mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &e)) << e.message;
    bson_destroy(doc);
  }
  // The collection handle depends on its client, so it is released first.
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(cl);
  ASSERT_TRUE(idx_->RemoveDuplicatePathInDir("").ok());
  EXPECT_EQ(All().count("ws01/d/|dup|f"), 1u);
}

TEST(ArchiveIndexConnect, EmptySettingsAndUnreachableServer) {
  IndexSettings s;
  s.collection.clear();
  auto a = MongoIndex::Connect(s);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "please define mongoURI, collectionName and dbName");
  // Restores the collection name, so that the next failure can come only from the server.
  s = IndexSettings{};
  // The short selection timeout makes the failure come quickly instead of after the driver's much
  // longer default. Creating a driver client contacts no server, so Connect has to do a round trip
  // to notice.
  s.uri = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300";
  EXPECT_FALSE(MongoIndex::Connect(s).ok());
}

}  // namespace
}  // namespace tarni::zone::archive
