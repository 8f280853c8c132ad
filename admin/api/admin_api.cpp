/*
 * Builds the router of the system console and holds its own handlers: sign-in, operator accounts,
 * passwords, notification records, picture upload and company deletion. BuildRouter makes one
 * AdminApp, puts its Auth in front as middleware, offers handlers to a RouteSet and binds them
 * from the RouteTable rows. On a path that needs a token, Auth stores the calling operator in the
 * context under "user", and handlers read it back through Me. Handlers take their data from
 * repositories and views on the connections of the shared Runtime and answer through the console's
 * write helpers. Company deletions do not run inside the request: they are queued to the runtime's
 * background worker, which calls back into the AdminApp.
 */
#include "admin/api/admin_api.h"

#include <set>
#include <thread>

#include "admin_common/console/checks.h"
#include "admin_common/console/company_deletion.h"
#include "admin_common/console/company_rules.h"
#include "admin_common/console/company_views.h"
#include "admin_common/console/export_views.h"
#include "admin_common/console/data_views.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/operators.h"
#include "admin_common/console/pictures.h"
#include "admin_common/console/replies.h"
#include "admin_common/console/security_group_views.h"
#include "admin_common/console/workspace_views.h"
#include "admin_common/console/blacklist_views.h"
#include "admin_common/console/user_edits.h"
#include "admin_common/console/user_pages.h"
#include "admin_common/console/user_views.h"
#include "admin_common/console/system_views.h"
#include "admin_common/console/zone_views.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/infras/repos/db_repos.h"
#include "manager/login/authenticator.h"
#include "manager/login/login.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::api {

namespace http = utils::http;
using console::AuthUser;
using console::ConsoleError;
using console::WriteEmpty;
using console::WriteError;
using console::WriteJson;

// The errors field keeps the address of what AdminErrors() returns, so that table has to outlive
// this descriptor. E() below reads its table from the same call.
const console::ConsoleDescriptor kAdminConsole{
    .name = "admin",
    .profile_path = "/opt/norvane/tarni3/admin/profile.ini",
    .suffix_key = "token_key_suffix",
    .default_suffix = "Qm7vXa",
    .reads_notification_url = true,
    .logs_empty_reportpath = true,
    .errors = &console::AdminErrors(),
};

// Paths stand here without kPrefix, which BuildRouter adds through its route group. The flag is
// true on the rows whose paths fall under the list of public paths in Auth. Auth goes by its own
// list and does not read this table, so a new route without a token needs an entry in both places.
// The vector is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const std::vector<RouteRow>& RouteTable() {
  static const std::vector<RouteRow> rows = {
      {"GET", "/information", true},        {"POST", "/superuser", true},
      {"GET", "/captcha", true},            {"POST", "/captcha", true},
      {"GET", "/captcha/image/:id", true},  {"POST", "/login", true},
      {"POST", "/token_refresh", false},    {"POST", "/logout", false},
      {"GET", "/administrators", false},    {"POST", "/administrators", false},
      {"PUT", "/administrators/:id", false}, {"DELETE", "/administrators/:id", false},
      {"PUT", "/password", false},          {"PUT", "/password/:id", false},
      {"POST", "/pic", false},              {"POST", "/capability", false},
      {"GET", "/static", false},            {"GET", "/static/*path", false},
      {"GET", "/notification_record", false},
      // Exports of job records.
      {"POST", "/tarni/package_jobs/export", false}, {"POST", "/tarni/file_jobs/export", false},
      {"GET", "/tarni/export_tasks/:id", false},     {"DELETE", "/tarni/export_tasks/:id", false},
      // Security groups.
      {"GET", "/tarni/security_groups", false}, {"POST", "/tarni/security_groups", false},
      {"GET", "/tarni/security_groups/:id", false}, {"PUT", "/tarni/security_groups/:id", false},
      {"DELETE", "/tarni/security_groups/:id", false}, {"GET", "/tarni/security_groups/:id/members", false},
      {"PUT", "/tarni/security_groups/:id/members", false},
      // Workspaces.
      {"GET", "/tarni/workspaces", false}, {"POST", "/tarni/workspaces", false},
      {"GET", "/tarni/workspaces/:id", false}, {"PUT", "/tarni/workspaces/:id", false},
      {"DELETE", "/tarni/workspaces/:id", false},
      {"GET", "/tarni/workspaces/:id/members", false}, {"PUT", "/tarni/workspaces/:id/members", false},
      {"GET", "/tarni/workspaces/:ws_id/members/:user_id", false},
      {"PUT", "/tarni/workspaces/:ws_id/members/:user_id", false},
      // Users: the list and one user.
      {"GET", "/tarni/users", false}, {"GET", "/tarni/users/:id", false},
      {"POST", "/tarni/users", false}, {"PUT", "/tarni/users/:id", false}, {"PUT", "/tarni/users/:id/password", false},
      // The blacklist.
      {"GET", "/tarni/users/blacklist", false}, {"PUT", "/tarni/users/blacklist", false},
      // A user's workspaces and activities.
      {"GET", "/tarni/users/:id/workspaces", false}, {"GET", "/tarni/users/:id/activities", false},
      // Server configuration, totals and activities, mail server, traffic.
      {"GET", "/tarni/server_config", false}, {"PUT", "/tarni/server_config", false},
      {"GET", "/tarni/totals", false},        {"GET", "/tarni/activities", false},
      {"GET", "/tarni/smtpserver", false},    {"PUT", "/tarni/smtpserver", false},
      {"GET", "/tarni/stat/traffic", false},
      // Zones and nodes.
      {"GET", "/tarni/zones", false},         {"POST", "/tarni/zones", false},
      {"GET", "/tarni/zones/:id", false},     {"PUT", "/tarni/zones/:id", false},
      {"DELETE", "/tarni/zones/:id", false},
      {"GET", "/tarni/zones/:zone_id/nodes/:node_id", false},
      {"PUT", "/tarni/zones/:zone_id/nodes/:node_id", false},
      // Data views: transfer tasks, packages, files, job queries.
      {"GET", "/tarni/transfer_tasks", false},
      {"GET", "/tarni/packages", false},
      {"GET", "/tarni/packages/:id", false},
      {"DELETE", "/tarni/packages", false},
      {"GET", "/tarni/packages/:id/files", false},
      {"GET", "/tarni/files/:id", false},
      {"GET", "/tarni/package_jobs", false},
      {"GET", "/tarni/file_jobs", false},
      // Company deletion and its progress.
      {"DELETE", "/tarni/companies/:id", false}, {"GET", "/tarni/delete_tasks/:id", false},
      // Companies: the list, creation, one company and its edit.
      {"GET", "/tarni/companies", false}, {"POST", "/tarni/companies", false},
      {"GET", "/tarni/companies/:id", false}, {"PUT", "/tarni/companies/:id", false},
  };
  return rows;
}

