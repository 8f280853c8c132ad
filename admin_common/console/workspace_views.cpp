/*
 * Serves the workspaces and their members to both consoles: lists and single reads come from the
 * repositories, while every change is tested here and then carried out by the manager. A handler
 * reads the body or paging, finds the workspace through Scoped, which also keeps a company console
 * inside its own company, and runs its checks before the one manager call that changes anything.
 * Workspace creation and edits go through the use case, deletion and member changes straight to
 * the manager client. Company console changes carry audit headers; the system console sends none.
 * Each failed step writes its reply and ends the handler, so no handler may write twice.
 */
#include "admin_common/console/workspace_views.h"

#include <algorithm>

#include "admin_common/console/data_records.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/manager_error.h"
#include "admin_common/console/replies.h"
#include "admin_common/console/scope.h"
#include "admin_common/console/zone_views.h"
#include "admin_common/domain/repos/order.h"
#include "admin_common/infras/repos/read_through.h"
#include "admin_common/infras/repos/db_repos.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

namespace {

// These codes are looked up in the scope's error table, so each console answers them with its own
// table's entry.
constexpr int64_t kWorkspaceNotExist = 300;
constexpr int64_t kCreaterNotRemovable = 176;
constexpr int64_t kPackageBeingDelivered = 299;
// The manager's refusal of a quota beyond what the company has left.
constexpr int64_t kManagerCompanyStorage = 291;
// Shared by the console's own storage test and by the manager's later refusal, so a client sees
// one text for both.
constexpr const char* kNoStorageLeft = "Insufficient remaining storage quota.";

// The members change body.
struct MembersChange {
  std::vector<std::string> add, remove;
  TARNI_JSON(s, f) {
    f("add", s.add);
    f("remove", s.remove);
  }
};

// The creation body: the workspace's keys and the creator's user id.
struct CreateBody {
  // The creator is taken from "user_id"; Create copies it over whatever creator the workspace keys
  // held.
  Workspace w;
  std::string user_id;
  TARNI_JSON(s, f) {
    Workspace::DescribeCommon(s.w, f);
    f("user_id", s.user_id);
  }
};

// The edit body: an empty text or an absent number leaves the value as it is.
struct EditBody {
  // Because an empty text means no change, a client cannot clear a description by sending "". The
  // optional numbers do tell 0 from absent: a "pkg_expire" of 0 is stored as 0.
  std::string name, description, creater_id, zone_id, pic_url;
  std::optional<int64_t> pkg_expire, pkg_expire_after_download, max_segs_num, save_mode;
  std::optional<bool> allow_pkg_level_expiration;
  std::optional<int64_t> min_seg_size, max_seg_size, max_upload_bandwidth, max_download_bandwidth, storage_quota;
  TARNI_JSON(s, f) {
    f("name", s.name);
    f("description", s.description);
    f("creater_id", s.creater_id);
    f("zone_id", s.zone_id);
    f("pic_url", s.pic_url);
    f("pkg_expire", s.pkg_expire);
    f("pkg_expire_after_download", s.pkg_expire_after_download);
    // The key has "segs" where the workspace field it ends up in is max_seg_num.
    f("max_segs_num", s.max_segs_num);
    f("save_mode", s.save_mode);
    f("allow_pkg_level_expiration", s.allow_pkg_level_expiration);
    f("min_seg_size", s.min_seg_size);
    f("max_seg_size", s.max_seg_size);
    f("max_upload_bandwidth", s.max_upload_bandwidth);
    f("max_download_bandwidth", s.max_download_bandwidth);
    f("storage_quota", s.storage_quota);
  }
};

// The one-member change body; each part optional.
struct PermissionChange {
  std::optional<int64_t> role, operation, upload_max_bps, download_max_bps;
  std::optional<bool> is_hide;
  TARNI_JSON(s, f) {
    f("role", s.role);
    f("operation", s.operation);
    f("upload_max_bps", s.upload_max_bps);
    f("download_max_bps", s.download_max_bps);
    f("is_hide", s.is_hide);
  }
  // Tests presence, not value: a role of 0 or an is_hide of false is a change and counts.
  bool Any() const { return role || operation || upload_max_bps || download_max_bps || is_hide; }
};
struct MemberChange {
  std::optional<PermissionChange> permission;
  // Kept as a raw value only so that EditMember can see whether the client tried to change it.
  std::optional<json::Value> setting;
  // Absent and empty differ: absent sends null to the manager, while an empty list is sent as a
  // list with no codes.
  std::optional<std::vector<std::string>> permission_codes;
  TARNI_JSON(s, f) {
    f("permission", s.permission);
    f("setting", s.setting);
    f("permission_codes", s.permission_codes);
  }
};

// A failed manager call with the kind of the manager's answer.
void WriteOutcome(http::Context& c, const ErrorTable& E, const rpc::Outcome<rpc::Nothing>& r) {
  WriteError(c, ManagerError(E, r));
}

// The outcome of a change that sets a workspace's quota. The console tests
// the company's storage before it asks; the manager tests it again where it
// stores the quota, under a lock of the company. Its refusal means that
// another change took the room in between: the console's own answer.
void WriteQuotaOutcome(http::Context& c, const ErrorTable& E, const rpc::Outcome<rpc::Nothing>& r) {
  // Only an answer from the manager with this code is translated. A call that failed without such
  // an answer, or any other code, takes the general path.
  if (r.rpc && r.rpc->code == kManagerCompanyStorage) return WriteError(c, E(kInvalidParam).With(kNoStorageLeft));
  WriteOutcome(c, E, r);
}

template <class T>
ojson Encoded(const T& v) {
  return ojson::parse(json::Encode(v));
}

// The router names a shared path segment after the first route that used
// it: the one-member routes find the workspace id under "id".
std::string WorkspaceParam(const http::Context& c) {
  // "ws_id" is tried first, so the one-member handlers find the id under whichever name the router
  // kept.
  std::string id = c.req.Param("ws_id");
  return id.empty() ? c.req.Param("id") : id;
}

// The company console leaves absent values out of its records; the system console writes them as
// null.
Absent AbsentOf(const ConsoleScope& s) { return s.company_console() ? Absent::kOmit : Absent::kNull; }

// A key the member list may be ordered by: a name key, a join-time key, or a
// column of the membership or the user table ("-" first: descending).
bool MemberOrderKeyOk(const std::string& key) {
  if (key.find("name") != std::string::npos || key.find("create_at") != std::string::npos) return true;
  return ValidateOrderKeys(WorkspaceMembersOrderRule(), {key}).ok() || ValidateOrderKeys(UserOrderRule(), {key}).ok();
}

// A key the workspace list may be ordered by.
bool WorkspaceOrderKeyOk(const std::string& key) {
  const std::string bare = !key.empty() && key.front() == '-' ? key.substr(1) : key;
  if (bare.find("members_num") != std::string::npos || bare.find("packages_num") != std::string::npos) return true;
  return ValidateOrderKeys(WorkspaceOrderRule(), {key}).ok();
}

}  // namespace

