#pragma once
// The hand-off of archive, retrieve and re-index jobs to the archive
// producer: POST <archive_manager_url>/enqueue/{archive,retrieve,reindex}
// with the producer's enqueue key; any 2xx means the producer queued the job. Archive
// jobs are posted up to 1 + max_retry times, retry_wait apart.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "wire/node/jobs.h"
#include "node/service/storage.h"
#include "node/service/task.h"
#include "utils/utils/status/status.h"

namespace tarni::node::service {

namespace jobs = ::tarni::node::msg;

struct ArchiveClientOptions {
  std::string url;          // [archive] archive_manager_url
  std::string enqueue_key;  // sent as x-tarni-enqueue-key
  int max_retry = 2;        // negative counts as 0
  std::chrono::milliseconds retry_wait{2000};
  std::chrono::milliseconds timeout{10000};
};

class ArchiveClient {
 public:
  explicit ArchiveClient(ArchiveClientOptions o) : o_(std::move(o)) {}
  utils::Status PostArchive(const jobs::ArchiveData& job) const;
  utils::Status PostRetrieve(const jobs::RetrieveData& job) const;
  // The re-index request as the zone sent it.
  utils::Status PostReindex(const std::string& body) const;

 private:
  utils::Status Post(const std::string& path, const std::string& body, const std::string& what) const;
  ArchiveClientOptions o_;
};

// The archive job of a task's file, prepared in `folder`.
jobs::ArchiveData BuildArchiveData(const Task& t, const std::string& folder);

// Tells the zone of a transfer event (event type, user id, package id).
using TransferNotifyFn =
    std::function<utils::Status(const std::string& event, const std::string& user, const std::string& package)>;

// Hands a finished storage-mode-2 upload to the producer; an error makes
// the task's end 3. When the file's folder cannot be prepared the zone also
// hears "failed_archive" (through `notify`, when set) and the folder path
// is removed if it is empty or a plain file; a failed post leaves all as
// it is.
utils::Status ArchiveFiles(const Task& t, const ArchiveClient& client, const TransferNotifyFn& notify = nullptr);

}  // namespace tarni::node::service