namespace {

// E()(code) gives the ConsoleError for a code, and With(text) on it supplies a detail text for the
// answer.
const console::ErrorTable& E() { return console::AdminErrors(); }

// The operator module's view of the operators' table.
class OperatorSource final : public manager::login::AuthUserSource {
 public:
  // Keeps a reference, so the repository must outlive this object. Login meets this by making one
  // on its stack for the length of a single call.
  explicit OperatorSource(console::OperatorRepo& ops) : ops_(ops) {}
  // Has three outcomes: a record, an empty optional for an unknown name, or an error when the
  // query failed. Keeping the last two apart lets an unknown operator be told from a database
  // failure.
  utils::Result<std::optional<manager::login::AuthUserRecord>> FindOperator(const std::string& account) override {
    auto u = ops_.GetByName(account);
    if (!u.ok()) {
      if (admin::IsNotFound(u.error())) return std::optional<manager::login::AuthUserRecord>();
      return u.error();
    }
    // The password handed on is the stored one: a Pbkdf2 result, or an empty text for a first
    // super user registered through the directory.
    return std::optional<manager::login::AuthUserRecord>(
        manager::login::AuthUserRecord{std::to_string(u->id), u->username, u->password});
  }
  utils::Result<std::optional<manager::login::AuthUserRecord>> FindUser(const std::string&,
                                                                        const std::string&) override {
    return std::optional<manager::login::AuthUserRecord>();  // operators only sign in here
  }

 private:
  console::OperatorRepo& ops_;
};

// Which directory users already have an account or an operator name.
class Registry final : public manager::login::AdUserRegistry {
 public:
  Registry(std::shared_ptr<utils::db::Database> tarni, std::shared_ptr<utils::db::Database> admin)
      : tarni_(std::move(tarni)), admin_(std::move(admin)) {}
  // Returns the part of the given names that is already taken in either table. With names a, b and
  // c, where a is a platform account and c an operator name, the result is {a, c}, which leaves b
  // as the unregistered one.
  utils::Result<std::set<std::string>> Registered(const std::vector<std::string>& names) override {
    std::set<std::string> out;
    // An empty IN list is not valid standard SQL, so no names means no query and an empty set.
    if (names.empty()) return out;
    // Only the number of names shapes the SQL text; the names themselves travel as bound
    // arguments. The same marks and arguments serve both queries.
    std::string marks = utils::db::Placeholders(static_cast<int>(names.size()));
    utils::db::Args args(names.begin(), names.end());
    auto a = tarni_->Query("SELECT account FROM `user` WHERE account IN (" + marks + ")", args);
    if (!a.ok()) return a.error();
    for (const auto& r : *a) out.insert(r.Str(0));
    auto b = admin_->Query("SELECT username FROM auth_user WHERE username IN (" + marks + ")", args);
    if (!b.ok()) return b.error();
    // Being a set, the result holds a name found in both tables once.
    for (const auto& r : *b) out.insert(r.Str(0));
    return out;
  }

 private:
  std::shared_ptr<utils::db::Database> tarni_, admin_;
};

// Members are initialized in the order they are declared here, whatever the order of the
// constructor's list. using_ldap must therefore stand before ops, which receives it, and companies
// and workspaces before deletion. The constructor gives out lambdas that capture this, so an
// instance has to stay at one address; both creators below hold it in a shared_ptr.
struct AdminApp {
  // Held by reference, so the runtime must outlive the app and the handlers that share it.
  console::Runtime& rt;
  // Read once at construction; a change of the sign-in mode has no effect on an app that already
  // exists.
  bool using_ldap;
  console::OperatorRepo ops;
  console::PlatformUsers users;
  OperationLogRepo audit;
  ServerConfigRepo configs;
  // Null when the directory is not in use, and also when its profile could not be loaded. In the
  // second case Login and CreateSuperUser answer as for a wrong password and do not fall back to
  // local passwords.
  std::unique_ptr<manager::login::LdapLoginAuthenticator> ldap;
  // A shared_ptr because LdapLogin receives it, and the registration of directory users goes on
  // after the sign-in has been answered.
  std::shared_ptr<Registry> registry;
  console::UserViews user_views;
  console::UserPages user_pages;
  console::BlacklistViews blacklist;
  console::UserEdits user_edits;
  CompanyRepo companies;
  WorkspaceRepo workspaces;
  console::CompanyDeletion deletion;

