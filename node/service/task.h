#pragma once
// One transfer task of the node: the zone's request, its port (held for the
// task's life), its storage, the per-segment states and the bit-rate limit.
// The task's run (the Ubex endpoint) fills the states; the task manager
// reports and re-splits bandwidth through this record.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "node/service/port.h"
#include "node/service/storage.h"
#include "wire/transfer/records.h"

namespace tarni::node::service {

namespace msg = tarni::transfer::msg;

inline constexpr int kOpUpload = 1;
inline constexpr int kOpDownload = 2;

class Task {
 public:
  Task(msg::BaseTask base, int operation);

  const msg::BaseTask& Base() const { return base_; }
  const std::string& Id() const { return base_.task_id; }
  int Operation() const { return operation_; }

  void SetPort(PortLease lease) { port_ = std::move(lease); }
  uint16_t Port() const { return port_.port(); }
  const std::string& Protocol() const { return port_.protocol(); }
  void SetStorageEntry(std::shared_ptr<StorageEntry> e);
  const std::shared_ptr<StorageEntry>& Storage() const { return storage_; }
  void SetStoragePath(std::string p) { storage_path_ = std::move(p); }
  const std::string& StoragePath() const { return storage_path_; }
  void SetArchiveSaveFolder(std::string f) { archive_save_folder_ = std::move(f); }
  const std::string& ArchiveSaveFolder() const { return archive_save_folder_; }
  void SetUbexLogLevel(int l) { ubex_log_level_ = l; }
  int UbexLogLevel() const { return ubex_log_level_; }
  int64_t UbexBackend() const { return base_.ubex_backend; }

  // 0 is ignored; a new value goes on to the running connection.
  void SetMaxBitrate(uint64_t bps);
  uint64_t MaxBitrate() const { return max_bitrate_.load(); }
  // Called with the new limit (bit/s, whole) when it changes.
  void OnBitrateChange(std::function<void(uint64_t)> f);

  // The segment in transfer (none between connections), with its totals
  // refreshed from the connection statistics.
  std::optional<msg::TaskState> CurrentState() const;
  void SetCurrentState(std::optional<msg::TaskState> s);
  // Refreshes the current state's totals (a hook of the run).
  void OnRefresh(std::function<void(msg::TaskState&)> f);
  std::map<std::string, msg::TaskState> SegmentStates() const;

  // Writes one segment's state without making it the current one.
  void SetSegmentState(const msg::TaskState& s);
  // Every segment in state 2 (also true without segments).
  bool AllSegmentsFinished() const;

  // The run's endpoint listens (or could not be set up); WaitReady gives
  // up after `limit`.
  void MarkReady();
  bool WaitReady(std::chrono::milliseconds limit) const;

  // Stop also calls the hook (the run stops the connection in transfer).
  void OnStop(std::function<void()> f);
  void Stop();
  bool IsStopped() const;
  // Blocks until Stop.
  void WaitStop() const;

  // "<Task(%s op:%d port:%d backend:%d)>"
  std::string String() const;

 private:
  msg::BaseTask base_;
  int operation_;
  PortLease port_;
  std::shared_ptr<StorageEntry> storage_;
  std::string storage_path_;
  std::string archive_save_folder_;
  int ubex_log_level_ = 0;
  std::atomic<uint64_t> max_bitrate_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  bool ready_ = false;
  std::map<std::string, msg::TaskState> state_of_segs_;
  std::optional<msg::TaskState> cur_state_;
  std::function<void(uint64_t)> on_bitrate_;
  std::function<void(msg::TaskState&)> on_refresh_;
  std::function<void()> on_stop_;
};

}  // namespace tarni::node::service
