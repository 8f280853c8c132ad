#pragma once
// The external node scheduler: a running account, in Redis database 10, of
// the bandwidth each node's tasks use and of the tasks on each object-storage
// bucket, fed by the zone's node and task watchers; from it a node with
// enough free bandwidth (and, for uploads, free cache) and the least-loaded
// bucket. A sweep drops task entries not refreshed for more than 60 s, and
// an alert check every 600 s mails when a node fell silent or none is idle.
//
//   auto s = exschd::InitA("/path/exschd.ini");   // opens MySQL and Redis
//   if (!s.ok()) fatal(s.error());
//   (*s)->Start();                                 // the sweep and the check
//
// Keys (30-day expiry, renewed by each write): "ns_ndl_" node list,
// "ns_bul_" bucket list, "ns_nti__"+node / "ns_bui__"+bucket task hashes,
// "ns_ndm__" / "ns_bum__" / "ns_ndmc_" monitoring records, "ns_ndi__"+node
// cache state, "ns_naa_" end of the last alert check, "ns_lck__"+name locks.
// Several zones may share the database: the lock "timerNodeAlert" and
// "ns_naa_" let one alert check run per 600 s among them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/appkit/db/db.h"
#include "utils/utils/status/status.h"
#include "utils/utils/thread/periodic.h"
#include "zone/service/storage.h"

namespace tarni::zone::exschd {

using utils::Result;
using utils::Status;

inline constexpr long long kKeyExpireSeconds = 2592000;
inline constexpr int64_t kTaskStaleSeconds = 60;
inline constexpr int64_t kAlertEverySeconds = 600;

struct NodeRec {
  std::string node_id, private_ip, public_ip;
  int64_t priority = 0, enable = 0, forbidden = 0;
  int64_t rx_band_width = 0, tx_band_width = 0, create_at = 0;
};

struct Options {
  std::string email_list_alert;  // comma-separated recipients
  std::string url_alert;         // the notification service's alert route
  // Unix seconds; the clock of the checks (tests move it).
  std::function<int64_t()> now;
};

class NodeSchedule : public service::ExternalScheduler {
 public:
  // appkit::cache must be initialised (database 10).
  NodeSchedule(appkit::db::Handle db, Options o);
  ~NodeSchedule() override;

  void ClearNodeCache(const std::string& node_id) override;
  void NodeInfoRefresh(const std::string& node_id, uint64_t cache_used_kib, uint64_t cache_total_kib) override;
  void TaskInfoRefresh(const std::string& node_id, const std::string& bucket, const std::string& task_id,
                       int64_t operation, uint64_t bitrate_kib) override;
  void TaskInfoClose(const std::string& node_id, const std::string& bucket, const std::string& task_id) override;
  Found GetNode4Rx(uint64_t need_kib, uint64_t cache_kib, const std::vector<std::string>& skip) override;
  Found GetNode4Tx(uint64_t need_kib, uint64_t cache_kib, const std::vector<std::string>& skip) override;

  Result<std::vector<NodeRec>> GetNodeList();
  Result<std::vector<std::string>> GetBucketList();

  // One sweep pass; a failed list read is returned (and logged), and the
  // next pass tries again.
  Status SweepOnce();
  // One alert check.
  void AlertOnce();
  // The sweep every 60 s and the alert check at once, then 600 s after the
  // end of each run.
  Status Start();
  // Waits for the alerts posted so far (tests).
  void DrainAlerts();

 private:
  Found GetNode(int64_t need, int64_t size, const std::vector<std::string>& skip, int type);
  void DoAlert(const std::string& title, const std::string& msg, const std::vector<std::string>& to);
  int64_t Now() const;

  appkit::db::Handle db_;
  Options o_;
  utils::thread::PeriodicRunner sweep_{"exschd sweep"};
  utils::thread::PeriodicRunner alert_{"exschd node alert"};
  std::mutex alerts_mu_;
  std::vector<std::thread> alerts_;
};

// Reads the profile ([sch_main], [sch_redis], [sch_db_zone]), configures
// the logger from [sch_main] log_file, opens the database handle and the
// Redis pool (database 10) and pings Redis. Every failure is an error
// naming its cause.
Result<std::unique_ptr<NodeSchedule>> InitA(const std::string& profile_path);

}  // namespace tarni::zone::exschd
