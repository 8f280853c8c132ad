/*
 * Keeps an index of archived files and folders in a MongoDB collection and answers listings,
 * searches and size sums from it. ToMongoFS turns a reported record into a document,
 * GetFolderCombination derives its parent folders, and both are stored through Impl::Write;
 * RecordBatch notes what was newly inserted so that UndoBatch can take it back. Folders and their
 * content are linked by text alone: the path of the content equals the folder's path plus its
 * filename, which ends in "/". Connect must come first, and the deadline it sets covers every
 * later operation on that connection.
 */
#include "zone/archive/index.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "utils/utils/log/log.h"
#include "utils/utils/path/path.h"

namespace tarni::zone::archive {

using utils::Error;
using utils::ErrorKind;

namespace {

// Owns documents made by bson_new or bson_copy. Children opened with a bson_append begin call are
// stack values closed by the matching end call, and they must not be put into a Bson.
struct BsonDel {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using Bson = std::unique_ptr<bson_t, BsonDel>;
Bson NewBson() { return Bson(bson_new()); }

// The cursor is freed on each way out of a query, including the early return on a cursor error.
struct CursorDel {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDel>;

// Server selection and stream errors mean the server was not reached, so they become kConnect;
// other failures count as a failed statement. The driver's own code is kept in the error.
Error MongoError(const bson_error_t& e, const std::string& what) {
  ErrorKind k = ErrorKind::kStatement;
  if (e.domain == MONGOC_ERROR_SERVER_SELECTION || e.domain == MONGOC_ERROR_STREAM) k = ErrorKind::kConnect;
  return Error::Make(k, what + ": " + e.message, static_cast<int>(e.code));
}

// BSON dates hold milliseconds, so anything finer is cut off: 1999999 nanoseconds become 1 ms.
int64_t ToMillis(const tmsg::Rfc3339Time& t) { return t.unix * 1000 + t.nanos / 1000000; }
tmsg::Rfc3339Time FromMillis(int64_t ms) {
  int64_t s = ms / 1000, r = ms % 1000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 ms, s
  // is 0 and r is -1, which becomes second -1 with 999 ms; nanos thus stays in the range 0 to
  // 999999999.
  if (r < 0) {
    r += 1000;
    --s;
  }
  return tmsg::Rfc3339Time{s, static_cast<int32_t>(r * 1000000)};
}

// The document without "_id", keys in their fixed order.
Bson ToBson(const MongoFS& d) {
  // The id is left out so that the same document serves for a replacement, which keeps the stored
  // id, and for an insert, where Write puts a new id in front.
  Bson b = NewBson();
  BSON_APPEND_UTF8(b.get(), "file_id", d.file_id.c_str());
  BSON_APPEND_UTF8(b.get(), "package_id", d.package_id.c_str());
  BSON_APPEND_UTF8(b.get(), "project_id", d.project_id.c_str());
  BSON_APPEND_UTF8(b.get(), "creator", d.creator.c_str());
  BSON_APPEND_BOOL(b.get(), "is_folder", d.is_folder);
  BSON_APPEND_UTF8(b.get(), "user_id", d.user_id.c_str());
  BSON_APPEND_UTF8(b.get(), "filename", d.filename.c_str());
  BSON_APPEND_UTF8(b.get(), "path", d.path.c_str());
  BSON_APPEND_UTF8(b.get(), "mnt_path", d.mnt_path.c_str());
  BSON_APPEND_INT64(b.get(), "size", static_cast<int64_t>(d.size));
  BSON_APPEND_DATE_TIME(b.get(), "created_at", ToMillis(d.created_at));
  BSON_APPEND_DATE_TIME(b.get(), "updated_at", ToMillis(d.updated_at));
  BSON_APPEND_DATE_TIME(b.get(), "deleted_at", ToMillis(d.deleted_at));
  return b;
}

// A number may come back as any of the three BSON number types, depending on who wrote or summed
// it. A field of another type counts as 0.
int64_t IterInt(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32: return bson_iter_int32(it);
    case BSON_TYPE_INT64: return bson_iter_int64(it);
    case BSON_TYPE_DOUBLE: return static_cast<int64_t>(bson_iter_double(it));
    default: return 0;
  }
}

// Reads by key, so the order of fields does not matter and unknown keys are skipped. A field that
// is absent or, for texts and dates, of another type leaves the member as MongoFS initialises it.
MongoFS FromBson(const bson_t* b) {
  MongoFS d;
  bson_iter_t it;
  if (!bson_iter_init(&it, b)) return d;
  while (bson_iter_next(&it)) {
    std::string k = bson_iter_key(&it);
    auto text = [&](std::string& out) {
      if (BSON_ITER_HOLDS_UTF8(&it)) out = bson_iter_utf8(&it, nullptr);
    };
    auto time = [&](tmsg::Rfc3339Time& out) {
      if (BSON_ITER_HOLDS_DATE_TIME(&it)) out = FromMillis(bson_iter_date_time(&it));
    };
    if (k == "_id" && BSON_ITER_HOLDS_OID(&it)) {
      // An object id prints as 24 hex digits plus the terminating null.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      d.id = hex;
    } else if (k == "file_id") text(d.file_id);
    else if (k == "package_id") text(d.package_id);
    else if (k == "project_id") text(d.project_id);
    else if (k == "creator") text(d.creator);
    else if (k == "is_folder") d.is_folder = BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it);
    else if (k == "user_id") text(d.user_id);
    else if (k == "filename") text(d.filename);
    else if (k == "path") text(d.path);
    else if (k == "mnt_path") text(d.mnt_path);
    else if (k == "size") d.size = static_cast<uint64_t>(IterInt(&it));
    else if (k == "created_at") time(d.created_at);
    else if (k == "updated_at") time(d.updated_at);
    else if (k == "deleted_at") time(d.deleted_at);
  }
  return d;
}

// Literal text inside a regular expression.
std::string RegexEscape(const std::string& s) {
  // Puts a backslash before each special character, so "a.b" becomes "a\.b" and matches only a
  // real dot. Search and RemoveDuplicatePathInDir pass user or path text through here before
  // building a pattern.
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

void AppendRegex(bson_t* b, const char* key, const std::string& pattern) {
  // The "i" option makes each pattern built here ignore case, for paths as well as for file names.
  // The length -1 tells libbson to measure the key itself.
  bson_append_regex(b, key, -1, pattern.c_str(), "i");
}

void AppendStringArray(bson_t* b, const char* key, const std::vector<std::string>& v) {
  bson_t arr;
  bson_append_array_begin(b, key, -1, &arr);
  for (size_t i = 0; i < v.size(); ++i) {
    // A BSON array is a document whose keys are the decimal positions "0", "1" and so on, so the
    // index has to be written out as text.
    std::string idx = std::to_string(i);
    bson_append_utf8(&arr, idx.c_str(), -1, v[i].c_str(), -1);
  }
  bson_append_array_end(b, &arr);
}

// Appends the ids as real object ids, since a hex string would not equal a stored "_id". Stops at
// the first text that is not a valid id, puts it in bad and returns false; the caller must then
// drop the document, as the array holds only the ids before it.
bool AppendOidArray(bson_t* b, const char* key, const std::vector<std::string>& hex, std::string* bad) {
  bson_t arr;
  bson_append_array_begin(b, key, -1, &arr);
  for (size_t i = 0; i < hex.size(); ++i) {
    if (!bson_oid_is_valid(hex[i].c_str(), hex[i].size())) {
      *bad = hex[i];
      // Closed on this path too, because the parent may not be used while a child is open.
      bson_append_array_end(b, &arr);
      return false;
    }
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, hex[i].c_str());
    std::string idx = std::to_string(i);
    bson_append_oid(&arr, idx.c_str(), -1, &oid);
  }
  bson_append_array_end(b, &arr);
  return true;
}

// Ignores trailing slashes: "a/b/" and "a/b" both give "b". A path made only of slashes gives "/",
// and an empty one gives ".".
std::string LastSegment(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  if (s == "/") return "/";
  auto i = s.rfind('/');
  return i == std::string::npos ? s : s.substr(i + 1);
}

// Keeps the trailing slash, so "a/b/c" gives "a/b/", and the result plus the rest of the string is
// always the input again.
std::string DirOf(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? "" : p.substr(0, i + 1);
}

// Counts the slashes in the parent path: 1 for "b/" in "a/", 2 for "c/" in "a/b/". UndoBatch uses
// it to order folders.
int Depth(const MongoFS& d) { return static_cast<int>(std::count(d.path.begin(), d.path.end(), '/')); }

}  // namespace

// Splits the full path into path and filename. A trailing slash marks a folder and stays on its
// filename: "a/b/" becomes path "a/" and filename "b/", while "a/b/c.txt" becomes path "a/b/" and
// filename "c.txt". This is the form that the lookups by path rely on.
MongoFS ToMongoFS(const tmsg::StorageFile& rec, const std::string& mnt_path) {
  MongoFS d;
  const std::string& p = rec.path;
  std::string name = LastSegment(p);
  if (!p.empty() && p.back() == '/' && p != "/") {
    d.is_folder = true;
    d.filename = name + "/";
    // The slashes must go before DirOf is called, or "a/b/" would name itself as its own parent.
    std::string s = p;
    while (!s.empty() && s.back() == '/') s.pop_back();
    d.path = DirOf(s);
  } else {
    d.filename = name;
    d.path = DirOf(p);
  }
  d.creator = d.user_id = rec.user_id;
  d.file_id = rec.file_id;
  d.package_id = rec.package_id;
  d.project_id = rec.project_id;
  d.size = rec.size;
  d.created_at = rec.created_at;
  d.updated_at = rec.updated_at;
  d.deleted_at = rec.deleted_at;
  d.mnt_path = mnt_path;
  return d;
}

// Rebuilds the full path by plain joining, so mnt_path and path need their own trailing slashes;
// RecordBatch makes sure of the first.
tmsg::StorageFile ToStorageFile(const MongoFS& d) {
  tmsg::StorageFile f;
  f.file_id = d.file_id;
  f.path = d.mnt_path + d.path + d.filename;
  f.size = d.size;
  f.user_id = d.user_id;
  f.created_at = d.created_at;
  f.updated_at = d.updated_at;
  f.deleted_at = d.deleted_at;
  return f;
}

// Lists the folders above an entry, outermost first. For "a/b/c/f.txt" the segments are a, b and
// c, and the result is "b/" in "/a/" and "c/" in "/a/b/". The first segment gets no entry of its
// own, so "a/f.txt" gives an empty list. The doc member is left for the caller to fill.
std::vector<Folder> GetFolderCombination(const std::string& path) {
  std::vector<Folder> chain;
  auto i = path.rfind('/');
  std::string dir = i == std::string::npos ? "." : utils::path::Clean(path.substr(0, i));
  if (dir == ".") return chain;
  std::vector<std::string> segs;
  size_t a = 0;
  while (true) {
    size_t b = dir.find('/', a);
    segs.push_back(dir.substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (b == std::string::npos) break;
    a = b + 1;
  }
  std::string acc;
  for (size_t k = 0; k + 1 < segs.size(); ++k) {
    // A leading slash yields an empty first segment, which must not add a second slash to acc.
    if (segs[k].empty()) continue;
    acc += "/" + segs[k];
    chain.push_back(Folder{segs[k + 1] + "/", acc + "/", {}});
  }
  return chain;
}

// Two folders are the same when name and path agree; doc is not compared. The entry already in the
// list wins, so a folder keeps the doc of the first record that led to it.
void AppendUniqueFolders(std::vector<Folder>& list, const std::vector<Folder>& more) {
  for (const auto& f : more) {
    bool seen = std::any_of(list.begin(), list.end(),
                            [&](const Folder& g) { return g.last_folder == f.last_folder && g.path == f.path; });
    if (!seen) list.push_back(f);
  }
}

// The driver handles behind one MongoIndex. A mongoc client may not be used by two threads at once
// and there is no lock here, so callers must use one index from one thread at a time.
struct MongoIndex::Impl {
  IndexSettings s;
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* coll = nullptr;
  // Fixed once in Connect and not extended by use: with a timeout of 30 seconds, operations
  // started later than that fail, and a new connection is needed.
  std::chrono::steady_clock::time_point deadline;

  ~Impl() {
    // The collection goes first, because it refers to the client it came from. Either may still be
    // null when Connect fails halfway.
    if (coll) mongoc_collection_destroy(coll);
    if (client) mongoc_client_destroy(client);
  }

  // Asked before each request is sent. It does not interrupt a running one; the socket timeout set
  // in Connect bounds that.
  Status Live() const {
    if (std::chrono::steady_clock::now() > deadline)
      return Error::Make(ErrorKind::kTimeout, "archive index: the connection's deadline has passed");
    return {};
  }

  Result<int64_t> Count(const bson_t* filter) {
    if (auto st = Live(); !st.ok()) return st.error();
    bson_error_t e;
    int64_t n = mongoc_collection_count_documents(coll, filter, nullptr, nullptr, nullptr, &e);
    // The driver reports failure as a negative count, so 0 is a valid answer.
    if (n < 0) return MongoError(e, "count");
    return n;
  }

  Result<std::vector<MongoFS>> Find(const bson_t* filter, const bson_t* opts) {
    if (auto st = Live(); !st.ok()) return st.error();
    Cursor c(mongoc_collection_find_with_opts(coll, filter, opts, nullptr));
    std::vector<MongoFS> out;
    const bson_t* doc;
    while (mongoc_cursor_next(c.get(), &doc)) out.push_back(FromBson(doc));
    bson_error_t e;
    // The loop ends in the same way at the last document and on a failure; only this check tells a
    // complete result from a cut one.
    if (mongoc_cursor_error(c.get(), &e)) return MongoError(e, "find");
    return out;
  }

  Status DeleteMany(const bson_t* filter) {
    if (auto st = Live(); !st.ok()) return st;
    bson_error_t e;
    if (!mongoc_collection_delete_many(coll, filter, nullptr, nullptr, &e)) return MongoError(e, "delete");
    return {};
  }

  // Inserts or replaces on (path, filename); the new id when inserted.
  Result<std::string> Write(const MongoFS& d) {
    Bson sel = NewBson();
    BSON_APPEND_UTF8(sel.get(), "path", d.path.c_str());
    BSON_APPEND_UTF8(sel.get(), "filename", d.filename.c_str());
    // Decides between replacing and inserting. The two steps are separate requests, and the empty
    // string returned after a replacement tells RecordBatch that there is nothing new to undo.
    auto n = Count(sel.get());
    if (!n.ok()) return n.error();
    Bson doc = ToBson(d);
    bson_error_t e;
    if (*n > 0) {
      if (auto st = Live(); !st.ok()) return st.error();
      if (!mongoc_collection_replace_one(coll, sel.get(), doc.get(), nullptr, nullptr, &e))
        return MongoError(e, "replace");
      return std::string();
    }
    bson_oid_t oid;
    // The id is made on this side, so it can be returned without reading the document back.
    bson_oid_init(&oid, nullptr);
    Bson full = NewBson();
    BSON_APPEND_OID(full.get(), "_id", &oid);
    bson_concat(full.get(), doc.get());
    // Checked again, as the count before it may have used up the remaining time.
    if (auto st = Live(); !st.ok()) return st.error();
    if (!mongoc_collection_insert_one(coll, full.get(), nullptr, nullptr, &e)) return MongoError(e, "insert");
    char hex[25];
    bson_oid_to_string(&oid, hex);
    return std::string(hex);
  }

  Result<std::vector<Bson>> Aggregate(const bson_t* pipeline, const bson_t* opts) {
    if (auto st = Live(); !st.ok()) return st.error();
    Cursor c(mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, pipeline, opts, nullptr));
    std::vector<Bson> rows;
    const bson_t* doc;
    while (mongoc_cursor_next(c.get(), &doc)) rows.push_back(Bson(bson_copy(doc)));
    bson_error_t e;
    if (mongoc_cursor_error(c.get(), &e)) return MongoError(e, "aggregate");
    return rows;
  }
};

MongoIndex::MongoIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
MongoIndex::~MongoIndex() = default;

// Opens a connection and proves it with a ping. An incomplete setting or a bad URI gives an
// invalid-argument error, an unreachable server kConnect. On an early return the Impl destructor
// frees what was made so far.
Result<std::unique_ptr<MongoIndex>> MongoIndex::Connect(const IndexSettings& s) {
  if (s.uri.empty() || s.dbname.empty() || s.collection.empty())
    return Error::Invalid("please define mongoURI, collectionName and dbName");
  static std::once_flag once;
  // The driver must be initialised once per process before its first use, however many indexes are
  // opened.
  std::call_once(once, [] { mongoc_init(); });
  auto impl = std::make_unique<Impl>();
  impl->s = s;
  int64_t secs = s.timeout_seconds > 0 ? s.timeout_seconds : 30;
  impl->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  bson_error_t e;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(s.uri.c_str(), &e);
  if (!uri) return Error::Invalid(std::string("archive index uri: ") + e.message);
  // The URI options are 32-bit milliseconds: 30 seconds become 30000, and 3000000 seconds would
  // exceed the range and are cut to INT32_MAX.
  int32_t ms = static_cast<int32_t>(std::min<int64_t>(secs * 1000, INT32_MAX));
  // A timeout written in the URI itself wins over the setting, here and for the socket timeout.
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS))
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms);
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SOCKETTIMEOUTMS))
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, ms);
  // Both must be present to replace the credentials of the URI; with one of them empty the URI's
  // own stay in force.
  if (!s.username.empty() && !s.password.empty()) {
    mongoc_uri_set_username(uri, s.username.c_str());
    mongoc_uri_set_password(uri, s.password.c_str());
  }
  impl->client = mongoc_client_new_from_uri(uri);
  // The client keeps its own copy, so the URI can go whether or not the client was made.
  mongoc_uri_destroy(uri);
  if (!impl->client) return Error::Make(ErrorKind::kConnect, "archive index: could not make the client");
  mongoc_client_set_error_api(impl->client, MONGOC_ERROR_API_VERSION_2);
  Bson ping = NewBson();
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  // Making a client does not contact the server. The ping does, so a wrong address or login shows
  // up here and not in the first query.
  if (!mongoc_client_command_simple(impl->client, "admin", ping.get(), nullptr, nullptr, &e))
    return Error::Make(ErrorKind::kConnect, std::string("archive index ping: ") + e.message, static_cast<int>(e.code));
  impl->coll = mongoc_client_get_collection(impl->client, s.dbname.c_str(), s.collection.c_str());
  return std::unique_ptr<MongoIndex>(new MongoIndex(std::move(impl)));
}

