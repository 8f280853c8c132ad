#pragma once
// Storage entries of the node as far as the node information and task
// creation need them: a name, a type, the sizes of its file system. The
// storage layer (storage URLs, write paths, object-storage caches) builds on
// this interface.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
};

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

 private:
  std::string name_, type_, mnt_path_;
  uint64_t total_ = 0;
  uint64_t reserved_ = kDefaultReservedSize;
};

// The entries in configuration order.
class StorageMng {
 public:
  void Add(std::shared_ptr<StorageEntry> e) { entries_.push_back(std::move(e)); }
  const std::vector<std::shared_ptr<StorageEntry>>& Entries() const { return entries_; }
  std::shared_ptr<StorageEntry> GetEntry(const std::string& name) const;
  // The first entry with at least `size` bytes free.
  std::shared_ptr<StorageEntry> FindEntry(uint64_t size) const;

 private:
  std::vector<std::shared_ptr<StorageEntry>> entries_;
};

}  // namespace tarni::node::service
