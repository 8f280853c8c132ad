/*
 * Serves the private HTTP routes through which the consoles manage users, workspaces, members,
 * permissions, sessions, zones and the server configuration, and through which company
 * administrators sign in. A handler typically decodes and checks the body, reads the rows the
 * change depends on, writes through the Store and then drops the cached records the write made
 * stale; many also save an activity-log row before they answer. One Console object is shared by
 * the routes, and so is its background worker, which takes company kick-outs and kick-out mails so
 * that the request need not wait for them. Checks come before the first write, since a refused
 * request must leave the stored rows as they were.
 */
#include "manager/app/private_console.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "manager/app/auth_source.h"
#include "manager/login/authenticator.h"
#include "manager/models/keys.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"
#include "utils/utils/thread/bounded_writer.h"

namespace tarni::manager::app {

namespace http = utils::http;
namespace json = utils::json;
namespace cache = appkit::cache;

namespace {

// Activity-log actions and texts of the console routes.
constexpr const char* kTextUserAdded = "管理员增加用户";
// These texts go unchanged into the details of the activity-log rows, the trailing space of
// kTextProjectUpdated included.
constexpr const char* kTextProjectCreated = "创建project";
constexpr const char* kTextProjectUpdated = "更新project ";
constexpr const char* kTextMembers = "更新project成员。(管理员)";
constexpr const char* kTextPermission = "设置project内用户权限。";
constexpr const char* kTextKicked = "踢出用户";
constexpr const char* kTextAdminLogin = "以管理员身份登陆";
constexpr const char* kTextAdminLoginFailed = "以管理员身份登陆失败";
// Serves twice in MailKickOut: as the name looked for in the user's subscriptions and as the type
// of the event that is posted.
constexpr const char* kEvKickout = "account_kickout";

// The answer of the routes that have nothing to return: status 200 with an empty JSON object, so
// that a client can still parse the body.
void Done(http::Context& c) { c.Json(200, "{}"); }

// Cuts blanks, tabs and line ends from both ends and leaves those inside. For " a b " the first
// kept index is 1 and the last is 3, so substr takes 3 - 1 + 1 = 3 characters, "a b".
std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  // A text of blanks alone becomes empty here; without this test substr would be called with npos
  // and throw.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Characters of a UTF-8 text (continuation bytes are not counted).
size_t Chars(const std::string& s) {
  // A continuation byte has the form 10xxxxxx, so its top two bits give 0x80. The two bytes C3 A9
  // count as one character: C3 gives 0xC0 and is counted, A9 gives 0x80 and is not.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

// Both bounds are allowed values. The limits are in characters, so a text of 50 three-byte
// characters passes a limit of 50 although it takes 150 bytes.
bool CharsIn(const std::string& s, size_t lo, size_t hi) {
  const size_t n = Chars(s);
  return n >= lo && n <= hi;
}

// Standard base64 with padding; false for anything else.
bool DecodeBase64(const std::string& text, std::string* out) {
  // Padded base64 comes in groups of four characters, so any other length is refused before the
  // decoder sees it.
  if (text.empty() || text.size() % 4 != 0) return false;
  // Four characters give three bytes, so this is the most the decoder can write; the padding is
  // cut off afterwards.
  std::string buf(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.back() == '=') --len;
  // Eight characters ending in "==" make n 6; one byte goes for the last character and one for the
  // character before it, which leaves the 4 real bytes. Without the cut the salt would carry zero
  // bytes its sender never encoded.
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  buf.resize(len);
  *out = std::move(buf);
  return true;
}

// Prefers the X-Real-IP header, which a proxy in front can set, and falls back to the address of
// the connection. The result is used only for the ip field of activity-log rows.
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
  // Both headers must be present: a request with an operator_id but no operator_name is logged as
  // "admin", and its company_id is then left out too.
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

// For cached records whose removal must not decide the answer of a route: a failure is logged, the
// caller gets no result and goes on.
void Del(const std::string& key) {
  if (auto st = cache::DoDel(key); !st.ok()) APPLOG_ERROR("cache delete failed: " << st.error().message);
}

// ---- request records read only here ----

struct PasswordReq {
  // Optional fields let EditPassword tell an absent field, which is a bad request, from a password
  // that is present but too short, which has an error number of its own.
  std::optional<std::string> user_id, password_new;
  TARNI_JSON(s, f) {
    f("user_id", s.user_id);
    f("password_new", s.password_new);
  }
};

// The language stands beside the user record because EditUser writes it with a separate store
// call, after the other fields.
struct EditUserReq {
  UpdateUserReq user;
  std::optional<std::string> language;
  TARNI_JSON(s, f) {
    f.Embed(s.user);
    f("language", s.language);
  }
};

// Both parts are optional and independent: a request can change the role and limits, the
// permission codes, or both at once.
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

// Either account or email must be filled, and account wins when both are. The token_salt is base64
// text and has to decode to at least one byte.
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
  // An absent field passes, so a change is checked only on what it sends, while creation hands
  // over its plain strings and has them checked even when empty.
  if (account && !CharsIn(*account, 1, 45)) return kErrBadParam;
  if (user_name && !CharsIn(*user_name, 1, 50)) return kErrBadParam;
  if (email && !CharsIn(*email, 1, 50)) return kErrBadParam;
  if (mobile_phone && Chars(*mobile_phone) > 45) return kErrBadParam;
  if (role && *role != 0 && *role != 1) return kErrBadParam;
  if (company_role && (*company_role < 0 || *company_role > 3)) return kErrBadParam;
  // Tested last, so kErrNotEmail means that the lengths and roles have already passed. CreateUser
  // relies on this when it lets that number through for a moment.
  if (email && !appkit::IsEmail(*email)) return kErrNotEmail;
  return 0;
}

// A zone record as the consoles send it, checked: 0 or the error number.
int CheckZoneFields(const std::optional<std::string>& name, const std::optional<std::string>& host,
                    const std::optional<std::string>& description, const std::optional<std::string>& secret_key,
                    const std::optional<int64_t>& zone_type) {
  if (name && !CharsIn(*name, 1, 50)) return kErrBadParam;
  if (host && !CharsIn(*host, 1, 50)) return kErrBadParam;
  if (description && description->size() > 100) return kErrBadParam;
  // The key has two limits in different units: a least size in bytes and a greatest length of 50
  // characters. The description above is measured in bytes alone.
  if (secret_key && (secret_key->size() < kMinZoneKeyBytes || !CharsIn(*secret_key, 1, 50))) return kErrBadParam;
  if (zone_type && (*zone_type < 0 || *zone_type > 2)) return kErrBadParam;
  return 0;
}

// Holds the handlers of the private routes with the dependencies they share. A handler keeps its
// request state in local variables; what outlives a request is the store, the cache and the queue
// of background_.
class Console {
 public:
  explicit Console(const WebDeps& d)
      : d_(d),
        background_({"console background", 100, utils::thread::WhenFull::kDrop},
                    [](std::function<void()>& job) {
                      // The worker is told that each job succeeded, because the jobs log their own
                      // failures and nobody waits for a result.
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
    // Only kErrBadParam ends the request here. A malformed e-mail address is held back until the
    // password has been looked at, so a request with both faults is answered with
    // kErrPasswordShort.
    if (int e = CheckUserFields(req.account, req.user_name, req.email, req.mobile_phone, req.role, req.company_role);
        e == kErrBadParam)
      return Fail(c, 400, e);
    if (req.password.empty()) return Fail(c, 400, kErrPasswordShort);
    if (!appkit::IsEmail(req.email)) return Fail(c, 400, kErrNotEmail);
    // A user may belong to no company, so an empty id skips the lookup. A given id must exist: a
    // failed read answers 500 and an unknown company 400.
    if (!req.company_id.empty()) {
      auto company = store().GetCompanyById(req.company_id);
      if (!company.ok()) {
        APPLOG_ERROR("POST user: company " << req.company_id << ": " << company.error().message);
        return Fail(c, 500, kErrUserStore);
      }
      if (!company->has_value()) return Fail(c, 400, kErrNoCompany);
    }
    // The empty first argument stands for a user without an id yet, so whoever is found with this
    // e-mail address or account counts as another user.
    if (int e = Taken("", req.email, req.account); e != 0) return Fail(c, e == kErrAccountUsed ? 400 : 500, e);
    auto [ok, id] = store().SaveUser(req);
    if (ok != 1) return Fail(c, 500, kErrUserStore);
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
    // The id in the path replaces whatever the body may have named, so the route alone decides
    // which user is changed.
    req.user_id = c.req.Param("user_id");
    // The loop works through pointers to the optional fields: the first star reaches the optional,
    // the second its text. Absent fields stay absent and so are not changed.
    for (auto* text : {&req.account, &req.user_name, &req.email})
      if (*text) **text = Trim(**text);
    if (int e = CheckUserFields(req.account, req.user_name, req.email, req.mobile_phone, req.role, req.company_role);
        e != 0)
      return Fail(c, 400, e);
    // A password set here follows the rule of the password route.
    if (req.password && Chars(*req.password) < kMinPasswordChars) return Fail(c, 400, kErrPasswordShort);
    auto user = store().GetUserInfo(req.user_id);
    if (!user) return Fail(c, 500, kErrNoUser);
    if (req.company_id && !req.company_id->empty()) {
      auto company = store().GetCompanyById(*req.company_id);
      if (!company.ok()) return Fail(c, 500, kErrUserStore);
      if (!company->has_value()) return Fail(c, 400, kErrNoCompany);
    }
    // An unchanged value becomes empty, and Taken skips empty texts. If only the account differs,
    // only the account is looked up.
    const std::string email = req.email && *req.email != user->email ? *req.email : "";
    const std::string account = req.account && *req.account != user->account ? *req.account : "";
    if (int e = Taken(req.user_id, email, account); e != 0) return Fail(c, e == kErrAccountUsed ? 400 : 500, e);
    // The cached user is dropped on the failure path as well, so that the next reader gets the
    // stored row whatever the attempt left behind.
    if (!store().UpdateUser(req)) {
      store().RemoveUserInfoCache(req.user_id);
      return Fail(c, 500, kErrUserStore);
    }
    if (body.language) {
      // The store call takes language and time zone together, so the time zone read earlier is
      // passed back to keep it as it was.
      UpdateLanguageTimeZoneReq lang{*body.language, user->time_zone};
      if (!store().UpdateLanguageTimeZone(lang, req.user_id)) {
        store().RemoveUserInfoCache(req.user_id);
        return Fail(c, 500, kErrUserStore);
      }
    }
    store().RemoveUserInfoCache(req.user_id);
    Done(c);
  }

  void EditPassword(http::Context& c) {
    PasswordReq req;
    if (!json::Decode(c.req.body, req).ok() || !req.user_id || !req.password_new || req.user_id->empty())
      return Fail(c, 400, kErrBadParam);
    if (Chars(*req.password_new) < kMinPasswordChars) return Fail(c, 400, kErrPasswordShort);
    // An unknown user is refused before the write, so that the caller hears kErrNoUser rather than
    // a store failure.
    if (!store().GetUserInfo(*req.user_id)) return Fail(c, 500, kErrNoUser);
    // The store ends every session and the client binding with it.
    const bool ok = store().UpdateUserPassword(*req.user_id, *req.password_new);
    // Dropped before the result is looked at, so a failed write also leaves no cached user behind.
    store().RemoveUserInfoCache(*req.user_id);
    if (!ok) return Fail(c, 500, kErrPasswordStore);
    Done(c);
  }

  // ---- workspaces ----

  void CreateProject(http::Context& c) {
    CreateProjectReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    req.name = Trim(req.name);
    if (req.name.empty()) return Fail(c, 400, kErrProjectNameEmpty);
    if (req.zone_id.empty()) return Fail(c, 400, kErrProjectNoZone);
    // Absent limits pass and zero is allowed; only a negative number is refused. The optionals are
    // visited by pointer, which avoids copying them.
    for (const auto* v : {&req.pkg_expire, &req.pkg_expire_after_download, &req.max_segs_num, &req.min_seg_size,
                          &req.max_seg_size, &req.max_upload_bandwidth, &req.max_download_bandwidth,
                          &req.storage_quota})
      if (*v && **v < 0) return Fail(c, 400, kErrBadParam);
    if (req.allow_pkg_level_expiration && *req.allow_pkg_level_expiration != 0 &&
        *req.allow_pkg_level_expiration != 1)
      return Fail(c, 400, kErrBadParam);
    auto creator = store().GetUserInfo(req.user_id);
    if (req.user_id.empty() || !creator) return Fail(c, 400, kErrBadParam);
    // The zone is looked up in the list that the store gives for this company, not in the whole
    // zone table, so an id outside that list is refused like an unknown one.
    auto zones = store().GetZones(req.company_id);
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
      // A company quota of 0 or less means that no limit is applied, and the sum of the allocated
      // storage is then not even read.
      if ((*company)->storage_quota > 0) {
        auto allocated = store().GetCompanyAllocatedStoage(req.company_id);
        if (!allocated.ok()) return Fail(c, 500, kErrProjectStore);
        // With a quota of 100 and 80 allocated, a workspace asking for 20 is accepted, since 100
        // is not above 100, and one asking for 21 is refused. A request without a quota counts as
        // 0.
        if (*allocated + req.storage_quota.value_or(0) > (*company)->storage_quota)
          return Fail(c, 500, kErrCompanyStorage);
      }
    }
    auto config = store().GetServerConfig();
    if (!config) return Fail(c, 500, kErrServerConfig);
    auto project = store().SaveProject(req, creator->id, creator->name, *config);
    if (!project.ok()) {
      APPLOG_ERROR("POST projects: " << project.error().message);
      return Fail(c, 500, kErrProjectStore);
    }
    // These names are filled in for the answer, after the workspace has been saved. zone points
    // into the list held by zones, so that list must live until here.
    project->zone_name = zone->name;
    project->company_name = company_name;
    // The creator's cached workspace list lacks the new one and is dropped once the row is stored;
    // dropped earlier, it could be filled again with the old list.
    Del(keys::Projects(creator->id));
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
    // An empty id or the current one has passed the test above, so the field is cleared and
    // UpdateProject is never handed a zone.
    req.zone_id.reset();
    if (req.name) {
      req.name = Trim(*req.name);
      if (req.name->empty()) return Fail(c, 400, kErrBadParam);
    }
    for (const auto* v : {&req.pkg_expire, &req.pkg_expire_after_download, &req.max_segs_num, &req.min_seg_size,
                          &req.max_seg_size, &req.max_upload_bandwidth, &req.max_download_bandwidth,
                          &req.storage_quota})
      if (*v && **v < 0) return Fail(c, 400, kErrBadParam);
    if (!store().GetServerConfig()) return Fail(c, 500, kErrServerConfig);
    if (auto st = store().UpdateProject(req); !st.ok()) {
      APPLOG_ERROR("PUT projects/" << req.project_id << ": " << st.error().message);
      return Fail(c, 500, kErrProjectStore);
    }
    // The workspace's own record goes first, then the cached lists through ClearCacheProjects,
    // both after the row has changed so that a refill reads the new values.
    Del(keys::Project(req.project_id));
    store().ClearCacheProjects(req.project_id);
    LogOp row = AuditRow(c.req, kActionProjectUpdated, kTextProjectUpdated);
    row.project_id = req.project_id;
    // The log row names the workspace as it is after the change: the new name if one was sent,
    // else the name read at the start.
    row.project_name = req.name.value_or((*project)->name);
    Save(store(), row);
    Done(c);
  }