// Can be called on each start, because the server leaves an index alone that already exists with
// the same name and keys. The order of keys counts: path before filename lets the first index
// serve lookups by path alone, as ListDir makes them. None is declared unique.
Status MongoIndex::EnsureIndexes() {
  if (auto st = impl_->Live(); !st.ok()) return st;
  struct Spec {
    const char* name;
    std::vector<const char*> keys;
  };
  const std::vector<Spec> specs = {
      {"path_filename", {"path", "filename"}},
      {"user_path_filename", {"user_id", "path", "filename"}},
      {"project_id", {"project_id"}},
      {"package_id", {"package_id"}},
  };
  Bson cmd = NewBson();
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", impl_->s.collection.c_str());
  bson_t arr;
  bson_append_array_begin(cmd.get(), "indexes", -1, &arr);
  for (size_t i = 0; i < specs.size(); ++i) {
    bson_t one, key;
    std::string idx = std::to_string(i);
    // Each child has to be ended before its parent is touched again, so key is closed before the
    // name is appended to one.
    bson_append_document_begin(&arr, idx.c_str(), -1, &one);
    bson_append_document_begin(&one, "key", -1, &key);
    for (const char* k : specs[i].keys) BSON_APPEND_INT32(&key, k, 1);
    bson_append_document_end(&one, &key);
    BSON_APPEND_UTF8(&one, "name", specs[i].name);
    bson_append_document_end(&arr, &one);
  }
  bson_append_array_end(cmd.get(), &arr);
  bson_error_t e;
  if (!mongoc_collection_write_command_with_opts(impl_->coll, cmd.get(), nullptr, nullptr, &e))
    return MongoError(e, "createIndexes");
  return {};
}

