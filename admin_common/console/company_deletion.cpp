#include "admin_common/console/company_deletion.h"

#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace cache = appkit::cache;

std::string DeleteMarkerKey(const std::string& company_id) { return "DEL_CPY_" + company_id; }

std::optional<std::string> CompanyDeletion::MarkedTask(const std::string& company_id) {
  auto j = cache::DoGetJson(DeleteMarkerKey(company_id));
  if (j.ok() && j->is_string()) return j->get<std::string>();
  // Absent (or unreadable): no running deletion is known, the route goes on with its checks.
  return std::nullopt;
}

CoreReply CompanyDeletion::DeleteCompany(const std::string& company_id) {
  if (auto t = MarkedTask(company_id)) return {std::nullopt, {{"task_id", *t}}};
  auto co = companies_.GetByID(company_id);
  if (!co.ok()) {
    if (IsNotFound(co.error())) return {errors_(kCompanyNotExist)};
    return {errors_(kDatabase)};
  }
  auto live = companies_.CheckExistUndeletedPackage(company_id);
  if (!live.ok()) return {errors_(kDatabase).With(live.error().message)};
  if (*live) return {errors_(293)};

  // Claim the company before anything changes: of two requests at once only
  // one sets the marker; the other answers the task id the first one set.
  const std::string task_id = appkit::GetMongoObjectId();
  const std::string key = DeleteMarkerKey(company_id);
  auto pool = cache::Get();
  if (!pool) return {errors_(kInternal).With("cache unavailable")};
  auto claimed = pool->Do({"SET", key, nlohmann::json(task_id).dump(), "NX", "EX", std::to_string(kDeleteMarkerSeconds)});
  if (!claimed.ok()) {
    TLOG_ERROR << "[DeleteCompany] claim " << key << ": " << claimed.error().message;
    return {errors_(kInternal).With(claimed.error().message)};
  }
  if (!claimed->IsOk()) {
    if (auto t = MarkedTask(company_id)) return {std::nullopt, {{"task_id", *t}}};
    return {errors_(kInternal).With("company deletion already claimed")};
  }
  // A failure before the task is queued gives the claim back, so that the
  // operator can retry at once.
  auto release_claim = [&] {
    if (auto st = cache::DoDel(key); !st.ok())
      TLOG_ERROR << "[DeleteCompany] release claim " << key << ": " << st.error().message;
  };

  auto kick = mng_.KickOutCompanyAllUsers(company_id);
  if (!kick.ok()) {
    release_claim();
    return {ManagerError(errors_, kick)};
  }
  if (auto st = companies_.ReleaseSource(company_id); !st.ok()) {
    TLOG_ERROR << "[DeleteCompany] release company " << company_id << ": " << st.error().message;
    release_claim();
    return {errors_(kDatabase).With(st.error().message)};
  }
  // The record exists from the answer on, so that the first progress read
  // finds the task even before the worker has taken it.
  DeleteCompanyState s;
  s.state = 1;
  s.company_id = company_id;
  if (auto st = states_.Add(task_id, s); !st.ok()) {
    release_claim();
    return {errors_(kInternal).With(st.error().message)};
  }
  enqueue_(task_id, company_id);
  return {std::nullopt, {{"task_id", task_id}}};
}

CoreReply CompanyDeletion::GetDeleteTasks(const std::string& task_id) {
  auto s = states_.Get(task_id);
  if (!s.ok()) {
    if (IsNotFound(s.error())) return {errors_(kNotFound).With("task id not exist!")};
    return {errors_(kInternal).With(s.error().message)};
  }
  if (!s->company_id.empty()) {
    const std::string key = DeleteMarkerKey(s->company_id);
    if (s->progress < 100) {
      if (auto r = cache::DoExpire(key, kDeleteMarkerSeconds); !r.ok())
        TLOG_ERROR << "[GetDeleteTasks] renew " << key << ": " << r.error().message;
    } else if (auto st = cache::DoDel(key); !st.ok()) {
      TLOG_ERROR << "[GetDeleteTasks] remove " << key << ": " << st.error().message;
    }
  }
  return {std::nullopt,
          {{"state", s->state}, {"progress", s->progress}, {"errno", s->err_no}, {"errmsg", s->err_msg}}};
}

utils::Status CompanyDeletion::DeleteProcess(const std::string& task_id, const std::string& company_id) {
  DeleteCompanyState s;
  s.state = 1;
  s.company_id = company_id;
  if (auto st = states_.Add(task_id, s); !st.ok()) return st;
  // Records the failure in the progress record and gives it back.
  auto fail = [&](const utils::Error& e) -> utils::Status {
    s.err_no = kInternal;
    s.err_msg = e.message;
    if (auto st = states_.Update(task_id, s); !st.ok())
      TLOG_ERROR << "[DeleteProcess] task " << task_id << ": the failure could not be recorded: " << st.error().message;
    return e;
  };
  WorkspaceQuery q;
  q.company_id = company_id;
  auto n = workspaces_.Total(&q);
  if (!n.ok()) return fail(n.error());
  if (*n > 0) {
    q.base.offset = 0;
    q.base.limit = kDeletePageSize;
    for (int64_t c = 0;; ++c) {
      // Each pass reads the first page of what is still left.
      auto page = workspaces_.Find(&q);
      if (!page.ok()) return fail(page.error());
      for (const auto& w : page->items) {
        auto d = mng_.DeleteWorkspace(nullptr, w.id);
        if (!d.ok()) return fail(d.failure ? *d.failure : utils::Error::Make(utils::ErrorKind::kUnavailable, d.rpc->Text()));
      }
      if ((c + 1) * kDeletePageSize >= *n) break;
      // A pass that deleted nothing would never end: the manager kept the workspaces.
      if (page->items.empty()) return fail(utils::Error::Make(utils::ErrorKind::kInternal, "workspaces left that cannot be read"));
      int64_t progress = (c + 1) * kDeletePageSize * 100 / *n;
      s.progress = progress > 0 ? progress - 1 : progress;
      if (auto st = states_.Update(task_id, s); !st.ok()) return st;
    }
  }
  if (auto st = companies_.Delete(company_id); !st.ok()) return fail(st.error());
  s.progress = 100;
  s.state = 2;
  return states_.Update(task_id, s);
}

}  // namespace tarni::admin::console
