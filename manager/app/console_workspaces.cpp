#include "manager/app/private_console.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "manager/app/auth_source.h"
#include "manager/app/sign_in_counter.h"
#include "manager/login/authenticator.h"
#include "manager/models/keys.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"
#include "utils/utils/lock/redis_lock.h"
#include "utils/utils/thread/bounded_writer.h"

namespace tarni::manager::app {

namespace http = utils::http;
namespace json = utils::json;
namespace cache = appkit::cache;

namespace {

// Activity-log actions and texts of the console routes.
constexpr const char* kTextUserAdded = "管理员增加用户";
constexpr const char* kTextProjectCreated = "创建project";
constexpr const char* kTextProjectUpdated = "更新project ";
constexpr const char* kTextMembers = "更新project成员。(管理员)";
constexpr const char* kTextPermission = "设置project内用户权限。";
constexpr const char* kTextKicked = "踢出用户";
constexpr const char* kTextAdminLogin = "以管理员身份登陆";
constexpr const char* kTextAdminLoginFailed = "以管理员身份登陆失败";
constexpr const char* kEvKickout = "account_kickout";

void Done(http::Context& c) { c.Json(200, "{}"); }

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Characters of a UTF-8 text (continuation bytes are not counted).
size_t Chars(const std::string& s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

bool CharsIn(const std::string& s, size_t lo, size_t hi) {
  const size_t n = Chars(s);
  return n >= lo && n <= hi;
}

// Standard base64 with padding; false for anything else.
bool DecodeBase64(const std::string& text, std::string* out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string buf(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  buf.resize(len);
  *out = std::move(buf);
  return true;
}

std::string ClientIp(const http::Request& req) {
  const std::string& real = req.Header("X-Real-IP");
  return real.empty() ? req.remote_ip : real;
}

// The activity-log row of a console change: the operator of the audit
// headers, or "admin" without company when they are missing.
LogOp AuditRow(const http::Request& req, int64_t action, const std::string& details) {
  LogOp row;
  const std::string& op_id = req.Header("operator_id");
  const std::string& op_name = req.Header("operator_name");
  if (!op_id.empty() && !op_name.empty()) {
    row.operator_id = op_id;
    row.operator_name = op_name;
    row.company_id = req.Header("company_id");
  } else {
    row.operator_id = row.operator_name = "admin";
  }
  row.action = action;
  row.details = details;
  row.operation_at = NowUnix();
  row.ip = ClientIp(req);
  return row;
}

void Save(Store& store, const LogOp& row) {
  // SaveLog logs a refused row itself; the change stands without its row.
  (void)store.SaveLog(row);
}

void Del(const std::string& key) {
  if (auto st = cache::DoDel(key); !st.ok()) APPLOG_ERROR("cache delete failed: " << st.error().message);
}

// ---- request records read only here ----

struct PasswordReq {
  std::optional<std::string> user_id, password_new;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("password_new", s.password_new);
  }
};

struct EditUserReq {
  UpdateUserReq user;
  std::optional<std::string> language;
  TARNI_JSON(s, f) {
    f.Embed(s.user);
    f("language", s.language);
  }
};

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

struct AccountReq {
  std::string account;
  TARNI_JSON(s, f) { f("account", s.account); }
};

struct CompanyReq {
  std::string company_id;
  TARNI_JSON(s, f) { f("company_id", s.company_id); }
};

struct AdminLoginReq {
  std::string account, email, password, os_type, os_detail, token_salt;
  TARNI_JSON(s, f) {
    f("account", s.account);
    f("email", s.email);
    f("password", s.password);
    f("os_type", s.os_type);
    f("os_detail", s.os_detail);
    f("token_salt", s.token_salt);
  }
};

// The checks of a user's fields that creation and change share: 0 when
// they pass, else the error number (all with status 400).
int CheckUserFields(const std::optional<std::string>& account, const std::optional<std::string>& user_name,
                    const std::optional<std::string>& email, const std::optional<std::string>& mobile_phone,
                    const std::optional<int64_t>& role, const std::optional<int64_t>& company_role) {
  if (account && !CharsIn(*account, 1, 45)) return kErrBadParam;
  if (user_name && !CharsIn(*user_name, 1, 50)) return kErrBadParam;
  if (email && !CharsIn(*email, 1, 50)) return kErrBadParam;
  if (mobile_phone && Chars(*mobile_phone) > 45) return kErrBadParam;
  if (role && *role != 0 && *role != 1) return kErrBadParam;
  if (company_role && (*company_role < 0 || *company_role > 3)) return kErrBadParam;
  if (email && !appkit::IsEmail(*email)) return kErrNotEmail;
  return 0;
}

// The lock of the zone table, shared by every manager process: zone
// creations and edits hold it from the test that the host and the key are
// free until the zone is stored, so two of them cannot both find one host
// free. Short pauses between tries: a holder keeps it for two statements.
// Released when the holder goes (a failed release is logged by the lock).
class ZonesLock {
 public:
  static Result<std::unique_ptr<ZonesLock>> Take() {
    auto pool = cache::Get();
    if (!pool) return Error{ErrorKind::kClosed, 0, "no Redis pool"};
    auto lock = std::make_unique<utils::lock::RedisLock>(
        pool, keys::LockZones(), utils::lock::MutexOptions{.tries = 500, .retry_delay = std::chrono::milliseconds(20), .stop_on_store_error = true});
    if (auto st = lock->Lock(); !st.ok()) return st.error();
    return std::unique_ptr<ZonesLock>(new ZonesLock(std::move(lock)));
  }
  ~ZonesLock() { (void)lock_->Unlock(); }

 private:
  explicit ZonesLock(std::unique_ptr<utils::lock::RedisLock> lock) : lock_(std::move(lock)) {}
  std::unique_ptr<utils::lock::RedisLock> lock_;
};

// A zone record as the consoles send it, checked: 0 or the error number.
int CheckZoneFields(const std::optional<std::string>& name, const std::optional<std::string>& host,
                    const std::optional<std::string>& description, const std::optional<std::string>& secret_key,
                    const std::optional<int64_t>& zone_type) {
  if (name && !CharsIn(*name, 1, 50)) return kErrBadParam;
  if (host && !CharsIn(*host, 1, 50)) return kErrBadParam;
  if (description && description->size() > 100) return kErrBadParam;
  if (secret_key && (secret_key->size() < kMinZoneKeyBytes || !CharsIn(*secret_key, 1, 50))) return kErrBadParam;
  if (zone_type && (*zone_type < 0 || *zone_type > 2)) return kErrBadParam;
  return 0;
}

class Console {
 public:
  explicit Console(const WebDeps& d)
      : d_(d),
        background_({"console background", 100, utils::thread::WhenFull::kDrop},
                    [](std::function<void()>& job) {
                      job();
                      return utils::Status{};
                    }) {}

  Store& store() { return *d_.store; }

  // ---- users ----

  void CreateUser(http::Context& c) {
    NewUserReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    req.account = Trim(req.account);
    req.user_name = Trim(req.user_name);
    req.email = Trim(req.email);
    if (int e = CheckUserFields(req.account, req.user_name, req.email, req.mobile_phone, req.role, req.company_role);
        e == kErrBadParam)
      return Fail(c, 400, e);
    if (req.password.empty()) return Fail(c, 400, kErrPasswordShort);
    if (!appkit::IsEmail(req.email)) return Fail(c, 400, kErrNotEmail);
    if (!req.company_id.empty()) {
      auto company = store().GetCompanyById(req.company_id);
      if (!company.ok()) {
        APPLOG_ERROR("POST user: company " << req.company_id << ": " << company.error().message);
        return Fail(c, 500, kErrUserStore);
      }
      if (!company->has_value()) return Fail(c, 400, kErrNoCompany);
    }
    if (int e = Taken("", req.email, req.account); e != 0) return Fail(c, e == kErrAccountUsed ? 400 : 500, e);
    auto saved = store().SaveUser(req);
    if (!saved.ok()) {
      // The e-mail or the account was taken since the check: the unique keys refused it.
      if (saved.error().Is(utils::ErrorKind::kDuplicate)) return Fail(c, 400, kErrAccountUsed);
      return Fail(c, 500, kErrUserStore);
    }
    const std::string& id = *saved;
    LogOp row = AuditRow(c.req, kActionAdminAddedUser, kTextUserAdded);
    row.to_user_id = id;
    row.to_user_name = req.user_name;
    Save(store(), row);
    c.Json(200, json::Value{{"user_id", id}}.dump());
  }

  void EditUser(http::Context& c) {
    EditUserReq body;
    if (!json::Decode(c.req.body, body).ok()) return Fail(c, 400, kErrBadParam);
    UpdateUserReq& req = body.user;
    req.user_id = c.req.Param("user_id");
    for (auto* text : {&req.account, &req.user_name, &req.email})
      if (*text) **text = Trim(**text);
    if (int e = CheckUserFields(req.account, req.user_name, req.email, req.mobile_phone, req.role, req.company_role);
        e != 0)
      return Fail(c, 400, e);
    // A password set here follows the rule of the password route.
    if (req.password && Chars(*req.password) < kMinPasswordChars) return Fail(c, 400, kErrPasswordShort);
    auto read = store().GetUserInfo(req.user_id);
    if (!read.ok()) return Fail(c, 500, kErrUserStore);
    auto& user = *read;
    if (!user) return Fail(c, 500, kErrNoUser);
    if (req.company_id && !req.company_id->empty()) {
      auto company = store().GetCompanyById(*req.company_id);
      if (!company.ok()) return Fail(c, 500, kErrUserStore);
      if (!company->has_value()) return Fail(c, 400, kErrNoCompany);
    }
    const std::string email = req.email && *req.email != user->email ? *req.email : "";
    const std::string account = req.account && *req.account != user->account ? *req.account : "";
    if (int e = Taken(req.user_id, email, account); e != 0) return Fail(c, e == kErrAccountUsed ? 400 : 500, e);
    // Cached copies of the user go before the change (a Redis that cannot
    // drop them refuses it: they would keep answering the old record) and
    // again after it.
    if (auto st = store().RemoveUserInfoCache(req.user_id); !st.ok()) return Fail(c, 500, kErrUserStore);
    SessionsEnding changed = store().UpdateUser(req);
    if (!changed.stored.ok()) {
      (void)store().RemoveUserInfoCache(req.user_id);
      // As on creation: another user who took the e-mail or account since
      // the test (the unique key refused the write).
      if (changed.stored.error().Is(utils::ErrorKind::kDuplicate)) return Fail(c, 400, kErrAccountUsed);
      return Fail(c, 500, kErrUserStore);
    }
    if (body.language) {
      UpdateLanguageTimeZoneReq lang{*body.language, user->time_zone};
      if (auto st = store().UpdateLanguageTimeZone(lang, req.user_id); !st.ok()) {
        (void)store().RemoveUserInfoCache(req.user_id);
        return Fail(c, 500, kErrUserStore);
      }
    }
    const Status dropped = store().RemoveUserInfoCache(req.user_id);
    if (!changed.sessions.ok()) return Fail(c, 500, kErrPasswordStoredSessionsLive);
    if (!dropped.ok()) return Fail(c, 500, kErrUserStore);
    Done(c);
  }

  void EditPassword(http::Context& c) {
    PasswordReq req;
    if (!json::Decode(c.req.body, req).ok() || !req.user_id || !req.password_new || req.user_id->empty())
      return Fail(c, 400, kErrBadParam);
    if (Chars(*req.password_new) < kMinPasswordChars) return Fail(c, 400, kErrPasswordShort);
    auto user = store().GetUserInfo(*req.user_id);
    if (!user.ok()) return Fail(c, 500, kErrPasswordStore);
    if (!user->has_value()) return Fail(c, 500, kErrNoUser);
    // The sessions are listed in Redis: a Redis that cannot be reached now
    // refuses the change before the digest is written.
    if (auto st = cache::Ping(); !st.ok()) return Fail(c, 500, kErrPasswordStore);
    // The store ends every session and the client binding with it.
    SessionsEnding changed = store().UpdateUserPassword(*req.user_id, *req.password_new);
    const Status dropped = store().RemoveUserInfoCache(*req.user_id);
    if (!changed.stored.ok()) return Fail(c, 500, kErrPasswordStore);
    // Stored: the caller learns that the old sessions may still be live.
    if (!changed.sessions.ok()) return Fail(c, 500, kErrPasswordStoredSessionsLive);
    if (!dropped.ok()) return Fail(c, 500, kErrPasswordStore);
    Done(c);
  }

  // ---- workspaces ----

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
    Save(store(), row);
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
    Save(store(), row);
    Done(c);
  }

  // ---- members and permissions ----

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
    if (auto st = drop(); !st.ok()) return Fail(c, 500, kErrInternal);
    LogOp row = AuditRow(c.req, kActionProjectMembers, kTextMembers);
    row.project_id = project_id;
    row.project_name = (*project)->name;
    Save(store(), row);
    Done(c);
  }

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
    int64_t role = member->role_id;
    if (req.permission) {
      const ProjectPermission& p = *req.permission;
      if (p.role < kRoleCreator || p.role > kRoleMember || p.operation < 0 || p.operation > 2 ||
          p.upload_max_bps < 0 || p.download_max_bps < 0 || (p.is_hide != 0 && p.is_hide != 1))
        return Fail(c, 400, kErrBadParam);
      const bool creator = member->role_id == kRoleCreator;
      if (req.permission->role == kRoleCreator && !creator) return Fail(c, 403, kErrCreatorRoleOnly);
      if (creator && req.permission->role != kRoleCreator) return Fail(c, 403, kErrCreatorRole);
      SetPermissionReq set{req.user_id, *req.permission, {}};
      if (auto st = store().UpdatePermission(project_id, set, *member); !st.ok()) return Fail(c, 500, kErrPermissionStore);
      role = req.permission->role;
    }
    Status codes_st;
    if (req.permission_codes)
      codes_st = store().UpdatePermissions(*store().db(), role, req.user_id, project_id, *req.permission_codes, true);
    const Status dropped = DropMemberCaches(project_id, req.user_id);
    if (!codes_st.ok() || !dropped.ok()) return Fail(c, 500, kErrPermissionStore);
    LogOp row = AuditRow(c.req, kActionMemberPermissions, kTextPermission);
    row.project_id = project_id;
    row.to_user_id = member->id;
    row.to_user_name = member->name;
    Save(store(), row);
    Done(c);
  }

