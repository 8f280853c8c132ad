#include "admin_common/console/user_edits.h"

#include "admin_common/console/company_rules.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/operators.h"
#include "admin_common/console/replies.h"
#include "admin_common/console/user_pages.h"
#include "admin_common/domain/repos/repos.h"
#include "admin_common/infras/repos/repos.h"
#include "admin_common/usecase/usecase.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

namespace {

bool RoleAllowed(http::Context& c, const UserEditScope& s) {
  if (!s.caller || s.caller->company_role == 2 || s.caller->company_role == 3) return true;
  WriteError(c, (*s.errors)(kForbidden));
  return false;
}

// The text of `key` ("" when absent); false when present and not text.
bool TextOf(const Body& b, const char* key, std::string* out) {
  const nlohmann::json* v = b.Find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

}  // namespace

void UserEdits::CreateUser(http::Context& c, UserEditScope s) {
  const ErrorTable& E = *s.errors;
  if (!RoleAllowed(c, s)) return;
  Body b;
  if (!BindOrAnswer(c, E, &b)) {
    if (s.caller) TLOG_ERROR << "[CreateUser] Bind error = " << c.rsp.body;
    return;
  }
  rpc::CreateUserReq req;
  bool typed = TextOf(b, "username", &req.user_name) && TextOf(b, "email", &req.email) &&
               TextOf(b, "account", &req.account) && TextOf(b, "phone_number", &req.phone_number) &&
               TextOf(b, "pic_url", &req.pic_url) && TextOf(b, "sg_id", &req.sg_id) &&
               TextOf(b, "password", &req.password) && TextOf(b, "company_id", &req.company_id);
  if (const nlohmann::json* v = b.Find("company_role"); v && !v->is_null()) {
    if (!v->is_number_integer()) typed = false;
    else req.company_role = v->get<int64_t>();
  }
  if (!typed) return WriteError(c, E(kInvalidParam).With(BindError{400, "type error"}.Text()));

  if (s.caller) {
    if (req.company_id.empty()) req.company_id = s.caller->company_id;
    else if (req.company_id != s.caller->company_id) return WriteError(c, E(kInvalidParam).With("company ids not matched"));
  } else if (req.company_id.empty()) {
    return WriteError(c, E(kInvalidParam).With("CompanyID is empty"));
  }
  PlatformUsers users(tarni_);
  if (!req.account.empty()) {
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
  CompanyRules rules(users, manager_.get());
  auto chk = rules.CheckCompanyExpiry(req.company_id, true);
  if (chk.error) {
    if (!s.caller && IsNotFound(*chk.error)) return WriteError(c, E(kCompanyNotExist).With("company not exist"));
    return WriteError(c, E(kInternal).With(chk.error->message));
  }
  if (chk.result == kCompanyExpiredResult) return WriteError(c, E(s.caller ? kValidityExpired : kCompanyExpired));
  if (chk.result == kNoFreeAccount) return WriteError(c, E(kAccountQuotaReached));
  if (s.caller) {
    if (req.company_role >= s.caller->company_role) return WriteError(c, E(kInvalidParam).With("company role error"));
  } else if (req.company_role == 3) {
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
  req.role = req.company_role == 0 ? 1 : 0;

  auto repo = std::make_shared<UserRepo>(tarni_);
  UserUseCase uc(repo, manager_, nullptr, nullptr);
  auto r = uc.CreateUser(s.caller ? &s.audit : nullptr, req);
  if (!r.ok()) {
    ConsoleError e = ManagerError(E, r);
    TLOG_ERROR << "[CreateUser] manager error = " << e.Text();
    return WriteError(c, e);
  }
  auto u = repo->GetByID(req.id);
  if (!u.ok()) return WriteError(c, E(kInternal).With(u.error().message));
  u->online = 0;
  c.Json(200, NewUser(*u, std::nullopt, s.caller ? Absent::kOmit : Absent::kNull).dump());
}

void UserEdits::EditUserPassword(http::Context& c, const UserEditScope& s) {
  const ErrorTable& E = *s.errors;
  if (!RoleAllowed(c, s)) return;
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
  if (r.rpc) return WriteError(c, ConsoleError{r.rpc->http_code, r.rpc->code, r.rpc->reason});
  if (r.failure) {
    TLOG_ERROR << "[EditUserPassword] " << r.failure->message;
    return WriteError(c, E(kInternal).With("internal server error"));
  }
  WriteEmpty(c);
}

}  // namespace tarni::admin::console
