#include "transfer/api/client.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "transfer/api/api.h"
#include "transfer/api/client_checks.h"
#include "wire/transfer/segment_id.h"
#include "wire/transfer/storage_url.h"
#include "transfer/models/job.h"
#include "transfer/models/package.h"
#include "transfer/service/core/expiry/expiry.h"
#include "transfer/service/core/filejobs/filejob.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/tasks/segment_tasks.h"
#include "transfer/service/core/tasks/task.h"
#include "transfer/service/core/unpacker.h"
#include "transfer/service/log/oplog/oplog.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::api {

namespace http = utils::http;
namespace json = utils::json;

namespace {

// Characters of a package's title and of its notes (their columns' width).
constexpr size_t kMaxTitleChars = 255;

// ------------------------------------------------------------ request records

struct CreatePackageReq {
  std::string project_id, title, notes;
  int64_t num_files = 0, num_files_file = 0, num_files_dir = 0, num_files_dir_blank = 0;
  int64_t expires = 0, expires_after_download = 0;
  std::vector<std::string> receivers;
  std::vector<msg::FileProfile> files;
  TARNI_JSON(s, f) {
    f("project_id", s.project_id);
    f("title", s.title);
    f("notes", s.notes);
    f("num_files", s.num_files);
    f("num_files_file", s.num_files_file);
    f("num_files_dir", s.num_files_dir);
    f("num_files_dir_blank", s.num_files_dir_blank);
    f("expires", s.expires);
    f("expires_after_download", s.expires_after_download);
    f("receivers", s.receivers);
    f("files", s.files);
  }
};

struct AddFilesReq {
  std::vector<msg::FileProfile> files;
  TARNI_JSON(s, f) { f("files", s.files); }
};

struct RecipientsReq {
  std::vector<std::string> add_users, remove_users;
  TARNI_JSON(s, f) {
    f("add_users", s.add_users);
    f("remove_users", s.remove_users);
  }
};

struct OpReq {
  std::string op;
  TARNI_JSON(s, f) { f("op", s.op); }
};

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

struct RetrieveReqBody {
  std::string project_id, title, notes;
  std::vector<std::string> paths;
  bool encryption = false;
  TARNI_JSON(s, f) {
    f("project_id", s.project_id);
    f("paths", s.paths);
    f("title", s.title);
    f("notes", s.notes);
    f("encryption", s.encryption);
  }
};

// ------------------------------------------------------------ answer records

struct SegmentView {
  std::string id;
  uint64_t size = 0, finished_size = 0;
  int64_t state = 0;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("size", s.size);
    f("finished_size", s.finished_size);
    f("state", s.state);
  }
};

struct JobView {
  int64_t state = 0;
  uint64_t finished_size = 0;
  std::vector<SegmentView> segments;
  std::optional<msg::Rfc3339Time> segs_updated_at;
  TARNI_JSON(s, f) {
    f("state", s.state);
    f("finished_size", s.finished_size);
    f("segments", s.segments);
    f("segs_updated_at", s.segs_updated_at);
  }
};

struct FileView {
  msg::FileInfo file;
  std::optional<JobView> job;
  TARNI_JSON(s, f) {
    f("file", s.file);
    f("job", s.job);
  }
};

struct TransferAnswer {
  msg::TaskRsp task;
  std::vector<std::string> segments;
  TARNI_JSON(s, f) {
    f.Embed(s.task);
    f("segments", s.segments);
  }
};

struct PackageList {
  int64_t total = 0;
  std::vector<msg::Package> packages;
  TARNI_JSON(s, f) {
    f("total", s.total);
    f("packages", s.packages);
  }
};

int64_t Unix(const models::Time& t) {
  return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() : 0;
}

// A non-negative decimal query value; 0 when absent or not a number.
int64_t QueryNumber(http::Context& c, const char* key) {
  const std::string& v = c.req.Query(key);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return 0;
  return n;
}

int OpOf(const std::string& op) {
  if (op == "upload") return models::kOpUpload;
  if (op == "download") return models::kOpDownload;
  return 0;
}


// The package record of the answers: the event form with the expiry settings.
msg::Package PackageOf(const models::Package& p, const std::string& sender) {
  models::PackageJob upload;
  upload.user_id = sender;
  msg::Package m = notify::BuildEventPackage(p, upload);
  msg::PackageExpiration e;
  e.expires = p.expires;
  e.expires_after_download = p.expires_after_download;
  m.expiration = e;
  return m;
}

msg::PackageState StateOf(const models::PackageJob& j) {
  msg::PackageState s;
  s.user.id = j.user_id;
  s.start_time = Unix(j.start_at);
  s.finish_time = Unix(j.finish_at);
  s.finished_times = j.finished_times;
  s.state = j.state;
  return s;
}

JobView ViewOf(const core::FileJob& j) {
  JobView v;
  v.state = j.row.state;
  v.finished_size = j.RTFinishedSize;
  for (size_t n = 0; n < j.Segments.size(); ++n) {
    SegmentView s;
    s.id = msg::MakeSegmentId(j.row.file_id, static_cast<int64_t>(n));
    s.size = j.Segments[n].Size;
    s.finished_size = j.Segments[n].FinishedSize;
    s.state = j.Segments[n].State;
    v.segments.push_back(std::move(s));
  }
  v.segs_updated_at = j.SegsUpdatedAt;
  return v;
}

uint64_t LeastNonZero(std::initializer_list<uint64_t> values) {
  uint64_t out = 0;
  for (uint64_t v : values)
    if (v > 0 && (out == 0 || v < out)) out = v;
  return out;
}

// The routes and the checks they share.
class Client {
 public:
  explicit Client(const Deps& d) : d_(d), c_(d.client) {
    if (d.tasks) segments_ = std::make_unique<core::SegmentTasks>(d.tasks->env());
  }

  // ------------------------------------------------------------ middleware

