// The client routes' frame: the route table, the session and binding checks
// that come first, and the answers and checks the route families share.
#include "transfer/api/client.h"

#include <set>

#include "transfer/api/client_checks.h"
#include "transfer/api/client_routes.h"
#include "transfer/models/package.h"
#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/core/tasks/task.h"
#include "transfer/service/log/oplog/oplog.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::api::client_routes {

namespace http = utils::http;
namespace json = utils::json;

// The match is exact and case-sensitive. Anything else, "Upload" included, gives 0, which stands
// for no operation.
int OpOf(const std::string& op) {
  if (op == "upload") return models::kOpUpload;
  if (op == "download") return models::kOpDownload;
  return 0;
}

// BuildEventPackage expects an upload job, so a temporary one is made that carries nothing but the
// sender. The expiration is added to the finished message afterwards, from the package's own
// record.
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

// segments_ stays null when there is no task manager, so code that uses it has to allow for that.
Client::Client(const Deps& d) : d_(d), c_(d.client) {
  if (d.tasks) segments_ = std::make_unique<core::SegmentTasks>(d.tasks->env());
}

// Three checks in a row: a user id must be readable from the token, the manager must be reachable,
// and its verdict must be 1. The id is put into the context only after that verdict, since reading
// it from the token proves nothing. A failed call is a service error; a different verdict is 401.
void Client::Authenticate(http::Context& c) {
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

// Must run after Authenticate, which has already refused the request if there is no manager; the
// pointer is used here without another check.
void Client::CheckBinding(http::Context& c) {
  int64_t ret = 0;
  if (auto st = d_.manage->CheckAppActive(c.req.Header("x-us-authtype"), c.req.Header("x-us-token"), &ret);
      !st.ok()) {
    TLOG_ERROR << "client binding check: " << service::AnswerText(st.error());
    return Fail(c, service::ErrInternalServiceAccessFailed);
  }
  if (ret != 1) return Fail(c, service::ErrAppIsNotActived);
}

// Gives the id stored by Authenticate, or an empty string on a request that did not pass it.
std::string Client::User(http::Context& c) {
  const std::string* u = c.Get<std::string>("user_id");
  return u ? *u : std::string();
}

// Drops empty and repeated entries and keeps first-seen order: {"b", "a", "", "b"} gives {"b",
// "a"}.
std::vector<std::string> Client::Unique(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : in)
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  return out;
}

void Client::Fail(http::Context& c, const service::Error& e) const {
  service::CommonRsp rsp;
  rsp.error = e;
  service::Response(c, rsp, d_.show_rsp);
}

// The text must already be encoded JSON; it is placed in the answer unchanged.
void Client::Ok(http::Context& c, std::string json_text) const {
  service::CommonRsp rsp;
  rsp.result_json = std::move(json_text);
  service::Response(c, rsp, d_.show_rsp);
}

// A missing row is a normal answer for the client and is not logged; other errors are treated as
// store failures.
service::Error Client::NotFoundOr(const utils::Error& e) {
  if (models::IsNotExist(e)) return service::ErrResourceNotFound;
  return StoreFailure("client route read", e);
}

// The details go to the log, while the client sees only "db failed".
service::Error Client::StoreFailure(std::string_view what, const utils::Error& e) {
  TLOG_ERROR << what << ": " << e.ToString();
  return service::ErrDBFailed;
}