Result<std::string> MongoIndex::InsertSingleFile(const tmsg::StorageFile& rec, const std::string& mnt_path) {
  return impl_->Write(ToMongoFS(rec, mnt_path));
}

// Stores a folder as a document based on f.doc, so it inherits the owner, project, package and
// times of the record that led to it. What belongs to the file itself, its id and size, is
// cleared.
Result<std::string> MongoIndex::InsertSingleFolder(const Folder& f) {
  MongoFS d = f.doc;
  d.file_id.clear();
  d.filename = f.last_folder;
  // GetFolderCombination writes paths with a leading slash, while files keep the path as reported.
  // Stripping it turns "/a/b/" into "a/b/", which matches files reported as "a/b/c.txt".
  size_t i = f.path.find_first_not_of("/*");
  d.path = i == std::string::npos ? "" : f.path.substr(i);
  d.size = 0;
  d.is_folder = true;
  return impl_->Write(d);
}

// Records all files first and then each parent folder once. A file that fails ends the batch at
// once; undo then holds the files inserted before it, and the caller can hand it to UndoBatch. It
// lists only new documents, because a replaced one existed before this batch.
Status MongoIndex::RecordBatch(const tmsg::StorageFileAndMntPath& batch, BatchUndo* undo) {
  // Stored with its trailing "/", as the removal matches it and as the
  // full path is "mnt_path" + "path" + "filename".
  std::string mnt = batch.mnt_path;
  if (mnt.empty() || mnt.back() != '/') mnt += '/';
  std::vector<Folder> folders;
  for (const auto& rec : batch.storage_files) {
    auto id = InsertSingleFile(rec, mnt);
    if (!id.ok()) return id.error();
    if (!id->empty()) undo->file_ids.push_back(*id);
    auto chain = GetFolderCombination(rec.path);
    for (auto& f : chain) f.doc = ToMongoFS(rec, mnt);
    AppendUniqueFolders(folders, chain);
  }
  for (const auto& f : folders) {
    auto id = InsertSingleFolder(f);
    if (!id.ok()) {
      // The files are recorded; a missing folder document only hides the
      // folder from listings until the next report under it.
      TLOGF_ERROR("CreateStorageFile: folder %s%s not recorded: %s\n", f.path.c_str(), f.last_folder.c_str(),
                  id.error().ToString().c_str());
      continue;
    }
    // The folder was there already, so undoing this batch must not remove it.
    if (id->empty()) continue;
    // Repeats the changes InsertSingleFolder makes, so that path and filename are those of the
    // stored document; UndoBatch joins them to look for content.
    MongoFS d = f.doc;
    d.id = *id;
    d.filename = f.last_folder;
    size_t i = f.path.find_first_not_of("/*");
    d.path = i == std::string::npos ? "" : f.path.substr(i);
    undo->folders.push_back(d);
  }
  return {};
}