  void Authenticate(http::Context& c) {
    if (!d_.use_manage_rpc || !d_.manage) return Fail(c, service::ErrInternalServiceAccessFailed);
    const std::string& type = c.req.Header("x-us-authtype");
    const std::string& token = c.req.Header("x-us-token");
    std::string user = UserOfToken(token);
    if (user.empty()) return Fail(c, service::ErrUnauthorized);
    int64_t ret = 0;
    if (auto st = d_.manage->UserAuth(type, token, &ret); !st.ok()) {
      TLOG_ERROR << "client auth: " << service::AnswerText(st.error());
      return Fail(c, service::ErrInternalServiceAccessFailed);
    }
    if (ret != 1) return Fail(c, service::ErrUnauthorized);
    c.Set("user_id", user);
  }

  void CheckBinding(http::Context& c) {
    int64_t ret = 0;
    if (auto st = d_.manage->CheckAppActive(c.req.Header("x-us-authtype"), c.req.Header("x-us-token"), &ret);
        !st.ok()) {
      TLOG_ERROR << "client binding check: " << service::AnswerText(st.error());
      return Fail(c, service::ErrInternalServiceAccessFailed);
    }
    if (ret != 1) return Fail(c, service::ErrAppIsNotActived);
  }

  // ------------------------------------------------------------ packages

  void CreatePackage(http::Context& c) {
    const std::string user = User(c);
    CreatePackageReq req;
    if (auto e = json::Decode(c.req.body, req); !e.ok()) return Fail(c, service::ErrInvalidParam);
    req.title = Trim(req.title);
    req.notes = Trim(req.notes);
    if (req.title.empty() || req.project_id.empty()) return Fail(c, service::ErrInvalidParam);
    if (!FitsChars(req.title, kMaxTitleChars) || !FitsChars(req.notes, kMaxTitleChars))
      return Fail(c, service::ErrInvalidParam);
    if (!ValidFiles(req.files) || !FilesFitColumns(req.files)) return Fail(c, service::ErrInvalidParam);
    if (req.num_files == 0) req.num_files = static_cast<int64_t>(req.files.size());
    if (req.num_files < static_cast<int64_t>(req.files.size()) || req.num_files > core::kMaxPackageFiles)
      return Fail(c, service::ErrInvalidParam);
    for (int64_t n : {req.num_files_file, req.num_files_dir, req.num_files_dir_blank})
      if (n < 0 || n > INT32_MAX) return Fail(c, service::ErrInvalidParam);
    if (req.expires < 0 || req.expires_after_download < 0) return Fail(c, service::ErrInvalidParam);

    msg::Project p;
    if (auto e = Workspace(req.project_id, &p)) return Fail(c, *e);
    msg::GetProjectPermissionRsp perm;
    bool member = false;
    if (auto e = Permission(req.project_id, user, &perm, &member)) return Fail(c, *e);
    if (!member || !perm.Has("001001") || perm.permission.operation == 2) return Fail(c, service::ErrNotAllowed);

    uint64_t size = 0;
    if (!SumSizes(req.files, &size)) return Fail(c, service::ErrInvalidParam);
    ReceiverPlan plan = PlanReceivers(req.receivers, p.save_mode == models::kSaveModeArchive);
    if (!plan.ok) return Fail(c, service::ErrInvalidParam);
    if (plan.archive && size > c_.max_archive_size) return Fail(c, service::ErrArchiveExceedSizeLimit);
    if (auto e = Members(req.project_id, plan.users)) return Fail(c, *e);

    models::Package pkg;
    pkg.project_id = req.project_id;
    pkg.title = req.title;
    pkg.notes = req.notes;
    pkg.num_files = req.num_files;
    pkg.num_files_file = req.num_files_file;
    pkg.num_files_dir = req.num_files_dir;
    pkg.num_files_dir_blank = req.num_files_dir_blank;
    if (p.allow_pkg_level_expiration.value) {
      pkg.expires = req.expires;
      pkg.expires_after_download = req.expires_after_download;
    } else {
      pkg.expires = p.pkg_expire;
      pkg.expires_after_download = p.pkg_expire_after_download;
    }
    auto cfg = models::GetServerConfig(*d_.store);
    if (!cfg.ok()) return Fail(c, StoreFailure("create package: server config", cfg.error()));
    pkg.real_delete_expires = cfg->package_delete_expire > 0 ? cfg->package_delete_expire * 86400 : 0;
    std::vector<models::File> files = FileRows(req.files, req.project_id);
    std::vector<std::string> receivers = plan.users;
    if (plan.archive) receivers.push_back(core::kReceiverArchive);
    core::ClassicUnpacker unpacker = core::WorkspaceUnpacker(p.min_seg_size, p.max_segs_num, p.max_seg_size);
    auto made = UploadQuota(p, size, [&]() -> std::optional<service::Error> {
      if (auto st = c_.packages->CreatePackage(user, pkg, files, receivers, unpacker); !st.ok())
        return CoreFailure("create package", st.error());
      return std::nullopt;
    });
    if (made) return Fail(c, *made);
    msg::Package out = PackageOf(pkg, user);
    out.project_name = p.name;
    json::Value answer = json::ToValue(out);
    answer["files"] = json::Value::array();
    for (const auto& f : files) answer["files"].push_back(json::ToValue(core::ToFileInfo(f)));
    Log(c, user, oplog::kActionCreatePackage, "create package", pkg.project_id, json::Encode(out));
    Ok(c, answer.dump());
  }

