/*
 * Keeps the record that a transfer's run and the request side share, with one mutex over the
 * states, flags and hooks. The state getters hand out copies, and one condition variable serves
 * both the ready and the stop wait. The bit-rate and stop hooks are copied under the mutex and
 * called after its release, so they may call back into the task. The refresh hook is the
 * exception: it runs with the mutex held.
 */
#include "node/service/task.h"

#include <limits>

namespace tarni::node::service {

Task::Task(msg::BaseTask base, int operation) : base_(std::move(base)), operation_(operation) {
  for (const auto& seg : base_.segments) {
    msg::TaskState s;
    s.manage_center_codename = base_.manage_center_codename;
    s.task_id = base_.task_id;
    s.file_id = base_.file.id;
    s.segment_id = seg;
    s.operation = operation_;
    state_of_segs_[seg] = s;
  }
}

void Task::SetStorageEntry(std::shared_ptr<StorageEntry> e) {
  if (!e) return;
  std::lock_guard<std::mutex> l(mu_);
  storage_ = std::move(e);
  for (auto& [id, s] : state_of_segs_) s.storage_name = storage_->Name();
}

void Task::SetMaxBitrate(uint64_t bps) {
  if (bps == 0) return;
  max_bitrate_.store(bps);
  std::function<void(uint64_t)> f;
  {
    std::lock_guard<std::mutex> l(mu_);
    f = on_bitrate_;
  }
  if (f) f(bps);
}

void Task::OnBitrateChange(std::function<void(uint64_t)> f) {
  std::lock_guard<std::mutex> l(mu_);
  on_bitrate_ = std::move(f);
}

std::optional<msg::TaskState> Task::CurrentState() const {
  std::lock_guard<std::mutex> l(mu_);
  if (!cur_state_) return std::nullopt;
  msg::TaskState s = *cur_state_;
  // Works on the copy, so the stored state keeps its old totals. A hook that calls a locking
  // method of this task would deadlock here.
  if (on_refresh_) on_refresh_(s);
  return s;
}

void Task::SetCurrentState(std::optional<msg::TaskState> s) {
  std::lock_guard<std::mutex> l(mu_);
  cur_state_ = std::move(s);
  // Filed by segment as well, so the last state stays readable after the current one is reset to
  // nullopt.
  if (cur_state_ && !cur_state_->segment_id.empty()) state_of_segs_[cur_state_->segment_id] = *cur_state_;
}

void Task::OnRefresh(std::function<void(msg::TaskState&)> f) {
  std::lock_guard<std::mutex> l(mu_);
  on_refresh_ = std::move(f);
}

std::map<std::string, msg::TaskState> Task::SegmentStates() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_of_segs_;
}

void Task::SetSegmentState(const msg::TaskState& s) {
  std::lock_guard<std::mutex> l(mu_);
  if (!s.segment_id.empty()) state_of_segs_[s.segment_id] = s;
}

bool Task::AllSegmentsFinished() const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, s] : state_of_segs_)
    if (s.state != 2) return false;
  return true;
}

void Task::MarkReady() {
  {
    std::lock_guard<std::mutex> l(mu_);
    ready_ = true;
  }
  cv_.notify_all();
}

bool Task::WaitReady(std::chrono::milliseconds limit) const {
  // The predicate is tested before sleeping, so a MarkReady that came first is not missed.
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return ready_; });
}

void Task::OnStop(std::function<void()> f) {
  std::lock_guard<std::mutex> l(mu_);
  on_stop_ = std::move(f);
}

// A hook registered after Stop is not called by it, so whoever registers late has to ask IsStopped
// too.
void Task::Stop() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    f = on_stop_;
  }
  cv_.notify_all();
  if (f) f();
}

bool Task::IsStopped() const {
  std::lock_guard<std::mutex> l(mu_);
  return stop_;
}

void Task::WaitStop() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return stop_; });
}

std::string Task::String() const {
  return "<Task(" + base_.task_id + " op:" + std::to_string(operation_) + " port:" + std::to_string(Port()) +
         " backend:" + std::to_string(base_.ubex_backend) + ")>";
}

}  // namespace tarni::node::service
