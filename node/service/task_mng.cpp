/*
 * Tracks the running tasks, splits workspace bandwidth among them and delivers their states to the
 * zone from one background thread. States enter through Report into queue_; Loop moves them into
 * pending_, posts them with the lock released, and then clears, keeps or drops the batch by the
 * kind of failure. The manager's mutex guards the task map and the reporter's guards the queue,
 * the batch and the counters. A task's own mutex is taken inside the manager's, so task hooks that
 * run there must not call back into the manager.
 */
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

std::string TaskIdList(const std::set<std::string>& ids, size_t max) {
  std::string out;
  size_t n = 0;
  for (const auto& id : ids) {
    // Tested before an id is added: 22 ids with a max of 20 give 20 ids and then " and 2 more".
    if (n == max) {
      out += " and " + std::to_string(ids.size() - max) + " more";
      break;
    }
    out += (n++ ? ", " : "") + id;
  }
  return out;
}

Reporter::Reporter(PostStatesFn post, ReporterOptions o) : post_(std::move(post)), opts_(o) {}

Reporter::~Reporter() { Stop(); }

// Can be called again after Stop, which has joined the old thread; assigning to a thread that is
// still joinable would end the process.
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
  // Wakes Loop from its batch wait or its pause. A post already under way is not cut short, so the
  // join lasts until post_ returns; mu_ must be free here because Loop needs it to finish.
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::string drops, left;
  {
    std::lock_guard<std::mutex> l(mu_);
    started_ = false;
    // Forced, because drops held back by the one-second limit would otherwise never be logged.
    drops = TakeDropLog(true);
    std::set<std::string> tasks;
    for (const auto& q : pending_) tasks.insert(q.state.task_id);
    for (const auto& q : queue_) tasks.insert(q.state.task_id);
    if (!tasks.empty())
      left = std::to_string(pending_.size() + queue_.size()) + " states of tasks " + TaskIdList(tasks);
  }
  if (!drops.empty()) TLOGF_ERROR("%s", drops.c_str());
  if (!left.empty()) TLOGF_ERROR("[ReportingRoutine] stopped with %s not posted\n", left.c_str());
}

void Reporter::NoteDrop(const msg::TaskState& s) {
  ++counters_.dropped_states;
  ++unlogged_drops_;
  // The set stops growing at 1000 ids to bound memory during a long outage. The count goes on, so
  // a log line can stand for more tasks than it lists.
  if (unlogged_drop_tasks_.size() < 1000) unlogged_drop_tasks_.insert(s.task_id);
}

std::string Reporter::TakeDropLog(bool force) {
  if (unlogged_drops_ == 0) return "";
  auto now = Clock::now();
  if (!force && now - last_drop_log_ < std::chrono::seconds(1)) return "";
  std::string line = "[ReportingRoutine] backlog full (" + std::to_string(opts_.max_backlog) + " states): dropped " +
                     std::to_string(unlogged_drops_) + " states of tasks " + TaskIdList(unlogged_drop_tasks_) +
                     ", summaries first\n";
  // Reset only once a line is made: drops that return early above add up and appear in a later
  // line.
  unlogged_drops_ = 0;
  unlogged_drop_tasks_.clear();
  last_drop_log_ = now;
  return line;
}

// Needs mu_ held. A full queue loses one entry for each one added, so it stays at max_backlog; the
// batch in pending_ is not counted. With a limit of 3 and event, summary, event queued, a new
// event pushes out the summary.
void Reporter::Push(Queued q) {
  if (queue_.size() >= opts_.max_backlog) {
    // Summaries are sent again every few seconds anyway; segment and end
    // reports are given up only when nothing else is left to drop.
    auto it = std::find_if(queue_.begin(), queue_.end(), [](const auto& e) { return e.kind == StateKind::kSummary; });
    if (it != queue_.end()) {
      NoteDrop(it->state);
      queue_.erase(it);
    } else if (q.kind == StateKind::kSummary) {
      NoteDrop(q.state);
      return;
    } else {
      NoteDrop(queue_.front().state);
      queue_.pop_front();
    }
  }
  queue_.push_back(std::move(q));
}

void Reporter::Report(const std::vector<msg::TaskState>& states, StateKind kind) {
  if (states.empty()) return;
  std::string drops;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto now = Clock::now();
    for (const auto& s : states) Push(Queued{s, kind, now});
    drops = TakeDropLog(false);
  }
  // Loop and Flush wait on the same condition variable, so notify_one could wake the wrong one.
  cv_.notify_all();
  if (!drops.empty()) TLOGF_ERROR("%s", drops.c_str());
}

