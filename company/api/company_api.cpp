/*
 * Serves the HTTP API of the company console: sign-in, the caller's password and picture, and the
 * members, zones, workspaces, data and totals of the caller's own company. BuildRouter creates one
 * shared CompanyApp, collects the handlers in a RouteSet and binds them from RouteTable() under
 * kPrefix. Auth checks the token, the user and the company, then stores the user in the request
 * context; Me reads it there, and Scope builds on Me to tie the shared views to that company.
 * Login runs without a stored user and uses a per-user record of failed sign-ins to decide when a
 * captcha is required.
 */
#include "company/api/company_api.h"

#include "company/api/failed_sign_ins.h"

#include "admin_common/console/security_group_views.h"
#include "admin_common/console/workspace_views.h"
#include "admin_common/infras/repos/db_repos.h"

#include "admin_common/console/checks.h"
#include "admin_common/console/archive_size.h"
#include "admin_common/console/company_members.h"
#include "admin_common/console/company_rules.h"
#include "admin_common/console/company_views.h"
#include "admin_common/console/export_views.h"
#include "admin_common/console/data_views.h"
#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/pictures.h"
#include "admin_common/console/blacklist_views.h"
#include "admin_common/console/user_edits.h"
#include "admin_common/console/user_pages.h"
#include "admin_common/console/user_views.h"
#include "admin_common/console/system_views.h"
#include "admin_common/console/zone_views.h"
#include "utils/appkit/captcha/captcha.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "manager/login/login.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/log/log.h"

namespace tarni::company::api {

namespace http = utils::http;
namespace console = admin::console;
using console::ConsoleError;
using console::WriteEmpty;
using console::WriteError;
using console::WriteJson;

// The error table named here is the one E() returns, so the shared console code and the handlers
// below answer from the same set of errors.
const console::ConsoleDescriptor kCompanyConsole{
    .name = "company",
    .profile_path = "/opt/norvane/tarni3/company/profile.ini",
    .suffix_key = "token_key_suffix",
    .default_suffix = "Kp4wZr8n",
    .reads_notification_url = false,
    .logs_empty_reportpath = false,
    .errors = &console::CompanyErrors(),
};

// Paths are relative to kPrefix. The third value is true for the captcha and login rows alone;
// Auth does not consult it but has its own list of public paths, so a new public route has to be
// entered in both places. The table is built on the first call and the same object is returned
// from then on.
const std::vector<RouteRow>& RouteTable() {
  static const std::vector<RouteRow> rows = {
      {"GET", "/captcha", true},          {"POST", "/captcha", true},       {"GET", "/captcha/image/:id", true},
      {"POST", "/login", true},           {"POST", "/token_refresh", false}, {"POST", "/logout", false},
      {"PUT", "/password", false},        {"POST", "/pic", false},
      // Exports of the company's job records.
      {"POST", "/tarni/package_jobs/export", false}, {"POST", "/tarni/file_jobs/export", false},
      {"GET", "/tarni/export_tasks/:id", false},     {"DELETE", "/tarni/export_tasks/:id", false},
      // Security groups of the caller's company (singular "security_group" in the member routes).
      {"GET", "/tarni/security_groups", false}, {"POST", "/tarni/security_groups", false},
      {"GET", "/tarni/security_groups/:id", false}, {"PUT", "/tarni/security_groups/:id", false},
      {"DELETE", "/tarni/security_groups/:id", false}, {"GET", "/tarni/security_group/:id/members", false},
      {"PUT", "/tarni/security_group/:id/members", false},
      // Workspaces of the caller's company.
      {"GET", "/tarni/workspaces", false}, {"POST", "/tarni/workspaces", false},
      {"GET", "/tarni/workspaces/:id", false}, {"PUT", "/tarni/workspaces/:id", false},
      {"DELETE", "/tarni/workspaces/:id", false},
      {"GET", "/tarni/workspaces/:id/members", false}, {"PUT", "/tarni/workspaces/:id/members", false},
      {"GET", "/tarni/workspaces/:ws_id/members/:user_id", false},
      {"PUT", "/tarni/workspaces/:ws_id/members/:user_id", false},
      // Users of the company: the list and one user.
      {"GET", "/tarni/users", false}, {"GET", "/tarni/users/:id", false},
      {"POST", "/tarni/users", false}, {"PUT", "/tarni/users/:id", false}, {"PUT", "/tarni/users/:id/password", false},
      // The company's blacklist.
      {"GET", "/tarni/users/blacklist", false}, {"PUT", "/tarni/users/blacklist", false},
      // A company user's workspaces and activities.
      {"GET", "/tarni/users/:id/workspaces", false}, {"GET", "/tarni/users/:id/activities", false},
      // Company totals and activities, traffic.
      {"GET", "/tarni/totals", false},    {"GET", "/tarni/activities", false}, {"GET", "/tarni/stat/traffic", false},
      // The company's zones.
      {"GET", "/tarni/company/zones", false},
      // Data views of the caller's company: transfer tasks, packages, files, job queries.
      {"GET", "/tarni/transfer_tasks", false},
      {"GET", "/tarni/packages", false},
      {"GET", "/tarni/packages/:id", false},
      {"DELETE", "/tarni/packages", false},
      {"GET", "/tarni/packages/:id/files", false},
      {"GET", "/tarni/files/:id", false},
      {"GET", "/tarni/package_jobs", false},
      {"GET", "/tarni/file_jobs", false},
      // Company members and their roles.
      {"GET", "/tarni/company/members", false}, {"PUT", "/tarni/company/members", false},
      // The company's archive size.
      {"GET", "/tarni/company_archive_size", false},
      // The company's profile.
      {"GET", "/tarni/company", false}, {"PUT", "/tarni/company", false},
  };
  return rows;
}

namespace {

const console::ErrorTable& E() { return console::CompanyErrors(); }

// One instance serves all requests. Members are initialised in the order of their declaration, and
// some are built from others: rules needs users, members needs companies and users, archive needs
// companies and files. Moving a declaration above one it depends on would hand over an object that
// is not yet constructed.
struct CompanyApp {
  // Held by reference, so the Runtime has to outlive the router and its handlers.
  console::Runtime& rt;
  console::PlatformUsers users;
  console::CompanyRules rules;
  console::UserViews user_views;
  console::UserPages user_pages;
  console::BlacklistViews blacklist;
  console::UserEdits user_edits;


