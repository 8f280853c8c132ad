#pragma once
// Package expiry. Due times live in two Redis sorted sets shared by every
// instance, "tarni:packages:expires" and "tarni:packages:expires_after_download"
// (member package id, score Unix seconds). The poller fills them from
// package-job events and, on the instance that sets
// "tarni:package_expires:ready" (SET NX EX 300), from the database; every
// interval it takes the due packages out under the lock
// "tarni:pkgexpiresbypoll:lock" (so each is taken by one instance) and hands
// each to the expiry manager's watchers, which delete it.
//
//   expiry::PackageExpiresManage mng;
//   mng.AddWatcher(&package_jobs);
//   expiry::PackageExpiresByPoll poll(env, std::chrono::seconds(300), &mng);
//   mng.SetImpl(&poll);
//   mng.Serve();                 // starts the poller thread
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transfer/models/job.h"
#include "transfer/models/package.h"
#include "transfer/service/core/tasks/env.h"
#include "utils/utils/thread/periodic.h"

namespace tarni::transfer::expiry {

inline constexpr const char* kReasonExpires = "expires";
inline constexpr const char* kReasonExpiresAfterDownload = "expires_after_download";

class PackageExpiresWatcher {
 public:
  virtual ~PackageExpiresWatcher() = default;
  virtual void OnPackageExpires(const std::string& package_id, const std::string& reason) = 0;
};

class PackageExpiresImplement {
 public:
  virtual ~PackageExpiresImplement() = default;
  virtual core::Status Reload() = 0;
  virtual void Serve() = 0;
};

class PackageExpiresManage {
 public:
  void AddWatcher(PackageExpiresWatcher* w);
  void SetImpl(PackageExpiresImplement* impl) { impl_ = impl; }
  void Serve();
  void NotifyExpires(const std::string& package_id, const std::string& reason);

 private:
  std::mutex mu_;
  std::vector<PackageExpiresWatcher*> watchers_;
  PackageExpiresImplement* impl_ = nullptr;
};

// Unix seconds at which the package's lifetime ends, 0 for none: from the
// upload's finish when it finished (state 2 or 100), else from its creation.
int64_t PackageExpiresAt(models::Store& store, const models::Package& pkg, const models::PackageJob* upload);

class PackageExpiresByPoll : public PackageExpiresImplement {
 public:
  PackageExpiresByPoll(core::CoreEnv env, std::chrono::seconds interval, PackageExpiresManage* mng);
  ~PackageExpiresByPoll() override;

  core::Status Reload() override;
  // Starts the poll thread: reload when elected, then a check every interval.
  void Serve() override;
  void Stop();
  // One check at `now`: the taken packages with their reasons, after notifying.
  std::vector<std::pair<std::string, std::string>> Check(int64_t now);

  // Package-job events.
  void OnPackageJobCreate(const std::string& user_id, const std::string& package_id, int operation);
  void OnPackageJobFinish(const models::PackageJob& job, const models::Package* pkg);
  void OnPackageJobFinishAll(const models::PackageJob& job);
  void OnPackageJobUnFinishAll(const models::PackageJob& job);
  void OnPackageDelete(const std::string& package_id);

  core::Status AddPackageExpires(const std::string& package_id, const std::string& reason, int64_t due);
  core::Status DelPackageExpires(const std::string& package_id);
  std::string SetKey(const std::string& reason) const;
  std::string String() const { return "<PackageExpiresByPoll>"; }

 private:
  bool HasReceivers(const std::string& package_id);
  void ReloadIfElected();
  core::CoreEnv env_;
  std::chrono::seconds interval_;
  PackageExpiresManage* mng_;
  utils::thread::PeriodicRunner poll_{"<PackageExpiresByPoll>"};
};

}  // namespace tarni::transfer::expiry
