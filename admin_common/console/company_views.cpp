/*
 * Answers the console's requests to list, create, read and edit companies. A handler checks its
 * input first and returns at the first refusal, then writes through the repositories and asks the
 * manager for changes to user accounts. A signed-in caller in the scope limits reading and editing
 * to his own company and fewer fields; without one the id comes from the path and quotas, expiry,
 * zones and administrator are open too. Reading an expired company queues its enforcement on a
 * background writer, and editing one lifts the administrator's blacklisting.
 */
#include "admin_common/console/company_views.h"

#include <set>

#include "admin_common/console/checks.h"
#include "admin_common/console/company_lock.h"
#include "admin_common/console/data_records.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/operators.h"
#include "admin_common/console/replies.h"
#include "admin_common/console/user_pages.h"
#include "admin_common/console/zone_views.h"
#include "admin_common/domain/repos/order.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

namespace {

// The edition whose company names may hold no "/" and never change.
constexpr const char* kFixedNameEdition = "Velmor";
// The longest text a company's name, short name, picture or description may hold.
constexpr size_t kMaxText = 255;
// The manager's limit on an account, which the administrator's e-mail becomes.
constexpr size_t kMaxAccountChars = 45;
// The refusal of a storage quota below the quotas of the company's workspaces.
constexpr const char* kStorageBelowAllocated = "Storage quotas cannot be smaller than those allocated.";

// The keys of a create or edit body, each optional.
struct CompanyBody {
  // An absent key and a JSON null both leave the field empty, so an edit does not touch that
  // column; an empty string is a value and is kept as one.
  std::optional<std::string> name, short_name, pic_url, description, token_api, admin_email, admin_password, admin_id;
  std::optional<int64_t> account_quota, storage_quota, archive_storage_quota, expired_at;
  std::optional<std::vector<std::string>> zones;
};

// Reads the body's keys; the name of the first key of a wrong type, or none.
std::optional<std::string> ReadBody(const Body& b, CompanyBody* out) {
  // Keys are tested in the order of these tables, not of the body, so the first bad one here is
  // the one named. Fields read before it are already set, so callers drop `out` on an error.
  for (auto [key, dst] : {std::pair{"name", &out->name}, std::pair{"short_name", &out->short_name},
                          std::pair{"pic_url", &out->pic_url}, std::pair{"description", &out->description},
                          std::pair{"token_api", &out->token_api}, std::pair{"admin_email", &out->admin_email},
                          std::pair{"admin_password", &out->admin_password}, std::pair{"admin_id", &out->admin_id}}) {
    const nlohmann::json* v = b.Find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return key;
    *dst = v->get<std::string>();
  }
  for (auto [key, dst] : {std::pair{"account_quota", &out->account_quota}, std::pair{"storage_quota", &out->storage_quota},
                          std::pair{"archive_storage_quota", &out->archive_storage_quota},
                          std::pair{"expired_at", &out->expired_at}}) {
    const nlohmann::json* v = b.Find(key);
    if (v == nullptr || v->is_null()) continue;
    // Refuses 5.0 and "5" alike: only a number written as an integer passes.
    if (!v->is_number_integer()) return key;
    *dst = v->get<int64_t>();
  }
  if (const nlohmann::json* v = b.Find("zones"); v && !v->is_null()) {
    if (!v->is_array()) return "zones";
    // Collected aside so that `zones` is set only when all elements are strings. An empty array
    // still sets it, which ReconcileZones takes as "unbind all", unlike an absent key.
    std::vector<std::string> ids;
    for (const auto& z : *v) {
      if (!z.is_string()) return "zones";
      ids.push_back(z.get<std::string>());
    }
    out->zones = std::move(ids);
  }
  return std::nullopt;
}

TimePoint AtUnix(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

// Whole Unix seconds of a company's expiry; none when it never expires.
std::optional<int64_t> ExpiryOf(const Company& co) {
  if (!co.expired_at.t) return std::nullopt;
  return co.expired_at.t->time_since_epoch().count();
}

// The order key of a company list: with figures the figure keys and the
// exact name keys, else the table's columns and any key holding "name".
bool OrderKeyOk(const std::string& key, bool with_stat) {
  // The "-" belongs to the key, so each figure is listed in both forms. A key missing here may
  // still pass the figure list's own order rule.
  if (with_stat) {
    static const std::set<std::string> figures{"members_num",    "-members_num", "workspaces_num", "-workspaces_num",
                                               "packages_num",   "-packages_num", "name",          "-name"};
    if (figures.count(key)) return true;
    return ValidateOrderKeys(CompanyStatOrderRule(), {key}).ok();
  }
  return ValidateOrderKeys(CompanyOrderRule(), {key}).ok();
}

// The failure text of a manager call.
template <class T>
std::string CallText(const rpc::Outcome<T>& o) {
  // The call's own error wins over the general failure; the text is empty when neither is set.
  return o.rpc ? o.rpc->Text() : (o.failure ? o.failure->message : std::string());
}

}  // namespace

// `rules_` keeps a reference to `users_`, and the expiry task captures `this`, so the object must
// stay where it is while the writer runs. With kDrop a full queue refuses a task instead of
// holding up the request; a later read of the same company can queue it again.
CompanyViews::CompanyViews(Runtime& rt)
    : rt_(rt),
      companies_(rt.tarni_db, rt.report_db),
      zones_(rt.tarni_db),
      files_(rt.tarni_db),
      configs_(rt.tarni_db),
      users_(rt.tarni_db),
      rules_(users_, rt.mng.get()),
      archive_(companies_, files_, rt.errors(), rt.zone_token_salt),
      expiries_({"company expiry", 100, utils::thread::WhenFull::kDrop}, [this](std::string& company_id) {
        rules_.Enforce(company_id);  // logs its own failures
        return utils::Status{};
      }) {}

// ------------------------------------------------------------------ list

void CompanyViews::List(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  CompanyQuery q;
  if (!ReadPage(c, &q.base)) return;
  q.filter = c.req.Query("filter");
  q.with_stat = ParseFlag(c.req.Query("with_stat"));
  const bool with_zone = ParseFlag(c.req.Query("with_zone"));
  const std::string& order = c.req.Query("order_by");
  if (!order.empty()) {
    // The accepted keys depend on `with_stat`, so that flag has to be read before this test.
    if (!OrderKeyOk(order, q.with_stat)) return WriteError(c, E(kInvalidParam).With("invalid param"));
    q.base.orders = {order};
  } else {
    q.base.orders = {"create_at asc"};
  }
  // Read once ahead of the loop: the manager code in it serves the archive size of all companies
  // on the page.
  auto sc = configs_.GetServerConfig();
  if (!sc.ok()) return WriteError(c, E(kDatabase).With(sc.error().message));
  auto page = companies_.Find(&q);
  if (!page.ok()) return WriteError(c, E(kDatabase).With(page.error().message));

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& co : page->items) {
    nlohmann::ordered_json rec = NewCompany(co);
    // A company without a readable administrator stays in the list; the failure is only logged.
    if (auto a = companies_.GetAdmin(co.id); a.ok()) {
      rec["admin"] = NewUser(*a, std::nullopt, s.absent);
    } else {
      TLOGF_WARNING("[GetCompanies] get company admin by id error = %s", a.error().message.c_str());
    }
    // Read even when the reply shows no zones, because the archive size below is computed from
    // them.
    ZoneQuery zq;
    zq.company_id = co.id;
    auto zones = zones_.Find(&zq);
    if (!zones.ok()) return WriteError(c, E(kDatabase).With(zones.error().message));
    if (with_zone) {
      nlohmann::ordered_json zs = nlohmann::ordered_json::array();
      for (const auto& z : zones->items) zs.push_back(NewZoneRecord(z));
      rec["zones"] = std::move(zs);
    }
    // The allocated and used storage are best effort: on a failure the record keeps what
    // NewCompany gave it. A failure of the zones or the archive size ends the whole request
    // instead.
    if (auto n = companies_.GetStorageAllocated(co.id); n.ok()) {
      rec["storage_allocated"] = *n;
    } else {
      TLOGF_WARNING("[GetCompanies] Company(ID:%s) GetStorageAllocated error = %s", co.id.c_str(),
                    n.error().message.c_str());
    }
    if (auto n = companies_.GetStorageUsed(co.id); n.ok()) {
      rec["storage_used"] = *n;
    } else {
      TLOGF_WARNING("[GetCompanies] Company(ID:%s) GetStorageUsed error = %s", co.id.c_str(), n.error().message.c_str());
    }
    const std::string& code = sc->tarni_manager_code;
    // Hands over the zones already read above, so they are not queried again. It refers to locals
    // of this loop pass and must not be kept beyond it.
    auto source = [&](ZoneContext* ctx) -> std::optional<ConsoleError> {
      ctx->zones = zones->items;
      ctx->manager_code = code;
      return std::nullopt;
    };
    auto size = archive_.Size(co.id, source, CompanyListArchiveTexts());
    if (size.error) return WriteError(c, *size.error);
    rec["archive_storage_used"] = size.bytes;
    list.push_back(std::move(rec));
  }
  // Nothing is sent before the loop is done, so an error at a late company can still replace the
  // whole reply. `total` comes from the query, not from the length of this page.
  c.Json(200, nlohmann::ordered_json({{"total", page->total}, {"companies", std::move(list)}}).dump());
}