  admin::CompanyRepo companies;
  console::CompanyMembers members;
  admin::FileRepo files;
  admin::ServerConfigRepo configs;
  console::ArchiveStorage archive;

  explicit CompanyApp(console::Runtime& r)
      : rt(r), users(r.tarni_db), rules(users, r.mng.get()), user_views(r.tarni_db, r.log_db),
        user_pages(r.tarni_db, r.mng.get()), blacklist(r.tarni_db, r.mng.get()),
        user_edits(r.tarni_db, r.admin_db, r.ManagerOptions()), companies(r.tarni_db, r.report_db),
        members(companies, users, E()), files(r.tarni_db), configs(r.tarni_db),
        archive(companies, files, E(), r.zone_token_salt) {}

  // Answers with the bytes used, as worked out by archive.Size, and the quota from the company's
  // own record. The company is read first, so a missing one is answered as not found before any
  // size is computed.
  void GetCompanyArchiveStorageSize(http::Context& c) {
    const auto& me = Me(c);
    if (me.company_role != 2 && me.company_role != 3) return WriteError(c, E()(console::kForbidden));
    auto co = companies.GetByID(me.company_id);
    if (!co.ok()) {
      if (admin::IsNotFound(co.error())) return WriteError(c, E()(console::kNotFound));
      return WriteError(c, E()(console::kInternal).With(co.error().message));
    }
    // The company's zones, then the manager code, read only when a zone must be asked.
    auto source = [&](console::ZoneContext* ctx) -> std::optional<ConsoleError> {
      // Returning nullopt means that ctx has been filled; a failed read of either the zones or the
      // configuration comes back as a database error, which ends up in size.error below.
      admin::ZoneQuery q;
      // Limits the query to the zones of the caller's company.
      q.company_id = me.company_id;
      auto zones = companies.GetZones(&q);
      if (!zones.ok()) return E()(console::kDatabase).With(zones.error().message);
      auto sc = configs.GetServerConfig();
      if (!sc.ok()) return E()(console::kDatabase).With(sc.error().message);
      ctx->zones = std::move(zones->items);
      ctx->manager_code = sc->tarni_manager_code;
      return std::nullopt;
    };
    auto size = archive.Size(me.company_id, source, console::CompanyArchiveTexts());
    if (size.error) return WriteError(c, *size.error);
    WriteJson(c, {{"archive_storage_used", size.bytes}, {"archive_storage_quota", co->archive_storage_quota}});
  }

