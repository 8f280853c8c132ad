/*
 * Turns a soft-deleted package into a due time in Redis and, once that time has passed, archives
 * and removes its rows. OnPackageDelete and Reload both add a grace period to the deletion time
 * and hand the result to Add, which falls back to pending_ when Redis refuses. Tick writes
 * pending_ again, lets Check take the due ids and gives them to a detached thread running
 * RealArchive or RealDelete. A failed copy or removal goes back through Reschedule, unless the
 * package row no longer exists. running_ counts those threads, and Stop waits for it to reach
 * zero.
 */
#include "transfer/service/core/deletion/deletion.h"

#include <set>

#include "transfer/models/job.h"
#include "transfer/models/log_tables.h"
#include "transfer/models/tables.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::deletion {

namespace db = utils::db;

namespace {
constexpr int64_t kGraceExpress = 1296000;      // 15 days
constexpr int64_t kGraceEnterprise = 15552000;  // 180 days

// The tick count is used as seconds, so models::Time must have one-second ticks; a null time
// becomes 0.
int64_t Unix(const models::Time& t) { return t ? t->time_since_epoch().count() : 0; }

std::string LocalText(int64_t unix) {
  std::time_t s = unix;
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}
}  // namespace

PackageDeletion::PackageDeletion(core::CoreEnv env, Options opts, RealDeleteFunc real_delete,
                                 std::shared_ptr<rpc::Manage> manage)
    : env_(std::move(env)), opts_(opts), real_delete_(std::move(real_delete)), manage_(std::move(manage)) {}

PackageDeletion::~PackageDeletion() { Stop(); }

// A non-zero lifetime on the package wins over the mode, negative ones included: -10 makes the
// package due 10 seconds before its deletion time. nullopt is not the same as 0: it means that
// nothing is scheduled.
std::optional<int64_t> PackageDeletion::GraceAtDelete(const models::Package& p) const {
  if (p.real_delete_expires != 0) return p.real_delete_expires;
  if (opts_.mode == 1) return std::nullopt;
  return kGraceExpress;
}

// Differs from GraceAtDelete in mode 1 for a package without its own lifetime: the deletion
// schedules nothing, but a reload schedules it with 180 days.
int64_t PackageDeletion::GraceAtReload(const models::Package& p) const {
  if (p.real_delete_expires != 0) return p.real_delete_expires;
  return opts_.mode == 1 ? kGraceEnterprise : kGraceExpress;
}

// ZADD replaces the score of a member that is already in the set, so adding a package again moves
// its due time and makes no second entry.
core::Status PackageDeletion::Add(const std::string& id, int64_t due) {
  TLOGF_INFO("%s add package(%s) to delete sets, expires at: %s\n", String().c_str(), id.c_str(), LocalText(due).c_str());
  core::Status st = env_.Redis({"ZADD", Key(), std::to_string(due), id}).status();
  // Taken after the Redis call, so a slow write does not block other users of pending_. Callers
  // must not hold this mutex, which is not recursive.
  std::lock_guard g(pending_mu_);
  if (!st.ok()) {
    TLOGF_ERROR("%s add package(%s) to delete sets failed, kept for the next poll: %s", String().c_str(), id.c_str(),
                st.error().message.c_str());
    pending_[id] = due;
  } else {
    pending_.erase(id);
  }
  return st;
}

size_t PackageDeletion::RetryPending() {
  // Works on a copy because Add locks pending_mu_ itself and erases stored entries: calling it
  // under the lock would deadlock, and walking pending_ directly would lose the iterator.
  std::map<std::string, int64_t> todo;
  {
    std::lock_guard g(pending_mu_);
    todo = pending_;
  }
  // Add keeps or drops each entry by its outcome, and logs a failure.
  for (const auto& [id, due] : todo) (void)Add(id, due);
  std::lock_guard g(pending_mu_);
  return pending_.size();
}

// The floor of 1 second keeps the new due time ahead of now even with a zero interval: at time
// 1000, an interval of 1800 gives 2800 and an interval of 0 gives 1001.
void PackageDeletion::Reschedule(const std::string& id) {
  // Add logs and keeps a failed write for the next poll.
  (void)Add(id, env_.Now() + std::max<int64_t>(opts_.interval.count(), 1));
}

void PackageDeletion::OnPackageDelete(const models::Package& p) {
  auto grace = GraceAtDelete(p);
  if (!grace) return;
  // Without a deletion time the grace period runs from now.
  int64_t at = p.deleted_at ? Unix(p.deleted_at) : env_.Now();
  (void)Add(p.id, at + *grace);  // a failure is logged and kept for the next poll
}

