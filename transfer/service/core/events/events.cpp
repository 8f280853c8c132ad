/*
 * Turns package job changes into events that wait in one Redis list per user until
 * GetPackageEvents drains them. The On... methods choose the recipients and event type and hand
 * each event to Put, which queues it in memory. A single writer thread running Serve takes events
 * in order, completes them in FillInfo and appends them to the list in Write, so the notifying
 * thread does not wait for that work unless the queue is full. mu_ and cv_ guard the queue, the
 * stop flag and the writing flag; destruction lets the writer empty the queue before it ends.
 */
#include "transfer/service/core/events/events.h"

#include <chrono>
#include <utility>

#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

namespace json = tarni::utils::json;

namespace {

int64_t UnixSeconds(const models::Time& t) {
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Leaves the project id unset; FillInfo adds it later on the writer thread.
Event MakeEvent(const std::string& package_id, int64_t operation, const char* type, int64_t at) {
  Event ev;
  ev.Time = at;
  ev.Pkg.emplace();
  ev.Pkg->PackageId = package_id;
  ev.Pkg->Operation = operation;
  ev.Pkg->Type = type;
  return ev;
}

}  // namespace

std::string PackageEventsKey(const CoreEnv& env, const std::string& user_id) {
  return env.Key("tarni:user:" + user_id + ":pkgevents");
}

// Reading is destructive: each LPOP takes the oldest event off the list, so an event is handed out
// once. An entry that cannot be decoded is logged and lost, and a Redis error part way returns
// what has been popped so far.
std::vector<Event> GetPackageEvents(const CoreEnv& env, const std::string& user_id) {
  std::vector<Event> out;
  const std::string key = PackageEventsKey(env, user_id);
  auto conn = env.redis->Get();
  if (!conn.ok()) {
    TLOGF_ERROR("GetPackageEvents %s: %s", user_id.c_str(), conn.error().message.c_str());
    return out;
  }
  for (;;) {
    env.CountRedis();
    auto r = conn->Do({"LPOP", key});
    if (!r.ok()) {
      TLOGF_ERROR("GetPackageEvents LPOP %s: %s", user_id.c_str(), r.error().message.c_str());
      break;
    }
    if (r->IsNil()) break;
    Event ev;
    if (auto e = json::Decode(r->str, ev); !e.ok()) {
      TLOGF_ERROR("GetPackageEvents Unmarshal error:%s", e.error().message.c_str());
      continue;
    }
    out.push_back(std::move(ev));
  }
  return out;
}

// A capacity of 0 is raised to 1, since Put waits for a size below the capacity and would
// otherwise block until the stop. The thread starts in the body, after the members in the
// initializer list are set.
PackageEventManage::PackageEventManage(CoreEnv env, PackageJobManage* packages, ManagerClient* manager,
                                       int64_t expire, size_t capacity)
    : env_(std::move(env)), packages_(packages), manager_(manager), expire_(expire),
      capacity_(capacity > 0 ? capacity : 1) {
  writer_ = std::thread([this] { Serve(); });
}

// The writer goes on until the queue is empty, so this can take as long as the remaining writes.
// manager_ and the store are used until the join and must still exist then.
PackageEventManage::~PackageEventManage() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

void PackageEventManage::Put(std::string user_id, Event ev) {
  std::unique_lock lk(mu_);
  // A full queue holds the notification (and the ones after it) back.
  cv_.wait(lk, [this] { return ch_.size() < capacity_ || stop_; });
  if (stop_) {
    TLOGF_ERROR("package event for %s dropped: the writer has stopped", user_id.c_str());
    return;
  }
  ch_.push_back(PkgEvt{std::move(user_id), std::move(ev)});
  // Put, Flush and Serve wait on the same condition variable for different things, so notify_one
  // might wake the wrong one.
  cv_.notify_all();
}

// Waits for the event being written as well as for the queue, so it returns once no event is
// pending. Events put in meanwhile lengthen the wait.
void PackageEventManage::Flush() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return ch_.empty() && !writing_; });
}

