#pragma once
// One live task per segment. The transfer requests of one user for one file
// in one direction are served one at a time by all instances of the service,
// under the lock "tarni:transfer:<user>:<file>:<operation>:lock" (renewed
// while it is held, since a zone call may outlast its expiry). The task that
// moves each granted segment is kept in the hash
// "tarni:segment_tasks:<user>:<file>:<operation>" (field: segment id, value:
// task id) and the answer the client got for it under
// "tarni:task_answer:<task id>", both for a week after their last write. A
// segment is free again once its task has ended or its row is gone.
//
//   core::SegmentTasks segments(env);
//   auto held = segments.Hold(user, file, op, asked);   // the lock's or a store's error
//   if (!held.ok()) ...
//   const auto& split = (*held)->split();
//   if (split.free.empty()) ... answer split.live.front() with segments.Answer(its task id) ...
//   ... ask the zone for split.free, CreateTask ...
//   segments.Record(user, file, op, task_id, split.free, answer_json);
//   // the lock goes with `held`
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transfer/service/core/tasks/env.h"

namespace tarni::transfer::core {

class SegmentTasks {
 public:
  explicit SegmentTasks(CoreEnv env) : env_(std::move(env)) {}

  // The asked segments in their order: those no live task moves, and the
  // live tasks with the asked segments each moves (in the order of their
  // first segment).
  struct Split {
    std::vector<std::string> free;
    std::vector<std::pair<std::string, std::vector<std::string>>> live;
  };

  // The request lock of one (user, file, operation), held while it lives.
  class Held {
   public:
    Held(const CoreEnv& env, const std::string& lock_name) : lock_(env, lock_name) {}
    ~Held();
    const Split& split() const { return split_; }

   private:
    friend class SegmentTasks;
    HeldLock lock_;
    std::unique_ptr<LockHeart> heart_;
    Split split_;
  };

  // Takes the request lock and splits `segments`; the lock's error
  // (kLockBusy when another request held it throughout) or a store's error.
  Result<std::unique_ptr<Held>> Hold(const std::string& user_id, const std::string& file_id, int operation,
                                     const std::vector<std::string>& segments);
  // While held: the task now moves these segments, and the client was given
  // `answer` (JSON) for it.
  Status Record(const std::string& user_id, const std::string& file_id, int operation, const std::string& task_id,
                const std::vector<std::string>& segments, const std::string& answer);
  // The answer recorded for the task; "model not existed" when none is kept.
  Result<std::string> Answer(const std::string& task_id);

  std::string LockName(const std::string& user_id, const std::string& file_id, int operation) const;
  std::string HashKey(const std::string& user_id, const std::string& file_id, int operation) const;
  std::string AnswerKey(const std::string& task_id) const;

 private:
  CoreEnv env_;
};

}  // namespace tarni::transfer::core
