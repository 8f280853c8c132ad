// Listing and search of the archive index over 100,000 file documents, in a
// collection with the index's indexes next to one without them, same run.
//
//   eval "$(bash scripts/services.sh env)"; build/bench/zone/tarni_zone_archive_index_bench [files]
#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

#include "zone/archive/index.h"

using tarni::zone::archive::IndexSettings;
using tarni::zone::archive::MongoIndex;

namespace {

// Folders run from ws01/d000/ to ws01/d099/; the queries in main name d050, so this must stay
// above 50.
constexpr int kFolders = 100;

// Loads `files` documents with one bulk insert per folder, 1,000 documents each for 100,000 files.
// The first failed bulk ends the loop and gives false; folders already written stay in the
// collection.
bool Fill(const IndexSettings& s, int files) {
  mongoc_client_t* cl = mongoc_client_new(s.uri.c_str());
  if (!cl) return false;
  mongoc_collection_t* coll = mongoc_client_get_collection(cl, s.dbname.c_str(), s.collection.c_str());
  bool ok = true;
  // Integer division drops the remainder: 100,050 files still give 1,000 per folder. main derives
  // its expected counts by the same division, so the two must change together.
  const int per = files / kFolders;
  for (int f = 0; f < kFolders && ok; ++f) {
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, nullptr);
    char folder[32];
    std::snprintf(folder, sizeof folder, "ws01/d%03d/", f);
    for (int i = 0; i < per; ++i) {
      char name[32];
      // The zero-padded number makes name order equal number order, and lets the search text
      // f050_00123 occur in one name only. Size and dates grow with i, so sorting a folder by date
      // meets no ties.
      std::snprintf(name, sizeof name, "f%03d_%05d.dat", f, i);
      bson_t* doc = BCON_NEW("file_id", BCON_UTF8("0123456789abcdef01234567"), "package_id", BCON_UTF8("p1"),
                             "project_id", BCON_UTF8("ws01"), "creator", BCON_UTF8("u1"), "is_folder", BCON_BOOL(false),
                             "user_id", BCON_UTF8("u1"), "filename", BCON_UTF8(name), "path", BCON_UTF8(folder),
                             "mnt_path", BCON_UTF8("/mnt/arch/"), "size", BCON_INT64(1000 + i), "created_at",
                             BCON_DATE_TIME(1700000000000LL + i), "updated_at", BCON_DATE_TIME(1700000000000LL + i),
                             "deleted_at", BCON_DATE_TIME(-62135596800000LL));
      mongoc_bulk_operation_insert(bulk, doc);
      // The bulk operation keeps its own copy of the document, so it can be freed at once.
      bson_destroy(doc);
    }
    bson_error_t e;
    if (!mongoc_bulk_operation_execute(bulk, nullptr, &e)) {
      std::fprintf(stderr, "bulk insert: %s\n", e.message);
      ok = false;
    }
    // A failed execute comes through here too, since `ok` is tested only in the loop's head; the
    // bulk is freed either way.
    mongoc_bulk_operation_destroy(bulk);
  }
  // The collection handle uses the client, so it goes first.
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(cl);
  return ok;
}

void Drop(const IndexSettings& s) {
  mongoc_client_t* cl = mongoc_client_new(s.uri.c_str());
  if (!cl) return;
  mongoc_collection_t* coll = mongoc_client_get_collection(cl, s.dbname.c_str(), s.collection.c_str());
  bson_error_t e;
  // A failed drop is only reported, as the figures are already printed by then.
  if (!mongoc_collection_drop(coll, &e)) std::fprintf(stderr, "drop %s: %s\n", s.collection.c_str(), e.message);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(cl);
}

// The documents of the collection, as the server counts them; -1 on failure.
long long Count(const IndexSettings& s) {
  mongoc_client_t* cl = mongoc_client_new(s.uri.c_str());
  if (!cl) return -1;
  mongoc_collection_t* coll = mongoc_client_get_collection(cl, s.dbname.c_str(), s.collection.c_str());
  bson_t filter = BSON_INITIALIZER;
  bson_error_t e;
  // The empty filter matches every document, so this counts the documents themselves instead of
  // reading the collection's estimated size.
  int64_t n = mongoc_collection_count_documents(coll, &filter, nullptr, nullptr, nullptr, &e);
  if (n < 0) std::fprintf(stderr, "count %s: %s\n", s.collection.c_str(), e.message);
  bson_destroy(&filter);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(cl);
  return n;
}

// The names of the collection's indexes, as the server lists them.
std::string IndexNames(const IndexSettings& s) {
  std::string out;
  mongoc_client_t* cl = mongoc_client_new(s.uri.c_str());
  if (!cl) return out;
  mongoc_collection_t* coll = mongoc_client_get_collection(cl, s.dbname.c_str(), s.collection.c_str());
  mongoc_cursor_t* c = mongoc_collection_find_indexes_with_opts(coll, nullptr);
  const bson_t* doc;
  // `doc` belongs to the cursor and holds only until the next step, hence the copy of the name
  // into `out`.
  while (mongoc_cursor_next(c, &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it))
      out += std::string(out.empty() ? "" : ", ") + bson_iter_utf8(&it, nullptr);
  }
  mongoc_cursor_destroy(c);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(cl);
  return out;
}

