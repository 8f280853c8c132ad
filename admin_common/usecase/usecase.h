#pragma once
// The user and workspace use cases both consoles share. Users and
// workspaces live in the manager's tables: they are created and changed
// through its private API and only read here.
//
// Outcomes are those of the manager client: `rpc` when the manager answered
// with another status than 200 (its status and errno reach the console's
// answer), `failure` for transport, time-out and database errors.
#include <memory>

#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/infras/rpc/rpc.h"

namespace tarni::admin {

using CallOutcome = rpc::Outcome<rpc::Nothing>;

class WorkspaceUseCase {
 public:
  WorkspaceUseCase(std::shared_ptr<IWorkspaceRepo> repo, std::shared_ptr<rpc::ManageRPC> mng)
      : repo_(std::move(repo)), mng_(std::move(mng)) {}
  // On success w.id holds the new workspace's id.
  CallOutcome CreateWorkspace(rpc::HeaderMap* headers, Workspace& w);
  CallOutcome EditWorkSpace(rpc::HeaderMap* headers, const Workspace& w);
  // Asks the manager to delete the workspace.
  CallOutcome DeleteWorkspace(const std::string& ws_id);
  IWorkspaceRepo& repo() { return *repo_; }

 private:
  std::shared_ptr<IWorkspaceRepo> repo_;
  std::shared_ptr<rpc::ManageRPC> mng_;
};

class UserUseCase {
 public:
  UserUseCase(std::shared_ptr<IUserRepo> repo, std::shared_ptr<rpc::ManageRPC> mng,
              std::shared_ptr<WorkspaceUseCase> workspaces, std::shared_ptr<ISecurityGroupRepo> groups)
      : repo_(std::move(repo)), mng_(std::move(mng)), workspaces_(std::move(workspaces)), groups_(std::move(groups)) {}
  // On success req.id holds the new user's id; on failure req is unchanged.
  CallOutcome CreateUser(rpc::HeaderMap* headers, rpc::CreateUserReq& req);
  // Before a user moves to another company: the workspaces he created are
  // deleted through the manager in the order listed (the first refusal
  // stops there; those deleted before it stay deleted), then he leaves his
  // security group. Nothing done is undone on a later failure.
  CallOutcome ClearUserData(const User& user);

 private:
  std::shared_ptr<IUserRepo> repo_;
  std::shared_ptr<rpc::ManageRPC> mng_;
  std::shared_ptr<WorkspaceUseCase> workspaces_;
  std::shared_ptr<ISecurityGroupRepo> groups_;
};

}  // namespace tarni::admin
