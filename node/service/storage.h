#pragma once
// Storage entries of the node as far as the node information and task
// creation need them: a name, a type, the sizes of its file system. The
// storage layer (storage URLs, write paths, object-storage caches) builds on
// this interface.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wire/transfer/records.h"
#include "wire/transfer/storage_url.h"
#include "utils/utils/db/db.h"
#include "utils/utils/status/status.h"

namespace tarni::node::service {

inline constexpr uint64_t kDefaultReservedSize = 10ull << 20;  // 10 MiB

class StorageEntry {
 public:
  virtual ~StorageEntry() = default;
  virtual const std::string& Name() const = 0;
  virtual const std::string& Type() const = 0;  // "fs", "nas" or "s3"
  virtual uint64_t TotalSize() const = 0;       // measured once, at creation
  virtual uint64_t FreeSize() const = 0;        // measured at each call, less the reserved space
  virtual uint64_t CacheTotalSize() const { return 0; }
  virtual uint64_t CacheUsedSize() const { return 0; }
  virtual std::string String() const = 0;
  // Whether `size` more bytes fit, the reserved space kept free.
  virtual bool CanSave(uint64_t size) const { return FreeSize() >= size; }
  // The path part of the file's storage URL ("/" separated, cleaned).
  // Entries that hold no files (stand-ins) keep the defaults: the file id
  // as path, no folders, no removal.
  virtual std::string BuildStoragePath(const transfer::msg::FileInfo& f) const { return f.id; }
  // The folder a download reads from / an upload writes into (created).
  // A folder outside the entry is refused and nothing is touched.
  virtual utils::Result<std::string> PrepareReadPath(const transfer::msg::FileInfo&) const { return std::string(); }
  virtual utils::Result<std::string> PrepareWritePath(const transfer::msg::FileInfo&) const { return std::string(); }
  // The folder PrepareWritePath gives, computed only (nothing is created).
  virtual utils::Result<std::string> WritePath(const transfer::msg::FileInfo&) const { return std::string(); }
  // Removes a stored file and prunes the folders it leaves empty.
  virtual utils::Status RemoveFile(const transfer::msg::StorageUrl&, const transfer::msg::FileInfo&) {
    return utils::Error::Make(utils::ErrorKind::kUnavailable, "file removal is not available on this storage entry");
  }
  // Called when a segment of an upload reached state 2; an error marks the
  // segment 4 and ends the task (the entry could not keep the data).
  virtual utils::Status SegmentUploadOK(const std::string& /*seg*/, const transfer::msg::FileInfo&) {
    return utils::Status::Ok();
  }
};

// The expected size of a segment index: SegAvgSize for all but the last,
// the rest of the file for the last, 0 outside the file.
uint64_t SegmentSize(const transfer::msg::FileInfo& f, int64_t index);

// Lexically cleaned absolute path: empty parts and "." dropped, ".." resolved
// (never above "/"); a relative path is taken from "/". Containment below a
// folder: utils/utils/path.
std::string CleanPath(std::string_view p);

// The size of the file system that holds `path` and its bytes available to
// an unprivileged writer.
struct FsSpace {
  uint64_t total = 0, available = 0;
};
utils::Result<FsSpace> StatFs(const std::string& path);

// Creates `dir` and its missing parents (mode 0775).
utils::Status MakeDirs(const std::string& dir);

// Removes `dir` when it holds nothing but empty folders, folder by folder
// with rmdir, so a file that arrives meanwhile is never removed. Answers
// whether `dir` is gone.
utils::Result<bool> DeleteEmptyFolder(const std::string& dir);

// A local folder or a mounted network share.
class FileSystemEntry : public StorageEntry {
 public:
  // The folder must exist and be a directory (its file system is measured).
  static utils::Result<std::shared_ptr<FileSystemEntry>> New(std::string name, std::string type, std::string mnt_path,
                                                             uint64_t reserved_size);
  const std::string& Name() const override { return name_; }
  const std::string& Type() const override { return type_; }
  const std::string& MntPath() const { return mnt_path_; }
  uint64_t TotalSize() const override { return total_; }
  uint64_t FreeSize() const override;
  uint64_t ReservedSize() const { return reserved_; }
  // 0 keeps the default reserved size.
  void SetReservedSize(uint64_t n);
  std::string String() const override;
  bool CanSave(uint64_t size) const override { return FreeSize() >= size; }
  std::string BuildStoragePath(const transfer::msg::FileInfo& f) const override;
  utils::Result<std::string> PrepareReadPath(const transfer::msg::FileInfo& f) const override;
  utils::Result<std::string> PrepareWritePath(const transfer::msg::FileInfo& f) const override;
  utils::Result<std::string> WritePath(const transfer::msg::FileInfo& f) const override { return PrepareReadPath(f); }
  utils::Status RemoveFile(const transfer::msg::StorageUrl& u, const transfer::msg::FileInfo& f) override;
  // Called with the package id after a removal in a package (the node's
  // deletion records); null: nothing.
  void OnPackageRemoved(std::function<void(const std::string&)> f) { on_pkg_removed_ = std::move(f); }