// Reads and removes under one lock, so that two instances do not both read an id before either
// removes it. The ids are taken out before any work on them starts, so the caller has to put back
// an id whose removal fails, as RealArchive and RealDelete do.
core::Result<std::vector<std::string>> PackageDeletion::Check(int64_t now) {
  std::vector<std::string> out;
  TLOGF_DEBUG("%s check", String().c_str());
  auto lock = env_.NewLock("tarni:package_deletion:lock");
  if (!lock) return out;
  if (auto e = lock->Lock(); !e.ok()) return e.error();
  // The upper bound is inclusive, so a package due exactly now is taken. Redis returns members by
  // ascending score, which gives the due order.
  auto r = env_.Redis({"ZRANGEBYSCORE", Key(), "-inf", std::to_string(now)});
  if (!r.ok()) {
    (void)lock->Unlock();
    return r.error();
  }
  for (const auto& e : r->elements) out.push_back(e.str);
  if (!out.empty()) {
    std::vector<std::vector<std::string>> cmds;
    for (const auto& id : out) cmds.push_back({"ZREM", Key(), id});
    env_.CountRedis();
    if (auto p = env_.redis->Pipeline(cmds); !p.ok()) TLOG_ERROR << p.error().message;
    std::string list;
    for (const auto& id : out) list += (list.empty() ? "" : " ") + id;
    TLOGF_INFO("%s check, delete packages [%s]\n", String().c_str(), list.c_str());
  }
  (void)lock->Unlock();
  return out;
}

// Walks the soft-deleted packages page by page, the last id of one page being the start of the
// next, until a page is empty or cannot be read. A package that is already scheduled just has its
// due time written again.
void PackageDeletion::Reload() {
  TLOGF_INFO("%s start to reload\n", String().c_str());
  models::IdPage page{"", 100};
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto rows = models::GetPackagesSoftDeleted(*env_.store, &page);
    if (!rows.ok() || rows->empty()) break;
    // A failed write is logged and kept for the next poll.
    for (const auto& p : *rows) (void)Add(p.id, Unix(p.deleted_at) + GraceAtReload(p));
    page.after_id = rows->back().id;
  }
  TLOGF_INFO("%s reload over\n", String().c_str());
}

// A failure concerns one id: it is scheduled again and the loop goes on with the next.
void PackageDeletion::RealDelete(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!real_delete_) continue;
    if (core::Status st = real_delete_(id); !st.ok()) {
      TLOGF_ERROR("%s real delete of package(%s) failed, scheduled again: %s", String().c_str(), id.c_str(),
                  st.error().message.c_str());
      Reschedule(id);
    }
  }
}

// Two outcomes of ArchivePackage lead to removal: a fresh commit, or a duplicate error. A missing
// package row is skipped for good, other errors are scheduled again, and neither stops the rest of
// the batch.
void PackageDeletion::RealArchive(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto st = ArchivePackage(id);
    // A package row already in the archive was copied by an earlier run
    // whose removal did not happen: the copy is committed, so go on.
    bool archived = st.ok() || st.error().kind == db::ErrorKind::kDuplicate;
    if (!archived) {
      TLOGF_ERROR("package records archive failed, %s", st.error().message.c_str());
      if (models::IsNotExist(st.error())) continue;  // nothing left to keep or remove
      // The rows stay; the next check tries again.
      Reschedule(id);
      continue;
    }
    if (!st.ok()) TLOGF_ERROR("package records archive failed, %s", st.error().message.c_str());
    RealDelete({id});
  }
}

