// The transfer flow of a file (a task on the zone for the caller's own job,
// one live task per segment), transfer-error reports and the protocol test.
#include <algorithm>

#include "transfer/api/client_routes.h"
#include "transfer/models/job.h"
#include "transfer/models/package.h"
#include "transfer/service/core/filejobs/filejob.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/tasks/segment_tasks.h"
#include "transfer/service/core/tasks/task.h"
#include "transfer/service/log/oplog/oplog.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/log/log.h"
#include "wire/transfer/segment_id.h"
#include "wire/transfer/storage_url.h"

namespace tarni::transfer::api::client_routes {

namespace http = utils::http;
namespace json = utils::json;

namespace {

// An empty segments list asks to close the job rather than to move data. done_segs takes effect
// only for a download, and reset only when it is above zero.
struct TransferReq {
  std::string op;
  std::vector<std::string> segments, done_segs;
  int64_t reset = 0;
  int64_t ubex_backend = 0;
  TARNI_JSON(s, f) {
    f("op", s.op);
    f("segments", s.segments);
    f("done_segs", s.done_segs);
    f("reset", s.reset);
    f("ubex_backend", s.ubex_backend);
  }
};

// The JSON keys are errno and errmsg. The member is spelled err_no because errno is a macro in the
// C library and cannot be used as a plain name.
struct TransferErrorReq {
  int64_t operation = 0;
  int64_t err_no = 0;
  std::string err_msg;
  TARNI_JSON(s, f) {
    f("operation", s.operation);
    f("errno", s.err_no);
    f("errmsg", s.err_msg);
  }
};

// The direction is a number here, 1 or 2, not a word as in TransferReq. max_bytes and max_duration
// go to the zone unchanged.
struct UbexTestReq {
  std::string project_id;
  int64_t operation = 0;
  uint64_t max_bytes = 0;
  uint32_t max_duration = 0;
  int64_t ubex_backend = 0;
  TARNI_JSON(s, f) {
    f("project_id", s.project_id);
    f("operation", s.operation);
    f("max_bytes", s.max_bytes);
    f("max_duration", s.max_duration);
    f("ubex_backend", s.ubex_backend);
  }
};

// The fields of the zone's answer with the segment list beside them. Transfer both encodes this
// type and decodes it again from the recorded text, so a changed field must still be readable from
// answers recorded earlier.
struct TransferAnswer {
  msg::TaskRsp task;
  std::vector<std::string> segments;
  TARNI_JSON(s, f) {
    f.Embed(s.task);
    f("segments", s.segments);
  }
};

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Zero stands for "no limit" and is skipped, so one unset limit does not win over the others. {0,
// 500, 200} gives 200: 0 is passed over, 500 is taken, then 200 replaces it. All zeros, or an
// empty list, give 0.
uint64_t LeastNonZero(std::initializer_list<uint64_t> values) {
  uint64_t out = 0;
  for (uint64_t v : values)
    if (v > 0 && (out == 0 || v < out)) out = v;
  return out;
}

}  // namespace

// Runs in a fixed order: check the request and the caller's rights, take the hold on the file job,
// bring the stored job up to date, then either close it, repeat a live task's answer, or ask the
// zone for a new task and record it. An early return sends exactly one answer through Fail or Ok.
void Client::Transfer(http::Context& c) {
  const std::string user = User(c);
  TransferReq req;
  if (auto e = json::Decode(c.req.body, req); !e.ok()) return Fail(c, service::ErrInvalidParam);
  const int op = OpOf(req.op);
  // OpOf gives 0 for a word it does not know, so 0 is refused here before it can reach a store
  // lookup.
  if (op == 0 || (req.ubex_backend != 0 && req.ubex_backend != 1)) return Fail(c, service::ErrInvalidParam);
  auto file = models::GetFile(*d_.store, c.req.Param("id"));
  if (!file.ok()) return Fail(c, NotFoundOr(file.error()));
  auto pkg = models::GetPackage(*d_.store, file->package_id);
  if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
  // Only the caller's own job moves: the sender's upload job, a receiver's
  // enabled download job of a file that is stored.
  auto pjob = models::GetPackageJob(*d_.store, user, pkg->id, op);
  if (!pjob.ok()) return Fail(c, NotFoundOr(pjob.error()));
  if (op == models::kOpDownload && (pjob->is_disable || file->storage.empty()))
    return Fail(c, service::ErrResourceNotFound);
  // A segment named twice would otherwise be counted twice in bytes below.
  std::vector<std::string> segments = Unique(req.segments);
  for (const auto& s : segments) {
    auto idx = msg::GetSegmentIndex(s, file->id, 1);
    // With num_segs 3 the indexes 0, 1 and 2 pass and 3 is refused. The byte sum further down
    // relies on this check and uses the index without testing it again.
    if (!idx.ok() || idx.index < 0 || idx.index >= file->num_segs) return Fail(c, service::ErrInvalidParam);
  }
  for (const auto& s : req.done_segs) {
    auto idx = msg::GetSegmentIndex(s, file->id, 1);
    if (!idx.ok() || idx.index < 0 || idx.index >= file->num_segs) return Fail(c, service::ErrInvalidParam);
  }

  msg::Project p;
  if (auto e = Workspace(pkg->project_id, &p)) return Fail(c, *e);
  msg::GetProjectPermissionRsp perm;
  bool member = false;
  if (auto e = Permission(pkg->project_id, user, &perm, &member)) return Fail(c, *e);
  // 1 leaves the member only uploading and 2 only downloading; other values block neither
  // direction.
  const int64_t direction = perm.permission.operation;
  if (!member || (op == models::kOpUpload && direction == 2) || (op == models::kOpDownload && direction == 1))
    return Fail(c, service::ErrNotAllowed);

  // The requests for one file job run one at a time in every instance. One
  // live task per segment: a segment that a live task moves is not given to
  // another, and a request whose segments all move already gets that task
  // again.
  const bool up = op == models::kOpUpload;
  if (!segments_) return Fail(c, service::ErrInternalServiceAccessFailed);
  // The hold lives as long as this variable, to the end of the function. The zone call, the task
  // row and Record therefore all happen under it, and a second request sees either none of them or
  // the finished record.
  auto held = segments_->Hold(user, file->id, op, segments);
  // Only an upload turns a busy lock into the busy answer; a download that cannot get the lock is
  // answered as a store failure.
  if (!held.ok()) {
    // Another request for this file job held the lock all along.
    if (up && held.error().Is(utils::ErrorKind::kLockBusy)) return Fail(c, service::ErrUploadBusy);
    return Fail(c, StoreFailure("transfer request of " + user + "/" + file->id, held.error()));
  }
  const core::SegmentTasks::Split& split = (*held)->split();

  // The caller's file job, made on first use (once: a parallel first
  // request in another instance may have made it meanwhile).
  auto fj = c_.file_jobs->GetFileJob(user, file->id, op);
  if (!fj.ok() && core::IsNotExist(fj.error())) {
    models::FileJob t;
    t.user_id = user;
    t.file_id = file->id;
    t.package_id = pkg->id;
    t.operation = op;
    t.transmission_type = pjob->transmission_type;
    // A duplicate counts as success, since the row then exists. The read that follows fetches it
    // no matter which request made it.
    if (auto st = c_.file_jobs->CreateFileJob(t); !st.ok() && !st.error().Is(utils::ErrorKind::kDuplicate))
      return Fail(c, CoreFailure("create file job " + user + "/" + file->id, st.error()));
    fj = c_.file_jobs->GetFileJob(user, file->id, op);
  }
  if (!fj.ok()) return Fail(c, CoreFailure("file job " + user + "/" + file->id, fj.error()));
  // The reset comes before the progress update, so that done_segs sent in the same request are
  // applied to the job as it stands after the reset.
  if (req.reset > 0) {
    if (auto st = c_.file_jobs->FileJobReset(user, file->id, op); !st.ok())
      return Fail(c, CoreFailure("reset file job " + user + "/" + file->id, st.error()));
  }
  if (op == models::kOpDownload && !req.done_segs.empty()) {
    if (auto st = c_.file_jobs->FileJobUpdateProgress(user, file->id, op, req.done_segs); !st.ok())
      return Fail(c, CoreFailure("progress of " + user + "/" + file->id, st.error()));
  }
  // The copy in fj was read before these changes. The checks below look at its segments, state and
  // busy count, so it has to be read again.
  if (req.reset > 0 || (op == models::kOpDownload && !req.done_segs.empty())) {
    fj = c_.file_jobs->GetFileJob(user, file->id, op);
    if (!fj.ok()) return Fail(c, CoreFailure("file job " + user + "/" + file->id, fj.error()));
  }

  if (segments.empty()) {
    // Nothing to move: the job is closed. An upload closes only when every
    // segment really arrived, so that no file is announced without its data.
    if (op == models::kOpUpload) {
      for (const auto& s : fj->Segments)
        if (s.State != models::kTaskFinished) return Fail(c, service::ErrInvalidParam);
      // The loop above also passes on a short or empty list, so the count is compared too: two
      // finished segments of a file with three get through the loop and are refused here. The max
      // keeps a negative num_segs from turning into a huge size_t.
      if (fj->Segments.size() != static_cast<size_t>(std::max<int64_t>(file->num_segs, 0)))
        return Fail(c, service::ErrInvalidParam);
    }
    // A download comes here without the segment checks: the receiver may close its job at any
    // progress.
    if (auto st = c_.file_jobs->FileJobForceFinish(user, file->id, op); !st.ok())
      return Fail(c, CoreFailure("force finish " + user + "/" + file->id, st.error()));
    return Ok(c, "null");
  }

  if (op == models::kOpUpload) {
    // Counts upload requests that arrive while the job is already transferring, including those
    // that only get a live task's answer again. Counting from 0 with a limit of 5, five such
    // requests pass and the sixth is refused. A request that finds the job in another state sets
    // the count back to 0.
    if (fj->row.state == models::kFileJobTransferring) {
      fj->BusyTimes++;
      // A failed save is only logged. This request still goes by the count in memory, so the cache
      // cannot block an upload.
      if (auto st = fj->SaveCache(); !st.ok()) TLOG_ERROR << fj->String() << " busy count: " << st.error().message;
      if (fj->BusyTimes > c_.upload_busy_limit) return Fail(c, service::ErrUploadBusy);
    } else if (fj->BusyTimes != 0) {
      fj->BusyTimes = 0;
      if (auto st = fj->SaveCache(); !st.ok()) TLOG_ERROR << fj->String() << " busy count: " << st.error().message;
    }
  }

  // segments is not empty at this point, so when none of them is free at least one live task
  // exists and front() is valid.
  if (split.free.empty()) {
    // Every asked segment moves in a live task already: that task again.
    const auto& [live_task, moves] = split.live.front();
    auto kept = segments_->Answer(live_task);
    if (!kept.ok()) return Fail(c, StoreFailure("answer of task " + live_task, kept.error()));
    TransferAnswer again;
    if (auto e = json::Decode(*kept, again); !e.ok()) return Fail(c, StoreFailure("answer of task " + live_task, e.error()));
    // The recorded answer lists what the task was given at its start; it is replaced by the asked
    // segments that this task moves. When the asked segments are spread over several live tasks,
    // only the first task is answered and the list covers just its share.
    again.segments = moves;
    return Ok(c, json::Encode(again));
  }
  // From here on only the free segments count, for the quota, the zone and the record. If 0, 1 and
  // 2 are asked and 1 is already moving, the new task gets 0 and 2 and the answer names just
  // those.
  segments = split.free;
  uint64_t bytes = 0;
  for (const auto& s : segments) bytes += file->SegmentSize(msg::GetSegmentIndex(s, file->id, 1).index);
  if (op == models::kOpDownload)
    if (auto e = DownloadQuota(p, bytes)) return Fail(c, *e);

  // A file that is already stored stays with the zone named in its storage URL, even when the
  // project now points to another one. The project's zone serves files whose storage gives no URL
  // that can be parsed.
  std::string zone_id = p.zone_id;
  if (auto u = msg::ParseStorageUrl(file->storage)) zone_id = u->zone_id;
  msg::ZoneA zone;
  if (auto e = Zone(zone_id, &zone)) return Fail(c, *e);

  auto cfg = models::GetServerConfig(*d_.store);
  if (!cfg.ok()) return Fail(c, StoreFailure("server config", cfg.error()));
  // The smallest set limit of server, project and member wins: 0, 800 and 300 give 300. A negative
  // server value is raised to 0 first, because the cast would otherwise make it a huge limit
  // instead of none.
  uint64_t bitrate = LeastNonZero({static_cast<uint64_t>(std::max<int64_t>(0, up ? cfg->max_upload_bps : cfg->max_download_bps)),
                                   up ? p.max_upload_bandwidth : p.max_download_bandwidth,
                                   up ? perm.permission.upload_max_bps : perm.permission.download_max_bps});

  rpc::Zone zc(zone, d_.tokens, d_.zone_timeout);
  msg::TaskRsp rsp;
  const std::string task_id = appkit::GetMongoObjectId();
  msg::FileInfo info = core::ToFileInfo(*file);
  if (up) {
    msg::UploadReq r;
    r.manage_center_codename = d_.codename;
    r.task_id = task_id;
    r.user_id = user;
    r.file = info;
    r.max_bitrate = bitrate;
    r.segments = segments;
    r.ubex_backend = req.ubex_backend;
    r.project = p;
    // The size of the free segments in this request, not of the whole file.
    r.size = bytes;
    r.save_mode = pjob->save_mode;
    // The first upload of a file hands the zone the storage URL of another stored file in the
    // package, if there is one. With none stored yet the field keeps its default, and only a real
    // store error stops the request.
    if (file->storage.empty()) {
      auto other = models::GetFileHasStorage(*d_.store, pkg->id);
      if (other.ok()) r.last_storage_url = other->storage;
      else if (!models::IsNotExist(other.error())) return Fail(c, StoreFailure("stored files of " + pkg->id, other.error()));
    }
    if (auto st = zc.Upload(r, &rsp); !st.ok()) return Fail(c, ZoneFailure(st.error()));
    // Only a file without storage takes the URL from the answer, so later uploads of its remaining
    // segments leave the stored one alone. Downloads of the file are refused until this value is
    // set.
    if (file->storage.empty() && !rsp.storage_url.empty()) {
      if (auto st = models::UpdateFileStorage(*d_.store, file->id, rsp.storage_url); !st.ok())
        return Fail(c, StoreFailure("file " + file->id + " storage", st.error()));
    }
  } else {
    msg::DownloadReq r;
    r.manage_center_codename = d_.codename;
    r.task_id = task_id;
    r.user_id = user;
    r.file = info;
    r.max_bitrate = bitrate;
    r.segments = segments;
    r.ubex_backend = req.ubex_backend;
    r.project = p;
    // A package without an upload job can still be downloaded; uploader_id then stays unset.
    auto upload = models::GetUploadPackageJob(*d_.store, pkg->id);
    if (upload.ok()) r.uploader_id = upload->user_id;
    else if (!models::IsNotExist(upload.error())) return Fail(c, StoreFailure("sender of " + pkg->id, upload.error()));
    if (auto st = zc.Download(r, &rsp); !st.ok()) return Fail(c, ZoneFailure(st.error()));
  }
  // The zone may answer with a task id of its own. If it gives none, the id sent to it is used,
  // since the task row and the segment record both need one.
  if (rsp.task_id.empty()) rsp.task_id = task_id;

  models::Task t;
  t.id = rsp.task_id;
  t.user_id = user;
  t.file_id = file->id;
  t.package_id = pkg->id;
  t.project_id = pkg->project_id;
  t.zone_id = zone.id.empty() ? zone_id : zone.id;
  t.operation = op;
  t.ubex_backend = req.ubex_backend;
  t.peer_ip = c.req.remote_ip;
  // The bitrate the zone granted, which can differ from the one asked for.
  t.allocated_bitrate = static_cast<int64_t>(rsp.max_bitrate);
  // The row is written after the zone has accepted, so a refused request leaves no task behind.
  if (auto st = d_.tasks->CreateTask(t); !st.ok()) return Fail(c, CoreFailure("create task " + t.id, st.error()));
  TransferAnswer out{rsp, segments};
  // Encoded once, so that the recorded text and the text sent now are the same. Record keeps it
  // for a later request whose segments all move in this task.
  std::string answer = json::Encode(out);
  if (auto st = segments_->Record(user, file->id, op, t.id, segments, answer); !st.ok())
    return Fail(c, StoreFailure("segments of task " + t.id, st.error()));
  Log(c, user, up ? oplog::kActionUpload : oplog::kActionDownload, up ? "upload" : "download", pkg->project_id,
      json::Encode(rsp));
  Ok(c, answer);
}

// Turns a client's report into a notification for that same user. The report is not written to the
// store here; it travels only in the event.
void Client::TransferError(http::Context& c) {
  const std::string user = User(c);
  TransferErrorReq req;
  if (auto e = json::Decode(c.req.body, req); !e.ok() || (req.operation != 1 && req.operation != 2))
    return Fail(c, service::ErrInvalidParam);
  auto pkg = models::GetPackage(*d_.store, c.req.Param("id"));
  if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
  auto job = models::GetPackageJob(*d_.store, user, pkg->id, static_cast<int>(req.operation));
  if (!job.ok()) return Fail(c, NotFoundOr(job.error()));
  if (job->is_disable) return Fail(c, service::ErrResourceNotFound);
  if (!c_.notify) return Fail(c, service::ErrInternalServiceAccessFailed);
  notify::NotificationPackageEvent ev;
  ev.users = {user};
  ev.ev_type = "transfer_error";
  ev.ev_time = NowUnix();
  auto sender = models::GetUploadPackageJob(*d_.store, pkg->id);
  // A package without a sender is still reported, with an empty sender id. Other store errors end
  // the request before anything is sent.
  if (!sender.ok() && !models::IsNotExist(sender.error()))
    return Fail(c, StoreFailure("sender of " + pkg->id, sender.error()));
  ev.package = PackageOf(*pkg, sender.ok() ? sender->user_id : std::string());
  msg::TransferError te;
  te.package_id = pkg->id;
  te.operation = req.operation;
  te.err_no = req.err_no;
  te.err_msg = req.err_msg;
  ev.transfer_error = te;
  c_.notify(std::move(ev));
  Ok(c, "null");
}

// Passes a protocol test to the project's zone and returns the zone's answer. No file, package or
// task row is involved: the task id is made for the zone request alone.
void Client::UbexTest(http::Context& c) {
  const std::string user = User(c);
  UbexTestReq req;
  if (auto e = json::Decode(c.req.body, req); !e.ok() || req.project_id.empty() ||
                                              (req.operation != 1 && req.operation != 2) ||
                                              (req.ubex_backend != 0 && req.ubex_backend != 1))
    return Fail(c, service::ErrInvalidParam);
  msg::Project p;
  if (auto e = Workspace(req.project_id, &p)) return Fail(c, *e);
  msg::GetProjectPermissionRsp perm;
  bool member = false;
  if (auto e = Permission(req.project_id, user, &perm, &member)) return Fail(c, *e);
  if (!member) return Fail(c, service::ErrNotAllowed);
  msg::ZoneA zone;
  if (auto e = Zone(p.zone_id, &zone)) return Fail(c, *e);
  msg::UbexTestTaskReq t;
  t.manage_center_codename = d_.codename;
  t.task_id = appkit::GetMongoObjectId();
  t.user_id = user;
  t.project = p;
  t.ubex_backend = req.ubex_backend;
  t.operation = req.operation;
  t.max_bytes = req.max_bytes;
  t.max_duration = req.max_duration;
  // Only the project and member limits of the tested direction count here; the server-wide limits
  // that Transfer also applies are not read.
  t.max_bitrate = LeastNonZero({req.operation == 1 ? p.max_upload_bandwidth : p.max_download_bandwidth,
                                req.operation == 1 ? perm.permission.upload_max_bps
                                                   : perm.permission.download_max_bps});
  msg::UbexTestTaskRsp out;
  if (auto st = rpc::Zone(zone, d_.tokens, d_.zone_timeout).UbexTest(t, &out); !st.ok())
    return Fail(c, ZoneFailure(st.error()));
  Ok(c, json::Encode(out));
}

}  // namespace tarni::transfer::api::client_routes