  void GetCompanyMembers(http::Context& c) { console::WriteReply(c, members.List(Me(c), c.req)); }
  void PutCompanyMembers(http::Context& c) {
    auto r = members.PutRoles(Me(c), c.req.body);
    if (r.error) return WriteError(c, *r.error);
    WriteEmpty(c);
  }

  // Lets a request through only after its token, user, company expiry, blacklist flag and role
  // have passed, in that order. Each refusal returns before the user is stored, so a stored user
  // is one that passed every check.
  void Auth(http::Context& c) {
    // These paths go on with no user in the context, so their handlers must not call Me or Scope.
    if (console::IsPublicPath(c.req.path, kPrefix, {"/captcha", "/login"})) return;
    // Logs one text and answers with another: the log line can carry detail such as the company
    // id.
    auto refuse = [&](const ConsoleError& e, const std::string& log) {
      TLOG_ERROR << log;
      WriteError(c, e);
    };
    auto b = console::CheckBearer(c.req.Header("X-TARNI-ADMIN-AUTH"), *rt.tokens);
    if (b.error) return refuse(*b.error, b.log);
    // The iss claim holds the user's id. If it is missing or not a string, the answer is an
    // invalid parameter, not unauthorized.
    auto iss = b.claims.find("iss");
    if (iss == b.claims.end() || !iss->is_string())
      return refuse(E()(console::kInvalidParam), "[TarniAdminAuthMiddleware] Invalid Param");
    // The user is read again on every request, so a change of role, company or blacklist flag
    // takes effect at the next call even though the token is still valid.
    auto u = users.GetByID(iss->get<std::string>());
    if (!u.ok()) {
      if (admin::IsNotFound(u.error())) return refuse(E()(console::kUnauthorized), "[TarniAdminAuthMiddleware] Unauthorized");
      return refuse(E()(console::kInternal).With(u.error().message),
                    "[TarniAdminAuthMiddleware] Internal Server Error = " + u.error().message);
    }
    auto exp = console::ExpiryOf(b.claims);
    if (!exp) return refuse(E()(console::kUnauthorized), "[TarniAdminAuthMiddleware] Unauthorized");
    // A token close to its expiry is replaced along the way: the new one travels in the New_token
    // header beside the normal answer, and the client need not call /token_refresh for it.
    if (console::NeedsRenewal(*exp, console::NowSeconds())) {
      auto t = rt.tokens->New(u->id);
      if (!t.ok())
        return refuse(E()(console::kInternal).With(t.error().message),
                      "[TarniAdminAuthMiddleware] Internal Server Error = " + t.error().message);
      c.rsp.headers.Set("New_token", t->first);
    }
    // Has to come before the expiry check, which needs a company id.
    if (u->company_id.empty()) return refuse(E()(console::kCompanyNotExist), "[TarniAdminAuthMiddleware] Company Not Exist");
    auto chk = rules.CheckCompanyExpiry(u->company_id, false);
    if (chk.error)
      return refuse(E()(console::kInternal).With(chk.error->message),
                    "[TarniAdminAuthMiddleware] Internal Server Error = " + chk.error->message);
    // The request that finds the company expired also sets off the handling of the expiry before
    // it is refused. Login does the same through ExpireOperation.
    if (chk.result == console::kCompanyExpiredResult) {
      rules.Enforce(u->company_id);
      return refuse(E()(console::kCompanyExpired), "[TarniAdminAuthMiddleware] company " + u->company_id + " has expired");
    }
    if (u->in_blacklist) return refuse(E()(console::kIsBlackUser), "[TarniAdminAuthMiddleware] Is Black User");
    // Handlers behind this point see only callers whose company_role is 2 or 3.
    if (u->company_role != 2 && u->company_role != 3)
      return refuse(E()(console::kNotTheCompanyAdministrator),
                    "[TarniAdminAuthMiddleware] Not The Company Administrator");
    // The key and the type have to match what Me asks for.
    c.Set("user", *u);
  }

