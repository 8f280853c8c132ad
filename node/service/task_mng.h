#pragma once
// The task manager: the running tasks by id, the per-workspace bandwidth
// split, the 5 s summary of the states in transfer, and the one reporter
// that posts states to the zone in batches.
//
// Reporter rules: a batch holds at most 20 states and waits at most 500 ms
// for more; two posts are at least 500 ms apart; a post that times out drops
// its batch. A zone that cannot be reached or answers 5xx keeps the batch:
// it is posted again after a pause that doubles from 500 ms up to
// backoff_max, as long as its states are younger than state_lifetime (the
// transfer service ends a task that has no news for that long). A zone that
// answered and refused (a state it did not take, a 4xx, an answer that does
// not parse) gets the same batch again at most max_posts_per_batch times in
// all, after which the batch is dropped with an ERROR line (a state the zone
// refuses for ever would otherwise stop all reporting). States waiting for
// the reporter are bounded: beyond max_backlog the oldest summary states go
// first, segment and end reports only when no summary is left, each drop
// logged at ERROR with the tasks it hit.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node/service/task.h"
#include "wire/transfer/records.h"
#include "utils/utils/status/status.h"
#include "utils/utils/thread/periodic.h"

namespace tarni::node::service {

// The outcome of one post of task states: the states the zone did not take
// and the error (a time-out has kind kTimeout).
struct PostOutcome {
  std::vector<msg::TaskState> unaccepted;
  std::optional<utils::Error> error;
};
using PostStatesFn = std::function<PostOutcome(const std::vector<msg::TaskState>&)>;

struct ReporterOptions {
  size_t batch_size = 20;
  std::chrono::milliseconds batch_wait{500};
  std::chrono::milliseconds post_gap{500};
  int max_posts_per_batch = 10;  // posts of a batch the zone refuses
  size_t max_backlog = 10000;
  std::chrono::milliseconds backoff_max{10000};
  std::chrono::seconds state_lifetime{600};
};

enum class StateKind { kSummary, kEvent };

class Reporter {
 public:
  Reporter(PostStatesFn post, ReporterOptions o = {});
  ~Reporter();  // stops
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Start();
  // Ends the reporter; the states not posted by then are logged at ERROR
  // with their tasks.
  void Stop();
  // Queues the states; never blocks on the zone.
  void Report(const std::vector<msg::TaskState>& states, StateKind kind);
  // Posts what is queued without waiting for fuller batches, until nothing
  // is left or `bound` has passed (the pauses between posts still hold).
  // True when everything reached the zone.
  bool Flush(std::chrono::milliseconds bound);

  struct Counters {
    uint64_t posts = 0, posted_states = 0, dropped_batches = 0, dropped_states = 0;
  };
  Counters Stats() const;
  // States waiting behind the batch being collected or posted.
  size_t Backlog() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    msg::TaskState state;
    StateKind kind;
    Clock::time_point at;  // when it was reported
  };
  enum class Failure { kNone, kTimeout, kTransient, kRefusal };
  static Failure Classify(const PostOutcome& out);

  void Loop();
  // With mu_ held.
  void Push(Queued q);
  void NoteDrop(const msg::TaskState& s);
  void DropExpired(std::vector<Queued>& batch, Clock::time_point now);
  // The drops not logged yet, as a log line ("" when none or when the last
  // line is less than a second old and `force` is false).
  std::string TakeDropLog(bool force);

  PostStatesFn post_;
  const ReporterOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  std::vector<Queued> pending_;  // the batch being collected or posted
  bool stop_ = false;
  bool started_ = false;
  bool flushing_ = false;
  bool posting_ = false;
  Counters counters_;
  uint64_t unlogged_drops_ = 0;
  std::set<std::string> unlogged_drop_tasks_;
  Clock::time_point last_drop_log_{};
  std::thread thread_;
};

// The task ids of the states, each once, in a log list ("a, b"; at most
// `max` of them, then "and N more").
std::string TaskIdList(const std::set<std::string>& ids, size_t max = 20);

// Where the node's calls to its zone go.
struct ZoneEndpoint {
  std::string url;             // base URL
  std::function<std::string()> token;  // the node token of the last login, sent as "Authorization: Bearer"
  std::string source_address;  // local address the calls leave from (empty: any)
};

class TaskManage {
 public:
  TaskManage(PostStatesFn post, ReporterOptions o = {});
  ~TaskManage();

  // The summary loop: every `interval` the states in transfer are reported.
  void Serve(std::chrono::milliseconds interval = std::chrono::seconds(5));
  void StopServing();

  // Files the task under its id and re-splits its workspace's bandwidth.
  // A live task of the same id is kept and false answered: its end would
  // otherwise remove the newcomer.
  bool AddTask(std::shared_ptr<Task> task);
  // Removes the task and gives its share to the rest of its workspace.
  void DelTask(const std::string& id);
  // Stops a running task; an unknown id is no error.
  utils::Status StopTask(const std::string& id);
  std::shared_ptr<Task> Find(const std::string& id) const;
  size_t Count() const;
  void WalkTasks(const std::function<void(Task&)>& f) const;

  void Report(const std::vector<msg::TaskState>& states, StateKind kind = StateKind::kEvent) {
    reporter_.Report(states, kind);
  }
  Reporter& reporter() { return reporter_; }

  // POST <zone>/zone/api/v1/nodes/transfer_notify with the node token.
  static utils::Status NotifyTransfer(const ZoneEndpoint& zone, const std::string& event, const std::string& user,
                                      const std::string& package);

 private:
  // The split of one workspace and direction; `mu_` held.
  uint64_t AjustBandWidth(const msg::BaseTask& base, int op);
  void Summary();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
  Reporter reporter_;
  utils::thread::PeriodicRunner summary_{"task summary"};
};

// The share of each of n tasks under a workspace limit (bit/s), as the
// split gives it: limit / n, then (share / 10) * 8 up to 10 MiB and
// share - 2 MiB above.
uint64_t BandwidthShare(uint64_t limit, uint64_t n);

}  // namespace tarni::node::service