// An error that matches a table entry is answered with that entry. The rest are sorted by kind:
// bad input is logged as information because the caller caused it, and unknown kinds count as
// store failures.
service::Error Client::CoreFailure(std::string_view what, const utils::Error& e) {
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

// Codes 100 and 0 are answered as a failed zone access, with the message kept in the log. Any
// other code reaches the client as it is.
service::Error Client::ZoneFailure(const utils::Error& e) {
  service::Error a = service::ToAnswer(e);
  if (a.code == 100 || a.code == 0) {
    TLOG_ERROR << "zone call: " << e.message;
    return service::ErrZoneAccessFailed;
  }
  return a;
}

// An empty optional means success, with p filled in. A workspace can turn out to be missing in two
// ways: by the manager's error code, or by a successful call that returns a project without an id.
std::optional<service::Error> Client::Workspace(const std::string& id, msg::Project* p) {
  if (auto st = d_.manage->GetProject(id, p); !st.ok()) {
    if (st.error().code == service::ErrWorkspaceNotExist.code) return service::ErrWorkspaceNotExist;
    TLOG_ERROR << "GetProject " << id << ": " << service::AnswerText(st.error());
    return service::ErrInternalServiceAccessFailed;
  }
  if (p->id.empty()) return service::ErrWorkspaceNotExist;
  return std::nullopt;
}

// Not being a member is no error here: the result is empty and *member is false, so callers must
// look at both. out is meaningful only when *member is true.
std::optional<service::Error> Client::Permission(const std::string& project, const std::string& user,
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

// All users must belong: flags {1, 1, 0} refuse the request. A reply of a different length cannot
// be matched to the users and is refused too. An empty list passes without asking the manager.
std::optional<service::Error> Client::Members(const std::string& project, const std::vector<std::string>& users) {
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

// A successful call may still return a record without a host. Such a zone cannot be contacted, so
// it is refused here and not at the first request to it.
std::optional<service::Error> Client::Zone(const std::string& zone_id, msg::ZoneA* z) {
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

std::optional<service::Error> Client::CompanyLive(const msg::Project& p) {
  auto expired = models::CheckCompanyIsExpired(*d_.store, p.company_id);
  if (!expired.ok()) {
    // The expiry check reports an unknown company as an invalid argument, which gets its own
    // answer instead of "db failed".
    if (expired.error().kind == utils::ErrorKind::kInvalidArgument) return service::ErrComponyNotExist;
    return StoreFailure("company " + p.company_id, expired.error());
  }
  if (*expired) return service::ErrCompanyExpired;
  return std::nullopt;
}

// Runs store itself rather than just giving a verdict, so that in mode 1 the check and the saving
// of the package happen under one lock. store is called only if the checks pass, and its result
// becomes the result of this method.
std::optional<service::Error> Client::UploadQuota(const msg::Project& p, uint64_t size,
                                                  const std::function<std::optional<service::Error>()>& store) {
  if (c_.mode == 1) {
    if (auto e = CompanyLive(p)) return e;
    auto quota = models::GetCompanyStorageQuota(*d_.store, p.id);
    if (!quota.ok()) return StoreFailure("company storage quota of " + p.id, quota.error());
    // No quota row, or a size of 0, means no limit, so neither the lock nor the sum is needed.
    if (quota->empty() || quota->front().size == 0) return store();
    const std::string company = quota->front().id;
    // The key is the company and not the workspace, because the quota is shared by its workspaces.
    // Without the lock, two uploads could each see the same free space and together exceed the
    // quota.
    core::HeldLock lock(c_.packages->env(), "tarni:company:" + company + ":storage:lock");
    if (auto st = lock.Take(); !st.ok()) return StoreFailure("company " + company + " storage lock", st.error());
    // Renewed while held: storing a package of many files may outlast
    // the lock's expiry.
    core::LockHeart heart(lock, std::chrono::seconds(2));
    auto used = models::GetCompanyUsedQuota(*d_.store, company);
    if (!used.ok()) return StoreFailure("company " + company + " used storage", used.error());
    // Starts from the new upload and adds what is in use. With a quota of 100 and 70 and 20 used,
    // an upload of 10 reaches 100 and passes, while 11 is refused. A sum that overflows is refused
    // as over quota.
    uint64_t total = size;
    for (const auto& u : *used)
      if (__builtin_add_overflow(total, u.size, &total)) return service::ErrComponyStorageQuotaInsufficient;
    if (total > quota->front().size) return service::ErrComponyStorageQuotaInsufficient;
    // lock and heart are locals and live until store has returned; heart is declared later and so
    // is destroyed first, before the lock it renews.
    return store();
  }
  if (c_.quota_check)
    if (auto e = ManagerQuota(p, models::kOpUpload, size)) return e;
  return store();
}

// In mode 1 only the company's expiry counts and size is not used; otherwise the manager is asked,
// if quota checks are on.
std::optional<service::Error> Client::DownloadQuota(const msg::Project& p, uint64_t size) {
  if (c_.mode == 1) return CompanyLive(p);
  if (!c_.quota_check) return std::nullopt;
  return ManagerQuota(p, models::kOpDownload, size);
}

// The quota belongs to the workspace's creator, not to the user making the request. A verdict of 1
// allows the transfer; -1 is understood only for uploads and -2 only for downloads. Any other
// pairing, such as -2 for an upload, is logged and answered as a manager failure.
std::optional<service::Error> Client::ManagerQuota(const msg::Project& p, int op, uint64_t size) {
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

// Does nothing when no operation log is set up. Time and client address are taken here, at the
// moment of the call, and the outcome of the write is not reported to the handler.
void Client::Log(http::Context& c, const std::string& user, int64_t action, const char* details,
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

}  // namespace tarni::transfer::api::client_routes

namespace tarni::transfer::api {

namespace http = utils::http;

// The handlers share ownership of the one Client, which therefore lives as long as any route that
// uses it.
void MountClientRoutes(http::Router& r, const Deps& d) {
  using client_routes::Client;
  auto cl = std::make_shared<Client>(d);
  // The session and binding checks need only the head: a refused request is
  // answered before its body is read.
  http::HandlerFunc auth = http::HeadCheck([cl](http::Context& c) { cl->Authenticate(c); });
  http::HandlerFunc bound = http::HeadCheck([cl](http::Context& c) { cl->CheckBinding(c); });
  const http::RouteOptions list{.max_body_bytes = http::kListBodyBytes};  // file lists, segment and id lists
  // Turns a member function into a handler. The lambda holds its own reference to the Client, so
  // the handler does not depend on this function's locals.
  auto route = [cl](void (Client::*fn)(http::Context&)) {
    return http::HandlerFunc([cl, fn](http::Context& c) { ((*cl).*fn)(c); });
  };
  // auth comes before bound on purpose, since bound relies on the manager check made in auth. The
  // GET routes leave bound out, so a valid session without an active binding can still read but
  // cannot change anything.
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
