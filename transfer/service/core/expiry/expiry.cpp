#include "transfer/service/core/expiry/expiry.h"

#include <set>

#include "utils/utils/log/log.h"

namespace tarni::transfer::expiry {

namespace {
constexpr const char* kPrefix = "tarni:packages:";
constexpr const char* kReadyKey = "tarni:package_expires:ready";
constexpr const char* kLockKey = "tarni:pkgexpiresbypoll:lock";
constexpr int64_t kPage = 100;

int64_t Unix(const models::Time& t) { return t ? t->time_since_epoch().count() : 0; }
}  // namespace

void PackageExpiresManage::AddWatcher(PackageExpiresWatcher* w) {
  if (!w) {
    TLOG_ERROR << "AddWatcher error. Nil input param";
    return;
  }
  std::lock_guard lk(mu_);
  watchers_.push_back(w);
}

void PackageExpiresManage::Serve() {
  if (impl_) impl_->Serve();
}

void PackageExpiresManage::NotifyExpires(const std::string& id, const std::string& reason) {
  std::lock_guard lk(mu_);
  for (auto* w : watchers_) w->OnPackageExpires(id, reason);
}

int64_t PackageExpiresAt(models::Store& store, const models::Package& pkg, const models::PackageJob* upload) {
  if (pkg.expires < 1) return 0;
  models::PackageJob job;
  if (!upload) {
    auto j = models::GetUploadPackageJobUnscoped(store, pkg.id);
    if (!j.ok()) {
      TLOG_ERROR << "PackageExpiresAt GetUploadPackageJob(" << pkg.id << "): " << j.error().message;
      return 0;
    }
    job = *j;
    upload = &job;
  }
  if (upload->state == 2 || upload->state == 100) return Unix(upload->finish_at) + pkg.expires;
  return Unix(upload->create_at) + pkg.expires;
}

PackageExpiresByPoll::PackageExpiresByPoll(core::CoreEnv env, std::chrono::seconds interval, PackageExpiresManage* mng)
    : env_(std::move(env)), interval_(interval), mng_(mng) {}

PackageExpiresByPoll::~PackageExpiresByPoll() { Stop(); }

std::string PackageExpiresByPoll::SetKey(const std::string& reason) const { return env_.Key(kPrefix + reason); }

core::Status PackageExpiresByPoll::AddPackageExpires(const std::string& id, const std::string& reason, int64_t due) {
  TLOGF_INFO("%s add package %s to expires, reason:%s, at:%lld\n", String().c_str(), id.c_str(), reason.c_str(),
             static_cast<long long>(due));
  return env_.Redis({"ZADD", SetKey(reason), std::to_string(due), id}).status();
}

core::Status PackageExpiresByPoll::DelPackageExpires(const std::string& id) {
  env_.CountRedis();
  auto r = env_.redis->Pipeline({{"ZREM", SetKey(kReasonExpires), id}, {"ZREM", SetKey(kReasonExpiresAfterDownload), id}});
  return r.status();
}

bool PackageExpiresByPoll::HasReceivers(const std::string& package_id) {
  auto jobs = models::GetDownloadPackageJobs(*env_.store, package_id);
  if (!jobs.ok()) return false;
  for (const auto& j : *jobs)
    if (!j.is_disable) return true;
  return false;
}

void PackageExpiresByPoll::OnPackageJobCreate(const std::string&, const std::string& package_id, int operation) {
  if (operation == 2) return;
  auto pkg = models::GetPackage(*env_.store, package_id);
  if (!pkg.ok()) {
    TLOGF_ERROR("OnPackageJobCreate error. GetPackage returns nil for package_id(%s)", package_id.c_str());
    return;
  }
  if (pkg->expires == 0) {
    TLOGF_ERROR("OnPackageJobCreate error. pkg.Expires is 0 for package_id(%s)", package_id.c_str());
    return;
  }
  if (auto e = AddPackageExpires(package_id, kReasonExpires, Unix(pkg->create_at) + pkg->expires); !e.ok())
    TLOG_ERROR << e.error().message;
}

void PackageExpiresByPoll::OnPackageJobFinish(const models::PackageJob& job, const models::Package* given) {
  if (job.operation == 2) return;
  models::Package pkg;
  if (given) {
    pkg = *given;
  } else {
    auto p = models::GetPackageUnscoped(*env_.store, job.package_id);
    if (!p.ok()) return;
    pkg = *p;
  }
  if (pkg.expires == 0) return;
  if (auto e = AddPackageExpires(job.package_id, kReasonExpires, Unix(job.finish_at) + pkg.expires); !e.ok())
    TLOG_ERROR << e.error().message;
}

void PackageExpiresByPoll::OnPackageJobFinishAll(const models::PackageJob& job) {
  if (job.operation == 2) return;
  auto pkg = models::GetPackageUnscoped(*env_.store, job.package_id);
  if (!pkg.ok() || pkg->expires_after_download == 0 || !HasReceivers(job.package_id)) return;
  int64_t after = pkg->expires_after_download < 0 ? 1 : pkg->expires_after_download;
  if (auto e = AddPackageExpires(job.package_id, kReasonExpiresAfterDownload, env_.Now() + after); !e.ok())
    TLOG_ERROR << e.error().message;
}

void PackageExpiresByPoll::OnPackageJobUnFinishAll(const models::PackageJob& job) {
  if (job.operation == 2) return;
  if (auto r = env_.Redis({"ZREM", SetKey(kReasonExpiresAfterDownload), job.package_id}); !r.ok()) {
    TLOG_ERROR << r.error().message;
  }
}

void PackageExpiresByPoll::OnPackageDelete(const std::string& package_id) { (void)DelPackageExpires(package_id); }

core::Status PackageExpiresByPoll::Reload() {
  TLOGF_INFO("%s start to reload\n", String().c_str());
  models::IdPage page{"", kPage};
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto rows = models::GetPackagesWithExpires(*env_.store, &page);
    if (!rows.ok() || rows->empty()) break;
    for (const auto& p : *rows) {
      int64_t due = PackageExpiresAt(*env_.store, p, nullptr);
      if (due != 0) (void)AddPackageExpires(p.id, kReasonExpires, due);
    }
    page.after_id = rows->back().id;
  }
  page = models::IdPage{"", kPage};
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto jobs = models::GetUploadPackageJobsForExpiresAfterDownload(*env_.store, &page);
    if (!jobs.ok() || jobs->empty()) break;
    for (const auto& j : *jobs) {
      if (!j.finish_all_at || !HasReceivers(j.package_id)) continue;
      auto p = models::GetPackage(*env_.store, j.package_id);
      if (!p.ok() || p->expires_after_download == 0) continue;
      int64_t due = Unix(j.finish_all_at) + (p->expires_after_download == -1 ? 1 : p->expires_after_download);
      if (due != 0) (void)AddPackageExpires(j.package_id, kReasonExpiresAfterDownload, due);
    }
    page.after_id = jobs->back().id;
  }
  TLOGF_INFO("%s reload over\n", String().c_str());
  return {};
}

