/*
 * Handles the creation of platform users, edits to them and changes of their passwords, for two
 * kinds of console: one where a company's user acts (the scope has a caller) and one without a
 * caller. Each request passes the role check, has its body read and typed, and is tested against
 * the caller's rank and the stored data before the manager is asked to store the change. A caller
 * is held to their own company and, apart from their own record, to users of lower company role.
 * Tests of a company's free accounts or its administrator run under that company's lock, which
 * must stay held until the manager has answered.
 */
#include "admin_common/console/user_edits.h"

#include "admin_common/console/checks.h"
#include "admin_common/console/company_lock.h"
#include "admin_common/console/company_rules.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/operators.h"
#include "admin_common/console/replies.h"
#include "admin_common/console/user_pages.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/usecase/usecase.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

namespace {

// The text of `key` ("" when absent); false when present and not text.
bool TextOf(const Body& b, const char* key, std::string* out) {
  // Null counts as absent: the call succeeds and the output keeps what it held before.
  const nlohmann::json* v = b.Find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// An e-mail held by an operator, or by a user other than `user_id`.
utils::Result<bool> EmailTaken(utils::db::Database& admin, utils::db::Database& tarni, const std::string& email,
                               const std::string& user_id) {
  // Operators and users live in two databases, so both are asked. Any operator with the address
  // makes it taken; the user_id exception applies to the second query alone.
  auto ops = admin.QueryInt64("SELECT COUNT(*) FROM auth_user WHERE email=?", {email});
  if (!ops.ok()) return ops.error();
  if (*ops > 0) return true;
  // Leaving out user_id lets a user send their own unchanged address without being told that it is
  // in use.
  auto users = tarni.QueryInt64("SELECT COUNT(*) FROM `user` WHERE email=? AND user_id<>?", {email, user_id});
  if (!users.ok()) return users.error();
  return *users > 0;
}

// The edit request: every key optional; a key of the wrong type is refused.
bool ReadEdit(const Body& b, rpc::EditUser* out) {
  // An absent or null key leaves the optional empty, while "" sets it to an empty text. The checks
  // in EditUser rely on that difference.
  auto text = [&](const char* key, std::optional<std::string>* dst) {
    const nlohmann::json* v = b.Find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    *dst = v->get<std::string>();
    return true;
  };
  // Only integers pass: 3 is accepted, while 3.0 and "3" are refused.
  auto num = [&](const char* key, std::optional<int64_t>* dst) {
    const nlohmann::json* v = b.Find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_number_integer()) return false;
    *dst = v->get<int64_t>();
    return true;
  };
  // The chain stops at the first wrong type, so on false the request may be partly filled and must
  // not be used.
  return text("account", &out->account) && text("username", &out->user_name) && text("email", &out->email) &&
         text("language", &out->language) && text("company", &out->company) && text("company_id", &out->company_id) &&
         text("phone_number", &out->phone_number) && text("sg_id", &out->sg_id) && num("role", &out->role) &&
         num("company_role", &out->company_role);
}

}  // namespace

