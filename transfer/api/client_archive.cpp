// The archive routes: the workspace's archive listing and the retrieval of
// archived files into a new package.
#include "transfer/api/client_checks.h"
#include "transfer/api/client_routes.h"
#include "transfer/models/package.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/unpacker.h"
#include "transfer/service/log/oplog/oplog.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::api::client_routes {

namespace http = utils::http;
namespace json = utils::json;

namespace {

// Decoded from the request body and, once title and notes are trimmed, encoded again as the data
// of the operation log entry, so the names given here shape both the request and the log.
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

}  // namespace

// Answers from the zone's own listing: the workspace record names the zone, and the query is
// passed on only after the caller proves to be a member with permission "001013", the same one
// Retrieve asks for.
void Client::ArchiveList(http::Context& c) {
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
  // Only these six names are copied from the request, and blank ones are left out. The workspace
  // and company fields below come from the stored workspace, so a "project_id" in the client's
  // query string has no effect.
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

// Works in two calls to the zone with the package made in between: the first call resolves the
// paths to stored files and sizes, the second starts the retrieval for the package rows created
// from them. A failure of the second call removes the package again.
void Client::Retrieve(http::Context& c) {
  const std::string user = User(c);
  RetrieveReqBody req;
  if (auto e = json::Decode(c.req.body, req); !e.ok() || req.project_id.empty() || req.paths.empty())
    return Fail(c, service::ErrInvalidParam);
  req.title = Trim(req.title);
  req.notes = Trim(req.notes);
  // Tested after trimming, so a title of blanks alone is refused; empty notes are accepted.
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
  // This call only looks the paths up. It must come first, because the request carries no sizes
  // and both the size limit and the file rows need them.
  if (auto st = zc.PostReturnBody("/retrieve_mongo", json::Encode(rf), d_.zone_timeout, &body); !st.ok())
    return Fail(c, ZoneFailure(st.error()));
  msg::MongoStorageFile found;
  if (auto e = json::Decode(body, found); !e.ok()) {
    TLOG_ERROR << "retrieve error: zone answer: " << e.error().message;
    return Fail(c, service::ErrStorageFileDBFailed);
  }
  // An answer that decodes but lists nothing is an error too; otherwise a package without files
  // would be created.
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
  // The request has no expiry fields, so the workspace's settings apply.
  pkg.expires = p.pkg_expire;
  pkg.expires_after_download = p.pkg_expire_after_download;
  std::vector<models::File> files;
  for (const auto& s : found.result) {
    models::File f;
    f.project_id = p.id;
    std::string path = s.path;
    size_t slash = path.find_last_of('/');
    // Only the last part becomes the name: "a/b/c.txt" gives "c.txt", and a path without "/" is
    // kept whole. A path ending in "/" gives an empty name, which ValidFileName refuses.
    f.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!ValidFileName(f.name)) return Fail(c, service::ErrInvalidParam);
    f.size = s.size;
    f.origin_size = s.size;
    files.push_back(std::move(f));
  }
  core::ClassicUnpacker unpacker = core::WorkspaceUnpacker(p.min_seg_size, p.max_segs_num, p.max_seg_size);
  // The package must be stored before the zone is asked to act, since the request below carries
  // pkg.id and the file records. The receiver used here is one that PlanReceivers refuses from
  // clients.
  if (auto st = c_.packages->CreatePackage(user, pkg, files, {core::kReceiverRetrieve}, unpacker); !st.ok()) {
    TLOG_ERROR << "retrieve error: db failed";
    return Fail(c, CoreFailure("retrieve package", st.error()));
  }
  msg::RetrieveReq rr;
  for (size_t i = 0; i < files.size(); ++i) {
    msg::AppendFile af;
    af.info = core::ToFileInfo(files[i]);
    // The loop above adds exactly one row per found entry or returns, so index i means the same
    // file in both lists. Skipping or reordering entries there would pair a row with another
    // file's stored path.
    af.paths = {found.result[i].path};
    rr.files.push_back(std::move(af));
  }
  rr.size = total;
  rr.user_id = user;
  rr.package_id = pkg.id;
  rr.project = p;
  if (auto st = zc.Post("/retrieve", json::Encode(rr)); !st.ok()) {
    TLOG_ERROR << "retrieve error: zone: " << st.error().message;
    // Undoes CreatePackage, so that no package is left waiting for files the zone did not accept.
    // If the removal fails as well, that is only logged and the client still gets the zone's
    // error.
    if (auto del = c_.packages->PackageDelete(pkg.id, user); !del.ok())
      TLOG_ERROR << "retrieve: removing package " << pkg.id << ": " << del.error().message;
    return Fail(c, ZoneFailure(st.error()));
  }
  Log(c, user, oplog::kActionRetrieve, "retrieve", p.id, json::Encode(req));
  msg::Package out = PackageOf(pkg, user);
  out.project_name = p.name;
  Ok(c, json::Encode(out));
}

}  // namespace tarni::transfer::api::client_routes