void PackageEventManage::Serve() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return !ch_.empty() || stop_; });
    if (ch_.empty()) return;  // stopped, everything written
    PkgEvt e = std::move(ch_.front());
    ch_.pop_front();
    // Set under the same lock as the pop, so Flush cannot see an empty queue and miss the event
    // that has just left it.
    writing_ = true;
    cv_.notify_all();
    // Database, manager and Redis calls run without the lock, so that Put can add events
    // meanwhile.
    lk.unlock();
    Write(e);
    lk.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

// Both lookups are optional: if the package or the user cannot be read, the event is still written
// with that field left as it was.
void PackageEventManage::FillInfo(Event& ev) {
  if (!ev.Pkg) return;
  env_.CountSql();
  auto pkg = models::GetPackage(*env_.store, ev.Pkg->PackageId);
  if (pkg.ok()) ev.Pkg->ProjectId = pkg->project_id;
  // Points into the event itself, so setting the name below changes what is written. Events
  // without a downloading user need no manager call.
  msg::UserInfo* who = ev.Pkg->StartDownloading ? &*ev.Pkg->StartDownloading
                       : ev.Pkg->FinishDownloading ? &*ev.Pkg->FinishDownloading
                                                   : nullptr;
  if (!who || !manager_) return;
  msg::UserInfoEx info;
  bool found = false;
  if (auto st = manager_->GetUserInfo(who->id, &info, &found); !st.ok()) {
    TLOGF_WARNING("package event: user %s not looked up: %s", who->id.c_str(),
                  transfer::service::AnswerText(st.error()).c_str());
    return;
  }
  if (found) who->name = info.name;
}

void PackageEventManage::Write(PkgEvt& e) {
  FillInfo(e.ev);
  std::string text = json::Encode(e.ev);
  if (text.empty()) {
    TLOGF_ERROR("package event marshal error:%s\n", "empty encoding");
    return;
  }
  const std::string key = PackageEventsKey(env_, e.user_id);
  auto conn = env_.redis->Get();
  if (!conn.ok()) {
    TLOGF_ERROR("package event Flush error:%s\n", conn.error().message.c_str());
    return;
  }
  env_.CountRedis();
  // RPUSH here and LPOP in GetPackageEvents deliver events oldest first. Each write starts the
  // lifetime of the whole list anew, so the list expires expire_ seconds after its latest event.
  auto r = conn->Pipeline({{"RPUSH", key, text}, {"EXPIRE", key, std::to_string(expire_)}});
  if (!r.ok()) {
    TLOGF_ERROR("package event RPUSH error:%s\n", r.error().message.c_str());
    return;
  }
  // EXPIRE answers 1 when the lifetime was set; the event itself may be stored even when this is
  // logged.
  if (r->size() != 2 || (*r)[1].integer != 1)
    TLOGF_ERROR("package event EXPIRE error:%s\n", "the key's lifetime was not set");
}

// ------------------------------------------------------------ watcher operations

void PackageEventManage::OnPackageJobCreate(const std::string& user_id, const std::string& package_id,
                                            int operation) {
  if (operation == models::kOpUpload) return;
  env_.CountSql();
  auto pkg = models::GetPackage(*env_.store, package_id);
  if (!pkg.ok() && !models::IsNotExist(pkg.error())) {
    TLOG_ERROR << pkg.error().message;
    return;
  }
  // A package that is not downloadable yet gives its receivers no event here;
  // OnPackageBecomeDownloadable sends it to them later.
  if (!pkg.ok() || !pkg->is_downloadable) {
    TLOGF_ERROR("OnPackageJobCreate error. package_id(%s) pkg is nil or is not downloadable", package_id.c_str());
    return;
  }
  Put(user_id, MakeEvent(package_id, operation, kEvNew, env_.Now()));
}