  // Dereferences without a test, so it may only be called on routes where Auth has stored the
  // user. The reference points into the request context and must not be kept beyond the request.
  static const admin::User& Me(http::Context& c) { return *c.Get<admin::User>("user"); }

  // The company console's one scope: the caller's company, the caller, the
  // headers that let the manager name who acted, and the console's texts.
  console::ConsoleScope Scope(http::Context& c) const {
    const admin::User& me = Me(c);
    // caller points at the user in the request context, so a scope is good for this request only.
    // The company id comes from the stored user and not from the request, which is what confines
    // the shared views to the caller's company.
    return {.errors = &E(),
            .caller = &me,
            .company_id = me.company_id,
            .audit = console::AuditHeaders(me, c.req),
            .absent = console::Absent::kOmit,
            .rt = &rt,
            .audit_db = rt.log_db,
            .missing_beg_text = "invalid param",
            .export_dir = rt.export_dir};
  }

  // Adds a fresh captcha id to the given body, so that one answer carries both the error and the
  // captcha for the next attempt. If no captcha can be made, an internal error is sent in place of
  // the body.
  void NewCaptchaWith(http::Context& c, nlohmann::json body, int status) {
    auto id = appkit::captcha::NewLen(4);
    if (!id.ok()) return WriteError(c, E()(console::kInternal).With(id.error().message));
    body["captcha_id"] = *id;
    WriteJson(c, body, status);
  }

