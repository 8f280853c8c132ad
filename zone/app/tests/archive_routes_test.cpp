// The archive routes and the index-keeping relays of the real zone program,
// with the MongoDB-wire test server, MariaDB and Redis, a stand-in node and
// a stand-in transfer service.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <set>

#include "zone/app/tests/zone_peers.h"

namespace tarni::zone::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Credentials for the signed routes: a token naming the test zone's own id.
Headers McAuth() { return {{"Authorization", "Bearer " + ZoneToken(kZoneId)}}; }
// The relays under /nodes that these tests call take this header instead of a zone token.
Headers ServiceKey() { return {{"x-tarni-service-key", "test-service-key"}}; }

// One stored file as it is reported. The workspace argument sets ProjectId only, so a caller must
// start the path with the same workspace. FileId is the same in every record, so tests tell files
// apart by path.
json Rec(const std::string& path, uint64_t size, const std::string& user = "u1", const std::string& pkg = "p1",
         const std::string& ws = "ws01", const std::string& at = "2026-01-01T00:00:00Z") {
  return {{"Id", 0},       {"FileId", "0123456789abcdef01234567"}, {"PackageId", pkg}, {"ProjectId", ws},
          {"Path", path},  {"Size", size}, {"UserId", user}, {"CreatedAt", at}, {"UpdatedAt", at},
          {"DeletedAt", "0001-01-01T00:00:00Z"}};
}

// The mount path applies to the whole batch; record paths are relative to it, so ws01/a/f1 stands
// for /mnt/arch/ws01/a/f1.
json Batch(const std::string& mnt, std::vector<json> recs) {
  return {{"MntPath", mnt}, {"StorageFiles", recs}};
}

struct ArchiveZone {
  TransferStandIn t{"mc1"};
  ZoneEnv e{"mysql"};
  std::string uri = tarni::testing::RequireEnv("TARNI_TEST_MONGO_URI");
  std::string collection = tarni::testing::UniqueName("zarch");

  explicit ArchiveZone(bool use_mongo = true) {
    e.profile["api"]["trusted_proxies"] = "127.0.0.1";
    // Only this switch turns the index off; the connection settings are written either way.
    e.profile["db"]["use_mongo"] = use_mongo ? "true" : "false";
    e.profile["db"]["uri"] = uri;
    e.profile["db"]["mongo_dbname"] = "tarni_test";
    e.profile["db"]["collection"] = collection;
    AddManageCenter(e, "mc1", t.url);
    // Must come last: the program reads its profile and the manage centers while it starts.
    e.StartServing();
  }

  // Listing entries as "path|size|user|folder".
  std::set<std::string> List(const std::string& query) {
    // The page size is larger than anything these tests store, so one call returns the whole
    // folder.
    auto a = Call("GET", e.Api("/retrieve?project_id=ws01&size=1000&" + query), "", McAuth());
    EXPECT_EQ(a.status, 200) << a.body;
    // A file a/f1 of 10 bytes from u1 becomes "a/f1|10|u1|f". Being a set, the result ignores
    // order and merges identical entries.
    std::set<std::string> out;
    json j = a.Json();
    for (const auto& f : j["files"])
      out.insert(f["path"].get<std::string>() + "|" + std::to_string(f["size"].get<uint64_t>()) + "|" +
                 f["user"].get<std::string>() + (f["is_folder"].get<bool>() ? "|d" : "|f"));
    return out;
  }

  // Direct writes into the collection, past the zone (duplicates).
  void InsertRaw(const std::string& path, const std::string& filename, int copies) {
    // Connects with the same URI, database and collection as the zone's profile, so the zone finds
    // these documents in its own index.
    mongoc_client_t* cl = mongoc_client_new(uri.c_str());
    ASSERT_NE(cl, nullptr);
    mongoc_collection_t* coll = mongoc_client_get_collection(cl, "tarni_test", collection.c_str());
    for (int i = 0; i < copies; ++i) {
      // No _id is given, so the driver adds a new one to each copy and the inserts do not collide.
      bson_t* doc = BCON_NEW("project_id", BCON_UTF8("ws01"), "is_folder", BCON_BOOL(false), "filename",
                             BCON_UTF8(filename.c_str()), "path", BCON_UTF8(path.c_str()), "mnt_path",
                             BCON_UTF8("/mnt/arch/"), "size", BCON_INT64(1));
      bson_error_t err;
      EXPECT_TRUE(mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &err)) << err.message;
      bson_destroy(doc);
    }
    // The collection handle was made from the client and has to be released before it.
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(cl);
  }
};