// Names the acting administrator and his address to the manager. Each header holds a list of
// values, here always one. Callers build this only in the company console, since the system
// console has no caller to name.
rpc::HeaderMap AuditHeaders(const User& caller, const http::Request& req) {
  rpc::HeaderMap h;
  h["company_id"] = {caller.company_id};
  h["operator_id"] = {caller.id};
  h["operator_name"] = {caller.user_name};
  h["X-Real-IP"] = {ClientIp(req)};
  return h;
}

// The manager client is held by plain pointer and the use case's shared pointer does not keep it
// alive, so the client must outlive this object. The use case is built from r_, not from the
// moved-from argument, which requires r_ to be declared before uc_ in the class.
WorkspaceViews::WorkspaceViews(WorkspaceRepos repos, rpc::ManageRPC* mng)
    : r_(std::move(repos)),
      mng_(mng),
      // The use case shares the console's manager client without owning it.
      uc_(r_.workspaces, std::shared_ptr<rpc::ManageRPC>(std::shared_ptr<void>(), mng)) {}

// Returns a copy of the workspace, or nothing once the error reply is written. A missing id is
// answered with kWorkspaceNotExist, while a workspace of another company gets `other`, which each
// handler chooses.
std::optional<Workspace> WorkspaceViews::Scoped(http::Context& c, const ConsoleScope& s, const std::string& id,
                                                const ConsoleError& other) {
  const ErrorTable& E = *s.errors;
  auto w = r_.workspaces->GetByID(id);
  if (!w.ok()) {
    if (IsNotFound(w.error())) WriteError(c, E(kWorkspaceNotExist));
    else WriteError(c, E(kInternal).With(w.error().message));
    return std::nullopt;
  }
  // The console kind is tested first because the system console has no caller to dereference.
  if (s.company_console() && w->company_id != s.caller->company_id) {
    WriteError(c, other);
    return std::nullopt;
  }
  return *w;
}

