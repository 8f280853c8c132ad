#pragma once
// A workspace's default recipients and groups (part of the manager's Store; see store.h).
#include "manager/models/store_base.h"

namespace tarni::manager {

class GroupStore : public virtual StoreBase {
 public:
  Result<std::vector<UserInfoEx>> GetDefaultRecipients(const std::string& user_id, const std::string& project_id);
  Result<std::vector<std::string>> GetRecipientsOwner(const std::string& project_id);
  Result<std::vector<std::string>> GetGroupsAll(const std::string& project_id);
  // 0 may apply; -1 the owner is no member; -2 unknown user; -3 a receiver already listed.
  Result<int> ChkUpdateDefaultRecipients(const std::string& project_id, const std::string& user_id,
                                         const SetDefaultRecipientsReq& req);
  Status UpdateDefaultRecipients(const std::string& user_id, const std::string& project_id,
                                 const SetDefaultRecipientsReq& req);
  Result<std::string> SaveGroup(const CreateGroupReq& req, const std::string& user_id);
  Result<GetGroupsRsp> GetGroups(const std::string& user_id, const GroupListQuery& q);
  Result<std::optional<Group>> GetGroup(const std::string& user_id, const std::string& group_id, const GroupQuery& q);
  Status UpdateGroup(const std::string& user_id, const std::string& group_id, const SetGroupReq& req);
  // 0 may apply; -1 the owner is no member; -3 an added user is no member;
  // -4 an added user is in the group already.
  Result<int> ChkUpdateGroupMembers(const std::string& group_id, const std::string& project_id,
                                    const std::string& user_id, const SetGroupMembersReq& req);
  Status UpdateGroupMembers(const std::string& group_id, const SetGroupMembersReq& req);
  Status RemoveGroup(const std::string& group_id);

 protected:
  GroupStore() = default;
};

}  // namespace tarni::manager