// The checks are ordered: who may edit whom, then the body, then company and role, then e-mail,
// account and security group, and the manager last. The later tests use company_id, the company
// the user will be in after the edit, not necessarily the stored one.
void UserEdits::EditUser(http::Context& c, ConsoleScope s) {
  const ErrorTable& E = *s.errors;
  if (!s.RoleAllowed(c)) return;
  const std::string id = c.req.Param("id");
  PlatformUsers users(tarni_);
  const bool self = s.caller && id == s.caller->id;
  std::optional<User> target;
  // Fetches the edited user into target. On failure it has already written the answer, so the
  // caller just returns.
  auto load = [&]() -> bool {
    auto u = users.GetByID(id);
    if (!u.ok()) {
      if (IsNotFound(u.error())) WriteError(c, E(kNotFound));
      else WriteError(c, E(kInternal).With(u.error().message));
      return false;
    }
    target = *u;
    return true;
  };
  // Another user is loaded and ranked before the body is read. A user of a different company gets
  // the same answer as a missing id, and one of equal or higher role is refused: a caller of role
  // 2 may edit role 1 but not 2.
  if (s.caller && !self) {
    if (!load()) return;
    if (target->company_id != s.caller->company_id) return WriteError(c, E(kNotFound));
    if (target->company_role >= s.caller->company_role) return WriteError(c, E(kForbidden).With("No permission!"));
  }
  Body b;
  if (!BindOrAnswer(c, E, &b)) return;
  rpc::EditUser req;
  if (!ReadEdit(b, &req)) return WriteError(c, E(kInvalidParam).With(BindError{400, "type error"}.Text()));
  // The caller's own record comes from the scope, so no read is needed.
  if (self) target = *s.caller;
  // Without a caller the user is loaded here. After this line target is set in all three cases:
  // another user, the caller and no caller.
  if (!s.caller && !load()) return;

  std::string company_id = target->company_id;  // the company the user ends in
  // Held from the test of the company's accounts or administrator until the
  // manager has stored the change.
  std::unique_ptr<CompanyLocks> held;
  if (s.caller) {
    // Sending the caller's own company id is allowed and changes nothing; any other id is refused.
    if (req.company_id && *req.company_id != s.caller->company_id)
      return WriteError(c, E(kInvalidParam).With("company ids not matched"));
    // A caller can grant roles below their own, and may repeat their own role on their own record.
    // For role 2, sending 1 passes, 2 passes on the caller's own record alone, and 3 is refused.
    if (req.company_role && !(*req.company_role < s.caller->company_role || (self && *req.company_role == s.caller->company_role)))
      return WriteError(c, E(kInvalidParam).With("company role error"));
    // The company's name is the console's to set, never the body's.
    auto co = users.GetCompany(s.caller->company_id);
    if (!co.ok()) return WriteError(c, E(kDatabase).With(co.error().message));
    req.company = co->name;
  } else {
    if (req.company_id) {
      auto co = users.GetCompany(*req.company_id);
      if (!co.ok()) {
        if (IsNotFound(co.error())) return WriteError(c, E(kCompanyNotExist));
        return WriteError(c, E(kDatabase).With(co.error().message));
      }
      req.company = co->name;
      // Only a real move needs a free account in the new company. Naming the present company skips
      // the lock, the expiry test and the clearing of data.
      if (*req.company_id != target->company_id) {
        auto locked = CompanyLocks::Take({*req.company_id});
        if (!locked.ok()) return WriteError(c, E(kInternal).With(locked.error().message));
        // Moving the lock into the outer variable keeps it past this block, up to the manager's
        // call.
        held = std::move(*locked);
        CompanyRules rules(users, manager_.get());
        auto chk = rules.CheckCompanyExpiry(*req.company_id, true);
        // An error here means the check itself could not be completed; the verdicts on expiry and
        // free accounts arrive in result and are tested after it.
        if (chk.error) {
          if (IsNotFound(*chk.error)) return WriteError(c, E(kCompanyNotExist));
          return WriteError(c, E(kInvalidParam).With(chk.error->message));
        }
        if (chk.result == kCompanyExpiredResult) return WriteError(c, E(kCompanyExpired));
        if (chk.result == kNoFreeAccount) return WriteError(c, E(kAccountQuotaReached));
        auto ws_repo = std::make_shared<WorkspaceRepo>(tarni_);
        UserUseCase uc(std::make_shared<UserRepo>(tarni_), manager_,
                       std::make_shared<WorkspaceUseCase>(ws_repo, manager_), std::make_shared<SecurityGroupRepo>(tarni_));
        // target still carries the old company at this point; company_id switches to the new one
        // only after the clearing has succeeded.
        auto cleared = uc.ClearUserData(*target);
        if (!cleared.ok()) {
          ConsoleError e = ManagerError(E, cleared);
          TLOG_ERROR << "[EditUser] ClearUserData error = " << e.Text();
          return WriteError(c, e);
        }
        company_id = *req.company_id;
      }
    }
    // Role 3 is the company's administrator, and a company may have one. The test looks at the
    // company the user ends in, so a move combined with role 3 is checked against the new company.
    if (req.company_role && *req.company_role == 3 && !company_id.empty()) {
      // A move has already locked this same company, so the lock is taken here only when there was
      // none.
      if (!held) {
        auto locked = CompanyLocks::Take({company_id});
        if (!locked.ok()) return WriteError(c, E(kInternal).With(locked.error().message));
        held = std::move(*locked);
      }
      // Finding no administrator is the good outcome, and so is finding the edited user, who may
      // be sent role 3 again. Any other lookup error stops the edit.
      auto admin = users.GetCompanyAdmin(company_id);
      if (admin.ok() && admin->id != target->id)
        return WriteError(c, E(kInvalidParam).With("company admin exist,company role error!"));
      if (!admin.ok() && !IsNotFound(admin.error())) return WriteError(c, E(kDatabase).With(admin.error().message));
    }
  }
  // The platform role follows from the company role: 0 gives 1, and any other value, such as 2,
  // gives 0.
  if (req.company_role) req.role = *req.company_role == 0 ? 1 : 0;
  // The trimmed text is both what is tested and what is sent on to the manager.
  if (req.email && !req.email->empty()) {
    *req.email = Trim(*req.email);
    if (!s.caller && !EmailOk(*req.email)) return WriteError(c, E(kInvalidParam).With("is not email!"));
    auto taken = EmailTaken(*admin_, *tarni_, *req.email, target->id);
    if (!taken.ok()) return WriteError(c, E(kDatabase).With("database error"));
    if (*taken) return WriteError(c, E(kEmailAlreadyUsed).With("The email is already in use"));
  }
  if (req.account && !req.account->empty()) {
    *req.account = Trim(*req.account);
    // Not found means the name is free, and a holder with the target's id is the user keeping
    // their own account.
    auto holder = users.GetByAccount(*req.account);
    if (holder.ok() && holder->id != target->id)
      return WriteError(c, E(kAccountAlreadyUsed).With("The account is already in use"));
    if (!holder.ok() && !IsNotFound(holder.error())) return WriteError(c, E(kDatabase).With(holder.error().message));
  }
  // A security group must be one of the company the user ends in.
  if (req.sg_id && !req.sg_id->empty()) {
    SecurityGroupRepo groups(tarni_);
    auto g = groups.GetByID(*req.sg_id, false);
    if (!g.ok() && !IsNotFound(g.error())) return WriteError(c, E(kDatabase).With(g.error().message));
    // A missing group and a group of another company get the same answer. For a user moving from
    // company A to B, a group of A is refused.
    if (!g.ok() || g->company_id != company_id)
      return WriteError(c, E(kInvalidParam).With("sg_id is not a security group of the company"));
  }
  auto r = manager_->EditUser(s.Audit(), id, req);
  // Released only after the manager has answered; dropping it earlier would let another request
  // pass the same account or administrator test before this change is stored. On the early returns
  // the unique_ptr drops the lock.
  held.reset();
  if (!r.ok()) {
    ConsoleError e = ManagerError(E, r);
    TLOG_ERROR << "[EditUser] manager error = " << e.Text();
    return WriteError(c, e);
  }
  WriteEmpty(c);
}

