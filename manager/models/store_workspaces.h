#pragma once
// Workspaces: creation, lists, changes and the removal of a whole
// workspace's rows (part of the manager's Store; see store.h).
#include "manager/models/store_base.h"

namespace tarni::manager {

class WorkspaceStore : public virtual StoreBase {
 public:
  Result<std::vector<Project>> GetProjectsbyCompanyID(const std::string& company_id);
  // SaveProject and UpdateProject test a workspace's storage quota against
  // its company's in the transaction that stores it, under a lock of the
  // company's row: kTooLarge when the company has not that much left (an
  // UpdateProject that does not raise the quota always passes).
  Result<Project> SaveProject(const CreateProjectReq& req, const std::string& user_id, const std::string& user_name,
                              const ServerConfig& config);
  Result<Page<Project>> GetProjects(const std::string& user_id, const ProjectListQuery& q);
  Result<std::optional<Project>> GetProject(const std::string& project_id, const ProjectQuery& q);
  // May set the request's zero segment and bandwidth fields to the server defaults.
  Status UpdateProject(SetProjectReq& req);
  Result<int64_t> GetProjectSize(const std::string& project_id);
  Result<bool> ChkProjectNameDuplicated(const std::string& company_id, const std::string& name);
  // True when no workspace was created by the user.
  Result<bool> ChkDeleteProject(const std::string& user_id);
  // True when the user has no unfinished upload.
  Result<bool> ChkDeletePackage(const std::string& user_id);
  Result<bool> ChkExistTransferTask(const std::string& user_id, const std::string& project_id);
  Status RemoveProject(const std::string& project_id);
  // RemoveProject, then the caches of its members, groups and recipient lists.
  Status DeleteWorkspaceRows(const std::string& project_id);
  // Drops the workspace lists of every member; the first failure.
  Status ClearCacheProjects(const std::string& project_id);

 protected:
  WorkspaceStore() = default;
};

}  // namespace tarni::manager