// Reacts to the sender's side and tells the user of each download job that the package is new.
void PackageEventManage::OnPackageBecomeDownloadable(PackageJob& job) {
  if (job.row.operation == models::kOpDownload) return;
  env_.CountSql();
  auto jobs = models::GetDownloadPackageJobs(*env_.store, job.row.package_id);
  if (!jobs.ok()) {
    TLOG_ERROR << jobs.error().message;
    return;
  }
  for (const auto& d : *jobs) Put(d.user_id, MakeEvent(job.row.package_id, models::kOpDownload, kEvNew, env_.Now()));
}

void PackageEventManage::OnPackageJobAddFiles(const std::string& package_id, const std::vector<std::string>& receivers,
                                              int operation, const std::vector<models::File>& files) {
  if (operation == models::kOpUpload) return;
  const int64_t now = env_.Now();
  for (const auto& r : receivers) {
    // Each receiver gets an event of its own, with the full list of file ids and the same time.
    Event ev = MakeEvent(package_id, operation, kEvAddFiles, now);
    for (const auto& f : files) ev.Pkg->AddFiles.push_back(f.id);
    Put(r, std::move(ev));
  }
}

// Tells the uploader that a receiver has started or finished. The event goes to the user of the
// upload job and carries the upload operation, while the downloading user is put inside it with
// just an id; FillInfo looks up the name. Nothing is sent when the upload job cannot be read or
// its save mode is archive.
void PackageEventManage::SenderEvent(PackageJob& job, const char* type, const models::Time& at) {
  if (job.row.operation != models::kOpDownload || !packages_) return;
  auto up = packages_->GetUploadPackageJob(job.row.package_id);
  if (!up.ok() || up->row.save_mode == models::kSaveModeArchive) return;
  Event ev = MakeEvent(job.row.package_id, models::kOpUpload, type, UnixSeconds(at));
  msg::UserInfo who;
  who.id = job.row.user_id;
  // Compares the text, not the pointers, which need not be equal for equal strings.
  if (std::string(type) == kEvStartDownloading)
    ev.Pkg->StartDownloading = who;
  else
    ev.Pkg->FinishDownloading = who;
  Put(up->row.user_id, std::move(ev));
}

void PackageEventManage::OnPackageJobStart(PackageJob& job) {
  SenderEvent(job, kEvStartDownloading, job.row.start_at);
}

void PackageEventManage::OnPackageJobFinish(PackageJob& job) {
  SenderEvent(job, kEvFinishDownloading, job.row.finish_at);
}

void PackageEventManage::OnPackageJobFinishAll(PackageJob& job) {
  if (job.row.operation == models::kOpDownload) return;
  Put(job.row.user_id, MakeEvent(job.row.package_id, job.row.operation, kEvFinishedAll,
                                 UnixSeconds(job.row.finish_all_at)));
}

// The receivers see the same event type as for a deleted package, though the package itself may
// still exist.
void PackageEventManage::OnPackageReceiversRemoved(const std::string& package_id,
                                                   const std::vector<std::string>& user_ids, const std::string&) {
  for (const auto& u : user_ids) {
    TLOGF_DEBUG("on package receiver remove, event for %s", u.c_str());
    Put(u, MakeEvent(package_id, models::kOpDownload, kEvDeleted, env_.Now()));
  }
}

// Both expiry reasons give the expired type and any other value of DeletedBy gives deleted. A user
// with an upload job and a download job for the package gets two events, told apart by the
// operation.
void PackageEventManage::OnPackageDeleteWithContext(const PackageDeletionContext& ctx) {
  const bool expired = ctx.DeletedBy == kDeletedByExpires || ctx.DeletedBy == kDeletedByExpiresAfterDownload;
  const char* type = expired ? kEvExpired : kEvDeleted;
  const int64_t now = env_.Now();
  Put(ctx.UploadJob.user_id, MakeEvent(ctx.Package.id, ctx.UploadJob.operation, type, now));
  for (const auto& d : ctx.DownloadJobs) Put(d.user_id, MakeEvent(ctx.Package.id, d.operation, type, now));
}

}  // namespace tarni::transfer::core