// Runs with the index off. A route that looked at its body or the index before the token would
// give a different answer from the 401 expected here.
TEST(ZoneArchive, EverySignedRouteRefusesUnsignedCalls) {
  ArchiveZone z(false);
  struct Route {
    const char* method;
    const char* path;
    const char* body;
  } routes[] = {
      {"GET", "/retrieve?project_id=ws01", ""},
      {"POST", "/retrieve", R"({"project":{"id":"ws01"}})"},
      {"POST", "/retrieve_mongo", R"({"project_id":"ws01"})"},
      {"POST", "/reindex_files", R"({"files":[]})"},
      {"POST", "/reindex_files_mongodb", "null"},
      {"GET", "/get_archive_storage_size", R"({"workspace_ids":["ws01"]})"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    // Three ways to be unauthorized: no token, this zone's id signed with another key, and a token
    // that names another zone.
    for (const Headers& h : {Headers{}, Headers{{"Authorization", "Bearer " + ZoneToken(kZoneId, "wrong-key")}},
                             Headers{{"Authorization", "Bearer " + ZoneToken("aaaaaaaaaaaaaaaaaaaaaaaa")}}}) {
      auto a = Call(r.method, z.e.Api(r.path), r.body, h);
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body, R"({"errno":101,"errmsg":"unauthorized"})");
    }
  }
  // Signed, with the index off: no index, say so.
  auto size = Call("GET", z.e.Api("/get_archive_storage_size"), "{not json", McAuth());
  EXPECT_EQ(size.status, 200);
  EXPECT_EQ(size.body, "-1");
  auto x = Call("POST", z.e.Api("/retrieve_mongo"), R"({"project_id":"ws01","file_paths":["a/"]})", McAuth());
  EXPECT_EQ(x.status, 200);
  EXPECT_EQ(x.body, R"({"TotalSize":0,"Result":null})");
}