  // ---- sessions ----

  void KickOut(http::Context& c) {
    AccountReq req;
    if (!json::Decode(c.req.body, req).ok() || req.account.empty()) return Fail(c, 400, kErrBadParam);
    auto found = store().GetUserInfoByEmailNoCache(req.account, "");
    if (!found.ok()) return Fail(c, 500, kErrInternal);
    auto& user = *found;
    if (!user) return Fail(c, 500, kErrNoUser);
    user->password.clear();
    // Not ended is not done: no mail, no audit row, and the caller is told
    // that the sessions may still be live.
    if (auto st = store().EndUserSessions(user->id); !st.ok()) return Fail(c, 500, kErrSessionsLive);
    MailKickOut(user->id);
    LogOp row = AuditRow(c.req, kActionUserKicked, kTextKicked);
    row.to_user_id = user->id;
    row.to_user_name = user->name;
    Save(store(), row);
    Done(c);
  }

  void KickOutCompany(http::Context& c) {
    CompanyReq req;
    if (!json::Decode(c.req.body, req).ok() || req.company_id.empty()) return Fail(c, 400, kErrBadParam);
    auto users = store().GetUsersByCompanyID(req.company_id);
    if (!users.ok()) {
      APPLOG_ERROR("kick_out_by_company " << req.company_id << ": " << users.error().message);
      return Fail(c, 500, kErrInternal);
    }
    // The sessions are ended after the answer: a Redis that cannot be
    // reached now would end none of them.
    if (auto st = cache::Ping(); !st.ok()) {
      APPLOG_ERROR("kick_out_by_company " << req.company_id << ": Redis cannot be reached: " << st.error().message);
      return Fail(c, 500, kErrSessionsLive);
    }
    std::vector<std::string> ids;
    for (const auto& u : *users) ids.push_back(u.id);
    Store* s = d_.store;
    const std::string company = req.company_id;
    auto queued = background_.Put([s, ids, company] {
      for (const auto& id : ids)
        if (auto st = s->EndUserSessions(id); !st.ok())
          APPLOG_ERROR("kick_out_by_company " << company << ": user " << id << ": " << st.error().message);
    });
    if (!queued.ok()) return Fail(c, 500, kErrInternal);
    Done(c);
  }