  // Wires company deletion in both directions: the lambda given to deletion puts a task and
  // company id on the worker's queue, and the runner set in the body takes such a message and
  // carries it out.
  explicit AdminApp(console::Runtime& r)
      : rt(r),
        using_ldap(manager::login::IsUsingLdap()),
        ops(r.admin_db, r.tarni_db, using_ldap),
        users(r.tarni_db),
        audit(r.tarni_db),
        configs(r.tarni_db),
        registry(std::make_shared<Registry>(r.tarni_db, r.admin_db)),
        user_views(r.tarni_db, r.tarni_db),
        user_pages(r.tarni_db, r.mng.get()),
        blacklist(r.tarni_db, r.mng.get()),
        user_edits(r.tarni_db, r.admin_db, r.ManagerOptions()),
        companies(r.tarni_db, r.report_db),
        workspaces(r.tarni_db),
        deletion(companies, workspaces, *r.mng, E(), [this](const std::string& task, const std::string& company) {
          // The program's one background worker runs the deletions (two at
          // most at once); a failure is in the task's progress record and in
          // the worker's error log.
          if (auto st = console::BackgroundOf(rt).worker->DeleteChan({task, company}); !st.ok())
            TLOG_ERROR << "[DeleteProcess] task " << task << " not queued: " << st.error().message;
        }) {
    // The receiving end of DeleteChan: the worker hands over the queued pair of ids and
    // DeleteProcess does the removal outside any request.
    console::BackgroundOf(rt).worker->SetDeleteRunner(
        [this](console::DeleteMessage m) { return deletion.DeleteProcess(m.task_id, m.company_id); });
    // A profile that fails to load is logged and does not stop construction, so the routes that
    // work without the directory stay available.
    if (using_ldap) {
      auto prof = manager::login::LoadLdapProfile();
      if (prof.ok()) ldap = std::make_unique<manager::login::LdapLoginAuthenticator>(*prof);
      else TLOG_ERROR << "[admin] directory profile: " << prof.error().message;
    }
  }

  // ------------------------------------------------------------ middleware

  void Auth(http::Context& c) {
    // Public paths leave before a token is looked at, so "user" is not set for their handlers.
    if (console::IsPublicPath(c.req.path, kPrefix, {"/information", "/superuser", "/captcha", "/login"})) return;
    auto b = console::CheckBearer(c.req.Header("Authorization"), *rt.tokens);
    // Logs the detailed reason and writes the answer to the client. It returns nothing, so each
    // check can end Auth with a plain return refuse(...), before "user" is set.
    auto refuse = [&](const ConsoleError& e, const std::string& log) {
      TLOG_ERROR << log;
      WriteError(c, e);
    };
    if (b.error) return refuse(*b.error, b.log);
    // The issuer claim names the operator; a missing claim or one that is not text is refused
    // before get<std::string>() could throw on it.
    auto iss = b.claims.find("iss");
    if (iss == b.claims.end() || !iss->is_string()) return refuse(E()(console::kUnauthorized), "[TarniAdminAuthMiddleware] No Unauthorized");
    std::string issuer = iss->get<std::string>();
    // The issuer has the form id-username, and the first dash is the divider. The id is a number
    // without a dash, so names may contain dashes: "12-anna-lee" splits at position 2 and yields
    // "anna-lee".
    size_t dash = issuer.find('-');
    if (dash == std::string::npos) return refuse(E()(console::kUnauthorized), "[TarniAdminAuthMiddleware] No Unauthorized");
    // The operator is looked up again for each request that carries a token. A token whose name no
    // longer exists is therefore refused, and a changed super user flag counts from the next
    // request on.
    auto op = ops.GetByName(issuer.substr(dash + 1));
    if (!op.ok()) {
      // An unknown name is an authorization failure, while a failed query is answered as a
      // database error, so an outage does not look like a bad token to the client.
      if (admin::IsNotFound(op.error())) return refuse(E()(console::kUnauthorized), "[TarniAdminAuthMiddleware] No Unauthorized");
      return refuse(E()(console::kDatabase).With(op.error().message),
                    "[TarniAdminAuthMiddleware] Database error = " + op.error().message);
    }
    auto exp = console::ExpiryOf(b.claims);
    if (!exp) return refuse(E()(console::kUnauthorized), "[TarniAdminAuthMiddleware] No Unauthorized,token Expiration!");
    // A token close to its expiry is replaced in passing: the request goes on under the old one
    // and the new one travels in the New_token header. It is issued in the same id-username form
    // that is split above. If no new token can be made, the request is refused.
    if (console::NeedsRenewal(*exp, console::NowSeconds())) {
      auto t = rt.tokens->New(std::to_string(op->id) + "-" + op->username);
      if (!t.ok())
        return refuse(E()(console::kInternal).With(t.error().message),
                      "[TarniAdminAuthMiddleware] InternalServer error = " + t.error().message);
      c.rsp.headers.Set("New_token", t->first);
    }
    // The stored record includes the password hash, which the Password handler compares against.
    c.Set("user", *op);
  }

  // Requires that Auth has stored "user" for this request. The pointer is not checked before it is
  // dereferenced, so a handler on a public path must not call this.
  static const AuthUser& Me(http::Context& c) { return *c.Get<AuthUser>("user"); }

  // ------------------------------------------------------------ sign-in

  void GetInformation(http::Context& c) {
    // Needs no token, so a client can ask before anybody has signed in. has_administrator is false
    // while the operator count is 0, which is the same test that lets CreateSuperUser go ahead.
    auto sc = configs.GetServerConfig();
    if (!sc.ok()) return WriteError(c, E()(console::kDatabase).With(sc.error().message));
    auto n = ops.Count();
    if (!n.ok()) return WriteError(c, E()(console::kDatabase).With(n.error().message));
    WriteJson(c, {{"version", sc->version}, {"server_name", sc->server_name}, {"has_administrator", *n > 0}});
  }