// Settles the company first, then tests account and e-mail, and takes the company's lock for the
// tests that depend on its accounts and administrator. The stored user is read back for the reply.
void UserEdits::CreateUser(http::Context& c, ConsoleScope s) {
  const ErrorTable& E = *s.errors;
  if (!s.RoleAllowed(c)) return;
  Body b;
  if (!BindOrAnswer(c, E, &b)) {
    // BindOrAnswer has already written its refusal, so the response body holds the reason to log.
    if (s.caller) TLOG_ERROR << "[CreateUser] Bind error = " << c.rsp.body;
    return;
  }
  rpc::CreateUserReq req;
  bool typed = TextOf(b, "username", &req.user_name) && TextOf(b, "email", &req.email) &&
               TextOf(b, "account", &req.account) && TextOf(b, "phone_number", &req.phone_number) &&
               TextOf(b, "pic_url", &req.pic_url) && TextOf(b, "sg_id", &req.sg_id) &&
               TextOf(b, "password", &req.password) && TextOf(b, "company_id", &req.company_id);
  // When the key is absent or null, company_role keeps the request's default.
  if (const nlohmann::json* v = b.Find("company_role"); v && !v->is_null()) {
    if (!v->is_number_integer()) typed = false;
    else req.company_role = v->get<int64_t>();
  }
  if (!typed) return WriteError(c, E(kInvalidParam).With(BindError{400, "type error"}.Text()));

  // A caller may leave the company out and gets their own; without a caller it is required.
  if (s.caller) {
    if (req.company_id.empty()) req.company_id = s.caller->company_id;
    else if (req.company_id != s.caller->company_id) return WriteError(c, E(kInvalidParam).With("company ids not matched"));
  } else if (req.company_id.empty()) {
    return WriteError(c, E(kInvalidParam).With("CompanyID is empty"));
  }
  PlatformUsers users(tarni_);
  if (!req.account.empty()) {
    // A successful lookup is the refusal here. Unlike an edit, a new user has no record of their
    // own to except.
    auto u = users.GetByAccount(req.account);
    if (u.ok()) return WriteError(c, E(kAccountAlreadyUsed).With("The account is already in use"));
    if (!IsNotFound(u.error())) return WriteError(c, E(kDatabase).With(u.error().message));
  }
  if (!req.email.empty()) {
    OperatorRepo ops(admin_, tarni_, false);
    auto used = ops.EmailInUse(req.email);
    if (!used.ok()) return WriteError(c, E(kDatabase).With("database error"));
    if (*used) return WriteError(c, E(kEmailAlreadyUsed).With("The email is already in use"));
  }
  // Held from the test of the company's accounts (and administrator) until
  // the manager has stored the user.
  auto held = CompanyLocks::Take({req.company_id});
  if (!held.ok()) return WriteError(c, E(kInternal).With(held.error().message));
  CompanyRules rules(users, manager_.get());
  auto chk = rules.CheckCompanyExpiry(req.company_id, true);
  if (chk.error) {
    // A company that does not exist has its own code only without a caller; for a caller every
    // failed check is answered as an internal error.
    if (!s.caller && IsNotFound(*chk.error)) return WriteError(c, E(kCompanyNotExist).With("company not exist"));
    return WriteError(c, E(kInternal).With(chk.error->message));
  }
  if (chk.result == kCompanyExpiredResult) return WriteError(c, E(s.caller ? kValidityExpired : kCompanyExpired));
  if (chk.result == kNoFreeAccount) return WriteError(c, E(kAccountQuotaReached));
  if (s.caller) {
    // The new role must be strictly below the caller's: role 2 can create role 1 but not another
    // 2.
    if (req.company_role >= s.caller->company_role) return WriteError(c, E(kInvalidParam).With("company role error"));
  } else if (req.company_role == 3) {
    // Any administrator found refuses the request, since the new user cannot be that person; not
    // found lets it go on.
    auto admin = users.GetCompanyAdmin(req.company_id);
    if (admin.ok()) return WriteError(c, E(kInvalidParam).With("company admin exist,company role error!"));
    if (!IsNotFound(admin.error())) return WriteError(c, E(kDatabase).With(admin.error().message));
  }
  // A security group must be one of the new user's company.
  if (!req.sg_id.empty()) {
    SecurityGroupRepo groups(tarni_);
    auto g = groups.GetByID(req.sg_id, false);
    if (!g.ok() && !IsNotFound(g.error())) return WriteError(c, E(kDatabase).With(g.error().message));
    if (!g.ok() || g->company_id != req.company_id)
      return WriteError(c, E(kInvalidParam).With("sg_id is not a security group of the company"));
  }
  // The same derivation as in EditUser: company role 0 gives 1, any other gives 0.
  req.role = req.company_role == 0 ? 1 : 0;

  auto repo = std::make_shared<UserRepo>(tarni_);
  // The last two collaborators are null because this instance serves CreateUser alone; calling
  // something that needs them would require real ones.
  UserUseCase uc(repo, manager_, nullptr, nullptr);
  auto r = uc.CreateUser(s.Audit(), req);
  held->reset();
  if (!r.ok()) {
    ConsoleError e = ManagerError(E, r);
    TLOG_ERROR << "[CreateUser] manager error = " << e.Text();
    return WriteError(c, e);
  }
  // Nothing above sets req.id, so the id used here is the one CreateUser left in the request.
  auto u = repo->GetByID(req.id);
  if (!u.ok()) return WriteError(c, E(kInternal).With(u.error().message));
  // The reply reports the new user as offline, whatever the stored row says.
  u->online = 0;
  c.Json(200, NewUser(*u, std::nullopt, s.caller ? Absent::kOmit : Absent::kNull).dump());
}

