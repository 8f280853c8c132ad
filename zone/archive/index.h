#pragma once
// The archive file index: one MongoDB document per archived file and per
// folder above it (except the top segment of a stored path), so that a
// workspace's archive can be listed, searched, expanded and totalled
// without walking the archive store.
//
//   auto idx = archive::MongoIndex::Connect(settings);   // one per request
//   if (!idx.ok()) ...;
//   auto page = (*idx)->ListDir("ws01/", "updated_at", -1, 0, 30);
//
// A document's "path" is its holding folder relative to "mnt_path" (each
// segment followed by "/", empty at the top); a folder's "filename" ends
// with "/". (path, filename) names one entry: the code keeps it unique,
// since the server may not enforce a unique index. The connection carries
// one deadline of `timeout_seconds` from its opening; an operation started
// after it fails with kTimeout.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wire/transfer/records.h"
#include "utils/utils/status/status.h"

namespace tarni::zone::archive {

namespace tmsg = transfer::msg;
using utils::Result;
using utils::Status;

struct IndexSettings {
  std::string uri = "mongodb://127.0.0.1:27017";
  std::string dbname = "tarni";
  std::string collection = "archive";
  std::string username, password;  // applied only when both are set
  int64_t timeout_seconds = 30;
  int64_t search_limit = 900;
};

struct MongoFS {
  std::string id;  // "_id" in hexadecimal; empty before insertion
  std::string file_id, package_id, project_id, creator;
  bool is_folder = false;
  std::string user_id, filename, path, mnt_path;
  uint64_t size = 0;
  tmsg::Rfc3339Time created_at, updated_at, deleted_at;
  bool operator==(const MongoFS&) const = default;
};

// One folder of a stored file's chain: `last_folder` "name/", `path`
// "/seg/.../" (the folders above it), `doc` the document prepared for it.
struct Folder {
  std::string last_folder, path;
  MongoFS doc;
};

struct ArchiveFS {
  uint64_t total_size = 0;
  std::vector<MongoFS> result;
};

struct Page {
  std::vector<MongoFS> docs;
  int64_t total = 0;
};

MongoFS ToMongoFS(const tmsg::StorageFile& rec, const std::string& mnt_path);
// Full stored path, size, ids and times; id 0, package and workspace empty.
tmsg::StorageFile ToStorageFile(const MongoFS& d);
// ws01/a/b/f -> (/ws01/, a/), (/ws01/a/, b/).
std::vector<Folder> GetFolderCombination(const std::string& path);
// Appends each folder whose (last_folder, path) is not in `list` yet.
void AppendUniqueFolders(std::vector<Folder>& list, const std::vector<Folder>& more);

// What one recorded batch added, so that a failed relay can take back only
// that: the files and folders it inserted (not those it rewrote).
struct BatchUndo {
  std::vector<std::string> file_ids;
  std::vector<MongoFS> folders;  // with their ids, in chain order
};

class MongoIndex {
 public:
  static Result<std::unique_ptr<MongoIndex>> Connect(const IndexSettings& s);
  ~MongoIndex();
  MongoIndex(const MongoIndex&) = delete;
  MongoIndex& operator=(const MongoIndex&) = delete;

  // The indexes on (path, filename), (user_id, path, filename), project_id
  // and package_id, made with the createIndexes command (idempotent).
  Status EnsureIndexes();

  // Writes the document: inserted when no entry has its (path, filename),
  // else that entry is replaced (its "_id" kept), whoever reported it
  // before. The answer is the new "_id" when inserted, "" when replaced.
  Result<std::string> InsertSingleFile(const tmsg::StorageFile& rec, const std::string& mnt_path);
  Result<std::string> InsertSingleFolder(const Folder& f);

  // Every file of the batch, then the folders of their chains (folder
  // failures are logged and skipped). `undo` gets what was inserted.
  Status RecordBatch(const tmsg::StorageFileAndMntPath& batch, BatchUndo* undo);
  // Removes the batch's inserted files, then its inserted folders that are
  // left empty, deepest first.
  Status UndoBatch(const BatchUndo& undo);

  Status DeleteFilesByPkgID(const std::string& package_id);
  // Deletes the entry and every folder it leaves empty, upwards.
  Status DeleteFileByPath(std::string mnt_path, std::string dir, std::string filename);
  Result<ArchiveFS> GetArchives(const std::string& root, const std::vector<std::string>& paths);
  Result<int64_t> GetWorkspacesArchiveTotalSize(const std::vector<std::string>& workspace_ids);
  Result<std::vector<MongoFS>> GetWithWorkspaceIds(const std::vector<std::string>& workspace_ids);
  Result<std::vector<MongoFS>> GetAll();
  // `order` 1 ascending, -1 descending; offset and size not negative.
  Result<Page> ListDir(const std::string& path, const std::string& sort_field, int order, int64_t offset,
                       int64_t size);
  Result<Page> Search(const std::string& root, const std::string& keyword, const std::string& sort_field, int order,
                      int64_t offset, int64_t size);
  Status RemoveDuplicatePathInDir(const std::string& root);
  Result<bool> IsFileExistInMongoDb(const std::string& path, const std::string& filename);

  struct Impl;

 private:
  explicit MongoIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Start-up check: connect once, make the indexes, disconnect.
Status CheckIndex(const IndexSettings& s);

}  // namespace tarni::zone::archive