// ------------------------------------------------------------------ workspaces

void WorkspaceViews::List(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  WorkspaceQuery q;
  if (!ReadPage(c, &q.base)) return;
  // The company console ignores the "company" parameter and lists its own company; only the system
  // console may choose one.
  q.company_id = s.company_console() ? s.caller->company_id : c.req.Query("company");
  q.filter = c.req.Query("filter");
  if (const std::string& order = c.req.Query("order_by"); !order.empty()) {
    if (!WorkspaceOrderKeyOk(order)) return WriteError(c, E(kInvalidParam).With("invalid param"));
    q.base.orders = {order};
  }
  auto page = r_.workspaces->Find(&q);
  if (!page.ok()) return WriteError(c, E(kInternal).With(page.error().message));

  // The flags are read once, before the loop. Each one that is on costs a repository call per row:
  // a page of 20 workspaces with all four makes 80 calls.
  const bool with_creater = ParseFlag(c.req.Query("with_creater")), with_zone = ParseFlag(c.req.Query("with_zone")),
             with_stat = ParseFlag(c.req.Query("with_stat")), with_company = ParseFlag(c.req.Query("with_company"));
  const char* company_warning = s.company_console() ? "[GetWorkspaces] get workspace company error = "
                                                    : "[GetWorkspaces] get company by id error = ";
  ojson items = ojson::array();
  for (const auto& w : page->items) {
    // A failed lookup leaves its part empty and never fails the list.
    WorkspaceParts parts;
    if (with_creater) {
      // The creator is shown without his security group, which is not looked up here.
      if (auto u = r_.users->GetByID(w.creater_id); u.ok()) parts.creater = NewUser(*u, std::nullopt, AbsentOf(s));
      else TLOG_WARNING << "[GetWorkspaces] get workspace creater error = " << u.error().message;
    }
    if (with_zone) {
      if (auto z = r_.zones->GetById(w.zone_id); z.ok()) parts.zone = ZoneReply(*z, std::nullopt, false);
      else TLOG_WARNING << "[GetWorkspaces] get workspace zone error = " << z.error().message;
    }
    if (with_stat) {
      if (auto st = r_.workspaces->GetStat(w.id); st.ok()) parts.stat = Encoded(*st);
      else TLOG_WARNING << "[GetWorkspaces] get workspace stat error = " << st.error().message;
    }
    if (with_company) {
      if (auto co = r_.companies->GetByID(w.company_id); co.ok()) parts.company = NewCompany(*co);
      else TLOG_WARNING << company_warning << co.error().message;
    }
    items.push_back(NewWorkspace(w, parts, AbsentOf(s)));
  }
  c.Json(200, ojson{{"total", page->total}, {"workspaces", std::move(items)}}.dump());
}

// Offers the same optional parts as the list except the company. As there, a failed part is logged
// and left out, and the workspace is still answered.
void WorkspaceViews::Get(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  auto w = Scoped(c, s, c.req.Param("id"), E(kNotFound));
  if (!w) return;
  const bool co = s.company_console();
  WorkspaceParts parts;
  if (ParseFlag(c.req.Query("with_creater"))) {
    if (auto u = r_.users->GetByID(w->creater_id); u.ok()) parts.creater = NewUser(*u, std::nullopt, AbsentOf(s));
    else TLOG_WARNING << (co ? "[GetWorkspace] get workspace creater error = " : "[GetWorkspace] get creater by id error = ")
                   << u.error().message;
  }
  if (ParseFlag(c.req.Query("with_zone"))) {
    if (auto z = r_.zones->GetById(w->zone_id); z.ok()) parts.zone = ZoneReply(*z, std::nullopt, false);
    else TLOG_WARNING << (co ? "[GetWorkspace] get workspace zone error = " : "[GetWorkspace] get zone by id error = ")
                   << z.error().message;
  }
  if (ParseFlag(c.req.Query("with_stat"))) {
    if (auto st = r_.workspaces->GetStat(w->id); st.ok()) parts.stat = Encoded(*st);
    else TLOG_WARNING << "[GetWorkspace] get workspace stat error = " << st.error().message;
  }
  c.Json(200, NewWorkspace(*w, parts, AbsentOf(s)).dump());
}

