/*
 * Keeps the due times of packages in two Redis sorted sets and announces packages whose time has
 * come. Package-job events write, move or remove entries as uploads progress, and Reload rebuilds
 * both sets from the database. On each poll tick, Check takes due ids out of both sets under a
 * shared lock and passes them to NotifyExpires, which calls the watchers on the polling thread.
 * Removal comes before the announcement, so a package that was taken but still exists returns only
 * through a later event or reload. The manager's implementation must be set before its Serve is
 * called.
 */
#include "transfer/service/core/expiry/expiry.h"

#include <set>

#include "utils/utils/log/log.h"

namespace tarni::transfer::expiry {

namespace {
constexpr const char* kPrefix = "tarni:packages:";
constexpr const char* kReadyKey = "tarni:package_expires:ready";
constexpr const char* kLockKey = "tarni:pkgexpiresbypoll:lock";
// Page size for the database reads and for the Redis reads in Check, which takes a full page as a
// sign that more may follow.
constexpr int64_t kPage = 100;

int64_t Unix(const models::Time& t) { return t ? t->time_since_epoch().count() : 0; }
}  // namespace

// The pointer is kept, not owned, and there is no removal, so a watcher must outlive the
// notifications. Null is refused because NotifyExpires calls each entry unchecked.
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

// The mutex is held during the callbacks, so a watcher that calls AddWatcher or NotifyExpires on
// this manager from its callback would deadlock.
void PackageExpiresManage::NotifyExpires(const std::string& id, const std::string& reason) {
  std::lock_guard lk(mu_);
  for (auto* w : watchers_) w->OnPackageExpires(id, reason);
}

// A null `upload` makes it load the job itself. With a lifetime of 600, an upload created at 1000
// gives 1600; once finished at 1300 it gives 1900. A failed load also returns 0, which Reload
// treats as nothing to add.
int64_t PackageExpiresAt(models::Store& store, const models::Package& pkg, const models::PackageJob* upload) {
  if (pkg.expires < 1) return 0;
  models::PackageJob job;
  if (!upload) {
    auto j = models::GetUploadPackageJobUnscoped(store, pkg.id);
    if (!j.ok()) {
      TLOG_ERROR << "PackageExpiresAt GetUploadPackageJob(" << pkg.id << "): " << j.error().message;
      return 0;
    }
    // Copied to the outer variable because `j` ends with this block while `upload` is still read
    // below.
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

// ZADD on an id already in the set replaces its score, so a later event moves the due time instead
// of adding a second entry.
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

// Disabled download jobs do not count. A failed read answers false, so the caller then sets no
// after-download due time.
bool PackageExpiresByPoll::HasReceivers(const std::string& package_id) {
  auto jobs = models::GetDownloadPackageJobs(*env_.store, package_id);
  if (!jobs.ok()) return false;
  for (const auto& j : *jobs)
    if (!j.is_disable) return true;
  return false;
}

// Sets a first due time counted from creation, so an upload that never finishes still expires.
// OnPackageJobFinish later overwrites it.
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

// `given` spares a database read when the caller already has the package. The new score replaces
// the one set at creation.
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
  // A negative setting becomes one second: at 5000 the package is due at 5001 and goes at the
  // first check from then on.
  int64_t after = pkg->expires_after_download < 0 ? 1 : pkg->expires_after_download;
  if (auto e = AddPackageExpires(job.package_id, kReasonExpiresAfterDownload, env_.Now() + after); !e.ok())
    TLOG_ERROR << e.error().message;
}

// Only the after-download entry is withdrawn; the ordinary lifetime keeps running.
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
    // Moves the cursor past this page; without it the loop would read the same rows again.
    page.after_id = rows->back().id;
  }
  // The second pass walks job ids, not package ids, so the cursor must start afresh.
  page = models::IdPage{"", kPage};
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto jobs = models::GetUploadPackageJobsForExpiresAfterDownload(*env_.store, &page);
    if (!jobs.ok() || jobs->empty()) break;
    for (const auto& j : *jobs) {
      if (!j.finish_all_at || !HasReceivers(j.package_id)) continue;
      auto p = models::GetPackage(*env_.store, j.package_id);
      if (!p.ok() || p->expires_after_download == 0) continue;
      // Counts from the stored finish time, not from now, so repeated reloads do not prolong the
      // package's life.
      int64_t due = Unix(j.finish_all_at) + (p->expires_after_download == -1 ? 1 : p->expires_after_download);
      if (due != 0) (void)AddPackageExpires(j.package_id, kReasonExpiresAfterDownload, due);
    }
    page.after_id = jobs->back().id;
  }
  TLOGF_INFO("%s reload over\n", String().c_str());
  return {};
}