  void AddFiles(http::Context& c) {
    const std::string user = User(c);
    AddFilesReq req;
    uint64_t size = 0;
    if (auto e = json::Decode(c.req.body, req);
        !e.ok() || !ValidFiles(req.files) || !FilesFitColumns(req.files) || !SumSizes(req.files, &size))
      return Fail(c, service::ErrInvalidParam);
    auto job = c_.packages->GetPackageJob(user, c.req.Param("id"), models::kOpUpload);
    if (!job.ok()) return Fail(c, NotFoundOr(job.error()));
    if (job->row.is_deleted) return Fail(c, service::ErrResourceNotFound);
    auto pkg = models::GetPackage(*d_.store, job->row.package_id);
    if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
    msg::Project p;
    if (auto e = Workspace(pkg->project_id, &p)) return Fail(c, *e);
    std::vector<models::File> files = FileRows(req.files, pkg->project_id);
    core::ClassicUnpacker unpacker = core::WorkspaceUnpacker(p.min_seg_size, p.max_segs_num, p.max_seg_size);
    // The checks of a new package: the storage quota for the added size and,
    // for an archive package, the archive size limit for the whole package
    // (checked by the core under the upload job's lock).
    const bool archive = job->row.save_mode == models::kSaveModeArchive;
    if (archive && size > c_.max_archive_size) return Fail(c, service::ErrArchiveExceedSizeLimit);
    auto added = UploadQuota(p, size, [&]() -> std::optional<service::Error> {
      auto st = c_.packages->PackageAddFiles(*job, files, unpacker, archive ? c_.max_archive_size : 0);
      if (st.ok()) return std::nullopt;
      if (st.error().Is(utils::ErrorKind::kTooLarge)) return service::ErrArchiveExceedSizeLimit;
      return CoreFailure("add files to " + pkg->id, st.error());
    });
    if (added) return Fail(c, *added);
    json::Value list = json::Value::array();
    for (const auto& f : files) list.push_back(json::ToValue(core::ToFileInfo(f)));
    Ok(c, list.dump());
  }

  void Recipients(http::Context& c) {
    const std::string user = User(c);
    RecipientsReq req;
    if (auto e = json::Decode(c.req.body, req); !e.ok()) return Fail(c, service::ErrInvalidParam);
    auto pkg = models::GetPackage(*d_.store, c.req.Param("id"));
    if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
    auto upload = c_.packages->GetUploadPackageJob(pkg->id);
    if (!upload.ok()) return Fail(c, NotFoundOr(upload.error()));
    if (upload->row.user_id != user) {
      msg::GetProjectPermissionRsp perm;
      bool member = false;
      if (auto e = Permission(pkg->project_id, user, &perm, &member)) return Fail(c, *e);
      if (!member || !perm.Has("001002")) return Fail(c, service::ErrResourceNotFound);
    }
    ReceiverPlan plan = PlanReceivers(req.add_users, false);
    if (!plan.ok || plan.archive) return Fail(c, service::ErrInvalidParam);
    if (auto e = Members(pkg->project_id, plan.users)) return Fail(c, *e);
    auto result = c_.packages->PackageModifyRecipients(*upload, plan.users, Unique(req.remove_users), user);
    if (!result.ok()) return Fail(c, CoreFailure("recipients of " + pkg->id, result.error()));
    Ok(c, "null");
  }

  void ResetPackage(http::Context& c) {
    const std::string user = User(c);
    OpReq req;
    if (auto e = json::Decode(c.req.body, req); !e.ok() || OpOf(req.op) == 0) return Fail(c, service::ErrInvalidParam);
    auto job = c_.packages->GetPackageJob(user, c.req.Param("id"), OpOf(req.op));
    if (!job.ok()) return Fail(c, NotFoundOr(job.error()));
    if (job->row.is_deleted || job->row.is_disable) return Fail(c, service::ErrResourceNotFound);
    if (auto st = c_.packages->PackageJobReset(*job, true); !st.ok())
      return Fail(c, CoreFailure("reset " + job->String(), st.error()));
    Ok(c, "null");
  }

  void DeleteOne(http::Context& c) { Delete(c, {c.req.Param("id")}); }

  void DeleteMany(http::Context& c) {
    std::vector<std::string> ids;
    if (auto e = json::Decode(c.req.body, ids); !e.ok() || ids.empty()) return Fail(c, service::ErrInvalidParam);
    Delete(c, Unique(ids));
  }

  void ListPackages(http::Context& c) {
    const std::string user = User(c);
    models::PackageJobFilter f;
    f.user_id = user;
    f.project_id = c.req.Query("project_id");
    f.is_deleted = false;
    f.order_by = "-create_at";
    const std::string& op = c.req.Query("op");
    if (!op.empty() && OpOf(op) == 0) return Fail(c, service::ErrInvalidParam);
    f.operation = OpOf(op);
    models::Pagination page;
    page.no = std::max<int64_t>(1, QueryNumber(c, "page_no"));
    page.per_size = std::clamp<int64_t>(QueryNumber(c, "page_size"), 0, 1000);
    if (page.per_size == 0) page.per_size = 20;
    auto jobs = models::GetPackageJobs(*d_.store, &f, &page);
    if (!jobs.ok()) return Fail(c, StoreFailure("list packages", jobs.error()));
    PackageList out;
    out.total = page.total_num;
    for (const auto& j : *jobs) {
      auto pkg = models::GetPackage(*d_.store, j.package_id);
      if (!pkg.ok() && models::IsNotExist(pkg.error())) continue;  // deleted since the page was read
      if (!pkg.ok()) return Fail(c, StoreFailure("list packages", pkg.error()));
      msg::Package m;
      if (auto e = Describe(*pkg, &m)) return Fail(c, *e);
      m.operation = j.operation == models::kOpUpload ? "upload" : "download";
      m.state = StateOf(j);
      m.job_create_at = Unix(j.create_at);
      out.packages.push_back(std::move(m));
    }
    Ok(c, json::Encode(out));
  }

  void GetPackage(http::Context& c) {
    const std::string user = User(c);
    auto pkg = models::GetPackage(*d_.store, c.req.Param("id"));
    if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
    if (auto e = CanRead(user, *pkg)) return Fail(c, *e);
    msg::Package m;
    if (auto e = Describe(*pkg, &m)) return Fail(c, *e);
    Ok(c, json::Encode(m));
  }

  // ------------------------------------------------------------ files

  void Transfer(http::Context& c);

