#include "node/service/task_mng.h"

#include <algorithm>
#include <exception>

#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::node::service {

namespace http = utils::http;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ reporter

Reporter::Reporter(PostStatesFn post, ReporterOptions o) : post_(std::move(post)), opts_(o) {}

Reporter::~Reporter() { Stop(); }

void Reporter::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (started_) return;
  started_ = true;
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void Reporter::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> l(mu_);
  started_ = false;
}

void Reporter::Push(msg::TaskState s, StateKind kind) {
  if (queue_.size() >= opts_.max_backlog) {
    // Summaries are sent again every few seconds anyway; segment and end
    // reports are given up only when nothing else is left to drop.
    auto it = std::find_if(queue_.begin(), queue_.end(), [](const auto& e) { return e.second == StateKind::kSummary; });
    if (it != queue_.end()) {
      queue_.erase(it);
    } else if (kind == StateKind::kSummary) {
      ++counters_.dropped_states;
      ++unlogged_drops_;
      return;
    } else {
      queue_.pop_front();
    }
    ++counters_.dropped_states;
    ++unlogged_drops_;
  }
  queue_.emplace_back(std::move(s), kind);
}

void Reporter::Report(const std::vector<msg::TaskState>& states, StateKind kind) {
  if (states.empty()) return;
  uint64_t to_log = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : states) Push(s, kind);
    auto now = Clock::now();
    if (unlogged_drops_ > 0 && now - last_drop_log_ >= std::chrono::seconds(1)) {
      to_log = unlogged_drops_;
      unlogged_drops_ = 0;
      last_drop_log_ = now;
    }
  }
  cv_.notify_all();
  if (to_log > 0)
    TLOGF_ERROR("[ReportingRoutine] backlog full (%zu states): dropped %llu states, summaries first\n",
                opts_.max_backlog, static_cast<unsigned long long>(to_log));
}

Reporter::Counters Reporter::Stats() const {
  std::lock_guard<std::mutex> l(mu_);
  return counters_;
}

size_t Reporter::Backlog() const {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

void Reporter::Loop() {
  std::vector<msg::TaskState> pending;
  int posts_of_batch = 0;
  std::optional<Clock::time_point> last_post_end;
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    // Collect: at most batch_size states, at most batch_wait.
    auto deadline = Clock::now() + opts_.batch_wait;
    while (!stop_ && pending.size() < opts_.batch_size) {
      if (!queue_.empty()) {
        pending.push_back(std::move(queue_.front().first));
        queue_.pop_front();
        continue;
      }
      if (cv_.wait_until(l, deadline) == std::cv_status::timeout && queue_.empty()) break;
    }
    if (stop_) break;
    if (pending.empty()) continue;
    if (last_post_end) {
      auto next = *last_post_end + opts_.post_gap;
      cv_.wait_until(l, next, [&] { return stop_; });
      if (stop_) break;
    }
    l.unlock();
    PostOutcome out = post_(pending);
    l.lock();
    last_post_end = Clock::now();
    ++counters_.posts;
    ++posts_of_batch;
    if (!out.error) {
      counters_.posted_states += pending.size();
      pending.clear();
      posts_of_batch = 0;
      continue;
    }
    TLOGF_ERROR("[ReportingRoutine] states err: %s\n", out.error->message.c_str());
    if (out.error->Is(utils::ErrorKind::kTimeout)) {
      TLOGF_ERROR(
          "[ReportingRoutine] error is URL timedout, we will temporary ignore the unreported states to avoid "
          "congestion");
      counters_.dropped_states += pending.size();
      ++counters_.dropped_batches;
      pending.clear();
      posts_of_batch = 0;
    } else if (posts_of_batch >= opts_.max_posts_per_batch) {
      TLOGF_ERROR("[ReportingRoutine] dropped a batch of %zu states after %d failed posts\n", pending.size(),
                  posts_of_batch);
      counters_.dropped_states += pending.size();
      ++counters_.dropped_batches;
      pending.clear();
      posts_of_batch = 0;
    }
  }
}

// ------------------------------------------------------------ task manager

TaskManage::TaskManage(PostStatesFn post, ReporterOptions o) : reporter_(std::move(post), o) { reporter_.Start(); }

TaskManage::~TaskManage() {
  summary_.Stop();
  reporter_.Stop();
}

void TaskManage::Serve(std::chrono::milliseconds interval) {
  if (auto st = summary_.StartEvery(interval, [this] { Summary(); }); !st.ok())
    TLOG_ERROR << "task summary: " << st.error().message;
}