models::Status PackageDeletion::ArchivePackage(const std::string& id) {
  TLOGF_INFO("package archive start, package_id:%s", id.c_str());
  models::Store& s = *env_.store;
  // The package is already soft-deleted at this point, so the lookup has to include deleted rows.
  auto pkg = models::GetPackageUnscoped(s, id);
  if (!pkg.ok()) {
    TLOG_ERROR << "archive GetPackage(" << id << "): " << pkg.error().message;
    return pkg.error();
  }
  auto files = models::GetPackageFiles(s, id);
  if (!files.ok()) {
    TLOG_ERROR << "archive files of " << id << ": " << files.error().message;
    return files.error();
  }
  auto pj_rows = s.db().Query(models::PackageJobTable().SelectSql() + " WHERE `package_id`=?", {id});
  if (!pj_rows.ok()) {
    TLOG_ERROR << "archive package jobs of " << id << ": " << pj_rows.error().message;
    return pj_rows.error();
  }
  auto fj_rows = s.db().Query(models::FileJobTable().SelectSql() + " WHERE `package_id`=?", {id});
  if (!fj_rows.ok()) {
    TLOG_ERROR << "archive file jobs of " << id << ": " << fj_rows.error().message;
    return fj_rows.error();
  }
  // The name is optional: with manager calls off, no manager or a failed call it stays empty and
  // the copy goes on.
  std::string project_name;
  if (opts_.use_manage_rpc && manage_) {
    msg::Project p;
    if (manage_->GetProject(pkg->project_id, &p).ok()) project_name = p.name;
  }
  // An error returned from this callback rolls back the inserts made so far, so the archive never
  // holds part of a package.
  return s.InTransaction([&](db::Tx& tx) -> models::Status {
    auto fail = [](const models::Status& st) {
      TLOG_ERROR << "archive: " << st.error().message;
      return st;
    };
    // Inserted first, so a repeated run stops at the existing package row before it writes to the
    // other archive tables.
    if (auto st = models::PackageArchive::From(*pkg, project_name).Insert(s, tx); !st.ok()) return fail(st);
    for (const auto& f : *files)
      if (auto st = models::FileArchive::From(f, project_name).Insert(s, tx); !st.ok()) return fail(st);
    for (const auto& r : *pj_rows) {
      auto pj = models::PackageJob::Schema().FromRow(r);
      if (!pj.ok()) return fail(pj.error());
      if (auto st = models::PackageJobArchive::From(*pj).Insert(s, tx); !st.ok()) return fail(st);
    }
    for (const auto& r : *fj_rows) {
      auto fj_read = models::FileJob::Schema().FromRow(r);
      if (!fj_read.ok()) return fail(fj_read.error());
      const models::FileJob& fj = *fj_read;
      models::FileJobArchive a = models::FileJobArchive::From(fj);
      auto tasks = tx.Query(models::TaskTable().SelectSql() + " WHERE `file_id`=? AND `operation`=? AND `user_id`=?",
                            {fj.file_id, fj.operation, fj.user_id});
      // A failed task query does not abort the copy, unlike the other read errors: the file job is
      // archived without task figures.
      if (!tasks.ok()) {
        TLOG_ERROR << "archive tasks of file job " << fj.id << ": " << tasks.error().message;
      } else {
        // Zero bitrates count as not measured. Averages of 0, 100 and 200 give sum 300 and n 2, so
        // 150; the integer division drops any fraction. A minimum of 0 in the archive row means
        // none found yet.
        int64_t sum = 0, n = 0;
        std::set<std::string> ips;
        for (const auto& tr : *tasks) {
          auto t_read = models::Task::Schema().FromRow(tr);
          if (!t_read.ok()) return fail(t_read.error());
          const models::Task& t = *t_read;
          if (t.state != 0) ++a.tasks_count;
          if (t.max_bitrate != 0 && t.max_bitrate > a.max_bitrate) a.max_bitrate = t.max_bitrate;
          if (t.min_bitrate != 0 && (a.min_bitrate == 0 || t.min_bitrate < a.min_bitrate)) a.min_bitrate = t.min_bitrate;
          if (t.avg_bitrate != 0) {
            sum += t.avg_bitrate;
            ++n;
          }
          if (!t.peer_ip.empty()) ips.insert(t.peer_ip);
        }
        if (n > 0) a.avg_bitrate = sum / n;
        for (const auto& ip : ips) a.peer_ips += (a.peer_ips.empty() ? "" : ",") + ip;
      }
      if (auto st = a.Insert(s, tx); !st.ok()) return fail(st);
    }
    return {};
  });
}

void PackageDeletion::Serve() {
  // An interval below 1 s is refused (and logged) by the runner.
  (void)poll_.StartEvery(opts_.interval, [this] { Tick(); }, [this] { ReloadIfElected(); });
}

// The poll ends first, so that no new batch raises running_ after the wait. The detached threads
// use this object, so the destructor depends on this wait too.
void PackageDeletion::Stop() {
  poll_.Stop();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

// SET NX answers OK to the instance that creates the key. For the next 300 seconds the others, and
// an instance that restarts quickly, get no OK and skip the reload.
void PackageDeletion::ReloadIfElected() {
  auto ready = env_.Redis({"SET", env_.Key("tarni:package_deletion:ready"), "1", "NX", "EX", "300"});
  if (ready.ok() && ready->IsOk()) Reload();
}

void PackageDeletion::Tick() {
  // Retried before Check, so a kept entry that is already due can be taken in this same poll.
  if (size_t left = RetryPending()) TLOGF_ERROR("%s %zu schedule entries still not stored", String().c_str(), left);
  auto ids = Check(env_.Now());
  if (!ids.ok()) {
    TLOG_ERROR << String() << " check: " << ids.error().message;
    return;
  }
  if (ids->empty()) return;
  {
    // Counted before the thread exists: counting inside it would let Stop see zero while a batch
    // is about to start.
    std::lock_guard lk(mu_);
    ++running_;
  }
  // Batches run beside the poll; Stop waits for them.
  std::thread([this, ids = std::move(*ids)] {
    if (opts_.use_archive) RealArchive(ids);
    else RealDelete(ids);
    // Notifying under the lock keeps Stop from returning, and the members from being destroyed,
    // before notify_all is done.
    std::lock_guard lk(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
}

}  // namespace tarni::transfer::deletion