  void GetFile(http::Context& c) {
    const std::string user = User(c);
    auto file = models::GetFile(*d_.store, c.req.Param("id"));
    if (!file.ok()) return Fail(c, NotFoundOr(file.error()));
    auto pkg = models::GetPackage(*d_.store, file->package_id);
    if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
    int op = 0;
    if (auto e = CanRead(user, *pkg, &op)) return Fail(c, *e);
    FileView v;
    if (auto e = View(user, op, *file, &v)) return Fail(c, *e);
    Ok(c, json::Encode(v));
  }

  void GetPackageFiles(http::Context& c) {
    const std::string user = User(c);
    auto pkg = models::GetPackage(*d_.store, c.req.Param("id"));
    if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
    int op = 0;
    if (auto e = CanRead(user, *pkg, &op)) return Fail(c, *e);
    auto files = models::GetPackageFiles(*d_.store, pkg->id);
    if (!files.ok()) return Fail(c, StoreFailure("files of " + pkg->id, files.error()));
    std::vector<FileView> out;
    for (const auto& f : *files) {
      FileView v;
      if (auto e = View(user, op, f, &v)) return Fail(c, *e);
      out.push_back(std::move(v));
    }
    Ok(c, json::Encode(out));
  }

  // ------------------------------------------------------------ reports and tests

  void TransferError(http::Context& c) {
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

  void UbexTest(http::Context& c) {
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
    t.max_bitrate = LeastNonZero({req.operation == 1 ? p.max_upload_bandwidth : p.max_download_bandwidth,
                                  req.operation == 1 ? perm.permission.upload_max_bps
                                                     : perm.permission.download_max_bps});
    msg::UbexTestTaskRsp out;
    if (auto st = rpc::Zone(zone, d_.tokens, d_.zone_timeout).UbexTest(t, &out); !st.ok())
      return Fail(c, ZoneFailure(st.error()));
    Ok(c, json::Encode(out));
  }

  void ArchiveList(http::Context& c) {
    const std::string user = User(c);
    const std::string id = c.req.Param("id");
    msg::Project p;
    if (auto e = Workspace(id, &p)) return Fail(c, *e);
    msg::GetProjectPermissionRsp perm;
    bool member = false;
    if (auto e = Permission(id, user, &perm, &member)) return Fail(c, *e);
    if (!member || !perm.Has("001013")) return Fail(c, service::ErrNotAllowed);
    msg::ZoneA zone;
    if (auto e = Zone(p.zone_id, &zone)) return Fail(c, *e);
    std::map<std::string, std::string> q;
    for (const char* k : {"path", "filename", "sort", "order", "offset", "size"})
      if (const std::string& v = c.req.Query(k); !v.empty()) q[k] = v;
    q["project_id"] = p.id;
    q["project_name"] = p.name;
    q["company_id"] = p.company_id;
    q["company_name"] = p.company_name;
    msg::GetRetrieveFileListRsp out;
    if (auto st = rpc::Zone(zone, d_.tokens, d_.zone_timeout).Get("/retrieve?" + rpc::EncodeQuery(q), &out); !st.ok())
      return Fail(c, ZoneFailure(st.error()));
    Ok(c, json::Encode(out));
  }

  void Retrieve(http::Context& c);

 private:
  struct ReceiverPlan {
    bool ok = true;
    bool archive = false;
    std::vector<std::string> users;
  };

  static std::string User(http::Context& c) {
    const std::string* u = c.Get<std::string>("user_id");
    return u ? *u : std::string();
  }
  static int64_t NowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static std::vector<std::string> Unique(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& s : in)
      if (!s.empty() && seen.insert(s).second) out.push_back(s);
    return out;
  }

  // Receivers in order without repeats. "retrieve" names the system's own
  // retrieve packages and is never a client's; "archive" is the workspace's
  // choice (save mode 2 adds it), so a client cannot name it.
  static ReceiverPlan PlanReceivers(const std::vector<std::string>& in, bool archive_mode) {
    ReceiverPlan p;
    p.archive = archive_mode;
    for (const auto& r : Unique(in)) {
      if (r == core::kReceiverRetrieve || r == core::kReceiverArchive) {
        if (r == core::kReceiverArchive && archive_mode) continue;
        p.ok = false;
        return p;
      }
      p.users.push_back(r);
    }
    return p;
  }

  static std::vector<models::File> FileRows(const std::vector<msg::FileProfile>& in, const std::string& project_id) {
    std::vector<models::File> out;
    for (const auto& f : in) {
      models::File m;
      m.project_id = project_id;
      m.name = f.name;
      m.path = f.path;
      m.path_abs = f.abs_path;
      m.type = f.type;
      m.size = f.size;
      m.mode = f.mode;
      m.composition = f.composition;
      m.origin_size = f.origin_size > 0 ? f.origin_size : m.size;
      m.encryption_type = f.encryption_type;
      m.encryption_block_size = f.encryption_block_size;
      m.digest_method = f.digest_method;
      m.digest = f.digest;
      out.push_back(std::move(m));
    }
    return out;
  }

  void Fail(http::Context& c, const service::Error& e) const {
    service::CommonRsp rsp;
    rsp.error = e;
    service::Response(c, rsp, d_.show_rsp);
  }
  void Ok(http::Context& c, std::string json_text) const {
    service::CommonRsp rsp;
    rsp.result_json = std::move(json_text);
    service::Response(c, rsp, d_.show_rsp);
  }
  static service::Error NotFoundOr(const utils::Error& e) {
    if (models::IsNotExist(e)) return service::ErrResourceNotFound;
    return StoreFailure("client route read", e);
  }
  // A store (database or Redis) that failed: 500/151, logged.
  static service::Error StoreFailure(std::string_view what, const utils::Error& e) {
    TLOG_ERROR << what << ": " << e.ToString();
    return service::ErrDBFailed;
  }
  // A core operation that failed: the service error it carries, or by its
  // kind: bad input 400/107, an absent record 404/108, else the store's
  // failure 500/151.
  static service::Error CoreFailure(std::string_view what, const utils::Error& e) {
    if (auto entry = service::TableAnswer(e)) return *entry;
    switch (e.kind) {
      case utils::ErrorKind::kInvalidArgument:
      case utils::ErrorKind::kDuplicate:
      case utils::ErrorKind::kTooLarge:
        TLOG_INFO << what << ": refused: " << e.message;
        return service::ErrInvalidParam;
      case utils::ErrorKind::kNotFound:
        return service::ErrResourceNotFound;
      default:
        return StoreFailure(what, e);
    }
  }
  // A zone's own error answer passes through; anything else is "zone access failed".
  static service::Error ZoneFailure(const utils::Error& e) {
    service::Error a = service::ToAnswer(e);
    if (a.code == 100 || a.code == 0) {
      TLOG_ERROR << "zone call: " << e.message;
      return service::ErrZoneAccessFailed;
    }
    return a;
  }

