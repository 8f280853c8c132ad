/*
 * Turns package and task callbacks into calls to the manager, made on worker pools so that the
 * callbacks do not wait for them. A package callback decides who should hear of the event and
 * queues it, mostly with just the package id; the worker then loads the package, adds user names
 * and sends the text. Deletions instead carry a package built from the rows handed over with the
 * callback. The keep-alive part queues user ids in the same way. Queueing does not wait for room,
 * so a refused entry is logged and gone.
 */
#include "transfer/service/misc/notify/notify.h"

#include "utils/utils/log/log.h"

namespace tarni::transfer::notify {

namespace json = utils::json;

namespace {
// An unset time becomes 0, which Notify also reads as "package not loaded yet".
int64_t Unix(const models::Time& t) { return t ? t->time_since_epoch().count() : 0; }
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Leaves create_at at 0, the mark by which Notify knows it must load the package itself.
msg::Package OnlyId(const std::string& id) {
  msg::Package p;
  p.id = id;
  return p;
}
}  // namespace

// Makes the full package of an event from its row and its upload job. The sender gets only an id
// here; FetchEventUserName adds the name on the worker.
msg::Package BuildEventPackage(const models::Package& row, const models::PackageJob& upload) {
  msg::Package p;
  p.id = row.id;
  p.project_id = row.project_id;
  p.title = row.title;
  p.notes = row.notes;
  p.files_num = row.num_files;
  p.files_num_file = row.num_files_file;
  p.files_num_dir = row.num_files_dir;
  p.files_num_dir_blank = row.num_files_dir_blank;
  p.is_closed = row.is_closed;
  p.is_deleted = row.is_deleted;
  p.size = row.size;
  p.origin_size = row.origin_size;
  p.create_at = Unix(row.create_at);
  msg::PackageState sender;
  sender.user.id = upload.user_id;
  p.sender = sender;
  return p;
}

// Sets exactly one of three reasons: admin, expiry or a person. Whatever is not a known keyword is
// taken as a user id, with the name left for the worker to fill.
msg::DeleteReason DeleteReasonOf(const std::string& by) {
  msg::DeleteReason r;
  if (by == "admin" || by == "manager") r.admin = 1;
  else if (by == core::kDeletedByExpires || by == core::kDeletedByExpiresAfterDownload) r.expired = 1;
  else r.deleted_by = msg::UserInfo{by, "", ""};
  return r;
}

// ------------------------------------------------------------------ notifications

NotificationManage::NotificationManage(models::Store& store, std::shared_ptr<rpc::Manage> manage, bool use_manage_rpc,
                                       int size)
    : store_(store),
      manage_(std::move(manage)),
      use_manage_rpc_(use_manage_rpc),
      pool_(size, [this](NotificationPackageEvent ev) { return Notify(std::move(ev)); }) {
  // The handler captures this, so the manager object must outlive its pool's work and stay at one
  // address.
  pool_.Start();
}

// Does not wait, since it runs inside the callbacks: with a full queue the event is lost and only
// the error line remains.
void NotificationManage::Input(NotificationPackageEvent ev) {
  if (auto e = pool_.PutNoWait(std::move(ev)); !e.ok()) TLOG_ERROR << e.error().message;
}

// Carries the user's id without a name, so callbacks make no call to the manager.
msg::TransferState NotificationManage::StateOf(const core::PackageJob& job) const {
  msg::TransferState s;
  s.user.id = job.row.user_id;
  s.start_time = Unix(job.row.start_at);
  s.finish_time = Unix(job.row.finish_at);
  s.finished_size = job.FinishedSize();
  s.finished_times = job.row.finished_times;
  return s;
}

// A missing client, an empty id, a failed call and an unknown user all give an empty name. A
// missing name therefore does not stop the event.
std::string NotificationManage::UserName(const std::string& id) {
  if (!manage_ || id.empty()) return {};
  msg::UserInfoEx u;
  bool found = false;
  if (!manage_->GetUserInfo(id, &u, &found).ok() || !found) return {};
  return u.name;
}

// Fills in the names of the sender and of the one person the event is about. The pointer refers
// into ev itself, so writing through it changes the event that is sent.
void NotificationManage::FetchEventUserName(NotificationPackageEvent& ev) {
  if (!use_manage_rpc_) return;
  msg::UserInfo* subject = nullptr;
  const std::string& t = ev.ev_type;
  // Both the type and its payload are checked, so an event whose payload is absent is passed on
  // without a subject.
  if (t == "finish_own_upload" && ev.finish_own_upload) subject = &ev.finish_own_upload->user;
  else if (t == "start_downloading" && ev.start_downloading) subject = &ev.start_downloading->user;
  else if (t == "finish_downloading" && ev.finish_downloading) subject = &ev.finish_downloading->user;
  else if (t == "finish_own_download" && ev.finish_own_download) subject = &ev.finish_own_download->user;
  else if (t == "upload_pkg_delete" || t == "download_pkg_delete") {
    // Has to be a reference: with a copy, subject would point into an object that ends with this
    // block.
    auto& r = t == "upload_pkg_delete" ? ev.upload_pkg_delete : ev.download_pkg_delete;
    // When a receiver was removed, the remover is the subject; deleted_by is used only if that is
    // absent.
    if (r && r->recv_deleted_by) subject = &*r->recv_deleted_by;
    else if (r && r->deleted_by) subject = &*r->deleted_by;
  }
  if (ev.package.sender) ev.package.sender->user.name = UserName(ev.package.sender->user.id);
  if (subject) subject->name = UserName(subject->id);
}

// Runs on a pool worker. The steps depend on their order: names can be looked up only once the
// package and its sender are known, and the text is made last.
utils::Status NotificationManage::Notify(NotificationPackageEvent ev) {
  if (ev.package.create_at == 0) {
    auto row = models::GetPackageUnscoped(store_, ev.package.id);
    auto up = models::GetUploadPackageJob(store_, ev.package.id);
    // The event is dropped quietly, as a success, when the package or its upload job cannot be
    // read.
    if (!row.ok() || !up.ok()) return {};
    ev.package = BuildEventPackage(*row, *up);
  }
  FetchEventUserName(ev);
  // With the switch off nothing is sent and the result still counts as success.
  if (!use_manage_rpc_ || !manage_) return {};
  std::string text = ev.String();
  if (auto st = manage_->NotifyPackageEvent(text); !st.ok()) {
    const service::Error e = service::ToAnswer(st.error());
    TLOGF_ERROR("Notify '%s' failed, %s\n", text.c_str(), e.String().c_str());
    // Keeps the HTTP code of the answer in the error. The event is not queued again from here.
    return utils::Error::Make(utils::ErrorKind::kUnavailable, e.String(), e.http_code);
  }
  TLOGF_INFO("Notify '%s' ok\n", text.c_str());
  return {};
}

void NotificationManage::OnPackageJobCreate(const std::string& user_id, const std::string& package_id, int operation) {
  // Uploads have no receiver to tell; a new job matters here only when it gives someone a package
  // to download.
  if (operation == 1) return;
  auto pkg = models::GetPackage(store_, package_id);
  if (!pkg.ok()) {
    TLOGF_ERROR("OnPackageJobCreate GetPackage failed. package_id(%s) Error: %s", package_id.c_str(),
                pkg.error().message.c_str());
    return;
  }
  // A receiver added before the package is ready gets no event now. OnPackageBecomeDownloadable
  // later gathers the receivers from their jobs.
  if (!pkg->is_downloadable) {
    TLOGF_ERROR("OnPackageJobCreate error. package_id(%s) pkg is nil or is not downloadable", package_id.c_str());
    return;
  }
  NotificationPackageEvent ev;
  ev.users = {user_id};
  ev.ev_type = "new";
  ev.ev_time = NowUnix();
  ev.package = OnlyId(package_id);
  Input(std::move(ev));
}

void NotificationManage::OnPackageBecomeDownloadable(core::PackageJob& job) {
  // Only the uploading side makes a package ready, so download jobs are passed over.
  if (job.row.operation == 2) return;
  auto jobs = models::GetDownloadPackageJobs(store_, job.row.package_id);
  if (!jobs.ok()) {
    TLOGF_ERROR("OnPackageBecomeDownloadable GetDownloadPackageJobs failed. Error: %s", jobs.error().message.c_str());
    return;
  }
  NotificationPackageEvent ev;
  for (const auto& j : *jobs)
    if (!j.is_disable) ev.users.push_back(j.user_id);
  ev.ev_type = "new";
  ev.ev_time = NowUnix();
  ev.package = OnlyId(job.row.package_id);
  Input(std::move(ev));
}

// Tells the uploader that a receiver has begun, so it acts on download jobs only.
void NotificationManage::OnPackageJobStart(core::PackageJob& job) {
  if (job.row.operation != 2) return;
  auto up = models::GetUploadPackageJob(store_, job.row.package_id);
  if (!up.ok()) {
    TLOGF_ERROR("OnPackageJobStart GetUploadPackageJob failed. package_id(%s) Error: %s", job.row.package_id.c_str(),
                up.error().message.c_str());
    return;
  }
  // For packages saved in archive mode the uploader is not told about downloads;
  // OnPackageJobFinish applies the same rule.
  if (up->save_mode == models::kSaveModeArchive) return;
  NotificationPackageEvent ev;
  // The event goes to the uploader, while the state below describes the downloader.
  ev.users = {up->user_id};
  ev.ev_type = "start_downloading";
  ev.ev_time = Unix(job.row.start_at);
  ev.package = OnlyId(job.row.package_id);
  ev.start_downloading = StateOf(job);
  if (!job.row.finish_at) ev.start_downloading->finish_time = 0;
  Input(std::move(ev));
}

// Can queue two events. The job's own user hears of the finish for uploads and downloads alike;
// for a download the uploader gets a second event.
void NotificationManage::OnPackageJobFinish(core::PackageJob& job) {
  NotificationPackageEvent own;
  own.users = {job.row.user_id};
  own.ev_time = Unix(job.row.finish_at);
  own.package = OnlyId(job.row.package_id);
  if (job.row.operation == 1) {
    own.ev_type = "finish_own_upload";
    own.finish_own_upload = StateOf(job);
  } else {
    own.ev_type = "finish_own_download";
    own.finish_own_download = StateOf(job);
  }
  // Queued before the lookups below, so a failure there costs only the uploader's event.
  Input(std::move(own));
  if (job.row.operation != 2) return;
  // Read only to make sure the package exists; its contents are loaded again by the worker.
  auto pkg = models::GetPackageUnscoped(store_, job.row.package_id);
  if (!pkg.ok()) {
    TLOGF_ERROR("OnPackageJobFinish error. Nil package for package_id(%s)", job.row.package_id.c_str());
    return;
  }
  auto up = models::GetUploadPackageJob(store_, job.row.package_id);
  if (!up.ok()) {
    TLOGF_ERROR("OnPackageJobFinish GetUploadPackageJob failed. package_id(%s) Error: %s", job.row.package_id.c_str(),
                up.error().message.c_str());
    return;
  }
  // Reached after the downloader's own event was queued, so archive mode silences the uploader's
  // copy alone.
  if (up->save_mode == models::kSaveModeArchive) return;
  NotificationPackageEvent ev;
  ev.users = {up->user_id};
  ev.ev_type = "finish_downloading";
  ev.ev_time = Unix(job.row.finish_at);
  ev.package = OnlyId(job.row.package_id);
  ev.finish_downloading = StateOf(job);
  Input(std::move(ev));
}

void NotificationManage::OnPackageReceiversRemoved(const std::string& package_id,
                                                   const std::vector<std::string>& user_ids,
                                                   const std::string& remover) {
  if (user_ids.empty()) {
    TLOG_ERROR << "OnPackageReceiversRemoved error. Empty user_ids";
    return;
  }
  NotificationPackageEvent ev;
  ev.users = user_ids;
  ev.ev_type = "download_pkg_delete";
  ev.ev_time = NowUnix();
  ev.package = OnlyId(package_id);
  msg::DeleteReason r;
  // Uses recv_deleted_by rather than deleted_by: the package still exists and only these receivers
  // lost it.
  r.recv_deleted_by = msg::UserInfo{remover, "", ""};
  ev.download_pkg_delete = r;
  Input(std::move(ev));
}

// Sends one event to the uploader and, if there are download jobs, one to all receivers together.
// Both share the reason but differ in type and payload field.
void NotificationManage::OnPackageDeleteWithContext(const core::PackageDeletionContext& ctx) {
  msg::DeleteReason reason = DeleteReasonOf(ctx.DeletedBy);
  NotificationPackageEvent up;
  up.users = {ctx.UploadJob.user_id};
  up.ev_type = "upload_pkg_delete";
  up.ev_time = NowUnix();
  // Built from the rows in the context, so with a creation time set the worker need not read the
  // package again.
  up.package = BuildEventPackage(ctx.Package, ctx.UploadJob);
  up.upload_pkg_delete = reason;
  Input(std::move(up));
  if (ctx.DownloadJobs.empty()) return;
  NotificationPackageEvent down;
  // Takes every download job, including disabled ones, unlike the event for a package that becomes
  // ready.
  for (const auto& j : ctx.DownloadJobs) down.users.push_back(j.user_id);
  down.ev_type = "download_pkg_delete";
  down.ev_time = NowUnix();
  down.package = BuildEventPackage(ctx.Package, ctx.UploadJob);
  down.download_pkg_delete = reason;
  Input(std::move(down));
}

// ------------------------------------------------------------------ keep-alive

PrivateKeepalive::PrivateKeepalive(std::shared_ptr<rpc::Manage> manage, bool use_manage_rpc, int size)
    : manage_(std::move(manage)),
      use_manage_rpc_(use_manage_rpc),
      pool_(size, [this](std::string u) { return Keepalive(std::move(u)); }) {
  pool_.Start();
}

// Does not wait. Each progress report queues the user again, so a refused entry is made up for by
// a later report while the task runs.
void PrivateKeepalive::Queue(const std::string& user_id) {
  if (auto e = pool_.PutNoWait(user_id); !e.ok()) TLOG_ERROR << e.error().message;
}

void PrivateKeepalive::OnTaskStart(core::Task& task) { Queue(task.row.user_id); }
void PrivateKeepalive::OnTaskRunning(core::Task& task, const msg::TaskState&) { Queue(task.row.user_id); }

// Runs on a pool worker. With the switch off, no client or an empty user id there is nothing to
// send, and that counts as success.
utils::Status PrivateKeepalive::Keepalive(std::string user_id) {
  if (!use_manage_rpc_ || !manage_ || user_id.empty()) return {};
  if (auto st = manage_->PrivateKeepalive(user_id); !st.ok()) {
    const service::Error e = service::ToAnswer(st.error());
    TLOGF_ERROR("%s private keepalive failed: %s\n", user_id.c_str(), e.String().c_str());
    return utils::Error::Make(utils::ErrorKind::kUnavailable, e.String(), e.http_code);
  }
  return {};
}

}  // namespace tarni::transfer::notify