// The checks run in a fixed order and the first failure is the one reported, so moving one changes
// which error a client sees for a body with several faults. The manager is asked only after all
// have passed.
void WorkspaceViews::Create(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  Body b;
  if (!BindOrAnswer(c, E, &b)) return;
  CreateBody req;
  if (auto st = json::FromValue(b.fields, req); !st.ok())
    return WriteError(c, E(kInvalidParam).With(st.error().message));
  Workspace& w = req.w;
  auto invalid = [&](const char* text) { WriteError(c, E(kInvalidParam).With(text)); };

  if (s.company_console()) {
    // A company administrator may omit the company id and gets his own; naming another company is
    // refused rather than silently replaced.
    if (w.company_id.empty()) w.company_id = s.caller->company_id;
    if (w.company_id != s.caller->company_id) return invalid("company ids are not matched");
  } else {
    if (w.company_id.empty()) return invalid("comany id is empty!");
    // A company that does not exist is told apart from a failed read, so a database error is not
    // reported as a wrong id.
    if (auto co = r_.companies->GetByID(w.company_id); !co.ok())
      return WriteError(c, E(IsNotFound(co.error()) ? kCompanyNotExist : kDatabase));
  }
  if (w.name.empty()) return invalid("no name");
  if (req.user_id.empty()) return invalid("no user id");
  auto creator = r_.users->GetByID(req.user_id);
  if (!creator.ok()) {
    if (IsNotFound(creator.error())) return WriteError(c, E(kUserNotExist));
    return WriteError(c, E(kInternal).With(creator.error().message));
  }
  if (s.company_console()) {
    // A user of another company is answered exactly as a missing one, so the reply does not reveal
    // that he exists.
    if (creator->company_id != s.caller->company_id) return WriteError(c, E(kUserNotExist));
    if (creator->company_role == 0) return invalid("user insufficient permission");
  }
  // Set only after the user was found, and it replaces any creator the body's workspace keys
  // carried.
  w.creater_id = req.user_id;
  // Zero is refused as well, which also catches a body that leaves the quota at zero.
  if (w.storage_quota <= 0) return invalid("Storage quotas must be set.");
  // What is left is the company's quota minus what is already allocated. With a quota of 100 and
  // 70 allocated, a new workspace may take 30, but 31 is refused.
  auto allocated = r_.companies->GetStorageAllocated(w.company_id);
  if (!allocated.ok()) return WriteError(c, E(kDatabase).With(allocated.error().message));
  auto company = r_.companies->GetByID(w.company_id);
  if (!company.ok()) {
    if (IsNotFound(company.error())) return WriteError(c, E(kNotFound));
    return WriteError(c, E(kDatabase).With(company.error().message));
  }
  // The new quota may take exactly what is left.
  if (company->storage_quota - *allocated < w.storage_quota) return invalid(kNoStorageLeft);
  if (w.zone_id.empty()) return invalid("no zone id");
  if (s.company_console()) {
    // In the company console it is not enough that the zone exists: it must be among the company's
    // own zones.
    ZoneQuery zq;
    zq.company_id = w.company_id;
    auto zones = r_.companies->GetZones(&zq);
    if (!zones.ok()) return WriteError(c, E(kDatabase).With(zones.error().message));
    if (std::none_of(zones->items.begin(), zones->items.end(), [&](const Zone& z) { return z.id == w.zone_id; }))
      return invalid("Zone id not exist!");
  } else if (auto z = r_.zones->GetById(w.zone_id); !z.ok()) {
    if (IsNotFound(z.error())) return WriteError(c, E(kNotFound).With("zone:" + w.zone_id + " not found"));
    return WriteError(c, E(kDatabase));
  }

  // An id or creator name sent by the client is dropped. The read-back below uses w.id, so
  // CreateWorkspace has to put the new id into w.
  w.id.clear();
  w.creater_name.clear();
  rpc::HeaderMap headers;
  if (s.company_console()) headers = AuditHeaders(*s.caller, c.req);
  auto r = uc_.CreateWorkspace(s.company_console() ? &headers : nullptr, w);
  if (!r.ok()) return WriteQuotaOutcome(c, E, r);
  // Success is answered only once the workspace can be read back. If it cannot, nothing is undone
  // here, and the logged id is what identifies the workspace the manager made.
  if (auto back = r_.workspaces->GetByID(w.id); !back.ok()) {
    TLOG_ERROR << "workspace " << w.id << " created by the manager but not readable: " << back.error().message;
    return WriteError(c, E(kInternal).With("create workspace failed"));
  }
  WriteEmpty(c);
}

