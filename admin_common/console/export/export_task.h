#pragma once
// Export tasks: the state record in Redis ("EXPORT_TI<id>", 300 s after its
// last write), the store of running exports, the exporter record and the
// use case that starts an export on the background worker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "admin_common/console/export/work_process.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "utils/utils/db/db.h"

struct lxw_workbook;
struct lxw_worksheet;

namespace tarni::admin::console {

inline constexpr long long kExportStateTtl = 300;
inline std::string ExportStateKey(const std::string& id) { return "EXPORT_TI" + id; }
inline constexpr const char* kReportUrlPrefix = "assets/transfer_report/";

struct ExportState {
  int64_t State = 1;     // 1 running, 2 finished
  int64_t Progress = 0;  // per cent
  std::string URL;
  int64_t Errno = 0;     // 100: the export failed (ErrMsg says why)
  std::string ErrMsg;
  // The company the export was started for (empty: the system console).
  // Kept in the stored record for the ownership check; never in a reply.
  std::string CompanyID;

  nlohmann::json Reply() const;   // "state", "progress", "url", "errno" (and "errmsg" on failure)
  nlohmann::json Stored() const;  // the reply plus "company_id" when set
  static std::optional<ExportState> FromStored(const nlohmann::json& j);
};

class ExportStateRepo {
 public:
  utils::Status Add(const std::string& key, const ExportState& s);     // "Cache export state error!"
  utils::Status Update(const std::string& key, const ExportState& s);  // the same
  // "Get export state from cache error!": kNotFound when no record is
  // there; the Redis error's kind when Redis could not be asked.
  utils::Result<ExportState> Get(const std::string& key);
  void Delete(const std::string& key);
};

enum class ExportKind { kPackageJobs, kFileJobs };

// One export, from the start request to the end of its run.
class ExportRecord {
 public:
  ExportKind Kind = ExportKind::kPackageJobs;
  ExportStateRepo* StateRepo = nullptr;
  std::shared_ptr<utils::db::Database> DB;
  std::string ExportTaskId;
  std::string Filename;
  std::string CompanyID;  // the company the export is limited to ("" none)
  lxw_workbook* Xlsx = nullptr;  // owned; made by the open step
  lxw_worksheet* Ws = nullptr;
  int64_t Row = 0;
  std::string Sheet = "Sheet1";
  bool Has_data = false;
  std::atomic<bool> Cancel{false};
  int64_t LastProgress = 0;
  bool ProgressStored = false;  // a progress record of a row was stored
  std::chrono::steady_clock::time_point LastProgressWrite{};

  ~ExportRecord();  // Discard()
  // A workbook still open (never saved) is closed and its partial file
  // removed; nothing happens once the workbook has been saved.
  void Discard();
  std::string PartName() const { return Filename + ".part"; }
  // The state record with this export's company.
  ExportState NewState(int64_t state, int64_t progress) const;
};

// Exports that have been requested and not yet ended; every access under one lock.
class ExportTaskStore {
 public:
  void Add(const std::shared_ptr<ExportRecord>& r);
  std::shared_ptr<ExportRecord> Find(const std::string& id);
  void Remove(const std::string& id);
  size_t Size();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ExportRecord>> map_;
};

// The report file of an export: directory and id joined with "/".
std::string ReportFilename(const std::string& dir, const std::string& id);

class ExportUseCase {
 public:
  ExportUseCase(std::shared_ptr<utils::db::Database> db, ExportStateRepo* states, ExportTaskStore* store,
                WorkProcess* worker)
      : db_(std::move(db)), states_(states), store_(store), worker_(worker) {}
  // Stores the first state record (state 1, progress 0), registers the export
  // and queues it; the id (24 hex digits). No database work; the state
  // store's error when the record cannot be stored (nothing is queued).
  utils::Result<std::string> ExportPackageJobs(const std::string& dir, const JobQuery& q, int64_t timeoffset);
  utils::Result<std::string> ExportFileJobs(const std::string& dir, const JobQuery& q, int64_t timeoffset);

 private:
  utils::Result<std::string> Start(ExportKind kind, const std::string& dir, const JobQuery& q, int64_t timeoffset);
  std::shared_ptr<utils::db::Database> db_;
  ExportStateRepo* states_;
  ExportTaskStore* store_;
  WorkProcess* worker_;
};

// The run of one export on a worker runner: open, process, close. A failing
// step is logged and marks the state record errno 100 with its text; however
// the run ends, the export leaves `store`.
void RunExport(ExportTaskStore& store, ExportMessage m);

// The steps (workbook.cpp).
utils::Status ExportPkgJobsOpen(ExportRecord& r);
utils::Status ExportPkgJobsProcess(ExportRecord& r, const JobQuery& q, int64_t timeoffset);
utils::Status ExportPkgJobsClose(ExportRecord& r, ExportTaskStore& store);
utils::Status ExportFileJobsOpen(ExportRecord& r);
utils::Status ExportFileJobsProcess(ExportRecord& r, const JobQuery& q, int64_t timeoffset);
utils::Status ExportFileJobsClose(ExportRecord& r, ExportTaskStore& store);

// Cell formats.
std::string DurationFormat(int64_t s);
std::string FileSizeFormatForMB(int64_t n);
std::string SpeedFormat(int64_t n);
std::string FileFizeFormat(int64_t n);
// "2023-7-5 09:03:07" of Unix seconds shifted by `offset`; "" at or before the epoch.
std::string ExportTimeText(const std::optional<utils::db::TimePoint>& t, int64_t offset);

}  // namespace tarni::admin::console