// Takes back what RecordBatch inserted: files in one request, then folders one by one. It stops at
// the first error, which leaves the remaining folders in place.
Status MongoIndex::UndoBatch(const BatchUndo& undo) {
  std::string bad;
  if (!undo.file_ids.empty()) {
    Bson sel = NewBson();
    bson_t in;
    BSON_APPEND_DOCUMENT_BEGIN(sel.get(), "_id", &in);
    if (!AppendOidArray(&in, "$in", undo.file_ids, &bad)) return Error::Internal("undo: bad id " + bad);
    bson_append_document_end(sel.get(), &in);
    if (auto st = impl_->DeleteMany(sel.get()); !st.ok()) return st;
  }
  std::vector<MongoFS> folders = undo.folders;
  // Deepest first, so a folder is empty by the time it is looked at. With "b/" in "a/" and "c/" in
  // "a/b/", c goes first; otherwise its document would still count as content of b.
  std::stable_sort(folders.begin(), folders.end(), [](const MongoFS& a, const MongoFS& b) { return Depth(a) > Depth(b); });
  for (const auto& f : folders) {
    Bson inside = NewBson();
    std::string p = f.path + f.filename;
    BSON_APPEND_UTF8(inside.get(), "path", p.c_str());
    auto n = impl_->Count(inside.get());
    if (!n.ok()) return n.error();
    if (*n > 0) continue;  // another batch put something in it meanwhile
    Bson sel = NewBson();
    bson_t in;
    BSON_APPEND_DOCUMENT_BEGIN(sel.get(), "_id", &in);
    if (!AppendOidArray(&in, "$in", {f.id}, &bad)) return Error::Internal("undo: bad id " + bad);
    bson_append_document_end(sel.get(), &in);
    if (auto st = impl_->DeleteMany(sel.get()); !st.ok()) return st;
  }
  return {};
}