  // The body of a new operator: all three texts present, the name and the
  // address trimmed and within their lengths.
  static bool ReadNewOperator(http::Context& c, std::string* name, std::string* pw, std::string* email) {
    // A false result means the error answer is already written, so the caller just returns. The
    // password is not trimmed, and spaces in it reach the caller's own checks.
    console::Body b;
    if (!console::BindOrAnswer(c, E(), &b)) return false;
    if (!b.Text("username", name) || !b.Text("password", pw) || !b.Text("email", email)) {
      WriteError(c, E()(console::kInvalidParam).With(console::BindError{400, "type error"}.Text()));
      return false;
    }
    *name = console::Trim(*name);
    *email = console::Trim(*email);
    // Runs after trimming, so a name made of spaces counts as empty. The limits are in bytes, not
    // characters: 150 for the name, which is 50 characters of three UTF-8 bytes each, and 254 for
    // the address.
    if (name->empty() || pw->empty() || email->empty() || name->size() > 150 || email->size() >= 255) {
      WriteError(c, E()(console::kInvalidParam));
      return false;
    }
    return true;
  }

  void CreateSuperUser(http::Context& c) {
    std::string name, pw, email;
    if (!ReadNewOperator(c, &name, &pw, &email)) return;
    // The length and character rules hold only for passwords kept here. With the directory in use,
    // the directory judges the password further down.
    if (!using_ldap) {
      if (console::CharCount(pw) < 8) return WriteError(c, E()(console::kPasswordTooShort));
      if (!console::PasswordCharsOk(pw)) return WriteError(c, E()(console::kOnlyLetterNumber));
    }
    if (!console::EmailOk(email)) return WriteError(c, E()(console::kEmailError));
    // An early answer for the usual case. Two simultaneous requests may both read 0 here; the
    // kDuplicate result of CreateFirstSuperUser then gives the later one the same answer.
    auto n = ops.Count();
    if (!n.ok()) return WriteError(c, E()(console::kDatabase).With(n.error().message));
    const ConsoleError exists{403, console::kForbidden, "super user exist!"};
    if (*n > 0) return WriteError(c, exists);
    if (using_ldap) {
      if (!ldap) return WriteError(c, E()(console::kPasswordIncorrect));
      // The first super user must prove the directory password before a local operator is made
      // under that name.
      if (auto st = ldap->LdapAuthUser(name, pw); !st.ok()) {
        TLOGF_ERROR("ldap auth error during admin registration:%s\n", st.error().message.c_str());
        return WriteError(c, E()(console::kPasswordIncorrect));
      }
    }
    // The id 0 is a placeholder, as the real one comes back from the insert. The true marks a
    // super user. With the directory in use the stored password stays empty.
    AuthUser u{0, using_ldap ? "" : appkit::Pbkdf2(pw), true, name, email};
    auto id = ops.CreateFirstSuperUser(u);
    if (!id.ok()) {
      if (id.error().Is(utils::ErrorKind::kDuplicate)) return WriteError(c, exists);
      return WriteError(c, E()(console::kDatabase).With(id.error().message));
    }
    WriteJson(c, {{"email", email}, {"id", *id}, {"username", name}});
  }

  // A directory user becomes a blacklisted platform user without password.
  utils::Status CreateEmptyUser(const manager::login::AdUser& ad) {
    // Called by LdapLogin for a directory entry. The checks on account and address come before the
    // first write, so a duplicate is turned away with nothing stored.
    User u;
    u.account = ad.UserPrincipalName;
    u.email = ad.Mail;
    u.user_name = ad.DisplayName;
    if (!u.account.empty()) {
      // Success of this lookup is the refusal, since it means the account exists. Only a not-found
      // error lets the creation go on; any other error is passed up.
      auto found = users.GetByAccount(u.account);
      if (found.ok()) return utils::Error::Make(utils::ErrorKind::kDuplicate, "The account is already in use", 297);
      if (!admin::IsNotFound(found.error())) return found.error();
    }
    // An entry without a mail address uses its account name instead. This comes before the
    // EmailInUse check, so the substitute is checked for a clash too.
    if (u.email.empty()) u.email = u.account;
    auto used = ops.EmailInUse(u.email);
    if (!used.ok()) return utils::Error::Make(utils::ErrorKind::kStatement, "database error", 151);
    if (*used) return utils::Error::Make(utils::ErrorKind::kDuplicate, "The email is already in use", 296);
    u.id = appkit::GetMongoObjectId();
    u.role = 1;
    if (auto st = users.InsertEmptyUser(u); !st.ok()) {
      TLOGF_ERROR("error creating empty user in database: %s\n", st.error().message.c_str());
      return st;
    }
    if (auto st = users.Blacklist(u.id); !st.ok()) return st;
    OperationLog rec;
    rec.id = appkit::GetMongoObjectId();
    // The callback receives only the directory entry and no signed-in operator, so the record
    // carries a fixed name.
    rec.operator_id = "admin";
    rec.operator_name = "admin";
    rec.action = 25;
    rec.details = "管理员增加用户";
    // Cuts the time to whole seconds: 10:15:07.9 is recorded as 10:15:07.
    rec.operation_at = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    rec.data = json::Encode(u);
    // Written on the registration's own task (the sign-in was answered
    // before it began); a failed write is logged and the next user goes on.
    if (auto st = audit.Save(rec); !st.ok()) TLOG_ERROR << "[admin] audit of a directory user: " << st.error().message;
    return {};
  }

