#pragma once
// Members' settings and notification addresses, invitations, package
// download links and the workspace's activity log (part of the manager's Store; see store.h).
#include "manager/models/store_base.h"

namespace tarni::manager {

class SettingsStore : public virtual StoreBase {
 public:
  // None when the user is a member of no workspace.
  Result<std::optional<ProjectSettings>> GetSettingEvents(const std::string& user_id);
  Status UpdateSettingEvents(const std::string& user_id, const SetSettingsEventsReq& change);
  Status UpdateDefaultNotification(const std::string& user_id, const UpdateDefaultNotificationReq& change);
  // None when the user is a member of no workspace.
  Result<std::optional<ProjectDefaultNotificationUserInfo>> GetDefaultNotification(const std::string& user_id);
  Status ProjectLeaveCacheClear(const std::vector<std::string>& user_ids, const std::string& project_id,
                                const std::vector<std::string>& group_ids, const std::vector<std::string>& owner_ids);
  Status ProjectAddUserCacheClear(const std::vector<std::string>& user_ids, const std::string& project_id);
  // -1 no invitation; 0 no account; -2 already a member; -3 an account that
  // is no member. User records in the answer carry no password digest.
  Result<std::pair<int, std::optional<InviteInfo>>> ChkInvite(const std::string& code);
  std::pair<int, Status> AddProjectInviteRecord(const std::string& project_id, const std::string& user_id,
                                                const std::string& email);
  Result<Page<ProjectInviteRecord>> GetProjectInviteRecord(const std::string& project_id, const std::string& user_id,
                                                           int64_t page_size, int64_t page_num);
  // 0 and the record; -1 no such link; -2 package deleted; -3 download job
  // missing or disabled; -4 the recipient is no member any more.
  Result<std::pair<int, std::optional<PkgDownload>>> GetPkgInfoByToken(const std::string& token);
  // The download link record of one recipient (tm_tkpd<token>) and the
  // recipients of a package (tm_urpd<package id>), 604800 s each.
  Status CachePkgDownload(const std::string& token, const PkgDownload& record);
  Status CacheDownloadUsers(const std::string& package_id, const DownloadUser& users);
  Result<Page<LogOp>> GetProjectLogData(const ProjectLogQuery& q);

 protected:
  SettingsStore() = default;
};

}  // namespace tarni::manager