 private:
  std::function<void(const std::string&)> on_pkg_removed_;
  std::string name_, type_, mnt_path_;
  uint64_t total_ = 0;
  uint64_t reserved_ = kDefaultReservedSize;
};

// A mounted object-storage bucket with a local cache folder. Uploads land in
// the cache (mode 0: a file per segment in the cache itself; mode 1: the
// whole file in cache/<file id>; mode 2: tmp/<file id> for the archive) and
// are copied into the bucket under the package id written backwards once a
// segment (mode 0) or every segment (mode 1, by ".<n>.ok" markers) is done.
// The cache copy goes only after the bucket copy succeeded. The bytes held
// in the cache are noted in the node's s3_cache table (node/service/s3_cache.h)
// while the upload runs; their sum is the cache use.
class S3Entry : public StorageEntry {
 public:
  // `tmp_path` is the archive's temporary folder (empty: none, mode 2 is
  // refused); `db` holds the s3_cache table (null: no records, no cache
  // use). The folders are created when missing.
  static utils::Result<std::shared_ptr<S3Entry>> New(std::string name, std::string mnt_path, std::string cache_path,
                                                     std::string tmp_path = "", utils::db::Executor* db = nullptr);
  const std::string& Name() const override { return name_; }
  const std::string& Type() const override { return type_; }
  const std::string& MntPath() const { return mnt_; }
  uint64_t TotalSize() const override { return total_; }
  uint64_t FreeSize() const override;
  uint64_t CacheTotalSize() const override { return cache_total_; }
  // The bytes noted in s3_cache for the cache folder (0 when the sum fails).
  uint64_t CacheUsedSize() const override;
  // Only the cache's room counts: the bucket takes what the cache passes on.
  bool CanSave(uint64_t size) const override;
  std::string String() const override;
  std::string BuildStoragePath(const transfer::msg::FileInfo& f) const override;
  utils::Result<std::string> PrepareReadPath(const transfer::msg::FileInfo& f) const override;
  utils::Result<std::string> PrepareWritePath(const transfer::msg::FileInfo& f) const override;
  utils::Result<std::string> WritePath(const transfer::msg::FileInfo& f) const override { return WriteDir(f); }
  utils::Status RemoveFile(const transfer::msg::StorageUrl& u, const transfer::msg::FileInfo& f) override;
  utils::Status SegmentUploadOK(const std::string& seg, const transfer::msg::FileInfo& f) override;
  // Notes the cache use of an upload's resource: the segment's expected
  // size (mode 0) or the file's size (modes 1 and 2); a row already there
  // keeps its values. Called once per connection of an upload.
  utils::Status AddRecord(const transfer::msg::FileInfo& f, const std::string& seg);
  // Drops the resource's row (the segment's in mode 0, the file's else).
  utils::Status DelRecord(const transfer::msg::FileInfo& f, const std::string& seg);
  void OnPackageRemoved(std::function<void(const std::string&)> f) { on_pkg_removed_ = std::move(f); }
  // Pause between the three copy attempts (1 s).
  void SetRetryWait(std::chrono::milliseconds w) { retry_wait_ = w; }

 private:
  utils::Result<std::string> WriteDir(const transfer::msg::FileInfo& f) const;
  utils::Status CopyIntoBucket(const std::string& src, const std::string& dst_dir, const std::string& name) const;

  std::string name_, type_ = "s3", mnt_, cache_, tmp_;
  uint64_t total_ = 0, cache_total_ = 0;
  std::chrono::milliseconds retry_wait_{1000};
  std::function<void(const std::string&)> on_pkg_removed_;
  utils::db::Executor* db_ = nullptr;
};

// The copy of one file (2 MiB buffers), destination created or truncated.
utils::Status CopyFile(const std::string& src, const std::string& dst);

// The entries in configuration order (filled before the API serves, read
// only afterwards).
class StorageMng {
 public:
  void Add(std::shared_ptr<StorageEntry> e) { entries_.push_back(std::move(e)); }
  const std::vector<std::shared_ptr<StorageEntry>>& Entries() const { return entries_; }
  std::shared_ptr<StorageEntry> GetEntry(const std::string& name) const;
  // The storage of an upload that names none: starting at the cursor, the
  // first entry whose CanSave(size) holds (an s3 entry by its cache). The
  // cursor stays on the entry found, so uploads fill one entry before the
  // next; it moves past each entry that cannot take the size, wrapping
  // around. Null when none can. Concurrent searches take turns.
  std::shared_ptr<StorageEntry> FindEntry(uint64_t size);

 private:
  std::vector<std::shared_ptr<StorageEntry>> entries_;
  std::mutex find_mu_;
  size_t cur_ = 0;
};

}  // namespace tarni::node::service
