// The relays: reports the system's own programs post to the zone, passed on
// to the first transfer service (service::Reporter::PostTransfer). One table
// names each relay's route, the transfer service's path, its record, who may
// post it and its own steps around the post; one function runs them all:
//
//   decode the record (400/107 when it does not decode, with an error line)
//   -> the record's step before the post (an error is the answer)
//   -> POST of the record as the zone encodes it
//   -> on a failed post: what the step before must take back, then the post's error
//   -> on success: the answer (null, or what the transfer service answered).
//
// Transfer notices come from the nodes (node token) and the archive consumer
// (service key); the other reports from the consumer alone.
#include <cstdint>
#include <optional>

#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"
#include "wire/error/error.h"
#include "wire/transfer/records.h"
#include "zone/api/answer.h"
#include "zone/api/api.h"

namespace tarni::zone::api {

namespace http = utils::http;
namespace json = utils::json;
namespace tmsg = transfer::msg;
namespace svc = transfer::service;
using archive::MongoIndex;

namespace {

using Posted = service::TransferResult<std::string>;

// The steps of a relay that only passes its record on: nothing before the
// post, nothing to take back, null answered.
template <class Rec>
struct Plain {
  struct Undo {};
  static std::optional<svc::Error> Before(const Deps&, const Rec&, Undo&) { return std::nullopt; }
  static void After(const Posted&) {}
  static std::optional<svc::Error> TakeBack(const Deps&, const Undo&) { return std::nullopt; }
  static void Done(http::Context& c, std::string&&) { AnswerNull(c); }
};

// ---------------------------------------------------------------- /notify/archived

struct Archived : Plain<tmsg::NotifyFileArchivedReq> {
  static void After(const Posted& got) {
    TLOGF_DEBUG("ArchivedNotify: rsp.Error: %s\n", got.ok() ? "<nil>" : got.error().String().c_str());
  }
};

// ---------------------------------------------------------------- /retrieve_ready

// The transfer service answers the slice to fetch: it is the relay's answer.
struct RetrieveReady : Plain<tmsg::RetrieveReadyInfo> {
  static void Done(http::Context& c, std::string&& body) {
    tmsg::SliceReq slice;
    if (auto e = json::Decode(body, slice); !e.ok()) {
      TLOGF_ERROR("relay /retrieve_ready: answer not a slice: %s\n", e.error().message.c_str());
      return Answer(c, svc::ErrInternalServiceAccessFailed);
    }
    AnswerResult(c, slice);
  }
};

// ---------------------------------------------------------------- /storage_file

// A stored file's path as the consumer reports it: relative to the archive
// root (no leading "/"), not empty, without NUL and without a ".." part, so
// that neither the index's folder chain nor the transfer service's row can
// name a folder outside the reported workspace.
bool StoredPathUsable(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (path.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The stored files go into the archive index before the post; a failed post
// takes this batch's own inserts back (earlier batches of the package and
// folders that other files share stay).
struct StorageFile : Plain<tmsg::StorageFileAndMntPath> {
  using Undo = archive::BatchUndo;

  static std::optional<svc::Error> Before(const Deps& d, const tmsg::StorageFileAndMntPath& rec, Undo& undo) {
    for (const auto& f : rec.storage_files) {
      // Sizes are signed 64-bit in the index and the transfer service's table.
      if (!StoredPathUsable(f.path) || f.size > static_cast<uint64_t>(INT64_MAX)) {
        TLOGF_ERROR("relay /storage_file: file %s of package %s refused: unusable path or size\n", f.file_id.c_str(),
                    f.package_id.c_str());
        return svc::ErrInvalidParam;
      }
    }
    if (!d.use_mongo) return std::nullopt;
    auto idx = MongoIndex::Connect(d.index);
    if (!idx.ok()) {
      TLOGF_ERROR("CreateStorageFile error: failed to connect MongoDB: %s\n", idx.error().ToString().c_str());
      return svc::ErrDBFailed;
    }
    if (auto st = (*idx)->RecordBatch(rec, &undo); !st.ok()) {
      TLOGF_ERROR("CreateStorageFile error: failed to insert record into MongoDB. %s\n", st.error().ToString().c_str());
      // Nothing is relayed: what this batch inserted so far goes too.
      if (auto u = (*idx)->UndoBatch(undo); !u.ok())
        TLOGF_ERROR("CreateStorageFile error: failed to remove document in MongoDB: %s\n", u.error().ToString().c_str());
      return svc::ErrDBFailed;
    }
    return std::nullopt;
  }

  static std::optional<svc::Error> TakeBack(const Deps& d, const Undo& undo) {
    if (!d.use_mongo) return std::nullopt;
    auto idx = MongoIndex::Connect(d.index);
    if (!idx.ok()) {
      TLOGF_ERROR("CreateStorageFile error: failed to connect MongoDB: %s\n", idx.error().ToString().c_str());
      return svc::ErrDBFailed;
    }
    if (auto u = (*idx)->UndoBatch(undo); !u.ok()) {
      TLOGF_ERROR("CreateStorageFile error: failed to remove document in MongoDB: %s\n", u.error().ToString().c_str());
      return svc::ErrDBFailed;
    }
    return std::nullopt;
  }
};

// ---------------------------------------------------------------- /files_reindex_callback

// Files a re-index found gone leave the archive index before the post.
struct ReindexCallback : Plain<tmsg::ReindexArchivedFilesCallbackReq> {
  static std::optional<svc::Error> Before(const Deps& d, const tmsg::ReindexArchivedFilesCallbackReq& rec, Undo&) {
    if (!d.use_mongo) return std::nullopt;
    auto idx = MongoIndex::Connect(d.index);
    if (!idx.ok()) {
      TLOGF_ERROR("FilesReindexCallback failed to connect to mongoDB: %s\n", idx.error().ToString().c_str());
      return svc::ErrDBFailed;
    }
    for (const auto& r : rec.results) {
      TLOGF_DEBUG("[FilesReindexCallback] result.File{ MntPath: %s, FilePath: %s}, File Exists: %s, Error: %s\n",
                  r.file.mnt_path.c_str(), r.file.file_path.c_str(), r.exists ? "true" : "false",
                  r.error_string.c_str());
      if (r.exists || !r.error_string.empty()) continue;
      const std::string& fp = r.file.file_path;
      std::string mnt = r.file.mnt_path;
      std::string mnt_slash = (!mnt.empty() && mnt.back() == '/') ? mnt : mnt + "/";
      auto cut = fp.rfind('/', fp.size() > 1 && fp.back() == '/' ? fp.size() - 2 : std::string::npos);
      std::string dir = cut == std::string::npos ? "./" : fp.substr(0, cut + 1);
      if (dir.rfind(mnt_slash, 0) == 0) dir = dir.substr(mnt_slash.size());
      std::string name = cut == std::string::npos ? fp : fp.substr(cut + 1);
      while (!name.empty() && name.back() == '/') name.pop_back();
      if (r.file.is_folder) name += "/";
      auto st = (*idx)->DeleteFileByPath(mnt, dir, name);
      if (!st.ok() && st.error().kind == utils::ErrorKind::kTimeout) {
        auto again = MongoIndex::Connect(d.index);
        if (!again.ok()) {
          TLOGF_ERROR("FilesReindexCallback failed to connect to mongoDB: %s\n", again.error().ToString().c_str());
          return svc::ErrDBFailed;
        }
        *idx = std::move(*again);
        st = (*idx)->DeleteFileByPath(mnt, dir, name);
      }
      if (!st.ok()) {
        TLOGF_ERROR("FilesReindexCallback failed to delete file with path %s in mongo DB: %s\n", fp.c_str(),
                    st.error().ToString().c_str());
        return svc::ErrDBFailed;
      }
    }
    return std::nullopt;
  }
};

// ---------------------------------------------------------------- the table

enum class Caller { kConsumer, kConsumerOrNode };

struct Relay {
  const char* route;  // under the zone's prefix
  const char* path;   // under the transfer service's "/tarni/api/v1"
  Caller caller;
  bool list_body;  // a list's body limit (http::kListBodyBytes)
  void (*run)(const Deps&, http::Context&, const Relay&);
};

template <class Rec, class Steps>
void Run(const Deps& d, http::Context& c, const Relay& r) {
  Rec rec;
  if (auto e = json::Decode(c.req.body, rec); !e.ok()) {
    TLOGF_ERROR("relay %s: %s\n", r.path, e.error().message.c_str());
    return Answer(c, svc::ErrInvalidParam);
  }
  typename Steps::Undo undo;
  if (auto e = Steps::Before(d, rec, undo)) return Answer(c, *e);
  auto got = d.reporter->PostTransfer(r.path, json::Encode(rec));
  Steps::After(got);
  if (!got.ok()) {
    if (auto e = Steps::TakeBack(d, undo)) return Answer(c, *e);
    return Answer(c, got.error());
  }
  Steps::Done(c, std::move(*got));
}

constexpr Relay kRelays[] = {
    {"/nodes/transfer_notify", "/transfer_notify", Caller::kConsumerOrNode, false,
     Run<tmsg::TransferNotification, Plain<tmsg::TransferNotification>>},
    {"/nodes/notify/archived", "/notify/archived", Caller::kConsumer, false,
     Run<tmsg::NotifyFileArchivedReq, Archived>},
    {"/nodes/retrieve_ready", "/retrieve_ready", Caller::kConsumer, true,
     Run<tmsg::RetrieveReadyInfo, RetrieveReady>},
    {"/nodes/storage_file", "/storage_file", Caller::kConsumer, true,
     Run<tmsg::StorageFileAndMntPath, StorageFile>},
    {"/nodes/files_reindex_callback", "/files_reindex_callback", Caller::kConsumer, true,
     Run<tmsg::ReindexArchivedFilesCallbackReq, ReindexCallback>},
};

}  // namespace

void AddRelayRoutes(const http::RouterGroup& g, const Deps& d) {
  const Deps* dp = &d;
  auto key = http::RequireServiceKey(d.service_key);
  auto key_or_node = ServiceKeyOrNodeAuth(d);
  for (const Relay& r : kRelays) {
    const Relay* rp = &r;
    http::RouteOptions opts;
    if (r.list_body) opts.max_body_bytes = http::kListBodyBytes;
    g.POST(r.route, {r.caller == Caller::kConsumer ? key : key_or_node,
                     [dp, rp](http::Context& c) { rp->run(*dp, c, *rp); }},
           opts);
  }
}

}  // namespace tarni::zone::api
