// The package routes: creation, added files, a transfer reset, deletion.
#include "transfer/api/client_checks.h"
#include "transfer/api/client_routes.h"
#include "transfer/models/package.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/unpacker.h"
#include "transfer/service/log/oplog/oplog.h"

namespace tarni::transfer::api::client_routes {

namespace http = utils::http;
namespace json = utils::json;

namespace {

// num_files is the count declared for the whole package and may be larger than the list in files;
// more can be sent later through AddFiles.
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

struct OpReq {
  std::string op;
  TARNI_JSON(s, f) { f("op", s.op); }
};

// Copies the records without checking them, so callers must run ValidFiles and FilesFitColumns
// first. The rows keep the order of the input.
std::vector<models::File> FileRows(const std::vector<msg::FileProfile>& in, const std::string& project_id) {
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
    // A client that sends no original size gets the transferred size instead: size 100 with
    // origin_size 0 is stored as 100 and 100.
    m.origin_size = f.origin_size > 0 ? f.origin_size : m.size;
    m.encryption_type = f.encryption_type;
    m.encryption_block_size = f.encryption_block_size;
    m.digest_method = f.digest_method;
    m.digest = f.digest;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// Checks run from cheap to costly: first the request by itself, then workspace, permission and
// receivers, and last the quota, under which the package is stored. Nothing is written before
// UploadQuota calls back.
void Client::CreatePackage(http::Context& c) {
  const std::string user = User(c);
  CreatePackageReq req;
  if (auto e = json::Decode(c.req.body, req); !e.ok()) return Fail(c, service::ErrInvalidParam);
  req.title = Trim(req.title);
  req.notes = Trim(req.notes);
  if (req.title.empty() || req.project_id.empty()) return Fail(c, service::ErrInvalidParam);
  if (!FitsChars(req.title, kMaxTitleChars) || !FitsChars(req.notes, kMaxTitleChars))
    return Fail(c, service::ErrInvalidParam);
  if (!ValidFiles(req.files) || !FilesFitColumns(req.files)) return Fail(c, service::ErrInvalidParam);
  // Zero means the client declared no count. With three files listed, 0 becomes 3, 10 is accepted
  // and 2 is refused; a negative count always falls below the list's size and is refused by the
  // next test.
  if (req.num_files == 0) req.num_files = static_cast<int64_t>(req.files.size());
  if (req.num_files < static_cast<int64_t>(req.files.size()) || req.num_files > core::kMaxPackageFiles)
    return Fail(c, service::ErrInvalidParam);
  // These counts are only held to the range of a signed 32-bit number; they are not compared with
  // num_files or with the listed files.
  for (int64_t n : {req.num_files_file, req.num_files_dir, req.num_files_dir_blank})
    if (n < 0 || n > INT32_MAX) return Fail(c, service::ErrInvalidParam);
  if (req.expires < 0 || req.expires_after_download < 0) return Fail(c, service::ErrInvalidParam);

  msg::Project p;
  if (auto e = Workspace(req.project_id, &p)) return Fail(c, *e);
  msg::GetProjectPermissionRsp perm;
  bool member = false;
  if (auto e = Permission(req.project_id, user, &perm, &member)) return Fail(c, *e);
  // The permission code alone is not enough: an operation value of 2 refuses the caller even when
  // "001001" is present.
  if (!member || !perm.Has("001001") || perm.permission.operation == 2) return Fail(c, service::ErrNotAllowed);

  uint64_t size = 0;
  if (!SumSizes(req.files, &size)) return Fail(c, service::ErrInvalidParam);
  ReceiverPlan plan = PlanReceivers(req.receivers, p.save_mode == models::kSaveModeArchive);
  if (!plan.ok) return Fail(c, service::ErrInvalidParam);
  if (plan.archive && size > c_.max_archive_size) return Fail(c, service::ErrArchiveExceedSizeLimit);
  // Runs on the named users only. The archive receiver is added to the list further down, so it is
  // not looked up as a member.
  if (auto e = Members(req.project_id, plan.users)) return Fail(c, *e);

  models::Package pkg;
  pkg.project_id = req.project_id;
  pkg.title = req.title;
  pkg.notes = req.notes;
  pkg.num_files = req.num_files;
  pkg.num_files_file = req.num_files_file;
  pkg.num_files_dir = req.num_files_dir;
  pkg.num_files_dir_blank = req.num_files_dir_blank;
  // Where the workspace does not allow expiry per package, the client's values are replaced
  // without an error.
  if (p.allow_pkg_level_expiration.value) {
    pkg.expires = req.expires;
    pkg.expires_after_download = req.expires_after_download;
  } else {
    pkg.expires = p.pkg_expire;
    pkg.expires_after_download = p.pkg_expire_after_download;
  }
  auto cfg = models::GetServerConfig(*d_.store);
  if (!cfg.ok()) return Fail(c, StoreFailure("create package: server config", cfg.error()));
  // The setting is multiplied by the 86400 seconds of a day, so 7 becomes 604800. Zero and
  // negative settings are both stored as 0.
  pkg.real_delete_expires = cfg->package_delete_expire > 0 ? cfg->package_delete_expire * 86400 : 0;
  std::vector<models::File> files = FileRows(req.files, req.project_id);
  std::vector<std::string> receivers = plan.users;
  if (plan.archive) receivers.push_back(core::kReceiverArchive);
  core::ClassicUnpacker unpacker = core::WorkspaceUnpacker(p.min_seg_size, p.max_segs_num, p.max_seg_size);
  // The package has to be stored inside this callback: in enterprise mode UploadQuota runs it
  // under the company's lock, and storing after the return would let parallel requests pass the
  // same check. pkg and files are captured by reference because the answer below is built from
  // them after the store.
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

// Looks up the upload job under the caller's own user id, then takes the workspace from the stored
// package and not from the request. Expiry, receivers and the declared file count are not touched
// here.
void Client::AddFiles(http::Context& c) {
  const std::string user = User(c);
  AddFilesReq req;
  uint64_t size = 0;
  if (auto e = json::Decode(c.req.body, req);
      !e.ok() || !ValidFiles(req.files) || !FilesFitColumns(req.files) || !SumSizes(req.files, &size))
    return Fail(c, service::ErrInvalidParam);
  auto job = c_.packages->GetPackageJob(user, c.req.Param("id"), models::kOpUpload);
  if (!job.ok()) return Fail(c, NotFoundOr(job.error()));
  // A deleted job still has its row, so it has to be turned into "not found" here.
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
  // Tests the added files alone and so refuses early what could never fit. With a limit of 50 GiB,
  // adding 30 GiB to a package that holds 30 GiB passes here and is refused by PackageAddFiles.
  if (archive && size > c_.max_archive_size) return Fail(c, service::ErrArchiveExceedSizeLimit);
  auto added = UploadQuota(p, size, [&]() -> std::optional<service::Error> {
    auto st = c_.packages->PackageAddFiles(*job, files, unpacker, archive ? c_.max_archive_size : 0);
    if (st.ok()) return std::nullopt;
    // Has to be tested before CoreFailure, which has no case for this kind and would report a
    // store failure.
    if (st.error().Is(utils::ErrorKind::kTooLarge)) return service::ErrArchiveExceedSizeLimit;
    return CoreFailure("add files to " + pkg->id, st.error());
  });
  if (added) return Fail(c, *added);
  json::Value list = json::Value::array();
  for (const auto& f : files) list.push_back(json::ToValue(core::ToFileInfo(f)));
  Ok(c, list.dump());
}

// "op" chooses which of the caller's jobs in the package is reset, upload or download; OpOf gives
// 0 for other texts, and those are refused.
void Client::ResetPackage(http::Context& c) {
  const std::string user = User(c);
  OpReq req;
  if (auto e = json::Decode(c.req.body, req); !e.ok() || OpOf(req.op) == 0) return Fail(c, service::ErrInvalidParam);
  auto job = c_.packages->GetPackageJob(user, c.req.Param("id"), OpOf(req.op));
  if (!job.ok()) return Fail(c, NotFoundOr(job.error()));
  // A disabled job is answered like a deleted one, whereas AddFiles tests only for deletion.
  if (job->row.is_deleted || job->row.is_disable) return Fail(c, service::ErrResourceNotFound);
  if (auto st = c_.packages->PackageJobReset(*job, true); !st.ok())
    return Fail(c, CoreFailure("reset " + job->String(), st.error()));
  Ok(c, "null");
}

void Client::DeleteOne(http::Context& c) { Delete(c, {c.req.Param("id")}); }

void Client::DeleteMany(http::Context& c) {
  std::vector<std::string> ids;
  if (auto e = json::Decode(c.req.body, ids); !e.ok() || ids.empty()) return Fail(c, service::ErrInvalidParam);
  // Repeats are dropped so that each package is checked and deleted once; a second deletion of the
  // same id could fail the whole request.
  Delete(c, Unique(ids));
}

// Works in two passes over the ids. A refusal in the first pass leaves every package in place, but
// a failure in the second stops there, and the packages before it stay deleted. Callers pass ids
// without repeats.
void Client::Delete(http::Context& c, const std::vector<std::string>& ids) {
  const std::string user = User(c);
  // Every id is checked before anything is deleted.
  for (const auto& id : ids) {
    auto pkg = models::GetPackage(*d_.store, id);
    if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
    auto up = models::GetUploadPackageJob(*d_.store, id);
    // A package without an upload job is no error: there is then no sender to compare with, and
    // the caller needs the workspace permission.
    if (!up.ok() && !models::IsNotExist(up.error())) return Fail(c, StoreFailure("sender of " + id, up.error()));
    // The sender may delete without a permission check; anyone else must be a member with
    // "001002", and is otherwise told that the package does not exist.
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

}  // namespace tarni::transfer::api::client_routes