// ------------------------------------------------------------------ create

void CompanyViews::Create(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  // Writes the reply itself and returns nothing, so a handler can refuse with `return
  // invalid(...)`.
  auto invalid = [&](const char* text) { WriteError(c, E(kInvalidParam).With(text)); };
  Body b;
  if (!BindOrAnswer(c, E, &b)) return;
  CompanyBody in;
  if (auto bad = ReadBody(b, &in))
    return WriteError(c, E(kInvalidParam).With(BindError{400, "type error: " + *bad}.Text()));

  if (!in.name) return invalid("name  is empty!");
  const std::string name = Trim(*in.name);
  // Measured after trimming and in bytes, not characters: 255 ASCII letters pass, while 86
  // characters of three bytes each make 258 and are refused.
  if (name.empty() || name.size() > kMaxText) return invalid("name is invalid");
  auto sc = configs_.GetServerConfig();
  if (!sc.ok()) return WriteError(c, E(kDatabase).With(sc.error().message));
  // The rule depends on the server type, which is why the configuration is read before the name is
  // accepted.
  if (sc->server_type == kFixedNameEdition && (name.find('/') != std::string::npos || name.find('\0') != std::string::npos))
    return WriteError(c, E(303));
  Company co;
  co.name = name;
  co.short_name = Trim(in.short_name.value_or(""));
  if (co.short_name.size() > kMaxText) return invalid("shortName is invalid");
  co.description = Trim(in.description.value_or(""));
  if (co.description.size() > kMaxText) return invalid("Description is invalid");
  // An explicit storage quota must be at least 1, but an absent one is stored as 0. The archive
  // quota may be 0 either way.
  if (in.storage_quota && *in.storage_quota < 1)
    return invalid("StorageQuota is invalid. It must be greater than 0.");
  if (in.archive_storage_quota && *in.archive_storage_quota < 0)
    return invalid("ArchiveStorageQuota is invalid. It must be non negative.");
  co.storage_quota = in.storage_quota.value_or(0);
  co.archive_storage_quota = in.archive_storage_quota.value_or(0);
  co.pic_url = Trim(in.pic_url.value_or(""));
  if (co.pic_url.size() > kMaxText) return invalid("PicUrl is invalid");
  // These two have no default: a company cannot be created here without an account quota and an
  // expiry, although one without expiry is handled elsewhere.
  if (!in.account_quota || !in.expired_at) return invalid("accountquota or expiredat is empty!");
  if (*in.account_quota < 1) return invalid("accountquota is invalid!");
  if (*in.expired_at < NowSeconds()) return invalid("expired_at is invalid!");
  co.account_quota = *in.account_quota;
  co.expired_at.t = AtUnix(*in.expired_at);

  std::string email;
  // An absent or empty e-mail creates the company without an administrator, and the password is
  // then not looked at.
  if (in.admin_email && !in.admin_email->empty()) {
    email = Trim(*in.admin_email);
    if (!EmailOk(email)) return invalid("is not email!");
    OperatorRepo ops(rt_.admin_db, rt_.tarni_db, false);
    auto used = ops.EmailInUse(email);
    if (!used.ok()) return WriteError(c, E(kDatabase).With(used.error().message));
    if (*used) return WriteError(c, E(kEmailAlreadyUsed));
    // Together with the upper limit below, 8 to 45 bytes are accepted, because the address becomes
    // the account name.
    if (email.size() < 8) return invalid("admin length short!");
    auto holder = users_.GetByAccount(email);
    // Success is the refusal here: someone holds the account. Only "not found" lets the creation
    // go on.
    if (holder.ok()) return WriteError(c, E(kAccountAlreadyUsed));
    if (!IsNotFound(holder.error())) return WriteError(c, E(kDatabase).With(holder.error().message));
    // What the manager would refuse is refused here, before any row exists.
    if (!in.admin_password || in.admin_password->empty()) return invalid("admin password is empty");
    if (email.size() > kMaxAccountChars) return invalid("admin email is too long");
  }
  const std::vector<std::string> zone_ids = in.zones.value_or(std::vector<std::string>{});
  // All zones are looked up before the first write, so an unknown id is refused with nothing to
  // undo.
  for (const auto& id : zone_ids) {
    auto z = zones_.GetById(id);
    if (!z.ok()) {
      if (IsNotFound(z.error())) return invalid(("zone " + id + " not exist!").c_str());
      return WriteError(c, E(kDatabase).With(z.error().message));
    }
  }
  if (auto taken = companies_.GetByName(name); taken.ok()) {
    return WriteError(c, E(kNameAlreadyUsed));
  } else if (!IsNotFound(taken.error())) {
    return WriteError(c, E(kDatabase).With(taken.error().message));
  }

  // The id is made here rather than by the table, because the administrator and the zone bindings
  // below need it.
  co.id = appkit::GetMongoObjectId();
  const TimePoint now = utils::db::Now();
  co.create_at.t = now;
  co.update_at.t = now;
  if (auto st = companies_.Create(co); !st.ok()) {
    // The name is unique in the table: a creation of the same name in between took it.
    if (st.error().Is(utils::ErrorKind::kDuplicate)) return WriteError(c, E(kNameAlreadyUsed));
    TLOG_ERROR << "[CreateCompanies] create company " << co.name << ": " << st.error().message;
    return WriteError(c, E(kDatabase).With(st.error().message));
  }
  if (!email.empty()) {
    rpc::CreateUserReq req;
    req.id = appkit::GetMongoObjectId();
    // The part before the first "@" becomes the display name.
    req.user_name = email.substr(0, email.find('@'));
    req.account = email;
    req.password = *in.admin_password;
    req.email = email;
    // The value GetCompanyAdmin searches for, so it is what makes this user the administrator.
    req.company_role = 3;
    req.role = 0;
    req.company_id = co.id;
    auto made = rt_.mng->CreateUser(nullptr, req);
    if (!made.ok()) {
      // A call that failed on the way may still have been carried out: the
      // company keeps its row when its administrator exists after all.
      auto exists = users_.GetByAccount(email);
      // The company id is compared too: an account with this e-mail made meanwhile for another
      // company does not count as this one's administrator.
      if (!(exists.ok() && exists->company_id == co.id)) {
        TLOG_ERROR << "[CreateCompanies] administrator of " << co.id << " not created: " << CallText(made);
        // Without an administrator the company would block its own name: it goes.
        if (auto st = companies_.Delete(co.id); !st.ok())
          TLOG_ERROR << "[CreateCompanies] remove company " << co.id << " after the failed administrator: "
                     << st.error().message;
        // The client gets the manager's error whether or not the removal worked; a failed removal
        // shows only in the log.
        return WriteError(c, ManagerError(E, made));
      }
      TLOG_WARNING << "[CreateCompanies] the manager's answer failed (" << CallText(made) << ") but administrator "
                   << exists->id << " of " << co.id << " exists";
    }
  }
  std::set<std::string> bound;
  for (const auto& id : zone_ids) {
    if (!bound.insert(id).second) continue;  // named twice: bound once
    // Looked up a second time because the first check ran before the company and its administrator
    // were made, and the zone may have gone since.
    auto z = zones_.GetById(id);
    if (!z.ok()) {
      if (IsNotFound(z.error())) return invalid(("zone " + id + " not exist!").c_str());
      return WriteError(c, E(kDatabase).With(z.error().message));
    }
    if (auto st = companies_.BindZone(CompanyZone{co.id, id, utils::db::Now()}); !st.ok()) {
      TLOG_ERROR << "[CreateCompanies] bind zone " << id << " to " << co.id << ": " << st.error().message;
      return WriteError(c, E(kDatabase).With(st.error().message));
    }
  }
  WriteEmpty(c);
}

