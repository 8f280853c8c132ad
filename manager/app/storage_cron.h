#pragma once
// The storage check of [cron.check_company_storage_near_full]: on its
// schedule, under the lock nv_lck__CheckCompanyStorage, each company whose
// storage quota is set gets its near-line, archive and allocated use
// compared with the threshold; the company administrators are mailed
// (mail_notify type 6 for near-line or archive use, type 5 for allocated
// quota) at most once a day per company and type.
//
// Archive use is asked of every zone that holds workspaces of the company
// (GET /zone/api/v1/get_archive_storage_size with {"workspace_ids"} and a
// zone token); a zone that answers -1 keeps no archive index, and the
// platform's own storage rows of those workspaces are summed instead.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "manager/models/store.h"
#include "utils/utils/cron/cron.h"
#include "utils/utils/status/status.h"

namespace tarni::manager::app {

// The lock of one run (instances of the manager share it).
inline constexpr const char* kStorageCronLock = "nv_lck__CheckCompanyStorage";
// A notice of one type to one company is not repeated within this time.
inline constexpr long long kStorageNoticeSeconds = 86400;

struct StorageCronOptions {
  Store* store = nullptr;
  std::string notification_url;  // the notification program
  std::string service_key;
  std::string zone_token_salt;   // empty: the built-in salt
  int threshold_percent = 90;
  std::chrono::milliseconds zone_timeout{5000};
  std::chrono::milliseconds notification_timeout{10000};
};

// "tm_csn_<type>_<company id>": the company was told of this type today.
std::string StorageNoticeKey(int type, const std::string& company_id);

class StorageCron {
 public:
  explicit StorageCron(StorageCronOptions o) : o_(std::move(o)) {}
  ~StorageCron() { Stop(); }
  StorageCron(const StorageCron&) = delete;
  StorageCron& operator=(const StorageCron&) = delete;

  // Runs RunOnce on the schedule (kInvalidArgument for a spec that does not parse).
  utils::Status Start(const std::string& spec);
  void Stop();
  // One run: every company, each failure logged and the next one taken.
  // Returns without work when another run holds the lock.
  void RunOnce();

 private:
  void CheckCompany(const std::string& company_id, const std::string& issuer);
  // The archive bytes of the workspaces in one zone; none when unknown.
  std::optional<int64_t> ZoneArchiveSize(const std::string& zone_id, const std::vector<std::string>& workspace_ids,
                                         const std::string& issuer);
  // Mails the company's administrators, at most once a day per type.
  void Notify(int type, const Company& company, const std::vector<std::string>& figures);

  StorageCronOptions o_;
  utils::cron::Scheduler sched_;
};

}  // namespace tarni::manager::app
