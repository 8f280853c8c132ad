#pragma once
// The task manager: the running tasks by id, the per-workspace bandwidth
// split, the 5 s summary of the states in transfer, and the one reporter
// that posts states to the zone in batches.
//
// Reporter rules: a batch holds at most 20 states and waits at most 500 ms
// for more; two posts are at least 500 ms apart; a post that times out drops
// its batch; any other failure posts the same batch again, at most
// max_posts_per_batch times in all, after which the batch is dropped with an
// ERROR line (a state the zone refuses for ever would otherwise stop all
// reporting). States waiting for the reporter are bounded: beyond
// max_backlog the oldest summary states go first, segment and end reports
// only when no summary is left, each drop counted in an ERROR line.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/service/task.h"
#include "transfer/api/msg/records.h"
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
  int max_posts_per_batch = 10;
  size_t max_backlog = 10000;
};

enum class StateKind { kSummary, kEvent };

class Reporter {
 public:
  Reporter(PostStatesFn post, ReporterOptions o = {});
  ~Reporter();  // stops
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Start();
  void Stop();
  // Queues the states; never blocks on the zone.
  void Report(const std::vector<msg::TaskState>& states, StateKind kind);

  struct Counters {
    uint64_t posts = 0, posted_states = 0, dropped_batches = 0, dropped_states = 0;
  };
  Counters Stats() const;
  size_t Backlog() const;

 private:
  void Loop();
  void Push(msg::TaskState s, StateKind kind);  // with mu_ held

  PostStatesFn post_;
  const ReporterOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<msg::TaskState, StateKind>> queue_;
  bool stop_ = false;
  bool started_ = false;
  Counters counters_;
  uint64_t unlogged_drops_ = 0;
  std::chrono::steady_clock::time_point last_drop_log_{};
  std::thread thread_;
};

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