bool Reporter::Flush(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::unique_lock<std::mutex> l(mu_);
  if (!started_) return queue_.empty() && pending_.empty();
  // Makes Loop stop collecting as soon as it has a state and the queue is empty, instead of
  // sitting out batch_wait. The wait below releases mu_, which lets Loop work.
  flushing_ = true;
  cv_.notify_all();
  bool done = cv_.wait_until(l, deadline, [&] { return queue_.empty() && pending_.empty() && !posting_; });
  flushing_ = false;
  return done;
}

Reporter::Counters Reporter::Stats() const {
  std::lock_guard<std::mutex> l(mu_);
  return counters_;
}

size_t Reporter::Backlog() const {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

// Only the error decides. A post function has to set one for states the zone did not take, or the
// whole batch counts as posted.
Reporter::Failure Reporter::Classify(const PostOutcome& out) {
  if (!out.error) return Failure::kNone;
  switch (out.error->kind) {
    case utils::ErrorKind::kTimeout: return Failure::kTimeout;
    // The zone could not be reached, the connection broke, or the zone
    // answered 5xx: nothing was refused, the states are still due.
    case utils::ErrorKind::kConnect:
    case utils::ErrorKind::kConnectionLost:
    case utils::ErrorKind::kUnavailable:
    case utils::ErrorKind::kClosed:
    case utils::ErrorKind::kIo: return Failure::kTransient;
    default: return Failure::kRefusal;
  }
}

void Reporter::DropExpired(std::vector<Queued>& batch, Clock::time_point now) {
  std::set<std::string> tasks;
  size_t n = 0;
  std::erase_if(batch, [&](const Queued& q) {
    // Age runs from Report, not from the first post. With the default 600 s, a state aged 599 s
    // stays and one aged exactly 600 s goes.
    if (now - q.at < opts_.state_lifetime) return false;
    tasks.insert(q.state.task_id);
    ++n;
    return true;
  });
  if (n == 0) return;
  counters_.dropped_states += n;
  TLOGF_ERROR("[ReportingRoutine] gave up %zu states not posted within %llds, tasks %s\n", n,
              static_cast<long long>(opts_.state_lifetime.count()), TaskIdList(tasks).c_str());
}

void Reporter::Loop() {
  int refusals = 0;        // refused posts of the pending batch
  int transient = 0;       // transport failures and 5xx in a row
  std::optional<Clock::time_point> last_post_end;
  auto gap = opts_.post_gap;
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    // Collect: at most batch_size states, at most batch_wait (not while
    // flushing: what is there goes at once).
    auto deadline = Clock::now() + opts_.batch_wait;
    // A batch kept after a failure is still in pending_, so this tops it up from the queue, or is
    // skipped when it is already full.
    while (!stop_ && pending_.size() < opts_.batch_size) {
      if (!queue_.empty()) {
        pending_.push_back(std::move(queue_.front()));
        queue_.pop_front();
        continue;
      }
      if (flushing_ && !pending_.empty()) break;
      // A time-out ends the collecting only if the queue is empty, so a state that arrived right
      // at the deadline still joins this batch.
      if (cv_.wait_until(l, deadline) == std::cv_status::timeout && queue_.empty()) break;
    }
    if (stop_) break;
    if (pending_.empty()) continue;
    if (last_post_end) {
      auto next = *last_post_end + gap;
      // The pause is counted from the end of the last post. Its predicate looks at stop_ alone, so
      // the notifies of Report and Flush do not shorten it.
      cv_.wait_until(l, next, [&] { return stop_; });
      if (stop_) break;
    }
    std::vector<msg::TaskState> batch;
    batch.reserve(pending_.size());
    for (const auto& q : pending_) batch.push_back(q.state);
    // The lock is released for the post so that Report never waits for the zone. Only this thread
    // changes pending_, so it still matches the posted copy afterwards; posting_ tells Flush that
    // a post is under way.
    posting_ = true;
    l.unlock();
    PostOutcome out = post_(batch);
    l.lock();
    posting_ = false;
    last_post_end = Clock::now();
    ++counters_.posts;
    const Failure f = Classify(out);
    if (f == Failure::kNone) {
      counters_.posted_states += pending_.size();
      pending_.clear();
      refusals = transient = 0;
      gap = opts_.post_gap;
      cv_.notify_all();  // a flush may be waiting
      continue;
    }
    TLOGF_ERROR("[ReportingRoutine] states err: %s\n", out.error->message.c_str());
    if (f == Failure::kTimeout) {
      TLOGF_ERROR(
          "[ReportingRoutine] error is URL timedout, we will temporary ignore the unreported states to avoid "
          "congestion");
      counters_.dropped_states += pending_.size();
      ++counters_.dropped_batches;
      pending_.clear();
      refusals = transient = 0;
      gap = opts_.post_gap;
    } else if (f == Failure::kTransient) {
      // Kept, and posted again after a pause that grows while the zone is away.
      ++transient;
      gap = opts_.post_gap;
      // With the defaults, failures 1 to 5 in a row give 500, 1000, 2000, 4000 and 8000 ms; the
      // sixth reaches 16000 and is cut to 10000. Stopping at backoff_max also keeps the doubling
      // from overflowing in a long outage.
      for (int i = 1; i < transient && gap < opts_.backoff_max; ++i) gap *= 2;
      gap = std::min(gap, opts_.backoff_max);
      DropExpired(pending_, *last_post_end);
      if (pending_.empty()) ++counters_.dropped_batches;
    } else if (++refusals >= opts_.max_posts_per_batch) {
      // With the default of 10, refusals 1 to 9 leave the batch in pending_ for the next pass and
      // the tenth gets here. Transport failures in between do not reset the count.
      std::set<std::string> tasks;
      for (const auto& q : pending_) tasks.insert(q.state.task_id);
      TLOGF_ERROR("[ReportingRoutine] dropped a batch of %zu states of tasks %s after %d refused posts\n",
                  pending_.size(), TaskIdList(tasks).c_str(), refusals);
      counters_.dropped_states += pending_.size();
      ++counters_.dropped_batches;
      pending_.clear();
      refusals = transient = 0;
      gap = opts_.post_gap;
    } else {
      // The zone answered, so the next transport failure starts the back-off from post_gap again.
      transient = 0;
      gap = opts_.post_gap;
    }
    cv_.notify_all();
  }
}