  // Finds the user, then tests company, expiry and blacklist before it touches the failed-sign-in
  // record, so an attempt refused by those tests uses up no count. Only after the record or a
  // right captcha has let the attempt through is the manager asked to verify the password.
  void Login(http::Context& c) {
    console::Body b;
    // On false the answer has already been written.
    if (!console::BindOrAnswer(c, E(), &b)) return;
    std::string account, email, pw, os_type, os_detail, cid, cval;
    // Reads the seven fields in one pass; the first that cannot be read as text ends the request
    // with its name, for example "type error: captcha_id".
    for (auto [k, v] : {std::pair{"account", &account}, {"email", &email}, {"password", &pw}, {"os_type", &os_type},
                        {"os_detail", &os_detail}, {"captcha_id", &cid}, {"captcha_value", &cval}})
      if (!b.Text(k, v))
        return WriteError(c, E()(console::kInvalidParam).With(console::BindError{400, std::string("type error: ") + k}.Text()));
    if (account.empty() && email.empty()) {
      TLOG_ERROR << "[Login] Login Account and Email is Empty!";
      return WriteError(c, E()(console::kInvalidParam));
    }
    if (pw.empty()) {
      TLOG_ERROR << "[Login] Login Password is Empty!";
      return WriteError(c, E()(console::kInvalidParam));
    }
    // The account wins when both are sent; the email is looked up only if the account is empty.
    auto found = !account.empty() ? users.GetByAccount(account)
                                  : users.GetByEmail(email, manager::login::IsUsingLdap());
    if (!found.ok()) {
      if (admin::IsNotFound(found.error())) return WriteError(c, E()(console::kUserNotExist));
      TLOG_ERROR << "[Login] error = " << found.error().message;
      return WriteError(c, E()(console::kDatabase).With(found.error().message));
    }
    if (found->company_id.empty()) return WriteError(c, E()(console::kCompanyNotExist));
    auto company = users.GetCompany(found->company_id);
    if (!company.ok()) return WriteError(c, E()(console::kDatabase).With(company.error().message));
    // A company without an expiry time does not expire. The comparison is strict: with expired_at
    // = 1000 a sign-in at second 1000 still passes and one at 1001 is refused.
    if (company->expired_at && *company->expired_at < console::NowSeconds()) {
      // A failure here is only logged, because the sign-in is refused either way.
      if (auto st = rules.ExpireOperation(company->id); !st.ok())
        TLOG_ERROR << "[Login] ExpireOperation error = " << st.error().message;
      return WriteError(c, E()(console::kCompanyExpired));
    }
    // From here on the record read by id is the one used, for the blacklist, the role, the manager
    // call and the answer.
    auto u = users.GetByID(found->id);
    if (!u.ok()) return WriteError(c, E()(console::kDatabase).With(u.error().message));
    if (u->in_blacklist) return WriteError(c, E()(console::kIsBlackUser));
    TLOG_INFO << "[cache key]：" << FailedSignInKey(u->id);
    // The record lets the attempt through (taking a count for it) or asks
    // for the captcha. A record that cannot be asked would let every attempt
    // pass without the captcha: nothing is asked of the manager until it can.
    auto taken = TakeSignInCount(u->id);
    if (!taken.ok()) {
      TLOG_ERROR << "[Login] failed-sign-in record: " << taken.error().message;
      return WriteError(c, E()(console::kDatabase).With(taken.error().message));
    }
    // Tells whether this attempt holds a count. One that got through by captcha holds none, so
    // give_back does nothing for it.
    bool counted = *taken;
    if (!*taken) {
      // Three outcomes: an error means the captcha could not be checked, false is answered with a
      // new captcha, and true goes on to the manager.
      auto right = console::CaptchaRight(cid, cval);
      if (!right.ok()) return WriteError(c, E()(console::kDatabase).With(right.error().message));
      if (!*right) {
        TLOG_ERROR << "[Login] Login captcha Verify error!";
        return NewCaptchaWith(c, {{"errno", console::kCaptchaVerify}}, 400);
      }
    }
    // An attempt that ends in anything but a wrong password gives its count back.
    auto give_back = [&] {
      if (counted) ReturnSignInCount(u->id);
      // Cleared so that a second call cannot return the same count twice.
      counted = false;
    };
    // Account and email come from the stored user, whichever of the two was typed. The key is that
    // of rt.tokens, the object Auth checks tokens with.
    admin::rpc::LoginReq req{u->account, u->email, pw, os_type, os_detail, rt.tokens->key()};
    http::HeaderMap h;
    // Passes on the client's address, since the manager's direct peer is this server.
    h["X-Real-IP"] = {console::ClientIp(c.req)};
    auto r = rt.mng->Login(&h, req);
    // rpc is set when the manager answered with an error code, failure when the call gave no
    // usable answer. A wrong password is the one code that keeps the count taken above; any other
    // gives it back and is passed on through ManagerError.
    if (r.rpc) {
      if (r.rpc->code != console::kPasswordIncorrect) {
        give_back();
        return WriteError(c, console::ManagerError(E(), r));
      }
      nlohmann::json rec = {{"errno", r.rpc->code}, {"err_cnt", r.rpc->err_cnt}};
      if (!r.rpc->reason.empty()) rec["errmsg"] = r.rpc->reason;
      // The details are stored before the answer goes out. If that fails, the caller gets an
      // internal error and the count stays taken.
      if (auto st = StoreWrongPassword(u->id, rec); !st.ok()) {
        TLOG_ERROR << "[Login] failed-sign-in record: " << st.error().message;
        return WriteError(c, E()(console::kInternal));
      }
      nlohmann::json body = {{"err_cnt", r.rpc->err_cnt}, {"errno", console::kPasswordIncorrect}};
      // From the third wrong password the answer brings a captcha along: err_cnt = 2 returns just
      // the count and the code, err_cnt = 3 returns them with a captcha_id. Both have status 400.
      if (r.rpc->err_cnt >= 3) return NewCaptchaWith(c, body, 400);
      return WriteJson(c, body, 400);
    }
    // An empty token is treated like a failed call, so a success answer always carries a token.
    if (r.failure || r.value.token.empty()) {
      give_back();
      TLOG_ERROR << "[Login] Login error = " << (r.failure ? r.failure->message : "manager login returned empty token") << "!";
      return WriteError(c, E()(console::kInternal));
    }
    // Tested only once the manager has accepted the password: a user with another role who types a
    // wrong password gets the wrong-password answer, not this one.
    if (u->company_role != 2 && u->company_role != 3) {
      give_back();  // the record stays as it was
      return WriteError(c, E()(console::kForbidden));
    }
    // Reached only by a complete success, so an attempt refused earlier leaves the record in
    // place.
    ForgetFailedSignIns(u->id);
    WriteJson(c, {{"expires", r.value.expire},
                  {"token", r.value.token},
                  {"userinfo",
                   {{"company_role", u->company_role}, {"id", u->id}, {"name", u->user_name}, {"pic_url", u->pic_url}}}});
  }

