#pragma once
// The operation log: the audit rows of table log_op that the transfer
// service writes. Rows are queued (at most 100 pending; queuing waits while
// the queue is full) and stored one at a time, in queue order, by one writer
// thread that first completes each row with names from the manager:
// the operator's name and company, the target user's name and the
// workspace name (from the manager, else from the workspace cache). A
// look-up failure leaves the names empty. A failed insert is logged at error
// level and tried again; a row that still fails is logged and counted as
// failed, never as stored.
//
//   auto oplog = std::make_shared<oplog::LogOperation>(store, manage, redis, use_manage_rpc);
//   oplog->Input(row);                                   // from the API
//   oplog->OnPackageDelete(package, "expires");          // package-job watcher
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "transfer/models/log_tables.h"
#include "transfer/models/package.h"
#include "transfer/service/log/insert_retry.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/thread/bounded_writer.h"

namespace tarni::transfer::oplog {

// Action codes written by the transfer service.
inline constexpr int64_t kActionCreatePackage = 3;
inline constexpr int64_t kActionDeletePackage = 4;
inline constexpr int64_t kActionUpload = 5;
inline constexpr int64_t kActionDownload = 6;
inline constexpr int64_t kActionRetrieve = 7;
inline constexpr int64_t kActionPackageExpires = 23;
inline constexpr int64_t kActionPackageExpiresAfterDownload = 24;

// {"create_at","id","num_files","num_files_file","size","title"}: the
// package summary of the deletion and expiry rows.
std::string PackageSummary(const models::Package& p);

class LogOperation {
 public:
  // `manage` may be null (no names are looked up); `redis` may be null (no
  // workspace cache).
  LogOperation(models::Store& store, std::shared_ptr<rpc::Manage> manage,
               std::shared_ptr<utils::cache::RedisPool> redis, bool use_manage_rpc,
               logwrite::RetryPolicy retry = {});
  ~LogOperation();  // stores what is queued, then ends the writer
  LogOperation(const LogOperation&) = delete;
  LogOperation& operator=(const LogOperation&) = delete;

  // Queues the row (a fresh id when it has none); waits while 100 are
  // pending. After the log began to close the row is refused and logged.
  void Input(models::LogOperation row);
  // The deletion row of a package: "expires" gives code 23, "expires_after_download"
  // code 24 (no operator), anything else code 4 with that operator. A missing
  // package is logged and ignored.
  void OnPackageDelete(const models::Package* package, const std::string& deleted_by);

  // Rows stored so far, and rows whose insert failed for good.
  uint64_t Stored() const;
  uint64_t Failed() const;
  // Waits until the queue is empty and the writer idle.
  void Drain();

 private:
  // Completes and inserts the row (tried again on failure); the insert's
  // final outcome.
  utils::Status Log(models::LogOperation& row);

  models::Store& store_;
  std::shared_ptr<rpc::Manage> manage_;
  std::shared_ptr<utils::cache::RedisPool> redis_;
  bool use_manage_rpc_;
  logwrite::RetryPolicy retry_;
  // Last: its thread starts once the members above exist and ends first.
  utils::thread::BoundedWriter<models::LogOperation> writer_;
};

}  // namespace tarni::transfer::oplog
