/*
 * Answers HTTP calls from zones and internal programs about tasks, stored files, workspaces and
 * packages. BuildRouter ties each route to its checks and its handler; a zone-facing request
 * passes ZoneAuth before its body is decoded, a private one the service key. A handler decodes its
 * input, works through the store, the manager, the task manager or a hook from Deps, and ends in
 * Answer or Fail, which share one response path. Task reports take a second path: batches without
 * an end report go to the background pool, so the request does not wait for them.
 */
#include "transfer/api/api.h"

#include <map>
#include <set>

#include "transfer/models/package.h"
#include "transfer/service/core/tasks/task.h"
#include "transfer/service/core/unpacker.h"
#include "transfer/service/misc/project_cache.h"
#include "transfer/service/rpc/hs256.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::api {

namespace http = utils::http;
namespace json = utils::json;

namespace {
// Number of missing paths looked up and soft-deleted in one round of FilesRedindexCallback; 45
// paths go as 20, 20 and 5.
constexpr size_t kReindexBatch = 20;

// Accepts exactly 24 hex digits of either case. ZoneAuth uses it on an issuer that is still
// unverified, so that nothing of another shape is sent to the manager. The cast matters because
// isxdigit is undefined for negative char values.
bool IsObjectId(const std::string& s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The claims of a token read without checking its signature (to learn which
// zone's key checks it).
bool PeekClaims(const std::string& token, nlohmann::json* claims) {
  // For "aaa.bbb.cc" the dots are at 3 and 7, so the claims are the 3 characters from position 4.
  // The third part is not looked at here; ZoneAuth verifies the whole token later.
  size_t a = token.find('.');
  if (a == std::string::npos) return false;
  size_t b = token.find('.', a + 1);
  if (b == std::string::npos) return false;
  std::string text;
  if (!rpc::Base64UrlDecode(std::string_view(token).substr(a + 1, b - a - 1), &text)) return false;
  *claims = nlohmann::json::parse(text, nullptr, false);
  // The parse runs with exceptions off: broken JSON gives a discarded value, which is not an
  // object and therefore ends as false too.
  return claims->is_object();
}

// Tells the caller that the failure is on the service's side, for example when the manager cannot
// be asked or a needed hook was not given.
const service::Error kServiceUnavailable = service::ErrInternalServiceAccessFailed;
}  // namespace

Api::Api(Deps deps) : d_(std::move(deps)) {
  // The callback reads d_ through this, so the pool is created once d_ has its final value. A
  // failed run is logged and still reported to the pool as success, since no request is waiting
  // for its outcome.
  background_ = std::make_unique<utils::pool::WorkerPool<std::string>>(8, [this](std::string task_id) {
    if (d_.tasks) {
      auto p = d_.tasks->ProcessTaskStates(task_id);
      if (!p.status.ok()) TLOG_ERROR << "ProcessTaskStates " << task_id << ": " << p.status.error().message;
    }
    return utils::Status{};
  });
  background_->Start();
  if (!d_.zone_auth) TLOG_WARNING << "zone authentication is off: the zone-facing routes accept any caller";
}

// Members are destroyed in reverse order of declaration, so background_ goes before d_, which its
// callback uses. Keep that order in the class. The task manager is held by plain pointer and must
// outlive this object.
Api::~Api() = default;

void Api::Answer(http::Context& c, const service::CommonRsp& rsp) const { service::Response(c, rsp, d_.show_rsp); }

void Api::Fail(http::Context& c, const service::Error& e) const {
  service::CommonRsp rsp;
  rsp.error = e;
  Answer(c, rsp);
}

// The handlers capture this, so the Api object must stay alive and in place for as long as the
// returned router serves requests.
http::Router Api::BuildRouter() {
  http::Router r;
  r.Use(http::Recovery());
  if (d_.show_req) r.Use([](http::Context& c) { service::LogRequest(c); });
  // The zone token is checked from the head, before the body is read.
  auto zone = http::HeadCheck([this](http::Context& c) { ZoneAuth(c); });
  // Routes given these options take list-sized bodies; the two notification routes carry a single
  // record and stay on the default limit.
  const http::RouteOptions list{.max_body_bytes = http::kListBodyBytes};  // task states, file lists
  auto v1 = r.Group("/tarni/api/v1");
  v1.POST("/tasks/state", {zone, [this](http::Context& c) { UpdateTaskStates(c); }}, list);
  v1.POST("/storage_file", {zone, [this](http::Context& c) { CreateStorageFile(c); }}, list);
  v1.POST("/retrieve_ready", {zone, [this](http::Context& c) { AppendDone(c); }}, list);
  v1.POST("/transfer_notify", {zone, [this](http::Context& c) { TransferNotify(c); }});
  v1.POST("/files_reindex_callback", {zone, [this](http::Context& c) { FilesRedindexCallback(c); }}, list);
  v1.POST("/notify/archived", {zone, [this](http::Context& c) { ArchivedNotify(c); }});
  MountClientRoutes(r, d_);
  // The key check belongs to the group, so a route added to it is covered without further work.
  // The zone routes differ: each must name the zone check itself.
  auto priv = r.Group("/transfer_private/api/v1", {http::RequireServiceKey(d_.service_key)});
  priv.GET("/active_task_traffic", {[this](http::Context& c) { GetActiveTaskTraffic(c); }});
  priv.GET("/events", {[this](http::Context& c) { GetEvents(c); }});
  priv.GET("/project/:id/busy", {[this](http::Context& c) { ProjectBusy(c); }});
  priv.DELETE("/project/:id", {[this](http::Context& c) { DeleteProject(c); }}, list);  // the workspace with its admins
  priv.DELETE("/packages", {[this](http::Context& c) { PrivateDeletePackages(c); }}, list);
  return r;
}

// ------------------------------------------------------------------ zone token

void Api::ZoneAuth(http::Context& c) {
  if (!d_.zone_auth) return;
  const std::string& h = c.req.Header("Authorization");
  // "Bearer " is 7 characters long, so a header of 7 or fewer has no token after the scheme. The
  // scheme is matched with exact case.
  if (h.rfind("Bearer ", 0) != 0 || h.size() <= 7) return Fail(c, service::ErrUnauthorized);
  std::string token = h.substr(7);
  nlohmann::json claims;
  if (!PeekClaims(token, &claims)) return Fail(c, service::ErrUnauthorized);
  auto iss = claims.find("iss");
  if (iss == claims.end() || !iss->is_string()) return Fail(c, service::ErrUnauthorized);
  // So far this is only the caller's word. It serves to pick the key, and becomes the request's
  // zone id once the signature has been verified with that key.
  std::string zone_id = iss->get<std::string>();
  if (!IsObjectId(zone_id)) return Fail(c, service::ErrUnauthorized);
  // The audience may be a string or an array, but must come down to one entry equal to this
  // service's code name. ["x"] passes for code name "x", while ["x","y"] is refused. With an empty
  // code name no token passes.
  auto aud = claims.find("aud");
  std::vector<std::string> auds;
  if (aud != claims.end() && aud->is_string()) {
    auds.push_back(aud->get<std::string>());
  } else if (aud != claims.end() && aud->is_array()) {
    for (const auto& a : *aud) {
      if (!a.is_string()) return Fail(c, service::ErrUnauthorized);
      auds.push_back(a.get<std::string>());
    }
  }
  if (auds.size() != 1 || auds[0] != d_.codename || d_.codename.empty()) return Fail(c, service::ErrUnauthorized);
  // Without the manager there is no zone key to check the signature with:
  // such a token is refused rather than taken unchecked.
  if (!d_.use_manage_rpc || !d_.manage) return Fail(c, service::ErrUnauthorized);
  msg::ZoneA z;
  // A failed lookup is answered as a service error and not as 401, because it says nothing about
  // the token itself.
  if (Status st = d_.manage->GetZoneA(zone_id, &z); !st.ok()) {
    TLOG_ERROR << "ZoneAuth GetZoneA " << zone_id << ": " << service::AnswerText(st.error());
    return Fail(c, kServiceUnavailable);
  }
  if (z.secret_key.empty()) return Fail(c, service::ErrUnauthorized);
  nlohmann::json verified;
  // The claims checked above were read from this same token string, so a matching signature covers
  // them as well. The key joins the installation's salt and the zone's secret; both sides must
  // build it in this order.
  if (!rpc::VerifyHS256(token, d_.zone_token_salt + z.secret_key, &verified).empty())
    return Fail(c, service::ErrUnauthorized);
  c.Set("zone_id", zone_id);
}

// ------------------------------------------------------------------ zone-facing

void Api::UpdateTaskStates(http::Context& c) {
  // The body is parsed once: it must be an array (a top-level null would
  // decode as no reports), read from the parsed tree.
  std::vector<msg::TaskState> states;
  json::Value body;
  if (!json::Parse(c.req.body, body).ok() || !body.is_array() || !json::FromValue(body, states).ok())
    return Fail(c, service::ErrInvalidParam);
  // Frees the parsed tree before the long part of the work; the reports are already decoded into
  // states, and the list can be large.
  body = json::Value();
  if (!d_.tasks) return Fail(c, kServiceUnavailable);
  std::vector<msg::TaskState> refused;
  std::vector<std::string> order;
  // The row's id of each task -> indexes of its queued states: a report is
  // queued, and applied, under the id as its row stores it.
  std::map<std::string, std::vector<size_t>> queued;
  std::vector<std::string> queued_as;
  // The tasks with an end report are run here, at once: the first one's
  // lock is taken in the queueing's round trip (the others' at their runs).
  auto ends = [](const msg::TaskState& st) { return st.state == 2 || st.state == 3; };
  core::TaskManage::RunLocks locks(ends);
  // Results and queued_as run parallel to states: index i means the same report in all three, and
  // the loops below rely on it.
  const auto saved = d_.tasks->SaveTaskStates(states, &queued_as, &locks);
  for (size_t i = 0; i < states.size(); ++i) {
    const auto& st = states[i];
    const auto& err = saved[i];
    if (!err.ok()) {
      // A report for a task that does not exist is dropped without being listed as refused; other
      // queueing failures go back to the zone.
      if (!core::IsNotExist(err)) refused.push_back(st);
      continue;
    }
    // Groups the reports by task while order keeps the tasks in first-seen sequence. Queued
    // reports for A, B, A give order {A, B}, with A holding indexes 0 and 2 and B holding 1, so
    // each task is run once for all its reports.
    auto [it, fresh] = queued.try_emplace(queued_as[i]);
    if (fresh) order.push_back(queued_as[i]);
    it->second.push_back(i);
  }
  for (const auto& id : order) {
    const auto& idx = queued[id];
    bool final_state = false;
    for (size_t i : idx) final_state |= ends(states[i]);
    if (!final_state) {
      // Without an end report the zone need not wait for the run. If the pool does not take the
      // id, the task is run here instead, and its result is not passed on, just as with a
      // background run.
      if (!background_->Put(id).ok()) {
        auto p = d_.tasks->ProcessTaskStates(id, &locks);
        (void)p;
      }
      continue;
    }
    auto p = d_.tasks->ProcessTaskStates(id, &locks);
    // When the run fails, only the end reports are returned as refused; progress reports of the
    // same task are not.
    if (!p.status.ok()) {
      for (size_t i : idx)
        if (ends(states[i])) refused.push_back(states[i]);
      continue;
    }
    // Even after a successful run, a state 2 report that names a segment counts as taken only if
    // that segment is among the finished ones. With segments s1 and s2 reported and only s1
    // finished, the report for s2 is returned.
    std::set<std::string> done(p.finished.begin(), p.finished.end());
    for (size_t i : idx)
      if (states[i].state == 2 && !states[i].segment_id.empty() && !done.count(states[i].segment_id))
        refused.push_back(states[i]);
  }
  service::CommonRsp rsp;
  // The result lists the reports that were not accepted; a request that was fully accepted gets an
  // explicit empty list.
  rsp.result_json = refused.empty() ? "[]" : json::Encode(refused);
  Answer(c, rsp);
}

void Api::CreateStorageFile(http::Context& c) {
  msg::StorageFileAndMntPath req;
  if (auto e = json::Decode(c.req.body, req); !e.ok()) return Fail(c, service::ErrInvalidParam);
  if (!d_.store) return Fail(c, service::ErrDBFailed);
  // All files of the request are inserted in one transaction. The first failing insert returns its
  // error from the lambda, which skips the remaining files and answers "db failed".
  auto st = d_.store->InTransaction([&](utils::db::Tx& tx) -> models::Status {
    for (const auto& f : req.storage_files) {
      models::StorageFile row;
      row.file_id = f.file_id;
      // Plain joining, with no separator added: "/mnt/a" and "/f" give "/mnt/a/f", so one of the
      // two parts has to bring the slash.
      row.path = req.mnt_path + f.path;
      row.size = f.size;
      row.user_id = f.user_id;
      auto r = models::InsertStorageFile(*d_.store, tx, row);
      if (!r.ok()) return r.error();
    }
    return {};
  });
  if (!st.ok()) {
    TLOG_ERROR << "CreateStorageFile: " << st.error().message;
    return Fail(c, service::ErrDBFailed);
  }
  Answer(c, {});
}

void Api::AppendDone(http::Context& c) {
  msg::RetrieveReadyInfo req;
  if (auto e = json::Decode(c.req.body, req); !e.ok() || req.append_files.empty())
    return Fail(c, service::ErrInvalidParam);
  // Only the first entry of append_files is handled; an empty list was refused above, so front()
  // is valid.
  msg::AppendFile af = req.append_files.front();
  if (!d_.manage) return Fail(c, kServiceUnavailable);
  msg::Project p;
  if (Status st = d_.manage->GetProject(af.info.project_id, &p); !st.ok()) {
    TLOG_ERROR << "AppendDone GetProject: " << service::AnswerText(st.error());
    return Fail(c, kServiceUnavailable);
  }
  // The cutting rules are the workspace's own. A positive seg_start_no replaces the unpacker's
  // start number, and it must be set before sizes and ids are generated.
  core::ClassicUnpacker unpacker = core::WorkspaceUnpacker(p.min_seg_size, p.max_segs_num, p.max_seg_size);
  if (af.info.seg_start_no > 0) unpacker.start_no = int(af.info.seg_start_no);
  auto segs = unpacker.GenerateSegments(af.info.id, af.info.profile.size);
  // Segments are computed before any record is written, so a size that cannot be cut leaves the
  // store as it was.
  if (!segs.ok()) return Fail(c, service::NewError(segs.error));
  msg::SegmentInfo si;
  for (size_t i = 0; i < segs.value.size(); ++i) {
    msg::FileSegment fs;
    fs.id = unpacker.GenerateSegmentId(af.info.id, int64_t(i));
    fs.size = segs.value[i];
    si.segments.push_back(fs);
  }
  af.info.num_segs = int64_t(segs.value.size());
  // Takes the first segment's size, not a computed mean: sizes 100, 100 and 40 give num_segs 3 and
  // seg_avg_size 100.
  af.info.seg_avg_size = segs.value.empty() ? 0 : segs.value.front();
  auto s1 = models::UpdateFileSize(*d_.store, af.info.id, af.info.profile.size);
  // Each step runs only if the one before it succeeded, and s3 ends up holding the first error, so
  // one check below covers them all.
  auto s2 = s1.ok() ? models::UpdateFileStorage(*d_.store, af.info.id, af.info.storage) : s1;
  models::Status s3 = s2;
  // The path is filled in only for files with composition 0 whose stored path is still empty; a
  // path already on record is kept.
  if (s2.ok() && af.info.profile.composition == 0) {
    auto f = models::GetFile(*d_.store, af.info.id);
    if (!f.ok()) s3 = f.status();
    else if (f->path.empty()) s3 = models::UpdateFilePath(*d_.store, af.info.id, af.info.profile.path);
  }
  if (!s3.ok()) {
    TLOG_ERROR << "AppendDone: " << s3.error().message;
    return Fail(c, service::ErrDBFailed);
  }
  // Copied only now, because num_segs and seg_avg_size were filled in on af above and must be part
  // of the answer.
  si.append_file = af;
  msg::SliceReq out;
  out.segment_infos.push_back(std::move(si));
  out.user_id = req.user_id;
  service::CommonRsp rsp;
  rsp.SetResult(out);
  Answer(c, rsp);
}

void Api::TransferNotify(http::Context& c) {
  msg::TransferNotification n;
  if (auto e = json::Decode(c.req.body, n); !e.ok()) return Fail(c, service::ErrInvalidParam);
  // Choosing the hook first and calling it later keeps two failures apart: an unknown event type
  // is an invalid parameter, while a known one whose hook was not given is a service failure.
  std::function<Status(const msg::TransferNotification&)> fn;
  if (n.ev_type == "segment_ready") {
    fn = d_.hooks.segment_ready;
  } else if (n.ev_type == "failed_archive" || n.ev_type == "finish_archive" || n.ev_type == "failed_retrieve") {
    fn = d_.hooks.archive_notice;
  } else {
    TLOGF_ERROR("transferNotify: Not accept %s as EvType \n", n.ev_type.c_str());
    return Fail(c, service::ErrInvalidParam);
  }
  if (!fn) return Fail(c, kServiceUnavailable);
  // The hook's own error is passed on through ToAnswer, unlike in ArchivedNotify, which logs it
  // and answers "db failed".
  if (Status st = fn(n); !st.ok()) return Fail(c, st.error());
  Answer(c, {});
}

void Api::FilesRedindexCallback(http::Context& c) {
  msg::ReindexArchivedFilesCallbackReq req;
  if (auto e = json::Decode(c.req.body, req); !e.ok()) return Fail(c, service::ErrInvalidParam);
  std::vector<std::string> missing;
  // A file counts as missing only if the zone looked and did not find it. A result with an error
  // text proves nothing about the file, so its record is left alone.
  for (const auto& r : req.results)
    if (!r.exists && r.error_string.empty() && !r.file.file_path.empty()) missing.push_back(r.file.file_path);
  if (missing.empty()) return Answer(c, {});
  auto st = d_.store->InTransaction([&](utils::db::Tx& tx) -> models::Status {
    for (size_t i = 0; i < missing.size(); i += kReindexBatch) {
      std::vector<std::string> batch(missing.begin() + i, missing.begin() + std::min(missing.size(), i + kReindexBatch));
      auto ids = models::GetStorageFileIDs(*d_.store, batch);
      if (!ids.ok()) return ids.error();
      // None of these paths has a storage record, so there is nothing to delete in this batch.
      if (ids->empty()) continue;
      auto n = models::StorageFilesSoftDelete(*d_.store, tx, *ids);
      if (!n.ok()) return n.error();
    }
    return {};
  });
  if (!st.ok()) {
    TLOG_ERROR << "FilesRedindexCallback: " << st.error().message;
    return Fail(c, service::ErrDBFailed);
  }
  Answer(c, {});
}

void Api::ArchivedNotify(http::Context& c) {
  msg::NotifyFileArchivedReq req;
  if (auto e = json::Decode(c.req.body, req); !e.ok()) return Fail(c, service::ErrInvalidParam);
  if (!d_.hooks.file_archived) return Fail(c, kServiceUnavailable);
  if (Status st = d_.hooks.file_archived(req); !st.ok()) {
    TLOG_ERROR << "ArchivedNotify: " << service::AnswerText(st.error());
    return Fail(c, service::ErrDBFailed);
  }
  Answer(c, {});
}

// ------------------------------------------------------------------ private

void Api::GetActiveTaskTraffic(http::Context& c) {
  std::vector<std::string> ids;
  const std::string& raw = c.req.Query("project_ids");
  size_t start = 0;
  // Splits at commas and drops empty parts: "a,,b" gives a and b. For "a," the last start equals
  // the length, which substr still accepts and answers with an empty part. An empty query never
  // enters the loop and is refused below.
  while (start <= raw.size() && !raw.empty()) {
    size_t comma = raw.find(',', start);
    std::string id = raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!id.empty()) ids.push_back(id);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (ids.empty()) return Fail(c, service::ErrInvalidParam);
  if (!d_.hooks.active_traffic) return Fail(c, kServiceUnavailable);
  ActiveTraffic total;
  for (const auto& id : ids) {
    ActiveTraffic one;
    // One workspace that cannot be read fails the whole request, so a partial sum is never
    // returned as the total.
    if (!d_.hooks.active_traffic(id, &one).ok()) return Fail(c, service::ErrDBFailed);
    total.size += one.size;
    total.traffic_up += one.traffic_up;
    total.traffic_down += one.traffic_down;
  }
  service::CommonRsp rsp;
  rsp.SetResult(total);
  Answer(c, rsp);
}

void Api::GetEvents(http::Context& c) {
  const std::string& user = c.req.Query("user_id");
  if (user.empty()) {
    TLOG_ERROR << "GetEvents empty user_id";
    return Fail(c, service::ErrInvalidParam);
  }
  if (!d_.hooks.package_events) return Fail(c, kServiceUnavailable);
  service::CommonRsp rsp;
  // The hook's text goes into the answer as it is, so it must already be valid JSON. It hands the
  // events out by draining them, which is why the user and the hook are checked first.
  rsp.result_json = d_.hooks.package_events(user);
  Answer(c, rsp);
}

namespace {
// Body of DeleteProject. The project in it only feeds the cache; the packages to delete are found
// by the id in the route.
struct DeleteProjectReq {
  std::string operator_id;
  msg::Project project;
  TARNI_JSON(s, f) {
    f("operator_id", s.operator_id);
    f("project", s.project);
  }
};
}  // namespace

using BusyRsp = msg::ProjectBusyRsp;

void Api::ProjectBusy(http::Context& c) {
  if (!d_.hooks.workspace_busy) return Fail(c, kServiceUnavailable);
  BusyRsp rsp;
  if (!d_.hooks.workspace_busy(c.req.Param("id"), &rsp.busy).ok()) return Fail(c, service::ErrDBFailed);
  service::CommonRsp out;
  out.SetResult(rsp);
  Answer(c, out);
}

void Api::DeleteProject(http::Context& c) {
  DeleteProjectReq req;
  if (auto e = json::Decode(c.req.body, req); !e.ok()) return Fail(c, service::ErrInvalidParam);
  const std::string& id = c.req.Param("id");
  // A workspace with a package in transmission keeps all of its packages.
  if (!d_.hooks.workspace_busy) return Fail(c, kServiceUnavailable);
  bool busy = false;
  if (!d_.hooks.workspace_busy(id, &busy).ok()) return Fail(c, service::ErrDBFailed);
  if (busy) return Fail(c, service::ErrPackageBeingTransferredIsNotAllowDelete);
  // The cache is written before the first package is deleted, and a failed write ends the request
  // with all packages still there. A project sent without an id takes the one from the route.
  if (!req.operator_id.empty() && !req.project.creater.id.empty() && d_.redis) {
    if (req.project.id.empty()) req.project.id = id;
    if (auto e = misc::SetProjectCache(*d_.redis, req.project); !e.ok()) return Fail(c, service::NewError(e.error().message));
  }
  if (!d_.hooks.workspace_packages || !d_.hooks.delete_package) return Fail(c, kServiceUnavailable);
  std::vector<std::string> packages;
  if (!d_.hooks.workspace_packages(id, &packages).ok()) return Fail(c, service::ErrDBFailed);
  bool failed = false;  // every package is tried; one failure answers "db failed"
  for (const auto& p : packages) {
    if (!d_.hooks.delete_package(p, req.operator_id).ok()) failed = true;
  }
  if (failed) return Fail(c, service::ErrDBFailed);
  Answer(c, {});
}

void Api::PrivateDeletePackages(http::Context& c) {
  std::vector<std::string> ids;
  if (auto e = json::Decode(c.req.body, ids); !e.ok()) return Fail(c, service::ErrInvalidParam);
  std::string op = c.req.Header("operator");
  if (op.empty()) op = "admin";
  if (!d_.hooks.delete_package) return Fail(c, kServiceUnavailable);
  // All ids are checked before the first delete, so one package in transfer refuses the request as
  // a whole instead of leaving it half done.
  if (d_.hooks.package_busy) {
    for (const auto& id : ids) {
      bool busy = false;
      if (!d_.hooks.package_busy(id, &busy).ok()) return Fail(c, service::ErrDBFailed);
      if (busy) return Fail(c, service::ErrPackageBeingTransferredIsNotAllowDelete);
    }
  }
  for (const auto& id : ids) {
    auto pkg = models::GetPackage(*d_.store, id);
    if (!pkg.ok()) {
      // A package that is already gone is skipped, so repeating a request that stopped midway can
      // get through to the rest.
      if (models::IsNotExist(pkg.error())) continue;
      return Fail(c, service::NewError(pkg.error().message));
    }
    // The first failure ends the loop, unlike in DeleteProject; packages deleted before it stay
    // deleted.
    if (Status st = d_.hooks.delete_package(id, op); !st.ok()) return Fail(c, service::NewError(st.error().message));
  }
  Answer(c, {});
}

// ------------------------------------------------------------------ re-index

Status Api::ReindexArchivedFilesProcess(const ReindexRequest* req) {
  // Without a request no workspaces are looked up and the zones are sent a JSON null.
  std::string body = "null";
  if (req) {
    auto ids = models::GetWorkspaceIDs(*d_.store, req->company_name, req->workspace_name);
    if (!ids.ok()) {
      TLOGF_ERROR("[ReindexArchivedFiles] GetCompanyWorkspaceID error: %s", ids.error().message.c_str());
      return service::ToStatus(service::ErrDBFailed);
    }
    // No matching workspace counts as success, and no zone is contacted.
    if (ids->empty()) {
      TLOGF_WARNING("[ReindexArchivedFiles] workspace not created for the provided company name: %s\n",
                    req->company_name.c_str());
      return {};
    }
    // Two workspaces a and b give {"workspace_ids":["a","b"]}; every zone gets this same body.
    body = "{\"workspace_ids\":" + json::Encode(*ids) + "}";
  }
  auto zones = models::GetZones(*d_.store);
  if (!zones.ok()) {
    TLOGF_ERROR("[RedindexArchivedFiles] GetZones error: %s", zones.error().message.c_str());
    return service::ToStatus(service::ErrDBFailed);
  }
  for (const auto& z : *zones) {
    // Filled by position, so the values must follow the field order of msg::ZoneA.
    msg::ZoneA za{z.id, z.name, z.host, z.description, z.secret_key};
    rpc::Zone zone(za, d_.tokens, d_.zone_timeout);
    std::string out;
    if (Status st = zone.PostReturnBody("/reindex_files_mongodb", body, d_.reindex_timeout, &out); !st.ok()) {
      TLOGF_ERROR("[RedindexArchivedFiles] sendZonePost with /reindex_files_mongodb to zone ID %s error: %s",
                  z.id.c_str(), service::AnswerText(st.error()).c_str());
      return service::ToStatus(service::ErrZoneAccessFailed);
    }
  }
  return {};
}

}  // namespace tarni::transfer::api