// ------------------------------------------------------------------ read

void CompanyViews::Get(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  // In this branch the id comes from the signed-in user and the path is ignored, so he cannot ask
  // for another company.
  if (s.caller) {
    // The caller's own company: its record and the quotas its workspaces hold.
    if (!s.RoleAllowed(c)) return;
    auto co = companies_.GetByID(s.caller->company_id);
    if (!co.ok()) {
      if (IsNotFound(co.error())) return WriteError(c, E(kNotFound));
      return WriteError(c, E(kInternal).With(co.error().message));
    }
    nlohmann::ordered_json rec = NewCompany(*co);
    // This view carries neither administrator nor zones. Erasing a key that is not there does
    // nothing.
    rec.erase("admin");
    rec.erase("zones");
    if (auto n = companies_.GetStorageAllocated(co->id); n.ok()) rec["storage_allocated"] = *n;
    return c.Json(200, rec.dump());
  }
  const std::string id = c.req.Param("id");
  // Goes through the list query with one id rather than GetByID, because only that query takes
  // `with_stat`.
  CompanyQuery q;
  q.company_id = id;
  q.with_stat = ParseFlag(c.req.Query("with_stat"));
  const bool with_zone = ParseFlag(c.req.Query("with_zone"));
  auto page = companies_.Find(&q);
  if (!page.ok()) {
    if (IsNotFound(page.error())) return WriteError(c, E(kNotFound));
    return WriteError(c, E(kDatabase).With(page.error().message));
  }
  // A list query can succeed with no rows, so "not found" has to be recognised here as well as in
  // the error above.
  if (page->items.empty()) return WriteError(c, E(kNotFound));
  const Company& co = page->items.front();
  nlohmann::ordered_json rec = NewCompany(co);
  if (auto a = companies_.GetAdmin(co.id); a.ok()) {
    rec["admin"] = NewUser(*a, std::nullopt, s.absent);
  } else {
    TLOGF_WARNING("[GetCompany] get company admin by id error = %s", a.error().message.c_str());
  }
  if (with_zone) {
    ZoneQuery zq;
    zq.company_id = co.id;
    auto zones = zones_.Find(&zq);
    if (!zones.ok()) return WriteError(c, E(kDatabase).With(zones.error().message));
    nlohmann::ordered_json zs = nlohmann::ordered_json::array();
    for (const auto& z : zones->items) zs.push_back(NewZoneRecord(z));
    rec["zones"] = std::move(zs);
  }
  if (auto n = companies_.GetStorageAllocated(co.id); n.ok()) rec["storage_allocated"] = *n;
  // Asks only about the expiry: with `false` the accounts are not counted and kNoFreeAccount
  // cannot come back.
  auto chk = rules_.CheckCompanyExpiry(co.id, false);
  if (chk.error) {
    TLOGF_ERROR("[GetCompany] Internal Server Error = %s", chk.error->message.c_str());
    return WriteError(c, E(kInternal).With(chk.error->message));
  }
  // An expired company's users are logged out and blacklisted after the reply.
  if (chk.result == kCompanyExpiredResult) (void)expiries_.Put(co.id);  // a refused task is logged by the writer
  c.Json(200, rec.dump());
}

