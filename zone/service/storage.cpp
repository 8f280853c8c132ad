/*
 * Keeps routing state in Redis and passes node and task events on to the objects that act on them.
 * Node login and offline events add and remove storage labels, which the lookups read back from
 * Redis on each call. A node's batch of task states enters at UpdateTasksState, is sorted into
 * start, running and end events, and goes to the watchers registered before; the task-to-node map
 * is such a watcher and writes the entries that GetNodeID reads. Two adapters turn the same kinds
 * of event into calls on an external scheduler. A failed Redis command in an event handler is only
 * logged, while the lookups return it to their caller.
 */
#include "zone/service/storage.h"

#include <algorithm>

#include "utils/utils/log/log.h"

namespace tarni::zone::service {

namespace cache = utils::cache;

std::pair<std::string, std::string> SplitLabel(const std::string& member) {
  size_t at = member.find('@');
  // "disk@n1" gives {"disk", "n1"}; "disk" and "a@b@c" both give two empty strings. The lookups by
  // name take an empty node part as the sign of a label to pass over.
  if (at == std::string::npos || member.find('@', at + 1) != std::string::npos) return {};
  return {member.substr(0, at), member.substr(at + 1)};
}

// ---------------------------------------------------------------- storage registry

StorageManage::StorageManage(std::shared_ptr<cache::RedisPool> redis, std::string key_prefix)
    : redis_(std::move(redis)), key_(std::move(key_prefix) + "tarni:zone:storages") {}

std::string StorageManage::Key(const std::string& type) const { return key_ + ":" + type; }

void StorageManage::OnNodeKeepalive(const Node&) {}

void StorageManage::OnNodeOnline(const Node& n) {
  if (!n.info || n.info->storages.empty()) return;
  std::vector<cache::RedisPool::ArgVec> cmds;
  // Every label gets score 0, so Redis sorts the set by the labels' bytes alone. Adding a label
  // that is already there changes nothing, so a node that logs in again still has one label per
  // storage.
  for (const auto& s : n.info->storages) cmds.push_back({"ZADD", Key(s.type), "0", s.name + "@" + n.row.id});
  if (auto r = redis_->Pipeline(cmds); !r.ok())
    TLOGF_ERROR("storage registry: labels of node(%s) not added: %s\n", n.row.id.c_str(), r.error().message.c_str());
}

void StorageManage::OnNodeOffline(const Node& n) {
  // The labels are found by scanning each type's set for the node id, not from n.info, so they go
  // even when the info is absent or lists other storages than at login.
  for (const auto& type : StorageTypes()) {
    auto members = GetStorages(type);
    if (!members.ok()) {
      TLOGF_ERROR("storage registry: labels of node(%s) not read: %s\n", n.row.id.c_str(),
                  members.error().message.c_str());
      // A type that cannot be read is passed over, so that the labels of the other types are still
      // removed.
      continue;
    }
    for (const auto& m : *members) {
      if (SplitLabel(m).second != n.row.id) continue;
      if (auto r = redis_->Do({"ZREM", Key(type), m}); !r.ok())
        TLOGF_ERROR("storage registry: label %s not removed: %s\n", m.c_str(), r.error().message.c_str());
    }
  }
}

Result<std::vector<std::string>> StorageManage::GetStorages(const std::string& type) {
  auto r = redis_->Do({"ZRANGE", Key(type), "0", "-1"});
  if (!r.ok()) return r.error();
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) out.push_back(std::move(e.str));
  return out;
}

Result<std::vector<std::string>> StorageManage::GetNodesByStorage(const std::string& type, const std::string& name) {
  auto members = GetStorages(type);
  if (!members.ok()) return members.error();
  std::vector<std::string> ids;
  for (const auto& m : *members) {
    auto [sname, node] = SplitLabel(m);
    if (!node.empty() && sname == name) ids.push_back(node);
  }
  return ids;
}

Result<StorageManage::Recommended> StorageManage::GetRecommendStorage() {
  for (const auto& type : StorageTypes()) {
    auto members = GetStorages(type);
    // A label set that cannot be read may hold the storage to recommend: the
    // store's failure, never "no storage label".
    if (!members.ok()) return members.error();
    // A type without labels gives way to the next one in order of preference.
    if (members->empty()) continue;
    Recommended r;
    r.type = type;
    // The first label in byte order decides the name. With "a@n1", "a@n2" and "b@n1" the result is
    // name "a" with nodes n1 and n2; "b" is not considered.
    r.name = SplitLabel(members->front()).first;
    for (const auto& m : *members) {
      auto [sname, node] = SplitLabel(m);
      if (!node.empty() && sname == r.name) r.node_ids.push_back(node);
    }
    return r;
  }
  return utils::Error::Make(utils::ErrorKind::kNotFound, "no storage label");
}

// ---------------------------------------------------------------- task watchers

void TaskManage::AddWatcher(TaskWatcher* w) {
  if (!w) return;
  std::lock_guard lk(mu_);
  // Only the pointer is kept, so the watcher must outlive the notifications. One added twice hears
  // each event twice.
  watchers_.push_back(w);
}

std::vector<TaskWatcher*> TaskManage::Watchers() {
  std::lock_guard lk(mu_);
  // Returns a copy, so the notify loops run without the mutex. A watcher added during a
  // notification is first called by the next one.
  return watchers_;
}

void TaskManage::NotifyStart(const std::string& node_id, const std::string& task_id) {
  for (auto* w : Watchers()) w->OnTaskStart(node_id, task_id);
}