// Folder documents carry the package of the record that created them, so those go along with the
// files. A package without documents is not an error.
Status MongoIndex::DeleteFilesByPkgID(const std::string& package_id) {
  Bson sel = NewBson();
  BSON_APPEND_UTF8(sel.get(), "package_id", package_id.c_str());
  return impl_->DeleteMany(sel.get());
}

// Removes one entry and then each parent folder left empty by that. For dir "a/b/" and filename
// "f" the next rounds try "b/" in "a/", then "a/" in "./", and end when both are "./". It stops
// earlier at the first folder that still has content in this mount.
Status MongoIndex::DeleteFileByPath(std::string mnt, std::string dir, std::string filename) {
  TLOGF_INFO("[DeleteFileByPath] mountPath %s, dir %s, filename %s\n", mnt.c_str(), dir.c_str(), filename.c_str());
  // Brought to the form RecordBatch stores, or the exact match on mnt_path would find nothing.
  if (mnt.empty() || mnt.back() != '/') mnt += '/';
  // Bounded by the depth of the path: each round climbs one folder.
  for (int guard = 0; guard < 4096; ++guard) {
    if ((dir == "./" || dir == "/") && (filename == "./" || filename.empty())) return {};
    Bson sel = NewBson();
    BSON_APPEND_UTF8(sel.get(), "mnt_path", mnt.c_str());
    BSON_APPEND_UTF8(sel.get(), "path", dir.c_str());
    BSON_APPEND_UTF8(sel.get(), "filename", filename.c_str());
    if (auto st = impl_->DeleteMany(sel.get()); !st.ok()) return st;
    Bson left = NewBson();
    BSON_APPEND_UTF8(left.get(), "mnt_path", mnt.c_str());
    BSON_APPEND_UTF8(left.get(), "path", dir.c_str());
    auto n = impl_->Count(left.get());
    if (!n.ok()) return n.error();
    if (*n > 0) return {};
    std::string d = dir;
    if (!d.empty() && d.back() == '/') d.pop_back();
    auto i = d.rfind('/');
    // One level up: the emptied folder becomes the entry to delete and its parent the new dir. For
    // "a/b/", d is "a/b", parent becomes "a/" and name "b/". Clean drops a trailing slash, so it
    // is put back.
    std::string parent = i == std::string::npos ? "." : utils::path::Clean(d.substr(0, i));
    if (parent.empty() || parent.back() != '/') parent += '/';
    std::string name = i == std::string::npos ? d : d.substr(i + 1);
    if (!name.empty() && name.back() != '/') name += '/';
    if (d.empty()) return {};
    dir = parent;
    filename = name;
  }
  return Error::Internal("DeleteFileByPath: path too deep");
}