// Both copies of the password must be texts, equal and not empty before any user is looked up. The
// manager then receives the id from the path with the password.
void UserEdits::EditUserPassword(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  if (!s.RoleAllowed(c)) return;
  Body b;
  if (!BindOrAnswer(c, E, &b)) return;
  const nlohmann::json* pw = b.Find("password");
  const nlohmann::json* pw2 = b.Find("password2");
  if (s.caller) {
    if (!pw || !pw->is_string() || !pw2 || !pw2->is_string()) return WriteError(c, E(kInvalidParam));
  } else {
    if (!pw || !pw->is_string()) return WriteError(c, E(kInvalidParam).With("password is empty"));
    if (!pw2 || !pw2->is_string()) return WriteError(c, E(kInvalidParam).With("password2 is empty"));
  }
  const std::string password = pw->get<std::string>();
  if (password.empty() || password != pw2->get<std::string>())
    return WriteError(c, E(kInvalidParam).With("password is empty or not match"));
  const std::string id = c.req.Param("id");
  // Callers changing their own password skip the lookup and the rank test. In other cases the user
  // must exist, and a caller must also share the company and outrank them.
  if (!s.caller || id != s.caller->id) {
    PlatformUsers users(tarni_);
    auto u = users.GetByID(id);
    if (!u.ok()) {
      if (IsNotFound(u.error())) return WriteError(c, E(kNotFound));
      return WriteError(c, E(kInternal).With(u.error().message));
    }
    if (s.caller && u->company_id != s.caller->company_id) return WriteError(c, E(kNotFound));
    if (s.caller && u->company_role >= s.caller->company_role)
      return WriteError(c, E(kForbidden).With("No permission!"));
  }
  auto r = manager_->Password(rpc::Password{id, password});
  // The manager's reply can fail in two ways: a failed call is translated for the client, while a
  // reported failure is logged with its text and answered with a fixed message.
  if (r.rpc) return WriteError(c, ManagerError(E, r));
  if (r.failure) {
    TLOG_ERROR << "[EditUserPassword] " << r.failure->message;
    return WriteError(c, E(kInternal).With("internal server error"));
  }
  WriteEmpty(c);
}

// Each route added here also needs its row in the console's route table, because binding throws
// when table and handlers disagree.
void BindUserEditRoutes(RouteSet& g, std::shared_ptr<UserEdits> views, ScopeOf scope) {
  g.POST("/tarni/users", BindScoped(views, &UserEdits::CreateUser, scope));
  g.PUT("/tarni/users/:id", BindScoped(views, &UserEdits::EditUser, scope));
  g.PUT("/tarni/users/:id/password", BindScoped(views, &UserEdits::EditUserPassword, scope));
}

}  // namespace tarni::admin::console