  // Settles the captcha first, then looks up the operator, then checks the password. A request
  // with a wrong captcha thus reaches neither the operators' table nor the authenticator.
  void Login(http::Context& c) {
    console::Body b;
    if (!console::BindOrAnswer(c, E(), &b)) return;
    std::string name, pw, cid, cval;
    if (!b.Text("username", &name) || !b.Text("password", &pw) || !b.Text("captcha_id", &cid) ||
        !b.Text("captcha_value", &cval))
      return WriteError(c, E()(console::kInvalidParam));
    if (name.empty() || pw.empty() || cid.empty() || cval.empty()) return WriteError(c, E()(console::kInvalidParam));
    auto right = console::CaptchaRight(cid, cval);
    // A captcha store that cannot be asked is its failure, not a wrong answer.
    if (!right.ok()) return WriteError(c, E()(console::kDatabase).With(right.error().message));
    if (!*right) return WriteError(c, E()(console::kCaptchaVerify));
    // The operator has to exist in the console's own table in both modes; a valid directory
    // password alone is not enough to sign in.
    auto op = ops.GetByName(name);
    if (!op.ok()) {
      if (admin::IsNotFound(op.error())) return WriteError(c, E()(console::kUserNotExist));
      return WriteError(c, E()(console::kDatabase).With(op.error().message));
    }
    // Passes the user name as stored, not as typed, and the key of rt.tokens, so that the token
    // issued by the authenticator can be checked by Auth, which uses the same rt.tokens.
    manager::login::AuthUserData data{op->username, "", pw, manager::login::kUserTypeOperator, rt.tokens->key()};
    OperatorSource source(ops);
    manager::login::AuthRet r;
    // There are three cases: a usable directory, a directory that is configured but has no loaded
    // profile, and local passwords. The middle case needs its own branch; without it such a
    // console would fall through to the local password check.
    if (using_ldap && ldap) {
      r = manager::login::LdapLogin(*ldap, source, data, registry,
                                    [this](const manager::login::AdUser& u) { return CreateEmptyUser(u); });
    } else if (using_ldap) {
      r.Err = manager::login::kErrBadPassword;
    } else {
      r = manager::login::PasswordLoginAuthenticator(source).Login(data);
    }
    // A result without an error must bring a token. This test comes first, so that an empty token
    // cannot pass the code checks below and be sent as a success.
    if (r.Err == 0 && r.Token.empty())
      return WriteError(c, E()(console::kInternal).With("Authenticator did not return token"));
    // Translates the login module's codes into console errors. A code without a counterpart goes
    // out unchanged as the answer's code, with HTTP status 500.
    if (r.Err == manager::login::kErrBadParam) return WriteError(c, E()(console::kInvalidParam));
    if (r.Err == manager::login::kErrNoUser) return WriteError(c, E()(console::kUserNotExist));
    if (r.Err == manager::login::kErrBadPassword) return WriteError(c, E()(console::kPasswordIncorrect));
    if (r.Err != 0) return WriteError(c, ConsoleError{500, r.Err, "Manager common error code"});
    // The sign-in already succeeded, so a login time that cannot be saved is only logged and the
    // token is still returned.
    if (auto st = ops.SetLoginTime(op->id); !st.ok())
      TLOG_WARNING << "[admin] last_login of operator " << op->id << ": " << st.error().message;
    WriteJson(c, {{"expires", r.Expire},
                  {"token", r.Token},
                  {"userinfo", {{"email", op->email}, {"is_superuser", op->is_superuser}, {"username", op->username}}}});
  }

  void TokenRefresh(http::Context& c) {
    // Issues the token in the id-username form that Auth splits. The result is a pair, with the
    // token first and its expiry second.
    const AuthUser& me = Me(c);
    auto t = rt.tokens->New(std::to_string(me.id) + "-" + me.username);
    if (!t.ok()) return WriteError(c, E()(console::kInternal).With(t.error().message));
    WriteJson(c, {{"expires", t->second}, {"token", t->first}});
  }

  // ------------------------------------------------------------ operators

  void Administrators(http::Context& c) {
    auto p = console::GetPagination(c.req);
    if (p.error) {
      TLOG_ERROR << "[Administrators] getPagination error = " << p.error->Text();
      return WriteError(c, *p.error);
    }
    // The total counts the operators as a whole, not the page. It comes from a separate query, so
    // an operator added in between can make it differ from the list.
    auto n = ops.Count();
    if (!n.ok()) return WriteError(c, E()(console::kDatabase).With(n.error().message));
    // When the request names no page, limit and offset both go in as 0 to ask for the unpaged
    // list.
    auto list = p.page ? ops.List(p.page->Limit(), p.page->Offset()) : ops.List(0, 0);
    if (!list.ok()) return WriteError(c, E()(console::kDatabase).With(list.error().message));
    // Starts as an explicit array so that no operators gives [] in the reply; a default json value
    // would be written as null.
    nlohmann::json items = nlohmann::json::array();
    for (const auto& u : *list)
      items.push_back({{"id", u.id}, {"user_name", u.username}, {"email", u.email}, {"is_superuser", u.is_superuser}});
    WriteJson(c, {{"total", *n}, {"users", items}});
  }

  void CreateAdministrators(http::Context& c) {
    if (!Me(c).is_superuser) return WriteError(c, E()(console::kForbidden));
    std::string name, pw, email;
    if (!ReadNewOperator(c, &name, &pw, &email)) return;
    // The order of the checks decides which error a client sees when several apply: a taken
    // address together with a password of five characters is answered with kEmailAlreadyUsed.
    auto mail_used = ops.EmailInUse(email);
    if (!mail_used.ok()) return WriteError(c, E()(console::kDatabase));
    if (*mail_used) return WriteError(c, E()(console::kEmailAlreadyUsed));
    auto name_used = ops.NameInUse(name);
    if (!name_used.ok()) return WriteError(c, E()(console::kDatabase));
    if (*name_used) return WriteError(c, E()(console::kNameAlreadyUsed));
    // New accounts need at least 8 characters. The password routes have their own minimum of 6 in
    // ReadNewPassword, so a change here does not carry over.
    if (console::CharCount(pw) < 8) return WriteError(c, E()(console::kPasswordTooShort));
    if (!console::PasswordCharsOk(pw)) return WriteError(c, E()(console::kOnlyLetterNumber));
    if (!console::EmailOk(email)) return WriteError(c, E()(console::kEmailError));
    // The false means that accounts made on this route are ordinary operators; the super user flag
    // is not taken from the body.
    auto id = ops.Create(AuthUser{0, appkit::Pbkdf2(pw), false, name, email});
    if (!id.ok()) return WriteError(c, E()(console::kDatabase).With(id.error().message));
    WriteEmpty(c);
  }