// Resolves the paths below root into the files they cover and adds up their sizes. Folders are
// opened but not listed in the result, and a path that matches nothing adds nothing.
Result<ArchiveFS> MongoIndex::GetArchives(const std::string& root, const std::vector<std::string>& paths) {
  ArchiveFS out;
  // Expands one folder path ("a/b/") into its files, to any depth.
  std::function<Status(const bson_t*, int)> expand = [&](const bson_t* filter, int depth) -> Status {
    // Ends the descent if folder documents should lead back to themselves, since the links are
    // only text.
    if (depth > 4096) return Error::Internal("GetArchives: folders nested too deep");
    auto docs = impl_->Find(filter, nullptr);
    if (!docs.ok()) return docs.error();
    for (auto& d : *docs) {
      if (d.is_folder) {
        Bson sub = NewBson();
        std::string p = d.path + d.filename;
        BSON_APPEND_UTF8(sub.get(), "path", p.c_str());
        if (auto st = expand(sub.get(), depth + 1); !st.ok()) return st;
      } else {
        out.total_size += d.size;
        out.result.push_back(std::move(d));
      }
    }
    return {};
  };
  for (const auto& p : paths) {
    std::string joined = utils::path::Clean(root + "/" + p);
    // Clean removes the trailing slash, yet it decides the kind of lookup. With root "w", "a/b/"
    // becomes "w/a/b/" and selects the content of that folder, while "a/f.txt" selects the single
    // name "f.txt" in "w/a/".
    if (!p.empty() && p.back() == '/') joined += "/";
    Bson f = NewBson();
    if (!joined.empty() && joined.back() == '/') {
      BSON_APPEND_UTF8(f.get(), "path", joined.c_str());
    } else {
      std::string dir = DirOf(joined), name = joined.substr(dir.size());
      BSON_APPEND_UTF8(f.get(), "path", dir.c_str());
      BSON_APPEND_UTF8(f.get(), "filename", name.c_str());
    }
    if (auto st = expand(f.get(), 0); !st.ok()) return st.error();
  }
  return out;
}

// Lets the server add up the sizes, with one stage that selects the files of the given projects
// and one that sums them. Folder documents are left out of the sum.
Result<int64_t> MongoIndex::GetWorkspacesArchiveTotalSize(const std::vector<std::string>& ids) {
  if (ids.empty()) return int64_t{0};
  Bson pipe = NewBson();
  bson_t stages, match, grp, in, sum;
  bson_append_array_begin(pipe.get(), "pipeline", -1, &stages);
  bson_append_document_begin(&stages, "0", -1, &match);
  bson_t m;
  bson_append_document_begin(&match, "$match", -1, &m);
  BSON_APPEND_BOOL(&m, "is_folder", false);
  bson_append_document_begin(&m, "project_id", -1, &in);
  AppendStringArray(&in, "$in", ids);
  bson_append_document_end(&m, &in);
  bson_append_document_end(&match, &m);
  bson_append_document_end(&stages, &match);
  bson_append_document_begin(&stages, "1", -1, &grp);
  bson_t g;
  bson_append_document_begin(&grp, "$group", -1, &g);
  BSON_APPEND_UTF8(&g, "_id", "");
  bson_append_document_begin(&g, "total", -1, &sum);
  BSON_APPEND_UTF8(&sum, "$sum", "$size");
  bson_append_document_end(&g, &sum);
  bson_append_document_end(&grp, &g);
  bson_append_document_end(&stages, &grp);
  bson_append_array_end(pipe.get(), &stages);
  auto rows = impl_->Aggregate(pipe.get(), nullptr);
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : " ") + id;
  if (!rows.ok()) {
    TLOGF_ERROR("[GetWorkspacesArchiveTotalSize] failed to aggregate by workspace ids: [%s], err: %s\n", joined.c_str(),
                rows.error().ToString().c_str());
    return rows.error();
  }
  // Grouping produces no row when no document matched, which means a total of 0.
  if (rows->empty()) return int64_t{0};
  bson_iter_t it;
  if (bson_iter_init_find(&it, (*rows)[0].get(), "total")) {
    if (bson_iter_type(&it) == BSON_TYPE_DOUBLE) {
      // A sum beyond the 64-bit range comes back as a double.
      Error e = Error::Make(ErrorKind::kTooLarge, "archive total beyond the 64-bit range");
      TLOGF_ERROR("[GetWorkspacesArchiveTotalSize] failed to fetch records from cursor, workspace ids: [%s], err: %s\n",
                  joined.c_str(), e.ToString().c_str());
      return e;
    }
    return IterInt(&it);
  }
  return int64_t{0};
}

