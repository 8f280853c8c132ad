/*
 * Deletes a workspace or changes its members for either console: the stored row is read, the
 * request is checked against it, and the change itself is sent to the manager. A check that fails
 * answers the request and returns, so the manager is called only once they have all passed. A null
 * caller in the scope marks the system console, which skips the company check and sends no audit
 * headers.
 */
#include "admin_common/console/workspaces/workspaces.h"

#include "admin_common/console/frame.h"
#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/repos.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

namespace {

// Codes looked up in the scope's error table, which supplies the status and text of the answer.
constexpr int64_t kWorkspaceNotExist = 300;
constexpr int64_t kCreaterNotRemovable = 176;
constexpr int64_t kPackageBeingDelivered = 299;

// The members change body.
struct MembersChange {
  std::vector<std::string> add, remove;
  TARNI_JSON(s, f) {
    f("add", s.add);
    f("remove", s.remove);
  }
};

// A manager refusal keeps its status, errno and text; another failure is 500/100.
void WriteOutcome(http::Context& c, const ErrorTable& E, const rpc::Outcome<rpc::Nothing>& r) {
  if (r.rpc) return WriteError(c, ConsoleError{r.rpc->http_code, r.rpc->code, r.rpc->reason});
  WriteError(c, E(kInternal).With(r.failure ? r.failure->message : "manager call failed"));
}

}  // namespace

// Both views dereference the caller for this only after company_console() has held, since the
// system console has none.
rpc::HeaderMap AuditHeaders(const User& caller, const http::Request& req) {
  rpc::HeaderMap h;
  h["company_id"] = {caller.company_id};
  h["operator_id"] = {caller.id};
  h["operator_name"] = {caller.user_name};
  h["X-Real-IP"] = {ClientIp(req)};
  return h;
}

void WorkspaceViews::Delete(http::Context& c, const WorkspaceScope& s) {
  const ErrorTable& E = *s.errors;
  const std::string& id = c.req.Param("id");
  auto w = workspaces_->GetByID(id);
  if (!w.ok()) {
    if (IsNotFound(w.error())) return WriteError(c, E(kWorkspaceNotExist));
    return WriteError(c, E(kInternal).With(w.error().message));
  }
  rpc::HeaderMap headers;
  if (s.company_console()) {
    // The company compared is that of the stored row, so a caller of company A who names a
    // workspace of company B is refused before the manager is reached.
    if (w->company_id != s.caller->company_id)
      return WriteError(c, E(kForbidden).With("workspace is not allowed to delete"));
    headers = AuditHeaders(*s.caller, c.req);
  }
  // The system console passes a null pointer here, not the empty map.
  auto r = mng_->DeleteWorkspace(s.company_console() ? &headers : nullptr, w->id);
  // A failed call returns before the cache drop, so the cached copy goes only after a successful
  // deletion.
  if (!r.ok()) return WriteOutcome(c, E, r);
  // The manager has deleted it: the next read must not find the cached copy.
  CacheDrop(WorkspaceKey(w->id));
  WriteEmpty(c);
}

void WorkspaceViews::EditMembers(http::Context& c, const WorkspaceScope& s) {
  const ErrorTable& E = *s.errors;
  Body b;
  if (!BindOrAnswer(c, E, &b)) return;
  MembersChange change;
  if (auto st = json::FromValue(b.fields, change); !st.ok())
    return WriteError(c, E(kInvalidParam).With(st.error().message));
  auto w = workspaces_->GetByID(c.req.Param("id"));
  if (!w.ok()) {
    if (IsNotFound(w.error())) return WriteError(c, E(kWorkspaceNotExist));
    return WriteError(c, E(kInternal).With(w.error().message));
  }
  if (s.company_console() && w->company_id != s.caller->company_id) return WriteError(c, E(kNotFound));
  // One hit refuses the whole change: with creator u1, removing [u2, u1] leaves u2 in place too,
  // because nothing has been sent yet.
  for (const auto& id : change.remove)
    if (id == w->creater_id) return WriteError(c, E(kCreaterNotRemovable));
  for (const auto& id : change.add) {
    auto u = users_->GetByID(id);
    if (!u.ok()) {
      if (IsNotFound(u.error())) return WriteError(c, E(kUserNotExist));
      return WriteError(c, E(kInternal).With(u.error().message));
    }
    // A workspace holds only users of its own company.
    if (u->company_id != w->company_id)
      return WriteError(
          c, E(kInvalidParam).With("user id " + id + " is not in the same company(" + w->company_id + ")"));
  }
  // A user to be removed only has to exist; the company is not compared as it is for added users.
  for (const auto& id : change.remove) {
    auto u = users_->GetByID(id);
    if (!u.ok()) {
      if (IsNotFound(u.error())) return WriteError(c, E(kUserNotExist));
      return WriteError(c, E(kInternal).With(u.error().message));
    }
    // Asked for this user in this workspace. A single busy user refuses the entire change,
    // additions included.
    auto busy = workspaces_->CheckUserExistTransferTask(id, w->id);
    if (!busy.ok()) return WriteError(c, E(kInternal).With(busy.error().message));
    if (*busy) return WriteError(c, E(kPackageBeingDelivered));
  }
  rpc::HeaderMap headers;
  if (s.company_console()) headers = AuditHeaders(*s.caller, c.req);
  // Both lists travel in one call, which is made even when both are empty.
  auto r = mng_->EditWorkspaceMembers(s.company_console() ? &headers : nullptr, w->id, change.add, change.remove);
  if (!r.ok()) return WriteOutcome(c, E, r);
  WriteEmpty(c);
}

}  // namespace tarni::admin::console