// Starts from the stored workspace, lays the sent values over it and sends the result. Every check
// finishes before the manager call, so a refused edit changes nothing.
void WorkspaceViews::Edit(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  Body b;
  if (!BindOrAnswer(c, E, &b)) return;
  EditBody req;
  if (auto st = json::FromValue(b.fields, req); !st.ok())
    return WriteError(c, E(kInvalidParam).With(st.error().message));
  auto found = Scoped(c, s, c.req.Param("id"), E(kNotFound));
  if (!found) return;
  // Changes go into this copy. The record in `found` must stay as read, because the quota test
  // below needs the old quota.
  Workspace w = *found;
  auto invalid = [&](const std::string& text) { WriteError(c, E(kInvalidParam).With(text)); };

  if (!req.name.empty()) w.name = req.name;
  if (!req.description.empty()) w.description = req.description;
  if (!req.pic_url.empty()) w.pic_url = req.pic_url;
  if (req.save_mode) w.save_mode = *req.save_mode;
  if (req.pkg_expire) w.pkg_expire = *req.pkg_expire;
  if (req.pkg_expire_after_download) w.pkg_expire_after_download = *req.pkg_expire_after_download;
  if (req.allow_pkg_level_expiration) w.allow_pkg_level_expiration = *req.allow_pkg_level_expiration;
  // The optional values are copied without a range test of their own here; only the storage quota
  // is checked below.
  if (req.max_segs_num) w.max_seg_num = *req.max_segs_num;
  if (req.max_seg_size) w.max_seg_size = *req.max_seg_size;
  if (req.min_seg_size) w.min_seg_size = *req.min_seg_size;
  if (req.max_download_bandwidth) w.max_download_bandwidth = *req.max_download_bandwidth;
  if (req.max_upload_bandwidth) w.max_upload_bandwidth = *req.max_upload_bandwidth;

  // The quota has a floor and a ceiling: no less than the bytes the workspace holds, and no more
  // than the company can still give. Without a quota in the body none of these reads is made.
  if (req.storage_quota) {
    const int64_t quota = *req.storage_quota;
    if (quota <= 0) return invalid("The storage quota must be greater than 0.");
    auto allocated = r_.companies->GetStorageAllocated(w.company_id);
    if (!allocated.ok()) return WriteError(c, E(kDatabase).With(allocated.error().message));
    auto stat = r_.workspaces->GetStat(w.id);
    if (!stat.ok()) return WriteError(c, E(kDatabase).With(stat.error().message));
    // Exactly the bytes held is allowed.
    if (quota < stat->total_size) return invalid("The storage quota cannot be smaller than the occupied quota.");
    // The allocated total already contains this workspace's old quota, so that is added back
    // first. With a company quota of 100, 90 allocated and an old quota of 30, up to 40 is
    // accepted and 41 refused.
    auto company = r_.companies->GetByID(w.company_id);
    if (!company.ok()) {
      if (IsNotFound(company.error())) return WriteError(c, E(kNotFound));
      return WriteError(c, E(kDatabase).With(company.error().message));
    }
    // The workspace's own current quota is free for its new one.
    if (company->storage_quota + found->storage_quota - *allocated < quota) return invalid(kNoStorageLeft);
    w.storage_quota = quota;
  }
  if (!req.creater_id.empty()) {
    auto u = r_.users->GetByID(req.creater_id);
    if (!u.ok()) {
      if (IsNotFound(u.error())) return WriteError(c, E(kUserNotExist));
      return invalid("invalid user id " + req.creater_id);
    }
    // The company console answers as if the user did not exist; the system console, which may see
    // all companies, gives the real reason.
    if (u->company_id != w.company_id) {
      if (s.company_console()) return WriteError(c, E(kUserNotExist));
      return invalid("user is not in same company");
    }
    // Sent to the manager, which keeps the creator of a workspace as it is.
    w.creater_id = req.creater_id;
  }
  // Here both consoles need a zone of the workspace's company, which is stricter than creation in
  // the system console.
  if (!req.zone_id.empty()) {
    ZoneQuery zq;
    zq.company_id = w.company_id;
    auto zones = r_.companies->GetZones(&zq);
    if (!zones.ok()) return WriteError(c, E(kDatabase).With(zones.error().message));
    if (std::none_of(zones->items.begin(), zones->items.end(), [&](const Zone& z) { return z.id == req.zone_id; }))
      return invalid("zone not exist!");
    w.zone_id = req.zone_id;
  }

  rpc::HeaderMap headers;
  if (s.company_console()) headers = AuditHeaders(*s.caller, c.req);
  // The record goes out whole, so fields the body did not mention carry the values read at the
  // start of this request.
  auto r = uc_.EditWorkSpace(s.company_console() ? &headers : nullptr, w);
  // A failed call returns before the cached copy is dropped, so the drop follows only a change the
  // manager reports as done.
  if (!r.ok()) return WriteQuotaOutcome(c, E, r);
  // The manager has changed it: the next read must not find the cached copy.
  CacheDrop(WorkspaceKey(w.id));
  WriteEmpty(c);
}