  // Auth has already accepted the current token, so this only issues a new one for the same user.
  // The answer has the shape of the one from Login, but its userinfo leaves out company_role.
  void TokenRefresh(http::Context& c) {
    const admin::User& me = Me(c);
    auto t = rt.tokens->New(me.id);
    if (!t.ok()) {
      TLOG_ERROR << "[Login] Login token generate error!";
      return WriteError(c, E()(console::kInvalidParam));
    }
    // New returns the token first and its expiry second.
    WriteJson(c, {{"expires", t->second},
                  {"token", t->first},
                  {"userinfo", {{"id", me.id}, {"name", me.user_name}, {"pic_url", me.pic_url}}}});
  }

  // Checks the old password here, against the user Auth read for this request, and leaves the
  // change itself to the manager.
  void Password(http::Context& c) {
    console::Body b;
    if (!console::BindOrAnswer(c, E(), &b)) return;
    std::string old_pw, pw, pw2;
    if (!b.Text("old_password", &old_pw) || !b.Text("new_password", &pw) || !b.Text("new_password2", &pw2))
      return WriteError(c, E()(console::kInvalidParam));
    // Empty or differing entries are refused before the costly key derivation below.
    if (old_pw.empty() || pw.empty() || pw2.empty() || pw != pw2) return WriteError(c, E()(console::kInvalidParam));
    const admin::User& me = Me(c);
    // The stored password is compared with the Pbkdf2 result of the typed one, in constant time,
    // so that the duration does not show how much of the two values agrees.
    if (!http::ConstantTimeEquals(appkit::Pbkdf2(old_pw), me.password))
      return WriteError(c, E()(console::kPasswordIncorrect));
    auto r = rt.mng->EditPassword(me.id, pw);
    if (r.rpc) return WriteError(c, console::ManagerError(E(), r));
    if (r.failure) {
      TLOG_ERROR << "[Password] " << r.failure->message;
      return WriteError(c, E()(console::kInternal));
    }
    WriteEmpty(c);
  }