// ------------------------------------------------------------------ edit

std::optional<ConsoleError> CompanyViews::SwapAdministrator(const ConsoleScope& s, const std::optional<User>& current,
                                                            const User& next) {
  const ErrorTable& E = *s.errors;
  // The administrator stays who he is: nothing to change.
  if (current && current->id == next.id) return std::nullopt;
  // Demoted before the new one is promoted, so that the company does not have two users with
  // company_role 3 in between; GetCompanyAdmin would then pick by user_id. A company without an
  // administrator goes straight to the promotion.
  if (current) {
    rpc::EditUser demote;
    demote.company_role = 1;
    auto r = rt_.mng->EditUser(nullptr, current->id, demote);
    if (!r.ok()) {
      TLOG_ERROR << "[EditCompany] demote administrator " << current->id << ": " << CallText(r);
      return ManagerError(E, r);
    }
  }
  rpc::EditUser promote;
  promote.company_role = 3;
  // The same pair of roles that Create gives a new administrator.
  promote.role = 0;
  auto r = rt_.mng->EditUser(nullptr, next.id, promote);
  if (r.ok()) return std::nullopt;
  TLOG_ERROR << "[EditCompany] promote " << next.id << " to administrator: " << CallText(r);
  if (current) {
    // The company must not be left without its administrator.
    rpc::EditUser restore;
    // The demotion changed only company_role, so only that is put back.
    restore.company_role = 3;
    auto back = rt_.mng->EditUser(nullptr, current->id, restore);
    if (!back.ok())
      TLOG_ERROR << "[EditCompany] restore administrator " << current->id << ": " << CallText(back);
  }
  // The promotion's error is reported even if the restore failed as well; that one is only logged.
  return ManagerError(E, r);
}