void WorkspaceViews::Delete(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  // Unlike the other handlers, a workspace of another company is answered as forbidden, with a
  // text that says why.
  auto w = Scoped(c, s, c.req.Param("id"), E(kForbidden).With("workspace is not allowed to delete"));
  if (!w) return;
  rpc::HeaderMap headers;
  if (s.company_console()) headers = AuditHeaders(*s.caller, c.req);
  // Uses the workspace's id as read, after the company test. Anything in the way of the deletion
  // is the manager's to refuse, and its answer is passed on by WriteOutcome.
  auto r = mng_->DeleteWorkspace(s.company_console() ? &headers : nullptr, w->id);
  if (!r.ok()) return WriteOutcome(c, E, r);
  // The manager has deleted it: the next read must not find the cached copy.
  CacheDrop(WorkspaceKey(w->id));
  WriteEmpty(c);
}

// ------------------------------------------------------------------ members

namespace {

// Workspace member record: "user", "permission", "setting", "join_at" and
// "permission_codes" (left out when empty).
ojson NewMember(const UserWorkspace& m, const std::vector<std::string>& codes, Absent absent) {
  // The user, permission and setting keys are always present and null when the part is missing;
  // only the codes may be absent as a key.
  ojson r = ojson::object();
  r["user"] = m.user ? NewUser(*m.user, std::nullopt, absent) : ojson(nullptr);
  r["permission"] = m.permission ? Encoded(*m.permission) : ojson(nullptr);
  r["setting"] = m.setting ? Encoded(*m.setting) : ojson(nullptr);
  r["join_at"] = UnixOf(m.join_at);
  if (!codes.empty()) r["permission_codes"] = codes;
  return r;
}

}  // namespace

