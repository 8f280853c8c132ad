// Archive workspaces: listing and search of the archive index, retrieval
// and re-index through a node, expansion of picked paths, archive sizes.
// The six archive routes take signed callers only (zone token); the two
// relays that keep the index in step are in relays.cpp.
#include <charconv>

#include "wire/error/error.h"
#include "utils/appkit/paging.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"
#include "utils/utils/path/path.h"
#include "zone/api/answer.h"
#include "zone/api/api.h"
#include "wire/zone/records.h"
#include "zone/service/archive_folder.h"

namespace tarni::zone::api {

namespace http = utils::http;
namespace json = utils::json;
namespace tmsg = transfer::msg;
namespace svc = transfer::service;
using archive::MongoIndex;

namespace {

// ReindexWithReq sends its batch as soon as it holds this many files, so no single post to a node
// carries more.
constexpr size_t kReindexBatch = 20;

// A decimal query value; `def` when absent or not a number.
int64_t QueryInt(const http::Context& c, const char* key, int64_t def) {
  // The whole value has to parse: "30" gives 30, while "30x", "+30" or a number too large for 64
  // bits gives `def`. "-5" parses to -5, so the range is left to the caller to check.
  const std::string& v = c.req.Query(key);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return def;
  return out;
}

// True when the body holds nothing but JSON whitespace or the literal null, so "" and " null\n"
// both count as empty while "{}" does not. Callers use it to tell a body left out from one with
// empty fields.
bool BodyEmpty(const std::string& body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return true;
  size_t j = body.find_last_not_of(" \t\r\n");
  return body.substr(i, j - i + 1) == "null";
}

// The folder that holds one workspace's archive, built from the configured save format. The user
// and package ids stay unset here, unlike in Retrieve, because the listings cover the whole
// workspace. An error comes back to the caller, which answers it as an invalid parameter.
utils::Result<std::string> RootFolder(const Deps& d, const std::string& ws_id, const std::string& ws_name,
                                      const std::string& co_id, const std::string& co_name) {
  service::SaveFolderValues v;
  v.workspace_id = ws_id;
  v.workspace_name = ws_name;
  v.company_id = co_id;
  v.company_name = co_name;
  return service::GetArchivedSaveFolder(d.save_format, 2, v);
}

// Posts the files to one node in batches of 20; the first failed post ends
// it (earlier batches stay posted, later files are not sent).
void ReindexWithReq(const Deps& d, http::Context& c, const tmsg::ReindexFiles& files) {
  // An empty list succeeds before a node is chosen, so it gets the null answer even when no node
  // is online.
  if (files.empty()) return AnswerNull(c);
  // One node is picked for the whole request, and every batch below goes to it.
  auto node = d.scheduler->DispatchArchive();
  if (!node.ok()) {
    TLOGF_ERROR("[ReindexFiles] getAvailableNode error: %s\n", node.error().ToString().c_str());
    // No online node; any other failure is a node table or live store
    // that could not be read.
    return Answer(c, service::IsNoNode(node.error()) ? svc::ErrNodeNotFound : svc::ErrDBFailed);
  }
  tmsg::ReindexArchivedFilesReq batch;
  for (size_t i = 0; i < files.size(); ++i) {
    batch.files.push_back(files[i]);
    // Keeps collecting until the batch is full or the last file is in. With 45 files the posts
    // carry 20, 20 and 5. Since the list is not empty here, the last post always holds at least
    // one file.
    if (batch.files.size() < kReindexBatch && i + 1 < files.size()) continue;
    if (auto st = d.node_client->ReindexFilesReq(node->row, batch); !st.ok()) {
      TLOGF_ERROR("[ReindexFiles] ReindexFilesReq error: %s\n", st.error().String().c_str());
      return Answer(c, st.error().ToService());
    }
    // The batch object is reused, so without this the next post would repeat the files already
    // sent.
    batch.files.clear();
  }
  AnswerNull(c);
}

// The caller owns the returned handle alone, and it is released at the end of the caller's scope.
utils::Result<std::unique_ptr<MongoIndex>> OpenIndex(const Deps& d) { return MongoIndex::Connect(d.index); }

void GetRetrieveFileList(const Deps& d, http::Context& c) {
  auto idx = OpenIndex(d);
  if (!idx.ok()) {
    TLOGF_ERROR("[GetRetrieveFileList] connect: %s\n", idx.error().ToString().c_str());
    return Answer(c, svc::ErrDBFailed);
  }
  auto root = RootFolder(d, c.req.Query("project_id"), c.req.Query("project_name"), c.req.Query("company_id"),
                         c.req.Query("company_name"));
  if (!root.ok()) {
    TLOGF_ERROR("[GetRetrieveFileList] %s\n", root.error().message.c_str());
    return Answer(c, svc::ErrInvalidParam);
  }
  // Without query values the newest entries come first. sort=date turns to oldest first, sort=name
  // orders by file name from the start of the alphabet, and order=desc is applied last, so it
  // reverses either of them.
  std::string field = "updated_at";
  int order = -1;
  const std::string& sort = c.req.Query("sort");
  if (sort == "date") order = 1;
  if (sort == "name") field = "filename", order = 1;
  if (c.req.Query("order") == "desc") order = -1;
  int64_t offset = QueryInt(c, "offset", 0), size = QueryInt(c, "size", 30);
  if (!appkit::PageByOffset(offset, size).ok()) return Answer(c, svc::ErrInvalidParam);

  utils::Result<archive::Page> page = archive::Page{};
  const std::string& keyword = c.req.Query("filename");
  // A file name keyword searches under the workspace root and leaves the `path` value unused;
  // without one, a single folder is listed.
  if (!keyword.empty()) {
    page = (*idx)->Search(*root, keyword, field, order, offset, size);
  } else {
    // The path is cleaned before the check so that ".." parts are resolved first. With root "ws1",
    // the path "../ws2" becomes "ws2", which lies outside the root and is refused.
    std::string folder = utils::path::Clean(*root + "/" + c.req.Query("path"));
    if (!utils::path::Inside(*root, folder, false)) return Answer(c, svc::ErrInvalidParam);
    // Cleaning drops a trailing slash, and the folder is handed to ListDir with one, the form in
    // which a document's path joins directly to its file name below.
    folder += "/";
    TLOGF_DEBUG("path: %s, rootPath: %s\n", folder.c_str(), root->c_str());
    page = (*idx)->ListDir(folder, field, order, offset, size);
  }
  if (!page.ok()) {
    TLOGF_ERROR("[GetRetrieveFileList] %s\n", page.error().ToString().c_str());
    return Answer(c, svc::ErrDBFailed);
  }
  tmsg::GetRetrieveFileListRsp rsp;
  rsp.total_num = page->total;
  // The slash keeps a root "ws1" from matching a path that starts with "ws10/".
  std::string prefix = *root + "/";
  for (const auto& doc : page->docs) {
    tmsg::FSObject o;
    o.name = doc.filename;
    // Folder names can end in a slash, which is cut from the name but kept in the path. With root
    // "ws1", a document with path "ws1/a/" and name "b/" is answered as name "b" and path "a/b/".
    if (!o.name.empty() && o.name.back() == '/') o.name.pop_back();
    o.path = doc.path + doc.filename;
    if (o.path.rfind(prefix, 0) == 0) o.path = o.path.substr(prefix.size());
    o.is_folder = doc.is_folder;
    o.size = doc.size;
    o.date = doc.updated_at;
    o.user = doc.creator;
    rsp.files.push_back(std::move(o));
  }
  AnswerResult(c, rsp);
}

// Works out the target folder, then passes the request to a node and wraps the node's answer in
// the common response. The index is not consulted.
void Retrieve(const Deps& d, http::Context& c) {
  tmsg::RetrieveReq req;
  if (auto e = json::Decode(c.req.body, req); !e.ok()) return Answer(c, svc::ErrInvalidParam);
  service::SaveFolderValues v;
  v.workspace_id = req.project.id;
  v.workspace_name = req.project.name;
  v.company_id = req.project.company_id;
  v.company_name = req.project.company_name;
  v.user_id = req.user_id;
  v.package_id = req.package_id;
  auto dir = service::GetArchivedSaveFolder(d.save_format, 0, v);
  if (!dir.ok()) {
    TLOGF_ERROR("[Retrieve] failed to get archived save path with req: package %s, err : %s\n", req.package_id.c_str(),
                dir.error().message.c_str());
    return Answer(c, svc::ErrInvalidParam);
  }
  // Overwrites whatever the body held in this field, so the folder the node receives always comes
  // from the configured format.
  req.cur_dir = *dir;
  TLOGF_DEBUG("[Retrieve] curdir: %s\n", req.cur_dir.c_str());
  auto node = d.scheduler->DispatchArchive();
  if (!node.ok()) {
    TLOGF_ERROR("[Retrieve] no node: %s\n", node.error().ToString().c_str());
    return Answer(c, node.error().Is(utils::ErrorKind::kNotFound) ? svc::ErrNodeAccessFailed : svc::ErrDBFailed);
  }
  auto got = d.node_client->Post(node->row, "/retrieve", json::Encode(req));
  if (!got.ok()) return Answer(c, got.error().ToService());
  svc::CommonRsp rsp;
  // The node's body goes into the result as it came, without being decoded; an empty or null one
  // leaves the result at its default.
  if (!BodyEmpty(*got)) rsp.result_json = *got;
  c.Json(200, rsp.Json());
}

void RetrieveMongoStorageFiles(const Deps& d, http::Context& c) {
  tmsg::RetrieveFilesReq req;
  if (auto e = json::Decode(c.req.body, req); !e.ok()) return Answer(c, svc::ErrInvalidParam);
  // Has the same shape as an empty result from the index. The body is decoded first, so a
  // malformed one is refused even with the index turned off.
  if (!d.use_mongo) return c.Json(200, R"({"TotalSize":0,"Result":null})");
  auto idx = OpenIndex(d);
  if (!idx.ok()) {
    TLOGF_ERROR("[RetrieveMongoStorageFiles] connect: %s\n", idx.error().ToString().c_str());
    return Answer(c, svc::ErrDBFailed);
  }
  auto root = RootFolder(d, req.project_id, req.project_name, req.company_id, req.company_name);
  if (!root.ok()) {
    TLOGF_ERROR("[RetrieveMongoStorageFiles] failed to getArchivedSaveFolder with req %s: %s\n", req.project_id.c_str(),
                root.error().message.c_str());
    return Answer(c, svc::ErrInvalidParam);
  }
  // All paths are checked before the query, so one path outside the root refuses the whole
  // request.
  for (const auto& p : req.file_paths)
    if (!utils::path::Inside(*root, utils::path::Clean(*root + "/" + p), false)) return Answer(c, svc::ErrInvalidParam);
  auto x = (*idx)->GetArchives(*root, req.file_paths);
  if (!x.ok()) {
    TLOGF_ERROR("[RetrieveMongoStorageFiles] %s\n", x.error().ToString().c_str());
    return Answer(c, svc::ErrDBFailed);
  }
  std::vector<tmsg::StorageFile> files;
  for (const auto& doc : x->result) files.push_back(archive::ToStorageFile(doc));
  // An empty result is null, which sends the caller to its own table.
  std::string body = "{\"TotalSize\":" + std::to_string(x->total_size) +
                     ",\"Result\":" + (files.empty() ? std::string("null") : json::Encode(files)) + "}";
  c.Json(200, body);
}

void ReindexFilesFromMongoDb(const Deps& d, http::Context& c) {
  tmsg::ReindexByWorkspacesReq req;
  // No body selects every indexed file. A body such as "{}" still goes through the workspace
  // filter, with whatever ids it decoded to.
  bool all = BodyEmpty(c.req.body);
  if (!all) {
    if (auto e = json::Decode(c.req.body, req); !e.ok()) {
      TLOGF_ERROR("[ReindexFiles] get request body error: %s\n", e.error().message.c_str());
      return Answer(c, svc::ErrInvalidParam);
    }
  }
  {
    // Duplicates are removed before the files are read, and a failure here ends the request with
    // nothing sent to a node. The block releases this handle before the next one is opened.
    auto idx = OpenIndex(d);
    utils::Status st = idx.ok() ? (*idx)->RemoveDuplicatePathInDir("") : utils::Status(idx.error());
    if (!idx.ok()) TLOGF_ERROR("[removeDuplicateFilePathsInMongoDB] connect err: %s\n", idx.error().ToString().c_str());
    if (!st.ok()) {
      TLOGF_ERROR("[ReindexFiles] removeDuplicateFilePathsInMongoDB error: %s\n", st.error().ToString().c_str());
      return Answer(c, svc::ErrDBFailed);
    }
  }
  tmsg::ReindexFiles files;
  {
    auto idx = OpenIndex(d);
    auto docs = !idx.ok() ? utils::Result<std::vector<archive::MongoFS>>(idx.error())
                          : (all ? (*idx)->GetAll() : (*idx)->GetWithWorkspaceIds(req.workspace_ids));
    if (!docs.ok()) {
      TLOGF_ERROR("[ReindexFiles] fetchAllFilesFromMongoDBForReindex error: %s\n", docs.error().ToString().c_str());
      return Answer(c, svc::ErrDBFailed);
    }
    for (const auto& doc : *docs) {
      tmsg::ReindexFile f;
      // The three parts are joined without separators, so they must bring their own slashes:
      // "/mnt/", "ws1/a/" and "b/" give "/mnt/ws1/a/b". Cleaning removes a folder's trailing
      // slash, so `is_folder` has to carry that fact.
      f.file_path = utils::path::Clean(doc.mnt_path + doc.path + doc.filename);
      f.is_folder = doc.is_folder;
      files.push_back(std::move(f));
    }
  }
  ReindexWithReq(d, c, files);
}

void GetArchiveStorageSize(const Deps& d, http::Context& c) {
  // With the index turned off the answer is -1, which cannot be mistaken for a size of 0, and the
  // body is not looked at.
  if (!d.use_mongo) return c.Json(200, "-1");
  msg::GetArchiveStorageSizeReq req;
  // No body names no workspace: nothing is archived for it.
  if (!BodyEmpty(c.req.body)) {
    if (auto e = json::Decode(c.req.body, req); !e.ok()) {
      TLOGF_ERROR("[GetArchiveStorageSize] get request body error: %s\n", e.error().message.c_str());
      return Answer(c, svc::ErrInvalidParam);
    }
  }
  auto idx = OpenIndex(d);
  if (!idx.ok()) {
    TLOGF_ERROR("[GetArchiveStorageSize] connect: %s\n", idx.error().ToString().c_str());
    return Answer(c, svc::ErrDBFailed);
  }
  auto total = (*idx)->GetWorkspacesArchiveTotalSize(req.workspace_ids);
  if (!total.ok()) {
    TLOGF_ERROR("[GetArchiveStorageSize] failed with error: %s\n", total.error().ToString().c_str());
    return Answer(c, svc::ErrInvalidParam);
  }
  // The answer is the bare number, without the common response around it.
  c.Json(200, std::to_string(*total));
}

}  // namespace

void AddArchiveRoutes(const http::RouterGroup& g, const Deps& d) {
  // The handlers capture this pointer and not a copy, so they read the caller's Deps on every
  // request.
  const Deps* dp = &d;
  auto mc = ManageCenterAuth(d);
  // File and path lists, workspace ids.
  const http::RouteOptions list{.max_body_bytes = http::kListBodyBytes};
  g.GET("/retrieve", {mc, [dp](http::Context& c) { GetRetrieveFileList(*dp, c); }});
  g.POST("/retrieve", {mc, [dp](http::Context& c) { Retrieve(*dp, c); }}, list);
  g.POST("/retrieve_mongo", {mc, [dp](http::Context& c) { RetrieveMongoStorageFiles(*dp, c); }}, list);
  g.POST("/reindex_files", {mc, [dp](http::Context& c) {
           tmsg::ReindexArchivedFilesReq req;
           if (auto e = json::Decode(c.req.body, req); !e.ok()) return Answer(c, svc::ErrInvalidParam);
           // Files named by the caller take the same batching path as those read from the index.
           ReindexWithReq(*dp, c, req.files);
         }}, list);
  g.POST("/reindex_files_mongodb", {mc, [dp](http::Context& c) { ReindexFilesFromMongoDb(*dp, c); }}, list);
  // This GET reads workspace ids from its body, which is why it also gets the list limit.
  g.GET("/get_archive_storage_size", {mc, [dp](http::Context& c) { GetArchiveStorageSize(*dp, c); }}, list);
}

}  // namespace tarni::zone::api