  // Accepts positive whole numbers only: "12" gives 12, while "0", "-3" and "abc" give nothing.
  // Callers choose their own answer for that case: the edit routes report an error, the deletion
  // an empty success.
  static std::optional<int64_t> IdParam(http::Context& c) {
    auto v = utils::config::ParseInt(c.req.Param("id"));
    if (!v || *v <= 0) return std::nullopt;
    return v;
  }

  void EditAdministrators(http::Context& c) {
    if (!Me(c).is_superuser) return WriteError(c, E()(console::kForbidden));
    auto id = IdParam(c);
    if (!id) return WriteError(c, E()(console::kDatabase));
    auto op = ops.GetById(*id);
    if (!op.ok()) return WriteError(c, E()(console::kDatabase));
    console::Body b;
    if (!console::BindOrAnswer(c, E(), &b)) return;
    // Changes are collected in a copy and written by one Update at the end, so an edit refused
    // halfway stores nothing.
    AuthUser u = *op;
    // A field that is absent or not a text is skipped and keeps its stored value, which allows a
    // body with only one of the two.
    if (const auto* v = b.Find("username"); v && v->is_string()) {
      std::string name = console::Trim(v->get<std::string>());
      if (name.size() > 150) return WriteError(c, E()(console::kInvalidParam));
      // The operator's own id goes along so that sending the present name again is not taken for a
      // clash. The address check below does the same.
      auto used = ops.NameInUse(name, u.id);
      if (!used.ok()) return WriteError(c, E()(console::kDatabase));
      if (*used) return WriteError(c, E()(console::kNameAlreadyUsed));
      u.username = name;
    }
    if (const auto* v = b.Find("email"); v && v->is_string()) {
      std::string email = console::Trim(v->get<std::string>());
      if (email.size() > 254) return WriteError(c, E()(console::kInvalidParam));
      if (!console::EmailOk(email)) return WriteError(c, E()(console::kEmailError));
      auto used = ops.EmailInUse(email, u.id);
      if (!used.ok()) return WriteError(c, E()(console::kDatabase));
      if (*used) return WriteError(c, E()(console::kEmailAlreadyUsed));
      u.email = email;
    }
    if (auto st = ops.Update(u); !st.ok()) return WriteError(c, E()(console::kDatabase));
    WriteEmpty(c);
  }

  void DeleteAdministrators(http::Context& c) {
    if (!Me(c).is_superuser) return WriteError(c, E()(console::kForbidden));
    auto id = IdParam(c);
    if (!id) return WriteEmpty(c);  // no such account
    // Delete itself keeps the rule about the last super user and reports it as kPermission. That
    // kind has to be tested before the general database answer, or the caller would not learn the
    // reason.
    if (auto st = ops.Delete(*id); !st.ok()) {
      // Without a super user no operator could ever be made again.
      if (st.error().Is(utils::ErrorKind::kPermission))
        return WriteError(c, E()(console::kForbidden).With("the last super user cannot be deleted"));
      return WriteError(c, E()(console::kDatabase));
    }
    WriteEmpty(c);
  }

  // Body of both password routes: the new password twice (and the old one).
  bool ReadNewPassword(http::Context& c, bool need_old, std::string* old_pw, std::string* pw) {
    // As in ReadNewOperator, false means the answer has been written. On success *pw holds the new
    // password in plain text, and the callers hash it before storing.
    console::Body b;
    if (!console::BindOrAnswer(c, E(), &b)) return false;
    std::string pw2;
    if (!b.Text("old_password", old_pw) || !b.Text("new_password", pw) || !b.Text("new_password2", &pw2)) {
      WriteError(c, E()(console::kInvalidParam));
      return false;
    }
    // An empty old password is refused only when need_old is set. Traced through the checks:
    // "abc123" with "abc124" ends here as kInvalidParam, "abc12" given twice passes here and fails
    // below as too short, and "abc123" given twice is accepted.
    if ((need_old && old_pw->empty()) || pw->empty() || pw2.empty() || *pw != pw2) {
      WriteError(c, E()(console::kInvalidParam));
      return false;
    }
    if (console::CharCount(*pw) < 6) {
      WriteError(c, E()(console::kPasswordTooShort));
      return false;
    }
    if (!console::PasswordCharsOk(*pw)) {
      WriteError(c, E()(console::kOnlyLetterNumber));
      return false;
    }
    return true;
  }

  void Password(http::Context& c) {
    std::string old_pw, pw;
    if (!ReadNewPassword(c, true, &old_pw, &pw)) return;
    const AuthUser& me = Me(c);
    // Hashes the typed old password and compares it with the stored hash that Auth loaded for this
    // request. The comparison's duration does not depend on where the two first differ.
    if (!http::ConstantTimeEquals(appkit::Pbkdf2(old_pw), me.password))
      return WriteError(c, E()(console::kPasswordIncorrect));
    if (auto st = ops.AlterPassword(me.id, appkit::Pbkdf2(pw)); !st.ok())
      return WriteError(c, E()(console::kDatabase).With(st.error().message));
    WriteEmpty(c);
  }