std::vector<std::pair<std::string, std::string>> PackageExpiresByPoll::Check(int64_t now) {
  std::vector<std::pair<std::string, std::string>> taken;
  auto lock = env_.NewLock(kLockKey);
  if (!lock || !lock->Lock().ok()) {
    TLOG_ERROR << String() << " check: lock " << kLockKey << " not taken";
    return taken;
  }
  std::set<std::string> seen;
  for (const char* reason : {kReasonExpires, kReasonExpiresAfterDownload}) {
    auto r = env_.Redis({"ZRANGEBYSCORE", SetKey(reason), "-inf", std::to_string(now)});
    if (!r.ok()) continue;
    for (const auto& e : r->elements) {
      if (!seen.insert(e.str).second) continue;
      TLOGF_INFO("%s check: %s expires reason:%s\n", String().c_str(), e.str.c_str(), reason);
      taken.emplace_back(e.str, reason);
    }
  }
  for (const auto& [id, reason] : taken) (void)DelPackageExpires(id);
  (void)lock->Unlock();
  if (mng_)
    for (const auto& [id, reason] : taken) mng_->NotifyExpires(id, reason);
  return taken;
}

void PackageExpiresByPoll::Serve() {
  if (interval_.count() <= 0) return;  // polling is off
  // The instance that sets the ready key rebuilds the sets: at start, and at
  // every tick before that tick's check, so a package the reload brings back
  // is checked in the same tick.
  (void)poll_.StartEvery(
      interval_,
      [this] {
        ReloadIfElected();
        Check(env_.Now());
      },
      [this] { ReloadIfElected(); });
}

void PackageExpiresByPoll::Stop() { poll_.Stop(); }

void PackageExpiresByPoll::ReloadIfElected() {
  auto ready = env_.Redis({"SET", env_.Key(kReadyKey), "1", "NX", "EX", "300"});
  if (ready.ok() && ready->IsOk()) (void)Reload();
}

}  // namespace tarni::transfer::expiry
