// The removal of a whole workspace's rows with the caches that name it.
#include "manager/models/internal.h"
#include "manager/models/keys.h"
#include "manager/models/store_groups.h"
#include "manager/models/store_settings.h"
#include "manager/models/store_workspaces.h"

namespace tarni::manager {

using namespace internal;

Status WorkspaceStore::DeleteWorkspaceRows(const std::string& project_id) {
  // Who is affected is read before the rows go: their caches are dropped after.
  auto members = adb::DoQuery(db_, "select user_id from project_user where project_id = ?", project_id);
  if (!members.ok()) return Error::Make(members.error().kind, "members of workspace " + project_id + ": " +
                                                                  members.error().message);
  std::vector<std::string> user_ids;
  for (const auto& r : *members) user_ids.push_back(r[0]);
  auto owners = areas_.groups->GetRecipientsOwner(project_id);
  if (!owners.ok()) return owners.error();
  auto groups = areas_.groups->GetGroupsAll(project_id);
  if (!groups.ok()) return groups.error();
  if (auto st = RemoveProject(project_id); !st.ok()) return st;
  Status dropped = areas_.settings->ProjectLeaveCacheClear(user_ids, project_id, *groups, *owners);
  if (auto st = CacheDels({keys::Project(project_id), keys::ProjectUsers(project_id)}); !st.ok() && dropped.ok())
    dropped = st;
  return dropped;
}

}  // namespace tarni::manager