  // ---- members and permissions ----

  void MemberPermissions(http::Context& c) {
    const std::string project_id = c.req.Param("id");
    json::Value lists = json::Value::array();
    // The answer holds one list per requested user, in the order of the query, without naming the
    // users. A user who is no member therefore fails the whole request; a skipped entry would
    // shift the lists after it.
    for (const auto& user_id : utils::config::SplitList(c.req.Query("users"))) {
      auto [ok, member] = store().ChkGetMembers(project_id, user_id);
      if (!ok || !member) return Fail(c, 500, kErrInternal);
      lists.push_back(store().GetAllPermissions(member->role_id, user_id, project_id));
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
    auto [code, removed] = store().ChkUpdateMember(project_id, "", req);
    // Maps the result of the store's member check to answers before anything is written. A code
    // not listed here ends as an internal error, so a new one in the store needs its own case to
    // be told apart.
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
    // The value removed comes from the check above and is handed on as it is, so the check and the
    // update must stay a pair working on the same request.
    if (auto st = store().UpdateMember(project_id, req, removed); !st.ok()) return Fail(c, 500, kErrInternal);
    if (!req.add_users.empty()) store().ProjectAddUserCacheClear(req.add_users, project_id);
    if (!req.remove_users.empty()) store().ProjectLeaveCacheClear(req.remove_users, project_id, groups, owners);
    store().ClearCacheProjects(project_id);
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
    auto [ok, member] = store().ChkGetMembers(project_id, req.user_id);
    if (!ok || !member) return Fail(c, 403, kErrNotProjectMember);
    // Starts as the current role and becomes the new one if the request changes it, because the
    // permission codes below are written for the role the member ends up with.
    int64_t role = member->role_id;
    if (req.permission) {
      const ProjectPermission& p = *req.permission;
      // The range test relies on kRoleCreator being the lowest role number and kRoleMember the
      // highest; a role added outside them would be refused.
      if (p.role < kRoleCreator || p.role > kRoleMember || p.operation < 0 || p.operation > 2 ||
          p.upload_max_bps < 0 || p.download_max_bps < 0 || (p.is_hide != 0 && p.is_hide != 1))
        return Fail(c, 400, kErrBadParam);
      // The creator role is fixed in both directions: no one else can be given it, and the creator
      // cannot be given another. The creator's limits can still be changed by sending the creator
      // role again.
      const bool creator = member->role_id == kRoleCreator;
      if (req.permission->role == kRoleCreator && !creator) return Fail(c, 403, kErrCreatorRoleOnly);
      if (creator && req.permission->role != kRoleCreator) return Fail(c, 403, kErrCreatorRole);
      SetPermissionReq set{req.user_id, *req.permission, {}};
      if (auto st = store().UpdatePermission(project_id, set, *member); !st.ok()) return Fail(c, 500, kErrPermissionStore);
      role = req.permission->role;
    }
    // Without permission_codes this stays at its initial value, which counts as success, and the
    // route goes on to the cache and the log.
    Status codes_st;
    if (req.permission_codes)
      codes_st = store().UpdatePermissions(*store().db(), role, req.user_id, project_id, *req.permission_codes, true);
    // The caches are dropped before codes_st is looked at: the role may already have been stored
    // when writing the codes fails, and readers must then see the new role.
    Del(keys::ProjectUsers(project_id));
    Del(keys::Project(project_id));
    // The permissions are cached under two keys, one for each value of the last part, and both can
    // hold the old codes.
    for (int64_t allowed : {0, 1}) Del(keys::GetKeyGetUserProjectPermissions(req.user_id, project_id, allowed));
    if (!codes_st.ok()) return Fail(c, 500, kErrPermissionStore);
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
    // Read past the cache, so that the sessions ended are those of the user who holds this account
    // in the store now.
    auto user = store().GetUserInfoByEmailNoCache(req.account, "");
    if (!user) return Fail(c, 500, kErrNoUser);
    user->password.clear();
    if (auto st = store().EndUserSessions(user->id); !st.ok()) return Fail(c, 500, kErrInternal);
    // Comes after the sessions have ended, so no mail announces a kick-out that failed. The mail's
    // own failures are logged and do not change the answer.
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
      return Fail(c, 400, kErrBadParam);
    }
    std::vector<std::string> ids;
    for (const auto& u : *users) ids.push_back(u.id);
    Store* s = d_.store;
    const std::string company = req.company_id;
    // Status 200 means that the work is queued, not that the sessions have ended; later failures
    // appear only in the log. The job owns copies of the ids and the company, and holds the store
    // by pointer, so the store must outlive the worker. One user's failure does not stop the
    // others.
    auto queued = background_.Put([s, ids, company] {
      for (const auto& id : ids)
        if (auto st = s->EndUserSessions(id); !st.ok())
          APPLOG_ERROR("kick_out_by_company " << company << ": user " << id << ": " << st.error().message);
    });
    // When the queue does not take the job, no session has been ended, and the caller is told so
    // with an error.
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
    // Walks the full list again and takes the next stored answer for each valid id. For the ids
    // bad, A, B the store is asked for A and B, and the output is bad with both flags false, then
    // found[0], then found[1]. This needs one answer per valid id, in the order asked.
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
    // The empty first argument says that there is no zone of its own to leave out of the
    // comparison.
    auto taken = store().ChkZoneTaken("", req.host, req.secret_key);
    if (!taken.ok()) {
      APPLOG_ERROR("POST zone: the host and key check failed: " << taken.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    if (*taken) return Fail(c, 400, kErrZoneTaken);
    auto zone = store().SaveZonePrivate(req);
    if (!zone) return Fail(c, 500, kErrZoneStore);
    Del(keys::ZoneA(zone->id));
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
    // The stored row, not the cache: the key check must see the current one.
    Del(keys::ZoneA(req.zone_id));
    auto stored = store().GetZoneA(req.zone_id);
    if (!stored) return Fail(c, 400, kErrBadParam);
    // Host and key are checked as they will stand after the change. If only a new host is sent, it
    // is checked together with the stored key.
    auto taken = store().ChkZoneTaken(req.zone_id, req.host.value_or(stored->host),
                                      req.secret_key.value_or(stored->secret_key));
    if (!taken.ok()) {
      APPLOG_ERROR("PUT zone: the host and key check failed: " << taken.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    if (*taken) return Fail(c, 400, kErrZoneTaken);
    auto st = store().UpdateZonePrivate(req);
    // The transfer service reads the zone (and its key) through this cache.
    Del(keys::ZoneA(req.zone_id));
    if (!st.ok()) {
      APPLOG_ERROR("PUT zone: " << st.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    Done(c);
  }

  void DeleteZone(http::Context& c) {
    const std::string zone_id = c.req.Param("id");
    auto used = store().ZoneInUse(zone_id);
    if (!used.ok()) {
      APPLOG_ERROR("DELETE zone: the workspace check failed, deletion refused: " << used.error().message);
      return Fail(c, 500, kErrZoneStore);
    }
    // Three outcomes are kept apart: a check that failed answers 500, a zone in use answers 400,
    // and only a clear "not in use" reaches RemoveZone.
    if (*used) return Fail(c, 400, kErrZoneInUse);
    if (auto st = store().RemoveZone(zone_id); !st.ok()) return Fail(c, 500, kErrZoneStore);
    Done(c);
  }

  // ---- server configuration ----

  void EditServerConfig(http::Context& c) {
    UpdateServerConfigReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    // Pairs a text field with its limit, by pointer, so that trimming changes the request that is
    // stored later.
    struct Text {
      std::optional<std::string>* v;
      size_t max_bytes;
    };
    for (Text t : {Text{&req.version, 45}, Text{&req.tarni_manager_code, 24}, Text{&req.server_name, 100},
                   Text{&req.host_name, 100}}) {
      if (!*t.v) continue;
      **t.v = Trim(**t.v);
      // Measured after trimming and in bytes, unlike the names of users and zones, so a text of
      // three-byte characters reaches the limit of 45 after 15 of them.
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
    // The running process takes over the new host name only after the store has accepted it, so
    // the two do not part when the write fails.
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
    // The failure counter is kept under the name the caller signed in with. The same text must be
    // used for counting and for clearing, or a success would leave the old count in place.
    const std::string counted = req.account.empty() ? req.email : req.account;
    login::AuthRet r = Authenticate(req, salt);
    LogOp row = AuditRow(c.req, kActionLogin, r.Err == 0 ? kTextAdminLogin : kTextAdminLoginFailed);
    // A refused password names the account it was tried on.
    if (!r.UserInfo && r.Err == login::kErrBadPassword) {
      // Looks the user up again, only to fill the log row; the digest is left empty, and a failed
      // lookup leaves the row with the operator it had.
      StoreAuthSource source(store(), nullptr);
      if (auto found = source.FindUser(req.account, req.email); found.ok() && found->has_value())
        r.UserInfo = login::AuthUserRecord{(*found)->id, (*found)->name, ""};
    }
    if (r.UserInfo) {
      // The person signing in is both operator and target of the row, in place of the operator
      // taken from the headers.
      row.operator_id = row.to_user_id = r.UserInfo->id;
      row.operator_name = row.to_user_name = r.UserInfo->name;
    }
    row.ip = ClientIp(c.req);
    if (r.Err != 0) {
      const long long count = CountFailure(counted);
      Save(store(), row);
      return c.Json(500, json::Value{{"errno", r.Err}, {"pic_url", ""}, {"captcha_id", ""}, {"err_cnt", count}}.dump());
    }
    // A successful sign-in clears the count, so failures add up only between two successes.
    Del(keys::LoginErrorCount(counted));
    Save(store(), row);
    c.Json(200, json::Value{{"token", r.Token}, {"expire", r.Expire}}.dump());
  }

 private:
  // 175 when another user has the e-mail or the account, 240 when that
  // cannot be told, else 0. Empty texts are not looked up.
  int Taken(const std::string& self, const std::string& email, const std::string& account) {
    // A match with the user's own id is no conflict, which lets a user keep the e-mail address or
    // account while other fields change.
    if (!email.empty()) {
      auto other = store().GetUserInfoByEmailNoCache(email, "");
      if (other && other->id != self) return kErrAccountUsed;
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
    // Without a directory the stored password is checked by the password authenticator, which
    // returns the complete result.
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
    // The copy goes back to AdminLogin inside the result, where only id and name are needed, so
    // the digest is removed first.
    who.password_digest.clear();
    // Set before the password is checked: when the directory refuses it, AdminLogin already has
    // the user for the log row and needs no second lookup.
    r.UserInfo = who;
    if (auto st = d_.ldap->LdapAuthUser(req.account.empty() ? req.email : req.account, req.password); !st.ok()) {
      APPLOG_INFO("ldap login error:" << st.error().message);
      r.Err = login::kErrBadPassword;
      return r;
    }
    // One reading of the clock serves both the signing and the expiry, so the time reported to the
    // client matches the one the token was signed with.
    const int64_t now = NowUnix();
    auto token = login::SignPrivilegedToken(who.id, salt, now);
    // An empty token is treated like a failed signing, so that a success never comes without a
    // token.
    if (!token.ok() || token->empty()) {
      r.Err = login::kErrDatabase;
      return r;
    }
    r.Token = *token;
    r.Expire = now + login::kPrivilegedTokenSeconds;
    return r;
  }

  // INCR of the account's failure counter, which lives 300 s from the
  // first failure; 1 when the count cannot be kept.
  long long CountFailure(const std::string& account) {
    const std::string key = keys::LoginErrorCount(account);
    auto pool = cache::Get();
    auto n = pool->Do({"INCR", key});
    if (!n.ok()) {
      APPLOG_ERROR("counting a failed sign-in of " << account << " failed: " << n.error().message);
      return 1;
    }
    // INCR creates a missing key with the value 1, so the expiry is set only by the first failure.
    // Failures at seconds 0, 100 and 290 count 1, 2 and 3; the key goes at second 300, and the
    // next failure counts 1 again.
    if (n->integer == 1) {
      if (auto ex = cache::DoExpire(key, kLoginErrorSeconds); !ex.ok())
        APPLOG_ERROR("the failure count of " << account << " has no expiry: " << ex.error().message);
    }
    return n->integer;
  }

  // The kick-out mail, when the user's settings subscribe to it: posted to
  // the notification program on the background worker.
  void MailKickOut(const std::string& user_id) {
    auto settings = store().GetSettingEvents(user_id);
    // Missing settings or a missing list mean no subscription, and the function ends without a
    // mail or a log line.
    if (!settings || !settings->sub_pkgevts) return;
    const auto& subs = *settings->sub_pkgevts;
    if (std::find(subs.begin(), subs.end(), kEvKickout) == subs.end()) return;
    auto user = store().GetUserInfo(user_id);
    if (!user) return;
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
    // The job gets copies of all it needs, so it touches neither this object nor the request when
    // the worker runs it later.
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
  // Each handler holds a share of this pointer, so the Console and its worker live as long as a
  // registered route does.
  auto con = std::make_shared<Console>(d);
  // Turns a member function into the handler chain the router expects, bound to the one shared
  // Console.
  auto h = [con](void (Console::*fn)(http::Context&)) {
    return http::HandlersChain{[con, fn](http::Context& c) { ((*con).*fn)(c); }};
  };
  priv.POST("/user", h(&Console::CreateUser));
  priv.PUT("/user/:user_id", h(&Console::EditUser));
  priv.PUT("/password", h(&Console::EditPassword));
  // The path is registered with and without the final slash, so that both forms reach the handler
  // directly.
  priv.PUT("/password/", h(&Console::EditPassword));
  // Routes given kListBodyBytes have a body limit of their own; the others keep the router's
  // default.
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