  void EditPassword(http::Context& c) {
    // A super user sets another operator's password, so ReadNewPassword is called without the
    // demand for the old one.
    if (!Me(c).is_superuser) return WriteError(c, E()(console::kForbidden));
    std::string old_pw, pw;
    if (!ReadNewPassword(c, false, &old_pw, &pw)) return;
    auto id = IdParam(c);
    if (!id) return WriteError(c, E()(console::kDatabase));
    // The operator is looked up before the write, so an unknown id is answered as an error and
    // AlterPassword is not called for it.
    auto op = ops.GetById(*id);
    if (!op.ok()) return WriteError(c, E()(console::kDatabase));
    if (auto st = ops.AlterPassword(op->id, appkit::Pbkdf2(pw)); !st.ok())
      return WriteError(c, E()(console::kDatabase).With(st.error().message));
    WriteEmpty(c);
  }

  void GetNotificationRecord(http::Context& c) {
    auto p = console::GetPagination(c.req);
    if (p.error) return WriteError(c, E()(console::kInvalidParam));
    const std::string& order = c.req.Query("order_by");
    // The requested order must pass this check before it is handed to the repository, so an order
    // that is not accepted never reaches the query.
    if (!console::NotificationOrderOk(order)) return WriteError(c, E()(console::kInvalidParam));
    auto list = ops.NotificationRecords(order, p.page ? p.page->Limit() : 0, p.page ? p.page->Offset() : 0);
    if (!list.ok()) return WriteError(c, E()(console::kDatabase).With(list.error().message));
    // ordered_json keeps the fields in the order written here, whereas the plain json type sorts
    // its keys.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& n : list->second) {
      // A record without a creation time gets the zero time. Both time fields come from this one
      // value, once as RFC 3339 text and once as a number, so they cannot disagree.
      int64_t at = n.create_at.value_or(console::kZeroTimeUnix);
      items.push_back({{"id", n.id},
                       {"title", n.title},
                       {"send", n.send},
                       {"receiver", n.receiver},
                       {"state", n.state},
                       {"details", n.details},
                       {"CreateAt", console::Rfc3339(at)},
                       {"create_at", at}});
    }
    c.Json(200, nlohmann::ordered_json({{"total", list->first}, {"items", items}}).dump());
  }

  // DeleteCompany answers the request while the removal itself runs later in DeleteProcess on the
  // worker; GetDeleteTasks is how a client follows its progress by task id. The whole reply comes
  // from deletion in both cases.
  void DeleteCompany(http::Context& c) { console::WriteReply(c, deletion.DeleteCompany(c.req.Param("id"))); }
  void GetDeleteTasks(http::Context& c) { console::WriteReply(c, deletion.GetDeleteTasks(c.req.Param("id"))); }

  void UploadPic(http::Context& c) { console::UploadPicture(c, E(), rt.pic_path, appkit::GetMongoObjectId()); }
};

}  // namespace

// Gives other routers the same operator check. The returned handler owns its own AdminApp through
// the captured shared_ptr, so the app lives as long as the handler does.
http::HandlerFunc OperatorAuth(console::Runtime& rt) {
  auto app = std::make_shared<AdminApp>(rt);
  return [app](http::Context& c) { app->Auth(c); };
}

