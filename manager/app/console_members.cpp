// The console's members of a workspace and their permissions.
#include <string>
#include <vector>

#include "manager/app/audit.h"
#include "manager/app/console_kit.h"
#include "manager/models/keys.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/json/json.h"

namespace tarni::manager::app {
namespace {

constexpr const char* kTextMembers = "更新project成员。(管理员)";
constexpr const char* kTextPermission = "设置project内用户权限。";

// Both parts are optional and handled separately: a body may change the permission, the codes,
// both or neither.
struct ConsolePermissionReq {
  std::string user_id;
  std::optional<ProjectPermission> permission;
  std::optional<std::vector<std::string>> permission_codes;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("permission", s.permission);
    f("permission_codes", s.permission_codes);
  }
};

class Members : public ConsoleRoutes {
 public:
  using ConsoleRoutes::ConsoleRoutes;

  // Answers one list of codes per id in the users query, in the order of the ids. The lists carry
  // no user id, so the caller matches them by position; for that reason one unreadable or unknown
  // member fails the whole answer instead of being skipped.
  void MemberPermissions(http::Context& c) {
    const std::string project_id = c.req.Param("id");
    json::Value lists = json::Value::array();
    for (const auto& user_id : utils::config::SplitList(c.req.Query("users"))) {
      auto member = store().ChkGetMembers(project_id, user_id);
      if (!member.ok() || !member->has_value()) return Fail(c, 500, kErrInternal);
      auto codes = store().GetAllPermissions((*member)->role_id, user_id, project_id);
      if (!codes.ok()) return Fail(c, 500, kErrInternal);
      lists.push_back(std::move(*codes));
    }
    c.Json(200, json::Value{{"permission_codes", lists}}.dump());
  }

  // Adds and removes members in a fixed order: check the workspace and the named users, read the
  // lists the cache keys depend on, clear the caches, write, clear again, then log. An early
  // return before the write leaves the membership unchanged.
  void EditMembers(http::Context& c) {
    SetMemberReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    const std::string project_id = c.req.Param("id");
    auto project = store().GetProject(project_id, ProjectQuery{});
    if (!project.ok()) return Fail(c, 500, kErrProjectUnreadable);
    if (!project->has_value()) return Fail(c, 404, kErrNoProject);
    // The operator is no member: only the checks of the named users run.
    auto checked = store().ChkUpdateMember(project_id, "", req);
    if (!checked.ok()) return Fail(c, 500, kErrInternal);
    // The code selects the answer below, while removed is handed on to UpdateMember for the write.
    auto& [code, removed] = *checked;
    switch (code) {
      case 0: break;
      case -2: return Fail(c, 500, kErrNoUser);
      case -3:
      case -4: return Fail(c, 400, kErrBadParam);
      case -5: return Fail(c, 500, kErrCreatorRemoved);
      default: return Fail(c, 500, kErrInternal);
    }
    // The lists that name the leaving members, read before they go.
    const auto groups = store().GetGroupsAll(project_id);
    const auto owners = store().GetRecipientsOwner(project_id);
    if (!groups.ok() || !owners.ok()) return Fail(c, 500, kErrInternal);
    // The cached member lists go before the change (refused when they
    // cannot) and again after it.
    auto drop = [&]() -> Status {
      Status first = store().ClearCacheProjects(project_id);
      auto keep = [&first](Status st) {
        if (!st.ok() && first.ok()) first = st;
      };
      if (!req.add_users.empty()) keep(store().ProjectAddUserCacheClear(req.add_users, project_id));
      if (!req.remove_users.empty())
        keep(store().ProjectLeaveCacheClear(req.remove_users, project_id, *groups, *owners));
      return first;
    };
    if (auto st = drop(); !st.ok()) return Fail(c, 500, kErrInternal);
    if (auto st = store().UpdateMember(project_id, req, removed); !st.ok()) {
      // An added user who joined meanwhile: the answer of "already a member".
      if (st.error().Is(ErrorKind::kDuplicate)) return Fail(c, 400, kErrBadParam);
      return Fail(c, 500, kErrInternal);
    }
    // A reader may have refilled the caches from the old rows between the first clearing and the
    // write. A failure here answers 500 although the new membership is already stored, and no
    // activity row is written.
    if (auto st = drop(); !st.ok()) return Fail(c, 500, kErrInternal);
    LogOp row = AuditRow(c.req, kActionProjectMembers, kTextMembers);
    row.project_id = project_id;
    row.project_name = (*project)->name;
    SaveAudit(store(), row);
    Done(c);
  }