  std::optional<service::Error> Workspace(const std::string& id, msg::Project* p) {
    if (auto st = d_.manage->GetProject(id, p); !st.ok()) {
      if (st.error().code == service::ErrWorkspaceNotExist.code) return service::ErrWorkspaceNotExist;
      TLOG_ERROR << "GetProject " << id << ": " << service::AnswerText(st.error());
      return service::ErrInternalServiceAccessFailed;
    }
    if (p->id.empty()) return service::ErrWorkspaceNotExist;
    return std::nullopt;
  }

  std::optional<service::Error> Permission(const std::string& project, const std::string& user,
                                           msg::GetProjectPermissionRsp* out, bool* member) {
    *member = false;
    if (auto st = d_.manage->GetUserPermission(project, user, out); !st.ok()) {
      if (st.error().code == service::ErrResourceNotFound.code) return std::nullopt;
      TLOG_ERROR << "GetUserPermission " << project << "/" << user << ": " << service::AnswerText(st.error());
      return service::ErrInternalServiceAccessFailed;
    }
    *member = true;
    return std::nullopt;
  }

  std::optional<service::Error> Members(const std::string& project, const std::vector<std::string>& users) {
    if (users.empty()) return std::nullopt;
    std::vector<int64_t> flags;
    if (auto st = d_.manage->CheckUsers(project, users, &flags); !st.ok()) {
      TLOG_ERROR << "CheckUsers " << project << ": " << service::AnswerText(st.error());
      return service::ErrInternalServiceAccessFailed;
    }
    if (flags.size() != users.size()) return service::ErrUsersDoNotBelongInThisWorkspace;
    for (int64_t f : flags)
      if (f != 1) return service::ErrUsersDoNotBelongInThisWorkspace;
    return std::nullopt;
  }

  std::optional<service::Error> Zone(const std::string& zone_id, msg::ZoneA* z) {
    if (zone_id.empty()) return service::ErrZoneAccessFailed;
    if (auto st = d_.manage->GetZoneA(zone_id, z); !st.ok()) {
      TLOG_ERROR << "GetZoneA " << zone_id << ": " << service::AnswerText(st.error());
      return service::ErrInternalServiceAccessFailed;
    }
    if (z->host.empty()) {
      TLOG_ERROR << "zone " << zone_id << " is unknown to the manager";
      return service::ErrZoneAccessFailed;
    }
    return std::nullopt;
  }

  // The company checks of enterprise mode: an expired or missing company is refused.
  std::optional<service::Error> CompanyLive(const msg::Project& p) {
    auto expired = models::CheckCompanyIsExpired(*d_.store, p.company_id);
    if (!expired.ok()) {
      if (expired.error().kind == utils::ErrorKind::kInvalidArgument) return service::ErrComponyNotExist;
      return StoreFailure("company " + p.company_id, expired.error());
    }
    if (*expired) return service::ErrCompanyExpired;
    return std::nullopt;
  }

  // Stores `size` more bytes in the workspace with `store` when the quota
  // allows it. In enterprise mode the company's storage is checked and the
  // package stored under the company's lock, so that parallel requests of
  // one company cannot all pass the check.
  std::optional<service::Error> UploadQuota(const msg::Project& p, uint64_t size,
                                            const std::function<std::optional<service::Error>()>& store) {
    if (c_.mode == 1) {
      if (auto e = CompanyLive(p)) return e;
      auto quota = models::GetCompanyStorageQuota(*d_.store, p.id);
      if (!quota.ok()) return StoreFailure("company storage quota of " + p.id, quota.error());
      if (quota->empty() || quota->front().size == 0) return store();
      const std::string company = quota->front().id;
      core::HeldLock lock(c_.packages->env(), "tarni:company:" + company + ":storage:lock");
      if (auto st = lock.Take(); !st.ok()) return StoreFailure("company " + company + " storage lock", st.error());
      // Renewed while held: storing a package of many files may outlast
      // the lock's expiry.
      core::LockHeart heart(lock, std::chrono::seconds(2));
      auto used = models::GetCompanyUsedQuota(*d_.store, company);
      if (!used.ok()) return StoreFailure("company " + company + " used storage", used.error());
      uint64_t total = size;
      for (const auto& u : *used)
        if (__builtin_add_overflow(total, u.size, &total)) return service::ErrComponyStorageQuotaInsufficient;
      if (total > quota->front().size) return service::ErrComponyStorageQuotaInsufficient;
      return store();
    }
    if (c_.quota_check)
      if (auto e = ManagerQuota(p, models::kOpUpload, size)) return e;
    return store();
  }

  std::optional<service::Error> DownloadQuota(const msg::Project& p, uint64_t size) {
    if (c_.mode == 1) return CompanyLive(p);
    if (!c_.quota_check) return std::nullopt;
    return ManagerQuota(p, models::kOpDownload, size);
  }