http::Router BuildRouter(console::Runtime& rt) {
  // Each handler that needs the app captures this shared_ptr by value, so the app outlives this
  // function and lasts as long as the router's handlers.
  auto app = std::make_shared<AdminApp>(rt);
  http::Router r = console::NewConsoleRouter([app](http::Context& c) { app->Auth(c); });
  // Every handler is offered here and bound below from RouteTable().
  console::RouteSet g;
  // The system console's one scope: every company, no caller.
  const console::ConsoleScope scope{.errors = &E(), .absent = console::Absent::kNull, .rt = &rt,
                                    .audit_db = rt.tarni_db, .missing_beg_text = "beg is empty!",
                                    .export_dir = rt.export_dir};
  // The shared route binders ask for a scope on each request. This console ignores the request and
  // returns a copy of the same scope, so the data is not narrowed to a caller's company.
  const console::ScopeOf scope_of = [scope](http::Context&) { return scope; };
  // Turns a member function of AdminApp into a chain of one handler that holds the app.
  auto bind = [app](void (AdminApp::*m)(http::Context&)) {
    return http::HandlersChain{[app, m](http::Context& c) { ((*app).*m)(c); }};
  };
  g.GET("/information", bind(&AdminApp::GetInformation));
  g.POST("/superuser", bind(&AdminApp::CreateSuperUser));
  g.GET("/captcha", {[](http::Context& c) { console::NewCaptcha(c, E()); }});
  g.POST("/captcha", {[](http::Context& c) { console::VerifyCaptcha(c, E(), E()(console::kCaptchaVerify)); }});
  g.GET("/captcha/image/:id", {[](http::Context& c) { console::CaptchaImage(c, E()); }});
  g.POST("/login", bind(&AdminApp::Login));
  g.POST("/token_refresh", bind(&AdminApp::TokenRefresh));
  g.POST("/logout", {[](http::Context& c) { WriteEmpty(c); }});
  g.GET("/administrators", bind(&AdminApp::Administrators));
  g.POST("/administrators", bind(&AdminApp::CreateAdministrators));
  g.PUT("/administrators/:id", bind(&AdminApp::EditAdministrators));
  g.DELETE("/administrators/:id", bind(&AdminApp::DeleteAdministrators));
  g.PUT("/password", bind(&AdminApp::Password));
  g.PUT("/password/:id", bind(&AdminApp::EditPassword));
  // The only route here bound with its own body limit: 32u << 20 is 33,554,432 bytes, or 32 MiB.
  g.POST("/pic", bind(&AdminApp::UploadPic), {.max_body_bytes = 32u << 20});
  // Reserved: answers without an operation behind it.
  g.POST("/capability", {[](http::Context& c) { WriteEmpty(c); }});
  g.GET("/notification_record", bind(&AdminApp::GetNotificationRecord));
  // Users: the list and one user; creation, edits and passwords; the
  // blacklist; a user's workspaces and activities (views owned by the app).
  console::BindUserPageRoutes(g, {app, &app->user_pages}, scope_of);
  // The pair of app and member address forms a shared_ptr that points at the member but shares
  // ownership of the whole app, so the views stay valid while their routes exist.
  console::BindUserEditRoutes(g, {app, &app->user_edits}, scope_of);
  console::BindBlacklistRoutes(g, {app, &app->blacklist}, scope_of);
  console::BindUserViewRoutes(g, {app, &app->user_views}, scope_of);
  // Company deletion and its progress.
  g.DELETE("/tarni/companies/:id", bind(&AdminApp::DeleteCompany));
  g.GET("/tarni/delete_tasks/:id", bind(&AdminApp::GetDeleteTasks));
  g.GET("/static", {[app](http::Context& c) { console::ServeStatic(c, app->rt.static_dir, "/"); }});
  g.GET("/static/*path", {[app](http::Context& c) {
          // Cuts the prefix and "/static" off by length and keeps the slash that follows: a path
          // ending in /static/css/a.css gives "/css/a.css". This relies on the path starting with
          // both parts, which the matched route ensures.
          std::string raw = c.req.path.substr(std::string(kPrefix).size() + std::string("/static").size());
          console::ServeStatic(c, app->rt.static_dir, raw);
        }});
  // Exports of job records (the program's one background worker).
  console::BindExportRoutes(g, console::BackgroundOf(rt), scope_of);
  // Security groups of every company.
  {
    // These views get their own repository objects on the same connections. The shared pointer is
    // passed to the binder, so the block may end without destroying them.
    auto views = std::make_shared<console::SecurityGroupViews>(
        std::make_shared<SecurityGroupRepo>(rt.tarni_db), std::make_shared<UserRepo>(rt.tarni_db),
        std::make_shared<CompanyRepo>(rt.tarni_db, rt.report_db));
    console::BindSecurityGroupRoutes(g, views, "/tarni/security_groups",
                                     scope_of);
  }
  // Workspaces of every company: list, creation, read, edit, deletion,
  // members and one member's permission.
  {
    // The manager is passed as a plain pointer, so rt.mng must stay in place for as long as these
    // routes can be called.
    auto views = std::make_shared<console::WorkspaceViews>(
        console::WorkspaceRepos{std::make_shared<WorkspaceRepo>(rt.tarni_db), std::make_shared<UserRepo>(rt.tarni_db),
                                std::make_shared<CompanyRepo>(rt.tarni_db, rt.report_db),
                                std::make_shared<ZoneRepo>(rt.tarni_db)},
        rt.mng.get());
    console::BindWorkspaceRoutes(g, views, scope_of);
  }
  // Totals and activities, traffic.
  console::BindStatRoutes(g, scope_of);
  // Server configuration, mail server, zones and nodes (system console only).
  {
    // Adapts a free function that takes a context and a scope to a one-argument handler. The scope
    // is captured by copy because the local one is gone once this function returns.
    auto view = [scope](void (*f)(http::Context&, const console::ConsoleScope&)) {
      return http::HandlersChain{[scope, f](http::Context& c) { f(c, scope); }};
    };
    g.GET("/tarni/server_config", view(&console::GetServerConfigView));
    g.PUT("/tarni/server_config", view(&console::EditServerConfigView));
    g.GET("/tarni/smtpserver", view(&console::GetSmtpServerView));
    g.PUT("/tarni/smtpserver", view(&console::EditSmtpServerView));
    // Zones and nodes.
    g.GET("/tarni/zones", view(&console::GetZonesView));
    g.POST("/tarni/zones", view(&console::CreateZoneView));
    g.GET("/tarni/zones/:id", view(&console::GetZoneView));
    g.PUT("/tarni/zones/:id", view(&console::EditZoneView));
    g.DELETE("/tarni/zones/:id", view(&console::DeleteZoneView));
    g.GET("/tarni/zones/:zone_id/nodes/:node_id", view(&console::GetNodeView));
    g.PUT("/tarni/zones/:zone_id/nodes/:node_id", view(&console::EditNodeView));
  }
  // Data views: transfer tasks, packages, files, job queries.
  console::BindDataViewRoutes(g, rt, scope_of);
  // Companies: the list, creation, one company and its edit.
  {
    auto views = std::make_shared<console::CompanyViews>(rt);
    // The same adaptation for member functions of CompanyViews. One views object serves the four
    // routes, and the captured shared_ptr keeps it alive after the block.
    auto view = [views, scope](void (console::CompanyViews::*core)(http::Context&, const console::ConsoleScope&)) {
      return http::HandlersChain{[views, scope, core](http::Context& c) { ((*views).*core)(c, scope); }};
    };
    g.GET("/tarni/companies", view(&console::CompanyViews::List));
    g.POST("/tarni/companies", view(&console::CompanyViews::Create));
    g.GET("/tarni/companies/:id", view(&console::CompanyViews::Get));
    g.PUT("/tarni/companies/:id", view(&console::CompanyViews::Edit));
  }
  // Every other path below the prefix answers the framework's 404 after the middleware.
  g.BindTable(r.Group(kPrefix), RouteTable());
  // Offer new handlers before the BindTable call above: g is local and ends here, so a handler
  // added after the binding would reach no route.
  return r;
}

}  // namespace tarni::admin::api
