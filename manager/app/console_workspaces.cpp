// The console's workspaces: creation, change and (B6) deletion, which needs
// the transfer service's consent and its removal of the packages first.
#include <algorithm>
#include <optional>
#include <string>

#include "manager/app/audit.h"
#include "manager/app/console_kit.h"
#include "manager/models/keys.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"
#include "wire/transfer/records.h"

namespace tarni::manager::app {
namespace {

constexpr const char* kTextProjectCreated = "创建project";
constexpr const char* kTextProjectUpdated = "更新project ";
constexpr const char* kTextProjectDeleted = "删除project";
constexpr const char* kTransferPrivate = "/transfer_private/api/v1";

using BusyRsp = transfer::msg::ProjectBusyRsp;

class Workspaces : public ConsoleRoutes {
 public:
  using ConsoleRoutes::ConsoleRoutes;

  void CreateProject(http::Context& c) {
    CreateProjectReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    req.name = Trim(req.name);
    if (req.name.empty()) return Fail(c, 400, kErrProjectNameEmpty);
    if (req.zone_id.empty()) return Fail(c, 400, kErrProjectNoZone);
    for (const auto* v : {&req.pkg_expire, &req.pkg_expire_after_download, &req.max_segs_num, &req.min_seg_size,
                          &req.max_seg_size, &req.max_upload_bandwidth, &req.max_download_bandwidth,
                          &req.storage_quota})
      if (*v && **v < 0) return Fail(c, 400, kErrBadParam);
    if (req.allow_pkg_level_expiration && *req.allow_pkg_level_expiration != 0 &&
        *req.allow_pkg_level_expiration != 1)
      return Fail(c, 400, kErrBadParam);
    if (req.user_id.empty()) return Fail(c, 400, kErrBadParam);
    auto creator_read = store().GetUserInfo(req.user_id);
    if (!creator_read.ok()) return Fail(c, 500, kErrProjectStore);
    auto& creator = *creator_read;
    if (!creator) return Fail(c, 400, kErrBadParam);
    // The creator's cached workspace list goes before the insert (refused
    // when it cannot: it would not show the new workspace) and after it.
    if (auto st = cache::DoDel(keys::Projects(creator->id)); !st.ok()) return Fail(c, 500, kErrProjectStore);
    auto zones = store().GetZones(req.company_id);
    if (!zones.ok() && !zones.error().Is(utils::ErrorKind::kNotFound)) return Fail(c, 500, kErrProjectStore);
    if (!zones.ok()) return Fail(c, 400, kErrBadParam);
    auto zone = std::find_if(zones->zone_list.begin(), zones->zone_list.end(),
                             [&](const Zone& z) { return z.id == req.zone_id; });
    if (zone == zones->zone_list.end()) return Fail(c, 400, kErrBadParam);
    std::string company_name;
    if (!req.company_id.empty()) {
      auto company = store().GetCompanyById(req.company_id);
      if (!company.ok()) return Fail(c, 500, kErrProjectStore);
      if (!company->has_value()) return Fail(c, 400, kErrBadParam);
      company_name = (*company)->name;
    }
    auto config = store().GetServerConfig();
    if (!config.ok() || !config->has_value()) return Fail(c, 500, kErrServerConfig);
    // The company's storage quota is tested where the workspace is stored.
    auto project = store().SaveProject(req, creator->id, creator->name, **config);
    if (!project.ok()) {
      if (project.error().Is(ErrorKind::kTooLarge)) return Fail(c, 500, kErrCompanyStorage);
      if (project.error().Is(ErrorKind::kNotFound)) return Fail(c, 400, kErrBadParam);
      APPLOG_ERROR("POST projects: " << project.error().message);
      return Fail(c, 500, kErrProjectStore);
    }
    project->zone_name = zone->name;
    project->company_name = company_name;
    if (auto st = cache::DoDel(keys::Projects(creator->id)); !st.ok()) {
      APPLOG_ERROR("POST projects: the creator's cached list stays: " << st.error().message);
      return Fail(c, 500, kErrProjectStore);
    }
    LogOp row = AuditRow(c.req, kActionProjectCreated, kTextProjectCreated);
    row.project_id = project->id;
    row.project_name = project->name;
    SaveAudit(store(), row);
    c.Json(200, json::Value{{"project", json::ToValue(*project)}}.dump());
  }

  void EditProject(http::Context& c) {
    SetProjectReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    req.project_id = c.req.Param("id");
    auto project = store().GetProject(req.project_id, ProjectQuery{});
    if (!project.ok()) return Fail(c, 500, kErrProjectUnreadable);
    if (!project->has_value()) return Fail(c, 404, kErrNoProject);
    // The zone of a workspace never changes: its files lie there.
    if (req.zone_id && !req.zone_id->empty() && *req.zone_id != (*project)->zone_id) return Fail(c, 400, kErrBadParam);
    req.zone_id.reset();
    if (req.name) {
      req.name = Trim(*req.name);
      if (req.name->empty()) return Fail(c, 400, kErrBadParam);
    }
    for (const auto* v : {&req.pkg_expire, &req.pkg_expire_after_download, &req.max_segs_num, &req.min_seg_size,
                          &req.max_seg_size, &req.max_upload_bandwidth, &req.max_download_bandwidth,
                          &req.storage_quota})
      if (*v && **v < 0) return Fail(c, 400, kErrBadParam);
    if (auto config = store().GetServerConfig(); !config.ok() || !config->has_value())
      return Fail(c, 500, kErrServerConfig);
    // The cached copies go before the change (refused when they cannot) and again after it.
    if (auto st = DropProjectCaches(req.project_id); !st.ok()) return Fail(c, 500, kErrProjectStore);
    if (auto st = store().UpdateProject(req); !st.ok()) {
      // A raised storage quota is tested against the company's where it is stored.
      if (st.error().Is(ErrorKind::kTooLarge)) return Fail(c, 500, kErrCompanyStorage);
      APPLOG_ERROR("PUT projects/" << req.project_id << ": " << st.error().message);
      return Fail(c, 500, kErrProjectStore);
    }
    if (auto st = DropProjectCaches(req.project_id); !st.ok()) return Fail(c, 500, kErrProjectStore);
    LogOp row = AuditRow(c.req, kActionProjectUpdated, kTextProjectUpdated);
    row.project_id = req.project_id;
    row.project_name = req.name.value_or((*project)->name);
    SaveAudit(store(), row);
    Done(c);
  }