  // The manager's quota rule, asked for the workspace's creator (who pays).
  std::optional<service::Error> ManagerQuota(const msg::Project& p, int op, uint64_t size) {
    int64_t ret = 0;
    if (auto st = d_.manage->CheckTransfer(p.creater.id, op, static_cast<int64_t>(size), &ret); !st.ok()) {
      TLOG_ERROR << "CheckTransfer " << p.creater.id << ": " << service::AnswerText(st.error());
      return service::ErrAccessManager;
    }
    if (ret == 1) return std::nullopt;
    if (ret == -1 && op == models::kOpUpload) return service::ErrLessStorageQuota;
    if (ret == -2 && op == models::kOpDownload) return service::ErrLessDownloadFlowQuota;
    TLOG_ERROR << "CheckTransfer " << p.creater.id << " op " << op << ": ret " << ret;
    return service::ErrAccessManager;
  }

  // Reading a package needs a job of the caller in it or the workspace's
  // permission to view packages; *op is the caller's own direction (1 for
  // the sender, 2 for a receiver, 0 for a viewer).
  std::optional<service::Error> CanRead(const std::string& user, const models::Package& pkg, int* op = nullptr) {
    int mine = 0;
    auto up = models::GetPackageJob(*d_.store, user, pkg.id, models::kOpUpload);
    if (up.ok()) {
      mine = models::kOpUpload;
    } else if (!models::IsNotExist(up.error())) {
      return StoreFailure("package job of " + user, up.error());
    } else {
      auto down = models::GetPackageJob(*d_.store, user, pkg.id, models::kOpDownload);
      if (!down.ok() && !models::IsNotExist(down.error()))
        return StoreFailure("package job of " + user, down.error());
      if (down.ok() && !down->is_disable) mine = models::kOpDownload;
    }
    if (op) *op = mine;
    if (mine != 0) return std::nullopt;
    msg::GetProjectPermissionRsp perm;
    bool member = false;
    if (auto e = Permission(pkg.project_id, user, &perm, &member)) return e;
    if (!member || !perm.Has("001010")) return service::ErrResourceNotFound;
    return std::nullopt;
  }

  std::optional<service::Error> View(const std::string& user, int op, const models::File& f, FileView* v) {
    v->file = core::ToFileInfo(f);
    utils::Result<core::FileJob> job = op == models::kOpDownload ? c_.file_jobs->GetFileJob(user, f.id, op)
                                                          : c_.file_jobs->GetUploadFileJob(f.id);
    if (job.ok()) {
      v->job = ViewOf(*job);
    } else if (!core::IsNotExist(job.error())) {
      return StoreFailure("file job of " + f.id, job.error());
    }
    return std::nullopt;
  }

  // The package record of the read routes: sender and receivers with their
  // states and the due time.
  std::optional<service::Error> Describe(const models::Package& pkg, msg::Package* out) {
    msg::Package m = PackageOf(pkg, "");
    auto up = models::GetUploadPackageJob(*d_.store, pkg.id);
    if (up.ok()) {
      m.sender = StateOf(*up);
      int64_t at = expiry::PackageExpiresAt(*d_.store, pkg, &*up);
      if (at > 0) m.expiration->expire_at = at;
    } else if (!models::IsNotExist(up.error())) {
      return StoreFailure("sender of " + pkg.id, up.error());
    }
    auto downs = models::GetDownloadPackageJobs(*d_.store, pkg.id);
    if (!downs.ok()) return StoreFailure("receivers of " + pkg.id, downs.error());
    std::vector<msg::PackageState> rs;
    for (const auto& j : *downs)
      if (!j.is_deleted) rs.push_back(StateOf(j));
    m.receivers = std::move(rs);
    *out = std::move(m);
    return std::nullopt;
  }

  void Delete(http::Context& c, const std::vector<std::string>& ids) {
    const std::string user = User(c);
    // Every id is checked before anything is deleted.
    for (const auto& id : ids) {
      auto pkg = models::GetPackage(*d_.store, id);
      if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
      auto up = models::GetUploadPackageJob(*d_.store, id);
      if (!up.ok() && !models::IsNotExist(up.error())) return Fail(c, StoreFailure("sender of " + id, up.error()));
      if (up.ok() && up->user_id == user) continue;
      msg::GetProjectPermissionRsp perm;
      bool member = false;
      if (auto e = Permission(pkg->project_id, user, &perm, &member)) return Fail(c, *e);
      if (!member || !perm.Has("001002")) return Fail(c, service::ErrResourceNotFound);
    }
    for (const auto& id : ids) {
      if (auto st = c_.packages->PackageDelete(id, user); !st.ok())
        return Fail(c, CoreFailure("delete package " + id, st.error()));
    }
    Ok(c, "null");
  }

  void Log(http::Context& c, const std::string& user, int64_t action, const char* details,
           const std::string& project_id, std::string data) {
    if (!c_.oplog) return;
    models::LogOperation row;
    row.id = appkit::GetMongoObjectId();
    row.operator_id = user;
    row.action = action;
    row.details = details;
    row.project_id = project_id;
    row.operation_at = models::Now();
    row.ip = c.req.remote_ip;
    row.data = std::move(data);
    c_.oplog->Input(std::move(row));
  }

  const Deps& d_;
  const ClientDeps& c_;
  std::unique_ptr<core::SegmentTasks> segments_;  // null without a task manager
};

// ------------------------------------------------------------ transfer

