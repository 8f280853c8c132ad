/*
 * Decides which asked segments need a new task and remembers which task got them. Hold takes the
 * request lock, starts its renewal and sorts the segments by looking up their recorded tasks in
 * Redis and those tasks' rows in the database. The caller then creates a task for the free ones
 * and calls Record before it drops the Held object, so that the next request for the same user,
 * file and operation sees them as taken. Answer needs no lock.
 */
#include "transfer/service/core/tasks/segment_tasks.h"

#include <algorithm>
#include <map>

#include "transfer/service/core/tasks/task.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

namespace {
// How long a segment's task and its answer are kept after their last write.
constexpr const char* kKeepSeconds = "604800";
// The request lock is renewed this often while fn runs (a zone call may
// outlast the lock's expiry).
constexpr std::chrono::milliseconds kRenewEvery{2000};
}  // namespace

// Built without env_.Key, unlike the two keys below: HeldLock receives the env along with this
// bare name.
std::string SegmentTasks::LockName(const std::string& user_id, const std::string& file_id, int operation) const {
  return "tarni:transfer:" + user_id + ":" + file_id + ":" + std::to_string(operation) + ":lock";
}
std::string SegmentTasks::HashKey(const std::string& user_id, const std::string& file_id, int operation) const {
  return env_.Key("tarni:segment_tasks:" + user_id + ":" + file_id + ":" + std::to_string(operation));
}
std::string SegmentTasks::AnswerKey(const std::string& task_id) const {
  return env_.Key("tarni:task_answer:" + task_id);
}

SegmentTasks::Held::~Held() {
  // Read before the reset destroys the heart; the heart is null when Take failed in Hold.
  bool lapsed = heart_ && heart_->lost();
  heart_.reset();  // before the lock goes
  if (lapsed) TLOGF_WARNING("transfer request lock %s lapsed while it was held", lock_.key().c_str());
}

Result<std::unique_ptr<SegmentTasks::Held>> SegmentTasks::Hold(const std::string& user_id, const std::string& file_id,
                                                               int operation, const std::vector<std::string>& segments) {
  auto held = std::make_unique<Held>(env_, LockName(user_id, file_id, operation));
  if (Status e = held->lock_.Take(); !e.ok()) return e.error();
  held->heart_ = std::make_unique<LockHeart>(held->lock_, kRenewEvery);
  if (segments.empty()) return held;
  std::vector<std::string> cmd{"HMGET", HashKey(user_id, file_id, operation)};
  cmd.insert(cmd.end(), segments.begin(), segments.end());
  auto r = env_.Redis(cmd);
  // An error return from here on destroys held, which ends the renewal and gives the lock back.
  if (!r.ok()) return r.error();
  Split& split = held->split_;
  std::map<std::string, bool> alive;  // task id -> not ended
  // Example: for a, b, c, d recorded as T1, nothing, T2, T1 with T2 ended, free becomes b, c and
  // live becomes T1 with a, d.
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string task = i < r->elements.size() ? r->elements[i].str : std::string();
    if (task.empty()) {
      split.free.push_back(segments[i]);
      continue;
    }
    auto known = alive.find(task);
    if (known == alive.end()) {
      env_.CountSql();
      auto row = models::GetTask(*env_.store, task);
      // Only a missing row frees the segment. On another store error the task may still be live,
      // and a second one could be started for it.
      if (!row.ok() && !models::IsNotExist(row.error())) return FromModel(row.error());
      Task t;
      if (row.ok()) t.row = *row;
      known = alive.emplace(task, row.ok() && !t.Ended()).first;
    }
    if (!known->second) {
      split.free.push_back(segments[i]);
      continue;
    }
    auto it = std::find_if(split.live.begin(), split.live.end(), [&](const auto& l) { return l.first == task; });
    if (it == split.live.end()) it = split.live.insert(split.live.end(), {task, {}});
    it->second.push_back(segments[i]);
  }
  return held;
}

Status SegmentTasks::Record(const std::string& user_id, const std::string& file_id, int operation,
                            const std::string& task_id, const std::vector<std::string>& segments,
                            const std::string& answer) {
  const std::string hash = HashKey(user_id, file_id, operation);
  std::vector<std::string> set{"HSET", hash};
  for (const auto& s : segments) {
    set.push_back(s);
    set.push_back(task_id);
  }
  std::vector<std::vector<std::string>> cmds;
  // Redis rejects an HSET without fields, so an empty list only extends the hash and stores the
  // answer.
  if (!segments.empty()) cmds.push_back(std::move(set));
  // The expiry covers the whole hash, so segments recorded earlier by other tasks are kept longer
  // too.
  cmds.push_back({"EXPIRE", hash, kKeepSeconds});
  cmds.push_back({"SET", AnswerKey(task_id), answer, "EX", kKeepSeconds});
  env_.CountRedis();
  auto r = env_.redis->Pipeline(cmds);
  if (!r.ok()) return r.error();
  return {};
}

Result<std::string> SegmentTasks::Answer(const std::string& task_id) {
  auto r = env_.Redis({"GET", AnswerKey(task_id)});
  if (!r.ok()) return r.error();
  if (r->IsNil()) return cache::ModelNotExistError();
  return r->str;
}

}  // namespace tarni::transfer::core