void TaskManage::NotifyRunning(const std::string& node_id, const std::vector<tmsg::TaskState>& states) {
  for (auto* w : Watchers()) w->OnTasksRunning(node_id, states);
}

void TaskManage::NotifyEnd(const std::string& node_id, const tmsg::TaskState& st) {
  for (auto* w : Watchers()) w->OnTaskEnd(node_id, st);
}

void TaskManage::UpdateTasksState(const std::string& node_id, const std::vector<tmsg::TaskState>& states) {
  // A batch of running states only (the usual one) goes to the watchers as
  // it came, without a copy.
  if (!states.empty() && std::all_of(states.begin(), states.end(),
                                     [](const tmsg::TaskState& s) { return !s.segment_id.empty(); }))
    return NotifyRunning(node_id, states);
  // A mixed batch is sorted here; an empty one also arrives here and notifies nobody.
  std::vector<std::string> starts;
  std::vector<tmsg::TaskState> running;
  // These point into `states`, which stays alive until the last call below; the running states are
  // copied because the watchers take them as one vector.
  std::vector<const tmsg::TaskState*> ends;
  for (const auto& s : states) {
    // The segment id is looked at before the state number. For t1 with a segment, t2 with state 1
    // and t3 with state 2, both without one, the calls are start t2, running [t1], end t3.
    if (!s.segment_id.empty()) running.push_back(s);
    else if (s.state == 1) starts.push_back(s.task_id);
    else ends.push_back(&s);
  }
  for (const auto& t : starts) NotifyStart(node_id, t);
  if (!running.empty()) NotifyRunning(node_id, running);
  for (const auto* s : ends) NotifyEnd(node_id, *s);
}

// ---------------------------------------------------------------- task-to-node map

TaskNodeMap::TaskNodeMap(std::shared_ptr<cache::RedisPool> redis, std::string key_prefix)
    : redis_(std::move(redis)), prefix_(std::move(key_prefix)) {}

std::string TaskNodeMap::Key(const std::string& task_id) const {
  return prefix_ + "tarni:zone:task:" + task_id + ":node";
}

void TaskNodeMap::Put(const std::string& node_id, const std::vector<std::string>& task_ids) {
  if (task_ids.empty()) return;
  std::vector<cache::RedisPool::ArgVec> cmds;
  cmds.reserve(task_ids.size());
  // SETEX writes value and expiry in one command, so no entry is left without an expiry. Each
  // report starts the 60 s again, and a report from another node replaces the node id.
  for (const auto& t : task_ids) cmds.push_back({"SETEX", Key(t), std::to_string(kExpireSeconds), node_id});
  if (auto r = redis_->Pipeline(cmds); !r.ok())
    TLOGF_ERROR("task map: %zu tasks of node(%s) not written: %s\n", task_ids.size(), node_id.c_str(),
                r.error().message.c_str());
}

void TaskNodeMap::OnTaskStart(const std::string& node_id, const std::string& task_id) { Put(node_id, {task_id}); }

void TaskNodeMap::OnTasksRunning(const std::string& node_id, const std::vector<tmsg::TaskState>& states) {
  std::vector<std::string> ids;
  ids.reserve(states.size());
  for (const auto& s : states) ids.push_back(s.task_id);
  Put(node_id, ids);
}

Result<std::string> TaskNodeMap::GetNodeID(const std::string& task_id) {
  auto r = redis_->Do({"GET", Key(task_id)});
  if (!r.ok()) return r.error();
  // A missing key is a successful reply in Redis, so it needs its own check. An expired entry and
  // a task never reported look the same here, but differ from a store failure.
  if (r->IsNil()) return utils::Error::Make(utils::ErrorKind::kNotFound, "redis: nil");
  return r->str;
}

// ---------------------------------------------------------------- external scheduler adapters

void ExschdNodeWatch::OnNodeOnline(const Node& n) {
  TLOGF_DEBUG("[Exschd] node online %s, clear node cache\n", n.row.id.c_str());
  s_->ClearNodeCache(n.row.id);
}

void ExschdNodeWatch::OnNodeOffline(const Node& n) {
  TLOGF_DEBUG("[Exschd] node offline %s, clear node cache\n", n.row.id.c_str());
  s_->ClearNodeCache(n.row.id);
}

void ExschdNodeWatch::OnNodeKeepalive(const Node& n) {
  if (!n.info) return;
  for (const auto& s : n.info->storages) {
    // Only the first "s3" storage of the node is reported; a node without one sends no refresh.
    if (s.type != "s3") continue;
    TLOGF_DEBUG("refresh node info, %s %llu %llu\n", n.row.id.c_str(),
                static_cast<unsigned long long>(s.cache_used_size), static_cast<unsigned long long>(s.cache_total_size));
    // The shift by 10 divides by 1024 and rounds down: 10240 becomes 10 and 1023 becomes 0.
    s_->NodeInfoRefresh(n.row.id, s.cache_used_size >> 10, s.cache_total_size >> 10);
    return;
  }
}

void ExschdTaskWatch::OnTasksRunning(const std::string& node_id, const std::vector<tmsg::TaskState>& states) {
  // The storage name is passed as the scheduler's bucket, here and when the task is closed.
  for (const auto& s : states) s_->TaskInfoRefresh(node_id, s.storage_name, s.task_id, s.operation, s.bitrate >> 10);
}

void ExschdTaskWatch::OnTaskEnd(const std::string& node_id, const tmsg::TaskState& st) {
  s_->TaskInfoClose(node_id, st.storage_name, st.task_id);
}

}  // namespace tarni::zone::service