void TaskManage::StopServing() { summary_.Stop(); }

void TaskManage::Summary() {
  std::vector<msg::TaskState> states;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, t] : tasks_)
      if (auto s = t->CurrentState()) states.push_back(std::move(*s));
  }
  Report(states, StateKind::kSummary);
}

uint64_t BandwidthShare(uint64_t limit, uint64_t n) {
  if (n == 0) return 0;
  uint64_t share = limit / n;
  if (share <= 0xA00000)
    share = (share / 10) * 8;
  else
    share -= 0x200000;
  return share;
}

uint64_t TaskManage::AjustBandWidth(const msg::BaseTask& base, int op) {
  try {
    if (base.project.id.empty()) {
      TLOGF_DEBUG("AjustBandWidth2  max:%llu, avg:%llu, tasks:%d, op:%d", (unsigned long long)base.max_bitrate,
                  (unsigned long long)base.max_bitrate, 0, op);
      return base.max_bitrate;
    }
    std::vector<Task*> counted;
    for (const auto& [id, t] : tasks_)
      if (t->Operation() == op && !t->Base().project.id.empty() && t->Base().project.id == base.project.id)
        counted.push_back(t.get());
    if (counted.empty()) return base.max_bitrate;
    uint64_t limit = op == kOpUpload ? base.project.max_upload_bandwidth : base.project.max_download_bandwidth;
    if (limit == 0) return base.max_bitrate;
    uint64_t share = BandwidthShare(limit, counted.size());
    for (Task* t : counted) {
      TLOGF_DEBUG("AjustBandWidth1  taskid:%s, bankwidth:%llu, op:%d", t->Id().c_str(), (unsigned long long)share, op);
      t->SetMaxBitrate(share);
    }
    TLOGF_DEBUG("AjustBandWidth2  max:%llu, avg:%llu, tasks:%zu, op:%d", (unsigned long long)base.max_bitrate,
                (unsigned long long)share, counted.size(), op);
    return share;
  } catch (const std::exception& e) {
    TLOGF_ERROR("AjustBandWidth error.err:%s", e.what());
  } catch (...) {
    TLOGF_ERROR("AjustBandWidth error.err:%s", "Unknow panic");
  }
  return base.max_bitrate;
}

bool TaskManage::AddTask(std::shared_ptr<Task> task) {
  if (!task) return false;
  std::lock_guard<std::mutex> l(mu_);
  if (!tasks_.emplace(task->Id(), task).second) return false;
  AjustBandWidth(task->Base(), task->Operation());
  return true;
}

void TaskManage::DelTask(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  std::shared_ptr<Task> t = it->second;
  tasks_.erase(it);
  int op = t->Operation();
  if ((op == kOpUpload || op == kOpDownload) && !t->Base().project.id.empty()) {
    msg::BaseTask base;
    base.project.id = t->Base().project.id;
    base.project.max_upload_bandwidth = t->Base().project.max_upload_bandwidth;
    base.project.max_download_bandwidth = t->Base().project.max_download_bandwidth;
    base.max_bitrate = t->Base().max_bitrate;
    AjustBandWidth(base, op);
  }
}

utils::Status TaskManage::StopTask(const std::string& id) {
  if (auto t = Find(id)) t->Stop();
  return utils::Status::Ok();
}

std::shared_ptr<Task> TaskManage::Find(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

size_t TaskManage::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  return tasks_.size();
}

void TaskManage::WalkTasks(const std::function<void(Task&)>& f) const {
  if (!f) return;
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, t] : tasks_) f(*t);
}

utils::Status TaskManage::NotifyTransfer(const ZoneEndpoint& zone, const std::string& event, const std::string& user,
                                         const std::string& package) {
  msg::TransferNotification n;
  n.ev_type = event;
  n.user_id = user;
  n.package_id = package;
  http::CallOptions o;
  o.timeout = std::chrono::seconds(10);
  o.source_address = zone.source_address;
  auto rsp = http::Perform("POST", zone.url + "/zone/api/v1/nodes/transfer_notify", utils::json::Encode(n),
                           {{"Content-Type", "application/json"},
                            {"Authorization", "Bearer " + (zone.token ? zone.token() : std::string())}},
                           o);
  if (!rsp.ok()) return rsp.error();
  // A refused notice is no delivered notice.
  if (rsp->status != 200)
    return utils::Error::Make(utils::ErrorKind::kUnavailable, "transfer_notify answered " + rsp->status_text,
                              rsp->status);
  return utils::Status::Ok();
}

}  // namespace tarni::node::service