  // B6: the transfer service first says whether a package of the workspace
  // moves, then removes the packages; only after that do the rows go, so a
  // failure at any step leaves the workspace to be deleted again.
  void DeleteProject(http::Context& c) {
    const std::string& id = c.req.Param("id");
    if (id.empty()) return Fail(c, 400, kErrBadParam);
    auto found = store().GetProject(id, ProjectQuery{});
    if (!found.ok()) {
      APPLOG_ERROR("workspace " << id << ": " << found.error().message);
      return Fail(c, 500, kErrProjectUnreadable);
    }
    // Stored ids are object ids; anything else cannot name a stored workspace
    // and never reaches a URL.
    if (!found->has_value() || !keys::IsObjectId(id)) return Fail(c, 404, kErrNoProject);
    const manager::Project& project = **found;
    LogOp row = AuditRow(c.req, kActionProjectDeleted, kTextProjectDeleted);
    // The cached workspace and member list go before anything is removed: a
    // Redis that cannot drop them refuses the deletion (they would keep the
    // workspace and its members alive for their callers).
    for (const std::string& key : {keys::Project(id), keys::ProjectUsers(id)})
      if (auto st = cache::DoDel(key); !st.ok()) {
        APPLOG_ERROR("workspace " << id << ": cached copies cannot be dropped: " << st.error().message);
        return Fail(c, 500, kErrStoreDelete);
      }

    const std::string base = d_.transfer_url + kTransferPrivate + "/project/" + id;
    auto busy = TransferCall("GET", base + "/busy", nullptr);
    if (!busy) return Fail(c, 500, kErrTransferUnreachable);
    BusyRsp b;
    if (busy->status != 200 || !json::Decode(busy->body, b).ok()) {
      APPLOG_ERROR("busy check of workspace " << id << ": transfer service answered " << busy->status);
      return Fail(c, 500, kErrTransferUnreachable);
    }
    if (b.busy) return Fail(c, 500, kErrProjectBusy);

    const std::string body =
        json::Value{{"operator_id", row.operator_id}, {"project", json::ToValue(project)}}.dump();
    auto removed = TransferCall("DELETE", base, &body);
    if (!removed) return Fail(c, 500, kErrTransferUnreachable);
    if (removed->status != 200) {
      APPLOG_ERROR("packages of workspace " << id << " not removed: transfer service answered " << removed->status
                                            << " " << removed->body);
      auto answer = json::Value::parse(removed->body, nullptr, false);
      // A transfer that started in between is refused by the transfer service itself.
      if (answer.is_object() && answer.value("errno", 0) == kErrProjectBusy) return Fail(c, 500, kErrProjectBusy);
      return Fail(c, 500, kErrTransferUnreachable);
    }
    if (auto st = store().DeleteWorkspaceRows(id); !st.ok()) {
      APPLOG_ERROR("rows of workspace " << id << " not removed: " << st.error().message);
      return Fail(c, 500, kErrStoreDelete);
    }
    row.project_id = project.id;
    row.project_name = project.name;
    row.operation_at = NowUnix();  // the time of the deletion, not of the request
    SaveAudit(store(), row);
    c.Json(200, "{}");
  }

 private:
  // A call to the transfer service's private API; none (logged) when it
  // could not be made.
  std::optional<http::ClientResponse> TransferCall(const char* method, const std::string& url,
                                                   const std::string* body) {
    http::HeaderMap h;
    http::AddServiceKey(h, d_.service_key);
    auto rsp = http::CallJSONText(method, url, body, &h, d_.transfer_timeout);
    if (!rsp.ok()) {
      APPLOG_ERROR("transfer service " << method << " " << url << ": " << rsp.error().message);
      return std::nullopt;
    }
    return std::move(*rsp);
  }

  // The cached workspace record and every member's workspace list.
  Status DropProjectCaches(const std::string& project_id) {
    Status first = cache::DoDel(keys::Project(project_id));
    if (auto st = store().ClearCacheProjects(project_id); !st.ok() && first.ok()) first = st;
    return first;
  }

};

}  // namespace

void InstallWorkspaceRoutes(const http::RouterGroup& priv, const WebDeps& d) {
  auto workspaces = std::make_shared<Workspaces>(d);
  priv.POST("/projects", Bind(workspaces, &Workspaces::CreateProject), {.max_body_bytes = http::kListBodyBytes});
  priv.PUT("/projects/:id", Bind(workspaces, &Workspaces::EditProject), {.max_body_bytes = http::kListBodyBytes});
  priv.DELETE("/projects/:id", Bind(workspaces, &Workspaces::DeleteProject));
}

}  // namespace tarni::manager::app