TEST(ZoneArchive, RecordedBatchesUndoReplacementAndCallbackCascade) {
  ArchiveZone z;
  // The mount is accepted with and without its closing slash, and the listings after both reports
  // are the same as for one.
  for (const char* mnt : {"/mnt/arch/", "/mnt/arch"}) {
    auto a = Call("POST", z.e.Api("/nodes/storage_file"),
                  Batch(mnt, {Rec("ws01/a/f1", 10), Rec("ws01/a/b/f2", 20)}).dump(), ServiceKey());
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // A listing shows direct children only, without the workspace prefix. Both files lie below a/,
  // so the root holds just that folder, with size 0.
  EXPECT_EQ(z.List(""), (std::set<std::string>{"a/|0|u1|d"}));
  EXPECT_EQ(z.List("path=a/"), (std::set<std::string>{"a/f1|10|u1|f", "a/b/|0|u1|d"}));
  EXPECT_EQ(z.List("path=/a"), z.List("path=a/"));

  // The relay fails: only this batch's own inserts go, the earlier batch
  // of the same package and the shared folder a/ stay.
  z.t.Control({{"modes", {{"/storage_file", {500, R"({"errno":151,"errmsg":"db failed"})"}}}}});
  // f3 goes into a folder that already exists, while f4 needs the new folders c/ and c/d/.
  auto failed = Call("POST", z.e.Api("/nodes/storage_file"),
                     Batch("/mnt/arch/", {Rec("ws01/a/f3", 30), Rec("ws01/c/d/f4", 40)}).dump(), ServiceKey());
  EXPECT_EQ(failed.status, 500);
  // c/ is absent, so the folders made for f4 were removed along with it.
  EXPECT_EQ(z.List(""), (std::set<std::string>{"a/|0|u1|d"}));
  EXPECT_EQ(z.List("path=a/"), (std::set<std::string>{"a/f1|10|u1|f", "a/b/|0|u1|d"}));
  // Restores the normal answer; otherwise the next report would fail and be undone as well.
  z.t.Control({{"modes", {{"/storage_file", {200, "null"}}}}});

  // Another user's later report of the same file replaces the document.
  ASSERT_EQ(Call("POST", z.e.Api("/nodes/storage_file"), Batch("/mnt/arch/", {Rec("ws01/a/f1", 99, "u2")}).dump(),
                 ServiceKey())
                .status,
            200);
  // Had the old document stayed, the set would hold a/f1 twice, as 10|u1 and as 99|u2.
  EXPECT_EQ(z.List("path=a/"), (std::set<std::string>{"a/f1|99|u2|f", "a/b/|0|u1|d"}));

  // The archive store lost f2: its document goes, and so does the emptied b/.
  json cb = {{"results",
              {{{"file", {{"mnt_path", "/mnt/arch"}, {"file_path", "/mnt/arch/ws01/a/b/f2"}, {"is_folder", false}}},
                {"exists", false},
                {"error_string", ""}},
               {{"file", {{"mnt_path", "/mnt/arch"}, {"file_path", "/mnt/arch/ws01/a/f1"}, {"is_folder", false}}},
                {"exists", false},
                {"error_string", "check failed"}}}}};
  ASSERT_EQ(Call("POST", z.e.Api("/nodes/files_reindex_callback"), cb.dump(), ServiceKey()).status, 200);
  EXPECT_EQ(z.List("path=a/"), (std::set<std::string>{"a/f1|99|u2|f"}));
  // The zone updates its index and also passes the callback on, once, to the transfer service.
  EXPECT_EQ(z.t.Calls("/files_reindex_callback").size(), 1u);
}

// Stored paths that would put folders outside the reported workspace, and
// sizes beyond the signed 64-bit range: refused before anything is indexed
// or relayed.
TEST(ZoneArchive, StoredFilePathsAndSizesAreCheckedWhereTheyEnter) {
  ArchiveZone z;
  // The NUL case gives its length, 8, explicitly. Without it the string would end at the NUL and
  // become ws01/a, a valid path. The size cases start at 2^63, the first value a signed 64-bit
  // integer cannot hold.
  struct Case {
    const char* name;
    json rec;
  } cases[] = {
      {"climbing path", Rec("ws01/../ws02/x", 1)},
      {"climbing at the start", Rec("../ws02/x", 1)},
      {"only a climb", Rec("..", 1)},
      {"leading slash", Rec("/ws02/x", 1)},
      {"NUL", Rec(std::string("ws01/a\0b", 8), 1)},
      {"empty", Rec("", 1)},
      {"size 2^63", Rec("ws01/big", uint64_t(1) << 63)},
      {"size 2^64-1", Rec("ws01/big", UINT64_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Beside a good record: the batch goes whole or not at all.
    auto a = Call("POST", z.e.Api("/nodes/storage_file"), Batch("/mnt/arch/", {Rec("ws01/ok", 1), c.rec}).dump(),
                  ServiceKey());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"errno":107,"errmsg":"invalid param"})");
  }
  // Checked after all cases: had any batch been handled in part, its good record ws01/ok would
  // show up here.
  EXPECT_TRUE(z.t.Calls("/storage_file").empty()) << "nothing relayed";
  EXPECT_TRUE(z.List("").empty()) << "nothing indexed";
  // The largest signed size and a name with two dots pass.
  auto ok = Call("POST", z.e.Api("/nodes/storage_file"),
                 Batch("/mnt/arch/", {Rec("ws01/a..b", uint64_t(INT64_MAX))}).dump(), ServiceKey());
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(z.t.Calls("/storage_file").size(), 1u);
}

TEST(ZoneArchive, ListingSearchExpansionAndSizes) {
  ArchiveZone z;
  std::vector<json> recs;
  // Names run from f100 to f134 and times from second 10 to 44, so name order and date order agree
  // and the expected first entries can be worked out by counting.
  for (int i = 0; i < 35; ++i)
    recs.push_back(Rec("ws01/a/f" + std::to_string(100 + i), 1, "u1", "p1", "ws01",
                       "2026-01-01T00:00:" + std::to_string(10 + i) + "Z"));
  // Sends the 35 records as batches of 30 and 5.
  for (size_t at = 0; at < recs.size(); at += 30) {
    std::vector<json> part(recs.begin() + at, recs.begin() + std::min(recs.size(), at + 30));
    ASSERT_EQ(Call("POST", z.e.Api("/nodes/storage_file"), Batch("/mnt/arch/", part).dump(), ServiceKey()).status, 200);
  }
  // The first name holds characters that are special in a regular expression, with an unclosed
  // bracket. The second repeats the name f100 in another workspace.
  ASSERT_EQ(Call("POST", z.e.Api("/nodes/storage_file"),
                 Batch("/mnt/arch/", {Rec("ws01/x/we(ird*.txt", 5), Rec("ws02/a/f100", 7, "u1", "p2", "ws02")}).dump(),
                 ServiceKey())
                .status,
            200);

  // count is the length of the page and total the number of matches over all pages. Newest first,
  // offset 30 skips f134 to f105, leaving 5 entries from f104 on; offset 40 gives an empty page
  // but still total 35. Naming sort=date without an order sorts oldest first, unlike the default.
  // The filename search ignores case and matches parts of names, so f1 finds all 35.
  struct Case {
    std::string query;
    int status;
    size_t count;
    int64_t total;
    std::string first;
  } cases[] = {
      {"path=a/", 200, 30, 35, "f134"},                      // newest first
      {"path=a/&offset=30", 200, 5, 35, "f104"},
      {"path=a/&offset=40", 200, 0, 35, ""},
      {"path=a/&sort=name", 200, 30, 35, "f100"},
      {"path=a/&sort=name&order=desc", 200, 30, 35, "f134"},
      {"path=a/&sort=date&size=x", 200, 30, 35, "f100"},     // not a number: pages of 30
      {"filename=IRD*", 200, 1, 1, "we(ird*.txt"},
      {"filename=f100", 200, 1, 1, "f100"},                  // not the one of ws02
      {"path=../ws02", 400, 0, 0, ""},
      {"path=a/&offset=-1", 400, 0, 0, ""},
      {"path=a/&size=-5", 400, 0, 0, ""},
      // Page bounds where the query is read: no offset or size that overflows.
      {"filename=f1&size=9223372036854775807", 400, 0, 0, ""},
      {"path=a/&offset=9223372036854775807", 400, 0, 0, ""},
      {"path=a/&offset=-9223372036854775808", 400, 0, 0, ""},
      {"path=a/&size=10001", 400, 0, 0, ""},
      {"filename=f1&offset=1&size=10000", 200, 34, 35, "f133"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = Call("GET", z.e.Api("/retrieve?project_id=ws01&" + c.query), "", McAuth());
    ASSERT_EQ(a.status, c.status) << a.body;
    // An error body has no files to look at, so the case ends here.
    if (c.status != 200) {
      EXPECT_EQ(a.body, R"({"errno":107,"errmsg":"invalid param"})");
      continue;
    }
    auto j = a.Json();
    EXPECT_EQ(j["total_num"].get<int64_t>(), c.total);
    ASSERT_EQ(j["files"].size(), c.count);
    if (c.count) EXPECT_EQ(j["files"][0]["name"], c.first);
  }

  // The folder a/ expands to its 35 files of 1 byte and the named file adds 5 bytes: 36 results,
  // 40 bytes in total.
  auto x = Call("POST", z.e.Api("/retrieve_mongo"), R"({"project_id":"ws01","file_paths":["a/","x/we(ird*.txt"]})",
                McAuth());
  ASSERT_EQ(x.status, 200) << x.body;
  EXPECT_EQ(x.Json()["TotalSize"].get<uint64_t>(), 40u);
  ASSERT_EQ(x.Json()["Result"].size(), 36u);
  // Results follow the order of the requested paths, so the single file comes last, at index 35.
  // Its path includes the mount.
  EXPECT_EQ(x.Json()["Result"][35]["Path"], "/mnt/arch/ws01/x/we(ird*.txt");
  EXPECT_EQ(Call("POST", z.e.Api("/retrieve_mongo"), R"({"project_id":"ws01","file_paths":["../ws02/a/"]})", McAuth())
                .status,
            400);

  // 47 is 35 + 5 for ws01 plus 7 for ws02. An empty list or an empty body counts nothing; it does
  // not mean every workspace.
  struct Size {
    std::string body, want;
  } sizes[] = {{R"({"workspace_ids":[]})", "0"}, {R"({"workspace_ids":["none"]})", "0"},
               {R"({"workspace_ids":["ws01","ws02"]})", "47"}, {"", "0"}};
  for (const auto& s : sizes) {
    auto a = Call("GET", z.e.Api("/get_archive_storage_size"), s.body, McAuth());
    EXPECT_EQ(a.status, 200) << s.body;
    EXPECT_EQ(a.body, s.want) << s.body;
  }
  EXPECT_EQ(Call("GET", z.e.Api("/get_archive_storage_size"), "{bad", McAuth()).status, 400);

  // No online node: a retrieval fails as node access, a re-index as node not found.
  auto r = Call("POST", z.e.Api("/retrieve"), R"({"project":{"id":"ws01"}})", McAuth());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"errno":147,"errmsg":"node access failed"})");
  r = Call("POST", z.e.Api("/reindex_files"), R"({"files":[{"mnt_path":"","file_path":"/m/a","is_folder":false}]})",
           McAuth());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"errno":148,"errmsg":"node not found"})");
}