// Returns folder documents as well as files, in no set order. An empty list of ids is answered
// without a request.
Result<std::vector<MongoFS>> MongoIndex::GetWithWorkspaceIds(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<MongoFS>{};
  Bson f = NewBson();
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(f.get(), "project_id", &in);
  AppendStringArray(&in, "$in", ids);
  bson_append_document_end(f.get(), &in);
  return impl_->Find(f.get(), nullptr);
}

// An empty filter matches each document, and the whole collection is held in memory at once.
Result<std::vector<MongoFS>> MongoIndex::GetAll() {
  Bson f = NewBson();
  return impl_->Find(f.get(), nullptr);
}

namespace {
// Builds the options for a sorted query. A skip or limit of 0 is left out, and the server then
// applies no limit, so a caller that wants zero documents must not get this far.
Bson SortOpts(const std::string& field, int order, int64_t skip, int64_t limit) {
  Bson o = NewBson();
  bson_t s;
  BSON_APPEND_DOCUMENT_BEGIN(o.get(), "sort", &s);
  BSON_APPEND_INT32(&s, field.c_str(), order >= 0 ? 1 : -1);
  BSON_APPEND_INT32(&s, "_id", 1);  // ties in one fixed order, so pages do not overlap
  bson_append_document_end(o.get(), &s);
  if (skip > 0) BSON_APPEND_INT64(o.get(), "skip", skip);
  if (limit > 0) BSON_APPEND_INT64(o.get(), "limit", limit);
  return o;
}
}  // namespace

// Lists the direct content of one folder, as path is compared for equality. The total counts all
// of it, not just the page: with 25 entries, offset 20 and size 10, five documents come back and
// total is 25.
Result<Page> MongoIndex::ListDir(const std::string& path, const std::string& sort_field, int order, int64_t offset,
                                 int64_t size) {
  if (offset < 0 || size < 0) return Error::Invalid("negative offset or size");
  Bson f = NewBson();
  BSON_APPEND_UTF8(f.get(), "path", path.c_str());
  auto n = impl_->Count(f.get());
  if (!n.ok()) return n.error();
  Page page;
  page.total = *n;
  // Needed for size 0, which SortOpts would turn into a query without a limit.
  if (offset >= page.total || size == 0) return page;
  Bson o = SortOpts(sort_field, order, offset, size);
  auto docs = impl_->Find(f.get(), o.get());
  if (!docs.ok()) return docs.error();
  page.docs = std::move(*docs);
  return page;
}

// Finds names containing keyword at any depth below root. The matches are fetched up to
// search_limit, or 900 if that is not set, and the page is cut out here, so total never exceeds
// that limit: 950 matches report 900.
Result<Page> MongoIndex::Search(const std::string& root, const std::string& keyword, const std::string& sort_field,
                                int order, int64_t offset, int64_t size) {
  if (offset < 0 || size < 0) return Error::Invalid("negative offset or size");
  Bson f = NewBson();
  AppendRegex(f.get(), "path", "^" + RegexEscape(root + "/"));
  AppendRegex(f.get(), "filename", RegexEscape(keyword));
  int64_t limit = impl_->s.search_limit > 0 ? impl_->s.search_limit : 900;
  Bson o = SortOpts(sort_field, order, 0, limit);
  auto docs = impl_->Find(f.get(), o.get());
  if (!docs.ok()) return docs.error();
  Page page;
  page.total = static_cast<int64_t>(docs->size());
  if (offset >= page.total) return page;
  // With total 900, offset 890 and size 50, only 10 are left, so end is 900.
  int64_t end = page.total - offset <= size ? page.total : offset + size;  // no overflow for any size
  page.docs.assign(std::make_move_iterator(docs->begin() + offset), std::make_move_iterator(docs->begin() + end));
  return page;
}