  // Changes one member's permission, codes or both, with the member's caches dropped before and
  // after the writes. The permission is written first because the codes are stored under the role
  // it leaves in force.
  void EditPermission(http::Context& c) {
    ConsolePermissionReq req;
    if (!json::Decode(c.req.body, req).ok() || req.user_id.empty()) return Fail(c, 400, kErrBadParam);
    const std::string project_id = c.req.Param("id");
    auto found = store().ChkGetMembers(project_id, req.user_id);
    // A member list that could not be read is no "not a member".
    if (!found.ok()) return Fail(c, 500, kErrPermissionStore);
    auto& member = *found;
    if (!member) return Fail(c, 403, kErrNotProjectMember);
    if (auto st = DropMemberCaches(project_id, req.user_id); !st.ok()) return Fail(c, 500, kErrPermissionStore);
    // Starts as the member's present role and is replaced once a new permission has been stored,
    // so codes sent alone keep the present role.
    int64_t role = member->role_id;
    if (req.permission) {
      const ProjectPermission& p = *req.permission;
      // Range checks: the role lies between kRoleCreator and kRoleMember, operation is 0 to 2, the
      // speed limits are not negative and is_hide is 0 or 1.
      if (p.role < kRoleCreator || p.role > kRoleMember || p.operation < 0 || p.operation > 2 ||
          p.upload_max_bps < 0 || p.download_max_bps < 0 || (p.is_hide != 0 && p.is_hide != 1))
        return Fail(c, 400, kErrBadParam);
      // The two refusals below keep the creator role where it is: nobody else can be given it, and
      // the creator cannot be moved to another role but may still have the other settings changed.
      const bool creator = member->role_id == kRoleCreator;
      if (req.permission->role == kRoleCreator && !creator) return Fail(c, 403, kErrCreatorRoleOnly);
      if (creator && req.permission->role != kRoleCreator) return Fail(c, 403, kErrCreatorRole);
      SetPermissionReq set{req.user_id, *req.permission, {}};
      if (auto st = store().UpdatePermission(project_id, set, *member); !st.ok()) return Fail(c, 500, kErrPermissionStore);
      role = req.permission->role;
    }
    // Stays at its default, which counts as success, when the body has no codes.
    Status codes_st;
    if (req.permission_codes)
      codes_st = store().UpdatePermissions(*store().db(), role, req.user_id, project_id, *req.permission_codes, true);
    // Runs before the codes' status is looked at, because the permission may already be stored
    // even if the codes failed, and the old cache entries must not outlast it.
    const Status dropped = DropMemberCaches(project_id, req.user_id);
    if (!codes_st.ok() || !dropped.ok()) return Fail(c, 500, kErrPermissionStore);
    LogOp row = AuditRow(c.req, kActionMemberPermissions, kTextPermission);
    row.project_id = project_id;
    row.to_user_id = member->id;
    row.to_user_name = member->name;
    SaveAudit(store(), row);
    Done(c);
  }

 private:
  // The cached member list, the workspace record and the member's own codes.
  Status DropMemberCaches(const std::string& project_id, const std::string& user_id) {
    // Tries every key even after a failure, so one bad delete does not leave the rest cached; the
    // first error is returned. The member's codes are cached under two keys, ending in 0 and 1,
    // and both have to go.
    Status first;
    for (const std::string& key :
         {keys::ProjectUsers(project_id), keys::Project(project_id),
          keys::GetKeyGetUserProjectPermissions(user_id, project_id, 0),
          keys::GetKeyGetUserProjectPermissions(user_id, project_id, 1)})
      if (auto st = cache::DoDel(key); !st.ok() && first.ok()) first = st;
    return first;
  }

};

}  // namespace

void InstallMemberRoutes(const http::RouterGroup& priv, const WebDeps& d) {
  // One object serves the three routes, and the bound handlers share its ownership. Both PUT
  // routes set their own body limit because they accept lists of users or codes.
  auto members = std::make_shared<Members>(d);
  priv.GET("/projects/:id/members", Bind(members, &Members::MemberPermissions));
  priv.PUT("/projects/:id/members", Bind(members, &Members::EditMembers), {.max_body_bytes = http::kListBodyBytes});
  priv.PUT("/projects/:id/members/permission", Bind(members, &Members::EditPermission),
           {.max_body_bytes = http::kListBodyBytes});
}

}  // namespace tarni::manager::app