// Median of `runs` timings in milliseconds.
double Median(int runs, const std::function<bool()>& fn) {
  // Gives -1 as soon as one run fails, which no real timing can be. `runs` must be at least 1; for
  // 7 runs the sorted element 3 is returned, and an even number takes the upper of the two middle
  // ones.
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    if (!fn()) return -1;
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* uri = std::getenv("TARNI_TEST_MONGO_URI");
  if (!uri) {
    std::fprintf(stderr, "TARNI_TEST_MONGO_URI is not set (scripts/services.sh env)\n");
    return 2;
  }
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int per = files / kFolders;
  // Files are numbered from 0, so f050_00500.dat exists only from 501 files per folder on, that is
  // from 50,100 files in all.
  if (per < 501) {
    std::fprintf(stderr, "at least %d files (the queries name file 500 of a folder)\n", 501 * kFolders);
    return 2;
  }
  IndexSettings plain, indexed;
  plain.uri = indexed.uri = uri;
  plain.dbname = indexed.dbname = "tarni_bench";
  plain.timeout_seconds = indexed.timeout_seconds = 600;
  // The process id gives each run its own pair of collections; the count check below relies on
  // their being empty before Fill.
  std::string tag = std::to_string(::getpid());
  plain.collection = "archive_plain_" + tag;
  indexed.collection = "archive_indexed_" + tag;
  if (!Fill(plain, files) || !Fill(indexed, files)) return 1;
  for (const IndexSettings* s : {&plain, &indexed}) {
    // A failed count gives -1 and so ends the run here as well.
    if (Count(*s) != per * kFolders) {
      std::fprintf(stderr, "%s holds %lld documents, not %d\n", s->collection.c_str(), Count(*s), per * kFolders);
      return 1;
    }
  }
  {
    // Indexes are made after the load and on the second collection only, so both hold equal
    // documents when the timing starts. The block drops this connection before the queries.
    auto idx = MongoIndex::Connect(indexed);
    if (!idx.ok() || !(*idx)->EnsureIndexes().ok()) {
      std::fprintf(stderr, "indexes not made\n");
      return 1;
    }
  }
  struct Query {
    const char* name;
    std::function<bool(MongoIndex&)> run;
  } queries[] = {
      // A run counts only when the index answers what the collection holds.
      {"list one folder, page 1 by date",
       [per](MongoIndex& m) {
         // Newest first, from offset 0, at most 30 documents; the total must still cover the whole
         // folder.
         auto p = m.ListDir("ws01/d050/", "updated_at", -1, 0, 30);
         return p.ok() && p->total == per && p->docs.size() == std::min<size_t>(30, per);
       }},
      {"list one folder, last page by name",
       [per](MongoIndex& m) {
         // With 1,000 files per folder the offset is 990, so only 10 documents come back although
         // 30 are asked for.
         auto p = m.ListDir("ws01/d050/", "filename", 1, per - 10, 30);
         return p.ok() && p->total == per && p->docs.size() == std::min<size_t>(10, per);
       }},
      {"search a file name in the workspace",
       [](MongoIndex& m) {
         auto p = m.Search("ws01", "f050_00123", "filename", 1, 0, 30);
         return p.ok() && p->total == 1 && p->docs.size() == 1;
       }},
      {"exists test of one (path, filename)",
       [](MongoIndex& m) {
         // An answer of "not there" fails the run just as an error does, because Fill wrote this
         // file.
         auto e = m.IsFileExistInMongoDb("ws01/d050/", "f050_00500.dat");
         return e.ok() && *e;
       }},
  };
  double load[3] = {0, 0, 0};
  // A load that can't be read in full is printed as -1 in all three places.
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  std::printf("%d file documents in %d folders; median of 7 runs; load %.1f %.1f %.1f\n", per * kFolders, kFolders,
              load[0], load[1], load[2]);
  std::printf("indexes without: [%s]; with: [%s]\n", IndexNames(plain).c_str(), IndexNames(indexed).c_str());
  std::printf("| query | without indexes | with indexes | ratio |\n|---|---|---|---|\n");
  for (const auto& q : queries) {
    double t[2];
    int k = 0;
    // The order fixes the columns: t[0] is the collection without the indexes, t[1] the one with
    // them.
    for (const IndexSettings* s : {&plain, &indexed}) {
      // Connecting stays outside the timed part; `m` is valid only as long as `idx` lives.
      auto idx = MongoIndex::Connect(*s);
      if (!idx.ok()) return 1;
      MongoIndex& m = **idx;
      t[k] = Median(7, [&] { return q.run(m); });
      // Tests the current figure and then moves k on to the next column.
      if (t[k++] < 0) {
        std::fprintf(stderr, "%s: the index did not answer what the collection holds\n", q.name);
        return 1;
      }
    }
    // The ratio is the time without indexes over the time with them: 12 ms against 0.5 ms prints
    // 24.0, and above 1 the indexes help. A zero divisor prints 0.0.
    std::printf("| %s | %.2f ms | %.2f ms | %.1f |\n", q.name, t[0], t[1], t[1] > 0 ? t[0] / t[1] : 0.0);
  }
  // Reached only after every query gave the expected answer on both collections.
  Drop(plain);
  Drop(indexed);
  return 0;
}