void WorkspaceViews::Members(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  WorkspaceMembersQuery q;
  // Paging has three outcomes: an error, a page, or neither, in which case the query keeps its
  // default limit and offset. Only the system console is told what was wrong with the paging.
  if (auto p = GetPagination(c.req); p.error) {
    if (s.company_console()) return WriteError(c, E(kInvalidParam));
    return WriteError(c, E(kInvalidParam).With("getPagination error = " + p.error->Text()));
  } else if (p.page) {
    q.base.limit = p.page->Limit();
    q.base.offset = p.page->Offset();
  }
  auto w = Scoped(c, s, c.req.Param("id"), E(kNotFound));
  if (!w) return;
  q.filter = c.req.Query("filter");
  if (const std::string& order = c.req.Query("order_by"); !order.empty()) {
    if (!MemberOrderKeyOk(order)) return WriteError(c, E(kInvalidParam).With("invalid param"));
    q.base.orders = {order};
  }
  auto page = r_.workspaces->FindMembers(w->id, &q);
  if (!page.ok()) return WriteError(c, E(kInternal).With(page.error().message));
  // Collected in page order, because the manager's answer is matched to the members by position
  // and not by user id.
  std::vector<std::string> ids;
  for (const auto& m : page->items) ids.push_back(m.user_id);
  // One manager call for the whole page.
  std::vector<std::vector<std::string>> codes(ids.size());
  // An empty page makes no manager call; codes stays empty and the loop below does not run.
  if (!ids.empty()) {
    auto r = mng_->GetUsersPermissions(w->id, ids);
    // Both kinds of failure, an error answered by the manager and a call that failed, become an
    // internal error here: the list is not sent without its codes.
    if (r.rpc) return WriteError(c, E(kInternal).With(r.rpc->Text()));
    if (r.failure) return WriteError(c, E(kInternal).With(r.failure->message));
    // A shorter answer would make codes[i] below read past the end, and any other length could
    // give a member someone else's codes.
    if (r.value.size() != ids.size())
      return WriteError(c, E(kInternal).With("the manager answered " + std::to_string(r.value.size()) +
                                             " permission lists for " + std::to_string(ids.size()) + " members"));
    codes = std::move(r.value);
  }
  ojson members = ojson::array();
  for (size_t i = 0; i < page->items.size(); ++i) members.push_back(NewMember(page->items[i], codes[i], AbsentOf(s)));
  c.Json(200, ojson{{"total", page->total}, {"members", std::move(members)}}.dump());
}

// Every id in both lists is tested before the single manager call, so one bad id refuses the whole
// change and no part of it is sent.
void WorkspaceViews::EditMembers(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  Body b;
  if (!BindOrAnswer(c, E, &b)) return;
  MembersChange change;
  if (auto st = json::FromValue(b.fields, change); !st.ok())
    return WriteError(c, E(kInvalidParam).With(st.error().message));
  auto w = Scoped(c, s, c.req.Param("id"), E(kNotFound));
  if (!w) return;
  // Tested first, since it needs only the workspace already read. Removing the creator is refused
  // in both consoles.
  for (const auto& id : change.remove)
    if (id == w->creater_id) return WriteError(c, E(kCreaterNotRemovable));
  for (const auto& id : change.add) {
    auto u = r_.users->GetByID(id);
    if (!u.ok()) {
      if (IsNotFound(u.error())) return WriteError(c, E(kUserNotExist));
      return WriteError(c, E(kInternal).With(u.error().message));
    }
    // A workspace holds only users of its own company.
    if (u->company_id != w->company_id)
      return WriteError(
          c, E(kInvalidParam).With("user id " + id + " is not in the same company(" + w->company_id + ")"));
  }
  // A user to be removed must exist and must have no transfer task in this workspace. The first
  // busy one stops the request, including all additions.
  for (const auto& id : change.remove) {
    auto u = r_.users->GetByID(id);
    if (!u.ok()) {
      if (IsNotFound(u.error())) return WriteError(c, E(kUserNotExist));
      return WriteError(c, E(kInternal).With(u.error().message));
    }
    auto busy = r_.workspaces->CheckUserExistTransferTask(id, w->id);
    if (!busy.ok()) return WriteError(c, E(kInternal).With(busy.error().message));
    if (*busy) return WriteError(c, E(kPackageBeingDelivered));
  }
  rpc::HeaderMap headers;
  if (s.company_console()) headers = AuditHeaders(*s.caller, c.req);
  auto r = mng_->EditWorkspaceMembers(s.company_console() ? &headers : nullptr, w->id, change.add, change.remove);
  if (!r.ok()) return WriteOutcome(c, E, r);
  WriteEmpty(c);
}

void WorkspaceViews::Member(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  auto w = Scoped(c, s, WorkspaceParam(c), E(kNotFound));
  if (!w) return;
  // Being a user is not enough: without a membership in this workspace the answer is kNotFound.
  auto m = r_.workspaces->GetMember(w->id, c.req.Param("user_id"));
  if (!m.ok()) {
    if (IsNotFound(m.error())) return WriteError(c, E(kNotFound));
    return WriteError(c, E(kInternal).With(m.error().message));
  }
  // The codes are not asked from the manager here, so "permission_codes" is missing from this
  // record even for a member who has some.
  c.Json(200, NewMember(*m, {}, AbsentOf(s)).dump());
}