  void UploadPic(http::Context& c) { console::UploadPicture(c, E(), rt.pic_path, Me(c).id); }
};

}  // namespace

// The handlers hold the CompanyApp through a shared_ptr, which keeps it alive as long as the
// router has them. A new route needs both a handler offered to g and a row in RouteTable().
http::Router BuildRouter(console::Runtime& rt) {
  auto app = std::make_shared<CompanyApp>(rt);
  http::Router r = console::NewConsoleRouter([app](http::Context& c) { app->Auth(c); });
  // Every handler is offered here and bound below from RouteTable().
  console::RouteSet g;
  // Builds a new scope on each call from the user Auth stored, so it can serve only routes behind
  // Auth.
  const console::ScopeOf scope_of = [app](http::Context& c) { return app->Scope(c); };
  // Turns a member function into a handler chain; the copy of app in the lambda keeps the object
  // alive.
  auto bind = [app](void (CompanyApp::*m)(http::Context&)) {
    return http::HandlersChain{[app, m](http::Context& c) { ((*app).*m)(c); }};
  };
  g.GET("/captcha", {[](http::Context& c) { console::NewCaptcha(c, E()); }});
  g.POST("/captcha", {[](http::Context& c) { console::VerifyCaptcha(c, E(), E()(console::kForbidden)); }});
  g.GET("/captcha/image/:id", {[](http::Context& c) { console::CaptchaImage(c, E()); }});
  g.POST("/login", bind(&CompanyApp::Login));
  g.POST("/token_refresh", bind(&CompanyApp::TokenRefresh));
  g.POST("/logout", {[](http::Context& c) { WriteEmpty(c); }});
  g.PUT("/password", bind(&CompanyApp::Password));
  // 32u << 20 is 33,554,432 bytes, or 32 MiB; the larger limit applies to this route alone.
  g.POST("/pic", bind(&CompanyApp::UploadPic), {.max_body_bytes = 32u << 20});
  // Exports of the company's job records (the program's one background worker).
  console::BindExportRoutes(g, console::BackgroundOf(rt), scope_of);
  // Security groups of the caller's company.
  {
    auto views = std::make_shared<console::SecurityGroupViews>(
        std::make_shared<admin::SecurityGroupRepo>(rt.tarni_db), std::make_shared<admin::UserRepo>(rt.tarni_db),
        std::make_shared<admin::CompanyRepo>(rt.tarni_db, rt.report_db));
    console::BindSecurityGroupRoutes(g, views, "/tarni/security_group", scope_of);
  }
  // Workspaces of the caller's company: list, creation, read, edit, deletion,
  // members and one member's permission.
  {
    // The repositories are owned by the views, while the manager client is a plain pointer that
    // stays owned by the Runtime.
    auto views = std::make_shared<console::WorkspaceViews>(
        console::WorkspaceRepos{std::make_shared<admin::WorkspaceRepo>(rt.tarni_db),
                                std::make_shared<admin::UserRepo>(rt.tarni_db),
                                std::make_shared<admin::CompanyRepo>(rt.tarni_db, rt.report_db),
                                std::make_shared<admin::ZoneRepo>(rt.tarni_db)},
        rt.mng.get());
    console::BindWorkspaceRoutes(g, views, scope_of);
  }
  // Users of the company: the list and one user; creation, edits and
  // passwords; the blacklist; a user's workspaces and activities.
  console::BindUserPageRoutes(g, {app, &app->user_pages}, scope_of);
  // The braces make a shared_ptr that points at the member but shares ownership of app, so the
  // routes use the one object inside CompanyApp and keep the whole of it alive. The calls around
  // this one do the same.
  console::BindUserEditRoutes(g, {app, &app->user_edits}, scope_of);
  console::BindBlacklistRoutes(g, {app, &app->blacklist}, scope_of);
  console::BindUserViewRoutes(g, {app, &app->user_views}, scope_of);
  // Company totals and activities, traffic: the shared views scoped to the
  // caller's company; the audit trail is read from the [db_log] pool.
  console::BindStatRoutes(g, scope_of);
  // The company's zones.
  g.GET("/tarni/company/zones", {[app](http::Context& c) { console::GetCompanyZonesView(c, app->Scope(c)); }});
  // Data views of the caller's company: transfer tasks, packages, files, job queries.
  console::BindDataViewRoutes(g, rt, scope_of);
  // Company members and their roles.
  g.GET("/tarni/company/members", bind(&CompanyApp::GetCompanyMembers));
  // Members are sent as a list, so this route has the list body limit.
  g.PUT("/tarni/company/members", bind(&CompanyApp::PutCompanyMembers), {.max_body_bytes = http::kListBodyBytes});
  // The company's archive size.
  g.GET("/tarni/company_archive_size", bind(&CompanyApp::GetCompanyArchiveStorageSize));
  // The company's profile: the system console's company cores on the caller's company.
  {
    // Shared by both handlers below, which own it through their captures.
    auto views = std::make_shared<console::CompanyViews>(rt);
    g.GET("/tarni/company", {[app, views](http::Context& c) { views->Get(c, app->Scope(c)); }});
    g.PUT("/tarni/company", {[app, views](http::Context& c) { views->Edit(c, app->Scope(c)); }});
  }
  // Has to stay last: the handlers must all be in g before the table is bound. The group uses the
  // same kPrefix that Auth passes when it tests for public paths.
  g.BindTable(r.Group(kPrefix), RouteTable());
  return r;
}

}  // namespace tarni::company::api