// Makes the bindings equal to `wanted`, adding first and removing afterwards. With a and b bound
// and [b, c, c] wanted, b is skipped, c is bound once and a is unbound. It stops at the first
// failure and keeps what is done; calling it again with the same list continues from there, as the
// bindings are read afresh. Whether the zones exist is checked by Edit beforehand.
std::optional<ConsoleError> CompanyViews::ReconcileZones(const ConsoleScope& s, const std::string& company_id,
                                                         const std::vector<std::string>& wanted) {
  const ErrorTable& E = *s.errors;
  auto bound = companies_.GetBindZones(company_id);
  if (!bound.ok()) return E(kDatabase).With(bound.error().message);
  std::set<std::string> have, want(wanted.begin(), wanted.end());
  for (const auto& b : bound->items) have.insert(b.zone_id);
  std::set<std::string> added;
  for (const auto& id : wanted) {
    // `have` is not extended while binding, so `added` is what catches an id named twice.
    if (have.count(id) || added.count(id)) continue;
    if (auto st = companies_.BindZone(CompanyZone{company_id, id, utils::db::Now()}); !st.ok()) {
      TLOG_ERROR << "[EditCompany] bind zone " << id << " to " << company_id << ": " << st.error().message;
      return E(kDatabase).With(st.error().message);
    }
    added.insert(id);
  }
  for (const auto& id : have) {
    if (want.count(id)) continue;
    if (auto st = companies_.UnBindZone(CompanyZone{company_id, id, std::nullopt}); !st.ok()) {
      TLOG_ERROR << "[EditCompany] unbind zone " << id << " from " << company_id << ": " << st.error().message;
      return E(kDatabase).With(st.error().message);
    }
  }
  return std::nullopt;
}

