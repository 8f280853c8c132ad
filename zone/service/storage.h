#pragma once
// The zone's routing state in Redis, behind [redis] key_prefix:
//   - the storage registry: per storage type a sorted set
//     "tarni:zone:storages:<type>" of labels "<storage name>@<node id>" of the
//     storages the logged-in nodes carry (added at login, removed when a node
//     is found offline);
//   - the task-to-node map: "tarni:zone:task:<task id>:node" = the node that
//     last reported the task, kept 60 s after each start or running report.
// Also the task watchers (`TaskManage`) that turn a node's batch of task
// states into start, running and end events, and the adapters that feed an
// external node scheduler from node and task events.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wire/transfer/records.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/status/status.h"
#include "zone/service/registry.h"

namespace tarni::zone::service {

namespace tmsg = transfer::msg;

// The storage types in order of preference of a new upload's storage.
inline const std::vector<std::string>& StorageTypes() {
  static const std::vector<std::string> kTypes = {"s3", "nas", "fs"};
  return kTypes;
}

// A label split at "@": exactly two parts, else both empty.
std::pair<std::string, std::string> SplitLabel(const std::string& member);

class StorageManage : public NodeWatcher {
 public:
  StorageManage(std::shared_ptr<utils::cache::RedisPool> redis, std::string key_prefix);

  void OnNodeKeepalive(const Node& n) override;
  void OnNodeOffline(const Node& n) override;
  void OnNodeOnline(const Node& n) override;

  // Every label of a type, in Redis order (score, then byte order).
  Result<std::vector<std::string>> GetStorages(const std::string& type);
  // The node ids of the labels of a type with that storage name, in label order.
  Result<std::vector<std::string>> GetNodesByStorage(const std::string& type, const std::string& name);
  struct Recommended {
    std::string type, name;
    std::vector<std::string> node_ids;
  };
  // The first type (s3, nas, fs) with a label; its first label's name and
  // every node carrying that name. kNotFound "no storage label" when none;
  // a label set that cannot be read fails it with the store's error.
  Result<Recommended> GetRecommendStorage();

  std::string Key(const std::string& type) const;

 private:
  std::shared_ptr<utils::cache::RedisPool> redis_;
  std::string key_;
};

class TaskWatcher {
 public:
  virtual ~TaskWatcher() = default;
  virtual void OnTaskEnd(const std::string& node_id, const tmsg::TaskState& st) = 0;
  virtual void OnTaskStart(const std::string& node_id, const std::string& task_id) = 0;
  virtual void OnTasksRunning(const std::string& node_id, const std::vector<tmsg::TaskState>& states) = 0;
};

// The task watchers; each notification reaches them in registration
// order. Notifications of concurrent batches run at the same time: the
// mutex guards only the list, never a watcher's Redis or network work, so
// every watcher keeps its own state consistent under concurrent calls (the
// task map writes plain keys; the external scheduler updates its records
// with one script each).
class TaskManage {
 public:
  void AddWatcher(TaskWatcher* w);
  void NotifyStart(const std::string& node_id, const std::string& task_id);
  void NotifyRunning(const std::string& node_id, const std::vector<tmsg::TaskState>& states);
  void NotifyEnd(const std::string& node_id, const tmsg::TaskState& st);
  // A node's batch: states with a segment id are running; a state without
  // one starts its task when it is 1 and ends it otherwise. Starts go out
  // first, then one running notice (when there is a running state), then
  // the ends, each group in report order.
  void UpdateTasksState(const std::string& node_id, const std::vector<tmsg::TaskState>& states);

 private:
  std::vector<TaskWatcher*> Watchers();

  std::mutex mu_;
  std::vector<TaskWatcher*> watchers_;
};

class TaskNodeMap : public TaskWatcher {
 public:
  static constexpr int kExpireSeconds = 60;
  TaskNodeMap(std::shared_ptr<utils::cache::RedisPool> redis, std::string key_prefix);

  void OnTaskEnd(const std::string&, const tmsg::TaskState&) override {}  // the entry expires by itself
  void OnTaskStart(const std::string& node_id, const std::string& task_id) override;
  void OnTasksRunning(const std::string& node_id, const std::vector<tmsg::TaskState>& states) override;

  // The node that reported the task in the last 60 s; kNotFound otherwise.
  Result<std::string> GetNodeID(const std::string& task_id);

 private:
  void Put(const std::string& node_id, const std::vector<std::string>& task_ids);
  std::string Key(const std::string& task_id) const;

  std::shared_ptr<utils::cache::RedisPool> redis_;
  std::string prefix_;
};

// What the zone needs of an external node scheduler.
class ExternalScheduler {
 public:
  virtual ~ExternalScheduler() = default;
  virtual void ClearNodeCache(const std::string& node_id) = 0;
  // Sizes in KiB.
  virtual void NodeInfoRefresh(const std::string& node_id, uint64_t cache_used_kib, uint64_t cache_total_kib) = 0;
  virtual void TaskInfoRefresh(const std::string& node_id, const std::string& bucket, const std::string& task_id,
                               int64_t operation, uint64_t bitrate_kib) = 0;
  virtual void TaskInfoClose(const std::string& node_id, const std::string& bucket, const std::string& task_id) = 0;
  struct Found {
    bool found = false;
    std::string node_id, bucket;
  };
  // A node for an upload (with a bucket) or a download; need and cache in
  // KiB; `skip`: node ids passed over.
  virtual Found GetNode4Rx(uint64_t need_kib, uint64_t cache_kib, const std::vector<std::string>& skip) = 0;
  virtual Found GetNode4Tx(uint64_t need_kib, uint64_t cache_kib, const std::vector<std::string>& skip) = 0;
};

// Node events to the external scheduler.
class ExschdNodeWatch : public NodeWatcher {
 public:
  explicit ExschdNodeWatch(ExternalScheduler* s) : s_(s) {}
  void OnNodeKeepalive(const Node& n) override;
  void OnNodeOffline(const Node& n) override;
  void OnNodeOnline(const Node& n) override;

 private:
  ExternalScheduler* s_;
};

// Task events to the external scheduler.
class ExschdTaskWatch : public TaskWatcher {
 public:
  explicit ExschdTaskWatch(ExternalScheduler* s) : s_(s) {}
  void OnTaskEnd(const std::string& node_id, const tmsg::TaskState& st) override;
  void OnTaskStart(const std::string&, const std::string&) override {}
  void OnTasksRunning(const std::string& node_id, const std::vector<tmsg::TaskState>& states) override;

 private:
  ExternalScheduler* s_;
};

}  // namespace tarni::zone::service