void Client::Transfer(http::Context& c) {
  const std::string user = User(c);
  TransferReq req;
  if (auto e = json::Decode(c.req.body, req); !e.ok()) return Fail(c, service::ErrInvalidParam);
  const int op = OpOf(req.op);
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
  std::vector<std::string> segments = Unique(req.segments);
  for (const auto& s : segments) {
    auto idx = msg::GetSegmentIndex(s, file->id, 1);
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
  const int64_t direction = perm.permission.operation;
  if (!member || (op == models::kOpUpload && direction == 2) || (op == models::kOpDownload && direction == 1))
    return Fail(c, service::ErrNotAllowed);

  // The requests for one file job run one at a time in every instance. One
  // live task per segment: a segment that a live task moves is not given to
  // another, and a request whose segments all move already gets that task
  // again.
  const bool up = op == models::kOpUpload;
  if (!segments_) return Fail(c, service::ErrInternalServiceAccessFailed);
  auto held = segments_->Hold(user, file->id, op, segments);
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
    if (auto st = c_.file_jobs->CreateFileJob(t); !st.ok() && !st.error().Is(utils::ErrorKind::kDuplicate))
      return Fail(c, CoreFailure("create file job " + user + "/" + file->id, st.error()));
    fj = c_.file_jobs->GetFileJob(user, file->id, op);
  }
  if (!fj.ok()) return Fail(c, CoreFailure("file job " + user + "/" + file->id, fj.error()));
  if (req.reset > 0) {
    if (auto st = c_.file_jobs->FileJobReset(user, file->id, op); !st.ok())
      return Fail(c, CoreFailure("reset file job " + user + "/" + file->id, st.error()));
  }
  if (op == models::kOpDownload && !req.done_segs.empty()) {
    if (auto st = c_.file_jobs->FileJobUpdateProgress(user, file->id, op, req.done_segs); !st.ok())
      return Fail(c, CoreFailure("progress of " + user + "/" + file->id, st.error()));
  }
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
      if (fj->Segments.size() != static_cast<size_t>(std::max<int64_t>(file->num_segs, 0)))
        return Fail(c, service::ErrInvalidParam);
    }
    if (auto st = c_.file_jobs->FileJobForceFinish(user, file->id, op); !st.ok())
      return Fail(c, CoreFailure("force finish " + user + "/" + file->id, st.error()));
    return Ok(c, "null");
  }

  if (op == models::kOpUpload) {
    if (fj->row.state == models::kFileJobTransferring) {
      fj->BusyTimes++;
      if (auto st = fj->SaveCache(); !st.ok()) TLOG_ERROR << fj->String() << " busy count: " << st.error().message;
      if (fj->BusyTimes > c_.upload_busy_limit) return Fail(c, service::ErrUploadBusy);
    } else if (fj->BusyTimes != 0) {
      fj->BusyTimes = 0;
      if (auto st = fj->SaveCache(); !st.ok()) TLOG_ERROR << fj->String() << " busy count: " << st.error().message;
    }
  }

  if (split.free.empty()) {
    // Every asked segment moves in a live task already: that task again.
    const auto& [live_task, moves] = split.live.front();
    auto kept = segments_->Answer(live_task);
    if (!kept.ok()) return Fail(c, StoreFailure("answer of task " + live_task, kept.error()));
    TransferAnswer again;
    if (auto e = json::Decode(*kept, again); !e.ok()) return Fail(c, StoreFailure("answer of task " + live_task, e.error()));
    again.segments = moves;
    return Ok(c, json::Encode(again));
  }
  segments = split.free;
  uint64_t bytes = 0;
  for (const auto& s : segments) bytes += file->SegmentSize(msg::GetSegmentIndex(s, file->id, 1).index);
  if (op == models::kOpDownload)
    if (auto e = DownloadQuota(p, bytes)) return Fail(c, *e);

  std::string zone_id = p.zone_id;
  if (auto u = msg::ParseStorageUrl(file->storage)) zone_id = u->zone_id;
  msg::ZoneA zone;
  if (auto e = Zone(zone_id, &zone)) return Fail(c, *e);

  auto cfg = models::GetServerConfig(*d_.store);
  if (!cfg.ok()) return Fail(c, StoreFailure("server config", cfg.error()));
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
    r.size = bytes;
    r.save_mode = pjob->save_mode;
    if (file->storage.empty()) {
      auto other = models::GetFileHasStorage(*d_.store, pkg->id);
      if (other.ok()) r.last_storage_url = other->storage;
      else if (!models::IsNotExist(other.error())) return Fail(c, StoreFailure("stored files of " + pkg->id, other.error()));
    }
    if (auto st = zc.Upload(r, &rsp); !st.ok()) return Fail(c, ZoneFailure(st.error()));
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
    auto upload = models::GetUploadPackageJob(*d_.store, pkg->id);
    if (upload.ok()) r.uploader_id = upload->user_id;
    else if (!models::IsNotExist(upload.error())) return Fail(c, StoreFailure("sender of " + pkg->id, upload.error()));
    if (auto st = zc.Download(r, &rsp); !st.ok()) return Fail(c, ZoneFailure(st.error()));
  }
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
  t.allocated_bitrate = static_cast<int64_t>(rsp.max_bitrate);
  if (auto st = d_.tasks->CreateTask(t); !st.ok()) return Fail(c, CoreFailure("create task " + t.id, st.error()));
  TransferAnswer out{rsp, segments};
  std::string answer = json::Encode(out);
  if (auto st = segments_->Record(user, file->id, op, t.id, segments, answer); !st.ok())
    return Fail(c, StoreFailure("segments of task " + t.id, st.error()));
  Log(c, user, up ? oplog::kActionUpload : oplog::kActionDownload, up ? "upload" : "download", pkg->project_id,
      json::Encode(rsp));
  Ok(c, answer);
}

// ------------------------------------------------------------ retrieve