// Changes a member's permission, his codes or both in one manager call. The membership is read
// first, both to refuse a user who is not a member and to supply the values the body leaves out.
void WorkspaceViews::EditMember(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  Body b;
  if (!BindOrAnswer(c, E, &b)) return;
  MemberChange req;
  if (auto st = json::FromValue(b.fields, req); !st.ok())
    return WriteError(c, E(kInvalidParam).With(st.error().message));
  auto w = Scoped(c, s, WorkspaceParam(c), E(kNotFound));
  if (!w) return;
  const std::string user_id = c.req.Param("user_id");
  auto m = r_.workspaces->GetMember(w->id, user_id);
  if (!m.ok()) {
    if (IsNotFound(m.error())) return WriteError(c, E(kNotFound));
    return WriteError(c, E(kInternal).With(m.error().message));
  }
  // No manager call stores a member's notification settings: refused rather
  // than answered as if stored.
  if (req.setting && !req.setting->is_null() && !(req.setting->is_object() && req.setting->empty()))
    return WriteError(c, E(kInvalidParam).With("setting cannot be changed"));
  // An empty "permission" object counts as no change, like an absent one.
  const bool with_permission = req.permission && req.permission->Any();
  // A body with nothing to change, such as {} or {"setting": {}}, is answered as a success without
  // asking the manager.
  if (!with_permission && !req.permission_codes) return WriteEmpty(c);

  rpc::WorkspaceMemberPermission perm;
  if (with_permission) {
    // A member without a stored permission starts from default values. The conditional yields a
    // temporary, and the reference keeps it alive to the end of this block.
    const WorkspaceMemberPermission& now = m->permission ? *m->permission : WorkspaceMemberPermission{};
    const PermissionChange& p = *req.permission;
    // The manager gets a full permission, not a difference: with a stored role of 1 and an upload
    // limit of 500, a body with only an upload limit of 200 sends 200 together with role 1. The
    // values are placed by position, so their order must follow the fields of the rpc type; two
    // swapped numbers would still compile.
    perm = {p.operation.value_or(now.operation), p.upload_max_bps.value_or(now.upload_max_bps),
            p.download_max_bps.value_or(now.download_max_bps), p.is_hide.value_or(now.is_hide), p.role.value_or(now.role)};
  }
  rpc::HeaderMap headers;
  if (s.company_console()) headers = AuditHeaders(*s.caller, c.req);
  // Absent codes go out as null: the member's own grants stay as they are.
  auto r = mng_->EditWorkspacePermission(s.company_console() ? &headers : nullptr, w->id, user_id,
                                         with_permission ? &perm : nullptr,
                                         req.permission_codes ? &*req.permission_codes : nullptr);
  if (!r.ok()) return WriteOutcome(c, E, r);
  WriteEmpty(c);
}

void BindWorkspaceRoutes(RouteSet& g, std::shared_ptr<WorkspaceViews> views,
                         ScopeOf scope) {
  using V = WorkspaceViews;
  // Captures views and scope by value, so the lambda does not depend on this function's
  // parameters, and gives every route below the same scope handling.
  auto bind = [views, scope](void (V::*m)(http::Context&, const ConsoleScope&)) { return BindScoped(views, m, scope); };
  g.GET("/tarni/workspaces", bind(&V::List));
  g.POST("/tarni/workspaces", bind(&V::Create));
  g.GET("/tarni/workspaces/:id", bind(&V::Get));
  g.PUT("/tarni/workspaces/:id", bind(&V::Edit));
  g.DELETE("/tarni/workspaces/:id", bind(&V::Delete));
  g.GET("/tarni/workspaces/:id/members", bind(&V::Members));
  // This route has its own body limit, since the two id lists can be long.
  g.PUT("/tarni/workspaces/:id/members", bind(&V::EditMembers), {.max_body_bytes = http::kListBodyBytes});
  g.GET("/tarni/workspaces/:ws_id/members/:user_id", bind(&V::Member));
  // The last segment must stay named "user_id", as both one-member handlers read it under that
  // name.
  g.PUT("/tarni/workspaces/:ws_id/members/:user_id", bind(&V::EditMember));
}

}  // namespace tarni::admin::console
