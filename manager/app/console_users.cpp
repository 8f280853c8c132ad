// The console's users and passwords (B1-B3).
#include <optional>
#include <string>

#include "manager/app/audit.h"
#include "manager/app/console_kit.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/json/json.h"

namespace tarni::manager::app {
namespace {

constexpr const char* kTextUserAdded = "管理员增加用户";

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

class Users : public ConsoleRoutes {
 public:
  using ConsoleRoutes::ConsoleRoutes;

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
    SaveAudit(store(), row);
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

 private:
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

};

}  // namespace

void InstallUserRoutes(const http::RouterGroup& priv, const WebDeps& d) {
  auto users = std::make_shared<Users>(d);
  priv.POST("/user", Bind(users, &Users::CreateUser));
  priv.PUT("/user/:user_id", Bind(users, &Users::EditUser));
  priv.PUT("/password", Bind(users, &Users::EditPassword));
  priv.PUT("/password/", Bind(users, &Users::EditPassword));
}

}  // namespace tarni::manager::app