void Client::Retrieve(http::Context& c) {
  const std::string user = User(c);
  RetrieveReqBody req;
  if (auto e = json::Decode(c.req.body, req); !e.ok() || req.project_id.empty() || req.paths.empty())
    return Fail(c, service::ErrInvalidParam);
  req.title = Trim(req.title);
  req.notes = Trim(req.notes);
  if (req.title.empty() || !FitsChars(req.title, kMaxTitleChars) || !FitsChars(req.notes, kMaxTitleChars))
    return Fail(c, service::ErrInvalidParam);
  for (const auto& path : req.paths)
    if (!ValidArchivePath(path)) return Fail(c, service::ErrInvalidParam);
  msg::Project p;
  if (auto e = Workspace(req.project_id, &p)) return Fail(c, *e);
  msg::GetProjectPermissionRsp perm;
  bool member = false;
  if (auto e = Permission(req.project_id, user, &perm, &member)) return Fail(c, *e);
  if (!member || !perm.Has("001013")) return Fail(c, service::ErrNotAllowed);
  msg::ZoneA zone;
  if (auto e = Zone(p.zone_id, &zone)) return Fail(c, *e);
  rpc::Zone zc(zone, d_.tokens, d_.zone_timeout);

  msg::RetrieveFilesReq rf;
  rf.project_id = p.id;
  rf.project_name = p.name;
  rf.company_id = p.company_id;
  rf.company_name = p.company_name;
  rf.file_paths = req.paths;
  rf.encryption = req.encryption;
  std::string body;
  if (auto st = zc.PostReturnBody("/retrieve_mongo", json::Encode(rf), d_.zone_timeout, &body); !st.ok())
    return Fail(c, ZoneFailure(st.error()));
  msg::MongoStorageFile found;
  if (auto e = json::Decode(body, found); !e.ok()) {
    TLOG_ERROR << "retrieve error: zone answer: " << e.error().message;
    return Fail(c, service::ErrStorageFileDBFailed);
  }
  if (found.result.empty()) {
    TLOG_ERROR << "retrieve error: no stored copy of the requested paths";
    return Fail(c, service::ErrStorageFileDBFailed);
  }
  uint64_t total = 0;
  for (const auto& f : found.result) total += f.size;
  if (total > c_.max_retrieve_size) return Fail(c, service::ErrRetreiveExceedSizeLimit);

  models::Package pkg;
  pkg.project_id = p.id;
  pkg.title = req.title;
  pkg.notes = req.notes;
  pkg.num_files = static_cast<int64_t>(found.result.size());
  pkg.num_files_file = pkg.num_files;
  pkg.expires = p.pkg_expire;
  pkg.expires_after_download = p.pkg_expire_after_download;
  std::vector<models::File> files;
  for (const auto& s : found.result) {
    models::File f;
    f.project_id = p.id;
    std::string path = s.path;
    size_t slash = path.find_last_of('/');
    f.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!ValidFileName(f.name)) return Fail(c, service::ErrInvalidParam);
    f.size = s.size;
    f.origin_size = s.size;
    files.push_back(std::move(f));
  }
  core::ClassicUnpacker unpacker = core::WorkspaceUnpacker(p.min_seg_size, p.max_segs_num, p.max_seg_size);
  if (auto st = c_.packages->CreatePackage(user, pkg, files, {core::kReceiverRetrieve}, unpacker); !st.ok()) {
    TLOG_ERROR << "retrieve error: db failed";
    return Fail(c, CoreFailure("retrieve package", st.error()));
  }
  msg::RetrieveReq rr;
  for (size_t i = 0; i < files.size(); ++i) {
    msg::AppendFile af;
    af.info = core::ToFileInfo(files[i]);
    af.paths = {found.result[i].path};
    rr.files.push_back(std::move(af));
  }
  rr.size = total;
  rr.user_id = user;
  rr.package_id = pkg.id;
  rr.project = p;
  if (auto st = zc.Post("/retrieve", json::Encode(rr)); !st.ok()) {
    TLOG_ERROR << "retrieve error: zone: " << st.error().message;
    if (auto del = c_.packages->PackageDelete(pkg.id, user); !del.ok())
      TLOG_ERROR << "retrieve: removing package " << pkg.id << ": " << del.error().message;
    return Fail(c, ZoneFailure(st.error()));
  }
  Log(c, user, oplog::kActionRetrieve, "retrieve", p.id, json::Encode(req));
  msg::Package out = PackageOf(pkg, user);
  out.project_name = p.name;
  Ok(c, json::Encode(out));
}

}  // namespace

void MountClientRoutes(http::Router& r, const Deps& d) {
  auto cl = std::make_shared<Client>(d);
  // The session and binding checks need only the head: a refused request is
  // answered before its body is read.
  http::HandlerFunc auth = http::HeadCheck([cl](http::Context& c) { cl->Authenticate(c); });
  http::HandlerFunc bound = http::HeadCheck([cl](http::Context& c) { cl->CheckBinding(c); });
  const http::RouteOptions list{.max_body_bytes = http::kListBodyBytes};  // file lists, segment and id lists
  auto route = [cl](void (Client::*fn)(http::Context&)) {
    return http::HandlerFunc([cl, fn](http::Context& c) { ((*cl).*fn)(c); });
  };
  auto v1 = r.Group("/tarni/api/v1");
  v1.POST("/packages", {auth, bound, route(&Client::CreatePackage)}, list);
  v1.PUT("/packages/:id/files", {auth, bound, route(&Client::AddFiles)}, list);
  v1.PUT("/packages/:id/recipients", {auth, bound, route(&Client::Recipients)}, list);
  v1.POST("/packages/:id/transfer", {auth, bound, route(&Client::ResetPackage)}, list);
  v1.POST("/packages/:id/transfer_error", {auth, bound, route(&Client::TransferError)});
  v1.DELETE("/packages/:id", {auth, bound, route(&Client::DeleteOne)});
  v1.DELETE("/packages", {auth, bound, route(&Client::DeleteMany)}, list);
  v1.GET("/packages", {auth, route(&Client::ListPackages)});
  v1.GET("/packages/:id", {auth, route(&Client::GetPackage)});
  v1.GET("/packages/:id/files", {auth, route(&Client::GetPackageFiles)});
  v1.POST("/files/:id/transfer", {auth, bound, route(&Client::Transfer)}, list);
  v1.GET("/files/:id", {auth, route(&Client::GetFile)});
  v1.POST("/retrieve", {auth, bound, route(&Client::Retrieve)}, list);
  v1.POST("/ubex_test", {auth, bound, route(&Client::UbexTest)});
  v1.GET("/projects/:id/archive", {auth, route(&Client::ArchiveList)});
}

}  // namespace tarni::transfer::api