// ------------------------------------------------------------ task manager

TaskManage::TaskManage(PostStatesFn post, ReporterOptions o) : reporter_(std::move(post), o) { reporter_.Start(); }

// The summary goes first because it feeds the reporter; the other way round it could queue states
// that nobody posts.
TaskManage::~TaskManage() {
  summary_.Stop();
  reporter_.Stop();
}

void TaskManage::Serve(std::chrono::milliseconds interval) {
  if (auto st = summary_.StartEvery(interval, [this] { Summary(); }); !st.ok())
    TLOG_ERROR << "task summary: " << st.error().message;
}

void TaskManage::StopServing() { summary_.Stop(); }

// Tasks without a current state are left out. The states are collected under mu_ but reported
// after its release, so the manager's and the reporter's mutexes are not nested.
void TaskManage::Summary() {
  std::vector<msg::TaskState> states;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, t] : tasks_)
      if (auto s = t->CurrentState()) states.push_back(std::move(*s));
  }
  Report(states, StateKind::kSummary);
}

// A limit of 20,000,000 for 4 tasks gives 5,000,000 and so 4,000,000 each; 100,000,000 gives
// 25,000,000 and so 22,902,848. The branches meet at the border: 10,485,760 gives 8,388,608 and
// one more gives 8,388,609. A share below 10 becomes 0, which SetMaxBitrate ignores.
uint64_t BandwidthShare(uint64_t limit, uint64_t n) {
  if (n == 0) return 0;
  uint64_t share = limit / n;
  if (share <= 0xA00000)
    share = (share / 10) * 8;
  else
    share -= 0x200000;
  return share;
}

// The limit comes from the base passed in, so the request that triggers a split sets it for the
// whole group. The early returns leave the tasks' limits untouched. SetMaxBitrate runs the
// bit-rate hooks while the manager's mutex is held.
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
  // Filed before the split, so the newcomer is counted in it.
  if (!tasks_.emplace(task->Id(), task).second) return false;
  AjustBandWidth(task->Base(), task->Operation());
  return true;
}

void TaskManage::DelTask(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  // Keeps the task alive past the erase, as its base is still read below. Erasing first takes it
  // out of the count: with a limit of 30,000,000, three tasks had 8,000,000 each and the two left
  // get 12,902,848.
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
  // Find has released mu_ by now, so the stop hook runs without the manager's lock. The task stays
  // in the map until DelTask is called.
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

// f runs with mu_ held and must not call AddTask, DelTask, Find or Count, which take it again.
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
  // A failed call keeps its own error kind. An answer with a status other than 200, even 204,
  // becomes kUnavailable with that status attached.
  if (!rsp.ok()) return rsp.error();
  // A refused notice is no delivered notice.
  if (rsp->status != 200)
    return utils::Error::Make(utils::ErrorKind::kUnavailable, "transfer_notify answered " + rsp->status_text,
                              rsp->status);
  return utils::Status::Ok();
}

}  // namespace tarni::node::service
