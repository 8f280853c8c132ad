#pragma once
// The run of one transfer task as a Ubex server endpoint on the task's port:
// the client connects once per segment, naming the segment id and proving
// itself with the segment's digest; connections are served one after the
// other until every segment is transferred, the task is stopped, an error
// event ends it, or three accepts in a row see no client.
//
// Reports, in order: a start report (state 1, no segment) at the first
// connection, one report per served segment (2 done, 3 failed), the end
// report (2 or 3, no segment). The 5 s summaries of the segment in transfer
// come from the task manager through the task's current state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <functional>
#include <memory>
#include <string_view>

#include "node/service/task.h"
#include "wire/transfer/records.h"

namespace tarni::node::service {

// The digest check of a handshake: the 40 characters of the name's digest,
// alone or followed by one zero byte.
bool DigestMatches(std::string_view name, const void* data, int len);

struct UbexRunHooks {
  // Hands the task's states to the reporter (in order).
  std::function<void(const msg::TaskState&)> report;
  // Called once every segment of an upload is in state 2; an error makes
  // the end state 3 (the archive hand-off of save mode 2).
  std::function<bool(const Task&)> all_done;
  int accept_timeout_us = 5000000;
  // The pause after a segment went into an object-storage bucket, before
  // its connection is closed (kAfterBucketCopyPause); null: a real sleep.
  std::function<void(std::chrono::milliseconds)> pause;
};

inline constexpr std::chrono::milliseconds kAfterBucketCopyPause{3000};

// Initialises the Ubex library once for the process (every run calls it).
void EnsureUbexInit();

// Serves the task until it ends; the end report is always made. The task's
// MarkReady is called once the endpoint listens or could not be set up.
void RunUbexTask(const std::shared_ptr<Task>& t, const UbexRunHooks& hooks);

// A protocol test: an endpoint on the dummy storage (every object has
// kUbexTestObjectSize bytes, what is received is dropped), no
// authorisation, no storage, no reports; each connection is cut after
// max_duration. It ends when three accepts in a row see no client, the
// bind fails (another test holds the port) or `stop` is set.
inline constexpr uint64_t kUbexTestObjectSize = 8053063680ull;
struct UbexTestTask {
  msg::BaseTask base;
  int64_t operation = 0;
  uint64_t max_bytes = kUbexTestObjectSize;
  std::chrono::seconds max_duration{30};
  uint16_t port = 9999;
  uint64_t max_bitrate = 0;
  int accept_timeout_us = 5000000;
  std::string String() const { return "<UbexTest(" + base.task_id + ")>"; }
};
void RunUbexTestTask(const UbexTestTask& t, const std::atomic<bool>& stop);

}  // namespace tarni::node::service