TEST(ZoneArchive, ReindexBatchesToOneNode) {
  ArchiveZone z;
  StandInNode n("127.0.47.1");
  ZoneNode zn = AddNode(z.e, n.ip(), 0, {Storage("fs", "d1")});

  // 45 files: 20, 20, 5; the second post fails, the last 5 are never sent.
  json files = json::array();
  for (int i = 0; i < 45; ++i) files.push_back({{"mnt_path", ""}, {"file_path", "/m/f" + std::to_string(i)}, {"is_folder", false}});
  n.AnswerNext("/reindex", {{200, "null"}, {500, R"({"errno":160,"errmsg":"queue full"})"}});
  auto a = Call("POST", z.e.Api("/reindex_files"), json({{"files", files}}).dump(), McAuth());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"errno":160,"errmsg":"queue full"})");
  auto calls = n.Calls("/reindex");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(json::parse(calls[0].body)["files"].size(), 20u);
  // The second batch starts at f20, right after f0 to f19, so nothing is skipped or sent twice
  // between batches.
  EXPECT_EQ(json::parse(calls[1].body)["files"][0]["file_path"], "/m/f20");
  ExpectNodeCredential(calls[0], zn);

  // The zone does not remember the failed attempt: the whole list goes out again in three posts,
  // making 2 + 3 = 5 calls.
  a = Call("POST", z.e.Api("/reindex_files"), json({{"files", files}}).dump(), McAuth());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null");
  calls = n.Calls("/reindex");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(json::parse(calls[4].body)["files"].size(), 5u);

  // From the index: null = every workspace; duplicates removed first.
  ASSERT_EQ(Call("POST", z.e.Api("/nodes/storage_file"),
                 Batch("/mnt/arch/", {Rec("ws01/a/f1", 1), Rec("ws02/g", 2, "u1", "p2", "ws02")}).dump(), ServiceKey())
                .status,
            200);
  // Three equal documents for a file named dup inside ws01/a/, written directly because the test
  // wants duplicates in the index.
  z.InsertRaw("ws01/a/", "dup", 3);
  a = Call("POST", z.e.Api("/reindex_files_mongodb"), "null", McAuth());
  ASSERT_EQ(a.status, 200) << a.body;
  calls = n.Calls("/reindex");
  // The entries fit into one batch of 20, so just one post is added.
  ASSERT_EQ(calls.size(), 6u);
  std::set<std::string> sent;
  json last = json::parse(calls[5].body);
  // The slash is added by the test to mark folders. /mnt/arch/ws01/a/ is the folder entry indexed
  // for f1; ws02/g lies at the workspace root and needs none.
  for (const auto& f : last["files"])
    sent.insert(f["file_path"].get<std::string>() + (f["is_folder"].get<bool>() ? "/" : ""));
  EXPECT_EQ(sent, (std::set<std::string>{"/mnt/arch/ws01/a/f1", "/mnt/arch/ws01/a/", "/mnt/arch/ws02/g",
                                         "/mnt/arch/ws01/a/dup"}));

  // With a workspace named, only g of ws02 is sent.
  a = Call("POST", z.e.Api("/reindex_files_mongodb"), R"({"workspace_ids":["ws02"]})", McAuth());
  ASSERT_EQ(a.status, 200) << a.body;
  calls = n.Calls("/reindex");
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(json::parse(calls[6].body)["files"].size(), 1u);
  EXPECT_EQ(Call("POST", z.e.Api("/reindex_files_mongodb"), "{bad", McAuth()).status, 400);

  // A retrieval goes to the node with its save folder filled in.
  json rr = {{"user_id", "u1"}, {"package_id", "pk1"}, {"project", {{"id", "ws01"}, {"name", "W"}}}, {"files", json::array()}};
  a = Call("POST", z.e.Api("/retrieve"), rr.dump(), McAuth());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"Error":null,"Result":null})");
  auto got = n.Calls("/retrieve");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0].body)["cur_dir"], "ws01");
  // The node's own error number and message must reach the caller unchanged.
  n.AnswerNext("/retrieve", {{500, R"({"errno":161,"errmsg":"busy"})"}});
  a = Call("POST", z.e.Api("/retrieve"), rr.dump(), McAuth());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"errno":161,"errmsg":"busy"})");
  // The save folder is built from the project id, so an id that climbs out of its folder is an
  // invalid parameter.
  rr["project"]["id"] = "../other";
  EXPECT_EQ(Call("POST", z.e.Api("/retrieve"), rr.dump(), McAuth()).status, 400);
}

}  // namespace
}  // namespace tarni::zone::testing
