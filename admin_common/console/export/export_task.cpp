#include "admin_common/console/export/export_task.h"

#include <malloc.h>
#include <unistd.h>

#include <xlsxwriter.h>

#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

nlohmann::json ExportState::Reply() const {
  nlohmann::json j = {{"state", State}, {"progress", Progress}, {"url", URL}, {"errno", Errno}};
  if (!ErrMsg.empty()) j["errmsg"] = ErrMsg;
  return j;
}

nlohmann::json ExportState::Stored() const {
  nlohmann::json j = Reply();
  if (!CompanyID.empty()) j["company_id"] = CompanyID;
  return j;
}

std::optional<ExportState> ExportState::FromStored(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto num = [&](const char* k, int64_t* out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return false;
    *out = it->get<int64_t>();
    return true;
  };
  auto text = [&](const char* k, std::string* out) {
    auto it = j.find(k);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  ExportState s;
  if (!num("state", &s.State) || !num("progress", &s.Progress) || !num("errno", &s.Errno)) return std::nullopt;
  if (!text("url", &s.URL) || !text("errmsg", &s.ErrMsg) || !text("company_id", &s.CompanyID)) return std::nullopt;
  return s;
}

utils::Status ExportStateRepo::Add(const std::string& key, const ExportState& s) { return Update(key, s); }

utils::Status ExportStateRepo::Update(const std::string& key, const ExportState& s) {
  if (auto st = appkit::cache::DoSetJson(key, s.Stored(), kExportStateTtl); !st.ok())
    return utils::Error::Make(st.error().kind, "Cache export state error!", 151);
  return {};
}

utils::Result<ExportState> ExportStateRepo::Get(const std::string& key) {
  auto j = appkit::cache::DoGetJson(key);
  // A Redis that cannot be asked is its failure, never "no such export".
  if (!j.ok() && !j.error().Is(utils::ErrorKind::kNotFound) && !j.error().Is(utils::ErrorKind::kProtocol))
    return utils::Error::Make(j.error().kind, "Get export state from cache error!", 151);
  std::optional<ExportState> s;
  if (j.ok()) s = ExportState::FromStored(*j);
  if (!s) return utils::Error::Make(utils::ErrorKind::kNotFound, "Get export state from cache error!", 108);
  return *s;
}

void ExportStateRepo::Delete(const std::string& key) {
  // A failed delete is logged by the cache helper; the record then ages out.
  (void)appkit::cache::DoDel(key);
}

ExportRecord::~ExportRecord() { Discard(); }

void ExportRecord::Discard() {
  if (Xlsx == nullptr) return;
  // Only a workbook that was never saved is still here: libxlsxwriter
  // writes on close, so it goes to the partial name, which is removed.
  lxw_error e = workbook_close(Xlsx);
  Xlsx = nullptr;
  Ws = nullptr;
  if (e != LXW_NO_ERROR) TLOG_WARNING << "[export] discarding workbook " << ExportTaskId << ": " << lxw_strerror(e);
  ::unlink(PartName().c_str());
}

ExportState ExportRecord::NewState(int64_t state, int64_t progress) const {
  ExportState s;
  s.State = state;
  s.Progress = progress;
  s.CompanyID = CompanyID;
  return s;
}

void ExportTaskStore::Add(const std::shared_ptr<ExportRecord>& r) {
  std::lock_guard lk(mu_);
  map_[r->ExportTaskId] = r;
}

std::shared_ptr<ExportRecord> ExportTaskStore::Find(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

void ExportTaskStore::Remove(const std::string& id) {
  std::lock_guard lk(mu_);
  map_.erase(id);
}

size_t ExportTaskStore::Size() {
  std::lock_guard lk(mu_);
  return map_.size();
}

std::string ReportFilename(const std::string& dir, const std::string& id) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) d = ".";
  return (d == "/" ? "" : d) + "/" + id + ".xlsx";
}

utils::Result<std::string> ExportUseCase::ExportPackageJobs(const std::string& dir, const JobQuery& q,
                                                          int64_t timeoffset) {
  return Start(ExportKind::kPackageJobs, dir, q, timeoffset);
}

utils::Result<std::string> ExportUseCase::ExportFileJobs(const std::string& dir, const JobQuery& q,
                                                       int64_t timeoffset) {
  return Start(ExportKind::kFileJobs, dir, q, timeoffset);
}

utils::Result<std::string> ExportUseCase::Start(ExportKind kind, const std::string& dir, const JobQuery& q,
                                              int64_t timeoffset) {
  auto r = std::make_shared<ExportRecord>();
  r->Kind = kind;
  r->StateRepo = states_;
  r->DB = db_;
  r->ExportTaskId = appkit::GetMongoObjectId();
  r->Filename = ReportFilename(dir, r->ExportTaskId);
  r->CompanyID = q.company_id;
  // The state record exists from the answer on: an id whose state cannot be
  // stored would answer "not exist" for ever, whatever the export wrote. So
  // a Redis that cannot store it refuses the start, and nothing is queued.
  const std::string key = ExportStateKey(r->ExportTaskId);
  if (auto st = states_->Add(key, r->NewState(1, 0)); !st.ok()) return st.error();
  store_->Add(r);
  if (auto st = worker_->ExportChan(ExportMessage{r, q, timeoffset}); !st.ok()) {
    store_->Remove(r->ExportTaskId);
    states_->Delete(key);
    return st.error();
  }
  return r->ExportTaskId;
}

void RunExport(ExportTaskStore& store, ExportMessage m) {
  ExportRecord& r = *m.exporter;
  const bool pkg = r.Kind == ExportKind::kPackageJobs;
  auto fail = [&](const utils::Error& e) {
    TLOG_ERROR << e.message;
    // The poller learns that the export failed instead of watching it stall.
    ExportState s = r.NewState(1, r.LastProgress);
    s.Errno = 100;
    s.ErrMsg = e.message;
    if (r.StateRepo != nullptr) {
      if (auto st = r.StateRepo->Update(ExportStateKey(r.ExportTaskId), s); !st.ok())
        TLOG_ERROR << "[export] " << r.ExportTaskId << ": " << st.error().message;
    }
  };
  utils::Status st = pkg ? ExportPkgJobsOpen(r) : ExportFileJobsOpen(r);
  if (st.ok()) {
    st = pkg ? ExportPkgJobsProcess(r, m.query, m.timeoffset) : ExportFileJobsProcess(r, m.query, m.timeoffset);
    if (st.ok()) {
      st = pkg ? ExportPkgJobsClose(r, store) : ExportFileJobsClose(r, store);
      if (st.ok()) TLOG_DEBUG << (pkg ? "PkgJobsExport close==========" : "FileJobsExport close==========");
    }
  }
  if (!st.ok()) fail(st.error());
  store.Remove(r.ExportTaskId);
  // An export's pages were freed on this runner's allocator arena; hand the
  // free memory back to the system instead of keeping the peak resident.
  ::malloc_trim(0);
}

}  // namespace tarni::admin::console
