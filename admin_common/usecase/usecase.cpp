/*
 * Passes user and workspace changes on to the manager and hands its outcome back without the
 * returned id. ClearUserData joins the parts: it lists workspaces from the repository, deletes
 * them through WorkspaceUseCase, and only then touches the security group.
 */
#include "admin_common/usecase/usecase.h"

#include "utils/utils/log/log.h"

namespace tarni::admin {

namespace {

CallOutcome Failed(const Error& e) {
  CallOutcome o;
  o.failure = e;
  return o;
}

// Moves the status and failure out of r and drops its value, so callers copy the new id out before
// calling it.
template <class T>
CallOutcome Without(rpc::Outcome<T>&& r) {
  CallOutcome o;
  o.rpc = std::move(r.rpc);
  o.failure = std::move(r.failure);
  return o;
}

}  // namespace

CallOutcome WorkspaceUseCase::CreateWorkspace(rpc::HeaderMap* headers, Workspace& w) {
  auto r = mng_->CreateWorkspace(headers, rpc::WorkspaceReq(w, w.creater_id));
  if (r.ok()) w.id = r.value;
  return Without(std::move(r));
}

CallOutcome WorkspaceUseCase::EditWorkSpace(rpc::HeaderMap* headers, const Workspace& w) {
  return mng_->EditWorkspace(headers, w.id, rpc::WorkspaceReq(w, ""));
}

CallOutcome WorkspaceUseCase::DeleteWorkspace(const std::string& ws_id) { return mng_->DeleteWorkspace(nullptr, ws_id); }

CallOutcome UserUseCase::CreateUser(rpc::HeaderMap* headers, rpc::CreateUserReq& req) {
  auto r = mng_->CreateUser(headers, req);
  if (r.ok()) req.id = r.value;
  return Without(std::move(r));
}

CallOutcome UserUseCase::ClearUserData(const User& user) {
  UserWorkspaceQuery q;
  // The limit and offset are both -1 here, and the loop below deletes whatever this one query
  // returns.
  q.type = 0;  // the workspaces he created
  q.base.limit = -1;
  q.base.offset = -1;
  auto created = workspaces_->repo().FindByUser(user.id, &q);
  if (!created.ok()) return Failed(created.error());
  for (const auto& m : created->items) {
    auto r = workspaces_->DeleteWorkspace(m.workspace_id);
    if (!r.ok()) {
      TLOG_ERROR << "clear user " << user.id << ": delete workspace " << m.workspace_id << ": "
                 << (r.rpc ? r.rpc->Text() : r.failure->message);
      return r;
    }
  }
  // A user with no group id skips this step and still succeeds.
  if (!user.sg_id.empty()) {
    if (auto st = groups_->DeleteMembers(user.sg_id, {user.id}); !st.ok()) return Failed(st.error());
  }
  return {};
}

}  // namespace tarni::admin
