#pragma once
// Package events: what happened to a user's packages (a new package to
// download, files added, a receiver started or finished downloading, the
// package finished, deleted or expired), kept per recipient in the Redis
// list "tarni:user:<user id>:pkgevents" until the user's client application
// fetches them through the manager's keep-alive.
//
//   core::PackageEventManage events(env, &packages, &manage);   // starts its writer
//   packages.AddWatcher(&events);                               // the first package-job watcher
//   auto list = core::GetPackageEvents(env, user_id);           // drains the user's list
//
// The watcher operations only put events into an in-memory queue (1000
// events; a full queue makes the notifying call wait); one writer task per
// process completes each event (workspace id, user name) and appends it with
// RPUSH and EXPIRE (1800 s) in one round trip.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire/transfer/records.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/tasks/env.h"
#include "transfer/service/core/tasks/peers.h"
#include "utils/utils/json/json.h"

namespace tarni::transfer::core {

// Event types.
inline constexpr const char* kEvNew = "new";
inline constexpr const char* kEvAddFiles = "add_files";
inline constexpr const char* kEvStartDownloading = "start_downloading";
inline constexpr const char* kEvFinishDownloading = "finish_downloading";
inline constexpr const char* kEvFinishedAll = "finished_all";
inline constexpr const char* kEvDeleted = "deleted";
inline constexpr const char* kEvExpired = "expired";

struct PackageEvent {
  std::string PackageId;
  std::string ProjectId;
  int64_t Operation = 0;  // 1: the recipient as sender; 2: as receiver
  std::string Type;
  std::vector<std::string> AddFiles;
  std::optional<msg::UserInfo> StartDownloading;
  std::optional<msg::UserInfo> FinishDownloading;
  std::optional<int64_t> ExpiredSoon;
  TARNI_JSON(s, f) {
    f("package_id", s.PackageId);
    f("project_id", s.ProjectId);
    f("operation", s.Operation);
    f("type", s.Type);
    f("add_files", s.AddFiles, utils::json::kOmitEmpty);
    f("start_downloading", s.StartDownloading, utils::json::kOmitEmpty);
    f("finish_downloading", s.FinishDownloading, utils::json::kOmitEmpty);
    f("expired_soon", s.ExpiredSoon, utils::json::kOmitEmpty);
  }
};

struct Event {
  std::string Topic;  // empty in the list; the events route sets "pkg"
  int64_t Time = 0;   // Unix seconds
  std::optional<PackageEvent> Pkg;
  TARNI_JSON(s, f) {
    f("topic", s.Topic);
    f("time", s.Time);
    f("pkg", s.Pkg, utils::json::kOmitEmpty);
  }
};

inline constexpr int64_t kPackageEventsExpire = 1800;
inline constexpr size_t kPackageEventsQueue = 1000;

// "tarni:user:<user id>:pkgevents" with the environment's key prefix.
std::string PackageEventsKey(const CoreEnv& env, const std::string& user_id);

// Pops the user's pending events, oldest first; entries that do not decode
// are logged and skipped. A Redis failure ends the read with what was read.
std::vector<Event> GetPackageEvents(const CoreEnv& env, const std::string& user_id);

class PackageEventManage : public PackageJobWatcher {
 public:
  // `packages` finds upload jobs; `manager` gives user names (asked whether
  // or not other manager calls are enabled); either may be null.
  PackageEventManage(CoreEnv env, PackageJobManage* packages, ManagerClient* manager,
                     int64_t expire = kPackageEventsExpire, size_t capacity = kPackageEventsQueue);
  // Writes what is queued, then stops the writer.
  ~PackageEventManage() override;
  PackageEventManage(const PackageEventManage&) = delete;
  PackageEventManage& operator=(const PackageEventManage&) = delete;

  void OnPackageBecomeDownloadable(PackageJob& job) override;
  void OnPackageDeleteWithContext(const PackageDeletionContext& ctx) override;
  void OnPackageJobAddFiles(const std::string& package_id, const std::vector<std::string>& receivers, int operation,
                            const std::vector<models::File>& files) override;
  void OnPackageJobCreate(const std::string& user_id, const std::string& package_id, int operation) override;
  void OnPackageJobFinish(PackageJob& job) override;
  void OnPackageJobFinishAll(PackageJob& job) override;
  void OnPackageJobRunning(PackageJob&) override {}
  void OnPackageJobStart(PackageJob& job) override;
  void OnPackageJobUnFinishAll(PackageJob&) override {}
  void OnPackageReceiversRemoved(const std::string& package_id, const std::vector<std::string>& user_ids,
                                 const std::string& remover) override;

  // Waits until every event queued so far has been written (or dropped).
  void Flush();

 private:
  struct PkgEvt {
    std::string user_id;
    Event ev;
  };
  void Put(std::string user_id, Event ev);
  void Serve();
  void Write(PkgEvt& e);
  void FillInfo(Event& ev);
  void SenderEvent(PackageJob& job, const char* type, const models::Time& at);

  CoreEnv env_;
  PackageJobManage* packages_;
  ManagerClient* manager_;
  int64_t expire_;
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PkgEvt> ch_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace tarni::transfer::core