// Groups the documents under root by path and filename, keeps the first id of each group and
// deletes the others in one request. There is no sort before the grouping, so callers must not
// count on which of the equal documents stays.
Status MongoIndex::RemoveDuplicatePathInDir(const std::string& root) {
  Bson pipe = NewBson();
  bson_t stages, s0, s1, s2, m, g, id, dups, cnt, m2, gt;
  bson_append_array_begin(pipe.get(), "pipeline", -1, &stages);
  bson_append_document_begin(&stages, "0", -1, &s0);
  bson_append_document_begin(&s0, "$match", -1, &m);
  AppendRegex(&m, "path", "^" + RegexEscape(root));
  bson_append_document_end(&s0, &m);
  bson_append_document_end(&stages, &s0);
  bson_append_document_begin(&stages, "1", -1, &s1);
  bson_append_document_begin(&s1, "$group", -1, &g);
  bson_append_document_begin(&g, "_id", -1, &id);
  BSON_APPEND_UTF8(&id, "path", "$path");
  BSON_APPEND_UTF8(&id, "filename", "$filename");
  bson_append_document_end(&g, &id);
  bson_append_document_begin(&g, "dups", -1, &dups);
  BSON_APPEND_UTF8(&dups, "$push", "$_id");
  bson_append_document_end(&g, &dups);
  bson_append_document_begin(&g, "count", -1, &cnt);
  BSON_APPEND_INT32(&cnt, "$sum", 1);
  bson_append_document_end(&g, &cnt);
  bson_append_document_end(&s1, &g);
  bson_append_document_end(&stages, &s1);
  bson_append_document_begin(&stages, "2", -1, &s2);
  bson_append_document_begin(&s2, "$match", -1, &m2);
  bson_append_document_begin(&m2, "count", -1, &gt);
  BSON_APPEND_INT32(&gt, "$gt", 1);
  bson_append_document_end(&m2, &gt);
  bson_append_document_end(&s2, &m2);
  bson_append_document_end(&stages, &s2);
  bson_append_array_end(pipe.get(), &stages);
  Bson opts = NewBson();
  // Lets the server use temporary files when the grouping outgrows its memory limit for one stage.
  BSON_APPEND_BOOL(opts.get(), "allowDiskUse", true);
  auto rows = impl_->Aggregate(pipe.get(), opts.get());
  if (!rows.ok()) {
    TLOGF_ERROR("[RemoveDuplicatePathInDir] failed to aggregate by rootPath: %s, err: %s\n", root.c_str(),
                rows.error().ToString().c_str());
    return rows.error();
  }
  std::vector<std::string> marked;
  for (const auto& r : *rows) {
    bson_iter_t it, arr;
    std::vector<std::string> ids;
    std::string key;
    // The group's "_id" is itself a document of path and filename; joined, they give the full
    // name, used only in the log.
    if (bson_iter_init_find(&it, r.get(), "_id") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_t sub;
      if (bson_iter_recurse(&it, &sub))
        while (bson_iter_next(&sub))
          if (BSON_ITER_HOLDS_UTF8(&sub)) key += bson_iter_utf8(&sub, nullptr);
    }
    if (bson_iter_init_find(&it, r.get(), "dups") && BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &arr))
      while (bson_iter_next(&arr))
        if (BSON_ITER_HOLDS_OID(&arr)) {
          char hex[25];
          bson_oid_to_string(bson_iter_oid(&arr), hex);
          ids.emplace_back(hex);
        }
    if (ids.size() < 2) continue;
    std::string all, del;
    for (size_t i = 0; i < ids.size(); ++i) {
      all += (i ? " " : "") + ids[i];
      // For the ids x, y and z, x is kept and y and z are marked.
      if (i > 0) {
        marked.push_back(ids[i]);
        del += (i > 1 ? " " : "") + ids[i];
      }
    }
    TLOGF_DEBUG("[RemoveDuplicatePathInDir] find %zu duplicated records for filepath %s: [%s], to be deleted: [%s]\n",
                ids.size(), key.c_str(), all.c_str(), del.c_str());
  }
  // Nothing is sent to the server when no group had a second document.
  if (marked.empty()) {
    TLOGF_INFO("No duplicated file records under rootPath: %s\n", root.c_str());
    return {};
  }
  Bson sel = NewBson();
  bson_t in;
  std::string bad;
  BSON_APPEND_DOCUMENT_BEGIN(sel.get(), "_id", &in);
  if (!AppendOidArray(&in, "$in", marked, &bad)) {
    TLOGF_ERROR("[RemoveDuplicatePathInDir] failed to get object id from hex %s, err: invalid\n", bad.c_str());
    return Error::Internal("bad object id " + bad);
  }
  bson_append_document_end(sel.get(), &in);
  if (auto st = impl_->DeleteMany(sel.get()); !st.ok()) {
    TLOGF_ERROR("[RemoveDuplicatePathInDir] failed to delete duplicated records, err: %s\n",
                st.error().ToString().c_str());
    return st;
  }
  TLOGF_INFO("[RemoveDuplicatePathInDir] has deleted %zu records\n", marked.size());
  return {};
}

// Compares both parts exactly, so a folder is found only when filename carries its trailing slash.
Result<bool> MongoIndex::IsFileExistInMongoDb(const std::string& path, const std::string& filename) {
  Bson sel = NewBson();
  BSON_APPEND_UTF8(sel.get(), "path", path.c_str());
  BSON_APPEND_UTF8(sel.get(), "filename", filename.c_str());
  auto n = impl_->Count(sel.get());
  if (!n.ok()) return n.error();
  return *n > 0;
}

// Tests the settings with a real connection and creates the indexes on the way. The connection is
// closed on return.
Status CheckIndex(const IndexSettings& s) {
  auto idx = MongoIndex::Connect(s);
  if (!idx.ok()) return idx.error();
  return (*idx)->EnsureIndexes();
}

}  // namespace tarni::zone::archive