// Works in three stages: all input is checked and copied into `co`, then administrator and zones
// are changed, and last the company row is written and the manager told to reload it. The order
// keeps a refused value from leaving half an edit behind.
void CompanyViews::Edit(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  auto invalid = [&](const char* text) { WriteError(c, E(kInvalidParam).With(text)); };
  if (!s.RoleAllowed(c)) return;
  // A signed-in caller edits his own company whatever id the path names.
  const std::string id = s.caller ? s.caller->company_id : c.req.Param("id");
  auto found = companies_.GetByID(id);
  if (!found.ok()) {
    if (IsNotFound(found.error())) return WriteError(c, E(kNotFound));
    return WriteError(c, E(kDatabase).With(found.error().message));
  }
  // A working copy. Each changed field must also put its column into `cols`, or the change is not
  // written: a body with only "short_name" writes short_name and update_at.
  Company co = *found;
  // The columns this edit changes: only they are written, so that an edit
  // read before another one was stored does not write back its old values.
  std::vector<std::string> cols;
  const int64_t now = NowSeconds();
  // Taken before the body can replace the date, since the last step needs to know whether the
  // company had expired before this edit.
  const auto expiry = ExpiryOf(co);
  const bool had_expired = expiry && *expiry < now;
  Body b;
  if (!BindOrAnswer(c, E, &b)) return;
  CompanyBody in;
  if (auto bad = ReadBody(b, &in))
    return WriteError(c, E(kInvalidParam).With(BindError{400, "type error: " + *bad}.Text()));

  if (in.name) {
    std::string name = Trim(*in.name);
    if (name.empty() || name.size() > kMaxText) return invalid("Name is invalid");
    // Finding the company itself is no conflict, so sending the unchanged name is accepted.
    auto other = companies_.GetByName(name);
    if (other.ok() && other->id != co.id) return WriteError(c, E(kNameAlreadyUsed));
    if (!other.ok() && !IsNotFound(other.error())) return WriteError(c, E(kDatabase).With(other.error().message));
    co.name = name;
    cols.push_back("name");
  }
  // Points into `in` and `co` instead of copying, so an entry is valid only while both live; the
  // loop below is its only use.
  struct Text {
    const std::optional<std::string>& in;
    std::string* dst;
    const char* col;
    const char* refused;
  };
  for (const Text& t : {Text{in.short_name, &co.short_name, "short_name", "shortName is invalid"},
                        Text{in.pic_url, &co.pic_url, "pic_url", "PicUrl is invalid"},
                        Text{in.description, &co.description, "description", "Description is invalid"}}) {
    // An absent text keeps the stored one, while an empty string passes and clears it.
    if (!t.in) continue;
    std::string v = Trim(*t.in);
    if (v.size() > kMaxText) return invalid(t.refused);
    *t.dst = std::move(v);
    cols.push_back(t.col);
  }

  std::optional<User> current, next;
  // The company's lock, held from the count of its accounts or the read of
  // its administrator until the company is stored: user creations, moves
  // into the company and blacklist removals hold it from their own count
  // until they are stored, so none of them comes between.
  std::unique_ptr<CompanyLocks> held;
  // Both the account quota and the administrator change ask for the lock, so a second call finds
  // it held and does not take it again. On failure the reply is already written and the caller
  // just returns; an early return gives up `held` with the other locals.
  auto hold = [&]() -> bool {
    if (held) return true;
    auto locked = CompanyLocks::Take({co.id});
    if (!locked.ok()) {
      WriteError(c, E(kInternal).With(locked.error().message));
      return false;
    }
    held = std::move(*locked);
    return true;
  };
  // For a signed-in caller these keys are ignored rather than refused, though ReadBody has still
  // checked their types.
  if (!s.caller) {
    if (in.storage_quota) {
      // The rule cannot be checked without the allocated sum: refused, not skipped.
      auto allocated = companies_.GetStorageAllocated(co.id);
      if (!allocated.ok()) {
        TLOG_ERROR << "[EditCompany] allocated storage of " << co.id << ": " << allocated.error().message;
        return WriteError(c, E(kDatabase).With(allocated.error().message));
      }
      // Equal is allowed: with 500 allocated, 500 passes and 499 is refused.
      if (*in.storage_quota < *allocated) return invalid(kStorageBelowAllocated);
      if (*in.storage_quota < 0) return invalid("StorageQuota is invalid");
      co.storage_quota = *in.storage_quota;
      cols.push_back("storage_quota");
    }
    if (in.archive_storage_quota) {
      if (*in.archive_storage_quota < 0) return invalid("ArchiveStorageQuota is invalid. It must be non negative.");
      co.archive_storage_quota = *in.archive_storage_quota;
      cols.push_back("archive_storage_quota");
    }
    if (in.account_quota) {
      if (*in.account_quota < 0) return invalid("AccountQuota is invalid");
      if (!hold()) return;
      auto active = users_.ActiveOfCompany(co.id);
      if (!active.ok()) return WriteError(c, E(kDatabase).With(active.error().message));
      // Blacklisted users do not count: with 10 active users a quota of 10 passes and 9 is
      // refused. No spare account is asked for, unlike in CheckCompanyExpiry.
      if (*in.account_quota < static_cast<int64_t>(active->size())) return invalid("set account quota insufficient");
      co.account_quota = *in.account_quota;
      cols.push_back("account_quota");
    }
    if (in.expired_at) {
      // Unlike in Create, a past time is accepted, and the next expiry check then reports the
      // company as expired. 0 means the start of 1970, not "never".
      if (*in.expired_at < 0) return invalid("ExpiredAt is invalid");
      co.expired_at.t = AtUnix(*in.expired_at);
      cols.push_back("expired_at");
    }
    // Checked here, ahead of the administrator swap, so that an unknown zone is refused before
    // anything is changed.
    for (const auto& zid : in.zones.value_or(std::vector<std::string>{})) {
      auto z = zones_.GetById(zid);
      if (!z.ok()) {
        if (IsNotFound(z.error())) return invalid(("zone " + zid + " not exist!").c_str());
        return WriteError(c, E(kDatabase).With(z.error().message));
      }
    }
    if (in.admin_id) {
      auto u = users_.GetByID(*in.admin_id);
      if (!u.ok()) {
        if (IsNotFound(u.error())) return WriteError(c, E(kUserNotExist));
        return WriteError(c, E(kInternal).With(u.error().message));
      }
      if (u->company_id != co.id) return invalid("User does not belong to company!");
      // Only remembered for now; the swap waits until the remaining input has been accepted.
      next = *u;
      if (!hold()) return;
      auto a = companies_.GetAdmin(co.id);
      // No administrator yet is a normal case: `current` stays empty and the swap only promotes.
      if (a.ok()) current = *a;
      else if (!IsNotFound(a.error())) return WriteError(c, E(kInternal).With(a.error().message));
    }
    if (in.token_api) {
      co.token_api = *in.token_api;  // stored as given
      cols.push_back("token_api");
    }

    // From here on other records change, which is why the checks of the body come first.
    // Administrator and zones go before the company row, and a failure in either ends the edit
    // without writing that row.
    if (next) {
      if (auto e = SwapAdministrator(s, current, *next)) return WriteError(c, *e);
    }
    if (in.zones) {
      if (auto e = ReconcileZones(s, co.id, *in.zones)) return WriteError(c, *e);
    }
  }
  // Set on each edit, so even an empty body writes the row and triggers the reload.
  co.update_at.t = utils::db::Now();
  cols.push_back("update_at");
  // A new storage quota is tested again where it is stored, under the lock
  // of the company's row that the manager's workspace changes take too.
  if (auto st = companies_.Update(co, cols, !s.caller && in.storage_quota.has_value()); !st.ok()) {
    // Another company took the name after the GetByName check above.
    if (st.error().Is(utils::ErrorKind::kDuplicate)) return WriteError(c, E(kNameAlreadyUsed));
    // The allocated sum outgrew the new quota after it was compared above, so the client gets the
    // same refusal as there.
    if (st.error().Is(utils::ErrorKind::kTooLarge)) return invalid(kStorageBelowAllocated);
    TLOG_ERROR << "[EditCompany] write company " << co.id << ": " << st.error().message;
    return WriteError(c, E(kDatabase).With(st.error().message));
  }
  // The stored row is what the lock protected, so it is released before the call to the manager
  // and does not block others meanwhile.
  held.reset();
  // The call carries only the id, so the row has to be stored before it.
  auto reload = rt_.mng->ReloadCompany(co.id);
  if (!reload.ok()) {
    TLOG_ERROR << "[EditCompany] manager reload of " << co.id << ": " << CallText(reload);
    return WriteError(c, ManagerError(E, reload));
  }
  // Takes only the administrator off the blacklist; the company's other users stay on it. A
  // failure is logged and the edit still counts as done.
  if (!s.caller && had_expired) {
    if (auto st = rules_.AgainAuthorizationForExpire(co.id); !st.ok())
      TLOGF_WARNING("[EditCompany] AgainAuthorizationForExpire error = %s", st.error().message.c_str());
  }
  WriteEmpty(c);
}

}  // namespace tarni::admin::console