std::vector<std::pair<std::string, std::string>> PackageExpiresByPoll::Check(int64_t now) {
  // Due packages are taken a page at a time, every set of "expires" first:
  // under the lock, one round trip reads a page of one set and one removes
  // those ids from both sets; the lock goes back before the watchers hear
  // of them. However many packages fall due, the lock is held for two round
  // trips at a time.
  std::vector<std::pair<std::string, std::string>> taken;
  // Ids already announced in this call. An event or reload may put an id back between pages, and
  // it must not be announced twice.
  std::set<std::string> seen;
  const std::string upto = std::to_string(now);
  for (const char* reason : {kReasonExpires, kReasonExpiresAfterDownload}) {
    for (bool more = true; more;) {
      auto lock = env_.NewLock(kLockKey);
      if (!lock || !lock->Lock().ok()) {
        TLOG_ERROR << String() << " check: lock " << kLockKey << " not taken";
        return taken;
      }
      // The upper bound is inclusive, so a score equal to `now` is due. The offset stays 0 because
      // each page is removed before the next is read.
      auto r = env_.Redis({"ZRANGEBYSCORE", SetKey(reason), "-inf", upto, "LIMIT", "0", std::to_string(kPage)});
      if (!r.ok()) {
        TLOG_ERROR << String() << " check: read of " << reason << " failed: " << r.error().message;
        (void)lock->Unlock();  // a lost lock is logged by Unlock; nothing was removed
        // Gives up on this reason only; the other set is still tried.
        break;
      }
      // With 250 due, pages of 100, 100 and 50 are read and the last ends the loop. With exactly
      // 200, a third, empty read ends it.
      more = static_cast<int64_t>(r->elements.size()) >= kPage;
      std::vector<std::string> ids;
      for (const auto& e : r->elements) ids.push_back(e.str);
      // ZREM without a member is an error in Redis, so an empty page must stop here.
      if (ids.empty()) {
        (void)lock->Unlock();  // a lost lock is logged by Unlock; nothing was removed
        break;
      }
      if (std::chrono::steady_clock::now() >= lock->valid_until()) {
        // The read outlasted the lock: another instance may take the same
        // page, so this one leaves it for the next check.
        TLOG_ERROR << String() << " check: lock " << kLockKey << " lapsed before the removal; " << ids.size()
                   << " due packages left for the next check";
        return taken;
      }
      // Both sets lose the ids, whichever set was read; otherwise a package due in both would be
      // taken again under the other reason.
      std::vector<std::string> zrem1{"ZREM", SetKey(kReasonExpires)}, zrem2{"ZREM", SetKey(kReasonExpiresAfterDownload)};
      zrem1.insert(zrem1.end(), ids.begin(), ids.end());
      zrem2.insert(zrem2.end(), ids.begin(), ids.end());
      env_.CountRedis();
      auto del = env_.redis->Pipeline({zrem1, zrem2});
      (void)lock->Unlock();  // a lost lock is logged by Unlock
      if (!del.ok()) {
        // Still in the sets: the next check takes them; announcing them now
        // would announce them twice.
        TLOG_ERROR << String() << " check: removal of " << ids.size() << " due packages failed: " << del.error().message
                   << "; left for the next check";
        return taken;
      }
      // Marks where this page starts in `taken`, so earlier pages are not announced again.
      size_t first = taken.size();
      for (const auto& id : ids) {
        if (!seen.insert(id).second) continue;
        TLOGF_INFO("%s check: %s expires reason:%s\n", String().c_str(), id.c_str(), reason);
        taken.emplace_back(id, reason);
      }
      if (mng_)
        for (size_t i = first; i < taken.size(); ++i) mng_->NotifyExpires(taken[i].first, taken[i].second);
    }
  }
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

// SET with NX succeeds for one instance while the key exists. The key is left to lapse after 300
// seconds, so a later tick of any instance can rebuild the sets.
void PackageExpiresByPoll::ReloadIfElected() {
  auto ready = env_.Redis({"SET", env_.Key(kReadyKey), "1", "NX", "EX", "300"});
  if (ready.ok() && ready->IsOk()) (void)Reload();
}

}  // namespace tarni::transfer::expiry
