// The recipients route and the receiver plan that package creation shares.
#include "transfer/api/client_routes.h"
#include "transfer/models/package.h"
#include "transfer/service/core/packages/package_job.h"

namespace tarni::transfer::api::client_routes {

namespace http = utils::http;
namespace json = utils::json;

namespace {

struct RecipientsReq {
  std::vector<std::string> add_users, remove_users;
  TARNI_JSON(s, f) {
    f("add_users", s.add_users);
    f("remove_users", s.remove_users);
  }
};

}  // namespace

// The sender may change recipients freely; others need "001002" in the workspace. Additions and
// removals go to the core in one call, after the checks have passed.
void Client::Recipients(http::Context& c) {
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
  // With archive mode off, both reserved names make the plan fail, so neither can be added later.
  ReceiverPlan plan = PlanReceivers(req.add_users, false);
  if (!plan.ok || plan.archive) return Fail(c, service::ErrInvalidParam);
  // Only added users must be members, so someone who has left the workspace can still be removed.
  if (auto e = Members(pkg->project_id, plan.users)) return Fail(c, *e);
  auto result = c_.packages->PackageModifyRecipients(*upload, plan.users, Unique(req.remove_users), user);
  if (!result.ok()) return Fail(c, CoreFailure("recipients of " + pkg->id, result.error()));
  Ok(c, "null");
}

// For {"u1", "archive", "u1"} archive mode gives users {"u1"}, as the caller adds the archive
// receiver itself; without archive mode the plan fails. Test ok before using users, which may be
// partly filled on failure.
Client::ReceiverPlan Client::PlanReceivers(const std::vector<std::string>& in, bool archive_mode) {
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

}  // namespace tarni::transfer::api::client_routes
