#pragma once
// A workspace's members, their roles and permissions, invitations accepted
// and members leaving (part of the manager's Store; see store.h).
#include "manager/models/store_base.h"

namespace tarni::manager {

class MemberStore : public virtual StoreBase {
 public:
  // True when the member list is in the cache (found there or stored now);
  // false when the workspace has no member or the list could not be cached.
  Result<bool> cacheProjectUser(const std::string& project_id);
  // The member, or none when the user is no member of the workspace.
  Result<std::optional<UserInfo2>> ChkGetMembers(const std::string& project_id, const std::string& user_id);
  Result<std::optional<UserInfo2>> ChkGetMembersByDB(const std::string& project_id, const std::string& user_id);
  // 0 may apply; -1 caller no member or lacks 001003/001004; -2 unknown user;
  // -3 added user already a member; -4 removed user no member; -5 removed
  // user is the creator; -6 the caller removes himself. An empty `caller`
  // is an operator outside the workspace: the caller checks (-1, -6) are
  // skipped. A failed read is the error, never one of the codes.
  Result<std::pair<int, std::vector<ProjectUserA>>> ChkUpdateMember(const std::string& project_id,
                                                                    const std::string& caller,
                                                                    const SetMemberReq& req);
  // kDuplicate (nothing changed) when an added user is a member by then:
  // project_user holds one row per workspace and user.
  Status UpdateMember(const std::string& project_id, const SetMemberReq& req,
                      const std::vector<ProjectUserA>& removed);
  Status UpdatePermission(const std::string& project_id, const SetPermissionReq& req, UserInfo2& member);
  Result<Page<ProjectUser>> GetMembers(const std::string& project_id, const MemberListQuery& q);
  Result<Page<ProjectUser>> GetMembersWithNoHide(const std::string& viewer_id, const std::string& project_id,
                                                 const MemberListQuery& q);
  Result<PermissionCheck> ChkGetPermission(const std::string& user_id, const std::string& project_id,
                                           const std::string& target_id, const std::vector<std::string>& codes);
  // The role's permission rows; none when the role has none. The rows read
  // from the table are the answer also when they could not be cached.
  Result<std::optional<RolePermissions>> GetPermissionOfRole(int64_t role_id);
  Result<std::vector<std::string>> GetUserProjectPermissions(utils::db::Executor& db, const std::string& user_id,
                                                             const std::string& project_id, int64_t is_allowed,
                                                             bool use_cache);
  Status UpdateUserProjectPermission(utils::db::Executor& db, const std::string& user_id,
                                     const std::string& project_id, const std::string& code, int64_t is_allowed,
                                     bool purge);
  Status InsertUserProjectPermission(utils::db::Executor& db, const std::string& user_id,
                                     const std::string& project_id, int64_t role_id, const std::string& code,
                                     int64_t is_allowed, bool purge);
  Result<std::vector<std::string>> GetAllPermissions(int64_t role_id, const std::string& user_id,
                                                     const std::string& project_id);
  // Makes the user's allowed overrides equal `codes`, in one transaction.
  Status UpdatePermissions(utils::db::Database& db, int64_t role_id, const std::string& user_id,
                           const std::string& project_id, const std::vector<std::string>& codes, bool use_cache);
  // 0 and the member; -1 no member; -2 the creator (who cannot leave).
  Result<std::pair<int, std::optional<UserInfo2>>> ChkLeaveProject(const std::string& project_id,
                                                                   const std::string& user_id);
  Status UpdateLeaveProject(const std::string& project_id, const UserInfo2& member);
  // kDuplicate (nothing changed) when the user is a member already.
  Status InviteAccept(const std::string& project_id, const std::string& user_id);

  // The workspace's member list (one member when `user_id` is given) read
  // from the tables; the quota and workspace areas read it too.
  Result<ProjectUsers> ReadProjectUsers(const std::string& project_id, const std::string& user_id);

 protected:
  MemberStore() = default;
};

}  // namespace tarni::manager