  void ReloadCompany(http::Context& c) {
    if (auto st = store().CompanyReload(c.req.Param("company_id")); !st.ok()) {
      APPLOG_ERROR("reload_company: " << st.error().message);
      return Fail(c, 500, kErrInternal);
    }
    Done(c);
  }

  void UserAppStatus(http::Context& c) {
    const auto ids = c.req.query.Values("user_id_list");
    // Ids that are no object ids have no sessions: the store refuses them
    // (they would become part of a key pattern), so they are answered here.
    std::vector<std::string> valid;
    for (const auto& id : ids)
      if (keys::IsObjectId(id)) valid.push_back(id);
    auto found = store().GetUserAppStatus(valid);
    if (!found.ok()) return Fail(c, 500, kErrInternal);
    std::vector<UserStatus> out;
    size_t next = 0;
    for (const auto& id : ids) {
      if (keys::IsObjectId(id)) out.push_back((*found)[next++]);
      else out.push_back(UserStatus{id, false, false});
    }
    c.Json(200, json::Value{{"user_status", json::ToValue(out)}}.dump());
  }

  // ---- zones ----

  void CreateZone(http::Context& c) {
    CreateZonePrivateReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    req.name = Trim(req.name);
    req.host = Trim(req.host);
    if (int e = CheckZoneFields(req.name, req.host, req.description, req.secret_key, req.zone_type); e != 0)
      return Fail(c, 400, e);
    auto held = ZonesLock::Take();
    if (!held.ok()) {
      APPLOG_ERROR("POST zone: the zones' lock: " << held.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    auto taken = store().ChkZoneTaken("", req.host, req.secret_key);
    if (!taken.ok()) {
      APPLOG_ERROR("POST zone: the host and key check failed: " << taken.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    if (*taken) return Fail(c, 400, kErrZoneTaken);
    auto zone = store().SaveZonePrivate(req);
    if (!zone.ok()) return Fail(c, 500, kErrZoneStore);
    // A new id has no cached record; an old miss cannot name it either.
    Done(c);
  }

  void EditZone(http::Context& c) {
    SetZonePrivateReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    req.zone_id = c.req.Param("id");
    if (req.name) req.name = Trim(*req.name);
    if (req.host) req.host = Trim(*req.host);
    if (int e = CheckZoneFields(req.name, req.host, req.description, req.secret_key, req.zone_type); e != 0)
      return Fail(c, 400, e);
    auto held = ZonesLock::Take();
    if (!held.ok()) {
      APPLOG_ERROR("PUT zone: the zones' lock: " << held.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    // The stored row, not the cache: the key check must see the current one.
    // The cached record (and key) goes before the change and after it: the
    // transfer service checks zones through it.
    if (auto st = cache::DoDel(keys::ZoneA(req.zone_id)); !st.ok()) return Fail(c, 500, kErrZoneStore);
    auto read = store().GetZoneA(req.zone_id);
    if (!read.ok()) return Fail(c, 500, kErrZoneStore);
    auto& stored = *read;
    if (!stored) return Fail(c, 400, kErrBadParam);
    auto taken = store().ChkZoneTaken(req.zone_id, req.host.value_or(stored->host),
                                      req.secret_key.value_or(stored->secret_key));
    if (!taken.ok()) {
      APPLOG_ERROR("PUT zone: the host and key check failed: " << taken.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    if (*taken) return Fail(c, 400, kErrZoneTaken);
    auto st = store().UpdateZonePrivate(req);
    // The transfer service reads the zone (and its key) through this cache.
    auto dropped = cache::DoDel(keys::ZoneA(req.zone_id));
    if (!st.ok()) {
      APPLOG_ERROR("PUT zone: " << st.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    if (!dropped.ok()) return Fail(c, 500, kErrZoneStore);
    Done(c);
  }

  void DeleteZone(http::Context& c) {
    const std::string zone_id = c.req.Param("id");
    auto used = store().ZoneInUse(zone_id);
    if (!used.ok()) {
      APPLOG_ERROR("DELETE zone: the workspace check failed, deletion refused: " << used.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    if (*used) return Fail(c, 400, kErrZoneInUse);
    // The cached record (with the zone's key) goes first: a Redis that cannot
    // drop it refuses the deletion, since the record would keep the zone alive.
    if (auto st = cache::DoDel(keys::ZoneA(zone_id)); !st.ok()) return Fail(c, 500, kErrZoneStore);
    if (auto st = store().RemoveZone(zone_id); !st.ok()) return Fail(c, 500, kErrZoneStore);
    Done(c);
  }

  // ---- server configuration ----

  void EditServerConfig(http::Context& c) {
    UpdateServerConfigReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    struct Text {
      std::optional<std::string>* v;
      size_t max_bytes;
    };
    for (Text t : {Text{&req.version, 45}, Text{&req.tarni_manager_code, 24}, Text{&req.server_name, 100},
                   Text{&req.host_name, 100}}) {
      if (!*t.v) continue;
      **t.v = Trim(**t.v);
      if ((*t.v)->size() > t.max_bytes) return Fail(c, 400, kErrBadParam);
    }
    for (const auto* v : {&req.compatibility_s, &req.compatibility_e, &req.max_available_traffic, &req.max_upload_bps,
                          &req.max_download_bps, &req.calcu_traffic_interval, &req.package_expire,
                          &req.package_delete_expire, &req.security_group})
      if (*v && **v < 0) return Fail(c, 400, kErrBadParam);
    for (const auto* v : {&req.overdraw_n, &req.size_n})
      if (*v && !(**v >= 0)) return Fail(c, 400, kErrBadParam);
    for (const auto* v : {&req.project_max_segs_num, &req.project_min_seg_size, &req.project_max_seg_size})
      if (*v && **v <= 0) return Fail(c, 400, kErrBadParam);
    if (auto st = store().UpdateServerConfig(req); !st.ok()) {
      APPLOG_ERROR("PUT server_config: " << st.error().message);
      return Fail(c, 500, kErrServerConfigStore);
    }
    if (req.host_name) d_.link_host->Set(*req.host_name);
    Done(c);
  }

  // ---- the company administrators' sign-in ----

  void AdminLogin(http::Context& c) {
    AdminLoginReq req;
    std::string salt;
    if (!json::Decode(c.req.body, req).ok() || req.password.empty() || (req.account.empty() && req.email.empty()) ||
        !DecodeBase64(req.token_salt, &salt) || salt.empty())
      return Fail(c, 400, kErrBadParam);
    // The web sign-in's counter: the user's account and e-mail count on one.
    const std::string counted = SignInIdentity(store(), req.account, req.email);
    login::AuthRet r = Authenticate(req, salt);
    LogOp row = AuditRow(c.req, kActionLogin, r.Err == 0 ? kTextAdminLogin : kTextAdminLoginFailed);
    // A refused password names the account it was tried on.
    if (!r.UserInfo && r.Err == login::kErrBadPassword) {
      StoreAuthSource source(store(), nullptr);
      if (auto found = source.FindUser(req.account, req.email); found.ok() && found->has_value())
        r.UserInfo = login::AuthUserRecord{(*found)->id, (*found)->name, ""};
    }
    if (r.UserInfo) {
      row.operator_id = row.to_user_id = r.UserInfo->id;
      row.operator_name = row.to_user_name = r.UserInfo->name;
    }
    row.ip = ClientIp(c.req);
    // A store that failed says nothing about the password: nothing is counted.
    if (r.Err == login::kErrDatabase) {
      APPLOG_ERROR("company administrator sign-in of " << counted << ": the user store failed");
      return c.Json(500, json::Value{{"errno", r.Err}, {"pic_url", ""}, {"captcha_id", ""}, {"err_cnt", 0}}.dump());
    }
    if (r.Err != 0) {
      auto count = CountSignIn(counted);
      Save(store(), row);
      // A count that cannot be kept is a store failure: without it the
      // console could not ask for the captcha.
      if (!count.ok())
        return c.Json(500,
                      json::Value{{"errno", login::kErrDatabase}, {"pic_url", ""}, {"captcha_id", ""}, {"err_cnt", 0}}.dump());
      return c.Json(500, json::Value{{"errno", r.Err}, {"pic_url", ""}, {"captcha_id", ""}, {"err_cnt", *count}}.dump());
    }
    ForgetSignIns(counted);
    Save(store(), row);
    c.Json(200, json::Value{{"token", r.Token}, {"expire", r.Expire}}.dump());
  }

 private:
  // The cached workspace record and every member's workspace list.
  Status DropProjectCaches(const std::string& project_id) {
    Status first = cache::DoDel(keys::Project(project_id));
    if (auto st = store().ClearCacheProjects(project_id); !st.ok() && first.ok()) first = st;
    return first;
  }
  // The cached member list, the workspace record and the member's own codes.
  Status DropMemberCaches(const std::string& project_id, const std::string& user_id) {
    Status first;
    for (const std::string& key :
         {keys::ProjectUsers(project_id), keys::Project(project_id),
          keys::GetKeyGetUserProjectPermissions(user_id, project_id, 0),
          keys::GetKeyGetUserProjectPermissions(user_id, project_id, 1)})
      if (auto st = cache::DoDel(key); !st.ok() && first.ok()) first = st;
    return first;
  }

  // 175 when another user has the e-mail or the account, 240 when that
  // cannot be told, else 0. Empty texts are not looked up.
  int Taken(const std::string& self, const std::string& email, const std::string& account) {
    if (!email.empty()) {
      auto other = store().GetUserInfoByEmailNoCache(email, "");
      if (!other.ok()) return kErrUserStore;
      if (other->has_value() && (*other)->id != self) return kErrAccountUsed;
    }
    if (!account.empty()) {
      auto other = store().GetUserByAccount(account);
      if (!other.ok()) return kErrUserStore;
      if (other->has_value() && (*other)->id != self) return kErrAccountUsed;
    }
    return 0;
  }

  login::AuthRet Authenticate(const AdminLoginReq& req, const std::string& salt) {
    StoreAuthSource source(store(), nullptr);
    if (d_.ldap == nullptr) {
      login::PasswordLoginAuthenticator auth(source);
      return auth.Login({req.account, req.email, req.password, 0, salt});
    }
    // Directory sign-in: the platform user must exist; the directory
    // checks the password.
    login::AuthRet r;
    auto found = source.FindUser(req.account, req.email);
    if (!found.ok()) {
      r.Err = login::kErrDatabase;
      return r;
    }
    if (!found->has_value()) {
      r.Err = login::kErrNoUser;
      return r;
    }
    login::AuthUserRecord who = **found;
    who.password_digest.clear();
    r.UserInfo = who;
    if (auto st = d_.ldap->LdapAuthUser(req.account.empty() ? req.email : req.account, req.password); !st.ok()) {
      APPLOG_INFO("ldap login error:" << st.error().message);
      r.Err = login::kErrBadPassword;
      return r;
    }
    const int64_t now = NowUnix();
    auto token = login::SignPrivilegedToken(who.id, salt, now);
    if (!token.ok() || token->empty()) {
      r.Err = login::kErrDatabase;
      return r;
    }
    r.Token = *token;
    r.Expire = now + login::kPrivilegedTokenSeconds;
    return r;
  }

  // The kick-out mail, when the user's settings subscribe to it: posted to
  // the notification program on the background worker.
  void MailKickOut(const std::string& user_id) {
    auto read = store().GetSettingEvents(user_id);
    if (!read.ok()) {
      APPLOG_ERROR("kick-out mail of user " << user_id << " not sent: settings unreadable: " << read.error().message);
      return;
    }
    const auto& settings = *read;
    if (!settings || !settings->sub_pkgevts) return;
    const auto& subs = *settings->sub_pkgevts;
    if (std::find(subs.begin(), subs.end(), kEvKickout) == subs.end()) return;
    auto user_read = store().GetUserInfo(user_id);
    if (!user_read.ok() || !user_read->has_value()) {
      APPLOG_ERROR("kick-out mail of user " << user_id << " not sent: user unreadable");
      return;
    }
    const auto& user = *user_read;
    if (d_.notification_url.empty()) {
      APPLOG_ERROR("kick-out mail of user " << user_id << " not sent: [rpc] notification_url is empty");
      return;
    }
    PkgEventsNofityReq ev;
    ev.users.push_back(UserInfoPub{user->id, user->name, user->language, user->time_zone, user->email,
                                   settings->pub_methods.value_or(std::vector<std::string>{}), ""});
    ev.ev_time = NowUnix();
    ev.ev_type = kEvKickout;
    const std::string body = json::Encode(ev);
    const std::string url = d_.notification_url + "/notification_private/api/v1/pkg_events_nofity";
    const std::string key = d_.service_key;
    const auto timeout = d_.notification_timeout;
    auto queued = background_.Put([url, body, key, timeout, user_id] {
      http::HeaderMap h;
      http::AddServiceKey(h, key);
      h["Content-Type"] = {"application/json"};
      auto rsp = http::CallAPI("POST", url, body, &h, timeout);
      if (!rsp.ok()) APPLOG_ERROR("kick-out mail of user " << user_id << ": " << rsp.error().message);
      else if (rsp->status != 200)
        APPLOG_ERROR("kick-out mail of user " << user_id << ": the notification service answered " << rsp->status);
    });
    if (!queued.ok()) APPLOG_ERROR("kick-out mail of user " << user_id << " dropped: " << queued.error().message);
  }

  WebDeps d_;
  // The work a route hands off after answering (company kick-outs, mails).
  utils::thread::BoundedWriter<std::function<void()>> background_;
};

}  // namespace

void InstallConsoleRoutes(const http::RouterGroup& priv, const WebDeps& d) {
  auto con = std::make_shared<Console>(d);
  auto h = [con](void (Console::*fn)(http::Context&)) {
    return http::HandlersChain{[con, fn](http::Context& c) { ((*con).*fn)(c); }};
  };
  priv.POST("/user", h(&Console::CreateUser));
  priv.PUT("/user/:user_id", h(&Console::EditUser));
  priv.PUT("/password", h(&Console::EditPassword));
  priv.PUT("/password/", h(&Console::EditPassword));
  priv.POST("/projects", h(&Console::CreateProject), {.max_body_bytes = http::kListBodyBytes});
  priv.PUT("/projects/:id", h(&Console::EditProject), {.max_body_bytes = http::kListBodyBytes});
  priv.GET("/projects/:id/members", h(&Console::MemberPermissions));
  priv.PUT("/projects/:id/members", h(&Console::EditMembers), {.max_body_bytes = http::kListBodyBytes});
  priv.PUT("/projects/:id/members/permission", h(&Console::EditPermission), {.max_body_bytes = http::kListBodyBytes});
  priv.POST("/kick_out", h(&Console::KickOut));
  priv.POST("/kick_out_by_company", h(&Console::KickOutCompany));
  priv.POST("/reload_company/:company_id", h(&Console::ReloadCompany));
  priv.GET("/user_app_status", h(&Console::UserAppStatus));
  priv.POST("/zone", h(&Console::CreateZone));
  priv.PUT("/zone/:id", h(&Console::EditZone));
  priv.DELETE("/zone/:id", h(&Console::DeleteZone));
  priv.PUT("/server_config", h(&Console::EditServerConfig));
  priv.POST("/login", h(&Console::AdminLogin));
}

}  // namespace tarni::manager::app
