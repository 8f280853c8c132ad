#pragma once
// The archive store as the archive, retrieve and re-index jobs see it: a
// directory tree (`FSAdapter`) or an S3 bucket (`S3Adapter`).
//
//   std::unique_ptr<Adapter> a = cfg.s3.enabled ? MakeS3(...) : std::make_unique<FSAdapter>();
//   if (auto s = a->Connect(); !s.ok()) ...
//   auto s = a->MoveFile(local, key, /*to_archive=*/true);
//
// For the S3 adapter `to_archive` gives the direction: true uploads the local
// file at the source to the key given as destination, false downloads the
// object at the source key to the local destination. The FS adapter ignores it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/store/s3_client.h"
#include "wire/transfer/records.h"
#include "utils/utils/status/status.h"

namespace tarni::archive::store {

using transfer::msg::FSObject;
using transfer::msg::GetRetrieveFileListRsp;

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual utils::Status Connect() = 0;
  virtual utils::Status CopyFile(const std::string& src, const std::string& dst, bool to_archive) = 0;
  virtual utils::Status DeleteFile(const std::string& path) = 0;
  // Whether the file or object exists. A path ending in "/" names a folder:
  // on S3 it exists when any object lies under that prefix.
  virtual utils::Result<bool> FileExists(const std::string& path) = 0;
  // One page of the entries of `folder` under `root`. `folder` comes from
  // outside data: one that leads outside the root is refused.
  virtual utils::Result<GetRetrieveFileListRsp> ListFiles(const std::string& root, const std::string& folder,
                                                          const std::string& sort_key, const std::string& sort_order,
                                                          int64_t offset, int64_t limit) = 0;
  virtual utils::Status MoveFile(const std::string& src, const std::string& dst, bool to_archive) = 0;
};

// Sorts ("name": byte order of names, "date": time order; "desc" reverses;
// any other key keeps the order found) and cuts the page [offset, offset+limit).
GetRetrieveFileListRsp SortAndPage(std::vector<FSObject> entries, const std::string& sort_key,
                                   const std::string& sort_order, int64_t offset, int64_t limit);

class FSAdapter : public Adapter {
 public:
  utils::Status Connect() override;
  utils::Status CopyFile(const std::string& src, const std::string& dst, bool to_archive) override;
  utils::Status DeleteFile(const std::string& path) override;
  utils::Result<bool> FileExists(const std::string& path) override;
  utils::Result<GetRetrieveFileListRsp> ListFiles(const std::string& root, const std::string& folder,
                                                  const std::string& sort_key, const std::string& sort_order,
                                                  int64_t offset, int64_t limit) override;
  // rename(2), or a copy forced to disk and then removal across file systems.
  utils::Status MoveFile(const std::string& src, const std::string& dst, bool to_archive) override;
};

struct S3AdapterConfig {
  S3Config s3;
  double download_max_bytes_per_sec = 0;  // <= 0: no limit
  int upload_tries = 3;
  // The wait for a deleted object to be gone: HEAD at once, then every
  // interval, at most `delete_polls` times.
  std::chrono::milliseconds delete_poll_interval{5000};
  int delete_polls = 20;
  S3TransferOptions transfer;
};

class S3Adapter : public Adapter {
 public:
  explicit S3Adapter(S3AdapterConfig cfg);
  utils::Status Connect() override;
  utils::Status CopyFile(const std::string& src, const std::string& dst, bool to_archive) override;
  utils::Status DeleteFile(const std::string& path) override;
  utils::Result<bool> FileExists(const std::string& path) override;
  utils::Result<GetRetrieveFileListRsp> ListFiles(const std::string& root, const std::string& folder,
                                                  const std::string& sort_key, const std::string& sort_order,
                                                  int64_t offset, int64_t limit) override;
  utils::Status MoveFile(const std::string& src, const std::string& dst, bool to_archive) override;

  // Upload with up to `upload_tries` tries; download into a local file.
  utils::Status Upload(const std::string& local, const std::string& key);
  utils::Status Download(const std::string& key, const std::string& local);
  S3Client& client();

 private:
  utils::Status DeleteObject(const std::string& key);

  S3AdapterConfig cfg_;
  std::unique_ptr<S3Client> sess_;
};

}  // namespace tarni::archive::store
